#include "pipeline/ScreenProcessingMetrics.hpp"

#include <cmath>

namespace zintaro {

namespace {
bool acceptable(double duration) { return std::isfinite(duration) && duration >= 0; }
}  // namespace

void ScreenProcessingMetrics::record(double duration) {
    if (!acceptable(duration)) return;
    std::lock_guard lock(mutex_);
    processedScreenCount_ += 1;
    totalDuration_ += duration;
}

void ScreenProcessingMetrics::recordRecognition(double duration) {
    if (!acceptable(duration)) return;
    std::lock_guard lock(mutex_);
    fullRecognitionCount_ += 1;
    totalRecognitionDuration_ += duration;
}

void ScreenProcessingMetrics::recordTransaction(double duration) {
    if (!acceptable(duration)) return;
    std::lock_guard lock(mutex_);
    totalTransactionDuration_ += duration;
}

void ScreenProcessingMetrics::recordSkippedStableFrame() {
    std::lock_guard lock(mutex_);
    skippedStableFrameCount_ += 1;
}

void ScreenProcessingMetrics::recordQueueBackpressure() {
    std::lock_guard lock(mutex_);
    queueBackpressureCount_ += 1;
}

ScreenProcessingSnapshot ScreenProcessingMetrics::snapshot() {
    std::lock_guard lock(mutex_);
    return ScreenProcessingSnapshot::clamped(processedScreenCount_, totalDuration_, fullRecognitionCount_,
                                             totalRecognitionDuration_, totalTransactionDuration_,
                                             skippedStableFrameCount_, queueBackpressureCount_);
}

}  // namespace zintaro
