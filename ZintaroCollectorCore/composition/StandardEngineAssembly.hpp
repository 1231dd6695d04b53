#pragma once
// Wires one standard-engine run from a prepared start: its own recogniser, navigation,
// latest-frame store fed by the window stream, the category walk with its three callbacks
// that read the live screen, input monitoring, metrics and the event sink. Every object is
// new for the run; only the store, the run log, the frame source and the still capturer are
// shared with the rest of the application.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "capture/InputEventMonitor.hpp"
#include "composition/LatestCapturedFrameStore.hpp"
#include "navigation/CategoryTraversing.hpp"
#include "navigation/HierarchicalCategoryTraversalController.hpp"
#include "navigation/NavigationController.hpp"
#include "preparation/ProductionRunBuilder.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/OCRService.hpp"
#include "storage/CategoryPath.hpp"
#include "storage/CollectionRepository.hpp"
#include "storage/RunLogWriter.hpp"
#include "support/Clock.hpp"
#include "support/UserDefaults.hpp"

namespace zintaro {

// The input of the category-walk factory for one run.
struct ProductionCategoryTraversalAssembly {
    CategoryRailSnapshot primarySnapshot;
    CategoryTarget currentPrimary;
    CategoryFrameAnalysis secondaryAnalysis;
    std::shared_ptr<NavigationController> navigation;
    HierarchicalCategoryTraversalController::RefreshPrimaryTargets refreshPrimaryTargets;
    HierarchicalCategoryTraversalController::RefreshSecondaryAnalysis refreshSecondaryAnalysis;
    HierarchicalCategoryTraversalController::Confirmation confirmation;
    HierarchicalCategoryTraversalController::RefreshSecondaryAnalysis readSecondaryPanel;
    HierarchicalCategoryTraversalController::LeftOutReport leftOutReport;
};
using CategoryTraversalFactory =
    std::function<std::shared_ptr<CategoryTraversing>(const ProductionCategoryTraversalAssembly&)>;
using CategoryFilterPolicyProvider = std::function<PrimaryCategoryFilterPolicy()>;
using NavigationEventPosterFactory = std::function<std::shared_ptr<NavigationEventPosting>()>;

// --- The run builder's default factories.

// Reads the stored skip switches anew on every call, so a change applies from the next run on.
CategoryFilterPolicyProvider storedCategoryFilterPolicyProvider(std::shared_ptr<UserDefaults> defaults);
// A hierarchical walk with the policy read at the moment the engine is assembled.
CategoryTraversalFactory productionCategoryTraversalFactory(CategoryFilterPolicyProvider policy);
// The preparation services of one request: production text recognition, pictures under the
// run folder, navigation over a fresh event poster.
PreparationServicesFactory productionPreparationServicesFactory(NavigationEventPosterFactory eventPosters,
                                                                std::shared_ptr<Clock> clock = SystemClock::shared());

// Appends every event to the run log, then stores it in the event table; a failure of the
// store is dropped (the run log holds the event).
class StandardRunEventSink final : public CollectionEventSink {
public:
    StandardRunEventSink(std::shared_ptr<RunLogWriter> runLog, std::shared_ptr<CollectionRepository> repository)
        : runLog_(std::move(runLog)), repository_(std::move(repository)) {}
    void record(const CollectionLogEvent& event, const Uuid& runID) override;

private:
    std::shared_ptr<RunLogWriter> runLog_;
    std::shared_ptr<CollectionRepository> repository_;
};

// What the walk's callbacks analyse.
class CategoryRailReading : public CategoryFrameAnalyzing, public SecondaryCategoryFrameAnalyzing {};
// The production recogniser as the walk's callbacks see it.
class RecognizerRailReading final : public CategoryRailReading {
public:
    explicit RecognizerRailReading(std::shared_ptr<LocalScreenRecognizer> recognizer);
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame& frame) override;
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& frame) override;
    std::optional<CategoryFrameAnalysis> analyzeSecondaryChipRow(const CapturedFrame& frame) override;

private:
    std::shared_ptr<LocalScreenRecognizer> recognizer_;
};

// The factory's poster; CompositionAssemblyError(navigationPostingUnavailable) when it gives none.
std::shared_ptr<NavigationEventPosting> makeNavigationPoster(const NavigationEventPosterFactory& factory);

// The three callbacks the category walk of a standard run calls; they read fresh frames from
// the run's latest-frame store.
class StandardCategoryCallbacks {
public:
    static constexpr double kFreshFrameTimeout = 3.0;
    static constexpr double kPollInterval = 0.025;
    static constexpr int kConfirmationAttempts = 12;
    static constexpr int kSecondaryObservations = 24;
    static constexpr double kSecondaryObservationDelay = 0.15;
    static constexpr int kRequiredStableEmptyFrames = 4;
    static constexpr double kMinimumStableDuration = 1.5;
    static constexpr int kRailSettleReadings = 8;

    StandardCategoryCallbacks(std::shared_ptr<CategoryRailReading> reader, std::shared_ptr<LatestCapturedFrameStore> frames,
                              WindowDescriptor window, std::shared_ptr<NavigationController> navigation,
                              std::shared_ptr<NavigationAuthorization> authorization,
                              CategoryFrameAnalysis initialSecondary, std::shared_ptr<Clock> clock);

    CategoryRailSnapshot refreshPrimaryTargets();
    CategoryFrameAnalysis refreshSecondaryAnalysis();
    // One reading of a fresh frame, as the screen shows it: the open panel is read, nothing clicked.
    CategoryFrameAnalysis readSecondaryPanel();
    CategoryConfirmationEvidence confirm(const CategoryTarget& target);

    CategoryFrameAnalysis cachedSecondary() const;

private:
    SecondaryCategoryObservation freshSecondaryObservation();
    double latestCaptureTime() const;

    std::shared_ptr<CategoryRailReading> reader_;
    std::shared_ptr<LatestCapturedFrameStore> frames_;
    WindowDescriptor window_;
    std::shared_ptr<NavigationController> navigation_;
    std::shared_ptr<NavigationAuthorization> authorization_;
    std::shared_ptr<Clock> clock_;
    // Read at the start of a secondary refresh, replaced when one succeeds.
    mutable std::mutex cacheMutex_;
    CategoryFrameAnalysis secondaryCache_;
};

// The run log's warning for a category the walk saw and did not collect.
std::string leftOutCategoryText(const std::string& storageLabel);

// A run's category walk over an engine's callbacks, made by the given factory or, when there is
// none, the builder's; the categories it leaves out are warned of in the run's log.
template <class Callbacks>
std::shared_ptr<CategoryTraversing> makeCategoryTraversal(const CategoryTraversalFactory& given,
                                                          const ProductionRunBuilder& builder,
                                                          const PreparedCategoryStart& start,
                                                          CategoryFrameAnalysis secondary,
                                                          std::shared_ptr<NavigationController> navigation,
                                                          std::shared_ptr<Callbacks> callbacks,
                                                          std::function<void(const CollectionLogEvent&)> eventLogger) {
    const ProductionCategoryTraversalAssembly assembly{
        start.primaryAnalysis.snapshot,
        start.currentPrimary,
        std::move(secondary),
        std::move(navigation),
        [callbacks] { return callbacks->refreshPrimaryTargets(); },
        [callbacks] { return callbacks->refreshSecondaryAnalysis(); },
        [callbacks](const CategoryTarget& target) { return callbacks->confirm(target); },
        [callbacks] { return callbacks->readSecondaryPanel(); },
        [eventLogger = std::move(eventLogger)](const std::string& label) {
            if (eventLogger) eventLogger(CollectionLogEvent::warning(leftOutCategoryText(label)));
        },
    };
    const CategoryTraversalFactory factory =
        given ? given : productionCategoryTraversalFactory(builder.categoryFilterPolicyProvider);
    return factory(assembly);
}

struct StandardEngineAssembly {
    static constexpr int kScrollPauseMinimumMilliseconds = 900;
    static constexpr int kScrollPauseMaximumMilliseconds = 1100;
    static constexpr double kFrameWaitTimeout = 8.0;
    // The smallest step the engine allows: two screens then share more than a section heading
    // and a card's text, so a heading is read together with its card on one of them.
    static constexpr double kScrollFraction = 0.7;

    // --- The arithmetic of the assembly.
    // "primary > secondary", or the primary alone when there is no secondary.
    static std::string categoryLabel(const CategoryPath& path);
    // The list's height in pixels, halves away from zero; a value that is not finite or out
    // of range gives 0 (the engine then scrolls by its minimum).
    static int64_t listHeightPixels(const NormalizedRect& listRegion, int imageHeight);
    // What one scroll step is measured on: the list without the chip band at its top. A step
    // of the whole region's height would leave less overlap between two screens than a card
    // is tall, so a card cut at the bottom of one screen would be under the chips on the next
    // and never read whole.
    static int64_t scrollableListHeightPixels(const NormalizedRect& listRegion, int imageHeight);
    static Point listCenter(const Rect& windowFrame, const NormalizedRect& listRegion);
    // The calibration with its list region across the columns the frame's cards show the
    // list in, from its left edge to the right edge of the content: an operator never draws
    // the region to the pixel, and what is read in it (the chip row above all) and the turbo
    // card layout depend on where its sides fall. Unchanged when the frame shows no cards
    // near the drawn region.
    static CalibrationProfile listColumnsAsShown(const CalibrationProfile& calibration, const CapturedFrame& frame);
    // The run starts on the presale primary at the confirmed end of the primary rail.
    static bool hierarchyExhaustedAtStart(const CategoryRailSnapshot& primaryRail, const std::string& primaryLabel);
    // The pictures' root: the given paths, else the run's folder under the data root.
    static AppPaths imageTaskPaths(const AppPaths& dataRoot, const std::optional<AppPaths>& fallback, const Uuid& runID);

    // --- Per-run collaborators (production defaults when empty).
    NavigationEventPosterFactory eventPosters;
    CategoryTraversalFactory categoryTraversalFactory;
    std::function<OCRService()> ocr;                                      // default: productionOCRService()
    std::function<std::shared_ptr<InputEventTapDriving>()> tapDrivers;   // default: the system tap driver
    std::shared_ptr<Clock> clock;                                         // default: the system clock

    CollectorRun operator()(const ProductionRunBuilder& builder, const RunAssemblyRequest& request) const;
};

}  // namespace zintaro
