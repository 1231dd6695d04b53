#include "platform/ImageRegistration.hpp"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/BgraImageCv.hpp"

namespace zintaro {

BgraImage resampledBgra(const BgraImage& image, int width, int height) {
    if (image.isEmpty() || width < 1 || height < 1) return {};
    if (image.width() == width && image.height() == height) return image;
    const bool shrinking = width <= image.width() && height <= image.height();
    cv::Mat out;
    cv::resize(asMat(image), out, cv::Size(width, height), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = out.ptr<uint8_t>(y);
        std::copy(row, row + static_cast<size_t>(width) * 4, pixels.begin() + static_cast<ptrdiff_t>(y) * width * 4);
    }
    return BgraImage(width, height, static_cast<size_t>(width) * 4, std::move(pixels));
}

std::optional<double> phaseCorrelationUpwardShift(const std::vector<uint8_t>& previous,
                                                  const std::vector<uint8_t>& current, int width, int height) {
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (width < 2 || height < 2 || previous.size() != n || current.size() != n) return std::nullopt;
    // Only the vertical shift is wanted: columns are averaged down to at most 128, which
    // keeps every row and makes the transforms several times cheaper.
    cv::Mat a8(height, width, CV_8UC1, const_cast<uint8_t*>(previous.data()));
    cv::Mat b8(height, width, CV_8UC1, const_cast<uint8_t*>(current.data()));
    if (width > 128) {
        cv::Mat ra, rb;
        cv::resize(a8, ra, cv::Size(128, height), 0, 0, cv::INTER_AREA);
        cv::resize(b8, rb, cv::Size(128, height), 0, 0, cv::INTER_AREA);
        a8 = ra, b8 = rb;
    }
    // The transform is fast only for sizes with small prime factors: both images are cut
    // alike to the largest such size, which leaves the shift between them unchanged. The
    // size is kept even: the correlation's centre is off by half a pixel for an odd size,
    // which would bias every measured scroll by half a pixel.
    const auto fastSize = [](int n) {
        int m = n - n % 2;
        while (m > 2 && cv::getOptimalDFTSize(m) != m) m -= 2;
        return m;
    };
    const int w = fastSize(a8.cols), h = fastSize(a8.rows);
    const cv::Rect centre((a8.cols - w) / 2, (a8.rows - h) / 2, w, h);
    cv::Mat a, b;
    a8(centre).convertTo(a, CV_32F);
    b8(centre).convertTo(b, CV_32F);
    cv::Mat window;
    cv::createHanningWindow(window, cv::Size(w, h), CV_32F);
    double response = 0;
    const cv::Point2d shift = cv::phaseCorrelate(a, b, window, &response);
    // phaseCorrelate answers where `previous` content sits in `current`: moved up is negative.
    const double up = -shift.y;
    if (!std::isfinite(up)) return std::nullopt;
    return up;
}

}  // namespace zintaro
