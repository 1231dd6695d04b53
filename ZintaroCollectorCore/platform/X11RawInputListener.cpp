#include "platform/X11RawInputListener.hpp"

#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/X11Display.hpp"

namespace zintaro {

struct X11RawInputListener::Runtime {
    std::unique_ptr<X11Connection> connection;
    int xiOpcode = 0;
    int wakeFd = -1;
    Handler handler;
    ~Runtime() {
        if (wakeFd >= 0) close(wakeFd);
    }
};

X11RawInputListener::X11RawInputListener(std::shared_ptr<OwnEventLedger> ledger) : ledger_(std::move(ledger)) {}

X11RawInputListener::~X11RawInputListener() { stop(); }

bool X11RawInputListener::isRunning() const {
    std::lock_guard lock(mutex_);
    return runtime_ != nullptr;
}

void X11RawInputListener::start(Handler handler) {
    std::lock_guard lock(mutex_);
    if (runtime_) return;
    auto runtime = std::make_unique<Runtime>();
    runtime->connection = std::make_unique<X11Connection>();
    Display* display = runtime->connection->display();
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &runtime->xiOpcode, &event, &error))
        throw X11Error("the X server has no XInput extension");
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        throw X11Error("the X server's XInput is older than 2.2");
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XISetMask(mask, XI_RawMotion);
    XIEventMask eventMask{XIAllMasterDevices, sizeof(mask), mask};
    {
        X11ErrorTrap trap(display);
        XISelectEvents(display, runtime->connection->root(), &eventMask, 1);
        if (trap.sync() != 0) throw X11Error("cannot listen to raw input events");
    }
    runtime->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (runtime->wakeFd < 0) throw X11Error("cannot create the listener's wake-up descriptor");
    runtime->handler = std::move(handler);
    Runtime* raw = runtime.get();
    runtime_ = std::move(runtime);
    thread_ = std::thread([this, raw] { run(*raw); });
}

void X11RawInputListener::stop() {
    std::unique_ptr<Runtime> runtime;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!runtime_) return;
        const uint64_t one = 1;
        [[maybe_unused]] auto written = write(runtime_->wakeFd, &one, sizeof one);
        runtime = std::move(runtime_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void X11RawInputListener::run(Runtime& runtime) {
    Display* display = runtime.connection->display();
    const Window root = runtime.connection->root();
    const int consumer = ledger_->addConsumer();
    // Buttons held now, and whether each press was the collector's own.
    std::set<int> heldOwn, heldOperator;
    auto pointer = [&] {
        Window rootReturn = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display, root, &rootReturn, &child, &x, &y, &wx, &wy, &mask);
        return Point{double(x), double(y)};
    };
    auto deliver = [&](const RawPointerEvent& observed) {
        try {
            runtime.handler(observed);
        } catch (...) {
            // A failing handler must not end the listening.
        }
    };
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {runtime.wakeFd, POLLIN, 0}};
    while (true) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != GenericEvent || event.xcookie.extension != runtime.xiOpcode) continue;
            if (!XGetEventData(display, &event.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            const int evtype = event.xcookie.evtype;
            const int button = raw->detail;
            XFreeEventData(display, &event.xcookie);
            const bool isWheel = button >= 4 && button <= 7;
            if (evtype == XI_RawButtonPress) {  // wheel presses emulated from scroll valuators included
                RawPointerEvent observed;
                observed.kind = isWheel ? RawPointerEvent::Kind::wheel : RawPointerEvent::Kind::press;
                observed.button = button;
                observed.location = pointer();
                observed.posted = ledger_->consumePress(consumer, button, observed.location, monotonicSeconds());
                if (!isWheel) (observed.posted ? heldOwn : heldOperator).insert(button);
                deliver(observed);
            } else if (evtype == XI_RawButtonRelease && !isWheel) {
                heldOwn.erase(button);
                heldOperator.erase(button);
            } else if (evtype == XI_RawMotion && !(heldOwn.empty() && heldOperator.empty())) {
                RawPointerEvent observed;
                observed.kind = RawPointerEvent::Kind::drag;
                observed.location = pointer();
                observed.posted = heldOperator.empty();
                deliver(observed);
            }
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
    }
}

}  // namespace zintaro
