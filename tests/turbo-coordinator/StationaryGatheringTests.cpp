#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "CoordinatorRunChecks.hpp"

namespace zintaro {
namespace {

using namespace scripted;

// The gathering's 30 s deadline is fixed when it starts: a pause that outlasts it ends the
// gathering as soon as the run is resumed, before another frame is taken.
TEST(TurboStationaryGathering, APauseOutlastingTheDeadlineEndsItOnResumeWithoutAnotherFrame) {
    auto store = storeWith({{"Fruit", 2, 1}});
    auto clock = std::make_shared<ManualClock>();
    ScriptedRun run(store, 1, {}, clock);
    std::mutex mutex;
    std::condition_variable changed;
    int selections = 0;
    bool paused = false;
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point != "selectFrame") return;
        std::unique_lock lock(mutex);
        if (++selections > 1) return;
        changed.notify_all();
        changed.wait(lock, [&] { return paused; });  // the first frame is selected once the run is paused
    };
    auto outcome = std::async(std::launch::async, [&] { return runOutcome(run, 20); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return selections == 1; }));
    }
    run.coordinator->pause();
    {
        std::lock_guard lock(mutex);
        paused = true;
        changed.notify_all();
    }
    clock->advance(40);
    run.coordinator->resume();
    EXPECT_EQ(outcome.get(), TurboCollectionError::Case::insufficientStationaryEvidence);
    std::lock_guard lock(mutex);
    EXPECT_EQ(selections, 1);
}

// The end is proven by three frames of the list at rest: a frame still moving among the
// newest ones gives way, and the gathering goes on until three show one screen.
TEST(TurboStationaryGathering, TheEndProofWaitsForThreeFramesOfOneScreen) {
    auto store = storeWith({{"Fruit", 3, 2}});
    ScriptedRun run(store);
    run.ports->settlesAfterTheEnd = true;
    EXPECT_EQ(runOutcome(run, 20), std::nullopt);
    std::lock_guard lock(store->mutex);
    std::map<int64_t, int> screenBySequence;
    for (const auto& [id, frame] : store->frames) screenBySequence[frame.record.sequence] = frame.screen;
    ASSERT_GE(screenBySequence.size(), 3u);
    auto last = screenBySequence.rbegin();
    for (int k = 0; k < 3; ++k, ++last) EXPECT_EQ(last->second, 2) << "sequence " << last->first;
}

// While the end proof waits for the analyses, the capture may stall past the ring's age limit
// and the ring then refuses frames until it is drained. The capture loop that releases it does
// not run during the gathering, so the gathering must release the drained ring itself and go
// on with the frames the capture keeps bringing, not wait out its deadline.
TEST(TurboStationaryGathering, TheEndProofTakesFramesAgainOnceARefusingRingIsDrained) {
    auto store = storeWith({{"Fruit", 2, 1}});
    auto clock = std::make_shared<ManualClock>();
    ScriptedRun run(store, 1, {}, clock);
    std::atomic<bool> stalled{false};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point != "scanStatus" || !run.phone.atBottom() || stalled.exchange(true)) return;
        run.phone.source->emit(1);
        {
            std::lock_guard lock(store->mutex);
            store->clock += 3;  // beyond the ring's 2 s age limit
        }
        run.phone.source->emit(1);
        run.ports->framesDuringSelection = 1;  // the capture goes on while frames are selected
    };
    EXPECT_EQ(runOutcome(run, 10), std::nullopt);
    EXPECT_TRUE(stalled);
    std::lock_guard lock(store->mutex);
    int stillFrames = 0;
    for (const auto& [id, frame] : store->frames) stillFrames += frame.screen == 1;
    EXPECT_GE(stillFrames, 3);
}

// A ring that refused frames when the capture loop last looked is released by the end proof's
// gathering and by the next batch's capture start. The next batch must then see a ring taking
// frames again and scroll on normally, not keep the list held to recovery probes.
TEST(TurboStationaryGathering, ARingReleasedByTheEndProofHoldsNoStepOfTheNextBatch) {
    auto store = storeWith({{"Fruit", 2, 1}, {"Drinks", 3, 1}});
    auto clock = std::make_shared<ManualClock>();
    ScriptedRun run(store, 1, {}, clock);
    std::mutex mutex;
    int bottomSelections = 0;
    int nextBatchStatuses = 0, nextBatchHeld = 0;
    run.ports->hook = [&](const std::string& point, const Uuid& id) {
        if (point != "selectFrame" && point != "scanStatus") return;  // others hold the store's lock
        std::pair<int, int> screen;
        {
            std::lock_guard lock(store->mutex);
            const auto found = store->capturedScreens.find(id);
            if (found == store->capturedScreens.end()) return;
            screen = found->second;
        }
        std::lock_guard lock(mutex);
        if (point == "scanStatus" && screen.first == 1) {
            ++nextBatchStatuses;
            nextBatchHeld += run.coordinator->flags().ringBackpressured;
        }
        if (point != "selectFrame" || screen != std::pair{0, 1}) return;
        if (++bottomSelections == 1) {
            // Two frames of the list's end wait in the ring, then the capture stalls past the
            // ring's 2 s age limit: it refuses frames when the loop looks next.
            run.phone.source->emit(2);
            {
                std::lock_guard storeLock(store->mutex);
                store->clock += 3;
            }
            run.phone.source->emit(1);
            run.ports->selectNothing = true;
        } else if (bottomSelections == 2) {
            run.ports->selectNothing = false;
            run.ports->framesDuringSelection = 1;  // the capture goes on while frames are selected
        }
    };
    EXPECT_EQ(runOutcome(run, 20), std::nullopt);
    std::lock_guard lock(mutex);
    EXPECT_GE(bottomSelections, 2);
    EXPECT_GT(nextBatchStatuses, 0);
    EXPECT_EQ(nextBatchHeld, 0) << "of " << nextBatchStatuses << " frames of the next batch";
}

// A batch loads its category proof from the store at most once while its list is scanned (for
// the cards sealed then, which are stored at once) and once more after its end proof has
// changed it; the other lookups are served from memory and counted as hits. Whether a batch
// seals a card before its end depends on how far the analysis lags the scroll, so the loads
// before the end are bounded, not counted.
TEST(TurboCategoryProofCache, EachBatchLoadsItsProofOnceBeforeAndOnceAfterItsEndAndServesTheRestFromMemory) {
    auto store = storeWith({{"Fruit", 3, 2}, {"Drinks", 2, 3}});
    ScriptedRun run(store, 2);
    EXPECT_EQ(runOutcome(run, 30), std::nullopt);
    const auto diagnostics = run.metrics->diagnostics();
    EXPECT_EQ(diagnostics.categoryCacheMissCount, run.ports->categoryProofLoads);
    std::lock_guard lock(store->mutex);
    ASSERT_EQ(store->batches.size(), 2u);
    for (const auto& batch : store->batches) {
        const auto loads = run.ports->categoryProofLoadsByBatch[batch.batch.id];
        EXPECT_GE(loads, 1) << store->categories[batch.categoryIndex].primary;
        EXPECT_LE(loads, 2) << store->categories[batch.categoryIndex].primary;
    }
    EXPECT_GT(diagnostics.categoryCacheHitCount, 0);
}

}  // namespace
}  // namespace zintaro
