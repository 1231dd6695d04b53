#pragma once
// The one object the window reads and calls. Its published properties form one snapshot,
// guarded by the view model's mutex (never held across a call to another service), and a
// change handler is told after every publication. Operations return at once and run their
// work as tasks; the returned handle lets a caller wait for the work (tests do).
//
// Every preparation, calibration attempt, stop and history load advances `generation`;
// work that waited re-checks it (and, for engine work, the identity of the active engine)
// before it publishes anything, so a late answer never overwrites newer state.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/IPhoneMirroringConnectionService.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "capture/ProcessResourceSampler.hpp"
#include "preparation/CollectorRunBuilding.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/CollectionSettings.hpp"
#include "support/BgraImage.hpp"
#include "support/Clock.hpp"
#include "support/Json.hpp"
#include "support/Task.hpp"
#include "viewmodel/ViewModelPorts.hpp"
#include "viewmodel/ViewModelRecords.hpp"

namespace zintaro {

// Everything the window shows, copied out as one value.
struct AppViewModelSnapshot {
    CollectionState state;
    PermissionSnapshot permissions;
    MirrorStatus mirrorStatus;
    std::optional<CollectorBanner> banner;
    std::string storeName = "当前门店";
    std::string currentCategory = "—";
    CollectorStats stats;
    std::vector<RecentProduct> recentProducts;
    std::vector<RecentProductSection> recentProductSections;
    std::vector<CollectionLogEntry> recentLogEntries;
    std::optional<CalibrationProfile> calibrationDraft;
    std::optional<BgraImage> calibrationPreview;
    bool canSaveCalibration = false;
    ExportStatus exportStatus;
    double exportProgress = 0;
    std::vector<CollectionRunHistoryItem> collectionHistory;
    std::optional<std::string> collectionHistoryError;
    std::optional<Uuid> historyExportingRunID;
    std::optional<Uuid> historyDeletingRunID;
    std::optional<Uuid> historyContinuingRunID;
    std::optional<Uuid> preparedHistoryRunID;
    PrimaryCategoryFilterPolicy primaryCategoryFilterPolicy;
    CollectionInteractionMode interactionMode = CollectionInteractionMode::automatic;
    CollectionSpeed collectionSpeed = CollectionSpeed::normal;
    double activeCollectionDuration = 0;
    std::optional<TurboProgressSnapshot> turboProgress;
    std::optional<TurboDiagnosticsSnapshot> turboDiagnostics;
    bool isDeletingProducts = false;
    std::optional<StoreRunConflict> pendingStoreRunConflict;

    // Derived when the snapshot is taken.
    CollectorControls controls;
    bool canPrepareHistoryRunContinuation = false;
    std::string activeCollectionDurationText() const { return ActiveCollectionTimer::formatted(activeCollectionDuration); }
};

// A started operation; wait() blocks until its work has finished.
class OperationHandle {
public:
    OperationHandle() = default;
    explicit OperationHandle(std::shared_ptr<Task> task) : task_(std::move(task)) {}
    void wait() const;
    bool isFinished() const { return !task_ || task_->isFinished(); }

private:
    std::shared_ptr<Task> task_;
};

// A mirror connection that does nothing and returns at once: the port of a view model that
// has no mirroring program to open.
struct UnavailableMirrorConnectionService final : MirrorConnectionServicing {
    UnavailableMirrorConnectionService() = default;
    void openAndConnect() override {}
    void activateZintaroZurida() override {}
};

class AppViewModel {
public:
    struct Dependencies {
        CollectionState state;
        std::shared_ptr<PermissionWindowServicing> permissions;
        std::shared_ptr<CalibrationManaging> calibration;
        std::shared_ptr<StillFrameCapturing> stillFrameCapturer;
        std::shared_ptr<CollectorRunBuilding> runBuilder;
        std::shared_ptr<CollectionRepositoryProtocol> repository;
        std::shared_ptr<ExportExecuting> exporter;
        std::filesystem::path imagesRoot;  // the data root
        std::optional<Uuid> initialRunID;
        std::shared_ptr<CollectionPipelineRunning> initialPipeline;
        std::shared_ptr<ScreenMetricsReading> initialMetrics;
        CompositionKind compositionKind = CompositionKind::production;
        std::shared_ptr<Clock> clock;  // default: the system clock (monotonic readings)
        std::shared_ptr<MirrorConnectionServicing> mirrorConnection;  // default: does nothing
        std::shared_ptr<CollectionInteractionModeStore> interactionModeStore;
        std::shared_ptr<CollectionSpeedStore> collectionSpeedStore;
        std::shared_ptr<ProcessResourceSampling> resourceSampler;
        std::function<void()> watchdogRestart;
        double watchdogTimeout = 600;
        std::function<void()> watchdogPollSleep;  // default: one second on the clock
        std::optional<std::string> appVersion;
        // Where the skip switches live; default: the standard user defaults.
        std::shared_ptr<PrimaryCategoryFilterStore> primaryCategoryFilterStore;
    };

    explicit AppViewModel(Dependencies dependencies);
    // A complete view model on placeholder ports (nothing works, nothing is written).
    AppViewModel(CollectionState state, std::optional<std::string> appVersion);
    ~AppViewModel();
    AppViewModel(const AppViewModel&) = delete;
    AppViewModel& operator=(const AppViewModel&) = delete;

    static std::string formattedVersion(const std::optional<std::string>& version);

    AppViewModelSnapshot snapshot() const;
    // Called (from whichever thread published) after every change of the snapshot.
    void setChangeHandler(std::function<void()> handler);

    const std::string& version() const { return version_; }
    CompositionKind compositionKind() const { return compositionKind_; }

    // Operations of the window.
    OperationHandle launch();
    OperationHandle start();
    OperationHandle retryMirror();
    OperationHandle resolveStoreRunConflict(StoreRunConflictDecision decision);
    void cancelStoreRunConflict();
    OperationHandle retryPreviousStore();
    OperationHandle pause();
    OperationHandle resume();
    OperationHandle stop();
    OperationHandle shutdown();
    OperationHandle refreshStatus();
    OperationHandle setInteractionMode(CollectionInteractionMode mode);
    OperationHandle setCollectionSpeed(CollectionSpeed speed);
    void setPrimaryCategorySkipRecommended(bool on);
    void setPrimaryCategorySkipShenjia(bool on);
    void setPrimaryCategorySkipActivity(bool on);
    void setPrimaryCategorySkipPresale(bool on);
    void setPrimaryCategoryFilterPolicy(const PrimaryCategoryFilterPolicy& policy);
    OperationHandle requestPermission(PermissionRequirement requirement);
    OperationHandle beginCalibration();
    void updateCalibrationDraft(const CalibrationProfile& profile);
    OperationHandle saveCalibration(bool continuePreparation);
    void cancelCalibration();
    OperationHandle deleteProduct(const RecentProduct& product);
    OperationHandle deleteAllCurrentProducts();
    OperationHandle exportTo(const std::filesystem::path& destination);
    OperationHandle refreshCollectionHistory(std::optional<std::string> storeQuery);
    // The handle's work publishes the outcome; `loaded` (when given) receives the answer.
    OperationHandle prepareHistoryRunContinuation(const CollectionRunHistoryItem& item, std::optional<std::string> storeQuery,
                                                  std::shared_ptr<bool> loaded = nullptr);
    OperationHandle exportHistoryRun(const CollectionRunHistoryItem& item, const std::filesystem::path& destination);
    OperationHandle deleteHistoryRun(const CollectionRunHistoryItem& item, std::optional<std::string> storeQuery);
    OperationHandle evaluateCollectionWatchdog(int productCount, double at);

    // Read-outs of internal state for the shell and for tests.
    std::optional<Uuid> currentRunID() const;
    std::optional<CollectionPipelineStrategy> lockedCollectionStrategy() const;
    std::filesystem::path imagesRoot() const;
    uint64_t generation() const;
    bool hasRunTask() const;
    bool hasOperationTask() const;
    bool hasMirrorReconnectTask() const;
    bool hasWatchdogTask() const;
    std::shared_ptr<CollectionPipelineRunning> activePipeline() const;
    std::optional<Uuid> activeRunIDBeingPrepared() const;
    std::optional<WindowDescriptor> currentWindow() const;

private:
    using Lock = std::unique_lock<std::mutex>;

    OperationHandle spawn(std::function<void()> body);
    std::shared_ptr<Task> makeTask(std::function<void()> body);
    void retire(std::shared_ptr<Task>& task);  // lock held
    void notifyChanged();
    double now() const;
    bool currentLocked(uint64_t g) const;
    bool sameEngineLocked(const std::shared_ptr<CollectionPipelineRunning>& engine) const;
    std::filesystem::path runFolder(const Uuid& runID) const;

    // Blocking bodies of the operations.
    void doLaunch();
    void doStart();
    void startPreparationOperation();
    void prepareAndLaunch(uint64_t g);
    void handlePreparationFailure(std::exception_ptr error, uint64_t g);
    // Says what the preparation waits for; once it knows the run it prepares (`runID`), the
    // figures of any other run the dashboard still shows are cleared.
    void announcePreparation(uint64_t g, const std::optional<Uuid>& runID, const std::string& text);
    void clearShownRunLocked();
    void launchRun(const CollectorRun& run, const Uuid& runID, const WindowDescriptor& window, uint64_t g);
    void runTaskBody(std::shared_ptr<CollectionPipelineRunning> engine, Uuid runID, WindowDescriptor window, uint64_t g);
    void observerTaskBody(std::shared_ptr<CollectionPipelineRunning> engine, uint64_t g);
    void pipelineEnded(const std::shared_ptr<CollectionPipelineRunning>& engine, uint64_t g, std::exception_ptr error);
    void doPause();
    void doResume();
    void stopRun(bool markUserStopped);
    void doShutdown();
    void doRefreshStatus();
    void publishPipelineState(const std::shared_ptr<CollectionPipelineRunning>& engine, uint64_t g, bool force);
    // Publishes the state and moves the active-time accounting. With a guard, the state is
    // published only while that generation is current.
    void transitionState(const CollectionState& s, std::optional<double> at, std::optional<uint64_t> guard = std::nullopt);

    void doRetryMirror();
    void doResolveStoreRunConflict(StoreRunConflictDecision decision);
    void doRetryPreviousStore();
    void releaseLockAfterFailureLocked();

    void doSetInteractionMode(CollectionInteractionMode mode);
    void doSetCollectionSpeed(CollectionSpeed speed);
    void doRequestPermission(PermissionRequirement requirement);
    void startCollectionWatchdog(const Uuid& runID);
    void stopCollectionWatchdog();
    void stopCollectionWatchdogLocked();
    void doEvaluateCollectionWatchdog(int productCount, double at);
    void ensureAutomaticMirrorReconnect();
    void mirrorReconnectLoop(uint64_t token);

    void doBeginCalibration();
    void performCalibration(uint64_t g, std::optional<WindowDescriptor> window);
    void updateCalibrationValidity();
    void doSaveCalibration(bool continuePreparation);

    void loadActiveCollectionDuration(std::optional<double> at);
    void refreshActiveCollectionDuration(std::optional<double> at, bool forcePersist);
    bool durationContextIsCurrentLocked(uint64_t g, const std::optional<Uuid>& runID,
                                        const std::shared_ptr<CollectionPipelineRunning>& pipeline,
                                        const CollectionState& state) const;
    void refreshResults(std::optional<double> at, bool force);
    void publishRowsLocked(std::vector<ExportRow> rows, double averageScreenTime, const ProcessResourceUsage& usage);
    void refreshLogs(std::optional<double> at, bool force);
    void refreshTurboMetrics(std::optional<double> at);

    void performProductDeletion(const std::function<ProductDeletionResult(const Uuid&)>& operation);
    bool removeUnreferencedImages(const std::set<std::string>& paths);
    void performExport(const Uuid& runID, const std::filesystem::path& destination);

    void doRefreshCollectionHistory(std::optional<std::string> storeQuery);
    bool doPrepareHistoryRunContinuation(const CollectionRunHistoryItem& item, const std::optional<std::string>& storeQuery);
    void doExportHistoryRun(const CollectionRunHistoryItem& item, const std::filesystem::path& destination);
    void doDeleteHistoryRun(const CollectionRunHistoryItem& item, const std::optional<std::string>& storeQuery);
    void removeTaskDirectory(const Uuid& runID);
    // The raw turbo frames of every run that can no longer be continued: only the active run,
    // the runs the history offers to continue and the run being prepared or collected (other
    // than `ended`, which has just ended) still need theirs.
    void removeRawFramesOfRunsThatCannotContinue(const std::optional<Uuid>& ended = std::nullopt);

    // Ports and constants.
    std::string version_;
    CompositionKind compositionKind_;
    // Every port, with its default filled in by the constructor.
    Dependencies ports_;

    mutable std::mutex mutex_;
    AppViewModelSnapshot published_;
    std::mutex handlerMutex_;
    std::function<void()> changeHandler_;

    std::filesystem::path imagesRoot_;
    std::shared_ptr<CollectionPipelineRunning> activePipeline_;
    std::optional<CollectionPipelineStrategy> lockedCollectionStrategy_;
    std::shared_ptr<ScreenMetricsReading> activeMetrics_;
    std::function<size_t()> activeLeftOutCategoryCount_;  // of the run's walk
    std::optional<WindowDescriptor> currentWindow_;
    std::optional<Uuid> currentRunID_;
    std::optional<Uuid> activeRunIDBeingPrepared_;
    // From the moment a run's task is let go until the run's end is fully recorded (a completed
    // run marked so in the store): a start waits, or it would take the ending run for one to
    // continue.
    bool runEnding_ = false;
    std::condition_variable runEndRecorded_;
    std::optional<ResumableRun> pendingHistoryResumableRun_;
    std::shared_ptr<Task> runTask_, observerTask_, operationTask_, mirrorReconnectTask_, watchdogTask_;
    uint64_t mirrorReconnectToken_ = 0, watchdogToken_ = 0, tokenCounter_ = 0;
    uint64_t generation_ = 0;
    uint64_t historyQuerySequence_ = 0;
    StatsThrottle throttle_{0.12}, logThrottle_{0.45}, durationPersistenceThrottle_{1.0}, turboProgressThrottle_{0.25},
        turboDiagnosticsThrottle_{1.0};
    ActiveCollectionTimer activeCollectionTimer_;
    CollectionState stateBeforeCalibration_ = CollectionState::preparing();
    std::optional<int> watchdogProductCount_;
    std::optional<double> watchdogLastProductAt_;
    bool watchdogRestartRequested_ = false;
    bool tearingDown_ = false;
    std::vector<std::shared_ptr<Task>> retired_;
};

}  // namespace zintaro
