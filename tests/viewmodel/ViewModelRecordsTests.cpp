#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ViewModelFakes.hpp"
#include "capture/CaptureService.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "recognition/OCRService.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

using namespace zintaro;
using namespace zintaro::testing;

TEST(StatsThrottle, GatesByIntervalAndPassesAClockThatWentBack) {
    StatsThrottle throttle(0.12);
    struct Step {
        double t;
        bool passes;
    };
    const Step steps[] = {{10.0, true}, {10.05, false}, {10.12, true}, {9.0, true}, {INFINITY, false}, {NAN, false}};
    for (const auto& step : steps) EXPECT_EQ(throttle.shouldRender(step.t), step.passes) << step.t;
    EXPECT_EQ(throttle.lastRenderTime, 9.0);
    StatsThrottle negative(-1);
    EXPECT_EQ(negative.minimumInterval, 0);
    EXPECT_TRUE(negative.shouldRender(1));
    EXPECT_TRUE(negative.shouldRender(1));
}

TEST(RecentProduct, SplitsTheStoredCategoryText) {
    struct Case {
        std::string category, primary;
        std::optional<std::string> secondary;
        std::string display;
    };
    const Case cases[] = {
        {"饮料 > 全部", "饮料", std::nullopt, "饮料"},
        {"  饮料 > 果汁  ", "饮料", "果汁", "饮料 / 果汁"},
        {"饮料 > 果汁 > 鲜榨", "饮料", "果汁 > 鲜榨", "饮料 / 果汁 > 鲜榨"},
        {"零食", "零食", std::nullopt, "零食"},
    };
    const Uuid run = Uuid::random();
    for (const auto& c : cases) {
        auto row = makeRow(run, c.category, 5, "可口 可乐\n330ml");
        const RecentProduct product(row, "/data/runs/X");
        EXPECT_EQ(product.primaryCategory, c.primary) << c.category;
        EXPECT_EQ(product.secondaryCategory, c.secondary) << c.category;
        EXPECT_EQ(product.categoryDisplayName, c.display) << c.category;
        EXPECT_EQ(product.id, c.category + "\x1f" + row.productID.uppercaseString());
        EXPECT_EQ(product.category, c.category);
        EXPECT_EQ(product.name, "可口可乐330ml");
        EXPECT_EQ(product.imageURL, std::filesystem::path("/data/runs/X") / row.imageRelativePath);
    }
}

TEST(ActiveCollectionTimer, FormatsAndAccumulates) {
    EXPECT_EQ(ActiveCollectionTimer::formatted(3600 + 120 + 5.9), "01:02:05");
    EXPECT_EQ(ActiveCollectionTimer::formatted(-5), "00:00:00");
    EXPECT_EQ(ActiveCollectionTimer::formatted(NAN), "00:00:00");
    EXPECT_EQ(ActiveCollectionTimer::formatted(360000), "100:00:00");

    ActiveCollectionTimer timer(NAN);
    EXPECT_EQ(timer.accumulated, 0);
    timer.transition(true, 10);
    timer.transition(true, 20);  // a second start keeps the first
    EXPECT_EQ(timer.runningSince, 10.0);
    EXPECT_EQ(timer.elapsed(15), 5);
    timer.transition(false, 5);  // a stop before the start adds nothing
    EXPECT_EQ(timer.accumulated, 0);
    timer.transition(true, 100);
    timer.transition(false, 130);
    timer.transition(false, 500);
    EXPECT_EQ(timer.accumulated, 30);
    EXPECT_EQ(timer.elapsed(1000), 30);
}

TEST(ResultsPublication, HundredProductEstimateKeepsGapsUpToThirtySeconds) {
    const Uuid run = Uuid::random();
    auto rowsAt = [&](std::vector<double> times) {
        std::vector<ExportRow> rows;
        for (double t : times) rows.push_back(makeRow(run, "A", t));
        return rows;
    };
    struct Case {
        std::vector<double> times;
        double expected;
    };
    const Case cases[] = {
        {{100, 95, 55, 45}, 7.5 * 99},  // 5, 40 (dropped), 10
        {{20, 10}, 990},
        {{60, 30}, 30 * 99},
        {{60.5, 30}, 0},
        {{7}, 0},
        {{5, 5}, 0},
        // One burst of commits, as a turbo category's: no pace to tell.
        {{100.3, 100.2, 100.1, 100}, 0},
        {{101, 100.5, 100}, 0.5 * 99},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(estimatedHundredProductDuration(rowsAt(c.times)), c.expected);
    }
}

TEST(ResultsPublication, OrdersNewestFirstThenByDescendingIdentifierAndBuildsSections) {
    const Uuid run = Uuid::random();
    auto a = makeRow(run, "A", 10), b = makeRow(run, "B", 10), c = makeRow(run, "A", 20);
    std::vector<ExportRow> rows{a, b, c};
    sortRowsNewestFirst(rows);
    EXPECT_EQ(rows[0].productID, c.productID);
    const bool aFirst = a.productID.uppercaseString() > b.productID.uppercaseString();
    EXPECT_EQ(rows[1].productID, aFirst ? a.productID : b.productID);

    std::vector<RecentProduct> products;
    for (const auto& category : {"A", "B", "B", "A"}) products.emplace_back(makeRow(run, category, 1), "/r");
    const auto sections = makeRecentProductSections(products);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].id, "0\x1f" "A");
    EXPECT_EQ(sections[1].id, "1\x1f" "B");
    EXPECT_EQ(sections[1].products.size(), 2u);
    EXPECT_EQ(sections[2].id, "2\x1f" "A");
    EXPECT_TRUE(makeRecentProductSections({}).empty());
}

TEST(CollectorControls, FollowTheStateTable) {
    using K = CollectionState::Kind;
    struct Row {
        CollectionState state;
        CollectorControls expected;
    };
    const Row rows[] = {
        {CollectionState::idle(), {true, false, false, false, true, true, false}},
        // A failed run is unfinished: it can be ended.
        {CollectionState::failed("x"), {true, false, false, true, true, true, false}},
        {CollectionState::preparing(), {false, false, false, true, true, false, false}},
        {CollectionState::calibrating(), {false, false, false, true, false, false, false}},
        {CollectionState::running(), {false, true, false, true, false, false, false}},
        {CollectionState::paused(), {false, false, true, true, false, false, false}},
        {CollectionState::waitingForUser(), {false, false, true, true, false, false, false}},
        {CollectionState::waitingForMirror(), {false, false, false, true, false, false, true}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CollectorControls::forState(row.state, true, ExportStatus::idle()), row.expected) << caseName(row.state.kind);
    }
    const auto exporting = CollectorControls::forState(CollectionState::failed("x"), true, ExportStatus::exporting());
    EXPECT_EQ(exporting, (CollectorControls{true, false, false, true, true, false, false}));
    EXPECT_FALSE(CollectorControls::forState(CollectionState::completed(), false, ExportStatus::idle()).canExport);
    EXPECT_FALSE(CollectorControls::forState(CollectionState::failed("x"), false, ExportStatus::idle()).canStop);
    (void)K::idle;
}

TEST(CollectorBanner, TextsAndButtons) {
    EXPECT_EQ(CollectorBanner::permissionRequired(PermissionRequirement::accessibility).buttonTitle(), "授权辅助功能");
    EXPECT_EQ(CollectorBanner::returnToStoreRequired("老店").displayText(),
              "请先返回“老店”的全部商品页面，再重新检测；当前新店页面不会写入旧任务。");
    EXPECT_EQ(CollectorBanner::mirrorRequired().buttonTitle(), "重新检测镜像");
    EXPECT_EQ(CollectorBanner::failure("x").buttonTitle(), "");
    EXPECT_NE(MirrorStatus::connected("a"), MirrorStatus::connected("b"));
    EXPECT_EQ(AppViewModel::formattedVersion("1.2"), "v1.2");
    EXPECT_EQ(AppViewModel::formattedVersion(""), "v—");
    EXPECT_EQ(AppViewModel::formattedVersion(std::nullopt), "v—");
}

TEST(TurboProgressSnapshot, ClampsFractionsAndCountsWhenBuilt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> fractions[] = {{nan, 0}, {-0.3, 0}, {1.7, 1}, {inf, 0}, {-inf, 0}, {0.25, 0.25}};
    for (const auto& [given, stored] : fractions) {
        const TurboProgressSnapshot s(TurboStage::scanning, given, given, 0, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(s.scanFraction, stored) << given;
        EXPECT_EQ(s.recognitionFraction, stored) << given;
    }
    const TurboProgressSnapshot counts(TurboStage::rescanning, 1, 1, -5, -1, 3, -7, UINT64_MAX, -2, 4, -9);
    EXPECT_EQ(counts, TurboProgressSnapshot(TurboStage::rescanning, 1, 1, 0, 0, 3, 0, UINT64_MAX, 0, 4, 0));
    EXPECT_EQ(counts.temporaryDiskBytes, UINT64_MAX);
}

TEST(TurboProgressSnapshot, PercentTextsAndStageNames) {
    auto snapshot = [](double scan, double recognition) {
        return TurboProgressSnapshot(TurboStage::scanning, scan, recognition, 0, 0, 0, 0, 0, 0, 0, 0);
    };
    EXPECT_EQ(snapshot(0.999, 0).scanPercentText(), "采集中");
    EXPECT_EQ(snapshot(1, 0).scanPercentText(), "100%");
    const std::pair<double, const char*> recognition[] = {{0.004, "0%"}, {0.005, "1%"}, {0.5, "50%"}, {1, "100%"}};
    for (const auto& [fraction, text] : recognition) EXPECT_EQ(snapshot(0, fraction).recognitionPercentText(), text);
    const std::tuple<TurboStage, const char*, const char*> stages[] = {
        {TurboStage::scanning, "scanning", "连续扫描中"},
        {TurboStage::recognizing, "recognizing", "扫描完成，识别中"},
        {TurboStage::rescanning, "rescanning", "定点补扫中"},
        {TurboStage::waitingForUser, "waitingForUser", "等待人工处理"},
        {TurboStage::completed, "completed", "完成"}};
    for (const auto& [stage, raw, name] : stages) {
        EXPECT_EQ(fromRawValue<TurboStage>(raw), stage);
        EXPECT_STREQ(displayName(stage), name);
    }
    EXPECT_EQ(fromRawValue<TurboStage>("Scanning"), std::nullopt);
}

TEST(StoreNamesMatch, ToleratesSpacingCaseAndEllipsis) {
    struct Case {
        std::string observed, expected;
        bool match;
    };
    const Case cases[] = {
        {"Fresh  Mart\t", "fresh\nmart", true},
        {"", "", true},
        {"鲜果超市…", "鲜果超市旗舰店", true},
        {"鲜果超…", "鲜果超市", false},
        {"鲜果超…", "鲜果超…", true},
        {"鲜果超市...", "鲜果超市旗舰店", true},
        {"鲜果超市…abc...", "鲜果超市…abc旗舰店", true},  // "..." is tried first
        {"鲜果超市", "鲜果超市…", false},
        {"老店", "新店", false},
    };
    for (const auto& c : cases) EXPECT_EQ(storeNamesMatch(c.observed, c.expected), c.match) << c.observed << " / " << c.expected;
}

TEST(ErrorClassification, MirrorLossAndPlainDescriptions) {
    using C = ProductionCompositionError::Case;
    struct Case {
        std::exception_ptr error;
        bool mirrorLoss;
        std::string description;
    };
    const Case cases[] = {
        {std::make_exception_ptr(OCRServiceError(OCRServiceError::Case::requestTimedOut)), true, "requestTimedOut"},
        {std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(3)), true, "windowUnavailable(3)"},
        {std::make_exception_ptr(ScreenCaptureFrameSourceError::invalidWindowFrame(3)), false, "invalidWindowFrame(3)"},
        {std::make_exception_ptr(ProductionCompositionError(C::noCapturedFrame)), true, "未能获取 iPhone 镜像画面"},
        {std::make_exception_ptr(ProductionCompositionError(C::stillFrameTimedOut)), true, "iPhone 镜像画面长时间未更新"},
        {std::make_exception_ptr(ProductionCompositionError(C::freshFrameTimedOut)), false, "等待分类切换后的新画面超时"},
        {std::make_exception_ptr(ProductionCompositionError::storeTitleTapUnconfirmed("老店", 12, 34)), false,
         "已识别门店标题“老店”，但点击坐标（12, 34）后未打开商家信息"},
        {std::make_exception_ptr(CollectionPipelineRoutingError()), false, "speedAwareBuilderRequired"},
        {std::make_exception_ptr(std::runtime_error("boom")), false, "boom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldRetryMirror(c.error), c.mirrorLoss) << c.description;
        EXPECT_EQ(plainDescription(c.error), c.description);
    }
}

TEST(ErrorClassification, RegisteredPredicatesExtendTheMirrorLossClassification) {
    struct EngineLostWindow : std::exception {};
    const auto error = std::make_exception_ptr(EngineLostWindow());
    registerMirrorLossPredicate([](const std::exception_ptr& e) -> std::optional<bool> {
        try {
            std::rethrow_exception(e);
        } catch (const EngineLostWindow&) {
            return true;
        } catch (...) {
            return std::nullopt;
        }
    });
    EXPECT_TRUE(shouldRetryMirror(error));
    EXPECT_FALSE(shouldRetryMirror(std::make_exception_ptr(std::runtime_error("other"))));
}

TEST(AppViewModelConstruction, InitialValuesFromArgumentsAndStores) {
    auto engine = std::make_shared<FakeEngine>();
    const Uuid run = Uuid::random();
    for (auto [speed, strategy] : {std::pair{CollectionSpeed::turbo, CollectionPipelineStrategy::deferredVisual},
                                   std::pair{CollectionSpeed::high, CollectionPipelineStrategy::live}}) {
        Harness::Options options;
        options.speed = speed;
        options.initialRunID = run;
        options.initialPipeline = engine;
        options.watchdogTimeout = -5;
        Harness h(options);
        EXPECT_EQ(h.vm->lockedCollectionStrategy(), strategy);
        EXPECT_EQ(h.vm->imagesRoot(), h.root / "runs" / run.uppercaseString());
        EXPECT_EQ(h.vm->currentRunID(), run);
        EXPECT_EQ(h.vm->activeRunIDBeingPrepared(), run);
        EXPECT_EQ(h.s().collectionSpeed, speed);
        EXPECT_EQ(h.s().interactionMode, CollectionInteractionMode::manual);
        EXPECT_EQ(h.s().storeName, "当前门店");
        EXPECT_EQ(h.s().currentCategory, "—");
        EXPECT_EQ(h.vm->version(), "v1.0");
    }
    Harness plain;
    EXPECT_FALSE(plain.vm->lockedCollectionStrategy());
}

TEST(AppViewModelConstruction, PlaceholderCompositionDoesNothing) {
    AppViewModel vm(CollectionState::idle(), std::nullopt);
    EXPECT_EQ(vm.compositionKind(), CompositionKind::unavailable);
    EXPECT_EQ(vm.version(), "v—");
    EXPECT_EQ(vm.snapshot().permissions, PermissionSnapshot{});
    vm.refreshStatus().wait();
    EXPECT_EQ(vm.snapshot().mirrorStatus, MirrorStatus::unknown());
}

TEST(AppViewModelConstruction, PlaceholderCompositionLoadsTheStoredSkipSwitches) {
    namespace fs = std::filesystem;
    // The placeholder reads the standard user defaults: point them at a folder of the test's own.
    const fs::path config = fs::temp_directory_path() / ("zintaro-defaults-" + Uuid::random().uppercaseString());
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct Case {
        const char* name;
        std::optional<PrimaryCategoryFilterPolicy> stored;
        PrimaryCategoryFilterPolicy expected;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, PrimaryCategoryFilterPolicy{}},
        {"all switches off", PrimaryCategoryFilterPolicy{false, false, false, false}, {false, false, false, false}},
        {"recommended and presale off", PrimaryCategoryFilterPolicy{false, true, true, false}, {false, true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config);
        if (c.stored) PrimaryCategoryFilterStore(std::make_shared<UserDefaults>(UserDefaults::standardFile())).save(*c.stored);
        AppViewModel vm(CollectionState::idle(), std::nullopt);
        EXPECT_EQ(vm.snapshot().primaryCategoryFilterPolicy, c.expected);
    }
    if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(config);
}

TEST(ErrorClassification, BannersShowNoBareCaseName) {
    const std::pair<const char*, std::string> cases[] = {
        {"ambiguousReprojection", kUnexplainedErrorText},
        {"insufficientDisk(requiredBytes: 10, availableBytes: 2)", kUnexplainedErrorText},
        {"windowUnavailable(3)", kUnexplainedErrorText},
        {"未识别到可采集的商品分类", "未识别到可采集的商品分类"},
        {"SQLite step failed (5): database is locked", "SQLite step failed (5): database is locked"},
        {"No space left on device", "No space left on device"},
        {"", ""},
    };
    for (const auto& [description, shown] : cases) EXPECT_EQ(operatorText(description), shown) << description;
    EXPECT_EQ(operatorDescription(std::make_exception_ptr(CollectionPipelineRoutingError())), kUnexplainedErrorText);
    EXPECT_EQ(operatorDescription(std::make_exception_ptr(
                  ProductionCompositionError(ProductionCompositionError::Case::firstCategoryUnavailable))),
              "未识别到可采集的商品分类");
}
