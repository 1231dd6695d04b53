#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ScreenFixtures.hpp"
#include "recognition/LayoutAnalyzer.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

const NormalizedRect kList{0.24, 0.24, 0.76, 0.76};
const LayoutAnalyzer kLayout{0.99};

std::vector<RecognizedLine> twoCards() {
    auto lines = cardLines("红富士苹果", 0.40);
    auto more = cardLines("海南香蕉", 0.55, "¥8.8", "已售1.5万+");
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

std::vector<RecognizedLine> linesWithRole(const CardLayout& card, RecognizedLineRole role) {
    std::vector<RecognizedLine> out;
    for (const auto& l : card.recognizedCard.lines)
        if (l.role == role) out.push_back(l);
    return out;
}

}  // namespace

TEST(LayoutAnalyzer, TwoCompleteCardsComeOutTopToBottomWithRolesAndSquarePictures) {
    const auto cards = kLayout.cards(twoCards(), kList, 400, 800);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::name).at(0).text, "红富士苹果");
    EXPECT_EQ(linesWithRole(cards[1], RecognizedLineRole::name).at(0).text, "海南香蕉");
    EXPECT_EQ(linesWithRole(cards[1], RecognizedLineRole::sales).at(0).text, "已售1.5万+");
    EXPECT_EQ(linesWithRole(cards[1], RecognizedLineRole::prominentPrice).at(0).text, "¥8.8");
    for (const auto& card : cards) {
        EXPECT_DOUBLE_EQ(card.visibleFraction, 1.0);
        EXPECT_NEAR(card.imageRegion.width * 400, card.imageRegion.height * 800, 1e-6);  // square in pixels
        EXPECT_NEAR(card.imageRegion.x, 0.24 + 0.02, 1e-12);
        EXPECT_GE(card.imageRegion.y, kList.y);
        EXPECT_LE(card.imageRegion.x + card.imageRegion.width, 0.55);
    }
    EXPECT_LT(cards[0].cardRegion.y, cards[1].cardRegion.y);
}

TEST(LayoutAnalyzer, NothingQualifiesGivesNoCards) {
    EXPECT_TRUE(kLayout.cards({}, kList, 400, 800).empty());
    EXPECT_TRUE(kLayout.cards({line("红富士苹果", 0.55, 0.4, 0.3, 0.02), line("月售12", 0.55, 0.44, 0.2, 0.02)}, kList, 400, 800).empty());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (auto [w, h] : std::vector<std::pair<double, double>>{{0, 800}, {400, 0}, {-400, 800}, {nan, 800}, {400, inf}})
        EXPECT_TRUE(kLayout.cards(twoCards(), kList, w, h).empty()) << w << "x" << h;
}

TEST(LayoutAnalyzer, PriceTexts) {
    struct Case {
        const char* text;
        bool evidence;
        const char* cleaned;
    };
    for (const auto& c : std::vector<Case>{{"¥12.9", true, "¥12.9"},
                                          {"每500g ¥6.8", false, "每500g ¥6.8"},
                                          {"¥13.6 每500g ¥6.8", true, "¥13.6"},
                                          {"  ￥ 5 折合¥2.5/瓶 ", true, "￥ 5"},
                                          {"月售12", false, "月售12"}}) {
        EXPECT_EQ(LayoutAnalyzer::isPriceEvidence(line(c.text, 0, 0, 0.1, 0.02)), c.evidence) << c.text;
        EXPECT_EQ(LayoutAnalyzer::priceTextExcludingUnitBreakdown(c.text), c.cleaned) << c.text;
    }
    EXPECT_EQ(LayoutAnalyzer::priceTokens("¥12.9 ¥19,9 ￥3"), (std::vector<std::string>{"¥12.9", "¥19,9", "￥3"}));
}

TEST(LayoutAnalyzer, PriceLinesBecomeProminentAndStruckPrices) {
    // One line with two prices: the first is the price paid, the last the struck one, same box.
    auto lines = cardLines("红富士苹果", 0.40, "¥12.9 ¥19.9");
    auto cards = kLayout.cards(lines, kList, 400, 800);
    ASSERT_EQ(cards.size(), 1u);
    auto prominent = linesWithRole(cards[0], RecognizedLineRole::prominentPrice);
    auto struck = linesWithRole(cards[0], RecognizedLineRole::struckPrice);
    ASSERT_EQ(prominent.size(), 1u);
    ASSERT_EQ(struck.size(), 1u);
    EXPECT_EQ(prominent[0].text, "¥12.9");
    EXPECT_EQ(struck[0].text, "¥19.9");
    EXPECT_EQ(prominent[0].box, struck[0].box);

    // Two separate price lines of one anchor: the taller one is the price paid.
    lines = cardLines("红富士苹果", 0.40, "¥19.9");
    lines.back().box.height = 0.018;
    lines.push_back(line("¥12.9", 0.70, 0.478, 0.1, 0.03));
    cards = kLayout.cards(lines, kList, 400, 800);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::prominentPrice).at(0).text, "¥12.9");
    EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::struckPrice).at(0).text, "¥19.9");

    // The recogniser read the taller one with a strike line through it: that one is struck,
    // unless every price line was.
    for (bool both : {false, true}) {
        lines = cardLines("红富士苹果", 0.40, "¥12.9");
        lines.back().box.height = 0.0176;
        lines.back().struckThrough = both;
        lines.push_back(line("¥19.9", 0.70, 0.479, 0.07, 0.0182));
        lines.back().struckThrough = true;
        cards = kLayout.cards(lines, kList, 400, 800);
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::prominentPrice).at(0).text, both ? "¥19.9" : "¥12.9");
        EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::struckPrice).at(0).text, both ? "¥12.9" : "¥19.9");
    }
}

TEST(LayoutAnalyzer, CardsNeedSalesAndFullVisibility) {
    auto noSales = cardLines("红富士苹果", 0.40, "¥12.9", "新鲜直达");
    EXPECT_TRUE(kLayout.cards(noSales, kList, 400, 800).empty());

    // The lower card's band reaches 0.04 below its price centre: cut by the list bottom it goes.
    auto lines = twoCards();
    const NormalizedRect shortList{0.24, 0.24, 0.76, 0.6425 - 0.24};
    auto cards = kLayout.cards(lines, shortList, 400, 800);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::name).at(0).text, "红富士苹果");
    cards = LayoutAnalyzer{0.5}.cards(lines, shortList, 400, 800);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_LT(cards[1].visibleFraction, 0.99);
    EXPECT_NEAR(cards[1].cardRegion.y + cards[1].cardRegion.height, shortList.y + shortList.height, 1e-12);
}

TEST(LayoutAnalyzer, SingleAnchorBandSpansAllLinesPlusThreeQuarterMedianEachSide) {
    const auto lines = cardLines("红富士苹果", 0.40);
    const auto cards = kLayout.cards(lines, kList, 400, 800);
    ASSERT_EQ(cards.size(), 1u);
    const double median = 0.02;  // heights 0.018, 0.02, 0.025
    EXPECT_NEAR(cards[0].cardRegion.y, 0.40 - 0.75 * median, 1e-12);
    EXPECT_NEAR(cards[0].cardRegion.height, (0.505 - 0.40) + 1.5 * median, 1e-12);
}

TEST(LayoutAnalyzer, NameLinesMergeAndSellingCopyIsKeptApart) {
    std::vector<RecognizedLine> lines = {line("特价", 0.55, 0.37, 0.08, 0.018),    line("新疆阿克苏", 0.55, 0.40, 0.3, 0.02),
                                         line("冰糖心苹果5斤", 0.55, 0.425, 0.3, 0.02), line("满30减5", 0.75, 0.425, 0.1, 0.018),
                                         line("月售12", 0.55, 0.46, 0.2, 0.018),     line("¥29.9", 0.55, 0.50, 0.15, 0.025)};
    const auto cards = kLayout.cards(lines, kList, 400, 800);
    ASSERT_EQ(cards.size(), 1u);
    const auto names = linesWithRole(cards[0], RecognizedLineRole::name);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].text, "新疆阿克苏\n冰糖心苹果5斤");
    EXPECT_NEAR(names[0].box.height, 0.045, 1e-12);
    const auto promotions = linesWithRole(cards[0], RecognizedLineRole::promotionLabel);
    ASSERT_EQ(promotions.size(), 1u);
    EXPECT_EQ(promotions[0].text, "特价");
    const auto others = linesWithRole(cards[0], RecognizedLineRole::other);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].text, "满30减5");
}

TEST(LayoutAnalyzer, LinesAlreadyNamedAreHonoured) {
    auto lines = cardLines("红富士苹果", 0.40);
    lines.push_back(line("进口", 0.30, 0.40, 0.05, 0.02, 0.9, RecognizedLineRole::name));
    const auto cards = kLayout.cards(lines, kList, 400, 800);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(linesWithRole(cards[0], RecognizedLineRole::name).at(0).text, "进口");
}

TEST(LayoutAnalyzer, AShortSecondNameLineStaysWithTheName) {
    // The wrap can leave the pack count alone on the name's second line, a narrow run.
    for (const char* second : {"×12", "x6", "550ml×12"}) {
        std::vector<RecognizedLine> lines = {line("农家当季红烧牛肉面", 0.55, 0.40, 0.3, 0.02),
                                             line(second, 0.552, 0.425, 0.04, 0.02), line("销量39", 0.55, 0.46, 0.1, 0.018),
                                             line("¥55.59", 0.55, 0.50, 0.15, 0.025)};
        const auto cards = kLayout.cards(lines, kList, 400, 800);
        ASSERT_EQ(cards.size(), 1u) << second;
        const auto names = linesWithRole(cards[0], RecognizedLineRole::name);
        ASSERT_EQ(names.size(), 1u) << second;
        EXPECT_EQ(names[0].text, std::string("农家当季红烧牛肉面\n") + second);
    }
}
