#include <cmath>
#include <functional>
#include <limits>

#include "TurboRepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

std::vector<int64_t> sequences(const std::vector<TurboFrameRecord>& frames) {
    std::vector<int64_t> out;
    for (const auto& f : frames) out.push_back(f.sequence);
    return out;
}

const Uuid kTask = uuid("7A5C0000-0000-4000-8000-000000000001");

}  // namespace

TEST_F(TurboStoreTest, FramesAreLeasedInCaptureOrderUnderTheCallersLeaseAndClock) {
    store->createBatch(batchRecord());
    for (int64_t sequence : {5, 3, 9})
        store->appendFrame(frameRecord(Uuid::random(), sequence, sequence * 0.05, 0.5));
    EXPECT_TRUE(store->leasePendingFrames(kRun, 0, kLease, 100).empty());
    EXPECT_TRUE(store->leasePendingFrames(kRun, -1, kLease, 100).empty());
    auto leased = store->leasePendingFrames(kRun, 2, kLease, 100);
    EXPECT_EQ(sequences(leased), (std::vector<int64_t>{3, 5}));
    for (const auto& f : leased) EXPECT_EQ(f.state, TurboFrameState::processing);
    EXPECT_EQ(store->nextLeaseExpiry(kRun, 30), 130);
    EXPECT_EQ(sequences(store->leasePendingFrames(kRun, 5, kOtherLease, 101)), (std::vector<int64_t>{9}));
}

// A frame waits for its analysis while pending or leased without a stored placement; once
// placed it is analysed, also while its lease holds it for cards not yet committed.
TEST_F(TurboStoreTest, FramesAwaitingAnalysisArePendingOrLeasedWithoutAPlacement) {
    store->createBatch(batchRecord());
    for (const auto& f : {frameA(), frameB(), frameC()}) store->appendFrame(f);
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"stored", [] {}},
        {"A and B leased", [&] { store->leasePendingFrames(kRun, 2, kLease, 100); }},
        {"A analysed", [&] { store->upsertPlacement(placement(kFrameA, 0, std::nullopt)); }},
        {"B analysed", [&] { store->upsertPlacement(placement(kFrameB, 30, 30)); }},
        {"A completed", [&] { store->completeFrame(kFrameA, kLease); }},
        {"B's lease expired", [&] { store->restoreExpiredLeases(kRun, 200); }},
    };
    const std::vector<int64_t> awaiting{3, 3, 2, 1, 1, 2};
    const std::vector<int64_t> unfinished{3, 3, 3, 3, 2, 2};
    for (size_t k = 0; k < steps.size(); ++k) {
        steps[k].second();
        int64_t open = 0;
        for (const auto& f : store->loadFrames(kRun, kBatch))
            open += f.state == TurboFrameState::pending || f.state == TurboFrameState::processing;
        EXPECT_EQ(store->countFramesAwaitingAnalysis(kRun, kBatch), awaiting[k]) << steps[k].first;
        EXPECT_EQ(open, unfinished[k]) << steps[k].first;
    }
    EXPECT_EQ(turboError([&] { store->countFramesAwaitingAnalysis(kOtherRun, kBatch); }),
              TurboRepositoryError::relationshipMismatch("TurboFrameRecord", "runID", kRun, kOtherRun));
}

TEST_F(TurboStoreTest, AForeignOrExpiredLeaseCannotFinishAFrame) {
    store->createBatch(batchRecord());
    store->appendFrame(frameA());
    store->leasePendingFrames(kRun, 1, kLease, 100);
    EXPECT_EQ(turboError([&] { store->completeFrame(kFrameA, kOtherLease); }), TurboRepositoryError::leaseMismatch());
    EXPECT_EQ(turboError([&] { store->markFrameAmbiguous(kFrameA, kOtherLease, "x"); }),
              TurboRepositoryError::leaseMismatch());

    // A lease taken exactly at the cut-off is not expired; one older is given back.
    store->restoreExpiredLeases(kRun, 100);
    EXPECT_EQ(store->loadFrames(kRun, kBatch)[0].state, TurboFrameState::processing);
    store->restoreExpiredLeases(kRun, 131 - 30);
    EXPECT_EQ(store->loadFrames(kRun, kBatch)[0].state, TurboFrameState::pending);
    EXPECT_EQ(turboError([&] { store->completeFrame(kFrameA, kLease); }), TurboRepositoryError::leaseMismatch());

    auto again = store->leasePendingFrames(kRun, 1, kOtherLease, 140);
    ASSERT_EQ(again.size(), 1u);
    store->markFrameAmbiguous(kFrameA, kOtherLease, "blurred");
    EXPECT_EQ(store->loadFrames(kRun, kBatch)[0].state, TurboFrameState::ambiguous);
}

TEST_F(TurboStoreTest, AnchoredRescanLeasesTakeOnlyTheRequestedPendingFrames) {
    store->createBatch(batchRecord());
    for (const auto& f : {frameA(), frameB(), frameC()}) store->appendFrame(f);
    EXPECT_EQ(turboError([&] { store->leasePendingFrames(kRun, {kFrameA, kFrameA}, 3, kLease, 1); }),
              TurboRepositoryError::invalidEvidence("TurboAnchoredRescanLease"));
    store->leasePendingFrames(kRun, {kFrameB}, 1, kOtherLease, 1);
    store->completeFrame(kFrameB, kOtherLease);
    EXPECT_EQ(sequences(store->leasePendingFrames(kRun, {kFrameC, kFrameB, kFrameA}, 1, kLease, 2)),
              (std::vector<int64_t>{1}));
    EXPECT_EQ(sequences(store->leasePendingFrames(kRun, {kFrameC, kFrameB, kFrameA}, 5, kLease, 2)),
              (std::vector<int64_t>{3}));
}

TEST_F(TurboStoreTest, FinalisationRunsInItsThreeStepsAndNeverBackwards) {
    store->createBatch(batchRecord());
    for (const auto& f : {frameA(), frameB()}) store->appendFrame(f);
    auto leased = store->leasePendingFrames(kRun, 2, kLease, 1);
    // Completed out of order, read back in capture order.
    store->completeFrame(kFrameB, kLease, 4);
    EXPECT_THROW(store->completeFrame(kFrameA, kLease, -1), SQLiteDatabaseError);
    EXPECT_EQ(store->loadFrames(kRun, kBatch)[0].state, TurboFrameState::processing);  // rolled back
    store->completeFrame(kFrameA, kLease, 3);
    auto pending = store->loadPendingFrameFinalizations(kRun, kBatch);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].record.id, kFrameA);
    EXPECT_EQ(pending[0].commitSegment, 3);
    EXPECT_EQ(pending[1].stage, TurboPersistedFrameFinalizationStage::frameCompleted);

    EXPECT_EQ(turboError([&] { store->markFrameRawRemoved(kFrameA); }),
              TurboRepositoryError::invalidTransition("TurboFrameFinalization", kFrameA));
    store->saveFinalizationWatermark(pending[0]);
    EXPECT_EQ(turboError([&] { store->saveFinalizationWatermark(pending[0]); }),
              TurboRepositoryError::invalidTransition("TurboFrameFinalization", kFrameA));
    auto saved = pending[0];
    saved.stage = TurboPersistedFrameFinalizationStage::watermarkSaved;
    EXPECT_EQ(turboError([&] { store->saveFinalizationWatermark(saved); }),
              TurboRepositoryError::invalidTransition("TurboFrameFinalization", kFrameA));
    store->markFrameRawRemoved(kFrameA);
    pending = store->loadPendingFrameFinalizations(kRun, kBatch);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].record.id, kFrameB);
    auto recovery = store->recoveryState(kRun);
    EXPECT_EQ(recovery.lastProcessedSequence, 1);
    EXPECT_EQ(recovery.lastCommittedSegment, 3);
}

TEST_F(TurboStoreTest, WatermarkColumnsOnlyGrow) {
    store->createBatch(batchRecord());
    struct Step {
        std::optional<int64_t> sequence, segment, expectedSequence, expectedSegment;
    } steps[] = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                 {5, std::nullopt, 5, std::nullopt},
                 {3, 2, 5, 2},
                 {std::nullopt, 1, 5, 2}};
    for (const auto& step : steps) {
        store->saveWatermark(kRun, kBatch, step.sequence, step.segment);
        auto state = store->recoveryState(kRun);
        EXPECT_EQ(state.lastProcessedSequence, step.expectedSequence);
        EXPECT_EQ(state.lastCommittedSegment, step.expectedSegment);
    }
    EXPECT_EQ(turboError([&] { store->saveWatermark(kOtherRun, kBatch, 1, 1); }),
              TurboRepositoryError::relationshipMismatch("TurboWatermark", "runID", kRun, kOtherRun));
}

TEST_F(TurboStoreTest, NextLeaseExpiryCoversFramesAndCards) {
    storeBatch();
    store->upsertCard(cardEvidence());
    for (double timeout : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(store->nextLeaseExpiry(kRun, timeout), std::nullopt);
    EXPECT_EQ(store->nextLeaseExpiry(kRun, 30), std::nullopt);
    store->leasePendingFrames(kRun, 1, kLease, 1000);
    store->leasePendingCards(kRun, kBatch, 1, kLease, 990);
    EXPECT_EQ(store->nextLeaseExpiry(kRun, 30), 1020);
    EXPECT_EQ(store->nextLeaseExpiry(kRun, -0.0), 990);
}

TEST_F(TurboStoreTest, ABatchBecomesRecognizingOnlyWhenReady) {
    EXPECT_EQ(turboError([&] {
                  auto b = batchRecord();
                  b.state = TurboBatchState::recognizing;
                  store->createBatch(b);
              }),
              TurboRepositoryError::invalidEvidence("TurboBatchRecognitionReadiness"));
    EXPECT_EQ(turboError([&] { store->updateBatchState(kBatch, TurboBatchState::recognizing, 5); }),
              TurboRepositoryError::missingRecord("TurboCategoryBatch", kBatch));
    storeBatch();
    auto notReady = TurboRepositoryError::invalidEvidence("TurboBatchRecognitionReadiness");
    // Pending frames and no end proof.
    EXPECT_EQ(turboError([&] { store->updateBatchState(kBatch, TurboBatchState::recognizing, 5); }), notReady);
    processAllFrames();
    EXPECT_EQ(turboError([&] { store->updateBatchState(kBatch, TurboBatchState::recognizing, 5); }), notReady);
    store->upsertCategoryEvidence(endEvidence());
    store->upsertCoverage(kRun, kBatch, {{800, 900}, {kFrameA}, {captureTime(0)}, 0, false});
    EXPECT_EQ(turboError([&] { store->updateBatchState(kBatch, TurboBatchState::recognizing, 5); }), notReady);
    store->upsertCoverage(kRun, kBatch, {{800, 900}, coverage().frameIDs, coverage().captureTimes, 0, false});
    store->updateBatchState(kBatch, TurboBatchState::recognizing, 5);
    EXPECT_EQ(store->recoveryState(kRun).batch->state, TurboBatchState::recognizing);
    store->updateBatchState(kBatch, TurboBatchState::completed, std::nullopt);
    store->updateBatchState(kBatch, TurboBatchState::scanning, std::nullopt);
}

TEST_F(TurboStoreTest, BadFramesAreRefusedAndNothingIsStored) {
    store->createBatch(batchRecord());
    store->appendFrame(frameA());
    auto otherRun = frameB();
    otherRun.runID = kOtherRun;
    auto escaping = frameB();
    escaping.relativePath = "turbo/../../x.bgra";
    auto sameSequence = frameB();
    sameSequence.sequence = 1;
    auto wideList = frameB();
    wideList.sourceListRect.width = 335;
    EXPECT_EQ(turboError([&] { store->appendFrame(otherRun); }),
              TurboRepositoryError::relationshipMismatch("TurboFrameRecord", "runID", kRun, kOtherRun));
    EXPECT_EQ(turboError([&] { store->appendFrame(escaping); }),
              TurboRepositoryError::invalidRelativePath("turbo/../../x.bgra"));
    EXPECT_EQ(turboError([&] { store->appendFrame(wideList); }),
              TurboRepositoryError::invalidEvidence("TurboFrameRecord.sourceListRect"));
    EXPECT_EQ(errorText([&] { store->appendFrame(sameSequence); }).find("invalid turbo frame") != std::string::npos,
              true);
    EXPECT_EQ(store->loadFrames(kRun, kBatch).size(), 1u);
}

TEST_F(TurboStoreTest, RescanFramesBelongToTheirPlanAndOnlyAnchoredLeasesTakeThem) {
    store->createBatch(batchRecord());
    store->appendFrame(frameA());
    TurboRescanTask task(kTask, kRun, kBatch, {100, 400}, TurboRescanReason::coverageGap, {}, std::nullopt, {}, 3, 5);
    store->enqueueRescan(task);
    TurboRescanPlan plan(kTask, std::nullopt, CategoryPath("饮料", ""), {100, 400}, {}, 3);
    TurboRescanPlan badPlan(kTask, std::nullopt, CategoryPath("饮料", ""), {100, 400}, {}, 2);
    EXPECT_EQ(turboError([&] { store->appendRescanFrame(frameB(), badPlan); }),
              TurboRepositoryError::invalidEvidence("TurboRescanFrameIdentity"));
    store->appendRescanFrame(frameB(), plan);
    EXPECT_EQ(store->loadRescanFrameIDs(kRun, kBatch, plan), (std::vector<Uuid>{kFrameB}));
    TurboRescanPlan moved(kTask, std::nullopt, CategoryPath("饮料", ""), {100, 401}, {}, 3);
    EXPECT_EQ(turboError([&] { store->loadRescanFrameIDs(kRun, kBatch, moved); }),
              TurboRepositoryError::evidenceMismatch("TurboRescanFrameIdentity", "plan"));
    EXPECT_EQ(sequences(store->leasePendingFrames(kRun, 5, kLease, 1)), (std::vector<int64_t>{1}));
    EXPECT_EQ(sequences(store->leasePendingFrames(kRun, {kFrameB}, 5, kLease, 1)), (std::vector<int64_t>{2}));

    store->completeRescan(kTask);
    EXPECT_EQ(turboError([&] { store->appendRescanFrame(frameC(), plan); }),
              TurboRepositoryError::invalidEvidence("TurboRescanFrameIdentity"));
    EXPECT_EQ(store->loadFrames(kRun, kBatch).size(), 2u);
}

// The frames of an incomplete-card rescan are recovered with its task, also once it has
// completed; a coverage rescan's frames are not among them.
TEST_F(TurboStoreTest, CardRescanFramesAreRecoveredWithTheirTaskAlsoOnceTheRescanCompleted) {
    storeBatch();
    const TurboCardRescanRequirement requirement{kBatch, {100, 266}, {kFrameC}, 42};
    const auto card = store->enqueueIncompleteCardRescan(kRun, kBatch, requirement, {3}, 10);
    store->enqueueRescan(
        TurboRescanTask(kTask, kRun, kBatch, {10, 300}, TurboRescanReason::coverageGap, {}, std::nullopt, {}, 3, 5));
    const Uuid proofA = uuid("D0000000-0000-4000-8000-00000000000A");
    const Uuid proofB = uuid("D0000000-0000-4000-8000-00000000000B");
    store->appendRescanFrame(frameRecord(proofA, 4, 0.15, 1.0),
                             TurboRescanPlan(card.id, std::nullopt, CategoryPath("饮料", ""), {100, 266}, {3}, 3));
    store->appendRescanFrame(frameRecord(proofB, 5, 0.2, 1.0),
                             TurboRescanPlan(kTask, std::nullopt, CategoryPath("饮料", ""), {10, 300}, {}, 3));
    const std::vector<TurboCardRescanFrame> expected{{proofA, card.id, {100, 266}}};
    EXPECT_EQ(store->recoveryState(kRun).cardRescanFrames, expected);
    store->completeRescan(card.id);
    reopen();
    store->migrate();
    EXPECT_EQ(store->recoveryState(kRun).cardRescanFrames, expected);
}

// A rescan proof may lie above the last screen: its frames are placed outside the chain, which
// later frames keep extending from its own last link, also after the file is opened again.
TEST_F(TurboStoreTest, RescanProofPlacementsStandOutsideThePlacementChain) {
    using E = TurboRepositoryError;
    storeBatch();  // A 0, B 30, C 60
    store->enqueueRescan(
        TurboRescanTask(kTask, kRun, kBatch, {10, 300}, TurboRescanReason::coverageGap, {}, std::nullopt, {}, 3, 5));
    const TurboRescanPlan plan(kTask, std::nullopt, CategoryPath("饮料", ""), {10, 300}, {}, 3);
    const Uuid proofA = uuid("D0000000-0000-4000-8000-00000000000A");
    const Uuid proofB = uuid("D0000000-0000-4000-8000-00000000000B");
    const Uuid later = uuid("D0000000-0000-4000-8000-00000000000C");
    store->appendRescanFrame(frameRecord(proofA, 4, 0.15, 1.0), plan);
    store->appendRescanFrame(frameRecord(proofB, 5, 0.2, 1.0), plan);
    store->appendFrame(frameRecord(later, 6, 0.25, 1.0));

    const TurboFramePlacement first = placement(proofA, 10, std::nullopt);
    const TurboFramePlacement second = {proofB, kBatch, 10, 700, 0.0, 0.4};
    store->upsertPlacement(first);
    store->upsertPlacement(second);
    // The chain goes on from C, not from the proof frames.
    EXPECT_EQ(turboError([&] { store->upsertPlacement(placement(later, 10, 0.0)); }),
              E::invalidEvidence("TurboFramePlacement.chain"));
    store->upsertPlacement(placement(later, 90, 30));

    reopen();
    store->migrate();
    const auto state = store->recoveryState(kRun);
    EXPECT_EQ(state.placements, (std::vector<TurboFramePlacement>{placement(kFrameA, 0, std::nullopt),
                                                                  placement(kFrameB, 30, 30),
                                                                  placement(kFrameC, 60, 30),
                                                                  placement(later, 90, 30)}));
    EXPECT_EQ(state.rescanPlacements, (std::vector<TurboFramePlacement>{first, second}));
    // A proof placement still obeys the row checks.
    EXPECT_EQ(turboError([&] { store->upsertPlacement(placement(proofA, -1, std::nullopt)); }),
              E::evidenceMismatch("TurboFramePlacement", "geometry"));
}
