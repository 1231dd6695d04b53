#pragma once
// The coordinator's shared checks and helpers: lifecycle bindings of selections, proofs,
// analyses and category proofs, a track's coverage, the merge of sealed tracks, and the
// text forms of event details.

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "turbo/coordinator/AdaptiveContinuousScroller.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

// The platform's task cancellation and TurboCollectionError cancelled.
bool isCancellationError(const std::exception_ptr& error);

// An error as the run's log names it: the case (with its values where the type keeps them)
// of the turbo error types, whose what() is the operator's Chinese text; what() of others.
std::string errorCaseText(const std::exception_ptr& error);
// Why a card was given up on `error`, as the operator reads it among the product issues: the
// consensus error's Chinese description, a general one for any other error.
std::string givenUpCardReason(const std::exception_ptr& error);

// One more, staying at the largest value once there.
inline int64_t saturatingIncrement(int64_t value) {
    return value == std::numeric_limits<int64_t>::max() ? value : value + 1;
}

// Shortest text that reads back as the same double; whole numbers keep ".0" (4194304.0).
std::string eventNumber(double value);
// Identifiers sorted by their upper-case text, repeats removed, joined with ",".
std::vector<Uuid> sortedUnique(std::vector<Uuid> ids);
std::string joinedIDs(const std::vector<Uuid>& ids);

// Each throws TurboCollectionError invalidLifecycleBinding on a mismatch.
void validateSelection(const TurboFrameSelection& selection);
void validateCategoryEvidence(const TurboCategoryEvidence& evidence, const TurboCollectionBatchContext& context);
void validateProofResult(const TurboStationaryProofResult& result, const TurboStationaryProofRequest& request);
void validateCategoryProof(const TurboCategoryProof& proof, const TurboCollectionBatchContext& context,
                           bool requireFinal);
void validateAnalysis(const TurboFrameAnalysis& analysis, const TurboRecognitionLease& lease);

// The coverage of one sealed track; TurboEvidenceError frameNotCovered for an observed
// frame without record or placement.
TurboCoverageEvidence trackCoverage(const TurboCardTrack& track,
                                    const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                    const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements);

// The coverage of the stretch at the top of an analysed frame that its two nearest
// predecessors above it also show: the frame's place in the list judged on its neighbours.
// The frame's newest strip has been seen once only, so coverage of the whole list (or of the
// whole frame) is always thin while the list moves and cannot tell a healthy pace. The
// stretch must reach `minimumNeighbourOverlapFraction` of the frame's height; otherwise the
// frame's own interval with the frame alone (incomplete) is returned.
inline constexpr double minimumNeighbourOverlapFraction = 0.5;
TurboCoverageEvidence coverageAroundFrame(const TurboFrameAnalysis& analysis);

// What an analysed frame tells the scroller: loading when it or a frame of its coverage shows
// a loading screen; else healthy or thin by its coverage (an anchored rescan's own, otherwise
// the coverage around the frame). A list frame with fewer than two frames of its batch placed
// before it tells nothing: a batch's first frames have no neighbours to overlap whatever the
// step, and a thin signal from them would hold every category's first scrolls back to probes.
std::optional<TurboScrollFeedback> scrollFeedbackOf(const TurboFrameAnalysis& analysis, const TurboRecognitionLease& lease);

// One track per identifier, observations united per frame, ordered by logical minimum Y
// then identifier text; disagreeing copies throw invalidLifecycleBinding.
std::vector<TurboCardTrack> mergeSealedTracks(const std::vector<TurboCardTrack>& tracks);

bool qualifiesForIncompleteCardTask(const TurboCardTrack& track, const TurboRescanTask& task,
                                    const std::unordered_set<Uuid>& proofFrameIDs);

// Requirements in the order they go to the port: by start down the list, equal starts by
// structural hash (unsigned); otherwise in the order given.
std::vector<TurboCardRescanRequirement> orderedOverlapRequirements(std::vector<TurboCardRescanRequirement> requirements);

// The batch's frame records and placements carried by deferred analyses, taken in capture
// order; other batches' entries are skipped. Copies of one frame must agree, except that a
// record's state may have moved on between analyses (the furthest state is kept); any
// other difference throws invalidLifecycleBinding.
struct TurboAnalysisFrames {
    std::unordered_map<Uuid, TurboFrameRecord> records;
    std::unordered_map<Uuid, TurboFramePlacement> placements;
};
TurboAnalysisFrames mergedAnalysisFrames(std::vector<TurboFrameAnalysis> analyses, const Uuid& batchID);

// Frame identifiers by capture sequence ascending; equal sequences keep their given order.
std::vector<Uuid> inCaptureOrder(std::vector<std::pair<int64_t, Uuid>> frames);

// The frames a stored card reads from: its text sources and its picture frame.
std::vector<Uuid> cardSourceFrameIDs(const TurboCardEvidence& evidence);

}  // namespace zintaro
