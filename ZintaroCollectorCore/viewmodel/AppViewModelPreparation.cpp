// Starting a run: the launch-time resume, the start command, and the preparation that
// turns a start into a launched engine or into the state its failure asks for.
#include <cmath>

#include "preparation/ProductionCompositionError.hpp"
#include "support/Text.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }
}  // namespace

void AppViewModel::doLaunch() {
    doRefreshStatus();
    {
        Lock lock(mutex_);
        if (published_.interactionMode != CollectionInteractionMode::automatic ||
            !isKind(published_.state, CollectionState::Kind::idle))
            return;
    }
    std::optional<ResumableRun> resumable;
    try {
        ports_.repository->migrate();
        resumable = ports_.repository->latestResumableRun();
        // Frames left by runs ended before this start (stopped, replaced, finished).
        removeRawFramesOfRunsThatCannotContinue();
    } catch (...) {
        const auto text = operatorDescription(std::current_exception());
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("自动恢复未完成任务失败：" + text);
        }
        notifyChanged();
        return;
    }
    if (resumable) doStart();
}

void AppViewModel::doStart() {
    {
        Lock lock(mutex_);
        runEndRecorded_.wait(lock, [&] { return !runEnding_; });
        using K = CollectionState::Kind;
        const auto k = published_.state.kind;
        if (published_.historyContinuingRunID || runTask_ || operationTask_) return;
        if (k != K::idle && k != K::completed && k != K::failed) return;
        if (!currentRunID_) currentRunID_ = Uuid::random();
        published_.recentLogEntries.clear();
        activeRunIDBeingPrepared_.reset();
    }
    notifyChanged();
    startPreparationOperation();
}

void AppViewModel::startPreparationOperation() {
    uint64_t g;
    std::shared_ptr<Task> task;
    {
        Lock lock(mutex_);
        if (tearingDown_ || published_.historyContinuingRunID || operationTask_ || runTask_) return;
        g = ++generation_;
        lockedCollectionStrategy_ = published_.collectionSpeed == CollectionSpeed::turbo
                                        ? CollectionPipelineStrategy::deferredVisual
                                        : CollectionPipelineStrategy::live;
        task = makeTask([this, g] { prepareAndLaunch(g); });
        operationTask_ = task;
    }
    while (!task->waitFor(3600)) {
    }
    {
        Lock lock(mutex_);
        if (generation_ != g) return;
        if (operationTask_ == task) retire(operationTask_);
        using K = CollectionState::Kind;
        if (isKind(published_.state, K::idle) || isKind(published_.state, K::failed)) lockedCollectionStrategy_.reset();
    }
}

void AppViewModel::prepareAndLaunch(uint64_t g) {
    std::shared_ptr<CollectionPipelineRunning> built;
    try {
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::preparing();
            published_.banner.reset();
        }
        notifyChanged();
        const auto permissions = ports_.permissions->permissionSnapshot();
        bool granted;
        {
            Lock lock(mutex_);
            published_.permissions = permissions;
            granted = permissions.screenRecordingGranted && permissions.accessibilityGranted;
            if (!granted) {
                published_.banner = CollectorBanner::permissionRequired(permissions.screenRecordingGranted
                                                                            ? PermissionRequirement::accessibility
                                                                            : PermissionRequirement::screenRecording);
            }
        }
        notifyChanged();
        if (!granted) return;

        const auto window = ports_.permissions->discoverIPhoneMirroringWindow();
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            if (!window) {
                currentWindow_.reset();
                published_.mirrorStatus = MirrorStatus::disconnected();
                published_.state = CollectionState::waitingForMirror();
                published_.banner = CollectorBanner::mirrorRequired();
            } else {
                currentWindow_ = window;
                published_.mirrorStatus = MirrorStatus::connected(window->title);
            }
        }
        notifyChanged();
        if (!window) {
            ensureAutomaticMirrorReconnect();
            return;
        }

        const auto calibration = ports_.calibration->load();
        if (!calibration) {
            {
                Lock lock(mutex_);
                stateBeforeCalibration_ = CollectionState::preparing();
            }
            performCalibration(g, window);
            return;
        }
        ports_.calibration->validate(*calibration);

        ports_.repository->migrate();
        std::optional<ResumableRun> pending;
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            pending = pendingHistoryResumableRun_;
        }
        std::optional<ResumableRun> resumable;
        if (pending) {
            resumable = ports_.repository->resumableRun(pending->runID);
            {
                Lock lock(mutex_);
                if (!currentLocked(g)) return;
            }
            if (!resumable) throw HistoryContinuationError();
        } else {
            resumable = ports_.repository->latestResumableRun();
        }

        if (resumable) {
            if (auto* preflight = dynamic_cast<CurrentStorePreflighting*>(ports_.runBuilder.get())) {
                announcePreparation(g, std::nullopt, "正在核对当前门店，请保持商品列表可见");
                const auto name = preflight->recognizeCurrentStoreName(*window, *calibration);
                if (name && !storeNamesMatch(*name, resumable->storeName)) {
                    const auto rows = ports_.repository->exportRows(resumable->runID);
                    {
                        Lock lock(mutex_);
                        // A stop during the pre-flight wins over the conflict.
                        if (!currentLocked(g)) return;
                        published_.pendingStoreRunConflict =
                            StoreRunConflict{*resumable, *name, static_cast<int>(rows.size())};
                        currentRunID_ = resumable->runID;
                        published_.storeName = resumable->storeName;
                        published_.currentCategory = resumable->checkpoint.category;
                        published_.state = CollectionState::waitingForUser();
                        published_.banner.reset();  // the sheet asks now, not the check before it
                    }
                    notifyChanged();
                    return;
                }
            }
        }

        CollectionSpeed speed;
        {
            Lock lock(mutex_);
            speed = published_.collectionSpeed;
        }
        std::optional<CollectorRun> run;
        Uuid runID;
        bool resumed = false;
        if (resumable) {
            auto* speedAware = dynamic_cast<CollectionSpeedAwareRunResuming*>(ports_.runBuilder.get());
            auto* plain = dynamic_cast<CollectorRunResuming*>(ports_.runBuilder.get());
            if (speedAware || plain) {
                if (!speedAware && speed == CollectionSpeed::turbo) throw CollectionPipelineRoutingError();
                runID = resumable->runID;
                bool activateFirst;
                {
                    Lock lock(mutex_);
                    if (currentRunID_ != runID) clearShownRunLocked();
                    currentRunID_ = runID;
                    activeRunIDBeingPrepared_ = runID;
                    activateFirst = pendingHistoryResumableRun_ && pendingHistoryResumableRun_->runID == runID;
                }
                startCollectionWatchdog(runID);
                if (activateFirst) ports_.repository->activateRun(runID);
                announcePreparation(g, runID, "正在恢复未完成的任务：定位上次的分类和商品，请保持商品列表可见");
                run = speedAware ? speedAware->resume(*window, *calibration, *resumable, speed)
                                 : plain->resume(*window, *calibration, *resumable);
                resumed = true;
            }
        }
        if (!resumed) {
            // An attempt that ended (a recognition time-out, a lost mirror) before its first save
            // has nothing to resume from; the new start continues that run.
            const auto unsaved = pending ? std::nullopt : ports_.repository->unsavedActiveRun();
            runID = unsaved.value_or(Uuid::random());
            announcePreparation(g, runID, "正在识别门店和分类，请保持商品列表可见");
            if (auto* speedAware = dynamic_cast<CollectionSpeedAwareRunBuilding*>(ports_.runBuilder.get())) {
                run = speedAware->build(*window, *calibration, runID, speed);
            } else if (speed != CollectionSpeed::turbo) {
                run = ports_.runBuilder->build(*window, *calibration, runID);
            } else {
                throw CollectionPipelineRoutingError();
            }
        }
        built = run->pipeline;
        bool stale;
        {
            Lock lock(mutex_);
            imagesRoot_ = runFolder(runID);
            currentRunID_ = runID;
            stale = !currentLocked(g);
        }
        if (stale) {
            if (built) built->cancel();
            return;
        }
        ports_.repository->updateRunMetadata(runID, run->storeName);
        if (!resumed) {
            {
                Lock lock(mutex_);
                activeRunIDBeingPrepared_ = runID;
            }
            try {
                ports_.repository->activateRun(runID);
                // The run it replaces as the active one may no longer be continued.
                removeRawFramesOfRunsThatCannotContinue();
            } catch (...) {
                auto error = std::current_exception();
                try {
                    ports_.repository->markRunTerminal(runID, CollectionRunTerminalState::userStopped);
                } catch (...) {
                }
                {
                    Lock lock(mutex_);
                    if (activeRunIDBeingPrepared_ == runID) activeRunIDBeingPrepared_.reset();
                }
                std::rethrow_exception(error);
            }
        }
        launchRun(*run, runID, *window, g);
    } catch (...) {
        auto error = std::current_exception();
        if (built) built->cancel();
        handlePreparationFailure(error, g);
    }
}

void AppViewModel::handlePreparationFailure(std::exception_ptr error, uint64_t g) {
    if (isCancellation(error)) return;
    bool isHistory = false;
    try {
        std::rethrow_exception(error);
    } catch (const HistoryContinuationError&) {
        isHistory = true;
    } catch (...) {
    }
    if (isHistory) {
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::idle();
            published_.banner = CollectorBanner::message("该任务已不可继续采集，请刷新采集记录");
        }
        notifyChanged();
        doRefreshCollectionHistory(std::nullopt);
        return;
    }
    const bool mirrorLoss = shouldRetryMirror(error);
    std::optional<ProductionCompositionError::Case> composition;
    try {
        std::rethrow_exception(error);
    } catch (const ProductionCompositionError& e) {
        composition = e.kind();
    } catch (...) {
    }
    const std::string description = plainDescription(error);
    enum class After { nothing, reconnect, logs } after = After::nothing;
    {
        Lock lock(mutex_);
        if (!currentLocked(g)) return;
        using C = ProductionCompositionError::Case;
        if (mirrorLoss) {
            currentWindow_.reset();
            published_.mirrorStatus = MirrorStatus::disconnected();
            published_.state = CollectionState::waitingForMirror();
            published_.banner = CollectorBanner::mirrorRequired();
            after = After::reconnect;
        } else if (composition == C::storeNameUnrecognized) {
            published_.state = CollectionState::failed("未能识别门店商品页");
            published_.banner = CollectorBanner::failure("未能识别到店铺信息，请确认当前页面后重试。");
        } else if (composition == C::currentCategoryUnconfirmed) {
            if (published_.interactionMode == CollectionInteractionMode::manual) {
                published_.state = CollectionState::waitingForUser();
                published_.banner = CollectorBanner::humanActionRequired("无法确认当前分类，请检查商品列表和分类栏后继续");
            } else {
                published_.state = CollectionState::waitingForMirror();
                published_.banner = CollectorBanner::message("无法确认当前分类，正在重新连接镜像并重试");
                after = After::reconnect;
            }
        } else if (composition == C::freshFrameTimedOut) {
            published_.state = CollectionState::failed("页面恢复超时");
            published_.banner = CollectorBanner::failure("镜像连接正常，但页面恢复超时。请保持当前商品列表可见后重试。");
            after = After::logs;
        } else {
            published_.state = CollectionState::failed(description);
            published_.banner = CollectorBanner::failure("准备采集失败：" + operatorText(description));
            after = After::logs;
        }
        // A preparation that failed outright has nothing for the watchdog to relaunch into:
        // a relaunch would only fail the same way again.
        if (isKind(published_.state, CollectionState::Kind::failed)) stopCollectionWatchdogLocked();
    }
    notifyChanged();
    if (after == After::reconnect) ensureAutomaticMirrorReconnect();
    if (after == After::logs) refreshLogs(std::nullopt, true);
}

void AppViewModel::announcePreparation(uint64_t g, const std::optional<Uuid>& runID, const std::string& text) {
    {
        Lock lock(mutex_);
        if (!currentLocked(g)) return;
        if (runID && currentRunID_ != runID) clearShownRunLocked();
        published_.banner = CollectorBanner::message(text);
    }
    notifyChanged();
}

void AppViewModel::clearShownRunLocked() {
    published_.stats = CollectorStats();
    published_.recentProducts.clear();
    published_.recentProductSections.clear();
    published_.recentLogEntries.clear();
    published_.storeName = "当前门店";
    published_.currentCategory = "—";
    published_.activeCollectionDuration = 0;
    published_.turboProgress.reset();
    published_.turboDiagnostics.reset();
    activeCollectionTimer_ = ActiveCollectionTimer();
}

}  // namespace zintaro
