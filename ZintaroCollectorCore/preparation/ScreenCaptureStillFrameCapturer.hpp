#pragma once
// Single current pictures of the mirroring window: a short-lived stream of its own, the
// first frame, raced against a time limit.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "capture/CaptureService.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class StillFrameCapturing {
public:
    virtual ~StillFrameCapturing() = default;
    // Blocking; throws.
    virtual CapturedFrame capture(const WindowDescriptor& window) = 0;
};

// The first of several results wins; every task taking part is cancelled then.
class StillFrameCaptureRace {
public:
    struct Result {
        std::optional<CapturedFrame> frame;
        std::exception_ptr error;
    };
    // A task of the race is cancelled through its stop source.
    using Start = std::function<std::vector<std::stop_source>(StillFrameCaptureRace&)>;

    // Calls `start` (unless a result came first) and blocks until the race is resolved.
    Result wait(const Start& start);
    // Offers a result; later ones are ignored.
    void resolve(Result result);
    bool isResolved() const;

private:
    mutable std::mutex lock_;
    std::condition_variable resumed_;
    bool waiting_ = false;
    bool resolved_ = false;
    std::optional<Result> resolvedResult_;
    std::vector<std::stop_source> tasks_;
};

class ScreenCaptureStillFrameCapturer final : public StillFrameCapturing {
public:
    static constexpr double kProductionFrameWaitTimeout = 8.0;

    ScreenCaptureStillFrameCapturer(std::shared_ptr<FrameSource> source, double frameWaitTimeout,
                                    std::shared_ptr<Clock> clock = SystemClock::shared());

    // Throws stillFrameTimedOut, noCapturedFrame, the stream's own error, or
    // CancellationError when the calling task is cancelled.
    CapturedFrame capture(const WindowDescriptor& window) override;

private:
    std::shared_ptr<FrameSource> source_;
    double frameWaitTimeout_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace zintaro
