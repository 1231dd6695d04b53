#pragma once
// Turns a request to start or continue a run into a confirmed starting point on the mirrored
// phone (store, first primary and secondary category, or the checkpoint's category and anchor
// product) and hands it to the engine assembly, which returns the run.

#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CaptureService.hpp"
#include "navigation/NavigationController.hpp"
#include "preparation/CollectorRunBuilding.hpp"
#include "preparation/PreparationRecords.hpp"
#include "preparation/PreparationScreenReading.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"
#include "storage/AppPaths.hpp"
#include "storage/CollectionRepository.hpp"
#include "storage/CollectionSettings.hpp"
#include "storage/RunLogWriter.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class ProductionRunBuilder;

// What a turbo run is made of besides the builder's own services; the turbo engine defines them.
class TurboFrameSourcing;
class TurboFrameRepository;
class TurboMetricsRecording;
class TurboRescanPlanner;
using TurboFrameSourceFactory = std::function<std::shared_ptr<TurboFrameSourcing>()>;
using TurboRepositoryFactory = std::function<std::shared_ptr<TurboFrameRepository>(const std::filesystem::path& databaseURL)>;
using TurboMetricsFactory = std::function<std::shared_ptr<TurboMetricsRecording>()>;
using TurboRescanPlannerFactory = std::function<std::shared_ptr<TurboRescanPlanner>()>;
using TurboEventLoggerFactory = std::function<std::function<void(const CollectionLogEvent&)>(const Uuid& runID)>;

// The objects one preparation request works with; dropped when the request returns.
struct PreparationServices {
    std::shared_ptr<PreparationScreenReading> recognizer;
    std::shared_ptr<NavigationController> navigation;
    std::shared_ptr<NavigationAuthorization> authorization;
};
// Makes them for a window, a calibration and the run's folder (pictures go below it).
using PreparationServicesFactory = std::function<PreparationServices(
    const WindowDescriptor& window, const CalibrationProfile& calibration, const std::filesystem::path& runFolder)>;

// What the engine assembly needs besides the builder's own services.
struct RunAssemblyRequest {
    WindowDescriptor window;
    CalibrationProfile calibration;
    Uuid runID;
    std::optional<AppPaths> fallbackImageTaskPaths;  // the run folder when continuing; none for a new run
    std::string storeName;
    PreparedCategoryStart start;
    bool requireControlledScrollBeforeCompletion = false;
};
// Wires an engine for a prepared start; provided by the composition root.
using RunAssembly = std::function<CollectorRun(const ProductionRunBuilder& builder, const RunAssemblyRequest& request)>;

using IssueRecorder = std::function<void(const std::string& message)>;
using SecondaryObservationProducer = std::function<SecondaryCategoryObservation()>;

class ProductionRunBuilder final : public CollectionSpeedAwareRunBuilding,
                                   public CollectionSpeedAwareRunResuming,
                                   public CurrentStorePreflighting {
public:
    static constexpr const char* kFallbackStoreName = "当前门店";
    static constexpr double kStoreRecognitionTimeLimit = 120.0;
    // Readings in a row of a list drawn without a chip row that end the wait for one.
    static constexpr int64_t kListWithoutChipsReadings = 2;

    struct Configuration {
        AppPaths paths{std::filesystem::path{}};
        std::shared_ptr<CollectionRepository> repository;
        std::shared_ptr<FrameSource> frameSource;
        std::shared_ptr<StillFrameCapturing> stillFrameCapturer;  // default: a still capturer over the source, 8 s
        std::function<PrimaryCategoryFilterPolicy()> categoryFilterPolicyProvider;  // default: all switches on
        RunAssembly assembleRun;       // standard engine (speeds normal and high)
        RunAssembly assembleTurboRun;  // turbo engine; none: a turbo request fails before any preparation
        PreparationServicesFactory makePreparationServices;  // given by the composition root
        std::shared_ptr<Clock> clock;                        // default: the system clock
        std::shared_ptr<RunLogWriter> runLogWriter;          // default: 20 MiB files, five in all
        // Made once per turbo run by the turbo assembly. Without a turbo engine in the build,
        // the defaults fail with the turbo speed's own error.
        TurboFrameSourceFactory turboFrameSourceFactory;
        TurboRepositoryFactory turboRepositoryFactory;
        TurboMetricsFactory turboMetricsFactory;
        TurboRescanPlannerFactory turboRescanPlannerFactory;
        TurboEventLoggerFactory turboEventLoggerFactory;  // none: the turbo assembly's own sink
    };

    // A marker of how the builder's dependencies were made; nothing branches on it.
    enum class DependencyKind { production };

    explicit ProductionRunBuilder(Configuration configuration);

    const AppPaths paths;
    const std::shared_ptr<CollectionRepository> repository;
    const std::shared_ptr<RunLogWriter> runLogWriter;
    const std::shared_ptr<FrameSource> frameSource;
    const std::shared_ptr<StillFrameCapturing> stillFrameCapturer;
    const std::function<PrimaryCategoryFilterPolicy()> categoryFilterPolicyProvider;
    const RunAssembly assembleRun;
    const RunAssembly assembleTurboRun;
    const PreparationServicesFactory makePreparationServices;
    const std::shared_ptr<Clock> clock;
    const TurboFrameSourceFactory turboFrameSourceFactory;
    const TurboRepositoryFactory turboRepositoryFactory;
    const TurboMetricsFactory turboMetricsFactory;
    const TurboRescanPlannerFactory turboRescanPlannerFactory;
    const TurboEventLoggerFactory turboEventLoggerFactory;
    const DependencyKind dependencyKind = DependencyKind::production;

    // --- The run-builder ports.
    CollectorRun build(const WindowDescriptor& window, const CalibrationProfile& calibration, const Uuid& runID) override;
    CollectorRun build(const WindowDescriptor& window, const CalibrationProfile& calibration, const Uuid& runID,
                       CollectionSpeed speed) override;
    CollectorRun resume(const WindowDescriptor& window, const CalibrationProfile& calibration,
                        const ResumableRun& resumable) override;
    CollectorRun resume(const WindowDescriptor& window, const CalibrationProfile& calibration,
                        const ResumableRun& resumable, CollectionSpeed speed) override;
    std::optional<std::string> recognizeCurrentStoreName(const WindowDescriptor& window,
                                                         const CalibrationProfile& calibration) override;

    // The preparation services of one request: a recogniser with the given text recognition
    // and a picture service on the run folder, navigation over the given event poster, and a
    // fresh authorization for the window's process.
    static PreparationServices localPreparationServices(const WindowDescriptor& window,
                                                        const CalibrationProfile& calibration,
                                                        const std::filesystem::path& runFolder, OCRService ocr,
                                                        std::shared_ptr<NavigationEventPosting> eventPoster,
                                                        std::shared_ptr<Clock> clock = SystemClock::shared());
    std::filesystem::path runFolder(const Uuid& runID) const { return paths.imageTaskDirectory(runID); }
    // Records one diagnostic text as a debug event of the run: run log first, then the store
    // (whose failure is ignored).
    IssueRecorder issueRecorder(const Uuid& runID) const;
    void recordEvent(const Uuid& runID, const std::string& name, std::map<std::string, std::string> details) const;
    void recordFailure(const Uuid& runID, const std::exception_ptr& error) const;

    // --- Store recognition.
    InitialStoreRecognition recognizeInitialStore(const WindowDescriptor& window, const PreparationServices& services) const;

    // --- Secondary rail rules (pure).
    static bool isAllLikeSecondaryLabel(std::string_view label);
    static bool isPlausibleServiceRailLabel(std::string_view label);
    static double rightwardDistance(const CategoryTarget& from, const std::vector<CategoryTarget>& to);
    static double distance(const CategoryTarget& from, const std::vector<CategoryTarget>& to);
    static std::vector<CategoryTarget> preferredNonAllSecondary(const std::vector<CategoryTarget>& targets, bool nearestToAll,
                                                                bool excludeServiceLikeLabels);
    static std::optional<ConfirmedCategory> preferredExpandedSecondarySelection(
        const CategoryFrameAnalysis& analysis, const std::optional<CategoryFrameAnalysis>& previous);

    // --- Secondary panel and the initial secondary category.
    static SecondaryCategoryObservation ensureSecondaryPanelExpanded(
        const SecondaryCategoryObservation& initial, const WindowDescriptor& window, NavigationController& navigation,
        const std::shared_ptr<NavigationAuthorization>& authorization,
        const std::optional<SecondaryCategoryObservation>& previous, int64_t maximumFrames, double delay,
        const SecondaryObservationProducer& next, Clock& clock);

    static InitialSecondaryCategoryResolution resolveInitialSecondarySelection(
        const SecondaryCategoryObservation& initial, const CategoryTarget& primary, const WindowDescriptor& window,
        SecondaryCategoryFrameAnalyzing& analyzer, StillFrameCapturing& capture, NavigationController& navigation,
        const std::shared_ptr<NavigationAuthorization>& authorization, int64_t maximumCandidates,
        int64_t maximumConfirmationFrames, double confirmationDelay, const IssueRecorder& issueRecorder, Clock& clock,
        const std::optional<std::string>& requiredSecondaryLabel = std::nullopt);

    // The secondary preflight shared by new and continued runs: the first reading of `frame`
    // has already been taken; expand or settle the rail, wait until it reads stably, then
    // select the secondary category. A continued run that goes on in a known secondary names
    // it in `requiredSecondaryLabel`: its chip is tried first.
    InitialSecondaryCategoryResolution settleInitialSecondary(
        const SecondaryCategoryObservation& firstReading, const CategoryTarget& primary, const WindowDescriptor& window,
        const PreparationServices& services, const IssueRecorder& issueRecorder,
        const std::optional<std::string>& requiredSecondaryLabel = std::nullopt) const;

    // --- Continuation.
    static ResumedPrimaryResolution resolveResumedPrimary(const WindowDescriptor& window, CategoryFrameAnalyzing& analyzer,
                                                          StillFrameCapturing& capture, NavigationController& navigation,
                                                          const std::shared_ptr<NavigationAuthorization>& authorization,
                                                          const std::optional<std::string>& expectedPrimaryLabel,
                                                          const PrimaryCategoryFilterPolicy& categoryFilterPolicy,
                                                          double delay, const IssueRecorder& issueRecorder, Clock& clock);
    static CategoryPath resumeCategoryPath(std::string_view primary, std::string_view checkpointCategory,
                                           const std::optional<ConfirmedCategory>& confirmedSecondary,
                                           const std::optional<ConfirmedCategory>& observedSecondary);
    static int resumeScrollIndex(const Checkpoint& checkpoint, std::string_view visibleCategory, uint64_t visibleFrameHash);
    static std::optional<ConfirmedCategory> observedSecondary(const CategoryFrameAnalysis& analysis);
    // Scrolls down from `startFrame` until the anchor shows; past the bound it goes back to the
    // top of the resumed secondary's section (`section`, clicking its chip) or, without one or
    // with its chip out of sight, to the top of the list.
    ResumeAnchorSearchResult searchResumeAnchor(const ResumeProductAnchor& anchor, const std::string& category,
                                                const std::optional<std::string>& section, int checkpointScrollIndex,
                                                const CapturedFrame& startFrame, const WindowDescriptor& window,
                                                const CalibrationProfile& calibration,
                                                const PreparationServices& services, const Uuid& runID) const;

    // The secondary reading of a category without secondary categories.
    static CategoryFrameAnalysis emptySecondaryAnalysis(uint64_t frameHash);

private:
    // Refuses a speed this build has no engine for, before anything is read from the phone.
    void requireEngine(CollectionSpeed speed) const;
    CollectorRun assemble(RunAssemblyRequest request, CollectionSpeed speed) const;
    CollectorRun buildPrepared(const WindowDescriptor& window, const CalibrationProfile& calibration, const Uuid& runID,
                               CollectionSpeed speed) const;
    CollectorRun resumePrepared(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                const ResumableRun& resumable, CollectionSpeed speed) const;
};

// The matching rules of the anchor search.
struct ResumeAnchorMatcher {
    static bool priceMatches(const ResumeProductAnchor& anchor, const ProductDraft& candidate);
    static std::string normalizedName(std::string_view name);
    static int64_t editDistance(std::string_view a, std::string_view b, int64_t limit);
    static bool matches(const ResumeProductAnchor& anchor, const ProductDraft& candidate);
};

// How a failure is named in diagnostics: the case name of an error with cases, else its text.
std::string failureDescription(const std::exception& error);

// Takes a permit for the next action, refusing once the calling task is cancelled, so that no
// click follows a stop.
NavigationPermit takeNavigationPermit(const std::shared_ptr<NavigationAuthorization>& authorization);

}  // namespace zintaro
