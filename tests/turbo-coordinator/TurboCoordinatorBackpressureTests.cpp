// Every wait of the capture loop is lifted by something that goes on while it waits: a list
// longer than the pending threshold, a recogniser that falls behind, a writer queue that
// fills, a mirror that shows loading screens (the ring's own latch is driven by the
// stationary gathering's tests). And a mirror whose frames are never fit to keep does not
// hold the scan open for ever.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CoordinatorRunChecks.hpp"

namespace zintaro {
namespace {

using namespace scripted;

bool logged(ScriptedRun& run, const std::string& name) {
    std::lock_guard lock(run.eventsMutex);
    return std::any_of(run.events.begin(), run.events.end(), [&](const auto& e) { return e.message == name; });
}

// Frames of the first batch that are analysed and still held (leased) for their cards.
int heldAnalysedFrames(DurableStore& store) {
    std::lock_guard lock(store.mutex);
    int held = 0;
    for (const auto& [id, frame] : store.frames)
        if (frame.record.batchID == store.batches.front().batch.id && frame.record.state == TurboFrameState::processing &&
            store.placements.count(id))
            ++held;
    return held;
}

bool allFramesAnalysed(DurableStore& store) {
    std::lock_guard lock(store.mutex);
    return std::all_of(store.frames.begin(), store.frames.end(),
                       [&](const auto& entry) { return store.placements.count(entry.first) > 0; });
}

struct BackpressureCase {
    const char* name;
    int screens;
    // Sets the backpressure up; returns what shows it was on once the run has ended.
    std::function<std::function<bool()>(ScriptedRun&)> arrange;
};

TEST(TurboCoordinatorBackpressure, EachBackpressureIsLiftedAndTheListIsCollectedWhole) {
    const std::vector<BackpressureCase> cases{
        {"a list whose analysed frames outnumber the pending threshold", 150,
         [](ScriptedRun& run) -> std::function<bool()> {
             auto most = std::make_shared<std::atomic<int>>(0);
             // No reading kept ahead: the frames stay held for their cards until the end.
             run.ports->refusesToKeep = [](const Uuid&) { return true; };
             run.ports->hook = [&run, most](const std::string& point, const Uuid&) {
                 if (point == "leasePendingFrame") *most = std::max(most->load(), heldAnalysedFrames(*run.store));
             };
             return [most] { return *most >= 120; };
         }},
        {"a recogniser that falls 120 frames behind", 150,
         [](ScriptedRun& run) -> std::function<bool()> {
             auto seen = std::make_shared<std::atomic<bool>>(false);
             auto first = std::make_shared<std::atomic<bool>>(true);
             run.ports->hook = [&run, seen, first](const std::string& point, const Uuid&) {
                 if (point != "analyzeFrame" || !first->exchange(false)) return;
                 *seen = eventually([&] { return run.coordinator->flags().pendingBackpressured; }, 4);
             };
             return [seen] { return seen->load(); };
         }},
        {"a writer queue that stays full after the last analysis", 6,
         [](ScriptedRun& run) -> std::function<bool()> {
             auto full = std::make_shared<std::atomic<bool>>(false);
             run.ports->writerDepth = [full] { return full->load() ? int64_t{8} : int64_t{0}; };
             auto drained = std::make_shared<std::promise<bool>>();
             auto scans = std::make_shared<std::atomic<int>>(0);
             run.ports->hook = [&run, full, drained, scans](const std::string& point, const Uuid&) {
                 if (point != "scanStatus" || ++*scans != 2) return;
                 *full = true;
                 // Drained only once the loop waits on it with every stored frame analysed,
                 // so no analysis is left to wake it.
                 std::thread([&run, full, drained] {
                     const bool on = eventually([&] { return run.coordinator->flags().writerBackpressured; });
                     eventually([&] {
                         return run.coordinator->flags().activeFrameAnalysisCount == 0 && allFramesAnalysed(*run.store);
                     });
                     const int polls = run.ports->backpressureSnapshots;
                     eventually([&] { return run.ports->backpressureSnapshots >= polls + 3; }, 2);
                     *full = false;
                     drained->set_value(on);
                 }).detach();
             };
             return [drained] {
                 auto done = drained->get_future();
                 return done.wait_for(std::chrono::seconds(15)) == std::future_status::ready && done.get();
             };
         }},
        {"loading screens in the middle of the list", 8,
         [](ScriptedRun& run) -> std::function<bool()> {
             run.ports->loadingScreens = {{0, 2}, {0, 3}, {0, 4}};
             return [] { return true; };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = storeWith({{"Fruit", c.screens, 1}, {"Drinks", 2, 2}});
        ScriptedRun run(store);
        run.ports->framesDuringSelection = 1;  // the capture goes on while frames are selected
        const auto wasOn = c.arrange(run);
        EXPECT_EQ(runOutcome(run, 20), std::nullopt);
        EXPECT_TRUE(wasOn());
        expectEveryCardCommittedOnce(*store);
        EXPECT_FALSE(run.ports->orderWaitTimedOut);
    }
}

// Frames keep coming but the processor refuses each one (a dark, loading or blurred mirror):
// the scan neither scrolls nor stores, and ends at its deadline instead of running on.
TEST(TurboCoordinatorBackpressure, FramesNeverFitToKeepEndTheScanAtItsDeadline) {
    auto store = storeWith({{"Fruit", 6, 1}});
    auto clock = std::make_shared<ManualClock>();
    ScriptedRun run(store, 1, {}, clock);
    std::atomic<int> refused{0};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus") run.ports->selectNothing = true;
        if (point == "selectFrame" && run.ports->selectNothing) ++refused;
    };
    auto outcome = std::async(std::launch::async, [&] { return runOutcome(run, 20); });
    ASSERT_TRUE(eventually([&] { return refused > 20; }));
    clock->advance(29);
    const int before = refused;
    ASSERT_TRUE(eventually([&] { return refused > before + 20; }));
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "ended before its deadline";
    clock->advance(2);
    EXPECT_EQ(outcome.get(), TurboCollectionError::Case::incompleteCategory);
    EXPECT_TRUE(logged(run, "turbo_no_selectable_frame"));
}

}  // namespace
}  // namespace zintaro
