#pragma once
// The live figures of a turbo run: counters and two 2-second windows of timed samples,
// read as the dashboard's progress and a diagnostics record. Nothing is persisted.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/OCRRequestPerforming.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboProgressReading.hpp"

namespace zintaro {

// The metrics sink. No operation fails: unusable arguments are ignored or stored as 0;
// negative counts are stored as 0. Times are seconds since 1970.
class TurboMetricsRecording : public TurboProgressReading {
public:
    virtual void recordScanCoverage(int64_t coveredBands, int64_t estimatedTotalBands, bool bottomConfirmed) = 0;
    virtual void recordRecognitionTotals(int64_t discovered, int64_t pending, int64_t committed) = 0;
    virtual void recordQualifiedFrame() = 0;
    virtual void recordQualifiedFrameCount(int64_t count) = 0;
    virtual void recordCoverageGapCount(int64_t count) = 0;
    virtual void recordConfirmedProductCount(int64_t count) = 0;
    virtual void recordPendingRescanCount(int64_t count) = 0;
    virtual void recordTemporaryDiskBytes(uint64_t bytes) = 0;
    virtual void recordMirrorFrame(double at) = 0;
    virtual void recordMirrorFrameSample(int64_t totalCount, double at) = 0;
    virtual void recordScroll(int64_t deltaPixels, double at) = 0;
    virtual void recordQuality(bool qualified, bool blur, bool loading) = 0;
    virtual void recordMirrorLoss() = 0;
    virtual void recordSameScreenSkip() = 0;
    virtual void recordRegistration(double errorPixels) = 0;
    virtual void recordLogicalMosaic(double height, double coverageMultiplicity) = 0;
    virtual void recordCategoryCacheLookup(bool hit) = 0;
    virtual void recordOCR(OCRRecognitionLevel level) = 0;
    virtual void recordRequiredFieldConsensus(bool matched) = 0;
    virtual void recordPendingFrameCount(int64_t count) = 0;
    virtual void setStage(TurboStage stage) = 0;
};

class TurboProcessingMetrics final : public TurboMetricsRecording {
public:
    // The clock answers seconds since 1970; by default the system's wall clock.
    explicit TurboProcessingMetrics(std::function<double()> clock = {});

    void recordScanCoverage(int64_t coveredBands, int64_t estimatedTotalBands, bool bottomConfirmed) override;
    void recordRecognitionTotals(int64_t discovered, int64_t pending, int64_t committed) override;
    void recordQualifiedFrame() override;
    void recordQualifiedFrameCount(int64_t count) override;
    void recordCoverageGapCount(int64_t count) override;
    void recordConfirmedProductCount(int64_t count) override;
    void recordPendingRescanCount(int64_t count) override;
    void recordTemporaryDiskBytes(uint64_t bytes) override;
    void recordMirrorFrame(double at) override;
    void recordMirrorFrameSample(int64_t totalCount, double at) override;
    void recordScroll(int64_t deltaPixels, double at) override;
    void recordQuality(bool qualified, bool blur, bool loading) override;
    void recordMirrorLoss() override;
    void recordSameScreenSkip() override;
    void recordRegistration(double errorPixels) override;
    void recordLogicalMosaic(double height, double coverageMultiplicity) override;
    void recordCategoryCacheLookup(bool hit) override;
    void recordOCR(OCRRecognitionLevel level) override;
    void recordRequiredFieldConsensus(bool matched) override;
    void recordPendingFrameCount(int64_t count) override;
    void setStage(TurboStage stage) override;

    TurboProgressSnapshot snapshot() override;
    TurboDiagnosticsSnapshot diagnostics() override;

    static constexpr double windowSeconds = 2.0;

private:
    struct FrameSample {
        double time;
        int64_t totalCount;
    };
    struct ScrollSample {
        double time;
        double delta;
    };
    void appendFrameSampleLocked(int64_t totalCount, double at);
    void trimLocked(double now);

    std::function<double()> clock_;
    std::mutex mutex_;
    TurboStage stage_ = TurboStage::scanning;
    int64_t qualified_ = 0;
    int64_t qualifiedQuality_ = 0;
    int64_t qualityTotal_ = 0;
    int64_t gaps_ = 0;
    int64_t products_ = 0;
    int64_t committed_ = 0;
    int64_t rescans_ = 0;
    bool bottomConfirmed_ = false;
    int64_t discovered_ = 0;
    int64_t pendingProducts_ = 0;
    int64_t pendingFrames_ = 0;
    int64_t blur_ = 0;
    int64_t loading_ = 0;
    int64_t mirrorLoss_ = 0;
    int64_t skips_ = 0;
    int64_t hits_ = 0;
    int64_t misses_ = 0;
    int64_t fastOCR_ = 0;
    int64_t accurateOCR_ = 0;
    int64_t consensusMatches_ = 0;
    int64_t consensusTotal_ = 0;
    uint64_t currentDisk_ = 0;
    uint64_t peakDisk_ = 0;
    double registrationTotal_ = 0;
    double registrationMaximum_ = 0;
    int64_t registrationCount_ = 0;
    double mosaicHeight_ = 0;
    double multiplicity_ = 0;
    std::deque<FrameSample> frames_;
    std::deque<ScrollSample> scrolls_;
};

}  // namespace zintaro
