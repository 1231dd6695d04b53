#pragma once
// Decides after each committed screen whether the current category's list is exhausted:
// two screens in a row without new products, and either the end marker or a list that no
// longer moves. The frame hash alone cannot tell a moving list of look-alike white cards
// from a still one, so a screen may also carry a signature of the products it shows: when
// two such screens show different products the list moved, whatever their hashes say.

#include <cstdint>
#include <optional>

namespace zintaro {

struct FrameObservation {
    uint64_t frameHash = 0;
    int newProducts = 0;
    bool isLoading = false;
    bool hasBottomMarker = false;
    bool transactionCommitted = true;
    std::optional<uint64_t> visibleProducts;  // signature of the products read on the screen
    bool operator==(const FrameObservation&) const = default;
};

enum class CategoryProgressDecision { continueScrolling, waitForCommit, categoryComplete };
const char* caseName(CategoryProgressDecision decision);

struct ProgressTracker {
    int consecutiveNoNewFrames = 0;
    std::optional<uint64_t> lastFrameHash;
    std::optional<uint64_t> lastVisibleProducts;

    CategoryProgressDecision observe(const FrameObservation& observation);
    void reset() { *this = ProgressTracker{}; }
    bool operator==(const ProgressTracker&) const = default;
};

}  // namespace zintaro
