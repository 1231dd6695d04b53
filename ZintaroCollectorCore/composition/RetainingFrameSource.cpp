#include "composition/RetainingFrameSource.hpp"

#include <stop_token>
#include <thread>

namespace zintaro {

RetainingFrameSource::RetainingFrameSource(std::shared_ptr<FrameSource> source,
                                           std::shared_ptr<LatestCapturedFrameStore> store)
    : source_(std::move(source)), store_(std::move(store)) {}

FrameStream RetainingFrameSource::frames(uint32_t windowID) {
    FrameStream inner = source_->frames(windowID);
    auto [stream, continuation] = FrameStream::make(ScreenCaptureFrameSource::kBufferedFrames);
    std::stop_source forwarding;
    continuation.onTermination([forwarding]() mutable { forwarding.request_stop(); });
    std::thread([inner = std::move(inner), continuation, store = store_, token = forwarding.get_token()]() mutable {
        Task::withStopToken(token, [&] {
            try {
                while (auto frame = inner.next()) {
                    store->update(*frame);  // stored before any consumer sees it
                    continuation.yield(std::move(*frame));
                }
                continuation.finish();
            } catch (...) {
                continuation.finish(std::current_exception());
            }
        });
        inner.cancel();  // a cancelled forwarder stops the wrapped capture
    }).detach();
    return std::move(stream);
}

}  // namespace zintaro
