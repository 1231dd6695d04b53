#include <gtest/gtest.h>

#include "ScreenFixtures.hpp"
#include "storage/CategoryPath.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using LSR = LocalScreenRecognizer;

namespace {

const NormalizedRect kList{0.24, 0.24, 0.76, 0.76};
const NormalizedRect kChips{0.24, 0.24, 0.76, 0.11};

CategoryFrameAnalysis rail(const std::vector<std::string>& labels) {
    CategoryFrameAnalysis a;
    for (const auto& l : labels) a.snapshot.targets.push_back({CategoryLabelNormalizer::identity(l), l, {}});
    return a;
}

std::vector<CardLayout> cardsOf(const std::vector<RecognizedLine>& lines) { return LayoutAnalyzer{0.99}.cards(lines, kList, 400, 800); }

std::string nameOf(const CardLayout& card) {
    for (const auto& l : card.recognizedCard.lines)
        if (l.role == RecognizedLineRole::name) return l.text;
    return {};
}

// Two cards; a heading line with the given text and box before the second.
std::vector<RecognizedLine> listWithHeading(const RecognizedLine& heading) {
    auto lines = cardLines("红富士苹果", 0.40);
    auto second = cardLines("纯牛奶250ml", 0.58);
    lines.insert(lines.end(), second.begin(), second.end());
    lines.push_back(heading);
    return lines;
}

}  // namespace

TEST(SectionDividers, HeadingBeforeACardIsADivider) {
    const auto heading = line("乳品", 0.26, 0.52, 0.08, 0.02);
    const auto lines = listWithHeading(heading);
    const auto cards = cardsOf(lines);
    ASSERT_EQ(cards.size(), 2u);
    const auto found = LSR::secondarySectionDividerEvidences(lines, cards, rail({"饮料", "乳品", "零食"}), kList, kChips);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].category, (ConfirmedCategory{"乳品", "乳品"}));
    EXPECT_EQ(found[0].line, heading);
    EXPECT_EQ(found[0].adjacentCardIndex, 1);
    EXPECT_NEAR(found[0].distance, 0.59 - 0.53, 1e-12);
}

TEST(SectionDividers, LinesThatAreNoDividers) {
    struct Case {
        const char* name;
        RecognizedLine heading;
    };
    const double chipBottom = kChips.y + kChips.height;
    const std::vector<Case> cases = {
        {"centre within 0.005 of the chip row", line("乳品", 0.26, chipBottom + 0.004 - 0.01, 0.08, 0.02)},
        {"starts right of 28 % of the list", line("乳品", 0.24 + 0.29 * 0.76, 0.52, 0.08, 0.02)},
        {"wider than 60 % of the list", line("乳品", 0.26, 0.52, 0.61 * 0.76, 0.02)},
        {"all-like", line("全部", 0.26, 0.52, 0.08, 0.02)},
        {"a single Han character", line("奶", 0.26, 0.52, 0.08, 0.02)},
        {"card text", line("乳品 月售", 0.26, 0.52, 0.08, 0.02)},
        {"no card below", line("乳品", 0.26, 0.75, 0.08, 0.02)},
    };
    for (const auto& c : cases) {
        const auto lines = listWithHeading(c.heading);
        const auto analysis = c.heading.text == "全部" ? rail({"全部", "乳品"}) : c.heading.text == "奶" ? rail({"奶", "乳品"}) : rail({"饮料", "乳品"});
        EXPECT_TRUE(LSR::secondarySectionDividerEvidences(lines, cardsOf(lines), analysis, kList, kChips).empty()) << c.name;
    }
    // A heading more than max(0.28 × list height, 0.16) above its card.
    auto lines = cardLines("红富士苹果", 0.70);
    lines.push_back(line("乳品", 0.26, 0.45, 0.08, 0.02));
    EXPECT_TRUE(LSR::secondarySectionDividerEvidences(lines, cardsOf(lines), rail({"乳品"}), kList, kChips).empty());
    EXPECT_TRUE(LSR::secondarySectionDividerEvidences(lines, {}, rail({"乳品"}), kList, kChips).empty());
    EXPECT_TRUE(LSR::secondarySectionDividerEvidences(lines, cardsOf(lines), rail({}), kList, kChips).empty());
}

TEST(SectionDividers, HeadingMergedIntoTheCardsName) {
    std::vector<RecognizedLine> lines = cardLines("红富士苹果", 0.40);
    // The second card's text column starts far enough left for the heading to join its name.
    lines.push_back(line("乳品", 0.44, 0.56, 0.06, 0.02));
    for (auto l : cardLines("纯牛奶250ml", 0.585)) {
        l.box.x = 0.45;
        lines.push_back(l);
    }
    auto cards = cardsOf(lines);
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_EQ(nameOf(cards[1]), "乳品\n纯牛奶250ml");
    const auto found = LSR::secondarySectionDividerEvidences(lines, cards, rail({"饮料", "乳品"}), kList, kChips);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].adjacentCardIndex, 1);
    const auto cleaned = LSR::removingSecondarySectionDivider(found[0].line.text, cards[1]);
    EXPECT_EQ(nameOf(cleaned), "纯牛奶250ml");
    EXPECT_EQ(cleaned.imageRegion, cards[1].imageRegion);
    // Same line read as one: the heading is a prefix of the name.
    cards[1].recognizedCard.lines[0].text = "乳品纯牛奶250ml";
    for (auto& l : cards[1].recognizedCard.lines)
        if (l.role == RecognizedLineRole::name) l.text = "乳品 纯牛奶250ml";
    EXPECT_EQ(nameOf(LSR::removingSecondarySectionDivider("乳品", cards[1])), "纯牛奶250ml");
    EXPECT_EQ(LSR::removingSecondarySectionDivider("零食", cards[0]), cards[0]);
}

TEST(SectionDividers, ReportedLabelFollowsTheListWhereTheRailIsShortened) {
    struct Case {
        const char* railLabel;
        const char* heading;
        const char* reported;
    };
    for (const auto& c : std::vector<Case>{{"进口休闲零…", "进口休闲零食", "进口休闲零食"},
                                          {"饮料/酒水类", "饮料/酒水", "饮料/酒水"},
                                          {"乳品", "🥛乳品", "乳品"}}) {
        const auto lines = listWithHeading(line(c.heading, 0.26, 0.52, 0.15, 0.02));
        const auto found = LSR::secondarySectionDividerEvidences(lines, cardsOf(lines), rail({"饮料", c.railLabel}), kList, kChips);
        ASSERT_EQ(found.size(), 1u) << c.heading;
        EXPECT_EQ(found[0].category.label, c.reported);
    }
}

TEST(SectionDividers, EqualLengthLabelsAreTriedInRailOrder) {
    // Both rail labels (5 characters) fit the heading: the cut-off one by its prefix, the other
    // as a heading prefix. The first in rail order decides, whatever the order of the labels.
    const auto lines = listWithHeading(line("乳品饮料酸奶", 0.26, 0.52, 0.2, 0.02));
    const auto cards = cardsOf(lines);
    auto first = LSR::secondarySectionDividerEvidences(lines, cards, rail({"乳品饮料…", "乳品饮料酸"}), kList, kChips);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].category.label, "乳品饮料酸奶");
    auto second = LSR::secondarySectionDividerEvidences(lines, cards, rail({"乳品饮料酸", "乳品饮料…"}), kList, kChips);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].category.label, "乳品饮料酸");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(LSR::secondarySectionDividerEvidences(lines, cards, rail({"乳品饮料…", "乳品饮料酸"}), kList, kChips), first);
}

TEST(SectionDividers, SlashHeadings) {
    struct Case {
        const char* name;
        bool heading;
    };
    for (const auto& c : std::vector<Case>{{"饮料/酒水", true}, {"饮料/酒水/冲调", false}, {"可乐/330ml", false}, {"饮料", false},
                                          {"  饮料/酒水\n", true}}) {
        CardLayout card;
        card.recognizedCard.lines = {line(c.name, 0.55, 0.4, 0.2, 0.02, 0.9, RecognizedLineRole::name),
                                     line("月售1", 0.55, 0.44, 0.2, 0.02, 0.9, RecognizedLineRole::sales)};
        EXPECT_EQ(LSR::isStandaloneSlashSectionHeading(card), c.heading) << c.name;
    }
}

TEST(SectionDividers, HeadingsWhoseChipIsNotShown) {
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        RecognizedLine heading;
        double secondCardTop;
        const char* reported;  // empty: no divider
        bool listed;
    };
    const std::vector<std::string> scrolled = {"全部", "膨化食品", "饼干糕点"};
    const std::vector<Case> cases = {
        {"chip scrolled out of the row", scrolled, line("坚果炒货", 0.26, 0.52, 0.1, 0.02), 0.58, "坚果炒货", false},
        {"last chip cut off at the band's edge", {"全部", "糖果巧克力", "饼干"}, line("饼干糕点", 0.26, 0.52, 0.1, 0.02), 0.58,
         "饼干糕点", true},
        {"listed, far above its card", {"全部", "坚果炒货"}, line("坚果炒货", 0.26, 0.56, 0.1, 0.02), 0.66, "坚果炒货", true},
        {"unlisted, far above its card", scrolled, line("坚果炒货", 0.26, 0.56, 0.1, 0.02), 0.66, "", false},
        {"unlisted, inside the next card's text span", scrolled, line("新品上市", 0.26, 0.585, 0.1, 0.02), 0.58, "", false},
        {"unlisted, inside the previous card's text span", scrolled, line("新品上市", 0.26, 0.49, 0.1, 0.02), 0.58, "", false},
        {"unlisted, product-like", scrolled, line("坚果500g", 0.26, 0.52, 0.1, 0.02), 0.58, "", false},
    };
    for (const auto& c : cases) {
        auto lines = cardLines("红富士苹果", 0.40);
        const auto second = cardLines("甄选散装瓜子2kg", c.secondCardTop);
        lines.insert(lines.end(), second.begin(), second.end());
        lines.push_back(c.heading);
        const auto cards = cardsOf(lines);
        ASSERT_EQ(cards.size(), 2u) << c.name;
        const auto found = LSR::secondarySectionDividerEvidences(lines, cards, rail(c.chips), kList, kChips);
        if (std::string(c.reported).empty()) {
            EXPECT_TRUE(found.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].category.label, c.reported) << c.name;
        EXPECT_EQ(found[0].adjacentCardIndex, 1) << c.name;
        EXPECT_EQ(found[0].listed, c.listed) << c.name;
    }
}

TEST(SectionDividers, HeadingOnItsOwnLineLeavesANameStartingWithIt) {
    auto lines = cardLines("希腊酸奶5L", 0.40);
    lines.push_back(line("纯牛奶", 0.26, 0.52, 0.08, 0.02));
    const auto second = cardLines("纯牛奶1L", 0.58);
    lines.insert(lines.end(), second.begin(), second.end());
    const auto cards = cardsOf(lines);
    ASSERT_EQ(cards.size(), 2u);
    const auto found = LSR::secondarySectionDividerEvidences(lines, cards, rail({"全部", "酸奶", "纯牛奶"}), kList, kChips);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].adjacentCardIndex, 1);
    const auto cleaned = LSR::removingSecondarySectionDivider(found[0].line.text, cards[1]);
    EXPECT_EQ(nameOf(cleaned), "纯牛奶1L");
    for (const auto& l : cleaned.recognizedCard.lines) EXPECT_NE(l.text, "纯牛奶");
}

TEST(SectionDividers, ANameFurtherDownStartingWithTheHeadingDoesNotTakeIt) {
    // The section's first card, then one whose name starts with the section's name.
    std::vector<RecognizedLine> lines = {line("纯牛奶", 0.26, 0.365, 0.08, 0.02)};
    for (const auto& [name, y] : {std::pair{"进口高钙奶1800ml", 0.40}, {"纯牛奶200ml×12", 0.58}}) {
        const auto card = cardLines(name, y);
        lines.insert(lines.end(), card.begin(), card.end());
    }
    const auto cards = cardsOf(lines);
    ASSERT_EQ(cards.size(), 2u);
    const auto found = LSR::secondarySectionDividerEvidences(lines, cards, rail({"全部", "纯牛奶", "酸奶"}), kList, kChips);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].adjacentCardIndex, 0);
    EXPECT_EQ(nameOf(LSR::removingSecondarySectionDivider(found[0].line.text, cards[0])), "进口高钙奶1800ml");
}
