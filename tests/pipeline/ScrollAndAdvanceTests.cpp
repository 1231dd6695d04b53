// The per-frame step after the commit: the scroll to the next screen, the advance to the next
// category, and where each step's time goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "StepPhaseSupport.hpp"

namespace zintaro::testing {
namespace {

using Kind = PipelinePauseReason::Kind;
using Mode = CollectionInteractionMode;

// ------------------------------------------------------------------ scrolling and advance

TEST(Scrolling, ScrollStepIsInWindowPoints) {
    const struct {
        double scale;
        int32_t delta;
    } cases[] = {{1.0, -450}, {2.0, -225}};
    for (const auto& c : cases) {
        Rig rig;
        auto engine = rig.make();
        offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1), c.scale);
        ASSERT_EQ(rig.navigation->scrolls.size(), 1u);
        EXPECT_EQ(rig.navigation->scrolls[0].delta, c.delta) << c.scale;
        EXPECT_EQ(rig.navigation->scrolls[0].center, kListCenter);
        EXPECT_EQ(rig.sink->debug("scroll_list_done")->details.at("next_scroll_index"), "1");
        EXPECT_EQ(engine->inspect().scrollIndex, 1);
        EXPECT_EQ(rig.delays, std::vector<double>{1.0});
        EXPECT_EQ(rig.metrics->snapshot().processedScreenCount, 1);
    }
}

TEST(Scrolling, ImmediateSpeedStillAsksTheAllowanceTwice) {
    Rig rig;
    rig.config.scrollTimingPolicy = ScrollTimingPolicy::immediate();
    int asked = 0;
    rig.config.navigationAllowed = [&] { return ++asked < 2; };
    auto engine = rig.make();
    offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(rig.delays.empty());
    EXPECT_FALSE(rig.sink->debug("scroll_delay_started"));
    EXPECT_EQ(rig.sink->debug("navigation_blocked")->details.at("reason"), "navigationAllowed_false_after_delay");
    EXPECT_EQ(engine->state(), CollectionState::waitingForUser());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::humanInput));
    EXPECT_EQ(rig.navigation->scrollCount(), 0u);
}

TEST(Scrolling, PauseDuringTheScrollPauseEndsTheStepQuietly) {
    Rig rig;
    std::shared_ptr<CollectionPipeline> engine;
    rig.config.scrollDelay = [&](double) {
        engine->pause();
        Task::checkCancellation();
    };
    engine = rig.make();
    EXPECT_NO_THROW(offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1)));
    EXPECT_EQ(engine->state(), CollectionState::paused());
    EXPECT_EQ(rig.navigation->scrollCount(), 0u);
}

TEST(Scrolling, FailedScrollPauseFailsTheRun) {
    Rig rig;
    rig.config.scrollDelay = [](double) { throw std::runtime_error("clock"); };
    auto engine = rig.make();
    EXPECT_THROW(offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1)), std::runtime_error);
    EXPECT_EQ(engine->state(), CollectionState::failed("scroll delay failed"));
}

TEST(Scrolling, NavigationErrors) {
    const struct {
        const char* name;
        bool pauseFirst;
        NavigationControllerError::Case error;
        CollectionState state;
        bool throws;
    } cases[] = {
        {"revoked after a user pause", true, NavigationControllerError::Case::authorizationRevoked, CollectionState::paused(), false},
        {"revoked while running", false, NavigationControllerError::Case::authorizationRevoked,
         CollectionState::failed("navigation authorization revoked"), true},
        {"other failure", false, NavigationControllerError::Case::targetMismatch, CollectionState::failed("navigation failed"), true},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto engine = rig.make();
        rig.navigation->beforeScroll = [&] {
            if (c.pauseFirst) engine->pause();
        };
        rig.navigation->scrollError = std::make_exception_ptr(NavigationControllerError(c.error));
        bool threw = false;
        try {
            offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1));
        } catch (const NavigationControllerError&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws) << c.name;
        EXPECT_EQ(engine->state(), c.state) << c.name;
    }
}

TEST(Scrolling, FirstControlledScrollComesBeforeCompletion) {
    Rig rig;
    rig.config.requireControlledScrollBeforeCompletion = true;
    rig.config.initialScrollIndex = 2;
    auto engine = rig.make();
    offer(*engine, rig, listScreen({}, 0x1234, std::nullopt, true));
    EXPECT_EQ(rig.navigation->scrollCount(), 1u);
    const auto i = engine->inspect();
    EXPECT_FALSE(i.requireControlledScrollBeforeCompletion);
    EXPECT_EQ(i.progressTracker, ProgressTracker{});
    // The tracker starts again: two more screens end the category.
    reachCategoryEnd(*engine, rig);
    EXPECT_EQ(rig.navigation->scrollCount(), 2u);
    EXPECT_EQ(engine->state(), CollectionState::completed());
}

// A resume whose anchor was not found restarts the category at the list's top: the screens
// re-read stored products, and look-alike white cards give all of them one frame hash.
TEST(Scrolling, ResumeFromTheListTopReadsOnToTheCategorysLastCard) {
    Rig rig;
    rig.config.requireControlledScrollBeforeCompletion = true;
    auto engine = rig.make();
    const std::string c = rig.config.category;
    constexpr uint64_t H = 18383446422476234527ULL;
    std::vector<ProductDraft> stored;
    for (const char* name : {"柠檬汽水×6", "经典可乐×12", "无糖可乐×24", "橙味汽水×6", "白桃汽水×12", "苏打水×24"})
        stored.push_back(product(name, c));
    rig.store->commitScreen(ScreenCommit{rig.config.runID, c, Uuid::random(), H, 2, stored});
    const ProductDraft last = product("悦享国产可乐×12", c);
    // The top of the list, two screens of stored products, the last card, then the list stops.
    const std::vector<std::vector<ProductDraft>> screens = {
        {stored[0], stored[1]}, {stored[2], stored[3]}, {stored[4], stored[5]},
        {stored[5], last},      {stored[5], last},      {stored[5], last},
    };
    // After each scroll the unchanged hash holds the screen back until it has been seen still.
    for (const auto& screen : screens) {
        const size_t before = rig.store->commitList().size();
        for (int tries = 0; tries < 5 && rig.store->commitList().size() == before; ++tries) {
            rig.clock->advance(0.2);
            offer(*engine, rig, listScreen(screen, H));
        }
    }
    EXPECT_EQ(rig.navigation->scrollCount(), 5u);
    EXPECT_EQ(rig.store->storedProducts().back(), std::make_pair(c, last.normalizedName));
    EXPECT_EQ(engine->state(), CollectionState::completed());
}

TEST(CategoryAdvancePhase, WithoutTraversalTheRunCompletes) {
    Rig rig;
    rig.config.initialScrollIndex = 1;
    auto engine = rig.make();
    reachCategoryEnd(*engine, rig);
    EXPECT_EQ(engine->state(), CollectionState::completed());
    EXPECT_TRUE(rig.sink->debug("category_complete_without_traversal"));
}

TEST(CategoryAdvancePhase, SelectedAndComplete) {
    Rig rig;
    rig.config.initialScrollIndex = 1;
    auto traversal = std::make_shared<FakeTraversal>();
    traversal->advances = {CategoryAdvance::selected({"水果>梨", "水果 > 梨", {10, 10}}), CategoryAdvance::complete()};
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    reachCategoryEnd(*engine, rig);
    EXPECT_EQ(engine->currentCategory(), "水果 > 梨");
    auto i = engine->inspect();
    EXPECT_EQ(i.categoryIdentity, "水果>梨");
    EXPECT_EQ(i.scrollIndex, 0);
    EXPECT_FALSE(i.hasPendingVisualTransition);
    EXPECT_EQ(traversal->advancedAfter, std::vector<std::string>{"水果 > 苹果"});
    // The new category: one screen, the controlled first scroll, then its end.
    offer(*engine, rig, listScreen({product("梨", "水果 > 梨")}, 0x5555));
    reachCategoryEnd(*engine, rig, 0x3333);
    EXPECT_EQ(engine->state(), CollectionState::completed());
    EXPECT_EQ(engine->inspect().consecutiveCategoryAdvancePauses, 0);
}

TEST(CategoryAdvancePhase, PausedAdvancesInAutomaticModeSkipThenWaitForTheOperatorAfterFour) {
    Rig rig;
    rig.config.initialScrollIndex = 1;
    auto traversal = std::make_shared<SkippingTraversal>();
    for (int i = 0; i < 4; ++i) traversal->advances.push_back(CategoryAdvance::paused());
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    reachCategoryEnd(*engine, rig);
    EXPECT_EQ(traversal->skipCalls, 1);
    // The same still screen is offered again, and each offer asks again.
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);
    EXPECT_EQ(engine->state(), CollectionState::running());
    offer(*engine, rig, listScreen({}, ~0x1111ull, std::nullopt, true));
    offer(*engine, rig, listScreen({}, ~0x1111ull, std::nullopt, true));
    EXPECT_EQ(traversal->skipCalls, 3);
    EXPECT_EQ(engine->state(), CollectionState::running());
    offer(*engine, rig, listScreen({}, ~0x1111ull, std::nullopt, true));
    EXPECT_EQ(traversal->skipCalls, 3);
    auto exceeded = rig.sink->debug("category_advance_retries_exceeded");
    ASSERT_TRUE(exceeded);
    EXPECT_EQ(exceeded->details.at("pause_count"), "4");
    EXPECT_EQ(rig.sink->warnings().back(), "分类推进连续失败，已停在类目 \"水果 > 苹果\"，请确认手机上的分类后继续。");
    EXPECT_EQ(engine->inspect().consecutiveCategoryAdvancePauses, 0);
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);
    EXPECT_EQ(traversal->manualResumes, 4);  // after each paused skip and on giving up
    // No endless loop at the list's end: the run waits for the operator with its banner reason.
    EXPECT_EQ(engine->state(), CollectionState::waitingForUser());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::categoryConfirmation));
    EXPECT_TRUE(engine->inspect().requiresCategoryRecovery);
}

CategoryAdvance passedOver(CategoryAdvance skipped, std::string label) {
    skipped.passedOver = std::move(label);
    return skipped;
}

TEST(CategoryAdvancePhase, SkipOutcomes) {
    const struct {
        const char* name;
        std::optional<CategoryAdvance> skip;  // none: the skip throws
        std::string category;
        CollectionState state;
        const char* warningPrefix;
        const char* readBefore = nullptr;  // the category of a product committed before the list's end
    } cases[] = {
        {"selected past a category", passedOver(CategoryAdvance::selected({"水果>桃", "水果 > 桃", {1, 1}}), "水果 > 梨"),
         "水果 > 桃", CollectionState::running(), "已跳过无法确认的分类，继续采集 水果 > 桃"},
        {"selected past a category the list ran into and read",
         passedOver(CategoryAdvance::selected({"水果>桃", "水果 > 桃", {1, 1}}), "水果 > 梨"), "水果 > 桃",
         CollectionState::running(), nullptr, "水果 > 梨"},
        {"selected past a category with products only of another read",
         passedOver(CategoryAdvance::selected({"水果>桃", "水果 > 桃", {1, 1}}), "水果 > 梨"), "水果 > 桃",
         CollectionState::running(), "已跳过无法确认的分类，继续采集 水果 > 桃", "水果 > 苹果"},
        {"selected without passing any", CategoryAdvance::selected({"水果>桃", "水果 > 桃", {1, 1}}), "水果 > 桃",
         CollectionState::running(), nullptr},
        {"complete", CategoryAdvance::complete(), "水果 > 苹果", CollectionState::completed(), nullptr},
        {"paused", CategoryAdvance::paused(), "水果 > 苹果", CollectionState::running(), "后续分类暂时无法确认"},
        {"throws", std::nullopt, "水果 > 苹果", CollectionState::running(), "跳过异常分类失败，保持当前位置继续识别："},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.config.initialScrollIndex = 1;
        auto traversal = std::make_shared<SkippingTraversal>();
        traversal->advances = {CategoryAdvance::paused()};
        if (c.skip)
            traversal->skips = {*c.skip};
        else
            traversal->skipError = std::make_exception_ptr(std::runtime_error("x"));
        rig.config.categoryTraversal = traversal;
        auto engine = rig.make();
        if (c.readBefore) offer(*engine, rig, listScreen({product("秋月梨", c.readBefore)}, 0x2222));
        reachCategoryEnd(*engine, rig);
        EXPECT_EQ(engine->currentCategory(), c.category) << c.name;
        EXPECT_EQ(engine->state(), c.state) << c.name;
        if (c.warningPrefix) {
            EXPECT_EQ(count(rig.sink->warnings(), c.warningPrefix), 1) << c.name;
        } else {
            EXPECT_EQ(count(rig.sink->warnings(), "已跳过"), 0) << c.name;
        }
        // Staying in the category, the still screen at the list's end is offered again.
        if (!c.skip || c.skip->kind == CategoryAdvance::Kind::paused)
            EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame) << c.name;
        // A successful skip leaves the pause counter alone.
        if (c.skip && c.skip->kind == CategoryAdvance::Kind::selected)
            EXPECT_EQ(engine->inspect().consecutiveCategoryAdvancePauses, 1) << c.name;
    }
}

TEST(CategoryAdvancePhase, AdvanceRefusedWhileNavigationIsPausedIsAPausedAdvance) {
    for (const Mode mode : {Mode::automatic, Mode::manual}) {
        Rig rig;
        rig.config.interactionMode = mode;
        rig.config.initialScrollIndex = 1;
        auto traversal = std::make_shared<SkippingTraversal>();
        traversal->advanceErrors = {std::make_exception_ptr(NavigationControllerError(NavigationControllerError::Case::automationPaused))};
        traversal->skips = {CategoryAdvance::selected({"水果>桃", "水果 > 桃", {1, 1}})};
        rig.config.categoryTraversal = traversal;
        auto engine = rig.make();
        EXPECT_NO_THROW(reachCategoryEnd(*engine, rig));
        if (mode == Mode::automatic) {
            EXPECT_EQ(engine->state(), CollectionState::running());
            EXPECT_EQ(traversal->skipCalls, 1);
            EXPECT_EQ(engine->currentCategory(), "水果 > 桃");
        } else {
            EXPECT_EQ(engine->state(), CollectionState::waitingForUser());
            EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::categoryConfirmation));
        }
    }
    // Other navigation errors still end the run.
    Rig rig;
    rig.config.initialScrollIndex = 1;
    auto traversal = std::make_shared<SkippingTraversal>();
    traversal->advanceErrors = {std::make_exception_ptr(NavigationControllerError(NavigationControllerError::Case::targetMismatch))};
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    EXPECT_THROW(reachCategoryEnd(*engine, rig), NavigationControllerError);
    EXPECT_EQ(engine->state(), CollectionState::failed("navigation failed"));
}

TEST(CategoryAdvancePhase, StayingInTheCategoryLiftsTheConfirmationPause) {
    // A paused skip, a failed skip and too many pauses keep the category and go on scrolling.
    Rig rig;
    rig.config.initialScrollIndex = 1;
    auto traversal = std::make_shared<SkippingTraversal>();
    traversal->advances = {CategoryAdvance::paused()};
    traversal->skips = {CategoryAdvance::paused()};
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    reachCategoryEnd(*engine, rig);
    EXPECT_TRUE(rig.sink->debug("category_advance_wait"));
    EXPECT_EQ(traversal->manualResumes, 1);

    Rig failing;
    failing.config.initialScrollIndex = 1;
    auto thrower = std::make_shared<SkippingTraversal>();
    thrower->advances = {CategoryAdvance::paused()};
    thrower->skipError = std::make_exception_ptr(std::runtime_error("x"));
    failing.config.categoryTraversal = thrower;
    auto other = failing.make();
    reachCategoryEnd(*other, failing);
    EXPECT_EQ(thrower->manualResumes, 1);
}

TEST(CategoryAdvancePhase, PausedAdvanceInManualModeWaitsForTheUser) {
    Rig rig;
    rig.config.interactionMode = Mode::manual;
    rig.config.initialScrollIndex = 1;
    auto traversal = std::make_shared<SkippingTraversal>();
    traversal->advances = {CategoryAdvance::paused()};
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    reachCategoryEnd(*engine, rig);
    EXPECT_EQ(engine->state(), CollectionState::waitingForUser());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::categoryConfirmation));
    EXPECT_EQ(traversal->skipCalls, 0);
}

TEST(CategoryAdvancePhase, PauseDuringADetailDismissalIsNotAnError) {
    Rig rig;
    auto engine = rig.make();
    rig.navigation->beforeDismiss = [&] { engine->pause(); };
    EXPECT_NO_THROW(offer(*engine, rig, detailScreen({40, 112})));
    EXPECT_EQ(engine->state(), CollectionState::paused());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::userPaused));
}

TEST(CategoryAdvancePhase, FailedDetailDismissalWhileRunningFailsTheRun) {
    Rig rig;
    auto engine = rig.make();
    rig.navigation->beforeDismiss = [] { throw NavigationControllerError(NavigationControllerError::Case::targetMismatch); };
    EXPECT_THROW(offer(*engine, rig, detailScreen({40, 112})), NavigationControllerError);
    EXPECT_EQ(engine->state(), CollectionState::failed("navigation failed"));
}

// ------------------------------------------------------------------ where the time goes

TEST(TimeSplit, EachStepChargesItsPhasesToTheCategoryItStartedIn) {
    Rig rig;
    rig.clock->stepping = false;
    rig.config.initialScrollIndex = 1;
    rig.recognizer->during = [&] { rig.clock->advance(0.5); };
    rig.store->duringCommit = [&] { rig.clock->advance(0.125); };
    rig.config.scrollDelay = [&](double seconds) { rig.clock->advance(seconds); };  // 1 s at sample 0.5
    struct SlowTraversal : FakeTraversal {
        std::shared_ptr<SteppingClock> clock;
        CategoryAdvance advance(const std::string& after, int32_t pid, const NavigationPermit& permit) override {
            clock->advance(2);
            return FakeTraversal::advance(after, pid, permit);
        }
    };
    auto traversal = std::make_shared<SlowTraversal>();
    traversal->clock = rig.clock;
    traversal->advances = {CategoryAdvance::selected({"水果>梨", "水果 > 梨", {10, 10}})};
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();

    offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 0xF0F0));  // read, committed, pause
    offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 0xF0F0));  // not changed yet: waiting
    reachCategoryEnd(*engine, rig);                                          // a pause, then the advance
    ASSERT_EQ(engine->currentCategory(), "水果 > 梨");
    offer(*engine, rig, listScreen({product("梨", "水果 > 梨")}, 0x5555));

    using K = EngineTimeKind;
    auto times = [](std::initializer_list<std::pair<K, double>> parts) {
        EngineTimes t{};
        for (auto [kind, seconds] : parts) t[size_t(kind)] = seconds;
        return t;
    };
    const std::vector<CategoryTimeSplit> expected{
        {"水果 > 苹果",
         times({{K::recognition, 1.5}, {K::transitionWait, 0.5}, {K::commit, 0.375}, {K::scrollPause, 2}, {K::categoryAdvance, 2}}),
         4},
        {"水果 > 梨", times({{K::recognition, 0.5}, {K::commit, 0.125}, {K::scrollPause, 1}}), 1},
    };
    EXPECT_EQ(rig.metrics->timeSplit(), expected);
}

TEST(TimeSplit, ARecoveredCategoryChargesTheTraversalApartFromTheScreenThatCouldNotBeCollected) {
    Rig rig;
    rig.clock->stepping = false;
    rig.config.category = "A > C";
    rig.recognizer->during = [&] { rig.clock->advance(0.5); };
    struct SlowTraversal : FakeTraversal {
        std::shared_ptr<SteppingClock> clock;
        ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& c, int32_t pid, const NavigationPermit& permit) override {
            clock->advance(3);
            return FakeTraversal::recoverConfirmedCategory(c, pid, permit);
        }
    };
    auto traversal = std::make_shared<SlowTraversal>();
    traversal->clock = rig.clock;
    traversal->recoveryAnswer = confirmed("D > E");
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    offer(*engine, rig, listScreen({product("x", "D")}, 1, confirmed("D")));  // waits for the prepared secondary
    ASSERT_EQ(traversal->recoveries.size(), 1u);

    EngineTimes expected{};
    expected[size_t(EngineTimeKind::confirmation)] = 0.5;
    expected[size_t(EngineTimeKind::recovery)] = 3;
    EXPECT_EQ(rig.metrics->timeSplit(), (std::vector<CategoryTimeSplit>{{"A > C", expected, 1}}));
}

TEST(TimeSplit, MetricsAddUpPerCategoryAndIgnoreDurationsThatAreNoTime) {
    ScreenProcessingMetrics metrics;
    EngineTimes wait{}, step{};
    wait[size_t(EngineTimeKind::stableFrameWait)] = 0.25;
    step[size_t(EngineTimeKind::recognition)] = 0.5;
    step[size_t(EngineTimeKind::commit)] = -1;
    step[size_t(EngineTimeKind::other)] = std::numeric_limits<double>::quiet_NaN();
    metrics.recordTimes("b", wait, false);
    metrics.recordTimes("a", step, true);
    metrics.recordTimes("b", step, true);
    metrics.recordTimes("b", wait, false);
    EngineTimes b{};
    b[size_t(EngineTimeKind::stableFrameWait)] = 0.5;
    b[size_t(EngineTimeKind::recognition)] = 0.5;
    EngineTimes a{};
    a[size_t(EngineTimeKind::recognition)] = 0.5;
    EXPECT_EQ(metrics.timeSplit(), (std::vector<CategoryTimeSplit>{{"b", b, 1}, {"a", a, 1}}));
}

}  // namespace
}  // namespace zintaro::testing
