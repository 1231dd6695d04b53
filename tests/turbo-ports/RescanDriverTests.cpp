#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "PortFakes.hpp"
#include "turbo/ports/TurboProductionRescanDriver.hpp"

namespace zintaro {
namespace {

using namespace porttest;
using Decision = TurboRescanAnchorDecision;

const CategoryPath kCategory("水果", "苹果梨");
constexpr uint64_t kAnchor = 0xA5A5A5A5A5A5A5A5ull;

TurboRescanTask pendingTask(const Uuid& id, TurboLogicalInterval interval, std::vector<uint64_t> anchors = {kAnchor}) {
    return TurboRescanTask(id, kRun, kBatch, interval, TurboRescanReason::coverageGap, std::move(anchors), std::nullopt, {},
                           3, at(0));
}

struct RescanFixture {
    std::shared_ptr<TurboRescanPlanner> planner = std::make_shared<TurboRescanPlanner>();
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    std::shared_ptr<FakeTraverser> traverser = std::make_shared<FakeTraverser>();
    std::shared_ptr<FakeNavigationDriver> driver = std::make_shared<FakeNavigationDriver>();
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<CollectionLogEvent> events;
    TurboProductionRescanDriver rescans{planner, persistence, traverser, driver, authorization,
                                        Point{300, 450}, Point{300, 66}, kPID, 20, [this] { return now; },
                                        [this](const CollectionLogEvent& e) { events.push_back(e); }};
    TurboCollectionBatchContext context = batchContext(kCategory);

    // Queues one task and takes its plan, then starts the search.
    TurboRescanPlan startedPlan(TurboLogicalInterval interval = {1000, 1200}, std::vector<uint64_t> anchors = {kAnchor}) {
        planner->enqueue(pendingTask(frameID(500), interval, std::move(anchors)), kCategory, 64);
        auto plan = rescans.nextPlan(context);
        EXPECT_TRUE(plan);
        rescans.begin(*plan, context);
        now += TurboProductionRescanDriver::settleTime;  // the list rests where the begin left it
        return *plan;
    }
    // A card cut far down a primary's list: its top stored twice as `top`, a screen stored at
    // `originY` showing `hash` and the chosen anchor at 30000; the search begun from the top.
    TurboRescanPlan farDownTheList(uint64_t top, double originY, uint64_t hash,
                                   std::vector<uint64_t> anchors = {kAnchor}) {
        const CategoryPath category("水果", "");
        context = batchContext(category);
        storedAnchor(1, 0, top);
        storedAnchor(2, 20, top);
        storedAnchor(3, originY, hash);
        storedAnchor(4, 30000);
        planner->enqueue(pendingTask(frameID(500), {30200, 30400}, std::move(anchors)), category, 64);
        auto plan = rescans.nextPlan(context);
        if (!plan) throw std::runtime_error("the planner gave no plan");
        rescans.begin(*plan, context);
        return *plan;
    }
    // A stored anchor frame placed at `originY` with a 600 px viewport.
    void storedAnchor(int n, double originY, uint64_t hash = kAnchor) {
        persistence->frames.push_back(frameRecord(n, at(n), hash));
        persistence->recovery.placements.push_back({frameID(n), kBatch, originY, 600, std::nullopt, std::nullopt});
    }
    // The decision on a screen shown `later` after the one before.
    Decision shown(uint64_t hash, const TurboRescanPlan& plan,
                   std::chrono::milliseconds later = std::chrono::milliseconds(150)) {
        now += later;
        return rescans.inspectAnchor(hash, plan, context);
    }
    // The decision on a screen, once the list had time to rest after the driver's last scroll.
    Decision settled(uint64_t hash, const TurboRescanPlan& plan) {
        const auto decision = rescans.inspectAnchor(hash, plan, context);
        if (decision != Decision::searching()) return decision;
        now += TurboProductionRescanDriver::settleTime;
        return rescans.inspectAnchor(hash, plan, context);
    }
    // action, scroll, anchor distance, nearest stored screen's distance and origin, offset.
    std::vector<std::vector<std::string>> loggedSteps() {
        std::vector<std::vector<std::string>> steps;
        for (const auto& e : events) {
            EXPECT_EQ(e.message, "turbo_rescan_anchor_step");
            auto d = e.details;
            steps.push_back({d["action"], d["scroll_px"], d["anchor_distance"], d["nearest_stored_distance"],
                             d["nearest_stored_origin_y"], d["offset"]});
        }
        return steps;
    }
    std::vector<int32_t> deltas() {
        std::vector<int32_t> d;
        for (const auto& s : driver->scrolls) d.push_back(s.delta);
        return d;
    }
};

TEST(TurboProductionRescanDriver, BeginConfirmsTheCategoryAndStartsFromWhereItsBatchStarted) {
    // A section starts where confirming it (its chip) left the list; a primary at the list's top.
    RescanFixture f;
    const auto plan = f.startedPlan();
    ASSERT_EQ(f.traverser->recovered.size(), 1u);
    EXPECT_EQ(f.traverser->recovered[0], (ConfirmedCategory{"水果>苹果梨", "水果 > 苹果梨"}));
    EXPECT_TRUE(f.driver->clicks.empty());

    RescanFixture primary;
    primary.context = batchContext(CategoryPath("水果", ""));
    primary.planner->enqueue(pendingTask(frameID(500), {0, 100}), CategoryPath("水果", ""), 64);
    const auto whole = primary.rescans.nextPlan(primary.context);
    ASSERT_TRUE(whole);
    primary.rescans.begin(*whole, primary.context);
    EXPECT_EQ(primary.traverser->recovered[0], (ConfirmedCategory{"水果", "水果"}));
    EXPECT_EQ(primary.driver->clicks, std::vector<Point>{Point(300, 66)});

    // A confirmation the screen does not back is a lifecycle failure.
    RescanFixture g;
    g.traverser->answer = ConfirmedCategory{"蔬菜", "蔬菜"};
    g.planner->enqueue(pendingTask(frameID(500), {0, 100}), kCategory, 64);
    const auto other = g.rescans.nextPlan(g.context);
    EXPECT_THROW(g.rescans.begin(*other, g.context), TurboRescanExecutionError);
    EXPECT_TRUE(g.driver->clicks.empty());
    EXPECT_THROW(g.rescans.inspectAnchor(1, *other, g.context), TurboRescanExecutionError);  // no search
}

// Completes `plan` as the coordinator does once its proof is validated.
void completed(RescanFixture& f, const TurboRescanPlan& plan) {
    for (const auto& id : plan.taskIDs) f.persistence->recovery.pendingRescans.push_back(pendingTask(id, plan.logicalInterval));
    const TurboRescanValidationSuccess success{plan.taskID, plan.taskIDs, f.context.batch.id, plan.logicalInterval,
                                               {frameID(1), frameID(2), frameID(3)}, {}};
    f.rescans.complete(plan, success, f.context);
}

// A completed rescan leaves the list at rest on its proof's screens: the batch's next rescan
// of a card further down starts there, with neither a confirmation (whose click moves the list
// back up) nor a scroll to the top. A card further up, or anything in between that may have
// moved the list, or the plan begun once more, go the whole way as before.
TEST(TurboProductionRescanDriver, AfterARescanTheNextOneFurtherDownStartsWhereTheListStands) {
    const CategoryPath primary("水果", "");
    struct Case {
        const char* name;
        TurboLogicalInterval next;
        bool revokedBetween;
        bool inPlace;
    };
    const std::vector<Case> cases = {
        {"a card further down", {1300, 1500}, false, true},
        {"a card further up", {400, 600}, false, false},
        {"after a pause or takeover", {1300, 1500}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        f.context = batchContext(primary);
        f.planner->enqueue(pendingTask(frameID(500), {1000, 1200}), primary, 64);
        const auto first = f.rescans.nextPlan(f.context);
        ASSERT_TRUE(first);
        f.rescans.confirmExactCategory(*first, f.context);
        f.rescans.begin(*first, f.context);
        ASSERT_EQ(f.traverser->recovered.size(), 1u);
        ASSERT_EQ(f.driver->clicks.size(), 1u);
        completed(f, *first);
        if (c.revokedBetween) f.rescans.revokeNavigation();

        f.planner->enqueue(pendingTask(frameID(501), c.next), primary, 64);
        const auto next = f.rescans.nextPlan(f.context);
        ASSERT_TRUE(next);
        f.rescans.confirmExactCategory(*next, f.context);
        f.rescans.begin(*next, f.context);
        EXPECT_EQ(f.traverser->recovered.size(), c.inPlace ? 1u : 2u);
        EXPECT_EQ(f.driver->clicks.size(), c.inPlace ? 1u : 2u);
        EXPECT_NO_THROW(f.rescans.inspectAnchor(0x1, *next, f.context));  // its search is on
        if (!c.inPlace) continue;
        // Begun once more (its search missed): confirmed and from the top.
        f.rescans.begin(*next, f.context);
        EXPECT_EQ(f.traverser->recovered.size(), 2u);
        EXPECT_EQ(f.driver->clicks.size(), 2u);
    }
}


// The proven end leaves the list at rest on the last screen the batch stored: the rescan of a
// card cut there starts where the list stands, without the confirmation's click or the scroll to
// the top and the travel back down the whole list. A card above that screen, or anything that may
// have moved the list since, go the whole way.
TEST(TurboProductionRescanDriver, AfterTheProvenEndARescanOfACardCutOnTheLastScreenStartsThere) {
    struct Case {
        const char* name;
        CategoryPath category;
        TurboLogicalInterval card;
        bool revokedBetween;
        bool inPlace;
    };
    const std::vector<Case> cases = {
        {"a primary's last card", CategoryPath("水果", ""), {30300, 30500}, false, true},
        {"a section's last card", kCategory, {30300, 30500}, false, true},
        {"a card above the last screen", CategoryPath("水果", ""), {12000, 12200}, false, false},
        {"after a pause or takeover", CategoryPath("水果", ""), {30300, 30500}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        f.context = batchContext(c.category);
        f.storedAnchor(1, 0);
        f.storedAnchor(2, 30000);
        f.storedAnchor(3, 29952);
        f.rescans.listRestsAtEnd(f.context);
        if (c.revokedBetween) f.rescans.revokeNavigation();
        f.planner->enqueue(pendingTask(frameID(500), c.card), c.category, 64);
        const auto plan = f.rescans.nextPlan(f.context);
        ASSERT_TRUE(plan);
        f.rescans.confirmExactCategory(*plan, f.context);
        f.rescans.begin(*plan, f.context);
        EXPECT_EQ(f.traverser->recovered.size(), c.inPlace ? 0u : 1u);
        EXPECT_EQ(f.driver->clicks.size(), (c.inPlace || !c.category.secondary.empty()) ? 0u : 1u);
        EXPECT_NO_THROW(f.rescans.inspectAnchor(kAnchor, *plan, f.context));  // its search is on
    }
    // The screen of the list's end lies off the whole steps that placed the screens above it: a
    // chosen screen 16 px higher cannot be reached from there. Resting on the end's screen, which
    // holds the whole card, the search is anchored there without a scroll; a card the end's
    // screen cuts is steered to as before.
    constexpr uint64_t kEnd = 0x0FF00FF00FF00FF0ull;
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the end's screen holds the card" : "the end's screen cuts the card");
        RescanFixture f;
        f.context = batchContext(CategoryPath("水果", ""));
        f.storedAnchor(1, 0, 0x1234);
        f.storedAnchor(2, 30000);        // centre 30300: the chosen frame
        f.storedAnchor(3, 30016, kEnd);  // the end: centre 30316
        f.rescans.listRestsAtEnd(f.context);
        const TurboLogicalInterval card = whole ? TurboLogicalInterval{30200, 30400} : TurboLogicalInterval{30000, 30600};
        f.planner->enqueue(pendingTask(frameID(500), card, {kAnchor, kEnd}), f.context.batch.category, 64);
        const auto plan = f.rescans.nextPlan(f.context);
        ASSERT_TRUE(plan);
        f.rescans.confirmExactCategory(*plan, f.context);
        f.rescans.begin(*plan, f.context);
        f.now += TurboProductionRescanDriver::settleTime;
        const auto decision = f.rescans.inspectAnchor(kEnd, *plan, f.context);
        if (whole) {
            EXPECT_EQ(decision, Decision::anchored(plan->logicalInterval));
            EXPECT_TRUE(f.deltas().empty());
        } else {
            EXPECT_EQ(decision, Decision::searching());
            EXPECT_EQ(f.deltas(), (std::vector<int32_t>{20}));
        }
    }
    // A batch with no stored screen yet rests nowhere known.
    RescanFixture empty;
    empty.context = batchContext(CategoryPath("水果", ""));
    empty.rescans.listRestsAtEnd(empty.context);
    empty.planner->enqueue(pendingTask(frameID(500), {300, 500}), CategoryPath("水果", ""), 64);
    const auto plan = empty.rescans.nextPlan(empty.context);
    ASSERT_TRUE(plan);
    empty.rescans.confirmExactCategory(*plan, empty.context);
    EXPECT_EQ(empty.traverser->recovered.size(), 1u);
}
TEST(TurboProductionRescanDriver, SearchesInWholeWheelStepsSoEveryStepMovesTheList) {
    RescanFixture f;
    const auto plan = f.startedPlan();
    // Different screens keep the search going, one wheel step forward each.
    EXPECT_EQ(f.rescans.inspectAnchor(0x1, plan, f.context), Decision::searching());
    EXPECT_EQ(f.rescans.inspectAnchor(0xF0, plan, f.context), Decision::searching());
    EXPECT_EQ(f.deltas(), (std::vector<int32_t>{-20, -20}));
    // The list stands when three steps in a row each left the screen unchanged (drifting by at
    // most 3 bits) over three frames: a step is repeated only once three frames have not shown it.
    const std::vector<uint64_t> standing = {0xF7, 0xF1, 0xF0, 0xF2, 0xF0};
    for (const uint64_t hash : standing) EXPECT_EQ(f.shown(hash, plan), Decision::searching());
    EXPECT_EQ(f.deltas(), (std::vector<int32_t>{-20, -20, -20, -20}));
    EXPECT_EQ(f.shown(0xF1, plan), Decision::exhausted());
    EXPECT_THROW(f.shown(0xF1, plan), TurboRescanExecutionError);
    EXPECT_FALSE(f.planner->next());  // the task was failed in the planner
}

TEST(TurboProductionRescanDriver, AListThatShowsItsStepsLateIsNotTakenForItsEnd) {
    // Frames captured before a posted step shows repeat the screen; the list then moves on.
    struct Case {
        std::vector<uint64_t> hashes;
        std::vector<int32_t> expected;
    };
    const std::vector<Case> cases = {
        {{0x0F, 0x0F, 0x0F, 0xF0}, {-20, -20, -20}},                                 // two frames late
        {{0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0xF0, 0xF0, 0xF00}, {-20, -20, -20, -20, -20}},  // four, then one
    };
    for (const auto& c : cases) {
        RescanFixture f;
        const auto plan = f.startedPlan();
        for (const uint64_t hash : c.hashes) EXPECT_EQ(f.shown(hash, plan), Decision::searching()) << hash;
        EXPECT_EQ(f.deltas(), c.expected);
        f.storedAnchor(1, 800);
        EXPECT_EQ(f.settled(kAnchor, plan), Decision::anchored(plan.logicalInterval));
    }
}

// A slow phone shows a step only after more than three frames: frames within the settle time
// of the last step neither repeat it nor take the list for standing, however many come.
TEST(TurboProductionRescanDriver, AStepIsRepeatedOnlyOnceTheListHadTimeToShowIt) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        milliseconds apart;  // between the frames after the first step
        std::vector<int32_t> expected;
        Decision last;
    };
    const std::vector<Case> cases = {
        {"frames 20 ms apart", milliseconds(20), {-20}, Decision::searching()},
        {"frames 150 ms apart", milliseconds(150), {-20, -20, -20}, Decision::exhausted()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        const auto plan = f.startedPlan();
        EXPECT_EQ(f.shown(0xF0, plan), Decision::searching());
        Decision last = Decision::searching();
        for (int k = 0; k < 12 && last == Decision::searching(); ++k) last = f.shown(0xF0, plan, c.apart);
        EXPECT_EQ(f.deltas(), c.expected);
        EXPECT_EQ(last, c.last);
    }
}

// The search starts at the batch's axis start (the list's top, or the top of the section the
// confirmation's click selected); a card cut at the end of a long list lies thousands of pixels
// further. From a stored screen there the list is scrolled at once to half a screen (300 px)
// above the chosen frame's screen, and the search steps from there.
TEST(TurboProductionRescanDriver, FromTheListsTopTheSearchGoesStraightToAboveTheChosenScreen) {
    constexpr uint64_t kTop = 0x3C3C3C3C3C3C3C3Cull;
    struct Case {
        const char* name;
        double anchorOrigin;
        uint64_t firstScreen;
        std::vector<int32_t> expected;  // after the first screen and one more new screen
        std::string section = "";
    };
    const std::vector<Case> cases = {
        {"far down the list", 3000, kTop, {-2700, -20}},
        {"far down a section", 3000, kTop, {-2700, -20}, "苹果梨"},
        {"a screen the batch never stored", 3000, 0x0F, {-20, -20}},
        {"within a screen of the top", 500, kTop, {-20, -20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        const CategoryPath category("水果", c.section);
        f.context = batchContext(category);
        f.storedAnchor(1, 0, kTop);
        f.storedAnchor(2, 20, kTop);
        f.storedAnchor(3, c.anchorOrigin);
        f.planner->enqueue(pendingTask(frameID(500), {c.anchorOrigin + 200, c.anchorOrigin + 400}), category, 64);
        const auto plan = f.rescans.nextPlan(f.context);
        ASSERT_TRUE(plan);
        f.rescans.begin(*plan, f.context);
        EXPECT_EQ(f.driver->clicks.size(), c.section.empty() ? 1u : 0u);
        // Frames shown while the list still goes to the batch's start are not read.
        EXPECT_EQ(f.shown(0x0F0F, *plan, std::chrono::milliseconds(50)), Decision::searching());
        EXPECT_TRUE(f.deltas().empty());
        EXPECT_EQ(f.shown(c.firstScreen, *plan, TurboProductionRescanDriver::settleTime), Decision::searching());
        // Once a travel of 135 steps had time to show (an unknown screen, not its end).
        EXPECT_EQ(f.shown(0xF00F, *plan, std::chrono::seconds(2)), Decision::searching());
        EXPECT_EQ(f.deltas(), c.expected);
        EXPECT_EQ(f.settled(kAnchor, *plan), Decision::anchored(plan->logicalInterval));
    }
}

// A travel to the end of a long list is over a thousand wheel steps, which the phone shows for
// seconds with its screen standing still meanwhile: that screen is no list standing at its end.
TEST(TurboProductionRescanDriver, AStillScreenWhileALongTravelShowsIsNotTheListsEnd) {
    using std::chrono::milliseconds;
    constexpr uint64_t kTop = 0x3C3C3C3C3C3C3C3Cull;
    constexpr uint64_t kEnd = 0x5AF05AF05AF05AF0ull;
    constexpr uint64_t kMidway = 0x0F0F0F0F0F0F0F0Full;
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, milliseconds>> screens;  // after the travel, each this much later
        std::vector<int32_t> expected;
        Decision last;
    };
    const std::vector<Case> cases = {
        {"a screen standing midway for three seconds", std::vector(20, std::pair{kMidway, milliseconds(150)}),
         {-29700}, Decision::searching()},
        {"the top shown for a second, then the travel's end",
         {{kTop, milliseconds(150)}, {kTop, milliseconds(400)}, {kTop, milliseconds(400)}, {kEnd, milliseconds(150)}},
         {-29700, -20}, Decision::searching()},
        {"a travel that never shows whole: the search goes on once it had time to",
         std::vector(30, std::pair{kMidway, milliseconds(500)}), {-29700, -20}, Decision::searching()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        const auto plan = f.farDownTheList(kTop, 29700, kEnd);
        EXPECT_EQ(f.shown(kTop, plan, TurboProductionRescanDriver::settleTime), Decision::searching());
        Decision last = Decision::searching();
        for (const auto& [hash, later] : c.screens)
            if (last == Decision::searching()) last = f.shown(hash, plan, later);
        EXPECT_EQ(f.deltas(), c.expected);
        EXPECT_EQ(last, c.last);
    }
}

// Half a screen above the chosen screen is seldom where a screen was stored: the list would
// stand there showing a screen that matches none, and the search would wait out the whole
// travel's show time. It lands instead on the stored screen nearest there (within half a
// screen, not below the chosen one), knows it has arrived as soon as that screen shows, and
// steers from it.
TEST(TurboProductionRescanDriver, ALongTravelLandsOnAStoredScreenAndGoesOnAsSoonAsItShows) {
    constexpr uint64_t kTop = 0x3C3C3C3C3C3C3C3Cull;
    constexpr uint64_t kNear = 0x5AF05AF05AF05AF0ull;
    struct Case {
        const char* name;
        double nearOrigin;
        std::vector<int32_t> travel;
    };
    const std::vector<Case> cases = {
        {"a stored screen just above the aim", 29680, {-29680}},
        {"a stored screen just below the aim", 29720, {-29720}},
        {"none within half a screen of the aim", 29380, {-29700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        // Both stored screens are anchors of the plan; the one at 30000 is the chosen one.
        const auto plan = f.farDownTheList(kTop, c.nearOrigin, kNear, {kAnchor, kNear});
        EXPECT_EQ(f.shown(kTop, plan, TurboProductionRescanDriver::settleTime), Decision::searching());
        EXPECT_EQ(f.deltas(), c.travel);
        if (c.travel.front() == -29700) continue;
        // Well within the 15 s a travel of about 1,500 steps is given to show.
        EXPECT_EQ(f.shown(kNear, plan, std::chrono::milliseconds(150)), Decision::searching());
        f.now += TurboProductionRescanDriver::settleTime;
        EXPECT_EQ(f.rescans.inspectAnchor(kNear, plan, f.context), Decision::searching());
        EXPECT_EQ(f.deltas(), (std::vector<int32_t>{c.travel.front(), static_cast<int32_t>(c.nearOrigin - 30000)}));
        f.now += TurboProductionRescanDriver::settleTime;
        EXPECT_EQ(f.settled(kAnchor, plan), Decision::anchored(plan.logicalInterval));
    }
}

TEST(TurboProductionRescanDriver, AnAnchorSteersTowardThePlanInWholeStepsCarryingTheRest) {
    struct Case {
        double anchorOrigin;  // the plan's centre is 1100; the anchor's centre is origin + 300
        std::vector<int32_t> expected;
    };
    const std::vector<Case> cases = {
        {800, {}},        // centre 1100: no correction
        {800.5, {}},      // within 1 px
        {700, {-40}},     // 100 px above: the largest correction, 48 px, as whole steps
        {820.5, {20}},    // 20.5 px below: back by one step
        {785, {-20}},     // 15 px above: one step, 5 px owed
    };
    for (const auto& c : cases) {
        RescanFixture f;
        const auto plan = f.startedPlan();
        f.storedAnchor(1, c.anchorOrigin);
        f.storedAnchor(2, 5000, 0x1234);  // not an anchor
        EXPECT_EQ(f.settled(kAnchor ^ 0b101, plan), Decision::anchored(plan.logicalInterval)) << c.anchorOrigin;
        EXPECT_EQ(f.deltas(), c.expected) << c.anchorOrigin;
    }
    double carried = 0;
    EXPECT_EQ(TurboProductionRescanDriver::wholeSteps(-48, 20, carried), -40);
    EXPECT_EQ(carried, -8);
    EXPECT_EQ(TurboProductionRescanDriver::wholeSteps(-15, 20, carried), -20);
    EXPECT_EQ(carried, -3);
}

// A posted scroll shows over several frames, some late: proof frames taken right after it could
// show a moving list, which the proof then refuses as not stationary.
TEST(TurboProductionRescanDriver, TheSearchIsAnchoredOnlyOnceTheListHadTimeToRest) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        double anchorOrigin;                  // 800: no correction owed
        std::optional<milliseconds> stepAgo;  // a search step posted before the anchor showed
        std::vector<milliseconds> waits;      // between the anchor frame and each later frame
        size_t anchoredAt;                    // 0: on the anchor frame itself
    };
    const std::vector<Case> cases = {
        {"nothing scrolled lately", 800, std::nullopt, {}, 0},
        {"a step long ago", 800, milliseconds(400), {}, 0},
        {"a step just before", 800, milliseconds(100), {milliseconds(100), milliseconds(150)}, 2},
        {"a correction", 700, std::nullopt, {milliseconds(100), milliseconds(100), milliseconds(100)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        const auto plan = f.startedPlan();
        if (c.stepAgo) {
            EXPECT_EQ(f.rescans.inspectAnchor(0x0F, plan, f.context), Decision::searching());
            f.now += *c.stepAgo;
        }
        const auto scrolls = f.driver->scrolls.size();
        f.storedAnchor(1, c.anchorOrigin);
        std::vector<Decision> decisions{f.rescans.inspectAnchor(kAnchor, plan, f.context)};
        for (const auto wait : c.waits) {
            f.now += wait;
            decisions.push_back(f.rescans.inspectAnchor(0xF0F0, plan, f.context));  // the list moved on
        }
        ASSERT_EQ(decisions.size(), c.anchoredAt + 1);
        for (size_t k = 0; k < c.anchoredAt; ++k) EXPECT_EQ(decisions[k], Decision::searching()) << k;
        EXPECT_EQ(decisions.back(), Decision::anchored(plan.logicalInterval));
        EXPECT_EQ(f.driver->scrolls.size(), scrolls + (c.anchorOrigin == 800 ? 0 : 1));  // no step while resting
    }
}

TEST(TurboProductionRescanDriver, TheNearestAnchorWinsAndTiesGoToTheEarlierFrame) {
    RescanFixture f;
    const auto plan = f.startedPlan();
    f.storedAnchor(3, 860);  // centre 1160: 60 below
    f.storedAnchor(2, 740);  // centre 1040: 60 above, earlier frame
    f.storedAnchor(4, 0);
    EXPECT_EQ(f.settled(kAnchor, plan), Decision::anchored(plan.logicalInterval));
    EXPECT_EQ(f.deltas(), (std::vector<int32_t>{-40}));  // toward the plan from frame 2

    RescanFixture g;
    const auto unplaced = g.startedPlan();
    g.persistence->frames.push_back(frameRecord(9, at(9), kAnchor));  // matches, but has no placement
    EXPECT_THROW(g.rescans.inspectAnchor(kAnchor, unplaced, g.context), TurboRescanExecutionError);
}

TEST(TurboProductionRescanDriver, OnlyTheScreenOfTheFrameItSteersFromAnchorsTheSearch) {
    // Two frames show the interval; the correction is measured from the nearer one (centre 1100),
    // so the other's screen, 585 px higher on the list, is not anchored: the list is scrolled
    // from there onto the nearer one's screen.
    constexpr uint64_t kHigher = 0x5A5A5A5A5A5A5A5Aull;
    RescanFixture f;
    const auto plan = f.startedPlan({1000, 1200}, {kHigher, kAnchor});
    f.storedAnchor(1, 200, kHigher);
    f.storedAnchor(2, 785);
    EXPECT_EQ(f.rescans.inspectAnchor(kHigher, plan, f.context), Decision::searching());
    EXPECT_EQ(f.deltas(), (std::vector<int32_t>{-580}));
    f.now += TurboProductionRescanDriver::settleTime;
    EXPECT_EQ(f.settled(kAnchor, plan), Decision::anchored(plan.logicalInterval));
    EXPECT_EQ(f.deltas(), (std::vector<int32_t>{-580, -20}));  // 15 px toward the interval, 5 px owed
}

// The search posts a step on every new screen, also on one the phone shows halfway through a
// step, so the list can move by two steps between rested screens and pass the chosen frame's.
TEST(TurboProductionRescanDriver, AnotherStoredScreenSteersTheListOntoTheChosenFramesScreen) {
    constexpr uint64_t kBefore = 0x3C3C3C3C3C3C3C3Cull, kAfter = 0xC3C3C3C3C3C3C3C3ull;
    constexpr uint64_t kEnd = 0x00FF00FF00FF00FFull, kPassing = 0xF0F0;
    struct Case {
        const char* name;
        std::vector<uint64_t> early;    // shown right after the first step, which may not show yet
        std::vector<uint64_t> screens;  // each shown once the list rested
        std::vector<int32_t> expected;
        bool anchors;  // the chosen screen shows next and anchors the search
    };
    const std::vector<Case> cases = {
        {"an anchor screen past it", {kAfter, kPassing}, {kAfter}, {-20, 40}, true},
        {"an anchor screen short of it", {kBefore, kPassing}, {kBefore}, {-20, -40}, true},
        {"the list's end past it", {}, {kEnd, kEnd, kEnd, kEnd, kEnd, kEnd, kEnd}, {-20, -20, -20, -20, 100}, true},
        {"steers that never show", {kAfter, kPassing}, {kAfter, kAfter, kAfter, kAfter, kAfter},
         {-20, 40, 40, 40, 40, -20}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RescanFixture f;
        const auto plan = f.startedPlan({1000, 1200}, {kBefore, kAnchor, kAfter});
        f.storedAnchor(1, 760, kBefore);
        f.storedAnchor(2, 800);  // centre 1100: the plan's
        f.storedAnchor(3, 840, kAfter);
        f.storedAnchor(4, 900, kEnd);
        EXPECT_EQ(f.rescans.inspectAnchor(0x0F, plan, f.context), Decision::searching());
        // Nothing is steered from, or stepped on, until the list rests.
        for (const uint64_t screen : c.early)
            EXPECT_EQ(f.rescans.inspectAnchor(screen, plan, f.context), Decision::searching());
        EXPECT_EQ(f.deltas().size(), 1u);
        for (const uint64_t screen : c.screens) {
            f.now += TurboProductionRescanDriver::settleTime;
            EXPECT_NE(f.rescans.inspectAnchor(screen, plan, f.context), Decision::exhausted());
        }
        EXPECT_EQ(f.deltas(), c.expected);
        if (!c.anchors) continue;
        f.now += TurboProductionRescanDriver::settleTime;
        EXPECT_EQ(f.settled(kAnchor, plan), Decision::anchored(plan.logicalInterval));
        EXPECT_EQ(f.deltas(), c.expected);
    }
}

// A list standing on another stored screen that no steer moves (a list that ended there): the
// frames right after each step come before the list rests, and the search must still count the
// steps that left the screen unchanged instead of starting afresh after each.
TEST(TurboProductionRescanDriver, AListThatStandsOnAnotherStoredScreenEndsTheSearch) {
    constexpr uint64_t kAfter = 0xC3C3C3C3C3C3C3C3ull;
    RescanFixture f;
    const auto plan = f.startedPlan({1000, 1200}, {kAnchor, kAfter});
    f.storedAnchor(2, 800);
    f.storedAnchor(3, 840, kAfter);
    Decision last = Decision::searching();
    int frames = 0;
    for (; frames < 200 && last == Decision::searching(); ++frames)
        last = f.shown(kAfter, plan, std::chrono::milliseconds(100));
    EXPECT_EQ(last, Decision::exhausted());
    EXPECT_LE(f.deltas().size(), 10u);
    EXPECT_FALSE(f.planner->next());
}

TEST(TurboProductionRescanDriver, LogsWhatEachSearchStepSawAgainstTheStoredScreens) {
    using Steps = std::vector<std::vector<std::string>>;
    RescanFixture f;
    f.storedAnchor(1, 0, 0x0F);
    f.storedAnchor(2, 785);
    const auto plan = f.startedPlan();
    EXPECT_EQ(f.rescans.inspectAnchor(0x0F, plan, f.context), Decision::searching());
    EXPECT_EQ(f.rescans.inspectAnchor(0x0F, plan, f.context), Decision::searching());  // no step: not logged
    EXPECT_EQ(f.rescans.inspectAnchor(0x0F00, plan, f.context), Decision::searching());
    EXPECT_EQ(f.settled(kAnchor, plan), Decision::anchored(plan.logicalInterval));
    EXPECT_EQ(f.loggedSteps(), (Steps{{"step", "-20", "32", "0", "0", ""},
                                      {"step", "-20", "32", "8", "0", ""},
                                      {"correction", "-20", "0", "0", "785", "15"},
                                      {"anchored", "0", "0", "0", "785", ""}}));
    EXPECT_EQ(f.events[0].details["task_id"], plan.taskID.uppercaseString());

    // A list that stands short of every anchor: the repeated steps and the end show where it stood.
    RescanFixture g;
    g.storedAnchor(1, 400, 0xF0);
    const auto other = g.startedPlan();
    for (const uint64_t hash : {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}) EXPECT_EQ(g.shown(hash, other), Decision::searching());
    EXPECT_EQ(g.shown(0xF0, other), Decision::exhausted());
    EXPECT_EQ(g.loggedSteps(), (Steps{{"step", "-20", "32", "0", "400", ""},
                                      {"repeat_step", "-20", "32", "0", "400", ""},
                                      {"repeat_step", "-20", "32", "0", "400", ""},
                                      {"exhausted", "0", "32", "0", "400", ""}}));
}

TEST(TurboProductionRescanDriver, PlansThatDoNotFitTheBatchFailEveryOperation) {
    RescanFixture f;
    const TurboRescanPlan good(frameID(1), std::nullopt, kCategory, {0, 10}, {kAnchor}, 3);
    std::vector<TurboRescanPlan> bad(5, good);
    bad[0].minimumStationaryFrames = 4;
    bad[1].logicalInterval = {-1, 10};
    bad[2].logicalInterval = {20, 10};
    bad[3].taskIDs = {frameID(2)};
    bad[4].category = CategoryPath("蔬菜", "");
    for (const auto& plan : bad) {
        EXPECT_THROW(f.rescans.confirmExactCategory(plan, f.context), TurboRescanExecutionError);
        EXPECT_THROW(f.rescans.begin(plan, f.context), TurboRescanExecutionError);
        EXPECT_THROW(f.rescans.inspectAnchor(kAnchor, plan, f.context), TurboRescanExecutionError);
    }
    EXPECT_TRUE(f.traverser->recovered.empty());
}

TEST(TurboProductionRescanDriver, ValidatesAProofAgainstTheStoredCoverageAndCommittedCards) {
    RescanFixture f;
    const auto plan = f.startedPlan({1000, 1200});
    TurboCoverageEvidence coverage{{1000, 1200}, {frameID(1), frameID(2), frameID(3)}, {at(1), at(1.1), at(1.2)}, 0.5, false};
    f.persistence->recovery.coverage = {coverage};
    for (int n = 1; n <= 3; ++n)
        f.persistence->recovery.placements.push_back({frameID(n), kBatch, 900, 600, 0.0, 0.5});
    f.persistence->recovery.pendingRescans = {pendingTask(frameID(500), {1000, 1200})};
    const auto card = [&](int n, double y, TurboPersistedCardState state, std::vector<Uuid> frames) {
        TurboPersistedCard c;
        c.evidence.id = frameID(n);
        c.evidence.logicalRect = {0, y, 300, 200};
        c.evidence.coverage.frameIDs = std::move(frames);
        c.state = state;
        return c;
    };
    f.persistence->cards = {card(60, 1100, TurboPersistedCardState::committed, {frameID(1), frameID(3)}),
                            card(50, 900, TurboPersistedCardState::committed, {frameID(2)}),
                            card(70, 1200, TurboPersistedCardState::discovered, {frameID(9)})};  // touches only
    TurboStationaryProofRequest request{TurboStationaryProofPhase::plannedRescan(plan, plan.logicalInterval), f.context, {}};
    const TurboStationaryProofResult proof{request, std::nullopt, coverage};
    const auto success = f.rescans.validateCompletion(plan, proof, f.context);
    EXPECT_EQ(success.validatedCardIDs, (std::vector<Uuid>{frameID(50), frameID(60)}));
    EXPECT_EQ(success.frameIDs, coverage.frameIDs);

    f.persistence->cards[1].state = TurboPersistedCardState::discovered;
    try {
        f.rescans.validateCompletion(plan, proof, f.context);
        ADD_FAILURE() << "no error";
    } catch (const TurboRescanExecutionError& e) {
        EXPECT_EQ(e.kind(), TurboRescanExecutionError::Case::affectedCardsNotValidated);
    }
    auto withCategory = proof;
    withCategory.categoryEvidence = TurboCategoryEvidence{};
    EXPECT_THROW(f.rescans.validateCompletion(plan, withCategory, f.context), TurboRescanExecutionError);

    // Completion stores every task, releases the planner and revokes every earlier permit.
    f.persistence->cards[1].state = TurboPersistedCardState::committed;
    const auto earlier = f.authorization->makePermit();
    f.rescans.complete(plan, success, f.context);
    EXPECT_EQ(f.persistence->completedRescans, plan.taskIDs);
    EXPECT_NE(earlier.generation, f.authorization->generation());
    auto foreign = success;
    foreign.batchID = kOtherBatch;
    EXPECT_THROW(f.rescans.complete(plan, foreign, f.context), TurboRescanExecutionError);
}

// The coordinator marks the batch rescanning before a rescan, so the stored batch is in another
// state than the one its context was made with; it is still the context's batch.
TEST(TurboProductionRescanDriver, ValidatesAnIncompleteCardsRescanOfTheBatchItIsRescanning) {
    RescanFixture f;
    const TurboLogicalInterval interval{1000, 1200};
    const std::vector<Uuid> observed{frameID(10), frameID(11)};
    const TurboRescanTask task(frameID(500), kRun, kBatch, interval, TurboRescanReason::incompleteCardEvidence, {kAnchor},
                               uint64_t{77}, observed, 3, at(0));
    f.planner->enqueue(task, kCategory, 64);
    const auto plan = f.rescans.nextPlan(f.context);
    ASSERT_TRUE(plan);
    f.persistence->recovery.pendingRescans = {task};
    const std::vector<Uuid> proofFrames{frameID(1), frameID(2), frameID(3)};
    const TurboCoverageEvidence coverage{interval, proofFrames, {at(1), at(1.1), at(1.2)}, 0.5, false};
    TurboPersistedCard card;
    card.evidence.id = frameID(60);
    card.evidence.logicalRect = {0, 1000, 300, 200};
    card.evidence.coverage.frameIDs = {frameID(10), frameID(11), frameID(1), frameID(2), frameID(3)};
    card.state = TurboPersistedCardState::committed;
    f.persistence->cards = {card};
    const TurboStationaryProofResult proof{
        {TurboStationaryProofPhase::plannedRescan(*plan, interval), f.context, {}}, std::nullopt, coverage};
    const TurboIncompleteCardResolution resolution{plan->taskID, 77, interval, {card.evidence.id}, proofFrames};

    struct Case {
        const char* name;
        std::function<void(TurboCategoryBatch&)> stored;
        bool passes;
    };
    const std::vector<Case> cases{
        {"rescanning", [](auto& b) { b.state = TurboBatchState::rescanning; }, true},
        {"scanning", [](auto& b) { b.state = TurboBatchState::scanning; }, true},
        {"another batch", [](auto& b) { b.id = kOtherBatch; }, false},
        {"another navigation", [](auto& b) { ++b.navigationEpoch; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurboCategoryBatch stored = f.context.batch;
        c.stored(stored);
        f.persistence->recovery.batch = stored;
        if (c.passes) {
            const auto success = f.rescans.validateIncompleteCardCompletion(*plan, proof, resolution, f.context);
            EXPECT_EQ(success.validatedCardIDs, std::vector<Uuid>{card.evidence.id});
            continue;
        }
        try {
            f.rescans.validateIncompleteCardCompletion(*plan, proof, resolution, f.context);
            ADD_FAILURE() << "no error";
        } catch (const TurboRescanExecutionError& e) {
            EXPECT_EQ(e.kind(), TurboRescanExecutionError::Case::invalidLifecycleBinding);
        }
    }
}

}  // namespace
}  // namespace zintaro
