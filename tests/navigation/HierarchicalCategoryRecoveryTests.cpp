#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "WalkFixture.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = NavigationControllerError::Case;

TEST(ConfirmedCategoryRecovery, CasesOfRecovery) {
    const struct {
        const char* name;
        Primaries primaries;
        std::string confirmed;
        std::string expected;
        Strings log;
        bool pausedAfter;
    } cases[] = {
        {"secondary path clicks the selected primary before the chip",
         {{"A", {"a", "B"}}, {"C", {"c"}}},
         "A > B",
         "A > B",
         {"A", "A > B"},
         false},
        {"all-like secondary is found by the primary label",
         {{"X", {"x"}}, {"A", {"全部", "x"}}},
         "A > 全部",
         "A > x",
         {"A > x"},
         false},
        {"bare primary selects its first real chip", {{"D", {"全部", "预售", "S", "T"}}}, "D", "D > S", {"D > S"}, false},
        {"bare special primary needs no click", {{"A", {"a"}}, {"神价专区", {"x"}}}, "神价专区", "神价专区", {}, false},
        {"bare primary with no chips and an end", {{"D", {}}}, "D", "D", {}, false},
        {"bare primary with no chips and no end", {{"D", {}, false}}, "D", "automationPaused", {}, false},
        {"primary not on the rail", {{"A", {"a"}}}, "Q > q", "automationPaused", {}, false},
        {"chip not on the rail", {{"A", {"a"}}}, "A > z", "automationPaused", {"A"}, false},
    };
    for (const auto& c : cases) {
        Walk w(FakeStore(c.primaries), c.primaries[0].label, std::nullopt);
        w.store.show(CategoryPath::fromStorageLabel(c.confirmed).primary);  // the app shows the confirmed primary
        EXPECT_EQ(w.recover(c.confirmed), c.expected) << c.name;
        EXPECT_EQ(w.store.log, c.log) << c.name;
        EXPECT_EQ(w.navigation->isPausedAfterConfirmationFailure(), c.pausedAfter) << c.name;
    }
}

TEST(ConfirmedCategoryRecovery, SecondaryPathUpdatesTheWalk) {
    Walk w(FakeStore(Primaries{{"A", {"a1", "a2", "a3"}}, {"B", {"b1", "b2", "b3"}}}), "A", "a1");
    w.store.show("B", "b2");  // the list ran on and the app shows B's second chip
    EXPECT_EQ(w.recover("B > b2"), "B > b2");
    EXPECT_EQ(w.traversal->currentPrimary().label, "B");
    EXPECT_EQ(w.traversal->visitedLeafIdentities().count("b>b2"), 1u);
    const auto known = w.navigation->visitedCategoryIdentities();
    EXPECT_EQ(known.count("b"), 1u);
    EXPECT_EQ(known.count("b>b2"), 1u);
    // Clicking B showed its first chip again, so b1 (never collected) still comes, b2 does not.
    EXPECT_EQ(w.advance("B > b2"), "B > b1");
    EXPECT_EQ(w.advance("B > b1"), "B > b3");
}

// Resuming a run enters its open category on purpose: the chips before it were collected by
// the run's earlier categories, whereas a list that ran on past them did not collect them.
TEST(ConfirmedCategoryRecovery, AResumedCategoryPassesTheChipsBeforeIt) {
    struct Row {
        const char* name;
        bool resumed;
        Strings walk;
    };
    const std::vector<Row> rows = {
        {"resumed", true, {"B > b3", "complete"}},
        {"recovered", false, {"B > b1", "B > b3", "complete"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Walk w(FakeStore(Primaries{{"A", {"a1"}}, {"B", {"b1", "b2", "b3"}}}), "B", "b1");
        const ConfirmedCategory open{"b>b2", "B > b2"};
        const auto entered = row.resumed ? w.traversal->enterResumedCategory(open, kPID, w.permit())
                                         : w.traversal->recoverConfirmedCategory(open, kPID, w.permit());
        EXPECT_EQ(entered.label, "B > b2");
        EXPECT_EQ(w.walkFrom("B > b2"), row.walk);
    }
}

// A resumed run's app was started again and shows whichever primary it opens on; a bare primary
// the run resumes in is clicked on the rail, not taken as shown.
TEST(ConfirmedCategoryRecovery, AResumedBarePrimaryIsClickedWhicheverPrimaryTheAppShows) {
    struct Row {
        const char* name;
        std::string shown;  // the primary the app shows
        std::string resumed;
        std::string entered;
        Strings log;
    };
    const Primaries primaries{{"A", {"a1", "a2"}}, {"D", {}}, {"E", {"全部", "e1"}}, {"神价专区", {"x"}}};
    const std::vector<Row> rows = {
        {"another primary shown", "A", "D", "D", {"D"}},
        {"the same primary shown", "D", "D", "D", {"D"}},
        {"a primary with chips", "A", "E", "E > e1", {"E", "E > e1"}},
        {"a special primary", "A", "神价专区", "神价专区", {"神价专区"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Walk w(FakeStore(primaries), row.shown, std::nullopt);
        const auto entered =
            w.traversal->enterResumedCategory({CategoryTraversalPolicy::normalized(row.resumed), row.resumed}, kPID, w.permit());
        EXPECT_EQ(entered.label, row.entered);
        EXPECT_EQ(w.store.log, row.log);
        EXPECT_EQ(w.store.shownPrimary, CategoryPath::fromStorageLabel(row.entered).primary);
        EXPECT_EQ(w.traversal->currentPrimary().label, CategoryPath::fromStorageLabel(row.entered).primary);
    }
}

TEST(ConfirmedCategoryRecovery, PrimaryFoundOnlyAfterOneRailReading) {
    FakeStore store(Primaries{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}});
    store.primariesVisible = 2;
    Walk w(std::move(store), "A", "a");
    w.store.primaryOffset = 1;  // the rail now shows B and C
    EXPECT_EQ(w.recover("C > c"), "C > c");
    EXPECT_EQ(w.store.primaryReadings, 1);
    EXPECT_EQ(w.traversal->primarySnapshot().targets.front().label, "B");

    w.store.primaries.push_back({"Z", {"z"}});
    EXPECT_EQ(w.recover("Y > y"), "automationPaused");  // the fresh reading is kept
    EXPECT_EQ(w.store.primaryReadings, 2);
}

TEST(ConfirmedCategoryRecovery, ChipsMatchByLabelOnly) {
    FakeStore store(Primaries{{"A", {"B", "C"}}});
    store.chipIdentityOverrides = {{"B", "another-identity"}, {"C", "b"}};
    Walk w(std::move(store), "A", std::nullopt);
    EXPECT_EQ(w.recover("A > B"), "A > B");
    EXPECT_EQ(w.store.log, (Strings{"A", "A > B"}));
}

// Clicking the primary shows its chip row from the start again: a chip the walk had reached by
// moving the row on is cut at the row's edge or beyond it, and is found by moving the row on.
TEST(ConfirmedCategoryRecovery, ChipBeyondTheShownPartOfTheRowIsFoundByMovingTheRowOn) {
    const std::map<std::string, Strings> walkAfter = {
        {"零食 > 饼干糕点", {"零食 > 坚果炒货", "水果 > 莓果", "complete"}},  // cut at the row's edge
        {"零食 > 坚果炒货", {"水果 > 莓果", "complete"}},                   // beyond it
    };
    for (const bool scrollsLandLate : {false, true})
        for (const auto& [leaf, expectedWalk] : walkAfter) {
            SCOPED_TRACE(leaf + (scrollsLandLate ? ", scrolls land late" : ""));
            FakeStore store(Primaries{{"零食", {"全部", "膨化食品", "糖果巧克力", "饼干糕点", "坚果炒货"}, true, 4, true},
                                      {"水果", {"全部", "莓果"}}});
            store.chipScrollsLandLate = scrollsLandLate;
            Walk w(std::move(store), "零食", "糖果巧克力");
            // The walk reaches the leaf by moving the row on; a rescan then recovers it.
            for (std::string after = "零食 > 糖果巧克力"; after != leaf;) {
                const std::string next = w.advance(after);
                ASSERT_TRUE(next.rfind("零食 > ", 0) == 0) << next;
                after = next;
            }
            w.store.log.clear();
            EXPECT_EQ(w.recover(leaf), leaf);
            EXPECT_EQ(w.store.log, (Strings{"零食", leaf}));
            EXPECT_EQ(w.walkFrom(leaf), expectedWalk);
        }
}

TEST(ConfirmedCategoryRecovery, FailedConfirmationPausesNavigation) {
    FakeStore store(Primaries{{"A", {"a"}}, {"B", {"b"}}});
    store.failingConfirmations = {{"B > b", 1}};
    Walk w(std::move(store), "A", "a");
    EXPECT_EQ(w.recover("B > b"), "automationPaused");
    EXPECT_TRUE(w.navigation->isPausedAfterConfirmationFailure());
    EXPECT_EQ(w.traversal->currentPrimary().label, "B");
    EXPECT_EQ(errorOf([&] { w.navigation->scrollList(-10, {500, 500}, kPID, w.permit()); }), Case::automationPaused);
    // A stale permit changes nothing, the pause included.
    auto stale = w.permit();
    w.authorization->revoke();
    EXPECT_EQ(errorOf([&] { w.traversal->recoverConfirmedCategory({"b>b", "B > b"}, kPID, stale); }),
              Case::authorizationRevoked);
    EXPECT_TRUE(w.navigation->isPausedAfterConfirmationFailure());
    // A later recovery clears the pause.
    EXPECT_EQ(w.recover("B > b"), "B > b");
    EXPECT_FALSE(w.navigation->isPausedAfterConfirmationFailure());
}

TEST(ConfirmedCategoryRecovery, PermitRevokedDuringRecoveryStopsTheNextClick) {
    Walk w(FakeStore(Primaries{{"A", {"a"}}, {"B", {"b"}}}), "A", "a");
    auto permit = w.permit();
    auto storeActs = w.poster->afterPosting;
    w.poster->afterPosting = [&](const PostedEvent& e) {
        storeActs(e);
        w.authorization->revoke();
    };
    EXPECT_EQ(errorOf([&] { w.traversal->recoverConfirmedCategory({"b>b", "B > b"}, kPID, permit); }),
              Case::authorizationRevoked);
    EXPECT_EQ(w.poster->posted().size(), 1u);  // the primary's click only
}
