// A launched run: its engine task, the observer that publishes it, its end, and the
// operator's pause, resume and stop.
#include <cmath>

#include "support/Text.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {

constexpr const char* kHumanInputBannerText = "检测到人工操作，请确认当前页面和分类后继续";

bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }

}  // namespace

void AppViewModel::launchRun(const CollectorRun& run, const Uuid& runID, const WindowDescriptor& window, uint64_t g) {
    auto engine = run.pipeline;
    auto stillCurrent = [&] {
        Lock lock(mutex_);
        return currentLocked(g) && sameEngineLocked(engine);
    };
    {
        Lock lock(mutex_);
        if (!currentLocked(g)) {
            lock.unlock();
            engine->cancel();
            return;
        }
        activePipeline_ = engine;
        activeRunIDBeingPrepared_.reset();
        if (pendingHistoryResumableRun_ && pendingHistoryResumableRun_->runID == runID) {
            pendingHistoryResumableRun_.reset();
            published_.preparedHistoryRunID.reset();
        }
    }
    notifyChanged();
    if (auto* configurable = dynamic_cast<InteractionModeConfiguring*>(engine.get())) {
        CollectionInteractionMode mode;
        {
            Lock lock(mutex_);
            mode = published_.interactionMode;
        }
        configurable->setInteractionMode(mode);
    }
    if (!stillCurrent()) return engine->cancel();
    if (auto* speedConfigurable = dynamic_cast<CollectionSpeedConfiguring*>(engine.get())) {
        std::optional<CollectionSpeed> speed;
        {
            Lock lock(mutex_);
            if (lockedCollectionStrategy_ == CollectionPipelineStrategy::live) speed = published_.collectionSpeed;
        }
        if (speed) speedConfigurable->setCollectionSpeed(*speed);
    }
    if (!stillCurrent()) return engine->cancel();
    {
        Lock lock(mutex_);
        activeMetrics_ = run.metrics;
        activeLeftOutCategoryCount_ = run.leftOutCategoryCount;
        published_.storeName = run.storeName;
        published_.currentCategory = run.initialCategory;
        // What the preparation said it was doing is done.
        published_.banner.reset();
    }
    notifyChanged();
    loadActiveCollectionDuration(std::nullopt);
    if (!stillCurrent()) return engine->cancel();
    transitionState(CollectionState::running(), std::nullopt, g);
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine) || runTask_) {
            lock.unlock();
            engine->cancel();
            return;
        }
    }
    startCollectionWatchdog(runID);
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine) || runTask_ || tearingDown_) {
            lock.unlock();
            engine->cancel();
            return;
        }
        runTask_ = makeTask([this, engine, runID, window, g] { runTaskBody(engine, runID, window, g); });
        observerTask_ = makeTask([this, engine, g] { observerTaskBody(engine, g); });
    }
    notifyChanged();
}

void AppViewModel::runTaskBody(std::shared_ptr<CollectionPipelineRunning> engine, Uuid runID, WindowDescriptor window,
                               uint64_t g) {
    std::exception_ptr error;
    try {
        engine->run(runID, window);
    } catch (const CancellationError&) {
    } catch (...) {
        error = std::current_exception();
    }
    pipelineEnded(engine, g, error);
}

void AppViewModel::observerTaskBody(std::shared_ptr<CollectionPipelineRunning> engine, uint64_t g) {
    auto stillCurrent = [&] {
        Lock lock(mutex_);
        return currentLocked(g) && sameEngineLocked(engine);
    };
    for (;;) {
        if (Task::isCancelled()) return;
        try {
            ports_.clock->sleep(0.12);
        } catch (const CancellationError&) {
        }
        if (!stillCurrent()) return;
        publishPipelineState(engine, g, false);
        if (!stillCurrent()) return;
        refreshResults(std::nullopt, false);
        refreshLogs(std::nullopt, false);
        refreshActiveCollectionDuration(std::nullopt, false);
        refreshTurboMetrics(std::nullopt);
    }
}

void AppViewModel::pipelineEnded(const std::shared_ptr<CollectionPipelineRunning>& engine, uint64_t g,
                                 std::exception_ptr error) {
    struct EndRecorded {
        AppViewModel& self;
        ~EndRecorded() {
            {
                std::lock_guard lock(self.mutex_);
                self.runEnding_ = false;
                // No engine works for the run any more: its last share of the processor would
                // read as a run still busy. The memory figure stays what the process holds.
                self.published_.stats.cpuPercent = 0;
            }
            self.runEndRecorded_.notify_all();
            self.notifyChanged();
        }
    };
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
        if (observerTask_) observerTask_->cancel();
        retire(observerTask_);
        retire(runTask_);
        runEnding_ = true;
    }
    // Every way out of the end handling below records that it is over.
    const EndRecorded recorded{*this};
    if (error && shouldRetryMirror(error)) {
        {
            Lock lock(mutex_);
            currentWindow_.reset();
            published_.mirrorStatus = MirrorStatus::disconnected();
        }
        notifyChanged();
        transitionState(CollectionState::waitingForMirror(), std::nullopt);
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::mirrorRequired();
        }
        notifyChanged();
        refreshResults(std::nullopt, true);
        refreshLogs(std::nullopt, true);
        {
            Lock lock(mutex_);
            activePipeline_.reset();
            activeMetrics_.reset();
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
        }
        notifyChanged();
        ensureAutomaticMirrorReconnect();
        return;
    }
    if (error) {
        std::optional<Uuid> runID;
        {
            Lock lock(mutex_);
            runID = currentRunID_;
        }
        if (runID) {
            try {
                ports_.repository->markRunDisplayState(*runID, CollectionRunDisplayState::failed);
            } catch (...) {
            }
        }
        const auto description = plainDescription(error);
        const auto remedy = operatorRemedy(error);
        {
            Lock lock(mutex_);
            published_.banner =
                CollectorBanner::failure("采集失败：" + operatorText(description) + (remedy ? "。" + *remedy : ""));
            // Cleared before the failed state is shown, so that no screen shows both.
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
        }
        notifyChanged();
        transitionState(CollectionState::failed(description), std::nullopt);
        refreshResults(std::nullopt, true);
        refreshLogs(std::nullopt, true);
        {
            Lock lock(mutex_);
            lockedCollectionStrategy_.reset();
            // The engine has stopped: its last figures would still read as a scan going on.
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
        }
        notifyChanged();
        return;
    }
    publishPipelineState(engine, g, true);
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
    }
    refreshResults(std::nullopt, true);
    refreshLogs(std::nullopt, true);
    std::optional<Uuid> runID;
    CollectionState state;
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
        runID = currentRunID_;
        state = published_.state;
    }
    using K = CollectionState::Kind;
    if (isKind(state, K::completed)) {
        if (!runID) return;
        stopCollectionWatchdog();
        try {
            ports_.repository->markRunTerminal(*runID, CollectionRunTerminalState::completed);
        } catch (...) {
        }
        removeRawFramesOfRunsThatCannotContinue(runID);
        {
            Lock lock(mutex_);
            lockedCollectionStrategy_.reset();
            // The engine has finished: its last figures would still read as a scan going on.
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
        }
        notifyChanged();
        return;
    }
    if (isKind(state, K::failed) || isKind(state, K::waitingForMirror)) return;
    // The engine returned although it was neither finished, failed nor waiting for the
    // mirror: nothing drives it any more, so the dashboard must not offer pause or resume
    // on it. The run stays unfinished and can be continued with Start.
    // An engine that gave up waiting for the operator (the turbo engine after a failed
    // rescan) must not look like a plain stop: the operator is told to check the page.
    const auto reason = engine->pauseReason();
    const bool needsOperator = reason && reason->kind == PipelinePauseReason::Kind::humanInput;
    // Cards the engine gave up in manual mode: the operator is told which category holds them.
    const bool cardsGivenUp = reason && reason->kind == PipelinePauseReason::Kind::productParseFailure;
    const std::string givenUpCategory = cardsGivenUp ? text::trimmed(engine->currentCategory().value_or("")) : "";
    stopCollectionWatchdog();
    transitionState(CollectionState::idle(), std::nullopt, g);
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
        activePipeline_.reset();
        activeMetrics_.reset();
        lockedCollectionStrategy_.reset();
        if (needsOperator)
            published_.banner = CollectorBanner::humanActionRequired(kHumanInputBannerText);
        else if (cardsGivenUp)
            published_.banner = CollectorBanner::humanActionRequired(
                (givenUpCategory.empty() ? std::string() : "分类「" + givenUpCategory + "」") +
                "有商品卡片多次识别失败，已记为问题商品，请核对后点击开始继续");
        else
            published_.banner.reset();
        published_.turboProgress.reset();
        published_.turboDiagnostics.reset();
    }
    notifyChanged();
}

// ---- run control ---------------------------------------------------------------------

void AppViewModel::doPause() {
    std::shared_ptr<CollectionPipelineRunning> engine;
    uint64_t g;
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::running) || !activePipeline_) return;
        engine = activePipeline_;
        g = generation_;
    }
    engine->pause();
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
    }
    publishPipelineState(engine, g, true);
}

void AppViewModel::doResume() {
    std::shared_ptr<CollectionPipelineRunning> engine;
    uint64_t g;
    bool prepareAgain = false;
    {
        Lock lock(mutex_);
        using K = CollectionState::Kind;
        if (!isKind(published_.state, K::paused) && !isKind(published_.state, K::waitingForUser)) return;
        if (!runTask_) {
            // No engine runs (a preparation stopped for the operator, or an old engine that
            // has already returned): "继续" prepares the run again instead.
            if (operationTask_ || published_.pendingStoreRunConflict || published_.historyContinuingRunID) return;
            prepareAgain = true;
        } else {
            if (!activePipeline_) return;
            engine = activePipeline_;
            g = generation_;
        }
    }
    if (prepareAgain) {
        startPreparationOperation();
        return;
    }
    engine->resume();
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
    }
    const auto reason = engine->pauseReason();
    if (engine->state().is(CollectionState::Kind::paused) && reason &&
        reason->kind == PipelinePauseReason::Kind::humanInput) {
        // An engine that does not leave the operator's takeover by itself (the turbo engine,
        // whose list position the operator may have changed): it is ended with the run kept
        // unfinished, and the run is prepared again from its checkpoint, as a start would.
        stopRun(false);
        doStart();
        return;
    }
    publishPipelineState(engine, g, true);
}

void AppViewModel::publishPipelineState(const std::shared_ptr<CollectionPipelineRunning>& engine, uint64_t g,
                                        bool force) {
    const CollectionState s = engine->state();
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
    }
    if (auto category = engine->currentCategory(); category && !text::trimmed(*category).empty()) {
        {
            Lock lock(mutex_);
            published_.currentCategory = *category;
        }
        notifyChanged();
    }
    const auto reason = engine->pauseReason();
    const auto notice = s.is(CollectionState::Kind::running) ? engine->runningNotice() : std::nullopt;
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
    }
    transitionState(s, std::nullopt, g);

    using K = CollectionState::Kind;
    using R = PipelinePauseReason::Kind;
    bool reconnect = false;
    {
        Lock lock(mutex_);
        // A stop or a newer run during the transition keeps what it published.
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
        auto clearWhenForced = [&] {
            if (force) published_.banner.reset();
        };
        switch (s.kind) {
        case K::running:
            // A running engine's figures tell what it does, unless it says otherwise.
            if (notice) published_.banner = CollectorBanner::message(*notice);
            else published_.banner.reset();
            break;
        case K::idle:
        case K::preparing:
        case K::calibrating: clearWhenForced(); break;
        case K::paused:
            if (reason && reason->kind == R::unknownPage)
                published_.banner = CollectorBanner::humanActionRequired("当前页面无法识别，请确认仍在目标商品列表后继续");
            else if (reason && reason->kind == R::userPaused)
                published_.banner = CollectorBanner::message("采集已暂停");
            else if (reason && reason->kind == R::productParseFailure)
                published_.banner = CollectorBanner::humanActionRequired("部分商品识别失败，请保持当前页面并点击继续重试");
            else if (reason && reason->kind == R::humanInput)
                // The turbo engine's takeover: the same question as the standard engine's.
                published_.banner = CollectorBanner::humanActionRequired(kHumanInputBannerText);
            else
                clearWhenForced();
            break;
        case K::waitingForMirror:
            published_.mirrorStatus = MirrorStatus::disconnected();
            published_.banner = CollectorBanner::mirrorRequired();
            reconnect = true;
            break;
        case K::waitingForUser:
            if (reason && reason->kind == R::humanInput)
                published_.banner = CollectorBanner::humanActionRequired(kHumanInputBannerText);
            else if (reason && (reason->kind == R::categoryConfirmation || reason->kind == R::categoryRecoveryRequired))
                published_.banner = CollectorBanner::humanActionRequired("无法确认当前分类，请手动确认页面后继续");
            else if (reason && reason->kind == R::risk)
                published_.banner =
                    CollectorBanner::humanActionRequired("检测到风险页（" + reason->riskReason + "），请在手机镜像中处理后继续");
            else
                clearWhenForced();
            break;
        case K::completed: {
            // Categories the walk saw and left out are named in the log; the banner counts them.
            const size_t leftOut = activeLeftOutCategoryCount_ ? activeLeftOutCategoryCount_() : 0;
            published_.banner = CollectorBanner::message(
                leftOut > 0 ? "采集完成，有 " + std::to_string(leftOut) + " 个分类未采集（见日志），可以导出 Excel"
                            : "采集完成，可以导出 Excel");
            break;
        }
        case K::failed: published_.banner = CollectorBanner::failure(operatorText(s.message)); break;
        }
    }
    notifyChanged();
    if (reconnect) ensureAutomaticMirrorReconnect();
}

void AppViewModel::transitionState(const CollectionState& s, std::optional<double> at, std::optional<uint64_t> guard) {
    const double t = at ? *at : now();
    uint64_t g;
    std::optional<Uuid> runID;
    std::shared_ptr<CollectionPipelineRunning> engine;
    CollectionState captured;
    {
        Lock lock(mutex_);
        if (guard && generation_ != *guard) return;
        published_.state = s;
        if (!currentRunID_) {
            lock.unlock();
            notifyChanged();
            return;
        }
        g = generation_;
        runID = currentRunID_;
        engine = activePipeline_;
        captured = published_.state;
    }
    notifyChanged();
    const bool collecting = isKind(captured, CollectionState::Kind::running) && engine && engine->countsAsActiveCollectionTime();
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, captured)) return;
        activeCollectionTimer_.transition(collecting, t);
    }
    refreshActiveCollectionDuration(t, !isKind(s, CollectionState::Kind::running));
}

void AppViewModel::stopRun(bool markUserStopped) {
    std::shared_ptr<Task> operation, run, observer;
    std::shared_ptr<CollectionPipelineRunning> engine;
    std::optional<Uuid> toMark;
    {
        Lock lock(mutex_);
        ++generation_;
        operation = operationTask_;
        run = runTask_;
        observer = observerTask_;
        engine = activePipeline_;
        if (activeRunIDBeingPrepared_) toMark = activeRunIDBeingPrepared_;
        else if (engine) toMark = currentRunID_;
        for (auto* t : {&operationTask_, &runTask_, &observerTask_, &mirrorReconnectTask_}) {
            if (*t) (*t)->cancel();
        }
        stopCollectionWatchdogLocked();
    }
    if (engine) engine->cancel();
    for (auto& t : {operation, run, observer}) {
        if (t) {
            while (!t->waitFor(3600)) {
            }
        }
    }
    {
        Lock lock(mutex_);
        if (operationTask_ == operation) retire(operationTask_);
        if (runTask_ == run) retire(runTask_);
        if (observerTask_ == observer) retire(observerTask_);
        retire(mirrorReconnectTask_);
        activePipeline_.reset();
        published_.turboProgress.reset();
        published_.turboDiagnostics.reset();
        lockedCollectionStrategy_.reset();
        activeMetrics_.reset();
        activeRunIDBeingPrepared_.reset();
    }
    notifyChanged();
    std::optional<size_t> kept;
    if (markUserStopped && toMark) {
        try {
            ports_.repository->markRunTerminal(*toMark, CollectionRunTerminalState::userStopped);
        } catch (...) {
        }
        removeRawFramesOfRunsThatCannotContinue(toMark);
        try {
            kept = ports_.repository->exportRows(*toMark).size();
        } catch (...) {
        }
    }
    transitionState(CollectionState::idle(), std::nullopt);
    {
        Lock lock(mutex_);
        published_.stats.cpuPercent = 0;  // as at a run's own end
        published_.banner.reset();
        // The operator ended a run: say what became of it, as the history would.
        if (kept) {
            published_.banner = CollectorBanner::message(
                *kept > 0 ? "已结束采集，已保存的 " + std::to_string(*kept) + " 条商品仍可导出 Excel"
                          : "已结束采集，本次没有保存商品");
        }
        published_.currentCategory = "—";
        published_.recentLogEntries.clear();
    }
    notifyChanged();
}

void AppViewModel::doShutdown() {
    {
        Lock lock(mutex_);
        if (!operationTask_ && !runTask_ && !activePipeline_) return;
    }
    stopRun(false);
}

}  // namespace zintaro
