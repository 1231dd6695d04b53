#include "turbo/coordinator/TurboMirrorMetrics.hpp"

#include <limits>

namespace zintaro {

int64_t TurboMirrorMetricSequence::advance() {
    std::lock_guard lock(lock_);
    if (totalCount_ < std::numeric_limits<int64_t>::max()) ++totalCount_;
    return totalCount_;
}

void TurboMirrorMetricSequence::reset() {
    std::lock_guard lock(lock_);
    totalCount_ = 0;
}

int64_t TurboMirrorMetricSequence::totalCount() const {
    std::lock_guard lock(lock_);
    return totalCount_;
}

TurboMirrorMetricStream::TurboMirrorMetricStream(std::function<void(const TurboMirrorMetricSample&)> record) {
    auto [stream, continuation] = Stream::make(kBufferedSamples);
    continuation_ = continuation;
    auto samples = std::make_shared<Stream>(std::move(stream));
    task_ = Task([samples, record = std::move(record)] {
        while (auto sample = samples->next()) record(*sample);
    });
}

TurboMirrorMetricStream::~TurboMirrorMetricStream() { cancel(); }

void TurboMirrorMetricStream::finish() {
    continuation_.finish();
    task_.join();
}

void TurboMirrorMetricStream::cancel() {
    continuation_.finish();
    task_.cancel();
}

}  // namespace zintaro
