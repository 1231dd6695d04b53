#pragma once
// Runs one turbo collection run: opens each category batch, runs the capture-and-scroll
// task beside two recognition workers, holds backpressure and the scroll step, persists
// selected frames and stationary proofs, analyses leased frames in capture order, commits
// each card durably, finalises frames behind the watermark, turns cards without complete
// evidence into rescans and resumes interrupted runs.
//
// An actor: every field is guarded by `mutex_`, which is never held across a call out
// (ports, assembler, recogniser, metrics, event sink, frame source). The three wake-up
// signals of the run are counting signals on condition variables under the same mutex,
// so a flag test and the wait that follows it cannot miss a signal; a wait also ends when
// the waiting task is cancelled (CancellationError).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/InputEventMonitor.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "storage/CollectionSettings.hpp"
#include "support/Clock.hpp"
#include "support/Task.hpp"
#include "turbo/coordinator/AdaptiveContinuousScroller.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatingPorts.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/coordinator/TurboMirrorMetrics.hpp"
#include "turbo/evidence/TurboResultValidating.hpp"
#include "turbo/intake/TurboCaptureService.hpp"
#include "turbo/intake/TurboFrameAdmissionGate.hpp"
#include "turbo/intake/TurboFrameRingBuffer.hpp"
#include "turbo/intake/TurboProcessingMetrics.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboFrameLoading.hpp"

namespace zintaro {

struct TurboCollectionCoordinatorDependencies {
    std::shared_ptr<DiskCapacityProviding> diskCapacity;
    std::shared_ptr<TurboFrameSourcing> frameSource;
    std::shared_ptr<InputEventMonitoringSession> inputMonitoringSession;
    std::shared_ptr<TurboFrameRingBuffer> ringBuffer;
    std::shared_ptr<TurboCollectionCoordinatingPorts> ports;
    std::shared_ptr<TurboCardEvidenceAssembling> cardAssembler;
    std::shared_ptr<TurboFrameLoading> frameLoader;
    std::shared_ptr<TurboConsensusRecognizing> recognizer;
    std::shared_ptr<TurboProductImageStoring> productImageStore;
    std::shared_ptr<TurboResultValidating> validator;
    std::shared_ptr<TurboFrameAdmissionGate> admissionGate;
    std::shared_ptr<AdaptiveContinuousScroller> scroller;
    std::shared_ptr<TurboMetricsRecording> metrics;
    std::function<void(const CollectionLogEvent&)> eventLogger;  // never fails its caller
    std::shared_ptr<Clock> clock;  // times the stationary gatherings; the system clock when empty
    std::shared_ptr<TurboRunNotice> notice;  // shared with the ports' recovery; may be empty
};

// One subscription to the coordinator's state updates; keeps only the newest undelivered
// update. Dropping the last reference ends the subscription.
class TurboCoordinatorStateUpdates {
public:
    // The next update; nothing once finished; CancellationError when the waiting task is cancelled.
    std::optional<TurboCoordinatorStateUpdate> next();
    void finish();
    void yield(TurboCoordinatorStateUpdate update);

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<TurboCoordinatorStateUpdate> newest_;
    bool finished_ = false;
};

// What the pipeline adapter drives.
class TurboCollectionCoordinating {
public:
    virtual ~TurboCollectionCoordinating() = default;
    virtual TurboStage stage() const = 0;
    virtual std::optional<std::string> currentCategory() const = 0;
    virtual void run(const Uuid& runID, const WindowDescriptor& window) = 0;
    virtual std::shared_ptr<TurboCoordinatorStateUpdates> stateUpdates() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    // Whether a card given up after its third attempt stops the run for the operator (manual)
    // or only becomes a product issue (automatic).
    virtual void setInteractionMode(CollectionInteractionMode) {}
    virtual std::optional<std::string> runningNotice() const { return std::nullopt; }
};

enum class TurboFrameFinalizationStage { ready, frameCompleted, watermarkSaved };

struct TurboDeferredFrameFinalization {
    TurboFrameAnalysis analysis;
    TurboFrameFinalizationStage stage = TurboFrameFinalizationStage::ready;
    bool isClaimed = false;
    // Which store of an analysis put it here: a frame analysed again after a finalisation pass
    // looked at the assembler is not that pass's to finalise.
    uint64_t revision = 0;
};

struct TurboPartialCardRequirementKey {
    Uuid batchID;
    double startY = 0;
    double endY = 0;
    uint64_t structuralHash = 0;
    bool operator==(const TurboPartialCardRequirementKey&) const = default;
};

inline TurboPartialCardRequirementKey requirementKey(const Uuid& batchID, const TurboLogicalInterval& interval,
                                                     uint64_t structuralHash) {
    return {batchID, interval.startY, interval.endY, structuralHash};
}

struct TurboPartialCardRequirementKeyHash {
    size_t operator()(const TurboPartialCardRequirementKey& key) const noexcept;
};

// A card stored before its category's end is proven, to be read while the list is still
// scanned: its reading is kept in the store for the commit after the proof, and the frames
// held for it alone can go.
struct TurboReadAheadCard {
    TurboCardEvidence evidence;
    std::unordered_map<Uuid, TurboFrameRecord> frameRecords;  // the frames its evidence reads
    TurboCategoryProof categoryProof;                         // as it stood when the card was stored
    uint64_t holdOwner = 0;                                   // holds its frames until its reading is kept
};

struct TurboRescanCompletionProvenance {
    Uuid frameID;
    int64_t sequence = 0;
    double scanWatermarkY = 0;
    bool operator==(const TurboRescanCompletionProvenance&) const = default;
};

class TurboCollectionCoordinator final : public TurboCollectionCoordinating {
public:
    static constexpr uint64_t startupMinimumBytes = 20'000'000'000ULL;
    static constexpr uint64_t runtimeMinimumBytes = 10'000'000'000ULL;
    // Stored cards waiting for their reading from which the second worker reads too.
    static constexpr size_t kReadAheadBacklogForSecondReader = 4;

    // The free space a run needs to start, and below which it stops scrolling until the space
    // is back at the start figure. The assembly fixes them; test runners on small disks lower them.
    struct DiskThresholds {
        uint64_t startupMinimumBytes = TurboCollectionCoordinator::startupMinimumBytes;
        uint64_t runtimeMinimumBytes = TurboCollectionCoordinator::runtimeMinimumBytes;
    };

    TurboCollectionCoordinator(std::string turboRoot, TurboCollectionCoordinatorDependencies dependencies);
    TurboCollectionCoordinator(std::string turboRoot, TurboCollectionCoordinatorDependencies dependencies,
                               DiskThresholds diskThresholds);
    ~TurboCollectionCoordinator() override;

    TurboStage stage() const override;
    std::optional<std::string> currentCategory() const override;
    std::optional<std::string> runningNotice() const override;
    void run(const Uuid& runID, const WindowDescriptor& window) override;
    std::shared_ptr<TurboCoordinatorStateUpdates> stateUpdates() override;
    void pause() override;
    void resume() override;
    void cancel() override;
    void setInteractionMode(CollectionInteractionMode mode) override;

    // Backpressure and scroll feedback (also driven by the capture task and by analysis).
    bool refreshBackpressure(const TurboBackpressureSnapshot& snapshot);
    void applyScrollFeedback(TurboScrollFeedback feedback);
    // A takeover reported by input monitoring; no generation acts for whatever run is current.
    void handleHumanTakeover(std::optional<uint64_t> generation);

    // Frames and proofs.
    TurboPersistedFrame persistSelectedFrame(const TurboFrameSelection& selection,
                                             const std::optional<TurboRescanPlan>& rescanPlan);
    TurboStationaryProofResult persistStationaryProof(const TurboStationaryProofPhase& phase,
                                                      const std::vector<TurboFrameSelection>& selections);
    // One leased frame from analysis to its finalisation entry.
    void processRecognitionLease(const TurboRecognitionLease& lease);
    // Frames that nothing needs any more: completed, watermark saved, raw file removed.
    void finalizeResolvedAnalyses(const TurboCollectionBatchContext& context, bool globallyResolved);

    // Read-outs for tests and the dashboard.
    struct Flags {
        bool cancellationRequested, paused, waitingForHuman, ringBackpressured, writerBackpressured,
            pendingBackpressured, diskBackpressured, loadingBackpressured, captureCompleted, entryProofPersisted,
            endProofPersisted, endProofAnalysisPending, runActive;
        int healthySignals;
        int activeFrameAnalysisCount;
    };
    Flags flags() const;
    size_t deferredFinalizationCount() const;
    size_t overlapRequirementCount() const;

private:
    struct Pulse {
        uint64_t permits = 0;
        std::condition_variable_any changed;
    };
    using Lock = std::unique_lock<std::mutex>;

    // Run and batch loop.
    void runBody(const Uuid& runID, const WindowDescriptor& window, uint64_t generation);
    void runTaskGroup(const TurboCollectionBatchContext& context,
                      std::vector<std::pair<std::string, std::function<void()>>> children,
                      const std::optional<TurboRescanPlan>& plan = std::nullopt);
    void searchRescanAnchor(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context);
    void finishAnchoredRescan(const TurboRescanPlan& plan, const TurboStationaryProofResult& proof,
                              const TurboCollectionBatchContext& context);
    void runPendingRescans(const TurboCollectionBatchContext& context, const WindowDescriptor& window);
    void runBatch(const TurboCollectionBatchContext& context, const WindowDescriptor& window);
    // The walk to the next category, started while the batch's last cards are committed once
    // nothing of the batch needs its list on the screen any more (no rescan, no gap, automatic
    // mode); the batch for it is made only after the batch is complete.
    void walkAheadIfListIsDone(const TurboCollectionBatchContext& context);
    TurboCategoryAdvanceResult advanceAfter(const TurboCollectionBatchContext& context);
    // A walk still running when its batch failed: stopped and waited for.
    void abandonWalkAhead();
    void recognitionWorker(const TurboCollectionBatchContext& context, int workerID);
    TurboCollectionRecoveryResult recover(const Uuid& runID, const WindowDescriptor& window);
    void restoreIncompleteCardTaskBindings(const TurboCollectionRecovery& recovery);
    std::vector<Uuid> restore(const TurboCollectionRecovery& recovery);
    void processRecoveredPendingFrames(const TurboCollectionBatchContext& context);
    void restoreMetrics(const TurboProgressSnapshot& snapshot);
    void resetForDeliberateRun(Lock& lock);
    void finishRun(Lock& lock);

    // Frame source and capture.
    void startFrameSource(const WindowDescriptor& window);
    void stopFrameSource();
    void runCaptureAndScroll(const TurboCollectionBatchContext& context);
    // `oneScreen`: the three must show one screen (the list's end, where a step requested before
    // the end was seen can still move the list).
    std::vector<TurboFrameSelection> collectStationarySelections(const TurboCollectionBatchContext& context,
                                                                 bool oneScreen = false);
    std::optional<TurboFrameSelection> selectFrameOrRequireCalibration(const TurboCapturedFrame& frame,
                                                                       const TurboCollectionBatchContext& context);
    std::optional<TurboScrollDirective> scrollDirectiveForCurrentSafety(
        const std::optional<TurboScrollDirective>& recoveryProbe);
    void proveCategoryEnd(const TurboCollectionBatchContext& context);

    // Cards.
    void commitSealedTracks(const TurboCollectionBatchContext& context, uint64_t holdOwner,
                            const std::vector<TurboCardTrack>& tracks,
                            const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                            const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements,
                            const TurboCategoryProof& proof, bool readAhead = false);
    // One stored card read ahead, by an idle recognition worker during the scan or beside the
    // commits once the end is proven (`committing`); false when there was none to read.
    bool readCardAhead(const TurboCollectionBatchContext& context, bool committing = false);
    // Before a leased card is committed: takes it off the read-ahead queue, or, while a reader
    // has it, reads others meanwhile and then waits for its kept reading.
    void awaitReadAhead(const TurboCollectionBatchContext& context, const Uuid& cardID);
    void processDurableCards(const TurboCollectionBatchContext& context);
    void processDurableCard(const TurboDurableCardWork& work);
    // A card released after its third attempt: a product issue the operator is told of.
    void giveUpCard(const TurboDurableCardWork& work, const std::exception_ptr& error);
    // Manual mode: a batch whose cards were given up in this run waits for the operator
    // before it completes; the next run completes it.
    void waitForOperatorOnGivenUpCards(const TurboCollectionBatchContext& context);
    // `listSealed` is called once the end's cards are sealed and before they are committed.
    std::optional<TurboIncompleteCardResolution> flushConfirmedEndCards(
        const TurboCollectionBatchContext& context, const std::optional<TurboRescanPlan>& completing,
        const std::optional<TurboStationaryProofResult>& proof, const std::function<void()>& listSealed = {});
    std::optional<TurboIncompleteCardResolution> finishConfirmedEnd(
        const TurboCollectionBatchContext& context, const std::optional<TurboRescanPlan>& completing,
        const std::optional<TurboStationaryProofResult>& proof);
    TurboCategoryProof cachedCategoryProof(const TurboCollectionBatchContext& context);
    void recordIncompleteCardTracks(const std::vector<TurboCardTrack>& tracks, const TurboRescanPlan& plan,
                                    const std::unordered_set<Uuid>& proofFrameIDs,
                                    const TurboCollectionBatchContext& context);

    // Overlaps, provenance and events.
    void recordPartialCardRequirements(const std::vector<TurboCardRescanRequirement>& requirements,
                                       const std::string& source, const TurboRecognitionLease& lease,
                                       double scanWatermarkY, int64_t sealedTrackCount);
    bool boundToIncompleteCardTaskLocked(const TurboPartialCardRequirementKey& key) const;
    void recordResolvedOverlapRequirements(const std::vector<TurboCardTrack>& tracks,
                                           const TurboRecognitionLease& lease, double scanWatermarkY);
    std::map<std::string, std::string> recoveryEventDetailsLocked(
        const std::optional<TurboRescanTask>& task, const std::optional<TurboRescanPlan>& plan,
        const std::optional<TurboStationaryProofResult>& proof,
        const std::optional<TurboIncompleteCardResolution>& resolution, const TurboCollectionBatchContext& context,
        const std::string& source) const;
    void recordRescanCompletionProvenanceLocked(const TurboRescanTask& task,
                                                const TurboCollectionBatchContext& context);
    void retainRescanCompletionProvenanceLocked(const TurboRescanCompletionProvenance& provenance,
                                                const Uuid& planID);
    void recordFirstTaskGroupError(const std::string& source, const std::exception_ptr& error,
                                   const TurboCollectionBatchContext& context,
                                   const std::optional<TurboRescanPlan>& plan);
    void logEvent(const std::string& name, std::map<std::string, std::string> details);
    void logIncompleteCategory(const TurboCollectionBatchContext& context, const TurboCompletionSnapshot& snapshot);
    // A line of the run's log the operator reads on the dashboard.
    void logWarning(const std::string& text);
    // A run that ends waiting for the operator or failed names the error that stopped it.
    void logRunStop(const std::exception_ptr& error);
    // An exact rescan's check that failed: logged by name, so the run's log tells which.
    [[noreturn]] void failRescanCheck(const std::string& check, TurboCollectionError::Case kind =
                                                             TurboCollectionError::Case::incompleteCategory);

    // Locked helpers.
    bool canRequestScrollLocked() const;
    bool canIssueRecoveryProbeScrollLocked() const;
    void updateStageFromSafetyLocked();
    void publishStateUpdateLocked(TurboCoordinatorStateUpdate update);
    void signal(Pulse& pulse);
    void wait(Lock& lock, Pulse& pulse);
    // Frames a card flow still reads are held from finalisation until that flow ends.
    uint64_t newHoldOwnerLocked() { return ++lastHoldOwner_; }
    // Waits for the operator: flags, navigation revoked, capture stopped, subscribers told.
    void handOverToHuman();
    void holdFramesLocked(const Uuid& batchID, uint64_t owner, const std::vector<Uuid>& frameIDs);
    void releaseHolds(const Uuid& batchID, uint64_t owner);
    std::unordered_set<Uuid> heldFramesLocked(const Uuid& batchID) const;
    // The hold of the cards stored before their category's end was proven: their evidence
    // frames stay until those cards are committed after it.
    uint64_t storedCardHoldOwnerLocked(const Uuid& batchID);
    void releaseStoredCardHold(const Uuid& batchID);

    const std::string turboRoot_;
    const TurboCollectionCoordinatorDependencies dependencies_;
    const DiskThresholds diskThresholds_;

    mutable std::mutex mutex_;
    bool cancellationRequested_ = false;
    bool paused_ = false;
    bool waitingForHuman_ = false;
    CollectionInteractionMode interactionMode_ = CollectionInteractionMode::automatic;
    // Cards given up in this run, per batch.
    std::unordered_map<Uuid, int64_t> givenUpCardCountByBatch_;
    // The error a wait for the operator stood on when the run reports it under another case.
    std::exception_ptr waitCause_;
    bool ringBackpressured_ = false;
    bool writerBackpressured_ = false;
    bool pendingBackpressured_ = false;
    bool diskBackpressured_ = false;
    uint64_t lastAvailableDiskBytes_ = 0;  // as the latest backpressure snapshot measured it
    bool loadingBackpressured_ = false;
    int healthySignals_ = 3;
    bool captureCompleted_ = false;
    bool entryProofPersisted_ = false;
    bool endProofPersisted_ = false;
    bool endProofAnalysisPending_ = false;
    int activeFrameAnalysisCount_ = 0;
    bool emptyFrameWaitLogged_ = false;
    bool emptyFrameScrollLogged_ = false;
    bool runActive_ = false;
    bool runClaimed_ = false;  // from the first step of run() until finishRun()
    std::optional<WindowDescriptor> activeWindow_;
    bool frameSourceRunning_ = false;
    uint64_t runGeneration_ = 0;
    int64_t confirmedMetricCount_ = 0;
    int64_t discoveredMetricCount_ = 0;
    uint64_t finishedRuns_ = 0;  // every finishRun() releases the cancel() callers waiting before it
    std::condition_variable runQuiescence_;
    std::unordered_map<Uuid, TurboDeferredFrameFinalization> deferredFinalizationByFrameID_;
    uint64_t deferredFinalizationRevision_ = 0;
    std::unordered_map<Uuid, std::vector<TurboCardTrack>> deferredSealedTracksByBatch_;
    std::unordered_map<Uuid, TurboCategoryProof> categoryProofCache_;
    std::unordered_map<TurboPartialCardRequirementKey, TurboCardRescanRequirement, TurboPartialCardRequirementKeyHash>
        overlapRequirements_;
    std::unordered_map<Uuid, TurboRescanTask> incompleteCardTasksByID_;
    std::unordered_map<Uuid, std::unordered_map<Uuid, TurboCardTrack>> incompleteCardTracksByPlanID_;
    std::unordered_map<Uuid, TurboRescanCompletionProvenance> rescanCompletionProvenanceByPlanID_;
    // Frames read by sealed cards that are not yet committed or given up, per batch and per
    // holding card flow (a lease pass or a commit of sealed tracks): not finalised meanwhile.
    std::unordered_map<Uuid, std::unordered_map<uint64_t, std::vector<Uuid>>> heldFramesByBatch_;
    uint64_t lastHoldOwner_ = 0;
    std::unordered_map<Uuid, uint64_t> storedCardHoldByBatch_;
    // The holds of the stored cards of a batch read ahead one by one, each let go once its
    // card's reading is kept and all at the end's commits.
    std::unordered_map<Uuid, std::vector<uint64_t>> readAheadHoldsByBatch_;
    // Stored cards not yet read, per batch, in list order, and the cards being read now.
    std::unordered_map<Uuid, std::deque<TurboReadAheadCard>> readAheadCardsByBatch_;
    std::unordered_set<Uuid> cardsReadingAhead_;
    std::condition_variable_any readingAheadEnded_;
    // Per batch, how far down its axis the analyses so far found it covered without a gap.
    std::unordered_map<Uuid, double> resolvedThroughByBatch_;
    // Sealings under way per batch: between the assembler sealing a card and its frames
    // being held or parked, nothing of the batch is finalised.
    std::unordered_map<Uuid, int> sealingsInFlight_;
    // Ordinary frames stored in this run and not yet through their analysis (id -> sequence);
    // the end proof waits for them, and the gate lets frames up to endProofGateSequence_ pass.
    std::unordered_map<Uuid, int64_t> unanalysedFrameSequences_;
    int64_t highestPersistedSequence_ = -1;
    int64_t endProofGateSequence_ = -1;
    Pulse statePulse_;
    Pulse recognitionPulse_;
    Pulse frameAnalysisPulse_;
    std::vector<std::weak_ptr<TurboCoordinatorStateUpdates>> stateUpdateStreams_;
    std::shared_ptr<TurboMirrorMetricSequence> mirrorMetricSequence_ = std::make_shared<TurboMirrorMetricSequence>();
    std::unique_ptr<TurboMirrorMetricStream> mirrorMetrics_;  // of the running frame source
    // Capture sequences of the run, continued after the recovered batch's stored frames.
    std::shared_ptr<TurboCaptureSequence> captureSequence_ = std::make_shared<TurboCaptureSequence>();
    // Lets the input monitor's takeover calls outlive the coordinator harmlessly.
    struct Lifetime {
        std::shared_mutex mutex;
        bool destroyed = false;
    };
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
    TurboStage stage_ = TurboStage::recognizing;
    std::optional<std::string> currentCategory_;
    // Started and taken by the run's own task only; the walk's thread writes its outcome into
    // it before it ends.
    struct WalkAhead {
        Uuid batchID;
        std::optional<TurboCategoryWalk> walked;
        std::exception_ptr error;
        Task task;  // last: stopped and joined before the outcome goes
    };
    std::unique_ptr<WalkAhead> walkAhead_;
};

}  // namespace zintaro
