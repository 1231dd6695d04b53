#include "navigation/NavigationController.hpp"

#include <cmath>

#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using E = NavigationControllerError;

bool isFinite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
}  // namespace

NavigationController::NavigationController(WindowDescriptor window, std::shared_ptr<NavigationEventPosting> eventPoster,
                                           std::shared_ptr<Clock> clock)
    : window_(std::move(window)), eventPoster_(std::move(eventPoster)), clock_(std::move(clock)) {}

std::set<std::string> NavigationController::visitedCategoryIdentities() const {
    std::lock_guard lock(mutex_);
    return visitedCategoryIdentities_;
}

bool NavigationController::isPausedAfterConfirmationFailure() const {
    std::lock_guard lock(mutex_);
    return pausedAfterConfirmationFailure_;
}

void NavigationController::setPausedAfterConfirmationFailure(bool paused) {
    std::lock_guard lock(mutex_);
    pausedAfterConfirmationFailure_ = paused;
}

void NavigationController::insertVisitedIdentity(std::string_view identity) {
    std::string key = CategoryTraversalPolicy::normalized(identity);
    std::lock_guard lock(mutex_);
    visitedCategoryIdentities_.insert(std::move(key));
}

void NavigationController::restoreVisitedCategory(std::string_view identity) { insertVisitedIdentity(identity); }

void NavigationController::resumeAfterConfirmationFailure() { setPausedAfterConfirmationFailure(false); }

void NavigationController::validate(int32_t targetPID) const {
    {
        std::lock_guard lock(mutex_);
        if (pausedAfterConfirmationFailure_) throw E(E::Case::automationPaused);
    }
    const Rect frame = window_.frame.standardized();
    if (targetPID == 0 || targetPID != window_.processID || window_.bundleIdentifier != kMirroringBundleIdentifier ||
        text::trimmed(window_.title).empty() || !(frame.width > 0) || !(frame.height > 0))
        throw E(E::Case::targetMismatch);
}

bool NavigationController::insideWindow(Point p) const { return isFinite(p) && window_.frame.contains(p); }

void NavigationController::raise(int32_t targetPID) {
    eventPoster_->raiseWindow(window_.windowID, targetPID, window_.frame, window_.title);
}

void NavigationController::guardedClick(Point at, int32_t targetPID, const NavigationPermit& permit, bool topmost) {
    validate(targetPID);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    if (!insideWindow(at)) throw E(E::Case::pointOutsideTarget);
    raise(targetPID);
    if (!insideWindow(at)) throw E(E::Case::pointOutsideTarget);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    if (topmost)
        eventPoster_->postTopmostClick(at, targetPID, eventTag, permit);
    else
        eventPoster_->postClick(at, targetPID, eventTag, permit);
}

void NavigationController::selectCategory(Point at, int32_t targetPID, const NavigationPermit& permit) {
    guardedClick(at, targetPID, permit, false);
}

void NavigationController::selectTopmost(Point at, int32_t targetPID, const NavigationPermit& permit) {
    guardedClick(at, targetPID, permit, true);
}

void NavigationController::scrollToTop(Point at, int32_t targetPID, const NavigationPermit& permit) {
    selectTopmost(at, targetPID, permit);
}

void NavigationController::guardedVerticalScroll(int32_t delta, Point centre, int32_t targetPID,
                                                 const NavigationPermit& permit) {
    validate(targetPID);
    if (!insideWindow(centre)) throw E(E::Case::pointOutsideTarget);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    raise(targetPID);
    if (!insideWindow(centre)) throw E(E::Case::pointOutsideTarget);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    eventPoster_->postScroll(delta, centre, targetPID, eventTag, permit);
}

void NavigationController::scrollList(int32_t delta, Point listCenter, int32_t targetPID, const NavigationPermit& permit) {
    guardedVerticalScroll(delta, listCenter, targetPID, permit);
}

void NavigationController::scrollCategoryRail(int32_t delta, Point railCenter, int32_t targetPID,
                                              const NavigationPermit& permit) {
    if (delta > 0) throw E(E::Case::reverseScrollForbidden);
    guardedVerticalScroll(delta, railCenter, targetPID, permit);
}

void NavigationController::scrollCategoryRailForRecovery(int32_t delta, Point railCenter, int32_t targetPID,
                                                         const NavigationPermit& permit) {
    guardedVerticalScroll(delta, railCenter, targetPID, permit);
}

void NavigationController::scrollSecondaryCategoryRail(int32_t delta, Point railCenter, int32_t targetPID,
                                                       const NavigationPermit& permit) {
    if (delta > 0) throw E(E::Case::reverseScrollForbidden);
    validate(targetPID);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    if (!insideWindow(railCenter)) throw E(E::Case::pointOutsideTarget);
    raise(targetPID);
    if (!insideWindow(railCenter)) throw E(E::Case::pointOutsideTarget);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    eventPoster_->postHorizontalScroll(delta, railCenter, targetPID, eventTag, permit);
}

void NavigationController::revealCollapsedHeader(int32_t delta, Point listCenter, int32_t targetPID,
                                                 const NavigationPermit& permit) {
    validate(targetPID);
    if (!insideWindow(listCenter)) throw E(E::Case::pointOutsideTarget);
    NavigationAuthorization::requireCurrent(permit, targetPID);
    raise(targetPID);
    const int32_t step = delta <= 119 ? 12 : delta / 10;
    auto* topmost = dynamic_cast<TopmostScrollPosting*>(eventPoster_.get());
    for (int i = 0; i < 10; ++i) {
        Task::checkCancellation();
        if (!insideWindow(listCenter)) throw E(E::Case::pointOutsideTarget);
        NavigationAuthorization::requireCurrent(permit, targetPID);
        if (topmost)
            topmost->postTopmostScroll(step, listCenter, targetPID, eventTag, permit);
        else
            eventPoster_->postScroll(step, listCenter, targetPID, eventTag, permit);
        if (i < 9) clock_->sleep(0.035);
    }
}

CategorySelectionOutcome NavigationController::select(const CategoryTarget& target, int32_t targetPID,
                                                      const NavigationPermit& permit, const Confirmation& confirmation,
                                                      bool refuseVisited) {
    validate(targetPID);
    const std::string identity = CategoryTraversalPolicy::normalized(target.identity);
    if (refuseVisited) {
        std::lock_guard lock(mutex_);
        if (visitedCategoryIdentities_.count(identity)) return CategorySelectionOutcome::alreadyVisited;
    }
    selectCategory(target.center, targetPID, permit);
    bool confirmed = false;
    try {
        confirmed = CategorySelectionVerifier::isConfirmed(confirmation());
    } catch (...) {
        confirmed = false;  // an unreadable screen counts as unconfirmed
    }
    std::lock_guard lock(mutex_);
    if (!confirmed) {
        pausedAfterConfirmationFailure_ = true;
        return CategorySelectionOutcome::confirmationFailed;
    }
    visitedCategoryIdentities_.insert(identity);
    return CategorySelectionOutcome::selected;
}

CategorySelectionOutcome NavigationController::selectCategory(const CategoryTarget& target, int32_t targetPID,
                                                              const NavigationPermit& permit,
                                                              const Confirmation& confirmation) {
    return select(target, targetPID, permit, confirmation, true);
}

CategorySelectionOutcome NavigationController::reselectCategoryForRecovery(const CategoryTarget& target,
                                                                           int32_t targetPID,
                                                                           const NavigationPermit& permit,
                                                                           const Confirmation& confirmation) {
    return select(target, targetPID, permit, confirmation, false);
}

}  // namespace zintaro
