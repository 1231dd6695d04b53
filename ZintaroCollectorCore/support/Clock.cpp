#include "support/Clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/Task.hpp"

namespace zintaro {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonicNow() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool Clock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double seconds,
                    const std::function<bool()>& ready) {
    return cv.wait_for(lock, Task::currentStopToken(), std::chrono::duration<double>(std::max(0.0, seconds)), ready);
}

void SystemClock::sleep(double seconds) { Task::sleep(seconds); }

std::shared_ptr<SystemClock> SystemClock::shared() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(double wallStart, bool autoAdvance) : wallStart_(wallStart), autoAdvance_(autoAdvance) {}

double ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + elapsed_;
}

double ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return 1000.0 + elapsed_;
}

void ManualClock::sleep(double seconds) {
    Task::checkCancellation();
    std::unique_lock lock(mutex_);
    if (autoAdvance_) {
        if (seconds > 0) elapsed_ += seconds;
        changed_.notify_all();
        return;
    }
    const double deadline = elapsed_ + std::max(0.0, seconds);
    ++sleepers_;
    changed_.notify_all();
    auto token = Task::currentStopToken();
    while (elapsed_ < deadline && !token.stop_requested()) {
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    --sleepers_;
    changed_.notify_all();
    lock.unlock();
    Task::checkCancellation();
}

bool ManualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double seconds,
                          const std::function<bool()>& ready) {
    if (ready()) return true;
    double deadline = 0;
    {
        std::lock_guard clockLock(mutex_);
        if (autoAdvance_) {
            if (seconds > 0) elapsed_ += seconds;
            changed_.notify_all();
            return false;
        }
        deadline = elapsed_ + std::max(0.0, seconds);
        ++sleepers_;
        changed_.notify_all();
    }
    // Virtual time does not wake `cv`: look again every few milliseconds, as sleep() does.
    const auto token = Task::currentStopToken();
    bool answer = false;
    while (true) {
        if (ready()) {
            answer = true;
            break;
        }
        if (token.stop_requested()) break;
        {
            std::lock_guard clockLock(mutex_);
            if (elapsed_ >= deadline) break;
        }
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::lock_guard clockLock(mutex_);
    --sleepers_;
    changed_.notify_all();
    return answer;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    elapsed_ += seconds;
    changed_.notify_all();
}

void ManualClock::setAutoAdvance(bool on) {
    std::lock_guard lock(mutex_);
    autoAdvance_ = on;
    changed_.notify_all();
}

int ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool ManualClock::waitForSleepers(int count, double realSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(realSeconds), [&] { return sleepers_ >= count; });
}

SystemRandomSource::SystemRandomSource() : engine_(std::random_device{}()) {}
SystemRandomSource::SystemRandomSource(uint64_t seed) : engine_(seed) {}

int64_t SystemRandomSource::uniformInt(int64_t low, int64_t high) {
    if (high < low) std::swap(low, high);
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<int64_t>(low, high)(engine_);
}

double SystemRandomSource::uniformDouble(double low, double high) {
    if (high <= low) return low;
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(low, high)(engine_);
}

double roundCaptureTime(double secondsSince1970) {
    constexpr double scale = 1048576.0;  // 2^20
    return std::round(secondsSince1970 * scale) / scale;
}

}  // namespace zintaro
