#include "navigation/SystemNavigationEventPoster.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "support/Task.hpp"

namespace zintaro {

namespace {
using E = NavigationControllerError;
using Services = NavigationSystemServices;

constexpr double kRaiseRetryPause = 0.06;
constexpr double kActivationPollPause = 0.05;
constexpr double kMetadataRetryPause = 0.04;
constexpr double kAfterPointerMove = 0.02;
constexpr double kButtonHold = 0.035;
// How long the operator's pointer must have rested before the collector takes it again, and
// how often it is looked at meanwhile: a person's click follows their last motion well within
// the rest.
constexpr double kOperatorPointerRest = 2.0;
constexpr double kOperatorPointerPoll = 0.05;
constexpr int kRaiseAttempts = 6;
constexpr int kMetadataConfirmations = 6;

bool isFinite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

std::string rectangleText(const Rect& r) {
    std::ostringstream out;
    out << "{{" << r.x << ", " << r.y << "}, {" << r.width << ", " << r.height << "}}";
    return out.str();
}
}  // namespace

SystemNavigationEventPoster::SystemNavigationEventPoster(std::shared_ptr<NavigationSystemServices> system,
                                                         std::shared_ptr<Clock> clock)
    : system_(std::move(system)), clock_(std::move(clock)) {}

bool SystemNavigationEventPoster::nearlyEqual(const Rect& a, const Rect& b) {
    const Rect x = a.standardized(), y = b.standardized();
    return std::fabs(x.x - y.x) <= 2 && std::fabs(x.y - y.y) <= 2 && std::fabs(x.width - y.width) <= 2 &&
           std::fabs(x.height - y.height) <= 2;
}

bool SystemNavigationEventPoster::targetWindowIsTopmost(const std::vector<SystemWindowListEntry>& list,
                                                        uint32_t windowID, int32_t targetPID, Point point) {
    if (!isFinite(point)) return false;
    for (const auto& entry : list) {
        if (!entry.layer || !entry.alpha || !entry.bounds) continue;
        if (*entry.layer != 0 || !(*entry.alpha > 0) || !entry.bounds->contains(point)) continue;
        return entry.windowNumber && *entry.windowNumber == windowID && entry.ownerPID && *entry.ownerPID == targetPID;
    }
    return false;
}

// --- raising ---

void SystemNavigationEventPoster::raiseWindow(uint32_t windowID, int32_t targetPID, const Rect& expectedFrame,
                                              const std::string& targetTitle) {
    {
        std::lock_guard lock(mutex_);
        confirmedWindow_.reset();
    }
    for (int attempt = 0;; ++attempt) {
        try {
            const auto route = raiseWindowOnce(windowID, targetPID, expectedFrame, targetTitle);
            std::lock_guard lock(mutex_);
            confirmedWindow_ = ConfirmedNavigationWindow{windowID, targetPID, expectedFrame, targetTitle, route};
            return;
        } catch (const NavigationControllerError& error) {
            if (attempt == kRaiseAttempts - 1) throw;
            switch (error.errorCase()) {
                case E::Case::accessibilityFailure:
                    if (error.code() != Services::kFailure && error.code() != Services::kInvalidElement &&
                        error.code() != Services::kCannotComplete)
                        throw;
                    break;
                case E::Case::accessibilityWindowUnavailable:
                case E::Case::confirmedWindowUnavailable:
                case E::Case::windowMetadataUnavailable:
                    if (!activateTargetApplication(targetPID)) throw;
                    break;
                default: throw;
            }
        }
        clock_->sleep(kRaiseRetryPause);  // cancellation ends the raise unconfirmed
    }
}

NavigationEventRoute SystemNavigationEventPoster::raiseWindowOnce(uint32_t windowID, int32_t targetPID,
                                                                  const Rect& expectedFrame,
                                                                  const std::string& expectedTitle) {
    const auto listed = system_->applicationWindows(targetPID);
    if (listed.resultCode != Services::kSuccess || !listed.isList) throw E::accessibilityFailure(listed.resultCode);

    std::vector<const Services::ApplicationWindow*> candidates;
    for (const auto& window : listed.windows) {
        if (window.title && !window.title->empty() && *window.title != expectedTitle) continue;
        if (window.role && !window.role->empty() && *window.role != "AXWindow") continue;
        candidates.push_back(&window);
    }
    const Services::ApplicationWindow* chosen = nullptr;
    for (const auto* candidate : candidates) {
        if (candidate->frame && nearlyEqual(*candidate->frame, expectedFrame)) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen && candidates.size() == 1 && candidates[0]->title && *candidates[0]->title == expectedTitle)
        chosen = candidates[0];
    if (!chosen && listed.windows.size() == 1) chosen = &listed.windows[0];
    if (!chosen && listed.windows.size() >= 2)
        throw E::accessibilityWindowUnavailable(targetPID, "noMatchingAccessibilityWindow", diagnostics(listed.windows));

    if (chosen) {
        const int32_t code = system_->raise(targetPID, chosen->handle);
        if (code == Services::kAttributeUnsupported || code == Services::kActionUnsupported) {
            if (!activateTargetApplication(targetPID)) throw E::accessibilityFailure(code);
        } else if (code != Services::kSuccess) {
            throw E::accessibilityFailure(code);
        }
    }
    if (!activateTargetApplication(targetPID))
        throw E::accessibilityWindowUnavailable(targetPID, "frontmostActivationFailed", {});
    confirmWindowMetadata(windowID, targetPID, expectedFrame, expectedTitle);
    return NavigationEventRoute::targetedAfterGlobalMove;
}

bool SystemNavigationEventPoster::activateTargetApplication(int32_t targetPID) {
    auto isFrontmost = [&] { return system_->frontmostProcess() == targetPID; };
    // `checks` looks, each followed by a pause; a cancelled pause gives up.
    auto poll = [&](int checks) {
        for (int i = 0; i < checks; ++i) {
            if (isFrontmost()) return true;
            try {
                clock_->sleep(kActivationPollPause);
            } catch (const CancellationError&) {
                return false;
            }
        }
        return false;
    };
    if (isFrontmost()) return true;
    system_->requestActivation(targetPID);
    if (poll(4)) return true;
    if (!system_->requestWorkspaceActivation(targetPID)) return false;
    return poll(60);
}

void SystemNavigationEventPoster::confirmWindowMetadata(uint32_t windowID, int32_t targetPID,
                                                        const Rect& expectedFrame, const std::string& expectedTitle) {
    const auto list = system_->windowListEntries(windowID);
    if (!list || list->empty()) throw E(E::Case::windowMetadataUnavailable);
    const auto& entry = list->front();
    if (!entry.ownerPID || *entry.ownerPID != targetPID) throw E(E::Case::windowMetadataUnavailable);
    if (!entry.bounds || !nearlyEqual(*entry.bounds, expectedFrame)) throw E(E::Case::windowMetadataUnavailable);
    if (expectedTitle.empty() || !entry.name || *entry.name != expectedTitle)
        throw E(E::Case::windowMetadataUnavailable);
}

std::vector<AccessibilityWindowDiagnostic> SystemNavigationEventPoster::diagnostics(
    const std::vector<Services::ApplicationWindow>& windows) const {
    std::vector<AccessibilityWindowDiagnostic> result;
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        result.push_back({int(i), w.title.value_or(""), w.role.value_or(""),
                          w.frame ? rectangleText(*w.frame) : std::string("unavailable")});
    }
    return result;
}

// --- posting ---

SystemNavigationEventPoster::ConfirmedNavigationWindow SystemNavigationEventPoster::confirmedWindowFor(Point at,
                                                                                                       int32_t targetPID) {
    std::optional<ConfirmedNavigationWindow> window;
    {
        std::lock_guard lock(mutex_);
        window = confirmedWindow_;
    }
    if (!window || window->targetPID != targetPID || !window->frame.contains(at))
        throw E(E::Case::confirmedWindowUnavailable);
    for (int confirmation = 1;; ++confirmation) {
        try {
            confirmWindowMetadata(window->windowID, targetPID, window->frame, window->title);
            return *window;
        } catch (const NavigationControllerError& error) {
            if (error.errorCase() != E::Case::windowMetadataUnavailable || confirmation == kMetadataConfirmations) throw;
        }
        system_->blockFor(kMetadataRetryPause);
    }
}

void SystemNavigationEventPoster::requireTopmost(const ConfirmedNavigationWindow& window, Point at) {
    const auto list = system_->onScreenWindowList();
    if (!list || !targetWindowIsTopmost(*list, window.windowID, window.targetPID, at))
        throw E(E::Case::confirmedWindowUnavailable);
}

bool SystemNavigationEventPoster::pointerStandsAt(Point at) {
    const auto pointer = system_->pointerLocation();
    // Events land on whole pixels, so that is as close as the pointer can stand.
    return pointer && std::lround(pointer->x) == std::lround(at.x) && std::lround(pointer->y) == std::lround(at.y);
}

void SystemNavigationEventPoster::waitWhileTheOperatorMovesThePointer(const NavigationPermit& permit, int32_t targetPID) {
    for (;;) {
        const auto since = system_->secondsSinceOperatorPointerMotion();
        if (!since || !(*since < kOperatorPointerRest)) return;
        // A pause or a takeover meanwhile ends the wait as it would end the post.
        NavigationAuthorization::requireCurrent(permit, targetPID);
        clock_->sleep(std::clamp(kOperatorPointerRest - *since, 0.001, kOperatorPointerPoll));
    }
}

void SystemNavigationEventPoster::click(Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit) {
    waitWhileTheOperatorMovesThePointer(permit, targetPID);
    NavigationAuthorization::PostingLock hold(permit, targetPID);
    const auto window = confirmedWindowFor(at, targetPID);
    if (!isFinite(at)) throw E(E::Case::eventCreationFailed);
    const SystemInputEvent move{SystemInputEvent::Kind::pointerMove, at, 0, userData};
    const SystemInputEvent down{SystemInputEvent::Kind::leftButtonDown, at, 0, userData};
    const SystemInputEvent up{SystemInputEvent::Kind::leftButtonUp, at, 0, userData};

    requireTopmost(window, at);
    if (!system_->post(move)) throw E(E::Case::eventCreationFailed);
    system_->blockFor(kAfterPointerMove);
    requireTopmost(window, at);  // a window may have covered the point meanwhile
    if (!system_->post(down)) throw E(E::Case::eventCreationFailed);
    system_->blockFor(kButtonHold);
    // Once pressed, always released, so no button is left held down.
    if (!system_->post(up)) throw E(E::Case::eventCreationFailed);
}

void SystemNavigationEventPoster::postClick(Point at, int32_t targetPID, int64_t userData,
                                            const NavigationPermit& permit) {
    click(at, targetPID, userData, permit);
}

void SystemNavigationEventPoster::postTopmostClick(Point at, int32_t targetPID, int64_t userData,
                                                   const NavigationPermit& permit) {
    click(at, targetPID, userData, permit);
}

void SystemNavigationEventPoster::scroll(SystemInputEvent::Kind wheelKind, int32_t delta, Point at, int32_t targetPID,
                                         int64_t userData, const NavigationPermit& permit) {
    waitWhileTheOperatorMovesThePointer(permit, targetPID);
    NavigationAuthorization::PostingLock hold(permit, targetPID);
    const auto window = confirmedWindowFor(at, targetPID);
    if (!isFinite(at)) throw E(E::Case::eventCreationFailed);
    const SystemInputEvent wheel{wheelKind, at, delta, userData};
    const SystemInputEvent move{SystemInputEvent::Kind::pointerMove, at, 0, userData};

    requireTopmost(window, at);
    // The pause lets the system place the pointer before the wheel turns; a pointer already
    // standing there (every step of a continuous scroll after the first) has nothing to wait
    // for. The move is posted all the same, and the window is tested again before the wheel.
    const bool alreadyThere = pointerStandsAt(at);
    if (!system_->post(move)) throw E(E::Case::eventCreationFailed);
    if (!alreadyThere) system_->blockFor(kAfterPointerMove);
    requireTopmost(window, at);
    if (!system_->post(wheel)) throw E(E::Case::eventCreationFailed);
}

void SystemNavigationEventPoster::postScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                                             const NavigationPermit& permit) {
    scroll(SystemInputEvent::Kind::verticalWheel, delta, at, targetPID, userData, permit);
}

void SystemNavigationEventPoster::postTopmostScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                                                    const NavigationPermit& permit) {
    scroll(SystemInputEvent::Kind::verticalWheel, delta, at, targetPID, userData, permit);
}

void SystemNavigationEventPoster::postHorizontalScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                                                       const NavigationPermit& permit) {
    scroll(SystemInputEvent::Kind::horizontalWheel, delta, at, targetPID, userData, permit);
}

}  // namespace zintaro
