#pragma once
// Injected time: wall-clock dates, the monotonic clock, sleeping and random samples, so
// that everything built on them runs on virtual time in tests.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

namespace zintaro {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time: seconds since 1970-01-01 00:00 UTC.
    virtual double now() const = 0;
    // Monotonic seconds from an arbitrary origin; for freshness and time-outs.
    virtual double monotonicNow() const = 0;
    // Cancellable sleep of the current task (throws CancellationError when cancelled).
    virtual void sleep(double seconds) = 0;
    // Waits on `cv`, with `lock` (its mutex) held around every check, until `ready()` holds,
    // `seconds` pass on this clock or the current task is cancelled; answers ready(). The
    // default waits in real time.
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double seconds,
                         const std::function<bool()>& ready);
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double monotonicNow() const override;
    void sleep(double seconds) override;
    static std::shared_ptr<SystemClock> shared();
};

// Virtual time for tests. Sleepers wait until advance() moves the time past their deadline;
// with autoAdvance on, a sleep moves the time forward by itself and returns at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double wallStart = 1'800'000'000.0, bool autoAdvance = false);
    double now() const override;
    double monotonicNow() const override;
    void sleep(double seconds) override;
    // Counts as a sleeper while it waits.
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double seconds,
                 const std::function<bool()>& ready) override;
    void advance(double seconds);
    void setAutoAdvance(bool on);
    // Number of threads currently sleeping on this clock.
    int sleepers() const;
    // Blocks (in real time, up to `realSeconds`) until at least `count` threads sleep.
    bool waitForSleepers(int count, double realSeconds = 5.0) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    double wallStart_;
    double elapsed_ = 0;
    bool autoAdvance_;
    int sleepers_ = 0;
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A uniform sample in [low, high] for integers, [low, high) for doubles.
    virtual int64_t uniformInt(int64_t low, int64_t high) = 0;
    virtual double uniformDouble(double low, double high) = 0;
};

class SystemRandomSource final : public RandomSource {
public:
    SystemRandomSource();
    explicit SystemRandomSource(uint64_t seed);
    int64_t uniformInt(int64_t low, int64_t high) override;
    double uniformDouble(double low, double high) override;

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

// Capture times are rounded to a multiple of 2^-20 s so that the database form (seconds
// since 1970) and the JSON form (seconds since 2001) convert both ways exactly.
double roundCaptureTime(double secondsSince1970);
// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double kReferenceDateOffset = 978'307'200.0;

}  // namespace zintaro
