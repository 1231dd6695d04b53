#pragma once
// The reading side of the standard engine's screen-processing counters.

#include <array>
#include <cmath>
#include <string>
#include <vector>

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

// Where the engine's time goes, for measurements. Each second of a run's loop belongs to
// one kind: waiting for a stable frame, reading a screen that was then collected, screens
// read while waiting for its category to be confirmed, committing, the scroll pause, posting
// the scroll, advancing to the next category, the rest of a step, screens read while waiting
// for the screen to change after a navigation, and the traversal's recovery of a category.
enum class EngineTimeKind {
    stableFrameWait,
    recognition,
    confirmation,
    commit,
    scrollPause,
    scrolling,
    categoryAdvance,
    other,
    transitionWait,
    recovery
};
inline constexpr int kEngineTimeKindCount = 10;
const char* caseName(EngineTimeKind kind);

using EngineTimes = std::array<double, kEngineTimeKindCount>;  // seconds, by kind

struct CategoryTimeSplit {
    std::string category;
    EngineTimes seconds{};
    int screens = 0;
    bool operator==(const CategoryTimeSplit&) const = default;
};

class ScreenMetricsReading {
public:
    virtual ~ScreenMetricsReading() = default;
    virtual ScreenProcessingSnapshot snapshot() = 0;
    // Per category, in the order the engine first spent time in it.
    virtual std::vector<CategoryTimeSplit> timeSplit() { return {}; }
};

}  // namespace zintaro
