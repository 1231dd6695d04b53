#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/Clock.hpp"
#include "support/Task.hpp"

using namespace zintaro;

TEST(Task, CancellationReachesRunningCodeAndEndsSleep) {
    std::atomic<bool> sawCancellation{false};
    Task task([&] {
        try {
            Task::sleep(30);
        } catch (const CancellationError&) {
            sawCancellation = true;
        }
    });
    auto start = std::chrono::steady_clock::now();
    task.cancel();
    task.join();
    EXPECT_TRUE(sawCancellation);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Task, ExceptionStaysInsideTheTask) {
    Task task([] { throw std::runtime_error("boom"); });
    task.join();
    ASSERT_TRUE(task.error());
    EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
}

TEST(TaskGroup, CancellingTheParentCancelsEveryChild) {
    std::atomic<int> cancelled{0};
    Task parent([&] {
        TaskGroup group;
        for (int i = 0; i < 3; ++i)
            group.spawn([&] {
                try {
                    Task::sleep(30);
                } catch (const CancellationError&) {
                    ++cancelled;
                }
            });
        group.joinAll();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    parent.cancel();
    parent.join();
    EXPECT_EQ(cancelled.load(), 3);
}

TEST(TaskGroup, FirstErrorIgnoresCancelledChildren) {
    TaskGroup group(std::stop_token{});
    group.spawn([] { throw CancellationError(); });
    group.spawn([] { throw std::logic_error("first real error"); });
    group.joinAll();
    ASSERT_TRUE(group.firstError());
    EXPECT_THROW(std::rethrow_exception(group.firstError()), std::logic_error);
}

TEST(RaceWithTimeout, WorkThatFinishesFirstWins) {
    int value = raceWithTimeout<int>(5.0, [] { return 42; }, []() -> int { throw std::runtime_error("timeout"); });
    EXPECT_EQ(value, 42);
}

TEST(RaceWithTimeout, SlowWorkIsAbandonedAtTheLimitWithoutBeingWaitedFor) {
    // The abandoned work outlives this test's frame: it shares its flags, and the test waits
    // for it to end so that it cannot run on into the next test.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(raceWithTimeout<int>(
                     0.1,
                     [release, finished] {
                         // Ignores cancellation on purpose, like a native call that cannot be interrupted.
                         while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         *finished = true;
                         return 1;
                     },
                     []() -> int { throw std::runtime_error("timeout"); }),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    *release = true;
    while (!*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(RaceWithTimeout, WorkErrorsPassThrough) {
    EXPECT_THROW(raceWithTimeout<int>(
                     5.0, []() -> int { throw std::invalid_argument("bad"); }, []() -> int { return 0; }),
                 std::invalid_argument);
}

TEST(ManualClock, SleepersWakeOnlyWhenVirtualTimePassesTheirDeadline) {
    auto clock = std::make_shared<ManualClock>();
    std::atomic<bool> woke{false};
    Task sleeper([&] {
        clock->sleep(10);
        woke = true;
    });
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(9.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(woke);
    clock->advance(0.5);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(CaptureTime, RoundedTimesConvertBetweenEpochsExactly) {
    for (double t : {1'800'000'000.123456789, 978'307'200.0, 1'765'000'000.999999}) {
        double rounded = roundCaptureTime(t);
        double reference = rounded - kReferenceDateOffset;
        EXPECT_EQ(reference + kReferenceDateOffset, rounded);
        EXPECT_LE(std::abs(rounded - t), 1.0 / 2097152.0 + 1e-9);
    }
}
