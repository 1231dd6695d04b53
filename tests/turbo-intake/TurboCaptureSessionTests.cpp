#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/CaptureService.hpp"
#include "turbo/intake/TurboCaptureService.hpp"

using namespace zintaro;

namespace {

// A driver whose start can be held open, and whose handlers the test calls as the capture
// thread would.
class FakeDriver final : public TurboCaptureDriving {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool holdStart = false;
    bool startEntered = false;
    std::exception_ptr startError;
    int starts = 0, stops = 0;
    FrameHandler frameHandler;
    StopHandler stopHandler;

    void start(FrameHandler f, StopHandler s) override {
        std::unique_lock lock(mutex);
        ++starts;
        startEntered = true;
        frameHandler = std::move(f);
        stopHandler = std::move(s);
        changed.notify_all();
        changed.wait(lock, [&] { return !holdStart; });
        if (startError) std::rethrow_exception(startError);
    }
    void stop() override {
        std::lock_guard lock(mutex);
        ++stops;
        changed.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        holdStart = false;
        changed.notify_all();
    }
    void waitUntilStartEntered() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return startEntered; }));
    }
    bool deliver(int64_t sequence) {
        TurboCapturedFrame frame;
        frame.sequence = sequence;
        return frameHandler(frame);
    }
    int stopCount() {
        std::lock_guard lock(mutex);
        return stops;
    }
};

struct Harness {
    std::vector<std::shared_ptr<FakeDriver>> drivers;
    std::vector<std::shared_ptr<FakeDriver>> prepared;
    std::atomic<int> lifecycleErrors{0};
    std::atomic<int> delivered{0};
    TurboScreenCaptureFrameSource source{[this](std::exception_ptr) { ++lifecycleErrors; },
                                         [this](uint32_t) -> std::shared_ptr<TurboCaptureDriving> {
                                             auto d = prepared.empty() ? std::make_shared<FakeDriver>() : prepared.front();
                                             if (!prepared.empty()) prepared.erase(prepared.begin());
                                             drivers.push_back(d);
                                             return d;
                                         }};
    TurboFrameCallback callback() {
        return [this](const TurboCapturedFrame&) {
            ++delivered;
            return false;
        };
    }
};

}  // namespace

TEST(TurboCaptureSession, AStopDuringStartWinsAndStopsTheStreamTwice) {
    Harness h;
    auto driver = std::make_shared<FakeDriver>();
    driver->holdStart = true;
    h.prepared.push_back(driver);
    std::thread starting([&] { EXPECT_NO_THROW(h.source.start(7, h.callback())); });
    driver->waitUntilStartEntered();
    h.source.stop();
    EXPECT_EQ(driver->stopCount(), 1);
    driver->release();
    starting.join();
    EXPECT_EQ(driver->stopCount(), 2);  // once when asked, once after its start finished
    EXPECT_TRUE(driver->deliver(0));    // a frame of a stopped generation: neither delivered nor refused
    EXPECT_EQ(h.delivered, 0);
}

TEST(TurboCaptureSession, ANewStartStopsTheOlderStreamFirst) {
    Harness h;
    h.source.start(7, h.callback());
    auto first = h.drivers.at(0);
    EXPECT_FALSE(first->deliver(0));  // taken to the callback, which refuses it
    EXPECT_EQ(h.delivered, 1);
    h.source.start(7, h.callback());
    auto second = h.drivers.at(1);
    EXPECT_EQ(first->stopCount(), 1);
    EXPECT_EQ(second->stopCount(), 0);
    EXPECT_TRUE(first->deliver(1));  // still in flight from the old stream
    EXPECT_EQ(h.delivered, 1);
    EXPECT_FALSE(second->deliver(0));
    EXPECT_EQ(h.delivered, 2);
    h.source.stop();
    EXPECT_EQ(second->stopCount(), 1);
}

TEST(TurboCaptureSession, AFailedStartLeavesTheSourceIdle) {
    Harness h;
    auto failing = std::make_shared<FakeDriver>();
    failing->startError = std::make_exception_ptr(ScreenCaptureFrameSourceError::screenRecordingPermissionRequired());
    h.prepared.push_back(failing);
    EXPECT_THROW(h.source.start(7, h.callback()), ScreenCaptureFrameSourceError);
    EXPECT_EQ(failing->stopCount(), 1);
    EXPECT_TRUE(failing->deliver(0));
    h.source.start(7, h.callback());
    EXPECT_FALSE(h.drivers.at(1)->deliver(0));
    EXPECT_EQ(h.delivered, 1);
}

TEST(TurboCaptureSession, UnexpectedStopsOfOldGenerationsAreIgnored) {
    Harness h;
    h.source.start(7, h.callback());
    auto first = h.drivers.at(0);
    h.source.start(7, h.callback());
    auto second = h.drivers.at(1);
    first->stopHandler(std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(7)));
    EXPECT_EQ(h.lifecycleErrors, 0);
    EXPECT_EQ(second->stopCount(), 0);
    second->stopHandler(std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(7)));
    EXPECT_EQ(h.lifecycleErrors, 1);
    EXPECT_EQ(second->stopCount(), 1);
    EXPECT_TRUE(second->deliver(5));
    second->stopHandler(std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(7)));
    EXPECT_EQ(h.lifecycleErrors, 1);
}
