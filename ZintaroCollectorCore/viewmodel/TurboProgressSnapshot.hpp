#pragma once
// The turbo engine's progress as the dashboard shows it: its stage and the figures it reports,
// normalised when built so that no producer can publish a negative count or a fraction
// outside 0 to 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zintaro {

enum class TurboStage { scanning, recognizing, rescanning, waitingForUser, completed };
const char* rawValue(TurboStage stage);
std::optional<TurboStage> turboStageFromRaw(std::string_view raw);
const char* displayName(TurboStage stage);

struct TurboProgressSnapshot {
    TurboStage stage = TurboStage::scanning;
    double scanFraction = 0;         // complete from 1 on
    double recognitionFraction = 0;  // committed over discovered cards
    int64_t qualifiedFrameCount = 0;
    int64_t confirmedProductCount = 0;
    int64_t coverageGapCount = 0;
    int64_t pendingRescanCount = 0;
    uint64_t temporaryDiskBytes = 0;
    int64_t discoveredProductCount = 0;
    int64_t pendingProductCount = 0;
    int64_t pendingFrameCount = 0;

    TurboProgressSnapshot() = default;
    TurboProgressSnapshot(TurboStage stage, double scanFraction, double recognitionFraction, int64_t qualifiedFrameCount,
                          int64_t confirmedProductCount, int64_t coverageGapCount, int64_t pendingRescanCount,
                          uint64_t temporaryDiskBytes, int64_t discoveredProductCount, int64_t pendingProductCount,
                          int64_t pendingFrameCount);

    // "100%" once the scan is complete, "采集中" before.
    std::string scanPercentText() const;
    // The recognition fraction in whole percent, halves away from zero, then "%".
    std::string recognitionPercentText() const;

    bool operator==(const TurboProgressSnapshot&) const = default;
};

}  // namespace zintaro
