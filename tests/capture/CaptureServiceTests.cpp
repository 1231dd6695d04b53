#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "Waiting.hpp"
#include "capture/CaptureService.hpp"

using namespace zintaro;
using zintaro::testing::eventually;

namespace {

CapturedFrame frameNumbered(int n) {
    return CapturedFrame(Uuid::random(), BgraImage::filled(4, 4, uint8_t(n), 0, 0), 1000.0 + n, Rect{0, 0, 4, 4});
}

// A driver whose start can be held open, and which counts its starts and stops.
class FakeDriver final : public CaptureStreamDriver {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool holdStart = false;
    bool releaseStart = false;
    bool startEntered = false;
    std::exception_ptr startError;
    std::exception_ptr stopError;
    std::atomic<int> starts{0}, stops{0};
    FrameHandler frameHandler;
    StopHandler stopHandler;

    void start(FrameHandler frames, StopHandler stopped) override {
        std::unique_lock lock(mutex);
        ++starts;
        startEntered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdStart || releaseStart; });
        if (startError) std::rethrow_exception(startError);
        frameHandler = std::move(frames);
        stopHandler = std::move(stopped);
    }
    void stop() override {
        ++stops;
        if (stopError) std::rethrow_exception(stopError);
    }
    void release() {
        std::lock_guard lock(mutex);
        releaseStart = true;
        changed.notify_all();
    }
    bool entered() {
        std::lock_guard lock(mutex);
        return startEntered;
    }
    bool started() {
        std::lock_guard lock(mutex);
        return static_cast<bool>(frameHandler);
    }
};

struct Fixture {
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    std::mutex errorsMutex;
    std::vector<std::exception_ptr> lifecycleErrors;
    ScreenCaptureFrameSource source{[this](std::exception_ptr e) {
                                        std::lock_guard lock(errorsMutex);
                                        lifecycleErrors.push_back(e);
                                    },
                                    [this](uint32_t) { return driver; }};
    size_t lifecycleErrorCount() {
        std::lock_guard lock(errorsMutex);
        return lifecycleErrors.size();
    }
};

}  // namespace

TEST(CapturedFrame, NormalisesScaleContentAndScreenRectangles) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double scale : {0.0, -2.0, inf, nan}) {
        CapturedFrame frame(Uuid::random(), BgraImage::filled(10, 20, 0, 0, 0), 0, Rect{}, std::nullopt, scale);
        EXPECT_EQ(frame.scaleFactor, 1.0) << scale;
    }
    const BgraImage image = BgraImage::filled(1000, 2000, 0, 0, 0);
    CapturedFrame whole(Uuid::random(), image, 0, Rect{}, std::nullopt, 2.0);
    EXPECT_EQ(whole.contentRect, (Rect{0, 0, 500, 1000}));
    CapturedFrame clipped(Uuid::random(), image, 0, Rect{}, Rect{-10, 0, 600, 900}, 2.0, Rect{0, 0, 0, 5});
    EXPECT_EQ(clipped.contentRect, (Rect{0, 0, 500, 900}));
    EXPECT_FALSE(clipped.screenRect.has_value());
}

TEST(CapturedFrame, ScreenPointMapsThroughTheContentRectangle) {
    CapturedFrame frame(Uuid::random(), BgraImage::filled(1000, 2000, 0, 0, 0), 0, Rect{}, Rect{0, 0, 500, 1000}, 2.0);
    EXPECT_EQ(frame.screenPoint({0.5, 0.5}, Rect{100, 50, 250, 500}), (Point{225, 300}));
}

TEST(FrameStream, KeepsOnlyTheNewestThreeUnreadFrames) {
    auto [stream, continuation] = FrameStream::make(3);
    for (int i = 1; i <= 5; ++i) continuation.yield(frameNumbered(i));
    continuation.finish();
    std::vector<double> times;
    while (auto frame = stream.next()) times.push_back(frame->capturedAt);
    EXPECT_EQ(times, (std::vector<double>{1003, 1004, 1005}));
}

TEST(ScreenCaptureFrameSource, DeliversFramesThenTheCaptureErrorAndStopsOnce) {
    Fixture f;
    auto stream = f.source.frames(7);
    ASSERT_TRUE(eventually([&] { return f.driver->started(); }));
    f.driver->frameHandler(frameNumbered(1));
    f.driver->stopHandler(std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(7)));
    EXPECT_EQ(stream.next()->capturedAt, 1001);
    try {
        stream.next();
        FAIL() << "the stream should end with the capture's error";
    } catch (const ScreenCaptureFrameSourceError& error) {
        EXPECT_EQ(error, ScreenCaptureFrameSourceError::windowUnavailable(7));
    }
    ASSERT_TRUE(eventually([&] { return f.driver->stops == 1; }));
    stream.cancel();
    EXPECT_EQ(f.driver->stops, 1);
}

TEST(ScreenCaptureFrameSource, AFailedStartEndsTheStreamWithItsErrorAndIsNeverStopped) {
    Fixture f;
    f.driver->startError = std::make_exception_ptr(ScreenCaptureFrameSourceError::invalidWindowFrame(3));
    auto stream = f.source.frames(3);
    EXPECT_THROW(stream.next(), ScreenCaptureFrameSourceError);
    stream.cancel();
    EXPECT_EQ(f.driver->starts, 1);
    EXPECT_EQ(f.driver->stops, 0);
}

TEST(ScreenCaptureFrameSource, CancellingWhileStartingStopsRightAfterTheStartAndOnlyOnce) {
    Fixture f;
    f.driver->holdStart = true;
    auto stream = f.source.frames(1);
    ASSERT_TRUE(eventually([&] { return f.driver->entered(); }));
    stream.cancel();
    stream.cancel();
    EXPECT_EQ(f.driver->stops, 0);  // not before the start has finished
    f.driver->release();
    ASSERT_TRUE(eventually([&] { return f.driver->stops == 1; }));
    EXPECT_EQ(f.driver->stops, 1);
}

// The capture of a stream cancelled while starting is stopped by the start's own thread:
// the source is gone only once that has happened, so no capture outlives it.
TEST(ScreenCaptureFrameSource, IsDestroyedOnlyOnceAStartUnderWayHasStoppedItsCapture) {
    auto driver = std::make_shared<FakeDriver>();
    driver->holdStart = true;
    auto source = std::make_unique<ScreenCaptureFrameSource>(nullptr, [&](uint32_t) { return driver; });
    auto stream = source->frames(1);
    ASSERT_TRUE(eventually([&] { return driver->entered(); }));
    stream.cancel();
    auto destroyed = std::async(std::launch::async, [&] { source.reset(); });
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    driver->release();
    destroyed.get();
    EXPECT_EQ(driver->stops, 1);
}

TEST(ScreenCaptureFrameSource, CancellingAStartedStreamTwiceStopsOnceAndReportsAStopErrorOnce) {
    Fixture f;
    f.driver->stopError = std::make_exception_ptr(std::runtime_error("stop failed"));
    {
        auto stream = f.source.frames(1);
        ASSERT_TRUE(eventually([&] { return f.driver->started(); }));
        stream.cancel();
        stream.cancel();
    }  // and destroyed
    ASSERT_TRUE(eventually([&] { return f.lifecycleErrorCount() == 1; }));
    EXPECT_EQ(f.driver->stops, 1);
}

TEST(ScreenCaptureFrameSource, AConsumerCancelledWhileReadingEndsTheCapture) {
    Fixture f;
    auto stream = f.source.frames(1);
    ASSERT_TRUE(eventually([&] { return f.driver->started(); }));
    std::optional<CapturedFrame> seen = frameNumbered(0);
    Task reader([&] { seen = stream.next(); });
    reader.cancel();
    reader.join();
    EXPECT_FALSE(seen.has_value());
    ASSERT_TRUE(eventually([&] { return f.driver->stops == 1; }));
}

TEST(ScreenCaptureFrameSourceError, MatchesByCaseAndWindow) {
    EXPECT_EQ(ScreenCaptureFrameSourceError::windowUnavailable(4), ScreenCaptureFrameSourceError::windowUnavailable(4));
    EXPECT_FALSE(ScreenCaptureFrameSourceError::windowUnavailable(4) == ScreenCaptureFrameSourceError::windowUnavailable(5));
    EXPECT_FALSE(ScreenCaptureFrameSourceError::windowUnavailable(4) == ScreenCaptureFrameSourceError::invalidWindowFrame(4));
    EXPECT_STREQ(ScreenCaptureFrameSourceError::screenRecordingPermissionRequired().caseName(),
                 "screenRecordingPermissionRequired");
}
