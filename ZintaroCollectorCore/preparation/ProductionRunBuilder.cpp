#include "preparation/ProductionRunBuilder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "navigation/HierarchicalCategoryTraversalController.hpp"
#include "preparation/CompositionAssemblyError.hpp"
#include "preparation/FirstCategorySelector.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "preparation/StoreIdentityResolver.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;

constexpr int kSecondaryFrames = 24;
constexpr double kSecondaryDelay = 0.15;
constexpr double kConfirmationDelay = 0.12;

// Every failure that reaches the caller while the preparation's task is being cancelled is
// reported as the cancellation it is (a revoked permit or a failed wait is only its echo).
// A failure is also written to the run's log: the application may answer it as a lost mirror
// and show only that.
template <class Body, class Record>
auto reportingCancellation(Body body, Record record) -> decltype(body()) {
    try {
        return body();
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        if (Task::isCancelled()) throw CancellationError();
        record(std::current_exception());
        throw;
    }
}

// A turbo factory as given, or one that fails with the turbo speed's own error.
template <class Factory>
Factory orUnavailable(Factory factory) {
    if (factory) return factory;
    return []<class... A>(A&&...) -> typename Factory::result_type {
        throw CompositionAssemblyError(CompositionAssemblyError::Case::turboEngineUnavailable);
    };
}

// Revokes the request's permits when its task is cancelled.
class RevokeOnCancellation {
public:
    explicit RevokeOnCancellation(std::shared_ptr<NavigationAuthorization> authorization)
        : callback_(Task::currentStopToken(), [a = std::move(authorization)] { a->revoke(); }) {}

private:
    std::stop_callback<std::function<void()>> callback_;
};
}  // namespace

ProductionRunBuilder::ProductionRunBuilder(Configuration c)
    : paths(c.paths),
      repository(std::move(c.repository)),
      runLogWriter(c.runLogWriter ? std::move(c.runLogWriter) : std::make_shared<RunLogWriter>(c.paths)),
      frameSource(std::move(c.frameSource)),
      stillFrameCapturer(c.stillFrameCapturer
                             ? std::move(c.stillFrameCapturer)
                             : std::make_shared<ScreenCaptureStillFrameCapturer>(
                                   frameSource, ScreenCaptureStillFrameCapturer::kProductionFrameWaitTimeout)),
      categoryFilterPolicyProvider(c.categoryFilterPolicyProvider
                                       ? std::move(c.categoryFilterPolicyProvider)
                                       : std::function<PrimaryCategoryFilterPolicy()>(
                                             [] { return PrimaryCategoryFilterPolicy::defaultPolicy(); })),
      assembleRun(std::move(c.assembleRun)),
      assembleTurboRun(std::move(c.assembleTurboRun)),
      makePreparationServices(std::move(c.makePreparationServices)),
      clock(c.clock ? std::move(c.clock) : SystemClock::shared()),
      turboFrameSourceFactory(orUnavailable(std::move(c.turboFrameSourceFactory))),
      turboRepositoryFactory(orUnavailable(std::move(c.turboRepositoryFactory))),
      turboMetricsFactory(orUnavailable(std::move(c.turboMetricsFactory))),
      turboRescanPlannerFactory(orUnavailable(std::move(c.turboRescanPlannerFactory))),
      turboEventLoggerFactory(std::move(c.turboEventLoggerFactory)) {}

PreparationServices ProductionRunBuilder::localPreparationServices(const WindowDescriptor& window,
                                                                   const CalibrationProfile& calibration,
                                                                   const std::filesystem::path& runFolder,
                                                                   OCRService ocr,
                                                                   std::shared_ptr<NavigationEventPosting> eventPoster,
                                                                   std::shared_ptr<Clock> clock) {
    auto images = std::make_shared<ProductImageService>(AppPaths(runFolder), WebPEncodingConfiguration{95, 1, 1});
    auto recognizer = std::make_shared<LocalScreenRecognizer>(calibration, window, std::move(ocr), LayoutAnalyzer{0.99},
                                                              images, std::make_shared<ProductFieldParser>());
    return PreparationServices{std::make_shared<LocalPreparationScreenReader>(std::move(recognizer)),
                               std::make_shared<NavigationController>(window, std::move(eventPoster), std::move(clock)),
                               NavigationAuthorization::make(window.processID)};
}

// --- Events.

void ProductionRunBuilder::recordEvent(const Uuid& runID, const std::string& name,
                                       std::map<std::string, std::string> details) const {
    const CollectionLogEvent event = CollectionLogEvent::debug(name, std::move(details));
    runLogWriter->append(event, runID);
    if (!repository) return;
    try {
        repository->recordEvent(event);
    } catch (...) {
        // The run log holds it; the store is best effort here.
    }
}

void ProductionRunBuilder::recordFailure(const Uuid& runID, const std::exception_ptr& error) const {
    const CollectionLogEvent event = CollectionLogEvent::warning("准备采集中断：" + describe(error));
    try {
        runLogWriter->append(event, runID);
        if (repository) repository->recordEvent(event, runID);
    } catch (...) {
        // The failure itself is what the caller must see.
    }
}

IssueRecorder ProductionRunBuilder::issueRecorder(const Uuid& runID) const {
    return [this, runID](const std::string& text) { recordEvent(runID, text, {{"run_id", runID.uppercaseString()}}); };
}

// --- Ports.

CollectorRun ProductionRunBuilder::build(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                         const Uuid& runID) {
    return build(window, calibration, runID, CollectionSpeed::normal);
}

CollectorRun ProductionRunBuilder::build(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                         const Uuid& runID, CollectionSpeed speed) {
    requireEngine(speed);
    return reportingCancellation([&] { return buildPrepared(window, calibration, runID, speed); },
                                 [&](const std::exception_ptr& e) { recordFailure(runID, e); });
}

CollectorRun ProductionRunBuilder::resume(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                          const ResumableRun& resumable) {
    return resume(window, calibration, resumable, CollectionSpeed::normal);
}

CollectorRun ProductionRunBuilder::resume(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                          const ResumableRun& resumable, CollectionSpeed speed) {
    requireEngine(speed);
    return reportingCancellation([&] { return resumePrepared(window, calibration, resumable, speed); },
                                 [&](const std::exception_ptr& e) { recordFailure(resumable.runID, e); });
}

std::optional<std::string> ProductionRunBuilder::recognizeCurrentStoreName(const WindowDescriptor& window,
                                                                           const CalibrationProfile& calibration) {
    const CapturedFrame frame = stillFrameCapturer->capture(window);
    const PreparationServices services = makePreparationServices(window, calibration, runFolder(Uuid::random()));
    auto title = services.recognizer->locateStoreTitle(frame);
    // A blank title names no store.
    if (!title || text::trimmed(title->storeName).empty()) return std::nullopt;
    return title->storeName;
}

void ProductionRunBuilder::requireEngine(CollectionSpeed speed) const {
    if (speed == CollectionSpeed::turbo && !assembleTurboRun)
        throw CompositionAssemblyError(CompositionAssemblyError::Case::turboEngineUnavailable);
}

CollectorRun ProductionRunBuilder::assemble(RunAssemblyRequest request, CollectionSpeed speed) const {
    Task::checkCancellation();
    requireEngine(speed);
    if (speed == CollectionSpeed::turbo) return assembleTurboRun(*this, request);
    CollectorRun run = assembleRun(*this, request);
    if (auto* configurable = dynamic_cast<CollectionSpeedConfiguring*>(run.pipeline.get()))
        configurable->setCollectionSpeed(speed);
    return run;
}

// --- Store recognition.

InitialStoreRecognition ProductionRunBuilder::recognizeInitialStore(const WindowDescriptor& window,
                                                                    const PreparationServices& services) const {
    auto work = [this, window, services]() -> InitialStoreRecognition {
        FrameStream stream = frameSource->frames(window.windowID);
        std::optional<CapturedFrame> newest;
        int namelessFrames = 0;
        for (;;) {
            std::optional<CapturedFrame> next = stream.next();
            Task::checkCancellation();  // a cancelled read ends the stream without a value
            if (!next) {
                if (newest) return {*newest, kFallbackStoreName};
                throw PCE(PCE::Case::noCapturedFrame);
            }
            newest = *next;
            const CapturedFrame& frame = *next;
            if (services.recognizer->hasMirrorInterruption(frame)) throw PCE(PCE::Case::noCapturedFrame);
            StoreIdentityResolver resolver{window,          services.recognizer,    services.navigation,
                                           stillFrameCapturer, services.authorization, clock};
            try {
                StoreIdentityResolution resolution = resolver.resolve(frame);
                return {std::move(resolution.frame), std::move(resolution.storeName)};
            } catch (const PCE& error) {
                if (error.kind() != PCE::Case::storeNameUnrecognized) throw;
            }
            // A title of blanks names no store.
            if (auto title = services.recognizer->locateStoreTitle(frame); title && !text::trimmed(title->storeName).empty())
                return {frame, title->storeName};
            if (namelessFrames == 3) return {frame, kFallbackStoreName};
            ++namelessFrames;
        }
    };

    // The work and a timer race; the first to finish decides and the other is cancelled.
    struct Race {
        std::mutex mutex;
        std::condition_variable_any done;
        std::optional<InitialStoreRecognition> value;
        std::exception_ptr error;
        bool decided = false;
    };
    auto race = std::make_shared<Race>();
    auto decide = [race](std::optional<InitialStoreRecognition> value, std::exception_ptr error) {
        std::lock_guard lock(race->mutex);
        if (race->decided) return;
        race->decided = true;
        race->value = std::move(value);
        race->error = error;
        race->done.notify_all();
    };
    const std::shared_ptr<Clock> timerClock = clock;
    {
        // Taken before the work starts, so all of the work's time counts against the limit.
        const double deadline = clock->monotonicNow() + kStoreRecognitionTimeLimit;
        TaskGroup group(Task::currentStopToken());
        group.spawn([work, decide] {
            try {
                decide(work(), nullptr);
            } catch (...) {
                decide(std::nullopt, std::current_exception());
            }
        });
        group.spawn([timerClock, decide, deadline] {
            try {
                // Watches the injected monotonic clock rather than sleeping on it, so the limit
                // counts the time the work itself spends.
                std::mutex mutex;
                std::condition_variable_any tick;
                std::stop_token token = Task::currentStopToken();
                while (timerClock->monotonicNow() < deadline) {
                    std::unique_lock lock(mutex);
                    tick.wait_for(lock, token, std::chrono::milliseconds(20), [] { return false; });
                    Task::checkCancellation();
                }
                decide(std::nullopt, std::make_exception_ptr(PCE(PCE::Case::freshFrameTimedOut)));
            } catch (...) {
                decide(std::nullopt, std::current_exception());
            }
        });
        std::stop_token token = Task::currentStopToken();
        {
            std::unique_lock lock(race->mutex);
            race->done.wait(lock, token, [&] { return race->decided; });
        }
        group.cancelAll();
        group.joinAll();
    }
    Task::checkCancellation();
    std::lock_guard lock(race->mutex);
    if (race->error) std::rethrow_exception(race->error);
    if (!race->value) throw PCE(PCE::Case::noCapturedFrame);
    return *race->value;
}

// --- Secondary preflight.

InitialSecondaryCategoryResolution ProductionRunBuilder::settleInitialSecondary(
    const SecondaryCategoryObservation& firstReading, const CategoryTarget& primary, const WindowDescriptor& window,
    const PreparationServices& services, const IssueRecorder& recorder,
    const std::optional<std::string>& requiredSecondaryLabel) const {
    PreparationScreenReading& reader = *services.recognizer;
    auto capture = stillFrameCapturer;
    const SecondaryObservationProducer next = [capture, window, &reader] {
        CapturedFrame frame = capture->capture(window);
        CategoryFrameAnalysis analysis = reader.analyzeSecondaryCategories(frame);
        return SecondaryCategoryObservation{std::move(frame), std::move(analysis)};
    };
    SecondaryCategoryObservation observation =
        ensureSecondaryPanelExpanded(firstReading, window, *services.navigation, services.authorization, std::nullopt,
                                     kSecondaryFrames, kSecondaryDelay, next, *clock);

    SecondaryCategoryStabilityTracker tracker(4, 1.5);
    std::optional<CategoryFrameAnalysis> stable = tracker.observe(observation);
    for (int observations = 1; !stable; ++observations) {
        if (observations == kSecondaryFrames) throw PCE(PCE::Case::currentCategoryUnconfirmed);
        clock->sleep(kSecondaryDelay);
        observation = next();
        stable = tracker.observe(observation);
    }
    const SecondaryCategoryObservation settled{observation.frame, *stable};
    return resolveInitialSecondarySelection(settled, primary, window, reader, *stillFrameCapturer, *services.navigation,
                                            services.authorization, 2, 12, kConfirmationDelay, recorder, *clock,
                                            requiredSecondaryLabel);
}

// --- New run.

CollectorRun ProductionRunBuilder::buildPrepared(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                                 const Uuid& runID, CollectionSpeed speed) const {
    const PreparationServices services = makePreparationServices(window, calibration, runFolder(runID));
    RevokeOnCancellation revoke(services.authorization);

    const InitialStoreRecognition store = recognizeInitialStore(window, services);
    const CategoryFrameAnalysis primaryRail = services.recognizer->analyzeStorePrimaryRail(store.frame);
    const FirstCategorySelector selector{CategorySelectionVerifier{}, categoryFilterPolicyProvider()};
    const FirstCategorySelection selection =
        selector.select(store.frame, primaryRail, window, *services.recognizer, *stillFrameCapturer,
                        *services.navigation, services.authorization, *clock);

    PreparedCategoryStart start;
    start.primaryAnalysis = selection.analysis;
    start.currentPrimary = selection.target;
    start.initialScrollIndex = 0;
    if (PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(selection.target.label)) {
        start.frame = selection.frame;
        start.secondaryAnalysis = emptySecondaryAnalysis(selection.analysis.frameHash);
        start.path = CategoryPath(selection.target.label, "");
    } else {
        const SecondaryCategoryObservation first{selection.frame,
                                                 services.recognizer->analyzeSecondaryCategories(selection.frame)};
        const InitialSecondaryCategoryResolution resolution =
            settleInitialSecondary(first, selection.target, window, services, issueRecorder(runID));
        start.frame = resolution.observation.frame;
        start.secondaryAnalysis = resolution.observation.analysis;
        if (!resolution.selected.label.empty()) start.currentSecondary = resolution.selected;
        start.path = CategoryPath(selection.target.label, resolution.selected.label);
    }
    return assemble(RunAssemblyRequest{window, calibration, runID, std::nullopt, store.storeName, std::move(start), false},
                    speed);
}

// --- Continuation.

CollectorRun ProductionRunBuilder::resumePrepared(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                                  const ResumableRun& resumable, CollectionSpeed speed) const {
    const Uuid& runID = resumable.runID;
    const PreparationServices services = makePreparationServices(window, calibration, runFolder(runID));
    RevokeOnCancellation revoke(services.authorization);
    const IssueRecorder recorder = issueRecorder(runID);
    const std::string runText = runID.uppercaseString();
    const Checkpoint& checkpoint = resumable.checkpoint;

    const CategoryPath checkpointPath = CategoryPath::fromStorageLabel(checkpoint.category);
    const PrimaryCategoryFilterPolicy policy = categoryFilterPolicyProvider();
    const ResumedPrimaryResolution resolved =
        resolveResumedPrimary(window, *services.recognizer, *stillFrameCapturer, *services.navigation,
                              services.authorization, checkpointPath.primary, policy, kSecondaryDelay, recorder, *clock);
    const std::string& primaryLabel = resolved.primary.label;

    CategoryPath path;
    CategoryFrameAnalysis secondaryAnalysis;
    std::optional<ConfirmedCategory> currentSecondary;
    int candidateScrollIndex = 0;
    // The preflight may click a chip, after which resolved.frame no longer shows the phone.
    bool preflightRan = false;
    CapturedFrame startFrame = resolved.frame;
    if (resolved.hierarchyExhausted || PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(primaryLabel)) {
        path = resumeCategoryPath(primaryLabel, checkpoint.category, std::nullopt, std::nullopt);
        secondaryAnalysis = emptySecondaryAnalysis(resolved.analysis.frameHash);
        candidateScrollIndex = resumeScrollIndex(checkpoint, path.storageLabel(), resolved.analysis.frameHash);
    } else {
        preflightRan = true;
        const SecondaryCategoryObservation first{resolved.frame,
                                                 services.recognizer->analyzeSecondaryCategories(resolved.frame)};
        // The run goes on in the checkpoint's secondary whatever chip the preflight settles on
        // (see resumeCategoryPath). Any other chip would move the list out of that section: the
        // anchor search would look for it where it is not, and the walk would take the section
        // the run resumes in for the chip clicked.
        std::optional<std::string> checkpointSecondary;
        if (!checkpointPath.secondary.empty() &&
            CategoryLabelNormalizer::identity(checkpointPath.primary) == CategoryLabelNormalizer::identity(primaryLabel))
            checkpointSecondary = checkpointPath.secondary;
        try {
            const InitialSecondaryCategoryResolution resolution =
                settleInitialSecondary(first, resolved.primary, window, services, recorder, checkpointSecondary);
            std::optional<ConfirmedCategory> confirmed;
            if (!resolution.selected.label.empty()) confirmed = resolution.selected;
            currentSecondary = observedSecondary(resolution.observation.analysis);
            path = resumeCategoryPath(primaryLabel, checkpoint.category, confirmed, currentSecondary);
            secondaryAnalysis = resolution.observation.analysis;
            // Where the checkpoint's chip was not on the row, the preflight settled on another one;
            // the run still goes on in the checkpoint's section, and the walk must go on after it.
            if (!path.secondary.empty() && !isAllLikeSecondaryLabel(path.secondary)) {
                const ConfirmedCategory resumed{CategoryLabelNormalizer::identity(path.secondary), path.secondary};
                // The highlighted chip of the resumed section may read a character off; the
                // walk would take it for another section and pass the rest of the row over.
                if (HierarchicalCategoryTraversalController::adoptMisreadSelectedChip(secondaryAnalysis, resumed)) {
                    recordEvent(runID, "resume_secondary_read_as",
                                {{"run_id", runText},
                                 {"resumed", resumed.label},
                                 {"read", currentSecondary ? currentSecondary->label : std::string()}});
                    currentSecondary = resumed;
                }
                if (!currentSecondary || CategoryLabelNormalizer::identity(currentSecondary->label) != resumed.identity) {
                    recordEvent(runID, "resume_secondary_not_selected",
                                {{"run_id", runText},
                                 {"resumed", resumed.label},
                                 {"selected", currentSecondary ? currentSecondary->label : std::string()}});
                    currentSecondary = resumed;
                    secondaryAnalysis.selectedCategory = resumed;
                }
            }
        } catch (const CancellationError&) {
            throw;  // a stop ends the continuation; it is no preflight failure
        } catch (const std::exception& error) {
            if (Task::isCancelled()) throw CancellationError();
            recordEvent(runID, std::string("resume_secondary_preflight_failed reason=") + failureDescription(error),
                        {{"run_id", runText}});
            currentSecondary = observedSecondary(first.analysis);
            path = resumeCategoryPath(primaryLabel, checkpoint.category, std::nullopt, currentSecondary);
            secondaryAnalysis = first.analysis;
        }
        candidateScrollIndex = resumeScrollIndex(checkpoint, path.storageLabel(), secondaryAnalysis.frameHash);
    }

    int scrollIndex = candidateScrollIndex;
    if (resumable.anchor && CategoryPath::fromStorageLabel(resumable.anchor->category).identity() == path.identity()) {
        const ResumeProductAnchor& anchor = *resumable.anchor;
        recordEvent(runID, "resume_anchor_selected",
                    {{"run_id", runText},
                     {"category", anchor.category},
                     {"anchor_product_id", anchor.productID.uppercaseString()},
                     {"anchor_name", anchor.productName},
                     {"expected_scroll", std::to_string(anchor.scrollIndex)}});
        // After the preflight the list may have jumped; search what the phone shows now.
        const CapturedFrame searchFrame = preflightRan ? stillFrameCapturer->capture(window) : resolved.frame;
        std::optional<std::string> section;
        if (!path.secondary.empty() && !isAllLikeSecondaryLabel(path.secondary)) section = path.secondary;
        ResumeAnchorSearchResult found = searchResumeAnchor(anchor, path.storageLabel(), section, checkpoint.scrollIndex,
                                                            searchFrame, window, calibration, services, runID);
        startFrame = std::move(found.frame);
        scrollIndex = found.scrollIndex;
    }
    recordEvent(runID, "resume_from_existing_run",
                {{"run_id", runText}, {"category", path.storageLabel()}, {"scroll_index", std::to_string(scrollIndex)}});

    PreparedCategoryStart start{std::move(startFrame), resolved.analysis, resolved.primary, std::move(secondaryAnalysis),
                                currentSecondary,      path,              scrollIndex};
    return assemble(RunAssemblyRequest{window, calibration, runID, AppPaths(runFolder(runID)), resumable.storeName,
                                       std::move(start), true},
                    speed);
}

}  // namespace zintaro
