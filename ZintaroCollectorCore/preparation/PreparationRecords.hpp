#pragma once
// The records run preparation passes between its steps and hands to the engine assembly.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/CapturedFrame.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/CategoryRecords.hpp"
#include "storage/CategoryPath.hpp"

namespace zintaro {

// Where a prepared run begins; the input of the engine assembly.
struct PreparedCategoryStart {
    CapturedFrame frame;
    CategoryFrameAnalysis primaryAnalysis;
    CategoryTarget currentPrimary;
    CategoryFrameAnalysis secondaryAnalysis;
    std::optional<ConfirmedCategory> currentSecondary;  // none: collect the primary as a whole
    CategoryPath path;
    int initialScrollIndex = 0;
};

// One reading of the secondary rail.
struct SecondaryCategoryObservation {
    CapturedFrame frame;
    CategoryFrameAnalysis analysis;
};

// Decides when a secondary reading can be trusted: a rail with chips at once, an empty rail
// only after several distinct, ever later frames over a minimum span. Capture times are the
// frames' monotonic ones.
struct SecondaryCategoryStabilityTracker {
    int64_t requiredStableEmptyFrames = 4;
    double minimumStableDuration = 1.5;
    std::optional<Uuid> previousFrameID;
    std::optional<double> previousCapturedAt;
    std::optional<double> stableSequenceStartedAt;
    int64_t stableEmptyFrameCount = 0;

    SecondaryCategoryStabilityTracker(int64_t requiredStableEmptyFrames = 4, double minimumStableDuration = 1.5)
        : requiredStableEmptyFrames(requiredStableEmptyFrames), minimumStableDuration(minimumStableDuration) {}

    std::optional<CategoryFrameAnalysis> observe(const SecondaryCategoryObservation& observation);
};

// The reading a run starts from and its secondary category; an empty label means none.
struct InitialSecondaryCategoryResolution {
    SecondaryCategoryObservation observation;
    ConfirmedCategory selected;
};

struct InitialStoreRecognition {
    CapturedFrame frame;
    std::string storeName;
};

struct FirstCategorySelection {
    CategoryTarget target;
    CapturedFrame frame;
    CategoryFrameAnalysis analysis;
};

struct ResumedPrimaryResolution {
    CapturedFrame frame;
    CategoryFrameAnalysis analysis;
    CategoryTarget primary;
    bool hierarchyExhausted = false;
};

struct ResumeAnchorSearchResult {
    CapturedFrame frame;
    int scrollIndex = 0;
    bool found = false;
};

// A frame taken after `reference` by the monotonic clock.
inline bool isCapturedLater(const CapturedFrame& frame, const CapturedFrame& reference) {
    return frame.capturedAtMonotonic > reference.capturedAtMonotonic;
}

}  // namespace zintaro
