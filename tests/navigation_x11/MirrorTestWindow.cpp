#include "MirrorTestWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/CapturedFrame.hpp"
#include "platform/X11Display.hpp"

namespace zintaro::testing {

MirrorTestWindow::MirrorTestWindow(Rect frame, std::string title, std::string windowClass) {
    X11Connection setUp;  // makes Xlib ready for threads before this display opens
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no X display");
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), int(frame.x), int(frame.y),
                                  unsigned(frame.width), unsigned(frame.height), 0, BlackPixel(display_, screen),
                                  WhitePixel(display_, screen));
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | USSize;
    hints->x = int(frame.x);
    hints->y = int(frame.y);
    hints->width = int(frame.width);
    hints->height = int(frame.height);
    XSetWMNormalHints(display_, window_, hints);
    XFree(hints);
    std::string name = "mirror", cls = windowClass.empty() ? kMirroringBundleIdentifier : windowClass;
    XClassHint classHint{name.data(), cls.data()};
    XSetClassHint(display_, window_, &classHint);
    XStoreName(display_, window_, title.c_str());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    const long pid = getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display_, window_, ButtonPressMask | StructureNotifyMask);
    XMapRaised(display_, window_);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
}

MirrorTestWindow::~MirrorTestWindow() {
    stopping_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void MirrorTestWindow::run() {
    pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
    while (!stopping_) {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MapNotify) mapped_ = true;
            if (event.type == ButtonPress) {
                std::lock_guard lock(mutex_);
                buttons_.push_back(int(event.xbutton.button));
            }
        }
        poll(&descriptor, 1, 10);
    }
}

Rect MirrorTestWindow::waitUntilShown() {
    X11Connection connection;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (mapped_) {
            auto described = describeWindow(connection.display(), window_);
            if (described && described->isOnScreen && !described->frame.isEmptyArea()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the manager settles
                if (auto settled = describeWindow(connection.display(), window_)) return settled->frame;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test window was never shown");
}

void MirrorTestWindow::moveTo(int x, int y) {
    X11Connection connection;
    XMoveWindow(connection.display(), window_, x, y);
    XSync(connection.display(), False);
}

std::vector<int> MirrorTestWindow::pressedButtons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
}

}  // namespace zintaro::testing
