#include <gtest/gtest.h>

#include <functional>

#include "NavigationFakes.hpp"
#include "support/Task.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = NavigationControllerError::Case;
using Kind = PostedEvent::Kind;

namespace {

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    std::shared_ptr<RecordingTopmostPoster> poster = std::make_shared<RecordingTopmostPoster>(clock);
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);
    NavigationController navigation;
    explicit Fixture(WindowDescriptor window = mirroringWindow()) : navigation(window, poster, clock) {}
    NavigationPermit permit() { return authorization->makePermit(); }
};

using Operation = std::function<void(NavigationController&, int32_t pid, const NavigationPermit&)>;

const Point kInside{500, 500};

// Every operation the controller offers, acting at a point inside the window.
const std::vector<std::pair<const char*, Operation>> kOperations = {
    {"click", [](auto& n, auto pid, auto& p) { n.selectCategory(kInside, pid, p); }},
    {"topmost", [](auto& n, auto pid, auto& p) { n.selectTopmost(kInside, pid, p); }},
    {"scrollToTop", [](auto& n, auto pid, auto& p) { n.scrollToTop(kInside, pid, p); }},
    {"dismiss", [](auto& n, auto pid, auto& p) { n.dismissProductDetail(kInside, pid, p); }},
    {"scrollList", [](auto& n, auto pid, auto& p) { n.scrollList(-300, kInside, pid, p); }},
    {"reveal", [](auto& n, auto pid, auto& p) { n.revealCollapsedHeader(300, kInside, pid, p); }},
    {"rail", [](auto& n, auto pid, auto& p) { n.scrollCategoryRail(-40, kInside, pid, p); }},
    {"railRecovery", [](auto& n, auto pid, auto& p) { n.scrollCategoryRailForRecovery(40, kInside, pid, p); }},
    {"secondaryRail", [](auto& n, auto pid, auto& p) { n.scrollSecondaryCategoryRail(-40, kInside, pid, p); }},
    {"selection",
     [](auto& n, auto pid, auto& p) {
         n.selectCategory(CategoryTarget{"a", "A", kInside}, pid, p, [] { return CategoryConfirmationEvidence{true, true, true}; });
     }},
};

}  // namespace

TEST(NavigationController, WindowThatIsNotTheMirroringWindowRefusesEverything) {
    auto window = [](auto change) {
        WindowDescriptor w = mirroringWindow();
        change(w);
        return w;
    };
    const struct {
        const char* name;
        WindowDescriptor window;
        int32_t pid;
    } cases[] = {
        {"pid 0", window([](auto& w) { w.processID = 0; }), 0},
        {"other process", mirroringWindow(), kPID + 1},
        {"other bundle", window([](auto& w) { w.bundleIdentifier = "org.example.viewer"; }), kPID},
        {"blank title", window([](auto& w) { w.title = " \n\t"; }), kPID},
        {"zero width", window([](auto& w) { w.frame.width = 0; }), kPID},
    };
    for (const auto& c : cases) {
        for (const auto& [name, op] : kOperations) {
            Fixture f(c.window);
            auto authorization = NavigationAuthorization::make(c.pid);
            EXPECT_EQ(errorOf([&] { op(f.navigation, c.pid, authorization->makePermit()); }), Case::targetMismatch)
                << c.name << " / " << name;
            EXPECT_TRUE(f.poster->posted().empty());
            EXPECT_EQ(f.poster->raiseCount(), 0);
        }
    }
}

TEST(NavigationController, EveryOperationRaisesThenPostsWithTheOwnEventTag) {
    const struct {
        const char* name;
        std::vector<Kind> kinds;
    } expected[] = {
        {"click", {Kind::click}},
        {"topmost", {Kind::topmostClick}},
        {"scrollToTop", {Kind::topmostClick}},
        {"dismiss", {Kind::click}},
        {"scrollList", {Kind::scroll}},
        {"reveal", std::vector<Kind>(10, Kind::topmostScroll)},
        {"rail", {Kind::scroll}},
        {"railRecovery", {Kind::scroll}},
        {"secondaryRail", {Kind::horizontalScroll}},
        {"selection", {Kind::click}},
    };
    for (size_t i = 0; i < kOperations.size(); ++i) {
        Fixture f;
        kOperations[i].second(f.navigation, kPID, f.permit());
        std::vector<Kind> kinds;
        for (const auto& e : f.poster->posted()) {
            kinds.push_back(e.kind);
            EXPECT_EQ(e.userData, NavigationController::eventTag);
            EXPECT_EQ(e.at, kInside);
        }
        EXPECT_EQ(kinds, expected[i].kinds) << expected[i].name;
        EXPECT_EQ(f.poster->raiseCount(), 1) << expected[i].name;
    }
}

TEST(NavigationController, ChecksComeInTheirFixedOrder) {
    const Point outside{1000, 500};  // the right edge is outside
    Fixture f;
    auto stale = f.permit();
    f.authorization->revoke();
    // Click: permit before point; the point is checked before the raise.
    EXPECT_EQ(errorOf([&] { f.navigation.selectCategory(outside, kPID, stale); }), Case::authorizationRevoked);
    EXPECT_EQ(errorOf([&] { f.navigation.selectCategory(outside, kPID, f.permit()); }), Case::pointOutsideTarget);
    EXPECT_EQ(errorOf([&] { f.navigation.selectCategory(Point{NAN, 5}, kPID, f.permit()); }), Case::pointOutsideTarget);
    // Vertical scroll: point before permit.
    EXPECT_EQ(errorOf([&] { f.navigation.scrollList(-10, outside, kPID, stale); }), Case::pointOutsideTarget);
    EXPECT_EQ(f.poster->raiseCount(), 0);

    // Pause comes before the window check; reverse direction before everything.
    f.navigation.selectCategory(CategoryTarget{"a", "A", kInside}, kPID, f.permit(),
                                [] { return CategoryConfirmationEvidence{true, false, false}; });
    EXPECT_EQ(errorOf([&] { f.navigation.selectCategory(kInside, 0, f.permit()); }), Case::automationPaused);
    EXPECT_EQ(errorOf([&] { f.navigation.scrollCategoryRail(1, kInside, kPID, f.permit()); }),
              Case::reverseScrollForbidden);
    EXPECT_EQ(errorOf([&] { f.navigation.scrollSecondaryCategoryRail(1, kInside, kPID, f.permit()); }),
              Case::reverseScrollForbidden);
    EXPECT_EQ(errorOf([&] { f.navigation.scrollCategoryRail(0, kInside, kPID, f.permit()); }), Case::automationPaused);
}

TEST(NavigationController, PermitRevokedDuringTheRaiseStopsTheClickBeforeAnyEvent) {
    Fixture f;
    f.poster->onRaise = [&] { f.authorization->revoke(); };
    EXPECT_EQ(errorOf([&] { f.navigation.selectCategory(kInside, kPID, f.permit()); }), Case::authorizationRevoked);
    EXPECT_EQ(errorOf([&] { f.navigation.scrollList(-5, kInside, kPID, f.permit()); }), Case::authorizationRevoked);
    EXPECT_EQ(f.poster->raiseCount(), 2);
    EXPECT_TRUE(f.poster->posted().empty());
}

TEST(NavigationController, SelectionWithConfirmation) {
    using Evidence = CategoryConfirmationEvidence;
    const struct {
        const char* name;
        std::function<Evidence()> confirmation;
        CategorySelectionOutcome outcome;
        bool visited, paused;
    } cases[] = {
        {"confirmed by text", [] { return Evidence{true, true, false}; }, CategorySelectionOutcome::selected, true, false},
        {"confirmed by list", [] { return Evidence{true, false, true}; }, CategorySelectionOutcome::selected, true, false},
        {"highlight only", [] { return Evidence{true, false, false}; }, CategorySelectionOutcome::confirmationFailed,
         false, true},
        {"no highlight", [] { return Evidence{false, true, true}; }, CategorySelectionOutcome::confirmationFailed, false,
         true},
        {"unreadable", []() -> Evidence { throw std::runtime_error("no frame"); },
         CategorySelectionOutcome::confirmationFailed, false, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        const CategoryTarget target{" Fresh Fruit ", "Fresh Fruit", kInside};
        EXPECT_EQ(f.navigation.selectCategory(target, kPID, f.permit(), c.confirmation), c.outcome) << c.name;
        EXPECT_EQ(f.navigation.visitedCategoryIdentities().count("freshfruit"), c.visited ? 1u : 0u) << c.name;
        EXPECT_EQ(f.navigation.isPausedAfterConfirmationFailure(), c.paused) << c.name;
        EXPECT_EQ(f.poster->posted().size(), 1u);
        if (c.paused) {
            EXPECT_EQ(errorOf([&] { f.navigation.scrollList(-10, kInside, kPID, f.permit()); }), Case::automationPaused);
            f.navigation.resumeAfterConfirmationFailure();
            f.navigation.scrollList(-10, kInside, kPID, f.permit());
            EXPECT_EQ(f.poster->posted().size(), 2u);
        }
    }
}

TEST(NavigationController, VisitedCategoryIsNotClickedAgainExceptForRecovery) {
    Fixture f;
    int confirmations = 0;
    auto confirm = [&] {
        ++confirmations;
        return CategoryConfirmationEvidence{true, true, true};
    };
    f.navigation.restoreVisitedCategory("🍎 Fresh  FRUIT");
    const CategoryTarget target{"freshfruit", "Fresh Fruit", kInside};
    EXPECT_EQ(f.navigation.selectCategory(target, kPID, f.permit(), confirm), CategorySelectionOutcome::alreadyVisited);
    EXPECT_TRUE(f.poster->posted().empty());
    EXPECT_EQ(f.navigation.reselectCategoryForRecovery(target, kPID, f.permit(), confirm),
              CategorySelectionOutcome::selected);
    EXPECT_EQ(f.poster->posted().size(), 1u);
    EXPECT_EQ(confirmations, 1);
}

TEST(NavigationController, FailedClickInASelectionChangesNeitherVisitedSetNorPause) {
    Fixture f;
    const CategoryTarget outside{"a", "A", Point{-1, 5}};
    EXPECT_EQ(errorOf([&] {
                  f.navigation.selectCategory(outside, kPID, f.permit(),
                                              [] { return CategoryConfirmationEvidence{true, true, true}; });
              }),
              Case::pointOutsideTarget);
    EXPECT_TRUE(f.navigation.visitedCategoryIdentities().empty());
    EXPECT_FALSE(f.navigation.isPausedAfterConfirmationFailure());
}

TEST(NavigationController, RevealCollapsedHeaderStepSizes) {
    const struct {
        int32_t delta, step;
    } cases[] = {{300, 30}, {119, 12}, {0, 12}, {-500, 12}, {120, 12}, {129, 12}, {1005, 100}};
    for (const auto& c : cases) {
        Fixture f;
        f.navigation.revealCollapsedHeader(c.delta, kInside, kPID, f.permit());
        const auto posted = f.poster->posted();
        ASSERT_EQ(posted.size(), 10u) << c.delta;
        for (size_t i = 0; i < posted.size(); ++i) {
            EXPECT_EQ(posted[i].delta, c.step) << c.delta;
            if (i > 0) {
                EXPECT_NEAR(posted[i].time - posted[i - 1].time, 0.035, 1e-9);
            }
        }
    }
}

TEST(NavigationController, RevealUsesPlainScrollsWhenThePosterHasNoTopmostRoute) {
    auto clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    auto poster = std::make_shared<RecordingPoster>(clock);
    NavigationController navigation(mirroringWindow(), poster, clock);
    navigation.revealCollapsedHeader(300, kInside, kPID, NavigationAuthorization::make(kPID)->makePermit());
    for (const auto& e : poster->posted()) EXPECT_EQ(e.kind, Kind::scroll);
    EXPECT_EQ(poster->posted().size(), 10u);
}

TEST(NavigationController, RevocationBetweenRevealStepsStopsAfterThePostedSteps) {
    Fixture f;
    int steps = 0;
    f.poster->afterPosting = [&](const PostedEvent&) {
        if (++steps == 3) f.authorization->revoke();
    };
    EXPECT_EQ(errorOf([&] { f.navigation.revealCollapsedHeader(300, kInside, kPID, f.permit()); }),
              Case::authorizationRevoked);
    EXPECT_EQ(f.poster->posted().size(), 3u);
}

TEST(NavigationController, CancellationStopsTheReveal) {
    Fixture f;
    f.clock->setAutoAdvance(false);
    Task task([&] { f.navigation.revealCollapsedHeader(300, kInside, kPID, f.permit()); });
    ASSERT_TRUE(f.clock->waitForSleepers(1));
    task.cancel();
    task.join();
    EXPECT_TRUE(task.error());
    EXPECT_THROW(std::rethrow_exception(task.error()), CancellationError);
    EXPECT_EQ(f.poster->posted().size(), 1u);
}

TEST(NavigationController, RailScrollDirections) {
    Fixture f;
    f.navigation.scrollCategoryRail(0, kInside, kPID, f.permit());
    f.navigation.scrollSecondaryCategoryRail(0, kInside, kPID, f.permit());
    f.navigation.scrollCategoryRailForRecovery(250, kInside, kPID, f.permit());
    const auto posted = f.poster->posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0], (PostedEvent{Kind::scroll, kInside, 0, NavigationController::eventTag, posted[0].time}));
    EXPECT_EQ(posted[1].kind, Kind::horizontalScroll);
    EXPECT_EQ(posted[2].delta, 250);
}
