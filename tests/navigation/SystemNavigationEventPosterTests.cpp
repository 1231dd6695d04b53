#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <thread>

#include "NavigationFakes.hpp"
#include "navigation/SystemNavigationEventPoster.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = NavigationControllerError::Case;
using Services = NavigationSystemServices;
using EventKind = SystemInputEvent::Kind;

namespace {

constexpr uint32_t kWindowID = 77;
const std::string kTitle = "iPhone";

SystemWindowListEntry mirrorEntry(Rect bounds = kWindowFrame) {
    return {kWindowID, kPID, 0, 1.0, bounds, kTitle};
}

// A desktop: the mirroring application's windows, the window list and an event log on
// virtual time (blocking pauses advance it).
class FakeDesktop final : public NavigationSystemServices {
public:
    ApplicationWindows appWindows{kSuccess, true, {{1, kTitle, "AXWindow", kWindowFrame}}};
    std::deque<int32_t> raiseCodes;  // answered in turn, then success
    std::optional<int32_t> frontmost = kPID;
    bool activationWorks = true;
    int activationRequests = 0, listReadings = 0, raises = 0;
    std::optional<std::vector<SystemWindowListEntry>> windowEntry = std::vector{mirrorEntry()};
    std::vector<SystemWindowListEntry> onScreen = {mirrorEntry()};
    std::function<void(const SystemInputEvent&)> afterPost;
    std::function<void(double)> onBlock;
    bool reportsPointer = false;  // a system that does not tell where the pointer is
    Point pointer{0, 0};
    // The operator's last motion of the pointer on `clock`'s monotonic time, if any.
    std::shared_ptr<Clock> clock;
    std::optional<double> operatorMovedAt;
    std::function<void()> onOperatorQuery;

    struct Logged {
        SystemInputEvent event;
        double time;
        bool operator==(const Logged&) const = default;
    };
    std::vector<Logged> log;
    double virtualTime = 0;
    std::vector<double> blocks;

    int appWindowReadings = 0;
    ApplicationWindows applicationWindows(int32_t) override {
        ++appWindowReadings;
        return appWindows;
    }
    int32_t raise(int32_t, uint64_t) override {
        ++raises;
        if (raiseCodes.empty()) return kSuccess;
        int32_t code = raiseCodes.front();
        raiseCodes.pop_front();
        return code;
    }
    std::optional<int32_t> frontmostProcess() override { return frontmost; }
    bool requestActivation(int32_t pid) override {
        ++activationRequests;
        if (activationWorks) frontmost = pid;
        return true;
    }
    bool requestWorkspaceActivation(int32_t) override { return false; }
    std::optional<std::vector<SystemWindowListEntry>> windowListEntries(uint32_t) override {
        ++listReadings;
        return windowEntry;
    }
    std::optional<std::vector<SystemWindowListEntry>> onScreenWindowList() override { return onScreen; }
    std::optional<Point> pointerLocation() override {
        return reportsPointer ? std::optional<Point>(pointer) : std::nullopt;
    }
    std::optional<double> secondsSinceOperatorPointerMotion() override {
        if (onOperatorQuery) onOperatorQuery();
        if (!operatorMovedAt || !clock) return std::nullopt;
        return clock->monotonicNow() - *operatorMovedAt;
    }
    bool post(const SystemInputEvent& event) override {
        log.push_back({event, virtualTime});
        if (event.kind == EventKind::pointerMove) pointer = {std::round(event.at.x), std::round(event.at.y)};
        if (afterPost) afterPost(event);
        return true;
    }
    void blockFor(double seconds) override {
        blocks.push_back(seconds);
        if (onBlock) onBlock(seconds);
        virtualTime += seconds;
    }

    std::vector<EventKind> kinds() const {
        std::vector<EventKind> k;
        for (const auto& l : log) k.push_back(l.event.kind);
        return k;
    }
};

struct PosterFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    std::shared_ptr<FakeDesktop> desktop = [this] {
        auto d = std::make_shared<FakeDesktop>();
        d->clock = clock;
        return d;
    }();
    SystemNavigationEventPoster poster{desktop, clock};
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);

    NavigationPermit permit() { return authorization->makePermit(); }
    void raise() { poster.raiseWindow(kWindowID, kPID, kWindowFrame, kTitle); }
    std::optional<Case> click(Point at = {500, 500}) {
        return errorOf([&] { poster.postClick(at, kPID, NavigationController::eventTag, permit()); });
    }
};

const Point kPoint{500, 500};

}  // namespace

TEST(SystemNavigationEventPoster, ClickIsMovePauseDownHoldUpWithTheTag) {
    PosterFixture f;
    f.raise();
    ASSERT_FALSE(f.click());
    const int64_t tag = NavigationController::eventTag;
    const std::vector<SystemInputEvent> expected{{EventKind::pointerMove, kPoint, 0, tag},
                                                 {EventKind::leftButtonDown, kPoint, 0, tag},
                                                 {EventKind::leftButtonUp, kPoint, 0, tag}};
    const double times[] = {0, 0.02, 0.055};
    ASSERT_EQ(f.desktop->log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(f.desktop->log[i].event, expected[i]);
        EXPECT_NEAR(f.desktop->log[i].time, times[i], 1e-9);
    }
}

TEST(SystemNavigationEventPoster, ScrollsAreAPointerMoveThenTheWheel) {
    const struct {
        const char* name;
        std::function<void(SystemNavigationEventPoster&, const NavigationPermit&)> post;
        EventKind wheel;
    } cases[] = {
        {"vertical", [](auto& p, auto& permit) { p.postScroll(-300, kPoint, kPID, 9, permit); }, EventKind::verticalWheel},
        {"topmost", [](auto& p, auto& permit) { p.postTopmostScroll(-300, kPoint, kPID, 9, permit); },
         EventKind::verticalWheel},
        {"horizontal", [](auto& p, auto& permit) { p.postHorizontalScroll(-300, kPoint, kPID, 9, permit); },
         EventKind::horizontalWheel},
    };
    for (const auto& c : cases) {
        PosterFixture f;
        f.raise();
        c.post(f.poster, f.permit());
        EXPECT_EQ(f.desktop->log, (std::vector<FakeDesktop::Logged>{{{EventKind::pointerMove, kPoint, 0, 9}, 0},
                                                                    {{c.wheel, kPoint, -300, 9}, 0.02}}))
            << c.name;
    }
}

TEST(SystemNavigationEventPoster, AScrollWaitsAfterThePointerMoveOnlyWhenThePointerHadToMove) {
    const struct {
        const char* name;
        bool reports;
        Point pointer;
        double wheelAt;
    } cases[] = {
        {"pointer elsewhere", true, {120, 40}, 0.02},
        {"pointer one pixel off", true, {501, 500}, 0.02},
        {"pointer on the point", true, kPoint, 0},
        {"pointer on the point's pixel", true, {500.3, 499.8}, 0},
        {"pointer not told", false, kPoint, 0.02},
    };
    for (const auto& c : cases) {
        PosterFixture f;
        f.raise();
        f.desktop->reportsPointer = c.reports;
        f.desktop->pointer = c.pointer;
        f.poster.postScroll(-48, kPoint, kPID, 9, f.permit());
        EXPECT_EQ(f.desktop->log, (std::vector<FakeDesktop::Logged>{{{EventKind::pointerMove, kPoint, 0, 9}, 0},
                                                                    {{EventKind::verticalWheel, kPoint, -48, 9},
                                                                     c.wheelAt}}))
            << c.name;
    }
}

TEST(SystemNavigationEventPoster, ContinuousScrollWaitsOnceAndAClickStillHoldsItsPause) {
    PosterFixture f;
    f.raise();
    f.desktop->reportsPointer = true;
    for (int step = 0; step < 3; ++step) f.poster.postScroll(-48, kPoint, kPID, 9, f.permit());
    EXPECT_EQ(f.desktop->blocks, (std::vector<double>{0.02}));
    // The window is still tested right before each wheel: one covering it stops the step.
    f.desktop->afterPost = [&](const SystemInputEvent& e) {
        if (e.kind == EventKind::pointerMove)
            f.desktop->onScreen = {{9, 999, 0, 1.0, Rect{400, 400, 300, 300}, "cover"}, mirrorEntry()};
    };
    EXPECT_EQ(errorOf([&] { f.poster.postScroll(-48, kPoint, kPID, 9, f.permit()); }), Case::confirmedWindowUnavailable);
    EXPECT_EQ(f.desktop->log.back().event.kind, EventKind::pointerMove);
    f.desktop->onScreen = {mirrorEntry()};
    f.desktop->afterPost = nullptr;
    f.desktop->log.clear();
    f.desktop->virtualTime = 0;
    ASSERT_FALSE(f.click());
    ASSERT_EQ(f.desktop->log.size(), 3u);
    EXPECT_NEAR(f.desktop->log[1].time, 0.02, 1e-9);
    EXPECT_NEAR(f.desktop->log[2].time, 0.055, 1e-9);
}

TEST(SystemNavigationEventPoster, NothingIsPostedIntoAWindowThatIsNotTheConfirmedOne) {
    auto cover = [](int layer, double alpha) {
        return std::vector<SystemWindowListEntry>{{9, 999, layer, alpha, Rect{400, 400, 300, 300}, "cover"}, mirrorEntry()};
    };
    const struct {
        const char* name;
        std::function<void(PosterFixture&)> arrange;
        std::optional<Case> error;
        size_t posted;
        Point at = kPoint;
    } cases[] = {
        {"no raise yet", [](auto&) {}, Case::confirmedWindowUnavailable, 0},
        {"failed raise",
         [](auto& f) {
             f.raise();
             f.desktop->windowEntry.reset();
             f.desktop->activationWorks = false;
             f.desktop->frontmost = 1;
             EXPECT_TRUE(errorOf([&] { f.raise(); }));
             f.desktop->windowEntry = std::vector{mirrorEntry()};
         },
         Case::confirmedWindowUnavailable, 0},
        {"point outside the confirmed frame", [](auto& f) { f.raise(); }, Case::confirmedWindowUnavailable, 0,
         Point{1000, 10}},
        {"confirmed and uncovered", [](auto& f) { f.raise(); }, std::nullopt, 3},
        {"covering window in front", [&](auto& f) { f.raise(), f.desktop->onScreen = cover(0, 1.0); },
         Case::confirmedWindowUnavailable, 0},
        {"window on another layer in front", [&](auto& f) { f.raise(), f.desktop->onScreen = cover(25, 1.0); },
         std::nullopt, 3},
        {"transparent window in front", [&](auto& f) { f.raise(), f.desktop->onScreen = cover(0, 0.0); }, std::nullopt,
         3},
        {"entry without a layer is passed over",
         [&](auto& f) {
             f.raise();
             auto list = cover(0, 1.0);
             list[0].layer.reset();
             f.desktop->onScreen = list;
         },
         std::nullopt, 3},
        {"no window under the point", [&](auto& f) { f.raise(), f.desktop->onScreen.clear(); },
         Case::confirmedWindowUnavailable, 0},
        {"window covers the point after the move",
         [&](auto& f) {
             f.raise();
             f.desktop->afterPost = [&f, list = cover(0, 1.0)](const SystemInputEvent&) { f.desktop->onScreen = list; };
         },
         Case::confirmedWindowUnavailable, 1},
        {"window moved by three points",
         [](auto& f) {
             f.raise();
             f.desktop->windowEntry = std::vector{mirrorEntry(Rect{3, 0, 1000, 1000})};
         },
         Case::windowMetadataUnavailable, 0},
        {"window renamed",
         [](auto& f) {
             f.raise();
             auto entry = mirrorEntry();
             entry.name = "other";
             f.desktop->windowEntry = std::vector{entry};
         },
         Case::windowMetadataUnavailable, 0},
        {"window of another process",
         [](auto& f) {
             f.raise();
             auto entry = mirrorEntry();
             entry.ownerPID = 1;
             f.desktop->windowEntry = std::vector{entry};
         },
         Case::windowMetadataUnavailable, 0},
    };
    for (const auto& c : cases) {
        PosterFixture f;
        c.arrange(f);
        EXPECT_EQ(f.click(c.at), c.error) << c.name;
        EXPECT_EQ(f.desktop->log.size(), c.posted) << c.name;
    }
}

TEST(SystemNavigationEventPoster, StaleOrForeignPermitPostsNothing) {
    PosterFixture f;
    f.raise();
    const auto stale = f.permit();
    f.authorization->revoke();
    EXPECT_EQ(errorOf([&] { f.poster.postClick(kPoint, kPID, 1, stale); }), Case::authorizationRevoked);
    EXPECT_EQ(errorOf([&] { f.poster.postScroll(-10, kPoint, kPID, 1, stale); }), Case::authorizationRevoked);
    EXPECT_EQ(errorOf([&] { f.poster.postClick(kPoint, kPID + 1, 1, f.permit()); }), Case::authorizationRevoked);
    EXPECT_TRUE(f.desktop->log.empty());
}

// The operator moving the pointer (toward the dashboard, to click there) must not have it
// taken back to the phone, where the click would land: clicks and scrolls wait until the
// pointer has rested for 2 s, and a pause meanwhile ends the wait without posting.
TEST(SystemNavigationEventPoster, APostWaitsUntilTheOperatorsPointerHasRested) {
    const struct {
        const char* name;
        std::optional<double> movedAgo;  // at the post
        std::vector<double> movesAgain;  // seconds after the post began
        bool pausedWhileWaiting;
        double firstEventAfter;
    } cases[] = {
        {"nobody moved it", std::nullopt, {}, false, 0},
        {"moved long ago", 5.0, {}, false, 0},
        {"moved just now", 0.0, {}, false, 2.0},
        {"moved half a second ago", 0.5, {}, false, 1.5},
        {"still moving for a second", 0.0, {0.5, 1.0}, false, 3.0},
        {"paused while it moves", 0.0, {}, true, 0},
    };
    const std::function<void(PosterFixture&, const NavigationPermit&)> posts[] = {
        [](PosterFixture& f, const NavigationPermit& p) { f.poster.postClick(kPoint, kPID, 9, p); },
        [](PosterFixture& f, const NavigationPermit& p) { f.poster.postScroll(-48, kPoint, kPID, 9, p); },
    };
    for (const auto& c : cases) {
        for (const auto& post : posts) {
            PosterFixture f;
            f.raise();
            const double start = f.clock->monotonicNow();
            if (c.movedAgo) f.desktop->operatorMovedAt = start - *c.movedAgo;
            size_t nextMove = 0;
            f.desktop->onOperatorQuery = [&] {
                const double elapsed = f.clock->monotonicNow() - start;
                while (nextMove < c.movesAgain.size() && elapsed >= c.movesAgain[nextMove] - 1e-9)
                    f.desktop->operatorMovedAt = start + c.movesAgain[nextMove++];
                if (c.pausedWhileWaiting && elapsed > 0.1) f.authorization->revoke();
            };
            std::optional<double> firstAt;
            f.desktop->afterPost = [&](const SystemInputEvent&) {
                if (!firstAt) firstAt = f.clock->monotonicNow() - start;
            };
            const auto error = errorOf([&] { post(f, f.permit()); });
            if (c.pausedWhileWaiting) {
                EXPECT_EQ(error, Case::authorizationRevoked) << c.name;
                EXPECT_TRUE(f.desktop->log.empty()) << c.name;
                continue;
            }
            EXPECT_FALSE(error) << c.name;
            ASSERT_TRUE(firstAt) << c.name;
            EXPECT_NEAR(*firstAt, c.firstEventAfter, 1e-6) << c.name;
        }
    }
}

TEST(SystemNavigationEventPoster, MovedWindowIsConfirmedSixTimesWithFivePauses) {
    PosterFixture f;
    f.raise();
    f.desktop->windowEntry = std::vector{mirrorEntry(Rect{0, 0, 1000, 1003})};
    f.desktop->listReadings = 0;
    EXPECT_EQ(f.click(), Case::windowMetadataUnavailable);
    EXPECT_EQ(f.desktop->listReadings, 6);
    EXPECT_EQ(f.desktop->blocks, std::vector<double>(5, 0.04));
    // Two points off is still the same window.
    f.desktop->windowEntry = std::vector{mirrorEntry(Rect{2, -2, 998, 1002})};
    EXPECT_FALSE(f.click());
}

TEST(SystemNavigationEventPoster, RevokeWaitsForTheRunningClick) {
    PosterFixture f;
    f.raise();
    std::atomic<bool> revoked{false};
    std::thread revoker;
    f.desktop->onBlock = [&](double seconds) {
        if (seconds != 0.035) return;  // button held down
        revoker = std::thread([&] {
            f.authorization->revoke();
            revoked = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(revoked.load());
    };
    EXPECT_FALSE(f.click());
    revoker.join();
    EXPECT_TRUE(revoked.load());
    EXPECT_EQ(f.desktop->kinds(), (std::vector<EventKind>{EventKind::pointerMove, EventKind::leftButtonDown,
                                                          EventKind::leftButtonUp}));
}

TEST(SystemNavigationEventPoster, RaisingTheWindow) {
    using W = Services::ApplicationWindow;
    const struct {
        const char* name;
        std::vector<W> windows;
        std::deque<int32_t> raiseCodes;
        bool activationWorks;
        std::optional<Case> error;
        int raises;
        std::vector<AccessibilityWindowDiagnostic> diagnostics;
    } cases[] = {
        {"no windows listed", {}, {}, true, std::nullopt, 0, {}},
        {"single window raised whatever its title", {{1, "Other", "AXWindow", Rect{1, 1, 2, 2}}}, {}, true,
         std::nullopt, 1, {}},
        {"matching frame among several",
         {{1, "", "", Rect{5, 5, 10, 10}}, {2, std::nullopt, std::nullopt, Rect{1, -1, 1001, 999}}}, {}, true,
         std::nullopt, 1, {}},
        {"two windows, neither matching",
         {{1, "A", "AXWindow", Rect{5, 5, 10, 10}}, {2, std::nullopt, "AXSheet", std::nullopt}}, {}, true,
         Case::accessibilityWindowUnavailable, 0,
         {{0, "A", "AXWindow", "{{5, 5}, {10, 10}}"}, {1, "", "AXSheet", "unavailable"}}},
        {"raise unsupported, activation works", {{1, kTitle, "AXWindow", kWindowFrame}}, {Services::kActionUnsupported},
         true, std::nullopt, 1, {}},
        {"raise unsupported, activation fails", {{1, kTitle, "AXWindow", kWindowFrame}},
         {Services::kActionUnsupported}, false, Case::accessibilityFailure, 1, {}},
        {"cannot complete six times", {{1, kTitle, "AXWindow", kWindowFrame}}, std::deque<int32_t>(6, Services::kCannotComplete),
         true, Case::accessibilityFailure, 6, {}},
        {"cannot complete once", {{1, kTitle, "AXWindow", kWindowFrame}}, {Services::kCannotComplete}, true, std::nullopt,
         2, {}},
        {"other raise failure", {{1, kTitle, "AXWindow", kWindowFrame}}, {-1}, true, Case::accessibilityFailure, 1, {}},
    };
    for (const auto& c : cases) {
        PosterFixture f;
        f.desktop->appWindows.windows = c.windows;
        f.desktop->raiseCodes = c.raiseCodes;
        f.desktop->activationWorks = c.activationWorks;
        if (!c.activationWorks) f.desktop->frontmost = 1;
        const double start = f.clock->monotonicNow();
        std::optional<NavigationControllerError> error;
        try {
            f.raise();
        } catch (const NavigationControllerError& e) {
            error = e;
        }
        EXPECT_EQ(error ? std::optional(error->errorCase()) : std::nullopt, c.error) << c.name;
        EXPECT_EQ(f.desktop->raises, c.raises) << c.name;
        if (error && !c.diagnostics.empty()) {
            EXPECT_EQ(error->reason(), "noMatchingAccessibilityWindow");
            EXPECT_EQ(error->windows(), c.diagnostics) << c.name;
        }
        if (std::string(c.name) == "cannot complete six times") {
            EXPECT_EQ(error->code(), Services::kCannotComplete);
            EXPECT_NEAR(f.clock->monotonicNow() - start, 5 * 0.06, 1e-9);  // six attempts, 60 ms apart
        }
        // A raise that failed leaves no confirmed window behind.
        EXPECT_EQ(f.click().has_value(), error.has_value()) << c.name;
    }
}

TEST(SystemNavigationEventPoster, WindowsNeverMatchingAreTriedSixTimesUnlessActivationFails) {
    using W = Services::ApplicationWindow;
    PosterFixture f;
    f.desktop->appWindows.windows = {W{1, "A", "", std::nullopt}, W{2, "B", "", std::nullopt}};
    const double began = f.clock->monotonicNow();
    EXPECT_EQ(errorOf([&] { f.raise(); }), Case::accessibilityWindowUnavailable);
    EXPECT_EQ(f.desktop->appWindowReadings, 6);
    EXPECT_NEAR(f.clock->monotonicNow() - began, 5 * 0.06, 1e-9);

    PosterFixture g;
    g.desktop->appWindows.windows = {W{1, "A", "", std::nullopt}, W{2, "B", "", std::nullopt}};
    g.desktop->frontmost = 1;
    g.desktop->activationWorks = false;
    const double start = g.clock->monotonicNow();
    EXPECT_EQ(errorOf([&] { g.raise(); }), Case::accessibilityWindowUnavailable);
    EXPECT_EQ(g.desktop->appWindowReadings, 1);
    // One attempt: only the activation's four 50 ms looks were waited for.
    EXPECT_NEAR(g.clock->monotonicNow() - start, 4 * 0.05, 1e-9);
}

TEST(SystemNavigationEventPoster, AlreadyFrontmostApplicationIsNotActivatedAgain) {
    PosterFixture f;
    f.raise();
    EXPECT_EQ(f.desktop->activationRequests, 0);
    f.desktop->frontmost = 1;
    f.raise();
    EXPECT_EQ(f.desktop->activationRequests, 1);
}

TEST(SystemNavigationEventPoster, ThroughTheControllerAStalePermitPostsNothing) {
    PosterFixture f;
    auto poster = std::shared_ptr<SystemNavigationEventPoster>(&f.poster, [](auto*) {});
    NavigationController navigation(mirroringWindow(), poster, f.clock);
    const auto permit = f.permit();
    navigation.selectCategory(kPoint, kPID, permit);
    navigation.revealCollapsedHeader(300, kPoint, kPID, permit);
    EXPECT_EQ(f.desktop->log.size(), 3u + 2u * 10u);
    f.authorization->revoke();
    EXPECT_EQ(errorOf([&] { navigation.scrollList(-100, kPoint, kPID, permit); }), Case::authorizationRevoked);
    EXPECT_EQ(f.desktop->log.size(), 23u);
}
