#include "platform/ImageReduction.hpp"

#include <opencv2/imgproc.hpp>

#include "platform/BgraImageCv.hpp"

namespace zintaro {

std::vector<uint8_t> greyThumbnail(const BgraImage& image, int width, int height) {
    if (image.isEmpty() || width < 1 || height < 1) return {};
    cv::Mat grey, reduced;
    cv::cvtColor(asMat(image), grey, cv::COLOR_BGRA2GRAY);
    cv::resize(grey, reduced, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = reduced.ptr<uint8_t>(y);
        std::copy(row, row + width, pixels.begin() + static_cast<ptrdiff_t>(y) * width);
    }
    return pixels;
}

std::array<double, 4> channelMeans(const BgraImage& image) {
    const cv::Scalar mean = cv::mean(asMat(image));
    return {mean[0], mean[1], mean[2], mean[3]};
}

}  // namespace zintaro
