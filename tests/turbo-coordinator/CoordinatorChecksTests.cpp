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

}  // namespace
}  // namespace zintaro
