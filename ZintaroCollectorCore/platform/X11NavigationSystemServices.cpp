#include "platform/X11NavigationSystemServices.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "platform/X11Display.hpp"
#include "platform/X11InputPoster.hpp"

namespace zintaro {

namespace {

std::optional<unsigned long> readCardinal(Display* display, Window window, const char* name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (actualType == type && format == 32 && count >= 1) value = reinterpret_cast<const unsigned long*>(data)[0];
        XFree(data);
    }
    return value;
}

std::optional<int32_t> processOf(Display* display, Window window) {
    auto pid = readCardinal(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<int32_t>(*pid);
}

bool isDesktopWindow(Display* display, Window window) {
    auto type = readCardinal(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    return type && *type == XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
}

}  // namespace

X11NavigationSystemServices::X11NavigationSystemServices(std::shared_ptr<OwnEventLedger> ledger)
    : connection_(std::make_unique<X11Connection>()), ledger_(std::move(ledger)) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection_->display(), &event, &error, &major, &minor))
        throw X11Error("the X server has no XTEST extension");
}

X11NavigationSystemServices::~X11NavigationSystemServices() = default;

NavigationSystemServices::ApplicationWindows X11NavigationSystemServices::applicationWindows(int32_t targetPID) {
    std::lock_guard lock(mutex_);
    ApplicationWindows result;
    for (const auto& window : listWindows(connection_->display())) {
        if (window.processID != targetPID) continue;
        result.windows.push_back({window.windowID, window.title, std::string("AXWindow"), window.frame});
    }
    return result;
}

int32_t X11NavigationSystemServices::raise(int32_t targetPID, uint64_t windowHandle) {
    std::lock_guard lock(mutex_);
    Display* display = connection_->display();
    const auto window = static_cast<Window>(windowHandle);
    auto described = describeWindow(display, window);
    if (!described || described->processID != targetPID) return kInvalidElement;
    return activateWindow(display, window, 0.5) ? kSuccess : kCannotComplete;
}

std::optional<int32_t> X11NavigationSystemServices::frontmostProcess() {
    std::lock_guard lock(mutex_);
    Display* display = connection_->display();
    X11ErrorTrap trap(display);
    if (auto active = readCardinal(display, connection_->root(), "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active)
        return processOf(display, static_cast<Window>(*active));
    // No window manager publishes the active window: the top-most window with a process counts.
    for (const auto& entry : onScreenWindowListLocked())
        if (entry.ownerPID) return entry.ownerPID;
    return std::nullopt;
}

bool X11NavigationSystemServices::requestActivation(int32_t targetPID) {
    std::lock_guard lock(mutex_);
    Display* display = connection_->display();
    for (const auto& window : listWindows(display)) {
        if (window.processID != targetPID || !window.isOnScreen) continue;
        activateWindow(display, static_cast<Window>(window.windowID), 0.2);
        return true;
    }
    return false;
}

std::optional<std::vector<SystemWindowListEntry>> X11NavigationSystemServices::windowListEntries(uint32_t windowID) {
    std::lock_guard lock(mutex_);
    auto described = describeWindow(connection_->display(), static_cast<Window>(windowID));
    if (!described) return std::vector<SystemWindowListEntry>{};
    SystemWindowListEntry entry{described->windowID, std::nullopt, 0, described->isOnScreen ? 1.0 : 0.0,
                                described->frame, described->title};
    if (described->processID != 0) entry.ownerPID = described->processID;
    return std::vector{entry};
}

std::optional<std::vector<SystemWindowListEntry>> X11NavigationSystemServices::onScreenWindowList() {
    std::lock_guard lock(mutex_);
    return onScreenWindowListLocked();
}

// The root's children from the top down, as the server stacks them: a manager's frames
// (reported as the client inside, with the frame's bounds, since a click on the frame never
// reaches the client) and any other top-level window, menus and pop-ups included.
std::vector<SystemWindowListEntry> X11NavigationSystemServices::onScreenWindowListLocked() {
    Display* display = connection_->display();
    X11ErrorTrap trap(display);
    std::map<Window, Window> clientOfTopLevel;
    for (Window client : clientWindows(display))
        if (auto top = topLevelAncestor(display, client)) clientOfTopLevel[*top] = client;

    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> stack;  // bottom to top
    if (XQueryTree(display, connection_->root(), &root, &parent, &children, &count)) {
        stack.assign(children, children + count);
        if (children) XFree(children);
    }
    std::vector<SystemWindowListEntry> list;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, *it, &attributes)) continue;
        if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
        const auto client = clientOfTopLevel.count(*it) ? clientOfTopLevel[*it] : *it;
        if (isDesktopWindow(display, client)) continue;
        SystemWindowListEntry entry;
        entry.windowNumber = static_cast<uint32_t>(client);
        entry.ownerPID = processOf(display, client);
        entry.layer = 0;  // every window above the point would take the click
        entry.alpha = 1.0;
        entry.bounds = Rect{double(attributes.x), double(attributes.y), double(attributes.width + 2 * attributes.border_width),
                            double(attributes.height + 2 * attributes.border_width)};
        list.push_back(entry);
    }
    return list;
}

bool X11NavigationSystemServices::post(const SystemInputEvent& event) {
    if (!std::isfinite(event.at.x) || !std::isfinite(event.at.y)) return false;
    std::lock_guard lock(mutex_);
    Display* display = connection_->display();
    const int x = static_cast<int>(std::lround(event.at.x)), y = static_cast<int>(std::lround(event.at.y));
    // Written down before it is sent, so the input listener never sees it first.
    auto record = [&](PostedInputEvent::Kind kind, int button) {
        ledger_->record({kind, button, event.at, monotonicSeconds()});
    };
    auto press = [&](int button) {
        record(PostedInputEvent::Kind::buttonPress, button);
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
        record(PostedInputEvent::Kind::buttonRelease, button);
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
    };
    switch (event.kind) {
        case SystemInputEvent::Kind::pointerMove:
            record(PostedInputEvent::Kind::motion, 0);
            XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
            break;
        case SystemInputEvent::Kind::leftButtonDown:
            record(PostedInputEvent::Kind::buttonPress, 1);
            XTestFakeButtonEvent(display, 1, True, CurrentTime);
            break;
        case SystemInputEvent::Kind::leftButtonUp:
            record(PostedInputEvent::Kind::buttonRelease, 1);
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
            break;
        case SystemInputEvent::Kind::verticalWheel: {
            // Negative reveals what lies below: wheel down.
            const int steps = X11InputPoster::wheelSteps(event.pixels, carriedVertical_);
            for (int i = 0; i < std::abs(steps); ++i) press(steps < 0 ? 5 : 4);
            break;
        }
        case SystemInputEvent::Kind::horizontalWheel: {
            const int steps = X11InputPoster::wheelSteps(event.pixels, carriedHorizontal_);
            for (int i = 0; i < std::abs(steps); ++i) press(steps < 0 ? 7 : 6);
            break;
        }
    }
    XSync(display, False);
    return true;
}

std::optional<Point> X11NavigationSystemServices::pointerLocation() {
    std::lock_guard lock(mutex_);
    Display* display = connection_->display();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY,
                       &buttons))
        return std::nullopt;  // the pointer is on another screen
    return Point{double(rootX), double(rootY)};
}

std::optional<double> X11NavigationSystemServices::secondsSinceOperatorPointerMotion() {
    const auto pointer = pointerLocation();
    const double now = monotonicSeconds();
    if (pointer) ledger_->notePointer(*pointer, now);
    const auto movedAt = ledger_->lastOperatorPointerMotion();
    if (!movedAt) return std::nullopt;
    return std::max(0.0, now - *movedAt);
}

void X11NavigationSystemServices::blockFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace zintaro
