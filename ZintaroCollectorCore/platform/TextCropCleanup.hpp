#pragma once
// Clean-up of a text run's crop before it is read: frame edges that a tag or button brings
// into the crop, and a line struck through the run.

#include <opencv2/core.hpp>

#include <optional>
#include <utility>

namespace zintaro::textcrop {

// Pixels that differ clearly from the median grey, the background of a text crop; the
// background grey goes to *backgroundOut when given.
cv::Mat inkMask(const cv::Mat& gray, int* backgroundOut = nullptr);

// The crop without solid frame edges along its sides (read as brackets otherwise).
cv::Rect withoutFrame(const cv::Mat& bgr, cv::Rect crop);

// The rows [first, last] of a text line's glyphs in the image: the ink rows that meet the
// line's box, with the ink rows joined to them above and below it (glyphs reaching out of a
// tight box). Absent when the box holds no ink.
std::optional<std::pair<int, int>> inkRows(const cv::Mat& bgr, const cv::Rect& box);

// The run with a line struck through its middle taken out; absent when it has no such line.
std::optional<cv::Mat> withoutStrikeLine(const cv::Mat& bgr);

}  // namespace zintaro::textcrop
