#pragma once
// Constants the event poster and the phone simulator must agree on.

namespace zintaro {

// X11 has no pixel scroll events: a pixel scroll is posted as wheel button steps (4/5 vertical,
// 6/7 horizontal) of this many pixels each, the remainder carried to the next scroll. The
// simulator moves its content by the same amount per step.
inline constexpr int kScrollPixelsPerWheelStep = 20;

}  // namespace zintaro
