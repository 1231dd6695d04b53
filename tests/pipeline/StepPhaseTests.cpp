#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "PipelineFakes.hpp"

namespace zintaro::testing {
namespace {

using Kind = PipelinePauseReason::Kind;
using Mode = CollectionInteractionMode;

void offer(CollectionPipeline& engine, Rig& rig, RecognizedScreen screen, double scale = 1.0) {
    {
        std::lock_guard lock(rig.recognizer->mutex);
        rig.recognizer->next = std::move(screen);
    }
    engine.processOneStableFrame(frameAt(rig.clock->now(), 0x0F0F0F0F0F0F0F0Full, scale));
}

int count(const std::vector<std::string>& texts, const std::string& prefix) {
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

// Two screens without new products, the end marker visible: the category is done.
void reachCategoryEnd(CollectionPipeline& engine, Rig& rig, uint64_t firstHash = 0x1111) {
    offer(engine, rig, listScreen({}, firstHash, std::nullopt, true));
    offer(engine, rig, listScreen({}, ~firstHash, std::nullopt, true));
}

// ------------------------------------------------------------------ page handling

TEST(PageHandling, EachPageKindInEachMode) {
    const Point close{40, 112};
    const struct {
        const char* name;
        Mode mode;
        RecognizedScreen screen;
        CollectionState state;
        std::optional<PipelinePauseReason> reason;
        bool revoked;
        bool submitted;
        std::vector<std::string> warnings;
    } cases[] = {
        {"risk automatic", Mode::automatic, riskScreen(), CollectionState::waitingForUser(),
         PipelinePauseReason::risk("安全验证"), true, true, {"风险页：安全验证"}},
        {"risk manual", Mode::manual, riskScreen(), CollectionState::waitingForUser(), PipelinePauseReason::risk("安全验证"),
         true, true, {"风险页：安全验证"}},
        {"mirror lost", Mode::automatic, mirrorLostScreen(), CollectionState::waitingForMirror(), std::nullopt, true, true, {}},
        {"loading", Mode::manual, loadingScreen(), CollectionState::running(), std::nullopt, false, true, {}},
        {"unknown automatic", Mode::automatic, unknownScreen(), CollectionState::running(), std::nullopt, false, false,
         {"暂时无法识别页面，已跳过当前画面并等待可识别商品列表（累计 1 次）"}},
        {"unknown manual", Mode::manual, unknownScreen(), CollectionState::paused(), PipelinePauseReason::of(Kind::unknownPage),
         true, true, {}},
        {"product detail", Mode::manual, detailScreen(close), CollectionState::running(), std::nullopt, false, false, {}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.config.interactionMode = c.mode;
        auto engine = rig.make();
        offer(*engine, rig, c.screen);
        EXPECT_EQ(engine->state(), c.state) << c.name;
        EXPECT_EQ(engine->pauseReason(), c.reason) << c.name;
        const auto i = engine->inspect();
        EXPECT_EQ(i.navigationGeneration, c.revoked ? 1u : 0u) << c.name;
        EXPECT_EQ(i.shouldSubmitCurrentStableFrame, c.submitted) << c.name;
        EXPECT_EQ(rig.sink->warnings(), c.warnings) << c.name;
        EXPECT_TRUE(rig.store->commitList().empty()) << c.name;
    }
}

TEST(PageHandling, ProductDetailIsDismissedBehindANavigationBoundary) {
    Rig rig;
    auto engine = rig.make();
    offer(*engine, rig, detailScreen({40, 112}));
    EXPECT_EQ(rig.navigation->dismissals, (std::vector<Point>{{40, 112}}));
    const auto i = engine->inspect();
    EXPECT_EQ(i.navigationEpoch, 1u);
    EXPECT_TRUE(i.hasPendingVisualTransition);
    EXPECT_TRUE(rig.sink->debug("product_detail_dismissed").has_value());
}

TEST(PageHandling, UnknownScreensWarnAtOneAndEverySixteenth) {
    Rig rig;
    auto engine = rig.make();
    for (int n = 1; n <= 48; ++n) offer(*engine, rig, unknownScreen());
    const auto warnings = rig.sink->warnings();
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[3], "暂时无法识别页面，已跳过当前画面并等待可识别商品列表（累计 48 次）");
    // A loading screen keeps the count; a product list starts it again.
    offer(*engine, rig, loadingScreen());
    EXPECT_EQ(engine->inspect().consecutiveUnknownScreens, 48);
    offer(*engine, rig, listScreen({}, 3));
    offer(*engine, rig, unknownScreen());
    EXPECT_EQ(rig.sink->warnings().back(), "暂时无法识别页面，已跳过当前画面并等待可识别商品列表（累计 1 次）");
}

TEST(PageHandling, EntryGate) {
    Rig rig;
    auto engine = rig.make();
    engine->pause();
    engine->resume();  // the boundary sets the capture-time threshold to now
    const double threshold = *engine->inspect().acceptFramesCapturedAfter;
    rig.recognizer->next = loadingScreen();
    engine->processOneStableFrame(frameAt(threshold - 0.001));
    EXPECT_EQ(rig.recognizer->callCount(), 0);
    EXPECT_TRUE(engine->inspect().shouldSubmitCurrentStableFrame);
    engine->processOneStableFrame(frameAt(threshold));
    EXPECT_EQ(rig.recognizer->callCount(), 1);
    engine->pause();
    engine->processOneStableFrame(frameAt(threshold + 1));
    EXPECT_EQ(rig.recognizer->callCount(), 1);
}

TEST(PageHandling, RecognitionErrorFailsTheRun) {
    Rig rig;
    rig.recognizer->error = std::make_exception_ptr(std::runtime_error("ocr"));
    auto engine = rig.make();
    EXPECT_THROW(offer(*engine, rig, loadingScreen()), std::runtime_error);
    EXPECT_EQ(engine->state(), CollectionState::failed("recognition failed"));
    EXPECT_FALSE(rig.sink->debug("recognize_frame_done").has_value());
}

TEST(PageHandling, PauseDuringRecognitionDropsTheScreenButKeepsTheTiming) {
    Rig rig;
    auto engine = rig.make();
    rig.recognizer->during = [&] { engine->pause(); };
    offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1));
    EXPECT_EQ(rig.metrics->snapshot().fullRecognitionCount, 1);
    EXPECT_FALSE(rig.sink->debug("recognize_frame_done").has_value());
    EXPECT_TRUE(rig.store->commitList().empty());
}

// ------------------------------------------------------------------ unreadable cards

RecognizedScreen screenWithFailures() {
    std::vector<ProductDraft> products;
    for (int i = 0; i < 4; ++i) products.push_back(product("p" + std::to_string(i), "水果 > 苹果"));
    auto s = listScreen(products, 9);
    s.evidence.productCardCount = 6;
    s.parseFailures = {{1, "价格缺失", ProductParseFailureDisposition::unresolved},
                       {7, "广告", ProductParseFailureDisposition::intentionallyIgnored}};
    return s;
}

TEST(ParseFailures, AutomaticModeSkipsAndRecordsIssues) {
    Rig rig;
    auto engine = rig.make();
    offer(*engine, rig, screenWithFailures());
    EXPECT_EQ(rig.sink->warnings(), (std::vector<std::string>{"商品卡片 2 解析失败：价格缺失", "检测到 1 张可见商品卡未完成解析",
                                                              "全自动模式跳过 2 个无法完整解析的商品卡片"}));
    auto infos = rig.sink->all();
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const CollectionLogEvent& e) {
        return e.kind == CollectionLogEvent::Kind::info && e.message == "商品卡片 8 已明确忽略：广告";
    }));
    ASSERT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_EQ(rig.store->commitList()[0].products.size(), 4u);
    ASSERT_EQ(rig.store->issues.size(), 2u);
    EXPECT_EQ(rig.store->issues[0].cardIndex, 1);
    EXPECT_EQ(rig.store->issues[0].reason, "价格缺失");
    EXPECT_EQ(rig.store->issues[1].cardIndex, -1);
    EXPECT_EQ(rig.store->issues[1].reason, "未完成解析的商品卡片");
    EXPECT_EQ(rig.store->issues[1].captureID, rig.store->commitList()[0].captureID);
}

TEST(ParseFailures, ManualModePausesWithoutCommitting) {
    Rig rig;
    rig.config.interactionMode = Mode::manual;
    auto engine = rig.make();
    offer(*engine, rig, screenWithFailures());
    EXPECT_EQ(engine->state(), CollectionState::paused());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::productParseFailure));
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);
    EXPECT_TRUE(rig.store->commitList().empty());
}

TEST(ParseFailures, IgnoredCardsAndSurplusProductsDoNotPause) {
    for (Mode mode : {Mode::manual, Mode::automatic}) {
        Rig rig;
        rig.config.interactionMode = mode;
        auto engine = rig.make();
        auto s = listScreen({product("a", "水果 > 苹果"), product("b", "水果 > 苹果"), product("c", "水果 > 苹果")}, 4);
        s.evidence.productCardCount = 2;  // more products than cards
        s.parseFailures = {{0, "重复", ProductParseFailureDisposition::intentionallyIgnored}};
        offer(*engine, rig, s);
        EXPECT_EQ(engine->state(), CollectionState::running());
        EXPECT_TRUE(rig.sink->warnings().empty());
        EXPECT_TRUE(rig.store->issues.empty());
        EXPECT_EQ(rig.store->commitList().size(), 1u);
    }
}

// ------------------------------------------------------------------ category confirmation

TEST(CategoryConfirmation, VisualTransitionWait) {
    Rig rig;
    rig.config.scrollTimingPolicy = ScrollTimingPolicy::immediate();
    auto engine = rig.make();
    const uint64_t before = 0xF0F0;
    offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, before));
    ASSERT_EQ(rig.navigation->scrollCount(), 1u);  // boundary armed with `before`

    // Within 3 bits: wait; the third unchanged screen passes only 0.25 s after the first.
    for (int i = 0; i < 3; ++i) offer(*engine, rig, listScreen({product("b", "水果 > 苹果")}, before ^ 0x7));
    EXPECT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);
    rig.clock->advance(0.25);
    offer(*engine, rig, listScreen({product("b", "水果 > 苹果")}, before ^ 0x7));
    EXPECT_EQ(rig.store->commitList().size(), 2u);

    // Four bits away ends the wait at once.
    offer(*engine, rig, listScreen({product("c", "水果 > 苹果")}, (before ^ 0x7) ^ 0xF));
    EXPECT_EQ(rig.store->commitList().size(), 3u);
}

TEST(CategoryConfirmation, DifferingLabelWithoutEvidenceIsIgnored) {
    Rig rig;
    rig.config.category = "A > C";
    auto engine = rig.make();
    offer(*engine, rig, listScreen({product("x", "A > C")}, 1, confirmed("A > B")));
    ASSERT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_EQ(rig.store->commitList()[0].category, "A > C");
    EXPECT_FALSE(rig.sink->debug("natural_category_transition_confirmed"));
}

TEST(CategoryConfirmation, NaturalSecondaryTransitionIsAdoptedWithoutAClick) {
    Rig rig;
    rig.config.category = "A > C";
    rig.config.initialScrollIndex = 3;
    auto traversal = std::make_shared<FakeTraversal>();
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    offer(*engine, rig, listScreen({product("x", "A > C"), product("y", "A > B")}, 1, confirmed("A > B")));
    auto natural = rig.sink->debug("natural_category_transition_confirmed");
    ASSERT_TRUE(natural);
    EXPECT_EQ(natural->details.at("transition_level"), "secondary");
    EXPECT_EQ(natural->details.at("evidence"), "secondary_section_divider_owned_products");
    EXPECT_TRUE(rig.sink->debug("natural_secondary_transition_adopted_without_click"));
    auto recovered = rig.sink->debug("category_recovered_to_new_category");
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->details.at("was_identity_changed"), "true");
    EXPECT_TRUE(traversal->recoveries.empty());
    ASSERT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_EQ(rig.store->commitList()[0].category, "A > B");
    EXPECT_EQ(rig.store->commitList()[0].scrollIndex, 0);
}

TEST(CategoryConfirmation, PrimaryTransitionWaitsForThePreparedSecondary) {
    Rig rig;
    rig.config.category = "A > C";
    auto traversal = std::make_shared<FakeTraversal>();
    traversal->recoveryAnswer = confirmed("D > E");
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    auto s = listScreen({product("x", "D")}, 1, confirmed("D"));
    offer(*engine, rig, s);
    EXPECT_EQ(rig.sink->debug("natural_category_transition_confirmed")->details.at("evidence"),
              "selected_white_primary_row_changed");
    ASSERT_EQ(traversal->recoveries.size(), 1u);
    EXPECT_EQ(engine->currentCategory(), "D > E");
    EXPECT_TRUE(rig.sink->debug("primary_transition_waiting_for_prepared_secondary_frame"));
    EXPECT_TRUE(rig.store->commitList().empty());
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);

    offer(*engine, rig, listScreen({product("y", "D > E")}, 2, confirmed("D > E")));
    ASSERT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_EQ(rig.store->commitList()[0].category, "D > E");
}

TEST(CategoryConfirmation, PendingRecoveryOnTheSameCategoryCommitsAtOnce) {
    Rig rig;
    auto engine = rig.make();
    engine->pause();
    engine->resume();  // recovery required
    offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 1, confirmed("水果 > 苹果")));
    EXPECT_TRUE(rig.sink->debug("category_recovered_to_same_category"));
    EXPECT_FALSE(engine->inspect().requiresCategoryRecovery);
    EXPECT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_EQ(engine->pauseReason(), std::nullopt);
}

TEST(CategoryConfirmation, UnconfirmableScreenInManualModeWaitsForTheUser) {
    Rig rig;
    rig.config.interactionMode = Mode::manual;
    auto engine = rig.make();
    engine->pause();
    engine->resume();
    offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 1));
    EXPECT_EQ(engine->state(), CollectionState::waitingForUser());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::categoryRecoveryRequired));
    EXPECT_TRUE(rig.store->commitList().empty());
}

TEST(CategoryConfirmation, StaticUnconfirmableScreenIsRetriedWithoutFlooding) {
    Rig rig;
    auto engine = rig.make();
    engine->pause();
    engine->resume();
    for (int i = 0; i < 5; ++i) offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 0xAA));
    EXPECT_EQ(engine->state(), CollectionState::running());
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);  // offered again
    EXPECT_EQ(rig.store->issues.size(), 1u);
    EXPECT_EQ(rig.store->issues[0].reason, "暂时无法确认当前分类");
    EXPECT_EQ(rig.store->issues[0].cardIndex, -1);
    EXPECT_EQ(count(rig.sink->warnings(), "全自动模式暂时无法确认当前分类"), 1);
    // The screen was never committed: the issue is stored with it, not lost.
    EXPECT_EQ(count(rig.sink->warnings(), "分类恢复问题记录失败"), 0);
    // Another screen is a new report.
    offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 0xAA ^ 0xF00));
    EXPECT_EQ(rig.store->issues.size(), 2u);
    EXPECT_TRUE(rig.store->commitList().empty());
}

// The automatic retry keeps the run going; once it has waited a few seconds the dashboard is
// told what it waits for, and no longer once a screen confirms the category.
TEST(CategoryConfirmation, AWaitForAConfirmableScreenSaysWhatItWaitsFor) {
    Rig rig;
    rig.clock->stepping = false;
    auto engine = rig.make();
    EXPECT_FALSE(engine->runningNotice());
    engine->pause();
    engine->resume();
    offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 0xAA));
    ASSERT_EQ(engine->state(), CollectionState::running());
    EXPECT_FALSE(engine->runningNotice());  // in passing, as between two categories
    rig.clock->advance(CollectionPipeline::kUnconfirmedCategoryNoticeDelay - 0.5);
    EXPECT_FALSE(engine->runningNotice());
    rig.clock->advance(0.5);
    const auto notice = engine->runningNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("无法确认当前分类「" + engine->currentCategory().value_or("?") + "」"), std::string::npos)
        << *notice;
    EXPECT_NE(notice->find("请返回商品列表"), std::string::npos) << *notice;
    offer(*engine, rig, listScreen({product("y", *engine->currentCategory())}, 0xBB, confirmed(*engine->currentCategory())));
    EXPECT_FALSE(engine->runningNotice());
}

TEST(CategoryConfirmation, RecoveryRetriesWithTheEnginesOwnCategoryAfterAPausedController) {
    Rig rig;
    auto traversal = std::make_shared<FakeTraversal>();
    traversal->recoveryErrors.push_back(
        std::make_exception_ptr(NavigationControllerError(NavigationControllerError::Case::automationPaused)));
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    engine->pause();
    engine->resume();
    // The cards still carry the engine's category, so only the traversal can settle it.
    offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 1, confirmed("水果 > 梨")));
    ASSERT_EQ(traversal->recoveries.size(), 2u);
    EXPECT_EQ(traversal->recoveries[1], (ConfirmedCategory{"水果 > 苹果", "水果 > 苹果"}));
    EXPECT_EQ(rig.store->commitList().size(), 1u);
}

TEST(CategoryConfirmation, FailedRecoveryInAutomaticModeKeepsRunning) {
    Rig rig;
    auto traversal = std::make_shared<FakeTraversal>();
    for (int i = 0; i < 4; ++i)
        traversal->recoveryErrors.push_back(std::make_exception_ptr(std::runtime_error("rail unreadable")));
    rig.config.categoryTraversal = traversal;
    auto engine = rig.make();
    engine->pause();
    engine->resume();
    offer(*engine, rig, listScreen({product("x", "水果 > 苹果")}, 1, confirmed("水果 > 梨")));
    EXPECT_EQ(engine->state(), CollectionState::running());
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::categoryRecoveryRequired));
    ASSERT_EQ(rig.store->issues.size(), 1u);
    EXPECT_EQ(rig.store->issues[0].reason, "暂时无法恢复当前分类：rail unreadable");
    EXPECT_TRUE(rig.store->commitList().empty());
}

TEST(CategoryConfirmation, HeadingProductsAreDropped) {
    Rig rig;
    auto engine = rig.make();
    offer(*engine, rig,
          listScreen({product("苹 果", "水果 > 苹果"), product("苹果🍎", "水果 > 苹果"), product("红富士", "水果 > 苹果")}, 1));
    ASSERT_EQ(rig.store->commitList().size(), 1u);
    const auto kept = rig.store->commitList()[0].products;  // commitList() returns a copy
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].normalizedName, "苹果🍎");
    EXPECT_EQ(rig.sink->debug("category_heading_products_ignored")->details.at("ignored_count"), "1");

    offer(*engine, rig, listScreen({product("水果", "水果 > 苹果")}, ~1ull));
    ASSERT_EQ(rig.store->commitList().size(), 2u);
    EXPECT_TRUE(rig.store->commitList()[1].products.empty());
}

// A heading read for the first time may be a garbled one: nothing of the screen is filed, the
// list is not scrolled, and the screen taken again is committed under the heading it shows.
TEST(CategoryConfirmation, AScreenWithAHeadingReadOnceIsTakenAgainBeforeAnythingIsFiled) {
    Rig rig;
    rig.config.category = "酒水 > 果酒";
    auto engine = rig.make();
    auto screen = listScreen({product("青梅酒330ml", "酒水 > 果酒"), product("花雕酒5L", "酒水 > 用酒")}, 1,
                             confirmed("酒水 > 用酒"));
    screen.headingReadOnce = true;
    offer(*engine, rig, screen);
    EXPECT_TRUE(rig.store->commitList().empty());
    EXPECT_FALSE(engine->inspect().shouldSubmitCurrentStableFrame);
    EXPECT_EQ(engine->currentCategory(), "酒水 > 果酒");
    EXPECT_TRUE(rig.sink->debug("section_heading_read_once"));
    EXPECT_EQ(engine->state(), CollectionState::running());

    offer(*engine, rig, listScreen({product("青梅酒330ml", "酒水 > 果酒"), product("花雕酒5L", "酒水 > 黄酒")}, 1));
    ASSERT_EQ(rig.store->commitList().size(), 1u);
    const auto committed = rig.store->commitList()[0].products;
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(committed[1].category, "酒水 > 黄酒");
}

// ------------------------------------------------------------------ commit and issues

TEST(ScreenCommitPhase, FailedCommitFailsTheRun) {
    Rig rig;
    rig.store->commitError = std::make_exception_ptr(std::runtime_error("disk"));
    auto engine = rig.make();
    EXPECT_THROW(offer(*engine, rig, screenWithFailures()), std::runtime_error);
    EXPECT_EQ(engine->state(), CollectionState::failed("commit failed"));
    EXPECT_TRUE(rig.store->issues.empty());
}

TEST(ScreenCommitPhase, AFailedIssueDoesNotStopTheOthers) {
    Rig rig;
    rig.store->failingIssueAttempts = {1};
    auto engine = rig.make();
    auto s = listScreen({product("a", "水果 > 苹果")}, 1);
    s.evidence.productCardCount = 3;
    s.parseFailures = {{1, "r1", ProductParseFailureDisposition::unresolved}, {2, "r2", ProductParseFailureDisposition::unresolved},
                       {5, "r3", ProductParseFailureDisposition::unresolved}};
    offer(*engine, rig, s);
    ASSERT_EQ(rig.store->issues.size(), 2u);
    EXPECT_EQ(rig.store->issues[0].reason, "r1");
    EXPECT_EQ(rig.store->issues[1].reason, "r3");
    EXPECT_EQ(count(rig.sink->warnings(), "问题品记录失败："), 1);
    EXPECT_EQ(rig.sink->debug("issue_record_failed")->details.at("card_index"), "2");
    EXPECT_EQ(engine->state(), CollectionState::running());
}

TEST(ScreenCommitPhase, PauseDuringTheCommitFinishesItButDoesNotScroll) {
    Rig rig;
    auto engine = rig.make();
    rig.store->duringCommit = [&] { engine->pause(); };
    offer(*engine, rig, listScreen({product("a", "水果 > 苹果")}, 1));
    EXPECT_EQ(rig.store->commitList().size(), 1u);
    EXPECT_TRUE(rig.sink->debug("commit_done"));
    EXPECT_EQ(rig.navigation->scrollCount(), 0u);
    EXPECT_EQ(engine->state(), CollectionState::paused());
}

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
