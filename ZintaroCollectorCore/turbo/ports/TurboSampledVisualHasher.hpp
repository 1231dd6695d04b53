#pragma once
// The 64-bit visual hash of a frame's list region: 256 evenly spread pixels and the region's
// size folded into FNV-1a. Exact, not perceptual: two screens match (at most 3 differing
// bits) practically only when every sampled byte is equal.

#include <cstdint>
#include <exception>

#include "turbo/model/TurboCapturedFrame.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class TurboVisualHashError : public std::exception {
public:
    enum class Case { pixelBufferLockFailed, unsupportedPixelFormat, invalidPixelBuffer, invalidSourceListRect };

    explicit TurboVisualHashError(Case kind, int32_t status = 0) : kind_(kind), status_(status) {}
    Case kind() const { return kind_; }
    // The platform's lock status of pixelBufferLockFailed.
    int32_t status() const { return status_; }
    static const char* caseName(Case kind);
    const char* what() const noexcept override {
        return kind_ == Case::invalidSourceListRect ? "校准的商品列表区域超出了画面，无法比较画面"
                                                    : "无法读取镜像画面以比较画面";
    }
    bool operator==(const TurboVisualHashError& other) const {
        return kind_ == other.kind_ && (kind_ != Case::pixelBufferLockFailed || status_ == other.status_);
    }

private:
    Case kind_;
    int32_t status_;
};

class TurboVisualHashing {
public:
    virtual ~TurboVisualHashing() = default;
    virtual uint64_t hash(const TurboCapturedFrame& frame, const TurboPixelRect& sourceListRect) const = 0;
};

class TurboSampledVisualHasher final : public TurboVisualHashing {
public:
    uint64_t hash(const TurboCapturedFrame& frame, const TurboPixelRect& sourceListRect) const override;
    // The same hash of a plain image (stored frames are read back as images).
    static uint64_t hash(const BgraImage& image, const TurboPixelRect& sourceListRect);
};

// Screens are the same when their hashes differ in at most 3 bits.
inline constexpr int kTurboSameScreenMaximumHammingDistance = 3;
int turboHammingDistance(uint64_t a, uint64_t b);
bool turboSameScreen(uint64_t a, uint64_t b);

}  // namespace zintaro
