// Assembly of a sealed track's evidence: frames joined and proven, coverage, the choice of
// text and image sources, the category proof reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

#include "TurboEvidenceFixtures.hpp"
#include "support/Clock.hpp"
#include "turbo/evidence/CardEvidenceAssembler.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = TurboEvidenceError::Case;

namespace {

double at(double seconds) { return roundCaptureTime(1'765'000'000.0 + seconds); }

class CountingLoader : public TurboFrameLoading {
public:
    BgraImage load(const TurboFrameRecord& record) override {
        ++loads[record.id];
        if (fail) throw std::runtime_error("unreadable");
        return BgraImage::filled(static_cast<int>(record.width) - narrower, static_cast<int>(record.height), 0, 0, 0);
    }
    std::map<Uuid, int> loads;
    bool fail = false;
    int narrower = 0;
};

struct FrameSpec {
    int frame;
    double time;
    double sharpness = 1;
    bool complete = true;
    bool placeholder = false;
    bool loading = false;
    Rect logical = {0, 300, 540, 300};
};

// One card seen in the given frames, sealed at the confirmed end, with records, coverage and a
// category proof that fit it.
struct AssemblyScene {
    CardEvidenceAssembler assembler{32};
    TurboCardTrack track;
    std::unordered_map<Uuid, TurboFrameRecord> records;
    TurboCoverageEvidence coverage;
    TurboCategoryProof proof;
    CountingLoader loader;

    explicit AssemblyScene(const std::vector<FrameSpec>& frames) {
        std::vector<TurboCardObservation> all;
        for (const auto& f : frames) {
            auto o = observation(frameID(f.frame), f.logical, f.complete, 42);
            o.imageIsPlaceholder = f.placeholder;
            assembler.ingest({o}, 0, kBatch);
            TurboFrameRecord r;
            r.id = frameID(f.frame);
            r.runID = kRun;
            r.batchID = kBatch;
            r.sequence = f.frame;
            r.capturedAt = at(f.time);
            r.width = 540;
            r.height = 1170;
            r.bytesPerRow = 2160;
            r.contentRect = {0, 0, 540, 1170};
            r.sourceListRect = {0, 100, 540, 1000};
            r.sharpnessRatio = f.sharpness;
            r.isLoadingCandidate = f.loading;
            r.relativePath = "frames/f.raw";
            records[r.id] = r;
            coverage.frameIDs.push_back(r.id);
            coverage.captureTimes.push_back(r.capturedAt);
        }
        auto sealed = assembler.sealConfirmedEnd(kBatch);
        track = sealed.sealedTracks.empty() ? TurboCardTrack{} : sealed.sealedTracks.front();
        coverage.interval = {200, 700};
        coverage.maximumRegistrationErrorPixels = 0.5;
        proof.batchID = kBatch;
        proof.navigationEpoch = 3;
        TurboCategoryEvidence entry;
        entry.id = uuid("EEEEEEEE-0000-4000-8000-000000000001");
        entry.kind = TurboCategoryEvidenceKind::entry;
        entry.batchID = kBatch;
        entry.navigationEpoch = 3;
        entry.capturedAt = at(-1);
        proof.evidence.push_back(entry);
    }

    TurboCardEvidence assemble() { return assembler.assemble(track, records, coverage, proof, loader); }
    TurboEvidenceError error() {
        try {
            assemble();
        } catch (const TurboEvidenceError& e) {
            return e;
        }
        ADD_FAILURE() << "assembled";
        return TurboEvidenceError(Case::invalidScanWatermark);
    }
};

const std::vector<FrameSpec> kThreeFrames{{1, 0, 0.9}, {2, 0.1, 0.8}, {3, 0.2, 0.7}};

TEST(CardEvidenceAssemblyTest, EvidenceOfAWellSeenCard) {
    AssemblyScene scene({{1, 0, 0.7}, {2, 0.1, 0.9}, {3, 0.2, 0.8}, {4, 0.3, 0.6}});
    const auto evidence = scene.assemble();
    EXPECT_EQ(evidence.id, scene.track.id);
    EXPECT_EQ(evidence.batchID, kBatch);
    EXPECT_EQ(evidence.logicalRect, scene.track.logicalRect);
    EXPECT_TRUE(evidence.isCompleteCard);
    ASSERT_EQ(evidence.textSources.size(), 3u);
    // Sharpest first, its best partner, then the best of the rest.
    EXPECT_EQ(evidence.textSources[0], (TurboTextSourceEvidence{frameID(2), kBatch, at(0.1), {0, 200, 540, 300},
                                                                {240, 220, 280, 260}, 0.9}));
    EXPECT_EQ(evidence.textSources[1].frameID, frameID(3));
    EXPECT_EQ(evidence.textSources[2].frameID, frameID(1));
    ASSERT_TRUE(evidence.image);
    EXPECT_EQ(*evidence.image, (TurboImageEvidence{frameID(2), kBatch, {0, 200, 540, 300}, {20, 220, 200, 200}, 0.9, false}));
    EXPECT_EQ(evidence.categoryProofReference,
              (TurboCategoryProofReference{kBatch, 3, scene.proof.evidence[0].id, {}}));
    EXPECT_EQ(evidence.coverage, scene.coverage);
    // The image frame is a text frame: each frame decoded once.
    EXPECT_EQ(scene.loader.loads, (std::map<Uuid, int>{{frameID(1), 1}, {frameID(2), 1}, {frameID(3), 1}}));
    EXPECT_EQ(scene.assemble(), evidence);
}

TEST(CardEvidenceAssemblyTest, SourceChoice) {
    {
        // The sharpest frame has no partner 0.05 s away: the pair starts at the next one.
        AssemblyScene scene({{1, 0.03, 0.9}, {2, 0, 0.8}, {3, 0.06, 0.7}});
        const auto evidence = scene.assemble();
        ASSERT_EQ(evidence.textSources.size(), 3u);
        EXPECT_EQ(evidence.textSources[0].frameID, frameID(2));
        EXPECT_EQ(evidence.textSources[1].frameID, frameID(3));
        EXPECT_EQ(evidence.textSources[2].frameID, frameID(1));
        EXPECT_EQ(evidence.image->frameID, frameID(1));
    }
    {
        // The third reading settles a field the pair reads differently, with the one it agrees
        // with, only as a capture 0.05 s apart: a sharper frame between the pair's gives way.
        AssemblyScene scene({{1, 0, 0.9}, {2, 0.066, 0.8}, {3, 0.033, 0.85}, {4, 0.2, 0.5}});
        const auto evidence = scene.assemble();
        ASSERT_EQ(evidence.textSources.size(), 3u);
        EXPECT_EQ(evidence.textSources[0].frameID, frameID(1));
        EXPECT_EQ(evidence.textSources[1].frameID, frameID(2));
        EXPECT_EQ(evidence.textSources[2].frameID, frameID(4));
    }
    {
        // A loading candidate, however sharp, is no source; two usable frames give two sources.
        AssemblyScene scene({{1, 0, 0.5}, {2, 0.1, 0.99, true, false, true}, {3, 0.2, 0.6}});
        const auto evidence = scene.assemble();
        ASSERT_EQ(evidence.textSources.size(), 2u);
        EXPECT_EQ(evidence.textSources[0].frameID, frameID(3));
        EXPECT_EQ(evidence.textSources[1].frameID, frameID(1));
        EXPECT_EQ(evidence.image->frameID, frameID(3));
    }
    {
        AssemblyScene scene({{1, 0, 0.5, true, true}, {2, 0.1, 0.9, true, true}, {3, 0.2, 0.6, true, false}});
        EXPECT_EQ(scene.assemble().image->frameID, frameID(3));
    }
    {
        AssemblyScene scene({{1, 0, 0.5, true, true}, {2, 0.1, 0.9, true, true}, {3, 0.2, 0.6, true, true}});
        const auto image = *scene.assemble().image;
        EXPECT_EQ(image.frameID, frameID(2));
        EXPECT_TRUE(image.isPlaceholder);
    }
}

// The store maps every source crop through its frame's placement (the observation's rectangle)
// and refuses one more than 2 px off the card: a whole card seen off the track's rectangle in
// one frame, however sharp that frame, gives neither text nor picture.
TEST(CardEvidenceAssemblyTest, OnlyObservationsOnTheCardsRectangleAreSources) {
    struct Off {
        const char* name;
        Rect logical;
        bool source;
    };
    for (const auto& c : {Off{"2 px low", {0, 302, 540, 300}, true}, Off{"3 px low", {0, 303, 540, 300}, false},
                          Off{"3 px wider", {0, 300, 543, 300}, false},
                          Off{"top taken from a taller neighbour's spacing: 6 px high", {0, 294, 540, 306}, false}}) {
        AssemblyScene scene({{1, 0, 0.99, true, false, false, c.logical}, {2, 0.1, 0.8}, {3, 0.2, 0.7}, {4, 0.3, 0.6}});
        ASSERT_EQ(scene.track.logicalRect, (Rect{0, 300, 540, 300})) << c.name;
        const auto evidence = scene.assemble();
        std::vector<Uuid> sources{evidence.image->frameID};
        for (const auto& t : evidence.textSources) sources.push_back(t.frameID);
        EXPECT_EQ(std::count(sources.begin(), sources.end(), frameID(1)) > 0, c.source) << c.name;
        EXPECT_EQ(evidence.textSources.size(), 3u) << c.name;
    }
}

TEST(CardEvidenceAssemblyTest, RefusedAssemblies) {
    struct Bad {
        const char* name;
        std::function<void(AssemblyScene&)> spoil;
        TurboEvidenceError error;
    };
    const Uuid f1 = frameID(1), f2 = frameID(2);
    const std::vector<Bad> cases = {
        {"not finite watermark", [](AssemblyScene& s) { s.track.sealedAtLogicalY = NAN; },
         TurboEvidenceError(Case::invalidSealedTrack, Uuid{})},
        {"not sealed here", [](AssemblyScene& s) { s.assembler.finishBatch(kBatch); },
         TurboEvidenceError(Case::invalidSealedTrack, Uuid{})},
        {"proof of another batch", [](AssemblyScene& s) { s.proof.batchID = kOtherBatch; },
         TurboEvidenceError(Case::invalidCategoryProof)},
        {"no record", [f1](AssemblyScene& s) { s.records.erase(f1); }, TurboEvidenceError(Case::missingRawFrame, f1)},
        {"record of another frame", [f1, f2](AssemblyScene& s) { s.records[f1].id = f2; },
         TurboEvidenceError(Case::invalidFrameMetadata, f1)},
        {"record of another batch", [f1](AssemblyScene& s) { s.records[f1].batchID = kOtherBatch; },
         TurboEvidenceError::wrongBatch(kBatch, kOtherBatch)},
        {"row stride one byte short", [f1](AssemblyScene& s) { s.records[f1].bytesPerRow = 2159; },
         TurboEvidenceError(Case::invalidFrameMetadata, f1)},
        {"negative sharpness", [f1](AssemblyScene& s) { s.records[f1].sharpnessRatio = -0.1; },
         TurboEvidenceError(Case::invalidFrameMetadata, f1)},
        {"card above the list", [f1](AssemblyScene& s) { s.records[f1].sourceListRect.y = 201; },
         TurboEvidenceError(Case::invalidSourceCrop, f1)},
        {"card below the frame", [f1](AssemblyScene& s) { s.records[f1].height = 499; },
         TurboEvidenceError(Case::invalidSourceCrop, f1)},
        {"coverage interval short of the card", [](AssemblyScene& s) { s.coverage.interval.endY = 599; },
         TurboEvidenceError(Case::incompleteCoverage)},
        {"registration error above 2", [](AssemblyScene& s) { s.coverage.maximumRegistrationErrorPixels = 2.01; },
         TurboEvidenceError(Case::incompleteCoverage)},
        {"frame listed twice", [f1](AssemblyScene& s) {
             s.coverage.frameIDs.push_back(f1);
             s.coverage.captureTimes.push_back(s.records[f1].capturedAt);
         }, TurboEvidenceError(Case::duplicateCoverageFrame, f1)},
        {"frame not covered", [](AssemblyScene& s) {
             s.coverage.frameIDs.erase(s.coverage.frameIDs.begin());
             s.coverage.captureTimes.erase(s.coverage.captureTimes.begin());
         }, TurboEvidenceError(Case::frameNotCovered, f1)},
        {"coverage time differs", [](AssemblyScene& s) { s.coverage.captureTimes[0] += 0.001; },
         TurboEvidenceError(Case::coverageTimestampMismatch, f1)},
        {"negative start, still enclosing", [](AssemblyScene& s) { s.coverage.interval.startY = -1; },
         TurboEvidenceError(Case::incompleteCoverage)},
        {"loader fails", [](AssemblyScene& s) { s.loader.fail = true; },
         TurboEvidenceError(Case::rawFrameLoadFailed, f1)},
        {"decoded frame one pixel narrower", [](AssemblyScene& s) { s.loader.narrower = 1; },
         TurboEvidenceError(Case::invalidRawFrame, f1)},
    };
    for (const auto& c : cases) {
        AssemblyScene scene(kThreeFrames);
        c.spoil(scene);
        auto expected = c.error;
        if (expected.kind() == Case::invalidSealedTrack) expected = TurboEvidenceError(Case::invalidSealedTrack, scene.track.id);
        EXPECT_EQ(scene.error(), expected) << c.name;
    }
}

TEST(CardEvidenceAssemblyTest, EdgesThatPass) {
    for (auto spoil : std::vector<std::function<void(AssemblyScene&)>>{
             [](AssemblyScene& s) { s.records[frameID(1)].sharpnessRatio = 0; },
             [](AssemblyScene& s) { s.coverage.interval = {300, 600}; },
             [](AssemblyScene& s) { s.coverage.maximumRegistrationErrorPixels = 2.0; },
             [](AssemblyScene& s) {
                 s.coverage.frameIDs.push_back(frameID(9));
                 s.coverage.captureTimes.push_back(at(5));
             },
             [](AssemblyScene& s) { s.records[frameID(1)].height = 500; }}) {
        AssemblyScene scene(kThreeFrames);
        spoil(scene);
        EXPECT_NO_THROW(scene.assemble());
    }
}

TEST(CardEvidenceAssemblyTest, FramesTooCloseInTimeGiveNoTextPair) {
    AssemblyScene close({{1, 0}, {2, 0.02}, {3, 0.04}});
    EXPECT_EQ(close.error(), TurboEvidenceError(Case::insufficientIndependentTextFrames));
    AssemblyScene apart({{1, 0}, {2, 0.02}, {3, 0.05}});
    EXPECT_EQ(apart.assemble().textSources.size(), 3u);
}

// --- category proof reference ---

TurboCategoryEvidence fact(int n, TurboCategoryEvidenceKind kind, std::optional<double> y = std::nullopt) {
    TurboCategoryEvidence e;
    e.id = frameID(0xE00 + n);
    e.kind = kind;
    e.batchID = kBatch;
    e.navigationEpoch = 3;
    e.capturedAt = at(n);
    e.logicalY = y;
    return e;
}

TEST(CardEvidenceAssemblyTest, CategoryProofReference) {
    using K = TurboCategoryEvidenceKind;
    auto reference = [](double middle, std::vector<TurboCategoryEvidence> facts) {
        TurboCardTrack track;
        track.batchID = kBatch;
        track.logicalRect = {0, middle - 50, 300, 100};
        return CardEvidenceAssembler::categoryProofReference(track, TurboCategoryProof{kBatch, 3, std::move(facts)});
    };
    const auto entry = fact(1, K::entry);
    const auto d100 = fact(2, K::divider, 100.0), d900 = fact(3, K::divider, 900.0);
    struct Case {
        double middle;
        std::vector<Uuid> divider;
    };
    for (const auto& c : {Case{500, {d100.id}}, Case{900, {d900.id}}, Case{50, {}}}) {
        EXPECT_EQ(reference(c.middle, {d900, entry, d100}).applicableDividerEvidenceIDs, c.divider) << c.middle;
        EXPECT_EQ(reference(c.middle, {d100, d900, entry}).applicableDividerEvidenceIDs, c.divider) << c.middle;
    }
    EXPECT_EQ(reference(10, {entry, fact(4, K::divider, 0.0)}).applicableDividerEvidenceIDs, std::vector<Uuid>{fact(4, K::divider).id});

    auto failure = [&](std::vector<TurboCategoryEvidence> facts, Uuid batch = kBatch) {
        TurboCardTrack track;
        track.batchID = kBatch;
        track.logicalRect = {0, 0, 300, 100};
        try {
            CardEvidenceAssembler::categoryProofReference(track, TurboCategoryProof{batch, 3, std::move(facts)});
        } catch (const TurboEvidenceError& e) {
            return e;
        }
        return TurboEvidenceError(TurboEvidenceError::Case::invalidScanWatermark);
    };
    auto epoch = entry;
    epoch.navigationEpoch = 4;
    auto entryWithY = entry;
    entryWithY.logicalY = 1;
    const auto invalid = TurboEvidenceError(TurboEvidenceError::Case::invalidCategoryProof);
    EXPECT_EQ(failure({entry}, kOtherBatch), invalid);
    EXPECT_EQ(failure({}), TurboEvidenceError(TurboEvidenceError::Case::missingCategoryEntry));
    EXPECT_EQ(failure({entry, fact(5, K::entry)}), invalid);
    EXPECT_EQ(failure({entry, entry}), invalid);
    EXPECT_EQ(failure({epoch}), invalid);
    EXPECT_EQ(failure({entryWithY}), invalid);
    EXPECT_EQ(failure({entry, fact(6, K::end, 3.0)}), invalid);
    EXPECT_EQ(failure({entry, fact(7, K::divider, 50.0), fact(8, K::divider, 50.0)}), invalid);
    for (std::optional<double> y : {std::optional<double>{}, std::optional<double>{-1.0}, std::optional<double>{NAN},
                                    std::optional<double>{INFINITY}})
        EXPECT_EQ(failure({entry, fact(9, K::divider, y)}),
                  TurboEvidenceError(TurboEvidenceError::Case::invalidDividerEvidence, fact(9, K::divider).id));
}

}  // namespace
