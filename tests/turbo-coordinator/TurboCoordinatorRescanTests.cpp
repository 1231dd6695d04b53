// Exact rescans of a batch: at their anchor before the batch completes, and what the run does
// when an anchor is never found.
#include <gtest/gtest.h>

#include "CoordinatorRunChecks.hpp"
#include "ScriptedTurboWorld.hpp"

namespace zintaro {
namespace {

using namespace scripted;

TEST(TurboCoordinatorRescan, APendingPlanIsRescannedAtItsAnchorBeforeTheBatchCompletes) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store);
    run.ports->plansToOffer = {gapPlan(CategoryPath("Fruit", ""))};
    run.run();
    EXPECT_EQ(run.ports->completedRescans, 1);
    EXPECT_EQ(run.ports->failedRescans, 0);
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(store->mutex);
    const auto rescanFrames = std::count_if(store->frames.begin(), store->frames.end(),
                                            [](const auto& f) { return f.second.planTaskID.has_value(); });
    EXPECT_EQ(rescanFrames, 3);
}

TEST(TurboCoordinatorRescan, AnAnchorThatIsNeverFoundHandsTheRunToTheOperator) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store);
    run.ports->plansToOffer = {gapPlan(CategoryPath("Fruit", ""))};
    run.ports->anchorNeverFound = true;
    try {
        run.run();
        ADD_FAILURE() << "the run completed";
    } catch (const TurboCollectionError& error) {
        EXPECT_EQ(error.kind(), TurboCollectionError::Case::incompleteCategory);
    }
    EXPECT_EQ(run.ports->failedRescans, 1);
    EXPECT_EQ(run.coordinator->stage(), TurboStage::waitingForUser);
    EXPECT_TRUE(run.coordinator->flags().waitingForHuman);
    EXPECT_FALSE(run.coordinator->flags().runActive);
}

// A search that misses its anchor (the phone showing its steps late on a busy machine) is made
// once more from the start; only a second miss hands the run to the operator.
TEST(TurboCoordinatorRescan, AnAnchorMissedOnceIsSearchedAgainBeforeTheRunIsHandedOver) {
    struct Case {
        const char* name;
        int missedSearches;
        bool completes;
        bool ringShutMeanwhile = false;  // frames older than the ring's age limit when searched again
    };
    for (const Case c : {Case{"missed once", 1, true}, Case{"missed twice", 2, false},
                         Case{"missed once, the ring shut by its age limit meanwhile", 1, true, true}}) {
        SCOPED_TRACE(c.name);
        auto store = storeWith(threeCategories());
        ScriptedRun run(store);
        run.ports->plansToOffer = {gapPlan(CategoryPath("Fruit", ""))};
        run.ports->anchorNeverFound = true;
        int searches = 0;
        run.ports->hook = [&](const std::string& point, const Uuid&) {
            if (point != "beginRescan" || ++searches <= c.missedSearches) return;
            run.ports->anchorNeverFound = false;
            if (!c.ringShutMeanwhile) return;
            // One frame left from before the confirmation, which took longer than the ring's 2 s:
            // the next frame shuts the ring, and the search must reopen it for the frames it
            // makes the phone show.
            while (run.ring->popOldest()) {
            }
            run.phone.source->emit(1);
            {
                std::lock_guard lock(store->mutex);
                store->clock += 3.0;
            }
            run.phone.source->emit(1);
        };
        if (c.completes) {
            run.run();
            expectEveryCardCommittedOnce(*store);
        } else {
            EXPECT_THROW(run.run(), TurboCollectionError);
            EXPECT_EQ(run.coordinator->stage(), TurboStage::waitingForUser);
        }
        EXPECT_EQ(searches, 2);
        EXPECT_EQ(run.ports->completedRescans, c.completes ? 1 : 0);
        EXPECT_EQ(run.ports->failedRescans, c.completes ? 0 : 1);
    }
}

// The bottom card of the second screen is cut there and whole on the third, and the assembler
// seals nothing before the proven end: the requirement made of its cut view during the scan is
// no card left open then, and no rescan is queued for it.
TEST(TurboCoordinatorRescan, ACardSealedAtTheProvenEndLeavesNoRescanForItsCutView) {
    auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/1}});
    ScriptedRun run(store, /*sealAfter=*/100);
    run.run();
    expectEveryCardCommittedOnce(*store);
    EXPECT_TRUE(run.ports->enqueuedTasks.empty());
    EXPECT_EQ(run.coordinator->overlapRequirementCount(), 0u);
}

// A card kept from a frame analysed before the batch's section was known, lying under the next
// section's heading, is never seen whole again in this batch: at the proven end it is left to
// that section's batch, not queued as a rescan that could never find it.
TEST(TurboCoordinatorRescan, AtTheProvenEndACardPastTheSectionsEndIsNoRescan) {
    struct Case {
        const char* name;
        std::optional<double> sectionEnd;
        size_t rescans;
    };
    for (const Case c : {Case{"section end unknown", std::nullopt, 1}, Case{"the card lies past it", 0.0, 0},
                         Case{"the card lies above it", 1e9, 1}}) {
        SCOPED_TRACE(c.name);
        auto store = storeWith({{"Fruit", 3, 2, /*cutScreen=*/2}});
        ScriptedRun run(store);
        run.ports->sectionEndAnswer = c.sectionEnd;
        run.run();
        EXPECT_EQ(run.ports->enqueuedTasks.size(), c.rescans);
        std::lock_guard lock(store->mutex);
        EXPECT_EQ(static_cast<int>(store->collectionProducts.size()),
                  store->expectedCardCount() - (c.rescans == 0 ? 1 : 0));
        for (const auto& batch : store->batches) EXPECT_EQ(batch.batch.state, TurboBatchState::completed);
    }
}

// The operator's banner only says the run waits, so the run's log must name the cause.
TEST(TurboCoordinatorRescan, ARunLeftWaitingForTheOperatorLogsTheErrorThatStoppedIt) {
    struct Row {
        const char* name;
        bool anchorNeverFound;
        std::optional<std::string> confirmationFailure;
        std::optional<std::pair<std::string, std::string>> logged;  // kind, detail
    };
    const std::vector<Row> rows = {
        {"anchor never found", true, std::nullopt, std::pair<std::string, std::string>{"TurboCollectionError", "incompleteCategory"}},
        {"category not confirmed", false, "the category chip was not found",
         std::pair<std::string, std::string>{"runtime_error", "the category chip was not found"}},
        {"completed run", false, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto store = storeWith(threeCategories());
        ScriptedRun run(store);
        run.ports->plansToOffer = {gapPlan(CategoryPath("Fruit", ""))};
        run.ports->anchorNeverFound = row.anchorNeverFound;
        run.ports->categoryConfirmationFailure = row.confirmationFailure;
        try {
            run.run();
        } catch (const std::exception&) {
        }
        const auto logged = eventsNamed(run, "turbo_waiting_for_user");
        if (!row.logged) {
            EXPECT_TRUE(logged.empty());
            continue;
        }
        EXPECT_EQ(run.coordinator->stage(), TurboStage::waitingForUser);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].details.at("error_kind"), row.logged->first);
        EXPECT_EQ(logged[0].details.at("error"), row.logged->second);
        if (row.confirmationFailure) EXPECT_EQ(logged[0].details.at("reported_as"), "incompleteCategory");
    }
}

// A category that cannot complete reaches the operator only as "incompleteCategory": the run's
// log says which category and what was left open.
TEST(TurboCoordinatorRescan, ACategoryLeftIncompleteLogsWhatWasOpen) {
    struct Row {
        const char* name;
        std::function<void(TurboCompletionSnapshot&)> open;
        std::map<std::string, std::string> logged;
    };
    const std::vector<Row> rows = {
        {"a coverage gap no rescan closed", [](TurboCompletionSnapshot& s) { s.coverageGapCount = 1; },
         {{"coverage_gaps", "1"}, {"pending_rescans", "0"}, {"uncommitted_cards", "0"}}},
        {"a rescan still pending", [](TurboCompletionSnapshot& s) { s.pendingRescanCount = 2; },
         {{"coverage_gaps", "0"}, {"pending_rescans", "2"}}},
        {"a card left uncommitted", [](TurboCompletionSnapshot& s) { s.uncommittedProductCount = 1; },
         {{"coverage_gaps", "0"}, {"pending_rescans", "0"}, {"uncommitted_cards", "1"}, {"pending_frames", "0"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto store = storeWith(threeCategories());
        ScriptedRun run(store);
        run.ports->leaveOpen = [&](const CategoryPath& category, TurboCompletionSnapshot& snapshot) {
            if (category.primary == "Drinks") row.open(snapshot);
        };
        try {
            run.run();
            ADD_FAILURE() << "the run completed";
        } catch (const TurboCollectionError& error) {
            EXPECT_EQ(error.kind(), TurboCollectionError::Case::incompleteCategory);
        }
        const auto logged = eventsNamed(run, "turbo_category_incomplete");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].details.at("category"), "Drinks");
        for (const auto& [key, value] : row.logged) EXPECT_EQ(logged[0].details.at(key), value) << key;
    }
}

// The next category not selected after a completed one stops the run the same way; the log
// says after which category.
TEST(TurboCoordinatorRescan, ANextCategoryNotSelectedLogsAfterWhichCategory) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store);
    run.ports->pauseAfter = "Drinks";
    try {
        run.run();
        ADD_FAILURE() << "the run completed";
    } catch (const TurboCollectionError& error) {
        EXPECT_EQ(error.kind(), TurboCollectionError::Case::incompleteCategory);
    }
    const auto logged = eventsNamed(run, "turbo_category_advance_paused");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].details.at("after"), "Drinks");
}

}  // namespace
}  // namespace zintaro
