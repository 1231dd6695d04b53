#pragma once
// Clean-up of a text run's crop before it is read: frame edges that a tag or button brings
// into the crop, and a line struck through the run.

#include <opencv2/core.hpp>

#include <optional>

namespace zintaro::textcrop {

// Pixels that differ clearly from the median grey, the background of a text crop; the
// background grey goes to *backgroundOut when given.
cv::Mat inkMask(const cv::Mat& gray, int* backgroundOut = nullptr);

// The crop without solid frame edges along its sides (read as brackets otherwise).
cv::Rect withoutFrame(const cv::Mat& bgr, cv::Rect crop);

// The run with a line struck through its middle taken out; absent when it has no such line.
std::optional<cv::Mat> withoutStrikeLine(const cv::Mat& bgr);

}  // namespace zintaro::textcrop
