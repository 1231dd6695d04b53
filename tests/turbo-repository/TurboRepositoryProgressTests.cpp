#include "TurboRepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;

using E = TurboRepositoryError;

TEST_F(TurboStoreTest, ARunWithoutBatchesRecoversNothingAndReportsOnlyItsDiskUse) {
    disk->bytes = 4096;
    disk->askedPaths = {"stale"};
    auto recovery = store->recoveryState(kRun);
    EXPECT_EQ(recovery, TurboRecoveryState{});
    auto progress = store->progress(kRun);
    EXPECT_EQ(progress.stage, TurboStage::scanning);
    EXPECT_EQ(progress.scanFraction, 0);
    EXPECT_EQ(progress.recognitionFraction, 0);
    EXPECT_EQ(progress.qualifiedFrameCount, 0);
    EXPECT_EQ(progress.temporaryDiskBytes, 4096u);
    EXPECT_TRUE(disk->askedPaths.empty());
}

TEST_F(TurboStoreTest, RecoveryStateReturnsTheLatestBatchWithItsStoredWork) {
    storeBatch();
    store->upsertCard(cardEvidence());
    store->saveWatermark(kRun, kBatch, 3, 1);
    TurboRescanTask task(Uuid::random(), kRun, kBatch, {10, 20}, TurboRescanReason::coverageGap, {9}, std::nullopt,
                         {kFrameA}, 3, 5);
    store->enqueueRescan(task);
    auto state = store->recoveryState(kRun);
    ASSERT_TRUE(state.batch);
    EXPECT_EQ(*state.batch, batchRecord());
    EXPECT_EQ(state.lastProcessedSequence, 3);
    EXPECT_EQ(state.lastCommittedSegment, 1);
    EXPECT_EQ(state.placements.size(), 3u);
    EXPECT_EQ(state.coverage, (std::vector<TurboCoverageEvidence>{coverage()}));
    EXPECT_EQ(state.pendingRescans, (std::vector<TurboRescanTask>{task}));

    // Of two batches started at the same time, the one whose id sorts last is the latest.
    auto later = uuid("F2222222-2222-4222-8222-222222222222");
    store->createBatch(batchRecord(later, kRun, 1000));
    EXPECT_EQ(store->recoveryState(kRun).batch->id, later);
}

TEST_F(TurboStoreTest, ProgressCountsStoredWorkAndHoldsBackTheLastPercentWhileWorkIsOpen) {
    disk->bytes = 7;
    storeBatch();
    store->upsertCard(cardEvidence());
    auto p = store->progress(kRun);
    EXPECT_EQ(p.qualifiedFrameCount, 3);
    EXPECT_EQ(p.pendingFrameCount, 3);
    EXPECT_EQ(p.discoveredProductCount, 1);
    EXPECT_EQ(p.pendingProductCount, 1);
    EXPECT_EQ(p.recognitionFraction, 0);
    EXPECT_EQ(p.scanFraction, 0);  // scanning without an end proof
    EXPECT_EQ(disk->askedPaths.size(), 3u);

    store->markCardCommitted(kCard, 1, 5);
    EXPECT_EQ(store->progress(kRun).recognitionFraction, 0.99);  // frames still pending
    processAllFrames();
    p = store->progress(kRun);
    EXPECT_EQ(p.recognitionFraction, 1);
    EXPECT_EQ(p.confirmedProductCount, 1);
    EXPECT_EQ(p.pendingFrameCount, 0);

    store->upsertCategoryEvidence(endEvidence());
    EXPECT_EQ(store->progress(kRun).scanFraction, 1);
    store->upsertCoverage(kRun, kBatch, {{800, 900}, {kFrameA}, {captureTime(0)}, 0, false});
    p = store->progress(kRun);
    EXPECT_EQ(p.scanFraction, 0);
    EXPECT_EQ(p.coverageGapCount, 1);
    EXPECT_EQ(p.recognitionFraction, 0.99);
}

TEST_F(TurboStoreTest, ScanFractionNeedsAnEndProofOrACompletedBatchWithCompleteBands) {
    struct Case {
        const char* name;
        bool end;
        bool band;
        TurboBatchState state;
        double expected;
    } cases[] = {
        {"end proof without bands", true, false, TurboBatchState::scanning, 1},
        {"completed without bands or end", false, false, TurboBatchState::completed, 0},
        {"completed with a complete band", false, true, TurboBatchState::completed, 1},
        {"scanning with a complete band", false, true, TurboBatchState::scanning, 0},
    };
    for (const auto& c : cases) {
        useFreshFile();
        store->createBatch(batchRecord());
        for (const auto& f : {frameA(), frameB(), frameC()}) store->appendFrame(f);
        if (c.end) store->upsertCategoryEvidence(endEvidence());
        if (c.band) store->upsertCoverage(kRun, kBatch, coverage());
        store->updateBatchState(kBatch, c.state, std::nullopt);
        auto p = store->progress(kRun);
        EXPECT_EQ(p.scanFraction, c.expected) << c.name;
        EXPECT_EQ(p.stage, c.state == TurboBatchState::completed ? TurboStage::completed : TurboStage::scanning);
    }
}

TEST_F(TurboStoreTest, ProgressAndRecoveryRefuseStoredRowsThatContradictThemselves) {
    storeBatch();
    store->upsertCard(cardEvidence());
    raw("UPDATE turbo_cards SET state = 'gone'", true);
    EXPECT_EQ(turboError([&] { store->progress(kRun); }), E::invalidRawValue("TurboCardState", "gone"));
    raw("UPDATE turbo_cards SET state = 'discovered'", true);
    raw("UPDATE turbo_coverage SET evidence_json = json_remove(evidence_json, '$.frameIDs[2]', '$.captureTimes[2]')",
        true);
    auto error = E::evidenceMismatch("TurboCoverageEvidence", "isComplete");
    EXPECT_EQ(turboError([&] { store->progress(kRun); }), error);
    EXPECT_EQ(turboError([&] { store->recoveryState(kRun); }), error);
}
