#include "composition/TurboEngineAssembly.hpp"

#include <cmath>

#include "composition/ProductionServices.hpp"
#include "recognition/LayoutAnalyzer.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "recognition/ProductImageService.hpp"
#include "support/Task.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"
#include "turbo/coordinator/AdaptiveContinuousScroller.hpp"
#include "turbo/coordinator/TurboCollectionPipeline.hpp"
#include "turbo/evidence/CardEvidenceAssembler.hpp"
#include "turbo/evidence/TurboResultValidator.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/intake/FrameQualityAnalyzer.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/intake/TurboFrameAdmissionGate.hpp"
#include "turbo/intake/TurboFrameRingBuffer.hpp"
#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/FileSystemDiskCapacityProvider.hpp"
#include "turbo/ports/TurboCollectionProductionPorts.hpp"
#include "turbo/ports/TurboListEndBandReader.hpp"
#include "turbo/ports/TurboProductImageServiceAdapter.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"
#include "turbo/ports/TurboProductionMosaicState.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"
#include "turbo/ports/TurboTimedReaders.hpp"

namespace zintaro {

// The writer queue and the scroller are made with these figures.
static_assert(TurboEngineAssembly::kRawFrameWritesInFlight == TurboBoundedWriterQueue::defaultCapacity);
static_assert(TurboEngineAssembly::kScrollStep == AdaptiveContinuousScroller::initialDelta);

// --- Callbacks of the category walk.

TurboCategoryCallbacks::TurboCategoryCallbacks(std::shared_ptr<CategoryRailReading> reader,
                                               std::shared_ptr<StillFrameCapturing> capturer, WindowDescriptor window,
                                               const PreparedCategoryStart& start,
                                               std::function<void(const CollectionLogEvent&)> eventLogger)
    : reader_(std::move(reader)),
      capturer_(std::move(capturer)),
      window_(std::move(window)),
      startPrimaryHash_(start.primaryAnalysis.frameHash),
      startSecondaryHash_(start.secondaryAnalysis.frameHash),
      eventLogger_(std::move(eventLogger)) {}

CategoryRailSnapshot TurboCategoryCallbacks::refreshPrimaryTargets() {
    return reader_->analyzeCategories(capturer_->capture(window_)).snapshot;
}

CategoryFrameAnalysis TurboCategoryCallbacks::refreshSecondaryAnalysis() {
    const CapturedFrame frame = capturer_->capture(window_);
    // The walk asks for the row's chips, which the row alone shows at a third of the reading
    // (and the end proof has often read that row already). The panel under it is read as well
    // where the row reads short or empty, and until the walk's first confirmed click: a chip
    // panel the operator opened may cover the list then, and a click on a chip closes it.
    std::optional<CategoryFrameAnalysis> row;
    if (walkHasClicked_) row = reader_->analyzeSecondaryChipRow(frame);
    CategoryFrameAnalysis reading = row ? std::move(*row) : reader_->analyzeSecondaryCategories(frame);
    listReadLast_ = reading.frameHash;
    return reading;
}

bool TurboCategoryCallbacks::highlightedWhereClicked(const CategoryFrameAnalysis& row, Point clicked) const {
    const auto& highlighted = row.highlightedChip ? row.highlightedChip : row.selectedCategory;
    if (!highlighted || row.secondaryPanelExpanded) return false;
    for (const auto& chip : row.snapshot.targets) {
        if (chip.identity != highlighted->identity) continue;
        // Chips stand more than three label heights apart along the row: a fortieth of the
        // window's width and a hundredth of its height keep to the one clicked.
        return std::fabs(chip.center.x - clicked.x) <= 0.025 * window_.frame.width &&
               std::fabs(chip.center.y - clicked.y) <= 0.01 * window_.frame.height;
    }
    return false;
}

CategoryFrameAnalysis TurboCategoryCallbacks::readSecondaryPanel() {
    CategoryFrameAnalysis reading = reader_->analyzeSecondaryCategories(capturer_->capture(window_));
    if (eventLogger_) {
        std::string labels;
        for (const auto& t : reading.snapshot.targets) labels += (labels.empty() ? "" : ",") + t.label;
        eventLogger_(CollectionLogEvent::debug("turbo_secondary_panel_reading",
                                               {{"expanded", reading.secondaryPanelExpanded ? "true" : "false"},
                                                {"collapse", reading.secondaryPanelCollapseTarget ? "true" : "false"},
                                                {"labels", labels}}));
    }
    return reading;
}

CategoryConfirmationEvidence TurboCategoryCallbacks::confirm(const CategoryTarget& target) {
    const CategoryPath path = CategoryPath::fromStorageLabel(target.label);
    const bool secondaryMode = !path.secondary.empty();
    const std::string expected = secondaryMode ? CategoryLabelNormalizer::identity(path.secondary) : target.identity;
    uint64_t reference = secondaryMode ? startSecondaryHash_ : startPrimaryHash_;

    CategoryConfirmationEvidence evidence{false, false, false};
    for (int attempt = 1;; ++attempt) {
        const CapturedFrame frame = capturer_->capture(window_);
        // A clicked chip shows in the row's highlight: the row is read alone first, and with
        // the panel under it (twice the reading) only when it does not show the selection. A
        // row naming another chip over the list the walk read last is the screen before the
        // click, which the panel cannot tell more of.
        std::optional<CategoryFrameAnalysis> row;
        if (secondaryMode) row = reader_->analyzeSecondaryChipRow(frame);
        const bool rowShowsIt = row && row->selectedCategory && row->selectedCategory->identity == expected;
        const bool beforeTheClick = row && !rowShowsIt && listReadLast_ && row->frameHash == *listReadLast_;
        const CategoryFrameAnalysis analysis = rowShowsIt || beforeTheClick ? std::move(*row)
                                               : secondaryMode ? reader_->analyzeSecondaryCategories(frame)
                                                               : reader_->analyzeCategories(frame);
        if (analysis.selectedCategory && analysis.selectedCategory->identity == expected)
            evidence.selectedHighlight = true;
        // A clicked chip whose section cannot reach the list's top is still highlighted by the row.
        if (secondaryMode && analysis.highlightedChip && analysis.highlightedChip->identity == expected)
            evidence.selectedHighlight = true;
        // The row highlights the chip where it was clicked, whatever its warm pill reads as
        // (生描 for 生抽).
        if (secondaryMode && highlightedWhereClicked(analysis, target.center)) evidence.selectedHighlight = true;
        if (analysis.visibleIdentities.count(expected)) evidence.expectedCategoryText = true;
        if (analysis.frameHash != reference) evidence.changedListHash = true;
        if (evidence.selectedHighlight && (evidence.expectedCategoryText || evidence.changedListHash)) {
            walkHasClicked_ = true;
            return evidence;
        }
        if (attempt == kConfirmationAttempts) {
            // The walk stops for the operator on this: the log says what the screen showed instead.
            if (eventLogger_) {
                const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
                eventLogger_(CollectionLogEvent::debug(
                    "turbo_category_selection_unconfirmed",
                    {{"category", target.label},
                     {"read_as_selected", analysis.selectedCategory ? analysis.selectedCategory->label : ""},
                     {"selected_seen", yes(evidence.selectedHighlight)},
                     {"label_seen", yes(evidence.expectedCategoryText)},
                     {"list_changed", yes(evidence.changedListHash)},
                     {"attempts", std::to_string(attempt)}}));
            }
            return evidence;
        }
        reference = analysis.frameHash;
    }
}

// --- Default factories.

TurboFrameSourceFactory productionTurboFrameSourceFactory() {
    return [] { return std::make_shared<TurboScreenCaptureFrameSource>(); };
}

TurboRepositoryFactory productionTurboRepositoryFactory() {
    return [](const std::filesystem::path& databaseURL) {
        return std::make_shared<TurboFrameRepository>(databaseURL, std::make_shared<TurboFileSystemDiskUsageProvider>());
    };
}

TurboMetricsFactory productionTurboMetricsFactory() {
    return [] { return std::make_shared<TurboProcessingMetrics>(); };
}

TurboRescanPlannerFactory productionTurboRescanPlannerFactory() {
    return [] { return std::make_shared<TurboRescanPlanner>(); };
}

// --- Assembly.

Point TurboEngineAssembly::statusBarPoint(const Rect& frame) {
    return {frame.minX() + frame.width / 2, frame.minY() + kStatusBarOffset};
}

CalibrationProfile TurboEngineAssembly::scrollingListCalibration(const CalibrationProfile& calibration) {
    CalibrationProfile scrolling = calibration;
    const NormalizedRect chips = LocalScreenRecognizer::secondaryChipRegion(calibration.listRegion);
    scrolling.listRegion.y += chips.height;
    scrolling.listRegion.height = std::max(0.0, scrolling.listRegion.height - chips.height);
    return scrolling;
}

CalibrationProfile TurboEngineAssembly::frameListCalibration(const CalibrationProfile& calibration, const CapturedFrame& start,
                                                             const std::optional<NormalizedRect>& anchoredList) {
    CalibrationProfile shown = StandardEngineAssembly::listColumnsAsShown(calibration, start);
    const CalibrationProfile drawn = scrollingListCalibration(shown);
    if (!anchoredList) return drawn;
    shown.listRegion.y = anchoredList->y;
    shown.listRegion.height = anchoredList->height;
    const CalibrationProfile anchored = scrollingListCalibration(shown);
    // A region drawn where the list begins keeps its top to the bit; one drawn well below
    // (cutting every category's first card) or above (into the chips and tabs) takes the top
    // the tab strip gives.
    return std::fabs(anchored.listRegion.y - drawn.listRegion.y) > kListTopTolerance ? anchored : drawn;
}

TurboCollectionCoordinator::DiskThresholds TurboEngineAssembly::diskThresholds(std::optional<uint64_t> startup) {
    if (!startup) return {kStartupMinimumFreeBytes, kRuntimeMinimumFreeBytes};
    return {*startup, *startup / 2};
}

std::shared_ptr<LocalScreenRecognizer> TurboEngineAssembly::screenReader(const CalibrationProfile& calibration,
                                                                        const WindowDescriptor& window, OCRService ocr) {
    return std::make_shared<LocalScreenRecognizer>(calibration, window, std::move(ocr), LayoutAnalyzer{0.99},
                                                   std::make_shared<ProductImageRegionCheck>(),
                                                   std::make_shared<ProductFieldParser>());
}

CollectorRun TurboEngineAssembly::operator()(const ProductionRunBuilder& builder, const RunAssemblyRequest& request) const {
    const WindowDescriptor& window = request.window;
    const PreparedCategoryStart& start = request.start;
    const CalibrationProfile calibration = StandardEngineAssembly::listColumnsAsShown(request.calibration, start.frame);
    const Uuid& runID = request.runID;
    auto makeOCR = [this] { return ocr ? ocr() : productionOCRService(); };

    // 1-2. Pictures, recogniser, navigation and the one authorization of the run.
    const AppPaths imagePaths =
        StandardEngineAssembly::imageTaskPaths(builder.paths, request.fallbackImageTaskPaths, runID);
    const WebPEncodingConfiguration pictureEncoding{95, 1, 1};
    auto recognizer = screenReader(calibration, window, makeOCR());
    auto navigation = std::make_shared<NavigationController>(window, makeNavigationPoster(eventPosters));
    auto authorization = NavigationAuthorization::make(window.processID);

    // The run log of the walk, the ports and the coordinator.
    std::function<void(const CollectionLogEvent&)> eventSink;
    if (builder.turboEventLoggerFactory) {
        eventSink = builder.turboEventLoggerFactory(runID);
    } else {
        eventSink = [sink = std::make_shared<StandardRunEventSink>(builder.runLogWriter, builder.repository),
                     runID](const CollectionLogEvent& event) { sink->record(event, runID); };
    }

    // 3. The category walk over still frames.
    auto callbacks = std::make_shared<TurboCategoryCallbacks>(std::make_shared<RecognizerRailReading>(recognizer),
                                                              builder.stillFrameCapturer, window, start, eventSink);
    std::shared_ptr<CategoryTraversing> traversal = makeCategoryTraversal(categoryTraversalFactory, builder, start,
                                                                          start.secondaryAnalysis, navigation, callbacks, eventSink);

    // 4. The turbo tables, then the run's frame folder: a store that cannot be opened leaves
    // the folder untouched.
    std::shared_ptr<TurboFramePersisting> persistence = builder.turboRepositoryFactory(builder.paths.databaseURL());
    auto frameStore = std::make_shared<TurboFrameStore>(builder.paths, runID);
    auto mosaicState = std::make_shared<TurboProductionMosaicState>();
    std::shared_ptr<TurboRescanPlanner> planner = builder.turboRescanPlannerFactory();
    auto cardDetector = std::make_shared<CardGeometryDetector>();
    TurboCategoryBatch initialBatch;
    initialBatch.id = Uuid::random();
    initialBatch.runID = runID;
    initialBatch.category = start.path;
    initialBatch.navigationEpoch = 0;
    initialBatch.startedAt = SystemClock::shared()->now();
    initialBatch.state = TurboBatchState::scanning;

    // Where the run's frames show the list, from the frame the run starts on.
    std::optional<NormalizedRect> anchoredList;
    try {
        const AdaptiveContentRegions regions = recognizer->contentRegions(start.frame);
        if (regions.isProductTabAnchored) anchoredList = regions.listRegion;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Unread tabs leave the list's top where the operator drew it.
    }

    // 5. Points on the screen.
    const Point listCenter = StandardEngineAssembly::listCenter(window.frame, calibration.listRegion);
    const Point statusBar = statusBarPoint(window.frame);
    const std::filesystem::path turboRoot = builder.paths.turboDirectoryURL(runID);

    // 6. Recovery, metrics, the five processors and the ports.
    auto recoveryDriver = std::make_shared<TurboProductionRecoveryDriver>(
        persistence, frameStore, cardDetector, planner, std::make_shared<FileSystemDiskCapacityProvider>(), turboRoot,
        initialBatch, mosaicState, kCalibratedCardHeight);
    // What the recovery tells the operator reaches the dashboard through the engine.
    auto notice = std::make_shared<TurboRunNotice>();
    recoveryDriver->announceLeaseWaits([notice](const std::string& text) { notice->set(text); }, eventSink);
    std::shared_ptr<TurboMetricsRecording> metrics = builder.turboMetricsFactory();
    auto frameProcessor = std::make_shared<TurboProductionFrameProcessor>(
        persistence, frameStore, std::make_shared<FrameQualityAnalyzer>(), TurboCoordinateMapper(),
        frameListCalibration(calibration, start.frame, anchoredList),
        std::make_shared<FrameRegistrationService>(), mosaicState, cardDetector,
        std::make_shared<TurboSampledVisualHasher>(), metrics);
    // Where the run's time goes, logged after every batch.
    auto timeSplit = std::make_shared<TurboPortTimeSplit>();
    auto timedReader = std::make_shared<TurboTimedScreenReader<LocalScreenRecognizer>>(recognizer, timeSplit);
    auto categoryProcessor = std::make_shared<TurboProductionCategoryProcessor>(
        persistence, frameStore, timedReader, timedReader, timedReader, calibration.categoryRegion, cardDetector,
        std::make_shared<TurboListEndBandReader>(makeOCR(), timeSplit));
    auto navigationProcessor = std::make_shared<TurboProductionNavigationProcessor>(
        traversal, navigation, authorization, listCenter, window.processID);
    auto rescanDriver = std::make_shared<TurboProductionRescanDriver>(
        planner, persistence, traversal, navigation, authorization, listCenter, statusBar, window.processID, kRescanStep,
        std::chrono::steady_clock::now, eventSink);
    TurboCollectionProductionPorts::Dependencies portDependencies;
    portDependencies.frameStore = frameStore;
    portDependencies.persistence = persistence;
    portDependencies.collectionRepository = builder.repository;
    portDependencies.recoveryDriver = recoveryDriver;
    portDependencies.frameProcessor = frameProcessor;
    portDependencies.categoryProcessor = categoryProcessor;
    portDependencies.navigationProcessor = navigationProcessor;
    portDependencies.rescanProcessor = rescanDriver;
    portDependencies.rescanPlanner = planner;
    portDependencies.calibratedCardHeight = kCalibratedCardHeight;
    portDependencies.timeSplit = timeSplit;
    portDependencies.eventLogger = eventSink;
    portDependencies.preparedCategory = start.path;
    auto ports = std::make_shared<TurboCollectionProductionPorts>(std::move(portDependencies));

    // 7. Intake, evidence, recognition and the scroller.
    std::shared_ptr<InputEventTapDriving> tapDriver =
        tapDrivers ? tapDrivers() : std::make_shared<SystemInputEventTapDriver>(productionOwnEventLedger());
    TurboCollectionCoordinatorDependencies d;
    d.diskCapacity = std::make_shared<FileSystemDiskCapacityProvider>();
    d.frameSource = builder.turboFrameSourceFactory();
    d.inputMonitoringSession = std::make_shared<InputEventMonitoringSession>(InputEventMonitor{window.frame, kOwnEventTag},
                                                                             std::move(tapDriver));
    d.ringBuffer = std::make_shared<TurboFrameRingBuffer>(kRingMaximumFrames, kRingMaximumAge);
    d.ports = ports;
    d.cardAssembler = std::make_shared<CardEvidenceAssembler>(kMinimumObservationReach);
    d.frameLoader = frameStore;
    d.recognizer = std::make_shared<TurboTimedConsensusRecognizer>(
        std::make_shared<TurboConsensusRecognizer>(std::make_shared<TurboOCRServiceRecognizer>(makeOCR()),
                                                   OCRContactSheetBuilder(kContactSheetMaximumHeight,
                                                                          kContactSheetSpacing),
                                                   metrics),
        timeSplit);
    d.productImageStore =
        std::make_shared<TurboProductImageServiceAdapter>(ProductImageService(imagePaths, pictureEncoding));
    d.validator = std::make_shared<TurboResultValidator>(std::make_shared<ProductFieldParser>());
    d.admissionGate = std::make_shared<TurboFrameAdmissionGate>();
    d.scroller = std::make_shared<AdaptiveContinuousScroller>();
    d.metrics = metrics;
    d.eventLogger = std::move(eventSink);
    d.notice = notice;

    // 8. The coordinator and the engine.
    auto coordinator = std::make_shared<TurboCollectionCoordinator>(turboRoot.string(), std::move(d),
                                                                    diskThresholds(startupMinimumFreeBytes));
    auto engine = std::make_shared<TurboCollectionPipeline>(coordinator, metrics);
    return CollectorRun{engine, StandardEngineAssembly::categoryLabel(start.path), request.storeName, nullptr,
                        [traversal] { return traversal->leftOutCategoryCount(); }};
}

}  // namespace zintaro
