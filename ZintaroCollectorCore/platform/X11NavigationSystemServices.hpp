#pragma once
// The desktop services the navigation event poster needs, on X11: the mirroring program's
// windows (by _NET_WM_PID), raising and activation through the window manager, the window
// list in stacking order, and XTest events written in the own-event ledger before they are
// sent. Pixel scrolls become wheel steps, the remainder carried per axis.

#include <memory>
#include <mutex>

#include "platform/NavigationSystemServices.hpp"
#include "platform/OwnEventLedger.hpp"

namespace zintaro {

class X11Connection;

class X11NavigationSystemServices final : public NavigationSystemServices {
public:
    // Throws X11Error when no display answers or XTest is missing.
    explicit X11NavigationSystemServices(std::shared_ptr<OwnEventLedger> ledger);
    ~X11NavigationSystemServices() override;

    ApplicationWindows applicationWindows(int32_t targetPID) override;
    int32_t raise(int32_t targetPID, uint64_t windowHandle) override;
    std::optional<int32_t> frontmostProcess() override;
    bool requestActivation(int32_t targetPID) override;
    // There is no desktop service that reopens a running program.
    bool requestWorkspaceActivation(int32_t) override { return false; }
    std::optional<std::vector<SystemWindowListEntry>> windowListEntries(uint32_t windowID) override;
    std::optional<std::vector<SystemWindowListEntry>> onScreenWindowList() override;
    bool post(const SystemInputEvent& event) override;
    std::optional<Point> pointerLocation() override;
    // The pointer found off the pixel the collector last put it on is the operator's; the
    // process's one ledger keeps when that was, for every poster.
    std::optional<double> secondsSinceOperatorPointerMotion() override;
    void blockFor(double seconds) override;

private:
    std::mutex mutex_;  // one request stream on the connection at a time
    std::unique_ptr<X11Connection> connection_;
    std::shared_ptr<OwnEventLedger> ledger_;
    std::vector<SystemWindowListEntry> onScreenWindowListLocked();

    double carriedVertical_ = 0, carriedHorizontal_ = 0;
};

}  // namespace zintaro
