#include "capture/CaptureService.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/X11Display.hpp"
#include "platform/X11WindowCapture.hpp"
#include "support/Text.hpp"

namespace zintaro {

ScreenCaptureFrameSourceError::ScreenCaptureFrameSourceError(Case kind, uint32_t windowID)
    : kind_(kind), windowID_(kind == Case::screenRecordingPermissionRequired ? 0 : windowID) {
    message_ = caseName();
    if (kind_ != Case::screenRecordingPermissionRequired) message_ += "(" + std::to_string(windowID_) + ")";
}

const char* ScreenCaptureFrameSourceError::caseName() const {
    switch (kind_) {
    case Case::windowUnavailable: return "windowUnavailable";
    case Case::invalidWindowFrame: return "invalidWindowFrame";
    case Case::screenRecordingPermissionRequired: return "screenRecordingPermissionRequired";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------
// X11 driver

struct X11CaptureDriver::Capture {
    std::jthread thread;
};

X11CaptureDriver::X11CaptureDriver(uint32_t windowID, double frameInterval, std::shared_ptr<Clock> clock)
    : windowID_(windowID), frameInterval_(frameInterval > 0 ? frameInterval : kDefaultFrameInterval),
      clock_(std::move(clock)) {}

X11CaptureDriver::~X11CaptureDriver() {
    try {
        stop();
    } catch (...) {
    }
}

void X11CaptureDriver::start(FrameHandler frameHandler, StopHandler unexpectedStopHandler) {
    std::unique_ptr<X11Connection> connection;
    try {
        connection = std::make_unique<X11Connection>();
    } catch (const X11Error&) {
        throw ScreenCaptureFrameSourceError::screenRecordingPermissionRequired();
    }
    auto window = describeWindow(connection->display(), windowID_);
    if (!window || window->bundleIdentifier != kMirroringBundleIdentifier || text::trimmed(window->title).empty())
        throw ScreenCaptureFrameSourceError::windowUnavailable(windowID_);
    if (!(window->frame.width > 0) || !(window->frame.height > 0))
        throw ScreenCaptureFrameSourceError::invalidWindowFrame(windowID_);
    connection.reset();

    std::unique_ptr<X11WindowCapturer> windowCapturer;
    try {
        windowCapturer = std::make_unique<X11WindowCapturer>(windowID_);
    } catch (const X11Error&) {
        throw ScreenCaptureFrameSourceError::screenRecordingPermissionRequired();
    }
    auto capture = std::make_unique<Capture>();
    const Rect startFrame = window->frame;
    const uint32_t windowID = windowID_;
    const double interval = frameInterval_;
    auto clock = clock_;
    // The capturer lives and dies on the capture thread: whoever joins the thread finds the
    // window's connection closed, and a capture that stops by itself closes it before it
    // reports the stop. A thread left to finish on its own (stopped from its own handler)
    // then has no X work left when the stream is seen to end.
    capture->thread = std::jthread([=, capturer = std::move(windowCapturer), frameHandler = std::move(frameHandler),
                                    unexpectedStopHandler = std::move(unexpectedStopHandler)](std::stop_token token) mutable {
        std::mutex sleepMutex;
        std::condition_variable_any sleeper;
        auto next = std::chrono::steady_clock::now();
        while (!token.stop_requested()) {
            auto result = capturer->capture();
            if (token.stop_requested()) break;
            if (result.status == X11WindowCapturer::Outcome::windowGone) {
                capturer.reset();
                unexpectedStopHandler(std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(windowID)));
                return;
            }
            if (result.status == X11WindowCapturer::Outcome::captured) {
                std::optional<Rect> screenRect;
                if (result.frame.width > 0 && result.frame.height > 0) screenRect = result.frame;
                frameHandler(CapturedFrame(Uuid::random(), std::move(result.image), roundCaptureTime(clock->now()),
                                           startFrame, std::nullopt, 1.0, screenRect, clock->monotonicNow()));
            }
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;  // a slow capture skips ticks instead of bursting
            std::unique_lock lock(sleepMutex);
            sleeper.wait_until(lock, token, next, [] { return false; });
        }
        capturer.reset();
    });
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
}

void X11CaptureDriver::stop() {
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(mutex_);
        capture = std::move(capture_);
    }
    if (!capture) return;
    capture->thread.request_stop();
    if (capture->thread.joinable()) {
        if (capture->thread.get_id() == std::this_thread::get_id())
            capture->thread.detach();
        else
            capture->thread.join();
    }
}

// ---------------------------------------------------------------------------------------
// The stream session: ties one driver to one stream.

namespace {

class CaptureStreamSession : public std::enable_shared_from_this<CaptureStreamSession> {
public:
    enum class State { idle, starting, started, stopped };

    CaptureStreamSession(FrameStream::Continuation continuation, std::shared_ptr<CaptureStreamDriver> driver,
                         ScreenCaptureFrameSource::LifecycleErrorHandler handler)
        : continuation_(std::move(continuation)), driver_(std::move(driver)), lifecycleErrorHandler_(std::move(handler)) {}

    void start() {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::idle) return;
            state_ = State::starting;
        }
        auto continuation = continuation_;
        try {
            driver_->start([continuation](CapturedFrame frame) { continuation.yield(std::move(frame)); },
                           [continuation](std::exception_ptr error) { continuation.finish(error); });
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                state_ = State::stopped;
            }
            continuation_.finish(std::current_exception());
            return;
        }
        bool stopNow = false;
        {
            std::lock_guard lock(mutex_);
            state_ = State::started;
            stopNow = terminationRequested_;
        }
        if (stopNow) stopAfterTermination();
    }

    void streamTerminated() {
        bool stopNow = false;
        {
            std::lock_guard lock(mutex_);
            terminationRequested_ = true;
            switch (state_) {
            case State::idle: state_ = State::stopped; break;
            case State::starting: break;  // start() stops the driver once it has started
            case State::started: stopNow = true; break;
            case State::stopped: break;
            }
        }
        if (stopNow) stopAfterTermination();
    }

private:
    void stopAfterTermination() {
        {
            std::lock_guard lock(mutex_);
            if (stopAttempted_) return;
            stopAttempted_ = true;
        }
        std::exception_ptr failure;
        try {
            driver_->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        bool report = false;
        {
            std::lock_guard lock(mutex_);
            state_ = State::stopped;
            if (failure && !lifecycleErrorReported_) report = lifecycleErrorReported_ = true;
        }
        if (report && lifecycleErrorHandler_) lifecycleErrorHandler_(failure);
    }

    std::mutex mutex_;
    FrameStream::Continuation continuation_;
    std::shared_ptr<CaptureStreamDriver> driver_;
    ScreenCaptureFrameSource::LifecycleErrorHandler lifecycleErrorHandler_;
    State state_ = State::idle;
    bool terminationRequested_ = false;
    bool stopAttempted_ = false;
    bool lifecycleErrorReported_ = false;
};

}  // namespace

ScreenCaptureFrameSource::ScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler)
    : ScreenCaptureFrameSource(std::move(lifecycleErrorHandler),
                               [](uint32_t windowID) { return std::make_shared<X11CaptureDriver>(windowID); }) {}

ScreenCaptureFrameSource::ScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler, DriverFactory driverFactory)
    : lifecycleErrorHandler_(std::move(lifecycleErrorHandler)), driverFactory_(std::move(driverFactory)) {}

struct ScreenCaptureFrameSource::Start {
    std::atomic<bool> finished{false};
    std::thread thread;
};

ScreenCaptureFrameSource::~ScreenCaptureFrameSource() {
    std::lock_guard lock(startsMutex_);
    for (auto& start : starts_)
        if (start->thread.joinable()) start->thread.join();
}

FrameStream ScreenCaptureFrameSource::frames(uint32_t windowID) {
    auto [stream, continuation] = FrameStream::make(kBufferedFrames);
    auto session = std::make_shared<CaptureStreamSession>(continuation, driverFactory_(windowID), lifecycleErrorHandler_);
    // Runs on the thread that ended the stream: the consumer's, so that the capture has
    // stopped when it stops reading, or the capture's own when it stopped by itself (the
    // driver then lets its thread end on its own, its X resources already released), or
    // the start's thread when the consumer stopped reading while the capture was starting.
    continuation.onTermination([session] { session->streamTerminated(); });
    std::lock_guard lock(startsMutex_);
    std::erase_if(starts_, [](const std::unique_ptr<Start>& start) {
        if (!start->finished) return false;
        start->thread.join();
        return true;
    });
    auto start = std::make_unique<Start>();
    start->thread = std::thread([session, &finished = start->finished] {
        session->start();
        finished = true;
    });
    starts_.push_back(std::move(start));
    return std::move(stream);
}

}  // namespace zintaro
