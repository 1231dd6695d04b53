#pragma once
// The reading side of the standard engine's screen-processing counters.

#include <cmath>

namespace zintaro {

struct ScreenProcessingSnapshot {
    int processedScreenCount = 0;
    double totalDuration = 0;  // seconds
    int fullRecognitionCount = 0;
    double totalRecognitionDuration = 0;
    double totalTransactionDuration = 0;
    int skippedStableFrameCount = 0;
    int queueBackpressureCount = 0;

    // Negative counts become 0, durations that are not finite and above 0 become 0.
    static ScreenProcessingSnapshot clamped(int processedScreenCount, double totalDuration, int fullRecognitionCount,
                                            double totalRecognitionDuration, double totalTransactionDuration,
                                            int skippedStableFrameCount, int queueBackpressureCount) {
        auto count = [](int c) { return c < 0 ? 0 : c; };
        auto duration = [](double d) { return std::isfinite(d) && d > 0 ? d : 0.0; };
        return {count(processedScreenCount),    duration(totalDuration),
                count(fullRecognitionCount),    duration(totalRecognitionDuration),
                duration(totalTransactionDuration), count(skippedStableFrameCount),
                count(queueBackpressureCount)};
    }
    double averageDuration() const { return processedScreenCount > 0 ? totalDuration / processedScreenCount : 0; }
    bool operator==(const ScreenProcessingSnapshot&) const = default;
};

class ScreenMetricsReading {
public:
    virtual ~ScreenMetricsReading() = default;
    virtual ScreenProcessingSnapshot snapshot() = 0;
};

}  // namespace zintaro
