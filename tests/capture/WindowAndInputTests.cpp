#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "Waiting.hpp"
#include "capture/InputEventMonitor.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "capture/ProcessResourceSampler.hpp"
#include "platform/InputConstants.hpp"
#include "platform/X11InputPoster.hpp"

using namespace zintaro;
using zintaro::testing::eventually;

namespace {

WindowDescriptor window(uint32_t id, std::string bundle, std::string title, bool onScreen, Rect frame) {
    WindowDescriptor w;
    w.windowID = id;
    w.bundleIdentifier = std::move(bundle);
    w.title = std::move(title);
    w.isOnScreen = onScreen;
    w.frame = frame;
    return w;
}

const std::string kMirror = kMirroringBundleIdentifier;

}  // namespace

TEST(IPhoneMirroringWindowSelector, PicksOnScreenThenLargestThenFirstListed) {
    struct Case {
        const char* name;
        std::vector<WindowDescriptor> windows;
        std::optional<uint32_t> chosen;
    };
    const std::vector<Case> cases = {
        {"empty listing", {}, std::nullopt},
        {"blank titles", {window(1, kMirror, " \n\t", true, {0, 0, 100, 100})}, std::nullopt},
        {"zero width", {window(1, kMirror, "iPhone", true, {0, 0, 0, 100})}, std::nullopt},
        {"zero height", {window(1, kMirror, "iPhone", true, {0, 0, 100, 0})}, std::nullopt},
        {"on screen beats larger off screen",
         {window(1, kMirror, "iPhone", false, {0, 0, 400, 800}), window(2, kMirror, "iPhone", true, {0, 0, 100, 100})},
         2},
        {"off screen never replaces on screen",
         {window(1, kMirror, "iPhone", true, {0, 0, 100, 100}), window(2, kMirror, "iPhone", false, {0, 0, 400, 800})},
         1},
        {"larger wins", {window(1, kMirror, "a", true, {0, 0, 100, 100}), window(2, kMirror, "b", true, {0, 0, 100, 200})}, 2},
        {"equal areas: first listed",
         {window(1, kMirror, "a", true, {0, 0, 100, 200}), window(2, kMirror, "b", true, {5, 5, 200, 100})},
         1},
        {"other application with the same title",
         {window(1, "org.example.Other", "iPhone Mirroring", true, {0, 0, 500, 500})},
         std::nullopt},
        {"bundle compared without case folding", {window(1, "com.apple.screencontinuity", "iPhone", true, {0, 0, 9, 9})}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = IPhoneMirroringWindowSelector::select(c.windows);
        EXPECT_EQ(chosen ? std::optional<uint32_t>(chosen->windowID) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(PermissionAndWindowService, RefusedScreenRecordingFailsDiscoveryWithoutListing) {
    PermissionAndWindowService service;
    bool listed = false;
    service.screenRecordingPreflight = [] { return false; };
    service.accessibilityPreflight = [] { return true; };
    service.windowProvider = [&] {
        listed = true;
        return std::vector<WindowDescriptor>{window(1, kMirror, "iPhone", true, {0, 0, 10, 10})};
    };
    EXPECT_EQ(service.permissionSnapshot(), (PermissionSnapshot{false, true}));
    try {
        service.discoverIPhoneMirroringWindow();
        FAIL();
    } catch (const PermissionAndWindowServiceError& error) {
        EXPECT_EQ(error.kind(), PermissionAndWindowServiceError::Case::screenRecordingPermissionRequired);
    }
    EXPECT_FALSE(listed);

    service.screenRecordingPreflight = [] { return true; };
    EXPECT_EQ(service.discoverIPhoneMirroringWindow()->windowID, 1u);
    service.windowProvider = []() -> std::vector<WindowDescriptor> { throw std::runtime_error("listing failed"); };
    EXPECT_THROW(service.discoverIPhoneMirroringWindow(), std::runtime_error);
}

TEST(InputEventMonitor, TagFirstThenTheWindowWithInclusiveTopLeftEdges) {
    const InputEventMonitor monitor{Rect{100, 50, 200, 400}, 77};
    struct Case {
        ObservedInputEvent event;
        InputEventDisposition expected;
    };
    const std::vector<Case> cases = {
        {{ObservedInputKind::mouse, {150, 100}, 77}, InputEventDisposition::generated},
        {{ObservedInputKind::scroll, {10, 10}, 77}, InputEventDisposition::generated},
        {{ObservedInputKind::mouse, {150, 100}, 0}, InputEventDisposition::humanTakeover},
        {{ObservedInputKind::scroll, {150, 100}, 5}, InputEventDisposition::humanTakeover},
        {{ObservedInputKind::mouse, {100, 50}, 0}, InputEventDisposition::humanTakeover},
        {{ObservedInputKind::mouse, {300, 100}, 0}, InputEventDisposition::outsideTarget},
        {{ObservedInputKind::mouse, {150, 450}, 0}, InputEventDisposition::outsideTarget},
        {{ObservedInputKind::scroll, {99.5, 100}, 0}, InputEventDisposition::outsideTarget},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor.disposition(c.event), c.expected)
            << c.event.location.x << "," << c.event.location.y << " tag " << c.event.userData;
}

namespace {

class FakeTap final : public InputEventTapDriving {
public:
    std::atomic<int> starts{0}, stops{0};
    bool failNextStart = false;
    Handler handler;
    void start(Handler h) override {
        ++starts;
        if (failNextStart) {
            failNextStart = false;
            throw InputEventTapError(InputEventTapError::Case::creationFailed);
        }
        if (!handler) handler = std::move(h);
    }
    void stop() override {
        ++stops;
        handler = nullptr;
    }
};

}  // namespace

TEST(InputEventMonitoringSession, StartsAndStopsOnceAndRetriesAFailedStart) {
    auto tap = std::make_shared<FakeTap>();
    tap->failNextStart = true;
    InputEventMonitoringSession session(InputEventMonitor{Rect{0, 0, 10, 10}, 1}, tap);
    EXPECT_THROW(session.start([] {}), InputEventTapError);
    EXPECT_FALSE(session.isStarted());
    session.stop();
    EXPECT_EQ(tap->stops, 0);
    session.start([] {});
    session.start([] {});
    EXPECT_EQ(tap->starts, 2);
    session.stop();
    session.stop();
    EXPECT_EQ(tap->stops, 1);
}

TEST(InputEventMonitoringSession, ReportsEveryHumanEventInsideTheWindowWhereItIsNow) {
    auto tap = std::make_shared<FakeTap>();
    std::atomic<int> readerCalls{0};
    Rect current{0, 0, 100, 100};
    std::mutex frameMutex;
    InputEventMonitoringSession session(InputEventMonitor{Rect{0, 0, 100, 100}, 9}, tap, [&]() -> std::optional<Rect> {
        ++readerCalls;
        std::lock_guard lock(frameMutex);
        return current;
    });
    std::atomic<int> takeovers{0};
    session.start([&] { ++takeovers; });

    tap->handler({ObservedInputKind::mouse, {50, 50}, 9});  // own
    EXPECT_EQ(readerCalls, 0);
    tap->handler({ObservedInputKind::mouse, {50, 50}, 0});
    tap->handler({ObservedInputKind::scroll, {50, 50}, 0});
    ASSERT_TRUE(eventually([&] { return takeovers == 2; }));

    {
        std::lock_guard lock(frameMutex);
        current = Rect{500, 500, 100, 100};  // the window moved
    }
    tap->handler({ObservedInputKind::mouse, {550, 550}, 0});
    ASSERT_TRUE(eventually([&] { return takeovers == 3; }));
    tap->handler({ObservedInputKind::mouse, {50, 50}, 0});  // where it used to be
    session.stop();
    EXPECT_EQ(takeovers, 3);
}

TEST(OwnEventLedger, EachPostedPressExcusesOneObservedPressPerListener) {
    OwnEventLedger ledger;
    auto press = [&](Point at, double time) {
        ledger.record({PostedInputEvent::Kind::motion, 0, at, time});
        ledger.record({PostedInputEvent::Kind::buttonPress, 1, at, time});
        ledger.record({PostedInputEvent::Kind::buttonRelease, 1, at, time});
    };
    press({10, 10}, 100.0);
    press({50, 50}, 100.05);
    const int listener = ledger.addConsumer(), other = ledger.addConsumer();
    // The first press is read late, with the pointer already at the second position.
    EXPECT_TRUE(ledger.consumePress(listener, 1, {50, 50}, 100.1));
    EXPECT_TRUE(ledger.consumePress(listener, 1, {52, 48}, 100.1));
    // The operator clicking the same spot right after is not excused.
    EXPECT_FALSE(ledger.consumePress(listener, 1, {50, 50}, 100.2));
    // Another listener judges the same presses on its own.
    EXPECT_TRUE(ledger.consumePress(other, 1, {10, 10}, 100.1));
    EXPECT_FALSE(ledger.consumePress(other, 3, {50, 50}, 100.1));
    EXPECT_FALSE(ledger.consumePress(other, 1, {20, 10}, 100.1));
    EXPECT_FALSE(ledger.consumePress(other, 1, {50, 50}, 100.05 + OwnEventLedger::kMatchWindowSeconds + 0.1));
}

// Where the pointer is found when the collector is about to post tells whether the operator
// moved it: only a pointer off every pixel the collector recently put it on counts, and only
// a new pixel restarts the operator's time.
TEST(OwnEventLedger, APointerOffTheCollectorsLastPixelIsTheOperatorsMotion) {
    const auto motion = [](Point at, double time) { return PostedInputEvent{PostedInputEvent::Kind::motion, 0, at, time}; };
    const struct {
        const char* what;
        std::vector<PostedInputEvent> posted;
        std::vector<std::pair<Point, double>> found;  // pointer, time
        std::optional<double> movedAt;
    } cases[] = {
        {"nothing posted", {}, {{{300, 40}, 10}}, std::nullopt},
        {"on the last pixel posted", {motion({100.4, 200}, 10)}, {{{100, 200}, 11}}, std::nullopt},
        {"on the pixel before, the last still on its way", {motion({100, 200}, 10), motion({140, 200}, 10.01)},
         {{{100, 200}, 10.02}}, std::nullopt},
        {"off the pixel posted", {motion({100, 200}, 10)}, {{{300, 40}, 11}}, 11.0},
        {"found again where it rests", {motion({100, 200}, 10)}, {{{300, 40}, 11}, {{300, 40}, 12}}, 11.0},
        {"moved on", {motion({100, 200}, 10)}, {{{300, 40}, 11}, {{310, 60}, 12}}, 12.0},
        {"posted long before", {motion({100, 200}, 10)}, {{{300, 40}, 10 + OwnEventLedger::kTrackedPostSeconds + 1}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        OwnEventLedger ledger;
        for (const auto& e : c.posted) ledger.record(e);
        for (const auto& [at, time] : c.found) ledger.notePointer(at, time);
        EXPECT_EQ(ledger.lastOperatorPointerMotion(), c.movedAt) << c.what;
    }
    // Back where it rested before, after the collector took it in between: a new motion.
    OwnEventLedger ledger;
    ledger.record(motion({100, 200}, 10));
    ledger.notePointer({300, 40}, 11);
    ledger.record(motion({100, 200}, 14));
    ledger.notePointer({300, 40}, 15);
    EXPECT_EQ(ledger.lastOperatorPointerMotion(), 15.0);
}

TEST(X11InputPoster, WheelStepsCarryTheRemainderPerAxis) {
    double carried = 0;
    const double step = kScrollPixelsPerWheelStep;
    EXPECT_EQ(X11InputPoster::wheelSteps(-2.5 * step, carried), -2);
    EXPECT_EQ(carried, -0.5 * step);
    EXPECT_EQ(X11InputPoster::wheelSteps(-0.5 * step, carried), -1);
    EXPECT_EQ(carried, 0);
    EXPECT_EQ(X11InputPoster::wheelSteps(0.4 * step, carried), 0);
    EXPECT_EQ(X11InputPoster::wheelSteps(0.7 * step, carried), 1);
    EXPECT_NEAR(carried, 0.1 * step, 1e-9);
}

TEST(ProcessResourceSampler, ReadsAtMostOncePerIntervalAndReportsTheShare) {
    double now = 10;
    int reads = 0;
    ProcessResourceReading next{2.0, 4096};
    ProcessResourceSampler sampler(1.0, [&] { return now; }, [&] {
        ++reads;
        return next;
    });
    EXPECT_EQ(sampler.sample(), (ProcessResourceUsage{0, 4096}));  // first: 0 %
    now = 10.5;
    next = {9.0, 1};
    EXPECT_EQ(sampler.sample(), (ProcessResourceUsage{0, 4096}));  // cached
    EXPECT_EQ(reads, 1);
    now = 11.0;
    next = {2.5, 8192};
    EXPECT_EQ(sampler.sample(), (ProcessResourceUsage{50, 8192}));
    now = 12.0;
    next = {1.0, 8192};  // a lower CPU time
    EXPECT_EQ(sampler.sample().cpuPercent, 0);
    now = 5.0;  // the clock went back: read again, 0 %
    next = {3.0, 100};
    EXPECT_EQ(sampler.sample(), (ProcessResourceUsage{0, 100}));
    EXPECT_EQ(reads, 4);
}

TEST(ProcessResourceSampler, IntervalFloorAndUsageNormalisation) {
    EXPECT_EQ(ProcessResourceSampler(0.1).minimumInterval(), 0.25);
    EXPECT_EQ(ProcessResourceUsage(-3, 1).cpuPercent, 0);
    EXPECT_EQ(ProcessResourceUsage(std::numeric_limits<double>::infinity(), 1).cpuPercent, 0);
    EXPECT_EQ(ProcessResourceUsage(std::nan(""), 1).cpuPercent, 0);
    const auto reading = ProcessResourceSampler::readCurrentProcess();
    EXPECT_GT(reading.residentMemoryBytes, 0u);
    EXPECT_GT(reading.cumulativeCPUSeconds, 0.0);
}
