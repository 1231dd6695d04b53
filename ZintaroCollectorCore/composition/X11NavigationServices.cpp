#include "composition/X11NavigationServices.hpp"

#include <chrono>
#include <thread>

#include "platform/X11Display.hpp"

namespace zintaro {

namespace {
SystemWindowListEntry entryFor(const WindowDescriptor& w) {
    SystemWindowListEntry e;
    e.windowNumber = w.windowID;
    e.ownerPID = w.processID;
    e.layer = 0;
    e.alpha = 1.0;
    e.bounds = w.frame;
    e.name = w.title;
    return e;
}

std::optional<WindowDescriptor> windowOf(Display* display, int32_t pid) {
    for (const auto& w : listWindows(display))
        if (w.processID == pid && w.isOnScreen) return w;
    return std::nullopt;
}
}  // namespace

X11NavigationServices::X11NavigationServices() = default;

NavigationSystemServices::ApplicationWindows X11NavigationServices::applicationWindows(int32_t targetPID) {
    X11Connection x;
    ApplicationWindows result;
    for (const auto& w : listWindows(x.display())) {
        if (w.processID != targetPID) continue;
        result.windows.push_back({w.windowID, w.title, std::string("AXWindow"), w.frame});
    }
    return result;
}

int32_t X11NavigationServices::raise(int32_t, uint64_t windowHandle) {
    X11Connection x;
    return activateWindow(x.display(), static_cast<Window>(windowHandle)) ? kSuccess : kCannotComplete;
}

std::optional<int32_t> X11NavigationServices::frontmostProcess() {
    X11Connection x;
    for (const auto& w : listWindows(x.display()))
        if (w.isOnScreen && isTopMost(x.display(), static_cast<Window>(w.windowID))) return w.processID;
    return std::nullopt;
}

bool X11NavigationServices::requestActivation(int32_t targetPID) {
    X11Connection x;
    const auto window = windowOf(x.display(), targetPID);
    return window && activateWindow(x.display(), static_cast<Window>(window->windowID));
}

bool X11NavigationServices::requestWorkspaceActivation(int32_t targetPID) {
    X11Connection x;
    const auto window = windowOf(x.display(), targetPID);
    if (!window) return false;
    activateWindow(x.display(), static_cast<Window>(window->windowID));
    return true;
}

std::optional<std::vector<SystemWindowListEntry>> X11NavigationServices::windowListEntries(uint32_t windowID) {
    X11Connection x;
    const auto window = describeWindow(x.display(), static_cast<Window>(windowID));
    if (!window) return std::nullopt;
    return std::vector<SystemWindowListEntry>{entryFor(*window)};
}

std::optional<std::vector<SystemWindowListEntry>> X11NavigationServices::onScreenWindowList() {
    // The topmost window first; the order of the others does not decide anything here.
    X11Connection x;
    std::vector<SystemWindowListEntry> front, rest;
    for (const auto& w : listWindows(x.display())) {
        if (!w.isOnScreen) continue;
        (isTopMost(x.display(), static_cast<Window>(w.windowID)) ? front : rest).push_back(entryFor(w));
    }
    front.insert(front.end(), rest.begin(), rest.end());
    return front;
}

bool X11NavigationServices::post(const SystemInputEvent& event) {
    try {
        switch (event.kind) {
        case SystemInputEvent::Kind::pointerMove: input_.moveTo(event.at); return true;
        case SystemInputEvent::Kind::leftButtonDown: {
            std::lock_guard lock(mutex_);
            pressedAt_ = event.at;
            return true;
        }
        case SystemInputEvent::Kind::leftButtonUp: {
            std::optional<Point> pressed;
            {
                std::lock_guard lock(mutex_);
                pressed.swap(pressedAt_);
            }
            input_.click(pressed.value_or(event.at));
            return true;
        }
        case SystemInputEvent::Kind::verticalWheel: input_.scroll(event.at, 0, event.pixels); return true;
        case SystemInputEvent::Kind::horizontalWheel: input_.scroll(event.at, event.pixels, 0); return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

void X11NavigationServices::blockFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<NavigationEventPosting> makeX11NavigationEventPoster() {
    return std::make_shared<SystemNavigationEventPoster>(std::make_shared<X11NavigationServices>());
}

}  // namespace zintaro
