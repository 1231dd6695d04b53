#include <gtest/gtest.h>

#include "PreparationFakes.hpp"

namespace zintaro::testing {
namespace {

using B = ProductionRunBuilder;
using PCE = ProductionCompositionError;

TEST(SecondaryLabels, AllLikeAndServiceLike) {
    struct Case {
        const char* label;
        bool allLike;
        bool serviceLike;
    };
    const Case cases[] = {
        {"  全部 ", true, false},   {"ALL", true, false},        {"AllGoods", true, false},
        {"all-fresh", true, false}, {"allow", false, false},     {"全部 商品", false, false},
        {"   ", false, false},      {"¥9.9", false, true},       {"第2件半价", false, true},
        {"500ml", false, true},     {"超市精选", false, true},   {"精选超市", false, false},
        {"新品", false, false},     {"全部分類", true, false},   {"所有商品", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(B::isAllLikeSecondaryLabel(c.label), c.allLike) << c.label;
        EXPECT_EQ(B::isPlausibleServiceRailLabel(c.label), c.serviceLike) << c.label;
    }
}

std::vector<Point> centers(const std::vector<CategoryTarget>& targets) {
    std::vector<Point> out;
    for (const auto& t : targets) out.push_back(t.center);
    return out;
}

TEST(SecondaryCandidateOrder, RightOfTheAllChipFirstThenNearest) {
    const std::vector<CategoryTarget> targets = {chip("全部", 100, 50), chip("水果", 180, 52), chip("蔬菜", 140, 60),
                                                 chip("肉禽", 300, 50), chip("海鲜", 60, 50),  chip("乳品", 150, 70)};
    EXPECT_EQ(centers(B::preferredNonAllSecondary(targets, true, true)),
              (std::vector<Point>{{140, 60}, {180, 52}, {300, 50}, {60, 50}, {150, 70}}));
    EXPECT_DOUBLE_EQ(B::rightwardDistance(targets[2], {targets[0]}), 50);
    EXPECT_DOUBLE_EQ(B::distance(targets[5], {targets[0]}), 47.5);
    EXPECT_EQ(B::distance(targets[5], {}), std::numeric_limits<double>::max());
}

TEST(SecondaryCandidateOrder, RailOrderWithoutAllChipAndServiceChipsByFlag) {
    const std::vector<CategoryTarget> plain = {chip("乙", 300), chip("甲", 100), chip("丙", 200)};
    EXPECT_EQ(centers(B::preferredNonAllSecondary(plain, true, true)), centers(plain));
    // Equal keys keep rail order.
    const std::vector<CategoryTarget> tied = {chip("全部", 100), chip("甲", 50), chip("乙", 150), chip("丙", 50, 50)};
    EXPECT_EQ(B::preferredNonAllSecondary(tied, true, true).front().label, "乙");
    const std::vector<CategoryTarget> service = {chip("全部", 100), chip("满30减5", 150), chip("¥9.9", 200)};
    EXPECT_TRUE(B::preferredNonAllSecondary(service, true, true).empty());
    EXPECT_EQ(B::preferredNonAllSecondary(service, true, false).size(), 2u);
}

TEST(SecondaryCandidateOrder, ExpandedPanelSelection) {
    auto panel = rail({chip("全部", 100), chip("饮料", 150), chip("零食", 200)});
    // A selected all chip does not count; the nearest chip right of it does.
    panel.selectedCategory = ConfirmedCategory{"全部", "全部"};
    EXPECT_EQ(B::preferredExpandedSecondarySelection(panel, std::nullopt), (ConfirmedCategory{"饮料", "饮料"}));
    // The earlier reading's selection is looked up on this rail.
    auto earlier = rail({chip("零食", 10)}, "零食");
    EXPECT_EQ(B::preferredExpandedSecondarySelection(panel, earlier), (ConfirmedCategory{"零食", "零食"}));
    // Labels that differ in emoji, whitespace and case give the chip's own identity and label.
    auto fancy = rail({chip("全部", 100), chip("Snacks 🍪", 150)});
    fancy.selectedCategory = ConfirmedCategory{"other-id", " snacks"};
    EXPECT_EQ(B::preferredExpandedSecondarySelection(fancy, std::nullopt),
              (ConfirmedCategory{CategoryLabelNormalizer::identity("Snacks 🍪"), "Snacks 🍪"}));
}

SecondaryCategoryObservation emptyReading(double t, bool endConfirmed = false) {
    CategoryFrameAnalysis a;
    a.snapshot.endConfirmed = endConfirmed;
    a.frameHash = 9;
    return {frameAt(t), a};
}

TEST(SecondaryStabilityTracker, EmptyRailNeedsFourLaterFramesOverOneAndAHalfSeconds) {
    struct Case {
        std::vector<double> times;
        std::vector<bool> confirms;
    };
    const Case cases[] = {
        {{0, 0.5, 1.0, 1.5}, {false, false, false, true}},
        {{0, 0.1, 0.2, 0.3, 1.5}, {false, false, false, false, true}},
        {{0, 0.5, 0.4, 1.0, 1.5}, {false, false, false, false, true}},  // an older frame is not counted
    };
    for (const auto& c : cases) {
        SecondaryCategoryStabilityTracker tracker(4, 1.5);
        for (size_t i = 0; i < c.times.size(); ++i) {
            auto answer = tracker.observe(emptyReading(c.times[i]));
            EXPECT_EQ(answer.has_value(), c.confirms[i]) << "frame " << i;
            if (answer) {
                EXPECT_TRUE(answer->snapshot.endConfirmed);
                EXPECT_FALSE(answer->secondaryPanelExpanded);
                EXPECT_EQ(answer->frameHash, 9u);
            }
        }
    }
}

TEST(SecondaryStabilityTracker, SameFrameTwiceChipsInBetweenAndEndConfirmed) {
    SecondaryCategoryStabilityTracker tracker(4, 1.5);
    auto first = emptyReading(0);
    EXPECT_FALSE(tracker.observe(first));
    EXPECT_FALSE(tracker.observe(first));
    EXPECT_EQ(tracker.stableEmptyFrameCount, 1);
    SecondaryCategoryObservation chips{frameAt(0.5), rail({chip("饮料", 100)})};
    EXPECT_TRUE(tracker.observe(chips));
    EXPECT_EQ(tracker.stableEmptyFrameCount, 0);
    for (double t : {1.0, 1.5, 2.0}) EXPECT_FALSE(tracker.observe(emptyReading(t)));
    EXPECT_TRUE(tracker.observe(emptyReading(2.5)));
    EXPECT_TRUE(tracker.observe(emptyReading(2.6)));  // stays confirming

    SecondaryCategoryStabilityTracker fresh(4, 1.5);
    EXPECT_TRUE(fresh.observe(emptyReading(0, true)));
    EXPECT_EQ(fresh.stableEmptyFrameCount, 0);
}

TEST(ProductionCompositionErrorTexts, CasesDescribeThemselves) {
    EXPECT_STREQ(PCE::storeTitleTapUnconfirmed("鲜果店", 120, 45).what(),
                 "已识别门店标题“鲜果店”，但点击坐标（120, 45）后未打开商家信息");
    EXPECT_EQ(PCE::storeTitleTapUnconfirmed("a", 1, 2), PCE::storeTitleTapUnconfirmed("a", 1, 2));
    EXPECT_FALSE(PCE::storeTitleTapUnconfirmed("a", 1, 2) == PCE::storeTitleTapUnconfirmed("a", 1, 3));
    EXPECT_STREQ(PCE(PCE::Case::currentCategoryUnconfirmed).what(),
                 "无法可靠识别当前选中分类，请保持商品列表和分类栏完整可见");
    EXPECT_STREQ(PCE(PCE::Case::firstCategoryUnavailable).what(), "未识别到可采集的商品分类");
    EXPECT_STREQ(PCE(PCE::Case::firstCategoryConfirmationFailed).what(), "首个分类切换确认失败");
    EXPECT_STREQ(PCE(PCE::Case::storeNameUnrecognized).what(), "未能识别门店名称");
    EXPECT_STREQ(PCE(PCE::Case::currentCategoryUnconfirmed).caseName(), "currentCategoryUnconfirmed");
}

// --- Panel expansion.

struct PanelRig : Rig {
    std::vector<SecondaryCategoryObservation> fresh;  // readings handed out by `next`, the last repeats
    int requested = 0;
    SecondaryObservationProducer next = [this] {
        const size_t i = std::min<size_t>(requested, fresh.size() - 1);
        ++requested;
        clock->advance(0.01);
        SecondaryCategoryObservation o = fresh[i];
        o.frame = frameAt(clock->monotonicNow());
        return o;
    };
    SecondaryCategoryObservation expand(const SecondaryCategoryObservation& initial, int64_t frames,
                                        std::optional<SecondaryCategoryObservation> previous = std::nullopt) {
        return B::ensureSecondaryPanelExpanded(initial, window, *navigation, authorization, previous, frames, 0.15, next,
                                               *clock);
    }
};

SecondaryCategoryObservation reading(CategoryFrameAnalysis a) { return {frameAt(0), std::move(a)}; }

TEST(SecondaryPanelExpansion, EmptyRailWaitsItsBudgetThenConfirmsEmpty) {
    {
        PanelRig r;
        r.fresh = {reading({})};
        auto out = r.expand(reading({}), 1);
        EXPECT_EQ(r.requested, 0);
        EXPECT_TRUE(out.analysis.snapshot.endConfirmed);
        EXPECT_FALSE(out.analysis.secondaryPanelDisclosureTarget);
    }
    {
        PanelRig r;
        r.fresh = {reading({})};
        const double start = r.clock->monotonicNow();
        auto out = r.expand(reading({}), 24);
        EXPECT_EQ(r.requested, 23);
        EXPECT_NEAR(r.clock->monotonicNow() - start, 23 * 0.15 + 23 * 0.01, 1e-9);
        EXPECT_TRUE(out.analysis.snapshot.endConfirmed);
        EXPECT_EQ(r.clicks(), 0);
    }
    {
        // A rail appearing in the fifth fresh reading is settled by a re-run with the rest of the budget.
        PanelRig r;
        auto chips = rail({chip("全部", 100), chip("饮料", 150)});
        r.fresh = {reading({}), reading({}), reading({}), reading({}), reading(chips), reading(chips)};
        auto out = r.expand(reading({}), 24);
        EXPECT_EQ(r.clicks(), 1);  // the real chip next to "all"
        EXPECT_EQ(r.phone->events().front().at, (Point{150, 50}));
        EXPECT_LE(r.requested, 24);
        EXPECT_TRUE(out.analysis.selectedCategory.has_value());
    }
}

TEST(SecondaryPanelExpansion, AListDrawnWithoutChipsEndsTheWaitAfterTwoReadingsInARow) {
    // A reading whose empty chip row is confirmed shows the list drawn without one.
    struct Case {
        const char* what;
        bool initialShowsList;
        std::vector<bool> freshShowList;  // the last repeats
        int requested;
    };
    const Case cases[] = {
        {"shown at once and again", true, {true}, 1},
        {"shown from the second fresh reading", false, {false, true, true}, 3},
        {"a single reading is not enough", true, {false, true, false, true, true}, 5},
        {"never shown: the whole budget", false, {false}, 23},
    };
    for (const auto& c : cases) {
        PanelRig r;
        for (bool shown : c.freshShowList) r.fresh.push_back(emptyReading(0, shown));
        auto out = r.expand(emptyReading(0, c.initialShowsList), 24);
        EXPECT_EQ(r.requested, c.requested) << c.what;
        EXPECT_TRUE(out.analysis.snapshot.endConfirmed) << c.what;
        EXPECT_TRUE(out.analysis.snapshot.targets.empty()) << c.what;
        EXPECT_EQ(r.clicks(), 0) << c.what;
    }
}

TEST(SecondaryPanelExpansion, DecidesWithoutClicksWhenTheReadingSettlesItself) {
    PanelRig r;
    auto expanded = rail({chip("饮料", 100)});
    expanded.secondaryPanelExpanded = true;
    EXPECT_EQ(r.expand(reading(expanded), 24).analysis.selectedCategory, std::nullopt);

    auto selected = rail({chip("全部", 100), chip("Snacks 🍪", 150)});
    selected.selectedCategory = ConfirmedCategory{"x", "snacks"};
    auto out = r.expand(reading(selected), 24);
    EXPECT_TRUE(out.analysis.secondaryPanelExpanded);
    EXPECT_EQ(out.analysis.selectedCategory->label, "Snacks 🍪");

    auto onlyAll = rail({chip("全部", 100)});
    out = r.expand(reading(onlyAll), 24);
    EXPECT_TRUE(out.analysis.snapshot.targets.empty());
    EXPECT_TRUE(out.analysis.snapshot.endConfirmed);

    // An expanded earlier reading sharing a chip but with neither hash equal does not settle it.
    auto previous = rail({chip("饮料", 100)}, "饮料", 5);
    previous.secondaryPanelExpanded = true;
    previous.categoryRailHash = 99;
    auto plain = rail({chip("饮料", 100), chip("零食", 200)}, std::nullopt, 6);
    plain.secondaryPanelDisclosureTarget = Point{380, 60};
    r.fresh = {reading([] {
        auto a = rail({chip("饮料", 100)});
        a.secondaryPanelExpanded = true;
        return a;
    }())};
    out = r.expand(reading(plain), 24, reading(previous));
    EXPECT_EQ(r.clicks(), 1);
    EXPECT_EQ(r.phone->events().back().at, (Point{380, 60}));  // the expand control, not a chip
    EXPECT_EQ(r.requested, 1);
    EXPECT_TRUE(out.analysis.secondaryPanelExpanded);
}

TEST(SecondaryPanelExpansion, ChipClickOutcomesAndTheFailedExpansion) {
    const auto initial = rail({chip("饮料", 100), chip("零食", 200)});
    {
        PanelRig r;  // the rail never changes: the assumed selection on the initial frame
        r.fresh = {reading(initial)};
        const auto start = reading(initial);
        auto out = r.expand(start, 24);
        EXPECT_EQ(r.requested, 24);
        EXPECT_EQ(out.frame.id, start.frame.id);
        EXPECT_EQ(out.analysis.selectedCategory, (ConfirmedCategory{"饮料", "饮料"}));
    }
    {
        PanelRig r;  // the rail changes: that reading, settled
        r.fresh = {reading(rail({chip("果汁", 100), chip("汽水", 200)}))};
        auto out = r.expand(reading(initial), 24);
        EXPECT_EQ(r.requested, 1);
        EXPECT_TRUE(out.analysis.secondaryPanelExpanded);
        EXPECT_EQ(out.analysis.snapshot.targets.front().label, "果汁");
    }
    for (int64_t frames : {24, 1}) {
        PanelRig r;  // the expand control never opens the panel
        auto closed = initial;
        closed.secondaryPanelDisclosureTarget = Point{380, 60};
        r.fresh = {reading(closed)};
        EXPECT_EQ(compositionCase([&] { r.expand(reading(closed), frames); }), PCE::Case::currentCategoryUnconfirmed);
        EXPECT_EQ(r.requested, frames);
    }
    {
        PanelRig r;  // revoked between permit and posting: the revocation, no reading
        r.fresh = {reading(initial)};
        r.phone->onRaise = [&] { r.authorization->revoke(); };
        EXPECT_EQ(navigationCase([&] { r.expand(reading(initial), 24); }),
                  NavigationControllerError::Case::authorizationRevoked);
        EXPECT_EQ(r.requested, 0);
        EXPECT_EQ(r.clicks(), 0);
    }
}

}  // namespace
}  // namespace zintaro::testing
