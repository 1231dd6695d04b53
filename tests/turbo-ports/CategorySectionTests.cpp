#include <gtest/gtest.h>

#include "CategoryProcessorFixture.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

// Which of a primary's sections is the batch's: the cards kept and the section's end.

namespace zintaro {
namespace {

using namespace porttest;
using namespace categorytest;

constexpr auto S = TurboScanStatus::scanning;

// Card observations at logical heights: one frame's cards as (top, height, whole).
TurboFrameAnalysis sectionAnalysis(const TurboCollectionBatchContext& context, int frame,
                                   const std::vector<std::tuple<double, double, bool>>& cards) {
    TurboFrameAnalysis analysis;
    analysis.lease.context = context;
    analysis.lease.record = frameRecord(frame, at(0.1 * frame), 0, context.batch.id);
    // The frame shows 760 of the list from its first card's top.
    analysis.placement.originY = cards.empty() ? 0 : std::get<0>(cards.front());
    analysis.placement.height = 760;
    for (const auto& [top, height, whole] : cards) {
        TurboCardObservation o;
        o.frameID = analysis.lease.record.id;
        o.batchID = context.batch.id;
        o.logicalRect = {0, top, 300, height};
        o.isComplete = whole;
        analysis.observations.push_back(o);
    }
    return analysis;
}

std::vector<double> tops(const TurboFrameAnalysis& analysis) {
    std::vector<double> result;
    for (const auto& o : analysis.observations) result.push_back(o.logicalRect.y);
    return result;
}

TEST(TurboProductionCategoryProcessor, KeepsTheCardsOfTheBatchsOwnSectionOfThePrimarysList) {
    // Cards 200 high; a 48 high heading over each section. Frames in capture order, each with
    // the card tops kept.
    using Frame = std::vector<std::tuple<double, double, bool>>;
    struct Case {
        const char* name;
        int sectionsAbove;  // read on the entry screen
        std::vector<std::pair<Frame, std::vector<double>>> frames;
        CategoryPath batch = CategoryPath("水果", "苹果梨");
    };
    const std::vector<Case> cases = {
        {"the next heading ends the section, also on later frames that no longer show it",
         0,
         {{{{0, 200, true}, {200, 200, true}, {400, 100, false}}, {0, 200, 400}},
          {{{200, 200, true}, {400, 200, true}, {648, 120, false}}, {200, 400}},
          {{{400, 200, true}, {648, 200, true}, {848, 150, false}}, {400}},
          {{{648, 200, true}, {848, 200, true}}, {}}}},
        {"no heading yet: every card stays", 0, {{{{0, 200, true}, {200, 200, true}, {400, 200, true}}, {0, 200, 400}}}},
        {"a missed card is no heading", 0, {{{{0, 200, true}, {400, 200, true}, {600, 200, true}}, {0, 400, 600}}}},
        {"a card cut by the frame's lower edge is left to a later frame", 0,
         {{{{0, 200, true}, {200, 200, true}, {400, 200, true}, {600, 160, false}}, {0, 200, 400}},
          {{{200, 200, true}, {400, 200, true}, {600, 200, true}, {800, 160, false}}, {200, 400, 600}}}},
        {"a cut card trimmed of its blank lower rows is left to a later frame", 0,
         {{{{0, 200, true}, {200, 200, true}, {400, 200, true}, {610, 120, false}}, {0, 200, 400}}}},
        {"a cut card under the heading is the next section's", 0,
         {{{{100, 200, true}, {300, 200, true}, {548, 60, false}}, {100, 300}}}},
        {"sections above on the entry screen: from the heading under them to the next",
         1,
         {{{{0, 200, true}, {200, 200, true}, {448, 200, true}, {648, 200, true}, {896, 200, true}}, {448, 648}},
          {{{448, 200, true}, {648, 200, true}, {896, 100, false}}, {448, 648}}}},
        {"two sections above", 2,
         {{{{0, 200, true}, {248, 200, true}, {496, 200, true}, {696, 200, true}}, {496, 696}}}},
        {"a batch of the whole primary keeps every section", 0,
         {{{{0, 200, true}, {200, 200, true}, {448, 200, true}}, {0, 200, 448}}},
         CategoryPath("水果", "")},
    };
    const std::string own = "水果 > 苹果梨";
    for (const auto& c : cases) {
        CategoryFixture f;
        const auto context = batchContext(c.batch);
        // Each frame reads as the cards of the sections above the batch's, then its own.
        Reading reading{false, own, {}, {}, {}};
        for (int i = 0; i < c.sectionsAbove; ++i) reading.products.push_back("水果 > 其他" + std::to_string(i));
        reading.products.push_back(own);
        int n = 0;
        for (const auto& [cards, kept] : c.frames) {
            auto analysis = sectionAnalysis(context, ++n, cards);
            f.reader->readings[analysis.lease.record.id] = reading;
            f.processor.limitToSection(analysis);
            EXPECT_EQ(tops(analysis), kept) << c.name << ", frame " << n;
        }
        // One reading, on the first frame that showed a heading.
        const bool headingSeen = c.name != std::string("no heading yet: every card stays") &&
                                 c.name != std::string("a missed card is no heading") &&
                                 c.name != std::string("a card cut by the frame's lower edge is left to a later frame") &&
                                 c.name != std::string("a cut card trimmed of its blank lower rows is left to a later frame") &&
                                 !c.batch.secondary.empty();
        EXPECT_EQ(f.reader->screenReads, headingSeen ? 1 : 0) << c.name;
    }
}

// A section near the list's end cannot bring its heading to the list's top: the batch's frames
// show the section above's last card cut at the top, then the batch's heading. That cut card
// is read as no product, so the products read count no section above; the heading's place does.
TEST(TurboProductionCategoryProcessor, TheBatchsHeadingReadInTheListTellsWhichSectionsLieAbove) {
    using Frame = std::vector<std::tuple<double, double, bool>>;
    struct Case {
        const char* name;
        Frame cards;
        double heading;  // logical height of the batch's heading's centre
        std::vector<double> kept;
    };
    const std::vector<Case> cases = {
        {"under a card cut at the list's top", {{0, 161, false}, {204, 212, true}, {456, 224, true}}, 186, {204}},
        {"at the list's top", {{48, 200, true}, {248, 200, true}, {496, 200, true}}, 20, {48, 248}},
    };
    const std::string own = "冰饮 > 酸梅汤";
    for (const auto& c : cases) {
        CategoryFixture f;
        const auto context = batchContext(CategoryPath("冰饮", "酸梅汤"));
        auto analysis = sectionAnalysis(context, 1, c.cards);
        // A frame 800 rows high whose list spans rows 40 to 800, one logical height a row.
        analysis.lease.record.height = 800;
        analysis.lease.record.sourceListRect = {0, 40, 40, 760};
        const double row = 40 + (c.heading - analysis.placement.originY);
        f.reader->readings[analysis.lease.record.id] =
            Reading{false, own, {}, {}, {own, "冰饮 > 冰块"}, {{own, row / 800}, {"冰饮 > 冰块", (row + 250) / 800}}};
        f.processor.limitToSection(analysis);
        EXPECT_EQ(tops(analysis), c.kept) << c.name;
    }
}

// The same frames of a section near the list's end, told by the bands of their heading gaps:
// the whole screen is read only when a gap does not read as one heading before the batch's
// own, or the batch's is not among them.
TEST(TurboProductionCategoryProcessor, TheBatchsHeadingReadInAHeadingGapsBandSparesTheWholeScreen) {
    using Answers = std::deque<std::optional<std::string>>;
    // Cards 200 high under a cut one at the list's top, headings 48 high between them.
    const std::vector<std::tuple<double, double, bool>> cutAtTop = {
        {0, 152, false}, {200, 200, true}, {448, 200, true}, {696, 64, false}};
    struct Case {
        const char* name;
        Answers bands;
        std::vector<double> kept;
        int bandReads, screenReads;
        std::vector<std::tuple<double, double, bool>> frame = {};  // none: cut at the list's top
    };
    const std::vector<Case> cases = {
        {"the batch's heading in the first gap", {"酸梅汤", "冰块"}, {200}, 1, 0},
        {"the batch's heading over the top card", {"酸梅汤"}, {48}, 1, 0, {{48, 200, true}, {296, 200, true}, {544, 200, true}}},
        {"the batch's heading in the second gap", {"绿豆汤", "酸梅汤"}, {448}, 2, 0},
        {"a gap read as no heading", {std::nullopt, "酸梅汤"}, {448}, 1, 1},
        {"the batch's heading not among the gaps", {"绿豆汤", "冰块"}, {448}, 2, 1},
    };
    const std::string own = "冰饮 > 酸梅汤";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryFixture f;
        auto band = std::make_shared<ScriptedBand>(f.reader);
        TurboProductionCategoryProcessor processor{f.persistence, f.frames, f.reader, f.reader, f.reader,
                                                   {0, 0.1, 0.25, 0.5}, nullptr, band};
        const auto context = batchContext(CategoryPath("冰饮", "酸梅汤"));
        const auto& cards = c.frame.empty() ? cutAtTop : c.frame;
        auto analysis = sectionAnalysis(context, 1, cards);
        analysis.placement.originY = 0;  // the list's top, over the first card
        // A frame 800 rows high whose list spans rows 40 to 800, one logical height a row.
        analysis.lease.record.height = 800;
        analysis.lease.record.sourceListRect = {0, 40, 40, 760};
        band->headings[analysis.lease.record.id] = c.bands;
        // The whole screen, when read, shows the batch's heading in the second gap.
        f.reader->readings[analysis.lease.record.id] = Reading{
            false, own, {}, {}, {"冰饮 > 绿豆汤", own}, {{"冰饮 > 绿豆汤", 216.0 / 800}, {own, 464.0 / 800}}};
        processor.limitToSection(analysis);
        EXPECT_EQ(tops(analysis), c.kept);
        EXPECT_EQ(band->headingBands.size(), static_cast<size_t>(c.bandReads));
        EXPECT_EQ(f.reader->screenReads, c.screenReads);
        // The first band is over the top card or the first gap's, across the list.
        ASSERT_FALSE(band->headingBands.empty());
        EXPECT_EQ(band->headingBands[0], c.frame.empty() ? (NormalizedRect{0, 192.0 / 800, 1, 48.0 / 800})
                                                            : (NormalizedRect{0, 40.0 / 800, 1, 48.0 / 800}));
    }
}

// A section without products shows its heading right over the next one's: nothing under
// them is the batch's, also on the frames after, which no longer show its heading.
TEST(TurboProductionCategoryProcessor, AnEmptySectionKeepsNoCard) {
    using Frame = std::vector<std::tuple<double, double, bool>>;
    struct Case {
        const char* name;
        std::vector<std::string> products;
        double nextHeading;  // logical height of the next heading's centre; the batch's at 24
        std::vector<std::vector<double>> kept;
    };
    const std::string own = "酒水 > 啤酒", next = "酒水 > 白酒";
    // Two headings over the first card, then a heading between the first two cards.
    const Frame first{{96, 200, true}, {320, 200, true}, {520, 200, true}, {720, 40, false}};
    const Frame later{{200, 96, false}, {320, 200, true}, {520, 200, true}, {720, 40, false}};
    const std::vector<Case> cases = {
        {"the next heading right under the batch's", {next, "酒水 > 红酒"}, 72, {{}, {}}},
        {"a card between them that reads as nothing", {next}, 308, {{96}, {200}}},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        const auto context = batchContext(CategoryPath("酒水", "啤酒"));
        int n = 0;
        for (const Frame& cards : {first, later}) {
            auto analysis = sectionAnalysis(context, ++n, cards);
            // The frame shows the list from its top: 800 rows, the list from row 40, one logical
            // height a row.
            analysis.placement.originY = n == 1 ? 0 : 200;
            analysis.lease.record.height = 800;
            analysis.lease.record.sourceListRect = {0, 40, 40, 760};
            const double origin = analysis.placement.originY;
            const auto row = [&](double logical) { return (40 + logical - origin) / 800; };
            f.reader->readings[analysis.lease.record.id] =
                Reading{false, own, {}, {}, c.products, {{own, row(24)}, {next, row(c.nextHeading)}}};
            f.processor.limitToSection(analysis);
            EXPECT_EQ(tops(analysis), c.kept[static_cast<size_t>(n - 1)]) << c.name << ", frame " << n;
        }
    }
}

TEST(TurboProductionCategoryProcessor, KeepsEveryCardWhileItIsUnknownWhichHeadingIsTheBatchs) {
    const std::vector<std::tuple<double, double, bool>> cards{{0, 200, true}, {248, 200, true}, {448, 200, true}};
    const std::vector<double> all{0, 248, 448}, aboveTheHeading{0};
    // Screens without a card of the batch's own. While the batch's chip is highlighted (its
    // section at the list's top), three of them make the list start with the batch's section;
    // an unreadable screen tells nothing. With another section highlighted the batch's cards
    // may lie under the heading: nothing is dropped, and reading stops after six screens.
    const Reading ownOnTop{false, std::string("水果 > 苹果梨"), {}, {}, {"水果 > 浆果"}};
    const Reading otherOnTop{false, std::string("水果 > 浆果"), {}, {}, {"水果 > 浆果"}};
    struct Case {
        const char* name;
        std::vector<std::optional<Reading>> frames;  // none: the screen cannot be read
        std::vector<std::vector<double>> kept;
        int screenReads;
    };
    const std::vector<Case> cases = {
        {"the batch's chip highlighted",
         {ownOnTop, std::nullopt, ownOnTop, ownOnTop, ownOnTop},
         {all, all, all, aboveTheHeading, aboveTheHeading},
         4},
        {"another section's chip highlighted",
         {otherOnTop, otherOnTop, otherOnTop, otherOnTop, otherOnTop, otherOnTop, otherOnTop, otherOnTop},
         {all, all, all, all, all, all, all, all},
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryFixture f;
        const auto context = batchContext();
        for (size_t n = 0; n < c.frames.size(); ++n) {
            auto analysis = sectionAnalysis(context, static_cast<int>(n + 1), cards);
            if (c.frames[n]) f.reader->readings[analysis.lease.record.id] = *c.frames[n];
            f.processor.limitToSection(analysis);
            EXPECT_EQ(tops(analysis), c.kept[n]) << "frame " << n + 1;
        }
        EXPECT_EQ(f.reader->screenReads, c.screenReads);
    }
}

TEST(TurboProductionCategoryProcessor, AFrameWhoseReadingTheRecogniserDoesNotAnswerIsAnalysedAgain) {
    // The batch's two cards, then the next section's heading and its card.
    const std::vector<std::tuple<double, double, bool>> cards{{0, 200, true}, {200, 200, true}, {448, 200, true}};
    const std::string own = "水果 > 苹果梨";
    const Reading reads{false, own, {}, {}, {own, own, "水果 > 葡萄"}};
    struct Case {
        const char* name;
        std::vector<bool> answered;  // per frame, each the same screen
        std::vector<std::optional<std::vector<double>>> kept;  // none: the analysis fails
    };
    const std::vector<Case> cases = {
        {"answered", {true, true}, {std::vector<double>{0, 200}, std::vector<double>{0, 200}}},
        {"not answered, then answered", {false, true}, {std::nullopt, std::vector<double>{0, 200}}},
        {"not answered twice", {false, false, true},
         {std::nullopt, std::nullopt, std::vector<double>{0, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryFixture f;
        const auto context = batchContext();
        for (size_t n = 0; n < c.answered.size(); ++n) {
            auto analysis = sectionAnalysis(context, static_cast<int>(n + 1), cards);
            f.reader->readings[analysis.lease.record.id] = reads;
            if (!c.answered[n]) f.reader->unanswered.insert(analysis.lease.record.id);
            if (!c.kept[n]) {
                EXPECT_THROW(f.processor.limitToSection(analysis), OCRServiceError) << "frame " << n + 1;
                continue;
            }
            f.processor.limitToSection(analysis);
            EXPECT_EQ(tops(analysis), *c.kept[n]) << "frame " << n + 1;
        }
    }
}

// A frame whose screen cannot be read keeps every card, the next section's too; once a later
// frame tells which heading is the batch's, the section's end is known, and the confirmed end
// drops what lies past it.
TEST(TurboProductionCategoryProcessor, TheSectionsEndIsKnownOnceALaterFrameTellsWhichHeadingIsTheBatchs) {
    const std::vector<std::tuple<double, double, bool>> cards{{0, 200, true}, {248, 200, true}, {448, 200, true}};
    const std::string own = "水果 > 苹果梨", next = "水果 > 浆果", before = "水果 > 柑橘";
    struct Case {
        const char* name;
        std::vector<std::optional<Reading>> frames;  // none: the screen cannot be read
        std::vector<std::vector<double>> kept;
        std::optional<double> sectionEnd;
        CategoryPath batch = CategoryPath("水果", "苹果梨");
    };
    const std::vector<Case> cases = {
        {"own cards above the next section's",
         {std::nullopt, Reading{false, own, {}, {}, {own, next, next}}},
         {{0, 248, 448}, {0}},
         224.0},
        {"never read", {std::nullopt, std::nullopt}, {{0, 248, 448}, {0, 248, 448}}, std::nullopt},
        {"the last section, under the one above", {std::nullopt, Reading{false, own, {}, {}, {before, own, own}}},
         {{0, 248, 448}, {248, 448}},
         std::nullopt},
        {"a batch of the whole primary", {std::nullopt, std::nullopt}, {{0, 248, 448}, {0, 248, 448}}, std::nullopt,
         CategoryPath("水果", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryFixture f;
        const auto context = batchContext(c.batch);
        for (size_t n = 0; n < c.frames.size(); ++n) {
            auto analysis = sectionAnalysis(context, static_cast<int>(n + 1), cards);
            if (c.frames[n]) f.reader->readings[analysis.lease.record.id] = *c.frames[n];
            f.processor.limitToSection(analysis);
            EXPECT_EQ(tops(analysis), c.kept[n]) << "frame " << n + 1;
        }
        EXPECT_EQ(f.processor.sectionEnd(context.batch.id), c.sectionEnd);
    }
}

TEST(TurboProductionCategoryProcessor, TheSectionsAboveAreLearntFromTheListEndChecksReadingOfTheFrame) {
    CategoryFixture f;
    const auto context = batchContext();
    const std::string own = "水果 > 苹果梨";
    auto analysis = sectionAnalysis(context, 1, {{0, 200, true}, {248, 200, true}, {448, 200, true}});
    // Read by the list-end check first: a section above the batch's cards.
    f.reader->readings[analysis.lease.record.id] = Reading{false, own, {}, {}, {"水果 > 浆果", own}};
    EXPECT_EQ(f.processor.scanStatus(context, analysis.lease.record), S);
    ASSERT_EQ(f.reader->screenReads, 1);
    f.processor.limitToSection(analysis);
    EXPECT_EQ(tops(analysis), (std::vector<double>{248, 448}));
    EXPECT_EQ(f.reader->screenReads, 1);
}
}  // namespace
}  // namespace zintaro
