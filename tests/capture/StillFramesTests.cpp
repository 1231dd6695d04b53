#include <gtest/gtest.h>

#include <atomic>

#include "Waiting.hpp"
#include "composition/LatestCapturedFrameStore.hpp"
#include "composition/RetainingFrameSource.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"

using namespace zintaro;
using zintaro::testing::eventually;

namespace {

CapturedFrame frameAt(double capturedAt) {
    return CapturedFrame(Uuid::random(), BgraImage::filled(2, 2, 1, 2, 3), capturedAt, Rect{0, 0, 2, 2});
}

// A source whose streams the test feeds by hand; it notices when a stream ends.
class ScriptedSource final : public FrameSource {
public:
    std::mutex mutex;
    std::vector<FrameStream::Continuation> continuations;
    std::atomic<int> terminations{0};
    std::exception_ptr failWith;
    std::vector<CapturedFrame> initialFrames;
    bool endAtOnce = false;

    FrameStream frames(uint32_t) override {
        auto [stream, continuation] = FrameStream::make(3);
        continuation.onTermination([this] { ++terminations; });
        for (auto& f : initialFrames) continuation.yield(f);
        if (failWith) continuation.finish(failWith);
        if (endAtOnce) continuation.finish();
        std::lock_guard lock(mutex);
        continuations.push_back(continuation);
        return std::move(stream);
    }
    FrameStream::Continuation last() {
        std::lock_guard lock(mutex);
        return continuations.back();
    }
};

WindowDescriptor someWindow() {
    WindowDescriptor w;
    w.windowID = 42;
    return w;
}

ProductionCompositionError::Case caseOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ProductionCompositionError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no ProductionCompositionError";
    return ProductionCompositionError::Case::noCapturedFrame;
}

}  // namespace

TEST(ProductionCompositionError, CarriesTheUserFacingDescriptions) {
    using C = ProductionCompositionError::Case;
    EXPECT_STREQ(ProductionCompositionError(C::noCapturedFrame).what(), "未能获取 iPhone 镜像画面");
    EXPECT_STREQ(ProductionCompositionError(C::stillFrameTimedOut).what(), "iPhone 镜像画面长时间未更新");
    EXPECT_STREQ(ProductionCompositionError(C::freshFrameTimedOut).what(), "等待分类切换后的新画面超时");
    EXPECT_STREQ(ProductionCompositionError(C::freshFrameTimedOut).caseName(), "freshFrameTimedOut");
}

TEST(LatestCapturedFrameStore, AFrameCapturedAtTheGivenMomentIsNotFresh) {
    auto clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    LatestCapturedFrameStore store(clock);
    store.update(frameAt(500));
    const double start = clock->monotonicNow();
    EXPECT_EQ(caseOf([&] { store.waitForFrame(500, 3.0); }), ProductionCompositionError::Case::freshFrameTimedOut);
    EXPECT_NEAR(clock->monotonicNow() - start, 3.0, 1e-9);
    EXPECT_EQ(store.waitForFrame(499, 3.0).capturedAt, 500);
}

TEST(LatestCapturedFrameStore, AFrameStoredDuringTheWaitIsReturnedAtTheNextCheck) {
    auto clock = std::make_shared<ManualClock>();
    LatestCapturedFrameStore store(clock);
    store.update(frameAt(100));
    std::optional<CapturedFrame> got;
    Task waiter([&] { got = store.waitForFrame(100, 3.0); });
    ASSERT_TRUE(clock->waitForSleepers(1));  // the first check found nothing fresh
    const double before = clock->monotonicNow();
    store.update(frameAt(101));
    clock->advance(0.025);  // the next check
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->capturedAt, 101);
    EXPECT_LE(clock->monotonicNow() - before, 0.025);
}

TEST(LatestCapturedFrameStore, CancellationEndsTheWait) {
    auto clock = std::make_shared<ManualClock>();
    LatestCapturedFrameStore store(clock);
    std::atomic<bool> cancelled{false};
    Task waiter([&] {
        try {
            store.waitForFrame(0, 3.0);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    ASSERT_TRUE(clock->waitForSleepers(1));
    waiter.cancel();
    waiter.join();
    EXPECT_TRUE(cancelled);
}

TEST(RetainingFrameSource, StoresEachFrameBeforePassingItOnAndStopsTheInnerStream) {
    auto inner = std::make_shared<ScriptedSource>();
    auto store = std::make_shared<LatestCapturedFrameStore>();
    RetainingFrameSource source(inner, store);
    {
        auto stream = source.frames(42);
        ASSERT_TRUE(eventually([&] { return !inner->continuations.empty(); }));
        inner->last().yield(frameAt(1));
        auto first = stream.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(store->latest()->id, first->id);
        inner->last().yield(frameAt(2));
        EXPECT_EQ(stream.next()->capturedAt, 2);
    }  // the consumer stops, and with it the inner stream
    EXPECT_EQ(inner->terminations, 1);
    EXPECT_EQ(store->latest()->capturedAt, 2);
}

TEST(RetainingFrameSource, PassesTheInnerErrorOn) {
    auto inner = std::make_shared<ScriptedSource>();
    inner->failWith = std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(42));
    RetainingFrameSource source(inner, std::make_shared<LatestCapturedFrameStore>());
    auto stream = source.frames(42);
    EXPECT_THROW(stream.next(), ScreenCaptureFrameSourceError);
}

TEST(ScreenCaptureStillFrameCapturer, ReturnsTheFirstFrameAndEndsTheCapture) {
    auto source = std::make_shared<ScriptedSource>();
    source->initialFrames = {frameAt(7), frameAt(8)};
    ScreenCaptureStillFrameCapturer capturer(source, 8.0);
    EXPECT_EQ(capturer.capture(someWindow()).capturedAt, 7);
    EXPECT_EQ(source->terminations, 1);  // its capture has ended by the time it returns
}

TEST(ScreenCaptureStillFrameCapturer, EndsWithTheRightErrorForEachWayOfFailing) {
    {
        auto source = std::make_shared<ScriptedSource>();
        source->failWith = std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(42));
        ScreenCaptureStillFrameCapturer capturer(source, 8.0, std::make_shared<ManualClock>());  // time never moves
        try {
            capturer.capture(someWindow());
            FAIL();
        } catch (const ScreenCaptureFrameSourceError& error) {
            EXPECT_EQ(error, ScreenCaptureFrameSourceError::windowUnavailable(42));
        }
    }
    {
        auto source = std::make_shared<ScriptedSource>();
        source->endAtOnce = true;
        ScreenCaptureStillFrameCapturer capturer(source, 8.0, std::make_shared<ManualClock>());
        EXPECT_EQ(caseOf([&] { capturer.capture(someWindow()); }), ProductionCompositionError::Case::noCapturedFrame);
    }
    {
        auto source = std::make_shared<ScriptedSource>();  // delivers nothing
        auto clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
        ScreenCaptureStillFrameCapturer capturer(source, 8.0, clock);
        const double start = clock->monotonicNow();
        EXPECT_EQ(caseOf([&] { capturer.capture(someWindow()); }), ProductionCompositionError::Case::stillFrameTimedOut);
        EXPECT_NEAR(clock->monotonicNow() - start, 8.0, 1e-9);
        EXPECT_EQ(source->terminations, 1);  // the capture is stopped
    }
}

TEST(ScreenCaptureStillFrameCapturer, AnAlreadyCancelledCallerGetsTheCancellationAtOnce) {
    auto source = std::make_shared<ScriptedSource>();
    ScreenCaptureStillFrameCapturer capturer(source, 8.0, std::make_shared<ManualClock>());
    std::stop_source cancelled;
    cancelled.request_stop();
    bool sawCancellation = false;
    Task::withStopToken(cancelled.get_token(), [&] {
        try {
            capturer.capture(someWindow());
        } catch (const CancellationError&) {
            sawCancellation = true;
        }
    });
    EXPECT_TRUE(sawCancellation);
    ASSERT_TRUE(eventually([&] { return source->terminations == 1; }));
}

TEST(StillFrameCaptureRace, TheFirstResultWinsAndTasksAreCancelledOnce) {
    StillFrameCaptureRace race;
    std::stop_source a, b;
    std::atomic<int> stops{0};
    std::stop_callback countA(a.get_token(), [&] { ++stops; });
    std::stop_callback countB(b.get_token(), [&] { ++stops; });
    auto result = race.wait([&](StillFrameCaptureRace& r) {
        r.resolve({frameAt(1), nullptr});
        r.resolve({frameAt(2), nullptr});
        return std::vector<std::stop_source>{a, b};
    });
    EXPECT_EQ(result.frame->capturedAt, 1);
    EXPECT_EQ(stops, 2);
    // Resolved before waiting: the start callback is not called.
    StillFrameCaptureRace early;
    early.resolve({frameAt(3), nullptr});
    bool started = false;
    EXPECT_EQ(early.wait([&](StillFrameCaptureRace&) {
                       started = true;
                       return std::vector<std::stop_source>{};
                   }).frame->capturedAt,
              3);
    EXPECT_FALSE(started);
}
