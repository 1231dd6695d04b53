#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "StepPhaseSupport.hpp"

namespace zintaro::testing {
namespace {

using Kind = PipelinePauseReason::Kind;
using Mode = CollectionInteractionMode;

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

}  // namespace
}  // namespace zintaro::testing
