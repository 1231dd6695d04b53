#pragma once
// The desktop services that posting clicks and scrolls into the mirroring window rests on,
// as the navigation layer asks for them; the platform implements them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Geometry.hpp"

namespace zintaro {

// One entry of the system window list; a value the system did not report is absent.
struct SystemWindowListEntry {
    std::optional<uint32_t> windowNumber;
    std::optional<int32_t> ownerPID;
    std::optional<int> layer;
    std::optional<double> alpha;
    std::optional<Rect> bounds;
    std::optional<std::string> name;
    bool operator==(const SystemWindowListEntry&) const = default;
};

// One event as the poster hands it to the system.
struct SystemInputEvent {
    enum class Kind { pointerMove, leftButtonDown, leftButtonUp, verticalWheel, horizontalWheel };
    Kind kind = Kind::pointerMove;
    Point at;
    int32_t pixels = 0;  // wheel events: negative scrolls forward (down, right)
    int64_t userData = 0;
    bool operator==(const SystemInputEvent&) const = default;
};

// The desktop services the poster relies on: the application's windows with their title,
// role and frame and a raise action answering a result code; the frontmost application and
// activation requests; the window list; and delivery of events at a point.
class NavigationSystemServices {
public:
    // Result codes of the window-raising service.
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kFailure = -25200;
    static constexpr int32_t kInvalidElement = -25202;
    static constexpr int32_t kCannotComplete = -25204;
    static constexpr int32_t kAttributeUnsupported = -25205;
    static constexpr int32_t kActionUnsupported = -25206;

    struct ApplicationWindow {
        uint64_t handle = 0;
        std::optional<std::string> title;
        std::optional<std::string> role;
        std::optional<Rect> frame;  // absent unless both position and size read
    };
    struct ApplicationWindows {
        int32_t resultCode = kSuccess;
        bool isList = true;  // false: the value read was not a list of windows
        std::vector<ApplicationWindow> windows;
    };

    virtual ~NavigationSystemServices() = default;
    virtual ApplicationWindows applicationWindows(int32_t targetPID) = 0;
    virtual int32_t raise(int32_t targetPID, uint64_t windowHandle) = 0;
    virtual std::optional<int32_t> frontmostProcess() = 0;
    // Asks the running application to come to the front; false when no such application runs.
    virtual bool requestActivation(int32_t targetPID) = 0;
    // Asks the desktop to open the running application again, activating it; answers
    // whether the desktop reported that very process.
    virtual bool requestWorkspaceActivation(int32_t targetPID) = 0;
    // The list for one window number; absent when unreadable.
    virtual std::optional<std::vector<SystemWindowListEntry>> windowListEntries(uint32_t windowID) = 0;
    // On-screen windows, front to back, without desktop elements; absent when unreadable.
    virtual std::optional<std::vector<SystemWindowListEntry>> onScreenWindowList() = 0;
    // Delivers one event through the global event stream; false when it cannot be created.
    virtual bool post(const SystemInputEvent& event) = 0;
    // Where the pointer stands now, in the coordinates events are posted at; absent when the
    // system does not tell.
    virtual std::optional<Point> pointerLocation() { return std::nullopt; }
    // How long ago someone other than the collector last moved the pointer, as far as the
    // system can tell; absent when it cannot tell or nobody did.
    virtual std::optional<double> secondsSinceOperatorPointerMotion() { return std::nullopt; }
    // Blocks the calling thread; never cancelled (a click must not stop between press and release).
    virtual void blockFor(double seconds) = 0;
};

}  // namespace zintaro
