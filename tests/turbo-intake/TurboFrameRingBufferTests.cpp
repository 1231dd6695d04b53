#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/Task.hpp"
#include "turbo/intake/TurboFrameRingBuffer.hpp"

using namespace zintaro;

namespace {

TurboCapturedFrame frameAt(int64_t sequence, double capturedAt) {
    TurboCapturedFrame frame;
    frame.id = Uuid::random();
    frame.sequence = sequence;
    frame.capturedAt = capturedAt;
    return frame;
}

// Spins (in real time, bounded) until `condition` holds.
template <class F>
bool eventually(F condition, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace

TEST(TurboFrameRingBuffer, FullRingLatchesUntilDrainedToLowWater) {
    TurboFrameRingBuffer ring(60, 2.0);
    EXPECT_EQ(ring.lowWaterFrameCount(), 30);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(ring.append(frameAt(i, 100 + i * 0.01)));
    EXPECT_FALSE(ring.isBackpressured());
    EXPECT_FALSE(ring.append(frameAt(60, 100.6)));
    EXPECT_TRUE(ring.isBackpressured());
    for (int i = 0; i < 29; ++i) ASSERT_EQ(ring.popOldest()->sequence, i);
    EXPECT_EQ(ring.count(), 31);
    EXPECT_FALSE(ring.append(frameAt(61, 100.6)));  // still latched while there is room
    EXPECT_FALSE(ring.clearBackpressureIfBelowLowWater());
    ASSERT_EQ(ring.popOldest()->sequence, 29);
    EXPECT_TRUE(ring.clearBackpressureIfBelowLowWater());
    EXPECT_FALSE(ring.clearBackpressureIfBelowLowWater());
    EXPECT_TRUE(ring.append(frameAt(62, 100.7)));
    EXPECT_EQ(ring.count(), 31);
}

TEST(TurboFrameRingBuffer, AgeLimitAgainstTheOldestHeldFrame) {
    struct Case {
        double span;
        bool stored;
    };
    const Case cases[] = {{2.5, false}, {2.0, true}, {-1.0, true}, {std::nan(""), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.span);
        TurboFrameRingBuffer ring(60, 2.0);
        ASSERT_TRUE(ring.append(frameAt(0, 1000)));
        EXPECT_EQ(ring.append(frameAt(1, 1000 + c.span)), c.stored);
        EXPECT_EQ(ring.isBackpressured(), !c.stored);
        EXPECT_EQ(ring.count(), c.stored ? 2 : 1);
    }
    // An empty ring is never refused for age, whatever came before.
    TurboFrameRingBuffer ring(60, 2.0);
    ASSERT_TRUE(ring.append(frameAt(0, 1000)));
    ASSERT_TRUE(ring.popOldest());
    EXPECT_TRUE(ring.append(frameAt(1, 5000)));
}

TEST(TurboFrameRingBuffer, LatchedRingRefusesEvenWhenEmptyAndCapacityOneClearsOnlyWhenEmpty) {
    TurboFrameRingBuffer ring(1, 2.0);
    EXPECT_EQ(ring.lowWaterFrameCount(), 0);
    ASSERT_TRUE(ring.append(frameAt(0, 10)));
    EXPECT_FALSE(ring.append(frameAt(1, 10)));
    EXPECT_FALSE(ring.clearBackpressureIfBelowLowWater());
    ASSERT_TRUE(ring.popOldest());
    EXPECT_FALSE(ring.append(frameAt(2, 10)));
    EXPECT_TRUE(ring.clearBackpressureIfBelowLowWater());
    EXPECT_TRUE(ring.append(frameAt(3, 10)));
}

TEST(TurboFrameRingBuffer, PopsInOrderAcrossWrapAroundAndTrimsOldest) {
    TurboFrameRingBuffer ring(4, 2.0);
    EXPECT_FALSE(ring.popOldest());
    int64_t next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.append(frameAt(next++, 1)));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(ring.popOldest()->sequence, expected++);
    }
    EXPECT_FALSE(ring.popOldest());

    TurboFrameRingBuffer five(8, 2.0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(five.append(frameAt(i, 1)));
    EXPECT_EQ(five.trimToNewest(3), 2);
    EXPECT_EQ(five.trimToNewest(3), 0);
    EXPECT_EQ(five.trimToNewest(5), 0);
    for (int i = 2; i < 5; ++i) ASSERT_EQ(five.popOldest()->sequence, i);
    EXPECT_FALSE(five.popOldest());
}

TEST(TurboFrameRingBuffer, EveryStoredFrameSignalsThePulseOnce) {
    TurboFrameRingBuffer ring(2, 2.0);
    ASSERT_TRUE(ring.append(frameAt(0, 1)));
    ASSERT_TRUE(ring.append(frameAt(1, 1)));
    ASSERT_FALSE(ring.append(frameAt(2, 1)));
    EXPECT_EQ(ring.pulse().permitCount(), 2u);
}

// The capture loop's wait for its next frame.
TEST(TurboFrameRingBuffer, WaitForFrameEndsWithAHeldFrameNotWithLeftoverPermits) {
    TurboFrameRingBuffer ring(4, 2.0);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(ring.append(frameAt(0, 1)));
    ASSERT_TRUE(ring.append(frameAt(1, 1)));
    ring.popOldest();
    ring.popOldest();
    EXPECT_FALSE(ring.waitForFrame(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

    ASSERT_TRUE(ring.append(frameAt(2, 1)));
    EXPECT_TRUE(ring.waitForFrame(past));
    EXPECT_EQ(ring.count(), 1);

    ring.popOldest();
    Task producer([&] {
        eventually([&] { return ring.pulse().waiterCount() > 0; });
        ring.append(frameAt(3, 1));
    });
    EXPECT_TRUE(ring.waitForFrame(std::chrono::steady_clock::now() + std::chrono::minutes(10)));
    EXPECT_EQ(ring.count(), 1);
    producer.join();
}

TEST(TurboFrameRingBufferDeathTest, InvalidConstructionStopsTheProcess) {
    EXPECT_DEATH(TurboFrameRingBuffer(0, 2.0), "");
    EXPECT_DEATH(TurboFrameRingBuffer(1, -0.5), "");
    EXPECT_DEATH(TurboFrameRingBuffer(1, std::numeric_limits<double>::infinity()), "");
    EXPECT_DEATH(TurboFrameRingBuffer(1, std::nan("")), "");
    TurboFrameRingBuffer negativeZero(1, -0.0);
    EXPECT_TRUE(negativeZero.append(frameAt(0, 1)));
}

TEST(TurboAsyncPulse, PermitsPostedBeforeWaitingAreConsumedOneEach) {
    TurboAsyncPulse pulse;
    pulse.signal();
    pulse.signal();
    pulse.wait();
    pulse.wait();
    EXPECT_EQ(pulse.permitCount(), 0u);
    const auto future = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pulse.signal();
    EXPECT_TRUE(pulse.wait(future));  // at once, with a permit available
    pulse.signal();
    EXPECT_FALSE(pulse.wait(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_EQ(pulse.permitCount(), 1u);
}

TEST(TurboAsyncPulse, TimedWaitGivesUpAtTheDeadline) {
    TurboAsyncPulse pulse;
    EXPECT_FALSE(pulse.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_EQ(pulse.permitCount(), 0u);
    EXPECT_EQ(pulse.waiterCount(), 0);
}

TEST(TurboAsyncPulse, OneSignalWakesAllWaitersAndExactlyOneReturns) {
    std::atomic<int> registrations{0};
    TurboAsyncPulse pulse([&] { ++registrations; });
    std::atomic<int> returned{0};
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(std::make_unique<Task>([&] {
        pulse.wait();
        ++returned;
    }));
    ASSERT_TRUE(eventually([&] { return registrations == 3; }));
    pulse.signal();
    // The two losers register again.
    ASSERT_TRUE(eventually([&] { return registrations == 5 && pulse.waiterCount() == 2; }));
    EXPECT_EQ(returned, 1);
    EXPECT_EQ(pulse.permitCount(), 0u);
    pulse.signal();
    pulse.signal();
    ASSERT_TRUE(eventually([&] { return returned == 3; }));
    EXPECT_EQ(pulse.permitCount(), 0u);
}

TEST(TurboAsyncPulse, CancelledWaitThrowsAndConsumesNothing) {
    std::atomic<bool> registered{false};
    TurboAsyncPulse pulse([&] { registered = true; });
    Task waiting([&] { pulse.wait(); });
    ASSERT_TRUE(eventually([&] { return registered.load(); }));
    waiting.cancel();
    waiting.join();
    ASSERT_TRUE(waiting.error());
    EXPECT_THROW(std::rethrow_exception(waiting.error()), CancellationError);
    EXPECT_EQ(pulse.waiterCount(), 0);
    pulse.signal();
    EXPECT_EQ(pulse.permitCount(), 1u);

    // Already cancelled: throws before registering, even with a permit available.
    std::stop_source source;
    source.request_stop();
    Task::withStopToken(source.get_token(), [&] {
        EXPECT_THROW(pulse.wait(), CancellationError);
        EXPECT_THROW(pulse.wait(std::chrono::steady_clock::now() + std::chrono::seconds(5)), CancellationError);
    });
    EXPECT_EQ(pulse.permitCount(), 1u);
}

// Many producers and consumers: every permit is consumed exactly once, none is lost and no
// wait returns without one.
TEST(TurboAsyncPulse, NoLostOrSpuriousWakeUpsUnderContention) {
    TurboAsyncPulse pulse;
    constexpr int producers = 4, consumers = 4, perProducer = 5000;
    constexpr int total = producers * perProducer;
    std::atomic<int> consumed{0};
    std::vector<std::unique_ptr<Task>> consumerTasks;
    for (int i = 0; i < consumers; ++i) consumerTasks.push_back(std::make_unique<Task>([&, i] {
        for (;;) {
            if (i % 2 == 0) {
                pulse.wait();
            } else if (!pulse.wait(std::chrono::steady_clock::now() + std::chrono::microseconds(50))) {
                continue;
            }
            ++consumed;
        }
    }));
    std::vector<std::thread> producerThreads;
    for (int p = 0; p < producers; ++p) producerThreads.emplace_back([&] {
        for (int i = 0; i < perProducer; ++i) pulse.signal();
    });
    for (auto& t : producerThreads) t.join();
    ASSERT_TRUE(eventually([&] { return consumed.load() == total; }, 60));
    for (auto& t : consumerTasks) t->cancel();
    for (auto& t : consumerTasks) t->join();
    EXPECT_EQ(consumed.load(), total);
    EXPECT_EQ(pulse.permitCount(), 0u);
    EXPECT_EQ(pulse.waiterCount(), 0);
}

// The ring under a producer thread and several consumers: every stored frame arrives once,
// in order per consumer, and every refusal latched backpressure.
TEST(TurboFrameRingBuffer, ConcurrentProducerAndConsumersLoseNothing) {
    TurboFrameRingBuffer ring(16, 1e9);
    constexpr int frames = 20000;
    std::atomic<int> stored{0}, taken{0};
    std::atomic<bool> producing{true};
    std::vector<std::unique_ptr<Task>> consumers;
    std::vector<std::vector<int64_t>> seen(3);
    for (int c = 0; c < 3; ++c) consumers.push_back(std::make_unique<Task>([&, c] {
        for (;;) {
            if (auto frame = ring.popOldest()) {
                seen[c].push_back(frame->sequence);
                ++taken;
                continue;
            }
            ring.clearBackpressureIfBelowLowWater();
            if (!producing && ring.count() == 0) return;
            ring.pulse().wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        }
    }));
    std::thread producer([&] {
        for (int i = 0; i < frames; ++i) {
            if (ring.append(frameAt(i, 1))) ++stored;
        }
        producing = false;
        ring.pulse().signal();
    });
    producer.join();
    for (auto& t : consumers) t->join();
    EXPECT_EQ(taken.load(), stored.load());
    EXPECT_GT(stored.load(), 0);
    for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}
