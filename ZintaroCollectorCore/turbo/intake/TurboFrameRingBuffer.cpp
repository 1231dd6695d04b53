#include "turbo/intake/TurboFrameRingBuffer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stop_token>

#include "support/Task.hpp"

namespace zintaro {

// ---------------------------------------------------------------------------------------
// Pulse

TurboAsyncPulse::TurboAsyncPulse(std::function<void()> onWaiterRegistered, std::function<void()> beforeSignalResume)
    : onWaiterRegistered_(std::move(onWaiterRegistered)), beforeSignalResume_(std::move(beforeSignalResume)) {}

void TurboAsyncPulse::signal() {
    {
        std::lock_guard lock(mutex_);
        if (permits_ != std::numeric_limits<uint64_t>::max()) ++permits_;
        ++wakeGeneration_;
    }
    if (beforeSignalResume_) beforeSignalResume_();
    wake_.notify_all();
}

void TurboAsyncPulse::wait() { waitImpl(std::nullopt); }

bool TurboAsyncPulse::wait(Deadline deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    return waitImpl(deadline);
}

bool TurboAsyncPulse::waitImpl(const std::optional<Deadline>& deadline) {
    const std::stop_token stop = Task::currentStopToken();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop.stop_requested()) throw CancellationError();
        if (permits_ > 0) {
            --permits_;
            return true;
        }
        const uint64_t seen = wakeGeneration_;
        ++waiters_;
        if (onWaiterRegistered_) {
            // A signal during the hook advances the generation, so the wait below sees it.
            lock.unlock();
            onWaiterRegistered_();
            lock.lock();
        }
        const auto woken = [&] { return wakeGeneration_ != seen; };
        bool wasWoken;
        if (deadline) {
            wasWoken = wake_.wait_until(lock, stop, *deadline, woken);
        } else {
            wasWoken = wake_.wait(lock, stop, woken);
        }
        --waiters_;
        if (!wasWoken) {
            if (stop.stop_requested()) throw CancellationError();
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
        }
    }
}

uint64_t TurboAsyncPulse::permitCount() const {
    std::lock_guard lock(mutex_);
    return permits_;
}

int TurboAsyncPulse::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

// ---------------------------------------------------------------------------------------
// Ring

namespace {
int64_t checkedCapacity(int64_t maximumFrames, double maximumAge) {
    if (maximumFrames < 1 || !std::isfinite(maximumAge) || maximumAge < 0) {
        std::fprintf(stderr, "TurboFrameRingBuffer: invalid capacity %lld or age %g\n",
                     static_cast<long long>(maximumFrames), maximumAge);
        std::abort();
    }
    return maximumFrames;
}
}  // namespace

TurboFrameRingBuffer::TurboFrameRingBuffer(int64_t maximumFrames, double maximumAge)
    : maximumFrames_(checkedCapacity(maximumFrames, maximumAge)),
      maximumAge_(maximumAge),
      lowWaterFrameCount_(maximumFrames / 2),
      frames_(static_cast<size_t>(maximumFrames)) {}

bool TurboFrameRingBuffer::append(TurboCapturedFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (isBackpressured_) return false;
        if (count_ >= maximumFrames_) {
            isBackpressured_ = true;
            return false;
        }
        if (const auto& oldest = frames_[static_cast<size_t>(head_)]) {
            // NaN and negative spans pass; only a span beyond the limit refuses.
            const double span = frame.capturedAt - oldest->capturedAt;
            if (span > maximumAge_) {
                isBackpressured_ = true;
                return false;
            }
        }
        frames_[static_cast<size_t>((head_ + count_) % maximumFrames_)] = std::move(frame);
        ++count_;
    }
    pulse_.signal();
    return true;
}

bool TurboFrameRingBuffer::waitForFrame(TurboAsyncPulse::Deadline deadline) {
    while (count() == 0)
        if (!pulse_.wait(deadline)) return count() > 0;
    return true;
}

std::optional<TurboCapturedFrame> TurboFrameRingBuffer::popOldest() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    auto& slot = frames_[static_cast<size_t>(head_)];
    std::optional<TurboCapturedFrame> frame = std::move(slot);
    slot.reset();
    head_ = (head_ + 1) % maximumFrames_;
    --count_;
    return frame;
}

int64_t TurboFrameRingBuffer::trimToNewest(int64_t maximumCount) {
    std::lock_guard lock(mutex_);
    const int64_t excess = count_ - maximumCount;
    if (excess < 1) return 0;
    for (int64_t i = 0; i < excess; ++i) {
        frames_[static_cast<size_t>(head_)].reset();
        head_ = (head_ + 1) % maximumFrames_;
    }
    count_ -= excess;
    return excess;
}

bool TurboFrameRingBuffer::clearBackpressureIfBelowLowWater() {
    std::lock_guard lock(mutex_);
    if (isBackpressured_ && count_ <= lowWaterFrameCount_) {
        isBackpressured_ = false;
        return true;
    }
    return false;
}

int64_t TurboFrameRingBuffer::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool TurboFrameRingBuffer::isBackpressured() const {
    std::lock_guard lock(mutex_);
    return isBackpressured_;
}

}  // namespace zintaro
