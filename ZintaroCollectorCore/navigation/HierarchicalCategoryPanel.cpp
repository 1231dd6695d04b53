// Leaving a primary: a chip row whose move may have carried a chip past unread is checked
// against the secondary panel, which lists every secondary uncut, before the walk goes on; what
// the walk saw and did not collect is reported then.

#include <algorithm>

#include "navigation/HierarchicalCategoryTraversalController.hpp"

namespace zintaro {

namespace {
// Readings of the panel after its disclosure or collapse is clicked, until it shows so.
constexpr int kPanelReadings = 4;
}  // namespace

CategoryAdvance HierarchicalCategoryTraversalController::leavePrimary(int32_t targetPID, const NavigationPermit& permit) {
    if (auto fromPanel = selectMissingFromPanel(targetPID, permit)) return *fromPanel;
    {
        std::lock_guard lock(mutex_);
        reportLeftOut();
    }
    return advancePrimary(targetPID, permit);
}

std::optional<CategoryAdvance> HierarchicalCategoryTraversalController::selectMissingFromPanel(
    int32_t targetPID, const NavigationPermit& permit) {
    std::optional<Point> disclosure;
    {
        std::lock_guard lock(mutex_);
        // A row shown whole from its start, or moved on so that each reading went on from the
        // chip the one before showed last, needs no panel: every chip was read in full.
        if (!chipMayBeUnread_ || !panelDisclosure_ || !currentPrimaryHasSecondaries()) return std::nullopt;
        const bool missing = std::any_of(panelEntries_.begin(), panelEntries_.end(), [&](const CategoryTarget& entry) {
            return !visitedLeafIdentities_.count(leafTarget(currentPrimary_.label, entry).identity);
        });
        if (panelRead_ && !missing) return std::nullopt;
        disclosure = panelDisclosure_;
    }
    const auto panel = openPanel(*disclosure, targetPID, permit);
    std::vector<CategoryTarget> entries;
    {
        std::lock_guard lock(mutex_);
        panelRead_ = true;
        if (!panel) {
            // The panel did not open: what the row showed is all the walk knows.
            panelEntries_.clear();
            return std::nullopt;
        }
        panelEntries_.clear();
        // The highlighted entry is the section the list shows, the one just walked; its warm
        // cell may read otherwise than its chip did.
        const auto& selected = panel->selectedCategory;
        for (const auto& entry : panel->snapshot.targets) {
            if (isAllCategory(entry.label) || CategoryTraversalPolicy::isPresale(entry)) continue;
            if (selected && entry.identity == selected->identity) continue;
            panelEntries_.push_back(entry);
        }
        noteSeenLeaves(panelEntries_);
        entries = panelEntries_;
    }
    for (const auto& entry : entries) {
        const CategoryTarget leaf = leafTarget(currentPrimary().label, entry);
        {
            std::lock_guard lock(mutex_);
            if (visitedLeafIdentities_.count(leaf.identity)) continue;
        }
        // The panel closes on the click and the list shows the entry's section.
        const auto outcome = navigation_->selectCategory(leaf, targetPID, permit, [&] { return confirmation_(leaf); });
        std::lock_guard lock(mutex_);
        switch (outcome) {
            case CategorySelectionOutcome::alreadyVisited: visitedLeafIdentities_.insert(leaf.identity); continue;
            case CategorySelectionOutcome::confirmationFailed: return CategoryAdvance::paused();
            case CategorySelectionOutcome::selected: break;
        }
        secondaryPanelNeedsRefresh_ = true;
        enteredLeafIdentity_ = leaf.identity;
        listReachedLeafIdentity_.clear();
        return CategoryAdvance::selected(leaf);
    }
    closePanel(*panel, targetPID, permit);
    return std::nullopt;
}

std::optional<CategoryFrameAnalysis> HierarchicalCategoryTraversalController::openPanel(Point disclosure, int32_t targetPID,
                                                                                         const NavigationPermit& permit) {
    navigation_->validate(targetPID);
    navigation_->selectCategory(disclosure, targetPID, permit);
    const auto& read = readSecondaryPanel_ ? readSecondaryPanel_ : refreshSecondaryAnalysis_;
    for (int reading = 0; reading < kPanelReadings; ++reading) {
        CategoryFrameAnalysis panel;
        try {
            panel = read();
        } catch (...) {
            continue;
        }
        if (panel.secondaryPanelExpanded && panel.snapshot.endConfirmed && !panel.snapshot.targets.empty()) return panel;
    }
    return std::nullopt;
}

void HierarchicalCategoryTraversalController::closePanel(const CategoryFrameAnalysis& panel, int32_t targetPID,
                                                         const NavigationPermit& permit) {
    if (!panel.secondaryPanelCollapseTarget) return;
    navigation_->selectCategory(*panel.secondaryPanelCollapseTarget, targetPID, permit);
    const auto& read = readSecondaryPanel_ ? readSecondaryPanel_ : refreshSecondaryAnalysis_;
    for (int reading = 0; reading < kPanelReadings; ++reading) {
        try {
            if (!read().secondaryPanelExpanded) return;
        } catch (...) {
        }
    }
}

}  // namespace zintaro
