#include "turbo/ports/TurboSampledVisualHasher.hpp"

#include <bit>

namespace zintaro {

namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

inline void mix(uint64_t& state, uint8_t byte) { state = (state ^ byte) * kPrime; }

void mixLow32(uint64_t& state, int64_t value) {
    const auto bits = static_cast<uint32_t>(static_cast<uint64_t>(value));
    for (int shift = 0; shift < 32; shift += 8) mix(state, static_cast<uint8_t>(bits >> shift));
}

// The centre of the k-th of 16 equal cells along a side of length n.
int64_t sampleOffset(int64_t k, int64_t n) {
    const int64_t centre = (2 * k + 1) * n / 32;
    return centre < n - 1 ? centre : n - 1;
}

}  // namespace

const char* TurboVisualHashError::caseName(Case kind) {
    switch (kind) {
        case Case::pixelBufferLockFailed: return "pixelBufferLockFailed";
        case Case::unsupportedPixelFormat: return "unsupportedPixelFormat";
        case Case::invalidPixelBuffer: return "invalidPixelBuffer";
        case Case::invalidSourceListRect: return "invalidSourceListRect";
    }
    return "invalidPixelBuffer";
}

uint64_t TurboSampledVisualHasher::hash(const TurboCapturedFrame& frame, const TurboPixelRect& sourceListRect) const {
    return hash(frame.pixelBuffer, sourceListRect);
}

uint64_t TurboSampledVisualHasher::hash(const BgraImage& image, const TurboPixelRect& rect) {
    // BgraImage is always single-plane BGRA, so the format check has nothing to reject.
    const int64_t width = image.width(), height = image.height();
    if (width < 1 || height < 1 || image.bytesPerRow() < static_cast<size_t>(4 * width) || image.data() == nullptr)
        throw TurboVisualHashError(TurboVisualHashError::Case::invalidPixelBuffer);
    if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 || rect.width > width - rect.x ||
        rect.height > height - rect.y)
        throw TurboVisualHashError(TurboVisualHashError::Case::invalidSourceListRect);

    uint64_t state = kOffsetBasis;
    mixLow32(state, rect.width);
    mixLow32(state, rect.height);
    for (int64_t i = 0; i < 16; ++i) {
        const int64_t row = rect.y + sampleOffset(i, rect.height);
        for (int64_t j = 0; j < 16; ++j) {
            const int64_t column = rect.x + sampleOffset(j, rect.width);
            const uint8_t* p = image.pixel(static_cast<int>(column), static_cast<int>(row));
            mix(state, p[0]);
            mix(state, p[1]);
            mix(state, p[2]);
        }
    }
    return state;
}

int turboHammingDistance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

bool turboSameScreen(uint64_t a, uint64_t b) {
    return turboHammingDistance(a, b) <= kTurboSameScreenMaximumHammingDistance;
}

}  // namespace zintaro
