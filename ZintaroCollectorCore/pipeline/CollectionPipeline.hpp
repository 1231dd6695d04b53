#pragma once
// The standard collection engine (speeds normal and high). One engine per run: it takes
// visually stable frames of the mirroring window from a bounded queue, reads and classifies
// each screen, confirms the category its products belong to, commits them, and then scrolls
// after a speed-dependent pause or advances to the next category until the walk is done.
//
// `run` blocks its caller for the whole run. The control operations may be called from any
// other thread; they take the engine's lock only briefly. The lock is never held while the
// engine calls out (recogniser, store, navigation, traversal, event sink, queue, metrics).

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "capture/BoundedAsyncQueue.hpp"
#include "capture/CaptureService.hpp"
#include "capture/InputEventMonitor.hpp"
#include "navigation/CategoryTraversing.hpp"
#include "navigation/NavigationAuthorization.hpp"
#include "navigation/NavigationController.hpp"
#include "pipeline/CollectionPipelineRunning.hpp"
#include "pipeline/ProgressTracker.hpp"
#include "pipeline/ScreenProcessingMetrics.hpp"
#include "platform/CapturedFrame.hpp"
#include "recognition/PageClassifier.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "storage/CollectionSettings.hpp"
#include "storage/ScrollTimingPolicy.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class Task;

class CollectionPipelineError : public std::exception {
public:
    enum class Case { frameSourceUnavailable, targetWindowMismatch };
    explicit CollectionPipelineError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* caseName() const;
    const char* what() const noexcept override;
    bool operator==(const CollectionPipelineError&) const = default;

private:
    Case case_;
};

// What the engine is built with. Empty functions and objects take the defaults noted.
struct CollectionPipelineConfiguration {
    Uuid runID;
    std::string category;  // "primary > secondary", or the primary alone
    int32_t targetPID = 0;
    int64_t listHeightPixels = 0;
    Point listCenter;  // screen point
    std::shared_ptr<ScreenRecognizing> recognizer;
    std::shared_ptr<CollectionRepositoryProtocol> repository;
    std::shared_ptr<NavigationDriving> navigation;
    int initialScrollIndex = 0;
    bool requireControlledScrollBeforeCompletion = false;
    bool hierarchyExhaustedAtStart = false;
    ScrollTimingPolicy scrollTimingPolicy = ScrollTimingPolicy::production();
    std::function<double()> scrollTimingSample;        // default: uniform in 0...1, both ends included
    std::function<void(double seconds)> scrollDelay;   // default: the clock's cancellable sleep
    std::shared_ptr<FrameSource> frameSource;
    std::optional<std::string> categoryIdentity;       // default: `category`
    std::shared_ptr<CategoryTraversing> categoryTraversal;  // none: a single category
    std::shared_ptr<InputEventMonitoringSession> inputMonitoringSession;
    double frameWaitTimeout = 8.0;  // seconds
    // How long the screen must have stayed unchanged before a frame of it is read. A phone that
    // falls behind applies a scroll in bursts; between two, the screen holds still for a moment
    // and a frame of it shows a list that is not where the scroll leaves it.
    double minimumStillSeconds = 0.2;
    PageClassifier classifier;
    double scrollFraction = 0.75;
    // Wall clock (navigation boundaries, issue times), monotonic clock (metrics, the debug
    // rate limit) and the frame-wait sleep. Default: the system clock.
    std::shared_ptr<Clock> clock;
    std::shared_ptr<CollectionEventSink> eventLogger;
    std::shared_ptr<ScreenMetricsRecording> metricsRecorder;
    std::function<bool()> navigationAllowed;  // default: always true
    CollectionInteractionMode interactionMode = CollectionInteractionMode::manual;
};

// Run states (state(); pauseReason() tells why a wait began) and the function that moves
// the engine from one to the next:
//
//   (new) / waitingForMirror --run()--------------------------------------> running
//   running --pause()-----------------------------------------------------> paused [userPaused]
//   running --humanInputDetected(); afterCommit: navigation not allowed---> waitingForUser [humanInput]
//   running --recognizeAndClassify: risk page-----------------------------> waitingForUser [risk]
//   running --recognizeAndClassify: unknown screens in a row--------------> paused [unknownPage]
//   running --applyParseFailurePolicy: unread cards, manual mode----------> paused [productParseFailure]
//   running --confirmCategory: category not found again, manual mode------> waitingForUser [categoryRecoveryRequired]
//   running --advanceCategory: next category unconfirmed, manual mode-----> waitingForUser [categoryConfirmation]
//   paused / waitingForUser --resume()------------------------------------> running
//   running --run: no frame within frameWaitTimeout, stream ended;
//             recognizeAndClassify: mirror disconnected-------------------> waitingForMirror (run returns)
//   running --advanceCategory: walk done or single category;
//             run: hierarchy exhausted at start---------------------------> completed (run returns)
//   running --run: input monitor or stream failed; recognizeAndClassify;
//             commitScreen; failNavigation; afterCommit: scroll delay-----> failed (run throws)
//   any state but completed and failed --cancel()--------------------------> paused (run returns)
//
// While paused or waitingForUser, run() sleeps on stateChanged_ and reads no frames. Each
// hold (holdLocked and the transitions above into paused, waitingForUser, waitingForMirror)
// revokes the navigation permit, so a click or scroll under way fails instead of landing.
//
// Flags of the run loop:
// - cancellationRequested_: set by cancel() or the stop of the task running run(); run()
//   returns at its next check. Cleared by run().
// - requiresReclassification_: the screen may no longer be the one last seen (every hold,
//   resume(), mirror loss). Cleared by confirmCategory once a screen's category is confirmed.
// - requiresCategoryRecovery_: the category must be read again from the screen instead of
//   assumed. Set with every hold; cleared by confirmCategory when recovered, or by resume()
//   in automatic mode after unknownPage or categoryRecoveryRequired.
// - shouldSubmitCurrentStableFrame_: cleared when a step ends without acting on its screen
//   (a wait for the screen to change or to be prepared), so the same screen counts again.
//   Set at the start of every step (processOneStableFrame).
// - navigationEpoch_, acceptFramesCapturedAfter_, pendingVisualTransition_: set by
//   beginNavigationBoundary after each click or scroll; run() drops frames captured before
//   it, and confirmCategory waits until the screen differs from the one before (cleared then).
// - pendingScrollDelay_: the pause before a scroll (afterCommit); pause(), human input and
//   cancel() stop it.
// - requireControlledScrollBeforeCompletion_: the category may only complete after one
//   controlled scroll; cleared by afterCommit after that scroll.
class CollectionPipeline final : public CollectionPipelineRunning,
                                 public InteractionModeConfiguring,
                                 public CollectionSpeedConfiguring,
                                 public std::enable_shared_from_this<CollectionPipeline> {
public:
    explicit CollectionPipeline(CollectionPipelineConfiguration configuration);
    ~CollectionPipeline() override;

    CollectionState state() override;
    std::optional<PipelinePauseReason> pauseReason() override;
    std::optional<std::string> currentCategory() override;
    // In automatic mode a category that cannot be confirmed keeps the run going, waiting for a
    // screen that confirms it: after a few seconds that wait is told, with what it waits for.
    static constexpr double kUnconfirmedCategoryNoticeDelay = 3.0;
    std::optional<std::string> runningNotice() override;
    void run(const Uuid& runID, const WindowDescriptor& window) override;
    void pause() override;
    void resume() override;
    void cancel() override;
    void humanInputDetected();
    void setInteractionMode(CollectionInteractionMode mode) override;
    void setCollectionSpeed(CollectionSpeed speed) override;
    void applyScrollFeedback(double suggestedFraction);

    // One visually stable screen; only the run loop (and tests) call it.
    void processOneStableFrame(const CapturedFrame& frame);

    // Average hash of the whole image on an 8 by 8 grey thumbnail; the first pixel ends in
    // the highest bit. A uniform image gives all ones, an empty one 0.
    static uint64_t stabilityHash(const BgraImage& image);
    // A finer grey thumbnail than the hash's, for telling a still screen from one that moves.
    static std::vector<uint8_t> stillnessThumbnail(const BgraImage& image);
    static bool sameStillScreen(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

    // The screen metrics the engine records into (for diagnostics and measurements).
    std::shared_ptr<ScreenMetricsRecording> metricsRecorder() const { return metricsRecorder_; }

    // Readings for tests and diagnostics.
    struct Inspection {
        std::string categoryIdentity;
        int scrollIndex = 0;
        int64_t listHeightPixels = 0;
        double scrollFraction = 0;
        ScrollTimingPolicy scrollTimingPolicy;
        ProgressTracker progressTracker;
        bool requiresReclassification = false;
        bool requiresCategoryRecovery = false;
        bool requireControlledScrollBeforeCompletion = false;
        bool shouldSubmitCurrentStableFrame = true;
        int consecutiveUnknownScreens = 0;
        int consecutiveCategoryAdvancePauses = 0;
        uint64_t navigationEpoch = 0;
        std::optional<double> acceptFramesCapturedAfter;
        bool hasPendingVisualTransition = false;
        bool hasActiveQueue = false;
        bool hasProducerTask = false;
        uint64_t navigationGeneration = 0;
        CollectionInteractionMode interactionMode = CollectionInteractionMode::manual;
    };
    Inspection inspect();

private:
    using Lock = std::unique_lock<std::mutex>;
    using Details = std::map<std::string, std::string>;
    using FrameQueue = BoundedAsyncQueue<CapturedFrame>;

    struct PendingVisualTransition {
        uint64_t preNavigationHash = 0;
        int unchangedStableScreens = 0;
        std::optional<double> firstUnchangedCapturedAt;
    };
    struct FramePollResult {
        bool timedOut = false;
        std::optional<CapturedFrame> frame;
    };
    struct Step;

    bool isRunningLocked() const;
    void revokeNavigation();
    void signalStateChangeLocked();
    // Stops navigation and any pending scroll and waits in `waitState` for `reason`; the next
    // screen is classified and its category recovered afresh.
    void holdLocked(Lock& lk, PipelinePauseReason::Kind reason, CollectionState waitState, const char* event,
                    Details details);
    void emitDebug(Lock& lk, const std::string& name, const CapturedFrame* frame, std::optional<uint64_t> frameHash,
                   Details extra);
    void log(Lock& lk, CollectionLogEvent event);
    void beginNavigationBoundary(Lock& lk, std::optional<uint64_t> preNavigationHash);
    // Stores one issue with the lock released; answers why it was not stored, or "".
    std::string storeIssue(Lock& lk, const ProductIssue& issue, bool uncommittedScreen = false);
    void recordCategoryRecoveryIssue(Lock& lk, const CapturedFrame& frame, uint64_t frameHash, const std::string& reason);
    void recordSuccessfulProcessingDuration(Lock& lk, double start);

    FramePollResult nextFrame(const std::shared_ptr<FrameQueue>& queue);
    void cleanupRun(Lock& lk, const std::shared_ptr<FrameQueue>& queue, bool cancelProducer);
    void normalExit(Lock& lk, const std::shared_ptr<FrameQueue>& queue);
    [[noreturn]] void errorExit(Lock& lk, const std::shared_ptr<FrameQueue>& queue, std::exception_ptr error);

    // The phases of a step in order, until one ends it.
    void runPhases(Lock& lk, Step& step);
    // Phases of the per-frame step; each answers false when the step ends there.
    bool recognizeAndClassify(Lock& lk, Step& step);
    bool applyParseFailurePolicy(Lock& lk, Step& step);
    bool confirmCategory(Lock& lk, Step& step);
    bool commitScreen(Lock& lk, Step& step);
    void afterCommit(Lock& lk, Step& step);
    void advanceCategory(Lock& lk, Step& step);
    // Handles a navigation error of a scroll or an advance; answers normally when the step
    // should end quietly (the permit was revoked by the operator), throws otherwise.
    void failNavigation(Lock& lk, std::exception_ptr error);

    // Fixed collaborators.
    const int32_t targetPID_;
    const std::shared_ptr<ScreenRecognizing> recognizer_;
    const std::shared_ptr<CollectionRepositoryProtocol> repository_;
    const std::shared_ptr<NavigationDriving> navigation_;
    const std::function<double()> scrollTimingSample_;
    const std::function<void(double)> scrollDelay_;
    const std::shared_ptr<NavigationAuthorization> navigationAuthorization_;
    const std::shared_ptr<FrameSource> frameSource_;
    const std::shared_ptr<CategoryTraversing> categoryTraversal_;
    const std::shared_ptr<InputEventMonitoringSession> inputMonitoringSession_;
    const double frameWaitTimeout_;
    const double minimumStillSeconds_;
    const PageClassifier classifier_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<CollectionEventSink> eventLogger_;
    const std::shared_ptr<ScreenMetricsRecording> metricsRecorder_;
    const std::function<bool()> navigationAllowed_;
    const bool hierarchyExhaustedAtStart_;
    const Point listCenter_;

    std::mutex mutex_;
    std::condition_variable_any stateChanged_;
    uint64_t stateSignals_ = 0;

    CollectionState state_;
    std::optional<PipelinePauseReason> pauseReason_;
    Uuid runID_;
    std::string category_;
    std::string categoryIdentity_;
    CollectionInteractionMode interactionMode_;
    int64_t listHeightPixels_;
    ScrollTimingPolicy scrollTimingPolicy_;
    ProgressTracker progressTracker_;
    AdaptiveScrollPlanner scrollPlanner_;
    int scrollIndex_;
    bool requireControlledScrollBeforeCompletion_;
    bool cancellationRequested_ = false;
    std::shared_ptr<FrameQueue> activeQueue_;
    std::shared_ptr<Task> producerTask_;
    std::shared_ptr<std::stop_source> pendingScrollDelay_;
    std::optional<double> acceptFramesCapturedAfter_;
    uint64_t navigationEpoch_ = 0;
    std::optional<PendingVisualTransition> pendingVisualTransition_;
    bool shouldSubmitCurrentStableFrame_ = true;
    int consecutiveUnknownScreens_ = 0;
    std::optional<double> unconfirmedCategorySince_;  // monotonic, as the notice was first asked for
    bool requiresReclassification_ = false;
    bool requiresCategoryRecovery_ = false;
    int consecutiveCategoryAdvancePauses_ = 0;
    double lastDebugLogTime_ = 0;
    // The screen whose category could last not be confirmed; the same screen offered again
    // is retried without another issue and warning.
    std::optional<uint64_t> lastUnconfirmedScreenHash_;
    // Identities of the categories this run has committed products under: a section the list
    // ran into and read is not one a skip passed over.
    std::set<std::string> committedCategoryIdentities_;
};

}  // namespace zintaro
