#pragma once
// One captured image of the mirroring window, and the window it came from.

#include <cstdint>
#include <optional>
#include <string>

#include "support/BgraImage.hpp"
#include "support/Geometry.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

struct CapturedFrame {
    Uuid id;
    BgraImage image;
    double capturedAt = 0;  // seconds since 1970, rounded to 2^-20 s
    Rect windowFrame;       // screen points, as the window was when its stream started
    Rect contentRect;       // image points, origin top-left
    double scaleFactor = 1.0;
    std::optional<Rect> screenRect;
    // Monotonic seconds at capture, for freshness checks (never the wall clock).
    double capturedAtMonotonic = 0;

    CapturedFrame() = default;
    // Normalises the scale factor, the content rectangle and the screen rectangle.
    CapturedFrame(Uuid id, BgraImage image, double capturedAt, Rect windowFrame, std::optional<Rect> contentRect = std::nullopt,
                  double scaleFactor = 1.0, std::optional<Rect> screenRect = std::nullopt, double capturedAtMonotonic = 0);

    // A unit point of the whole image mapped, through the content rectangle, into the target
    // window frame (screen points). No clamping.
    Point screenPoint(Point unitPoint, const Rect& targetWindowFrame) const;
};

struct WindowDescriptor {
    uint32_t windowID = 0;  // the X11 window
    int32_t processID = 0;
    std::string bundleIdentifier;  // WM_CLASS class
    std::string title;
    bool isOnScreen = false;
    Rect frame;  // root coordinates
    bool operator==(const WindowDescriptor&) const = default;
};

// The WM_CLASS class of the mirroring window.
inline constexpr const char* kMirroringBundleIdentifier = "com.apple.ScreenContinuity";

}  // namespace zintaro
