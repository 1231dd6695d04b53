#pragma once
// The coordinator's one production way to the turbo store, the raw frame files and the
// processors. Most operations forward; this class itself keeps the bounded raw-frame
// writes, the in-order analysis of normal frames, batch creation on category advance,
// the binding checks, incomplete-card rescans and durable card work.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage/CollectionRepositoryProtocol.hpp"
#include "support/Clock.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatingPorts.hpp"
#include "turbo/coordinator/TurboCoordinatorCardWork.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/model/TurboFramePersisting.hpp"
#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/TurboProductionCategoryProcessor.hpp"
#include "turbo/ports/TurboProductionNavigationProcessor.hpp"
#include "turbo/ports/TurboProductionPortQueues.hpp"
#include "turbo/ports/TurboProductionRecoveryDriver.hpp"
#include "turbo/ports/TurboProductionRescanDriver.hpp"
#include "turbo/ports/TurboPortTimeSplit.hpp"

namespace zintaro {

// Frame selection, batch preparation, serial analysis and anchored rescans.
class TurboProductionFrameProcessing {
public:
    virtual ~TurboProductionFrameProcessing() = default;
    virtual std::optional<TurboFrameSelection> selectFrame(const TurboCapturedFrame& frame,
                                                           const TurboCollectionBatchContext& context) = 0;
    virtual void prepareBatch(const TurboCollectionBatchContext& context) = 0;
    virtual TurboFrameAnalysis analyzeFrame(const TurboRecognitionLease& lease) = 0;
    virtual std::optional<TurboStationaryProofResult> recoverAnchoredRescan(
        const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) = 0;
    virtual TurboStationaryProofResult prepareAnchoredRescan(const TurboStationaryProofRequest& request,
                                                             const TurboRescanPlan& plan) = 0;
};

class TurboCollectionProductionPorts final : public TurboCollectionCoordinatingPorts {
public:
    static constexpr double defaultCalibratedCardHeight = 64;
    // How old an unlocked partial frame file must be before a completed batch removes it.
    static constexpr double abandonedPartialAgeSeconds = 5;

    struct Dependencies {
        std::shared_ptr<TurboFrameStore> frameStore;
        std::shared_ptr<TurboFramePersisting> persistence;
        std::shared_ptr<CollectionRepositoryProtocol> collectionRepository;
        std::shared_ptr<TurboProductionRecoveryDriving> recoveryDriver;
        std::shared_ptr<TurboProductionFrameProcessing> frameProcessor;
        std::shared_ptr<TurboProductionCategoryProcessing> categoryProcessor;
        std::shared_ptr<TurboProductionNavigationProcessing> navigationProcessor;
        std::shared_ptr<TurboProductionRescanProcessing> rescanProcessor;
        std::shared_ptr<TurboRescanPlanner> rescanPlanner;  // optional
        double calibratedCardHeight = defaultCalibratedCardHeight;
        std::shared_ptr<Clock> clock = SystemClock::shared();
        std::shared_ptr<TurboPortTimeSplit> timeSplit;                   // optional
        std::function<void(const CollectionLogEvent&)> eventLogger;     // optional
        // The category run preparation left the phone on; a reopened batch of another
        // category is selected before the run goes on. None: the phone is taken as showing
        // the batch.
        std::optional<CategoryPath> preparedCategory;
    };

    explicit TurboCollectionProductionPorts(Dependencies dependencies);

    TurboCollectionRecovery openBatch(const TurboCollectionRunContext& run) override;
    std::optional<TurboProgressSnapshot> progressSnapshot(const TurboCollectionBatchContext& context) override;
    TurboFrameRecord storeRawFrame(const TurboFrameSelection& selection) override;
    void removeStoredRawFrame(const TurboFrameRecord& record) override;
    void appendFrame(const TurboPersistedFrame& frame) override;
    void setAsideUnprovenFrames(const std::vector<TurboFrameRecord>& frames, const std::string& reason) override;
    void appendRescanFrame(const TurboPersistedFrame& frame, const TurboRescanPlan& plan) override;
    std::optional<TurboFrameSelection> selectFrame(const TurboCapturedFrame& frame,
                                                   const TurboCollectionBatchContext& context) override;
    TurboScanStatus scanStatus(const TurboCollectionBatchContext& context, const TurboFrameRecord& after) override;
    void requestScroll(const TurboScrollDirective& directive, const TurboCollectionBatchContext& context) override;
    TurboCategoryAdvanceResult advanceCategory(const TurboCollectionBatchContext& after) override;
    bool walksAhead() const override { return true; }
    TurboCategoryWalk walkToNextCategory(const TurboCollectionBatchContext& after) override;
    TurboCategoryAdvanceResult advanceCategory(const TurboCollectionBatchContext& after,
                                               const TurboCategoryWalk& walked) override;
    void prepareBatch(const TurboCollectionBatchContext& context) override;
    void revokeNavigation() noexcept override;
    std::optional<TurboRecognitionLease> leasePendingFrame(const TurboCollectionBatchContext& context,
                                                           int workerID) override;
    std::optional<TurboStationaryProofResult> recoverAnchoredRescan(const TurboRescanPlan& plan,
                                                                    const TurboCollectionBatchContext& context) override;
    std::optional<TurboRecognitionLease> leasePendingRescanFrame(const TurboRescanPlan& plan,
                                                                 const TurboCollectionBatchContext& context,
                                                                 int workerID) override;
    TurboBackpressureSnapshot backpressureSnapshot(const TurboCollectionBatchContext& context) override;
    // Once the batch's end is proven and its frames prove the list down to its section's end,
    // the bands reaching past that end are dropped: nothing is left to prove there.
    TurboCompletionSnapshot completionSnapshot(const TurboCollectionBatchContext& context) override;
    void updateBatchState(TurboBatchState state, const TurboCollectionBatchContext& context) override;
    TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) override;
    void upsertCategoryEvidence(const TurboCategoryEvidence& evidence,
                                const TurboCollectionBatchContext& context) override;
    void persistRescanProof(const TurboStationaryProofResult& result) override;
    std::optional<double> sectionEnd(const TurboCollectionBatchContext& context) override;
    std::vector<TurboRescanTask> enqueueIncompleteCardRescans(const std::vector<TurboCardRescanRequirement>& requirements,
                                                              const TurboCollectionBatchContext& context) override;
    std::optional<TurboRescanPlan> nextRescanPlan(const TurboCollectionBatchContext& context) override;
    void confirmExactRescanCategory(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) override;
    void beginRescan(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) override;
    TurboRescanAnchorDecision inspectRescanAnchor(uint64_t visualHash, const TurboRescanPlan& plan,
                                                  const TurboCollectionBatchContext& context) override;
    TurboRescanValidationSuccess validateRescanCompletion(const TurboRescanPlan& plan,
                                                          const TurboStationaryProofResult& proof,
                                                          const TurboCollectionBatchContext& context) override;
    TurboRescanValidationSuccess validateIncompleteCardCompletion(const TurboRescanPlan& plan,
                                                                  const TurboStationaryProofResult& proof,
                                                                  const TurboIncompleteCardResolution& resolution,
                                                                  const TurboCollectionBatchContext& context) override;
    void completeRescan(const TurboRescanPlan& plan, const TurboRescanValidationSuccess& validation,
                        const TurboCollectionBatchContext& context) override;
    void failRescan(const TurboRescanPlan& plan, const TurboRescanError& error) noexcept override;
    TurboFrameAnalysis analyzeFrame(const TurboRecognitionLease& lease) override;
    void persistAnalysis(const TurboFrameAnalysis& analysis) override;
    TurboCategoryProof loadCategoryProof(const TurboCollectionBatchContext& context) override;
    void upsertCard(const TurboCardEvidence& evidence, const TurboCollectionBatchContext& context) override;
    std::optional<TurboDurableCardWork> leasePendingCardWork(const TurboCollectionBatchContext& context,
                                                             int workerID) override;
    void markCardRetryable(const TurboDurableCardWork& work, const std::string& error) override;
    bool hasTerminalCardFailure(const TurboCollectionBatchContext& context) override;
    CommitResult commitScreen(const TurboCommitRequest& request) override;
    void markCardCommitted(const TurboCommitRequest& request) override;
    void completeFrame(const TurboFrameAnalysis& analysis) override;
    void saveWatermark(const TurboFrameAnalysis& analysis) override;
    void removeRawFrame(const TurboFrameAnalysis& analysis) override;
    bool keepCardReading(const TurboCardEvidence& evidence, const TurboKeptCardReading& reading) override;
    std::optional<TurboKeptCardReading> keptCardReading(const TurboDurableCardWork& work) override;
    bool recordProductIssue(const ProductIssue& issue) override;

    size_t writerDepth() const { return writerQueue_.depth(); }

private:
    // A debug event to the run's log, when there is one; a failing logger is ignored.
    void logEvent(const char* name, std::map<std::string, std::string> details) noexcept;
    // Removes the partial frame files of writes a stopped run never finished.
    void removeAbandonedPartialFrames() noexcept;
    // Removes the raw file of a frame marked ambiguous and lowers the raw-byte accounting.
    void removeLetGoRawFrame(const TurboFrameRecord& record);
    // The pixels of a frame selected lately, when still known.
    std::optional<BgraImage> shownPixels(const Uuid& frameID);
    void forgetReconciliation(const Uuid& batchID);
    TurboPortTimeSplit::Measurement measure(TurboPortTimeSplit::Work work) const;

    const Dependencies deps_;
    TurboBoundedWriterQueue writerQueue_;
    TurboAnalysisOrderGate analysisGate_;
    // Held from a frame's lease in the store until it is in the gate (and among the frames
    // held before analysis): the store leases in capture order, and so the gate must see the
    // frames; a set-aside must find every held frame.
    std::mutex frameLeaseOrder_;
    // The latest selected frames' pixels: the list-end check reads the frame just stored from
    // memory, since a worker may already have analysed it and removed its file.
    std::mutex shownMutex_;
    std::deque<std::pair<Uuid, BgraImage>> recentlyShown_;
    // Ordinary frames leased and not yet come to analysis, with their leases: an unproven
    // frame among them is set aside under its holder's lease, and the holder then drops it.
    std::mutex setAsideMutex_;
    std::unordered_map<Uuid, Uuid> leasesBeforeAnalysis_;
    std::unordered_set<Uuid> setAsideWhileLeased_;
    // The category the phone shows when a batch is opened.
    std::mutex shownCategoryMutex_;
    std::optional<CategoryPath> shownCategory_;
    // Batches whose committed products were matched to their cards' markers, and nothing has
    // failed between a commit and its marker since.
    std::mutex reconcileMutex_;
    std::unordered_set<Uuid> reconciledBatches_;
};

}  // namespace zintaro
