#pragma once
// The newest frame a stream delivered, and a wait for one captured after a given moment.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/CapturedFrame.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class LatestCapturedFrameStore {
public:
    static constexpr double kPollInterval = 0.025;

    explicit LatestCapturedFrameStore(std::shared_ptr<Clock> clock = SystemClock::shared());

    // Replaces the stored frame whatever its capture time.
    void update(CapturedFrame frame);
    std::optional<CapturedFrame> latest() const;
    // The stored frame as soon as a check (at once, then every 25 ms) finds it captured
    // strictly after `after` (wall-clock seconds). Throws freshFrameTimedOut when
    // `timeoutSeconds` pass first, CancellationError when the calling task is cancelled.
    CapturedFrame waitForFrame(double after, double timeoutSeconds) const;

private:
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::optional<CapturedFrame> latestFrame_;
};

}  // namespace zintaro
