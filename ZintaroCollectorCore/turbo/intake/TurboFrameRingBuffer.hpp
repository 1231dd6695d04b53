#pragma once
// The hand-over of captured frames from the capture thread to the engine: a bounded ring
// that never blocks the producer and refuses (and latches backpressure) rather than evict,
// and a counting wake-up signal for the engine's waiting threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "turbo/model/TurboCapturedFrame.hpp"

namespace zintaro {

// Every signal() posts one permit and wakes every waiter; every completed wait consumes
// one. Waits run on the calling thread and end with CancellationError when the current
// task's stop token is (or becomes) set; a cancelled wait consumes nothing.
class TurboAsyncPulse {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Observation hooks for tests: a waiter has registered; a signal is about to wake.
    explicit TurboAsyncPulse(std::function<void()> onWaiterRegistered = {},
                             std::function<void()> beforeSignalResume = {});
    TurboAsyncPulse(const TurboAsyncPulse&) = delete;
    TurboAsyncPulse& operator=(const TurboAsyncPulse&) = delete;

    void signal();
    void wait();
    // True when a permit was taken before the deadline; false (nothing consumed) otherwise.
    bool wait(Deadline deadline);

    uint64_t permitCount() const;
    int waiterCount() const;

private:
    bool waitImpl(const std::optional<Deadline>& deadline);

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    uint64_t permits_ = 0;
    uint64_t wakeGeneration_ = 0;  // advanced by each signal: registered waiters see it and retry
    int waiters_ = 0;
    std::function<void()> onWaiterRegistered_;
    std::function<void()> beforeSignalResume_;
};

class TurboFrameRingBuffer {
public:
    // maximumFrames < 1 or a negative or non-finite age is a programming error: aborts.
    TurboFrameRingBuffer(int64_t maximumFrames, double maximumAge);
    TurboFrameRingBuffer(const TurboFrameRingBuffer&) = delete;
    TurboFrameRingBuffer& operator=(const TurboFrameRingBuffer&) = delete;

    int64_t maximumFrames() const { return maximumFrames_; }
    double maximumAge() const { return maximumAge_; }
    int64_t lowWaterFrameCount() const { return lowWaterFrameCount_; }

    // From the capture callback: true when stored; never waits for the consumer.
    bool append(TurboCapturedFrame frame);
    std::optional<TurboCapturedFrame> popOldest();
    // Drops the oldest frames until at most maximumCount remain; answers how many went.
    int64_t trimToNewest(int64_t maximumCount);
    // True when this call cleared the latched flag.
    bool clearBackpressureIfBelowLowWater();

    // Until a frame is held or the deadline passes; true when one is held. Permits left by
    // frames already taken do not end the wait. Throws CancellationError like the pulse.
    bool waitForFrame(TurboAsyncPulse::Deadline deadline);

    int64_t count() const;
    bool isBackpressured() const;
    TurboAsyncPulse& pulse() { return pulse_; }

private:
    const int64_t maximumFrames_;
    const double maximumAge_;
    const int64_t lowWaterFrameCount_;
    mutable std::mutex mutex_;
    std::vector<std::optional<TurboCapturedFrame>> frames_;
    int64_t head_ = 0;
    int64_t count_ = 0;
    bool isBackpressured_ = false;
    TurboAsyncPulse pulse_;
};

}  // namespace zintaro
