#pragma once
// The collector's own CPU share and resident memory, re-read at most once per interval.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace zintaro {

struct ProcessResourceUsage {
    double cpuPercent = 0;  // 100 = one core busy; never negative or non-finite
    uint64_t memoryBytes = 0;
    ProcessResourceUsage() = default;
    ProcessResourceUsage(double cpuPercent, uint64_t memoryBytes);
    bool operator==(const ProcessResourceUsage&) const = default;
};

struct ProcessResourceReading {
    double cumulativeCPUSeconds = 0;
    uint64_t residentMemoryBytes = 0;
    bool operator==(const ProcessResourceReading&) const = default;
};

class ProcessResourceSampling {
public:
    virtual ~ProcessResourceSampling() = default;
    virtual ProcessResourceUsage sample() = 0;
};

class ProcessResourceSampler final : public ProcessResourceSampling {
public:
    using ClockFunction = std::function<double()>;
    using Reader = std::function<ProcessResourceReading()>;

    static constexpr double kMinimumIntervalFloor = 0.25;

    explicit ProcessResourceSampler(double minimumInterval);
    // The same floor applies here.
    ProcessResourceSampler(double minimumInterval, ClockFunction clock, Reader reader);

    ProcessResourceUsage sample() override;
    double minimumInterval() const { return minimumInterval_; }

    // getrusage for the CPU time, /proc/self/statm for the resident memory; 0 for a part
    // that cannot be read.
    static ProcessResourceReading readCurrentProcess();

private:
    std::mutex mutex_;
    double minimumInterval_;
    ClockFunction clock_;
    Reader reader_;
    std::optional<ProcessResourceReading> priorReading_;
    std::optional<double> priorTime_;
    ProcessResourceUsage currentUsage_;
};

}  // namespace zintaro
