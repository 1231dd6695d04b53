#pragma once
// The run's count of mirror frames and the samples of it on their way to the metrics. The
// capture callback counts a frame and yields its sample without waiting; a task of its own
// records the samples in order. When recording lags, only the newest 120 unrecorded
// samples are kept; each carries the cumulative count, so what is recorded still grows.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "capture/AsyncThrowingStream.hpp"
#include "support/Task.hpp"

namespace zintaro {

struct TurboMirrorMetricSample {
    int64_t totalCount = 0;
    double capturedAt = 0;  // seconds since 1970
    bool operator==(const TurboMirrorMetricSample&) const = default;
};

// Shared with the capture callback; one for the coordinator's lifetime.
class TurboMirrorMetricSequence {
public:
    explicit TurboMirrorMetricSequence(int64_t totalCount = 0) : totalCount_(totalCount) {}
    // One more frame; the count stays at the largest value once it has reached it.
    int64_t advance();
    void reset();
    int64_t totalCount() const;

private:
    mutable std::mutex lock_;
    int64_t totalCount_;
};

// The samples of one frame source start and the task that records them.
class TurboMirrorMetricStream {
public:
    using Stream = AsyncThrowingStream<TurboMirrorMetricSample>;
    static constexpr size_t kBufferedSamples = 120;

    explicit TurboMirrorMetricStream(std::function<void(const TurboMirrorMetricSample&)> record);
    ~TurboMirrorMetricStream();  // as cancel()
    TurboMirrorMetricStream(const TurboMirrorMetricStream&) = delete;
    TurboMirrorMetricStream& operator=(const TurboMirrorMetricStream&) = delete;

    // For the capture callback: yield never waits.
    Stream::Continuation continuation() const { return continuation_; }
    // Ends the stream and waits until the samples still buffered are recorded.
    void finish();
    // Ends the stream and stops recording without waiting for what is buffered.
    void cancel();

private:
    Stream::Continuation continuation_;
    Task task_;
};

}  // namespace zintaro
