#include "turbo/intake/TurboProcessingMetrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zintaro {

namespace {
constexpr int64_t maxCount = std::numeric_limits<int64_t>::max();

void increment(int64_t& counter) {
    if (counter < maxCount) ++counter;
}
int64_t atLeastZero(int64_t value) { return std::max<int64_t>(value, 0); }
int64_t saturatingSum(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? maxCount : std::numeric_limits<int64_t>::min();
    return sum;
}
double finiteNonNegativeOrZero(double value) { return std::isfinite(value) && value >= 0 ? value : 0; }
double fractionLimited(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0; }

double systemSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

TurboProcessingMetrics::TurboProcessingMetrics(std::function<double()> clock)
    : clock_(clock ? std::move(clock) : std::function<double()>(systemSeconds)) {}

void TurboProcessingMetrics::recordScanCoverage(int64_t, int64_t, bool bottomConfirmed) {
    std::lock_guard lock(mutex_);
    bottomConfirmed_ = bottomConfirmed;
}

void TurboProcessingMetrics::recordRecognitionTotals(int64_t discovered, int64_t pending, int64_t committed) {
    std::lock_guard lock(mutex_);
    discovered_ = atLeastZero(discovered);
    pendingProducts_ = atLeastZero(pending);
    committed_ = atLeastZero(committed);
    products_ = committed_;
}

void TurboProcessingMetrics::recordQualifiedFrame() {
    std::lock_guard lock(mutex_);
    increment(qualified_);
}

void TurboProcessingMetrics::recordQualifiedFrameCount(int64_t count) {
    std::lock_guard lock(mutex_);
    qualified_ = atLeastZero(count);
}

void TurboProcessingMetrics::recordCoverageGapCount(int64_t count) {
    std::lock_guard lock(mutex_);
    gaps_ = atLeastZero(count);
}

void TurboProcessingMetrics::recordConfirmedProductCount(int64_t count) {
    std::lock_guard lock(mutex_);
    products_ = committed_ = atLeastZero(count);
    discovered_ = std::max(discovered_, saturatingSum(committed_, pendingProducts_));
}

void TurboProcessingMetrics::recordPendingRescanCount(int64_t count) {
    std::lock_guard lock(mutex_);
    rescans_ = atLeastZero(count);
}

void TurboProcessingMetrics::recordTemporaryDiskBytes(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    currentDisk_ = bytes;
    peakDisk_ = std::max(peakDisk_, bytes);
}

void TurboProcessingMetrics::recordMirrorFrame(double at) {
    std::lock_guard lock(mutex_);
    int64_t total = 1;
    if (!frames_.empty()) {
        total = frames_.back().totalCount;
        increment(total);
    }
    appendFrameSampleLocked(total, at);
}

void TurboProcessingMetrics::recordMirrorFrameSample(int64_t totalCount, double at) {
    std::lock_guard lock(mutex_);
    appendFrameSampleLocked(totalCount, at);
}

void TurboProcessingMetrics::appendFrameSampleLocked(int64_t totalCount, double at) {
    if (totalCount < 0 || !std::isfinite(at)) return;
    if (!frames_.empty() && (at < frames_.back().time || totalCount < frames_.back().totalCount)) return;
    frames_.push_back({at, totalCount});
    trimLocked(at);
}

void TurboProcessingMetrics::recordScroll(int64_t deltaPixels, double at) {
    std::lock_guard lock(mutex_);
    if (!std::isfinite(at)) return;
    if (!scrolls_.empty() && at < scrolls_.back().time) return;
    scrolls_.push_back({at, std::fabs(static_cast<double>(deltaPixels))});
    trimLocked(at);
}

void TurboProcessingMetrics::trimLocked(double now) {
    const double cutoff = now - windowSeconds;
    // The windows keep time order, so the stale entries are at the front.
    while (!frames_.empty() && frames_.front().time < cutoff) frames_.pop_front();
    while (!scrolls_.empty() && scrolls_.front().time < cutoff) scrolls_.pop_front();
}

void TurboProcessingMetrics::recordQuality(bool qualified, bool blur, bool loading) {
    std::lock_guard lock(mutex_);
    increment(qualityTotal_);
    if (qualified) increment(qualifiedQuality_);
    if (blur) increment(blur_);
    if (loading) increment(loading_);
}

void TurboProcessingMetrics::recordMirrorLoss() {
    std::lock_guard lock(mutex_);
    increment(mirrorLoss_);
}

void TurboProcessingMetrics::recordSameScreenSkip() {
    std::lock_guard lock(mutex_);
    increment(skips_);
}

void TurboProcessingMetrics::recordRegistration(double errorPixels) {
    if (!std::isfinite(errorPixels) || errorPixels < 0) return;
    std::lock_guard lock(mutex_);
    increment(registrationCount_);
    registrationTotal_ += errorPixels;
    if (!std::isfinite(registrationTotal_)) registrationTotal_ = std::numeric_limits<double>::max();
    registrationMaximum_ = std::max(registrationMaximum_, errorPixels);
}

void TurboProcessingMetrics::recordLogicalMosaic(double height, double coverageMultiplicity) {
    std::lock_guard lock(mutex_);
    mosaicHeight_ = finiteNonNegativeOrZero(height);
    multiplicity_ = finiteNonNegativeOrZero(coverageMultiplicity);
}

void TurboProcessingMetrics::recordCategoryCacheLookup(bool hit) {
    std::lock_guard lock(mutex_);
    increment(hit ? hits_ : misses_);
}

void TurboProcessingMetrics::recordOCR(OCRRecognitionLevel level) {
    std::lock_guard lock(mutex_);
    increment(level == OCRRecognitionLevel::accurate ? accurateOCR_ : fastOCR_);
}

void TurboProcessingMetrics::recordRequiredFieldConsensus(bool matched) {
    std::lock_guard lock(mutex_);
    increment(consensusTotal_);
    if (matched) increment(consensusMatches_);
}

void TurboProcessingMetrics::recordPendingFrameCount(int64_t count) {
    std::lock_guard lock(mutex_);
    pendingFrames_ = atLeastZero(count);
    discovered_ = std::max(discovered_, saturatingSum(committed_, pendingProducts_));
}

void TurboProcessingMetrics::setStage(TurboStage stage) {
    std::lock_guard lock(mutex_);
    stage_ = stage;
}

TurboProgressSnapshot TurboProcessingMetrics::snapshot() {
    std::lock_guard lock(mutex_);
    const double scanFraction = bottomConfirmed_ && gaps_ == 0 ? 1.0 : 0.0;
    const int64_t total = std::max(discovered_, saturatingSum(committed_, pendingProducts_));
    double r = total > 0 ? fractionLimited(static_cast<double>(committed_) / static_cast<double>(total)) : 0.0;
    const bool workPending = pendingFrames_ > 0 || pendingProducts_ > 0 || gaps_ > 0 || rescans_ > 0;
    if (r >= 1 && workPending) r = 0.99;
    return TurboProgressSnapshot(stage_, scanFraction, r, qualified_, products_, gaps_, rescans_, currentDisk_,
                                 discovered_, pendingProducts_, pendingFrames_);
}

TurboDiagnosticsSnapshot TurboProcessingMetrics::diagnostics() {
    const double now = clock_();
    std::lock_guard lock(mutex_);
    trimLocked(now);
    TurboDiagnosticsSnapshot d;
    const double span =
        frames_.empty() ? 0.001 : std::max(frames_.back().time - frames_.front().time, 0.001);
    if (frames_.size() >= 2) {
        const int64_t delta = frames_.back().totalCount - frames_.front().totalCount;
        d.mirrorFramesPerSecond = static_cast<double>(std::max<int64_t>(delta, 0)) / span;
    }
    double scrolled = 0;
    for (const auto& s : scrolls_) scrolled += s.delta;
    if (!std::isfinite(scrolled)) scrolled = 0;
    d.scrollPixelsPerSecond = scrolled / std::max(span, windowSeconds);
    d.qualifiedFrameRatio =
        qualityTotal_ < 1 ? 0 : fractionLimited(static_cast<double>(qualifiedQuality_) / static_cast<double>(qualityTotal_));
    d.blurRejectCount = blur_;
    d.loadingRejectCount = loading_;
    d.mirrorLossCount = mirrorLoss_;
    d.sameScreenSkipCount = skips_;
    d.meanRegistrationErrorPixels =
        registrationCount_ == 0 ? 0 : registrationTotal_ / static_cast<double>(registrationCount_);
    d.maximumRegistrationErrorPixels = registrationMaximum_;
    d.logicalMosaicHeight = mosaicHeight_;
    d.meanCoverageMultiplicity = multiplicity_;
    d.categoryCacheHitCount = hits_;
    d.categoryCacheMissCount = misses_;
    d.fastOCRRequestCount = fastOCR_;
    d.accurateOCRRequestCount = accurateOCR_;
    d.requiredFieldConsensusRatio =
        consensusTotal_ < 1 ? 0 : fractionLimited(static_cast<double>(consensusMatches_) / static_cast<double>(consensusTotal_));
    d.pendingFrameCount = pendingFrames_;
    d.peakTemporaryDiskBytes = peakDisk_;
    return d;
}

}  // namespace zintaro
