#include "turbo/coordinator/TurboCollectionPipeline.hpp"

#include <exception>
#include <utility>

#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"

namespace zintaro {

namespace {

using Kind = CollectionState::Kind;

PipelinePauseReason humanInput() { return PipelinePauseReason::of(PipelinePauseReason::Kind::humanInput); }

bool isTurboError(const std::exception_ptr& error, TurboCollectionError::Case kind) {
    try {
        std::rethrow_exception(error);
    } catch (const TurboCollectionError& e) {
        return e.kind() == kind;
    } catch (...) {
        return false;
    }
}

}  // namespace

TurboCollectionPipeline::TurboCollectionPipeline(std::shared_ptr<TurboCollectionCoordinating> coordinator,
                                                 std::shared_ptr<TurboProgressReading> metrics)
    : coordinator_(std::move(coordinator)), metrics_(std::move(metrics)) {}

CollectionState TurboCollectionPipeline::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<PipelinePauseReason> TurboCollectionPipeline::pauseReason() {
    std::lock_guard lock(mutex_);
    return pauseReason_;
}

std::optional<std::string> TurboCollectionPipeline::currentCategory() { return coordinator_->currentCategory(); }

bool TurboCollectionPipeline::countsAsActiveCollectionTime() {
    const auto stage = coordinator_->stage();
    return stage == TurboStage::scanning || stage == TurboStage::rescanning;
}

std::optional<std::string> TurboCollectionPipeline::runningNotice() { return coordinator_->runningNotice(); }

void TurboCollectionPipeline::applyHumanInput(uint64_t runGeneration) {
    std::lock_guard lock(mutex_);
    if (generation_ != runGeneration) return;
    state_ = CollectionState::paused();
    pauseReason_ = humanInput();
}

void TurboCollectionPipeline::run(const Uuid& runID, const WindowDescriptor& window) {
    uint64_t runGeneration;
    {
        std::lock_guard lock(mutex_);
        if (!state_.is(Kind::idle) && !state_.is(Kind::completed)) return;
        runGeneration = ++generation_;
        pauseReason_.reset();
        state_ = CollectionState::preparing();
    }
    auto updates = coordinator_->stateUpdates();
    // The listener is joined before run() returns, so it may reach the adapter directly.
    Task listener([this, updates, runGeneration] {
        try {
            while (updates && updates->next()) applyHumanInput(runGeneration);
        } catch (const CancellationError&) {
        }
    });
    {
        std::lock_guard lock(mutex_);
        state_ = CollectionState::running();
    }
    std::exception_ptr error;
    try {
        coordinator_->run(runID, window);
    } catch (...) {
        error = std::current_exception();
    }
    listener.cancel();
    listener.join();
    updates.reset();

    if (!error) {
        std::lock_guard lock(mutex_);
        if (generation_ == runGeneration && !state_.is(Kind::idle)) state_ = CollectionState::completed();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (generation_ != runGeneration) std::rethrow_exception(error);
    }
    const auto stage = coordinator_->stage();
    std::lock_guard lock(mutex_);
    if (isTurboError(error, TurboCollectionError::Case::cancelled)) {
        state_ = CollectionState::idle();
        std::rethrow_exception(error);
    }
    if (isTurboError(error, TurboCollectionError::Case::recalibrationRequired) || stage == TurboStage::waitingForUser) {
        state_ = CollectionState::paused();
        // Given-up cards wait for the operator to look at them, not for a page to be put right.
        pauseReason_ = isTurboError(error, TurboCollectionError::Case::cardNeedsHuman)
                           ? PipelinePauseReason::of(PipelinePauseReason::Kind::productParseFailure)
                           : humanInput();
        return;
    }
    state_ = CollectionState::failed(describe(error));
    std::rethrow_exception(error);
}

void TurboCollectionPipeline::pause() {
    {
        std::lock_guard lock(mutex_);
        if (!state_.is(Kind::running)) return;
    }
    coordinator_->pause();
    std::lock_guard lock(mutex_);
    state_ = CollectionState::paused();
    pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::userPaused);
}

void TurboCollectionPipeline::resume() {
    {
        std::lock_guard lock(mutex_);
        // Only the user's own pause is left here; every other pause ended the coordinator's run.
        if (!state_.is(Kind::paused) || pauseReason_ != PipelinePauseReason::of(PipelinePauseReason::Kind::userPaused))
            return;
    }
    coordinator_->resume();
    std::lock_guard lock(mutex_);
    state_ = CollectionState::running();
    pauseReason_.reset();
}

void TurboCollectionPipeline::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_.is(Kind::idle) || state_.is(Kind::completed)) return;
        ++generation_;
    }
    coordinator_->cancel();
    std::lock_guard lock(mutex_);
    state_ = CollectionState::idle();
    pauseReason_.reset();
}

void TurboCollectionPipeline::setInteractionMode(CollectionInteractionMode mode) { coordinator_->setInteractionMode(mode); }

TurboProgressSnapshot TurboCollectionPipeline::snapshot() {
    const auto m = metrics_->snapshot();
    const auto stage = coordinator_->stage();
    // The snapshot's constructor clamps the fractions and raises negative counts to 0.
    return TurboProgressSnapshot(stage, m.scanFraction, m.recognitionFraction, m.qualifiedFrameCount,
                                 m.confirmedProductCount, m.coverageGapCount, m.pendingRescanCount,
                                 m.temporaryDiskBytes, m.discoveredProductCount, m.pendingProductCount,
                                 m.pendingFrameCount);
}

TurboDiagnosticsSnapshot TurboCollectionPipeline::diagnostics() { return metrics_->diagnostics(); }

}  // namespace zintaro
