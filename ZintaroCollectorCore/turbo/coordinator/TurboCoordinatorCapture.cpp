// The coordinator's capture side: the scroll safety and backpressure that decide whether the
// list may move, the frame source, the capture-and-scroll loop and the category end proof.

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "support/Task.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

namespace {

using Error = TurboCollectionError;
using Case = TurboCollectionError::Case;

const char* text(bool value) { return value ? "true" : "false"; }

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Scroll safety.

bool TurboCollectionCoordinator::canIssueRecoveryProbeScrollLocked() const {
    return !cancellationRequested_ && !paused_ && !waitingForHuman_ && !ringBackpressured_ && !writerBackpressured_ &&
           !pendingBackpressured_ && !diskBackpressured_ && !loadingBackpressured_;
}

bool TurboCollectionCoordinator::canRequestScrollLocked() const {
    return canIssueRecoveryProbeScrollLocked() && healthySignals_ > 2;
}

void TurboCollectionCoordinator::updateStageFromSafetyLocked() {
    if (waitingForHuman_)
        stage_ = TurboStage::waitingForUser;
    else
        stage_ = canRequestScrollLocked() ? TurboStage::scanning : TurboStage::recognizing;
}

std::optional<TurboScrollDirective> TurboCollectionCoordinator::scrollDirectiveForCurrentSafety(
    const std::optional<TurboScrollDirective>& recoveryProbe) {
    bool normal = false, probe = false;
    {
        std::lock_guard lock(mutex_);
        normal = canRequestScrollLocked();
        probe = !normal && canIssueRecoveryProbeScrollLocked();
    }
    if (normal) {
        auto directive = dependencies_.scroller->directive();
        if (directive.shouldScroll) return directive;
        return std::nullopt;
    }
    if (probe) {
        auto directive = recoveryProbe ? *recoveryProbe : dependencies_.scroller->recoveryProbeDirective();
        if (directive.shouldScroll) return directive;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Backpressure and scroll feedback.

bool TurboCollectionCoordinator::refreshBackpressure(const TurboBackpressureSnapshot& snapshot) {
    auto& ring = *dependencies_.ringBuffer;
    bool ringFlag;
    {
        std::lock_guard lock(mutex_);
        ringFlag = ringBackpressured_;
    }
    bool recovered = false;
    bool ringStillBackpressured = ringFlag;
    if (ringFlag) {
        // A capture start and the end proof's gathering release a drained ring themselves;
        // a ring that takes frames again has recovered all the same.
        if (ring.clearBackpressureIfBelowLowWater() || !ring.isBackpressured()) {
            recovered = true;
            ringStillBackpressured = false;
            {
                std::lock_guard lock(mutex_);
                ringBackpressured_ = false;
                healthySignals_ = 3;
            }
            dependencies_.scroller->confirmBufferRecovery();
            logEvent("turbo_ring_backpressure_recovered", {{"ring_count", std::to_string(ring.count())}});
        }
    } else if (ring.isBackpressured()) {
        ringStillBackpressured = true;
        {
            std::lock_guard lock(mutex_);
            ringBackpressured_ = true;
        }
        logEvent("turbo_ring_backpressure_entered", {{"ring_count", std::to_string(ring.count())}});
    }
    const bool throttle = ringStillBackpressured || snapshot.writerDepth > 7 || snapshot.pendingFrameCount >= 120 ||
                          snapshot.availableDiskBytes < diskThresholds_.runtimeMinimumBytes;
    {
        std::lock_guard lock(mutex_);
        if (snapshot.writerDepth > 7) writerBackpressured_ = true;
        else if (writerBackpressured_ && snapshot.writerDepth < 4) writerBackpressured_ = false;
        if (snapshot.pendingFrameCount >= 120) pendingBackpressured_ = true;
        else if (pendingBackpressured_ && snapshot.pendingFrameCount <= 59) pendingBackpressured_ = false;
        lastAvailableDiskBytes_ = snapshot.availableDiskBytes;
        if (snapshot.availableDiskBytes < diskThresholds_.runtimeMinimumBytes) diskBackpressured_ = true;
        else if (diskBackpressured_ && snapshot.availableDiskBytes >= diskThresholds_.startupMinimumBytes) diskBackpressured_ = false;
        if (throttle) healthySignals_ = 0;
    }
    if (throttle) dependencies_.scroller->apply(TurboScrollFeedback::backpressured);
    std::lock_guard lock(mutex_);
    updateStageFromSafetyLocked();
    return recovered;
}

void TurboCollectionCoordinator::applyScrollFeedback(TurboScrollFeedback feedback) {
    dependencies_.scroller->apply(feedback);
    if (feedback == TurboScrollFeedback::userInput || feedback == TurboScrollFeedback::mirrorUnavailable) {
        handleHumanTakeover(std::nullopt);
        return;
    }
    std::lock_guard lock(mutex_);
    switch (feedback) {
        case TurboScrollFeedback::loading:
        case TurboScrollFeedback::backpressured:
            loadingBackpressured_ = true;
            healthySignals_ = 0;
            break;
        case TurboScrollFeedback::coverageThin: healthySignals_ = 0; break;
        case TurboScrollFeedback::coverageHealthy:
            if (ringBackpressured_ || writerBackpressured_ || pendingBackpressured_ || diskBackpressured_ ||
                waitingForHuman_ || cancellationRequested_) {
                healthySignals_ = 0;
            } else {
                healthySignals_ = std::min(healthySignals_ + 1, 3);
                if (healthySignals_ == 3) loadingBackpressured_ = false;
            }
            break;
        default: break;
    }
    updateStageFromSafetyLocked();
}

// ---------------------------------------------------------------------------------------
// Frame source and capture.

void TurboCollectionCoordinator::startFrameSource(const WindowDescriptor& window) {
    {
        std::lock_guard lock(mutex_);
        if (frameSourceRunning_ || waitingForHuman_ || cancellationRequested_) return;
        frameSourceRunning_ = true;
    }
    auto ring = dependencies_.ringBuffer;
    auto counter = mirrorMetricSequence_;
    auto mirrorMetrics = std::make_unique<TurboMirrorMetricStream>(
        [metrics = dependencies_.metrics](const TurboMirrorMetricSample& sample) {
            metrics->recordMirrorFrameSample(sample.totalCount, sample.capturedAt);
        });
    auto samples = mirrorMetrics->continuation();
    std::shared_ptr<TurboCaptureSequence> sequence;
    std::unique_ptr<TurboMirrorMetricStream> replaced;
    {
        std::lock_guard lock(mutex_);
        sequence = captureSequence_;
        replaced = std::exchange(mirrorMetrics_, std::move(mirrorMetrics));
    }
    if (replaced) replaced->finish();
    // Frames left from an earlier capture show an earlier screen (another batch, the list
    // before a pause); they would also hold the ring's age limit shut against new frames.
    while (ring->popOldest()) {
    }
    ring->clearBackpressureIfBelowLowWater();
    try {
        // Runs on the capture thread: never touches the coordinator's state.
        // Frames are numbered here, run-wide: a source may number each of its starts from
        // 0, while a batch's frames are unique and analysed by their capture sequence
        // across pauses, rescans and resumed runs.
        dependencies_.frameSource->start(window.windowID, [ring, counter, samples, sequence](
                                                              const TurboCapturedFrame& frame) {
            samples.yield({counter->advance(), frame.capturedAt});
            TurboCapturedFrame numbered = frame;
            try {
                numbered.sequence = sequence->next();
            } catch (const std::overflow_error&) {
                return false;
            }
            return ring->append(std::move(numbered));
        });
    } catch (...) {
        std::unique_ptr<TurboMirrorMetricStream> failed;
        {
            std::lock_guard lock(mutex_);
            frameSourceRunning_ = false;
            failed = std::move(mirrorMetrics_);
        }
        if (failed) failed->cancel();
        throw;
    }
}

void TurboCollectionCoordinator::stopFrameSource() {
    {
        std::lock_guard lock(mutex_);
        frameSourceRunning_ = false;
    }
    dependencies_.frameSource->stop();
    dependencies_.ringBuffer->pulse().signal();
    std::unique_ptr<TurboMirrorMetricStream> mirrorMetrics;
    {
        std::lock_guard lock(mutex_);
        mirrorMetrics = std::move(mirrorMetrics_);
    }
    // The samples of the stopped capture are recorded before the stop returns.
    if (mirrorMetrics) mirrorMetrics->finish();
}

std::optional<TurboFrameSelection> TurboCollectionCoordinator::selectFrameOrRequireCalibration(
    const TurboCapturedFrame& frame, const TurboCollectionBatchContext& context) {
    try {
        return dependencies_.ports->selectFrame(frame, context);
    } catch (const TurboCoordinateError& error) {
        if (error.kind() != TurboCoordinateError::Case::geometryChangedWithinBatch) throw;
    }
    handOverToHuman();
    throw Error(Case::recalibrationRequired);
}

std::vector<TurboFrameSelection> TurboCollectionCoordinator::collectStationarySelections(
    const TurboCollectionBatchContext& context, bool oneScreen) {
    auto& ring = *dependencies_.ringBuffer;
    const std::shared_ptr<Clock> clock = dependencies_.clock ? dependencies_.clock : SystemClock::shared();
    const double deadline = clock->monotonicNow() + 30.0;
    std::vector<TurboFrameSelection> selections;
    while (selections.size() < 3) {
        {
            Lock lock(mutex_);
            if (cancellationRequested_) throw Error(Case::cancelled);
            if (Task::isCancelled()) throw Error(Case::incompleteCategory);
            if (paused_ || waitingForHuman_) {
                wait(lock, statePulse_);
                continue;
            }
        }
        // Checked before every frame: frames the processor never selects must not keep
        // the gathering alive, and a long pause must not let it go on.
        const double remaining = deadline - clock->monotonicNow();
        if (remaining <= 0) throw Error(Case::insufficientStationaryEvidence);
        // The capture loop, which otherwise lets a drained ring take frames again, waits
        // while this runs: a ring that filled up meanwhile would refuse every frame.
        ring.clearBackpressureIfBelowLowWater();
        auto frame = ring.popOldest();
        if (!frame) {
            try {
                ring.pulse().wait(std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(remaining)));
            } catch (const CancellationError&) {
                // Seen as a cancelled task at the loop head.
            }
            continue;
        }
        auto selection = selectFrameOrRequireCalibration(*frame, context);
        if (!selection) continue;
        // A frame of another screen than the ones before it: the list was still moving then.
        if (oneScreen && !selections.empty() && selections.back().record.visualHash != selection->record.visualHash)
            selections.clear();
        selections.push_back(std::move(*selection));
        // The capture may deliver frames closer together than a proof's three captures must
        // lie: the oldest gives way until the three span the minimum.
        if (selections.size() == 3 &&
            !TurboEvidenceTiming::hasMinimumSpan({selections[0].record.capturedAt, selections[1].record.capturedAt,
                                                  selections[2].record.capturedAt}))
            selections.erase(selections.begin());
    }
    return selections;
}

void TurboCollectionCoordinator::runCaptureAndScroll(const TurboCollectionBatchContext& context) {
    auto& ports = *dependencies_.ports;
    auto& ring = *dependencies_.ringBuffer;
    auto& metrics = *dependencies_.metrics;
    {
        std::lock_guard lock(mutex_);
        if (captureCompleted_) return;
    }
    ports.updateBatchState(TurboBatchState::scanning, context);
    // The scan's progress deadline: renewed by waits and by frames fit to keep, not by frames
    // the processor refuses (a dark, loading or blurred mirror), which move nothing.
    const std::shared_ptr<Clock> clock = dependencies_.clock ? dependencies_.clock : SystemClock::shared();
    double deadline = clock->monotonicNow() + 30.0;
    auto renewDeadline = [&] { deadline = clock->monotonicNow() + 30.0; };
    // Writes that drain and analyses that end do not all signal the state pulse: a
    // backpressure wait looks again after a short while whatever wakes it.
    auto waitForStateChange = [&](Lock& lock) {
        const auto token = Task::currentStopToken();
        if (statePulse_.changed.wait_for(lock, token, std::chrono::milliseconds(100),
                                         [&] { return statePulse_.permits > 0; }))
            --statePulse_.permits;
        else if (token.stop_requested())
            throw CancellationError();
    };
    // Frames already in the ring when a scroll is posted show the list before it moved. When
    // the loop runs behind the capture they are many; scrolling again for each of them would
    // run the list far ahead of every frame stored, so only a frame taken after the latest
    // scroll may ask for the next one. Those waiting before the request show the screen the
    // loop has just handled: they are dropped unselected, so the next step waits for one
    // fresh frame, not for the whole backlog to be selected. Those that came during the
    // step's interval are still looked at.
    int64_t framesBeforeLatestScroll = 0;
    // The frame stored last stands for the skipped frames of its screen, which have no file of
    // their own; it keeps its raw file while it does.
    std::optional<TurboFrameRecord> latestStored;
    uint64_t latestStoredHold;
    {
        std::lock_guard lock(mutex_);
        latestStoredHold = newHoldOwnerLocked();
    }
    struct HoldEnd {
        TurboCollectionCoordinator& self;
        const Uuid& batchID;
        uint64_t owner;
        ~HoldEnd() { self.releaseHolds(batchID, owner); }
    } holdEnd{*this, context.batch.id, latestStoredHold};
    auto send = [&](const TurboScrollDirective& directive) {
        const int64_t waiting = ring.count();
        ports.requestScroll(directive, context);
        metrics.recordScroll(directive.delta, wallClockNow());
        for (int64_t k = 0; k < waiting; ++k) ring.popOldest();
        framesBeforeLatestScroll = ring.count();
    };
    auto normalStep = [&] {
        auto directive = dependencies_.scroller->directive();
        if (!directive.shouldScroll) return false;
        send(directive);
        return true;
    };
    for (;;) {
        {
            Lock lock(mutex_);
            if (captureCompleted_) return;
            if (cancellationRequested_ || Task::isCancelled()) return;
            if (paused_ || waitingForHuman_) {
                renewDeadline();
                wait(lock, statePulse_);
                continue;
            }
        }
        const auto snapshot = ports.backpressureSnapshot(context);
        metrics.recordPendingFrameCount(snapshot.pendingFrameCount);
        metrics.recordTemporaryDiskBytes(snapshot.temporaryRawBytes);
        const bool ringRecovered = refreshBackpressure(snapshot);
        bool canScroll = false;
        {
            Lock lock(mutex_);
            if (diskBackpressured_) {
                // A full disk, not a backlog of writes: the operator is told what is free and
                // what the run needs to go on.
                const auto error = Error::diskNearlyFull(diskThresholds_.startupMinimumBytes, lastAvailableDiskBytes_);
                lock.unlock();
                stopFrameSource();
                throw error;
            }
            // Loading holds the list until analyses report healthy coverage again; once no
            // stored frame is left to analyse, none can come, so the hold gives way to the
            // recovery probes (the healthy count still keeps normal steps back).
            if (loadingBackpressured_ && !writerBackpressured_ && !pendingBackpressured_ &&
                activeFrameAnalysisCount_ == 0 && unanalysedFrameSequences_.empty()) {
                loadingBackpressured_ = false;
                updateStageFromSafetyLocked();
            }
            if (writerBackpressured_ || pendingBackpressured_ || loadingBackpressured_) {
                renewDeadline();
                waitForStateChange(lock);
                continue;
            }
            canScroll = canRequestScrollLocked();
        }
        if (ringRecovered && canScroll && framesBeforeLatestScroll == 0 && normalStep()) continue;
        auto frame = ring.popOldest();
        if (!frame) {
            if (clock->monotonicNow() >= deadline) throw Error(Case::incompleteCategory);
            // The backlog dropped at each step leaves the ring empty after nearly every step:
            // the next frame, a capture interval away, ends the wait. Only a ring empty for
            // the whole 100 ms counts as frames staying away, which the probe below answers.
            ring.waitForFrame(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
            const auto probe = dependencies_.scroller->recoveryProbeDirective();
            std::optional<std::map<std::string, std::string>> waitDetails;
            {
                std::lock_guard lock(mutex_);
                if (!emptyFrameWaitLogged_) {
                    emptyFrameWaitLogged_ = true;
                    waitDetails = std::map<std::string, std::string>{
                        {"can_request_scroll", text(canRequestScrollLocked())},
                        {"healthy_signals", std::to_string(healthySignals_)},
                        {"ring_backpressured", text(ringBackpressured_)},
                        {"writer_backpressured", text(writerBackpressured_)},
                        {"pending_backpressured", text(pendingBackpressured_)},
                        {"loading_backpressured", text(loadingBackpressured_)},
                        {"waiting_for_human", text(waitingForHuman_)},
                        {"probe_should_scroll", text(probe.shouldScroll)}};
                }
            }
            if (waitDetails) logEvent("turbo_empty_frame_wait", std::move(*waitDetails));
            if (ring.count() > 0) continue;
            const auto directive = scrollDirectiveForCurrentSafety(probe);
            if (!directive) continue;
            send(*directive);
            std::optional<std::map<std::string, std::string>> scrollDetails;
            {
                std::lock_guard lock(mutex_);
                if (!emptyFrameScrollLogged_) {
                    emptyFrameScrollLogged_ = true;
                    scrollDetails = std::map<std::string, std::string>{
                        {"delta", std::to_string(directive->delta)},
                        {"recovery_probe", text(!canRequestScrollLocked())}};
                }
            }
            if (scrollDetails) logEvent("turbo_empty_frame_scroll_requested", std::move(*scrollDetails));
            continue;
        }
        const bool shownBeforeLatestScroll = framesBeforeLatestScroll > 0;
        if (shownBeforeLatestScroll) --framesBeforeLatestScroll;
        auto selection = selectFrameOrRequireCalibration(*frame, context);
        if (!selection) {
            if (clock->monotonicNow() >= deadline) {
                logEvent("turbo_no_selectable_frame", {{"category", context.batch.category.storageLabel()}});
                throw Error(Case::incompleteCategory);
            }
            continue;
        }
        renewDeadline();
        const TurboScreenKey key{context.batch.navigationEpoch, selection->record.visualHash, context.batch.id,
                                 context.run.window.windowID};
        if (!dependencies_.admissionGate->admit(key)) {
            metrics.recordSameScreenSkip();
            // At the list's end every frame shows the screen stored last: each such frame
            // counts towards the confirmation of the bottom, which a stored frame alone
            // never reaches there. It is asked about as the stored frame seen again then.
            if (latestStored && latestStored->visualHash == selection->record.visualHash) {
                auto seenAgain = *latestStored;
                seenAgain.capturedAt = selection->record.capturedAt;
                if (ports.scanStatus(context, seenAgain) == TurboScanStatus::bottomConfirmed) {
                    proveCategoryEnd(context);
                    continue;
                }
            }
            if (shownBeforeLatestScroll) continue;
            if (auto directive = scrollDirectiveForCurrentSafety(std::nullopt)) send(*directive);
            continue;
        }
        {
            // Held before its row exists: a worker may lease, analyse and finalise the frame
            // before the store returns, and its file must still be there while it stands for
            // the screen.
            std::lock_guard lock(mutex_);
            heldFramesByBatch_[context.batch.id][latestStoredHold] = {selection->record.id};
        }
        // The frame is judged from the pixels just taken, before it is stored: the next step,
        // posted now, moves the list while the frame is written, and the frame after it comes
        // that much sooner.
        const auto status = ports.scanStatus(context, selection->record);
        if (status == TurboScanStatus::scanning) {
            bool allowed;
            {
                std::lock_guard lock(mutex_);
                allowed = canRequestScrollLocked();
            }
            if (allowed && !shownBeforeLatestScroll) normalStep();
        }
        const auto persisted = persistSelectedFrame(*selection, std::nullopt);
        latestStored = persisted.record;
        if (status == TurboScanStatus::scanning) continue;
        proveCategoryEnd(context);
    }
}

void TurboCollectionCoordinator::proveCategoryEnd(const TurboCollectionBatchContext& context) {
    auto& metrics = *dependencies_.metrics;
    const auto snapshot = dependencies_.ports->completionSnapshot(context);
    metrics.recordCoverageGapCount(snapshot.coverageGapCount);
    metrics.recordPendingRescanCount(snapshot.pendingRescanCount);
    if (snapshot.coverageGapCount == 0) metrics.recordScanCoverage(1, 1, true);
    auto lowerGate = [&] {
        std::lock_guard lock(mutex_);
        endProofAnalysisPending_ = false;
        endProofGateSequence_ = -1;
        signal(recognitionPulse_);
        signal(recognitionPulse_);
    };
    try {
        {
            Lock lock(mutex_);
            endProofAnalysisPending_ = true;
            // Frames stored before the gate went up still pass it: the end proof waits for
            // them, never for its own successors, and an analysis already waiting in the
            // port for an older frame's turn can finish.
            endProofGateSequence_ = highestPersistedSequence_;
            while (activeFrameAnalysisCount_ > 0 || !unanalysedFrameSequences_.empty()) {
                if (cancellationRequested_) throw Error(Case::cancelled);
                if (Task::isCancelled()) throw Error(Case::incompleteCategory);
                wait(lock, frameAnalysisPulse_);
            }
        }
        dependencies_.ringBuffer->trimToNewest(3);
        persistStationaryProof(TurboStationaryProofPhase::end(), collectStationarySelections(context, true));
        {
            std::lock_guard lock(mutex_);
            captureCompleted_ = true;
            stage_ = TurboStage::recognizing;
        }
        stopFrameSource();
    } catch (...) {
        lowerGate();
        throw;
    }
    lowerGate();
}

}  // namespace zintaro
