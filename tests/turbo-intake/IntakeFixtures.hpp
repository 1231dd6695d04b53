#pragma once
// Synthetic frames for the intake tests and benchmarks: textured lists, and lists of
// product cards drawn in the platform's card layout at a given list width.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/BgraImage.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace intake_fixtures {

using zintaro::BgraImage;

struct Canvas {
    int width, height;
    std::vector<uint8_t> pixels;
    Canvas(int w, int h, uint8_t grey = 255) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, grey) {
        for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    }
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
    void fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx) set(xx, yy, r, g, b);
    }
    BgraImage image() const { return BgraImage(width, height, static_cast<size_t>(width) * 4, pixels); }
};

// Deterministic pseudo-random bytes.
inline uint32_t noise(uint32_t x, uint32_t y, uint32_t seed = 1) {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// A tall textured strip: blocks of noise and horizontal structure, so that every window of
// it looks different from its neighbours.
inline Canvas texturedContent(int width, int height, uint32_t seed = 7) {
    Canvas c(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t block = noise(static_cast<uint32_t>(x / 6), static_cast<uint32_t>(y / 5), seed);
            const uint8_t v = static_cast<uint8_t>(60 + block % 180);
            c.set(x, y, v, static_cast<uint8_t>(255 - v / 2), static_cast<uint8_t>((v * 3) % 256));
        }
    }
    return c;
}

// One product card whose true top is `top`, in the layout of a list `listWidth` wide
// starting at column `listX`: a textured picture at the left and three text lines at the
// right, drawn relative to the card so that a scrolled card is the same card moved.
inline void drawCard(Canvas& c, int listX, int listWidth, int top, uint32_t seed) {
    const double s = listWidth / 334.0;
    const auto sc = [&](double v) { return static_cast<int>(std::lround(v * s)); };
    for (int y = top + sc(4); y < top + sc(4) + sc(154); ++y) {
        for (int x = listX + sc(3); x < listX + sc(3) + sc(120); ++x) {
            const uint32_t n = noise(static_cast<uint32_t>(x / 4), static_cast<uint32_t>((y - top) / 4), seed);
            c.set(x, y, static_cast<uint8_t>(40 + n % 200), static_cast<uint8_t>(30 + (n >> 8) % 200),
                  static_cast<uint8_t>(20 + (n >> 16) % 200));
        }
    }
    const int textX = listX + sc(131);
    const int lineWidth = sc(90) + static_cast<int>(seed % 40);
    for (int line : {sc(12), sc(60), sc(120)}) {
        for (int y = top + line; y < top + line + sc(16); ++y) {
            for (int x = textX; x < textX + lineWidth; ++x) {
                if ((x / 3 + (y - top) / 5) % 2 == 0 || (y - top) % 4 == 0) c.set(x, y, 30, 30, 30);
            }
        }
    }
}

// A card of an app whose own layout is not the reference one scaled (pictures 190 high at a
// pitch of 204 where the list is 411 wide), drawn in a window resampled to a list `listWidth`
// wide: lengths fall between pixels, and the picture's first and last rows blend into the
// white around it by the share of the row they cover.
inline void drawResampledCard(Canvas& c, int listX, int listWidth, double top, uint32_t seed) {
    const double s = listWidth / 411.0;
    const double pictureTop = top + 5 * s, pictureBottom = pictureTop + 190 * s;
    const int left = listX + static_cast<int>(std::lround(4 * s)), right = left + static_cast<int>(std::lround(148 * s));
    for (int y = static_cast<int>(std::floor(pictureTop)); y < static_cast<int>(std::ceil(pictureBottom)); ++y) {
        const double cover = std::min<double>(y + 1, pictureBottom) - std::max<double>(y, pictureTop);
        for (int x = left; x < right; ++x) {
            const uint32_t n = noise(static_cast<uint32_t>(x / 4), static_cast<uint32_t>((y - top) / 4), seed);
            const auto blend = [&](uint32_t v) { return static_cast<uint8_t>(std::lround(255 - cover * (255.0 - v))); };
            c.set(x, y, blend(40 + n % 200), blend(30 + (n >> 8) % 200), blend(20 + (n >> 16) % 200));
        }
    }
    const int textX = listX + static_cast<int>(std::lround(161 * s));
    for (double line : {14.0, 80.0, 150.0}) {
        const int y0 = static_cast<int>(std::lround(top + line * s));
        for (int y = y0; y < y0 + static_cast<int>(std::lround(20 * s)); ++y)
            for (int x = textX; x < textX + static_cast<int>(std::lround(120 * s)); ++x)
                if ((x / 3 + (y - y0) / 5) % 2 == 0 || (y - y0) % 4 == 0) c.set(x, y, 30, 30, 30);
    }
}

// A frame record of a synthetic frame: content over the whole image at scale 1.
inline zintaro::TurboFrameRecord frameRecord(const BgraImage& image, const zintaro::TurboPixelRect& list, int64_t sequence,
                                             double capturedAt, const zintaro::Uuid& batchID) {
    zintaro::TurboFrameRecord f;
    f.id = zintaro::Uuid::random();
    f.runID = zintaro::Uuid::random();
    f.batchID = batchID;
    f.sequence = sequence;
    f.capturedAt = capturedAt;
    f.width = image.width();
    f.height = image.height();
    f.bytesPerRow = static_cast<int64_t>(image.bytesPerRow());
    f.contentRect = {0, 0, static_cast<double>(image.width()), static_cast<double>(image.height())};
    f.scaleFactor = 1;
    f.sourceListRect = list;
    f.sharpnessRatio = 1;
    return f;
}

}  // namespace intake_fixtures
