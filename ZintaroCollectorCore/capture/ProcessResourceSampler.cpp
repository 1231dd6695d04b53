#include "capture/ProcessResourceSampler.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>

namespace zintaro {

ProcessResourceUsage::ProcessResourceUsage(double cpu, uint64_t memory)
    : cpuPercent(std::isfinite(cpu) && cpu > 0 ? cpu : 0), memoryBytes(memory) {}

ProcessResourceSampler::ProcessResourceSampler(double minimumInterval)
    : ProcessResourceSampler(
          minimumInterval,
          [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
          readCurrentProcess) {}

ProcessResourceSampler::ProcessResourceSampler(double minimumInterval, ClockFunction clock, Reader reader)
    : minimumInterval_(minimumInterval >= kMinimumIntervalFloor ? minimumInterval : kMinimumIntervalFloor),
      clock_(std::move(clock)), reader_(std::move(reader)) {}

ProcessResourceReading ProcessResourceSampler::readCurrentProcess() {
    ProcessResourceReading reading;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        reading.cumulativeCPUSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1'000'000.0 +
                                       double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1'000'000.0;
    }
    std::ifstream statm("/proc/self/statm");
    uint64_t sizePages = 0, residentPages = 0;
    if (statm >> sizePages >> residentPages) {
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pageSize > 0) reading.residentMemoryBytes = residentPages * static_cast<uint64_t>(pageSize);
    }
    return reading;
}

ProcessResourceUsage ProcessResourceSampler::sample() {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    if (priorTime_ && *priorTime_ <= now && now - *priorTime_ < minimumInterval_) return currentUsage_;
    const ProcessResourceReading reading = reader_();
    double share = 0;
    if (priorReading_ && priorTime_ && now > *priorTime_) {
        share = std::max(0.0, reading.cumulativeCPUSeconds - priorReading_->cumulativeCPUSeconds) / (now - *priorTime_) * 100.0;
        if (!std::isfinite(share) || share < 0) share = 0;
    }
    currentUsage_ = ProcessResourceUsage(share, reading.residentMemoryBytes);
    priorReading_ = reading;
    priorTime_ = now;
    return currentUsage_;
}

}  // namespace zintaro
