#pragma once
// Wires one turbo run from a prepared start: the run's raw frame store and turbo tables, the
// production processors and ports, the frame intake, evidence, consensus and validation, the
// coordinator and its pipeline adapter. Every object is new for the run; only the collection
// store, the run log and the still capturer are shared with the rest of the application.
// Its category callbacks read still frames: the turbo run has no latest-frame store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "composition/StandardEngineAssembly.hpp"
#include "platform/InputConstants.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/intake/TurboCaptureService.hpp"
#include "turbo/intake/TurboProcessingMetrics.hpp"
#include "turbo/model/TurboFrameRepository.hpp"

namespace zintaro {

// The three callbacks the category walk of a turbo run calls. Each wait is a still capture.
class TurboCategoryCallbacks {
public:
    static constexpr int kConfirmationAttempts = 12;

    TurboCategoryCallbacks(std::shared_ptr<CategoryRailReading> reader, std::shared_ptr<StillFrameCapturing> capturer,
                           WindowDescriptor window, const PreparedCategoryStart& start,
                           std::function<void(const CollectionLogEvent&)> eventLogger = {});

    CategoryRailSnapshot refreshPrimaryTargets();
    CategoryFrameAnalysis refreshSecondaryAnalysis();
    // The row with the panel under it, read whole: an open panel shows as such.
    CategoryFrameAnalysis readSecondaryPanel();
    CategoryConfirmationEvidence confirm(const CategoryTarget& target);

private:
    // Whether the row highlights the chip standing where `clicked` is.
    bool highlightedWhereClicked(const CategoryFrameAnalysis& row, Point clicked) const;

    std::shared_ptr<CategoryRailReading> reader_;
    std::shared_ptr<StillFrameCapturing> capturer_;
    WindowDescriptor window_;
    uint64_t startPrimaryHash_;
    uint64_t startSecondaryHash_;
    std::function<void(const CollectionLogEvent&)> eventLogger_;
    // The walk reads and clicks on one thread at a time.
    bool walkHasClicked_ = false;           // a click of the walk was confirmed
    std::optional<uint64_t> listReadLast_;  // the list's hash in its latest reading of the chips
};

struct TurboEngineAssembly {
    // The turbo engine's tuning, fixed here and read from no setting.
    static constexpr double kCalibratedCardHeight = 64.0;
    static constexpr int64_t kRingMaximumFrames = 60;
    static constexpr double kRingMaximumAge = 2.0;
    static constexpr double kMinimumObservationReach = 32.0;
    static constexpr int64_t kContactSheetMaximumHeight = 8192;
    static constexpr int64_t kContactSheetSpacing = 16;
    static constexpr size_t kRawFrameWritesInFlight = 12;
    static constexpr int32_t kScrollStep = 18;
    // The poster moves the list in whole wheel steps only; a smaller search step would not move it.
    static constexpr int32_t kRescanStep = kScrollPixelsPerWheelStep;
    static constexpr double kStatusBarOffset = 16;
    static constexpr uint64_t kStartupMinimumFreeBytes = TurboCollectionCoordinator::startupMinimumBytes;
    static constexpr uint64_t kRuntimeMinimumFreeBytes = TurboCollectionCoordinator::runtimeMinimumBytes;

    // The window's horizontal centre, 16 points below its top edge (a tap there scrolls the
    // list to its top).
    static Point statusBarPoint(const Rect& windowFrame);
    // The calibration the frames are registered and their cards detected in: the list without
    // the band of secondary chips at its top, which stays put while the list scrolls and would
    // pull every registration towards no movement.
    static CalibrationProfile scrollingListCalibration(const CalibrationProfile& calibration);
    // The scrolling list as the start frame shows it, for a list region drawn by hand: its top
    // on the tab strip as the screen reader anchors it (`anchoredList`, when the tab was
    // found: a region drawn below the chips would cut every category's first card), and
    // across the columns the start frame's cards fill, since the card layout scales with the
    // list's width and measures from its left edge. What cannot be measured stays as drawn.
    static CalibrationProfile frameListCalibration(const CalibrationProfile& calibration, const CapturedFrame& start,
                                                   const std::optional<NormalizedRect>& anchoredList);
    // How far (a fraction of the frame's height) the drawn list's top may lie from the
    // anchored one and still be kept.
    static constexpr double kListTopTolerance = 0.015;
    // What the run needs free on the frames' volume: the fixed figures, or a smaller start
    // figure given by a test runner (the running figure stays half of it).
    static TurboCollectionCoordinator::DiskThresholds diskThresholds(std::optional<uint64_t> startupMinimumFreeBytes);
    // The recogniser of the category walk and of the list-end and section readings. The run's
    // products and their pictures come from the card evidence alone, so its whole-screen
    // readings keep no picture: they would fill the run's picture folder with crops of cards
    // no product refers to.
    static std::shared_ptr<LocalScreenRecognizer> screenReader(const CalibrationProfile& calibration,
                                                               const WindowDescriptor& window, OCRService ocr);

    // --- Per-run collaborators (production defaults when empty).
    NavigationEventPosterFactory eventPosters;
    CategoryTraversalFactory categoryTraversalFactory;
    std::function<OCRService()> ocr;                                     // default: productionOCRService()
    std::function<std::shared_ptr<InputEventTapDriving>()> tapDrivers;  // default: the system tap driver
    // Only end-to-end and benchmark runners on small disks set this.
    std::optional<uint64_t> startupMinimumFreeBytes;

    CollectorRun operator()(const ProductionRunBuilder& builder, const RunAssemblyRequest& request) const;
};

// --- The run builder's default turbo factories.
TurboFrameSourceFactory productionTurboFrameSourceFactory();
TurboRepositoryFactory productionTurboRepositoryFactory();
TurboMetricsFactory productionTurboMetricsFactory();
TurboRescanPlannerFactory productionTurboRescanPlannerFactory();

}  // namespace zintaro
