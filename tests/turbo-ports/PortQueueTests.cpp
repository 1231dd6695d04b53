#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PortFakes.hpp"
#include "support/Task.hpp"
#include "turbo/ports/TurboProductionPortQueues.hpp"

namespace zintaro {
namespace {

using namespace porttest;
using namespace std::chrono_literals;

TEST(TurboBoundedWriterQueue, HoldsAtMostTwelveDistinctFramesUntilTheyFinish) {
    TurboBoundedWriterQueue queue;
    for (int n = 1; n <= 12; ++n) EXPECT_TRUE(queue.begin(frameID(n))) << n;
    EXPECT_FALSE(queue.begin(frameID(13)));
    EXPECT_EQ(queue.depth(), 12u);
    queue.finish(frameID(4));
    EXPECT_FALSE(queue.begin(frameID(5)));  // already held
    EXPECT_TRUE(queue.begin(frameID(13)));
    queue.finish(frameID(99));  // not held: nothing
    EXPECT_EQ(queue.depth(), 12u);
}

// Runs `body` on its own task and reports when it has passed the gate.
struct Worker {
    std::atomic<bool> passed{false};
    std::atomic<bool> cancelled{false};
    Task task;
    Worker(TurboAnalysisOrderGate& gate, int n) {
        task = Task([this, &gate, n] {
            try {
                gate.waitForTurn(kBatch, frameID(n), n);
                passed = true;
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
    }
};

TEST(TurboAnalysisOrderGate, TheNextFrameWaitsUntilTheOneBeforeIsPersistedNotJustAnalysed) {
    TurboAnalysisOrderGate gate;
    gate.enter(kBatch, frameID(7), 7);
    gate.enter(kBatch, frameID(8), 8);
    gate.waitForTurn(kBatch, frameID(7), 7);  // lowest: goes at once
    Worker eight(gate, 8);
    gate.markAnalysed(kBatch, frameID(7));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(eight.passed);  // 7's placement is not stored yet
    gate.leave(kBatch, frameID(7));  // persisted
    eight.task.join();
    EXPECT_TRUE(eight.passed);

    // An analysis that ran cannot run again; an unknown lease is refused.
    gate.markAnalysed(kBatch, frameID(8));
    EXPECT_THROW(gate.waitForTurn(kBatch, frameID(8), 8), TurboCollectionError);
    EXPECT_THROW(gate.waitForTurn(kBatch, frameID(9), 9), TurboCollectionError);
}

TEST(TurboAnalysisOrderGate, ACancelledWaiterLeavesTheGateSoLaterFramesAreNotBlocked) {
    TurboAnalysisOrderGate gate;
    gate.enter(kBatch, frameID(1), 1);
    gate.enter(kBatch, frameID(2), 2);
    gate.enter(kBatch, frameID(3), 3);
    Worker two(gate, 2), three(gate, 3);
    std::this_thread::sleep_for(30ms);
    two.task.cancel();
    two.task.join();
    EXPECT_TRUE(two.cancelled);
    EXPECT_FALSE(three.passed);
    gate.leave(kBatch, frameID(1));  // the first failed
    three.task.join();
    EXPECT_TRUE(three.passed);
    EXPECT_EQ(gate.count(kBatch), 1u);
}

}  // namespace
}  // namespace zintaro
