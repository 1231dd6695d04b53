#include "turbo/coordinator/AdaptiveContinuousScroller.hpp"

#include <algorithm>

namespace zintaro {

TurboScrollDirective AdaptiveContinuousScroller::directive() const {
    std::lock_guard lock(mutex_);
    return {-delta_, std::chrono::duration<double>(intervalSeconds), !requiresHealthyRecovery_ && !safetyLatched_};
}

TurboScrollDirective AdaptiveContinuousScroller::recoveryProbeDirective() const {
    std::lock_guard lock(mutex_);
    return {-recoveryProbeDelta, std::chrono::duration<double>(intervalSeconds), !safetyLatched_};
}

void AdaptiveContinuousScroller::apply(TurboScrollFeedback feedback) {
    std::lock_guard lock(mutex_);
    switch (feedback) {
        case TurboScrollFeedback::coverageHealthy:
            if (safetyLatched_) return;
            if (++consecutiveHealthySignals_ >= 3) {
                consecutiveHealthySignals_ = 0;
                delta_ = std::min(delta_ + growthStep, maximumDelta);
                requiresHealthyRecovery_ = false;
            }
            return;
        case TurboScrollFeedback::coverageThin:
            consecutiveHealthySignals_ = 0;
            delta_ = std::max(delta_ - shrinkStep, minimumDelta);
            return;
        case TurboScrollFeedback::loading:
        case TurboScrollFeedback::backpressured:
            consecutiveHealthySignals_ = 0;
            requiresHealthyRecovery_ = true;
            return;
        case TurboScrollFeedback::userInput:
        case TurboScrollFeedback::mirrorUnavailable:
            consecutiveHealthySignals_ = 0;
            safetyLatched_ = true;
            return;
    }
}

void AdaptiveContinuousScroller::resetAfterConfirmedRecovery() {
    std::lock_guard lock(mutex_);
    if (!safetyLatched_) return;
    safetyLatched_ = false;
    consecutiveHealthySignals_ = 0;
}

void AdaptiveContinuousScroller::confirmBufferRecovery() {
    std::lock_guard lock(mutex_);
    if (safetyLatched_) return;
    requiresHealthyRecovery_ = false;
    consecutiveHealthySignals_ = 0;
}

int32_t AdaptiveContinuousScroller::delta() const {
    std::lock_guard lock(mutex_);
    return delta_;
}

}  // namespace zintaro
