#include "navigation/NavigationAuthorization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "storage/CategoryPath.hpp"

namespace zintaro {

std::string_view caseName(CategorySelectionOutcome outcome) {
    switch (outcome) {
        case CategorySelectionOutcome::selected: return "selected";
        case CategorySelectionOutcome::alreadyVisited: return "alreadyVisited";
        case CategorySelectionOutcome::confirmationFailed: return "confirmationFailed";
    }
    return "selected";
}

namespace {
double clampedFraction(double fraction) {
    if (fraction <= 0.7) return 0.7;
    if (fraction > 0.8) return 0.8;
    return fraction;
}
}  // namespace

AdaptiveScrollPlanner::AdaptiveScrollPlanner(double f) : fraction(std::isfinite(f) ? clampedFraction(f) : 0.75) {}

int32_t AdaptiveScrollPlanner::delta(int64_t listHeightPixels) const {
    const double h = listHeightPixels < 0 ? 0.0 : double(listHeightPixels);
    double x = std::round(fraction * h);  // halves away from zero
    x = std::min(x, double(std::numeric_limits<int32_t>::max()));
    return -static_cast<int32_t>(x);
}

void AdaptiveScrollPlanner::applyFeedback(double suggestedFraction) {
    if (std::isfinite(suggestedFraction)) fraction = clampedFraction(suggestedFraction);
}

NavigationControllerError NavigationControllerError::accessibilityWindowUnavailable(
    int32_t targetPID, std::string reason, std::vector<AccessibilityWindowDiagnostic> windows) {
    NavigationControllerError e(Case::accessibilityWindowUnavailable);
    e.targetPID_ = targetPID;
    e.reason_ = std::move(reason);
    e.windows_ = std::move(windows);
    return e;
}

NavigationControllerError NavigationControllerError::accessibilityFailure(int32_t code) {
    NavigationControllerError e(Case::accessibilityFailure);
    e.code_ = code;
    return e;
}

std::string_view NavigationControllerError::caseName() const {
    switch (case_) {
        case Case::accessibilityWindowUnavailable: return "accessibilityWindowUnavailable";
        case Case::accessibilityFailure: return "accessibilityFailure";
        case Case::targetMismatch: return "targetMismatch";
        case Case::pointOutsideTarget: return "pointOutsideTarget";
        case Case::reverseScrollForbidden: return "reverseScrollForbidden";
        case Case::automationPaused: return "automationPaused";
        case Case::authorizationRevoked: return "authorizationRevoked";
        case Case::confirmedWindowUnavailable: return "confirmedWindowUnavailable";
        case Case::windowMetadataUnavailable: return "windowMetadataUnavailable";
        case Case::eventCreationFailed: return "eventCreationFailed";
    }
    return "eventCreationFailed";
}

const char* NavigationControllerError::what() const noexcept { return caseName().data(); }

std::shared_ptr<NavigationAuthorization> NavigationAuthorization::make(int32_t targetPID) {
    return std::shared_ptr<NavigationAuthorization>(new NavigationAuthorization(targetPID));
}

NavigationPermit NavigationAuthorization::makePermit() {
    std::lock_guard lock(lock_);
    return NavigationPermit{shared_from_this(), generation_, targetPID_};
}

void NavigationAuthorization::revoke() {
    std::lock_guard lock(lock_);
    ++generation_;  // unsigned: wraps
}

uint64_t NavigationAuthorization::generation() const {
    std::lock_guard lock(lock_);
    return generation_;
}

void NavigationAuthorization::requireCurrent(const NavigationPermit& permit, int32_t targetPID) {
    using E = NavigationControllerError;
    if (permit.targetPID != targetPID || !permit.authorization) throw E(E::Case::authorizationRevoked);
    std::lock_guard lock(permit.authorization->lock_);
    if (!permit.authorization->isCurrent(permit)) throw E(E::Case::authorizationRevoked);
}

NavigationAuthorization::PostingLock::PostingLock(const NavigationPermit& permit, int32_t targetPID) {
    using E = NavigationControllerError;
    if (permit.targetPID != targetPID || !permit.authorization) throw E(E::Case::authorizationRevoked);
    lock_ = std::unique_lock(permit.authorization->lock_);
    if (!permit.authorization->isCurrent(permit)) throw E(E::Case::authorizationRevoked);
}

}  // namespace zintaro
