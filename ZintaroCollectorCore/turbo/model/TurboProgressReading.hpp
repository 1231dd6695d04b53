#pragma once
// The reading side of the turbo engine's live figures: the progress the dashboard shows
// and a diagnostics record. The turbo metrics implement it; the view model reads it.

#include <cstdint>

#include "support/Json.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct TurboDiagnosticsSnapshot {
    double mirrorFramesPerSecond = 0;
    double scrollPixelsPerSecond = 0;
    double qualifiedFrameRatio = 0;
    int64_t blurRejectCount = 0;
    int64_t loadingRejectCount = 0;
    int64_t mirrorLossCount = 0;
    int64_t sameScreenSkipCount = 0;
    double meanRegistrationErrorPixels = 0;
    double maximumRegistrationErrorPixels = 0;
    double logicalMosaicHeight = 0;
    double meanCoverageMultiplicity = 0;
    int64_t categoryCacheHitCount = 0;
    int64_t categoryCacheMissCount = 0;
    int64_t fastOCRRequestCount = 0;
    int64_t accurateOCRRequestCount = 0;
    double requiredFieldConsensusRatio = 0;
    int64_t pendingFrameCount = 0;
    uint64_t peakTemporaryDiskBytes = 0;

    bool operator==(const TurboDiagnosticsSnapshot&) const = default;
    // One key per field, named as the field.
    Json toJson() const;
};

// Neither read fails.
class TurboProgressReading {
public:
    virtual ~TurboProgressReading() = default;
    virtual TurboProgressSnapshot snapshot() = 0;
    virtual TurboDiagnosticsSnapshot diagnostics() = 0;
};

}  // namespace zintaro
