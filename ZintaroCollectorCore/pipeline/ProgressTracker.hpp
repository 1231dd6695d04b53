#pragma once
// Decides after each committed screen whether the current category's list is exhausted:
// two screens in a row without new products, and either the end marker or a list that no
// longer moves.

#include <cstdint>
#include <optional>

namespace zintaro {

struct FrameObservation {
    uint64_t frameHash = 0;
    int newProducts = 0;
    bool isLoading = false;
    bool hasBottomMarker = false;
    bool transactionCommitted = true;
    bool operator==(const FrameObservation&) const = default;
};

enum class CategoryProgressDecision { continueScrolling, waitForCommit, categoryComplete };
const char* caseName(CategoryProgressDecision decision);

struct ProgressTracker {
    int consecutiveNoNewFrames = 0;
    std::optional<uint64_t> lastFrameHash;

    CategoryProgressDecision observe(const FrameObservation& observation);
    void reset() { *this = ProgressTracker{}; }
    bool operator==(const ProgressTracker&) const = default;
};

}  // namespace zintaro
