#include "navigation/CategoryTraversalController.hpp"

namespace zintaro {

namespace {
std::string identityOf(std::string_view s) { return CategoryTraversalPolicy::normalized(s); }

std::set<std::string> identitySet(const std::vector<CategoryTarget>& targets) {
    std::set<std::string> result;
    for (const auto& t : targets) result.insert(identityOf(t.identity));
    return result;
}
}  // namespace

CategoryTraversalController::CategoryTraversalController(std::vector<CategoryTarget> completeTargets,
                                                         const std::string& currentIdentity,
                                                         std::shared_ptr<NavigationController> navigation,
                                                         Confirmation confirmation)
    : CategoryTraversalController(CategoryRailSnapshot{std::move(completeTargets), Point{0, 0}, 0, true},
                                  currentIdentity, std::move(navigation), nullptr, std::move(confirmation)) {}

CategoryTraversalController::CategoryTraversalController(CategoryRailSnapshot snapshot, const std::string& currentIdentity,
                                                         std::shared_ptr<NavigationController> navigation,
                                                         RefreshTargets refreshTargets, Confirmation confirmation)
    : snapshot_(std::move(snapshot)),
      navigation_(std::move(navigation)),
      refreshTargets_(std::move(refreshTargets)),
      confirmation_(std::move(confirmation)) {
    if (!currentIdentity.empty()) visitedIdentities_.insert(identityOf(currentIdentity));
}

void CategoryTraversalController::updateTargets(std::vector<CategoryTarget> targets) {
    std::lock_guard lock(mutex_);
    snapshot_.targets = std::move(targets);
}

CategoryRailSnapshot CategoryTraversalController::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::set<std::string> CategoryTraversalController::visitedIdentities() const {
    std::lock_guard lock(mutex_);
    return visitedIdentities_;
}

std::optional<CategoryTarget> CategoryTraversalController::nextUnvisited(const std::string& afterIdentity) const {
    const auto& targets = snapshot_.targets;
    size_t start = 0;
    for (size_t i = targets.size(); i-- > 0;) {
        if (identityOf(targets[i].identity) == afterIdentity) {
            start = i + 1;
            break;
        }
    }
    for (size_t i = start; i < targets.size(); ++i)
        if (!visitedIdentities_.count(identityOf(targets[i].identity))) return targets[i];
    return std::nullopt;
}

CategoryAdvance CategoryTraversalController::advance(const std::string& after, int32_t targetPID,
                                                     const NavigationPermit& permit) {
    const std::string current = identityOf(after);
    std::optional<CategoryTarget> candidate;
    CategoryRailSnapshot railBefore;
    {
        std::lock_guard lock(mutex_);
        visitedIdentities_.insert(current);
        candidate = nextUnvisited(current);
        railBefore = snapshot_;
    }
    for (int readings = 0; !candidate; ++readings) {
        if (railBefore.endConfirmed) return CategoryAdvance::complete();
        if (!refreshTargets_ || readings == kMaximumRailReadings) return CategoryAdvance::paused();
        navigation_->scrollCategoryRail(railBefore.scrollDelta, railBefore.railCenter, targetPID, permit);
        const auto keptIdentities = identitySet(railBefore.targets);
        CategoryRailSnapshot fresh;
        try {
            fresh = refreshTargets_();
        } catch (...) {
            return CategoryAdvance::paused();
        }
        if (!fresh.endConfirmed && identitySet(fresh.targets) == keptIdentities) return CategoryAdvance::paused();
        std::lock_guard lock(mutex_);
        snapshot_ = fresh;
        railBefore = snapshot_;
        candidate = nextUnvisited(current);
    }

    const CategoryTarget chosen = *candidate;
    const auto outcome = navigation_->selectCategory(chosen, targetPID, permit,
                                                     [&] { return confirmation_(chosen); });
    const std::string chosenIdentity = identityOf(chosen.identity);
    switch (outcome) {
        case CategorySelectionOutcome::alreadyVisited: {
            {
                std::lock_guard lock(mutex_);
                visitedIdentities_.insert(chosenIdentity);
            }
            return advance(chosenIdentity, targetPID, permit);
        }
        case CategorySelectionOutcome::confirmationFailed: return CategoryAdvance::paused();
        case CategorySelectionOutcome::selected: break;
    }
    std::lock_guard lock(mutex_);
    visitedIdentities_.insert(chosenIdentity);
    return CategoryAdvance::selected(chosen);
}

CategoryAdvance CategoryTraversalController::skip(const std::string& after, int32_t targetPID,
                                                  const NavigationPermit& permit) {
    navigation_->resumeAfterConfirmationFailure();
    std::string passedOver;
    {
        std::lock_guard lock(mutex_);
        if (auto next = nextUnvisited(identityOf(after))) {
            visitedIdentities_.insert(identityOf(next->identity));
            passedOver = next->label;
        }
    }
    CategoryAdvance result = advance(after, targetPID, permit);
    result.passedOver = std::move(passedOver);
    return result;
}

void CategoryTraversalController::resumeAfterManualCheck() { navigation_->resumeAfterConfirmationFailure(); }

ConfirmedCategory CategoryTraversalController::recoverConfirmedCategory(const ConfirmedCategory& confirmed,
                                                                        int32_t targetPID,
                                                                        const NavigationPermit& permit) {
    NavigationAuthorization::requireCurrent(permit, targetPID);
    navigation_->resumeAfterConfirmationFailure();
    navigation_->restoreVisitedCategory(confirmed.identity);
    std::lock_guard lock(mutex_);
    visitedIdentities_.insert(identityOf(confirmed.identity));
    return confirmed;
}

}  // namespace zintaro
