#include "pipeline/ProgressTracker.hpp"

#include <bit>

namespace zintaro {

const char* caseName(CategoryProgressDecision decision) {
    switch (decision) {
        case CategoryProgressDecision::continueScrolling: return "continueScrolling";
        case CategoryProgressDecision::waitForCommit: return "waitForCommit";
        case CategoryProgressDecision::categoryComplete: return "categoryComplete";
    }
    return "continueScrolling";
}

CategoryProgressDecision ProgressTracker::observe(const FrameObservation& observation) {
    if (!observation.transactionCommitted) return CategoryProgressDecision::waitForCommit;
    if (observation.isLoading) return CategoryProgressDecision::continueScrolling;
    if (observation.newProducts != 0) {
        reset();
        return CategoryProgressDecision::continueScrolling;
    }
    const auto previous = lastFrameHash;
    consecutiveNoNewFrames += 1;
    lastFrameHash = observation.frameHash;
    if (consecutiveNoNewFrames < 2) return CategoryProgressDecision::continueScrolling;
    if (observation.hasBottomMarker) return CategoryProgressDecision::categoryComplete;
    if (previous && std::popcount(*previous ^ observation.frameHash) < 4) return CategoryProgressDecision::categoryComplete;
    return CategoryProgressDecision::continueScrolling;
}

}  // namespace zintaro
