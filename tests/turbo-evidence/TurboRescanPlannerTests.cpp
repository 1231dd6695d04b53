// The rescan queue: merging of nearby tasks, urgency, one plan at a time, blocking on a
// plan without anchors.
#include <gtest/gtest.h>

#include "TurboEvidenceFixtures.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

const CategoryPath kDrinks("饮料", "果汁");
const CategoryPath kDrinksTea("饮料", "茶");

TurboRescanTask task(int n, double start, double end, TurboRescanReason reason = TurboRescanReason::coverageGap,
                     std::vector<uint64_t> hashes = {1}, double createdAt = 100) {
    TurboRescanTask t;
    t.id = frameID(0x100 + n);
    t.batchID = kBatch;
    t.interval = {start, end};
    t.reason = reason;
    t.expectedAnchorHashes = std::move(hashes);
    t.createdAt = createdAt;
    return t;
}

TEST(TurboRescanPlannerTest, FreshPlannerHasNothing) {
    TurboRescanPlanner planner;
    EXPECT_EQ(planner.next(), std::nullopt);
    EXPECT_EQ(planner.blockedPlan(), std::nullopt);
}

TEST(TurboRescanPlannerTest, MergeDistance) {
    struct Case {
        const char* name;
        TurboLogicalInterval second;
        double height;
        bool merged;
    };
    for (const Case& c : {Case{"touching, no height", {200, 300}, 0, true},
                          Case{"gap equal to the height", {264, 300}, 64, false},
                          Case{"gap below the height", {263.5, 300}, 64, true},
                          Case{"overlap", {150, 180}, 0, true},
                          Case{"negative height is 0", {201, 300}, -5, false},
                          Case{"NaN height is 0", {201, 300}, std::nan(""), false}}) {
        TurboRescanPlanner planner;
        planner.enqueue(task(1, 100, 200), kDrinks, c.height);
        planner.enqueue(task(2, c.second.startY, c.second.endY), kDrinks, c.height);
        auto first = planner.next();
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(first->taskIDs.size(), c.merged ? 2u : 1u) << c.name;
    }
}

TEST(TurboRescanPlannerTest, OtherReasonOrCategoryNeverMerges) {
    // Nor do two incomplete cards, even touching: each is proven for its own interval.
    TurboRescanPlanner planner;
    planner.enqueue(task(1, 100, 200), kDrinks, 64);
    planner.enqueue(task(2, 150, 250, TurboRescanReason::registrationConflict), kDrinks, 64);
    planner.enqueue(task(3, 150, 250), kDrinksTea, 64);
    planner.enqueue(task(4, 659, 863, TurboRescanReason::incompleteCardEvidence), kDrinks, 64);
    planner.enqueue(task(5, 860, 1067, TurboRescanReason::incompleteCardEvidence), kDrinks, 64);
    for (int i = 0; i < 5; ++i) {
        auto plan = planner.next();
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->taskIDs.size(), 1u);
        planner.complete(plan->taskID);
    }
    EXPECT_EQ(planner.next(), std::nullopt);
}

TEST(TurboRescanPlannerTest, MergedEntryTakesTheEarliestCreatedTaskAsRepresentative) {
    TurboRescanPlanner planner;
    auto a = task(1, 100, 200, TurboRescanReason::coverageGap, {7, 9}, 5);  // created 10:00:05
    auto b = task(2, 240, 320, TurboRescanReason::coverageGap, {9, 11}, 0);
    planner.enqueue(a, kDrinks, 64);
    planner.enqueue(b, kDrinks, 64);
    // A later, less urgent task arrives first in the queue order of a tie.
    auto plan = planner.next();
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, TurboRescanPlan(b.id, std::vector<Uuid>{a.id, b.id}, kDrinks, TurboLogicalInterval{100, 320},
                                     {7, 9, 11}, 3));
}

TEST(TurboRescanPlannerTest, ANewTaskBridgingTwoEntriesMergesAllThree) {
    TurboRescanPlanner planner;
    planner.enqueue(task(1, 0, 100), kDrinks, 10);
    planner.enqueue(task(2, 300, 400), kDrinks, 10);
    planner.enqueue(task(3, 95, 305), kDrinks, 10);
    auto plan = planner.next();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->taskIDs, (std::vector<Uuid>{task(1, 0, 0).id, task(2, 0, 0).id, task(3, 0, 0).id}));
    EXPECT_EQ(plan->logicalInterval, (TurboLogicalInterval{0, 400}));
}

TEST(TurboRescanPlannerTest, UrgencyThenCreationThenArrival) {
    TurboRescanPlanner planner;
    planner.enqueue(task(1, 0, 10, TurboRescanReason::imagePlaceholder), kDrinks, 0);
    planner.enqueue(task(2, 1000, 1010, TurboRescanReason::coverageGap, {1}, 50), kDrinks, 0);
    planner.enqueue(task(3, 2000, 2010, TurboRescanReason::categoryConflict), kDrinks, 0);
    planner.enqueue(task(4, 3000, 3010, TurboRescanReason::coverageGap, {1}, 40), kDrinks, 0);
    planner.enqueue(task(5, 4000, 4010, TurboRescanReason::coverageGap, {1}, 40), kDrinks, 0);
    std::vector<Uuid> order;
    while (auto plan = planner.next()) {
        EXPECT_EQ(plan->minimumStationaryFrames, 3);
        EXPECT_NE(std::find(plan->taskIDs.begin(), plan->taskIDs.end(), plan->taskID), plan->taskIDs.end());
        // One plan at a time.
        EXPECT_EQ(planner.next(), std::nullopt);
        order.push_back(plan->taskID);
        planner.complete(plan->taskID);
    }
    EXPECT_EQ(order, (std::vector<Uuid>{task(3, 0, 0).id, task(4, 0, 0).id, task(5, 0, 0).id, task(2, 0, 0).id,
                                        task(1, 0, 0).id}));
}

TEST(TurboRescanPlannerTest, KnownTasksAreIgnoredUntilTheirPlanEnds) {
    TurboRescanPlanner planner;
    planner.enqueue(task(1, 0, 10), kDrinks, 0);
    planner.enqueue(task(1, 0, 10), kDrinks, 0);
    auto plan = planner.next();
    ASSERT_TRUE(plan);
    planner.enqueue(task(1, 0, 10), kDrinks, 0);  // active: still known
    planner.complete(plan->taskID);
    EXPECT_EQ(planner.next(), std::nullopt);
    planner.enqueue(task(1, 0, 10), kDrinks, 0);  // forgotten after completion: new work
    EXPECT_TRUE(planner.next());
}

TEST(TurboRescanPlannerTest, OnlyTheRepresentativeEndsAPlan) {
    TurboRescanPlanner planner;
    planner.enqueue(task(1, 0, 100, TurboRescanReason::coverageGap, {1}, 10), kDrinks, 0);
    planner.enqueue(task(2, 50, 150, TurboRescanReason::coverageGap, {1}, 20), kDrinks, 0);
    planner.enqueue(task(3, 5000, 5100), kDrinks, 0);
    auto plan = planner.next();
    ASSERT_TRUE(plan);
    planner.complete(task(2, 0, 0).id);
    EXPECT_EQ(planner.next(), std::nullopt);
    planner.fail(plan->taskID, TurboRescanError());
    EXPECT_TRUE(planner.next());
}

TEST(TurboRescanPlannerTest, APlanWithoutAnchorsBlocksTheQueue) {
    TurboRescanPlanner planner;
    auto blocked = task(1, 0, 100, TurboRescanReason::categoryConflict, {}, 10);
    planner.enqueue(blocked, kDrinks, 0);
    planner.enqueue(task(2, 5000, 5100, TurboRescanReason::imagePlaceholder), kDrinks, 0);
    EXPECT_THROW(planner.next(), TurboRescanError);
    ASSERT_TRUE(planner.blockedPlan());
    EXPECT_EQ(planner.blockedPlan()->taskID, blocked.id);
    EXPECT_THROW(planner.next(), TurboRescanError);
    planner.complete(blocked.id);
    EXPECT_EQ(planner.blockedPlan(), std::nullopt);
    auto plan = planner.next();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->taskID, task(2, 0, 0).id);
}

TEST(TurboRescanPlannerTest, ABlockedEntryThatAbsorbsAnEarlierTaskStaysQueuedWhenUnblocked) {
    TurboRescanPlanner planner;
    auto late = task(1, 0, 100, TurboRescanReason::coverageGap, {}, 50);
    planner.enqueue(late, kDrinks, 0);
    EXPECT_THROW(planner.next(), TurboRescanError);
    auto early = task(2, 90, 120, TurboRescanReason::coverageGap, {5}, 10);
    planner.enqueue(early, kDrinks, 0);
    planner.complete(late.id);
    EXPECT_EQ(planner.blockedPlan(), std::nullopt);
    auto plan = planner.next();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->taskID, early.id);
    EXPECT_EQ(plan->taskIDs, (std::vector<Uuid>{late.id, early.id}));
    EXPECT_EQ(plan->expectedAnchorHashes, std::vector<uint64_t>{5});
}

}  // namespace
