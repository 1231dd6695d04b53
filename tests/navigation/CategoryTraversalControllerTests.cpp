#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "NavigationFakes.hpp"
#include "navigation/CategoryTraversalController.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = NavigationControllerError::Case;

namespace {

const Point kRailCenter{60, 500};

std::vector<CategoryTarget> rail(const std::vector<std::string>& labels) {
    std::vector<CategoryTarget> targets;
    for (const auto& label : labels) {
        // Each label has its own row, so a click names the label it hit.
        double row = 0;
        for (unsigned char c : label) row = std::fmod(row * 31 + c, 900);
        targets.push_back({label, label, Point{60, 50 + row}});
    }
    return targets;
}

struct Harness {
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>(mirroringWindow(), poster);
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);
    std::map<std::string, int> failingConfirmations;  // label -> remaining failures
    std::vector<std::string> confirmed;
    std::deque<std::function<CategoryRailSnapshot()>> readings;
    std::unique_ptr<CategoryTraversalController> traversal;

    CategoryTraversalController::Confirmation confirmation() {
        return [this](const CategoryTarget& t) {
            confirmed.push_back(t.label);
            if (failingConfirmations[t.label]-- > 0) return CategoryConfirmationEvidence{true, false, false};
            return CategoryConfirmationEvidence{true, true, false};
        };
    }
    void complete(const std::vector<std::string>& labels, const std::string& current) {
        traversal = std::make_unique<CategoryTraversalController>(rail(labels), current, navigation, confirmation());
    }
    void partial(CategoryRailSnapshot snapshot, const std::string& current, bool withRefresh = true) {
        CategoryTraversalController::RefreshTargets refresh;
        if (withRefresh)
            refresh = [this] {
                auto next = readings.front();
                if (readings.size() > 1) readings.pop_front();
                return next();
            };
        traversal = std::make_unique<CategoryTraversalController>(std::move(snapshot), current, navigation, refresh,
                                                                  confirmation());
    }
    // "B" for a selection of B, "complete", "paused" or an error case name.
    std::string advance(const std::string& after) { return run([&] { return traversal->advance(after, kPID, permit()); }); }
    std::string skip(const std::string& after) { return run([&] { return traversal->skip(after, kPID, permit()); }); }
    NavigationPermit permit() { return authorization->makePermit(); }

    std::vector<std::string> clicked() const {
        std::vector<std::string> labels;
        for (const auto& e : poster->posted())
            if (e.kind == PostedEvent::Kind::click) labels.push_back(labelAt(e.at));
        return labels;
    }
    int scrolls() const {
        int n = 0;
        for (const auto& e : poster->posted()) n += e.kind == PostedEvent::Kind::scroll;
        return n;
    }
    std::vector<std::string> known;  // labels clicks are named by
    std::string labelAt(Point p) const {
        for (const auto& t : rail(known))
            if (t.center == p) return t.label;
        return "?";
    }

private:
    template <class F>
    std::string run(F&& f) {
        try {
            auto result = f();
            switch (result.kind) {
                case CategoryAdvance::Kind::selected: return result.target.label;
                case CategoryAdvance::Kind::complete: return "complete";
                case CategoryAdvance::Kind::paused: return "paused";
            }
        } catch (const NavigationControllerError& e) {
            return std::string(e.caseName());
        }
        return "?";
    }
};

struct Step {
    enum { advance, skip, resume, restoreInNavigation } op;
    std::string argument;
    std::string expected;  // ignored for resume and restore
};

}  // namespace

TEST(CategoryTraversal, WalksOfACompleteRail) {
    const struct {
        const char* name;
        std::vector<std::string> rail;
        std::string current;
        std::map<std::string, int> failing;
        std::vector<Step> steps;
        std::vector<std::string> clicked;
    } cases[] = {
        {"empty rail", {}, "", {}, {{Step::advance, "", "complete"}}, {}},
        {"in order",
         {"A", "B", "C"},
         "A",
         {},
         {{Step::advance, "A", "B"}, {Step::advance, "B", "C"}, {Step::advance, "C", "complete"}},
         {"B", "C"}},
        {"empty current selects the first", {"A", "B"}, "", {}, {{Step::advance, "", "A"}}, {"A"}},
        {"after not on the rail passes visited targets",
         {"A", "B", "C"},
         "B",
         {},
         {{Step::advance, "X", "A"}, {Step::advance, "A", "C"}},
         {"A", "C"}},
        {"duplicate identity scans after its last occurrence",
         {"A", "B", "A", "C"},
         "",
         {},
         {{Step::advance, "A", "C"}},
         {"C"}},
        {"emoji, spacing and case do not matter",
         {"🍎 Fresh Fruit", "Veg"},
         "fresh fruit",
         {},
         {{Step::advance, " FRESH\nFRUIT", "Veg"}},
         {"Veg"}},
        {"category known to navigation is passed without a click",
         {"A", "B", "C"},
         "A",
         {},
         {{Step::restoreInNavigation, "b", ""}, {Step::advance, "A", "C"}},
         {"C"}},
        {"failed confirmation pauses until resumed, then retries",
         {"A", "B", "C"},
         "A",
         {{"B", 1}},
         {{Step::advance, "A", "paused"},
          {Step::advance, "A", "automationPaused"},
          {Step::resume, "", ""},
          {Step::advance, "A", "B"}},
         {"B", "B"}},
        {"skip passes over the failed category",
         {"A", "B", "C"},
         "A",
         {{"B", 1}},
         {{Step::advance, "A", "paused"}, {Step::skip, "A", "C"}, {Step::advance, "C", "complete"}},
         {"B", "C"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.known = c.rail;
        h.failingConfirmations = c.failing;
        h.complete(c.rail, c.current);
        for (const auto& step : c.steps) {
            switch (step.op) {
                case Step::advance: EXPECT_EQ(h.advance(step.argument), step.expected) << c.name; break;
                case Step::skip: EXPECT_EQ(h.skip(step.argument), step.expected) << c.name; break;
                case Step::resume: h.traversal->resumeAfterManualCheck(); break;
                case Step::restoreInNavigation: h.navigation->restoreVisitedCategory(step.argument); break;
            }
        }
        EXPECT_EQ(h.clicked(), c.clicked) << c.name;
    }
}

TEST(CategoryTraversal, RailReadingsAfterAScroll) {
    auto snap = [](std::vector<std::string> labels, bool end) {
        return CategoryRailSnapshot{rail(labels), kRailCenter, -120, end};
    };
    const struct {
        const char* name;
        std::vector<std::function<CategoryRailSnapshot()>> readings;
        std::string expected;
        int scrolls;
        CategoryRailSnapshot snapshotAfter;
    } cases[] = {
        {"same targets in another order", {[&] { return snap({"B", "A"}, false); }}, "paused", 1, snap({"A", "B"}, false)},
        {"end confirmed with the same targets", {[&] { return snap({"A", "B"}, true); }}, "complete", 1,
         snap({"A", "B"}, true)},
        {"reading fails", {[]() -> CategoryRailSnapshot { throw std::runtime_error("no frame"); }}, "paused", 1,
         snap({"A", "B"}, false)},
        {"moved rail shows the next category", {[&] { return snap({"B", "C"}, true); }}, "C", 1, snap({"B", "C"}, true)},
        {"moved rail twice", {[&] { return snap({"B"}, false); }, [&] { return snap({"C"}, false); }}, "C", 2,
         snap({"C"}, false)},
    };
    for (const auto& c : cases) {
        Harness h;
        h.known = {"A", "B", "B2", "C"};
        h.readings.assign(c.readings.begin(), c.readings.end());
        // B is already collected through the navigation, so advancing after A needs more rail.
        h.partial(snap({"A", "B"}, false), "A");
        h.navigation->restoreVisitedCategory("B");
        EXPECT_EQ(h.advance("A"), c.expected) << c.name;
        EXPECT_EQ(h.scrolls(), c.scrolls) << c.name;
        EXPECT_EQ(h.traversal->snapshot(), c.snapshotAfter) << c.name;
        for (const auto& e : h.poster->posted())
            if (e.kind == PostedEvent::Kind::scroll) {
                EXPECT_EQ(e.at, kRailCenter);
                EXPECT_EQ(e.delta, -120);
            }
    }
}

TEST(CategoryTraversal, GivesUpAfterThirtyTwoReadingsWithoutACandidate) {
    Harness h;
    int reading = 0;
    // Each reading moves, but the current category stays the last one shown.
    h.readings.push_back([&] {
        ++reading;
        return CategoryRailSnapshot{rail({"Y" + std::to_string(reading), "A"}), kRailCenter, -50, false};
    });
    h.partial(CategoryRailSnapshot{rail({"A"}), kRailCenter, -50, false}, "A");
    EXPECT_EQ(h.advance("A"), "paused");
    EXPECT_EQ(reading, 32);
    EXPECT_EQ(h.scrolls(), 32);
}

TEST(CategoryTraversal, RailThatCannotBeReadAgainOrScrolledBackward) {
    Harness h;
    h.partial(CategoryRailSnapshot{rail({"A"}), kRailCenter, -50, false}, "A", false);
    EXPECT_EQ(h.advance("A"), "paused");
    EXPECT_TRUE(h.poster->posted().empty());

    Harness positive;
    positive.readings.push_back([] { return CategoryRailSnapshot{}; });
    positive.partial(CategoryRailSnapshot{rail({"A"}), kRailCenter, 50, false}, "A");
    EXPECT_EQ(positive.advance("A"), "reverseScrollForbidden");
    EXPECT_TRUE(positive.poster->posted().empty());
}

TEST(CategoryTraversal, RecoveryAcceptsTheShownCategoryWithoutPosting) {
    Harness h;
    h.known = {"A", "B", "C"};
    h.failingConfirmations = {{"B", 1}};
    h.complete({"A", "B", "C"}, "A");
    EXPECT_EQ(h.advance("A"), "paused");

    auto stale = h.permit();
    h.authorization->revoke();
    EXPECT_EQ(errorOf([&] { h.traversal->recoverConfirmedCategory({"b", "B"}, kPID, stale); }), Case::authorizationRevoked);
    EXPECT_TRUE(h.navigation->isPausedAfterConfirmationFailure());

    const ConfirmedCategory shown{" B ", "B"};
    EXPECT_EQ(h.traversal->recoverConfirmedCategory(shown, kPID, h.permit()), shown);
    EXPECT_FALSE(h.navigation->isPausedAfterConfirmationFailure());
    EXPECT_EQ(h.navigation->visitedCategoryIdentities().count("b"), 1u);
    EXPECT_EQ(h.advance("B"), "C");
    EXPECT_EQ(h.clicked(), (std::vector<std::string>{"B", "C"}));
}
