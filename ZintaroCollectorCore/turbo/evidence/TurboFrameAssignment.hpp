#pragma once
// Frame assignment: the card observations of one newly admitted frame joined to the open
// clusters that stand for the same physical cards. One cluster takes at most one
// observation of a frame, pairs keep the top-to-bottom order, an observation of a card not
// seen whole never opens a cluster while it has a candidate, and observations of sealed
// cards are ignored. The best and second-best assignments come from a small dynamic
// programme; a tie within 1e-6 is refused rather than guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Geometry.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct OpenCluster {
    uint64_t structuralHash = 0;
    std::vector<TurboCardObservation> observations;  // in joining order
    // Handed to a dedicated rescan at the confirmed end: only that rescan seals it, so its
    // track holds all of the rescan's proof frames, not just the first ones ingested.
    bool awaitsDedicatedRescan = false;
    bool operator==(const OpenCluster&) const = default;
};

struct SealedCardFingerprint {
    uint64_t structuralHash = 0;
    Rect logicalRect;
    // A card stored before a restart: its structural hash is not kept, its place alone tells it.
    bool anyStructure = false;
    bool operator==(const SealedCardFingerprint&) const = default;
};

struct AssignmentPair {
    int64_t observationIndex = 0;
    int64_t clusterPosition = 0;
    bool operator==(const AssignmentPair&) const = default;
};

struct FrameAssignment {
    double score = 0;
    std::vector<AssignmentPair> pairs;  // ascending observation index
    bool operator==(const FrameAssignment&) const = default;
};

using TurboScoreTable = std::vector<std::vector<std::optional<double>>>;

struct TurboFrameAssignment {
    static constexpr double minimumCompleteOverlap = 0.45;
    static constexpr double ambiguityTolerance = 0.000001;
    // Rows a cluster and an observation must share to be candidates: cards that only abut can
    // overlap by a sliver once their frames' placements carry sub-pixel registration noise.
    static constexpr double minimumSharedHeight = 0.5;

    // Rows by which a cut strip may touch a cluster of the card beside it: the edge tolerance
    // of card rectangles at the observation's list width (its logical width), at least the
    // shared height above.
    static double abutmentTolerance(const TurboCardObservation& observation);

    // Intersection over union; nothing when the rectangles do not overlap with positive area.
    static std::optional<double> overlapRatio(const Rect& a, const Rect& b);

    // Whether the observation shows one of the sealed cards: it overlaps one enough, or it is a
    // cut strip lying on one.
    static bool showsSealedCard(const TurboCardObservation& observation,
                                const std::vector<SealedCardFingerprint>& sealedCards);

    // `observations`: one frame's, in ledger order, at least one. Updates `clusters` only on
    // success; throws TurboEvidenceError rescanRequired or ambiguousCardTrack for the frame.
    static void admitFrame(const std::vector<TurboCardObservation>& observations, std::vector<OpenCluster>& clusters,
                           const std::vector<SealedCardFingerprint>& sealedCards);

    static std::vector<FrameAssignment> bestAssignments(const std::vector<TurboCardObservation>& observations,
                                                        const TurboScoreTable& scores);
    static std::vector<FrameAssignment> bestTwoUnique(const std::vector<FrameAssignment>& options);
    static std::string assignmentKey(const FrameAssignment& assignment);
    static std::optional<int64_t> firstDifferingObservation(const std::vector<AssignmentPair>& a,
                                                            const std::vector<AssignmentPair>& b);
};

}  // namespace zintaro
