// Conflicts, settings, supervision, calibration, deletion, export and history.
#include <cmath>
#include <system_error>

#include "support/Text.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }

void waitFinished(const std::shared_ptr<Task>& task) {
    if (!task) return;
    while (!task->waitFor(3600)) {
    }
}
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
                published_.banner = CollectorBanner::failure("恢复旧任务失败：" + description);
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
            published_.banner = CollectorBanner::failure("无法开始新门店任务：" + description);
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
                count = static_cast<int>(repository->exportRows(runID).size());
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

// ---- calibration ----------------------------------------------------------------------

void AppViewModel::doBeginCalibration() {
    uint64_t g;
    std::shared_ptr<Task> task;
    {
        Lock lock(mutex_);
        if (tearingDown_ || published_.historyContinuingRunID || isKind(published_.state, CollectionState::Kind::running) ||
            operationTask_ || runTask_)
            return;
        stateBeforeCalibration_ =
            isKind(published_.state, CollectionState::Kind::idle) ? CollectionState::preparing() : published_.state;
        g = ++generation_;
        task = makeTask([this, g] { performCalibration(g, std::nullopt); });
        operationTask_ = task;
    }
    waitFinished(task);
    Lock lock(mutex_);
    if (generation_ == g && operationTask_ == task) retire(operationTask_);
}

void AppViewModel::performCalibration(uint64_t g, std::optional<WindowDescriptor> window) {
    try {
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::preparing();
            published_.banner.reset();
        }
        notifyChanged();
        const auto permissions = ports_.permissions->permissionSnapshot();
        {
            Lock lock(mutex_);
            published_.permissions = permissions;
            if (!permissions.screenRecordingGranted || !permissions.accessibilityGranted) {
                published_.banner = CollectorBanner::permissionRequired(permissions.screenRecordingGranted
                                                                            ? PermissionRequirement::accessibility
                                                                            : PermissionRequirement::screenRecording);
                lock.unlock();
                notifyChanged();
                return;
            }
            if (!window) window = currentWindow_;
        }
        notifyChanged();
        if (!window) {
            window = ports_.permissions->discoverIPhoneMirroringWindow();
            bool missing;
            {
                Lock lock(mutex_);
                if (!currentLocked(g)) return;
                missing = !window;
                if (missing) {
                    published_.state = CollectionState::waitingForMirror();
                    published_.mirrorStatus = MirrorStatus::disconnected();
                    published_.banner = CollectorBanner::mirrorRequired();
                }
            }
            if (missing) {
                notifyChanged();
                ensureAutomaticMirrorReconnect();
                return;
            }
        }
        {
            Lock lock(mutex_);
            currentWindow_ = window;
            published_.mirrorStatus = MirrorStatus::connected(window->title);
        }
        notifyChanged();
        auto frame = ports_.stillFrameCapturer->capture(*window);
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.calibrationPreview = frame.image;
        }
        notifyChanged();
        auto draft = ports_.calibration->load();
        if (!draft) {
            draft = CalibrationProfile{NormalizedRect{0.01, 0.375, 0.22, 0.515}, NormalizedRect{0.235, 0.375, 0.745, 0.515}};
        }
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.calibrationDraft = draft;
        }
        updateCalibrationValidity();
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::calibrating();
        }
        notifyChanged();
    } catch (...) {
        auto error = std::current_exception();
        if (isCancellation(error)) return;
        const auto description = plainDescription(error);
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::failed("calibration capture failed");
            published_.banner = CollectorBanner::failure("无法获取校准画面：" + description);
        }
        notifyChanged();
    }
}

void AppViewModel::updateCalibrationDraft(const CalibrationProfile& profile) {
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::calibrating)) return;
        published_.calibrationDraft = profile;
    }
    updateCalibrationValidity();
}

void AppViewModel::updateCalibrationValidity() {
    std::optional<CalibrationProfile> draft;
    {
        Lock lock(mutex_);
        draft = published_.calibrationDraft;
    }
    bool valid = false;
    if (draft) {
        try {
            ports_.calibration->validate(*draft);
            valid = true;
        } catch (...) {
        }
    }
    {
        Lock lock(mutex_);
        if (published_.calibrationDraft != draft) return;  // a newer draft decides
        published_.canSaveCalibration = valid;
    }
    notifyChanged();
}

void AppViewModel::doSaveCalibration(bool continuePreparation) {
    std::optional<CalibrationProfile> draft;
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::calibrating) || !published_.canSaveCalibration ||
            !published_.calibrationDraft)
            return;
        draft = published_.calibrationDraft;
    }
    try {
        ports_.calibration->save(*draft);
    } catch (...) {
        const auto description = plainDescription(std::current_exception());
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("校准保存失败：" + description);
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        published_.calibrationPreview.reset();
        published_.calibrationDraft.reset();
        published_.canSaveCalibration = false;
        published_.state = CollectionState::preparing();
    }
    notifyChanged();
    if (continuePreparation) startPreparationOperation();
}

void AppViewModel::cancelCalibration() {
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::calibrating)) return;
        published_.calibrationPreview.reset();
        published_.calibrationDraft.reset();
        published_.canSaveCalibration = false;
        published_.state = isKind(stateBeforeCalibration_, CollectionState::Kind::idle) ? CollectionState::preparing()
                                                                                          : stateBeforeCalibration_;
    }
    notifyChanged();
}

// ---- product deletion and export ------------------------------------------------------

OperationHandle AppViewModel::deleteProduct(const RecentProduct& product) {
    const Uuid productID = product.productID;
    return spawn([this, productID] {
        performProductDeletion([this, productID](const Uuid& runID) { return ports_.repository->deleteProduct(runID, productID); });
    });
}

OperationHandle AppViewModel::deleteAllCurrentProducts() {
    return spawn([this] {
        performProductDeletion([this](const Uuid& runID) { return ports_.repository->deleteAllProducts(runID); });
    });
}

void AppViewModel::performProductDeletion(const std::function<ProductDeletionResult(const Uuid&)>& operation) {
    Uuid runID;
    {
        Lock lock(mutex_);
        if (published_.isDeletingProducts || !currentRunID_) return;
        runID = *currentRunID_;
        published_.isDeletingProducts = true;
    }
    notifyChanged();
    ProductDeletionResult result;
    try {
        result = operation(runID);
    } catch (...) {
        const auto description = plainDescription(std::current_exception());
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("删除商品失败：" + description);
            published_.isDeletingProducts = false;
        }
        notifyChanged();
        return;
    }
    const bool leftover = removeUnreferencedImages(result.unreferencedImagePaths);
    refreshResults(std::nullopt, true);
    {
        Lock lock(mutex_);
        if (leftover) published_.banner = CollectorBanner::message("商品已删除，但有图片文件未能清理");
        published_.isDeletingProducts = false;
    }
    notifyChanged();
}

bool AppViewModel::removeUnreferencedImages(const std::set<std::string>& paths) {
    namespace fs = std::filesystem;
    fs::path root;
    {
        Lock lock(mutex_);
        root = imagesRoot_;
    }
    std::error_code ec;
    std::string prefix = fs::weakly_canonical(root, ec).lexically_normal().string();
    if (ec) return !paths.empty();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    bool failed = false;
    for (const auto& relative : paths) {
        std::error_code pathError;
        const fs::path resolved = fs::weakly_canonical((root / relative).lexically_normal(), pathError);
        const std::string text = resolved.lexically_normal().string();
        if (pathError || text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) {
            failed = true;
            continue;
        }
        std::error_code existsError;
        if (!fs::exists(fs::symlink_status(resolved, existsError))) continue;
        std::error_code removeError;
        if (!fs::remove(resolved, removeError) || removeError) failed = true;
    }
    return failed;
}

OperationHandle AppViewModel::exportTo(const std::filesystem::path& destination) {
    return spawn([this, destination] {
        std::optional<Uuid> runID;
        {
            Lock lock(mutex_);
            if (published_.exportStatus.kind == ExportStatus::Kind::exporting || !currentRunID_) return;
            runID = currentRunID_;
        }
        performExport(*runID, destination);
    });
}

void AppViewModel::performExport(const Uuid& runID, const std::filesystem::path& destination) {
    {
        Lock lock(mutex_);
        if (published_.exportStatus.kind == ExportStatus::Kind::exporting) return;
        published_.exportStatus = ExportStatus::exporting();
        published_.exportProgress = 0;
    }
    notifyChanged();
    auto progress = makeTask([this] {
        double p = 0.04;
        for (;;) {
            try {
                ports_.clock->sleep(0.12);
            } catch (const CancellationError&) {
            }
            if (Task::isCancelled()) return;
            p = std::min(p + 0.04, 0.92);
            {
                Lock lock(mutex_);
                published_.exportProgress = p;
            }
            notifyChanged();
        }
    });
    std::optional<std::filesystem::path> written;
    std::exception_ptr error;
    try {
        written = ports_.exporter->exportRun(runID, destination);
    } catch (...) {
        error = std::current_exception();
    }
    progress->cancel();
    waitFinished(progress);
    {
        Lock lock(mutex_);
        if (written) {
            published_.exportProgress = 1.0;
            published_.exportStatus = ExportStatus::succeeded(*written);
        } else {
            const auto description = plainDescription(error);
            published_.exportProgress = 0;
            published_.exportStatus = ExportStatus::failed(description);
            published_.banner = CollectorBanner::failure("导出失败：" + description);
        }
    }
    notifyChanged();
}

// ---- history ------------------------------------------------------------------------

void AppViewModel::doRefreshCollectionHistory(std::optional<std::string> storeQuery) {
    uint64_t sequence;
    {
        Lock lock(mutex_);
        sequence = ++historyQuerySequence_;
    }
    std::optional<std::string> query;
    if (storeQuery) {
        auto trimmedQuery = text::trimmed(*storeQuery);
        if (!trimmedQuery.empty()) query = trimmedQuery;
    }
    std::vector<CollectionRunHistoryItem> items;
    try {
        ports_.repository->migrate();
        items = ports_.repository->collectionRunHistory(query);
    } catch (...) {
        const auto description = plainDescription(std::current_exception());
        {
            Lock lock(mutex_);
            if (sequence != historyQuerySequence_) return;  // a newer query answers
            published_.collectionHistoryError = description;
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        if (sequence != historyQuerySequence_) return;
        published_.collectionHistory = std::move(items);
        published_.collectionHistoryError.reset();
    }
    notifyChanged();
}

bool AppViewModel::doPrepareHistoryRunContinuation(const CollectionRunHistoryItem& item,
                                                   const std::optional<std::string>& storeQuery) {
    using K = CollectionState::Kind;
    uint64_t g;
    {
        Lock lock(mutex_);
        const auto k = published_.state.kind;
        if (item.displayState != CollectionRunDisplayState::inProgress || operationTask_ || runTask_ ||
            (k != K::idle && k != K::completed && k != K::failed) || published_.historyContinuingRunID)
            return false;
        published_.historyContinuingRunID = item.runID;
        g = generation_;
    }
    notifyChanged();
    auto validLocked = [&] {
        const auto k = published_.state.kind;
        return !Task::isCancelled() && generation_ == g && published_.historyContinuingRunID == item.runID &&
               !operationTask_ && !runTask_ && (k == K::idle || k == K::completed || k == K::failed);
    };
    auto giveUp = [&] {
        {
            Lock lock(mutex_);
            if (published_.historyContinuingRunID == item.runID) published_.historyContinuingRunID.reset();
        }
        notifyChanged();
        return false;
    };
    auto valid = [&] {
        Lock lock(mutex_);
        return validLocked();
    };
    try {
        ports_.repository->migrate();
        if (!valid()) return giveUp();
        const auto resumable = ports_.repository->resumableRun(item.runID);
        if (!resumable) {
            {
                Lock lock(mutex_);
                published_.banner = CollectorBanner::message("该任务已不可继续采集，请刷新采集记录");
            }
            notifyChanged();
            doRefreshCollectionHistory(storeQuery);
            return giveUp();
        }
        if (!valid()) return giveUp();
        const double seconds = ports_.repository->activeCollectionDuration(item.runID);
        if (!valid()) return giveUp();
        auto rows = ports_.repository->exportRows(item.runID);
        if (!valid()) return giveUp();
        auto entries = ports_.repository->logEntries(item.runID, 200);
        if (!valid()) return giveUp();
        const auto usage = ports_.resourceSampler->sample();
        {
            Lock lock(mutex_);
            if (!validLocked()) {
                lock.unlock();
                return giveUp();
            }
            ++generation_;
            pendingHistoryResumableRun_ = resumable;
            published_.preparedHistoryRunID = resumable->runID;
            published_.pendingStoreRunConflict.reset();
            currentRunID_ = item.runID;
            imagesRoot_ = runFolder(item.runID);
            activePipeline_.reset();
            activeMetrics_.reset();
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
            published_.state = CollectionState::idle();
            activeCollectionTimer_ = ActiveCollectionTimer(seconds);
            activeCollectionTimer_.transition(published_.state, now());
            published_.activeCollectionDuration = activeCollectionTimer_.accumulated;
            publishRowsLocked(std::move(rows), 0, usage);
            published_.recentLogEntries = std::move(entries);
            published_.storeName = resumable->storeName;
            published_.currentCategory = resumable->checkpoint.category;
            published_.banner = CollectorBanner::message("已载入该任务，点击“开始”继续采集");
            published_.historyContinuingRunID.reset();
        }
        notifyChanged();
        return true;
    } catch (...) {
        auto error = std::current_exception();
        if (isCancellation(error)) return giveUp();
        const auto description = plainDescription(error);
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("载入续采任务失败：" + description);
        }
        return giveUp();
    }
}

void AppViewModel::doExportHistoryRun(const CollectionRunHistoryItem& item, const std::filesystem::path& destination) {
    {
        Lock lock(mutex_);
        if (item.productCount <= 0 || published_.exportStatus.kind == ExportStatus::Kind::exporting) return;
        published_.historyExportingRunID = item.runID;
    }
    notifyChanged();
    performExport(item.runID, destination);
    {
        Lock lock(mutex_);
        published_.historyExportingRunID.reset();
    }
    notifyChanged();
}

void AppViewModel::doDeleteHistoryRun(const CollectionRunHistoryItem& item, const std::optional<std::string>& storeQuery) {
    {
        Lock lock(mutex_);
        if (item.displayState == CollectionRunDisplayState::inProgress) {
            published_.banner = CollectorBanner::message("任务仍在进行，请先结束采集");
            lock.unlock();
            notifyChanged();
            return;
        }
        if (published_.historyDeletingRunID) return;
        published_.historyDeletingRunID = item.runID;
    }
    notifyChanged();
    CollectionRunDeletionResult result;
    try {
        result = ports_.repository->deleteCollectionRun(item.runID);
    } catch (...) {
        auto error = std::current_exception();
        if (isRunIsActiveError(error)) {
            {
                Lock lock(mutex_);
                published_.banner = CollectorBanner::message("任务仍在进行，请先结束采集");
            }
            notifyChanged();
            doRefreshCollectionHistory(storeQuery);
        } else {
            const auto description = plainDescription(error);
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("删除采集记录失败：" + description);
        }
        {
            Lock lock(mutex_);
            published_.historyDeletingRunID.reset();
        }
        notifyChanged();
        return;
    }
    std::optional<std::string> cleanupFailure;
    try {
        removeTaskDirectory(item.runID);
    } catch (...) {
        cleanupFailure = "数据库记录已删除，但任务图片目录清理失败：" + plainDescription(std::current_exception());
    }
    doRefreshCollectionHistory(storeQuery);
    {
        Lock lock(mutex_);
        published_.banner = CollectorBanner::message(
            cleanupFailure ? *cleanupFailure
                           : "已删除该采集记录及 " + std::to_string(result.deletedProductCount) + " 条商品数据");
        published_.historyDeletingRunID.reset();
    }
    notifyChanged();
}

void AppViewModel::removeTaskDirectory(const Uuid& runID) {
    namespace fs = std::filesystem;
    // Both sides are resolved through symbolic links, so a runs folder reached through a
    // link still matches, and a task folder that escapes through one does not.
    const fs::path runs = fs::weakly_canonical(ports_.imagesRoot / "runs").lexically_normal();
    const fs::path task = (ports_.imagesRoot / "runs" / runID.uppercaseString()).lexically_normal();
    const fs::path taskParent = fs::weakly_canonical(task.parent_path()).lexically_normal();
    if (taskParent != runs || task.filename().empty() || task.filename() == "." || task.filename() == "..") {
        throw HistoryTaskDirectoryError(task.string());
    }
    std::error_code ec;
    const auto status = fs::symlink_status(task, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_symlink(status)) {
        // Only the link goes; what it points to is not the run's own folder.
        fs::remove(task);
        return;
    }
    fs::remove_all(task);
}

}  // namespace zintaro
