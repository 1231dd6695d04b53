// Finding the confirmed category again after a disturbance (a natural transition, a risk
// page, a lost mirror, an unknown page or a failed advance).

#include <string>
#include <vector>

#include "navigation/HierarchicalCategoryTraversalController.hpp"
#include "storage/CategoryPath.hpp"

namespace zintaro {

namespace {
using E = NavigationControllerError;

std::string identityOf(std::string_view s) { return CategoryTraversalPolicy::normalized(s); }

std::optional<CategoryTarget> findPrimary(const CategoryRailSnapshot& rail, const std::set<std::string>& identities,
                                          const std::set<std::string>& labelIdentities) {
    for (const auto& target : rail.targets)
        if (identities.count(identityOf(target.identity)) || labelIdentities.count(identityOf(target.label)))
            return target;
    return std::nullopt;
}
}  // namespace

void HierarchicalCategoryTraversalController::requireConfirmed(const CategoryTarget& target) {
    bool confirmed = false;
    try {
        confirmed = CategorySelectionVerifier::isConfirmed(confirmation_(target));
    } catch (...) {
        confirmed = false;
    }
    if (!confirmed) {
        navigation_->setPausedAfterConfirmationFailure(true);
        throw E(E::Case::automationPaused);
    }
}

ConfirmedCategory HierarchicalCategoryTraversalController::recoverConfirmedCategory(const ConfirmedCategory& confirmed,
                                                                                    int32_t targetPID,
                                                                                    const NavigationPermit& permit) {
    return recoverCategory(confirmed, targetPID, permit, false);
}

ConfirmedCategory HierarchicalCategoryTraversalController::enterResumedCategory(const ConfirmedCategory& category,
                                                                                int32_t targetPID,
                                                                                const NavigationPermit& permit) {
    return recoverCategory(category, targetPID, permit, true);
}

// `resumed`: the category is entered on purpose by a resumed run. The chips before the
// secondary on its row count as collected; a list that ran on into the secondary did not
// collect them, a resumed run did.
ConfirmedCategory HierarchicalCategoryTraversalController::recoverCategory(const ConfirmedCategory& confirmed,
                                                                           int32_t targetPID,
                                                                           const NavigationPermit& permit,
                                                                           bool resumed) {
    NavigationAuthorization::requireCurrent(permit, targetPID);
    navigation_->setPausedAfterConfirmationFailure(false);
    const CategoryPath path = CategoryPath::fromStorageLabel(confirmed.label);

    // The primary on the remembered rail, else on one fresh reading of it.
    auto locatePrimary = [&](const std::set<std::string>& identities, const std::set<std::string>& labelIdentities) {
        std::optional<CategoryTarget> found;
        {
            std::lock_guard lock(mutex_);
            found = findPrimary(primarySnapshot_, identities, labelIdentities);
        }
        if (found) return *found;
        CategoryRailSnapshot fresh = refreshPrimaryTargets_();
        std::lock_guard lock(mutex_);
        primarySnapshot_ = std::move(fresh);
        found = findPrimary(primarySnapshot_, identities, labelIdentities);
        if (!found) throw E(E::Case::automationPaused);
        return *found;
    };
    auto refreshSecondaries = [&] {
        CategoryFrameAnalysis fresh = readChipRow();
        std::lock_guard lock(mutex_);
        secondaryAnalysis_ = std::move(fresh);
        secondaryPanelNeedsRefresh_ = false;
        noteChipReading();
    };
    auto click = [&](const CategoryTarget& target) {
        navigation_->validate(targetPID);
        navigation_->selectCategory(target.center, targetPID, permit);
        requireConfirmed(target);
    };

    if (!path.secondary.empty()) {
        const std::string primaryIdentity = identityOf(path.primary);
        {
            std::lock_guard lock(mutex_);
            visitedPrimaryIdentities_.insert(primaryIdentity);
        }
        const CategoryTarget primary = locatePrimary({primaryIdentity}, {primaryIdentity});
        click(primary);
        navigation_->insertVisitedIdentity(primary.identity);
        {
            std::lock_guard lock(mutex_);
            currentPrimary_ = primary;
            forgetChipReadings();
            visitedPrimaryIdentities_.insert(identityOf(primary.identity));
        }
        refreshSecondaries();
        CategoryTarget leaf;
        std::vector<std::string> collectedBefore;
        // The click on the primary shows its chip row from the start: a chip the walk reached by
        // moving the row on may be cut at the row's edge or lie beyond it, and is looked for
        // further along the row until the row shows its end or no longer moves.
        for (int reading = 0, unchangedStreak = 0;; ++reading) {
            CategoryFrameAnalysis before;
            {
                std::lock_guard lock(mutex_);
                const std::string wanted = identityOf(path.secondary);
                const auto chips = wholeChips(true);
                const CategoryTarget* chip = nullptr;
                for (size_t i = 0; i < chips.size(); ++i) {
                    if (identityOf(chips[i].label) == wanted) {  // chips match by label only
                        chip = &chips[i];
                        break;
                    }
                    // The last chip of a row that goes on may be cut; it comes whole in a later reading.
                    const bool mayBeCut = i + 1 == chips.size() && !secondaryAnalysis_.snapshot.endConfirmed;
                    if (resumed && !mayBeCut)
                        collectedBefore.push_back(leafTarget(primary.label, chips[i]).identity);
                }
                if (chip) {
                    leaf = leafTarget(primary.label, *chip);
                    break;
                }
                if (secondaryAnalysis_.snapshot.endConfirmed || unchangedStreak >= kUnchangedChipRowScrollsAtEnd ||
                    reading == kMaximumRailReadings - 1)
                    throw E(E::Case::automationPaused);
                before = secondaryAnalysis_;
            }
            moveChipRowOn(before, targetPID, permit);
            CategoryFrameAnalysis fresh = chipRowReadingAfterScroll(before);
            std::lock_guard lock(mutex_);
            unchangedStreak = chipRowUnmoved(fresh, before) ? unchangedStreak + 1 : 0;
            secondaryAnalysis_ = std::move(fresh);
            if (unchangedStreak == 0) noteRowMove(before);
            secondaryPanelNeedsRefresh_ = false;
            noteChipReading();
        }
        click(leaf);
        navigation_->insertVisitedIdentity(leaf.identity);
        const std::string pathIdentity = identityOf(path.primary + std::string(CategoryPath::separator) + path.secondary);
        {
            std::lock_guard lock(mutex_);
            visitedLeafIdentities_.insert(collectedBefore.begin(), collectedBefore.end());
            markSecondariesBeforeCurrentSelectionAsPassed();
            visitedLeafIdentities_.insert(pathIdentity);
            enteredLeafIdentity_ = leaf.identity;
        }
        navigation_->insertVisitedIdentity(pathIdentity);
        return confirmed;
    }

    // The list ran into a primary's section and the app highlights it by itself (a resumed
    // run's does not, below). A label that names an all-like secondary ("A > 全部") stands for
    // its primary: the rail lists "A".
    const std::string confirmedIdentity = identityOf(confirmed.identity);
    const std::string primaryIdentity = identityOf(path.primary);
    const bool namesAllLikeSecondary = primaryIdentity != identityOf(confirmed.label);
    std::set<std::string> identities{confirmedIdentity}, labelIdentities{identityOf(confirmed.label)};
    if (namesAllLikeSecondary) {
        identities.insert(primaryIdentity);
        labelIdentities.insert(primaryIdentity);
    }
    auto recordPrimaryLeaf = [&] {
        navigation_->insertVisitedIdentity(confirmedIdentity);
        if (namesAllLikeSecondary) navigation_->insertVisitedIdentity(primaryIdentity);
    };
    {
        std::lock_guard lock(mutex_);
        visitedPrimaryIdentities_.insert(confirmedIdentity);
        if (namesAllLikeSecondary) visitedPrimaryIdentities_.insert(primaryIdentity);
    }
    const CategoryTarget primary = locatePrimary(identities, labelIdentities);
    // A resumed run's app was started again and may show any primary, whose list and chips
    // are another category's: the primary is clicked as on a first entry.
    if (resumed) click(primary);
    {
        std::lock_guard lock(mutex_);
        currentPrimary_ = primary;
        forgetChipReadings();
    }
    if (PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(primary.label)) {
        recordPrimaryLeaf();
        return confirmed;
    }
    refreshSecondaries();
    std::optional<CategoryTarget> chip;
    bool endConfirmed;
    {
        std::lock_guard lock(mutex_);
        chip = firstRealSecondary();
        endConfirmed = secondaryAnalysis_.snapshot.endConfirmed;
    }
    if (!chip) {
        if (!endConfirmed) throw E(E::Case::automationPaused);
        recordPrimaryLeaf();
        return confirmed;
    }
    const CategoryTarget leaf = leafTarget(primary.label, *chip);
    click(leaf);
    navigation_->insertVisitedIdentity(leaf.identity);
    {
        std::lock_guard lock(mutex_);
        visitedLeafIdentities_.insert(leaf.identity);
        enteredLeafIdentity_ = leaf.identity;
    }
    return ConfirmedCategory{leaf.identity, leaf.label};
}

}  // namespace zintaro
