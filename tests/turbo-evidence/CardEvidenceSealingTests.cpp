// Ingest and sealing of card tracks: the watermark route, the confirmed end, the dedicated
// rescan, the end of a batch, and the proof a sealed track must carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "TurboEvidenceFixtures.hpp"
#include "turbo/evidence/CardEvidenceAssembler.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = TurboEvidenceError::Case;

namespace {

// Card k lies at logical y 1000k + 100, 300 x 100.
Rect cardRect(int card, double dy = 0) { return {0, 1000.0 * card + 100 + dy, 300, 100}; }

TurboCardObservation seen(int frame, int card, bool complete = true, double dy = 0) {
    return observation(frameID(frame), cardRect(card, dy), complete, 40 + static_cast<uint64_t>(card));
}

template <typename F>
TurboEvidenceError errorOf(F&& call) {
    try {
        call();
    } catch (const TurboEvidenceError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return TurboEvidenceError(Case::invalidScanWatermark);
}

std::vector<Uuid> ids(const std::vector<TurboCardTrack>& tracks) {
    std::vector<Uuid> out;
    for (const auto& t : tracks) out.push_back(t.id);
    return out;
}

TEST(CardEvidenceIngestTest, ScanWatermarkMustBeFiniteAndNotNegative) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0}) {
        CardEvidenceAssembler assembler(32);
        EXPECT_EQ(errorOf([&] { assembler.ingest({}, bad, kBatch); }), TurboEvidenceError(Case::invalidScanWatermark));
    }
    CardEvidenceAssembler assembler(32);
    EXPECT_NO_THROW(assembler.ingest({}, 0, kBatch));
    EXPECT_NO_THROW(assembler.ingest({}, -0.0, kBatch));
    EXPECT_EQ(CardEvidenceAssembler(std::nan("")).minimumObservationReach(), 32);
    EXPECT_EQ(CardEvidenceAssembler(-1).minimumObservationReach(), 32);
    EXPECT_EQ(CardEvidenceAssembler(0).minimumObservationReach(), 0);
}

TEST(CardEvidenceIngestTest, AnotherBatchIsRefusedAndChangesNothing) {
    CardEvidenceAssembler assembler(32);
    for (int f = 1; f <= 3; ++f) assembler.ingest({seen(f, 0)}, 0, kBatch);
    EXPECT_EQ(errorOf([&] { assembler.ingest({}, 5000, kOtherBatch); }),
              TurboEvidenceError::wrongBatch(kBatch, kOtherBatch));
    // The refused watermark was not taken: nothing seals at the old one.
    EXPECT_TRUE(assembler.ingest({}, 0, kBatch).sealedTracks.empty());
    EXPECT_EQ(assembler.ingest({}, 301, kBatch).sealedTracks.size(), 1u);
}

TEST(CardEvidenceIngestTest, InvalidObservationsLeaveNoTrace) {
    struct Bad {
        const char* name;
        void (*spoil)(TurboCardObservation&);
    };
    const Bad cases[] = {
        {"pixel width 0", [](TurboCardObservation& o) { o.sourceTextRect.width = 0; }},
        {"negative pixel origin", [](TurboCardObservation& o) { o.sourceImageRect.x = -1; }},
        {"pixel sum overflows", [](TurboCardObservation& o) { o.sourceCardRect.x = std::numeric_limits<int64_t>::max(); }},
        {"logical rectangle beyond 2^22", [](TurboCardObservation& o) { o.logicalRect.y = 4194300; }},
        {"negative logical origin", [](TurboCardObservation& o) { o.logicalRect.x = -1; }},
        {"structural hash 0", [](TurboCardObservation& o) { o.structuralHash = 0; }},
    };
    for (const auto& c : cases) {
        CardEvidenceAssembler assembler(32);
        auto bad = seen(2, 1);
        c.spoil(bad);
        EXPECT_EQ(errorOf([&] { assembler.ingest({seen(2, 0), bad}, 100, kBatch); }),
                  TurboEvidenceError(Case::invalidObservation, frameID(2)))
            << c.name;
        // Not bound, no frame recorded.
        EXPECT_NO_THROW(assembler.unresolvedFrameIDs(kOtherBatch)) << c.name;
        EXPECT_NO_THROW(assembler.ingest({seen(2, 0, true, 5)}, 0, kBatch)) << c.name;
    }
    CardEvidenceAssembler assembler(32);
    auto foreign = seen(2, 0);
    foreign.batchID = kOtherBatch;
    EXPECT_EQ(errorOf([&] { assembler.ingest({foreign}, 0, kBatch); }), TurboEvidenceError::wrongBatch(kBatch, kOtherBatch));
}

TEST(CardEvidenceIngestTest, ReplayedFramesChangeNothingUnlessTheyDiffer) {
    CardEvidenceAssembler assembler(32);
    assembler.ingest({seen(1, 0), seen(1, 1)}, 0, kBatch);
    const auto frames = assembler.unresolvedFrameIDs(kBatch);
    assembler.ingest({seen(1, 1), seen(1, 0)}, 0, kBatch);
    EXPECT_EQ(assembler.unresolvedFrameIDs(kBatch), frames);
    EXPECT_EQ(errorOf([&] { assembler.ingest({seen(1, 0), seen(1, 1, true, 0.001)}, 0, kBatch); }),
              TurboEvidenceError(Case::frameReplayMismatch, frameID(1)));
    // Ingesting the other frames of the card still builds one track from three frames.
    assembler.ingest({seen(2, 0), seen(3, 0)}, 301, kBatch);
    EXPECT_EQ(assembler.ingest({seen(1, 0), seen(1, 1)}, 0, kBatch).sealedTracks.size(), 0u);
}

TEST(CardEvidenceIngestTest, WatermarkSealIsStrictAndNeedsThreeCompleteFrames) {
    CardEvidenceAssembler assembler(32);
    for (int f = 1; f <= 3; ++f) assembler.ingest({seen(f, 0)}, 0, kBatch);
    // Bottom 200 plus the larger of height 100 and reach 32.
    EXPECT_TRUE(assembler.ingest({}, 300, kBatch).sealedTracks.empty());
    auto sealed = assembler.ingest({}, 300.5, kBatch).sealedTracks;
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].sealedAtLogicalY, 300.5);
    EXPECT_EQ(sealed[0].observations.size(), 3u);
    EXPECT_NO_THROW(assembler.validateSealedTrack(sealed[0]));

    // A lower watermark later does not lower the one in force.
    for (int f = 4; f <= 6; ++f) assembler.ingest({seen(f, 1)}, 10, kBatch);
    EXPECT_TRUE(assembler.ingest({}, 1200, kBatch).sealedTracks.empty());
    EXPECT_EQ(assembler.ingest({}, 5, kBatch).sealedTracks.size(), 0u);
    sealed = assembler.ingest({}, 1300.5, kBatch).sealedTracks;
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].sealedAtLogicalY, 1300.5);
    for (int f = 7; f <= 9; ++f) sealed = assembler.ingest({seen(f, 0, true, 0)}, 0, kBatch).sealedTracks;
    // Card 0 was sealed: its later observations are excluded and open nothing.
    EXPECT_TRUE(assembler.unresolvedFrameIDs(kBatch).empty());
}

TEST(CardEvidenceIngestTest, CardsBelowTheWatermarkWithoutThreeCompleteFrames) {
    CardEvidenceAssembler assembler(32);
    assembler.ingest({seen(1, 0), seen(1, 1, false)}, 0, kBatch);
    assembler.ingest({seen(2, 0), seen(2, 1, false)}, 0, kBatch);
    for (int call = 0; call < 2; ++call) {
        const auto result = assembler.ingest({}, 5000, kBatch);
        EXPECT_TRUE(result.sealedTracks.empty());
        ASSERT_EQ(result.rescanRequirements.size(), 1u);
        EXPECT_EQ(result.rescanRequirements[0],
                  (TurboCardRescanRequirement{kBatch, {1100, 1200}, {frameID(1), frameID(2)}, 41}));
    }
    EXPECT_EQ(assembler.unresolvedFrameIDs(kBatch).size(), 2u);
}

TEST(CardEvidenceIngestTest, TracksOfOneCallComeBackInAxisOrder) {
    CardEvidenceAssembler assembler(32);
    for (int f = 3; f >= 1; --f) assembler.ingest({seen(f, 2), seen(f, 0), seen(f, 1)}, 0, kBatch);
    const auto sealed = assembler.ingest({}, 10000, kBatch).sealedTracks;
    ASSERT_EQ(sealed.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sealed[static_cast<size_t>(k)].logicalRect, cardRect(k));
        EXPECT_EQ(sealed[static_cast<size_t>(k)].observations.front().frameID, frameID(1));
    }
}

// Cards 0..3 over frames 1..8 with small jitter; some frames see a card cut off.
std::vector<std::vector<TurboCardObservation>> jitteredScroll(std::mt19937& random) {
    std::uniform_real_distribution<double> jitter(-3, 3);
    std::bernoulli_distribution cut(0.2);
    std::vector<std::vector<TurboCardObservation>> frames;
    for (int f = 1; f <= 8; ++f) {
        std::vector<TurboCardObservation> frame;
        for (int card = 0; card < 4; ++card) frame.push_back(seen(f, card, !cut(random), jitter(random)));
        frames.push_back(std::move(frame));
    }
    return frames;
}

TurboCardIngestResult sealAll(const std::vector<std::vector<TurboCardObservation>>& calls) {
    CardEvidenceAssembler assembler(32);
    TurboCardIngestResult all;
    for (const auto& call : calls) assembler.ingest(call, 0, kBatch);
    auto add = [&all](TurboCardIngestResult r) {
        all.sealedTracks.insert(all.sealedTracks.end(), r.sealedTracks.begin(), r.sealedTracks.end());
        all.rescanRequirements = r.rescanRequirements;
    };
    add(assembler.ingest({}, 100000, kBatch));
    add(assembler.sealConfirmedEnd(kBatch));
    std::sort(all.sealedTracks.begin(), all.sealedTracks.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    return all;
}

TEST(CardEvidenceIngestTest, AnyOrderOfTheSameObservationsSealsTheSameTracks) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 40; ++round) {
        const auto frames = jitteredScroll(random);
        const auto expected = sealAll(frames);
        ASSERT_FALSE(expected.sealedTracks.empty());
        // The same frames in another order, grouped differently into calls, each call shuffled.
        auto order = frames;
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::vector<TurboCardObservation>> calls;
        std::uniform_int_distribution<int> group(1, 3);
        for (size_t k = 0; k < order.size();) {
            std::vector<TurboCardObservation> call;
            for (int g = group(random); g > 0 && k < order.size(); --g, ++k)
                call.insert(call.end(), order[k].begin(), order[k].end());
            std::shuffle(call.begin(), call.end(), random);
            calls.push_back(std::move(call));
        }
        EXPECT_EQ(sealAll(calls), expected) << "round " << round;
    }
}

TEST(CardEvidenceIngestTest, AReplayIntoAFreshAssemblerGivesTheSameIdentifiers) {
    std::mt19937 random(7);
    const auto frames = jitteredScroll(random);
    std::vector<double> watermarks{0, 0, 300, 800, 1400, 1400, 2500, 4000};
    auto run = [&] {
        CardEvidenceAssembler assembler(32);
        std::vector<TurboCardTrack> tracks;
        for (size_t k = 0; k < frames.size(); ++k) {
            auto r = assembler.ingest(frames[k], watermarks[k], kBatch);
            tracks.insert(tracks.end(), r.sealedTracks.begin(), r.sealedTracks.end());
        }
        return tracks;
    };
    EXPECT_EQ(ids(run()), ids(run()));
}

// After a restart the frames still to analyse, and those captured anew, show cards stored
// before the interruption; sealed again from other frames they would become second cards
// under other identities. Their stored places alone (the structural hash is not kept) rule
// them out, a whole view and a cut strip alike; a card beside them is sealed as before.
TEST(CardEvidenceIngestTest, CardsStoredBeforeARestartAreNotSealedAgain) {
    struct Case {
        const char* name;
        bool cut;
        double dy;
    };
    for (const Case c : {Case{"whole, registered a little off", false, 6}, Case{"cut strip inside the card", true, 60}}) {
        SCOPED_TRACE(c.name);
        CardEvidenceAssembler assembler(32);
        assembler.restoreStoredCards(kBatch, {cardRect(0)});
        std::vector<double> sealedAt;
        for (int f = 1; f <= 4; ++f) {
            const Rect seenOfStored = c.cut ? Rect{0, cardRect(0).y + c.dy, 300, 30} : cardRect(0, c.dy);
            auto r = assembler.ingest({observation(frameID(f), seenOfStored, !c.cut, 77),
                                       seen(f, 1)},
                                      2500, kBatch);
            EXPECT_TRUE(r.rescanRequirements.empty());
            for (const auto& t : r.sealedTracks) sealedAt.push_back(t.logicalRect.y);
        }
        EXPECT_EQ(sealedAt, std::vector<double>{cardRect(1).y}) << "only the card that was not stored";
        EXPECT_NO_THROW(assembler.finishBatch(kBatch)) << "no cluster left open";
    }
    CardEvidenceAssembler other(32);
    other.ingest({seen(1, 0)}, 0, kBatch);
    EXPECT_EQ(errorOf([&] { other.restoreStoredCards(kOtherBatch, {cardRect(0)}); }),
              TurboEvidenceError::wrongBatch(kBatch, kOtherBatch));
}

// A card entering the list is seen as strips growing from its top (20, 30, 40 of its 100 rows)
// before its whole views: their cluster (30 rows) overlaps the whole card too little for the
// whole views to join it. Once the card is sealed, by the watermark or at the confirmed end,
// those strips are that card: no requirement, no rescan, nothing left open. Card 1, seen only
// as strips, is really cut and still needs its rescan.
TEST(CardEvidenceSealingTest, StripsOfACardSealedFromItsWholeViewsAreThatCard) {
    struct Case {
        const char* name;
        double watermark;
    };
    for (const Case c : {Case{"sealed by the watermark", 2500}, Case{"sealed at the confirmed end", 0}}) {
        SCOPED_TRACE(c.name);
        CardEvidenceAssembler assembler(32);
        const double strips[] = {20, 30, 40};
        std::vector<TurboCardTrack> sealed;
        for (int f = 1; f <= 6; ++f) {
            const Rect card0 = f <= 3 ? Rect{0, cardRect(0).y, 300, strips[f - 1]} : cardRect(0);
            std::vector<TurboCardObservation> frame{observation(frameID(f), card0, f > 3, 40)};
            if (f > 3) frame.push_back(observation(frameID(f), {0, cardRect(1).y, 300, 50}, false, 41));
            const auto r = assembler.ingest(frame, c.watermark, kBatch);
            sealed.insert(sealed.end(), r.sealedTracks.begin(), r.sealedTracks.end());
            if (f > 3 && !r.sealedTracks.empty())
                for (const auto& requirement : r.rescanRequirements) EXPECT_EQ(requirement.structuralHash, 41u);
        }
        const auto end = assembler.sealConfirmedEnd(kBatch);
        sealed.insert(sealed.end(), end.sealedTracks.begin(), end.sealedTracks.end());
        ASSERT_EQ(sealed.size(), 1u);
        EXPECT_EQ(sealed[0].logicalRect, cardRect(0));
        ASSERT_EQ(end.rescanRequirements.size(), 1u);
        EXPECT_EQ(end.rescanRequirements[0].structuralHash, 41u);
        const auto open = assembler.unresolvedFrameIDs(kBatch);
        EXPECT_EQ(open, (std::unordered_set<Uuid>{frameID(4), frameID(5), frameID(6)})) << "card 1's frames only";
    }
}

// --- confirmed end, dedicated rescan, end of batch ---

TEST(CardEvidenceSealingTest, ConfirmedEndSealsWholeCardsAndReportsTheRest) {
    CardEvidenceAssembler assembler(32);
    EXPECT_EQ(assembler.sealConfirmedEnd(kBatch), TurboCardIngestResult{});
    EXPECT_EQ(errorOf([&] { assembler.ingest({}, 0, kOtherBatch); }), TurboEvidenceError::wrongBatch(kBatch, kOtherBatch));

    for (int f = 1; f <= 3; ++f) assembler.ingest({seen(f, 0), seen(f, 1), seen(f, 2, f <= 2)}, 0, kBatch);
    assembler.ingest({seen(4, 1, false)}, 0, kBatch);
    for (int call = 0; call < 2; ++call) {
        const auto result = assembler.sealConfirmedEnd(kBatch);
        EXPECT_EQ(result.sealedTracks.size(), call == 0 ? 1u : 0u);
        // Card 1 (an incomplete frame) and card 2 (two complete frames) stay open.
        ASSERT_EQ(result.rescanRequirements.size(), 2u);
        EXPECT_EQ(result.rescanRequirements[0].structuralHash, 41u);
        EXPECT_EQ(result.rescanRequirements[1].structuralHash, 42u);
        if (call == 0) {
            // Too close to the watermark for that route, proven by the confirmed end.
            EXPECT_NO_THROW(assembler.validateSealedTrack(result.sealedTracks[0]));
            auto track = result.sealedTracks[0];
            EXPECT_EQ(errorOf([&] { assembler.finishBatch(kBatch); }), TurboEvidenceError(Case::unfinishedBatch, kBatch));
            EXPECT_NO_THROW(assembler.validateSealedTrack(track));
        }
    }
}

// When the list ends while it carries a card up, the last frames show that card cut by their
// top edge. Seen whole on three frames it seals at the end from its whole views, under the
// identity those views give it; a card cut any other way, or seen whole too rarely, still
// waits for its rescan.
TEST(CardEvidenceSealingTest, AtTheConfirmedEndACardCutOnlyByTheTopEdgeSealsFromItsWholeViews) {
    const Rect card = cardRect(1);
    const Rect cutAtTop{0, card.y + 40, 300, 60};
    struct Case {
        const char* name;
        int wholeFrames;
        std::vector<Rect> cutViews;
        bool seals;
    };
    const std::vector<Case> cases = {
        {"cut by the top edge", 3, {cutAtTop, {0, card.y + 4, 300, 96}}, true},
        {"whole on two frames only", 2, {cutAtTop}, false},
        {"cut by the lower edge", 3, {{0, card.y, 300, 60}}, false},
        {"a cut view reaching past the card", 3, {{0, card.y + 40, 300, 80}}, false},
        {"marked cut but shown whole", 3, {card}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardEvidenceAssembler assembler(32), wholeOnly(32);
        int frame = 1;
        for (; frame <= c.wholeFrames; ++frame) {
            assembler.ingest({seen(frame, 1)}, 0, kBatch);
            wholeOnly.ingest({seen(frame, 1)}, 0, kBatch);
        }
        for (const Rect& cut : c.cutViews) assembler.ingest({observation(frameID(frame++), cut, false, 41)}, 0, kBatch);
        const auto end = assembler.sealConfirmedEnd(kBatch);
        if (!c.seals) {
            EXPECT_TRUE(end.sealedTracks.empty());
            ASSERT_EQ(end.rescanRequirements.size(), 1u);
            EXPECT_EQ(end.rescanRequirements[0].structuralHash, 41u);
            continue;
        }
        EXPECT_TRUE(end.rescanRequirements.empty());
        ASSERT_EQ(end.sealedTracks.size(), 1u);
        const auto& track = end.sealedTracks[0];
        EXPECT_EQ(track.logicalRect, card);
        EXPECT_EQ(track.observations.size(), static_cast<size_t>(c.wholeFrames));
        EXPECT_TRUE(std::all_of(track.observations.begin(), track.observations.end(), [](const auto& o) { return o.isComplete; }));
        const auto expected = wholeOnly.sealConfirmedEnd(kBatch);
        ASSERT_EQ(expected.sealedTracks.size(), 1u);
        EXPECT_EQ(track.id, expected.sealedTracks[0].id);
        EXPECT_NO_THROW(assembler.validateSealedTrack(track));
        EXPECT_TRUE(assembler.unresolvedFrameIDs(kBatch).empty());
        EXPECT_NO_THROW(assembler.finishBatch(kBatch));
    }
}

// A card of the next section kept from one frame analysed before the batch's section was
// known (later frames drop it) can never be rescanned as the batch's: at the confirmed end a
// card past the section's end is dropped, one above it still awaits its rescan.
TEST(CardEvidenceSealingTest, AtTheConfirmedEndACardPastTheSectionsEndIsDropped) {
    struct Case {
        const char* name;
        std::optional<double> sectionEnd;
        std::vector<uint64_t> requirements;  // structural hashes left for a rescan
    };
    const std::vector<Case> cases = {
        {"section end unknown", std::nullopt, {41}},
        {"the single view lies under the next heading", 1050.0, {}},
        {"the single view lies above the next heading", 2050.0, {41}},
        {"a heading through the card's lower half", 1160.0, {41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardEvidenceAssembler assembler(32);
        assembler.ingest({seen(1, 0), seen(1, 1)}, 0, kBatch);
        for (int f = 2; f <= 3; ++f) assembler.ingest({seen(f, 0)}, 0, kBatch);
        const auto end = assembler.sealConfirmedEnd(kBatch, c.sectionEnd);
        ASSERT_EQ(end.sealedTracks.size(), 1u);
        EXPECT_EQ(end.sealedTracks[0].logicalRect, cardRect(0));
        std::vector<uint64_t> hashes;
        for (const auto& r : end.rescanRequirements) hashes.push_back(r.structuralHash);
        EXPECT_EQ(hashes, c.requirements);
        if (c.requirements.empty()) {
            EXPECT_TRUE(assembler.unresolvedFrameIDs(kBatch).empty());
            EXPECT_NO_THROW(assembler.finishBatch(kBatch));
        }
    }
}

// The incomplete-card task the confirmed end makes of a card's rescan requirement.
TurboRescanTask incompleteCardTask(const TurboCardRescanRequirement& requirement) {
    TurboRescanTask task;
    task.id = uuid("7A5C0000-0000-4000-8000-000000000001");
    task.runID = kRun;
    task.batchID = kBatch;
    task.interval = requirement.interval;
    task.reason = TurboRescanReason::incompleteCardEvidence;
    task.structuralHash = requirement.structuralHash;
    task.observedFrameIDs = requirement.observedFrameIDs;
    task.minimumCompleteFrames = 3;
    return task;
}

// The same strips beside a card near the list's end that is open itself: its whole views, too
// few to seal it, are joined by a strip cut at the top by an end frame, so the confirmed end
// hands it to its rescan.
// Its strips are that card, not a second cut card: one requirement, the whole card's, whose
// rescan seals the card and leaves nothing open.
TEST(CardEvidenceSealingTest, StripsOfACardLeftForItsRescanAreThatCard) {
    struct Case {
        const char* name;
        std::vector<double> strips;  // rows of the card seen from its top before its whole views
    };
    for (const Case& c : {Case{"three strips", {20, 30, 40}}, Case{"one strip", {40}}}) {
        SCOPED_TRACE(c.name);
        CardEvidenceAssembler assembler(32);
        int f = 0;
        for (double rows : c.strips)
            assembler.ingest({observation(frameID(++f), {0, cardRect(0).y, 300, rows}, false, 40)}, 0, kBatch);
        std::vector<Uuid> observed;
        for (int k = 0; k < 2; ++k) {
            assembler.ingest({seen(++f, 0)}, 0, kBatch);
            observed.push_back(frameID(f));
        }
        assembler.ingest({observation(frameID(++f), {0, cardRect(0).y + 50, 300, 50}, false, 40)}, 0, kBatch);
        observed.push_back(frameID(f));
        std::sort(observed.begin(), observed.end());

        const auto end = assembler.sealConfirmedEnd(kBatch);
        EXPECT_TRUE(end.sealedTracks.empty());
        ASSERT_EQ(end.rescanRequirements.size(), 1u);
        EXPECT_EQ(end.rescanRequirements[0].interval, (TurboLogicalInterval{cardRect(0).minY(), cardRect(0).maxY()}));
        EXPECT_EQ(end.rescanRequirements[0].observedFrameIDs, observed);

        const std::vector<Uuid> proof{frameID(20), frameID(21), frameID(22)};
        for (const auto& frame : proof) assembler.ingest({observation(frame, cardRect(0), true, 40)}, 0, kBatch);
        const auto task = incompleteCardTask(end.rescanRequirements[0]);
        const auto sealed = assembler.sealIncompleteCardEvidence(task, proof, kBatch).sealedTracks;
        ASSERT_EQ(sealed.size(), 1u);
        EXPECT_NO_THROW(assembler.validateSealedTrack(sealed[0]));
        EXPECT_TRUE(assembler.unresolvedFrameIDs(kBatch).empty());
        EXPECT_NO_THROW(assembler.finishBatch(kBatch));
    }
}

// A run interrupted while a card waited for its rescan stored that rescan; the replayed card
// waits for it again, also where its views alone would now seal it at the list's end, so the
// stored task finds its card. A task stored for another card changes nothing.
TEST(CardEvidenceSealingTest, AReplayedCardWithAStoredRescanStaysOpenForIt) {
    const Rect card = cardRect(1);
    const Rect cutAtTop{0, card.y + 40, 300, 60};
    auto replay = [&](CardEvidenceAssembler& assembler) {
        for (int frame = 1; frame <= 3; ++frame) assembler.ingest({seen(frame, 1)}, 0, kBatch);
        assembler.ingest({observation(frameID(4), cutAtTop, false, 41)}, 0, kBatch);
    };
    auto endAfterRestoring = [&](CardEvidenceAssembler& assembler, const TurboRescanTask& task) {
        replay(assembler);
        assembler.restoreStoredRescans(kBatch, {task});
        return assembler.sealConfirmedEnd(kBatch);
    };
    CardEvidenceAssembler reference(32);
    replay(reference);
    const auto referenceEnd = reference.sealConfirmedEnd(kBatch);
    ASSERT_EQ(referenceEnd.sealedTracks.size(), 1u);
    TurboCardRescanRequirement requirement;
    requirement.batchID = kBatch;
    requirement.interval = {card.minY(), card.maxY()};
    requirement.structuralHash = 41;
    requirement.observedFrameIDs = {frameID(1), frameID(2), frameID(3), frameID(4)};
    std::sort(requirement.observedFrameIDs.begin(), requirement.observedFrameIDs.end());
    const TurboRescanTask stored = incompleteCardTask(requirement);
    TurboRescanTask otherCard = stored;
    otherCard.interval = {cardRect(2).minY(), cardRect(2).maxY()};
    TurboRescanTask otherHash = stored;
    otherHash.structuralHash = 99;

    {
        CardEvidenceAssembler assembler(32);
        const auto end = endAfterRestoring(assembler, stored);
        EXPECT_TRUE(end.sealedTracks.empty());
        ASSERT_EQ(end.rescanRequirements.size(), 1u);
        EXPECT_EQ(end.rescanRequirements[0].interval, stored.interval);
        EXPECT_EQ(end.rescanRequirements[0].observedFrameIDs, stored.observedFrameIDs);
        EXPECT_EQ(assembler.unresolvedFrameIDs(kBatch).size(), 4u);
    }
    for (const auto& task : {otherCard, otherHash}) {
        CardEvidenceAssembler assembler(32);
        const auto end = endAfterRestoring(assembler, task);
        EXPECT_TRUE(end.rescanRequirements.empty());
        ASSERT_EQ(end.sealedTracks.size(), 1u);
        EXPECT_EQ(end.sealedTracks[0].id, referenceEnd.sealedTracks[0].id);
    }
    CardEvidenceAssembler assembler(32);
    replay(assembler);
    EXPECT_THROW(assembler.restoreStoredRescans(kOtherBatch, {stored}), TurboEvidenceError);
}

// The frames still pending when a run was interrupted are replayed in one call, in capture
// order. A card near the list's end seen whole and then, at the end, only as strips cut by the
// list's top must come back as the run had built it, whatever the frames' identifiers: the
// stored rescan names every one of those frames.
TEST(CardEvidenceSealingTest, FramesReplayedInOneCallJoinTheirCardsAsWhenTheyCameOneByOne) {
    // Whole views in frames 7 to 9 (8 and 9: too few to seal the card at the end), then strips
    // of the card's lower rows; the strips' frames have the lower identifiers.
    for (const int firstWhole : {8, 7}) {
        SCOPED_TRACE(firstWhole);
        std::vector<std::vector<TurboCardObservation>> captured;
        for (int f = firstWhole; f <= 9; ++f) captured.push_back({seen(f, 0)});
        const double rows[] = {60, 40, 40};
        for (int f = 1; f <= 3; ++f)
            captured.push_back(
                {observation(frameID(f), {0, cardRect(0).maxY() - rows[f - 1], 300, rows[f - 1]}, false, 40)});

        CardEvidenceAssembler oneByOne(32), replayed(32);
        std::vector<TurboCardObservation> all;
        for (const auto& frame : captured) {
            oneByOne.ingest(frame, 0, kBatch);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        replayed.ingest(all, 0, kBatch);
        const auto live = oneByOne.sealConfirmedEnd(kBatch);
        const auto replay = replayed.sealConfirmedEnd(kBatch);
        if (firstWhole == 8) {
            ASSERT_EQ(live.rescanRequirements.size(), 1u);
            EXPECT_EQ(live.rescanRequirements[0].observedFrameIDs.size(), 5u);
        } else {
            EXPECT_TRUE(live.rescanRequirements.empty());
            EXPECT_EQ(live.sealedTracks.size(), 1u);
        }
        EXPECT_EQ(replay, live);
    }
}

struct RescanScene {
    CardEvidenceAssembler assembler{32};
    TurboRescanTask task;
    std::vector<Uuid> proof{frameID(5), frameID(6), frameID(7)};

    RescanScene() {
        // Card 0 cut off in frames 1 and 2, then whole in the three frames of the rescan.
        assembler.ingest({observation(frameID(1), {0, 100, 300, 60}, false, 40)}, 0, kBatch);
        assembler.ingest({observation(frameID(2), {0, 100, 300, 70}, false, 40)}, 0, kBatch);
        task = incompleteCardTask(assembler.sealConfirmedEnd(kBatch).rescanRequirements.at(0));
        for (int f = 5; f <= 7; ++f) assembler.ingest({seen(f, 0)}, 0, kBatch);
    }
};

TEST(CardEvidenceSealingTest, DedicatedRescanSealsTheOneCardItProves) {
    RescanScene scene;
    EXPECT_EQ(scene.task.interval, (TurboLogicalInterval{100, 170}));
    const auto result = scene.assembler.sealIncompleteCardEvidence(scene.task, scene.proof, kBatch);
    ASSERT_EQ(result.sealedTracks.size(), 1u);
    EXPECT_TRUE(result.rescanRequirements.empty());
    EXPECT_EQ(result.sealedTracks[0].observations.size(), 5u);
    EXPECT_NO_THROW(scene.assembler.validateSealedTrack(result.sealedTracks[0]));
    EXPECT_TRUE(scene.assembler.unresolvedFrameIDs(kBatch).empty());
    EXPECT_NO_THROW(scene.assembler.finishBatch(kBatch));
    // The stored proof is gone with the batch; the watermark proof does not hold.
    EXPECT_EQ(errorOf([&] { scene.assembler.validateSealedTrack(result.sealedTracks[0]); }),
              TurboEvidenceError(Case::invalidSealedTrack, result.sealedTracks[0].id));
}

// The watermark passed the card long ago, so it is sealed at the confirmed end or by its
// rescan; frames that showed it whole during the scan must not let the first proof frames
// seal it before the rest of the proof arrives.
TEST(CardEvidenceSealingTest, ACardHandedToItsRescanWaitsForTheWholeProof) {
    for (int wholeScanFrames = 0; wholeScanFrames <= 2; ++wholeScanFrames) {
        SCOPED_TRACE(wholeScanFrames);
        CardEvidenceAssembler assembler(32);
        assembler.ingest({observation(frameID(1), {0, 100, 300, 60}, false, 40)}, 5000, kBatch);
        assembler.ingest({observation(frameID(2), {0, 130, 300, 70}, false, 40)}, 5000, kBatch);
        for (int f = 3; f < 3 + wholeScanFrames; ++f) assembler.ingest({seen(f, 0)}, 5000, kBatch);
        const auto end = assembler.sealConfirmedEnd(kBatch);
        EXPECT_TRUE(end.sealedTracks.empty());
        ASSERT_EQ(end.rescanRequirements.size(), 1u);
        const auto task = incompleteCardTask(end.rescanRequirements[0]);
        const std::vector<Uuid> proof{frameID(7), frameID(5), frameID(6)};  // as two workers may finish
        for (const auto& frame : proof)
            EXPECT_TRUE(assembler.ingest({observation(frame, cardRect(0), true, 40)}, 200, kBatch).sealedTracks.empty());
        const auto sealed = assembler.sealIncompleteCardEvidence(task, proof, kBatch).sealedTracks;
        ASSERT_EQ(sealed.size(), 1u);
        std::set<Uuid> whole;
        for (const auto& o : sealed[0].observations)
            if (o.isComplete) whole.insert(o.frameID);
        for (const auto& frame : proof) EXPECT_TRUE(whole.count(frame));
        EXPECT_NO_THROW(assembler.validateSealedTrack(sealed[0]));
        EXPECT_TRUE(assembler.unresolvedFrameIDs(kBatch).empty());
    }
}

TEST(CardEvidenceSealingTest, ADedicatedSealWithAnotherFrameNeedsItsWatermark) {
    // The card was also seen whole in a frame that is neither observed nor proof.
    RescanScene scene;
    scene.assembler.ingest({seen(8, 0)}, 0, kBatch);
    const auto track = scene.assembler.sealIncompleteCardEvidence(scene.task, scene.proof, kBatch).sealedTracks.at(0);
    EXPECT_EQ(errorOf([&] { scene.assembler.validateSealedTrack(track); }),
              TurboEvidenceError(Case::invalidSealedTrack, track.id));
    auto later = track;
    later.sealedAtLogicalY = 300.5;
    EXPECT_NO_THROW(scene.assembler.validateSealedTrack(later));
}

TEST(CardEvidenceSealingTest, DedicatedRescanRefusals) {
    struct Bad {
        const char* name;
        void (*spoil)(RescanScene&);
    };
    const Bad cases[] = {
        {"two equal proof frames", [](RescanScene& s) { s.proof[2] = s.proof[1]; }},
        {"proof frame also observed", [](RescanScene& s) { s.proof[2] = frameID(1); }},
        {"another reason", [](RescanScene& s) { s.task.reason = TurboRescanReason::coverageGap; }},
        {"not three frames asked", [](RescanScene& s) { s.task.minimumCompleteFrames = 2; }},
        {"start below 0", [](RescanScene& s) { s.task.interval.startY = -1; }},
        {"start not below end", [](RescanScene& s) { s.task.interval.endY = s.task.interval.startY; }},
        {"interval off by a little", [](RescanScene& s) { s.task.interval.endY += 0.001; }},
        {"no structural hash", [](RescanScene& s) { s.task.structuralHash.reset(); }},
        {"another task batch", [](RescanScene& s) { s.task.batchID = kOtherBatch; }},
        {"a proof frame without the card", [](RescanScene& s) { s.proof[0] = frameID(9); }},
    };
    for (const auto& c : cases) {
        RescanScene scene;
        c.spoil(scene);
        EXPECT_EQ(errorOf([&] { scene.assembler.sealIncompleteCardEvidence(scene.task, scene.proof, kBatch); }),
                  TurboEvidenceError(Case::incompleteCard, scene.task.id))
            << c.name;
        EXPECT_EQ(scene.assembler.unresolvedFrameIDs(kBatch).size(), 5u) << c.name;
    }
    RescanScene scene;
    EXPECT_EQ(errorOf([&] { scene.assembler.sealIncompleteCardEvidence(scene.task, scene.proof, kOtherBatch); }),
              TurboEvidenceError::wrongBatch(kBatch, kOtherBatch));
}

TEST(CardEvidenceSealingTest, TwoCandidateClustersAreRefused) {
    CardEvidenceAssembler assembler(32);
    auto left = [](int f, double h, bool complete) { return observation(frameID(f), {0, 100, 300, h}, complete, 40); };
    auto right = [](int f, double h, bool complete) { return observation(frameID(f), {400, 100, 300, h}, complete, 40); };
    assembler.ingest({left(1, 60, false), right(1, 60, false)}, 0, kBatch);
    assembler.ingest({left(2, 70, false), right(2, 70, false)}, 0, kBatch);
    for (int f = 5; f <= 7; ++f) assembler.ingest({left(f, 100, true), right(f, 100, true)}, 0, kBatch);
    TurboRescanTask task;
    task.id = frameID(99);
    task.batchID = kBatch;
    task.interval = {100, 170};
    task.reason = TurboRescanReason::incompleteCardEvidence;
    task.structuralHash = 40;
    task.observedFrameIDs = {frameID(1), frameID(2)};
    EXPECT_EQ(errorOf([&] { assembler.sealIncompleteCardEvidence(task, {frameID(5), frameID(6), frameID(7)}, kBatch); }),
              TurboEvidenceError(Case::incompleteCard, task.id));
}

TEST(CardEvidenceSealingTest, FinishingABatch) {
    CardEvidenceAssembler unbound(32);
    EXPECT_NO_THROW(unbound.finishBatch(kBatch));
    EXPECT_TRUE(unbound.unresolvedFrameIDs(kOtherBatch).empty());

    CardEvidenceAssembler assembler(32);
    assembler.ingest({seen(1, 0)}, 0, kBatch);
    EXPECT_EQ(errorOf([&] { assembler.finishBatch(kBatch); }), TurboEvidenceError(Case::unfinishedBatch, kBatch));
    EXPECT_EQ(errorOf([&] { assembler.finishBatch(kOtherBatch); }), TurboEvidenceError::wrongBatch(kBatch, kOtherBatch));
    EXPECT_EQ(assembler.unresolvedFrameIDs(kBatch), std::unordered_set<Uuid>{frameID(1)});
    for (int f = 2; f <= 3; ++f) assembler.ingest({seen(f, 0)}, 0, kBatch);
    EXPECT_EQ(assembler.sealConfirmedEnd(kBatch).sealedTracks.size(), 1u);
    assembler.finishBatch(kBatch);
    EXPECT_NO_THROW(assembler.ingest({observation(frameID(1), cardRect(0), true, 40, kOtherBatch)}, 0, kOtherBatch));
}

TEST(CardEvidenceSealingTest, SealedTrackValidationRejectsWhatSealingCouldNotHaveMade) {
    CardEvidenceAssembler assembler(32);
    for (int f = 1; f <= 3; ++f) assembler.ingest({seen(f, 0, true, f)}, 0, kBatch);
    const auto track = assembler.ingest({}, 10000, kBatch).sealedTracks.at(0);
    ASSERT_NO_THROW(assembler.validateSealedTrack(track));
    struct Bad {
        const char* name;
        void (*spoil)(TurboCardTrack&);
    };
    const Bad cases[] = {
        {"not in observation order", [](TurboCardTrack& t) { std::swap(t.observations[0], t.observations[2]); }},
        {"two observations of one frame", [](TurboCardTrack& t) { t.observations[1].frameID = t.observations[0].frameID; }},
        {"structural hash 0", [](TurboCardTrack& t) { t.observations[1].structuralHash = 0; }},
        {"pixel width 0", [](TurboCardTrack& t) { t.observations[1].sourceCardRect.width = 0; }},
        {"two structural hashes", [](TurboCardTrack& t) { t.observations[1].structuralHash = 77; }},
        {"no complete observation", [](TurboCardTrack& t) { for (auto& o : t.observations) o.isComplete = false; }},
        {"rectangle not canonical", [](TurboCardTrack& t) { t.logicalRect.y += 1; }},
        {"another salt", [](TurboCardTrack& t) { t.identitySalt += 1; }},
        {"another identifier", [](TurboCardTrack& t) { t.id = frameID(1234); }},
        // Bottom 202 plus height 100: sealing needs more than 302.
        {"watermark exactly at the limit", [](TurboCardTrack& t) { t.sealedAtLogicalY = 302; }},
    };
    for (const auto& c : cases) {
        auto bad = track;
        c.spoil(bad);
        EXPECT_EQ(errorOf([&] { assembler.validateSealedTrack(bad); }), TurboEvidenceError(Case::invalidSealedTrack, bad.id))
            << c.name;
    }
}

TEST(CardEvidenceSealingTest, ACollidingIdentifierIsRefused) {
    // A deriver and finalizer that give every key the same identifier.
    const Uuid fixed = frameID(555);
    CardEvidenceAssembler assembler(32, [&](const std::string&, uint32_t) { return fixed; },
                                    [](const Uuid& derived, const std::string&, uint32_t) { return derived; });
    for (int f = 1; f <= 3; ++f) assembler.ingest({seen(f, 0), seen(f, 1)}, 0, kBatch);
    EXPECT_EQ(errorOf([&] { assembler.ingest({}, 10000, kBatch); }), TurboEvidenceError(Case::identifierCollision, fixed));
    // Nothing was sealed by the failed call.
    EXPECT_EQ(assembler.unresolvedFrameIDs(kBatch).size(), 3u);
}

}  // namespace
