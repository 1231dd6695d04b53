#pragma once
// Shared, immutable BGRA pixels (B, G, R, A bytes in memory) with width, height and bytes
// per row. Crops are views onto the same pixels and cost nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zintaro {

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const PixelRect&) const = default;
};

class BgraImage {
public:
    BgraImage() = default;
    // Takes ownership of `pixels`, laid out with `bytesPerRow` (at least 4 × width).
    BgraImage(int width, int height, size_t bytesPerRow, std::vector<uint8_t> pixels);
    // Shares `pixels`, which nobody may change while the image lives.
    BgraImage(int width, int height, size_t bytesPerRow, std::shared_ptr<const std::vector<uint8_t>> pixels);
    static BgraImage filled(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255);

    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    bool isEmpty() const { return width_ <= 0 || height_ <= 0; }
    const uint8_t* data() const { return data_; }
    const uint8_t* row(int y) const { return data_ + static_cast<size_t>(y) * bytesPerRow_; }
    const uint8_t* pixel(int x, int y) const { return row(y) + static_cast<size_t>(x) * 4; }

    // A view of the rectangle clamped to the image (empty when nothing is left).
    BgraImage cropped(PixelRect rect) const;
    // A compact copy (bytes per row = 4 × width) that owns its pixels.
    BgraImage compacted() const;
    // Same size and pixels (row padding ignored).
    bool samePixels(const BgraImage& other) const;

private:
    std::shared_ptr<const std::vector<uint8_t>> storage_;
    const uint8_t* data_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    size_t bytesPerRow_ = 0;
};

}  // namespace zintaro
