#include "composition/StandardEngineAssembly.hpp"

#include <cmath>

#include "composition/ProductionServices.hpp"
#include "composition/RetainingFrameSource.hpp"
#include "pipeline/CollectionPipeline.hpp"
#include "pipeline/ScreenProcessingMetrics.hpp"
#include "preparation/CompositionAssemblyError.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "recognition/LayoutAnalyzer.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "recognition/ProductImageService.hpp"
#include "support/Task.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

}  // namespace

RecognizerRailReading::RecognizerRailReading(std::shared_ptr<LocalScreenRecognizer> recognizer)
    : recognizer_(std::move(recognizer)) {}
CategoryFrameAnalysis RecognizerRailReading::analyzeCategories(const CapturedFrame& frame) {
    return recognizer_->analyzeCategories(frame);
}
CategoryFrameAnalysis RecognizerRailReading::analyzeSecondaryCategories(const CapturedFrame& frame) {
    return recognizer_->analyzeSecondaryCategories(frame);
}
std::optional<CategoryFrameAnalysis> RecognizerRailReading::analyzeSecondaryChipRow(const CapturedFrame& frame) {
    return recognizer_->analyzeSecondaryChipRow(frame);
}

std::shared_ptr<NavigationEventPosting> makeNavigationPoster(const NavigationEventPosterFactory& factory) {
    std::shared_ptr<NavigationEventPosting> poster = factory ? factory() : nullptr;
    if (!poster) throw CompositionAssemblyError(CompositionAssemblyError::Case::navigationPostingUnavailable);
    return poster;
}

// --- Default factories.

CategoryFilterPolicyProvider storedCategoryFilterPolicyProvider(std::shared_ptr<UserDefaults> defaults) {
    return [store = std::make_shared<PrimaryCategoryFilterStore>(std::move(defaults))] { return store->load(); };
}

CategoryTraversalFactory productionCategoryTraversalFactory(CategoryFilterPolicyProvider policy) {
    return [policy = std::move(policy)](const ProductionCategoryTraversalAssembly& a) -> std::shared_ptr<CategoryTraversing> {
        return std::make_shared<HierarchicalCategoryTraversalController>(
            a.primarySnapshot, a.currentPrimary, a.secondaryAnalysis,
            policy ? policy() : PrimaryCategoryFilterPolicy::defaultPolicy(), a.navigation, a.refreshPrimaryTargets,
            a.refreshSecondaryAnalysis, a.confirmation, a.readSecondaryPanel, a.leftOutReport);
    };
}

PreparationServicesFactory productionPreparationServicesFactory(NavigationEventPosterFactory eventPosters,
                                                                std::shared_ptr<Clock> clock) {
    return [eventPosters = std::move(eventPosters), clock = std::move(clock)](
               const WindowDescriptor& window, const CalibrationProfile& calibration,
               const std::filesystem::path& runFolder) {
        return ProductionRunBuilder::localPreparationServices(window, calibration, runFolder, productionOCRService(),
                                                              makeNavigationPoster(eventPosters), clock);
    };
}

std::string leftOutCategoryText(const std::string& storageLabel) { return "分类未采集：" + storageLabel; }

// --- Event sink.

void StandardRunEventSink::record(const CollectionLogEvent& event, const Uuid& runID) {
    if (runLog_) runLog_->append(event, runID);
    if (!repository_) return;
    try {
        repository_->recordEvent(event, runID);
    } catch (...) {
        // The run log already holds the event.
    }
}

// --- Callbacks of the category walk.

StandardCategoryCallbacks::StandardCategoryCallbacks(std::shared_ptr<CategoryRailReading> reader,
                                                     std::shared_ptr<LatestCapturedFrameStore> frames,
                                                     WindowDescriptor window,
                                                     std::shared_ptr<NavigationController> navigation,
                                                     std::shared_ptr<NavigationAuthorization> authorization,
                                                     CategoryFrameAnalysis initialSecondary, std::shared_ptr<Clock> clock)
    : reader_(std::move(reader)),
      frames_(std::move(frames)),
      window_(std::move(window)),
      navigation_(std::move(navigation)),
      authorization_(std::move(authorization)),
      clock_(clock ? std::move(clock) : std::shared_ptr<Clock>(SystemClock::shared())),
      secondaryCache_(std::move(initialSecondary)) {}

CategoryFrameAnalysis StandardCategoryCallbacks::cachedSecondary() const {
    std::lock_guard lock(cacheMutex_);
    return secondaryCache_;
}

double StandardCategoryCallbacks::latestCaptureTime() const {
    const auto latest = frames_->latest();
    return latest ? latest->capturedAt : kDistantPast;
}

CategoryRailSnapshot StandardCategoryCallbacks::refreshPrimaryTargets() {
    // Rows read while the rail still moves after a scroll are clicked where they no longer are:
    // the targets come from a frame whose rail equals the one of the frame before it.
    CapturedFrame frame = frames_->waitForFrame(latestCaptureTime(), kFreshFrameTimeout);
    CategoryFrameAnalysis reading = reader_->analyzeCategories(frame);
    for (int readings = 1; readings < kRailSettleReadings; ++readings) {
        CapturedFrame next = frames_->waitForFrame(frame.capturedAt, kFreshFrameTimeout);
        CategoryFrameAnalysis nextReading = reader_->analyzeCategories(next);
        const bool still = nextReading.categoryRailHash == reading.categoryRailHash;
        frame = std::move(next);
        reading = std::move(nextReading);
        if (still) break;
    }
    return reading.snapshot;
}

SecondaryCategoryObservation StandardCategoryCallbacks::freshSecondaryObservation() {
    CapturedFrame frame = frames_->waitForFrame(latestCaptureTime(), kFreshFrameTimeout);
    CategoryFrameAnalysis analysis = reader_->analyzeSecondaryCategories(frame);
    return {std::move(frame), std::move(analysis)};
}

CategoryFrameAnalysis StandardCategoryCallbacks::refreshSecondaryAnalysis() {
    SecondaryCategoryObservation observation = freshSecondaryObservation();
    const SecondaryCategoryObservation previous{observation.frame, cachedSecondary()};
    observation = ProductionRunBuilder::ensureSecondaryPanelExpanded(
        observation, window_, *navigation_, authorization_, previous, kSecondaryObservations,
        kSecondaryObservationDelay, [this] { return freshSecondaryObservation(); }, *clock_);

    SecondaryCategoryStabilityTracker tracker(kRequiredStableEmptyFrames, kMinimumStableDuration);
    for (int observations = 1;; ++observations) {
        if (auto stable = tracker.observe(observation)) {
            std::lock_guard lock(cacheMutex_);
            secondaryCache_ = *stable;
            return *stable;
        }
        if (observations == kSecondaryObservations) throw PCE(PCE::Case::currentCategoryUnconfirmed);
        clock_->sleep(kSecondaryObservationDelay);
        observation = freshSecondaryObservation();
    }
}

CategoryFrameAnalysis StandardCategoryCallbacks::readSecondaryPanel() { return freshSecondaryObservation().analysis; }

CategoryConfirmationEvidence StandardCategoryCallbacks::confirm(const CategoryTarget& target) {
    const CategoryPath path = CategoryPath::fromStorageLabel(target.label);
    const bool secondaryMode = !path.secondary.empty();
    const std::string expected = secondaryMode ? CategoryLabelNormalizer::identity(path.secondary) : target.identity;
    auto analyze = [&](const CapturedFrame& frame) {
        return secondaryMode ? reader_->analyzeSecondaryCategories(frame) : reader_->analyzeCategories(frame);
    };

    std::optional<CategoryFrameAnalysis> baseline;
    double reference = kDistantPast;
    if (const auto latest = frames_->latest()) {
        baseline = analyze(*latest);
        reference = latest->capturedAt;
    }

    CategoryConfirmationEvidence evidence{false, false, false};
    for (int attempt = 1;; ++attempt) {
        const double deadline = clock_->monotonicNow() + kFreshFrameTimeout;
        std::optional<CapturedFrame> taken;
        for (;;) {
            Task::checkCancellation();
            if (auto latest = frames_->latest(); latest && latest->capturedAt > reference) {
                taken = std::move(latest);
                break;
            }
            if (clock_->monotonicNow() >= deadline) throw PCE(PCE::Case::freshFrameTimedOut);
            clock_->sleep(kPollInterval);
        }
        reference = taken->capturedAt;
        const CategoryFrameAnalysis analysis = analyze(*taken);
        if (analysis.selectedCategory && analysis.selectedCategory->identity == expected)
            evidence.selectedHighlight = true;
        if (analysis.visibleIdentities.count(expected)) evidence.expectedCategoryText = true;
        if (baseline && analysis.frameHash != baseline->frameHash) evidence.changedListHash = true;
        if (evidence.selectedHighlight && (evidence.expectedCategoryText || evidence.changedListHash)) return evidence;
        if (attempt == kConfirmationAttempts) return evidence;
    }
}

// --- Assembly.

std::string StandardEngineAssembly::categoryLabel(const CategoryPath& path) {
    if (path.secondary.empty()) return path.primary;
    return path.primary + std::string(CategoryPath::separator) + path.secondary;
}

int64_t StandardEngineAssembly::listHeightPixels(const NormalizedRect& listRegion, int imageHeight) {
    const double height = std::round(listRegion.height * static_cast<double>(imageHeight));  // halves away from zero
    if (!std::isfinite(height) || height >= 9.2e18 || height <= -9.2e18) return 0;
    return static_cast<int64_t>(height);
}

int64_t StandardEngineAssembly::scrollableListHeightPixels(const NormalizedRect& listRegion, int imageHeight) {
    const int64_t whole = listHeightPixels(listRegion, imageHeight);
    const int64_t chips = listHeightPixels(LocalScreenRecognizer::secondaryChipRegion(listRegion), imageHeight);
    return std::max<int64_t>(0, whole - chips);
}

Point StandardEngineAssembly::listCenter(const Rect& frame, const NormalizedRect& region) {
    const double x = frame.minX() + region.x * frame.width;
    const double y = frame.minY() + region.y * frame.height;
    return {x + region.width * frame.width / 2, y + region.height * frame.height / 2};
}

CalibrationProfile StandardEngineAssembly::listColumnsAsShown(const CalibrationProfile& calibration, const CapturedFrame& frame) {
    const BgraImage& image = frame.image;
    const double w = image.width(), h = image.height(), scale = frame.scaleFactor;
    if (image.isEmpty() || !(scale > 0)) return calibration;
    const auto pixels = [](double v) { return static_cast<int64_t>(std::floor(v)); };
    // The rows below the chip band: chips and headings are no cards.
    const NormalizedRect& l = calibration.listRegion;
    const double top = l.y + LocalScreenRecognizer::secondaryChipRegion(l).height, bottom = l.y + l.height;
    const TurboPixelRect drawn{pixels(l.x * w), pixels(top * h), pixels((l.x + l.width) * w) - pixels(l.x * w),
                               pixels(bottom * h) - pixels(top * h)};
    const Rect& c = frame.contentRect;
    const TurboPixelRect content{pixels(c.x * scale), pixels(c.y * scale), pixels((c.x + c.width) * scale) - pixels(c.x * scale),
                                 pixels((c.y + c.height) * scale) - pixels(c.y * scale)};
    const auto list = CardGeometryDetector::measuredListColumns(image, drawn, content);
    // A region already on the list's columns is kept to the bit, and with it every reading.
    const bool onTheColumns = list && list->x == pixels(l.x * w) &&
                              list->x + list->width == static_cast<int64_t>(std::ceil((l.x + l.width) * w));
    if (!list || onTheColumns) return calibration;
    CalibrationProfile shown = calibration;
    // A quarter pixel inside the measured columns, so that a mapping that widens a region
    // outward to whole pixels lands on them exactly.
    shown.listRegion.x = (static_cast<double>(list->x) + 0.25) / w;
    shown.listRegion.width = (static_cast<double>(list->width) - 0.5) / w;
    return shown;
}

bool StandardEngineAssembly::hierarchyExhaustedAtStart(const CategoryRailSnapshot& rail, const std::string& primaryLabel) {
    return rail.endConfirmed && CategoryLabelNormalizer::identity(primaryLabel).find("预售") != std::string::npos;
}

AppPaths StandardEngineAssembly::imageTaskPaths(const AppPaths& dataRoot, const std::optional<AppPaths>& fallback,
                                                const Uuid& runID) {
    if (fallback) return *fallback;
    return AppPaths(dataRoot.imageTaskDirectory(runID));
}

CollectorRun StandardEngineAssembly::operator()(const ProductionRunBuilder& builder,
                                                const RunAssemblyRequest& request) const {
    const WindowDescriptor& window = request.window;
    const PreparedCategoryStart& start = request.start;
    const CalibrationProfile calibration = listColumnsAsShown(request.calibration, start.frame);
    const std::shared_ptr<Clock> runClock = clock ? clock : std::shared_ptr<Clock>(SystemClock::shared());

    // 1-2. Pictures, recogniser, navigation and the authorization of the panel expansion.
    const AppPaths imagePaths = imageTaskPaths(builder.paths, request.fallbackImageTaskPaths, request.runID);
    auto images = std::make_shared<ProductImageService>(imagePaths, WebPEncodingConfiguration{95, 1, 1});
    auto recognizer = std::make_shared<LocalScreenRecognizer>(calibration, window,
                                                              ocr ? ocr() : productionOCRService(), LayoutAnalyzer{0.99},
                                                              images, std::make_shared<ProductFieldParser>());
    auto navigation = std::make_shared<NavigationController>(window, makeNavigationPoster(eventPosters), runClock);
    auto authorization = NavigationAuthorization::make(window.processID);

    // 3. The latest-frame store holds the start frame before anything can wait on it.
    auto latestFrames = std::make_shared<LatestCapturedFrameStore>(runClock);
    latestFrames->update(start.frame);

    // 4. Frame source, secondary cache, callbacks and the category walk.
    auto frameSource = std::make_shared<RetainingFrameSource>(builder.frameSource, latestFrames);
    CategoryFrameAnalysis secondary = start.secondaryAnalysis;
    secondary.selectedCategory = start.currentSecondary
                                     ? std::optional<ConfirmedCategory>(ConfirmedCategory{start.currentSecondary->identity,
                                                                                          start.currentSecondary->label})
                                     : std::nullopt;
    auto callbacks = std::make_shared<StandardCategoryCallbacks>(std::make_shared<RecognizerRailReading>(recognizer),
                                                                 latestFrames, window, navigation, authorization,
                                                                 secondary, runClock);
    auto eventSink = std::make_shared<StandardRunEventSink>(builder.runLogWriter, builder.repository);
    std::shared_ptr<CategoryTraversing> traversal =
        makeCategoryTraversal(categoryTraversalFactory, builder, start, secondary, navigation, callbacks,
                              [eventSink, runID = request.runID](const CollectionLogEvent& e) { eventSink->record(e, runID); });

    // 5-8. Metrics, label, list geometry and the presale end.
    auto metrics = std::make_shared<ScreenProcessingMetrics>();
    const std::string label = categoryLabel(start.path);

    // 9. Input monitoring, event sink and the engine.
    std::shared_ptr<InputEventTapDriving> tapDriver =
        tapDrivers ? tapDrivers() : std::make_shared<SystemInputEventTapDriver>(productionOwnEventLedger());
    auto session = std::make_shared<InputEventMonitoringSession>(InputEventMonitor{window.frame, kOwnEventTag},
                                                                 std::move(tapDriver));

    CollectionPipelineConfiguration c;
    c.runID = request.runID;
    c.category = label;
    c.targetPID = window.processID;
    c.listHeightPixels = scrollableListHeightPixels(calibration.listRegion, start.frame.image.height());
    c.listCenter = listCenter(window.frame, calibration.listRegion);
    c.recognizer = recognizer;
    c.repository = builder.repository;
    c.navigation = navigation;
    c.initialScrollIndex = std::max(0, start.initialScrollIndex);
    c.requireControlledScrollBeforeCompletion = request.requireControlledScrollBeforeCompletion;
    c.hierarchyExhaustedAtStart = hierarchyExhaustedAtStart(start.primaryAnalysis.snapshot, start.currentPrimary.label);
    c.scrollTimingPolicy = {kScrollPauseMinimumMilliseconds, kScrollPauseMaximumMilliseconds};
    c.frameSource = frameSource;
    c.categoryIdentity = CategoryLabelNormalizer::identity(label);
    c.categoryTraversal = traversal;
    c.inputMonitoringSession = session;
    c.frameWaitTimeout = kFrameWaitTimeout;
    c.scrollFraction = kScrollFraction;
    c.clock = clock;
    c.eventLogger = eventSink;
    c.metricsRecorder = metrics;
    c.interactionMode = CollectionInteractionMode::manual;
    auto engine = std::make_shared<CollectionPipeline>(std::move(c));

    return CollectorRun{engine, label, request.storeName, metrics, [traversal] { return traversal->leftOutCategoryCount(); }};
}

}  // namespace zintaro
