#include "support/BgraImage.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zintaro {

BgraImage::BgraImage(int width, int height, size_t bytesPerRow, std::vector<uint8_t> pixels)
    : BgraImage(width, height, bytesPerRow, std::make_shared<const std::vector<uint8_t>>(std::move(pixels))) {}

BgraImage::BgraImage(int width, int height, size_t bytesPerRow, std::shared_ptr<const std::vector<uint8_t>> pixels) {
    if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
    if (bytesPerRow < static_cast<size_t>(width) * 4) throw std::invalid_argument("row stride shorter than a row");
    if (!pixels) throw std::invalid_argument("no pixel buffer");
    if (height > 0 && pixels->size() < bytesPerRow * static_cast<size_t>(height - 1) + static_cast<size_t>(width) * 4)
        throw std::invalid_argument("pixel buffer shorter than the image");
    storage_ = std::move(pixels);
    data_ = storage_->data();
    width_ = width;
    height_ = height;
    bytesPerRow_ = bytesPerRow;
}

BgraImage BgraImage::filled(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        pixels[i + 3] = a;
    }
    return BgraImage(width, height, static_cast<size_t>(width) * 4, std::move(pixels));
}

BgraImage BgraImage::cropped(PixelRect rect) const {
    int x0 = std::clamp(rect.x, 0, width_), y0 = std::clamp(rect.y, 0, height_);
    int x1 = std::clamp(rect.x + std::max(0, rect.width), 0, width_);
    int y1 = std::clamp(rect.y + std::max(0, rect.height), 0, height_);
    BgraImage view;
    if (x1 <= x0 || y1 <= y0) return view;
    view.storage_ = storage_;
    view.data_ = data_ + static_cast<size_t>(y0) * bytesPerRow_ + static_cast<size_t>(x0) * 4;
    view.width_ = x1 - x0;
    view.height_ = y1 - y0;
    view.bytesPerRow_ = bytesPerRow_;
    return view;
}

BgraImage BgraImage::compacted() const {
    const size_t rowBytes = static_cast<size_t>(width_) * 4;
    std::vector<uint8_t> pixels(rowBytes * height_);
    for (int y = 0; y < height_; ++y) std::memcpy(pixels.data() + rowBytes * y, row(y), rowBytes);
    return BgraImage(width_, height_, rowBytes, std::move(pixels));
}

bool BgraImage::samePixels(const BgraImage& other) const {
    if (width_ != other.width_ || height_ != other.height_) return false;
    const size_t rowBytes = static_cast<size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y)
        if (std::memcmp(row(y), other.row(y), rowBytes) != 0) return false;
    return true;
}

}  // namespace zintaro
