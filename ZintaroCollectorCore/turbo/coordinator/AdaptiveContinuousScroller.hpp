#pragma once
// The scroll step of a turbo run: grows while coverage stays healthy, shrinks when it
// thins, holds back after loading or backpressure and stops entirely after user input or
// mirror loss until the next run.

#include <cstdint>
#include <mutex>

#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

namespace zintaro {

enum class TurboScrollFeedback { coverageHealthy, coverageThin, loading, backpressured, userInput, mirrorUnavailable };

class AdaptiveContinuousScroller {
public:
    static constexpr int32_t initialDelta = 18;
    static constexpr int32_t minimumDelta = 8;
    static constexpr int32_t maximumDelta = 48;
    static constexpr int32_t growthStep = 3;
    static constexpr int32_t shrinkStep = 6;
    static constexpr int32_t recoveryProbeDelta = 8;
    static constexpr double intervalSeconds = 0.035;

    TurboScrollDirective directive() const;
    TurboScrollDirective recoveryProbeDirective() const;
    void apply(TurboScrollFeedback feedback);
    void resetAfterConfirmedRecovery();
    void confirmBufferRecovery();

    int32_t delta() const;

private:
    mutable std::mutex mutex_;
    int32_t delta_ = initialDelta;
    int consecutiveHealthySignals_ = 0;
    bool requiresHealthyRecovery_ = false;
    bool safetyLatched_ = false;
};

}  // namespace zintaro
