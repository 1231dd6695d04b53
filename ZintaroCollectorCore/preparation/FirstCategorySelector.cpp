#include "preparation/FirstCategorySelector.hpp"

#include <stop_token>

#include "preparation/ProductionCompositionError.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;

std::string spacelessLower(std::string_view label) { return text::lowercased(text::replaceAll(label, "\\s+", "")); }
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
    const auto& targets = initialAnalysis.snapshot.targets;
    if (targets.empty()) throw PCE(PCE::Case::noCapturedFrame);

    std::optional<size_t> choice;
    bool selectedIsChoice = false;
    std::optional<size_t> selectedIndex;
    if (const auto& selected = initialAnalysis.selectedCategory) {
        for (size_t i = 0; i < targets.size(); ++i) {
            if (targets[i].identity == selected->identity ||
                spacelessLower(targets[i].label) == spacelessLower(selected->label)) {
                selectedIndex = i;
                break;
            }
        }
    }
    if (selectedIndex) {
        if (!categoryFilterPolicy.shouldSkipPrimary(targets[*selectedIndex].label)) {
            choice = selectedIndex;
            selectedIsChoice = true;
        } else {
            for (size_t i = *selectedIndex + 1; i < targets.size(); ++i)
                if (!categoryFilterPolicy.shouldSkipPrimary(targets[i].label)) {
                    choice = i;
                    break;
                }
        }
    } else {
        for (size_t i = 0; i < targets.size(); ++i)
            if (!categoryFilterPolicy.shouldSkipPrimary(targets[i].label)) {
                choice = i;
                break;
            }
    }
    if (!choice) throw PCE(PCE::Case::firstCategoryUnavailable);
    const CategoryTarget target = targets[*choice];
    if (selectedIsChoice) return {target, initialFrame, initialAnalysis};

    Task::checkCancellation();
    navigation.selectCategory(target.center, window.processID, permit);

    CategoryConfirmationEvidence evidence;
    for (int poll = 1; poll <= kConfirmationPolls; ++poll) {
        CapturedFrame frame = capture.capture(window);
        CategoryFrameAnalysis analysis = analyzer.analyzeCategories(frame);
        if (analysis.selectedCategory && analysis.selectedCategory->identity == target.identity)
            evidence.selectedHighlight = true;
        if (analysis.visibleIdentities.count(target.identity)) evidence.expectedCategoryText = true;
        if (analysis.frameHash != initialAnalysis.frameHash) evidence.changedListHash = true;
        if (verifier.isConfirmed(evidence)) return {target, std::move(frame), std::move(analysis)};
        if (poll < kConfirmationPolls) clock.sleep(kPollPause);
    }
    throw PCE(PCE::Case::firstCategoryConfirmationFailed);
}

}  // namespace zintaro
