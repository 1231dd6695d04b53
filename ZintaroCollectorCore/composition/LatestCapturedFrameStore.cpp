#include "composition/LatestCapturedFrameStore.hpp"

#include "preparation/ProductionCompositionError.hpp"

namespace zintaro {

LatestCapturedFrameStore::LatestCapturedFrameStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void LatestCapturedFrameStore::update(CapturedFrame frame) {
    std::lock_guard lock(mutex_);
    latestFrame_ = std::move(frame);
}

std::optional<CapturedFrame> LatestCapturedFrameStore::latest() const {
    std::lock_guard lock(mutex_);
    return latestFrame_;
}

CapturedFrame LatestCapturedFrameStore::waitForFrame(double after, double timeoutSeconds) const {
    const double deadline = clock_->monotonicNow() + timeoutSeconds;
    while (true) {
        const double now = clock_->monotonicNow();
        if (!(now < deadline)) break;
        {
            std::lock_guard lock(mutex_);
            if (latestFrame_ && latestFrame_->capturedAt > after) return *latestFrame_;
        }
        // Deadline-based: the next check is 25 ms after this one, never past the deadline.
        clock_->sleep(std::min(kPollInterval, deadline - now));
    }
    throw ProductionCompositionError(ProductionCompositionError::Case::freshFrameTimedOut);
}

}  // namespace zintaro
