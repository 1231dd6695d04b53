#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

#include "turbo/coordinator/TurboMirrorMetrics.hpp"

using namespace zintaro;

namespace {

// Records the counts it is given; the first sample is held until release().
struct HeldRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
    std::vector<int64_t> counts;

    void record(const TurboMirrorMetricSample& sample) {
        std::unique_lock lock(mutex);
        counts.push_back(sample.totalCount);
        if (counts.size() == 1) {
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
    }
    void waitUntilHolding() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> values(last >= first ? last - first + 1 : 0);
    std::iota(values.begin(), values.end(), first);
    return values;
}

std::vector<int64_t> concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LagCase {
    const char* name;
    int frames;  // captured while the first sample is being recorded
    std::vector<int64_t> recorded;
};

}  // namespace

// While recording is held on the first sample, the frames keep coming; of the samples not
// yet recorded only the newest 120 reach the metrics, and finishing waits for them.
TEST(TurboMirrorMetricStream, KeepsTheNewest120UnrecordedSamplesAndRecordsThemBeforeFinishing) {
    const LagCase cases[] = {
        {"a few frames", 4, range(1, 4)},
        {"exactly the buffer behind the held one", 121, range(1, 121)},
        {"ten over the buffer", 131, concat({1}, range(12, 131))},
        {"far over the buffer", 500, concat({1}, range(381, 500))},
    };
    for (const auto& c : cases) {
        HeldRecorder recorder;
        TurboMirrorMetricSequence sequence;
        TurboMirrorMetricStream stream([&](const TurboMirrorMetricSample& s) { recorder.record(s); });
        auto continuation = stream.continuation();
        continuation.yield({sequence.advance(), 1000.0});
        recorder.waitUntilHolding();
        for (int i = 1; i < c.frames; ++i) continuation.yield({sequence.advance(), 1000.0 + i});
        recorder.release();
        stream.finish();
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.counts, c.recorded) << c.name;
    }
}

TEST(TurboMirrorMetricStream, ACancelledStreamStopsRecordingAndTakesNoMoreSamples) {
    HeldRecorder recorder;
    TurboMirrorMetricStream stream([&](const TurboMirrorMetricSample& s) { recorder.record(s); });
    auto continuation = stream.continuation();
    continuation.yield({1, 1000.0});
    recorder.waitUntilHolding();
    continuation.yield({2, 1001.0});
    stream.cancel();
    EXPECT_FALSE(continuation.yield({3, 1002.0}));
    recorder.release();
    stream.finish();
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.counts, (std::vector<int64_t>{1}));
}

TEST(TurboMirrorMetricSequence, CountsUpToTheLargestValueAndStaysThereUntilReset) {
    const int64_t top = std::numeric_limits<int64_t>::max();
    TurboMirrorMetricSequence sequence(top - 1);
    EXPECT_EQ(sequence.advance(), top);
    EXPECT_EQ(sequence.advance(), top);
    sequence.reset();
    EXPECT_EQ(sequence.advance(), 1);
}
