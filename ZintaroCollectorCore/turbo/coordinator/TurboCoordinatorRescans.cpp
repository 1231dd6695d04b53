// The coordinator's exact rescans: back to a planned interval, anchor search, stationary
// proof, recognition of the proof frames, validation and durable completion.

#include <chrono>

#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

namespace {
using Error = TurboCollectionError;
using Case = TurboCollectionError::Case;

}  // namespace

void TurboCollectionCoordinator::runPendingRescans(const TurboCollectionBatchContext& context,
                                                   const WindowDescriptor& window) {
    auto& ports = *dependencies_.ports;
    for (;;) {
        const auto plan = ports.nextRescanPlan(context);
        if (!plan) return;
        {
            std::lock_guard lock(mutex_);
            stage_ = TurboStage::rescanning;
        }
        ports.updateBatchState(TurboBatchState::rescanning, context);
        try {
            ports.confirmExactRescanCategory(*plan, context);
        } catch (...) {
            const auto error = std::current_exception();
            std::optional<std::map<std::string, std::string>> details;
            {
                std::lock_guard lock(mutex_);
                waitingForHuman_ = true;
                stage_ = TurboStage::waitingForUser;
                waitCause_ = error;
                if (auto task = incompleteCardTasksByID_.find(plan->taskID); task != incompleteCardTasksByID_.end()) {
                    details = recoveryEventDetailsLocked(task->second, plan, std::nullopt, std::nullopt, context,
                                                         "confirm_exact_category");
                    (*details)["error"] = errorCaseText(error);
                }
            }
            if (details) {
                logEvent("turbo_exact_rescan_failed", std::move(*details));
                std::lock_guard lock(mutex_);
                rescanCompletionProvenanceByPlanID_.erase(plan->taskID);
            }
            ports.revokeNavigation();
            stopFrameSource();
            throw Error(Case::incompleteCategory);
        }
        try {
            std::optional<TurboStationaryProofResult> stored;
            try {
                stored = ports.recoverAnchoredRescan(*plan, context);
            } catch (...) {
                failRescanCheck("recover_anchored_rescan: " + errorCaseText(std::current_exception()));
            }
            if (stored) {
                finishAnchoredRescan(*plan, *stored, context);
                continue;
            }
            // On a busy machine the phone shows the search's steps late and a search can miss
            // its anchor: it is made once more from the start before the run is handed over.
            for (int attempt = 1;; ++attempt) {
                ports.beginRescan(*plan, context);
                startFrameSource(window);
                try {
                    searchRescanAnchor(*plan, context);
                    break;
                } catch (const TurboCollectionError& error) {
                    bool again;
                    {
                        std::lock_guard lock(mutex_);
                        again = attempt == 1 && error.kind() == Case::incompleteCategory && !cancellationRequested_ &&
                                !paused_ && !waitingForHuman_ && !Task::isCancelled();
                    }
                    if (!again) throw;
                }
                logEvent("turbo_rescan_search_repeated", {{"run_id", context.run.runID.uppercaseString()},
                                                          {"batch_id", context.batch.id.uppercaseString()},
                                                          {"task_id", plan->taskID.uppercaseString()}});
            }
            auto proof = persistStationaryProof(
                TurboStationaryProofPhase::plannedRescan(*plan, plan->logicalInterval), collectStationarySelections(context));
            stopFrameSource();
            finishAnchoredRescan(*plan, proof, context);
        } catch (...) {
            const auto error = std::current_exception();
            bool accounted;
            std::optional<std::map<std::string, std::string>> details;
            {
                std::lock_guard lock(mutex_);
                accounted = !cancellationRequested_ && !Task::isCancelled() && !isCancellationError(error);
                if (accounted)
                    if (auto task = incompleteCardTasksByID_.find(plan->taskID); task != incompleteCardTasksByID_.end()) {
                        details = recoveryEventDetailsLocked(task->second, plan, std::nullopt, std::nullopt, context,
                                                             "run_pending_rescan");
                        (*details)["error"] = errorCaseText(error);
                    }
            }
            if (accounted) {
                if (details) {
                    logEvent("turbo_exact_rescan_failed", std::move(*details));
                    std::lock_guard lock(mutex_);
                    rescanCompletionProvenanceByPlanID_.erase(plan->taskID);
                }
                ports.failRescan(*plan, TurboRescanError(TurboRescanError::Case::anchorNotFound));
                std::lock_guard lock(mutex_);
                waitingForHuman_ = true;
                stage_ = TurboStage::waitingForUser;
            }
            ports.revokeNavigation();
            stopFrameSource();
            throw;
        }
    }
}

void TurboCollectionCoordinator::searchRescanAnchor(const TurboRescanPlan& plan,
                                                    const TurboCollectionBatchContext& context) {
    auto& ports = *dependencies_.ports;
    auto& ring = *dependencies_.ringBuffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        bool stopped;
        {
            std::lock_guard lock(mutex_);
            if (cancellationRequested_) throw Error(Case::cancelled);
            if (Task::isCancelled()) throw Error(Case::incompleteCategory);
            stopped = paused_ || waitingForHuman_;
        }
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (stopped) failRescanCheck("anchor_search_paused");
        if (late) failRescanCheck("anchor_search_deadline");
        // Frames aged in the ring while the search was made or begun again (a long scroll, the
        // category's confirmation) shut it to every new frame until it is drained and reopened.
        ring.clearBackpressureIfBelowLowWater();
        auto frame = ring.popOldest();
        if (!frame) {
            if (ring.count() > 0) continue;
            ring.pulse().wait(deadline);
            continue;
        }
        const auto selection = selectFrameOrRequireCalibration(*frame, context);
        if (!selection) continue;
        const auto decision = ports.inspectRescanAnchor(selection->record.visualHash, plan, context);
        switch (decision.kind) {
            case TurboRescanAnchorDecision::Kind::searching: continue;
            case TurboRescanAnchorDecision::Kind::exhausted: failRescanCheck("anchor_exhausted");
            case TurboRescanAnchorDecision::Kind::anchored:
                if (!decision.interval || decision.interval->startY != plan.logicalInterval.startY ||
                    decision.interval->endY != plan.logicalInterval.endY)
                    failRescanCheck("anchor_interval", Case::invalidLifecycleBinding);
                return;
        }
    }
}

void TurboCollectionCoordinator::finishAnchoredRescan(const TurboRescanPlan& plan,
                                                      const TurboStationaryProofResult& given,
                                                      const TurboCollectionBatchContext& context) {
    auto& ports = *dependencies_.ports;
    const auto stored = ports.recoverAnchoredRescan(plan, context);
    if (!stored || !(stored->coverageEvidence == given.coverageEvidence))
        throw TurboRescanExecutionError(TurboRescanExecutionError::Case::invalidCoverage);
    const auto& proof = *stored;
    auto worker = [this, plan, context](int index) {
        auto& ports = *dependencies_.ports;
        auto stop = [&] {
            std::lock_guard lock(mutex_);
            if (cancellationRequested_ || Task::isCancelled()) throw Error(Case::cancelled);
        };
        for (;;) {
            stop();
            auto lease = ports.leasePendingRescanFrame(plan, context, index);
            stop();
            if (!lease) return;
            processRecognitionLease(*lease);
        }
    };
    runTaskGroup(context,
                 {{"anchored_recognition_worker_0", [worker] { worker(0); }},
                  {"anchored_recognition_worker_1", [worker] { worker(1); }}},
                 plan);
    auto checkCancel = [&] {
        std::lock_guard lock(mutex_);
        if (cancellationRequested_ || Task::isCancelled()) throw Error(Case::cancelled);
    };
    checkCancel();
    std::optional<TurboRescanTask> task;
    {
        std::lock_guard lock(mutex_);
        if (auto found = incompleteCardTasksByID_.find(plan.taskID); found != incompleteCardTasksByID_.end())
            task = found->second;
    }
    std::optional<TurboRescanValidationSuccess> validation;
    if (!task) {
        validation = ports.validateRescanCompletion(plan, proof, context);
    } else {
        const auto resolution = flushConfirmedEndCards(context, plan, proof);
        if (!resolution) failRescanCheck("no_resolution");
        validation = ports.validateIncompleteCardCompletion(plan, proof, *resolution, context);
    }
    checkCancel();
    ports.completeRescan(plan, *validation, context);
    if (task) {
        std::map<std::string, std::string> details;
        {
            std::lock_guard lock(mutex_);
            details = recoveryEventDetailsLocked(task, plan, proof, std::nullopt, context, "dedicated_validation");
        }
        logEvent("turbo_exact_rescan_completed", std::move(details));
    }
    std::lock_guard lock(mutex_);
    if (task) rescanCompletionProvenanceByPlanID_.erase(plan.taskID);
    incompleteCardTasksByID_.erase(plan.taskID);
    incompleteCardTracksByPlanID_.erase(plan.taskID);
}

void TurboCollectionCoordinator::recordIncompleteCardTracks(const std::vector<TurboCardTrack>& tracks,
                                                            const TurboRescanPlan& plan,
                                                            const std::unordered_set<Uuid>& proofFrameIDs,
                                                            const TurboCollectionBatchContext& context) {
    std::lock_guard lock(mutex_);
    auto found = incompleteCardTasksByID_.find(plan.taskID);
    // An ordinary rescan plan binds no incomplete card: nothing to record.
    if (found == incompleteCardTasksByID_.end()) return;
    const auto& task = found->second;
    const auto& batch = context.batch;
    if (task.reason != TurboRescanReason::incompleteCardEvidence || task.runID != context.run.runID ||
        task.batchID != batch.id || !task.structuralHash || plan.category.primary != batch.category.primary ||
        plan.category.secondary != batch.category.secondary || !(plan.logicalInterval == task.interval) ||
        proofFrameIDs.size() != 3 || task.minimumCompleteFrames != 3 || tracks.empty())
        failRescanCheck("track_binding");
    auto recorded = incompleteCardTracksByPlanID_[plan.taskID];
    for (const auto& track : tracks) {
        std::unordered_set<Uuid> whole;
        for (const auto& o : track.observations)
            if (o.isComplete && !o.imageIsPlaceholder && o.structuralHash == *task.structuralHash)
                whole.insert(o.frameID);
        const bool overlaps = std::max(task.interval.startY, track.logicalRect.minY()) <
                              std::min(task.interval.endY, track.logicalRect.maxY());
        if (track.batchID != task.batchID || !overlaps) failRescanCheck("track_outside_interval");
        for (const auto& frameID : proofFrameIDs)
            if (!whole.count(frameID)) failRescanCheck("track_not_whole_in_proof");
        recorded[track.id] = track;
    }
    incompleteCardTracksByPlanID_[plan.taskID] = std::move(recorded);
}

}  // namespace zintaro
