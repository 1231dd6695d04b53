#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <tuple>

#include "PortFakes.hpp"
#include "ProductionPortsFixture.hpp"
#include "support/Task.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/ports/TurboCollectionProductionPorts.hpp"
#include "turbo/ports/TurboProductImageServiceAdapter.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;
using namespace std::chrono_literals;

TEST(TurboCollectionProductionPorts, AtMostTwelveRawWritesAreInFlightUntilAppendedOrRemoved) {
    PortsFixture f;
    std::vector<TurboFrameRecord> stored;
    for (int n = 1; n <= 12; ++n) stored.push_back(f.ports->storeRawFrame(f.selection(n)));
    const uint64_t perFrame = 80 * 160 + 28;
    EXPECT_EQ(f.recovery->rawBytes, 12 * perFrame);
    EXPECT_EQ(f.ports->backpressureSnapshot(batchContext()).writerDepth, 12);
    EXPECT_EQ(f.ports->backpressureSnapshot(batchContext()).pendingFrameCount, 3);

    try {
        f.ports->storeRawFrame(f.selection(13));
        FAIL() << "a 13th write was admitted";
    } catch (const TurboCollectionError& error) {
        EXPECT_EQ(error.kind(), TurboCollectionError::Case::storageBackpressure);
    }
    EXPECT_EQ(f.rawFileCount(), 12u);  // nothing written for the refused frame

    // An append frees a slot even when the row cannot be stored.
    f.store->appendError = std::make_exception_ptr(std::runtime_error("disk I/O error"));
    EXPECT_THROW(f.ports->appendFrame({batchContext(), std::nullopt, stored[0]}), std::runtime_error);
    f.store->appendError = nullptr;
    f.ports->appendFrame({batchContext(), std::nullopt, stored[1]});
    EXPECT_EQ(f.ports->writerDepth(), 10u);
    f.ports->storeRawFrame(f.selection(13));
    f.ports->storeRawFrame(f.selection(14));

    // A frame still being written cannot be admitted twice.
    f.ports->removeStoredRawFrame(stored[2]);
    EXPECT_FALSE(std::filesystem::exists(f.rawFile(3)));
    EXPECT_THROW(f.ports->storeRawFrame(f.selection(14)), TurboCollectionError);
    EXPECT_EQ(f.ports->writerDepth(), 11u);
    EXPECT_EQ(f.recovery->rawBytes, 13 * perFrame);
}

TEST(TurboCollectionProductionPorts, TheListEndCheckOfAFrameSelectedLatelyGetsItsPixels) {
    // The frame just stored may already be analysed and its file removed by a worker when the
    // capture loop asks about it.
    PortsFixture f;
    std::vector<TurboCapturedFrame> captured;
    for (int n = 1; n <= 6; ++n) {
        TurboCapturedFrame frame = f.selection(n).capturedFrame;
        ASSERT_TRUE(f.ports->selectFrame(frame, batchContext()));
        captured.push_back(frame);
    }
    f.ports->scanStatus(batchContext(), frameRecord(6, at(6)));
    f.ports->scanStatus(batchContext(), frameRecord(3, at(3)));
    f.ports->scanStatus(batchContext(), frameRecord(1, at(1)));  // long gone from memory
    f.ports->scanStatus(batchContext(), frameRecord(9, at(9)));  // never selected
    EXPECT_EQ(f.category->shownPixels,
              (std::vector<const uint8_t*>{captured[5].pixelBuffer.data(), captured[2].pixelBuffer.data(), nullptr,
                                           nullptr}));
}

TEST(TurboCollectionProductionPorts, LogsTheRunsTimeSplitWhenABatchCompletes) {
    PortsFixture f;
    std::vector<CollectionLogEvent> events;
    auto split = std::make_shared<TurboPortTimeSplit>();
    TurboCollectionProductionPorts ports(TurboCollectionProductionPorts::Dependencies{
        f.frameStore, f.store, f.collection, f.recovery, f.frames, f.category, f.navigation, f.rescans, f.planner, 64,
        f.clock, split, [&](const CollectionLogEvent& event) { events.push_back(event); }});
    ports.scanStatus(batchContext(), frameRecord(1, at(1)));
    ports.scanStatus(batchContext(), frameRecord(2, at(2)));
    ports.updateBatchState(TurboBatchState::rescanning, batchContext());
    EXPECT_TRUE(events.empty());
    ports.updateBatchState(TurboBatchState::completed, batchContext());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "turbo_time_split");
    EXPECT_EQ(events[0].details.at("scan_status_n"), "2");
    EXPECT_EQ(events[0].details.at("frame_analysis_n"), "0");
    EXPECT_EQ(events[0].details.at("category"), "水果 > 苹果梨");
    EXPECT_EQ(events[0].details.count("card_recognition_s"), 1u);
}

TEST(TurboCollectionProductionPorts, RemovingAMissingRawFileFreesTheSlotButOnlyFinalisationToleratesIt) {
    PortsFixture f;
    const auto record = f.ports->storeRawFrame(f.selection(1));
    std::filesystem::remove(f.rawFile(1));
    EXPECT_ANY_THROW(f.ports->removeStoredRawFrame(record));
    EXPECT_EQ(f.ports->writerDepth(), 0u);
    EXPECT_EQ(f.recovery->rawBytes, 80u * 160 + 28);  // unchanged by the failed removal

    TurboFrameAnalysis analysis;
    analysis.lease.record = record;
    f.ports->removeRawFrame(analysis);
    EXPECT_EQ(f.store->calls, std::vector<std::string>{"markFrameRawRemoved"});
    EXPECT_EQ(f.recovery->rawBytes, 0u);
}

TEST(TurboCollectionProductionPorts, AFrameIsAnalysedOnlyAfterTheOneBeforeItIsPersistedOrHasFailed) {
    for (const bool sevenFails : {false, true}) {
        SCOPED_TRACE(sevenFails ? "7 fails" : "7 persisted");
        PortsFixture f;
        f.store->frameLeases = {{frameRecord(7, at(7))}, {frameRecord(8, at(8))}};
        if (sevenFails) f.frames->failing = 7;
        const auto seven = f.ports->leasePendingFrame(batchContext(), 1);
        const auto eight = f.ports->leasePendingFrame(batchContext(), 2);
        ASSERT_TRUE(seven && eight);
        EXPECT_FALSE(seven->anchoredRescanPlan);

        std::atomic<bool> eightDone{false};
        Task worker([&] {
            const auto analysis = f.ports->analyzeFrame(*eight);
            f.ports->persistAnalysis(analysis);
            eightDone = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(f.frames->analysedSequences().empty());  // 8 waits for 7

        if (sevenFails) {
            EXPECT_THROW(f.ports->analyzeFrame(*seven), std::runtime_error);
        } else {
            const auto analysis = f.ports->analyzeFrame(*seven);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(f.frames->analysedSequences(), std::vector<int64_t>{7});  // not yet persisted
            f.ports->persistAnalysis(analysis);
        }
        worker.join();
        EXPECT_FALSE(worker.error());
        EXPECT_TRUE(eightDone);
        EXPECT_EQ(f.frames->analysedSequences(), (std::vector<int64_t>{7, 8}));

        // A lease whose analysis has ended cannot be analysed again.
        expectBinding([&] { f.ports->analyzeFrame(*seven); }, "analysed twice");
    }
}

TEST(TurboCollectionProductionPorts, AFrameLeasedWhileTheLeaseOfTheOneBeforeItIsUnderWayWaitsForIt) {
    // Two workers lease at once: the store hands out 7 first, but its worker is held up
    // before 7 reaches the ports' order; 8, leased meanwhile, must not be analysed first.
    PortsFixture f;
    f.store->frameLeases = {{frameRecord(7, at(7))}, {frameRecord(8, at(8))}};
    std::promise<void> sevenTaken, sevenGoesOn;
    std::shared_future<void> goOn = sevenGoesOn.get_future().share();
    f.store->afterFrameLease = [&](const std::vector<TurboFrameRecord>& leased) {
        if (leased.front().sequence != 7) return;
        sevenTaken.set_value();
        goOn.wait();
    };
    std::optional<TurboRecognitionLease> seven;
    Task leasingSeven([&] { seven = f.ports->leasePendingFrame(batchContext(), 1); });
    sevenTaken.get_future().wait();
    Task workerEight([&] {
        if (const auto eight = f.ports->leasePendingFrame(batchContext(), 2))
            f.ports->persistAnalysis(f.ports->analyzeFrame(*eight));
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(f.frames->analysedSequences().empty());
    sevenGoesOn.set_value();
    leasingSeven.join();
    ASSERT_TRUE(seven);
    f.ports->persistAnalysis(f.ports->analyzeFrame(*seven));
    workerEight.join();
    EXPECT_FALSE(workerEight.error());
    EXPECT_EQ(f.frames->analysedSequences(), (std::vector<int64_t>{7, 8}));
}

TEST(TurboCollectionProductionPorts, ACancelledWaitLeavesTheGateSoTheFrameAfterItGoes) {
    PortsFixture f;
    f.store->frameLeases = {{frameRecord(7, at(7))}, {frameRecord(8, at(8))}, {frameRecord(9, at(9))}};
    const auto seven = f.ports->leasePendingFrame(batchContext(), 1);
    const auto eight = f.ports->leasePendingFrame(batchContext(), 2);
    const auto nine = f.ports->leasePendingFrame(batchContext(), 2);
    std::atomic<bool> eightCancelled{false};
    Task waitingEight([&] {
        try {
            f.ports->analyzeFrame(*eight);
        } catch (const CancellationError&) {
            eightCancelled = true;
        }
    });
    Task waitingNine([&] { f.ports->persistAnalysis(f.ports->analyzeFrame(*nine)); });
    std::this_thread::sleep_for(30ms);
    waitingEight.cancel();
    waitingEight.join();
    EXPECT_TRUE(eightCancelled);
    f.ports->persistAnalysis(f.ports->analyzeFrame(*seven));
    waitingNine.join();
    EXPECT_FALSE(waitingNine.error());
    EXPECT_EQ(f.frames->analysedSequences(), (std::vector<int64_t>{7, 9}));
}

TEST(TurboCollectionProductionPorts, AnAnalysisIsStoredPlacementFirstThenCoverageThenCategoryEvidence) {
    PortsFixture f;
    TurboFrameAnalysis analysis;
    analysis.lease.context = batchContext();
    f.ports->persistAnalysis(analysis);
    EXPECT_EQ(f.store->calls, (std::vector<std::string>{"upsertPlacement", "upsertCoverage"}));
    f.store->calls.clear();
    analysis.categoryEvidence.resize(2);
    f.ports->persistAnalysis(analysis);
    EXPECT_EQ(f.store->calls, (std::vector<std::string>{"upsertPlacement", "upsertCoverage",
                                                        "upsertCategoryEvidence", "upsertCategoryEvidence"}));
}

// A run killed while it wrote a frame leaves the frame's partial file: a completed batch removes
// such files once they are a few seconds old, but not one a writer still holds nor a fresh one.
TEST(TurboCollectionProductionPorts, ACompletedBatchRemovesThePartialFramesOfAbandonedWrites) {
    PortsFixture f;
    f.ports->storeRawFrame(f.selection(1));  // the frames folder exists
    const auto folder = f.rawFile(1).parent_path();
    const auto partial = [&](const char* name, std::chrono::seconds age) {
        const auto path = folder / (Uuid::random().uppercaseString() + ".bgra.partial." + Uuid::random().uppercaseString());
        { std::ofstream(path) << name; }
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
        return path;
    };
    const auto abandoned = partial("abandoned", std::chrono::seconds(60));
    const auto fresh = partial("fresh", std::chrono::seconds(0));
    const auto held = partial("held", std::chrono::seconds(60));
    const int heldFile = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(heldFile, 0);
    ASSERT_EQ(::flock(heldFile, LOCK_EX | LOCK_NB), 0);
    f.clock->wallNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    f.ports->updateBatchState(TurboBatchState::rescanning, batchContext());
    EXPECT_TRUE(std::filesystem::exists(abandoned));
    f.ports->updateBatchState(TurboBatchState::completed, batchContext());
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_TRUE(std::filesystem::exists(f.rawFile(1)));  // a published frame stays
    ::close(heldFile);
}

// Only the end proof's evidence tells the rescans that the list rests on its last screen.
TEST(TurboCollectionProductionPorts, TheStoredEndProofTellsTheRescansWhereTheListRests) {
    PortsFixture f;
    const auto context = batchContext();
    TurboCategoryEvidence evidence;
    evidence.batchID = kBatch;
    evidence.navigationEpoch = context.batch.navigationEpoch;
    evidence.kind = TurboCategoryEvidenceKind::entry;
    f.ports->upsertCategoryEvidence(evidence, context);
    EXPECT_EQ(f.rescans->endsAtRest, 0);
    evidence.kind = TurboCategoryEvidenceKind::end;
    f.ports->upsertCategoryEvidence(evidence, context);
    EXPECT_EQ(f.rescans->endsAtRest, 1);
    EXPECT_EQ(f.store->calls, (std::vector<std::string>{"upsertCategoryEvidence", "upsertCategoryEvidence"}));
}

TEST(TurboCollectionProductionPorts, RecordsOfAnotherBatchAreRefusedBeforeTheStoreIsTouched) {
    PortsFixture f;
    const auto context = batchContext();
    TurboCategoryEvidence otherBatch;
    otherBatch.batchID = kOtherBatch;
    otherBatch.navigationEpoch = context.batch.navigationEpoch;
    TurboCategoryEvidence otherEpoch;
    otherEpoch.batchID = kBatch;
    otherEpoch.navigationEpoch = context.batch.navigationEpoch + 1;
    TurboCardEvidence card;
    card.batchID = kOtherBatch;
    TurboStationaryProofResult entryProof{{TurboStationaryProofPhase::entry(), context, {}}, std::nullopt,
                                          TurboCoverageEvidence{}};
    TurboRescanTask task;
    TurboStationaryProofResult shiftedProof{
        {TurboStationaryProofPhase::rescan(task, {100, 200}), context, {}}, std::nullopt,
        TurboCoverageEvidence{{100, 200.0001}, {}, {}, 0, false}};
    TurboStationaryProofResult noCoverage{
        {TurboStationaryProofPhase::rescan(task, {100, 200}), context, {}}, std::nullopt, std::nullopt};
    TurboDurableCardWork unleased;
    auto atLastEpoch = context;
    atLastEpoch.batch.navigationEpoch = std::numeric_limits<uint64_t>::max();
    f.navigation->answer = TurboCategoryNavigationResult::selected(CategoryPath("水果", "香蕉"));

    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"category evidence of another batch", [&] { f.ports->upsertCategoryEvidence(otherBatch, context); }},
        {"category evidence of another epoch", [&] { f.ports->upsertCategoryEvidence(otherEpoch, context); }},
        {"card of another batch", [&] { f.ports->upsertCard(card, context); }},
        {"entry proof as rescan proof", [&] { f.ports->persistRescanProof(entryProof); }},
        {"coverage off the anchored interval", [&] { f.ports->persistRescanProof(shiftedProof); }},
        {"rescan proof without coverage", [&] { f.ports->persistRescanProof(noCoverage); }},
        {"card work without a lease", [&] { f.ports->markCardRetryable(unleased, "x"); }},
        {"no epoch after the last", [&] { f.ports->advanceCategory(atLastEpoch); }},
    };
    for (const auto& [label, call] : cases) expectBinding(call, label);
    EXPECT_TRUE(f.store->calls.empty());

    // A leased frame of another batch is refused (it stays leased until the lease expires).
    f.store->frameLeases = {{frameRecord(3, at(3), 0, kOtherBatch)}};
    expectBinding([&] { f.ports->leasePendingFrame(context, 1); }, "frame of another batch");
    TurboRecognitionLease neverLeased{context, frameRecord(4, at(4)), Uuid::random(), false, std::nullopt};
    expectBinding([&] { f.ports->analyzeFrame(neverLeased); }, "lease not taken here");
    EXPECT_TRUE(f.frames->analysedSequences().empty());
}

TEST(TurboCollectionProductionPorts, IncompleteCardRescansAreStoredOncePerFrameAndHashAndReturnedInIntervalOrder) {
    PortsFixture f;
    const auto context = batchContext();
    f.store->frames = {frameRecord(1, at(1), 0xAA), frameRecord(2, at(2), 0xAA), frameRecord(3, at(3), 0x05),
                       frameRecord(9, at(9), 0x01, kOtherBatch)};
    TurboCardRescanRequirement later{kBatch, {300, 400}, {frameID(2), frameID(1), frameID(2)}, 7};
    TurboCardRescanRequirement longer{kBatch, {100, 260}, {frameID(3)}, 8};
    TurboCardRescanRequirement shorter{kBatch, {100, 200}, {frameID(1), frameID(3)}, 9};
    const auto tasks = f.ports->enqueueIncompleteCardRescans({later, longer, shorter}, context);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].interval, (TurboLogicalInterval{100, 200}));
    EXPECT_EQ(tasks[1].interval, (TurboLogicalInterval{100, 260}));
    EXPECT_EQ(tasks[2].interval, (TurboLogicalInterval{300, 400}));
    EXPECT_EQ(f.store->requirements[0].observedFrameIDs, (std::vector<Uuid>{frameID(1), frameID(2)}));
    EXPECT_EQ(f.store->anchorHashes[0], std::vector<uint64_t>{0xAA});
    EXPECT_EQ(f.store->anchorHashes[2], (std::vector<uint64_t>{0x05, 0xAA}));
    ASSERT_TRUE(f.planner->next());  // queued for the planner

    const std::vector<std::pair<std::string, TurboCardRescanRequirement>> refused = {
        {"requirement of another batch", {kOtherBatch, {0, 10}, {frameID(1)}, 1}},
        {"no observed frame", {kBatch, {0, 10}, {}, 1}},
        {"frame of another batch", {kBatch, {0, 10}, {frameID(9)}, 1}},
        {"unknown frame", {kBatch, {0, 10}, {frameID(42)}, 1}},
    };
    for (const auto& [label, requirement] : refused)
        expectBinding([&] { f.ports->enqueueIncompleteCardRescans({requirement}, context); }, label);
    EXPECT_EQ(f.store->requirements.size(), 3u);

    auto withoutPlanner = f.make(nullptr);
    expectBinding([&] { withoutPlanner->enqueueIncompleteCardRescans({}, context); }, "no planner");
    EXPECT_TRUE(f.ports->enqueueIncompleteCardRescans({}, context).empty());
}

TEST(TurboCollectionProductionPorts, CategoryAdvanceCreatesTheNextBatchOnlyForASelectedCategory) {
    PortsFixture f;
    for (const auto& answer : {TurboCategoryNavigationResult::complete(), TurboCategoryNavigationResult::paused()}) {
        f.navigation->answer = answer;
        EXPECT_NE(f.ports->advanceCategory(batchContext()).kind, TurboCategoryAdvanceResult::Kind::selected);
    }
    EXPECT_TRUE(f.store->createdBatches.empty());

    f.navigation->answer = TurboCategoryNavigationResult::selected(CategoryPath("水果", "香蕉"));
    const auto result = f.ports->advanceCategory(batchContext());
    ASSERT_EQ(result.kind, TurboCategoryAdvanceResult::Kind::selected);
    ASSERT_EQ(f.store->createdBatches.size(), 1u);
    const auto& batch = f.store->createdBatches[0];
    EXPECT_EQ(result.next->batch, batch);
    EXPECT_EQ(batch.navigationEpoch, 5u);
    EXPECT_NE(batch.id, kBatch);
    EXPECT_EQ(batch.runID, kRun);
    EXPECT_EQ(batch.category, CategoryPath("水果", "香蕉"));
    EXPECT_EQ(batch.state, TurboBatchState::scanning);

    f.ports->updateBatchState(TurboBatchState::rescanning, batchContext());
    f.ports->updateBatchState(TurboBatchState::completed, batchContext());
    EXPECT_EQ(f.store->batchEndTimes, (std::vector<std::optional<double>>{std::nullopt, at(0)}));

    f.ports->prepareBatch(batchContext());
    EXPECT_TRUE(f.frames->prepared && f.category->prepared);
    f.ports->revokeNavigation();
    EXPECT_EQ(f.navigation->revocations + f.rescans->revocations, 2);

    // Planned-rescan proofs go to the frame processor, the others to the category processor.
    const TurboRescanPlan plan(Uuid::random(), std::nullopt, CategoryPath("水果", "香蕉"), {0, 1}, {1}, 3);
    f.ports->analyzeStationaryProof({TurboStationaryProofPhase::plannedRescan(plan, {0, 1}), batchContext(), {}});
    f.ports->analyzeStationaryProof({TurboStationaryProofPhase::end(), batchContext(), {}});
    EXPECT_EQ(f.frames->anchoredProofs, 1);
    EXPECT_EQ(f.category->proofs, 1);
}

TEST(TurboCollectionProductionPorts, CardWorkReconcilesCardsAlreadyCommittedThenLeasesTheNextCard) {
    PortsFixture f;
    const auto context = batchContext();
    f.store->frames = {frameRecord(5, at(5))};
    TurboPersistedCard done;
    done.evidence.id = uuid("CA4D0000-0000-4000-8000-000000000001");
    done.evidence.batchID = kBatch;
    done.evidence.image = TurboImageEvidence{frameID(5), kBatch, {}, {}, 1, false};
    done.state = TurboPersistedCardState::discovered;
    TurboPersistedCard next = done;
    next.evidence.id = uuid("CA4D0000-0000-4000-8000-000000000002");
    f.store->cards = {done, next};
    f.collection->committed = {done.evidence.id};
    f.store->cardLeases = {next};
    TurboFramePlacement placement;
    placement.frameID = frameID(5);
    f.store->recovery.placements = {placement};

    const auto work = f.ports->leasePendingCardWork(context, 1);
    EXPECT_EQ(f.store->reconciled, (std::vector<std::pair<Uuid, int64_t>>{{done.evidence.id, 5}}));
    ASSERT_TRUE(work);
    EXPECT_EQ(work->card.evidence.id, next.evidence.id);
    ASSERT_TRUE(work->card.leaseID);
    EXPECT_EQ(work->frameRecords.count(frameID(5)), 1u);
    EXPECT_EQ(work->framePlacements.count(frameID(5)), 1u);
    f.ports->markCardRetryable(*work, "recognition failed");

    TurboFrameAnalysis analysis;
    analysis.commitSegment = 5;
    const TurboCommitRequest request{context, analysis, next.evidence, {}, {}, {},
                                     TurboValidatedProduct(ProductDraft{}, {}, {}), ScreenCommit{}, *work->card.leaseID};
    EXPECT_EQ(f.ports->commitScreen(request).insertedProducts, 1);
    EXPECT_EQ(f.collection->committedCards, std::vector<Uuid>{next.evidence.id});
    f.ports->markCardCommitted(request);
    EXPECT_EQ(f.store->committedCards,
              (std::vector<std::tuple<Uuid, Uuid, int64_t>>{{next.evidence.id, *work->card.leaseID, 5}}));

    // A committed product whose card names no stored frame cannot be reconciled.
    f.store->cards[0].evidence.image->frameID = frameID(6);
    expectBinding([&] { f.ports->leasePendingCardWork(context, 1); }, "picture frame not stored");
    f.store->cardLeases.clear();
    f.collection->committed.clear();
    EXPECT_FALSE(f.ports->leasePendingCardWork(context, 1));
}

// Products stored without their card's marker come only from a run stopped between the two
// writes or from a marking that failed: they are looked for at a batch's first lease in a
// process and after such a failure, not at every lease.
TEST(TurboCollectionProductionPorts, CommittedProductsAreMatchedToTheirCardsAtABatchsFirstLeaseAndAfterAFailure) {
    enum class Since { nothing, markingFailed, cardMadeRetryable, portsMadeAgain };
    const struct {
        const char* name;
        Since since;
        bool lookedForAgain;
    } cases[] = {
        {"nothing failed", Since::nothing, false},
        {"a marking failed", Since::markingFailed, true},
        {"a card was made retryable", Since::cardMadeRetryable, true},
        {"the ports were made again", Since::portsMadeAgain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortsFixture f;
        const auto context = batchContext();
        f.store->frames = {frameRecord(5, at(5))};
        TurboPersistedCard first;
        first.evidence.batchID = kBatch;
        first.evidence.image = TurboImageEvidence{frameID(5), kBatch, {}, {}, 1, false};
        first.state = TurboPersistedCardState::discovered;
        TurboPersistedCard second = first, next = first;
        first.evidence.id = uuid("CA4D0000-0000-4000-8000-000000000011");
        second.evidence.id = uuid("CA4D0000-0000-4000-8000-000000000012");
        next.evidence.id = uuid("CA4D0000-0000-4000-8000-000000000013");
        f.store->cards = {first, next};
        f.collection->committed = {first.evidence.id};
        f.store->cardLeases = {next};
        const auto work = f.ports->leasePendingCardWork(context, 1);
        ASSERT_TRUE(work);
        EXPECT_EQ(f.store->reconciled, (std::vector<std::pair<Uuid, int64_t>>{{first.evidence.id, 5}}));

        // The second card's product is stored and its card not marked.
        f.store->cards = {first, second, next};
        f.collection->committed = {first.evidence.id, second.evidence.id};
        TurboFrameAnalysis analysis;
        analysis.commitSegment = 5;
        const TurboCommitRequest request{context, analysis, second.evidence, {}, {}, {},
                                         TurboValidatedProduct(ProductDraft{}, {}, {}), ScreenCommit{},
                                         *work->card.leaseID};
        switch (c.since) {
            case Since::nothing: break;
            case Since::markingFailed:
                f.store->markError = std::make_exception_ptr(std::runtime_error("disk I/O error"));
                EXPECT_THROW(f.ports->markCardCommitted(request), std::runtime_error);
                break;
            case Since::cardMadeRetryable: f.ports->markCardRetryable(*work, "recognition failed"); break;
            case Since::portsMadeAgain: f.ports = f.make(f.planner); break;
        }
        f.store->reconciled.clear();
        ASSERT_TRUE(f.ports->leasePendingCardWork(context, 1));
        const bool secondReconciled = std::count(f.store->reconciled.begin(), f.store->reconciled.end(),
                                                 std::pair<Uuid, int64_t>{second.evidence.id, 5}) == 1;
        EXPECT_EQ(secondReconciled, c.lookedForAgain);
    }
}

// A card an exact rescan completed is seen on frames taken after the category's end; the
// work names those frames so that validation holds them to the entry alone.
TEST(TurboCollectionProductionPorts, CardWorkNamesTheRescanFramesOfACardCompletedByARescan) {
    PortsFixture f;
    const auto context = batchContext();
    f.store->frames = {frameRecord(5, at(5)), frameRecord(6, at(6)), frameRecord(40, at(40))};
    TurboFramePlacement scanned, rescanned;
    scanned.frameID = frameID(5);
    rescanned.frameID = frameID(40);
    f.store->recovery.placements = {scanned};
    f.store->recovery.rescanPlacements = {rescanned};
    TurboPersistedCard card;
    card.evidence.id = uuid("CA4D0000-0000-4000-8000-000000000003");
    card.evidence.batchID = kBatch;
    card.evidence.coverage.interval = {600, 800};
    card.state = TurboPersistedCardState::discovered;

    struct Case {
        const char* name;
        std::vector<int> frames;
        std::vector<int> rescanFrames;
    };
    for (const Case& c : {Case{"scan and rescan frames", {6, 40, 5}, {40}}, Case{"scan frames only", {5, 6}, {}}}) {
        SCOPED_TRACE(c.name);
        card.evidence.coverage.frameIDs.clear();
        card.evidence.coverage.captureTimes.clear();
        for (int n : c.frames) {
            card.evidence.coverage.frameIDs.push_back(frameID(n));
            card.evidence.coverage.captureTimes.push_back(at(n));
        }
        f.store->cards = {card};
        f.store->cardLeases = {card};
        const auto work = f.ports->leasePendingCardWork(context, 0);
        ASSERT_TRUE(work);
        if (c.rescanFrames.empty()) {
            EXPECT_FALSE(work->rescanProof);
            continue;
        }
        ASSERT_TRUE(work->rescanProof);
        std::vector<Uuid> ids;
        std::vector<double> times;
        for (int n : c.rescanFrames) {
            ids.push_back(frameID(n));
            times.push_back(at(n));
        }
        EXPECT_EQ(work->rescanProof->frameIDs, ids);
        EXPECT_EQ(work->rescanProof->captureTimes, times);
    }
}

}  // namespace
}  // namespace zintaro

namespace zintaro {
namespace {

using namespace porttest;

TEST(TurboProductImageServiceAdapter, StoresThePictureCropOfItsFrameAndRefusesACropLeavingIt) {
    const auto root =
        std::filesystem::temp_directory_path() / ("zintaro-ports-pictures-" + Uuid::random().uppercaseString());
    TurboProductImageServiceAdapter adapter(ProductImageService(root, WebPEncodingConfiguration::production()));
    FakeFrameLoading loader;
    const auto record = frameRecord(5, at(5));  // 40 × 80
    const std::unordered_map<Uuid, TurboFrameRecord> records{{record.id, record}};
    TurboCardEvidence evidence;
    evidence.id = Uuid::random();
    evidence.batchID = kBatch;
    evidence.image = TurboImageEvidence{record.id, kBatch, {0, 0, 40, 40}, {10, 20, 30, 40}, 1, false};

    const auto stored = adapter.storeProductImage(evidence, records, loader);
    EXPECT_EQ(stored.sourceCaptureID, record.id);
    EXPECT_TRUE(std::filesystem::exists(root / stored.relativePath));

    const std::vector<std::pair<std::string, TurboPixelRect>> crops = {
        {"one pixel past the right edge", {10, 20, 31, 40}},
        {"one pixel past the bottom", {0, 41, 40, 40}},
        {"left of the frame", {-1, 0, 10, 10}},
        {"no width", {0, 0, 0, 10}},
        {"far past the edge", {std::numeric_limits<int64_t>::max(), 0, 10, 10}},
    };
    for (const auto& [label, crop] : crops) {
        auto bad = evidence;
        bad.image->cropRect = crop;
        try {
            adapter.storeProductImage(bad, records, loader);
            ADD_FAILURE() << label << ": stored";
        } catch (const ProductImageServiceError& error) {
            EXPECT_EQ(error.errorCase(), ProductImageServiceError::Case::invalidCropRegion) << label;
        }
    }

    auto noPicture = evidence;
    noPicture.image.reset();
    auto otherBatchPicture = evidence;
    otherBatchPicture.image->batchID = kOtherBatch;
    auto unknownFrame = evidence;
    unknownFrame.image->frameID = frameID(6);
    const std::unordered_map<Uuid, TurboFrameRecord> otherBatchRecord{{record.id, frameRecord(5, at(5), 0, kOtherBatch)}};
    const size_t loadsBefore = loader.loads.size();
    expectBinding([&] { adapter.storeProductImage(noPicture, records, loader); }, "no picture");
    expectBinding([&] { adapter.storeProductImage(otherBatchPicture, records, loader); }, "picture of another batch");
    expectBinding([&] { adapter.storeProductImage(unknownFrame, records, loader); }, "frame not among the records");
    expectBinding([&] { adapter.storeProductImage(evidence, {}, loader); }, "no records");
    expectBinding([&] { adapter.storeProductImage(evidence, otherBatchRecord, loader); }, "record of another batch");
    EXPECT_EQ(loader.loads.size(), loadsBefore);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// Frames replayed on resume are analysed again, through the section limit: their replayed
// observations go through it as well, frame by frame in replay order, or the card evidence
// would find a replayed frame's observations changed.
TEST(TurboCollectionProductionPorts, ReplayedObservationsKeepToTheBatchsSectionAsAnalysisDoes) {
    PortsFixture f;
    auto& recovered = f.recovery->recovered;
    recovered.context = batchContext();
    for (int n : {2, 1}) {
        const auto record = frameRecord(n, at(n));
        recovered.frameRecords.emplace(record.id, record);
        recovered.framePlacements.emplace(record.id, TurboFramePlacement{record.id, kBatch, 100.0 * n, 760});
        for (double y : {100.0 * n, 400.0 + 100 * n}) {
            TurboCardObservation o;
            o.frameID = record.id;
            o.batchID = kBatch;
            o.logicalRect = {0, y, 300, 200};
            recovered.replayObservations.push_back(o);
        }
    }
    const auto recovery = f.ports->openBatch(recovered.context.run);
    EXPECT_EQ(f.category->limited, (std::vector{frameID(2), frameID(1)}));
    std::vector<std::pair<Uuid, double>> kept;
    for (const auto& o : recovery.replayObservations) kept.emplace_back(o.frameID, o.logicalRect.y);
    EXPECT_EQ(kept, (std::vector<std::pair<Uuid, double>>{{frameID(2), 200}, {frameID(1), 100}}));
}

// A resumed run is prepared on the category of its last committed product, but its open batch
// may be a later category with nothing committed yet: the phone must show the batch's category
// before capture starts, or none of its frames joins the batch's stored ones.
TEST(TurboCollectionProductionPorts, AReopenedBatchOfAnotherCategoryIsSelectedOnThePhoneOnce) {
    struct Case {
        std::optional<CategoryPath> prepared;
        CategoryPath batch;
        std::vector<CategoryPath> entered;
    };
    const std::vector<Case> cases = {
        {CategoryPath("蔬菜", "叶菜"), CategoryPath("饮料", "饮用水"), {CategoryPath("饮料", "饮用水")}},
        {CategoryPath("饮料", "茶饮"), CategoryPath("饮料", "饮用水"), {CategoryPath("饮料", "饮用水")}},
        {CategoryPath(" 饮料", "饮用水 "), CategoryPath("饮料", "饮用水"), {}},  // a new run's own batch
        {std::nullopt, CategoryPath("饮料", "饮用水"), {}},
    };
    for (const auto& c : cases) {
        PortsFixture f;
        f.recovery->recovered.context = batchContext(c.batch);
        std::vector<CollectionLogEvent> events;
        auto d = TurboCollectionProductionPorts::Dependencies{
            f.frameStore, f.store, f.collection, f.recovery, f.frames, f.category, f.navigation, f.rescans,
            f.planner,    64,      f.clock};
        d.eventLogger = [&](const CollectionLogEvent& e) { events.push_back(e); };
        d.preparedCategory = c.prepared;
        TurboCollectionProductionPorts ports(std::move(d));
        EXPECT_EQ(ports.openBatch(f.recovery->recovered.context.run).context.batch.category, c.batch);
        ports.openBatch(f.recovery->recovered.context.run);  // the phone shows the batch already
        EXPECT_EQ(f.navigation->entered, c.entered);
        EXPECT_EQ(events.size(), c.entered.size());
    }
}

// A batch category that cannot be selected stops the opening (the run waits for the operator)
// instead of letting the run scroll through another category; the next opening tries again.
TEST(TurboCollectionProductionPorts, ABatchCategoryThatCannotBeSelectedFailsTheOpening) {
    PortsFixture f;
    f.recovery->recovered.context = batchContext(CategoryPath("饮料", "饮用水"));
    auto d = TurboCollectionProductionPorts::Dependencies{
        f.frameStore, f.store, f.collection, f.recovery, f.frames, f.category, f.navigation, f.rescans,
        f.planner,    64,      f.clock};
    d.preparedCategory = CategoryPath("蔬菜", "叶菜");
    TurboCollectionProductionPorts ports(std::move(d));
    f.navigation->enterError =
        std::make_exception_ptr(NavigationControllerError(NavigationControllerError::Case::automationPaused));
    EXPECT_THROW(ports.openBatch(f.recovery->recovered.context.run), NavigationControllerError);
    f.navigation->enterError = nullptr;
    ports.openBatch(f.recovery->recovered.context.run);
    EXPECT_EQ(f.navigation->entered, std::vector{CategoryPath("饮料", "饮用水")});
}

}  // namespace
}  // namespace zintaro
