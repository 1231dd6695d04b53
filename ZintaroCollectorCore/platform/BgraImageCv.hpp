#pragma once
// Wraps a BgraImage as a cv::Mat without copying (CV_8UC4, read-only by contract).
#include <opencv2/core.hpp>

#include "support/BgraImage.hpp"

namespace zintaro {

inline cv::Mat asMat(const BgraImage& image) {
    if (image.isEmpty()) return cv::Mat();
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.data()), image.bytesPerRow());
}

}  // namespace zintaro
