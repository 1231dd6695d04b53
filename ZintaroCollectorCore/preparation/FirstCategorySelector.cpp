#include "preparation/FirstCategorySelector.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stop_token>
#include <vector>

#include "preparation/ProductionCompositionError.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;

std::string spacelessLower(std::string_view label) { return text::lowercased(text::replaceAll(label, "\\s+", "")); }

std::vector<std::string> identities(const std::vector<CategoryTarget>& targets) {
    std::vector<std::string> result;
    for (const auto& t : targets) result.push_back(t.identity);
    return result;
}
}  // namespace

FirstCategorySelection FirstCategorySelector::select(const CapturedFrame& initialFrame,
                                                     const CategoryFrameAnalysis& initialAnalysis,
                                                     const WindowDescriptor& window, CategoryFrameAnalyzing& analyzer,
                                                     StillFrameCapturing& capture, NavigationDriving& navigation,
                                                     const std::shared_ptr<NavigationAuthorization>& authorization,
                                                     Clock& clock) const {
    auto revoker = authorization;
    std::stop_callback onCancel(Task::currentStopToken(), [revoker] { revoker->revoke(); });
    Task::checkCancellation();
    const NavigationPermit permit = authorization->makePermit();
    return selectWithPermit(initialFrame, initialAnalysis, window, analyzer, capture, navigation, permit, clock);
}

FirstCategorySelection FirstCategorySelector::selectWithPermit(const CapturedFrame& initialFrame,
                                                               const CategoryFrameAnalysis& initialAnalysis,
                                                               const WindowDescriptor& window,
                                                               CategoryFrameAnalyzing& analyzer,
                                                               StillFrameCapturing& capture,
                                                               NavigationDriving& navigation,
                                                               const NavigationPermit& permit, Clock& clock) const {
    if (initialAnalysis.snapshot.targets.empty()) throw PCE(PCE::Case::noCapturedFrame);

    // The phone may show the rail scrolled anywhere; a run that started from there would miss
    // every primary above it. Back to the top first: scroll back until the rail stays as it is.
    // A frame may be taken before the app has moved the rail, so one unchanged reading is not
    // yet the top, and rows are located only once two readings in a row agree.
    CapturedFrame frame = initialFrame;
    CategoryFrameAnalysis analysis = initialAnalysis;
    int stillReadings = 0;
    for (int scroll = 0; scroll < kRailTopScrolls && stillReadings < kStillRailReadings; ++scroll) {
        Task::checkCancellation();
        const int32_t step = static_cast<int32_t>(
            std::clamp<int64_t>(std::llabs(int64_t{analysis.snapshot.scrollDelta}), 1, std::numeric_limits<int32_t>::max()));
        navigation.scrollList(step, analysis.snapshot.railCenter, window.processID, permit);
        clock.sleep(kPollPause);
        CapturedFrame next = capture.capture(window);
        CategoryFrameAnalysis reading = analyzer.analyzeCategories(next);
        if (reading.snapshot.targets.empty()) break;
        const bool still = reading.categoryRailHash == analysis.categoryRailHash &&
                           identities(reading.snapshot.targets) == identities(analysis.snapshot.targets);
        stillReadings = still ? stillReadings + 1 : 0;
        frame = std::move(next);
        analysis = std::move(reading);
    }

    const auto& targets = analysis.snapshot.targets;
    std::optional<size_t> choice;
    for (size_t i = 0; i < targets.size(); ++i)
        if (!categoryFilterPolicy.shouldSkipPrimary(targets[i].label)) {
            choice = i;
            break;
        }
    if (!choice) throw PCE(PCE::Case::firstCategoryUnavailable);
    const CategoryTarget target = targets[*choice];
    if (const auto& selected = analysis.selectedCategory;
        selected && (target.identity == selected->identity ||
                     spacelessLower(target.label) == spacelessLower(selected->label)))
        return {target, std::move(frame), std::move(analysis)};

    Task::checkCancellation();
    navigation.selectCategory(target.center, window.processID, permit);

    CategoryConfirmationEvidence evidence;
    for (int poll = 1; poll <= kConfirmationPolls; ++poll) {
        CapturedFrame polled = capture.capture(window);
        CategoryFrameAnalysis reading = analyzer.analyzeCategories(polled);
        if (reading.selectedCategory && reading.selectedCategory->identity == target.identity)
            evidence.selectedHighlight = true;
        if (reading.visibleIdentities.count(target.identity)) evidence.expectedCategoryText = true;
        if (reading.frameHash != analysis.frameHash) evidence.changedListHash = true;
        if (verifier.isConfirmed(evidence)) return {target, std::move(polled), std::move(reading)};
        if (poll < kConfirmationPolls) clock.sleep(kPollPause);
    }
    throw PCE(PCE::Case::firstCategoryConfirmationFailed);
}

}  // namespace zintaro
