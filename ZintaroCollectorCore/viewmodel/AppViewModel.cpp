#include "viewmodel/AppViewModel.hpp"

#include <cmath>

#include "preparation/ProductionCompositionError.hpp"
#include "support/Text.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {

constexpr const char* kHumanInputBannerText = "检测到人工操作，请确认当前页面和分类后继续";

class UnavailableError : public std::exception {
public:
    const char* what() const noexcept override { return "unavailable"; }
};

// Answers every port without doing any work.
class UnavailableComposition final : public PermissionWindowServicing,
                                     public CalibrationManaging,
                                     public StillFrameCapturing,
                                     public CollectorRunBuilding,
                                     public CollectionRepositoryProtocol,
                                     public ExportExecuting {
public:
    PermissionSnapshot permissionSnapshot() override { return {}; }
    bool requestScreenRecordingPermission() override { return false; }
    bool requestAccessibilityPermission() override { return false; }
    std::optional<WindowDescriptor> discoverIPhoneMirroringWindow() override { return std::nullopt; }
    void validate(const CalibrationProfile&) const override {}
    void save(const CalibrationProfile&) const override {}
    std::optional<CalibrationProfile> load() const override { return std::nullopt; }
    CapturedFrame capture(const WindowDescriptor&) override { throw UnavailableError(); }
    CollectorRun build(const WindowDescriptor&, const CalibrationProfile&, const Uuid&) override { throw UnavailableError(); }
    std::filesystem::path exportRun(const Uuid&, const std::filesystem::path&) override { throw UnavailableError(); }
    void migrate() override {}
    void updateRunMetadata(const Uuid&, const std::string&) override {}
    void activateRun(const Uuid&) override {}
    void reactivateRun(const Uuid&) override {}
    CommitResult commitScreen(const ScreenCommit&) override { throw UnavailableError(); }
    CommitResult commitTurboCard(const Uuid&, const ScreenCommit&) override { throw UnavailableError(); }
    std::optional<Checkpoint> resumeCheckpoint(const Uuid&) override { return std::nullopt; }
    std::optional<ResumableRun> latestResumableRun() override { return std::nullopt; }
    std::optional<ResumableRun> resumableRun(const Uuid&) override { return std::nullopt; }
    void markRunTerminal(const Uuid&, CollectionRunTerminalState) override {}
    std::vector<ExportRow> exportRows(const Uuid&) override { return {}; }
    ProductDeletionResult deleteProduct(const Uuid&, const Uuid&) override { return {}; }
    ProductDeletionResult deleteAllProducts(const Uuid&) override { return {}; }
};

std::shared_ptr<UserDefaults> standardDefaults() {
    return std::make_shared<UserDefaults>(UserDefaults::standardFile());
}

bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }

}  // namespace

void OperationHandle::wait() const {
    if (!task_) return;
    while (!task_->waitFor(3600)) {
    }
}

std::string AppViewModel::formattedVersion(const std::optional<std::string>& version) {
    if (!version || version->empty()) return "v—";
    return "v" + *version;
}

AppViewModel::AppViewModel(Dependencies d)
    : version_(formattedVersion(d.appVersion)), compositionKind_(d.compositionKind), ports_(std::move(d)) {
    // Empty ports take their defaults here, so the rest of the view model never checks.
    if (!ports_.clock) ports_.clock = SystemClock::shared();
    if (!ports_.mirrorConnection) ports_.mirrorConnection = std::make_shared<UnavailableMirrorConnectionService>();
    if (!ports_.primaryCategoryFilterStore) {
        ports_.primaryCategoryFilterStore = std::make_shared<PrimaryCategoryFilterStore>(standardDefaults());
    }
    if (!ports_.watchdogRestart) ports_.watchdogRestart = [] {};
    if (std::isnan(ports_.watchdogTimeout) || ports_.watchdogTimeout < 0) ports_.watchdogTimeout = 0;
    if (!ports_.watchdogPollSleep) {
        auto clock = ports_.clock;
        ports_.watchdogPollSleep = [clock] { clock->sleep(1.0); };
    }
    published_.state = ports_.state;
    published_.permissions = ports_.permissions->permissionSnapshot();
    imagesRoot_ = ports_.imagesRoot;
    currentRunID_ = ports_.initialRunID;
    activeRunIDBeingPrepared_ = ports_.initialRunID;
    activePipeline_ = ports_.initialPipeline;
    activeMetrics_ = ports_.initialMetrics;
    published_.primaryCategoryFilterPolicy = ports_.primaryCategoryFilterStore->load();
    published_.interactionMode = ports_.interactionModeStore->load();
    published_.collectionSpeed = ports_.collectionSpeedStore->load();
    if (activePipeline_) {
        lockedCollectionStrategy_ = published_.collectionSpeed == CollectionSpeed::turbo
                                        ? CollectionPipelineStrategy::deferredVisual
                                        : CollectionPipelineStrategy::live;
    }
    if (ports_.initialRunID) imagesRoot_ = runFolder(*ports_.initialRunID);
    // The first run's engine belongs to the run from here on, not to the ports.
    ports_.initialPipeline.reset();
    ports_.initialMetrics.reset();
}

AppViewModel::AppViewModel(CollectionState state, std::optional<std::string> appVersion)
    : version_(formattedVersion(appVersion)), compositionKind_(CompositionKind::unavailable) {
    auto placeholder = std::make_shared<UnavailableComposition>();
    ports_.permissions = placeholder;
    ports_.calibration = placeholder;
    ports_.stillFrameCapturer = placeholder;
    ports_.runBuilder = placeholder;
    ports_.repository = placeholder;
    ports_.exporter = placeholder;
    ports_.mirrorConnection = std::make_shared<UnavailableMirrorConnectionService>();
    ports_.imagesRoot = std::filesystem::temp_directory_path();
    imagesRoot_ = ports_.imagesRoot;
    ports_.clock = SystemClock::shared();
    auto defaults = standardDefaults();
    ports_.primaryCategoryFilterStore = std::make_shared<PrimaryCategoryFilterStore>(defaults);
    ports_.interactionModeStore = std::make_shared<CollectionInteractionModeStore>(defaults);
    ports_.collectionSpeedStore = std::make_shared<CollectionSpeedStore>(defaults);
    ports_.resourceSampler = std::make_shared<ProcessResourceSampler>(1.0);
    ports_.watchdogRestart = [] {};
    ports_.watchdogTimeout = 600;
    auto clock = ports_.clock;
    ports_.watchdogPollSleep = [clock] { clock->sleep(1.0); };
    published_.state = state;
    published_.interactionMode = ports_.interactionModeStore->load();
    published_.collectionSpeed = ports_.collectionSpeedStore->load();
}

AppViewModel::~AppViewModel() {
    std::vector<std::shared_ptr<Task>> tasks;
    std::shared_ptr<CollectionPipelineRunning> engine;
    {
        Lock lock(mutex_);
        tearingDown_ = true;
        for (auto* t : {&runTask_, &observerTask_, &operationTask_, &mirrorReconnectTask_, &watchdogTask_}) {
            if (*t) tasks.push_back(std::move(*t));
        }
        for (auto& t : retired_) tasks.push_back(std::move(t));
        retired_.clear();
        engine = activePipeline_;
    }
    for (auto& t : tasks) t->cancel();
    if (engine) engine->cancel();
    for (auto& t : tasks) {
        while (!t->waitFor(3600)) {
        }
    }
    // Tasks started while the others wound down.
    for (;;) {
        std::vector<std::shared_ptr<Task>> late;
        {
            Lock lock(mutex_);
            for (auto* t : {&runTask_, &observerTask_, &operationTask_, &mirrorReconnectTask_, &watchdogTask_}) {
                if (*t) late.push_back(std::move(*t));
            }
            for (auto& t : retired_) late.push_back(std::move(t));
            retired_.clear();
        }
        if (late.empty()) break;
        for (auto& t : late) t->cancel();
        for (auto& t : late) {
            while (!t->waitFor(3600)) {
            }
        }
    }
}

// ---- plumbing -------------------------------------------------------------------------

std::shared_ptr<Task> AppViewModel::makeTask(std::function<void()> body) {
    return std::make_shared<Task>(std::move(body));
}

OperationHandle AppViewModel::spawn(std::function<void()> body) {
    std::vector<std::shared_ptr<Task>> finished;
    std::shared_ptr<Task> task;
    {
        Lock lock(mutex_);
        if (tearingDown_) return {};
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->isFinished()) {
                finished.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
        task = makeTask(std::move(body));
        retired_.push_back(task);
    }
    return OperationHandle(task);
}

void AppViewModel::retire(std::shared_ptr<Task>& task) {
    if (task) retired_.push_back(std::move(task));
    task.reset();
}

void AppViewModel::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    changeHandler_ = std::move(handler);
}

void AppViewModel::notifyChanged() {
    std::function<void()> handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = changeHandler_;
    }
    if (handler) handler();
}

double AppViewModel::now() const { return ports_.clock->monotonicNow(); }

bool AppViewModel::currentLocked(uint64_t g) const { return !Task::isCancelled() && generation_ == g; }

bool AppViewModel::sameEngineLocked(const std::shared_ptr<CollectionPipelineRunning>& engine) const {
    return activePipeline_ && activePipeline_ == engine;
}

std::filesystem::path AppViewModel::runFolder(const Uuid& runID) const {
    return ports_.imagesRoot / "runs" / runID.uppercaseString();
}

AppViewModelSnapshot AppViewModel::snapshot() const {
    Lock lock(mutex_);
    AppViewModelSnapshot s = published_;
    s.controls = CollectorControls::forState(s.state, currentRunID_.has_value(), s.exportStatus);
    s.canPrepareHistoryRunContinuation =
        !operationTask_ && !runTask_ &&
        (isKind(s.state, CollectionState::Kind::idle) || isKind(s.state, CollectionState::Kind::completed) ||
         isKind(s.state, CollectionState::Kind::failed));
    return s;
}

std::optional<Uuid> AppViewModel::currentRunID() const {
    Lock lock(mutex_);
    return currentRunID_;
}
std::optional<CollectionPipelineStrategy> AppViewModel::lockedCollectionStrategy() const {
    Lock lock(mutex_);
    return lockedCollectionStrategy_;
}
std::filesystem::path AppViewModel::imagesRoot() const {
    Lock lock(mutex_);
    return imagesRoot_;
}
uint64_t AppViewModel::generation() const {
    Lock lock(mutex_);
    return generation_;
}
bool AppViewModel::hasRunTask() const {
    Lock lock(mutex_);
    return runTask_ != nullptr;
}
bool AppViewModel::hasOperationTask() const {
    Lock lock(mutex_);
    return operationTask_ != nullptr;
}
bool AppViewModel::hasMirrorReconnectTask() const {
    Lock lock(mutex_);
    return mirrorReconnectTask_ != nullptr;
}
bool AppViewModel::hasWatchdogTask() const {
    Lock lock(mutex_);
    return watchdogTask_ != nullptr;
}
std::shared_ptr<CollectionPipelineRunning> AppViewModel::activePipeline() const {
    Lock lock(mutex_);
    return activePipeline_;
}
std::optional<Uuid> AppViewModel::activeRunIDBeingPrepared() const {
    Lock lock(mutex_);
    return activeRunIDBeingPrepared_;
}
std::optional<WindowDescriptor> AppViewModel::currentWindow() const {
    Lock lock(mutex_);
    return currentWindow_;
}

// ---- public operations ------------------------------------------------------------------

OperationHandle AppViewModel::launch() { return spawn([this] { doLaunch(); }); }
OperationHandle AppViewModel::start() { return spawn([this] { doStart(); }); }
OperationHandle AppViewModel::pause() { return spawn([this] { doPause(); }); }
OperationHandle AppViewModel::resume() { return spawn([this] { doResume(); }); }
OperationHandle AppViewModel::stop() { return spawn([this] { stopRun(true); }); }
OperationHandle AppViewModel::shutdown() { return spawn([this] { doShutdown(); }); }
OperationHandle AppViewModel::refreshStatus() { return spawn([this] { doRefreshStatus(); }); }

// ---- status ---------------------------------------------------------------------------

void AppViewModel::doRefreshStatus() {
    uint64_t g;
    {
        Lock lock(mutex_);
        g = generation_;
    }
    const auto permissions = ports_.permissions->permissionSnapshot();
    {
        Lock lock(mutex_);
        published_.permissions = permissions;
        if (!permissions.screenRecordingGranted) published_.mirrorStatus = MirrorStatus::unknown();
    }
    notifyChanged();
    if (!permissions.screenRecordingGranted) return;
    std::optional<WindowDescriptor> window;
    bool failed = false;
    try {
        window = ports_.permissions->discoverIPhoneMirroringWindow();
    } catch (...) {
        failed = true;
    }
    {
        Lock lock(mutex_);
        if (generation_ != g) return;
        if (window && !failed) {
            currentWindow_ = window;
            published_.mirrorStatus = MirrorStatus::connected(window->title);
        } else {
            published_.mirrorStatus = MirrorStatus::disconnected();
        }
    }
    notifyChanged();
}

// ---- start and preparation --------------------------------------------------------------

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
    } catch (...) {
        const auto text = plainDescription(std::current_exception());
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
                    currentRunID_ = runID;
                    activeRunIDBeingPrepared_ = runID;
                    activateFirst = pendingHistoryResumableRun_ && pendingHistoryResumableRun_->runID == runID;
                }
                startCollectionWatchdog(runID);
                if (activateFirst) ports_.repository->activateRun(runID);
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
            published_.banner = CollectorBanner::failure("准备采集失败：" + description);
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
        published_.storeName = run.storeName;
        published_.currentCategory = run.initialCategory;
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
    {
        Lock lock(mutex_);
        if (!currentLocked(g) || !sameEngineLocked(engine)) return;
        if (observerTask_) observerTask_->cancel();
        retire(observerTask_);
        retire(runTask_);
    }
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
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("采集失败：" + description);
        }
        notifyChanged();
        transitionState(CollectionState::failed(description), std::nullopt);
        refreshResults(std::nullopt, true);
        refreshLogs(std::nullopt, true);
        {
            Lock lock(mutex_);
            lockedCollectionStrategy_.reset();
        }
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
        Lock lock(mutex_);
        lockedCollectionStrategy_.reset();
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
        case K::running: published_.banner.reset(); break;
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
        case K::completed: published_.banner = CollectorBanner::message("采集完成，可以导出 Excel"); break;
        case K::failed: published_.banner = CollectorBanner::failure(s.message); break;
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
    if (markUserStopped && toMark) {
        try {
            ports_.repository->markRunTerminal(*toMark, CollectionRunTerminalState::userStopped);
        } catch (...) {
        }
    }
    transitionState(CollectionState::idle(), std::nullopt);
    {
        Lock lock(mutex_);
        published_.banner.reset();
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

// ---- results, statistics and active time ----------------------------------------------

bool AppViewModel::durationContextIsCurrentLocked(uint64_t g, const std::optional<Uuid>& runID,
                                                  const std::shared_ptr<CollectionPipelineRunning>& pipeline,
                                                  const CollectionState& state) const {
    return generation_ == g && currentRunID_ == runID && published_.state == state && activePipeline_ == pipeline;
}

void AppViewModel::loadActiveCollectionDuration(std::optional<double> at) {
    uint64_t g;
    std::optional<Uuid> runID;
    std::shared_ptr<CollectionPipelineRunning> engine;
    CollectionState state;
    {
        Lock lock(mutex_);
        if (!currentRunID_) {
            activeCollectionTimer_ = ActiveCollectionTimer();
            published_.activeCollectionDuration = 0;
            lock.unlock();
            notifyChanged();
            return;
        }
        g = generation_;
        runID = currentRunID_;
        engine = activePipeline_;
        state = published_.state;
    }
    double stored = 0;
    try {
        stored = ports_.repository->activeCollectionDuration(*runID);
    } catch (...) {
        stored = 0;
    }
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) return;
    }
    const bool collecting = isKind(state, CollectionState::Kind::running) && engine && engine->countsAsActiveCollectionTime();
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) return;
        double t = at ? *at : now();
        if (!std::isfinite(t)) t = 0;
        activeCollectionTimer_ = ActiveCollectionTimer(stored);
        if (collecting) activeCollectionTimer_.runningSince = t;
        published_.activeCollectionDuration = activeCollectionTimer_.accumulated;
    }
    notifyChanged();
}

void AppViewModel::refreshActiveCollectionDuration(std::optional<double> at, bool forcePersist) {
    uint64_t g;
    std::optional<Uuid> runID;
    std::shared_ptr<CollectionPipelineRunning> engine;
    CollectionState state;
    double t;
    {
        Lock lock(mutex_);
        if (!currentRunID_) return;
        g = generation_;
        runID = currentRunID_;
        engine = activePipeline_;
        state = published_.state;
        t = at ? *at : now();
    }
    const bool collecting = isKind(state, CollectionState::Kind::running) && engine && engine->countsAsActiveCollectionTime();
    double value;
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) return;
        activeCollectionTimer_.transition(collecting, t);
        value = activeCollectionTimer_.elapsed(t);
        published_.activeCollectionDuration = value;
        if (!forcePersist && !durationPersistenceThrottle_.shouldRender(t)) {
            lock.unlock();
            notifyChanged();
            return;
        }
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) {
            lock.unlock();
            notifyChanged();
            return;
        }
    }
    notifyChanged();
    try {
        ports_.repository->saveActiveCollectionDuration(*runID, value);
    } catch (...) {
    }
}

void AppViewModel::refreshResults(std::optional<double> at, bool force) {
    Uuid runID;
    uint64_t g;
    double t;
    {
        Lock lock(mutex_);
        if (!currentRunID_) return;
        runID = *currentRunID_;
        g = generation_;
        t = at ? *at : now();
        if (!force && !throttle_.shouldRender(t)) return;
    }
    std::vector<ExportRow> rows;
    try {
        rows = ports_.repository->exportRows(runID);
    } catch (...) {
        const auto description = plainDescription(std::current_exception());
        {
            Lock lock(mutex_);
            if (!force || generation_ != g || currentRunID_ != runID) return;
            published_.banner = CollectorBanner::failure("读取采集结果失败：" + description);
        }
        notifyChanged();
        return;
    }
    std::shared_ptr<ScreenMetricsReading> metrics;
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
        metrics = activeMetrics_;
    }
    ScreenProcessingSnapshot processing;
    if (metrics) processing = metrics->snapshot();
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
    }
    const auto usage = ports_.resourceSampler->sample();
    const int count = static_cast<int>(rows.size());
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
        const double total = std::isfinite(processing.totalDuration) ? processing.totalDuration : 0;
        const double average =
            metrics && processing.processedScreenCount > 0 ? total / processing.processedScreenCount : 0;
        publishRowsLocked(std::move(rows), average, usage);
    }
    notifyChanged();
    doEvaluateCollectionWatchdog(count, t);
}

void AppViewModel::publishRowsLocked(std::vector<ExportRow> rows, double averageScreenTime,
                                     const ProcessResourceUsage& usage) {
    sortRowsNewestFirst(rows);
    CollectorStats stats;
    stats.productCount = static_cast<int>(rows.size());
    std::set<std::string> categories;
    for (const auto& row : rows) categories.insert(row.category);
    stats.categoryCount = static_cast<int>(categories.size());
    stats.averageScreenTime = averageScreenTime;
    stats.hundredProductDuration = estimatedHundredProductDuration(rows);
    stats.cpuPercent = usage.cpuPercent;
    stats.memoryBytes = usage.memoryBytes;
    published_.stats = stats;
    std::vector<RecentProduct> recent;
    for (size_t i = 0; i < rows.size() && i < 50; ++i) recent.emplace_back(rows[i], imagesRoot_);
    published_.recentProductSections = makeRecentProductSections(recent);
    published_.recentProducts = std::move(recent);
    if (!rows.empty()) {
        published_.currentCategory = rows.front().category;
        if (!rows.front().storeName.empty()) published_.storeName = rows.front().storeName;
    }
}

void AppViewModel::refreshLogs(std::optional<double> at, bool force) {
    Uuid runID;
    uint64_t g;
    {
        Lock lock(mutex_);
        if (!currentRunID_) {
            published_.recentLogEntries.clear();
            lock.unlock();
            notifyChanged();
            return;
        }
        runID = *currentRunID_;
        g = generation_;
        const double t = at ? *at : now();
        if (!force && !logThrottle_.shouldRender(t)) return;
    }
    std::vector<CollectionLogEntry> entries;
    try {
        entries = ports_.repository->logEntries(runID, 200);
    } catch (...) {
        const auto description = plainDescription(std::current_exception());
        {
            Lock lock(mutex_);
            if (!force || generation_ != g || currentRunID_ != runID) return;
            published_.banner = CollectorBanner::failure("读取采集日志失败：" + description);
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
        published_.recentLogEntries = std::move(entries);
    }
    notifyChanged();
}

void AppViewModel::refreshTurboMetrics(std::optional<double> at) {
    std::shared_ptr<CollectionPipelineRunning> engine;
    TurboProgressReading* reader = nullptr;
    uint64_t g;
    double t;
    {
        Lock lock(mutex_);
        engine = activePipeline_;
        reader = dynamic_cast<TurboProgressReading*>(engine.get());
        if (!reader) {
            const bool changed = published_.turboProgress || published_.turboDiagnostics;
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
            lock.unlock();
            if (changed) notifyChanged();
            return;
        }
        g = generation_;
        t = at ? *at : now();
        if (!std::isfinite(t)) return;
    }
    auto valid = [&] { return currentLocked(g) && sameEngineLocked(engine); };
    bool readProgress;
    {
        Lock lock(mutex_);
        readProgress = turboProgressThrottle_.shouldRender(t);
    }
    if (readProgress) {
        auto progress = reader->snapshot();
        {
            Lock lock(mutex_);
            if (!valid()) return;
            published_.turboProgress = std::move(progress);
        }
        notifyChanged();
    }
    bool readDiagnostics;
    {
        Lock lock(mutex_);
        readDiagnostics = turboDiagnosticsThrottle_.shouldRender(t);
    }
    if (readDiagnostics) {
        Json diagnostics = reader->diagnostics().toJson();
        {
            Lock lock(mutex_);
            if (!valid()) return;
            published_.turboDiagnostics = std::move(diagnostics);
        }
        notifyChanged();
    }
}

}  // namespace zintaro
