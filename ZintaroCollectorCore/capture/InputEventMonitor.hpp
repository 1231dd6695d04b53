#pragma once
// Notices the operator taking the mouse during a run: every button press, drag or wheel
// step inside the mirroring window that the collector did not post itself is a human
// takeover; input elsewhere is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/OwnEventLedger.hpp"
#include "support/Geometry.hpp"

namespace zintaro {

class X11RawInputListener;

enum class ObservedInputKind { mouse, scroll };

struct ObservedInputEvent {
    ObservedInputKind kind = ObservedInputKind::mouse;
    Point location;        // root coordinates
    int64_t userData = 0;  // the own-event tag for input the collector posted, else 0
    bool operator==(const ObservedInputEvent&) const = default;
};

enum class InputEventDisposition { generated, outsideTarget, humanTakeover };
const char* caseName(InputEventDisposition disposition);

struct InputEventMonitor {
    Rect targetWindowFrame;
    int64_t generatedEventTag = kOwnEventTag;
    InputEventDisposition disposition(const ObservedInputEvent& event) const;
};

class InputEventTapError : public std::runtime_error {
public:
    enum class Case { creationFailed };
    explicit InputEventTapError(Case kind) : std::runtime_error("creationFailed"), kind_(kind) {}
    Case kind() const { return kind_; }
    const char* caseName() const { return "creationFailed"; }

private:
    Case kind_;
};

class InputEventTapDriving {
public:
    using Handler = std::function<void(const ObservedInputEvent&)>;
    virtual ~InputEventTapDriving() = default;
    // Throws InputEventTapError; the handler runs on the listener's own thread.
    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;
};

// XInput2 raw events on the root window, with the own-event ledger deciding which presses
// the collector posted.
class SystemInputEventTapDriver final : public InputEventTapDriving {
public:
    explicit SystemInputEventTapDriver(std::shared_ptr<OwnEventLedger> ledger,
                                       int64_t generatedEventTag = kOwnEventTag);
    ~SystemInputEventTapDriver() override;
    void start(Handler handler) override;
    void stop() override;

private:
    std::mutex mutex_;
    std::shared_ptr<OwnEventLedger> ledger_;
    int64_t generatedEventTag_;
    std::unique_ptr<X11RawInputListener> listener_;
};

class InputEventMonitoringSession {
public:
    // Answers the watched window's current frame, or nothing when it cannot be read.
    using FrameReader = std::function<std::optional<Rect>()>;

    InputEventMonitoringSession(InputEventMonitor monitor, std::shared_ptr<InputEventTapDriving> driver,
                                FrameReader frameReader = {});
    ~InputEventMonitoringSession();

    // Throws InputEventTapError; a started session ignores the call. Each takeover starts
    // its own detached call of `onHumanTakeover`.
    void start(std::function<void()> onHumanTakeover);
    void stop();
    bool isStarted() const;

    // A reader of the window's frame on a connection of its own (for the production
    // session); the frame the window has when it cannot be read is left to the caller.
    static FrameReader x11FrameReader(uint32_t windowID);

private:
    mutable std::mutex mutex_;
    InputEventMonitor monitor_;
    std::shared_ptr<InputEventTapDriving> driver_;
    FrameReader frameReader_;
    bool started_ = false;
};

}  // namespace zintaro
