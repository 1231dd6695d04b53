#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "Waiting.hpp"
#include "capture/BoundedAsyncQueue.hpp"
#include "support/Clock.hpp"
#include "support/Task.hpp"

using namespace zintaro;
using zintaro::testing::eventually;

namespace {

using Queue = BoundedAsyncQueue<int>;

// A sender on a task of its own; its answer is read once it has finished.
struct Sender {
    std::atomic<int> result{-1};
    Task task;
    Sender(Queue& queue, int value) : task([this, &queue, value] { result = queue.send(value) ? 1 : 0; }) {}
    bool finished() const { return task.isFinished(); }
};

struct Receiver {
    std::optional<int> value;
    std::atomic<bool> done{false};
    Task task;
    explicit Receiver(Queue& queue) : task([this, &queue] {
        value = queue.next();
        done = true;
    }) {}
};

std::vector<int> drainFinished(Queue& queue) {
    std::vector<int> values;
    while (auto v = queue.next()) values.push_back(*v);
    return values;
}

}  // namespace

TEST(BoundedAsyncQueue, FullQueueSuspendsTheSenderUntilAReceiverTakesAnElement) {
    Queue queue(3);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.send(i));
    EXPECT_TRUE(queue.isBackpressured());
    Sender fourth(queue, 4);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 1; }));
    EXPECT_FALSE(fourth.finished());

    EXPECT_EQ(queue.next(), 1);
    fourth.task.join();
    EXPECT_EQ(fourth.result, 1);
    EXPECT_EQ(queue.pendingSenderCount(), 0);
    EXPECT_EQ(queue.next(), 2);
    EXPECT_EQ(queue.next(), 3);
    EXPECT_EQ(queue.next(), 4);
}

TEST(BoundedAsyncQueue, WaitingReceiversAreServedOldestFirstWithoutBuffering) {
    Queue queue(3);
    Receiver first(queue);
    ASSERT_TRUE(eventually([&] { return queue.pendingReceiverCount() == 1; }));
    Receiver second(queue);
    ASSERT_TRUE(eventually([&] { return queue.pendingReceiverCount() == 2; }));

    EXPECT_TRUE(queue.send(10));
    first.task.join();
    EXPECT_EQ(first.value, 10);
    EXPECT_FALSE(queue.isBackpressured());
    EXPECT_TRUE(queue.send(20));
    second.task.join();
    EXPECT_EQ(second.value, 20);
    queue.finish();
    EXPECT_EQ(queue.next(), std::nullopt);  // nothing was buffered
}

TEST(BoundedAsyncQueue, FinishDropsWaitingSendersAndKeepsTheBuffer) {
    Queue queue(3);
    for (int i = 1; i <= 3; ++i) queue.send(i);
    Sender a(queue, 4);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 1; }));
    Sender b(queue, 5);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 2; }));

    queue.finish();
    a.task.join();
    b.task.join();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.result, 0);
    queue.finish();  // a second finish changes nothing
    EXPECT_FALSE(queue.send(6));
    EXPECT_EQ(drainFinished(queue), (std::vector<int>{1, 2, 3}));
}

TEST(BoundedAsyncQueue, FinishReleasesWaitingReceiversWithNothing) {
    Queue queue(2);
    Receiver a(queue), b(queue);
    ASSERT_TRUE(eventually([&] { return queue.pendingReceiverCount() == 2; }));
    queue.finish();
    a.task.join();
    b.task.join();
    EXPECT_EQ(a.value, std::nullopt);
    EXPECT_EQ(b.value, std::nullopt);
}

TEST(BoundedAsyncQueue, CancelledReceiverGetsNothingAndLeavesTheBufferAlone) {
    Queue queue(3);
    queue.send(1);
    std::optional<int> seen = 99;
    std::stop_source cancelled;
    cancelled.request_stop();
    Task::withStopToken(cancelled.get_token(), [&] { seen = queue.next(); });
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(queue.next(), 1);
}

TEST(BoundedAsyncQueue, CancellingASuspendedSenderKeepsTheOrderOfTheOthers) {
    Queue queue(1);
    queue.send(1);
    Sender cancelled(queue, 2);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 1; }));
    Sender behind(queue, 3);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 2; }));

    cancelled.task.cancel();
    cancelled.task.join();
    EXPECT_EQ(cancelled.result, 0);
    EXPECT_EQ(queue.pendingSenderCount(), 1);
    EXPECT_EQ(queue.next(), 1);
    behind.task.join();
    EXPECT_EQ(behind.result, 1);
    queue.finish();
    EXPECT_EQ(drainFinished(queue), (std::vector<int>{3}));
}

TEST(BoundedAsyncQueue, CancellingASuspendedReceiverLetsTheNextElementBeBuffered) {
    Queue queue(2);
    Receiver receiver(queue);
    ASSERT_TRUE(eventually([&] { return queue.pendingReceiverCount() == 1; }));
    receiver.task.cancel();
    receiver.task.join();
    EXPECT_EQ(receiver.value, std::nullopt);
    EXPECT_EQ(queue.pendingReceiverCount(), 0);
    EXPECT_TRUE(queue.send(7));
    EXPECT_EQ(queue.next(), 7);
}

TEST(BoundedAsyncQueue, DiscardEmptiesTheBufferAndReleasesSendersWithTrue) {
    Queue queue(3);
    for (int i = 1; i <= 3; ++i) queue.send(i);
    Sender a(queue, 4);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 1; }));
    Sender b(queue, 5);
    ASSERT_TRUE(eventually([&] { return queue.pendingSenderCount() == 2; }));

    queue.discardBufferedAndPending();
    a.task.join();
    b.task.join();
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(b.result, 1);
    EXPECT_FALSE(queue.isBackpressured());
    EXPECT_TRUE(queue.send(6));  // the queue goes on working
    queue.finish();
    EXPECT_EQ(drainFinished(queue), (std::vector<int>{6}));
}

TEST(BoundedAsyncQueue, DiscardAfterFinishKeepsTheBufferReadable) {
    Queue queue(3);
    queue.send(1);
    queue.send(2);
    queue.finish();
    queue.discardBufferedAndPending();
    EXPECT_EQ(drainFinished(queue), (std::vector<int>{1, 2}));
}

TEST(BoundedAsyncQueue, ManyProducersAndOneConsumerLoseNothing) {
    Queue queue(3);
    constexpr int kPerProducer = 500;
    std::vector<std::unique_ptr<Task>> producers;
    for (int p = 0; p < 4; ++p)
        producers.push_back(std::make_unique<Task>([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) queue.send(p * kPerProducer + i);
        }));
    std::vector<int> seen(4 * kPerProducer, 0);
    std::vector<int> lastOf(4, -1);
    bool ordered = true;
    for (int n = 0; n < 4 * kPerProducer; ++n) {
        auto v = queue.next();
        ASSERT_TRUE(v);
        ++seen[*v];
        const int producer = *v / kPerProducer;
        ordered = ordered && *v > lastOf[producer];
        lastOf[producer] = *v;
    }
    for (auto& p : producers) p->join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 4 * kPerProducer);
}

// The timed receive on virtual time: what ends the wait decides the answer, and a receiver
// that gave up is withdrawn so the next element is buffered instead of lost.
TEST(BoundedAsyncQueue, TimedReceiveEndsWithAnElementTheTimeOrTheQueue) {
    enum class End { element, time, finish, cancel };
    const struct {
        End end;
        std::optional<int> element;
        bool timedOut;
    } cases[] = {
        {End::element, 7, false},
        {End::time, std::nullopt, true},
        {End::finish, std::nullopt, false},
        {End::cancel, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        Queue queue(2);
        ManualClock clock;
        std::stop_source stop;
        Queue::TimedReceipt receipt;
        Task receiver([&] { Task::withStopToken(stop.get_token(), [&] { receipt = queue.next(clock, 8); }); });
        ASSERT_TRUE(clock.waitForSleepers(1));
        ASSERT_EQ(queue.pendingReceiverCount(), 1);
        clock.advance(7);  // not yet
        switch (c.end) {
            case End::element: queue.send(7); break;
            case End::time: clock.advance(1); break;
            case End::finish: queue.finish(); break;
            case End::cancel: stop.request_stop(); break;
        }
        receiver.join();
        EXPECT_EQ(receipt.element, c.element);
        EXPECT_EQ(receipt.timedOut, c.timedOut);
        EXPECT_EQ(queue.pendingReceiverCount(), 0);
        EXPECT_EQ(clock.sleepers(), 0);
        if (c.end == End::time) {
            EXPECT_TRUE(queue.send(8));
            EXPECT_EQ(queue.next(), 8);
        }
    }
}

TEST(BoundedAsyncQueue, TimedReceiveTakesABufferedElementWithoutWaiting) {
    Queue queue(2);
    ManualClock clock;
    queue.send(3);
    const auto receipt = queue.next(clock, 0);
    EXPECT_EQ(receipt.element, 3);
    EXPECT_FALSE(receipt.timedOut);
    EXPECT_TRUE(queue.next(clock, 0).timedOut);
    SystemClock system;  // real time
    EXPECT_TRUE(queue.next(system, 0.01).timedOut);
    EXPECT_EQ(queue.pendingReceiverCount(), 0);
}

TEST(BoundedAsyncQueueDeathTest, ZeroCapacityIsRejected) {
    EXPECT_DEATH({ Queue queue(0); }, "");
}
