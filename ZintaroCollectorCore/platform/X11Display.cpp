#include "platform/X11Display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zintaro {

namespace {

std::mutex trapMutex;
// Per display: how many traps are alive (traps nest) and the first error they saw.
struct TrapState {
    int depth = 0;
    int error = 0;
};
std::unordered_map<Display*, TrapState>* trappedErrors = nullptr;

int recordError(Display* display, XErrorEvent* event) {
    std::lock_guard lock(trapMutex);
    if (trappedErrors) {
        auto it = trappedErrors->find(display);
        if (it != trappedErrors->end() && it->second.error == 0) it->second.error = event->error_code;
    }
    return 0;
}

void initialiseXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        {
            std::lock_guard lock(trapMutex);
            trappedErrors = new std::unordered_map<Display*, TrapState>();  // never freed: threads may outlive exit
        }
        XSetErrorHandler(recordError);
    });
}

template <class T>
std::vector<T> readCardinals(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<T> values;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (actualType == type && format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);  // format 32 is stored as long
            for (unsigned long i = 0; i < count; ++i) values.push_back(static_cast<T>(longs[i]));
        }
        XFree(data);
    }
    return values;
}

std::string readUtf8Property(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (actualType == type && format == 8) text.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return text;
}

std::string windowTitle(Display* display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string title = readUtf8Property(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8);
    if (!title.empty()) return title;
    XTextProperty property{};
    if (XGetWMName(display, window, &property) && property.value) {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list) {
            if (count > 0 && list[0]) title = list[0];
            XFreeStringList(list);
        }
        XFree(property.value);
    }
    return title;
}

bool hasClassHint(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return true;
}

std::vector<Window> children(Display* display, Window window) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &list, &count) && list) {
        result.assign(list, list + count);
        XFree(list);
    }
    return result;
}

bool managerSupports(Display* display, Atom feature) {
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    for (Atom a : readCardinals<Atom>(display, DefaultRootWindow(display), supported, XA_ATOM))
        if (a == feature) return true;
    return false;
}

}  // namespace

X11Connection::X11Connection(const char* name) {
    initialiseXlib();
    display_ = XOpenDisplay(name);
    if (!display_) throw X11Error("cannot open the X display");
}

X11Connection::~X11Connection() {
    if (display_) XCloseDisplay(display_);
}

bool X11Connection::displayAvailable() {
    try {
        X11Connection connection;
        return true;
    } catch (const X11Error&) {
        return false;
    }
}

bool X11Connection::inputControlAvailable() {
    try {
        X11Connection connection;
        int event = 0, error = 0, major = 0, minor = 0, opcode = 0;
        if (!XTestQueryExtension(connection.display(), &event, &error, &major, &minor)) return false;
        if (!XQueryExtension(connection.display(), "XInputExtension", &opcode, &event, &error)) return false;
        int xiMajor = 2, xiMinor = 2;
        return XIQueryVersion(connection.display(), &xiMajor, &xiMinor) == Success &&
               (xiMajor > 2 || (xiMajor == 2 && xiMinor >= 2));
    } catch (const X11Error&) {
        return false;
    }
}

bool X11Connection::hasExtension(const char* name) const {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display_, name, &opcode, &event, &error);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
    initialiseXlib();
    XSync(display_, False);  // errors of earlier requests are not ours
    std::lock_guard lock(trapMutex);
    auto& state = (*trappedErrors)[display_];
    if (state.depth++ == 0) state.error = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_, False);
    std::lock_guard lock(trapMutex);
    auto it = trappedErrors->find(display_);
    if (it != trappedErrors->end() && --it->second.depth <= 0) trappedErrors->erase(it);
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    std::lock_guard lock(trapMutex);
    auto it = trappedErrors->find(display_);
    return it == trappedErrors->end() ? 0 : it->second.error;
}

std::optional<Rect> windowFrame(Display* display, Window window) {
    X11ErrorTrap trap(display);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || trap.sync() != 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child) || trap.sync() != 0)
        return std::nullopt;
    return Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
}

std::optional<WindowDescriptor> describeWindow(Display* display, Window window) {
    X11ErrorTrap trap(display);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || trap.sync() != 0) return std::nullopt;
    WindowDescriptor descriptor;
    descriptor.windowID = static_cast<uint32_t>(window);
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        if (hint.res_class) descriptor.bundleIdentifier = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    auto pids = readCardinals<int32_t>(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL);
    if (!pids.empty()) descriptor.processID = pids.front();
    descriptor.title = windowTitle(display, window);
    descriptor.isOnScreen = attributes.map_state == IsViewable;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
    descriptor.frame = Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
    if (trap.sync() != 0) return std::nullopt;
    return descriptor;
}

std::vector<Window> clientWindows(Display* display) {
    const Window root = DefaultRootWindow(display);
    X11ErrorTrap trap(display);
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool published = false;
    std::vector<Window> windows;
    if (XGetWindowProperty(display, root, clientList, 0, 1 << 16, False, XA_WINDOW, &actualType, &format, &count,
                           &after, &data) == Success) {
        published = actualType == XA_WINDOW && format == 32;
        if (data) {
            if (published) {
                const auto* ids = reinterpret_cast<const unsigned long*>(data);
                windows.assign(ids, ids + count);
            }
            XFree(data);
        }
    }
    if (published) return windows;
    // No EWMH manager: top-level windows, or the first level below them that carries a
    // class (reparenting managers without EWMH).
    for (Window top : children(display, root)) {
        if (hasClassHint(display, top)) {
            windows.push_back(top);
            continue;
        }
        for (Window inner : children(display, top))
            if (hasClassHint(display, inner)) windows.push_back(inner);
    }
    trap.sync();
    return windows;
}

std::vector<WindowDescriptor> listWindows(Display* display) {
    std::vector<WindowDescriptor> result;
    for (Window window : clientWindows(display))
        if (auto descriptor = describeWindow(display, window)) result.push_back(std::move(*descriptor));
    return result;
}

std::optional<Window> topLevelAncestor(Display* display, Window window) {
    X11ErrorTrap trap(display);
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, parent = 0, *list = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &list, &count)) return std::nullopt;
        if (list) XFree(list);
        if (trap.sync() != 0) return std::nullopt;
        if (parent == root || parent == 0) return current;
        current = parent;
    }
    return std::nullopt;
}

bool isTopMost(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    X11ErrorTrap trap(display);
    auto stacking =
        readCardinals<Window>(display, root, XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
    if (!stacking.empty()) return stacking.back() == window;
    auto top = topLevelAncestor(display, window);
    if (!top) return false;
    auto stack = children(display, root);  // bottom to top
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, *it, &attributes)) continue;
        if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
        return *it == *top;
    }
    return false;
}

bool activateWindow(Display* display, Window window, double timeoutSeconds) {
    const Window root = DefaultRootWindow(display);
    {
        X11ErrorTrap trap(display);
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        if (managerSupports(display, active)) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = active;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // a pager: managers honour it without focus-stealing checks
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        }
        XMapRaised(display, window);
        if (trap.sync() != 0) return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (true) {
        if (isTopMost(display, window)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zintaro
