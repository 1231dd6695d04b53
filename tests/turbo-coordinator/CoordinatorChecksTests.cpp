#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

namespace zintaro {
namespace {

TEST(CoordinatorChecks, EventNumbersReadBackExactlyAndKeepAPointForWholeValues) {
    struct Case {
        double value;
        const char* text;
    };
    for (const auto& c : {Case{4194304.0, "4194304.0"}, Case{0.0, "0.0"}, Case{25.5, "25.5"}, Case{0.1, "0.1"},
                          Case{-3.0, "-3.0"}, Case{1e22, "1e+22"}}) {
        EXPECT_EQ(eventNumber(c.value), c.text);
        EXPECT_EQ(std::stod(eventNumber(c.value)), c.value);
    }
}

TurboCardObservation observation(Uuid frame, Uuid batch, double y, uint64_t hash, bool complete = true) {
    TurboCardObservation o;
    o.frameID = frame;
    o.batchID = batch;
    o.logicalRect = Rect{0, y, 10, 20};
    o.isComplete = complete;
    o.structuralHash = hash;
    return o;
}

TurboCardTrack track(Uuid id, Uuid batch, double y, std::vector<TurboCardObservation> observations) {
    TurboCardTrack t;
    t.id = id;
    t.batchID = batch;
    t.logicalRect = Rect{0, y, 10, 20};
    t.observations = std::move(observations);
    return t;
}

TEST(CoordinatorChecks, SealedTracksOfOneCardAreUnitedAndOrderedDownTheList) {
    const Uuid batch = Uuid::random(), card = Uuid::random(), other = Uuid::random();
    const Uuid f1 = Uuid::random(), f2 = Uuid::random();
    auto merged = mergeSealedTracks({track(card, batch, 50, {observation(f1, batch, 50, 7)}),
                                     track(other, batch, 10, {observation(f1, batch, 10, 8)}),
                                     track(card, batch, 60, {observation(f2, batch, 60, 7), observation(f1, batch, 50, 7)})});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].id, other);
    EXPECT_EQ(merged[1].id, card);
    EXPECT_EQ(merged[1].observations.size(), 2u);
    EXPECT_EQ(merged[1].logicalRect.minY(), 50);
    EXPECT_EQ(merged[1].logicalRect.maxY(), 80);
}

TEST(CoordinatorChecks, DisagreeingCopiesOfATrackAreRefused) {
    const Uuid batch = Uuid::random(), card = Uuid::random(), f1 = Uuid::random();
    auto second = track(card, batch, 50, {observation(f1, batch, 51, 7)});
    EXPECT_THROW(mergeSealedTracks({track(card, batch, 50, {observation(f1, batch, 50, 7)}), second}),
                 TurboCollectionError);
    second = track(card, batch, 50, {});
    second.identitySalt = 3;
    EXPECT_THROW(mergeSealedTracks({track(card, batch, 50, {}), second}), TurboCollectionError);
}

TEST(CoordinatorChecks, ATrackQualifiesForAnIncompleteCardTaskOnlyWhenEveryProofFrameShowsItWhole) {
    const Uuid batch = Uuid::random();
    const Uuid p1 = Uuid::random(), p2 = Uuid::random(), p3 = Uuid::random();
    TurboRescanTask task;
    task.batchID = batch;
    task.interval = {40, 70};
    task.structuralHash = 9;
    const std::unordered_set<Uuid> proof{p1, p2, p3};
    auto whole = track(Uuid::random(), batch, 50,
                       {observation(p1, batch, 50, 9), observation(p2, batch, 50, 9), observation(p3, batch, 50, 9)});
    EXPECT_TRUE(qualifiesForIncompleteCardTask(whole, task, proof));
    auto touching = whole;
    touching.logicalRect = Rect{0, 70, 10, 20};  // starts where the task's interval ends
    EXPECT_FALSE(qualifiesForIncompleteCardTask(touching, task, proof));
    auto cut = whole;
    cut.observations[2].isComplete = false;
    EXPECT_FALSE(qualifiesForIncompleteCardTask(cut, task, proof));
    task.structuralHash.reset();
    EXPECT_FALSE(qualifiesForIncompleteCardTask(whole, task, proof));
}

TEST(CoordinatorChecks, ATrackCoverageNeedsARecordAndAPlacementForEveryObservedFrame) {
    const Uuid batch = Uuid::random(), f1 = Uuid::random(), f2 = Uuid::random();
    std::unordered_map<Uuid, TurboFrameRecord> records;
    records[f1].id = f1;
    records[f1].capturedAt = 10;
    records[f2].id = f2;
    records[f2].capturedAt = 11;
    records[f2].isLoadingCandidate = true;
    std::unordered_map<Uuid, TurboFramePlacement> placements;
    placements[f1] = {f1, batch, 0, 100, std::nullopt, 1.5};
    const auto t = track(Uuid::random(), batch, 30, {observation(f1, batch, 30, 1), observation(f2, batch, 31, 1)});
    try {
        trackCoverage(t, records, placements);
        ADD_FAILURE() << "no placement of the second frame";
    } catch (const TurboEvidenceError& error) {
        EXPECT_EQ(error, TurboEvidenceError(TurboEvidenceError::Case::frameNotCovered, f2));
    }
    placements[f2] = {f2, batch, 0, 100, std::nullopt, std::nullopt};
    const auto coverage = trackCoverage(t, records, placements);
    EXPECT_EQ(coverage.frameIDs, (std::vector<Uuid>{f1, f2}));
    EXPECT_EQ(coverage.captureTimes, (std::vector<double>{10, 11}));
    EXPECT_EQ(coverage.maximumRegistrationErrorPixels, 1.5);
    EXPECT_TRUE(coverage.containsLoadingCandidate);
    EXPECT_EQ(coverage.interval, (TurboLogicalInterval{30, 50}));
}

TEST(CoordinatorChecks, MergedTracksTakeTheUnionTheLaterSealAndOneObservationPerFrame) {
    const Uuid batch = Uuid::random(), card = Uuid::random(), f1 = Uuid::random(), f2 = Uuid::random();
    EXPECT_TRUE(mergeSealedTracks({}).empty());
    auto first = track(card, batch, 10, {observation(f1, batch, 10, 7)});
    first.sealedAtLogicalY = 400;
    auto second = track(card, batch, 200, {observation(f2, batch, 200, 7), observation(f1, batch, 10, 7)});
    second.sealedAtLogicalY = 250;
    const auto merged = mergeSealedTracks({first, second});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].sealedAtLogicalY, 400);
    EXPECT_EQ(merged[0].logicalRect, (Rect{0, 10, 10, 210}));  // the gap between them included
    ASSERT_EQ(merged[0].observations.size(), 2u);
    EXPECT_EQ(merged[0].observations[0].frameID, f1);
    EXPECT_EQ(merged[0].observations[1].frameID, f2);
}

TEST(CoordinatorChecks, ATrackSeenOnceKeepsItsObservationsAsTheyCame) {
    const Uuid batch = Uuid::random(), f1 = Uuid::random(), f2 = Uuid::random();
    const auto lone = track(Uuid::random(), batch, 10, {observation(f2, batch, 40, 7), observation(f1, batch, 10, 7)});
    const auto merged = mergeSealedTracks({lone});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], lone);
}

TEST(CoordinatorChecks, TracksStartingAtOneHeightAreOrderedByIdentifierText) {
    const Uuid batch = Uuid::random();
    const Uuid low = Uuid::parse("0A000000-0000-4000-8000-000000000000").value();
    const Uuid high = Uuid::parse("F0000000-0000-4000-8000-000000000000").value();
    const auto merged = mergeSealedTracks({track(high, batch, 30, {}), track(low, batch, 30, {})});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].id, low);
    EXPECT_EQ(merged[1].id, high);
}

TEST(CoordinatorChecks, CopiesOfAFrameWithinOneMergedTrackMustAgree) {
    const Uuid batch = Uuid::random(), card = Uuid::random(), f1 = Uuid::random();
    auto twice = track(card, batch, 10, {observation(f1, batch, 10, 7), observation(f1, batch, 12, 7)});
    EXPECT_NO_THROW(mergeSealedTracks({twice}));  // alone it passes through untouched
    EXPECT_THROW(mergeSealedTracks({twice, track(card, batch, 10, {})}), TurboCollectionError);
    auto otherBatch = track(card, Uuid::random(), 10, {});
    EXPECT_THROW(mergeSealedTracks({track(card, batch, 10, {}), otherBatch}), TurboCollectionError);
}

// ---------------------------------------------------------------------------------------
// Work lists whose order is fixed.

TEST(CoordinatorWorkLists, FramesAreFinalisedInCaptureOrder) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), d = Uuid::random();
    EXPECT_EQ(inCaptureOrder({{12, a}, {9, b}, {10, c}}), (std::vector<Uuid>{b, c, a}));
    EXPECT_EQ(inCaptureOrder({{5, d}, {3, a}, {5, b}}), (std::vector<Uuid>{a, d, b}));
    EXPECT_TRUE(inCaptureOrder({}).empty());
}

TEST(CoordinatorWorkLists, OverlapRequirementsGoDownTheListThenByUnsignedHash) {
    auto requirement = [](double startY, uint64_t hash) {
        TurboCardRescanRequirement r;
        r.interval = {startY, startY + 64};
        r.structuralHash = hash;
        return r;
    };
    const uint64_t topBit = (1ULL << 63) | 1;
    struct Case {
        std::vector<std::pair<double, uint64_t>> given, expected;
    };
    for (const auto& c : {Case{{{300, 1}, {120, topBit}, {120, 5}}, {{120, 5}, {120, topBit}, {300, 1}}},
                          Case{{{0, 2}, {0, 2}, {-0.0, 1}}, {{-0.0, 1}, {0, 2}, {0, 2}}}, Case{{}, {}}}) {
        std::vector<TurboCardRescanRequirement> given;
        for (const auto& [y, hash] : c.given) given.push_back(requirement(y, hash));
        std::vector<std::pair<double, uint64_t>> ordered;
        for (const auto& r : orderedOverlapRequirements(given)) ordered.emplace_back(r.interval.startY, r.structuralHash);
        EXPECT_EQ(ordered, c.expected);
    }
}

TEST(CoordinatorWorkLists, DeferredAnalysesMergeTheirBatchsFramesInCaptureOrder) {
    const Uuid batch = Uuid::random(), frame = Uuid::random();
    auto analysisCarrying = [&](int64_t sequence, TurboFrameRecord record, TurboFramePlacement placement) {
        TurboFrameAnalysis analysis;
        analysis.lease.record.sequence = sequence;
        analysis.frameRecords[record.id] = record;
        analysis.framePlacements[placement.frameID] = placement;
        return analysis;
    };
    TurboFrameRecord record;
    record.id = frame;
    record.batchID = batch;
    record.capturedAt = 10;
    const TurboFramePlacement placement{frame, batch, 0, 100, std::nullopt, 1.0};
    struct Case {
        const char* name;
        std::function<void(TurboFrameRecord&, TurboFramePlacement&)> later;
        bool merges;
    };
    for (const auto& c : std::vector<Case>{
             {"equal copies", [](auto&, auto&) {}, true},
             {"state moved on", [](auto& r, auto&) { r.state = TurboFrameState::processed; }, true},
             {"another capture time", [](auto& r, auto&) { r.capturedAt = 10.5; }, false},
             {"another visual hash", [](auto& r, auto&) { r.visualHash = 1; }, false},
             {"another placement", [](auto&, auto& p) { p.originY = 1; }, false},
         }) {
        auto laterRecord = record;
        auto laterPlacement = placement;
        c.later(laterRecord, laterPlacement);
        // The later capture comes first in the list: capture order decides.
        const std::vector<TurboFrameAnalysis> analyses{analysisCarrying(8, laterRecord, laterPlacement),
                                                       analysisCarrying(3, record, placement)};
        if (!c.merges) {
            EXPECT_THROW(mergedAnalysisFrames(analyses, batch), TurboCollectionError) << c.name;
            continue;
        }
        const auto merged = mergedAnalysisFrames(analyses, batch);
        ASSERT_EQ(merged.records.count(frame), 1u) << c.name;
        EXPECT_EQ(merged.records.at(frame), laterRecord) << c.name;
        EXPECT_EQ(merged.placements.at(frame), placement) << c.name;
    }
    TurboFrameRecord foreign = record;
    foreign.id = Uuid::random();
    foreign.batchID = Uuid::random();
    const auto merged = mergedAnalysisFrames(
        {analysisCarrying(1, foreign, {foreign.id, foreign.batchID, 0, 100, std::nullopt, 1.0})}, batch);
    EXPECT_TRUE(merged.records.empty());
    EXPECT_TRUE(merged.placements.empty());
}

}  // namespace
}  // namespace zintaro

namespace zintaro {
namespace {

// A frame of `batch` placed `origin` px down its list, 100 px high, captured `capturedAt`
// seconds after the first.
struct Placed {
    double origin;
    double capturedAt;
    double error = 0.5;
    bool loading = false;
};
TurboFrameRecord placeFrame(TurboFrameAnalysis& analysis, const Uuid& batch, const Placed& p) {
    TurboFrameRecord r;
    r.id = Uuid::random();
    r.batchID = batch;
    r.capturedAt = 1000 + p.capturedAt;
    r.isLoadingCandidate = p.loading;
    analysis.frameRecords[r.id] = r;
    analysis.framePlacements[r.id] = TurboFramePlacement{r.id, batch, p.origin, 100, std::nullopt, p.error};
    return r;
}

// A list moving 40 px per stored frame of 100 px: the newest strip is seen once, so coverage
// of the whole list is always thin, while the top of the newest frame is shown by it and its
// two predecessors.
TEST(CoordinatorChecks, AFramesCoverageIsJudgedOnItsTwoNearestPredecessors) {
    const Uuid batch = Uuid::random();
    struct Case {
        const char* name;
        std::vector<Placed> earlier;
        Placed own;
        bool complete;
        TurboLogicalInterval interval;
    };
    const std::vector<Case> cases{
        {"steadyPace", {{0, 0.0}, {40, 0.1}}, {80, 0.2}, false, {80, 180}},  // 140 - 80 < 50
        {"steadyPaceSmallSteps", {{0, 0.0}, {20, 0.1}, {40, 0.2}}, {60, 0.3}, true, {60, 120}},
        {"stationary", {{0, 0.0}, {0, 0.1}}, {0, 0.2}, true, {0, 100}},
        {"oneStepFarther", {{0, 0.0}, {30, 0.1}}, {45, 0.2}, true, {45, 100}},
        {"jumpedAhead", {{0, 0.0}, {10, 0.1}}, {60, 0.2}, false, {60, 160}},
        {"onlyOnePredecessor", {{0, 0.0}}, {10, 0.1}, false, {10, 110}},
        {"predecessorsBelowDoNotCount", {{30, 0.0}, {40, 0.1}}, {20, 0.2}, false, {20, 120}},
        {"capturedTooClose", {{0, 0.0}, {10, 0.01}}, {20, 0.02}, false, {20, 100}},
        {"registrationTooLoose", {{0, 0.0}, {10, 0.1, 2.5}}, {20, 0.2}, false, {20, 100}},
        {"aLoadingNeighbour", {{0, 0.0, 0.5, true}, {10, 0.1}}, {20, 0.2}, false, {20, 100}},
    };
    for (const auto& c : cases) {
        TurboFrameAnalysis analysis;
        for (const auto& p : c.earlier) placeFrame(analysis, batch, p);
        analysis.placement = analysis.framePlacements.at(placeFrame(analysis, batch, c.own).id);
        const auto around = coverageAroundFrame(analysis);
        EXPECT_EQ(around.isComplete(), c.complete) << c.name;
        EXPECT_EQ(around.interval, c.interval) << c.name;
        EXPECT_EQ(around.frameIDs.size() == 3, c.complete || std::string(c.name) == "capturedTooClose" ||
                                                  std::string(c.name) == "registrationTooLoose" ||
                                                  std::string(c.name) == "aLoadingNeighbour")
            << c.name;
        EXPECT_EQ(around.frameIDs.front(), analysis.placement.frameID) << c.name;
    }
}

// A batch's first frames have no two predecessors: the list may stand still or move at any
// pace, they cannot show thin coverage, and a thin signal from them would make every
// category start on recovery probes. From the third frame on, the neighbours judge.
TEST(CoordinatorChecks, TheScrollFeedbackOfAFrameWaitsForTwoFramesBeforeIt) {
    using F = TurboScrollFeedback;
    const Uuid batch = Uuid::random();
    struct Case {
        const char* name;
        std::vector<Placed> earlier;
        Placed own;
        bool rescan;
        std::optional<F> expected;
    };
    const std::vector<Case> cases{
        {"theBatchsFirstFrame", {}, {0, 0.0}, false, std::nullopt},
        {"itsSecondFrame", {{0, 0.0}}, {0, 0.1}, false, std::nullopt},
        {"aLaterFrameJustAhead", {{0, 0.0}, {10, 0.1}}, {20, 0.2}, false, F::coverageHealthy},
        {"aLaterFrameFarAhead", {{0, 0.0}, {10, 0.1}}, {70, 0.2}, false, F::coverageThin},
        {"twoFramesButOneCapturedLater", {{0, 0.0}, {10, 0.5}}, {70, 0.2}, false, std::nullopt},
        {"aLoadingFirstFrame", {}, {0, 0.0, 0.5, true}, false, F::loading},
        {"aRescanFrameAloneIsThin", {}, {0, 0.0}, true, F::coverageThin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurboFrameAnalysis analysis;
        for (const auto& p : c.earlier) placeFrame(analysis, batch, p);
        const TurboFrameRecord record = placeFrame(analysis, batch, c.own);
        analysis.placement = analysis.framePlacements.at(record.id);
        // The frame's coverage of the whole list: itself alone, as while the list moves.
        analysis.coverage = {{c.own.origin, c.own.origin + 100}, {record.id}, {record.capturedAt}, 0.5, false};
        TurboRecognitionLease lease;
        lease.record = record;
        if (c.rescan)
            lease.anchoredRescanPlan = TurboRescanPlan(Uuid::random(), std::nullopt, CategoryPath("水果", ""),
                                                       {0, 100}, {}, 3);
        EXPECT_EQ(scrollFeedbackOf(analysis, lease), c.expected);
    }
}

}  // namespace
}  // namespace zintaro
