#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "../capture/Waiting.hpp"
#include "MirrorTestWindow.hpp"
#include "composition/NavigationPosting.hpp"
#include "composition/ProductionServices.hpp"
#include "navigation/NavigationController.hpp"
#include "navigation/SystemNavigationEventPoster.hpp"
#include "platform/InputConstants.hpp"
#include "platform/X11Display.hpp"
#include "platform/X11NavigationSystemServices.hpp"

using namespace zintaro;
using zintaro::testing::eventually;
using zintaro::testing::MirrorTestWindow;
using Case = NavigationControllerError::Case;

namespace {

struct Desk {
    std::shared_ptr<OwnEventLedger> ledger = std::make_shared<OwnEventLedger>();
    std::shared_ptr<SystemNavigationEventPoster> poster =
        std::make_shared<SystemNavigationEventPoster>(std::make_shared<X11NavigationSystemServices>(ledger));
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(getpid());
    X11Connection connection;

    WindowDescriptor describe(const MirrorTestWindow& window) {
        auto described = describeWindow(connection.display(), window.id());
        EXPECT_TRUE(described);
        return described.value_or(WindowDescriptor{});
    }
    void raise(const WindowDescriptor& w) { poster->raiseWindow(w.windowID, w.processID, w.frame, w.title); }
    std::optional<Case> click(Point at, const NavigationPermit& permit) {
        try {
            poster->postClick(at, getpid(), NavigationController::eventTag, permit);
        } catch (const NavigationControllerError& e) {
            return e.errorCase();
        }
        return std::nullopt;
    }
};

Point centreOf(const Rect& r) { return {r.midX(), r.midY()}; }

}  // namespace

TEST(NavigationX11, ClicksAndPixelScrollsReachTheMirroringWindowAndAreRecordedAsOwn) {
    MirrorTestWindow window({150, 120, 300, 400}, "Navigation mirror");
    const Rect frame = window.waitUntilShown();
    Desk desk;
    // The production poster records in the process's one ledger.
    auto ledger = productionOwnEventLedger();
    ledger->clear();
    NavigationController navigation(desk.describe(window), makeX11NavigationEventPoster());
    const auto permit = desk.authorization->makePermit();
    const Point centre = centreOf(frame);
    const int step = kScrollPixelsPerWheelStep;

    navigation.selectCategory(centre, getpid(), permit);
    navigation.scrollList(-(2 * step + step / 2), centre, getpid(), permit);  // two steps, half carried
    navigation.scrollList(-(step + step / 2), centre, getpid(), permit);      // with the carried half: two
    navigation.scrollSecondaryCategoryRail(-step, centre, getpid(), permit);
    ASSERT_TRUE(eventually([&] { return window.pressedButtons().size() >= 6; }));
    EXPECT_EQ(window.pressedButtons(), (std::vector<int>{1, 5, 5, 5, 5, 7}));
    int presses = 0;
    for (const auto& e : ledger->entries()) {
        presses += e.kind == PostedInputEvent::Kind::buttonPress;
        EXPECT_EQ(e.location, centre);
    }
    EXPECT_EQ(presses, 6);
    // The scrolls after the click found the pointer on the point already and turned the wheel
    // without the pause; the services tell where it stands.
    const auto pointer = X11NavigationSystemServices(ledger).pointerLocation();
    ASSERT_TRUE(pointer);
    EXPECT_EQ(std::lround(pointer->x), std::lround(centre.x));
    EXPECT_EQ(std::lround(pointer->y), std::lround(centre.y));
}

TEST(NavigationX11, NothingIsPostedIntoACoveredMovedOrNoLongerPermittedWindow) {
    MirrorTestWindow window({150, 620, 300, 300}, "Navigation mirror");
    const Rect frame = window.waitUntilShown();
    Desk desk;
    const auto descriptor = desk.describe(window);
    const Point centre = centreOf(frame);

    // A window of another program over the point once the mirror was raised.
    desk.raise(descriptor);
    {
        MirrorTestWindow cover({frame.x + 100, frame.y + 100, 150, 150}, "Cover", "org.example.Cover");
        cover.waitUntilShown();
        activateWindow(desk.connection.display(), cover.id());
        ASSERT_TRUE(eventually([&] { return isTopMost(desk.connection.display(), cover.id()); }));
        EXPECT_EQ(desk.click(centre, desk.authorization->makePermit()), Case::confirmedWindowUnavailable);
        EXPECT_TRUE(cover.pressedButtons().empty());
    }

    // The window moved since it was confirmed.
    desk.raise(descriptor);
    window.moveTo(int(frame.x) + 40, int(frame.y));
    ASSERT_TRUE(eventually([&] { return desk.describe(window).frame.x != frame.x; }));
    EXPECT_EQ(desk.click(centre, desk.authorization->makePermit()), Case::windowMetadataUnavailable);

    // A permit from before a revocation, for the window confirmed where it is now.
    const auto moved = desk.describe(window);
    desk.raise(moved);
    const auto stale = desk.authorization->makePermit();
    desk.authorization->revoke();
    EXPECT_EQ(desk.click(centreOf(moved.frame), stale), Case::authorizationRevoked);

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(window.pressedButtons().empty());
    EXPECT_TRUE(desk.ledger->entries().empty());

    // The same window, confirmed again and permitted, takes the click.
    EXPECT_FALSE(desk.click(centreOf(moved.frame), desk.authorization->makePermit()));
    ASSERT_TRUE(eventually([&] { return !window.pressedButtons().empty(); }));
}

// Scroll steps while the operator moves the pointer off the phone, toward the dashboard: from
// the operator's first motion on, the collector leaves the pointer where the person put it, so
// their click lands where they aimed; once it has rested, the scroll takes it again.
TEST(NavigationX11, TheOperatorsPointerIsLeftWhereThePersonPutsIt) {
    MirrorTestWindow window({150, 120, 300, 400}, "Navigation mirror");
    const Rect frame = window.waitUntilShown();
    Desk desk;
    desk.raise(desk.describe(window));
    const Point centre = centreOf(frame);
    const auto permit = desk.authorization->makePermit();
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0}, refused{0};
    std::thread scrolling([&] {
        while (!stop) {
            try {
                desk.poster->postScroll(-kScrollPixelsPerWheelStep, centre, getpid(), NavigationController::eventTag,
                                        permit);
                ++steps;
            } catch (const NavigationControllerError&) {
                ++refused;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    X11Connection operatorsMouse;
    Display* display = operatorsMouse.display();
    auto pointer = [&] {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
        return Point{double(x), double(y)};
    };
    ASSERT_TRUE(eventually([&] { return steps >= 3; }));
    // Begun right after a step, so no step is half posted when the stroke begins.
    const int before = steps;
    ASSERT_TRUE(eventually([&] { return steps > before; }));
    // A person's stroke: a few motions from the list to a point right of the window.
    const Point aimed{frame.x + frame.width + 120, frame.y + 60};
    for (int i = 1; i <= 5; ++i) {
        XTestFakeMotionEvent(display, -1, int(centre.x + (aimed.x - centre.x) * i / 5),
                             int(centre.y + (aimed.y - centre.y) * i / 5), CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto movedAt = std::chrono::steady_clock::now();
    const int stepsAtMove = steps;
    // Well within the rest the collector waits for: the pointer stays where the person put it.
    std::optional<double> takenBackAfter;
    while (!takenBackAfter && std::chrono::steady_clock::now() - movedAt < std::chrono::milliseconds(1200)) {
        const Point p = pointer();
        if (std::lround(p.x) != std::lround(aimed.x) || std::lround(p.y) != std::lround(aimed.y))
            takenBackAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - movedAt).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(takenBackAfter) << "the pointer was taken back " << takenBackAfter.value_or(0) << " s after the stroke";
    EXPECT_LE(steps - stepsAtMove, 1) << "steps posted while the operator held the pointer";
    // Rested, the pointer is the collector's again.
    EXPECT_TRUE(eventually([&] { return std::lround(pointer().x) == std::lround(centre.x); }, 10));
    stop = true;
    scrolling.join();
    EXPECT_EQ(refused, 0);
}
