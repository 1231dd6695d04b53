#pragma once
// The desktop services behind the navigation's event poster on an X display: the target
// process's windows from the window list, raising and activation through the window
// manager, the stacking order for the topmost check, and XTest input recorded in the
// own-event ledger.

#include <memory>
#include <mutex>
#include <optional>

#include "navigation/SystemNavigationEventPoster.hpp"
#include "platform/X11InputPoster.hpp"

namespace zintaro {

class X11NavigationServices final : public NavigationSystemServices {
public:
    // Throws X11Error when no display answers or XTest is missing.
    X11NavigationServices();

    ApplicationWindows applicationWindows(int32_t targetPID) override;
    int32_t raise(int32_t targetPID, uint64_t windowHandle) override;
    std::optional<int32_t> frontmostProcess() override;
    bool requestActivation(int32_t targetPID) override;
    bool requestWorkspaceActivation(int32_t targetPID) override;
    std::optional<std::vector<SystemWindowListEntry>> windowListEntries(uint32_t windowID) override;
    std::optional<std::vector<SystemWindowListEntry>> onScreenWindowList() override;
    bool post(const SystemInputEvent& event) override;
    void blockFor(double seconds) override;

private:
    X11InputPoster input_;
    std::mutex mutex_;
    std::optional<Point> pressedAt_;  // a press waits for its release: the two go out as one click
};

// The production poster of one preparation request or run.
std::shared_ptr<NavigationEventPosting> makeX11NavigationEventPoster();

}  // namespace zintaro
