#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "PipelineFakes.hpp"

namespace zintaro::testing {
namespace {

using Case = CollectionPipelineError::Case;

std::optional<Case> runError(CollectionPipeline& engine, const WindowDescriptor& window) {
    try {
        engine.run(Uuid::random(), window);
    } catch (const CollectionPipelineError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

TEST(RunLoop, RefusesAWindowThatIsNotTheTarget) {
    const struct {
        const char* name;
        std::function<void(WindowDescriptor&)> spoil;
    } cases[] = {
        {"other process", [](WindowDescriptor& w) { w.processID = 1; }},
        {"other bundle", [](WindowDescriptor& w) { w.bundleIdentifier = "org.example.viewer"; }},
        {"blank title", [](WindowDescriptor& w) { w.title = " \n"; }},
        {"empty frame", [](WindowDescriptor& w) { w.frame.width = 0; }},
        {"list centre outside", [](WindowDescriptor& w) { w.frame = {300, 0, 400, 800}; }},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto engine = rig.make();
        engine->pause();
        auto window = mirroringWindow();
        c.spoil(window);
        EXPECT_EQ(runError(*engine, window), Case::targetWindowMismatch) << c.name;
        EXPECT_EQ(engine->state(), CollectionState::paused()) << c.name;
        EXPECT_EQ(rig.frames->streamCount(), 0) << c.name;
    }
    Rig rig;
    rig.config.frameSource = nullptr;
    EXPECT_EQ(runError(*rig.make(), mirroringWindow()), Case::frameSourceUnavailable);
}

TEST(RunLoop, ExhaustedHierarchyCompletesAtOnce) {
    Rig rig;
    rig.config.hierarchyExhaustedAtStart = true;
    auto engine = rig.make();
    engine->run(Uuid::random(), mirroringWindow());
    EXPECT_EQ(engine->state(), CollectionState::completed());
    EXPECT_EQ(rig.frames->streamCount(), 0);
}

TEST(RunLoop, InputMonitorThatCannotStartFailsTheRun) {
    Rig rig;
    auto tap = std::make_shared<FakeTap>();
    tap->failStart = true;
    rig.config.inputMonitoringSession = std::make_shared<InputEventMonitoringSession>(InputEventMonitor{kWindowFrame, 99}, tap);
    auto engine = rig.make();
    EXPECT_THROW(engine->run(Uuid::random(), mirroringWindow()), InputEventTapError);
    EXPECT_EQ(engine->state(), CollectionState::failed("input monitoring failed"));
    EXPECT_FALSE(engine->inspect().hasActiveQueue);
}

TEST(RunLoop, FrozenMirrorEndsInWaitingForMirror) {
    Rig rig;
    rig.config.frameWaitTimeout = 3;
    auto engine = rig.make();
    std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
    ASSERT_TRUE(rig.clock->inner.waitForSleepers(1));
    rig.clock->advance(3);
    runner.join();
    EXPECT_EQ(engine->state(), CollectionState::waitingForMirror());
    EXPECT_EQ(rig.sink->warnings(), std::vector<std::string>{"镜像画面超过 8 秒未更新，进入自动重连"});
    const auto i = engine->inspect();
    EXPECT_TRUE(i.requiresCategoryRecovery);
    EXPECT_EQ(i.navigationGeneration, 1u);
    EXPECT_FALSE(i.hasActiveQueue || i.hasProducerTask);
}

TEST(RunLoop, EndedAndFailedStreams) {
    for (bool fails : {false, true}) {
        Rig rig;
        auto engine = rig.make();
        std::optional<Case> error;
        std::thread runner([&] { error = runError(*engine, mirroringWindow()); });
        ASSERT_TRUE(eventually([&] { return rig.frames->streamCount() == 1; }));
        rig.frames->finish(fails ? std::make_exception_ptr(std::runtime_error("window gone")) : nullptr);
        runner.join();
        if (fails) {
            EXPECT_EQ(error, Case::frameSourceUnavailable);
            EXPECT_EQ(engine->state(), CollectionState::failed("capture failed"));
            EXPECT_EQ(rig.sink->warnings(), std::vector<std::string>{"镜像画面流中断：window gone"});
        } else {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(engine->state(), CollectionState::waitingForMirror());
            EXPECT_TRUE(engine->inspect().requiresCategoryRecovery);
        }
    }
}

TEST(RunLoop, AFailedStepLeavesItsErrorInTheRunLog) {
    // A recognition time-out ends the run; the application may treat it as a lost mirror, so
    // the run log must say what failed.
    Rig rig;
    rig.recognizer->error = std::make_exception_ptr(std::runtime_error("text recognition timed out"));
    auto engine = rig.make();
    bool threw = false;
    std::thread runner([&] {
        try {
            engine->run(Uuid::random(), mirroringWindow());
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return rig.frames->streamCount() == 1; }));
    for (int i = 0; i < 2; ++i) rig.frames->push(frameAt(rig.clock->now(), 0xAB));
    runner.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(engine->state(), CollectionState::failed("recognition failed"));
    EXPECT_EQ(rig.sink->warnings(), std::vector<std::string>{"采集中断：text recognition timed out"});
}

TEST(RunLoop, OnlyStableNewScreensAreSubmitted) {
    const uint64_t A = 0xFF00FF00FF00FF00ull, B = 0x00FF00FF00FF00FFull;
    const struct {
        const char* name;
        RecognizedScreen screen;
        std::vector<uint64_t> hashes;
        int recognitions;
    } cases[] = {
        // The first frame has no predecessor; the same screen counts once.
        {"counted as handled", loadingScreen(), {A, A, A, B, B}, 2},
        // A screen not counted as handled is offered again at its next stable poll.
        {"offered again", unknownScreen(), {A, A, A}, 2},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.recognizer->next = c.screen;
        auto engine = rig.make();
        std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
        ASSERT_TRUE(eventually([&] { return rig.frames->streamCount() == 1; }));
        int polled = 0;
        for (uint64_t h : c.hashes) {
            rig.frames->push(frameAt(rig.clock->now(), h));
            ++polled;
            // One frame at a time, so each is polled on its own.
            ASSERT_TRUE(eventually([&] {
                auto s = rig.metrics->snapshot();
                return s.skippedStableFrameCount + rig.recognizer->callCount() >= polled;
            })) << c.name;
        }
        EXPECT_EQ(rig.recognizer->callCount(), c.recognitions) << c.name;
        engine->cancel();
        runner.join();
        EXPECT_EQ(engine->state(), CollectionState::paused());
    }
}

TEST(RunLoop, AScreenIsReadOnlyOnceItHasStayedStill) {
    // A phone that falls behind applies a scroll in bursts. Between two the screen holds still
    // for a moment, and the coarse hash cannot tell the cards moved (one cell apart here).
    const uint64_t A = 0x0F0F0F0F0F0F0F0Full, moved = A ^ 1, movedOn = A ^ 3;
    auto at = [](double capturedAt, uint64_t hash) { return frameAt(capturedAt, hash); };
    // A screen at rest with a small badge that blinks.
    auto badge = [](double capturedAt, bool lit) {
        const int w = 240, h = 480;
        std::vector<uint8_t> pixels(size_t(w) * h * 4, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool dark = x < 120 || (lit && x >= 200 && x < 210 && y >= 100 && y < 110);
                if (dark) std::fill_n(&pixels[(size_t(y) * w + x) * 4], 3, uint8_t(0));
            }
        return CapturedFrame(Uuid::random(), BgraImage(w, h, size_t(w) * 4, std::move(pixels)), capturedAt, kWindowFrame);
    };
    const struct {
        const char* name;
        std::vector<CapturedFrame> frames;
        std::vector<int> recognitionsAfter;
    } cases[] = {
        {"still from the second frame", {at(0.0, A), at(0.1, A), at(0.19, A), at(0.21, A)}, {0, 0, 0, 1}},
        {"moved, then still", {at(0.0, A), at(0.05, moved), at(0.15, moved), at(0.24, moved), at(0.26, moved)}, {0, 0, 0, 0, 1}},
        {"a pause in the middle of a scroll",
         {at(0.0, A), at(0.05, moved), at(0.2, moved), at(0.22, movedOn), at(0.3, movedOn), at(0.43, movedOn)},
         {0, 0, 0, 0, 0, 1}},
        {"a blinking badge does not hold the reading back", {badge(0.0, false), badge(0.1, true), badge(0.2, false)}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.config.minimumStillSeconds = 0.2;
        rig.recognizer->next = unknownScreen();
        auto engine = rig.make();
        std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
        ASSERT_TRUE(eventually([&] { return rig.frames->streamCount() == 1; }));
        int polled = 0;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            rig.frames->push(c.frames[i]);
            ++polled;
            ASSERT_TRUE(eventually([&] {
                auto s = rig.metrics->snapshot();
                return s.skippedStableFrameCount + rig.recognizer->callCount() >= polled;
            })) << c.name;
            EXPECT_EQ(rig.recognizer->callCount(), c.recognitionsAfter[i]) << c.name << ", frame " << i;
        }
        engine->cancel();
        runner.join();
    }
}

TEST(RunLoop, CancelEndsAPausedRun) {
    Rig rig;
    auto engine = rig.make();
    std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
    ASSERT_TRUE(eventually([&] { return rig.frames->streamCount() == 1; }));
    engine->pause();
    engine->cancel();
    runner.join();
    EXPECT_EQ(engine->state(), CollectionState::paused());
    EXPECT_FALSE(engine->inspect().hasActiveQueue);
}

// A phone whose list moves on with every scroll and whose category changes with every
// advance; the frame feeder shows its current screen over and over.
struct Phone {
    std::mutex mutex;
    std::map<std::string, std::vector<RecognizedScreen>> lists;
    std::string category;
    size_t index = 0;
    std::optional<RecognizedScreen> overlay;

    RecognizedScreen current() {
        std::lock_guard lock(mutex);
        if (overlay) return *overlay;
        auto& list = lists[category];
        return list[std::min(index, list.size() - 1)];
    }
    void scrolled() {
        std::lock_guard lock(mutex);
        ++index;
    }
    void show(const std::string& c) {
        std::lock_guard lock(mutex);
        category = c;
        index = 0;
    }
};

class PhoneTraversal : public SkippingTraversal {
public:
    explicit PhoneTraversal(Phone& phone) : phone_(phone) {}
    CategoryAdvance advance(const std::string& after, int32_t pid, const NavigationPermit& permit) override {
        auto a = FakeTraversal::advance(after, pid, permit);
        if (a.kind == CategoryAdvance::Kind::selected) phone_.show(a.target.label);
        return a;
    }

private:
    Phone& phone_;
};

RecognizedScreen phoneScreen(const std::string& category, std::vector<std::string> names, uint64_t hash, bool bottom) {
    std::vector<ProductDraft> products;
    for (auto& n : names) products.push_back(product(n, category));
    return listScreen(products, hash, confirmed(category), bottom);
}

struct MiniRun {
    Rig rig;
    Phone phone;
    std::shared_ptr<PhoneTraversal> traversal = std::make_shared<PhoneTraversal>(phone);
    std::atomic<bool> feeding{true};
    std::thread feeder;

    MiniRun() {
        const std::string apple = "水果 > 苹果", pear = "水果 > 梨";
        phone.lists[apple] = {phoneScreen(apple, {"a1", "a2"}, 0xF0F0F0F0F0F0F0F0ull, false),
                              phoneScreen(apple, {"a2", "a3"}, 0x0F0F0F0F0F0F0F0Full, false),
                              phoneScreen(apple, {"a4"}, 0xFFFF0000FFFF0000ull, true),
                              phoneScreen(apple, {"a4"}, 0x0000FFFF0000FFFFull, true)};
        phone.lists[pear] = {phoneScreen(pear, {"p1", "p2"}, 0xFFFFFFFF00000000ull, false),
                             phoneScreen(pear, {"p2"}, 0x00000000FFFFFFFFull, true),
                             phoneScreen(pear, {"p2"}, 0xCCCCCCCCCCCCCCCCull, true)};
        phone.category = apple;
        traversal->advances = {CategoryAdvance::selected({CategoryLabelNormalizer::identity(pear), pear, {50, 300}}),
                               CategoryAdvance::complete()};
        rig.config.category = apple;
        rig.config.categoryTraversal = traversal;
        rig.config.scrollTimingPolicy = ScrollTimingPolicy(500, 700);
        rig.navigation->beforeScroll = [this] { phone.scrolled(); };
        // The screen is read from the frame: the frame's picture hash names it.
        rig.recognizer->reader = [this](const CapturedFrame& frame, const std::string&) {
            auto screen = phone.current();
            screen.frameHash = CollectionPipeline::stabilityHash(frame.image);
            return screen;
        };
    }
    void start() {
        feeder = std::thread([this] {
            while (feeding) {
                // Virtual time moves on with the frames, so a list that no longer moves is
                // seen standing still for long enough.
                rig.clock->advance(0.02);
                rig.frames->push(frameAt(rig.clock->now(), phone.current().frameHash));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~MiniRun() {
        feeding = false;
        if (feeder.joinable()) feeder.join();
    }
};

TEST(RunLoop, ScriptedMiniRunCollectsEveryProductOnce) {
    MiniRun mini;
    auto engine = mini.rig.make();
    std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
    ASSERT_TRUE(eventually([&] { return mini.rig.frames->streamCount() == 1; }));
    mini.start();
    const bool completed = eventually([&] { return engine->state() == CollectionState::completed(); }, 20);
    if (!completed) {
        for (auto& e : mini.rig.sink->all()) ADD_FAILURE() << e.message << " " << CollectionLogEvent::messageWithDetails("", e.details);
        engine->cancel();
    }
    runner.join();
    EXPECT_EQ(engine->state(), CollectionState::completed());
    const auto stored = mini.rig.store->storedProducts();
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"水果 > 苹果", "a1"},
                                                                        {"水果 > 苹果", "a2"},
                                                                        {"水果 > 苹果", "a3"},
                                                                        {"水果 > 苹果", "a4"},
                                                                        {"水果 > 梨", "p1"},
                                                                        {"水果 > 梨", "p2"}}));
    EXPECT_EQ(mini.traversal->advancedAfter.size(), 2u);
    // High speed: every pause lies in 0.5...0.7 s.
    for (double d : mini.rig.delays) EXPECT_DOUBLE_EQ(d, 0.6);
    EXPECT_GE(mini.rig.metrics->snapshot().processedScreenCount, 6);
    EXPECT_FALSE(engine->inspect().hasActiveQueue);
}

TEST(RunLoop, RiskPageMidRunWaitsAndResumesWithoutDuplicates) {
    MiniRun mini;
    std::shared_ptr<CollectionPipeline> engine;
    bool riskShown = false;
    mini.rig.navigation->beforeScroll = [&] {
        mini.phone.scrolled();
        std::lock_guard lock(mini.phone.mutex);
        if (!riskShown && mini.phone.index == 2) {
            riskShown = true;
            mini.phone.overlay = riskScreen();
            mini.phone.overlay->frameHash = 0xAAAAAAAAAAAAAAAAull;
        }
    };
    engine = mini.rig.make();
    std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
    ASSERT_TRUE(eventually([&] { return mini.rig.frames->streamCount() == 1; }));
    mini.start();
    ASSERT_TRUE(eventually([&] { return engine->state() == CollectionState::waitingForUser(); }));
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::risk("安全验证"));
    {
        std::lock_guard lock(mini.phone.mutex);
        mini.phone.overlay.reset();
    }
    engine->resume();
    if (!eventually([&] { return engine->state() == CollectionState::completed(); }, 20)) engine->cancel();
    runner.join();
    EXPECT_EQ(engine->state(), CollectionState::completed());
    const auto stored = mini.rig.store->storedProducts();
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored.back(), (std::pair<std::string, std::string>{"水果 > 梨", "p2"}));
}

}  // namespace
}  // namespace zintaro::testing
