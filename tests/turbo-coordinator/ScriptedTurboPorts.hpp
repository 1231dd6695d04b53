#pragma once
// The scripted coordinating port: the durable store behind every port operation, with named
// points where a test may stop a thread or kill the run.

#include "ScriptedTurboPhone.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

namespace zintaro::scripted {

// The coordinating port over the durable store.
class ScriptedPorts final : public TurboCollectionCoordinatingPorts {
public:
    ScriptedPorts(std::shared_ptr<DurableStore> store, ScriptedPhone& phone) : store_(std::move(store)), phone_(phone) {}

    // Named points where a test may stop a thread or kill the run. storeRawFrame, appendFrame
    // and saveWatermark are reached with the store locked: only kill there.
    std::function<void(const std::string& point, const Uuid& id)> hook;
    std::atomic<bool> orderWaitTimedOut{false};
    std::function<bool(const TurboCardEvidence&)> failCard;  // recognition of these cards fails
    // Entry or end proofs whose frames do not show their batch's category (a risk page over it).
    std::function<bool(const TurboStationaryProofRequest&)> categoryNotShown;

    TurboCollectionRecovery openBatch(const TurboCollectionRunContext& run) override {
        std::lock_guard lock(store_->mutex);
        alive();
        auto& s = *store_;
        // Leases of the interrupted run end; finalisations resume; files no row names go.
        std::set<std::string> named;
        for (auto& [id, frame] : s.frames) {
            if (frame.record.state == TurboFrameState::processing) {
                frame.record.state = TurboFrameState::pending;
                frame.leaseID.reset();
            }
            if (frame.record.state == TurboFrameState::processed && frame.finalizationOpen) {
                s.rawFiles.erase(frame.record.relativePath);
                frame.finalizationOpen = false;
            }
            if (frame.record.state != TurboFrameState::processed) named.insert(frame.record.relativePath);
        }
        std::erase_if(s.rawFiles, [&](const std::string& path) { return !named.count(path); });
        for (auto& [id, card] : s.cards)
            if (card.state == TurboPersistedCardState::processing) {
                card.state = card.attemptCount >= 3 ? TurboPersistedCardState::needsHuman
                                                    : TurboPersistedCardState::discovered;
                card.leaseID.reset();
            }
        if (s.batches.empty() || s.batches.back().batch.state == TurboBatchState::completed)
            createBatch(s.batches.empty() ? 0 : s.batches.back().categoryIndex + 1, run);
        auto& batch = s.batches.back();
        {
            std::lock_guard phoneLock(phone_.mutex);
            phone_.categoryIndex = batch.categoryIndex;
            phone_.screen = 0;
        }
        TurboCollectionRecovery recovery;
        recovery.context = {run, batch.batch};
        if (!batch.proof.evidence.empty()) recovery.categoryProof = batch.proof;
        for (const auto& [id, frame] : s.frames)
            if (frame.record.batchID == batch.batch.id) recovery.frameRecords[id] = frame.record;
        // Like the production store: without a stored entry, the batch's unfinished frames
        // precede the entry the start proves.
        if (!batch.proof.holds(TurboCategoryEvidenceKind::entry))
            for (const auto& [id, frame] : s.frames)
                if (frame.record.batchID == batch.batch.id && (frame.record.state == TurboFrameState::pending ||
                                                               frame.record.state == TurboFrameState::processing))
                    recovery.framesBeforeEntryIDs.push_back(id);
        for (const auto& [id, card] : s.cards)
            if (card.batchID == batch.batch.id) {
                recovery.persistedCardIDs.insert(id);
                if ((card.state == TurboPersistedCardState::discovered ||
                     card.state == TurboPersistedCardState::processing) &&
                    !s.keptReadings.count(id)) {
                    const auto read = cardSourceFrameIDs(card.evidence);
                    recovery.uncommittedCardFrameIDs.insert(recovery.uncommittedCardFrameIDs.end(), read.begin(), read.end());
                }
            }
        // Analysed frames whose raw files are still there are replayed to the assembler.
        std::vector<const DurableStore::Frame*> replay;
        for (const auto& [id, frame] : s.frames)
            if (frame.record.batchID == batch.batch.id && s.placements.count(id) &&
                s.rawFiles.count(frame.record.relativePath))
                replay.push_back(&frame);
        std::sort(replay.begin(), replay.end(),
                  [](const auto* a, const auto* b) { return a->record.sequence < b->record.sequence; });
        for (const auto* frame : replay) {
            const auto seen = observationsOf(frame->record.id, *frame);
            recovery.replayObservations.insert(recovery.replayObservations.end(), seen.begin(), seen.end());
        }
        for (const auto& [id, placement] : s.placements)
            if (placement.batchID == batch.batch.id) {
                recovery.framePlacements[id] = placement;
                recovery.scanWatermarkY = std::max(recovery.scanWatermarkY, placement.originY + placement.height);
            }
        if (!recovery.framePlacements.empty()) {
            TurboCoverageEvidence coverage;
            coverage.interval = {0, recovery.scanWatermarkY};
            recovery.coverage = coverage;
        }
        for (const auto& [task, plan] : s.incompleteTasks)
            if (task.batchID == batch.batch.id) {
                recovery.pendingRescans.push_back(task);
                plansToOffer.push_back(plan);
            }
        for (const auto& [id, frame] : s.frames) {
            const bool pendingTask = frame.planTaskID && std::any_of(s.incompleteTasks.begin(), s.incompleteTasks.end(),
                                                                     [&](const auto& t) { return t.first.id == *frame.planTaskID; });
            if (frame.record.batchID != batch.batch.id || !frame.planTaskID ||
                frame.record.state != TurboFrameState::pending)
                continue;
            if (!pendingTask)
                recovery.completedRescanFrameIDs.push_back(id);
            else if (!s.provenPlans.count(*frame.planTaskID))
                recovery.unprovenRescanFrameIDs.push_back(id);
        }
        return recovery;
    }
    std::optional<TurboProgressSnapshot> progressSnapshot(const TurboCollectionBatchContext&) override {
        return TurboProgressSnapshot{};
    }
    TurboFrameRecord storeRawFrame(const TurboFrameSelection& selection) override {
        std::lock_guard lock(store_->mutex);
        alive();
        store_->rawFiles.insert(selection.record.relativePath);
        storedScreens_.insert(store_->capturedScreens.at(selection.record.id));
        point("storeRawFrame", selection.record.id);
        return selection.record;
    }
    void removeStoredRawFrame(const TurboFrameRecord& record) override {
        std::lock_guard lock(store_->mutex);
        alive();
        store_->rawFiles.erase(record.relativePath);
    }
    void appendFrame(const TurboPersistedFrame& frame) override {
        std::lock_guard lock(store_->mutex);
        alive();
        if (failNextAppend.exchange(false)) throw std::runtime_error("append refused");
        uniqueInBatch(frame.record);
        const auto screen = store_->capturedScreens.at(frame.record.id);
        store_->frames[frame.record.id] = {frame.record, screen.first, screen.second, std::nullopt, false, std::nullopt};
        store_->changed.notify_all();
        point("appendFrame", frame.record.id);
    }
    // Like the production port: a frame a worker holds but has not begun to analyse is set
    // aside under its lease, and the worker drops it when it comes to it.
    void setAsideUnprovenFrames(const std::vector<TurboFrameRecord>& records, const std::string&) override {
        std::lock_guard lock(store_->mutex);
        alive();
        for (const auto& record : records) {
            auto frame = store_->frames.find(record.id);
            if (frame == store_->frames.end()) continue;
            const auto state = frame->second.record.state;
            if (state == TurboFrameState::processing) {
                if (!leasedOrdinary_.count(record.id) || inAnalysis_.count(record.id)) continue;
                setAsideWhileLeased_.insert(record.id);
            } else if (state != TurboFrameState::pending) {
                continue;
            }
            frame->second.record.state = TurboFrameState::ambiguous;
            frame->second.leaseID.reset();
            store_->rawFiles.erase(record.relativePath);
        }
    }
    std::atomic<bool> failNextAppend{false};
    std::atomic<int> refuseRescanProofs{0};  // rescan proofs refused before one is accepted
    std::atomic<bool> selectNothing{false};
    // A loop slower than the capture: this many frames arrive while it selects one.
    std::atomic<int> framesDuringSelection{0};
    std::atomic<bool> settlesAfterTheEnd{false};
    // Frames selected although they were captured before the latest scroll was requested.
    std::atomic<int> selectedFromBeforeLatestScroll{0};
    std::atomic<int64_t> emittedBeforeLatestScroll{0};
    std::atomic<uint64_t> freeBytes{30'000'000'000ULL};  // what backpressure snapshots report
    std::set<std::pair<int, int>> loadingScreens;  // (category, screen) analysed as still loading
    // As in production, no frame's analysis finds the frame's own lowest band covered: the axis
    // is resolved only down to the frame's top.
    std::atomic<bool> coveredOnlyAboveEachFrame{false};
    void appendRescanFrame(const TurboPersistedFrame& frame, const TurboRescanPlan& plan) override {
        std::lock_guard lock(store_->mutex);
        alive();
        uniqueInBatch(frame.record);
        const auto screen = store_->capturedScreens.at(frame.record.id);
        store_->frames[frame.record.id] = {frame.record, screen.first, screen.second, std::nullopt, false, plan.taskID};
        store_->planIntervals[plan.taskID] = plan.logicalInterval;
        point("appendRescanFrame", frame.record.id);
    }
    std::optional<TurboFrameSelection> selectFrame(const TurboCapturedFrame& frame,
                                                   const TurboCollectionBatchContext& context) override {
        point("selectFrame", frame.id);
        if (selectNothing) {
            // A screen never fit to keep (blurred, loading) while frames keep coming.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            phone_.source->emit(1);
            return std::nullopt;
        }
        if (frame.sequence < emittedBeforeLatestScroll) ++selectedFromBeforeLatestScroll;
        if (framesDuringSelection > 0) phone_.source->emit(framesDuringSelection);
        std::lock_guard lock(store_->mutex);
        alive();
        const auto screen = store_->capturedScreens.at(frame.id);
        lastSelected_ = frame.id;
        TurboFrameRecord record;
        record.id = frame.id;
        record.runID = context.run.runID;
        record.batchID = context.batch.id;
        record.sequence = frame.sequence;
        record.capturedAt = frame.capturedAt;
        record.width = record.height = 4;
        record.bytesPerRow = 16;
        record.contentRect = frame.contentRect;
        record.sourceListRect = {0, 0, 4, 4};
        record.visualHash = screenHash(screen.first, screen.second);
        record.sharpnessRatio = 1;
        record.relativePath = "turbo/frames/" + frame.id.uppercaseString() + ".bgra";
        return TurboFrameSelection{context, frame, record};
    }
    // The status reads the frame's raw file, as the production one does on a screen it has not
    // read before, except on the frame selected last when it shows a screen no stored frame
    // shows: that frame is judged before it is stored, from the pixels handed over. The last
    // screen counts as the bottom only at this call of its category.
    std::atomic<bool> statusReadsFrame{false};
    std::atomic<int> bottomConfirmedAtCall{1};
    TurboScanStatus scanStatus(const TurboCollectionBatchContext&, const TurboFrameRecord& after) override {
        std::pair<int, int> screen;
        int bottomCall = 0;
        {
            std::lock_guard lock(store_->mutex);
            alive();
            screen = store_->capturedScreens.at(after.id);
            const bool handedOver = after.id == lastSelected_ && !storedScreens_.count(screen);
            if (statusReadsFrame && !store_->rawFiles.count(after.relativePath) && !handedOver)
                throw std::runtime_error("systemCall openat(final) errno 2");
            if (screen.second + 1 >= store_->categories[screen.first].screens) bottomCall = ++bottomCalls_[screen.first];
        }
        point("scanStatus", after.id);
        if (screen.second + 1 < store_->categories[screen.first].screens) return TurboScanStatus::scanning;
        if (bottomCall < bottomConfirmedAtCall) {
            phone_.source->emit(1);
            return TurboScanStatus::scanning;
        }
        if (settlesAfterTheEnd) {
            // A step requested before the end was seen still moves the list for one frame;
            // from then on every selection brings a frame of the list at rest.
            phone_.source->emit(1);
            {
                std::lock_guard lock(phone_.mutex);
                --phone_.screen;
            }
            phone_.source->emit(1);
            {
                std::lock_guard lock(phone_.mutex);
                ++phone_.screen;
            }
            phone_.source->emit(1);
            framesDuringSelection = 1;
            return TurboScanStatus::bottomConfirmed;
        }
        phone_.source->emit(3);  // the list stands still at its bottom
        return TurboScanStatus::bottomConfirmed;
    }
    void requestScroll(const TurboScrollDirective& directive, const TurboCollectionBatchContext&) override {
        if (!directive.shouldScroll) return;
        emittedBeforeLatestScroll = phone_.source->emittedInStream();
        phone_.scroll();
    }
    TurboCategoryAdvanceResult advanceCategory(const TurboCollectionBatchContext& after) override {
        return advanceCategory(after, walkToNextCategory(after));
    }
    // Like the production ports, these walk to the next category while the last cards are
    // committed, unless a test turns it off.
    bool walksAhead() const override { return walkAhead; }
    bool walkAhead = true;
    TurboCategoryWalk walkToNextCategory(const TurboCollectionBatchContext& after) override {
        point("walkToNextCategory", after.batch.id);
        std::lock_guard lock(store_->mutex);
        alive();
        auto& s = *store_;
        const int next = s.batches[s.batchIndex(after.batch.id)].categoryIndex + 1;
        if (next >= static_cast<int>(s.categories.size())) return TurboCategoryWalk::complete();
        if (pauseAfter == after.batch.category.primary) return TurboCategoryWalk::paused();
        {
            std::lock_guard phoneLock(phone_.mutex);
            phone_.categoryIndex = next;
            phone_.screen = 0;
        }
        return TurboCategoryWalk::selected(CategoryPath(s.categories[next].primary, ""));
    }
    TurboCategoryAdvanceResult advanceCategory(const TurboCollectionBatchContext& after,
                                               const TurboCategoryWalk& walked) override {
        std::lock_guard lock(store_->mutex);
        alive();
        if (walked.kind == TurboCategoryWalk::Kind::complete) return TurboCategoryAdvanceResult::complete();
        if (walked.kind == TurboCategoryWalk::Kind::paused) return TurboCategoryAdvanceResult::paused();
        auto& s = *store_;
        const auto& left = s.batches[s.batchIndex(after.batch.id)];
        stateOfTheBatchLeft.push_back(left.batch.state);
        createBatch(left.categoryIndex + 1, after.run);
        return TurboCategoryAdvanceResult::selected({after.run, s.batches.back().batch});
    }
    // The state of the batch left behind each time the next one was made.
    std::vector<TurboBatchState> stateOfTheBatchLeft;
    // The category after which the next one is not selected (none when unset).
    std::optional<std::string> pauseAfter;
    void prepareBatch(const TurboCollectionBatchContext&) override {}
    void revokeNavigation() noexcept override { ++revocations; }
    std::atomic<int> revocations{0};
    std::optional<TurboRecognitionLease> leasePendingFrame(const TurboCollectionBatchContext& context, int) override {
        std::optional<TurboRecognitionLease> lease;
        {
            std::lock_guard lock(store_->mutex);
            alive();
            DurableStore::Frame* lowest = nullptr;
            for (auto& [id, frame] : store_->frames)
                if (frame.record.batchID == context.batch.id && frame.record.state == TurboFrameState::pending &&
                    !frame.planTaskID && (!lowest || frame.record.sequence < lowest->record.sequence))
                    lowest = &frame;
            if (!lowest) return std::nullopt;
            lowest->record.state = TurboFrameState::processing;
            lowest->leaseID = Uuid::random();
            leasedOrdinary_[lowest->record.id] = lowest->record.sequence;
            lease = TurboRecognitionLease{context, lowest->record, *lowest->leaseID, false, std::nullopt};
        }
        point("leasePendingFrame", lease->record.id);
        return lease;
    }
    std::optional<TurboStationaryProofResult> recoverAnchoredRescan(const TurboRescanPlan& plan,
                                                                    const TurboCollectionBatchContext& context) override {
        std::lock_guard lock(store_->mutex);
        alive();
        const auto frames = planFrames(plan.taskID);
        // Like the production processor: rescan frames without a stored proof are refused.
        if (!store_->provenPlans.count(plan.taskID)) {
            if (frames.empty()) return std::nullopt;
            throw TurboRescanExecutionError(TurboRescanExecutionError::Case::invalidCoverage);
        }
        return rescanProof(plan, context, frames);
    }
    std::optional<TurboRecognitionLease> leasePendingRescanFrame(const TurboRescanPlan& plan,
                                                                 const TurboCollectionBatchContext& context, int) override {
        std::lock_guard lock(store_->mutex);
        alive();
        for (auto& [id, frame] : store_->frames)
            if (frame.planTaskID == plan.taskID && frame.record.state == TurboFrameState::pending) {
                frame.record.state = TurboFrameState::processing;
                frame.leaseID = Uuid::random();
                return TurboRecognitionLease{context, frame.record, *frame.leaseID, false, plan};
            }
        return std::nullopt;
    }
    // The raw-frame writes in flight each snapshot reports; none when unset.
    std::function<int64_t()> writerDepth;
    std::atomic<int> backpressureSnapshots{0};
    TurboBackpressureSnapshot backpressureSnapshot(const TurboCollectionBatchContext& context) override {
        ++backpressureSnapshots;
        const int64_t writes = writerDepth ? writerDepth() : 0;
        std::lock_guard lock(store_->mutex);
        alive();
        return {writes, framesAwaitingAnalysis(context.batch.id), freeBytes.load(), 0};
    }
    TurboCompletionSnapshot completionSnapshot(const TurboCollectionBatchContext& context) override {
        std::lock_guard lock(store_->mutex);
        alive();
        int64_t uncommitted = 0;
        for (const auto& [id, card] : store_->cards)
            if (card.batchID == context.batch.id && (card.state == TurboPersistedCardState::discovered ||
                                                     card.state == TurboPersistedCardState::processing))
                ++uncommitted;
        TurboCompletionSnapshot snapshot{pendingFrames(context.batch.id), uncommitted, 0,
                                         static_cast<int64_t>(plansToOffer.size()) + (activePlan_ ? 1 : 0)};
        if (leaveOpen) leaveOpen(context.batch.category, snapshot);
        return snapshot;
    }
    // Work a category's snapshot reports open whatever was done (none when unset).
    std::function<void(const CategoryPath&, TurboCompletionSnapshot&)> leaveOpen;
    void updateBatchState(TurboBatchState state, const TurboCollectionBatchContext& context) override {
        std::lock_guard lock(store_->mutex);
        alive();
        if (state == TurboBatchState::recognizing && pendingFrames(context.batch.id) > 0)
            throw std::runtime_error("batch not ready for recognition");
        store_->batches[store_->batchIndex(context.batch.id)].batch.state = state;
    }
    TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) override {
        TurboStationaryProofResult result{request, std::nullopt, std::nullopt};
        if (request.phase.kind == TurboStationaryProofPhase::Kind::plannedRescan) {
            if (refuseRescanProofs > 0) {
                --refuseRescanProofs;  // frames that did not stand still
                throw TurboRescanExecutionError(TurboRescanExecutionError::Case::invalidCoverage);
            }
            std::vector<DurableStore::Frame> frames;
            std::lock_guard lock(store_->mutex);
            for (const auto& f : request.frames) frames.push_back(store_->frames.at(f.record.id));
            return rescanProof(*request.phase.plan, request.context, frames);
        }
        if (categoryNotShown && categoryNotShown(request))
            throw TurboCollectionError(TurboCollectionError::Case::invalidLifecycleBinding);
        const auto& batch = request.context.batch;
        TurboCategoryEvidence evidence;
        evidence.id = Uuid::random();
        evidence.kind = request.phase.kind == TurboStationaryProofPhase::Kind::entry ? TurboCategoryEvidenceKind::entry
                                                                                     : TurboCategoryEvidenceKind::end;
        evidence.batchID = batch.id;
        evidence.navigationEpoch = batch.navigationEpoch;
        evidence.frameID = request.frames.front().record.id;
        evidence.primary = batch.category.primary;
        evidence.secondary = batch.category.secondary;
        evidence.selectedIdentity = batch.category.identity();
        result.categoryEvidence = evidence;
        return result;
    }
    void upsertCategoryEvidence(const TurboCategoryEvidence& evidence, const TurboCollectionBatchContext& context) override {
        std::lock_guard lock(store_->mutex);
        alive();
        point("upsertCategoryEvidence", evidence.id);  // before it is stored
        store_->batches[store_->batchIndex(context.batch.id)].proof.evidence.push_back(evidence);
    }
    void persistRescanProof(const TurboStationaryProofResult& result) override {
        std::lock_guard lock(store_->mutex);
        alive();
        store_->provenPlans.insert(result.request.phase.plan->taskID);
    }
    // Where the batch's section ends, as the category reading would tell.
    std::optional<double> sectionEndAnswer;
    std::optional<double> sectionEnd(const TurboCollectionBatchContext&) override { return sectionEndAnswer; }
    // Every list of requirements handed over, and one exact rescan plan per task.
    std::vector<std::vector<TurboCardRescanRequirement>> enqueuedRequirements;
    std::vector<TurboRescanTask> enqueuedTasks;
    std::vector<TurboIncompleteCardResolution> resolutions;
    std::vector<TurboRescanTask> enqueueIncompleteCardRescans(const std::vector<TurboCardRescanRequirement>& requirements,
                                                              const TurboCollectionBatchContext& context) override {
        std::lock_guard lock(store_->mutex);
        alive();
        enqueuedRequirements.push_back(requirements);
        std::vector<TurboRescanTask> tasks;
        const auto& script = store_->categories[store_->batches[store_->batchIndex(context.batch.id)].categoryIndex];
        for (const auto& requirement : requirements) {
            TurboRescanTask task;
            task.id = Uuid::random();
            task.runID = context.run.runID;
            task.batchID = context.batch.id;
            task.interval = requirement.interval;
            task.reason = TurboRescanReason::incompleteCardEvidence;
            task.structuralHash = requirement.structuralHash;
            task.observedFrameIDs = requirement.observedFrameIDs;
            tasks.push_back(task);
            enqueuedTasks.push_back(task);
            const int category = store_->batches[store_->batchIndex(context.batch.id)].categoryIndex;
            const TurboRescanPlan plan(task.id, std::nullopt, context.batch.category, task.interval,
                                       {screenHash(category, script.screens - 1)}, 3);
            store_->incompleteTasks.emplace_back(task, plan);
            plansToOffer.push_back(plan);
        }
        return tasks;
    }
    // Plans the planner hands out, in order, one at a time.
    std::vector<TurboRescanPlan> plansToOffer;
    int searchFramesBeforeAnchor = 2;
    bool anchorNeverFound = false;
    std::atomic<int> completedRescans{0}, failedRescans{0};
    std::optional<TurboRescanPlan> nextRescanPlan(const TurboCollectionBatchContext&) override {
        std::lock_guard lock(store_->mutex);
        alive();
        if (activePlan_ || plansToOffer.empty()) return std::nullopt;
        activePlan_ = plansToOffer.front();
        plansToOffer.erase(plansToOffer.begin());
        inspected_ = 0;
        return activePlan_;
    }
    std::optional<std::string> categoryConfirmationFailure;  // thrown as a runtime_error when set
    void confirmExactRescanCategory(const TurboRescanPlan&, const TurboCollectionBatchContext&) override {
        if (categoryConfirmationFailure) throw std::runtime_error(*categoryConfirmationFailure);
    }
    void beginRescan(const TurboRescanPlan& plan, const TurboCollectionBatchContext&) override {
        point("beginRescan", plan.taskID);
        std::lock_guard lock(phone_.mutex);
        phone_.screen = 0;  // the status-bar click returns the list to its top
    }
    TurboRescanAnchorDecision inspectRescanAnchor(uint64_t, const TurboRescanPlan& plan,
                                                  const TurboCollectionBatchContext&) override {
        ++inspected_;
        if (anchorNeverFound) {
            if (inspected_ > 2) return TurboRescanAnchorDecision::exhausted();
        } else if (inspected_ > searchFramesBeforeAnchor) {
            phone_.source->emit(3);  // the list stands still at the anchor
            return TurboRescanAnchorDecision::anchored(plan.logicalInterval);
        }
        phone_.scroll();
        return TurboRescanAnchorDecision::searching();
    }
    TurboRescanValidationSuccess validateRescanCompletion(const TurboRescanPlan& plan,
                                                          const TurboStationaryProofResult& proof,
                                                          const TurboCollectionBatchContext& context) override {
        return {plan.taskID, plan.taskIDs, context.batch.id, plan.logicalInterval, proof.coverageEvidence->frameIDs, {}};
    }
    TurboRescanValidationSuccess validateIncompleteCardCompletion(const TurboRescanPlan& plan,
                                                                  const TurboStationaryProofResult& proof,
                                                                  const TurboIncompleteCardResolution& resolution,
                                                                  const TurboCollectionBatchContext& context) override {
        std::lock_guard lock(store_->mutex);
        resolutions.push_back(resolution);
        return {plan.taskID, plan.taskIDs, context.batch.id, plan.logicalInterval, proof.coverageEvidence->frameIDs,
                resolution.sealedCardIDs};
    }
    void completeRescan(const TurboRescanPlan& plan, const TurboRescanValidationSuccess&,
                        const TurboCollectionBatchContext&) override {
        std::lock_guard lock(store_->mutex);
        alive();
        std::erase_if(store_->incompleteTasks, [&](const auto& entry) { return entry.first.id == plan.taskID; });
        activePlan_.reset();
        ++completedRescans;
    }
    void failRescan(const TurboRescanPlan&, const TurboRescanError&) noexcept override {
        std::lock_guard lock(store_->mutex);
        activePlan_.reset();
        ++failedRescans;
    }
    TurboFrameAnalysis analyzeFrame(const TurboRecognitionLease& lease) override {
        point("analyzeFrame", lease.record.id);
        if (!lease.anchoredRescanPlan) {
            std::lock_guard lock(store_->mutex);
            inAnalysis_.insert(lease.record.id);
            if (setAsideWhileLeased_.erase(lease.record.id)) {
                leasedOrdinary_.erase(lease.record.id);
                store_->changed.notify_all();
                throw TurboFrameAnalysisControl(TurboFrameAnalysisControl::Case::setAsideUnproven);
            }
        }
        // The turn and the reading of the stored frames are one step, as in the production port:
        // a later frame is stored only after this analysis has taken its frames.
        std::unique_lock lock(store_->mutex);
        if (!lease.anchoredRescanPlan) {
            // One analysis at a time per batch, in sequence order, like the production port.
            waitingForTurn_.insert(lease.record.sequence);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            const auto token = Task::currentStopToken();
            const bool myTurn = store_->changed.wait_until(lock, token, until, [&] {
                for (const auto& [id, sequence] : leasedOrdinary_)
                    if (sequence < lease.record.sequence && store_->frames.at(id).record.batchID == lease.record.batchID)
                        return false;
                return true;
            });
            waitingForTurn_.erase(lease.record.sequence);
            leasedOrdinary_.erase(lease.record.id);
            store_->changed.notify_all();
            if (token.stop_requested()) throw CancellationError();
            if (!myTurn) {
                orderWaitTimedOut = true;
                throw std::runtime_error("analysis order wait timed out");
            }
            alive();
        }
        const auto& frame = store_->frames.at(lease.record.id);
        TurboFrameAnalysis analysis;
        analysis.lease = lease;
        const double origin = 100.0 * frame.screen;
        analysis.placement = {lease.record.id, lease.record.batchID, origin, 100.0, std::nullopt, 0.5};
        analysis.coverage.interval = {origin, origin + 100.0};
        analysis.coverage.frameIDs = {lease.record.id, Uuid::random(), Uuid::random()};
        analysis.coverage.captureTimes = {lease.record.capturedAt, lease.record.capturedAt - 0.25,
                                          lease.record.capturedAt - 0.5};
        analysis.coverage.containsLoadingCandidate = loadingScreens.count({frame.categoryIndex, frame.screen}) > 0;
        analysis.observations = observationsOf(lease.record.id, frame);
        for (const auto& [id, other] : store_->frames)
            if (other.record.batchID == lease.record.batchID) analysis.frameRecords[id] = other.record;
        for (const auto& [id, placement] : store_->placements)
            if (placement.batchID == lease.record.batchID) analysis.framePlacements[id] = placement;
        analysis.framePlacements[lease.record.id] = analysis.placement;
        analysis.scanWatermarkY = origin + 100.0;
        analysis.commitSegment = lease.record.sequence;
        analysis.allDependenciesResolved = !coveredOnlyAboveEachFrame;
        analysis.resolvedThroughY = coveredOnlyAboveEachFrame ? origin : origin + 100.0;
        return analysis;
    }
    void persistAnalysis(const TurboFrameAnalysis& analysis) override {
        std::lock_guard lock(store_->mutex);
        alive();
        store_->placements[analysis.placement.frameID] = analysis.placement;
    }
    std::atomic<int> categoryProofLoads{0};
    std::map<Uuid, int> categoryProofLoadsByBatch;  // under the store's lock
    TurboCategoryProof loadCategoryProof(const TurboCollectionBatchContext& context) override {
        ++categoryProofLoads;
        std::lock_guard lock(store_->mutex);
        alive();
        ++categoryProofLoadsByBatch[context.batch.id];
        auto proof = store_->batches[store_->batchIndex(context.batch.id)].proof;
        proof.batchID = context.batch.id;
        proof.navigationEpoch = context.batch.navigationEpoch;
        return proof;
    }
    void upsertCard(const TurboCardEvidence& evidence, const TurboCollectionBatchContext& context) override;
    std::optional<TurboDurableCardWork> leasePendingCardWork(const TurboCollectionBatchContext& context, int) override;
    void markCardRetryable(const TurboDurableCardWork& work, const std::string& error) override;
    bool hasTerminalCardFailure(const TurboCollectionBatchContext& context) override;
    CommitResult commitScreen(const TurboCommitRequest& request) override;
    void markCardCommitted(const TurboCommitRequest& request) override;
    // Cards whose readings the store refuses to keep (their frames then stay for the commit).
    std::function<bool(const Uuid&)> refusesToKeep;
    bool keepCardReading(const TurboCardEvidence& evidence, const TurboKeptCardReading& reading) override;
    std::optional<TurboKeptCardReading> keptCardReading(const TurboDurableCardWork& work) override;
    void completeFrame(const TurboFrameAnalysis& analysis) override {
        std::lock_guard lock(store_->mutex);
        alive();
        auto& frame = store_->frames.at(analysis.lease.record.id);
        if (frame.record.state != TurboFrameState::processing || frame.leaseID != analysis.lease.leaseID)
            throw std::runtime_error("frame not leased");
        frame.record.state = TurboFrameState::processed;
        frame.leaseID.reset();
        frame.finalizationOpen = true;
    }
    void saveWatermark(const TurboFrameAnalysis& analysis) override {
        std::lock_guard lock(store_->mutex);
        alive();
        point("saveWatermark", analysis.lease.record.id);
    }
    void removeRawFrame(const TurboFrameAnalysis& analysis) override {
        std::lock_guard lock(store_->mutex);
        alive();
        auto& frame = store_->frames.at(analysis.lease.record.id);
        store_->rawFiles.erase(frame.record.relativePath);
        frame.finalizationOpen = false;
        ++rawRemovals;
    }
    std::atomic<int> rawRemovals{0};
    bool recordProductIssue(const ProductIssue& issue) override {
        std::lock_guard lock(store_->mutex);
        alive();
        store_->issues.push_back(issue);
        return true;
    }

    // Whether the analysis of the frame with this sequence waits for an earlier frame's turn.
    bool waitingForTurn(int64_t sequence) {
        std::lock_guard lock(store_->mutex);
        return waitingForTurn_.count(sequence) > 0;
    }

private:
    [[noreturn]] static void unexpected() { throw std::logic_error("not scripted"); }
    // What the analysis of a stored frame sees. Called with the store locked.
    std::vector<TurboCardObservation> observationsOf(const Uuid& frameID, const DurableStore::Frame& frame) const {
        const auto& script = store_->categories[frame.categoryIndex];
        std::vector<TurboCardObservation> observations;
        auto observe = [&](int screen, int card, bool complete) {
            const double height = 100.0 / script.cardsPerScreen;
            TurboCardObservation observation;
            observation.frameID = frameID;
            observation.batchID = frame.record.batchID;
            observation.logicalRect = Rect{0, 100.0 * screen + card * height, 100, height};
            observation.sourceCardRect = observation.sourceImageRect = observation.sourceTextRect = {0, 0, 4, 4};
            observation.isComplete = complete;
            observation.structuralHash = cardHash(frame.categoryIndex, screen, card);
            observations.push_back(observation);
        };
        const int firstCut = script.cardsPerScreen - script.cutCards;
        if (frame.planTaskID && script.cutScreen >= 0) {
            // At rest at the rescan's anchor; its analysis keeps the rescan's card only.
            const auto& interval = store_->planIntervals.at(*frame.planTaskID);
            const double height = 100.0 / script.cardsPerScreen;
            for (int card = firstCut; card < script.cardsPerScreen; ++card) {
                const double middle = 100.0 * script.cutScreen + (card + 0.5) * height;
                if (interval.startY <= middle && middle <= interval.endY) observe(script.cutScreen, card, true);
            }
        } else {
            if (script.cutScreen >= 0 && frame.screen == script.cutScreen + 1)
                for (int card = firstCut; card < script.cardsPerScreen; ++card) observe(script.cutScreen, card, true);
            for (int card = 0; card < script.cardsPerScreen; ++card)
                observe(frame.screen, card, frame.screen != script.cutScreen || card < firstCut);
        }
        return observations;
    }
    // A batch's frames are unique by capture sequence, as in the real store.
    void uniqueInBatch(const TurboFrameRecord& record) {
        for (const auto& [id, frame] : store_->frames)
            if (frame.record.batchID == record.batchID && frame.record.sequence == record.sequence)
                throw std::runtime_error("capture sequence " + std::to_string(record.sequence) + " already stored");
    }
    void alive() {
        if (store_->killed) throw Killed();
    }
    // Called with or without the store's lock; a hook that kills marks the store dead.
    void point(const std::string& name, const Uuid& id) {
        if (!hook) return;
        try {
            hook(name, id);
        } catch (const Killed&) {
            store_->killed = true;
            store_->changed.notify_all();
            throw;
        }
    }
    // Like the production store: a leased frame whose placement is stored has been analysed.
    int64_t framesAwaitingAnalysis(const Uuid& batchID) {
        int64_t count = 0;
        for (const auto& [id, frame] : store_->frames)
            if (frame.record.batchID == batchID &&
                (frame.record.state == TurboFrameState::pending ||
                 (frame.record.state == TurboFrameState::processing && !store_->placements.count(id))))
                ++count;
        return count;
    }
    int64_t pendingFrames(const Uuid& batchID) {
        int64_t count = 0;
        for (const auto& [id, frame] : store_->frames)
            if (frame.record.batchID == batchID && (frame.record.state == TurboFrameState::pending ||
                                                    frame.record.state == TurboFrameState::processing))
                ++count;
        return count;
    }
    void createBatch(int categoryIndex, const TurboCollectionRunContext& run) {
        DurableStore::Batch batch;
        batch.categoryIndex = categoryIndex;
        batch.batch.id = Uuid::random();
        batch.batch.runID = run.runID;
        batch.batch.category = CategoryPath(store_->categories[categoryIndex].primary, "");
        batch.batch.navigationEpoch = static_cast<uint64_t>(store_->batches.size() + 1);
        batch.batch.startedAt = store_->clock;
        batch.proof.batchID = batch.batch.id;
        batch.proof.navigationEpoch = batch.batch.navigationEpoch;
        store_->batches.push_back(batch);
    }

    std::shared_ptr<DurableStore> store_;
    ScriptedPhone& phone_;
    // A plan's frames, but for those set aside.
    std::vector<DurableStore::Frame> planFrames(const Uuid& taskID) {
        std::vector<DurableStore::Frame> frames;
        for (const auto& [id, frame] : store_->frames)
            if (frame.planTaskID == taskID && frame.record.state != TurboFrameState::ambiguous) frames.push_back(frame);
        std::sort(frames.begin(), frames.end(),
                  [](const auto& a, const auto& b) { return a.record.sequence < b.record.sequence; });
        return frames;
    }
    TurboStationaryProofResult rescanProof(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context,
                                           const std::vector<DurableStore::Frame>& frames) {
        TurboStationaryProofRequest request{TurboStationaryProofPhase::plannedRescan(plan, plan.logicalInterval), context, {}};
        TurboCoverageEvidence coverage;
        coverage.interval = plan.logicalInterval;
        for (const auto& f : frames) {
            request.frames.push_back({context, std::nullopt, f.record});
            coverage.frameIDs.push_back(f.record.id);
            coverage.captureTimes.push_back(f.record.capturedAt);
        }
        return {request, std::nullopt, coverage};
    }
    std::optional<TurboRescanPlan> activePlan_;
    int inspected_ = 0;
    std::map<Uuid, int64_t> leasedOrdinary_;  // leased ordinary frames not yet analysed
    std::set<Uuid> setAsideWhileLeased_;      // unproven frames a worker held when set aside
    std::set<Uuid> inAnalysis_;               // ordinary frames whose analysis has begun
    std::map<int, int> bottomCalls_;          // status calls on each category's last screen
    Uuid lastSelected_;                       // the frame selected last
    std::set<std::pair<int, int>> storedScreens_;  // category and screen of every frame stored
    std::set<int64_t> waitingForTurn_;
};

}  // namespace zintaro::scripted

#include "ScriptedTurboPortsCards.hpp"
