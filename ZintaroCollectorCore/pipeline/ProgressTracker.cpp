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
    const auto previousProducts = lastVisibleProducts;
    consecutiveNoNewFrames += 1;
    lastFrameHash = observation.frameHash;
    lastVisibleProducts = observation.visibleProducts;
    if (consecutiveNoNewFrames < 2) return CategoryProgressDecision::continueScrolling;
    if (observation.hasBottomMarker) return CategoryProgressDecision::categoryComplete;
    // Screens that only re-read stored products (a resume that restarted the list from its
    // top) end the category only once the list stops: other products on the screen mean
    // it still moves, even when the hash cannot see it.
    const bool productsMoved =
        previousProducts && observation.visibleProducts && *previousProducts != *observation.visibleProducts;
    if (previous && std::popcount(*previous ^ observation.frameHash) < 4 && !productsMoved)
        return CategoryProgressDecision::categoryComplete;
    return CategoryProgressDecision::continueScrolling;
}

}  // namespace zintaro
