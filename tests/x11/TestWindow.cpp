#include "TestWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/CapturedFrame.hpp"
#include "platform/X11Display.hpp"

namespace zintaro::testing {

uint32_t TestWindow::expectedPixel(int x, int y) {
    const uint32_t b = x & 0xFF, g = y & 0xFF, r = (x * 7 + y * 13) & 0xFF;
    return b | (g << 8) | (r << 16);
}

TestWindow::TestWindow(Options options) : options_(std::move(options)) {
    X11Connection::displayAvailable();  // makes Xlib thread-safe before our own connection
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no display");
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display_, screen);
    attributes.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), options_.x, options_.y, options_.width,
                            options_.height, 0, 24, InputOutput, DefaultVisual(display_, screen),
                            CWBackPixel | CWEventMask, &attributes);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition | PMinSize | PMaxSize;
    hints.x = options_.x;
    hints.y = options_.y;
    hints.min_width = hints.max_width = options_.width;
    hints.min_height = hints.max_height = options_.height;
    XSetWMNormalHints(display_, window_, &hints);
    std::string className = options_.windowClass.empty() ? kMirroringBundleIdentifier : options_.windowClass;
    XClassHint classHint{const_cast<char*>("mirror"), className.data()};
    XSetClassHint(display_, window_, &classHint);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options_.title.data()), int(options_.title.size()));
    long pid = getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);

    pixels_.resize(size_t(options_.width) * options_.height * 4);
    auto* words = reinterpret_cast<uint32_t*>(pixels_.data());
    for (int y = 0; y < options_.height; ++y)
        for (int x = 0; x < options_.width; ++x) words[size_t(y) * options_.width + x] = expectedPixel(x, y);
    image_ = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0, pixels_.data(), options_.width,
                          options_.height, 32, options_.width * 4);
    XMapWindow(display_, window_);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
}

TestWindow::~TestWindow() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (image_) {
        image_->data = nullptr;  // the pixels belong to pixels_
        XDestroyImage(image_);
    }
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void TestWindow::draw() {
    GC gc = DefaultGC(display_, DefaultScreen(display_));
    XPutImage(display_, window_, gc, image_, 0, 0, 0, 0, options_.width, options_.height);
    XSync(display_, False);
    exposed_ = true;
}

void TestWindow::run() {
    while (!stopping_) {
        {
            XLockDisplay(display_);
            while (window_ && XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == Expose && event.xexpose.count == 0) draw();
                if (event.type == ButtonPress) {
                    std::lock_guard lock(mutex_);
                    buttons_.push_back(int(event.xbutton.button));
                }
            }
            XUnlockDisplay(display_);
        }
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        poll(&fd, 1, 20);
    }
}

Rect TestWindow::waitUntilShown() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    X11Connection connection;
    while (std::chrono::steady_clock::now() < deadline) {
        auto descriptor = describeWindow(connection.display(), window_);
        if (descriptor && descriptor->isOnScreen && exposed_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the manager settle the frame
            return *windowFrame(connection.display(), window_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test window was not shown");
}

void TestWindow::moveTo(int x, int y) {
    XLockDisplay(display_);
    XMoveWindow(display_, window_, x, y);
    XSync(display_, False);
    XUnlockDisplay(display_);
}

void TestWindow::raise() {
    XLockDisplay(display_);
    XRaiseWindow(display_, window_);
    XSync(display_, False);
    XUnlockDisplay(display_);
}

void TestWindow::destroy() {
    XLockDisplay(display_);
    XDestroyWindow(display_, window_);
    window_ = 0;
    XSync(display_, False);
    XUnlockDisplay(display_);
}

std::vector<int> TestWindow::pressedButtons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
}

}  // namespace zintaro::testing
