#include "turbo/coordinator/TurboCollectionCoordinator.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

namespace {

using Error = TurboCollectionError;
using Case = TurboCollectionError::Case;

// The error's type without its namespace ("TurboCollectionError"), so the log tells which
// layer gave up even when the text alone is ambiguous.
std::string errorKind(const std::exception_ptr& error) {
    std::string name = "unknown";
    try {
        std::rethrow_exception(error);
    } catch (...) {
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                           std::free);
            name = status == 0 && readable ? readable.get() : type->name();
        }
    }
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

}  // namespace

TurboCollectionCoordinator::TurboCollectionCoordinator(std::string turboRoot,
                                                       TurboCollectionCoordinatorDependencies dependencies)
    : TurboCollectionCoordinator(std::move(turboRoot), std::move(dependencies), DiskThresholds{}) {}

TurboCollectionCoordinator::TurboCollectionCoordinator(std::string turboRoot,
                                                       TurboCollectionCoordinatorDependencies dependencies,
                                                       DiskThresholds diskThresholds)
    : turboRoot_(std::move(turboRoot)), dependencies_(std::move(dependencies)), diskThresholds_(diskThresholds) {}

TurboCollectionCoordinator::~TurboCollectionCoordinator() {
    std::unique_lock guard(lifetime_->mutex);
    lifetime_->destroyed = true;
}

TurboStage TurboCollectionCoordinator::stage() const {
    std::lock_guard lock(mutex_);
    return stage_;
}

std::optional<std::string> TurboCollectionCoordinator::currentCategory() const {
    std::lock_guard lock(mutex_);
    return currentCategory_;
}

std::optional<std::string> TurboCollectionCoordinator::runningNotice() const {
    return dependencies_.notice ? dependencies_.notice->text() : std::nullopt;
}

TurboCollectionCoordinator::Flags TurboCollectionCoordinator::flags() const {
    std::lock_guard lock(mutex_);
    return {cancellationRequested_, paused_,           waitingForHuman_,     ringBackpressured_,
            writerBackpressured_,   pendingBackpressured_, diskBackpressured_, loadingBackpressured_,
            captureCompleted_,      entryProofPersisted_, endProofPersisted_,  endProofAnalysisPending_,
            runActive_,             healthySignals_,      activeFrameAnalysisCount_};
}

size_t TurboCollectionCoordinator::deferredFinalizationCount() const {
    std::lock_guard lock(mutex_);
    return deferredFinalizationByFrameID_.size();
}

size_t TurboCollectionCoordinator::overlapRequirementCount() const {
    std::lock_guard lock(mutex_);
    return overlapRequirements_.size();
}

// ---------------------------------------------------------------------------------------
// Wake-ups and state updates.

void TurboCollectionCoordinator::signal(Pulse& pulse) {
    ++pulse.permits;
    pulse.changed.notify_all();
}

void TurboCollectionCoordinator::wait(Lock& lock, Pulse& pulse) {
    const auto token = Task::currentStopToken();
    if (!pulse.changed.wait(lock, token, [&] { return pulse.permits > 0; })) throw CancellationError();
    --pulse.permits;
}

std::shared_ptr<TurboCoordinatorStateUpdates> TurboCollectionCoordinator::stateUpdates() {
    auto stream = std::make_shared<TurboCoordinatorStateUpdates>();
    std::lock_guard lock(mutex_);
    stateUpdateStreams_.push_back(stream);
    return stream;
}

void TurboCollectionCoordinator::publishStateUpdateLocked(TurboCoordinatorStateUpdate update) {
    std::erase_if(stateUpdateStreams_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : stateUpdateStreams_)
        if (auto stream = weak.lock()) stream->yield(update);
}

void TurboCoordinatorStateUpdates::yield(TurboCoordinatorStateUpdate update) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    newest_ = update;
    changed_.notify_all();
}

void TurboCoordinatorStateUpdates::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

std::optional<TurboCoordinatorStateUpdate> TurboCoordinatorStateUpdates::next() {
    std::unique_lock lock(mutex_);
    const auto token = Task::currentStopToken();
    if (!changed_.wait(lock, token, [&] { return newest_.has_value() || finished_; })) throw CancellationError();
    auto update = newest_;
    newest_.reset();
    return update;
}

void TurboCollectionCoordinator::logEvent(const std::string& name, std::map<std::string, std::string> details) {
    if (!dependencies_.eventLogger) return;
    try {
        dependencies_.eventLogger(CollectionLogEvent::debug(name, std::move(details)));
    } catch (...) {
        // Logging never fails its caller.
    }
}

// The operator only sees that the category stopped; the log says what was left open.
void TurboCollectionCoordinator::logIncompleteCategory(const TurboCollectionBatchContext& context,
                                                       const TurboCompletionSnapshot& snapshot) {
    logEvent("turbo_category_incomplete", {{"category", context.batch.category.storageLabel()},
                                           {"pending_frames", std::to_string(snapshot.pendingFrameCount)},
                                           {"uncommitted_cards", std::to_string(snapshot.uncommittedProductCount)},
                                           {"coverage_gaps", std::to_string(snapshot.coverageGapCount)},
                                           {"pending_rescans", std::to_string(snapshot.pendingRescanCount)}});
}

void TurboCollectionCoordinator::logWarning(const std::string& text) {
    if (!dependencies_.eventLogger) return;
    try {
        dependencies_.eventLogger(CollectionLogEvent::warning(text));
    } catch (...) {
    }
}

void TurboCollectionCoordinator::logRunStop(const std::exception_ptr& error) {
    std::exception_ptr cause;
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        waiting = stage_ == TurboStage::waitingForUser;
        if (!waiting && cancellationRequested_) return;
        cause = waiting && waitCause_ ? waitCause_ : error;
    }
    // The operator's banner only says the run waits or failed; the cause is kept here,
    // beside the run's last steps.
    std::map<std::string, std::string> details{{"error_kind", errorKind(cause)}, {"error", errorCaseText(cause)}};
    if (cause != error) details["reported_as"] = errorCaseText(error);
    logEvent(waiting ? "turbo_waiting_for_user" : "turbo_run_failed", std::move(details));
}

void TurboCollectionCoordinator::failRescanCheck(const std::string& check, TurboCollectionError::Case kind) {
    logEvent("turbo_exact_rescan_check_failed", {{"check", check}});
    throw Error(kind);
}

// ---------------------------------------------------------------------------------------
// Human input, pause, resume, cancel.

void TurboCollectionCoordinator::handleHumanTakeover(std::optional<uint64_t> generation) {
    {
        std::lock_guard lock(mutex_);
        if (generation && *generation != runGeneration_) return;
        if (cancellationRequested_) return;
    }
    handOverToHuman();
}

void TurboCollectionCoordinator::handOverToHuman() {
    {
        std::lock_guard lock(mutex_);
        waitingForHuman_ = true;
        paused_ = false;
        healthySignals_ = 0;
    }
    dependencies_.ports->revokeNavigation();
    stopFrameSource();
    std::lock_guard lock(mutex_);
    stage_ = TurboStage::waitingForUser;
    publishStateUpdateLocked(TurboCoordinatorStateUpdate::humanInput);
    signal(statePulse_);
}

void TurboCollectionCoordinator::pause() {
    {
        std::lock_guard lock(mutex_);
        if (paused_) return;
        paused_ = true;
        stage_ = TurboStage::recognizing;
    }
    dependencies_.ports->revokeNavigation();
    stopFrameSource();
    std::lock_guard lock(mutex_);
    signal(statePulse_);
}

void TurboCollectionCoordinator::resume() {
    std::optional<WindowDescriptor> restart;
    {
        std::lock_guard lock(mutex_);
        if (!paused_ || waitingForHuman_ || cancellationRequested_) return;
        paused_ = false;
        if (runActive_ && !captureCompleted_ && activeWindow_) restart = activeWindow_;
    }
    if (restart) {
        try {
            startFrameSource(*restart);
        } catch (...) {
            std::lock_guard lock(mutex_);
            waitingForHuman_ = true;
            stage_ = TurboStage::waitingForUser;
            signal(statePulse_);
            return;
        }
    }
    std::lock_guard lock(mutex_);
    updateStageFromSafetyLocked();
    signal(statePulse_);
}

void TurboCollectionCoordinator::cancel() {
    Lock lock(mutex_);
    auto waitForQuiescence = [&] {
        if (!runClaimed_) return;
        const uint64_t seen = finishedRuns_;
        runQuiescence_.wait(lock, [&] { return finishedRuns_ != seen; });
    };
    if (cancellationRequested_) {
        waitForQuiescence();
        return;
    }
    cancellationRequested_ = true;
    paused_ = false;
    stage_ = TurboStage::recognizing;
    lock.unlock();
    dependencies_.ports->revokeNavigation();
    stopFrameSource();
    if (dependencies_.inputMonitoringSession && dependencies_.inputMonitoringSession->isStarted())
        dependencies_.inputMonitoringSession->stop();
    lock.lock();
    signal(statePulse_);
    signal(recognitionPulse_);
    signal(recognitionPulse_);
    signal(frameAnalysisPulse_);
    waitForQuiescence();
}

void TurboCollectionCoordinator::setInteractionMode(CollectionInteractionMode mode) {
    std::lock_guard lock(mutex_);
    interactionMode_ = mode;
}

void TurboCollectionCoordinator::finishRun(Lock&) {
    runActive_ = false;
    runClaimed_ = false;
    ++finishedRuns_;
    runQuiescence_.notify_all();
}

void TurboCollectionCoordinator::resetForDeliberateRun(Lock& lock) {
    cancellationRequested_ = paused_ = waitingForHuman_ = false;
    waitCause_ = nullptr;
    givenUpCardCountByBatch_.clear();
    ringBackpressured_ = writerBackpressured_ = pendingBackpressured_ = diskBackpressured_ = false;
    loadingBackpressured_ = false;
    healthySignals_ = 3;
    captureCompleted_ = entryProofPersisted_ = endProofPersisted_ = endProofAnalysisPending_ = false;
    activeFrameAnalysisCount_ = 0;
    emptyFrameWaitLogged_ = emptyFrameScrollLogged_ = false;
    activeWindow_.reset();
    frameSourceRunning_ = false;
    currentCategory_.reset();
    confirmedMetricCount_ = discoveredMetricCount_ = 0;
    deferredFinalizationByFrameID_.clear();
    deferredSealedTracksByBatch_.clear();
    categoryProofCache_.clear();
    overlapRequirements_.clear();
    incompleteCardTasksByID_.clear();
    incompleteCardTracksByPlanID_.clear();
    rescanCompletionProvenanceByPlanID_.clear();
    heldFramesByBatch_.clear();
    storedCardHoldByBatch_.clear();
    readAheadHoldsByBatch_.clear();
    readAheadCardsByBatch_.clear();
    resolvedThroughByBatch_.clear();
    sealingsInFlight_.clear();
    unanalysedFrameSequences_.clear();
    highestPersistedSequence_ = -1;
    endProofGateSequence_ = -1;
    mirrorMetricSequence_->reset();
    captureSequence_ = std::make_shared<TurboCaptureSequence>();
    stage_ = TurboStage::recognizing;
    lock.unlock();
    while (dependencies_.ringBuffer->popOldest()) {
    }
    dependencies_.scroller->resetAfterConfirmedRecovery();
    lock.lock();
}

// ---------------------------------------------------------------------------------------
// The run.

void TurboCollectionCoordinator::run(const Uuid& runID, const WindowDescriptor& window) {
    Lock lock(mutex_);
    // The run is claimed before the first wait, so a second caller cannot slip in while
    // the free space is measured.
    if (runClaimed_ || runActive_) throw Error(Case::invalidLifecycleBinding);
    runClaimed_ = true;
    lock.unlock();
    uint64_t available = 0;
    try {
        available = dependencies_.diskCapacity->availableBytes(turboRoot_);
    } catch (...) {
        lock.lock();
        finishRun(lock);
        throw;
    }
    lock.lock();
    if (available < diskThresholds_.startupMinimumBytes) {
        finishRun(lock);
        throw TurboCollectionError::insufficientDisk(diskThresholds_.startupMinimumBytes, available);
    }
    if (cancellationRequested_) {
        // cancel() came while the space was measured; it is waiting for this run to end.
        finishRun(lock);
        throw Error(Case::cancelled);
    }
    resetForDeliberateRun(lock);
    runActive_ = true;
    activeWindow_ = window;
    const uint64_t generation = ++runGeneration_;
    lock.unlock();
    try {
        runBody(runID, window, generation);
    } catch (...) {
        logRunStop(std::current_exception());
        stopFrameSource();
        auto& session = dependencies_.inputMonitoringSession;
        if (session && session->isStarted()) session->stop();
        lock.lock();
        finishRun(lock);
        activeWindow_.reset();
        throw;
    }
}

void TurboCollectionCoordinator::runBody(const Uuid& runID, const WindowDescriptor& window, uint64_t generation) {
    auto& ports = *dependencies_.ports;
    if (auto& session = dependencies_.inputMonitoringSession; session && !session->isStarted()) {
        auto* self = this;
        session->start([self, generation, alive = lifetime_] {
            std::shared_lock guard(alive->mutex);
            if (alive->destroyed) return;
            self->handleHumanTakeover(generation);
        });
    }
    TurboCollectionRecoveryResult recovered;
    try {
        recovered = recover(runID, window);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            waitingForHuman_ = true;
            stage_ = TurboStage::waitingForUser;
        }
        ports.revokeNavigation();
        throw;
    }
    TurboCollectionBatchContext context = recovered.recovery.context;
    std::optional<TurboCategoryProof> proof = recovered.recovery.categoryProof;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            currentCategory_ = context.batch.category.storageLabel();
            auto has = [&](TurboCategoryEvidenceKind kind) { return proof && proof->holds(kind); };
            entryProofPersisted_ = has(TurboCategoryEvidenceKind::entry);
            endProofPersisted_ = captureCompleted_ = has(TurboCategoryEvidenceKind::end);
        }
        try {
            runBatch(context, window);
        } catch (...) {
            abandonWalkAhead();
            throw;
        }
        dependencies_.cardAssembler->finishBatch(context.batch.id);
        const auto advance = advanceAfter(context);
        if (advance.kind == TurboCategoryAdvanceResult::Kind::complete) {
            {
                std::lock_guard lock(mutex_);
                stage_ = TurboStage::completed;
            }
            auto& session = dependencies_.inputMonitoringSession;
            if (session && session->isStarted()) session->stop();
            Lock lock(mutex_);
            finishRun(lock);
            activeWindow_.reset();
            return;
        }
        if (advance.kind == TurboCategoryAdvanceResult::Kind::paused) {
            {
                std::lock_guard lock(mutex_);
                waitingForHuman_ = true;
                stage_ = TurboStage::waitingForUser;
            }
            ports.revokeNavigation();
            // The next category was not selected; the operator sees only "incompleteCategory".
            logEvent("turbo_category_advance_paused", {{"after", context.batch.category.storageLabel()}});
            throw Error(Case::incompleteCategory);
        }
        const auto& next = *advance.next;
        if (next.run.runID != runID || !(next.run.window == window) || next.batch.runID != runID ||
            next.batch.navigationEpoch <= context.batch.navigationEpoch)
            throw Error(Case::invalidLifecycleBinding);
        ports.prepareBatch(next);
        dependencies_.metrics->recordScanCoverage(0, 1, false);
        context = next;
        proof.reset();
    }
}

// ---------------------------------------------------------------------------------------
// One batch.

void TurboCollectionCoordinator::runBatch(const TurboCollectionBatchContext& context, const WindowDescriptor& window) {
    auto& ports = *dependencies_.ports;
    bool captureDone = false, entryDone = false;
    {
        Lock lock(mutex_);
        while (waitingForHuman_ || paused_) {
            if (cancellationRequested_) throw Error(Case::cancelled);
            if (Task::isCancelled()) throw Error(Case::incompleteCategory);
            wait(lock, statePulse_);
        }
        captureDone = captureCompleted_;
    }
    if (captureDone) runPendingRescans(context, window);
    if (!captureDone) startFrameSource(window);
    {
        std::lock_guard lock(mutex_);
        entryDone = entryProofPersisted_;
    }
    if (!entryDone) persistStationaryProof(TurboStationaryProofPhase::entry(), collectStationarySelections(context));
    {
        std::lock_guard lock(mutex_);
        stage_ = captureCompleted_ ? TurboStage::recognizing : TurboStage::scanning;
    }
    runTaskGroup(context, {{"capture_scroll", [this, context] { runCaptureAndScroll(context); }},
                           {"recognition_worker_0", [this, context] { recognitionWorker(context, 0); }},
                           {"recognition_worker_1", [this, context] { recognitionWorker(context, 1); }}});
    flushConfirmedEndCards(context, std::nullopt, std::nullopt, [&] { walkAheadIfListIsDone(context); });
    auto snapshot = ports.completionSnapshot(context);
    if (snapshot.coverageGapCount == 0 && snapshot.pendingRescanCount == 0) finalizeResolvedAnalyses(context, true);
    stopFrameSource();
    {
        std::lock_guard lock(mutex_);
        if (cancellationRequested_) throw Error(Case::cancelled);
    }
    runPendingRescans(context, window);
    snapshot = ports.completionSnapshot(context);
    if (snapshot.coverageGapCount == 0 && snapshot.pendingRescanCount == 0 && snapshot.pendingFrameCount > 0) {
        // The proof frames of an incomplete-card rescan stayed unresolved until the rescan
        // sealed their card; nothing else finalises them any more.
        finalizeResolvedAnalyses(context, true);
        snapshot = ports.completionSnapshot(context);
    }
    auto& metrics = *dependencies_.metrics;
    metrics.recordPendingFrameCount(snapshot.pendingFrameCount);
    metrics.recordCoverageGapCount(snapshot.coverageGapCount);
    metrics.recordPendingRescanCount(snapshot.pendingRescanCount);
    if (snapshot.coverageGapCount > 0 || snapshot.pendingRescanCount > 0) {
        {
            std::lock_guard lock(mutex_);
            stage_ = TurboStage::rescanning;
        }
        ports.updateBatchState(TurboBatchState::rescanning, context);
        logIncompleteCategory(context, snapshot);
        throw Error(Case::incompleteCategory);
    }
    {
        std::lock_guard lock(mutex_);
        stage_ = TurboStage::recognizing;
    }
    ports.updateBatchState(TurboBatchState::recognizing, context);
    if (snapshot.pendingFrameCount > 0 || snapshot.uncommittedProductCount > 0) {
        logIncompleteCategory(context, snapshot);
        throw Error(Case::incompleteCategory);
    }
    waitForOperatorOnGivenUpCards(context);
    ports.updateBatchState(TurboBatchState::completed, context);
    dependencies_.admissionGate->finishBatch(context.batch.id);
}

// ---------------------------------------------------------------------------------------
// The walk to the next category beside the last commits.

void TurboCollectionCoordinator::walkAheadIfListIsDone(const TurboCollectionBatchContext& context) {
    auto& ports = *dependencies_.ports;
    if (!ports.walksAhead()) return;
    {
        std::lock_guard lock(mutex_);
        // Manual mode stops on a given-up card with the category still shown; an exact rescan
        // scrolls the batch's own list.
        if (walkAhead_ || interactionMode_ != CollectionInteractionMode::automatic || cancellationRequested_ ||
            paused_ || waitingForHuman_ || !captureCompleted_)
            return;
        // Every open requirement becomes a rescan at the end's commits, whichever batch it is of.
        if (!overlapRequirements_.empty() || !incompleteCardTasksByID_.empty()) return;
    }
    const auto snapshot = ports.completionSnapshot(context);
    if (snapshot.pendingRescanCount > 0 || snapshot.coverageGapCount > 0) return;
    auto walk = std::make_unique<WalkAhead>();
    walk->batchID = context.batch.id;
    WalkAhead* outcome = walk.get();
    walk->task = Task(
        [this, outcome, context] {
            try {
                outcome->walked = dependencies_.ports->walkToNextCategory(context);
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        Task::currentStopToken());
    std::lock_guard lock(mutex_);
    walkAhead_ = std::move(walk);
}

TurboCategoryAdvanceResult TurboCollectionCoordinator::advanceAfter(const TurboCollectionBatchContext& context) {
    std::unique_ptr<WalkAhead> walk;
    {
        std::lock_guard lock(mutex_);
        walk = std::move(walkAhead_);
    }
    if (!walk || walk->batchID != context.batch.id) return dependencies_.ports->advanceCategory(context);
    walk->task.join();
    if (walk->error) std::rethrow_exception(walk->error);
    if (!walk->walked) throw Error(Case::invalidLifecycleBinding);
    return dependencies_.ports->advanceCategory(context, *walk->walked);
}

void TurboCollectionCoordinator::abandonWalkAhead() {
    std::unique_ptr<WalkAhead> walk;
    {
        std::lock_guard lock(mutex_);
        walk = std::move(walkAhead_);
    }
    // Its destruction stops the walk and waits for it.
}

void TurboCollectionCoordinator::runTaskGroup(const TurboCollectionBatchContext& context,
                                              std::vector<std::pair<std::string, std::function<void()>>> children,
                                              const std::optional<TurboRescanPlan>& plan) {
    struct Failure {
        std::string source;
        std::exception_ptr error;
        bool isCancellation;
    };
    std::mutex failuresMutex;
    std::vector<Failure> failures;
    {
        std::stop_source groupStop;
        std::stop_callback parentLink(Task::currentStopToken(), [&groupStop] { groupStop.request_stop(); });
        std::vector<Task> tasks;
        tasks.reserve(children.size());
        for (auto& [source, body] : children) {
            tasks.emplace_back([&, source = source, body = std::move(body)] {
                try {
                    body();
                } catch (...) {
                    const auto error = std::current_exception();
                    const bool cancellation = Task::isCancelled() || isCancellationError(error);
                    {
                        std::lock_guard lock(failuresMutex);
                        failures.push_back({source, error, cancellation});
                    }
                    // Every failure ends the siblings, cancellations too: a sibling may be
                    // waiting in the port for the turn of a lease its peer will never analyse.
                    groupStop.request_stop();
                }
            }, groupStop.get_token());
        }
        for (auto& task : tasks) task.join();
    }
    if (failures.empty()) return;
    for (const auto& failure : failures) {
        if (!failure.isCancellation) {
            recordFirstTaskGroupError(failure.source, failure.error, context, plan);
            std::rethrow_exception(failure.error);
        }
    }
    std::rethrow_exception(failures.front().error);
}

void TurboCollectionCoordinator::recognitionWorker(const TurboCollectionBatchContext& context, int workerID) {
    auto& ports = *dependencies_.ports;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (cancellationRequested_ || Task::isCancelled()) return;
        }
        auto lease = ports.leasePendingFrame(context, workerID);
        if (!lease) {
            // Frames come first: a stored card is read only when no frame waits.
            if (readCardAhead(context)) continue;
            Lock lock(mutex_);
            if (cancellationRequested_ || Task::isCancelled() || captureCompleted_) return;
            wait(lock, recognitionPulse_);
            continue;
        }
        lease->requiresCategoryEndProof = true;
        lease->anchoredRescanPlan.reset();
        processRecognitionLease(*lease);
    }
}

}  // namespace zintaro
