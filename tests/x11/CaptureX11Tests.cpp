#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../capture/Waiting.hpp"
#include "TestWindow.hpp"
#include "capture/CaptureService.hpp"
#include "capture/InputEventMonitor.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "platform/InputConstants.hpp"
#include "platform/X11Display.hpp"
#include "platform/X11InputPoster.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"

using namespace zintaro;
using zintaro::testing::eventually;
using zintaro::testing::TestWindow;

namespace {

// Every pixel of the frame is the window's own picture.
bool showsTestPicture(const CapturedFrame& frame, const TestWindow& window) {
    if (frame.image.width() != window.width() || frame.image.height() != window.height()) return false;
    for (int y = 0; y < frame.image.height(); ++y)
        for (int x = 0; x < frame.image.width(); ++x) {
            const uint8_t* p = frame.image.pixel(x, y);
            const uint32_t bgr = p[0] | (p[1] << 8) | (p[2] << 16);
            if (bgr != TestWindow::expectedPixel(x, y) || p[3] != 255) return false;
        }
    return true;
}

void xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string at(Point p) { return std::to_string(int(p.x)) + " " + std::to_string(int(p.y)); }

// Sockets this process holds open: each X connection is one.
int openSockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

// The X11 driver, with the number of open sockets noted when it reports a stop of its own.
class StopWatchingDriver final : public CaptureStreamDriver {
public:
    explicit StopWatchingDriver(uint32_t windowID) : driver_(std::make_shared<X11CaptureDriver>(windowID)) {}
    void start(FrameHandler frames, StopHandler stopped) override {
        driver_->start(std::move(frames), [this, stopped = std::move(stopped)](std::exception_ptr error) {
            socketsAtStop = openSockets();
            stopped(error);
        });
    }
    void stop() override { driver_->stop(); }
    std::atomic<int> socketsAtStop{-1};

private:
    std::shared_ptr<X11CaptureDriver> driver_;
};

}  // namespace

TEST(X11Capture, FramesShowTheWindowsOwnPixelsEvenWhenCovered) {
    TestWindow window({1400, 100, 300, 400, "Capture check"});
    const Rect frame = window.waitUntilShown();
    ScreenCaptureFrameSource source;
    auto stream = source.frames(window.id());
    auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(showsTestPicture(*first, window));
    EXPECT_EQ(first->windowFrame, frame);
    EXPECT_EQ(first->contentRect, (Rect{0, 0, 300, 400}));

    // Another window on top: the frames still show the mirroring window.
    TestWindow cover({1450, 150, 200, 200, "Cover", "org.example.Cover"});
    cover.waitUntilShown();
    cover.raise();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i) stream.next();  // frames read before the cover was up
    auto covered = stream.next();
    ASSERT_TRUE(covered);
    EXPECT_TRUE(showsTestPicture(*covered, window));
}

TEST(X11Capture, AWindowThatDisappearsEndsTheStreamWithWindowUnavailable) {
    TestWindow window({1100, 100, 200, 200, "Vanishing"});
    window.waitUntilShown();
    ScreenCaptureFrameSource source;
    auto stream = source.frames(window.id());
    ASSERT_TRUE(stream.next());
    const uint32_t id = window.id();
    window.destroy();
    try {
        while (stream.next()) {
        }
        FAIL() << "the stream ended without an error";
    } catch (const ScreenCaptureFrameSourceError& error) {
        EXPECT_EQ(error, ScreenCaptureFrameSourceError::windowUnavailable(id));
    }
}

// A capture that stops by itself has closed its connection before the stream is seen to
// end, so no X work is left on a thread nobody waits for.
TEST(X11Capture, AWindowThatDisappearsHasItsConnectionClosedBeforeTheStreamEnds) {
    TestWindow window({1100, 100, 200, 200, "Vanishing"});
    window.waitUntilShown();
    const int socketsBefore = openSockets();
    std::shared_ptr<StopWatchingDriver> driver;
    ScreenCaptureFrameSource source({}, [&](uint32_t id) { return driver = std::make_shared<StopWatchingDriver>(id); });
    auto stream = source.frames(window.id());
    ASSERT_TRUE(stream.next());
    EXPECT_EQ(openSockets(), socketsBefore + 1);  // the capture's own connection
    window.destroy();
    EXPECT_THROW(
        while (stream.next()) {},
        ScreenCaptureFrameSourceError);
    EXPECT_EQ(openSockets(), socketsBefore);
    EXPECT_EQ(driver->socketsAtStop, socketsBefore);
}

TEST(X11Capture, OnlyTheMirroringWindowIsCaptured) {
    TestWindow other({1100, 350, 120, 120, "Not a mirror", "org.example.Other"});
    TestWindow blank({1250, 350, 120, 120, "   "});
    other.waitUntilShown();
    blank.waitUntilShown();
    ScreenCaptureFrameSource source;
    for (uint32_t id : {other.id(), blank.id(), uint32_t(0x7fffff0)}) {
        auto stream = source.frames(id);
        try {
            stream.next();
            FAIL() << id;
        } catch (const ScreenCaptureFrameSourceError& error) {
            EXPECT_EQ(error, ScreenCaptureFrameSourceError::windowUnavailable(id));
        }
    }
}

TEST(X11Capture, StillFrameOfTheWindow) {
    TestWindow window({1100, 500, 160, 240, "Still"});
    window.waitUntilShown();
    ScreenCaptureStillFrameCapturer capturer(std::make_shared<ScreenCaptureFrameSource>(), 8.0);
    WindowDescriptor descriptor;
    descriptor.windowID = window.id();
    EXPECT_TRUE(showsTestPicture(capturer.capture(descriptor), window));
}

TEST(X11Discovery, ListsTheWindowWithClassTitleProcessAndFrame) {
    TestWindow window({1300, 550, 180, 260, "发现 check"});
    const Rect frame = window.waitUntilShown();
    PermissionAndWindowService service;
    EXPECT_EQ(service.permissionSnapshot(), (PermissionSnapshot{true, true}));
    const auto listing = service.windowProvider();
    auto found = std::find_if(listing.begin(), listing.end(), [&](auto& w) { return w.windowID == window.id(); });
    ASSERT_NE(found, listing.end());
    EXPECT_EQ(found->bundleIdentifier, kMirroringBundleIdentifier);
    EXPECT_EQ(found->title, "发现 check");
    EXPECT_EQ(found->processID, getpid());
    EXPECT_TRUE(found->isOnScreen);
    EXPECT_EQ(found->frame, frame);
}

TEST(X11Activation, RaisesACoveredWindowAndConfirmsItByTheStackingOrder) {
    TestWindow below({1500, 550, 200, 200, "Below"});
    below.waitUntilShown();
    TestWindow above({1550, 600, 200, 200, "Above"});
    above.waitUntilShown();
    above.raise();
    X11Connection connection;
    ASSERT_TRUE(eventually([&] { return isTopMost(connection.display(), above.id()); }));
    EXPECT_TRUE(activateWindow(connection.display(), below.id()));
}

TEST(X11Input, PixelScrollsArriveAsWheelStepsWithTheRemainderCarried) {
    TestWindow window({1100, 800, 200, 200, "Wheel"});
    const Rect frame = window.waitUntilShown();
    auto ledger = std::make_shared<OwnEventLedger>();
    X11InputPoster poster(ledger);
    window.raise();  // wheel steps go to the window under the pointer
    const Point centre{frame.midX(), frame.midY()};
    const double step = kScrollPixelsPerWheelStep;
    EXPECT_EQ(poster.scroll(centre, 0, -2.5 * step).vertical, -2);
    EXPECT_EQ(poster.scroll(centre, 0, -0.5 * step).vertical, -1);
    EXPECT_EQ(poster.scroll(centre, 1.0 * step, 0).horizontal, 1);
    ASSERT_TRUE(eventually([&] { return window.pressedButtons().size() >= 4; }));
    EXPECT_EQ(window.pressedButtons(), (std::vector<int>{5, 5, 5, 6}));
    int recordedPresses = 0;
    for (const auto& e : ledger->entries()) recordedPresses += e.kind == PostedInputEvent::Kind::buttonPress;
    EXPECT_EQ(recordedPresses, 4);
}

TEST(X11Input, AnotherProgramsClickInsideIsATakeoverTheCollectorsOwnIsNot) {
    TestWindow window({1350, 850, 200, 200, "Takeover"});
    const Rect frame = window.waitUntilShown();
    auto ledger = std::make_shared<OwnEventLedger>();
    X11InputPoster poster(ledger);
    auto driver = std::make_shared<SystemInputEventTapDriver>(ledger);
    InputEventMonitoringSession session(InputEventMonitor{frame, kOwnEventTag}, driver,
                                        InputEventMonitoringSession::x11FrameReader(window.id()));
    std::atomic<int> takeovers{0};
    session.start([&] { ++takeovers; });
    const Point inside{frame.x + 50, frame.y + 60};

    poster.click(inside);
    poster.scroll(inside, 0, -kScrollPixelsPerWheelStep);
    xdotool("mousemove " + at({frame.x - 40, frame.y + 10}) + " click 1");  // outside
    xdotool("mousemove " + at(inside) + " click 1");
    ASSERT_TRUE(eventually([&] { return takeovers >= 1; }));
    // The listener handles events in order: the own click, the own scroll and the click
    // outside were judged before the click inside.
    EXPECT_EQ(takeovers, 1);

    // The window moves after the session started: it is still watched where it is now.
    window.moveTo(1700, 850);
    Rect moved;
    {
        X11Connection connection;
        ASSERT_TRUE(eventually([&] {
            moved = windowFrame(connection.display(), window.id()).value_or(frame);
            return !moved.contains(inside);
        }));
    }
    xdotool("mousemove " + at({moved.x + 20, moved.y + 20}) + " click 1");
    ASSERT_TRUE(eventually([&] { return takeovers >= 2; }));
    xdotool("mousemove " + at(inside) + " click 1");  // where the window used to be
    poster.click({moved.x + 30, moved.y + 30});
    xdotool("mousemove " + at({moved.x + 40, moved.y + 40}) + " click 1");
    ASSERT_TRUE(eventually([&] { return takeovers >= 3; }));
    EXPECT_EQ(takeovers, 3);
    session.stop();
}

TEST(X11Input, PlainMovesAreNotObservedADragIntoTheWindowIsATakeover) {
    TestWindow window({1600, 1000, 150, 150, "Drag"});
    const Rect frame = window.waitUntilShown();
    auto ledger = std::make_shared<OwnEventLedger>();
    InputEventMonitoringSession session(InputEventMonitor{frame, kOwnEventTag},
                                        std::make_shared<SystemInputEventTapDriver>(ledger));
    std::atomic<int> takeovers{0};
    session.start([&] { ++takeovers; });
    const Point inside{frame.x + 40, frame.y + 40}, outside{frame.x - 25, frame.y + 100};

    xdotool("mousemove " + at(inside) + " mousemove_relative -- 30 30 mousemove_relative -- -30 -30");
    xdotool("mousemove " + at(inside) + " click 1");
    ASSERT_TRUE(eventually([&] { return takeovers >= 1; }));
    EXPECT_EQ(takeovers, 1);  // the click, not the moves before it

    // xdotool's absolute moves are pointer warps, which are no input; its relative moves are.
    xdotool("mousemove " + at(outside) + " mousedown 1 mousemove_relative -- " +
            at({inside.x - outside.x, inside.y - outside.y}) + " mouseup 1");
    ASSERT_TRUE(eventually([&] { return takeovers >= 2; }));
    session.stop();
}
