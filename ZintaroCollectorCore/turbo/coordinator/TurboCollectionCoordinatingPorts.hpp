#pragma once
// The collection coordinator's one way to storage, frame analysis, category reading,
// navigation and rescan planning, plus the two other capabilities it calls (free disk
// space, product pictures). Every operation blocks and runs on the caller's thread; an
// implementation must let several callers (the capture task, two recognition workers)
// use it at the same time.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/CollectionModels.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboFrameLoading.hpp"
#include "turbo/model/TurboKeptCardReading.hpp"

namespace zintaro {

// One leased card to commit, and what committing one recognised card carries. They hold
// the durable store's card row and the validator's product, so they are defined with
// those (TurboCoordinatorCardWork.hpp); the port only passes them through.
struct TurboDurableCardWork;
struct TurboCommitRequest;
// The rescan planner's error (its one case, anchorNotFound).
class TurboRescanError;

class TurboCollectionCoordinatingPorts {
public:
    virtual ~TurboCollectionCoordinatingPorts() = default;

    // 1. The run's current batch (the stored unfinished one, else a new one), after stale
    // leases are released, interrupted finalisations resumed, unreferenced raw files
    // removed, the mosaic restored and pending rescans re-queued.
    virtual TurboCollectionRecovery openBatch(const TurboCollectionRunContext& run) = 0;
    // 2. The run's stored progress.
    virtual std::optional<TurboProgressSnapshot> progressSnapshot(const TurboCollectionBatchContext& context) = 0;
    // 3. Takes a writer slot (12 in flight, else storageBackpressure) and writes the raw
    // file; the slot stays taken until the frame is appended or removed.
    virtual TurboFrameRecord storeRawFrame(const TurboFrameSelection& selection) = 0;
    // 4. Releases the slot, removes the raw file and lowers the raw-byte accounting.
    virtual void removeStoredRawFrame(const TurboFrameRecord& record) = 0;
    // 5. Inserts the pending frame row; releases the slot either way.
    virtual void appendFrame(const TurboPersistedFrame& frame) = 0;
    // Marks stored frames that are still pending as ambiguous with the reason, so that no
    // analysis takes them for the batch's list. A frame a worker holds but has not begun to
    // analyse is marked so under the worker's lease, and its analyzeFrame throws
    // TurboFrameAnalysisControl setAsideUnproven; a frame already in analysis stays.
    virtual void setAsideUnprovenFrames(const std::vector<TurboFrameRecord>& frames, const std::string& reason) = 0;
    // 6. Inserts the frame as a frame of the plan; releases the slot either way.
    virtual void appendRescanFrame(const TurboPersistedFrame& frame, const TurboRescanPlan& plan) = 0;
    // 7. Nothing for a frame not worth storing; TurboCoordinateError geometryChangedWithinBatch
    // when the list geometry changed within the batch.
    virtual std::optional<TurboFrameSelection> selectFrame(const TurboCapturedFrame& frame,
                                                           const TurboCollectionBatchContext& context) = 0;
    // 8. Whether the list bottom is confirmed after the given stored frame.
    virtual TurboScanStatus scanStatus(const TurboCollectionBatchContext& context, const TurboFrameRecord& after) = 0;
    // 9. Nothing unless shouldScroll; else waits the interval and posts the delta.
    virtual void requestScroll(const TurboScrollDirective& directive, const TurboCollectionBatchContext& context) = 0;
    // 10. The next collectable category after the given batch.
    virtual TurboCategoryAdvanceResult advanceCategory(const TurboCollectionBatchContext& after) = 0;
    // The same in two steps, so that the walk can run while the batch's last cards are
    // committed: the walk to the next category on the phone, then its batch, made once the
    // given batch is complete. Ports that cannot walk ahead answer false to walksAhead().
    virtual bool walksAhead() const { return false; }
    virtual TurboCategoryWalk walkToNextCategory(const TurboCollectionBatchContext& after) {
        (void)after;
        throw std::logic_error("these ports do not walk ahead");
    }
    virtual TurboCategoryAdvanceResult advanceCategory(const TurboCollectionBatchContext& after,
                                                       const TurboCategoryWalk& walked) {
        (void)after;
        (void)walked;
        throw std::logic_error("these ports do not walk ahead");
    }
    // 11. Prepares selection, analysis and category reading for a new batch.
    virtual void prepareBatch(const TurboCollectionBatchContext& context) = 0;
    // 12. Every navigation permit taken before becomes stale. Never fails.
    virtual void revokeNavigation() noexcept = 0;
    // 13. At most one pending ordinary frame, in sequence order.
    virtual std::optional<TurboRecognitionLease> leasePendingFrame(const TurboCollectionBatchContext& context,
                                                                   int workerID) = 0;
    // 14. The plannedRescan proof rebuilt from frames already stored for the plan.
    virtual std::optional<TurboStationaryProofResult> recoverAnchoredRescan(
        const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) = 0;
    // 15. At most one pending frame of the plan's anchored proof.
    virtual std::optional<TurboRecognitionLease> leasePendingRescanFrame(const TurboRescanPlan& plan,
                                                                         const TurboCollectionBatchContext& context,
                                                                         int workerID) = 0;
    // 16.
    virtual TurboBackpressureSnapshot backpressureSnapshot(const TurboCollectionBatchContext& context) = 0;
    // 17.
    virtual TurboCompletionSnapshot completionSnapshot(const TurboCollectionBatchContext& context) = 0;
    // 18. The store refuses recognizing for a batch not ready for recognition.
    virtual void updateBatchState(TurboBatchState state, const TurboCollectionBatchContext& context) = 0;
    // 19.
    virtual TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) = 0;
    // 20.
    virtual void upsertCategoryEvidence(const TurboCategoryEvidence& evidence,
                                        const TurboCollectionBatchContext& context) = 0;
    // 21.
    virtual void persistRescanProof(const TurboStationaryProofResult& result) = 0;
    // Where the batch's section ends in its list, when the next section's heading was seen
    // and it is known which heading is the batch's; nothing otherwise.
    virtual std::optional<double> sectionEnd(const TurboCollectionBatchContext& context) {
        (void)context;
        return std::nullopt;
    }
    // 22. One durable incomplete-card task per requirement (insert-once), queued in the
    // planner; sorted by interval start, end, then identifier text.
    virtual std::vector<TurboRescanTask> enqueueIncompleteCardRescans(
        const std::vector<TurboCardRescanRequirement>& requirements, const TurboCollectionBatchContext& context) = 0;
    // 23.
    virtual std::optional<TurboRescanPlan> nextRescanPlan(const TurboCollectionBatchContext& context) = 0;
    // 24.
    virtual void confirmExactRescanCategory(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) = 0;
    // 25.
    virtual void beginRescan(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) = 0;
    // 26.
    virtual TurboRescanAnchorDecision inspectRescanAnchor(uint64_t visualHash, const TurboRescanPlan& plan,
                                                          const TurboCollectionBatchContext& context) = 0;
    // 27.
    virtual TurboRescanValidationSuccess validateRescanCompletion(const TurboRescanPlan& plan,
                                                                  const TurboStationaryProofResult& proof,
                                                                  const TurboCollectionBatchContext& context) = 0;
    // 28.
    virtual TurboRescanValidationSuccess validateIncompleteCardCompletion(
        const TurboRescanPlan& plan, const TurboStationaryProofResult& proof,
        const TurboIncompleteCardResolution& resolution, const TurboCollectionBatchContext& context) = 0;
    // 29.
    virtual void completeRescan(const TurboRescanPlan& plan, const TurboRescanValidationSuccess& validation,
                                const TurboCollectionBatchContext& context) = 0;
    // 30. Never fails.
    virtual void failRescan(const TurboRescanPlan& plan, const TurboRescanError& error) noexcept = 0;
    // 31. Ordinary leases of a batch are analysed one at a time in sequence order: the call
    // waits until no leased ordinary frame of the batch has a lower sequence. The wait ends
    // with CancellationError when the calling task is cancelled (a worker holding a lower
    // lease may have ended without analysing it). Throws TurboFrameAnalysisControl for a
    // frame dropped as backward jitter or set aside as unproven.
    virtual TurboFrameAnalysis analyzeFrame(const TurboRecognitionLease& lease) = 0;
    // 32. Placement, coverage and category evidence, in this order.
    virtual void persistAnalysis(const TurboFrameAnalysis& analysis) = 0;
    // 33.
    virtual TurboCategoryProof loadCategoryProof(const TurboCollectionBatchContext& context) = 0;
    // 34. Stores the evidence as a discovered card (an existing identifier must carry equal evidence).
    virtual void upsertCard(const TurboCardEvidence& evidence, const TurboCollectionBatchContext& context) = 0;
    // 35. At most one pending card of the batch; cards the collection store already holds
    // as committed are marked committed instead.
    virtual std::optional<TurboDurableCardWork> leasePendingCardWork(const TurboCollectionBatchContext& context,
                                                                     int workerID) = 0;
    // 36. Releases the card's lease with the error text; after the third attempt the card
    // becomes needsHuman.
    virtual void markCardRetryable(const TurboDurableCardWork& work, const std::string& error) = 0;
    // 37. A card of the batch is needsHuman.
    virtual bool hasTerminalCardFailure(const TurboCollectionBatchContext& context) = 0;
    // 38. Commits the product once per card identifier.
    virtual CommitResult commitScreen(const TurboCommitRequest& request) = 0;
    // 39.
    virtual void markCardCommitted(const TurboCommitRequest& request) = 0;
    // 40. Frame row processed under the lease, finalisation row "frame_completed".
    virtual void completeFrame(const TurboFrameAnalysis& analysis) = 0;
    // 41. Batch watermark saved, finalisation row "watermark_saved".
    virtual void saveWatermark(const TurboFrameAnalysis& analysis) = 0;
    // 42. Raw file deleted if present, finalisation row closed, raw-byte total lowered.
    virtual void removeRawFrame(const TurboFrameAnalysis& analysis) = 0;
    // 43. A card given up after its third attempt, for the operator's list of product
    // issues (the collection store's recordProductIssue), under the capture of the card's
    // frame, which is stored first when no product of it has been; false when the store
    // kept nothing. The category completes without the card.
    virtual bool recordProductIssue(const ProductIssue& issue) = 0;
    // 44. Keeps a stored card's reading ahead of its commit, in one step; false when nothing
    // was kept (the card is no longer open, or the store keeps no readings).
    virtual bool keepCardReading(const TurboCardEvidence&, const TurboKeptCardReading&) { return false; }
    // 45. The leased card's kept reading, if any.
    virtual std::optional<TurboKeptCardReading> keptCardReading(const TurboDurableCardWork&) { return std::nullopt; }
};

// Free bytes of the volume that holds a folder.
class DiskCapacityProviding {
public:
    virtual ~DiskCapacityProviding() = default;
    virtual uint64_t availableBytes(const std::string& folder) = 0;
};

// Crops a card's product picture from its frame and stores it content-addressed.
class TurboProductImageStoring {
public:
    virtual ~TurboProductImageStoring() = default;
    virtual StoredProductImage storeProductImage(const TurboCardEvidence& evidence,
                                                 const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                                 TurboFrameLoading& frameLoader) = 0;
};

}  // namespace zintaro
