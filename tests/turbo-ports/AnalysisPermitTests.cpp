#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Task.hpp"
#include "turbo/ports/TurboCancellableAnalysisPermit.hpp"

namespace zintaro {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Starts a task that acquires, records the outcome and holds the permit until told.
Task waiterTask(TurboCancellableAnalysisPermit& permit, Recorder& recorder, const std::string& name) {
    return Task([&permit, &recorder, name] {
        try {
            permit.acquire();
            recorder.add(name + " holds");
        } catch (const CancellationError&) {
            recorder.add(name + " cancelled");
        }
    });
}

TEST(TurboCancellableAnalysisPermit, HandsThePermitToWaitersInArrivalOrderAndFreesItAfterTheLast) {
    TurboCancellableAnalysisPermit permit;
    Recorder recorder;
    permit.acquire();  // the first caller holds at once
    Task second = waiterTask(permit, recorder, "second");
    ASSERT_TRUE(eventually([&] { return permit.waiterCount() == 1; }));
    Task third = waiterTask(permit, recorder, "third");
    ASSERT_TRUE(eventually([&] { return permit.waiterCount() == 2; }));
    EXPECT_TRUE(recorder.snapshot().empty());

    permit.release();
    second.join();
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"second holds"}));
    EXPECT_TRUE(permit.isBusy());
    permit.release();
    third.join();
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"second holds", "third holds"}));
    permit.release();
    EXPECT_FALSE(permit.isBusy());
    permit.acquire();  // free again: taken at once
    EXPECT_TRUE(permit.isBusy());
}

TEST(TurboCancellableAnalysisPermit, CancellingAQueuedWaiterResumesOnlyItAndTheNextReleaseGoesOn) {
    TurboCancellableAnalysisPermit permit;
    Recorder recorder;
    permit.acquire();
    Task second = waiterTask(permit, recorder, "second");
    ASSERT_TRUE(eventually([&] { return permit.waiterCount() == 1; }));
    Task third = waiterTask(permit, recorder, "third");
    ASSERT_TRUE(eventually([&] { return permit.waiterCount() == 2; }));

    second.cancel();
    second.join();
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"second cancelled"}));
    EXPECT_EQ(permit.waiterCount(), 1u);
    permit.release();
    third.join();
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"second cancelled", "third holds"}));
    EXPECT_TRUE(permit.isBusy());
}

TEST(TurboCancellableAnalysisPermit, AnAlreadyCancelledTaskGetsNothingEvenFromAFreePermit) {
    TurboCancellableAnalysisPermit permit;
    std::stop_source source;
    source.request_stop();
    bool cancelled = false;
    Task::withStopToken(source.get_token(), [&] {
        try {
            permit.acquire();
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(permit.isBusy());
}

}  // namespace
}  // namespace zintaro
