#include <gtest/gtest.h>

#include <bit>

#include "ScreenFixtures.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using LSR = LocalScreenRecognizer;

namespace {

void expectRect(const NormalizedRect& a, const NormalizedRect& b, double tolerance = 1e-12) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.width, b.width, tolerance);
    EXPECT_NEAR(a.height, b.height, tolerance);
}

std::vector<RecognizedLine> tabRow(double y = 0.2, double h = 0.03) {
    return {line("首页", 0.05, y, 0.07, h), line("全部商品", 0.2, y, 0.16, h), line("评价99", 0.44, y, 0.12, h)};
}

}  // namespace

// ---------------------------------------------------------------- content regions

TEST(ContentRegions, AnchoredRegionsStartBelowTheTab) {
    struct Case {
        NormalizedRect tab;
        CalibrationProfile profile;
        NormalizedRect category, list;
    };
    const std::vector<Case> cases = {
        {{0.3, 0.2, 0.2, 0.03},
         {{0, 0.3, 0.25, 0.6}, {0.25, 0.35, 0.75, 0.65}},
         {0, 0.254, 0.25, 0.646},
         {0.25, 0.254, 0.75, 0.746}},
        {{0.3, 0.9, 0.2, 0.04}, {{0, 0.3, 0.25, 0.7}, {0.25, 0.3, 0.75, 0.7}}, {0, 0.85, 0.25, 0.15}, {0.25, 0.85, 0.75, 0.15}},
        {{0.3, 0.01, 0.2, 0.005}, {{0, 0.3, 0.25, 0.7}, {0.25, 0.3, 0.75, 0.7}}, {0, 0.1, 0.25, 0.9}, {0.25, 0.1, 0.75, 0.9}},
        {{0.3, 0.5, 0.2, 0.02}, {{0, 0.3, 0.25, 0.3}, {0.25, 0.3, 0.75, 0.7}}, {0, 0.45, 0.25, 0.15}, {0.25, 0.536, 0.75, 0.464}},
    };
    for (const auto& c : cases) {
        const auto r = LSR::adaptiveContentRegions(c.profile, c.tab);
        EXPECT_TRUE(r.isProductTabAnchored);
        expectRect(r.categoryRegion, c.category);
        expectRect(r.listRegion, c.list);
    }
    // The reference arithmetic of a region that reaches the bottom edge.
    EXPECT_EQ(LSR::adaptiveContentRegions(cases[1].profile, cases[1].tab).listRegion.height, 0.15000000000000002);
}

TEST(ContentRegions, TabCandidates) {
    struct Case {
        const char* name;
        std::vector<RecognizedLine> lines;
        std::vector<NormalizedRect> candidates;
    };
    const std::vector<Case> cases = {
        {"separate tabs", tabRow(), {{0.2, 0.2, 0.16, 0.03}}},
        {"lone tab", {line("全部商品", 0.2, 0.2, 0.16, 0.03)}, {{0.2, 0.2, 0.16, 0.03}}},
        {"lone suffixed tab", {line("全部商品不", 0.2, 0.2, 0.16, 0.03)}, {}},
        {"suffixed tab between neighbours",
         {line("首页", 0.05, 0.2, 0.07, 0.03), line("全部商品↑", 0.2, 0.2, 0.2, 0.03), line("评价", 0.48, 0.2, 0.08, 0.03)},
         {{0.2, 0.2, 0.16, 0.03}}},
        {"merged line", {line("首页全部商品评价99", 0.1, 0.2, 0.5, 0.03)}, {{0.1 + 0.2 * 0.5, 0.2, 0.4 * 0.5, 0.03}}},
        {"split label", {line("全部", 0.2, 0.2, 0.08, 0.03), line("商品", 0.29, 0.2, 0.08, 0.03, 0.8)}, {{0.2, 0.2, 0.17, 0.03}}},
        {"split label too far apart", {line("全部", 0.2, 0.2, 0.08, 0.03), line("商品", 0.47, 0.2, 0.08, 0.03, 0.8)}, {}},
        {"goods read unsure", {line("商品", 0.2, 0.2, 0.08, 0.03, 0.89)}, {}},
        {"goods read sure", {line("商品", 0.2, 0.2, 0.08, 0.03, 0.9)}, {{0.2, 0.2, 0.08, 0.03}}},
        {"weak lines ignored", {line("全部商品", 0.2, 0.2, 0.16, 0.03, 0.2)}, {}},
    };
    for (const auto& c : cases) {
        const auto got = LSR::productPageTabCandidates(c.lines);
        ASSERT_EQ(got.size(), c.candidates.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) expectRect(got[i], c.candidates[i], 1e-12);
    }
}

namespace {
// A frame whose tab strip shows a pattern of dark and light cells: `light` of the 64 cells light.
BgraImage stripPattern(const NormalizedRect& tab, int light) {
    Canvas canvas(400, 1000, 0, 0, 0);
    const PixelRect strip = ProductImageService::pixelCropRect(LSR::tabStripRegion(tab), 400, 1000);
    canvas.fill(0, 0, 400, strip.y, 128, 128, 128);
    for (int cell = 0; cell < light; ++cell) {
        const int cx = (cell * 5) % 8, cy = cell / 8;  // spread the light cells
        const int x0 = strip.x + strip.width * cx / 8, x1 = strip.x + strip.width * (cx + 1) / 8;
        const int y0 = strip.y + strip.height * cy / 8, y1 = strip.y + strip.height * (cy + 1) / 8;
        canvas.fill(x0, y0, x1 - x0, y1 - y0, 255, 255, 255);
    }
    return canvas.image();
}
}  // namespace

TEST(ContentRegions, CacheKeepsRegionsWhileTheStripChangesByAtMostEightBits) {
    const NormalizedRect tab{0.2, 0.2, 0.16, 0.02};
    const BgraImage base = stripPattern(tab, 32);
    for (auto [light, reused] : std::vector<std::pair<int, bool>>{{32, true}, {40, true}, {41, false}}) {
        const BgraImage later = stripPattern(tab, light);
        const auto strip = LSR::tabStripRegion(tab);
        ASSERT_EQ(std::popcount(LSR::perceptualHash(base, strip) ^ LSR::perceptualHash(later, strip)), light - 32);

        Rig rig(base, CalibrationProfile{{0, 0.3, 0.24, 0.7}, {0.24, 0.3, 0.76, 0.7}});
        rig.screen->add({line("首页", 0.05, 0.2, 0.07, 0.02), line("全部商品", 0.2, 0.2, 0.16, 0.02),
                         line("评价", 0.44, 0.2, 0.08, 0.02)});
        const auto first = rig.recognizer->contentRegions(rig.frame);
        EXPECT_TRUE(first.isProductTabAnchored);
        EXPECT_EQ(rig.screen->requests().size(), 1u);  // found at the fast level
        rig.screen->clearRequests();
        // The canned text is read off the first frame's pixels only, so a later frame yields no
        // text: a reused anchor shows as no request at all.
        const CapturedFrame laterFrame = frameOf(later);
        const auto second = rig.recognizer->contentRegions(laterFrame);
        if (reused) {
            EXPECT_EQ(second, first) << light;
            EXPECT_TRUE(rig.screen->requests().empty()) << light;
        } else {
            EXPECT_FALSE(second.isProductTabAnchored) << light;
            EXPECT_EQ(second.listRegion, (NormalizedRect{0.24, 0.3, 0.76, 0.7}));
        }
    }
}

TEST(ContentRegions, AccurateRetryAndFallBackToTheCalibration) {
    {
        Rig rig(Canvas(400, 800).image());
        rig.screen->add(tabRow(), CannedScreen::Levels::accurateOnly);
        const auto r = rig.recognizer->contentRegions(rig.frame);
        EXPECT_TRUE(r.isProductTabAnchored);
        EXPECT_EQ(rig.screen->requests().size(), 2u);
    }
    Rig rig(Canvas(400, 800).image());
    const auto r = rig.recognizer->contentRegions(rig.frame);
    EXPECT_EQ(r, (AdaptiveContentRegions{kProfile.categoryRegion, kProfile.listRegion, false}));
    rig.recognizer->contentRegions(rig.frame);
    EXPECT_EQ(rig.screen->requests().size(), 4u);  // nothing cached: both passes again
}

namespace {
// A 400 × 800 frame with a tab of 64 × 24 pixels at (80, 160) and a warm bar below it.
struct BarCase {
    const char* name;
    int x, y, width, height;  // the bar in pixels
    bool indicator;
};
const NormalizedRect kTab{80.0 / 400, 160.0 / 800, 64.0 / 400, 24.0 / 800};
}  // namespace

TEST(ContentRegions, SelectionBarUnderTheTab) {
    const std::vector<BarCase> cases = {
        {"centred bar", 100, 187, 24, 4, true},
        {"one pixel high", 100, 187, 24, 1, false},
        {"wider than 72 %", 88, 187, 48, 4, false},
        {"narrower than 12 %", 110, 187, 4, 4, false},
        {"off centre", 128, 187, 16, 4, false},
        {"too far below", 100, 215, 24, 4, false},
        {"touching the window edge", 0, 187, 400, 4, false},
    };
    for (const auto& c : cases) {
        Canvas canvas(400, 800);
        canvas.fill(c.x, c.y, c.width, c.height, 255, 150, 0);
        EXPECT_EQ(LSR::hasSelectedProductTabIndicator(canvas.image(), kTab), c.indicator) << c.name;
    }
    EXPECT_FALSE(LSR::hasSelectedProductTabIndicator(Canvas(400, 800).image(), {0.2, 0.999, 0.16, 0.001}));
}

TEST(ContentRegions, AllProductsTab) {
    Canvas canvas(400, 800);
    canvas.fill(100, 187, 24, 4, 255, 150, 0);
    Rig rig(canvas.image());
    rig.screen->add({line("首页", 0.05, kTab.y, 0.07, kTab.height), line("全部商品", kTab.x, kTab.y, kTab.width, kTab.height),
                     line("评价", 0.44, kTab.y, 0.08, kTab.height)});
    auto tab = rig.recognizer->locateAllProductsTab(rig.frame);
    ASSERT_TRUE(tab);
    EXPECT_TRUE(tab->isSelected);
    EXPECT_NEAR(tab->tapPoint.x, 100 + 112, 1e-9);
    EXPECT_NEAR(tab->tapPoint.y, 50 + 172, 1e-9);

    Rig plain(Canvas(400, 800).image());
    plain.screen->add(line("全部商品", kTab.x, kTab.y, kTab.width, kTab.height));
    tab = plain.recognizer->locateAllProductsTab(plain.frame);
    ASSERT_TRUE(tab);
    EXPECT_FALSE(tab->isSelected);
    Rig none(Canvas(400, 800).image());
    EXPECT_FALSE(none.recognizer->locateAllProductsTab(none.frame));
}

// ---------------------------------------------------------------- store title, merchant page, overlays

TEST(StoreIdentity, TitleShapes) {
    struct Case {
        const char* text;
        bool evidence;
    };
    for (const auto& c : std::vector<Case>{
             {"青禾生鲜超市", true},
             {"青禾生鲜超市（望京店）", true},
             {"青禾生鲜超市（望京…", true},
             {"青禾生鲜超市（12.5）", false},
             {"青禾生鲜超市（限时特惠）", false},
             {"青禾生鲜（今天）", false},
             {"青禾（望京店）", false},
             {"喜茶", true},
             {"喜喜", true},
             {"便利到店", false},
             {"青禾超市进店（新）...", false},
             {"青禾超市…", true},
             {"新鲜水果", false},
         })
        EXPECT_EQ(LSR::hasStoreTitleEvidence(c.text), c.evidence) << c.text;
    for (const char* s : {"返回", "购物车", "9:41", "5g", "搜索店内商品", "本店新客立减5元", "配送至望京SOHO", "< 返回"})
        EXPECT_TRUE(LSR::isTitleChrome(s)) << s;
    EXPECT_FALSE(LSR::isTitleChrome("青禾生鲜超市"));
    EXPECT_EQ(LSR::normalizedStoreTitle(" Zintaro自营 青禾生鲜超市 "), "青禾生鲜超市");
    EXPECT_EQ(LSR::normalizedStoreTitle("Zintaro目营青禾生鲜超市"), "青禾生鲜超市");
}

TEST(StoreIdentity, StrongestTitleScoresAndAmbiguity) {
    const NormalizedRect region{0.02, 0.06, 0.96, 0.2};
    auto best = LSR::strongestStoreTitle({line("青禾生鲜超市", 0.3, 0.1, 0.4, 0.04, 0.9)}, region);
    ASSERT_TRUE(best);
    EXPECT_NEAR(best->score, 0.45 * 0.9 + 0.25 + 0.2 * (0.4 / 0.96 / 0.65) + 0.1, 1e-12);
    EXPECT_NEAR(best->score, 0.8832, 1e-4);
    // Two names: the second at confidence c scores 0.45 c + 0.25 + 0.2 × (0.4/0.96/0.65) + 0.1 − the first's gap.
    auto two = [&](double c1, double c2) {
        return LSR::strongestStoreTitle({line("青禾生鲜超市", 0.3, 0.1, 0.4, 0.04, c1), line("绿源便利店", 0.3, 0.16, 0.4, 0.04, c2)},
                                        region);
    };
    EXPECT_FALSE(two(0.9, 0.8));   // 0.045 apart
    EXPECT_TRUE(two(0.9, 0.7));    // 0.09 apart
    EXPECT_FALSE(LSR::strongestStoreTitle({line("青禾生鲜超市", 0.3, 0.1, 0.4, 0.005, 0.3)}, region));  // too small, too weak
    EXPECT_FALSE(LSR::strongestStoreTitle({line("喜茶", 0.3, 0.1, 0.4, 0.04, 0.9)}, region));  // two characters
}

TEST(StoreIdentity, MerchantPage) {
    const auto header = line("商家信息", 0.3, 0.2, 0.3, 0.03, 0.9);
    auto name = LSR::merchantStoreName({header, line("青禾生鲜超市", 0.2, 0.27, 0.3, 0.03, 0.8)}, header);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "青禾生鲜超市");
    // d = 0.34375: 0.55 × 0.8 + 0.25 × 0.65625 + 0.2 × 0.75 = 0.7540625; at confidence 0.31 the score is 0.479...
    EXPECT_TRUE(LSR::merchantStoreName({header, line("青禾生鲜超市", 0.2, 0.27, 0.3, 0.03, 0.31)}, header));
    EXPECT_FALSE(LSR::merchantStoreName({header, line("青禾生鲜超市", 0.2, 0.27, 0.3, 0.03, 0.3), line("绿源便利店", 0.2, 0.3, 0.3, 0.03, 0.3)}, header));

    Rig rig(Canvas(400, 800).image());
    rig.screen->add({header, line("青禾生鲜超市", 0.2, 0.27, 0.3, 0.03, 0.8)});
    auto info = rig.recognizer->recognizeMerchantInfo(rig.frame);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->storeName, std::optional<std::string>("青禾生鲜超市"));
    EXPECT_NEAR(info->closePoint.x, 100 + 0.92 * 400, 1e-9);
    EXPECT_NEAR(info->closePoint.y, 50 + 0.215 * 800, 1e-9);

    Rig unreadable(Canvas(400, 800).image());
    unreadable.screen->add({header, line("青禾生鲜超市", 0.2, 0.33, 0.3, 0.03, 0.35)});
    info = unreadable.recognizer->recognizeMerchantInfo(unreadable.frame);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->storeName);

    Rig other(Canvas(400, 800).image());
    other.screen->add(line("青禾生鲜超市", 0.2, 0.27, 0.3, 0.03, 0.8));
    EXPECT_FALSE(other.recognizer->recognizeMerchantInfo(other.frame));
}

TEST(StoreIdentity, StoreTitleOnTheStorePage) {
    Canvas canvas(400, 800);
    canvas.fill(100, 187, 24, 4, 255, 150, 0);
    Rig rig(canvas.image());
    rig.screen->add({line("9:41", 0.05, 0.01, 0.08, 0.02), line("青禾生鲜超市（望京店）", 0.25, 0.09, 0.5, 0.035, 0.92),
                     line("首页", 0.05, kTab.y, 0.07, kTab.height), line("全部商品", kTab.x, kTab.y, kTab.width, kTab.height),
                     line("评价", 0.44, kTab.y, 0.08, kTab.height)});
    auto title = rig.recognizer->locateStoreTitle(rig.frame);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->storeName, "青禾生鲜超市（望京店）");
    EXPECT_NEAR(title->tapPoint.x, 100 + 0.5 * 400, 1e-9);
    EXPECT_EQ(rig.recognizer->recognizeStoreName(rig.frame), std::optional<std::string>("青禾生鲜超市（望京店）"));

    Rig unselected(Canvas(400, 800).image());
    unselected.screen->add({line("青禾生鲜超市", 0.25, 0.09, 0.5, 0.035, 0.92), line("全部商品", kTab.x, kTab.y, kTab.width, kTab.height)});
    EXPECT_FALSE(unselected.recognizer->locateStoreTitle(unselected.frame));
}

TEST(StoreIdentity, ReviewOverlay) {
    EXPECT_FALSE(LSR::isReviewOverlayText("到店评价 环境不错"));
    EXPECT_TRUE(LSR::isReviewOverlayText("评价 ★★★★★ 好评"));
    EXPECT_TRUE(LSR::isReviewOverlayText("好评商品 味道赞"));
    Rig rig(Canvas(400, 800).image());
    rig.screen->add({line("到店评价", 0.1, 0.3, 0.3, 0.03), line("性价比高", 0.1, 0.4, 0.3, 0.03)});
    EXPECT_TRUE(rig.recognizer->hasReviewOverlay(rig.frame));
    EXPECT_EQ(rig.screen->requests().at(0).level, OCRRecognitionLevel::fast);
}
