// Conflicts, settings, permissions, the watchdog and the mirror reconnection.
#include <cmath>
#include <system_error>

#include "support/Text.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }
}  // namespace

OperationHandle AppViewModel::retryMirror() { return spawn([this] { doRetryMirror(); }); }
OperationHandle AppViewModel::resolveStoreRunConflict(StoreRunConflictDecision decision) {
    return spawn([this, decision] { doResolveStoreRunConflict(decision); });
}
OperationHandle AppViewModel::retryPreviousStore() { return spawn([this] { doRetryPreviousStore(); }); }
OperationHandle AppViewModel::setInteractionMode(CollectionInteractionMode mode) {
    return spawn([this, mode] { doSetInteractionMode(mode); });
}
OperationHandle AppViewModel::setCollectionSpeed(CollectionSpeed speed) {
    return spawn([this, speed] { doSetCollectionSpeed(speed); });
}
OperationHandle AppViewModel::requestPermission(PermissionRequirement requirement) {
    return spawn([this, requirement] { doRequestPermission(requirement); });
}
OperationHandle AppViewModel::beginCalibration() { return spawn([this] { doBeginCalibration(); }); }
OperationHandle AppViewModel::saveCalibration(bool continuePreparation) {
    return spawn([this, continuePreparation] { doSaveCalibration(continuePreparation); });
}
OperationHandle AppViewModel::evaluateCollectionWatchdog(int productCount, double at) {
    return spawn([this, productCount, at] { doEvaluateCollectionWatchdog(productCount, at); });
}
OperationHandle AppViewModel::refreshCollectionHistory(std::optional<std::string> storeQuery) {
    return spawn([this, storeQuery] { doRefreshCollectionHistory(storeQuery); });
}
OperationHandle AppViewModel::prepareHistoryRunContinuation(const CollectionRunHistoryItem& item,
                                                            std::optional<std::string> storeQuery,
                                                            std::shared_ptr<bool> loaded) {
    return spawn([this, item, storeQuery, loaded] {
        const bool answer = doPrepareHistoryRunContinuation(item, storeQuery);
        if (loaded) *loaded = answer;
    });
}
OperationHandle AppViewModel::exportHistoryRun(const CollectionRunHistoryItem& item, const std::filesystem::path& destination) {
    return spawn([this, item, destination] { doExportHistoryRun(item, destination); });
}
OperationHandle AppViewModel::deleteHistoryRun(const CollectionRunHistoryItem& item, std::optional<std::string> storeQuery) {
    return spawn([this, item, storeQuery] { doDeleteHistoryRun(item, storeQuery); });
}

// ---- store-run conflicts and mirror retry -------------------------------------------

void AppViewModel::releaseLockAfterFailureLocked() {
    if (!operationTask_ && !runTask_ && !activePipeline_) lockedCollectionStrategy_.reset();
}

void AppViewModel::doResolveStoreRunConflict(StoreRunConflictDecision decision) {
    StoreRunConflict conflict;
    {
        Lock lock(mutex_);
        if (published_.historyContinuingRunID || !published_.pendingStoreRunConflict) return;
        conflict = *published_.pendingStoreRunConflict;
        published_.pendingStoreRunConflict.reset();
    }
    notifyChanged();
    const auto& old = conflict.resumable;
    if (decision == StoreRunConflictDecision::continuePrevious) {
        try {
            ports_.repository->reactivateRun(old.runID);
        } catch (...) {
            const auto description = plainDescription(std::current_exception());
            {
                Lock lock(mutex_);
                published_.state = CollectionState::failed(description);
                published_.banner = CollectorBanner::failure("恢复旧任务失败：" + operatorText(description));
                releaseLockAfterFailureLocked();
            }
            notifyChanged();
            return;
        }
        {
            Lock lock(mutex_);
            currentRunID_ = old.runID;
            activeRunIDBeingPrepared_ = old.runID;
            imagesRoot_ = runFolder(old.runID);
            published_.storeName = old.storeName;
            published_.currentCategory = old.checkpoint.category;
        }
        notifyChanged();
        loadActiveCollectionDuration(std::nullopt);
        refreshResults(std::nullopt, true);
        if (storeNamesMatch(conflict.currentStoreName, old.storeName)) {
            {
                Lock lock(mutex_);
                published_.state = CollectionState::idle();
                published_.banner = CollectorBanner::message("正在恢复旧任务：定位上次商品");
            }
            notifyChanged();
            startPreparationOperation();
        } else {
            {
                Lock lock(mutex_);
                published_.state = CollectionState::failed("请返回旧门店后重新检测");
                published_.banner = CollectorBanner::returnToStoreRequired(old.storeName);
                releaseLockAfterFailureLocked();
            }
            notifyChanged();
        }
        return;
    }
    try {
        ports_.repository->abandonResumableRun(old.runID);
    } catch (...) {
        const auto description = plainDescription(std::current_exception());
        {
            Lock lock(mutex_);
            published_.state = CollectionState::failed(description);
            published_.banner = CollectorBanner::failure("无法开始新门店任务：" + operatorText(description));
            releaseLockAfterFailureLocked();
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        if (pendingHistoryResumableRun_ && pendingHistoryResumableRun_->runID == old.runID) {
            pendingHistoryResumableRun_.reset();
            published_.preparedHistoryRunID.reset();
        }
        currentRunID_.reset();
        published_.state = CollectionState::idle();
        published_.banner.reset();
    }
    notifyChanged();
    doStart();
}

void AppViewModel::cancelStoreRunConflict() {
    {
        Lock lock(mutex_);
        published_.pendingStoreRunConflict.reset();
        currentRunID_.reset();
        lockedCollectionStrategy_.reset();
        published_.state = CollectionState::idle();
        published_.banner.reset();
    }
    notifyChanged();
}

void AppViewModel::doRetryPreviousStore() {
    {
        Lock lock(mutex_);
        if (!published_.banner || published_.banner->kind != CollectorBanner::Kind::returnToStoreRequired) return;
        published_.state = CollectionState::idle();
        published_.banner.reset();
    }
    notifyChanged();
    doStart();
}

void AppViewModel::doRetryMirror() {
    {
        Lock lock(mutex_);
        if (published_.historyContinuingRunID) return;
        if (!isKind(published_.state, CollectionState::Kind::waitingForMirror) || operationTask_ || runTask_) return;
    }
    startPreparationOperation();
}

// ---- settings and permissions ---------------------------------------------------------

void AppViewModel::doSetInteractionMode(CollectionInteractionMode mode) {
    std::shared_ptr<CollectionPipelineRunning> engine;
    {
        Lock lock(mutex_);
        if (mode == published_.interactionMode) return;
        published_.interactionMode = mode;
        if (mode == CollectionInteractionMode::manual) {
            if (mirrorReconnectTask_) mirrorReconnectTask_->cancel();
            retire(mirrorReconnectTask_);
            stopCollectionWatchdogLocked();
        }
        engine = activePipeline_;
    }
    notifyChanged();
    ports_.interactionModeStore->save(mode);
    if (auto* configurable = dynamic_cast<InteractionModeConfiguring*>(engine.get())) configurable->setInteractionMode(mode);
    std::optional<Uuid> runID;
    {
        Lock lock(mutex_);
        using K = CollectionState::Kind;
        if (mode != CollectionInteractionMode::automatic || !currentRunID_ || isKind(published_.state, K::idle) ||
            isKind(published_.state, K::completed))
            return;
        runID = currentRunID_;
    }
    startCollectionWatchdog(*runID);
    ensureAutomaticMirrorReconnect();
}

void AppViewModel::doSetCollectionSpeed(CollectionSpeed speed) {
    std::shared_ptr<CollectionPipelineRunning> engine;
    bool configure = false;
    {
        Lock lock(mutex_);
        if (speed == published_.collectionSpeed) return;
        if (lockedCollectionStrategy_ == CollectionPipelineStrategy::deferredVisual) return;
        if (lockedCollectionStrategy_ == CollectionPipelineStrategy::live && speed == CollectionSpeed::turbo) return;
        published_.collectionSpeed = speed;
        configure = lockedCollectionStrategy_ == CollectionPipelineStrategy::live;
        engine = activePipeline_;
    }
    notifyChanged();
    ports_.collectionSpeedStore->save(speed);
    if (!configure) return;
    if (auto* configurable = dynamic_cast<CollectionSpeedConfiguring*>(engine.get())) configurable->setCollectionSpeed(speed);
}

void AppViewModel::setPrimaryCategorySkipRecommended(bool on) {
    auto policy = snapshot().primaryCategoryFilterPolicy;
    policy.skipRecommended = on;
    setPrimaryCategoryFilterPolicy(policy);
}
void AppViewModel::setPrimaryCategorySkipShenjia(bool on) {
    auto policy = snapshot().primaryCategoryFilterPolicy;
    policy.skipShenjia = on;
    setPrimaryCategoryFilterPolicy(policy);
}
void AppViewModel::setPrimaryCategorySkipActivity(bool on) {
    auto policy = snapshot().primaryCategoryFilterPolicy;
    policy.skipActivity = on;
    setPrimaryCategoryFilterPolicy(policy);
}
void AppViewModel::setPrimaryCategorySkipPresale(bool on) {
    auto policy = snapshot().primaryCategoryFilterPolicy;
    policy.skipPresale = on;
    setPrimaryCategoryFilterPolicy(policy);
}

void AppViewModel::setPrimaryCategoryFilterPolicy(const PrimaryCategoryFilterPolicy& policy) {
    {
        Lock lock(mutex_);
        if (policy == published_.primaryCategoryFilterPolicy) return;
        published_.primaryCategoryFilterPolicy = policy;
    }
    notifyChanged();
    ports_.primaryCategoryFilterStore->save(policy);
}

void AppViewModel::doRequestPermission(PermissionRequirement requirement) {
    if (requirement == PermissionRequirement::screenRecording) ports_.permissions->requestScreenRecordingPermission();
    else ports_.permissions->requestAccessibilityPermission();
    const auto permissions = ports_.permissions->permissionSnapshot();
    bool prepare = false, throughTransition = false;
    const auto missing =
        permissions.screenRecordingGranted ? PermissionRequirement::accessibility : PermissionRequirement::screenRecording;
    {
        Lock lock(mutex_);
        published_.permissions = permissions;
        if (permissions.screenRecordingGranted && permissions.accessibilityGranted) {
            published_.banner.reset();
            using K = CollectionState::Kind;
            prepare = (isKind(published_.state, K::preparing) || isKind(published_.state, K::waitingForMirror)) &&
                      !runTask_ && !operationTask_;
        } else {
            published_.banner = CollectorBanner::permissionRequired(missing);
            // With a run going, the state change must close the active-time stretch too.
            if (currentRunID_) throughTransition = true;
            else published_.state = CollectionState::preparing();
        }
    }
    notifyChanged();
    if (throughTransition) transitionState(CollectionState::preparing(), std::nullopt);
    if (prepare) startPreparationOperation();
}

// ---- collection watchdog ---------------------------------------------------------------

void AppViewModel::startCollectionWatchdog(const Uuid& runID) {
    Lock lock(mutex_);
    if (tearingDown_ || published_.interactionMode == CollectionInteractionMode::manual || watchdogTask_) return;
    watchdogProductCount_.reset();
    watchdogLastProductAt_.reset();
    watchdogRestartRequested_ = false;
    const uint64_t token = ++tokenCounter_;
    watchdogToken_ = token;
    auto repository = ports_.repository;
    auto pollSleep = ports_.watchdogPollSleep;
    watchdogTask_ = makeTask([this, runID, repository, pollSleep, token] {
        for (;;) {
            if (Task::isCancelled()) break;
            {
                Lock inner(mutex_);
                if (currentRunID_ != runID || isKind(published_.state, CollectionState::Kind::completed)) break;
            }
            std::optional<int> count;
            try {
                // A turbo run's cards stored ahead of their commit count too: a category of
                // hundreds of products commits nothing until its end, which can take longer
                // than the stall limit, and a relaunch would start its scan over.
                count = static_cast<int>(repository->exportRows(runID).size() +
                                         repository->pendingTurboCardCount(runID));
            } catch (const CancellationError&) {
                break;
            } catch (...) {
            }
            if (count) doEvaluateCollectionWatchdog(*count, now());
            try {
                pollSleep();
            } catch (...) {
                break;
            }
        }
        // Clear the finished handle so the next run gets a watchdog of its own.
        Lock inner(mutex_);
        if (watchdogToken_ == token && watchdogTask_) retire(watchdogTask_);
    });
}

void AppViewModel::stopCollectionWatchdogLocked() {
    if (watchdogTask_) watchdogTask_->cancel();
    retire(watchdogTask_);
    watchdogToken_ = 0;
    watchdogProductCount_.reset();
    watchdogLastProductAt_.reset();
    watchdogRestartRequested_ = false;
}

void AppViewModel::stopCollectionWatchdog() {
    Lock lock(mutex_);
    stopCollectionWatchdogLocked();
}

void AppViewModel::doEvaluateCollectionWatchdog(int n, double at) {
    bool restart = false;
    {
        Lock lock(mutex_);
        using K = CollectionState::Kind;
        const bool idleOrDone = isKind(published_.state, K::completed) || isKind(published_.state, K::idle);
        if (published_.interactionMode == CollectionInteractionMode::manual || !currentRunID_ || idleOrDone ||
            watchdogRestartRequested_) {
            if (idleOrDone) {
                watchdogProductCount_.reset();
                watchdogLastProductAt_.reset();
                watchdogRestartRequested_ = false;
            }
            return;
        }
        if (!watchdogProductCount_ || *watchdogProductCount_ < n) {
            watchdogProductCount_ = n;
            watchdogLastProductAt_ = at;
            return;
        }
        if (watchdogLastProductAt_ && at - *watchdogLastProductAt_ >= ports_.watchdogTimeout) {
            watchdogRestartRequested_ = true;
            published_.banner = CollectorBanner::message("连续 10 分钟未采集到新商品，守护程序正在重启并续采");
            restart = true;
        }
    }
    if (!restart) return;
    notifyChanged();
    ports_.watchdogRestart();
}

// ---- mirror reconnection -------------------------------------------------------------

void AppViewModel::ensureAutomaticMirrorReconnect() {
    Lock lock(mutex_);
    if (tearingDown_ || published_.interactionMode != CollectionInteractionMode::automatic || !currentRunID_ ||
        !isKind(published_.state, CollectionState::Kind::waitingForMirror) || mirrorReconnectTask_)
        return;
    const uint64_t token = ++tokenCounter_;
    mirrorReconnectToken_ = token;
    mirrorReconnectTask_ = makeTask([this, token] { mirrorReconnectLoop(token); });
}

void AppViewModel::mirrorReconnectLoop(uint64_t token) {
    auto shouldRun = [this] {
        Lock lock(mutex_);
        return !Task::isCancelled() && published_.interactionMode == CollectionInteractionMode::automatic &&
               currentRunID_ && isKind(published_.state, CollectionState::Kind::waitingForMirror);
    };
    int attempts = 0;
    try {
        while (shouldRun()) {
            ports_.mirrorConnection->openAndConnect();
            ports_.clock->sleep(0.9);
            Task::checkCancellation();
            ports_.mirrorConnection->activateZintaroZurida();
            try {
                ports_.clock->sleep(0.45);
            } catch (const CancellationError&) {
            }
            Task::checkCancellation();
            bool prepare;
            {
                Lock lock(mutex_);
                prepare = isKind(published_.state, CollectionState::Kind::waitingForMirror) && !operationTask_ && !runTask_;
            }
            if (prepare) startPreparationOperation();
            {
                Lock lock(mutex_);
                if (!isKind(published_.state, CollectionState::Kind::waitingForMirror)) break;
            }
            const int n = std::min(attempts + 1, 3);
            try {
                ports_.clock->sleep(std::min(double(2 << n), 15.0));
            } catch (const CancellationError&) {
            }
            ++attempts;
        }
    } catch (const CancellationError&) {
    }
    Lock lock(mutex_);
    if (mirrorReconnectToken_ == token && mirrorReconnectTask_) retire(mirrorReconnectTask_);
}

}  // namespace zintaro
