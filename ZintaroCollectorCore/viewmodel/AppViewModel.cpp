#include "viewmodel/AppViewModel.hpp"

#include <cmath>

#include "preparation/ProductionCompositionError.hpp"
#include "support/Text.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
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
    published_.primaryCategoryFilterPolicy = ports_.primaryCategoryFilterStore->load();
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

}  // namespace zintaro
