#include "InstanceActivation.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstring>

namespace zintaro::shell {

namespace {

bool cardinalProperty(Display* display, Window window, Atom property, unsigned long& value) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return false;
    const bool ok = format == 32 && count == 1;
    if (ok) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return ok;
}

}  // namespace

bool activateOtherInstance(const std::string& windowClass) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Window root = DefaultRootWindow(display);
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
        const auto* windows = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            XClassHint hint{};
            if (!XGetClassHint(display, windows[i], &hint)) continue;
            const bool sameClass = hint.res_class && windowClass == hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            unsigned long pid = 0;
            if (!sameClass || !cardinalProperty(display, windows[i], pidAtom, pid) ||
                pid == static_cast<unsigned long>(getpid()))
                continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = windows[i];
            event.xclient.message_type = activeAtom;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // a request on the user's behalf
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XMapRaised(display, windows[i]);
            found = true;
        }
    }
    if (data) XFree(data);
    XFlush(display);
    XCloseDisplay(display);
    return found;
}

}  // namespace zintaro::shell
