#pragma once
// The turbo engine's window capture: every complete frame of the mirroring window, at up to
// 30 per second, numbered and handed synchronously (on the capture thread) to a callback
// that answers whether it took the frame. Starts are numbered as generations; a stop always
// wins over a start still in progress, and once stop() returns no stopped generation's
// callback runs again.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "turbo/model/TurboCapturedFrame.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

using TurboFrameCallback = std::function<bool(const TurboCapturedFrame&)>;

class TurboFrameSourcing {
public:
    virtual ~TurboFrameSourcing() = default;
    // Blocks until the capture runs, or until a later stop or start has taken over. Throws
    // ScreenCaptureFrameSourceError (windowUnavailable, invalidWindowFrame,
    // screenRecordingPermissionRequired) when it cannot start. The callback must return at
    // once and must not call back into the source.
    virtual void start(uint32_t windowID, TurboFrameCallback onFrame) = 0;
    // Never throws; afterwards no callback of a stopped generation runs.
    virtual void stop() = 0;
};

// One capture stream of one window.
class TurboCaptureDriving {
public:
    using FrameHandler = std::function<bool(const TurboCapturedFrame&)>;
    using StopHandler = std::function<void(std::exception_ptr)>;
    virtual ~TurboCaptureDriving() = default;
    // The frame handler runs on the capture thread; the stop handler on any thread.
    virtual void start(FrameHandler frameHandler, StopHandler unexpectedStopHandler) = 0;
    // Never throws; stops and forgets the stream, if any.
    virtual void stop() = 0;
};

// Frames the callback refused, across every start and stop of one source.
class TurboCaptureBackpressureRecorder {
public:
    void record();
    int64_t count() const;

private:
    mutable std::mutex mutex_;
    int64_t count_ = 0;
};

class TurboScreenCaptureFrameSource final : public TurboFrameSourcing {
public:
    using LifecycleErrorHandler = std::function<void(std::exception_ptr)>;
    using DriverFactory = std::function<std::shared_ptr<TurboCaptureDriving>(uint32_t windowID)>;

    // The X11 capture at up to 30 frames per second. With a run's sequence, frames are
    // numbered on from it across restarts; without one, each stream numbers from 0.
    explicit TurboScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler = {},
                                           std::shared_ptr<TurboCaptureSequence> sequence = nullptr);
    TurboScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler, DriverFactory driverFactory);
    ~TurboScreenCaptureFrameSource() override;

    void start(uint32_t windowID, TurboFrameCallback onFrame) override;
    void stop() override;
    int64_t backpressureEventCount() const;

    // A driver of the X11 window with the given frame interval (tests use other rates).
    static std::shared_ptr<TurboCaptureDriving> x11Driver(uint32_t windowID,
                                                          std::shared_ptr<TurboCaptureBackpressureRecorder> recorder,
                                                          std::shared_ptr<TurboCaptureSequence> sequence,
                                                          double frameInterval = 1.0 / 30.0);

private:
    class Session;
    std::shared_ptr<TurboCaptureBackpressureRecorder> recorder_;
    std::shared_ptr<Session> session_;
};

}  // namespace zintaro
