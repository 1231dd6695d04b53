#pragma once
// The live frame stream of the mirroring window: a capture thread reads the window and
// yields each frame into a stream that keeps the newest three unread frames. The capture
// is stopped exactly once when the consumer stops reading, even while it is still starting.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/AsyncThrowingStream.hpp"
#include "platform/CapturedFrame.hpp"
#include "support/Clock.hpp"

namespace zintaro {

using FrameStream = AsyncThrowingStream<CapturedFrame>;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Starts capturing at once; the stream ends with an error when the capture cannot start
    // or stops on its own.
    virtual FrameStream frames(uint32_t windowID) = 0;
};

class ScreenCaptureFrameSourceError : public std::exception {
public:
    enum class Case { windowUnavailable, invalidWindowFrame, screenRecordingPermissionRequired };
    ScreenCaptureFrameSourceError(Case kind, uint32_t windowID = 0);
    static ScreenCaptureFrameSourceError windowUnavailable(uint32_t windowID) { return {Case::windowUnavailable, windowID}; }
    static ScreenCaptureFrameSourceError invalidWindowFrame(uint32_t windowID) { return {Case::invalidWindowFrame, windowID}; }
    static ScreenCaptureFrameSourceError screenRecordingPermissionRequired() {
        return {Case::screenRecordingPermissionRequired};
    }
    Case kind() const { return kind_; }
    uint32_t windowID() const { return windowID_; }
    const char* caseName() const;
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const ScreenCaptureFrameSourceError& other) const {
        return kind_ == other.kind_ && windowID_ == other.windowID_;
    }

private:
    Case kind_;
    uint32_t windowID_;
    std::string message_;
};

// One capture of one window.
class CaptureStreamDriver {
public:
    using FrameHandler = std::function<void(CapturedFrame)>;
    using StopHandler = std::function<void(std::exception_ptr)>;
    virtual ~CaptureStreamDriver() = default;
    // Throws when the capture cannot start. The handlers are called on the capture's thread;
    // the stop handler only once the capture has let go of the window's resources.
    virtual void start(FrameHandler frameHandler, StopHandler unexpectedStopHandler) = 0;
    // May throw. When called from the capture's own thread (from a handler), the capture
    // ends once that handler returns.
    virtual void stop() = 0;
};

// Reads an X11 window on a thread of its own at a fixed rate. Only a window whose class is
// the mirroring window's and whose title is not blank is captured. A window that
// disappears ends the capture with windowUnavailable; an unmapped one delivers no frames.
class X11CaptureDriver final : public CaptureStreamDriver {
public:
    static constexpr double kDefaultFrameInterval = 1.0 / 30.0;
    explicit X11CaptureDriver(uint32_t windowID, double frameInterval = kDefaultFrameInterval,
                              std::shared_ptr<Clock> clock = SystemClock::shared());
    ~X11CaptureDriver() override;
    void start(FrameHandler frameHandler, StopHandler unexpectedStopHandler) override;
    void stop() override;

private:
    struct Capture;
    uint32_t windowID_;
    double frameInterval_;
    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::unique_ptr<Capture> capture_;
};

class ScreenCaptureFrameSource final : public FrameSource {
public:
    using LifecycleErrorHandler = std::function<void(std::exception_ptr)>;
    using DriverFactory = std::function<std::shared_ptr<CaptureStreamDriver>(uint32_t)>;
    static constexpr size_t kBufferedFrames = 3;

    explicit ScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler = {});
    // With another driver (tests, or a capture at another rate).
    ScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler, DriverFactory driverFactory);
    // Waits for starts still under way: a stream cancelled while its capture was starting
    // has that capture stopped by the start's thread.
    ~ScreenCaptureFrameSource() override;

    FrameStream frames(uint32_t windowID) override;

private:
    struct Start;
    LifecycleErrorHandler lifecycleErrorHandler_;
    DriverFactory driverFactory_;
    std::mutex startsMutex_;
    std::vector<std::unique_ptr<Start>> starts_;
};

}  // namespace zintaro
