#include "composition/RetainingFrameSource.hpp"

#include <mutex>
#include <stop_token>
#include <thread>

namespace zintaro {

RetainingFrameSource::RetainingFrameSource(std::shared_ptr<FrameSource> source,
                                           std::shared_ptr<LatestCapturedFrameStore> store)
    : source_(std::move(source)), store_(std::move(store)) {}

FrameStream RetainingFrameSource::frames(uint32_t windowID) {
    FrameStream inner = source_->frames(windowID);
    auto [stream, continuation] = FrameStream::make(ScreenCaptureFrameSource::kBufferedFrames);
    struct Forwarding {
        std::mutex mutex;
        std::stop_source stop;
        std::thread thread;
    };
    auto forwarding = std::make_shared<Forwarding>();
    // Stopping the returned stream cancels the forwarder and waits for it, so the wrapped
    // capture has stopped by then (unless the forwarder itself ended the stream).
    continuation.onTermination([forwarding] {
        forwarding->stop.request_stop();
        std::lock_guard lock(forwarding->mutex);
        if (!forwarding->thread.joinable()) return;
        if (forwarding->thread.get_id() == std::this_thread::get_id())
            forwarding->thread.detach();
        else
            forwarding->thread.join();
    });
    std::lock_guard lock(forwarding->mutex);
    forwarding->thread = std::thread([inner = std::move(inner), continuation, store = store_,
                                      token = forwarding->stop.get_token()]() mutable {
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
    });
    return std::move(stream);
}

}  // namespace zintaro
