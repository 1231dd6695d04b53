#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScreenFixtures.hpp"
#include "storage/CategoryPath.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using LSR = LocalScreenRecognizer;

namespace {

std::vector<std::string> labels(const CategoryFrameAnalysis& a) {
    std::vector<std::string> out;
    for (const auto& t : a.snapshot.targets) out.push_back(t.label);
    return out;
}

const AdaptiveContentRegions kRegions{kProfile.categoryRegion, kProfile.listRegion, false};

void expectNear(Point actual, Point expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

}  // namespace

// ---------------------------------------------------------------- primary rail

TEST(PrimaryRail, LabelsAreNormalisedOntoTheFilterWords) {
    struct Case {
        const char* text;
        const char* label;
    };
    for (const auto& c : std::vector<Case>{{"● 推 荐", "推荐"},
                                          {"礼价", "神价"},
                                          {"q神价", "神价"},
                                          {"預售", "预售"},
                                          {"①活动", "活动"},
                                          {"蔬菜 水果", "蔬菜 水果"},
                                          {"热销", "热销"}})
        EXPECT_EQ(LSR::normalizedCategoryLabel(c.text), c.label) << c.text;
    EXPECT_EQ(CategoryLabelNormalizer::identity(LSR::normalizedCategoryLabel("蔬菜 水果")), "蔬菜水果");
}

TEST(PrimaryRail, CandidateRowsAreFilteredSortedAndDeduplicated) {
    Rig rig(Canvas(400, 800).image());
    const double right = kProfile.categoryRegion.x + kProfile.categoryRegion.width;
    const std::vector<RecognizedLine> lines = {
        line("热销", 0.05, 0.30, 0.1, 0.02),
        line("全部 分类", 0.05, 0.33, 0.1, 0.02),
        line("饮", 0.05, 0.36, 0.1, 0.02),
        line("Top10", 0.05, 0.39, 0.1, 0.02),
        line("一二三四五六七八九十一二三四五六七八九十一二三四五", 0.0, 0.42, 0.2, 0.02),
        line("月售100", 0.05, 0.45, 0.1, 0.02),
        line("特价¥5", 0.05, 0.48, 0.1, 0.02),
        line("蔬菜", right + 0.001 - 0.05, 0.51, 0.1, 0.02),
        line("水果", right - 0.05, 0.54, 0.1, 0.02),
        line("热 销", 0.05, 0.57, 0.1, 0.02),
        line("饮料", 0.05, 0.25, 0.1, 0.02),
    };
    const auto a = rig.recognizer->analyzeCategoryLines(lines, rig.frame, kRegions);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"饮料", "热销", "水果"}));
    EXPECT_EQ(a.visibleIdentities, (std::set<std::string>{"饮料", "热销", "水果"}));
    expectNear(a.snapshot.targets[1].center, {100 + 0.10 * 400, 50 + 0.31 * 800});
    EXPECT_FALSE(a.secondaryPanelExpanded);
    EXPECT_FALSE(a.secondaryPanelDisclosureTarget || a.secondaryPanelCollapseTarget);
}

TEST(PrimaryRail, ScrollDeltaAndEndMarker) {
    Rig rig(Canvas(400, 800).image());
    const AdaptiveContentRegions regions{{0, 0.3, 0.24, 0.6}, kProfile.listRegion, false};
    auto a = rig.recognizer->analyzeCategoryLines({line("饮料", 0.05, 0.3, 0.1, 0.02)}, rig.frame, regions);
    EXPECT_EQ(a.snapshot.scrollDelta, -336);
    EXPECT_FALSE(a.snapshot.endConfirmed);
    expectNear(a.snapshot.railCenter, {100 + 0.12 * 400, 50 + 0.6 * 800});
    for (const char* end : {"分类到底了", "没有更多分类", "— 分类已显示全部 —"}) {
        a = rig.recognizer->analyzeCategoryLines({line("饮料", 0.05, 0.3, 0.1, 0.02), line(end, 0, 0.8, 0.2, 0.02)},
                                                 rig.frame, regions);
        EXPECT_TRUE(a.snapshot.endConfirmed) << end;
        EXPECT_EQ(labels(a), std::vector<std::string>{"饮料"}) << end;
    }
}

TEST(PrimaryRail, SelectedRowIsTheDistinctlyBrightOrDarkOne) {
    struct Case {
        std::vector<int> greys;
        std::optional<size_t> selected;
    };
    // Grey levels of the rows' backgrounds (luminance = grey / 255).
    const std::vector<Case> cases = {
        {{204}, std::nullopt},                       // one row: no selection
        {{204, 204, 230}, 2},                        // 0.80 0.80 0.90
        {{204, 207, 230}, 2},                        // 0.80 0.81 0.90
        {{204, 227, 230}, 0},                        // 0.80 0.89 0.90: no bright one, row 1 distinctly dark
        {{230, 230, 204, 204}, std::nullopt},        // ties both ways
        {{230, 230, 204}, 2},                        // bright tie, distinctly dark third row
        {{244, 255, 244, 244, 244}, 1},              // white against #F4F4F4
        {{255, 244}, 0},                             // two rows: the white one, not the grey one
        {{244, 255}, 1},
    };
    for (const auto& c : cases) {
        Canvas canvas(400, 800);
        std::vector<RecognizedLine> rows;
        const char* names[] = {"饮料", "乳品", "零食", "水果", "蔬菜"};
        for (size_t i = 0; i < c.greys.size(); ++i) {
            const double y = 0.30 + 0.06 * i;
            const auto g = static_cast<uint8_t>(c.greys[i]);
            canvas.fillUnit({0, y - 0.02, 0.24, 0.06}, g, g, g);
            canvas.fillUnit({0.08, y, 0.06, 0.02}, 30, 30, 30);  // the label's glyphs, between the strips
            rows.push_back(line(names[i], 0.08, y, 0.06, 0.02));
        }
        Rig rig(canvas.image());
        EXPECT_EQ(LSR::conservativeSelectedIndex(rows, rig.frame.image, kProfile.categoryRegion), c.selected)
            << ::testing::PrintToString(c.greys);
        const auto a = rig.recognizer->analyzeCategoryLines(rows, rig.frame, kRegions);
        if (c.selected) {
            ASSERT_TRUE(a.selectedCategory);
            EXPECT_EQ(a.selectedCategory->label, names[*c.selected]);
        } else {
            EXPECT_FALSE(a.selectedCategory);
        }
    }
}

TEST(PrimaryRail, UnmeasurableRowWithholdsTheSelection) {
    Canvas canvas(400, 800);
    Rig rig(canvas.image());
    const std::vector<RecognizedLine> rows = {line("饮料", 0.08, 0.3, 0.06, 0.02), line("乳品", 0.08, 0.36, 0.06, 0.02)};
    EXPECT_TRUE(std::isnan(LSR::rowLuminance(rig.frame.image, rows[0], {2, 0.3, 0.2, 0.5})));
    EXPECT_FALSE(LSR::conservativeSelectedIndex(rows, rig.frame.image, {2, 2, 0.2, 0.5}));
}

// ---------------------------------------------------------------- average hash and small tests

TEST(ScreenTests, AverageHash) {
    Canvas uniform(64, 64, 90, 120, 200);
    EXPECT_EQ(LSR::perceptualHash(uniform.image(), {0, 0, 1, 1}), ~uint64_t{0});
    EXPECT_EQ(LSR::perceptualHash(uniform.image(), {0.5, 0.5, 0, 0.2}), 0u);
    EXPECT_EQ(LSR::perceptualHash(BgraImage(), {0, 0, 1, 1}), 0u);
    Canvas half(64, 64, 0, 0, 0);
    half.fill(0, 0, 8, 8, 255, 255, 255);  // first cell bright: the most significant bit
    half.fill(56, 56, 8, 8, 255, 255, 255);  // last cell bright: the least significant bit
    EXPECT_EQ(LSR::perceptualHash(half.image(), {0, 0, 1, 1}), (uint64_t{1} << 63) | 1u);
}

TEST(ScreenTests, DetailSignalsPurchaseBarAndProductLikeTexts) {
    EXPECT_EQ(LSR::detailContentSignalCount("加入 购物车\n规 格：500g"), 2);
    EXPECT_EQ(LSR::detailContentSignalCount("月售12"), 0);
    Canvas canvas(400, 800);
    EXPECT_FALSE(LSR::hasDetailPurchaseBar(canvas.image()));
    canvas.fillUnit({0.70, 0.92, 0.25, 0.04}, 255, 160, 20);
    EXPECT_TRUE(LSR::hasDetailPurchaseBar(canvas.image()));
    for (const char* s : {"¥5", "苹果5斤", "可乐 330ml", "3罐"}) EXPECT_TRUE(LSR::isPlausibleProductLike(s)) << s;
    for (const char* s : {"水果", "乳品/饮料", "新鲜蔬菜"}) EXPECT_FALSE(LSR::isPlausibleProductLike(s)) << s;
}

TEST(ScreenTests, MirrorInterruption) {
    Rig rig(Canvas(400, 800).image());
    rig.screen->add(line("无法连接iPhone", 0.3, 0.4, 0.4, 0.03));
    EXPECT_TRUE(rig.recognizer->hasMirrorInterruption(rig.frame));
    Rig list(Canvas(400, 800).image());
    list.screen->add(cardLines("红富士苹果", 0.40));
    EXPECT_FALSE(list.recognizer->hasMirrorInterruption(list.frame));
}

// ---------------------------------------------------------------- secondary chips and panel

namespace {

const NormalizedRect kWideList{0.05, 0.3, 0.9, 0.6};

// Pills 0.14 apart from x = 0.26 on the chip row's band, the `warm` one highlighted.
Canvas pillRow(int pills, int warm) {
    Canvas canvas(400, 800);
    for (int i = 0; i < pills; ++i)
        canvas.fillUnit({0.24 + 0.14 * i, 0.25, 0.12, 0.07}, 255, i == warm ? 235 : 240, i == warm ? 215 : 240);
    return canvas;
}

struct ChipRow {
    Canvas canvas{400, 800};
    std::vector<RecognizedLine> lines;
    void add(const std::string& label, double x, bool warm = false, double y = 0.32) {
        const auto l = line(label, x, y, 0.08, 0.025);
        if (warm)
            canvas.fillUnit({x - 0.03, y - 0.03, 0.14, 0.085}, 255, 235, 215);
        else
            canvas.fillUnit({x - 0.03, y - 0.03, 0.14, 0.085}, 240, 240, 240);
        lines.push_back(l);
    }
};

}  // namespace

TEST(SecondaryChips, RowWithAWarmChip) {
    ChipRow row;
    row.add("全部", 0.10);
    row.add("蔬菜", 0.30, true);
    row.add("水果", 0.50);
    row.add("肉禽", 0.70);
    Rig rig(row.canvas.image());
    const auto chips = LSR::secondaryChipRegion(kWideList);
    EXPECT_NEAR(chips.height, 0.108, 1e-12);
    auto a = rig.recognizer->analyzeSecondaryCategoryLines(row.lines, rig.frame, kWideList, chips, true);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"全部", "蔬菜", "水果", "肉禽"}));
    ASSERT_TRUE(a.selectedCategory);
    EXPECT_EQ(a.selectedCategory->label, "蔬菜");
    // 肉禽, the last chip, at 280 of the 400 points lands two label heights (of 20) and a wheel
    // step past the row's start at 20.
    EXPECT_EQ(a.snapshot.scrollDelta, -200);
    EXPECT_FALSE(a.snapshot.endConfirmed);
    EXPECT_EQ(a.frameHash, LSR::perceptualHash(rig.frame.image, kWideList));
    EXPECT_EQ(a.categoryRailHash, LSR::perceptualHash(rig.frame.image, chips));
}

// The row moves on so that its last chip read lands whole at its start, and a first chip whose
// label begins within one and a half label heights of the start is told as maybe cut there.
// Window 400 points wide and 800 high, row from 20 to 380, labels 20 high.
TEST(SecondaryChips, TheRowMovesOnToShowItsLastChipWholeAtItsStart) {
    struct Case {
        double first, last;
        bool atEdge;
        int32_t delta;
    } cases[] = {
        {0.10, 0.70, true, -200},   // 280 - 20 - (2 x 20 + 20)
        {0.15, 0.70, false, -200},  // the first label 40 from the start
        {0.12, 0.22, true, -40},    // the last chip near the start: two wheel steps
        {0.12, 0.95, true, -252},   // at most 70 % of the row
    };
    for (const auto& c : cases) {
        ChipRow row;
        row.add("蔬菜", c.first);
        row.add("水果", c.last);
        Rig rig(row.canvas.image());
        const auto a = rig.recognizer->analyzeSecondaryCategoryLines(row.lines, rig.frame, kWideList,
                                                                    LSR::secondaryChipRegion(kWideList), true);
        ASSERT_EQ(labels(a), (std::vector<std::string>{"蔬菜", "水果"})) << c.first << " " << c.last;
        EXPECT_EQ(a.firstChipAtRowEdge, c.atEdge) << c.first << " " << c.last;
        EXPECT_EQ(a.snapshot.scrollDelta, c.delta) << c.first << " " << c.last;
    }
}

TEST(SecondaryChips, WithoutAWarmChipTheAllChipIsSelected) {
    ChipRow row;
    row.add("全部", 0.10);
    row.add("蔬菜", 0.30);
    row.add("水果", 0.50);
    Rig rig(row.canvas.image());
    auto a = rig.recognizer->analyzeSecondaryCategoryLines(row.lines, rig.frame, kWideList, LSR::secondaryChipRegion(kWideList), false);
    ASSERT_TRUE(a.selectedCategory);
    EXPECT_EQ(a.selectedCategory->label, "全部");
}

TEST(SecondaryChips, RowsThatAreNoChipRows) {
    Rig rig(Canvas(400, 800).image());
    const auto chips = LSR::secondaryChipRegion(kWideList);
    auto analyse = [&](const std::vector<RecognizedLine>& lines, bool anchored) {
        return labels(rig.recognizer->analyzeSecondaryCategoryLines(lines, rig.frame, kWideList, chips, anchored));
    };
    const std::vector<RecognizedLine> withoutAll = {line("蔬菜", 0.3, 0.32, 0.08, 0.025), line("水果", 0.5, 0.32, 0.08, 0.025)};
    EXPECT_TRUE(analyse(withoutAll, false).empty());
    EXPECT_EQ(analyse(withoutAll, true).size(), 2u);
    EXPECT_TRUE(analyse({line("全部", 0.1, 0.32, 0.08, 0.025), line("好评", 0.3, 0.32, 0.08, 0.025)}, true).empty());

    for (const char* text : {"一二三四五六七八九", "菜", "青禾旗舰店", "望京超市", "查看更多 ›", "好评", "月售12", "优惠券", "推荐"}) {
        const std::vector<RecognizedLine> lines = {line("全部", 0.1, 0.32, 0.08, 0.025), line("蔬菜", 0.3, 0.32, 0.08, 0.025),
                                                   line(text, 0.5, 0.32, 0.08, 0.025)};
        EXPECT_EQ(analyse(lines, true), (std::vector<std::string>{"全部", "蔬菜"})) << text;
    }
    // A second text row further below is not part of the chip row; equal x keeps the upper chip first.
    const std::vector<RecognizedLine> rows = {line("水果", 0.3, 0.335, 0.08, 0.025), line("全部", 0.1, 0.32, 0.08, 0.025),
                                              line("蔬菜", 0.3, 0.32, 0.08, 0.025), line("肉禽", 0.5, 0.38, 0.08, 0.025)};
    EXPECT_EQ(analyse(rows, true), (std::vector<std::string>{"全部", "蔬菜", "水果"}));
}

TEST(SecondaryChips, LabelRules) {
    for (const char* s : {"全部", "全 部 商 品", "所有", "ALL", "All Products", "all-items"}) EXPECT_TRUE(LSR::isAllLikeSecondaryLabel(s)) << s;
    for (const char* s : {"", "全部分类好", "水果", "allx"}) EXPECT_FALSE(LSR::isAllLikeSecondaryLabel(s)) << s;
    for (const char* s : {"去看看 >", "查看详情→", "性价比高", "本店", "某某便利店"}) EXPECT_TRUE(LSR::isSecondaryCategoryNoise(s)) << s;
    for (const char* s : {"蔬菜", "看看", "店内推荐菜"}) EXPECT_FALSE(LSR::isSecondaryCategoryNoise(s)) << s;
    for (const char* s : {"收起", "点击收起", "收起^", "收 起", "收起～", "收起~"})
        EXPECT_TRUE(LSR::isSecondaryCollapseControl(line(s, 0, 0, 0.1, 0.02))) << s;
    EXPECT_FALSE(LSR::isSecondaryCollapseControl(line("收起来", 0, 0, 0.1, 0.02)));
    EXPECT_TRUE(LSR::isSecondaryExpansionControl(line("全部 分类", 0, 0, 0.1, 0.02)));
}

TEST(SecondaryPanel, OpenPanelListsEveryEntryAboveTheCollapseControl) {
    for (const char* collapse : {"收起", "点击收起", "收起^", "收 起"}) {
        Canvas canvas(400, 800);
        canvas.fillUnit({0.27, 0.37, 0.14, 0.07}, 255, 230, 205);  // 水果 is warm
        Rig rig(canvas.image());
        rig.screen->add({line("全部", 0.26, 0.32, 0.08, 0.025), line("蔬菜", 0.3, 0.32, 0.08, 0.025),
                         line("肉禽", 0.5, 0.322, 0.08, 0.025), line("水果", 0.3, 0.39, 0.08, 0.025),
                         line("海鲜", 0.26, 0.392, 0.08, 0.025), line(collapse, 0.45, 0.45, 0.08, 0.025),
                         line("冻品", 0.26, 0.50, 0.08, 0.025)});
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        EXPECT_TRUE(a.secondaryPanelExpanded);
        EXPECT_EQ(labels(a), (std::vector<std::string>{"蔬菜", "肉禽", "海鲜", "水果"})) << collapse;
        EXPECT_EQ(a.snapshot.scrollDelta, 0);
        EXPECT_TRUE(a.snapshot.endConfirmed);
        ASSERT_TRUE(a.selectedCategory);
        EXPECT_EQ(a.selectedCategory->label, "水果");
        ASSERT_TRUE(a.secondaryPanelCollapseTarget);
        expectNear(*a.secondaryPanelCollapseTarget, {100 + 0.49 * 400, 50 + 0.4625 * 800});
        // Two tab searches, then the panel, with the chip row read beside it (an open panel's
        // entries come from the panel alone).
        EXPECT_EQ(rig.screen->requests().size(), 4u);
    }
}

TEST(SecondaryPanel, RepeatedNameStandsInForAnUnreadableChipRow) {
    Rig rig(Canvas(400, 800).image());
    rig.screen->add({line("鲜花", 0.30, 0.255, 0.08, 0.025), line("鲜花", 0.26, 0.305, 0.08, 0.025),
                     line("玫瑰11枝", 0.6, 0.305, 0.2, 0.025)});
    auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"鲜花"}));
    ASSERT_TRUE(a.selectedCategory);
    EXPECT_EQ(a.selectedCategory->label, "鲜花");
    EXPECT_EQ(a.snapshot.targets[0].center, a.snapshot.railCenter);

    rig.screen->add({line("绿植", 0.50, 0.255, 0.08, 0.025), line("绿植", 0.26, 0.345, 0.08, 0.025)});
    a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
    EXPECT_TRUE(a.snapshot.targets.empty());
    EXPECT_FALSE(a.selectedCategory);
}

TEST(SecondaryPanel, SectionHeadingBelowTheChipsSettlesTheSelection) {
    Rig rig(Canvas(400, 800).image());
    rig.screen->add({line("全部", 0.30, 0.26, 0.08, 0.025), line("蔬菜", 0.45, 0.26, 0.08, 0.025),
                     line("水果", 0.60, 0.26, 0.08, 0.025), line("水果", 0.25, 0.37, 0.08, 0.025)});
    const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"全部", "蔬菜", "水果"}));
    ASSERT_TRUE(a.selectedCategory);
    EXPECT_EQ(a.selectedCategory->label, "水果");
}

// The walk reads the chip row and the panel under it on every category, as a confirmation
// and as an end proof: the two crops are read at once, not one after the other.
TEST(SecondaryPanel, TheChipRowIsReadBesideThePanel) {
    const CapturedFrame frame = frameOf(Canvas(400, 800).image());
    auto canned = std::make_shared<CannedScreen>(frame.image);
    canned->add({line("全部", 0.30, 0.26, 0.08, 0.025), line("蔬菜", 0.45, 0.26, 0.08, 0.025),
                 line("水果", 0.60, 0.26, 0.08, 0.025), line("水果", 0.25, 0.37, 0.08, 0.025)});
    auto paired = std::make_shared<GatedScreen>(canned, frame.image, 2);
    LocalScreenRecognizer recognizer(kProfile, {7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame},
                                     OCRService(OCRConfiguration::production(), paired, 5.0), LayoutAnalyzer{0.99},
                                     std::make_shared<FakeImageStore>(), std::make_shared<FakeParser>());
    const auto a = recognizer.analyzeSecondaryCategories(frame);
    EXPECT_EQ(paired->mostAtOnce(), 2);
    EXPECT_EQ(labels(a), (std::vector<std::string>{"全部", "蔬菜", "水果"}));
    ASSERT_TRUE(a.selectedCategory);
    EXPECT_EQ(a.selectedCategory->label, "水果");
}

// A list too short to scroll keeps its first section's heading under the row whichever chip
// was clicked: the heading still names the selection, and the chip the row highlights is kept
// beside it.
TEST(SecondaryPanel, TheHighlightedChipIsKeptBesideTheHeadingThatSettlesTheSelection) {
    for (const char* warm : {"桃李", "西瓜"}) {
        Canvas canvas(400, 800);
        std::vector<RecognizedLine> lines;
        double x = 0.26;
        for (const char* chip : {"全部", "西瓜", "桃李"}) {
            const bool isWarm = std::string(chip) == warm;
            canvas.fillUnit({x - 0.02, 0.25, 0.12, 0.07}, 255, isWarm ? 235 : 240, isWarm ? 215 : 240);
            lines.push_back(line(chip, x, 0.27, 0.08, 0.025));
            x += 0.14;
        }
        lines.push_back(line("西瓜", 0.25, 0.37, 0.08, 0.025));
        Rig rig(canvas.image());
        rig.screen->add(lines);
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        ASSERT_TRUE(a.selectedCategory) << warm;
        EXPECT_EQ(a.selectedCategory->label, "西瓜") << warm;
        ASSERT_TRUE(a.highlightedChip) << warm;
        EXPECT_EQ(a.highlightedChip->label, warm);
    }
}

TEST(SecondaryPanel, AChipReadShortOnItsHighlightedPillIsNamedByTheHeadingItBegins) {
    struct Case {
        const char* name;
        const char* warm;     // the chip on the warm pill; "" for none
        const char* heading;  // the section heading just under the row; "" for none
        const char* selected;  // "" for none
    };
    for (const auto& c : std::vector<Case>{
             {"short read warm, its heading under the row", "虾", "虾蟹", "虾蟹"},
             {"short read warm, no heading", "虾", "", ""},
             {"short read warm, a heading it does not begin", "虾", "海参", ""},
             {"short read warm, a heading that is only itself", "虾", "虾", ""},
             {"whole chip warm beside a short read", "鱼类", "", "鱼类"},
             {"nothing warm", "", "", "全部"}}) {
        Canvas canvas(400, 800);
        std::vector<RecognizedLine> lines;
        double x = 0.26;
        for (const char* chip : {"全部", "鱼类", "虾", "贝类"}) {
            const bool warm = std::string(chip) == c.warm;
            canvas.fillUnit({x - 0.02, 0.25, 0.12, 0.07}, 255, warm ? 235 : 240, warm ? 215 : 240);
            lines.push_back(line(chip, x, 0.27, std::string(chip) == "虾" ? 0.04 : 0.08, 0.025));
            x += 0.14;
        }
        if (*c.heading) lines.push_back(line(c.heading, 0.25, 0.37, 0.08, 0.025));
        Rig rig(canvas.image());
        rig.screen->add(lines);
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        // A one-character read is never a chip of its own.
        EXPECT_EQ(labels(a), (std::vector<std::string>{"全部", "鱼类", "贝类"})) << c.name;
        EXPECT_EQ(a.selectedCategory ? a.selectedCategory->label : "", c.selected) << c.name;
    }
}

TEST(SecondaryChips, AChipReadShortInTheRowsCropIsCompletedFromAWiderCrop) {
    struct Case {
        const char* name;
        std::vector<RecognizedLine> wider;
        const char* third;  // what the row's third chip reads after completion
    };
    const auto chip = [](const char* text, double x, double w = 0.08) { return line(text, x, 0.27, w, 0.025); };
    for (const auto& c : std::vector<Case>{
             {"the wider crop reads it whole", {chip("全部", 0.26), chip("虾蟹", 0.54)}, "虾蟹"},
             {"a little off in the wider crop", {line("虾蟹", 0.535, 0.275, 0.085, 0.026)}, "虾蟹"},
             {"the wider crop reads it short too", {chip("虾", 0.54, 0.04)}, "虾"},
             {"another label at its place", {chip("贝类", 0.54)}, "虾"},
             {"the label it begins on another row", {line("虾蟹", 0.25, 0.37, 0.08, 0.025)}, "虾"},
             {"the label it begins elsewhere on the row", {chip("虾蟹", 0.80)}, "虾"},
             {"two labels it begins at its place", {chip("虾蟹", 0.53), chip("虾滑", 0.55)}, "虾"},
             {"a product line it begins", {chip("虾仁一二三四五六七", 0.50, 0.3)}, "虾"}}) {
        const std::vector<RecognizedLine> row = {chip("全部", 0.26), chip("鱼类", 0.40), chip("虾", 0.54, 0.04)};
        const auto completed = LSR::completingShortChipReads(row, c.wider);
        ASSERT_EQ(completed.size(), 3u) << c.name;
        EXPECT_EQ(completed[0].text, "全部") << c.name;
        EXPECT_EQ(completed[1].text, "鱼类") << c.name;
        EXPECT_EQ(completed[2].text, c.third) << c.name;
    }
}

// The chip row and the panel are read at one level, and a highlighted pill read short there
// (虾 for 虾蟹) left the clicked chip unnamed: a walk that clicked it saw no sign of it.
TEST(SecondaryChips, AChipReadShortAtTheAccurateLevelIsNamedByTheFastReadingOfTheRow) {
    struct Case {
        const char* name;
        const char* fastRead;  // the third chip at the fast level
        std::vector<std::string> chips;
        const char* selected;  // "" for none
    };
    for (const auto& c : std::vector<Case>{
             {"the fast level reads it whole", "虾蟹", {"全部", "鱼类", "虾蟹"}, "虾蟹"},
             {"the fast level reads it short too", "虾", {"全部", "鱼类"}, ""},
             {"the fast level reads another label", "贝类", {"全部", "鱼类"}, ""}}) {
        Rig rig(pillRow(3, 2).image());
        rig.screen->add({line("全部", 0.26, 0.27, 0.08, 0.025), line("鱼类", 0.40, 0.27, 0.08, 0.025)});
        rig.screen->add(line("虾", 0.54, 0.27, 0.04, 0.025), CannedScreen::Levels::accurateOnly);
        rig.screen->add(line(c.fastRead, 0.54, 0.27, 0.08, 0.025), CannedScreen::Levels::fastOnly);
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        EXPECT_EQ(labels(a), c.chips) << c.name;
        EXPECT_EQ(a.visibleIdentities.count("虾蟹"), *c.selected ? 1u : 0u) << c.name;
        EXPECT_EQ(a.selectedCategory ? a.selectedCategory->label : "", c.selected) << c.name;
    }
}

// A highlighted pill read unsure at the accurate level can read as another label (生描 for 生抽
// at 0.73): the walk took it for a chip of its own, and its section was filed under it. A surer
// reading of the same place at the fast level names the chip, in the row with the panel under
// it and in the row alone.
TEST(SecondaryChips, AChipReadUnsureAtTheAccurateLevelIsNamedByASurerFastReading) {
    struct Case {
        const char* name;
        double accurate;                 // the confidence of 生描 at the accurate level
        const char* fastRead;            // the third chip at the fast level, read at 0.92
        const char* third;               // the third chip's label
    };
    for (const auto& c : std::vector<Case>{{"unsure, the fast level surer", 0.73, "生抽", "生抽"},
                                           {"sure at the accurate level", 0.95, "生抽", "生描"},
                                           {"the fast level reads another place", 0.73, "", "生描"}}) {
        Rig rig(pillRow(3, 2).image());
        rig.screen->add({line("全部", 0.26, 0.27, 0.08, 0.025), line("鱼类", 0.40, 0.27, 0.08, 0.025)});
        rig.screen->add(line("生描", 0.54, 0.27, 0.08, 0.025, c.accurate), CannedScreen::Levels::accurateOnly);
        if (*c.fastRead) rig.screen->add(line(c.fastRead, 0.54, 0.27, 0.08, 0.025, 0.92), CannedScreen::Levels::fastOnly);
        else rig.screen->add(line("生抽", 0.80, 0.27, 0.08, 0.025, 0.92), CannedScreen::Levels::fastOnly);
        const std::vector<std::string> chips{"全部", "鱼类", c.third};
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        EXPECT_EQ(labels(a), chips) << c.name;
        EXPECT_EQ(a.selectedCategory ? a.selectedCategory->label : "", c.third) << c.name;
        const auto row = rig.recognizer->analyzeSecondaryChipRow(rig.frame);
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(labels(*row), chips) << c.name;
    }
}

TEST(SecondaryPanel, DisclosureTarget) {
    const std::vector<RecognizedLine> tabs = {line("首页", 0.05, 0.2, 0.07, 0.03), line("全部商品", 0.2, 0.2, 0.16, 0.03),
                                              line("评价99", 0.44, 0.2, 0.12, 0.03)};
    // Anchored below the tab, list region (0.24, 0.254, 0.76, 0.746): chip region 0.11 high.
    const std::vector<RecognizedLine> chips = {line("全部", 0.30, 0.28, 0.08, 0.025), line("蔬菜", 0.45, 0.285, 0.08, 0.025)};
    {
        Rig rig(Canvas(400, 800).image());
        rig.screen->add(tabs);
        rig.screen->add(chips);
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        ASSERT_TRUE(a.secondaryPanelDisclosureTarget);
        EXPECT_NEAR(a.secondaryPanelDisclosureTarget->x, 100 + (0.24 + 0.965 * 0.76) * 400, 1e-9);
        EXPECT_NEAR(a.secondaryPanelDisclosureTarget->y, 50 + (0.285 + 0.0125) * 800, 1e-9);
    }
    {
        Rig rig(Canvas(400, 800).image());
        rig.screen->add(tabs);
        rig.screen->add(chips);
        rig.screen->add(line("全部分类", 0.8, 0.4, 0.12, 0.025));
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        ASSERT_TRUE(a.secondaryPanelDisclosureTarget);
        expectNear(*a.secondaryPanelDisclosureTarget, {100 + 0.86 * 400, 50 + 0.4125 * 800});
    }
    {
        Rig rig(Canvas(400, 800).image());
        rig.screen->add(chips);
        EXPECT_FALSE(rig.recognizer->analyzeSecondaryCategories(rig.frame).secondaryPanelDisclosureTarget);
    }
}

// ---------------------------------------------------------------- category confirmation

namespace {
std::optional<ConfirmedCategory> cat(const std::string& label) {
    return ConfirmedCategory{CategoryLabelNormalizer::identity(label), label};
}
ConfirmedCategory pathOf(const std::string& primary, const std::string& secondary) {
    CategoryPath p(primary, secondary);
    return {p.identity(), p.storageLabel()};
}
}  // namespace

TEST(CategoryConfirmation, LabelsMatchDespiteRecognitionArtefacts) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    for (const auto& c : std::vector<Case>{{"水果/蔬菜类", "水果/蔬菜", true},
                                          {"果蔬类", "果蔬", false},
                                          {"鱼/虾类", "鱼/虾", false},
                                          {"新鲜水果…", "新鲜水果大礼包", true},
                                          {"水果…", "水果大礼包", false},
                                          {"新鲜水果大礼包", "新鲜水果..", true},
                                          {"🍎苹果", "苹果", true},
                                          {"APPLE", "apple", true},
                                          {"苹果", "香蕉", false}}) {
        EXPECT_EQ(LSR::categoryLabelsMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
        EXPECT_EQ(LSR::categoryLabelsMatch(c.b, c.a), c.match) << c.b << " / " << c.a;
    }
}

TEST(CategoryConfirmation, AnchoredSecondaryCategory) {
    struct Case {
        const char* expected;
        std::optional<ConfirmedCategory> selected;
        std::optional<ConfirmedCategory> result;
    };
    const std::vector<Case> cases = {
        {"水果 > 全部", cat("苹果"), ConfirmedCategory{pathOf("水果", "苹果").identity, "苹果"}},
        {"水果 > 全部", cat("好评"), std::nullopt},
        {"水果 > 全部", cat("苹果5斤"), std::nullopt},
        {"水果 > 苹果", cat("苹 果"), cat("苹 果")},
        {"水果 > 苹果", cat("香蕉"), ConfirmedCategory{pathOf("水果", "苹果").identity, "苹果"}},
        {"水果 > 苹果", std::nullopt, ConfirmedCategory{pathOf("水果", "苹果").identity, "苹果"}},
        {"水果", cat("苹果"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LSR::anchoredSecondaryCategory(c.expected, c.selected), c.result) << c.expected;
}

TEST(CategoryConfirmation, HierarchicalConfirmation) {
    struct Case {
        std::optional<ConfirmedCategory> primary, secondary;
        const char* expected;
        bool transition;
        std::optional<ConfirmedCategory> result;
    };
    const std::vector<Case> cases = {
        {cat("水果"), cat("香蕉"), "水果 > 苹果", false, pathOf("水果", "苹果")},
        {cat("水果"), cat("香蕉"), "水果 > 苹果", true, pathOf("水果", "香蕉")},
        {cat("蔬菜"), cat("香蕉"), "水果 > 苹果", true, cat("蔬菜")},
        {std::nullopt, cat("香蕉"), "水果 > 苹果", false, std::nullopt},
        {std::nullopt, cat("香蕉"), "水果 > 苹果", true, pathOf("水果", "香蕉")},
        {cat("水果"), std::nullopt, "水果", false, cat("水果")},
        {cat("水果"), cat("苹果"), "水果", false, cat("水果")},
        {cat("水果"), cat("好评"), "水果 > 全部", false, pathOf("水果", "好评")},
        {cat("水果"), cat("全部"), "水果 > 全部", false, ConfirmedCategory{"水果", "水果"}},
        {cat("水果"), std::nullopt, "水果 > 苹果", false, pathOf("水果", "苹果")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LSR::hierarchicalConfirmedCategory(c.primary, c.secondary, c.expected, c.transition), c.result)
            << c.expected << " transition " << c.transition;
}

TEST(SecondaryChips, AListDrawnBelowAnEmptyChipBandConfirmsThatThereAreNoChips) {
    struct Case {
        const char* what;
        std::vector<RecognizedLine> lines;
        bool confirmed;
    };
    const std::vector<RecognizedLine> chipRow = {line("全部", 0.26, 0.30, 0.08, 0.025), line("蔬菜", 0.36, 0.30, 0.08, 0.025)};
    std::vector<RecognizedLine> chipsAndCard = chipRow;
    for (const auto& l : cardLines("鲜牛奶950ml", 0.40)) chipsAndCard.push_back(l);
    const Case cases[] = {
        {"a card below the empty band", cardLines("鲜牛奶950ml", 0.40), true},
        {"a price in yuan sign only", {line("￥ 5", 0.55, 0.45, 0.1, 0.02)}, true},
        {"nothing drawn yet", {}, false},
        {"a card without its price line yet", {line("鲜牛奶950ml", 0.55, 0.40, 0.3, 0.02)}, false},
        {"a price read without confidence", {line("¥12.9", 0.55, 0.45, 0.15, 0.025, 0.3)}, false},
        {"a price inside the band", {line("¥12.9", 0.55, 0.30, 0.15, 0.025)}, false},
        {"a chip row above the card", chipsAndCard, false},
    };
    for (const auto& c : cases) {
        Rig rig(Canvas(400, 800).image());
        rig.screen->add(c.lines);
        const auto a = rig.recognizer->analyzeSecondaryCategories(rig.frame);
        EXPECT_EQ(a.snapshot.targets.empty() && a.snapshot.endConfirmed, c.confirmed) << c.what;
    }
}
