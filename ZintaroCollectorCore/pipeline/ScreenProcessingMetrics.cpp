#include "pipeline/ScreenProcessingMetrics.hpp"

#include <algorithm>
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

const char* caseName(EngineTimeKind kind) {
    switch (kind) {
        case EngineTimeKind::stableFrameWait: return "stableFrameWait";
        case EngineTimeKind::recognition: return "recognition";
        case EngineTimeKind::confirmation: return "confirmation";
        case EngineTimeKind::commit: return "commit";
        case EngineTimeKind::scrollPause: return "scrollPause";
        case EngineTimeKind::scrolling: return "scrolling";
        case EngineTimeKind::categoryAdvance: return "categoryAdvance";
        case EngineTimeKind::other: return "other";
        case EngineTimeKind::transitionWait: return "transitionWait";
        case EngineTimeKind::recovery: return "recovery";
    }
    return "other";
}

void ScreenProcessingMetrics::recordTimes(const std::string& category, const EngineTimes& seconds, bool screen) {
    std::lock_guard lock(mutex_);
    auto entry = std::find_if(timeSplit_.begin(), timeSplit_.end(),
                              [&](const CategoryTimeSplit& s) { return s.category == category; });
    if (entry == timeSplit_.end()) entry = timeSplit_.insert(timeSplit_.end(), CategoryTimeSplit{category, {}, 0});
    for (size_t k = 0; k < seconds.size(); ++k)
        if (acceptable(seconds[k])) entry->seconds[k] += seconds[k];
    if (screen) entry->screens += 1;
}

std::vector<CategoryTimeSplit> ScreenProcessingMetrics::timeSplit() {
    std::lock_guard lock(mutex_);
    return timeSplit_;
}

ScreenProcessingSnapshot ScreenProcessingMetrics::snapshot() {
    std::lock_guard lock(mutex_);
    return ScreenProcessingSnapshot::clamped(processedScreenCount_, totalDuration_, fullRecognitionCount_,
                                             totalRecognitionDuration_, totalTransactionDuration_,
                                             skippedStableFrameCount_, queueBackpressureCount_);
}

}  // namespace zintaro
