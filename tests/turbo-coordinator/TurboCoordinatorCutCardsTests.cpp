// Cards cut by the viewport.
#include <gtest/gtest.h>

#include "CoordinatorRunChecks.hpp"
#include "ScriptedTurboWorld.hpp"

namespace zintaro {
namespace {

using namespace scripted;

struct DetailRow {
    const char* event;
    const char* key;
    std::string value;
};

void expectDetails(ScriptedRun& run, const std::vector<DetailRow>& rows) {
    for (const auto& row : rows) {
        const auto events = eventsNamed(run, row.event);
        ASSERT_EQ(events.size(), 1u) << row.event;
        const auto found = events[0].details.find(row.key);
        ASSERT_NE(found, events[0].details.end()) << row.event << " has no " << row.key;
        EXPECT_EQ(found->second, row.value) << row.event << " " << row.key;
    }
}

// The bottom card of the second screen is cut there and whole at the top of the third.
TEST(TurboCoordinatorCutCards, ACutCardIsPendingUntilAFrameShowsItWhole) {
    auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/1}});
    ScriptedRun run(store);
    // Frames are analysed in capture order but their cards are ingested as each analysis
    // ends: the frame showing the card whole waits until the cut one has been recorded.
    run.ports->hook = [&](const std::string& point, const Uuid& id) {
        if (point != "analyzeFrame") return;
        bool third;
        {
            std::lock_guard lock(store->mutex);
            third = store->frames.at(id).screen == 2;
        }
        if (third) eventually([&] { return run.coordinator->overlapRequirementCount() > 0; });
    };
    run.run();
    expectEveryCardCommittedOnce(*store);
    EXPECT_TRUE(run.ports->enqueuedTasks.empty());
    EXPECT_EQ(run.coordinator->overlapRequirementCount(), 0u);
    Uuid cutFrame, wholeFrame;
    {
        std::lock_guard lock(store->mutex);
        for (const auto& [id, frame] : store->frames) {
            if (frame.screen == 1) cutFrame = id;
            if (frame.screen == 2 && (wholeFrame.isNil() || frame.record.sequence < store->frames.at(wholeFrame).record.sequence))
                wholeFrame = id;
        }
    }
    const std::string hash = std::to_string(cardHash(0, 1, 1));
    expectDetails(run, {{"turbo_partial_card_overlap_pending", "structural_hash", hash},
                        {"turbo_partial_card_overlap_pending", "interval_start_y", "150.0"},
                        {"turbo_partial_card_overlap_pending", "interval_end_y", "200.0"},
                        {"turbo_partial_card_overlap_pending", "frame_id", cutFrame.uppercaseString()},
                        {"turbo_partial_card_overlap_pending", "observed_frame_ids", cutFrame.uppercaseString()},
                        {"turbo_partial_card_overlap_pending", "observed_frame_count", "1"},
                        {"turbo_partial_card_overlap_pending", "scan_watermark_y", "200.0"},
                        {"turbo_partial_card_overlap_pending", "rescan_requirement_count", "1"},
                        {"turbo_partial_card_overlap_pending", "source", "overlap_pending"},
                        {"turbo_partial_card_overlap_resolved", "structural_hash", hash},
                        {"turbo_partial_card_overlap_resolved", "frame_id", wholeFrame.uppercaseString()},
                        {"turbo_partial_card_overlap_resolved", "observed_frame_ids", cutFrame.uppercaseString()},
                        {"turbo_partial_card_overlap_resolved", "scan_watermark_y", "300.0"},
                        {"turbo_partial_card_overlap_resolved", "rescan_requirement_count", "0"},
                        {"turbo_partial_card_overlap_resolved", "source", "overlap_resolved"},
                        {"turbo_partial_card_overlap_resolved", "batch_id", store->batches[0].batch.id.uppercaseString()}});
}

// The last card of the list is cut on every frame of the scan: the proven end hands it to
// an incomplete-card rescan, whose frames at rest show it whole; it is committed once and
// the batch completes.
TEST(TurboCoordinatorCutCards, ACardCutAtTheListsEndIsCompletedByAnIncompleteCardRescan) {
    auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    run.ports->searchFramesBeforeAnchor = 0;
    run.run();
    expectEveryCardCommittedOnce(*store);
    ASSERT_EQ(run.ports->enqueuedTasks.size(), 1u);
    const auto task = run.ports->enqueuedTasks[0];
    EXPECT_EQ(task.structuralHash, cardHash(0, 2, 1));
    EXPECT_EQ(task.interval, (TurboLogicalInterval{250, 300}));
    ASSERT_EQ(run.ports->resolutions.size(), 1u);
    const auto& resolution = run.ports->resolutions[0];
    EXPECT_EQ(resolution.planID, task.id);
    EXPECT_EQ(resolution.sealedCardIDs, (std::vector<Uuid>{cardIdentity(task.batchID, *task.structuralHash)}));
    EXPECT_EQ(resolution.completeProofFrameIDs.size(), 3u);
    EXPECT_EQ(run.ports->completedRescans, 1);
    EXPECT_EQ(run.coordinator->overlapRequirementCount(), 0u);
    std::string proofFrames;
    for (const auto& id : resolution.completeProofFrameIDs) proofFrames += (proofFrames.empty() ? "" : ",") + id.uppercaseString();
    const std::string observed = joinedIDs(sortedUnique(task.observedFrameIDs));
    expectDetails(run, {{"turbo_exact_rescan_enqueued", "task_id", task.id.uppercaseString()},
                        {"turbo_exact_rescan_enqueued", "structural_hash", std::to_string(*task.structuralHash)},
                        {"turbo_exact_rescan_enqueued", "interval_start_y", "250.0"},
                        {"turbo_exact_rescan_enqueued", "interval_end_y", "300.0"},
                        {"turbo_exact_rescan_enqueued", "observed_frame_ids", observed},
                        {"turbo_exact_rescan_enqueued", "proof_frame_count", "0"},
                        {"turbo_exact_rescan_enqueued", "rescan_requirement_count", "0"},
                        {"turbo_exact_rescan_enqueued", "incomplete_task_count", "1"},
                        {"turbo_exact_rescan_enqueued", "source", "confirmed_end"},
                        {"turbo_exact_rescan_completed", "task_id", task.id.uppercaseString()},
                        {"turbo_exact_rescan_completed", "proof_frame_ids", proofFrames},
                        {"turbo_exact_rescan_completed", "proof_frame_count", "3"},
                        {"turbo_exact_rescan_completed", "sealed_card_count", "0"},
                        {"turbo_exact_rescan_completed", "incomplete_task_count", "1"},
                        {"turbo_exact_rescan_completed", "source", "dedicated_validation"}});
    // The completion names the newest rescan frame analysed for the plan.
    const auto completed = eventsNamed(run, "turbo_exact_rescan_completed");
    ASSERT_EQ(completed.size(), 1u);
    std::lock_guard lock(store->mutex);
    int64_t newest = -1;
    for (const auto& id : resolution.completeProofFrameIDs) newest = std::max(newest, store->frames.at(id).record.sequence);
    EXPECT_EQ(completed[0].details.at("sequence"), std::to_string(newest));
}

// A finalisation pass asks the assembler which frames open cards still read, then finalises
// the stored analyses it does not name. A rescan frame analysed on the other worker between
// the two (ingested into the cut card, its analysis stored) is missing from that answer: the
// pass must leave it, or the card's own commit finds its frame gone.
TEST(TurboCoordinatorCutCards, AFrameAnalysedDuringAFinalisationPassIsLeftToALaterPass) {
    auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    run.ports->searchFramesBeforeAnchor = 0;
    std::atomic<bool> rescanning{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> heldAt;  // ingests seen by the pass held back
    bool laterFrameStored = false;
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "beginRescan") rescanning = true;
    };
    run.assembler->afterUnresolved = [&](int ingests) {
        if (!rescanning) return;
        std::unique_lock lock(mutex);
        if (!heldAt) {
            heldAt = ingests;
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return laterFrameStored; });
            return;
        }
        // A later pass runs only after its own frame's analysis is stored.
        if (ingests > *heldAt) {
            laterFrameStored = true;
            changed.notify_all();
        }
    };
    run.run();
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(laterFrameStored) << "no rescan frame was analysed while the first pass was held";
    }
    expectEveryCardCommittedOnce(*store);
    EXPECT_EQ(run.ports->completedRescans, 1);
}

// Two cards cut at the list's end: each has its rescan, one after the other. The first
// completes while the second card, still waiting for its own rescan, is unresolved.
TEST(TurboCoordinatorCutCards, TwoCardsCutAtTheListsEndAreCompletedByTheirRescansInTurn) {
    auto store = storeWith({{"Fruit", 3, 3, /*cutScreen=*/2, /*cutCards=*/2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    run.ports->searchFramesBeforeAnchor = 0;
    run.run();
    expectEveryCardCommittedOnce(*store);
    EXPECT_EQ(run.ports->enqueuedTasks.size(), 2u);
    EXPECT_EQ(run.ports->completedRescans, 2);
    EXPECT_EQ(run.ports->failedRescans, 0);
    EXPECT_TRUE(eventsNamed(run, "turbo_exact_rescan_check_failed").empty());
}

// Killed once the proven end has handed the cut card to its rescan, before the rescan ran:
// the resumed run replays the batch, binds the stored task to the cut card again and
// completes it; no card is committed twice.
TEST(TurboCoordinatorCutCards, AnIncompleteCardRescanInterruptedBeforeItRanIsResumed) {
    auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    {
        ScriptedRun first(store);
        first.ports->hook = [](const std::string& point, const Uuid&) {
            if (point == "beginRescan") throw Killed();
        };
        EXPECT_THROW(first.run(), Killed);
        ASSERT_EQ(first.ports->enqueuedTasks.size(), 1u);
    }
    store->killed = false;
    ScriptedRun second(store);
    second.ports->searchFramesBeforeAnchor = 0;
    second.run();
    EXPECT_EQ(second.ports->completedRescans, 1);
    EXPECT_EQ(second.ports->resolutions.size(), 1u);
    EXPECT_TRUE(second.ports->enqueuedTasks.empty()) << "the stored task is resumed, not enqueued again";
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(store->incompleteTasks.empty());
}

// Resumes a run that ended during its card rescans: the stored task left is resumed, not
// enqueued again, and completes with every card committed once. Returns how many rescan frames
// were set aside.
int resumeCompletingTheRescanLeft(const std::shared_ptr<DurableStore>& store) {
    store->killed = false;
    ScriptedRun second(store);
    second.ports->searchFramesBeforeAnchor = 0;
    second.run();
    EXPECT_EQ(second.ports->completedRescans, 1);
    EXPECT_EQ(second.ports->failedRescans, 0);
    EXPECT_TRUE(second.ports->enqueuedTasks.empty()) << "the stored task is resumed, not enqueued again";
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(store->incompleteTasks.empty());
    int setAside = 0;
    for (const auto& [id, frame] : store->frames)
        if (frame.planTaskID && frame.record.state == TurboFrameState::ambiguous) ++setAside;
    return setAside;
}

// Two cards cut at the list's end, killed once the first rescan has completed and before the
// second began. The first rescan's frames had not been finalised yet (that waits for the last
// rescan) and lost their analyses with the process: the resumed run lets them go once their
// card is processed, completes the second rescan, and the batch completes.
TEST(TurboCoordinatorCutCards, TheFramesOfARescanCompletedBeforeAKillDoNotHoldTheBatchBack) {
    auto store = storeWith({{"Fruit", 3, 3, /*cutScreen=*/2, /*cutCards=*/2}, {"Drinks", 2, 1}});
    {
        ScriptedRun first(store);
        first.ports->searchFramesBeforeAnchor = 0;
        auto begun = std::make_shared<std::atomic<int>>(0);
        first.ports->hook = [begun](const std::string& point, const Uuid&) {
            if (point == "beginRescan" && ++*begun == 2) throw Killed();
        };
        EXPECT_THROW(first.run(), Killed);
        ASSERT_EQ(first.ports->completedRescans, 1);
    }
    EXPECT_EQ(resumeCompletingTheRescanLeft(store), 3) << "the first rescan's three frames";
}

// A card rescan left with stored frames and no stored proof (killed after its first proof
// frame was stored, or its proof refused because the list had not stood still) stopped every
// later start of the run. The resumed run sets those frames aside, the rescan gathers a new
// proof, and the run completes with every card committed once.
TEST(TurboCoordinatorCutCards, ARescanLeftWithFramesAndNoProofStartsOverWhenTheRunResumes) {
    struct Case {
        const char* name;
        bool killed;          // else the proof is refused
        int framesSetAside;   // of the first attempt
    };
    for (const auto& c : {Case{"killed after its first proof frame", true, 1}, Case{"its proof refused", false, 3}}) {
        SCOPED_TRACE(c.name);
        auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/2}, {"Drinks", 2, 1}});
        {
            ScriptedRun first(store);
            first.ports->searchFramesBeforeAnchor = 0;
            if (c.killed) {
                first.ports->hook = [](const std::string& point, const Uuid&) {
                    if (point == "appendRescanFrame") throw Killed();
                };
                EXPECT_THROW(first.run(), Killed);
            } else {
                first.ports->refuseRescanProofs = 1;
                EXPECT_THROW(first.run(), TurboRescanExecutionError);
                EXPECT_EQ(first.ports->failedRescans, 1);
            }
            ASSERT_EQ(first.ports->enqueuedTasks.size(), 1u);
        }
        EXPECT_EQ(resumeCompletingTheRescanLeft(store), c.framesSetAside);
    }
}

}  // namespace
}  // namespace zintaro
