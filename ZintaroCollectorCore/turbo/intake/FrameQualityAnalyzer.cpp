#include "turbo/intake/FrameQualityAnalyzer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/ImageRegistration.hpp"

namespace zintaro {

const char* FrameQualityAnalyzerError::caseName() const noexcept {
    switch (kind_) {
        case Case::pixelBufferLockFailed: return "pixelBufferLockFailed";
        case Case::accelerateFailure: return "accelerateFailure";
        case Case::invalidListRegion: return "invalidListRegion";
        case Case::invalidBaseline: return "invalidBaseline";
        case Case::unsupportedPixelFormat: return "unsupportedPixelFormat";
        case Case::invalidPixelBuffer: return "invalidPixelBuffer";
    }
    return "invalidPixelBuffer";
}

const char* FrameQualityAnalyzerError::what() const noexcept {
    switch (kind_) {
        case Case::invalidListRegion: return "校准的商品列表区域无效，无法判断画面清晰度";
        case Case::invalidBaseline:
        case Case::pixelBufferLockFailed:
        case Case::accelerateFailure:
        case Case::unsupportedPixelFormat:
        case Case::invalidPixelBuffer: return "无法判断镜像画面的清晰度";
    }
    return "无法判断镜像画面的清晰度";
}

struct FrameQualityAnalyzer::Scratch {
    std::mutex mutex;
    std::vector<uint8_t> grayscale = std::vector<uint8_t>(65536);
    std::vector<float> floating = std::vector<float>(65536);
    std::array<uint64_t, 256> histogram{};
    int64_t scaleInvocationCount = 0;
};

FrameQualityAnalyzer::FrameQualityAnalyzer() : scratch_(std::make_shared<Scratch>()) {}

int64_t FrameQualityAnalyzer::scaleInvocationCount() const {
    std::lock_guard lock(scratch_->mutex);
    return scratch_->scaleInvocationCount;
}

FrameQualityMeasurement FrameQualityAnalyzer::measure(const BgraImage& image, const TurboPixelRect& list) {
    using Error = FrameQualityAnalyzerError;
    const int64_t w = image.width(), h = image.height();
    const auto r = static_cast<int64_t>(image.bytesPerRow());
    int64_t product;
    if (w < 1 || h < 1 || r < 1 || r < 4 * w || __builtin_mul_overflow(r, h, &product) || !image.data()) {
        throw Error(Error::Case::invalidPixelBuffer);
    }
    int64_t right, bottom, area;
    if (list.x < 0 || list.y < 0 || list.width < 2 || list.height < 2 ||
        __builtin_add_overflow(list.x, list.width, &right) || __builtin_add_overflow(list.y, list.height, &bottom) ||
        right > w || bottom > h || __builtin_mul_overflow(list.width, list.height, &area)) {
        throw Error(Error::Case::invalidListRegion);
    }
    const BgraImage region = image.cropped(PixelRect{static_cast<int>(list.x), static_cast<int>(list.y),
                                                     static_cast<int>(list.width), static_cast<int>(list.height)});
    const int tw = static_cast<int>(std::min<int64_t>(list.width, analyzedMaximumSide));
    const int th = static_cast<int>(std::min<int64_t>(list.height, analyzedMaximumSide));

    std::lock_guard lock(scratch_->mutex);
    Scratch& s = *scratch_;
    ++s.scaleInvocationCount;
    const BgraImage scaled = resampledBgra(region, tw, th);
    if (scaled.width() != tw || scaled.height() != th) throw Error(Error::Case::accelerateFailure, -1);

    const size_t n = static_cast<size_t>(tw) * static_cast<size_t>(th);
    s.histogram.fill(0);
    for (int y = 0; y < th; ++y) {
        const uint8_t* p = scaled.row(y);
        for (int x = 0; x < tw; ++x, p += 4) {
            const int luma = std::clamp((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) / 256, 0, 255);
            const size_t i = static_cast<size_t>(y) * tw + x;
            s.grayscale[i] = static_cast<uint8_t>(luma);
            s.floating[i] = static_cast<float>(luma);
            ++s.histogram[static_cast<size_t>(luma)];
        }
    }
    float horizontal = 0, vertical = 0;
    for (int y = 0; y < th; ++y) {
        const float* row = &s.floating[static_cast<size_t>(y) * tw];
        for (int x = 0; x + 1 < tw; ++x) {
            const float d = row[x] - row[x + 1];
            horizontal += d * d;
        }
        if (y + 1 < th) {
            const float* below = row + tw;
            for (int x = 0; x < tw; ++x) {
                const float d = row[x] - below[x];
                vertical += d * d;
            }
        }
    }
    const double edgeEnergy =
        0.5 * (static_cast<double>(horizontal) / (static_cast<double>(th) * (tw - 1)) +
               static_cast<double>(vertical) / (static_cast<double>(tw) * (th - 1)));

    const double total = static_cast<double>(n);
    uint64_t largest = 0, brightest = 0, darkest = 0;
    for (size_t b = 0; b < 256; ++b) largest = std::max(largest, s.histogram[b]);
    for (size_t b = 245; b < 256; ++b) brightest += s.histogram[b];
    for (size_t b = 0; b <= 10; ++b) darkest += s.histogram[b];

    FrameQualityMeasurement m;
    m.baseline = {edgeEnergy, tw, th};
    m.isLoadingCandidate = static_cast<double>(largest) / total >= 0.995 || static_cast<double>(brightest) / total >= 0.98;
    m.isMirrorInterrupted = static_cast<double>(darkest) / total >= 0.98;
    return m;
}

FrameQualityBaseline FrameQualityAnalyzer::baseline(const TurboCapturedFrame& frame, const TurboPixelRect& list) {
    return measure(frame.pixelBuffer, list).baseline;
}

FrameQualityAssessment FrameQualityAnalyzer::assessment(const FrameQualityMeasurement& frame,
                                                        const FrameQualityBaseline& baseline) {
    const double d = baseline.edgeEnergy > 0.000001 ? baseline.edgeEnergy : 0.000001;
    return {frame.baseline.edgeEnergy / d, frame.isLoadingCandidate, frame.isMirrorInterrupted};
}

FrameQualityAssessment FrameQualityAnalyzer::assess(const TurboCapturedFrame& frame, const FrameQualityBaseline& baseline,
                                                    const TurboPixelRect& list) {
    if (!std::isfinite(baseline.edgeEnergy) || baseline.edgeEnergy < 0) {
        throw FrameQualityAnalyzerError(FrameQualityAnalyzerError::Case::invalidBaseline);
    }
    return assessment(measure(frame.pixelBuffer, list), baseline);
}

FrameQualityBatchBaseline::FrameQualityBatchBaseline(FrameQualityAnalyzer analyzer) : analyzer_(std::move(analyzer)) {}

FrameQualityAssessment FrameQualityBatchBaseline::assess(const TurboCapturedFrame& frame, const TurboPixelRect& list) {
    const FrameQualityMeasurement m = analyzer_.measure(frame.pixelBuffer, list);
    std::lock_guard lock(mutex_);
    if (!baseline_) {
        const bool usable = !m.isLoadingCandidate && !m.isMirrorInterrupted && std::isfinite(m.baseline.edgeEnergy) &&
                            m.baseline.edgeEnergy >= minimumReferenceEdgeEnergy;
        if (!usable) return {0, m.isLoadingCandidate, m.isMirrorInterrupted};
        baseline_ = m.baseline;
    }
    return FrameQualityAnalyzer::assessment(m, *baseline_);
}

std::optional<FrameQualityBaseline> FrameQualityBatchBaseline::current() const {
    std::lock_guard lock(mutex_);
    return baseline_;
}

}  // namespace zintaro
