#pragma once
// The reading side of the standard engine's screen-processing counters.

namespace zintaro {

struct ScreenProcessingSnapshot {
    int processedScreenCount = 0;
    double totalDuration = 0;  // seconds
    bool operator==(const ScreenProcessingSnapshot&) const = default;
};

class ScreenMetricsReading {
public:
    virtual ~ScreenMetricsReading() = default;
    virtual ScreenProcessingSnapshot snapshot() = 0;
};

}  // namespace zintaro
