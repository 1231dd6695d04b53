// The coordinator's recovery of an interrupted run, and the rescan step of a batch.

#include <algorithm>
#include <cmath>

#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

namespace zintaro {

namespace {
using Error = TurboCollectionError;
using Case = TurboCollectionError::Case;

bool holds(const std::optional<TurboCategoryProof>& proof, TurboCategoryEvidenceKind kind) {
    return proof && proof->holds(kind);
}

}  // namespace

TurboCollectionRecoveryResult TurboCollectionCoordinator::recover(const Uuid& runID, const WindowDescriptor& window) {
    auto& ports = *dependencies_.ports;
    // Whatever the recovery said it was doing is done when it returns, or fails.
    struct NoticeCleared {
        TurboRunNotice* notice;
        ~NoticeCleared() {
            if (notice) notice->set(std::nullopt);
        }
    } cleared{dependencies_.notice.get()};
    auto recovery = ports.openBatch(TurboCollectionRunContext{runID, window});
    const auto& context = recovery.context;
    // A batch the interruption left with stored frames is gone through before the list moves.
    if (cleared.notice && !recovery.frameRecords.empty())
        cleared.notice->set("正在恢复中断的极速采集：核对上次保存的画面和商品");
    if (context.run.runID != runID || !(context.run.window == window) || context.batch.runID != runID ||
        !std::isfinite(recovery.scanWatermarkY) || recovery.scanWatermarkY < 0)
        throw Error(Case::invalidLifecycleBinding);
    if (recovery.categoryProof) validateCategoryProof(*recovery.categoryProof, context, false);
    std::optional<int64_t> largestSequence;
    for (const auto& [id, record] : recovery.frameRecords)
        largestSequence = std::max(largestSequence.value_or(record.sequence), record.sequence);
    bool endProven = false;
    {
        std::lock_guard lock(mutex_);
        captureSequence_ = std::make_shared<TurboCaptureSequence>(largestSequence);
        entryProofPersisted_ = holds(recovery.categoryProof, TurboCategoryEvidenceKind::entry);
        endProofPersisted_ = captureCompleted_ = holds(recovery.categoryProof, TurboCategoryEvidenceKind::end);
        endProven = endProofPersisted_;
    }
    restoreIncompleteCardTaskBindings(recovery);
    // A fresh assembler knows no sealed card: frames stored before the interruption, and those
    // captured after it, show cards already stored, and would seal them again from other frames
    // under other identities (a second card, or a stored one with other evidence).
    dependencies_.cardAssembler->restoreStoredCards(context.batch.id, recovery.persistedCardRects);
    auto sealed = restore(recovery);
    if (recovery.progress) restoreMetrics(*recovery.progress);
    // Stored cards are committed before pending frames are replayed: a replayed frame whose
    // cards the assembler already knows is finalised at once, raw file and all, while a
    // stored card may still read from it. Cards stored before the category's end was proven
    // wait for it; until then the frames they read are held.
    if (!recovery.uncommittedCardFrameIDs.empty()) {
        std::lock_guard lock(mutex_);
        holdFramesLocked(context.batch.id, storedCardHoldOwnerLocked(context.batch.id),
                         recovery.uncommittedCardFrameIDs);
    }
    if (endProven) {
        processDurableCards(context);
        processRecoveredPendingFrames(context);
        processDurableCards(context);
    }
    auto setAside = [&](const std::vector<Uuid>& ids, const std::string& reason) {
        std::vector<TurboFrameRecord> frames;
        for (const auto& id : ids)
            if (auto record = recovery.frameRecords.find(id); record != recovery.frameRecords.end())
                frames.push_back(record->second);
        ports.setAsideUnprovenFrames(frames, reason);
    };
    // Left pending, the frames of a card rescan completed before the interruption would keep
    // the batch from ever completing. They show only that rescan's card, stored and by now
    // processed: nothing reads them any more.
    setAside(recovery.completedRescanFrameIDs, "rescanCompleted");
    // A pending rescan's frames that no stored proof names prove nothing, and a rescan finding
    // them would refuse to start at every later start: set aside, the rescan searches its
    // anchor again and gathers a new proof.
    setAside(recovery.unprovenRescanFrameIDs, "rescanUnproven");
    // Analysed, they would build cards captured before the entry the start is about to prove,
    // which no proof can hold.
    setAside(recovery.framesBeforeEntryIDs, "entryNotProven");
    if (auto progress = ports.progressSnapshot(context)) restoreMetrics(*progress);
    return {std::move(recovery), std::move(sealed)};
}

void TurboCollectionCoordinator::restoreIncompleteCardTaskBindings(const TurboCollectionRecovery& recovery) {
    std::vector<TurboRescanTask> tasks;
    for (const auto& task : recovery.pendingRescans)
        if (task.reason == TurboRescanReason::incompleteCardEvidence) tasks.push_back(task);
    if (tasks.empty()) return;
    if (!recovery.categoryProof) throw Error(Case::invalidLifecycleBinding);
    const auto& context = recovery.context;
    validateCategoryProof(*recovery.categoryProof, context, true);
    for (const auto& task : tasks) {
        bool valid = task.runID == context.run.runID && task.batchID == context.batch.id && task.structuralHash &&
                     task.minimumCompleteFrames == 3 && !task.observedFrameIDs.empty() &&
                     std::isfinite(task.interval.startY) && task.interval.startY >= 0 &&
                     std::isfinite(task.interval.endY) && task.interval.startY < task.interval.endY;
        for (const auto& frameID : task.observedFrameIDs) {
            auto record = recovery.frameRecords.find(frameID);
            valid = valid && record != recovery.frameRecords.end() && record->second.runID == task.runID &&
                    record->second.batchID == task.batchID;
        }
        if (!valid) throw Error(Case::invalidLifecycleBinding);
        std::lock_guard lock(mutex_);
        incompleteCardTasksByID_[task.id] = task;
        recordRescanCompletionProvenanceLocked(task, context);
    }
}

std::vector<Uuid> TurboCollectionCoordinator::restore(const TurboCollectionRecovery& recovery) {
    const auto& context = recovery.context;
    const Uuid batchID = context.batch.id;
    for (const auto& observation : recovery.replayObservations) {
        auto record = recovery.frameRecords.find(observation.frameID);
        if (observation.batchID != batchID || record == recovery.frameRecords.end() ||
            record->second.id != observation.frameID || record->second.runID != context.run.runID ||
            record->second.batchID != batchID)
            throw Error(Case::invalidLifecycleBinding);
    }
    auto& assembler = *dependencies_.cardAssembler;
    auto result = assembler.ingest(recovery.replayObservations, recovery.scanWatermarkY, batchID);
    std::vector<TurboRescanTask> tasks;
    for (const auto& task : recovery.pendingRescans)
        if (task.reason == TurboRescanReason::incompleteCardEvidence) tasks.push_back(task);
    // The replayed frames must rebuild exactly the cut cards the stored rescans were made for;
    // the log says which did not, since the operator only sees the stop.
    const auto mismatch = [&](const std::string& reason, const TurboLogicalInterval& interval) {
        logEvent("turbo_resume_rescan_mismatch", {{"run_id", context.run.runID.uppercaseString()},
                                                  {"batch_id", batchID.uppercaseString()},
                                                  {"reason", reason},
                                                  {"interval_start_y", std::to_string(interval.startY)},
                                                  {"interval_end_y", std::to_string(interval.endY)},
                                                  {"stored_task_count", std::to_string(tasks.size())}});
        return Error(Case::incompleteCategory);
    };
    if (!tasks.empty()) {
        assembler.restoreStoredRescans(batchID, tasks);
        auto end = assembler.sealConfirmedEnd(batchID, dependencies_.ports->sectionEnd(context));
        result.sealedTracks.insert(result.sealedTracks.end(), end.sealedTracks.begin(), end.sealedTracks.end());
        result.rescanRequirements.insert(result.rescanRequirements.end(), end.rescanRequirements.begin(),
                                         end.rescanRequirements.end());
    }
    if (!result.rescanRequirements.empty()) {
        if (tasks.empty()) {
            // A batch interrupted while scanning: its cut cards wait again for an overlapping frame.
            std::lock_guard lock(mutex_);
            for (const auto& requirement : result.rescanRequirements)
                overlapRequirements_[requirementKey(requirement.batchID, requirement.interval, requirement.structuralHash)] =
                    requirement;
        } else {
            std::unordered_map<TurboPartialCardRequirementKey, const TurboRescanTask*, TurboPartialCardRequirementKeyHash>
                byKey;
            for (const auto& task : tasks) {
                if (!task.structuralHash) throw Error(Case::invalidLifecycleBinding);
                byKey[requirementKey(task.batchID, task.interval, *task.structuralHash)] = &task;
            }
            std::unordered_set<Uuid> matched;
            for (const auto& requirement : result.rescanRequirements) {
                auto found = byKey.find(requirementKey(requirement.batchID, requirement.interval, requirement.structuralHash));
                if (found == byKey.end()) throw mismatch("cut_card_without_stored_rescan", requirement.interval);
                const std::unordered_set<Uuid> observed(requirement.observedFrameIDs.begin(),
                                                        requirement.observedFrameIDs.end());
                for (const auto& id : found->second->observedFrameIDs)
                    if (!observed.count(id)) throw mismatch("stored_rescan_frame_not_replayed", requirement.interval);
                matched.insert(found->second->id);
            }
            for (const auto& task : tasks)
                if (!matched.count(task.id)) throw mismatch("stored_rescan_without_cut_card", task.interval);
        }
    } else if (!tasks.empty() && result.sealedTracks.empty()) {
        throw mismatch("no_card_replayed", tasks.front().interval);
    }
    std::vector<Uuid> sealed;
    if (result.sealedTracks.empty()) return sealed;
    if (!recovery.categoryProof || !recovery.coverage) throw Error(Case::invalidLifecycleBinding);
    for (const auto& track : result.sealedTracks) {
        sealed.push_back(track.id);
        if (recovery.persistedCardIDs.count(track.id)) continue;
        auto evidence = assembler.assemble(track, recovery.frameRecords, *recovery.coverage, *recovery.categoryProof,
                                           *dependencies_.frameLoader);
        if (evidence.id != track.id || evidence.batchID != batchID) throw Error(Case::invalidLifecycleBinding);
        {
            std::lock_guard lock(mutex_);
            holdFramesLocked(batchID, storedCardHoldOwnerLocked(batchID), cardSourceFrameIDs(evidence));
        }
        dependencies_.ports->upsertCard(evidence, context);
    }
    return sortedUnique(std::move(sealed));
}

void TurboCollectionCoordinator::processRecoveredPendingFrames(const TurboCollectionBatchContext& context) {
    int workerID = 0;
    for (;;) {
        auto lease = dependencies_.ports->leasePendingFrame(context, workerID);
        if (!lease) return;
        lease->requiresCategoryEndProof = true;
        lease->anchoredRescanPlan.reset();
        processRecognitionLease(*lease);
        workerID = 1 - workerID;
    }
}

void TurboCollectionCoordinator::restoreMetrics(const TurboProgressSnapshot& snapshot) {
    int64_t discovered, confirmed;
    {
        std::lock_guard lock(mutex_);
        confirmedMetricCount_ = snapshot.confirmedProductCount;
        discoveredMetricCount_ = snapshot.discoveredProductCount;
        discovered = discoveredMetricCount_;
        confirmed = confirmedMetricCount_;
    }
    auto& metrics = *dependencies_.metrics;
    metrics.recordQualifiedFrameCount(snapshot.qualifiedFrameCount);
    metrics.recordRecognitionTotals(discovered, snapshot.pendingProductCount, confirmed);
    metrics.recordPendingFrameCount(snapshot.pendingFrameCount);
    metrics.recordCoverageGapCount(snapshot.coverageGapCount);
    if (snapshot.scanFraction == 1.0)
        metrics.recordScanCoverage(1, 1, true);
    else
        metrics.recordScanCoverage(0, 1, false);
    metrics.recordPendingRescanCount(snapshot.pendingRescanCount);
    metrics.recordTemporaryDiskBytes(snapshot.temporaryDiskBytes);
}

}  // namespace zintaro
