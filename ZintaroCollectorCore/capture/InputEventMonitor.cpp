#include "capture/InputEventMonitor.hpp"

#include <thread>

#include "platform/X11Display.hpp"
#include "platform/X11RawInputListener.hpp"

namespace zintaro {

const char* caseName(InputEventDisposition disposition) {
    switch (disposition) {
    case InputEventDisposition::generated: return "generated";
    case InputEventDisposition::outsideTarget: return "outsideTarget";
    case InputEventDisposition::humanTakeover: return "humanTakeover";
    }
    return "unknown";
}

InputEventDisposition InputEventMonitor::disposition(const ObservedInputEvent& event) const {
    if (event.userData == generatedEventTag) return InputEventDisposition::generated;
    if (targetWindowFrame.contains(event.location)) return InputEventDisposition::humanTakeover;
    return InputEventDisposition::outsideTarget;
}

SystemInputEventTapDriver::SystemInputEventTapDriver(std::shared_ptr<OwnEventLedger> ledger, int64_t generatedEventTag)
    : ledger_(std::move(ledger)), generatedEventTag_(generatedEventTag) {}

SystemInputEventTapDriver::~SystemInputEventTapDriver() { stop(); }

void SystemInputEventTapDriver::start(Handler handler) {
    std::lock_guard lock(mutex_);
    if (listener_) return;
    auto listener = std::make_unique<X11RawInputListener>(ledger_);
    const int64_t tag = generatedEventTag_;
    try {
        listener->start([handler = std::move(handler), tag](const RawPointerEvent& raw) {
            ObservedInputEvent event;
            event.kind = raw.kind == RawPointerEvent::Kind::wheel ? ObservedInputKind::scroll : ObservedInputKind::mouse;
            event.location = raw.location;
            event.userData = raw.posted ? tag : 0;
            handler(event);
        });
    } catch (const X11Error&) {
        throw InputEventTapError(InputEventTapError::Case::creationFailed);
    }
    listener_ = std::move(listener);
}

void SystemInputEventTapDriver::stop() {
    std::unique_ptr<X11RawInputListener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = std::move(listener_);
    }
    if (listener) listener->stop();
}

InputEventMonitoringSession::InputEventMonitoringSession(InputEventMonitor monitor,
                                                         std::shared_ptr<InputEventTapDriving> driver,
                                                         FrameReader frameReader)
    : monitor_(monitor), driver_(std::move(driver)), frameReader_(std::move(frameReader)) {}

InputEventMonitoringSession::~InputEventMonitoringSession() { stop(); }

bool InputEventMonitoringSession::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void InputEventMonitoringSession::start(std::function<void()> onHumanTakeover) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    // The window may move during a run: the frame is read again for every event that is
    // not the collector's own, and the last one read stands in when a read fails.
    struct Watched {
        std::mutex mutex;
        InputEventMonitor monitor;
    };
    auto watched = std::make_shared<Watched>();
    watched->monitor = monitor_;
    FrameReader reader = frameReader_;
    driver_->start([watched, reader, onHumanTakeover](const ObservedInputEvent& event) {
        InputEventMonitor monitor;
        {
            std::lock_guard lock(watched->mutex);
            monitor = watched->monitor;
        }
        if (event.userData != monitor.generatedEventTag && reader) {
            if (auto frame = reader()) {
                monitor.targetWindowFrame = *frame;
                std::lock_guard lock(watched->mutex);
                watched->monitor.targetWindowFrame = *frame;
            }
        }
        if (monitor.disposition(event) == InputEventDisposition::humanTakeover)
            std::thread([onHumanTakeover] {
                try {
                    onHumanTakeover();
                } catch (...) {
                }
            }).detach();
    });
    started_ = true;
}

void InputEventMonitoringSession::stop() {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    driver_->stop();
    started_ = false;
}

InputEventMonitoringSession::FrameReader InputEventMonitoringSession::x11FrameReader(uint32_t windowID) {
    struct Reader {
        std::mutex mutex;
        std::unique_ptr<X11Connection> connection;
    };
    auto state = std::make_shared<Reader>();
    return [state, windowID]() -> std::optional<Rect> {
        std::lock_guard lock(state->mutex);
        try {
            if (!state->connection) state->connection = std::make_unique<X11Connection>();
        } catch (const X11Error&) {
            return std::nullopt;
        }
        return windowFrame(state->connection->display(), windowID);
    };
}

}  // namespace zintaro
