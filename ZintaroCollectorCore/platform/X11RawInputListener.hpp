#pragma once
// Listens to every pointer button press, drag and wheel step on the display through XInput2
// raw events on the root window, on a thread of its own, without taking them from anyone.
// Pointer moves without a held button are not reported.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/OwnEventLedger.hpp"
#include "support/Geometry.hpp"

namespace zintaro {

struct RawPointerEvent {
    enum class Kind { press, drag, wheel };
    Kind kind = Kind::press;
    int button = 0;  // the pressed button, the wheel button, or 0 for a drag
    Point location;  // root coordinates of the pointer when the event was read
    bool posted = false;  // found in the own-event ledger (a drag: every held button was)
};

class X11RawInputListener {
public:
    using Handler = std::function<void(const RawPointerEvent&)>;

    explicit X11RawInputListener(std::shared_ptr<OwnEventLedger> ledger);
    ~X11RawInputListener();  // stops
    X11RawInputListener(const X11RawInputListener&) = delete;
    X11RawInputListener& operator=(const X11RawInputListener&) = delete;

    // Starts the listening thread. Throws X11Error when no display answers or the server
    // lacks XInput 2.2. Starting a started listener does nothing.
    void start(Handler handler);
    // Stops and joins the thread; idempotent.
    void stop();
    bool isRunning() const;

private:
    struct Runtime;
    void run(Runtime& runtime);

    std::shared_ptr<OwnEventLedger> ledger_;
    mutable std::mutex mutex_;
    std::unique_ptr<Runtime> runtime_;
    std::thread thread_;
};

}  // namespace zintaro
