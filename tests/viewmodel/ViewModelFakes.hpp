#pragma once
// Fake ports for the view model: an in-memory store, a scripted run builder and engine,
// and a harness that builds the view model on virtual time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "storage/CalibrationService.hpp"
#include "support/UserDefaults.hpp"
#include "viewmodel/AppViewModel.hpp"

namespace zintaro {
inline void PrintTo(const CollectionState& s, std::ostream* os) {
    *os << caseName(s.kind);
    if (s.is(CollectionState::Kind::failed)) *os << "(" << s.message << ")";
}
inline void PrintTo(const CollectorBanner& b, std::ostream* os) { *os << b.displayText(); }
}  // namespace zintaro

namespace zintaro::testing {

inline bool waitUntil(const std::function<bool()>& condition, double realSeconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Virtual time that also records every sleep it was asked for.
class RecordingClock final : public Clock {
public:
    explicit RecordingClock(bool autoAdvance = false) : inner_(1'800'000'000.0, autoAdvance) {}
    double now() const override { return inner_.now(); }
    double monotonicNow() const override { return inner_.monotonicNow(); }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(seconds);
        }
        inner_.sleep(seconds);
    }
    void advance(double seconds) { inner_.advance(seconds); }
    bool waitForSleepers(int count) const { return inner_.waitForSleepers(count); }
    int sleepers() const { return inner_.sleepers(); }
    void setAutoAdvance(bool on) { inner_.setAutoAdvance(on); }
    // Moves the time on and waits until some sleeper has gone round and slept again.
    bool step(double seconds) {
        if (!inner_.waitForSleepers(1)) return false;
        const auto before = sleeps().size();
        advance(seconds);
        return waitUntil([&] { return sleeps().size() > before && inner_.sleepers() > 0; });
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    ManualClock inner_;
    mutable std::mutex mutex_;
    std::vector<double> sleeps_;
};

class FakePermissions final : public PermissionWindowServicing {
public:
    std::mutex mutex;
    PermissionSnapshot granted{true, true};
    PermissionSnapshot afterRequest{true, true};
    bool applyRequest = false;
    std::optional<WindowDescriptor> window;
    std::exception_ptr discoverError;
    std::atomic<int> discoverCalls{0};
    std::function<void()> onDiscover;

    PermissionSnapshot permissionSnapshot() override {
        std::lock_guard lock(mutex);
        return granted;
    }
    bool requestScreenRecordingPermission() override {
        std::lock_guard lock(mutex);
        if (applyRequest) granted = afterRequest;
        return granted.screenRecordingGranted;
    }
    bool requestAccessibilityPermission() override {
        std::lock_guard lock(mutex);
        if (applyRequest) granted = afterRequest;
        return granted.accessibilityGranted;
    }
    std::optional<WindowDescriptor> discoverIPhoneMirroringWindow() override {
        ++discoverCalls;
        if (onDiscover) onDiscover();
        std::lock_guard lock(mutex);
        if (discoverError) std::rethrow_exception(discoverError);
        return window;
    }
};

class FakeStillFrames final : public StillFrameCapturing {
public:
    std::exception_ptr error;
    std::function<void()> beforeReturn;
    CapturedFrame capture(const WindowDescriptor&) override {
        if (beforeReturn) beforeReturn();
        if (error) std::rethrow_exception(error);
        CapturedFrame frame;
        frame.image = BgraImage::filled(8, 8, 1, 2, 3);
        return frame;
    }
};

class FakeEngine : public CollectionPipelineRunning,
                         public InteractionModeConfiguring,
                         public CollectionSpeedConfiguring {
public:
    std::mutex mutex;
    std::condition_variable changed;
    CollectionState currentState = CollectionState::idle();
    std::optional<PipelinePauseReason> reason;
    std::optional<std::string> category;
    bool finished = false;
    std::exception_ptr endError;
    std::atomic<int> cancelCalls{0}, pauseCalls{0}, resumeCalls{0}, runCalls{0};
    std::vector<CollectionInteractionMode> modes;
    std::vector<CollectionSpeed> speeds;

    CollectionState state() override {
        std::lock_guard lock(mutex);
        return currentState;
    }
    void setState(CollectionState s, std::optional<PipelinePauseReason> r = std::nullopt) {
        std::lock_guard lock(mutex);
        currentState = std::move(s);
        reason = std::move(r);
    }
    void pause() override {
        ++pauseCalls;
        setState(CollectionState::paused(), PipelinePauseReason::of(PipelinePauseReason::Kind::userPaused));
    }
    // false: as the turbo engine, a takeover is not left by resume().
    bool leavesTakeoverOnResume = true;
    void resume() override {
        ++resumeCalls;
        {
            std::lock_guard lock(mutex);
            if (!leavesTakeoverOnResume && reason && reason->kind == PipelinePauseReason::Kind::humanInput) return;
        }
        setState(CollectionState::running());
    }
    void cancel() override {
        ++cancelCalls;
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
    std::optional<PipelinePauseReason> pauseReason() override {
        std::lock_guard lock(mutex);
        return reason;
    }
    std::optional<std::string> currentCategory() override {
        std::lock_guard lock(mutex);
        return category;
    }
    std::optional<std::string> notice;
    std::optional<std::string> runningNotice() override {
        std::lock_guard lock(mutex);
        return notice;
    }
    void run(const Uuid&, const WindowDescriptor&) override {
        ++runCalls;
        setState(CollectionState::running());
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished; });
        if (endError) std::rethrow_exception(endError);
    }
    // Ends the run: the engine reports `s` and returns, or throws `error`.
    void finish(CollectionState s, std::exception_ptr error = nullptr) {
        std::lock_guard lock(mutex);
        currentState = std::move(s);
        endError = error;
        finished = true;
        changed.notify_all();
    }
    void setInteractionMode(CollectionInteractionMode mode) override {
        std::lock_guard lock(mutex);
        modes.push_back(mode);
    }
    void setCollectionSpeed(CollectionSpeed speed) override {
        std::lock_guard lock(mutex);
        speeds.push_back(speed);
    }
};

// The standard fake with the turbo engine's live figures.
class FakeTurboEngine final : public FakeEngine, public TurboProgressReading {
public:
    TurboProgressSnapshot progress;
    TurboDiagnosticsSnapshot figures;
    TurboProgressSnapshot snapshot() override {
        std::lock_guard lock(mutex);
        return progress;
    }
    TurboDiagnosticsSnapshot diagnostics() override {
        std::lock_guard lock(mutex);
        return figures;
    }
};

struct BuilderCall {
    std::string kind;  // "build" or "resume"
    Uuid runID;
    std::optional<CollectionSpeed> speed;
};

// Offers every builder form; what it answers is scripted.
class FakeRunBuilder : public CollectionSpeedAwareRunBuilding,
                       public CollectionSpeedAwareRunResuming,
                       public CurrentStorePreflighting {
public:
    std::mutex mutex;
    std::vector<BuilderCall> calls;
    std::exception_ptr error;
    std::optional<std::string> preflightName;
    std::shared_ptr<FakeEngine> nextEngine = std::make_shared<FakeEngine>();
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::function<void()> whileBuilding;
    std::string storeName = "新店";
    std::string initialCategory = "热销";
    std::function<size_t()> leftOutCategoryCount;  // the built run's walk

    CollectorRun make(const std::string& kind, const Uuid& runID, std::optional<CollectionSpeed> speed) {
        if (whileBuilding) whileBuilding();
        std::lock_guard lock(mutex);
        calls.push_back({kind, runID, speed});
        if (error) std::rethrow_exception(error);
        auto engine = nextEngine;
        engines.push_back(engine);
        nextEngine = std::make_shared<FakeEngine>();
        return CollectorRun{engine, initialCategory, storeName, nullptr, leftOutCategoryCount};
    }
    CollectorRun build(const WindowDescriptor&, const CalibrationProfile&, const Uuid& runID) override {
        return make("build", runID, std::nullopt);
    }
    CollectorRun build(const WindowDescriptor&, const CalibrationProfile&, const Uuid& runID, CollectionSpeed speed) override {
        return make("build", runID, speed);
    }
    CollectorRun resume(const WindowDescriptor&, const CalibrationProfile&, const ResumableRun& r) override {
        return make("resume", r.runID, std::nullopt);
    }
    CollectorRun resume(const WindowDescriptor&, const CalibrationProfile&, const ResumableRun& r, CollectionSpeed speed) override {
        return make("resume", r.runID, speed);
    }
    std::function<void()> whilePreflight;
    std::optional<std::string> recognizeCurrentStoreName(const WindowDescriptor&, const CalibrationProfile&) override {
        if (whilePreflight) whilePreflight();
        std::lock_guard lock(mutex);
        return preflightName;
    }
    std::vector<BuilderCall> recordedCalls() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Builds new runs without a speed and cannot resume.
class PlainRunBuilder final : public CollectorRunBuilding {
public:
    std::atomic<int> builds{0};
    CollectorRun build(const WindowDescriptor&, const CalibrationProfile&, const Uuid&) override {
        ++builds;
        return CollectorRun{std::make_shared<FakeEngine>(), "热销", "新店", nullptr, {}};
    }
};

class FakeRepository final : public CollectionRepositoryProtocol {
public:
    std::mutex mutex;
    std::map<Uuid, std::vector<ExportRow>> rows;
    std::map<Uuid, int64_t> pendingTurboCards;
    std::map<Uuid, ResumableRun> resumables;
    std::optional<Uuid> activeRun;
    std::map<Uuid, double> durations;
    std::vector<std::string> calls;
    std::map<std::string, std::exception_ptr> failures;  // by operation name
    std::vector<CollectionRunHistoryItem> history;
    std::function<void(const std::optional<std::string>&)> onHistory;
    ProductDeletionResult deletion;
    CollectionRunDeletionResult runDeletion;
    // Thrown by a run deletion while the run is the active one, as the store refuses it.
    std::exception_ptr activeRunRefusal;
    std::vector<CollectionLogEntry> logs;

    void note(const std::string& call, const std::string& op) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        if (auto it = failures.find(op); it != failures.end() && it->second) std::rethrow_exception(it->second);
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool called(const std::string& call) {
        auto all = recorded();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    void fail(const std::string& op, std::exception_ptr e) {
        std::lock_guard lock(mutex);
        failures[op] = e;
    }

    void migrate() override { note("migrate", "migrate"); }
    void updateRunMetadata(const Uuid& runID, const std::string& store) override {
        note("updateRunMetadata " + store, "updateRunMetadata");
    }
    double activeCollectionDuration(const Uuid& runID) override {
        note("activeCollectionDuration", "activeCollectionDuration");
        std::lock_guard lock(mutex);
        return durations[runID];
    }
    std::function<void()> onSaveDuration;
    void saveActiveCollectionDuration(const Uuid& runID, double seconds) override {
        note("saveActiveCollectionDuration", "saveActiveCollectionDuration");
        if (onSaveDuration) onSaveDuration();
        std::lock_guard lock(mutex);
        durations[runID] = std::max(durations[runID], seconds);
    }
    void activateRun(const Uuid& runID) override {
        note("activateRun " + runID.uppercaseString(), "activateRun");
        std::lock_guard lock(mutex);
        activeRun = runID;
    }
    void reactivateRun(const Uuid& runID) override {
        note("reactivateRun " + runID.uppercaseString(), "reactivateRun");
        std::lock_guard lock(mutex);
        activeRun = runID;
    }
    CommitResult commitScreen(const ScreenCommit&) override { return {}; }
    std::optional<Checkpoint> resumeCheckpoint(const Uuid&) override { return std::nullopt; }
    std::optional<ResumableRun> latestResumableRun() override {
        note("latestResumableRun", "latestResumableRun");
        std::lock_guard lock(mutex);
        if (!activeRun) return std::nullopt;
        auto it = resumables.find(*activeRun);
        if (it == resumables.end()) return std::nullopt;
        return it->second;
    }
    std::optional<ResumableRun> resumableRun(const Uuid& runID) override {
        note("resumableRun", "resumableRun");
        std::lock_guard lock(mutex);
        auto it = resumables.find(runID);
        if (it == resumables.end()) return std::nullopt;
        return it->second;
    }
    void abandonResumableRun(const Uuid& runID) override {
        note("abandonResumableRun " + runID.uppercaseString(), "abandonResumableRun");
        std::lock_guard lock(mutex);
        if (activeRun == runID) activeRun.reset();
    }
    void markRunTerminal(const Uuid& runID, CollectionRunTerminalState state) override {
        note(std::string("markRunTerminal ") + std::string(rawValue(state)) + " " + runID.uppercaseString(),
             "markRunTerminal");
        std::lock_guard lock(mutex);
        if (activeRun == runID) activeRun.reset();
    }
    // As the store answers: the active run while no checkpoint of it is known.
    std::optional<Uuid> unsavedActiveRun() override {
        note("unsavedActiveRun", "unsavedActiveRun");
        std::lock_guard lock(mutex);
        if (!activeRun || resumables.count(*activeRun)) return std::nullopt;
        return activeRun;
    }
    void markRunDisplayState(const Uuid& runID, CollectionRunDisplayState state) override {
        note(std::string("markRunDisplayState ") + std::string(rawValue(state)), "markRunDisplayState");
    }
    std::vector<CollectionRunHistoryItem> collectionRunHistory(const std::optional<std::string>& query) override {
        note("collectionRunHistory " + query.value_or("<none>"), "collectionRunHistory");
        if (onHistory) onHistory(query);
        std::lock_guard lock(mutex);
        std::vector<CollectionRunHistoryItem> out;
        for (const auto& item : history) {
            if (!query || item.storeName.find(*query) != std::string::npos) out.push_back(item);
        }
        return out;
    }
    std::vector<ExportRow> exportRows(const Uuid& runID) override {
        note("exportRows", "exportRows");
        std::lock_guard lock(mutex);
        return rows[runID];
    }
    int64_t pendingTurboCardCount(const Uuid& runID) override {
        std::lock_guard lock(mutex);
        return pendingTurboCards[runID];
    }
    ProductDeletionResult deleteProduct(const Uuid&, const Uuid& productID) override {
        note("deleteProduct " + productID.uppercaseString(), "deleteProduct");
        std::lock_guard lock(mutex);
        return deletion;
    }
    ProductDeletionResult deleteAllProducts(const Uuid&) override {
        note("deleteAllProducts", "deleteAllProducts");
        std::lock_guard lock(mutex);
        return deletion;
    }
    CollectionRunDeletionResult deleteCollectionRun(const Uuid& runID) override {
        note("deleteCollectionRun", "deleteCollectionRun");
        std::lock_guard lock(mutex);
        if (activeRunRefusal && activeRun == runID) std::rethrow_exception(activeRunRefusal);
        auto result = runDeletion;
        result.runID = runID;
        return result;
    }
    std::function<void()> onLogEntries;
    std::vector<CollectionLogEntry> logEntries(const std::optional<Uuid>&, int) override {
        note("logEntries", "logEntries");
        if (onLogEntries) onLogEntries();
        std::lock_guard lock(mutex);
        return logs;
    }
};

class FakeMirror final : public MirrorConnectionServicing {
public:
    std::atomic<int> opens{0}, activations{0};
    void openAndConnect() override { ++opens; }
    void activateZintaroZurida() override { ++activations; }
};

class FakeSampler final : public ProcessResourceSampling {
public:
    ProcessResourceUsage sample() override { return ProcessResourceUsage(12.5, 1024); }
};

class FakeExporter final : public ExportExecuting {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::exception_ptr error;
    std::filesystem::path exportRun(const Uuid&, const std::filesystem::path& destination) override {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        if (error) std::rethrow_exception(error);
        return destination;
    }
    void release(std::exception_ptr e = nullptr) {
        std::lock_guard lock(mutex);
        error = e;
        released = true;
        changed.notify_all();
    }
};

inline WindowDescriptor mirrorWindow() {
    WindowDescriptor w;
    w.windowID = 7;
    w.processID = 99;
    w.title = "iPhone 镜像";
    w.bundleIdentifier = kMirroringBundleIdentifier;
    w.isOnScreen = true;
    w.frame = Rect{0, 0, 400, 800};
    return w;
}

inline CalibrationProfile goodCalibration() {
    return CalibrationProfile{NormalizedRect{0.01, 0.375, 0.22, 0.515}, NormalizedRect{0.235, 0.375, 0.745, 0.515}};
}

inline ExportRow makeRow(const Uuid& runID, const std::string& category, double capturedAt, std::string name = "商品") {
    ExportRow row;
    row.runID = runID;
    row.productID = Uuid::random();
    row.storeName = "新店";
    row.category = category;
    row.productName = std::move(name);
    row.regularPriceCents = 990;
    row.imageRelativePath = "images/" + row.productID.lowercaseString() + ".webp";
    row.capturedAt = capturedAt;
    row.confidence = 0.95;
    return row;
}

struct Harness {
    std::filesystem::path root;
    std::shared_ptr<RecordingClock> clock;
    std::shared_ptr<ManualClock> watchdogClock = std::make_shared<ManualClock>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<CalibrationService> calibration;
    std::shared_ptr<FakeStillFrames> stills = std::make_shared<FakeStillFrames>();
    std::shared_ptr<CollectorRunBuilding> builder;
    std::shared_ptr<FakeRunBuilder> fakeBuilder;
    std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
    std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();
    std::shared_ptr<FakeMirror> mirror = std::make_shared<FakeMirror>();
    std::shared_ptr<UserDefaults> defaults;
    std::atomic<int> restarts{0};
    std::unique_ptr<AppViewModel> vm;

    struct Options {
        CollectionInteractionMode mode = CollectionInteractionMode::manual;
        CollectionSpeed speed = CollectionSpeed::normal;
        bool calibrated = true;
        bool autoAdvance = false;
        bool plainBuilder = false;
        std::shared_ptr<CollectorRunBuilding> builder;  // replaces the scripted builder when set
        CollectionState state = CollectionState::idle();
        std::optional<Uuid> initialRunID;
        std::shared_ptr<CollectionPipelineRunning> initialPipeline;
        double watchdogTimeout = 600;
    };

    explicit Harness(Options options) {
        root = std::filesystem::temp_directory_path() / ("zintaro-vm-" + Uuid::random().uppercaseString());
        std::filesystem::create_directories(root);
        clock = std::make_shared<RecordingClock>(options.autoAdvance);
        calibration = std::make_shared<CalibrationService>(AppPaths(root));
        if (options.calibrated) calibration->save(goodCalibration());
        if (options.builder) {
            builder = options.builder;
        } else if (options.plainBuilder) {
            builder = std::make_shared<PlainRunBuilder>();
        } else {
            fakeBuilder = std::make_shared<FakeRunBuilder>();
            builder = fakeBuilder;
        }
        permissions->window = mirrorWindow();
        defaults = std::make_shared<UserDefaults>(root / "defaults.json");
        CollectionInteractionModeStore(defaults).save(options.mode);
        CollectionSpeedStore(defaults).save(options.speed);
        AppViewModel::Dependencies d;
        d.state = options.state;
        d.permissions = permissions;
        d.calibration = calibration;
        d.stillFrameCapturer = stills;
        d.runBuilder = builder;
        d.repository = repository;
        d.exporter = exporter;
        d.imagesRoot = root;
        d.initialRunID = options.initialRunID;
        d.initialPipeline = options.initialPipeline;
        d.clock = clock;
        d.mirrorConnection = mirror;
        d.interactionModeStore = std::make_shared<CollectionInteractionModeStore>(defaults);
        d.collectionSpeedStore = std::make_shared<CollectionSpeedStore>(defaults);
        d.primaryCategoryFilterStore = std::make_shared<PrimaryCategoryFilterStore>(defaults);
        d.resourceSampler = std::make_shared<FakeSampler>();
        d.watchdogRestart = [this] { ++restarts; };
        d.watchdogTimeout = options.watchdogTimeout;
        auto watchdogClock = this->watchdogClock;
        d.watchdogPollSleep = [watchdogClock] { watchdogClock->sleep(1.0); };
        d.appVersion = "1.0";
        vm = std::make_unique<AppViewModel>(std::move(d));
    }
    Harness() : Harness(Options{}) {}
    ~Harness() {
        vm.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    AppViewModelSnapshot s() const { return vm->snapshot(); }
    // The engine the builder handed out last.
    std::shared_ptr<FakeEngine> engine() {
        std::lock_guard lock(fakeBuilder->mutex);
        return fakeBuilder->engines.empty() ? nullptr : fakeBuilder->engines.back();
    }
    void startRunning() {
        vm->start().wait();
        ASSERT_EQ(s().state, CollectionState::running());
        ASSERT_TRUE(vm->hasRunTask());
        if (fakeBuilder) ASSERT_TRUE(waitUntil([&] { return engine()->runCalls == 1; }));
    }
};

}  // namespace zintaro::testing
