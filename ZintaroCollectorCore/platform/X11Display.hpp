#pragma once
// A private Xlib connection per user (each thread that talks to the server owns one), an
// error trap that turns asynchronous X errors into answers, and the window queries the
// capture, discovery and activation code share.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "support/Geometry.hpp"

namespace zintaro {

class X11Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class X11Connection {
public:
    // Opens $DISPLAY (or `name`); throws X11Error when no server answers.
    explicit X11Connection(const char* name = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // Whether a display can be opened at all (no connection is kept).
    static bool displayAvailable();
    // Whether the display has XTEST and XInput 2.2, to post input and to watch the operator's.
    static bool inputControlAvailable();

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
    bool hasExtension(const char* name) const;

private:
    Display* display_ = nullptr;
};

// Collects the X errors raised on one display while it is alive. Errors of displays without
// a live trap are ignored rather than ending the process (the Xlib default).
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
    // Flushes the requests made so far and answers the first error code they raised (0: none).
    int sync();

private:
    Display* display_;
};

// The window's position in root coordinates and its size; absent when it no longer exists.
std::optional<Rect> windowFrame(Display* display, Window window);
// One window described as the discovery sees it; absent when it no longer exists.
std::optional<WindowDescriptor> describeWindow(Display* display, Window window);
// The managed client windows: _NET_CLIENT_LIST, or the tree under the root when no EWMH
// manager publishes one.
std::vector<Window> clientWindows(Display* display);
std::vector<WindowDescriptor> listWindows(Display* display);

// The child of the root that holds `window` (the manager's frame, or the window itself).
std::optional<Window> topLevelAncestor(Display* display, Window window);
// Whether `window` is the top-most viewable window (stacking order of the manager, or of
// the root's children).
bool isTopMost(Display* display, Window window);
// Asks the window manager to activate the window and raises it; answers once the stacking
// order shows it on top, or false after `timeoutSeconds`.
bool activateWindow(Display* display, Window window, double timeoutSeconds = 1.0);

}  // namespace zintaro
