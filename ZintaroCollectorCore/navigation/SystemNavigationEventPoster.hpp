#pragma once
// The only component that touches the desktop's input machinery: it raises and activates the
// mirroring window, confirms it against the window list, and posts clicks and pixel scrolls
// into it, each only while the target window is the topmost one under the point and while
// the caller's permit is current (its lock held for the whole posting).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "navigation/NavigationEventPosting.hpp"
#include "platform/NavigationSystemServices.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class SystemNavigationEventPoster final : public NavigationEventPosting, public TopmostScrollPosting {
public:
    explicit SystemNavigationEventPoster(std::shared_ptr<NavigationSystemServices> system,
                                         std::shared_ptr<Clock> clock = SystemClock::shared());

    void raiseWindow(uint32_t windowID, int32_t targetPID, const Rect& expectedFrame,
                     const std::string& targetTitle) override;
    void postClick(Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit) override;
    void postTopmostClick(Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit) override;
    void postScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit) override;
    void postTopmostScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                           const NavigationPermit& permit) override;
    void postHorizontalScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                              const NavigationPermit& permit) override;

    // Rectangles within 2 points of each other in origin and size.
    static bool nearlyEqual(const Rect& a, const Rect& b);
    static bool targetWindowIsTopmost(const std::vector<SystemWindowListEntry>& list, uint32_t windowID,
                                      int32_t targetPID, Point point);

private:
    struct ConfirmedNavigationWindow {
        uint32_t windowID;
        int32_t targetPID;
        Rect frame;
        std::string title;
        NavigationEventRoute route;
    };

    NavigationEventRoute raiseWindowOnce(uint32_t windowID, int32_t targetPID, const Rect& expectedFrame,
                                         const std::string& expectedTitle);
    bool activateTargetApplication(int32_t targetPID);
    void confirmWindowMetadata(uint32_t windowID, int32_t targetPID, const Rect& expectedFrame,
                               const std::string& expectedTitle);
    std::vector<AccessibilityWindowDiagnostic> diagnostics(
        const std::vector<NavigationSystemServices::ApplicationWindow>& windows) const;

    // Common start of a post: the confirmed window must hold the point and still be confirmed
    // by the window list. Called with the permit's lock held.
    ConfirmedNavigationWindow confirmedWindowFor(Point at, int32_t targetPID);
    void requireTopmost(const ConfirmedNavigationWindow& window, Point at);
    // The operator moving the pointer (to the dashboard, say) must not have it taken back to
    // the phone under their hand, where their click would land: a post waits until the
    // pointer has rested. Before the permit's lock is taken, so a pause is never held up.
    void waitWhileTheOperatorMovesThePointer(const NavigationPermit& permit, int32_t targetPID);
    // Whether the pointer already stands on the whole pixel an event at the point lands on.
    bool pointerStandsAt(Point at);
    void click(Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit);
    void scroll(SystemInputEvent::Kind wheel, int32_t delta, Point at, int32_t targetPID, int64_t userData,
                const NavigationPermit& permit);

    const std::shared_ptr<NavigationSystemServices> system_;
    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::optional<ConfirmedNavigationWindow> confirmedWindow_;
};

}  // namespace zintaro
