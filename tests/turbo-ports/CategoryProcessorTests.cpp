#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "CategoryProcessorFixture.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/ports/TurboProductionCategoryProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;
using namespace categorytest;
using Reading = FakeScreenReader::Reading;

const Reading kBottom{true, std::string("水果 > 苹果梨"), {}, {}};

std::vector<TurboScanStatus> statuses(CategoryFixture& f, const std::vector<TurboFrameRecord>& records,
                                      const TurboCollectionBatchContext& context = batchContext()) {
    std::vector<TurboScanStatus> result;
    for (const auto& r : records) result.push_back(f.processor.scanStatus(context, r));
    return result;
}

constexpr auto S = TurboScanStatus::scanning;
constexpr auto B = TurboScanStatus::bottomConfirmed;

TEST(TurboProductionCategoryProcessor, ConfirmsTheBottomOnThreeSameScreenFramesAtLeastFiftyMillisecondsApart) {
    struct Case {
        const char* name;
        std::vector<std::tuple<double, uint64_t, Reading, bool>> frames;  // time, hash, reading, loading
        std::vector<TurboScanStatus> expected;
    };
    const Reading noMarker{false, std::string("水果 > 苹果梨"), {}, {}};
    const Reading otherHeader{true, std::string("蔬菜"), {}, {}};
    const Reading noHeader{true, std::nullopt, {}, {}};
    const std::vector<Case> cases = {
        {"three, then a fourth starts again",
         {{0, 1, kBottom, false}, {0.1, 1, kBottom, false}, {0.2, 1, kBottom, false}, {0.3, 1, kBottom, false}},
         {S, S, B, S}},
        {"too close restarts from the second",
         {{0, 1, kBottom, false}, {0.03, 1, kBottom, false}, {0.1, 1, kBottom, false}, {0.15, 1, kBottom, false}},
         {S, S, S, B}},
        {"three differing bits count, four restart",
         {{0, 0, kBottom, false}, {0.1, 0b111, kBottom, false}, {0.2, 0b111 | (0b1111ull << 8), kBottom, false},
          {0.3, 0b111 | (0b1111ull << 8), kBottom, false}, {0.4, 0b111 | (0b1111ull << 8), kBottom, false}},
         {S, S, S, S, B}},
        {"a frame too soon after the second neither counts nor restarts",
         {{0, 1, kBottom, false}, {0.1, 1, kBottom, false}, {0.12, 1, kBottom, false}, {0.2, 1, kBottom, false}},
         {S, S, S, B}},
        {"drift compares with the latest frame",
         {{0, 0, kBottom, false}, {0.1, 0b111, kBottom, false}, {0.2, 0b111111, kBottom, false}},
         {S, S, B}},
        {"no marker resets", {{0, 1, kBottom, false}, {0.1, 2, noMarker, false}, {0.2, 1, kBottom, false}, {0.3, 1, kBottom, false}},
         {S, S, S, S}},
        {"loading resets", {{0, 1, kBottom, false}, {0.1, 2, kBottom, true}, {0.2, 1, kBottom, false}}, {S, S, S}},
        {"another header resets", {{0, 1, kBottom, false}, {0.1, 2, otherHeader, false}, {0.2, 1, kBottom, false}}, {S, S, S}},
        {"no header resets", {{0, 1, kBottom, false}, {0.1, 2, noHeader, false}, {0.2, 1, kBottom, false}}, {S, S, S}},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        std::vector<TurboFrameRecord> records;
        int n = 0;
        for (const auto& [time, hash, reading, loading] : c.frames) records.push_back(f.frame(++n, time, hash, reading, loading));
        EXPECT_EQ(statuses(f, records), c.expected) << c.name;
    }
}

TEST(TurboProductionCategoryProcessor, EndsASectionOnThreeFramesShowingTheNextSectionAfterTheBatchsCards) {
    // A primary's secondaries are sections of one list; only the last one ends with the marker.
    const std::string own = "水果 > 苹果梨", next = "水果 > 柑橘", before = "水果 > 浆果";
    const Reading nextShown{false, own, {}, {}, {own, own, next}};
    const Reading underNextHeader{false, next, {}, {}, {own, next, next}};
    const Reading ownOnly{false, own, {}, {}, {own, own}};
    const Reading previousAbove{false, own, {}, {}, {before, own, own}};
    const Reading otherPrimary{false, own, {}, {}, {own, "蔬菜 > 叶菜"}};
    const Reading otherPrimaryHeader{false, std::string("蔬菜 > 叶菜"), {}, {}, {own, next}};
    const Reading noHeader{false, std::nullopt, {}, {}, {own, next}};
    struct Case {
        const char* name;
        std::vector<std::tuple<double, Reading, bool>> frames;  // time, reading, loading; a new screen each
        std::vector<TurboScanStatus> expected;
        CategoryPath batch = CategoryPath("水果", "苹果梨");
    };
    const std::vector<Case> cases = {
        {"the list moves on: three different screens", {{0, nextShown, false}, {0.1, underNextHeader, false}, {0.2, nextShown, false}},
         {S, S, B}},
        {"the batch's cards alone", {{0, ownOnly, false}, {0.1, ownOnly, false}, {0.2, ownOnly, false}}, {S, S, S}},
        {"a section above the batch's cards", {{0, previousAbove, false}, {0.1, previousAbove, false}, {0.2, previousAbove, false}},
         {S, S, S}},
        {"another primary's cards", {{0, otherPrimary, false}, {0.1, otherPrimary, false}, {0.2, otherPrimary, false}}, {S, S, S}},
        {"under another primary's header",
         {{0, otherPrimaryHeader, false}, {0.1, otherPrimaryHeader, false}, {0.2, otherPrimaryHeader, false}}, {S, S, S}},
        {"without a header", {{0, noHeader, false}, {0.1, noHeader, false}, {0.2, noHeader, false}}, {S, S, S}},
        {"a screen between that does not show it resets",
         {{0, nextShown, false}, {0.1, ownOnly, false}, {0.2, nextShown, false}, {0.3, nextShown, false}, {0.4, nextShown, false}},
         {S, S, S, S, B}},
        {"loading resets", {{0, nextShown, false}, {0.1, nextShown, true}, {0.2, nextShown, false}, {0.3, nextShown, false}},
         {S, S, S, S}},
        {"too close restarts", {{0, nextShown, false}, {0.03, nextShown, false}, {0.1, nextShown, false}, {0.15, nextShown, false}},
         {S, S, S, B}},
        {"a frame too soon after the second neither counts nor restarts",
         {{0, nextShown, false}, {0.1, nextShown, false}, {0.12, nextShown, false}, {0.2, nextShown, false}},
         {S, S, S, B}},
        {"a batch of the whole primary owns every section",
         {{0, nextShown, false}, {0.1, nextShown, false}, {0.2, nextShown, false}}, {S, S, S}, CategoryPath("水果", "")},
        {"the marker after the section's start counts afresh",
         {{0, nextShown, false}, {0.1, nextShown, false}, {0.2, kBottom, false}, {0.3, kBottom, false}}, {S, S, S, S}},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        std::vector<TurboFrameRecord> records;
        int n = 0;
        for (const auto& [time, reading, loading] : c.frames) {
            ++n;
            records.push_back(f.frame(n, time, 0xF0F0F0F0ull * static_cast<uint64_t>(n), reading, loading));
        }
        EXPECT_EQ(statuses(f, records, batchContext(c.batch)), c.expected) << c.name;
    }
}

TEST(TurboProductionCategoryProcessor, MatchesTheHeaderByIdentityWithAnAllLikeSecondaryMeaningNone) {
    struct Case {
        CategoryPath batch;
        std::string header;
        bool matches;
    };
    const std::vector<Case> cases = {
        {{"水果", ""}, "水果 > 全部", true},
        {{"Fresh Fruit", "Apples"}, " 🍎fresh fruit >  APPLES ", true},
        {{"乳品", ""}, "乳品", true},
        {{"水果", "苹果梨"}, "水果", false},
        {{"水果", ""}, "水果 > 苹果梨", false},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        const Reading reading{true, c.header, {}, {}};
        const auto records = std::vector{f.frame(1, 0, 5, reading), f.frame(2, 0.1, 5, reading), f.frame(3, 0.2, 5, reading)};
        EXPECT_EQ(statuses(f, records, batchContext(c.batch)).back(), c.matches ? B : S) << c.header;
    }
}

TEST(TurboProductionCategoryProcessor, CountsAScreenSkippedAsIdenticalAtTheBottomWithoutReadingItAgain) {
    CategoryFixture f;
    const auto first = f.frame(1, 0, 0xABCD, kBottom);
    // Frames the admission gate skips as the same screen are never stored: they cannot be
    // loaded, yet they are the stationary evidence of the list end.
    auto skipped1 = frameRecord(2, at(0.1), 0xABCD);
    auto skipped2 = frameRecord(3, at(0.2), 0xABCD);
    f.frames->missing = {skipped1.id, skipped2.id};
    EXPECT_EQ(statuses(f, {first, skipped1, skipped2}), (std::vector{S, S, B}));
    EXPECT_EQ(f.reader->screenReads, 1);

    // A same-hash frame that is a loading candidate is not counted that way.
    CategoryFixture g;
    auto loading = frameRecord(2, at(0.1), 0xABCD);
    loading.isLoadingCandidate = true;
    g.reader->readings[loading.id] = kBottom;
    EXPECT_EQ(statuses(g, {g.frame(1, 0, 0xABCD, kBottom), loading}), (std::vector{S, S}));

    // A skipped frame of a screen read without the list's end answers scanning without a
    // reading (it has no file to read), and a new screen is read again.
    CategoryFixture h;
    const Reading open{false, std::string("水果 > 苹果梨"), {}, {}};
    auto skipped = frameRecord(2, at(0.1), 0x1234);
    h.frames->missing = {skipped.id};
    EXPECT_EQ(statuses(h, {h.frame(1, 0, 0x1234, open), skipped, h.frame(3, 0.2, 0x9999, kBottom)}), (std::vector{S, S, S}));
    EXPECT_EQ(h.reader->screenReads, 2);
}

TEST(TurboProductionCategoryProcessor, JudgesASkippedScreenByTheLatestReadingWhenTheCandidateLeftItOut) {
    // A stored frame too soon after the last one counted is read but leaves the candidate on
    // the earlier screen; frames the gate skips as its screen have no file and must still count.
    const std::string own = "水果 > 苹果梨", next = "水果 > 柑橘";
    const Reading nextShown{false, own, {}, {}, {own, own, next}};
    struct Case {
        const char* name;
        Reading reading;
        uint64_t firstHash, secondHash;
    };
    const std::vector<Case> cases = {
        {"the list's end, the hash drifting by a bit", kBottom, 0xABCD, 0xABCF},
        {"the next section's start on a moving list", nextShown, 0x1111, 0x2222},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        const auto first = f.frame(1, 0, c.firstHash, c.reading);
        const auto tooSoon = f.frame(2, 0.02, c.secondHash, c.reading);
        auto skipped1 = frameRecord(3, at(0.1), c.secondHash), skipped2 = frameRecord(4, at(0.2), c.secondHash);
        f.frames->missing = {skipped1.id, skipped2.id};
        EXPECT_EQ(statuses(f, {first, tooSoon, skipped1, skipped2}), (std::vector{S, S, S, B})) << c.name;
        EXPECT_EQ(f.reader->screenReads, 2) << c.name;
        EXPECT_EQ(f.frames->loads.size(), 2u) << c.name;
    }

    // A reading under one category says nothing of the screen under another: it is read again.
    CategoryFixture g;
    EXPECT_EQ(statuses(g, {g.frame(1, 0, 0xABCD, kBottom), g.frame(2, 0.1, 0xABCD, kBottom), g.frame(3, 0.2, 0xABCD, kBottom)}),
              (std::vector{S, S, B}));
    const auto other = batchContext(CategoryPath("饮料", ""));
    EXPECT_EQ(statuses(g, {g.frame(4, 0.3, 0xABCD, kBottom), g.frame(5, 0.4, 0xABCD, kBottom), g.frame(6, 0.5, 0xABCD, kBottom)},
                       other),
              (std::vector{S, S, S}));
    EXPECT_EQ(g.reader->screenReads, 2);  // the first, then the first under the other header
}

TEST(TurboProductionCategoryProcessor, AFrameMayShowTheListsEndOrAHeadingUnlessItsCardsFillTheList) {
    // A list 700 high, cards 200 high: a heading needs 24.
    struct Case {
        const char* name;
        std::vector<std::tuple<double, double, bool>> cards;
        bool may;
    };
    const std::vector<Case> cases = {
        {"the last card cut by the lower edge", {{0, 200, true}, {200, 200, true}, {400, 200, true}, {600, 100, false}}, false},
        {"the cut card trimmed of its blank rows", {{0, 200, true}, {200, 200, true}, {400, 200, true}, {600, 60, false}}, false},
        {"a whole card ending at the lower edge", {{0, 100, false}, {100, 200, true}, {300, 200, true}, {500, 200, true}}, false},
        {"room under the last whole card", {{0, 200, true}, {200, 200, true}, {400, 200, true}}, true},
        {"a thin band under the last whole card", {{0, 100, false}, {100, 200, true}, {300, 200, true}, {482, 200, true}}, false},
        {"a tall last card leaves a thin band", {{60, 200, true}, {260, 200, true}, {460, 225, true}}, false},
        {"a trimmed cut card leaves a thin band", {{0, 90, false}, {90, 200, true}, {290, 200, true}, {490, 150, false}}, false},
        {"a trimmed cut card leaves room", {{40, 200, true}, {240, 200, true}, {440, 150, false}}, true},
        {"a heading's room under the last whole card", {{60, 200, true}, {260, 200, true}, {460, 200, true}}, true},
        {"the list's end at rest, the marker under the last card", {{0, 30, false}, {30, 200, true}, {230, 200, true}, {430, 200, true}}, true},
        {"a heading between two cards", {{0, 200, true}, {248, 200, true}, {448, 200, true}, {648, 52, false}}, true},
        {"one heading over the top card", {{48, 200, true}, {248, 200, true}, {448, 200, true}, {648, 52, false}}, false},
        {"two headings over the top card: an empty section's and the next one's",
         {{96, 200, true}, {296, 200, true}, {496, 200, true}}, true},
        {"a missed card leaves a gap", {{0, 200, true}, {400, 200, true}, {600, 100, false}}, true},
        {"no whole card to measure by", {{0, 150, false}, {150, 200, false}, {350, 200, false}, {550, 150, false}}, true},
        {"no card", {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TurboProductionCategoryProcessor::mayShowEndOrHeading(cardsAt(c.cards), 700), c.may) << c.name;
}

// Finds the scripted cards on every frame.
class ScriptedCards final : public TurboCardDetecting {
public:
    std::vector<TurboCardObservation> detect(const BgraImage&, const TurboFrameRecord& frame,
                                             const TurboFramePlacement&) override {
        ++detections;
        const auto found = cards.find(frame.id);
        if (found == cards.end()) throw std::runtime_error("no geometry");
        return found->second;
    }
    std::map<Uuid, std::vector<TurboCardObservation>> cards;
    int detections = 0;
};

TEST(TurboProductionCategoryProcessor, AFrameWhoseCardsFillTheListIsJudgedWithoutReadingIt) {
    auto detector = std::make_shared<ScriptedCards>();
    CategoryFixture f;
    TurboProductionCategoryProcessor processor{f.persistence, f.frames, f.reader, f.reader, f.reader, {0, 0.1, 0.25, 0.5},
                                               detector};
    const auto full = cardsAt({{0, 20, true}, {20, 20, true}, {40, 20, false}});  // the list is 60 high
    const auto room = cardsAt({{0, 20, true}, {20, 20, true}});
    // Even a frame the reader would take for the list's end: its cards leave the marker no room.
    const auto filled = f.frame(1, 0, 1, kBottom);
    detector->cards[filled.id] = full;
    const auto end1 = f.frame(2, 0.1, 2, kBottom), end2 = f.frame(3, 0.2, 2, kBottom), end3 = f.frame(4, 0.3, 2, kBottom);
    for (const auto& r : {end1, end2, end3}) detector->cards[r.id] = room;
    const auto unknown = f.frame(5, 0.4, 3, kBottom);  // no geometry found: read
    // The same screen as the frame judged by its cards comes again, never stored.
    auto skipped = frameRecord(6, at(0.05), 1);
    f.frames->missing = {skipped.id};
    std::vector<TurboScanStatus> got;
    for (const auto& r : {filled, skipped, end1, end2, end3, unknown}) got.push_back(processor.scanStatus(batchContext(), r));
    EXPECT_EQ(got, (std::vector{S, S, S, S, B, S}));
    EXPECT_EQ(f.reader->screenReads, 2);  // end1 (end2 and end3 show its screen again) and unknown
    EXPECT_EQ(detector->detections, 3);   // filled, end1, unknown
}

TEST(TurboProductionCategoryProcessor, AFrameThatCanShowOnlyTheListsEndIsReadOnceTheListStandsStillItsBandFirst) {
    // The list is 60 high, its cards 20.
    const auto room = cardsAt({{0, 20, true}, {20, 20, true}});                    // a band from 40 down
    const auto heading = cardsAt({{0, 20, true}, {26, 20, true}, {46, 14, false}});  // a heading, no band
    const Reading open{false, std::string("水果 > 苹果梨"), {}, {}};
    const std::string own = "水果 > 苹果梨", next = "水果 > 柑橘";
    const Reading nextShown{false, own, {}, {}, {own, next}};
    // Two headings' room over the top card (the list's rows 20 to 80 of 80); the second card's
    // centre lies at 0.75 of the frame.
    const auto stacked = cardsAt({{10, 20, true}, {30, 20, true}, {50, 10, false}});
    const Reading emptySection{false, own, {}, {}, {next, next}, {{own, 23.0 / 80}, {next, 28.0 / 80}}};
    const Reading unreadCardBetween{false, own, {}, {}, {next}, {{own, 23.0 / 80}, {next, 68.0 / 80}}};
    const Reading ownEnd{true, own, std::string("水果"), std::string("苹果梨")};
    const Reading otherChipEnd{true, own, std::string("水果"), std::string("柑橘")};
    constexpr uint64_t H1 = 0x0F0F0F0F0F0F0F0Full, H2 = 0xF0F0F0F0F0F0F0F0ull, H3 = 0x00FF00FF00FF00FFull;
    struct Frame {
        uint64_t hash;
        std::vector<TurboCardObservation> cards;
        Reading reading;
    };
    struct Case {
        const char* name;
        CategoryPath batch;
        std::vector<Frame> frames;  // 0.1 s apart
        std::vector<TurboScanStatus> expected;
        int bandReads, screenReads;
        bool bandFails = false;
    };
    const CategoryPath section("水果", "苹果梨"), primary("水果", "");
    const std::vector<Case> cases = {
        {"the list's end, read once two frames in a row show its screen again", section,
         {{H1, room, kBottom}, {H1, room, kBottom}, {H1, room, kBottom}, {H1, room, kBottom}, {H1, room, kBottom}},
         {S, S, S, S, B}, 1, 1},
        // The end proof's category readings, begun at the marker, tell the list is the batch's.
        {"the list's end whose categories are the batch's, without the whole screen", section,
         {{H1, room, ownEnd}, {H1, room, ownEnd}, {H1, room, ownEnd}, {H1, room, ownEnd}, {H1, room, ownEnd}},
         {S, S, S, S, B}, 1, 0},
        {"the list's end under another chip's highlight, read whole", section,
         {{H1, room, otherChipEnd}, {H1, room, otherChipEnd}, {H1, room, otherChipEnd}, {H1, room, otherChipEnd},
          {H1, room, otherChipEnd}},
         {S, S, S, S, B}, 1, 1},
        {"a moving list's band is not read", section, {{H1, room, kBottom}, {H2, room, kBottom}, {H3, room, kBottom}},
         {S, S, S}, 0, 0},
        {"one frame still showing the screen before a step is no rest", section,
         {{H1, room, kBottom}, {H1, room, kBottom}, {H2, room, kBottom}, {H2, room, kBottom}, {H3, room, kBottom}},
         {S, S, S, S, S}, 0, 0},
        {"a band at rest without the marker spares the screen", primary,
         {{H1, room, open}, {H1, room, open}, {H1, room, open}, {H1, room, open}}, {S, S, S, S}, 1, 0},
        {"a band that cannot be read leaves it to the screen", primary,
         {{H1, room, kBottom}, {H1, room, kBottom}, {H1, room, kBottom}}, {S, S, S}, 1, 1, true},
        {"a heading between a section's cards is read while the list moves", section,
         {{H1, heading, nextShown}, {H2, heading, nextShown}, {H3, heading, nextShown}}, {S, S, B}, 0, 3},
        {"a whole primary's batch has no next section to find there", primary,
         {{H1, heading, open}, {H2, heading, open}, {H2, heading, open}}, {S, S, S}, 0, 0},
        {"an empty section: its heading right over the next one's, both above the top card", section,
         {{H1, stacked, emptySection}, {H1, stacked, emptySection}, {H1, stacked, emptySection}}, {S, S, B}, 0, 1},
        {"a card between the two headings that reads as nothing is still the section's", section,
         {{H1, stacked, unreadCardBetween}, {H1, stacked, unreadCardBetween}, {H1, stacked, unreadCardBetween}},
         {S, S, S}, 0, 1},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        auto detector = std::make_shared<ScriptedCards>();
        auto band = std::make_shared<ScriptedBand>(f.reader);
        band->fails = c.bandFails;
        TurboProductionCategoryProcessor processor{f.persistence, f.frames, f.reader, f.reader, f.reader,
                                                   {0, 0.1, 0.25, 0.5}, detector, band};
        std::vector<TurboScanStatus> got;
        int n = 0;
        for (const auto& frame : c.frames) {
            const auto record = f.frame(++n, 0.1 * n, frame.hash, frame.reading);
            detector->cards[record.id] = frame.cards;
            got.push_back(processor.scanStatus(batchContext(c.batch), record));
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(static_cast<int>(band->bands.size()), c.bandReads) << c.name;
        EXPECT_EQ(f.reader->screenReads, c.screenReads) << c.name;
        // The band runs under the last card to the list's lower edge (the list from 20 to 80 of 80).
        for (const auto& b : band->bands) EXPECT_EQ(b, (NormalizedRect{0, 0.75, 1, 0.25})) << c.name;
    }
}

// Reading a whole screen takes far longer than reading one line of it. Once the batch's own
// heading was read over its first frame's top card (the chip's selection brought it there),
// a heading between two cards of a later frame starts a later section: read alone, its band
// tells the section's end. Anything else is left to the whole screen.
TEST(TurboProductionCategoryProcessor, ASectionsEndIsToldByTheNextHeadingsBandOnceItsOwnHeadingWasReadOnTop) {
    // The list is 60 high (rows 20 to 80 of 80), its cards 20.
    const auto ownOnTop = cardsAt({{6, 20, true}, {26, 20, true}, {46, 14, false}});  // a heading's room over the top card
    const auto heading = cardsAt({{0, 20, true}, {26, 20, true}, {46, 14, false}});   // a heading between two cards
    const std::string own = "水果 > 苹果梨", next = "水果 > 柑橘";
    const Reading ownOnly{false, own, {}, {}, {own, own}};
    const Reading nextShown{false, own, {}, {}, {own, next}};
    constexpr uint64_t H1 = 0x0F0F0F0F0F0F0F0Full, H2 = 0xF0F0F0F0F0F0F0F0ull;
    using Answer = std::optional<std::string>;
    struct Case {
        const char* name;
        Answer overTopCard, betweenCards;
        int screenReads;
    };
    const std::vector<Case> cases = {
        {"the next section's heading, read in its band", "苹果梨", "柑橘", 0},
        {"another section's heading over the top card: the screen tells", "浆果", "柑橘", 1},
        {"nothing read over the top card", std::nullopt, "柑橘", 1},
        {"the batch's own name between the cards", "苹果梨", "苹果梨", 1},
        {"no heading between the cards", "苹果梨", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryFixture f;
        auto detector = std::make_shared<ScriptedCards>();
        auto band = std::make_shared<ScriptedBand>(f.reader);
        TurboProductionCategoryProcessor processor{f.persistence, f.frames, f.reader, f.reader, f.reader,
                                                   {0, 0.1, 0.25, 0.5}, detector, band};
        const auto first = f.frame(1, 0.1, H1, ownOnly);
        detector->cards[first.id] = ownOnTop;
        band->headings[first.id] = {c.overTopCard};
        std::vector<TurboScanStatus> got{processor.scanStatus(batchContext(CategoryPath("水果", "苹果梨")), first)};
        for (int n = 2; n <= 4; ++n) {
            const auto record = f.frame(n, 0.1 * n, H2, nextShown);
            detector->cards[record.id] = heading;
            if (n == 2) band->headings[record.id] = {c.betweenCards};
            got.push_back(processor.scanStatus(batchContext(CategoryPath("水果", "苹果梨")), record));
        }
        EXPECT_EQ(got, (std::vector{S, S, S, B}));
        EXPECT_EQ(f.reader->screenReads, c.screenReads);
        ASSERT_GE(band->headingBands.size(), 1u);
        EXPECT_EQ(band->headingBands[0], (NormalizedRect{0, 0.25, 1, 6.0 / 80}));
        if (c.overTopCard == Answer("苹果梨")) {
            ASSERT_EQ(band->headingBands.size(), 2u);
            EXPECT_EQ(band->headingBands[1], (NormalizedRect{0, 0.5, 1, 6.0 / 80}));
        } else {
            EXPECT_EQ(band->headingBands.size(), 1u);
        }
        EXPECT_TRUE(band->bands.empty());
        if (c.screenReads > 0) continue;
        // Nor is it read to tell which cards are the section's: none lies above its own.
        TurboFrameAnalysis analysis;
        analysis.lease.context = batchContext(CategoryPath("水果", "苹果梨"));
        analysis.lease.record = frameRecord(2, at(0.2), H2);
        analysis.placement = {analysis.lease.record.id, analysis.lease.record.batchID, 0, 60, std::nullopt, std::nullopt};
        for (const auto& o : heading) {
            auto kept = o;
            kept.frameID = analysis.lease.record.id;
            analysis.observations.push_back(kept);
        }
        processor.limitToSection(analysis);
        ASSERT_EQ(analysis.observations.size(), 1u);
        EXPECT_EQ(analysis.observations[0].logicalRect.y, 0);
        EXPECT_EQ(f.reader->screenReads, 0);
    }
}

TEST(TurboProductionCategoryProcessor, HoldsTheListStillWhileAFrameHasCountedTowardsItsEnd) {
    const std::string own = "水果 > 苹果梨", next = "水果 > 柑橘";
    const Reading nextShown{false, own, {}, {}, {own, next}};
    const Reading open{false, own, {}, {}};
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, Reading>> frames;  // 0.1 s apart
        bool holds;
    };
    const std::vector<Case> cases = {
        {"nothing counted", {{1, open}}, false},
        {"the list's end counted once", {{1, kBottom}}, true},
        {"the next section's start counted twice", {{1, nextShown}, {0xF0F0F0F0F0ull, nextShown}}, true},
        {"a frame that does not count after one that did", {{1, kBottom}, {0xF0F0F0F0F0ull, open}}, false},
        {"the end confirmed", {{1, kBottom}, {1, kBottom}, {1, kBottom}}, false},
    };
    for (const auto& c : cases) {
        CategoryFixture f;
        int n = 0;
        for (const auto& [hash, reading] : c.frames) {
            ++n;
            f.processor.scanStatus(batchContext(), f.frame(n, 0.1 * n, hash, reading));
        }
        EXPECT_FALSE(f.processor.holdsScroll(batchContext(CategoryPath("水果", "苹果梨"), kOtherBatch))) << c.name;
        // Held a bounded number of steps: a count that never goes on lets the list move again.
        int held = 0;
        while (held <= TurboProductionCategoryProcessor::kHeldSteps && f.processor.holdsScroll(batchContext())) ++held;
        EXPECT_EQ(held, c.holds ? TurboProductionCategoryProcessor::kHeldSteps : 0) << c.name;
    }
    // Each frame counted holds the list afresh.
    CategoryFixture f;
    f.processor.scanStatus(batchContext(), f.frame(1, 0, 1, kBottom));
    for (int k = 0; k < TurboProductionCategoryProcessor::kHeldSteps; ++k) f.processor.holdsScroll(batchContext());
    EXPECT_FALSE(f.processor.holdsScroll(batchContext()));
    f.processor.scanStatus(batchContext(), f.frame(2, 0.1, 1, kBottom));
    EXPECT_TRUE(f.processor.holdsScroll(batchContext()));
}

TEST(TurboProductionCategoryProcessor, KeepsCandidatesPerBatchAndForgetsThemAllOnPreparation) {
    CategoryFixture f;
    auto otherContext = batchContext(CategoryPath("水果", "苹果梨"), kOtherBatch);
    auto a1 = f.frame(1, 0, 1, kBottom), a2 = f.frame(2, 0.1, 1, kBottom), a3 = f.frame(3, 0.2, 1, kBottom);
    auto b1 = frameRecord(11, at(0.05), 1, kOtherBatch);
    f.reader->readings[b1.id] = kBottom;
    EXPECT_EQ(f.processor.scanStatus(batchContext(), a1), S);
    EXPECT_EQ(f.processor.scanStatus(otherContext, b1), S);
    EXPECT_EQ(f.processor.scanStatus(batchContext(), a2), S);
    f.processor.prepareBatch(otherContext);
    EXPECT_EQ(f.processor.scanStatus(batchContext(), a3), S);  // started again at 1

    // A record of another batch fails before its file is touched.
    f.frames->loads.clear();
    EXPECT_THROW(f.processor.scanStatus(batchContext(), b1), TurboCollectionError);
    EXPECT_TRUE(f.frames->loads.empty());
    auto wrongRun = otherContext;
    wrongRun.batch.runID = kOtherBatch;
    EXPECT_THROW(f.processor.prepareBatch(wrongRun), TurboCollectionError);
}

TEST(TurboProductionCategoryProcessor, PixelRectContainsTheUnitRectangle) {
    using P = TurboProductionCategoryProcessor;
    EXPECT_EQ(P::pixelRect({0.25, 0.5, 0.5, 0.25}, 10, 4), (TurboPixelRect{2, 2, 6, 1}));
    EXPECT_EQ(P::pixelRect({0, 0, 1, 1}, 100, 50), (TurboPixelRect{0, 0, 100, 50}));
    for (NormalizedRect bad : {NormalizedRect{0.5, 0, 0.5000001, 1}, NormalizedRect{0, 0, 0, 1},
                               NormalizedRect{-0.1, 0, 0.5, 0.5}, NormalizedRect{NAN, 0, 0.5, 0.5}})
        EXPECT_THROW(P::pixelRect(bad, 10, 10), TurboCoordinateError);
    EXPECT_THROW(P::pixelRect({0, 0, 1, 1}, 0, 10), TurboCoordinateError);
}

// ---------------------------------------------------------------------------------------
// Stationary proofs.

TurboStationaryProofRequest proofRequest(TurboStationaryProofPhase phase, const std::vector<TurboFrameRecord>& records,
                                         const TurboCollectionBatchContext& context = batchContext()) {
    TurboStationaryProofRequest request{std::move(phase), context, {}};
    for (const auto& r : records) request.frames.push_back({context, std::nullopt, r});
    return request;
}

TEST(TurboProductionCategoryProcessor, EntryTakesTheFirstAndEndTheLastOfAtLeastTwoMatchingFrames) {
    const Reading shows{false, {}, std::string(" 水果 "), std::string("苹果梨")};
    const Reading other{false, {}, std::string("蔬菜"), std::string("叶菜")};
    const Reading caseOnly{false, {}, std::string("Fruit"), std::nullopt};
    const Reading aboveAtTheEnd{true, {}, std::string("水果"), std::string("浆果"), {"水果 > 浆果", "水果 > 苹果梨"}};
    const Reading aboveWithoutOwnCards{true, {}, std::string("水果"), std::string("浆果"), {"水果 > 浆果"}};
    const Reading aboveBeforeTheEnd{false, {}, std::string("水果"), std::string("浆果"), {"水果 > 浆果", "水果 > 苹果梨"}};
    const Reading clickedInAShortList{true, {}, std::string("水果"), std::string("浆果"), {"水果 > 浆果", "水果 > 苹果梨"},
                                      {}, std::string("苹果梨")};
    const Reading nextHighlighted{false, std::string("水果 > 葡萄"), std::string("水果"), std::string("葡萄"),
                                  {"水果 > 苹果梨", "水果 > 葡萄"}};
    const Reading ownChipCut{false, std::string("水果 > 苹果"), std::string("水果"), std::string("苹果"),
                             {"水果 > 苹果梨", "水果 > 葡萄"}};
    const Reading nextWithoutOwnCards{false, std::string("水果 > 葡萄"), std::string("水果"), std::string("葡萄"),
                                      {"水果 > 葡萄"}};
    const Reading nextOfAnotherPrimary{false, std::string("蔬菜 > 叶菜"), std::string("蔬菜"), std::string("叶菜"),
                                       {"水果 > 苹果梨", "蔬菜 > 叶菜"}};
    struct Case {
        std::vector<Reading> readings;
        CategoryPath batch;
        std::optional<int> entryFrame, endFrame;  // none: invalidLifecycleBinding
    };
    const std::vector<Case> cases = {
        {{shows, other, shows}, {"水果", "苹果梨"}, 1, 3},
        {{other, shows, other}, {"水果", "苹果梨"}, std::nullopt, std::nullopt},
        {{Reading{false, {}, std::string("乳品"), std::string("全部")}, Reading{false, {}, std::string("乳品"), std::nullopt},
          other},
         {"乳品", ""}, 1, 2},
        {{caseOnly, caseOnly, caseOnly}, {"fruit", ""}, std::nullopt, std::nullopt},
        // A section too short to bring its heading to the top: once scrolled, the list's end
        // shows it under the section above, whose chip is highlighted. Its own cards over the
        // list's end make it the batch's end; the entry still needs its own chip.
        {{aboveAtTheEnd, aboveAtTheEnd, aboveAtTheEnd}, {"水果", "苹果梨"}, std::nullopt, 3},
        {{shows, aboveAtTheEnd, aboveAtTheEnd}, {"水果", "苹果梨"}, std::nullopt, 3},
        {{aboveWithoutOwnCards, aboveWithoutOwnCards, aboveAtTheEnd}, {"水果", "苹果梨"}, std::nullopt, std::nullopt},
        {{aboveBeforeTheEnd, aboveBeforeTheEnd, aboveBeforeTheEnd}, {"水果", "苹果梨"}, std::nullopt, std::nullopt},
        // A list too short to scroll keeps the section above's heading under the chips: right
        // after the click, the chip the row highlights names the entry.
        {{clickedInAShortList, clickedInAShortList, clickedInAShortList}, {"水果", "苹果梨"}, 1, 3},
        // A section of a card or two is scrolled past before its end is confirmed: the next
        // section's chip is highlighted, or the row cuts the batch's chip. Its own cards
        // followed by the next section's make the end the batch's.
        {{nextHighlighted, nextHighlighted, nextHighlighted}, {"水果", "苹果梨"}, std::nullopt, 3},
        {{shows, nextHighlighted, nextHighlighted}, {"水果", "苹果梨"}, std::nullopt, 3},
        {{ownChipCut, ownChipCut, ownChipCut}, {"水果", "苹果梨"}, std::nullopt, 3},
        {{nextWithoutOwnCards, nextWithoutOwnCards, nextHighlighted}, {"水果", "苹果梨"}, std::nullopt, std::nullopt},
        {{nextOfAnotherPrimary, nextOfAnotherPrimary, nextOfAnotherPrimary}, {"水果", "苹果梨"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        for (bool entry : {true, false}) {
            CategoryFixture f;
            std::vector<TurboFrameRecord> records;
            for (size_t i = 0; i < c.readings.size(); ++i)
                records.push_back(f.frame(static_cast<int>(i + 1), 0.1 * i, 9, c.readings[i]));
            const auto context = batchContext(c.batch);
            const auto request = proofRequest(entry ? TurboStationaryProofPhase::entry() : TurboStationaryProofPhase::end(),
                                              records, context);
            const auto expected = entry ? c.entryFrame : c.endFrame;
            if (!expected) {
                EXPECT_THROW(f.processor.analyzeStationaryProof(request), TurboCollectionError);
                continue;
            }
            const auto result = f.processor.analyzeStationaryProof(request);
            ASSERT_TRUE(result.categoryEvidence);
            EXPECT_FALSE(result.coverageEvidence);
            const auto& e = *result.categoryEvidence;
            EXPECT_EQ(e.kind, entry ? TurboCategoryEvidenceKind::entry : TurboCategoryEvidenceKind::end);
            EXPECT_EQ(e.frameID, frameID(*expected));
            EXPECT_EQ(e.capturedAt, records[*expected - 1].capturedAt);
            EXPECT_EQ(e.batchID, kBatch);
            EXPECT_EQ(e.navigationEpoch, 4u);
            EXPECT_EQ(e.primary, c.batch.primary);
            EXPECT_EQ(e.secondary, c.batch.secondary);
            EXPECT_EQ(e.selectedIdentity, c.batch.identity());
            EXPECT_EQ(e.cropRect, (TurboPixelRect{0, 8, 10, 40}));  // (0, 0.1, 0.25, 0.5) of 40 x 80
            EXPECT_FALSE(e.logicalY);
        }
    }
}


// The row's highlight names the section at the list's top, right after the click as at the
// section's end: the row is read alone, and the panel under it only where the row names
// another chip or cannot be read so.
TEST(TurboProductionCategoryProcessor, ProofsReadTheChipRowAloneWhereItsHighlightNamesTheBatch) {
    const auto reading = [](std::optional<std::string> whole, std::optional<std::string> row) {
        Reading r{false, {}, std::string("水果"), std::move(whole)};
        r.chipRowAlone = std::move(row);
        return r;
    };
    struct Case {
        const char* name;
        Reading reading;
        bool entry;
        std::optional<int> chosen;  // none: invalidLifecycleBinding
        int wholeReadings;
    };
    const Case cases[] = {
        {"the row names the batch", reading(std::string("葡萄"), std::string("苹果梨")), true, 1, 0},
        {"the row names another chip", reading(std::string("苹果梨"), std::string("葡萄")), true, 1, 3},
        {"neither names it", reading(std::string("葡萄"), std::string("葡萄")), true, std::nullopt, 3},
        {"the row cannot be read alone", reading(std::string("苹果梨"), std::nullopt), true, 1, 3},
        {"an end whose row names the batch", reading(std::string("葡萄"), std::string("苹果梨")), false, 3, 0},
        {"an end whose row names another chip", reading(std::string("苹果梨"), std::string("葡萄")), false, 3, 3},
        {"an end whose row cannot be read alone", reading(std::string("苹果梨"), std::nullopt), false, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CategoryFixture f;
        std::vector<TurboFrameRecord> records;
        for (int i = 1; i <= 3; ++i) records.push_back(f.frame(i, 0.1 * (i - 1), 9, c.reading));
        const auto context = batchContext({"水果", "苹果梨"});
        const auto request =
            proofRequest(c.entry ? TurboStationaryProofPhase::entry() : TurboStationaryProofPhase::end(), records, context);
        if (!c.chosen) {
            EXPECT_THROW(f.processor.analyzeStationaryProof(request), TurboCollectionError);
        } else {
            const auto result = f.processor.analyzeStationaryProof(request);
            ASSERT_TRUE(result.categoryEvidence);
            EXPECT_EQ(result.categoryEvidence->frameID, frameID(*c.chosen));
        }
        EXPECT_EQ(f.reader->wholeSecondaryReads, c.wholeReadings);
    }
}
TEST(TurboProductionCategoryProcessor, AStoredEvidenceOfThePhaseIsReturnedWithoutReadingFrames) {
    CategoryFixture f;
    TurboCategoryEvidence stored;
    stored.id = frameID(99);
    stored.kind = TurboCategoryEvidenceKind::end;
    f.persistence->proofs[kBatch] = TurboCategoryProof{kBatch, 4, {stored}};
    const Reading other{false, {}, std::string("蔬菜"), std::nullopt};
    const auto records = std::vector{f.frame(1, 0, 1, other), f.frame(2, 0.1, 1, other), f.frame(3, 0.2, 1, other)};
    EXPECT_EQ(f.processor.analyzeStationaryProof(proofRequest(TurboStationaryProofPhase::end(), records)).categoryEvidence,
              stored);
    EXPECT_TRUE(f.frames->loads.empty());
    // Two fresh entry proofs are two evidences.
    const Reading shows{false, {}, std::string("水果"), std::string("苹果梨")};
    const auto good = std::vector{f.frame(4, 0, 1, shows), f.frame(5, 0.1, 1, shows), f.frame(6, 0.2, 1, shows)};
    const auto first = f.processor.analyzeStationaryProof(proofRequest(TurboStationaryProofPhase::entry(), good));
    const auto second = f.processor.analyzeStationaryProof(proofRequest(TurboStationaryProofPhase::entry(), good));
    EXPECT_NE(first.categoryEvidence->id, second.categoryEvidence->id);
}

TEST(TurboProductionCategoryProcessor, ReadsPixelsHandedOverInsteadOfTheFrameFile) {
    // A worker may analyse the frame just stored and remove its file before the list-end check
    // reads it: pixels the caller still holds spare the file.
    CategoryFixture f;
    const auto kept = f.frame(1, 0, 1, kBottom);
    f.frames->missing = {kept.id};
    EXPECT_EQ(f.processor.scanStatus(batchContext(), kept, BgraImage::filled(40, 80, 1, 2, 3)), S);
    EXPECT_EQ(f.reader->screenReads, 1);
    EXPECT_TRUE(f.frames->loads.empty());

    // Pixels of another size are not the frame's: the file is read.
    const auto other = f.frame(2, 0.1, 7, kBottom);
    EXPECT_EQ(f.processor.scanStatus(batchContext(), other, BgraImage::filled(20, 80, 1, 2, 3)), S);
    EXPECT_EQ(f.frames->loads, std::vector{other.id});

    // The frames of a stationary proof come with their pixels.
    CategoryFixture g;
    const Reading shows{false, {}, std::string("水果"), std::string("苹果梨")};
    const auto records = std::vector{g.frame(1, 0, 1, shows), g.frame(2, 0.1, 1, shows), g.frame(3, 0.2, 1, shows)};
    auto request = proofRequest(TurboStationaryProofPhase::entry(), records);
    for (auto& frame : request.frames) {
        TurboCapturedFrame captured;
        captured.id = frame.record.id;
        captured.pixelBuffer = BgraImage::filled(40, 80, 1, 2, 3);
        frame.capturedFrame = captured;
        g.frames->missing.insert(frame.record.id);
    }
    const auto result = g.processor.analyzeStationaryProof(request);
    ASSERT_TRUE(result.categoryEvidence);
    EXPECT_EQ(result.categoryEvidence->frameID, frameID(1));
    EXPECT_TRUE(g.frames->loads.empty());
}

TEST(TurboProductionCategoryProcessor, AProofFrameWithThePixelsOfAnEarlierOneReadsAsThatOne) {
    CategoryFixture f;
    const Reading shows{false, {}, std::string("水果"), std::string("苹果梨")};
    const Reading other{false, {}, std::string("蔬菜"), std::string("叶菜")};
    // The third frame is scripted to read otherwise, but shows the first frame's pixels.
    const auto records = std::vector{f.frame(1, 0, 1, shows), f.frame(2, 0.1, 1, other), f.frame(3, 0.2, 1, other)};
    auto request = proofRequest(TurboStationaryProofPhase::end(), records);
    TurboCapturedFrame again;
    again.id = records[2].id;
    again.pixelBuffer = f.frames->load(records[0]);
    request.frames[2].capturedFrame = again;
    const auto result = f.processor.analyzeStationaryProof(request);
    ASSERT_TRUE(result.categoryEvidence);
    EXPECT_EQ(result.categoryEvidence->frameID, frameID(3));
    EXPECT_EQ(f.reader->railReads, 4);  // two frames, both rails each
}

// The category readings of the first frame counted towards the end begin at once: the end's
// proof frames, taken while the list is held still, show its pixels and read as it without a
// reading of their own. Frames with other pixels are read.
TEST(TurboProductionCategoryProcessor, TheEndsProofFramesReadAsTheFirstFrameCountedTowardsTheEnd) {
    const Reading end{true, std::string("水果 > 苹果梨"), std::string("水果"), std::string("苹果梨")};
    // Scripted to read as another category: read themselves, they would prove no end.
    const Reading other{false, {}, std::string("蔬菜"), std::string("叶菜")};
    for (const bool samePixels : {true, false}) {
        SCOPED_TRACE(samePixels ? "the pixels of the first frame counted" : "other pixels");
        CategoryFixture f;
        EXPECT_EQ(statuses(f, {f.frame(1, 0, 1, end), f.frame(2, 0.1, 1, end), f.frame(3, 0.2, 1, end)}),
                  (std::vector{S, S, B}));
        f.frames->distinctPixels = !samePixels;
        const auto& proofReading = samePixels ? other : end;
        const auto records =
            std::vector{f.frame(4, 0.3, 1, proofReading), f.frame(5, 0.4, 1, proofReading), f.frame(6, 0.5, 1, proofReading)};
        const auto result = f.processor.analyzeStationaryProof(proofRequest(TurboStationaryProofPhase::end(), records));
        ASSERT_TRUE(result.categoryEvidence);
        EXPECT_EQ(result.categoryEvidence->frameID, frameID(6));
        // Both rails of the first frame counted, then of each. A proof that does not wait for
        // the begun reading (other pixels) can return before that reading has run.
        const int expected = samePixels ? 2 : 8;
        int reads = 0;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);; ) {
            {
                std::lock_guard lock(f.reader->mutex);
                reads = f.reader->railReads;
            }
            if (reads >= expected || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(reads, expected);
    }
}

TEST(TurboProductionCategoryProcessor, RescanProofsAreCoverageOfTheAnchoredIntervalAndOtherShapesFail) {
    CategoryFixture f;
    auto r1 = frameRecord(1, at(0)), r2 = frameRecord(2, at(0.1)), r3 = frameRecord(3, at(0.2));
    r2.isLoadingCandidate = true;
    TurboRescanTask task;
    const auto result = f.processor.analyzeStationaryProof(
        proofRequest(TurboStationaryProofPhase::rescan(task, {100, 300}), {r3, r1, r2}));
    ASSERT_TRUE(result.coverageEvidence);
    EXPECT_FALSE(result.categoryEvidence);
    EXPECT_EQ(*result.coverageEvidence,
              (TurboCoverageEvidence{{100, 300}, {r3.id, r1.id, r2.id}, {r3.capturedAt, r1.capturedAt, r2.capturedAt}, 0.0, true}));
    EXPECT_TRUE(f.frames->loads.empty());

    const TurboRescanPlan plan(frameID(50), std::nullopt, CategoryPath("水果", "苹果梨"), {0, 10}, {}, 3);
    EXPECT_THROW(f.processor.analyzeStationaryProof(proofRequest(TurboStationaryProofPhase::plannedRescan(plan, {0, 10}),
                                                                 {r1, r2, r3})),
                 TurboRescanExecutionError);
    for (const auto& frames : {std::vector{r1, r2}, std::vector{r1, r2, r3, r1}})
        for (const auto& phase : {TurboStationaryProofPhase::entry(), TurboStationaryProofPhase::plannedRescan(plan, {0, 10})}) {
            try {
                f.processor.analyzeStationaryProof(proofRequest(phase, frames));
                ADD_FAILURE() << "no error";
            } catch (const TurboCollectionError& e) {
                EXPECT_EQ(e.kind(), TurboCollectionError::Case::insufficientStationaryEvidence);
            }
        }
}

}  // namespace
}  // namespace zintaro
