#include "viewmodel/TurboProgressSnapshot.hpp"

#include <algorithm>
#include <cmath>

namespace zintaro {

namespace {

double fraction(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return std::min(value, 1.0);
}

int64_t count(int64_t value) { return std::max<int64_t>(value, 0); }

}  // namespace

const char* rawValue(TurboStage stage) {
    switch (stage) {
        case TurboStage::scanning: return "scanning";
        case TurboStage::recognizing: return "recognizing";
        case TurboStage::rescanning: return "rescanning";
        case TurboStage::waitingForUser: return "waitingForUser";
        case TurboStage::completed: return "completed";
    }
    return "scanning";
}

std::optional<TurboStage> turboStageFromRaw(std::string_view raw) {
    for (auto stage : {TurboStage::scanning, TurboStage::recognizing, TurboStage::rescanning, TurboStage::waitingForUser,
                       TurboStage::completed})
        if (raw == rawValue(stage)) return stage;
    return std::nullopt;
}

const char* displayName(TurboStage stage) {
    switch (stage) {
        case TurboStage::scanning: return "连续扫描中";
        case TurboStage::recognizing: return "扫描完成，识别中";
        case TurboStage::rescanning: return "定点补扫中";
        case TurboStage::waitingForUser: return "等待人工处理";
        case TurboStage::completed: return "完成";
    }
    return "";
}

TurboProgressSnapshot::TurboProgressSnapshot(TurboStage stage, double scanFraction, double recognitionFraction,
                                             int64_t qualifiedFrameCount, int64_t confirmedProductCount,
                                             int64_t coverageGapCount, int64_t pendingRescanCount,
                                             uint64_t temporaryDiskBytes, int64_t discoveredProductCount,
                                             int64_t pendingProductCount, int64_t pendingFrameCount)
    : stage(stage),
      scanFraction(fraction(scanFraction)),
      recognitionFraction(fraction(recognitionFraction)),
      qualifiedFrameCount(count(qualifiedFrameCount)),
      confirmedProductCount(count(confirmedProductCount)),
      coverageGapCount(count(coverageGapCount)),
      pendingRescanCount(count(pendingRescanCount)),
      temporaryDiskBytes(temporaryDiskBytes),
      discoveredProductCount(count(discoveredProductCount)),
      pendingProductCount(count(pendingProductCount)),
      pendingFrameCount(count(pendingFrameCount)) {}

std::string TurboProgressSnapshot::scanPercentText() const { return scanFraction >= 1 ? "100%" : "采集中"; }

std::string TurboProgressSnapshot::recognitionPercentText() const {
    return std::to_string(std::llround(recognitionFraction * 100)) + "%";
}

}  // namespace zintaro
