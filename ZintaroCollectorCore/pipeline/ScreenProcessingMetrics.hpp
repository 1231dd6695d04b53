#pragma once
// Per-run counters of the standard engine: processed screens, recognitions, commit time,
// skipped stable frames and queue backpressure.

#include <mutex>
#include <string>
#include <vector>

#include "pipeline/ScreenMetricsReading.hpp"

namespace zintaro {

// Durations in seconds. Only record() is required.
class ScreenMetricsRecording {
public:
    virtual ~ScreenMetricsRecording() = default;
    virtual void record(double duration) = 0;
    virtual void recordRecognition(double duration) {}
    virtual void recordTransaction(double duration) {}
    virtual void recordSkippedStableFrame() {}
    virtual void recordQueueBackpressure() {}
    // Time spent in `category`; `screen` counts one screen read there.
    virtual void recordTimes(const std::string& category, const EngineTimes& seconds, bool screen) {}
};

class ScreenProcessingMetrics final : public ScreenMetricsRecording, public ScreenMetricsReading {
public:
    ScreenProcessingMetrics() = default;

    // Durations that are negative or not finite are ignored, counts included.
    void record(double duration) override;
    void recordRecognition(double duration) override;
    void recordTransaction(double duration) override;
    void recordSkippedStableFrame() override;
    void recordQueueBackpressure() override;
    void recordTimes(const std::string& category, const EngineTimes& seconds, bool screen) override;
    ScreenProcessingSnapshot snapshot() override;
    std::vector<CategoryTimeSplit> timeSplit() override;

private:
    std::mutex mutex_;
    int processedScreenCount_ = 0;
    double totalDuration_ = 0;
    int fullRecognitionCount_ = 0;
    double totalRecognitionDuration_ = 0;
    double totalTransactionDuration_ = 0;
    int skippedStableFrameCount_ = 0;
    int queueBackpressureCount_ = 0;
    std::vector<CategoryTimeSplit> timeSplit_;
};

}  // namespace zintaro
