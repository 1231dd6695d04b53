#include <algorithm>
#include <functional>
#include <optional>
#include <gtest/gtest.h>

#include "IntakeFixtures.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;
using intake_fixtures::Canvas;
using Row = CardGeometryDetector::CardRow;

namespace {
constexpr uint64_t standardHash = 0xa15bf33c8bd36eecull;

struct CardFrame {
    BgraImage image;
    TurboFrameRecord record;
    TurboFramePlacement placement;
};

// A 334-wide list from row 100 to 900 with cards whose true tops are given.
CardFrame cardFrame(const std::vector<int>& tops, int width = 334) {
    Canvas canvas(width, 1000);
    uint32_t seed = 3;
    for (int top : tops) intake_fixtures::drawCard(canvas, 0, width, top, seed++);
    // Everything outside the list is chrome: dark, so it cannot pass for list content.
    canvas.fill(0, 0, width, 100, 20, 20, 20);
    canvas.fill(0, 900, width, 100, 20, 20, 20);
    CardFrame f;
    f.image = canvas.image();
    const TurboPixelRect list{0, 100, width, 800};
    f.record = intake_fixtures::frameRecord(f.image, list, 1, 1000, Uuid::random());
    f.placement = {f.record.id, f.record.batchID, 0, 800, std::nullopt, std::nullopt};
    return f;
}
}  // namespace

TEST(CardGeometryDetector, StructuralHashOfTheStandardLayoutAtAnyWidth) {
    for (int64_t width : {334, 390, 501, 668}) {
        const TurboPixelRect list{0, 0, width, 2000};
        const TurboPixelRect crop{0, 100, width, *TurboStandardCardGeometry::scaled(166, list)};
        const auto g = TurboStandardCardGeometry::derive(list, crop, std::nullopt);
        ASSERT_TRUE(g);
        EXPECT_EQ(CardGeometryDetector::structuralHash(crop, g->imageRect, g->textRect), standardHash) << width;
    }
}

TEST(CardGeometryDetector, AnchorLatticeAndCircularMedian) {
    EXPECT_EQ(CardGeometryDetector::circularMedian({10, 160, 5}, 166), 5);
    EXPECT_EQ(CardGeometryDetector::circularMedian({}, 166), 0);
    using A = CardGeometryDetector::Anchor;
    using K = CardGeometryDetector::AnchorKind;
    // Phase 5: starts near 5 + k·166 snap to the lattice, a start 30 off does not.
    const std::vector<A> anchors{{171, K::label}, {336, K::label}, {503, K::completion}, {200, K::completion}};
    EXPECT_EQ(CardGeometryDetector::cardStarts(anchors, 166, 8), (std::vector<int64_t>{171, 337, 503}));
    EXPECT_TRUE(CardGeometryDetector::cardStarts({}, 166, 8).empty());
}

TEST(CardGeometryDetector, AnchorsFromColouredMarks) {
    Canvas canvas(334, 1000);
    canvas.fill(130, 500, 50, 16, 60, 120, 200);  // bluish label: 800 pixels
    canvas.fill(334 - 30, 630, 20, 20, 240, 200, 20);  // yellow mark ending at row 650
    const auto anchors = CardGeometryDetector::productAnchors(canvas.image(), {0, 0, 334, 1000});
    using K = CardGeometryDetector::AnchorKind;
    EXPECT_EQ(anchors, (std::vector<CardGeometryDetector::Anchor>{{488, K::label}, {495, K::completion}}));
}

TEST(CardGeometryDetector, PlaceholderPictures) {
    struct Case {
        const char* name;
        Canvas canvas;
        bool placeholder;
    };
    Canvas coloured(100, 100, 245);
    for (int i = 0; i < 300; ++i) coloured.set(i % 100, i / 100, 250, 20, 20);  // 3 % red
    const Case cases[] = {{"white", Canvas(100, 100, 245), true},
                          {"grey", Canvas(100, 100, 200), true},
                          {"coloured", coloured, false},
                          {"picture", intake_fixtures::texturedContent(100, 100), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(CardGeometryDetector::isPlaceholder(c.canvas.image(), {0, 0, 100, 100}), c.placeholder) << c.name;
    }
    EXPECT_TRUE(CardGeometryDetector::isPlaceholder(Canvas(10, 10).image(), {0, 0, 10, 0}));
}

TEST(CardGeometryDetector, SeparatorCentresGiveTheIntervalsBetweenThem) {
    // Content on every list row except blank bands of 12 rows centred at 300, 466 and 632,
    // and one of 11 rows (too short) at 800; blank bands at the list's ends never count.
    Canvas canvas(334, 1000);
    for (int y = 100; y < 900; ++y) {
        const bool blank = (y >= 294 && y < 306) || (y >= 460 && y < 472) || (y >= 626 && y < 638) ||
                           (y >= 795 && y < 806) || y < 104 || y >= 896;
        if (!blank) canvas.fill(3, y, 326, 1, 90, 90, 90);
    }
    const auto rows = CardGeometryDetector::cardRows(canvas.image(), {0, 100, 334, 800});
    EXPECT_EQ(rows, (std::vector<Row>{{134, 300, true, false},
                                      {300, 466, true, false},
                                      {466, 632, true, false},
                                      {632, 798, false, false}}));
}

TEST(CardGeometryDetector, SeparatorsBoundTheCards) {
    // Cards at 110 + k·166: blank bands of 12 rows between them, centred 164 below each top.
    const auto f = cardFrame({110, 276, 442, 608, 774});
    const auto rows = CardGeometryDetector::cardRows(f.image, f.record.sourceListRect);
    EXPECT_EQ(rows, (std::vector<Row>{{108, 274, true, false},
                                      {274, 440, true, false},
                                      {440, 606, true, false},
                                      {606, 772, true, false},
                                      {772, 938, false, false}}));

    int anchorScans = 0;
    CardGeometryDetector detector([&] { ++anchorScans; });
    const auto observations = detector.detect(f.image, f.record, f.placement);
    EXPECT_EQ(anchorScans, 0);
    ASSERT_EQ(observations.size(), 5u);
    for (size_t i = 0; i < observations.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& o = observations[i];
        EXPECT_EQ(o.structuralHash, standardHash);
        EXPECT_EQ(o.isComplete, i < 4);
        EXPECT_FALSE(o.imageIsPlaceholder);
        EXPECT_EQ(o.frameID, f.record.id);
        EXPECT_EQ(o.logicalRect.y, static_cast<double>(o.sourceCardRect.y - 100));
        if (i > 0) EXPECT_GT(o.logicalRect.y, observations[i - 1].logicalRect.y);
    }
    // The last card is cut by the list's bottom: its crop ends there, untrimmed.
    EXPECT_EQ(observations[4].sourceCardRect, (TurboPixelRect{0, 772, 334, 128}));
}

// At a list 411 wide the layout rounds its lengths one by one: pictures 190 high at a pitch
// of 204 leave blank bands of 14 rows, one fewer than 12 reference rows scaled (15).
TEST(CardGeometryDetector, SeparatorsOfTheRoundedLayoutAtOtherWidths) {
    Canvas canvas(411, 1000);
    uint32_t seed = 1;
    for (int top : {110, 314, 518, 722}) intake_fixtures::drawCard(canvas, 0, 411, top, seed++);
    const auto rows = CardGeometryDetector::cardRows(canvas.image(), {0, 100, 411, 800});
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(static_cast<double>(rows[i].start), 110 + 204.0 * i, 10) << i;
}

// A window drawn at another size than the app's own: lists 365 to 491 wide (windows about 480
// to 646 wide) whose cards keep the app's own proportions, not the reference ones, at
// fractional positions. The bands between the pictures come out a row or two shorter than the
// reference lengths scaled; every card shown must still be found where it is.
TEST(CardGeometryDetector, SeparatorsOfAResampledWindowAtEveryWidth) {
    for (int width : {365, 381, 405, 411, 457, 487, 491}) {
        for (double phase : {0.0, 0.3, 0.5, 0.8}) {
            SCOPED_TRACE(testing::Message() << "list " << width << " wide, phase " << phase);
            const double pitch = 204.0 * width / 411.0;
            Canvas canvas(width, 1300);
            std::vector<double> tops;
            for (double top = 110 + phase; top + pitch < 1200; top += pitch) tops.push_back(top);
            uint32_t seed = 5;
            for (double top : tops) intake_fixtures::drawResampledCard(canvas, 0, width, top, seed++);
            const auto rows = CardGeometryDetector::cardRows(canvas.image(), {0, 100, width, 1100});
            ASSERT_EQ(rows.size(), tops.size());
            for (size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(static_cast<double>(rows[i].start), tops[i], 8) << i;
        }
    }
}

TEST(CardGeometryDetector, CardCutByTheTopOfTheList) {
    // The first card's true top lies 60 rows above the list.
    const auto f = cardFrame({40, 206, 372, 538, 704});
    const auto observations = CardGeometryDetector().detect(f.image, f.record, f.placement);
    ASSERT_FALSE(observations.empty());
    const auto& first = observations.front();
    EXPECT_EQ(first.sourceCardRect.y, 100);
    EXPECT_FALSE(first.isComplete);
    EXPECT_EQ(first.sourceImageRect.y, 100);  // placed from the true top, clipped to the crop
}

// A flat list shows its first card right under the list's top: the separator above it is not
// on the screen, so its start lies a few rows above the list. It is whole while only the blank
// inset over its picture is cut off, and cut once the list has scrolled past that.
TEST(CardGeometryDetector, TheFirstCardRightUnderTheListsTopIsWhole) {
    struct Case {
        int width, scrolled;
        bool inkAtTheTop, whole;
    };
    for (const Case& c : {Case{334, 0, false, true}, Case{334, 1, false, true}, Case{334, 8, false, false},
                          Case{411, 0, false, true}, Case{411, 2, false, true}, Case{411, 8, false, false},
                          Case{334, 0, true, false}}) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << ", scrolled " << c.scrolled << ", ink " << c.inkAtTheTop);
        const int pitch = static_cast<int>(std::lround(166 * c.width / 334.0));
        std::vector<int> tops;
        for (int k = 0; k < 4; ++k) tops.push_back(100 - c.scrolled + k * pitch);
        auto f = cardFrame(tops, c.width);
        if (c.inkAtTheTop) {
            // Something other than the card's blank inset on the list's top row.
            Canvas canvas(c.width, 1000);
            uint32_t seed = 3;
            for (int top : tops) intake_fixtures::drawCard(canvas, 0, c.width, top, seed++);
            canvas.fill(0, 0, c.width, 100, 20, 20, 20);
            canvas.fill(0, 900, c.width, 100, 20, 20, 20);
            canvas.fill(3, 100, c.width - 8, 1, 60, 60, 60);
            f.image = canvas.image();
        }
        const auto observations = CardGeometryDetector().detect(f.image, f.record, f.placement);
        ASSERT_FALSE(observations.empty());
        const auto& first = observations.front();
        EXPECT_EQ(first.sourceCardRect.y, 100);
        EXPECT_EQ(first.isComplete, c.whole);
        EXPECT_NEAR(first.logicalRect.maxY(), pitch - c.scrolled, 4);
        // A whole card's picture and text lie where the standard layout of its crop puts them.
        if (c.whole) {
            const auto standard = TurboStandardCardGeometry::derive(f.record.sourceListRect, first.sourceCardRect, std::nullopt);
            ASSERT_TRUE(standard);
            EXPECT_EQ(first.sourceImageRect, standard->imageRect);
            EXPECT_EQ(first.sourceTextRect, standard->textRect);
        }
        ASSERT_GT(observations.size(), 1u);
        EXPECT_TRUE(observations[1].isComplete);
    }
}

// A section heading is a short line of text at the list's left, with nothing in the text
// column: between the separators it leaves it is no card, whole or cut, at the list's top
// or between two sections.
TEST(CardGeometryDetector, SectionHeadingsAreNoCards) {
    const auto heading = [](Canvas& canvas, int top) { canvas.fill(12, top + 8, 40, 22, 51, 51, 51); };
    struct Case {
        const char* name;
        std::vector<int> headings, cards;
    };
    for (const Case& c : {Case{"at the list's top", {100}, {148, 314, 480, 646}},
                          Case{"between two sections", {424}, {92, 258, 472, 638}}}) {
        SCOPED_TRACE(c.name);
        auto f = cardFrame(c.cards);
        Canvas canvas(334, 1000);
        uint32_t seed = 3;
        for (int top : c.cards) intake_fixtures::drawCard(canvas, 0, 334, top, seed++);
        for (int top : c.headings) heading(canvas, top);
        canvas.fill(0, 0, 334, 100, 20, 20, 20);
        canvas.fill(0, 900, 334, 100, 20, 20, 20);
        f.image = canvas.image();
        const auto observations = CardGeometryDetector().detect(f.image, f.record, f.placement);
        for (const auto& o : observations) {
            const int64_t top = o.sourceCardRect.y, bottom = top + o.sourceCardRect.height;
            for (int h : c.headings) EXPECT_FALSE(top <= h + 8 && bottom >= h + 30) << "a card over the heading at " << h << ": " << top << "–" << bottom;
        }
        // The card under each heading is found whole.
        for (int h : c.headings)
            EXPECT_TRUE(std::any_of(observations.begin(), observations.end(), [&](const auto& o) {
                return o.isComplete && std::llabs(o.sourceCardRect.y - (h + 48)) <= 12;
            })) << "no whole card under the heading at " << h;
    }
}

// A white or not yet loaded picture leaves a card its text: between two separators that row is
// a card with a placeholder picture (not whole until its picture shows), never dropped without a
// trace. The list's end line after the last card has no separator under it and is no card, also
// where its glyphs read as two lines.
TEST(CardGeometryDetector, ACardWithoutAPictureIsACardTheListsEndLineIsNone) {
    const std::vector<int> cards{110, 276, 442, 608};
    struct Case {
        const char* name;
        std::function<void(Canvas&)> draw;
        std::optional<int> placeholderCardTop;  // a card found with a placeholder picture
        std::optional<int> noCardAt;            // a row no observation may cover
    };
    const auto blankPicture = [](int top, uint8_t grey) {
        return [top, grey](Canvas& canvas) { canvas.fill(3, top + 4, 120, 154, grey, grey, grey); };
    };
    const auto endLine = [](Canvas& canvas) {
        canvas.fill(140, 800, 80, 6, 150, 150, 150);
        canvas.fill(140, 809, 80, 7, 150, 150, 150);
    };
    const Case cases[] = {
        {"white picture", blankPicture(276, 255), 276, std::nullopt},
        {"near-white picture", blankPicture(442, 246), 442, std::nullopt},
        {"end line under the last card", endLine, std::nullopt, 808},
        {"end line under a card without a picture",
         [&](Canvas& canvas) {
             blankPicture(608, 255)(canvas);
             endLine(canvas);
         },
         608, 808},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = cardFrame(cards);
        Canvas canvas(334, 1000);
        uint32_t seed = 3;
        for (int top : cards) intake_fixtures::drawCard(canvas, 0, 334, top, seed++);
        c.draw(canvas);
        canvas.fill(0, 0, 334, 100, 20, 20, 20);
        canvas.fill(0, 900, 334, 100, 20, 20, 20);
        f.image = canvas.image();
        const auto observations = CardGeometryDetector().detect(f.image, f.record, f.placement);
        if (c.placeholderCardTop) {
            const auto found = std::find_if(observations.begin(), observations.end(), [&](const auto& o) {
                return std::llabs(o.sourceCardRect.y - *c.placeholderCardTop) <= 4;
            });
            ASSERT_NE(found, observations.end()) << "the card at " << *c.placeholderCardTop << " was dropped";
            EXPECT_TRUE(found->imageIsPlaceholder);
        }
        EXPECT_EQ(observations.size(), cards.size());
        if (c.noCardAt) {
            for (const auto& o : observations) {
                EXPECT_FALSE(o.sourceCardRect.y <= *c.noCardAt && o.sourceCardRect.y + o.sourceCardRect.height > *c.noCardAt)
                    << "a card over the end line: " << o.sourceCardRect.y;
            }
        }
    }
}

// The last sections of a primary's list are too short to bring their headings to the list's
// top: the frame shows the section above's last card, the heading, the section's cards and the
// list's end. The card above extrapolated from the first separator pair (whose spacing the
// end's band stretches) took in the heading and the card's lower part, a whole card that is
// none; the separator between them bounds the cards instead, also where the card above is cut
// by the list's top.
TEST(CardGeometryDetector, TheCardAboveAHeadingIsBoundedByTheSeparatorBetweenThem) {
    struct Case {
        const char* name;
        std::vector<int> cards, headingLabels;
        std::vector<int> whole;  // tops of the cards to be found whole
    };
    const Case cases[] = {
        {"the card above whole", {414, 666, 870}, {632}, {666, 870}},
        {"the card above cut by the list's top", {366, 618, 870}, {582, 834}, {618, 870}},
    };
    const int width = 411;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(width, 1300);
        uint32_t seed = 5;
        for (int top : c.cards) intake_fixtures::drawCard(canvas, 0, width, top, seed++);
        for (int label : c.headingLabels) canvas.fill(12, label, 57, 20, 40, 40, 40);
        canvas.fill(164, 1113, 85, 17, 120, 120, 120);  // the list's end line
        canvas.fill(0, 0, width, 410, 20, 20, 20);
        canvas.fill(0, 1170, width, 130, 20, 20, 20);
        CardFrame f;
        f.image = canvas.image();
        const TurboPixelRect list{0, 410, width, 760};
        f.record = intake_fixtures::frameRecord(f.image, list, 1, 1000, Uuid::random());
        f.placement = {f.record.id, f.record.batchID, 0, 760, std::nullopt, std::nullopt};
        const auto observations = CardGeometryDetector().detect(f.image, f.record, f.placement);
        for (const auto& o : observations) {
            const int64_t top = o.sourceCardRect.y, bottom = top + o.sourceCardRect.height;
            for (int label : c.headingLabels)
                EXPECT_FALSE(top < label + 20 && bottom > label) << "a card over the heading at " << label << ": " << top << "–" << bottom;
            EXPECT_FALSE(o.isComplete && top > c.cards[0] + 8 && top < c.cards[1] - 8) << "a whole card starting inside another: " << top;
        }
        for (int top : c.whole)
            EXPECT_TRUE(std::any_of(observations.begin(), observations.end(), [&](const auto& o) {
                return o.isComplete && std::llabs(o.sourceCardRect.y - top) <= 10;
            })) << "no whole card at " << top;
    }
}

TEST(CardGeometryDetector, SparseAndEmptyLists) {
    // One card alone: no separator pairs, a single content run.
    const auto sparse = cardFrame({394});
    int anchorScans = 0;
    CardGeometryDetector detector([&] { ++anchorScans; });
    const auto one = detector.detect(sparse.image, sparse.record, sparse.placement);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(static_cast<double>(one[0].sourceCardRect.y), 394, 8);
    EXPECT_EQ(one[0].structuralHash, standardHash);

    const auto blank = cardFrame({});
    EXPECT_TRUE(detector.detect(blank.image, blank.record, blank.placement).empty());
    EXPECT_EQ(anchorScans, 1);
}

TEST(CardGeometryDetector, RefusesMismatchedImagesAndViewports) {
    const auto f = cardFrame({110});
    using Case = CardGeometryDetectorError::Case;
    const auto errorOf = [&](const BgraImage& image, const TurboFrameRecord& record) {
        try {
            CardGeometryDetector().detect(image, record, f.placement);
        } catch (const CardGeometryDetectorError& e) {
            return e.kind();
        }
        ADD_FAILURE();
        return Case::imageConversionFailed;
    };
    EXPECT_EQ(errorOf(Canvas(335, 1000).image(), f.record), Case::incompatibleImageGeometry);
    auto narrow = f.record;
    narrow.sourceListRect.width = 0;
    EXPECT_EQ(errorOf(f.image, narrow), Case::invalidListViewport);
    auto low = f.record;
    low.sourceListRect.height = 901;
    EXPECT_EQ(errorOf(f.image, low), Case::invalidListViewport);
}

// A phone screen 540 wide: a grey rail with dark labels at the left, the list from column 129
// to the right edge, 411 wide, with cards in the standard layout.
TEST(CardGeometryDetector, TheListsColumnsAreMeasuredFromItsCardsWhereverTheRegionWasDrawn) {
    const auto screen = [](bool cards) {
        Canvas c(540, 1170);
        c.fill(0, 281, 129, 889, 244, 244, 244);
        for (int row = 0; row < 13; ++row)
            for (int glyph = 0; glyph < 4; ++glyph) c.fill(24 + glyph * 22, 300 + row * 64, 18, 20, 50, 50, 50);
        uint32_t seed = 11;
        if (cards)
            for (int top : {458, 662, 866, 1070}) intake_fixtures::drawCard(c, 129, 411, top, seed++);
        return c.image();
    };
    const TurboPixelRect content{0, 0, 540, 1170};
    struct Row {
        const char* name;
        TurboPixelRect drawn;
    };
    const Row rows[] = {
        {"exactly", {129, 410, 411, 760}},
        {"over the rail by 27 px", {102, 410, 438, 760}},
        {"27 px inside on both sides, rows cut short", {156, 480, 357, 500}},
        {"3 px over the rail and 10 px short of the edge", {126, 547, 404, 495}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto list = CardGeometryDetector::measuredListColumns(screen(true), row.drawn, content);
        ASSERT_TRUE(list);
        EXPECT_EQ(*list, (TurboPixelRect{129, row.drawn.y, 411, row.drawn.height}));
    }
    // Without cards nothing is measured; nor beyond a tenth of the content's width.
    EXPECT_FALSE(CardGeometryDetector::measuredListColumns(screen(false), {129, 410, 411, 760}, content));
    EXPECT_FALSE(CardGeometryDetector::measuredListColumns(screen(true), {190, 410, 350, 760}, content));
}
