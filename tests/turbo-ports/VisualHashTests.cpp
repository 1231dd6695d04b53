#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {
namespace {

TurboCapturedFrame frameOf(BgraImage image) {
    TurboCapturedFrame frame;
    frame.pixelBuffer = std::move(image);
    return frame;
}

// A picture whose every byte differs, so any sampled byte tells.
BgraImage gradient(int width, int height, size_t bytesPerRow) {
    std::vector<uint8_t> bytes(bytesPerRow * height);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 31 + i / 7) & 0xff);
    return BgraImage(width, height, bytesPerRow, std::move(bytes));
}

TEST(TurboSampledVisualHasher, HashesAOnePixelRegionToTheKnownValueWhateverItsAlpha) {
    const TurboSampledVisualHasher hasher;
    EXPECT_EQ(hasher.hash(frameOf(BgraImage::filled(1, 1, 0, 0, 0, 255)), {0, 0, 1, 1}), 0xee556e92874a2835ull);
    EXPECT_EQ(hasher.hash(frameOf(BgraImage::filled(1, 1, 0, 0, 0, 0)), {0, 0, 1, 1}), 0xee556e92874a2835ull);
}

TEST(TurboSampledVisualHasher, RejectsBadBuffersAndRegions) {
    const TurboSampledVisualHasher hasher;
    const auto image = gradient(40, 30, 160);
    struct Case {
        const char* name;
        BgraImage image;
        TurboPixelRect rect;
        TurboVisualHashError::Case expected;
    };
    const std::vector<Case> cases = {
        {"empty buffer", BgraImage(), {0, 0, 1, 1}, TurboVisualHashError::Case::invalidPixelBuffer},
        {"zero width", image, {0, 0, 0, 10}, TurboVisualHashError::Case::invalidSourceListRect},
        {"negative x", image, {-1, 0, 10, 10}, TurboVisualHashError::Case::invalidSourceListRect},
        {"past the right edge", image, {31, 0, 10, 10}, TurboVisualHashError::Case::invalidSourceListRect},
        {"past the bottom edge", image, {0, 21, 10, 10}, TurboVisualHashError::Case::invalidSourceListRect},
    };
    for (const auto& c : cases) {
        try {
            hasher.hash(frameOf(c.image), c.rect);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const TurboVisualHashError& e) {
            EXPECT_EQ(e.kind(), c.expected) << c.name;
        }
    }
    EXPECT_NO_THROW(hasher.hash(frameOf(image), {30, 20, 10, 10}));  // ends exactly at the edges
}

TEST(TurboSampledVisualHasher, DependsOnTheRegionSizeAndTheSampledBytesOnly) {
    const TurboSampledVisualHasher hasher;
    // A side of 64 samples 2, 6, ... 62: column 0 and row 0 are never read.
    const auto base = gradient(64, 64, 64 * 4);
    std::vector<uint8_t> changed(base.data(), base.data() + 64 * 64 * 4);
    for (int y = 0; y < 64; ++y) changed[y * 256 + 0] ^= 0xff;          // column 0
    for (int x = 0; x < 64; ++x) changed[x * 4 + 1] ^= 0xff;            // row 0
    const BgraImage unsampledChange(64, 64, 256, changed);
    const uint64_t h = hasher.hash(frameOf(base), {0, 0, 64, 64});
    EXPECT_EQ(hasher.hash(frameOf(unsampledChange), {0, 0, 64, 64}), h);

    changed[2 * 256 + 2 * 4 + 2] ^= 0x01;  // the red byte of pixel (2, 2), which is sampled
    EXPECT_NE(hasher.hash(frameOf(BgraImage(64, 64, 256, changed)), {0, 0, 64, 64}), h);

    // Same pixels, different size.
    const auto flat = BgraImage::filled(64, 64, 9, 9, 9);
    EXPECT_NE(hasher.hash(frameOf(flat), {0, 0, 64, 64}), hasher.hash(frameOf(flat), {0, 0, 63, 64}));
}

TEST(TurboSampledVisualHasher, ScreensMatchUpToThreeDifferingBits) {
    EXPECT_TRUE(turboSameScreen(0, 0b111));
    EXPECT_FALSE(turboSameScreen(0, 0b1111));
    EXPECT_EQ(turboHammingDistance(~0ull, 0), 64);
}

}  // namespace
}  // namespace zintaro
