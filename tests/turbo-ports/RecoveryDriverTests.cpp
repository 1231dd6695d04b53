#include <gtest/gtest.h>

#include <filesystem>

#include "PortFakes.hpp"
#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/TurboProductionRecoveryDriver.hpp"

namespace zintaro {
namespace {

using namespace porttest;

// The store as batch opening sees it: leases, batches, finalisations and progress.
class RecoveryPersistence final : public FakePersistence {
public:
    void migrate() override { calls.push_back("migrate"); }
    void createBatch(const TurboCategoryBatch& batch) override {
        calls.push_back("createBatch");
        recovery.batch = batch;
    }
    void restoreExpiredLeases(const Uuid&, double before) override { cutoffs.push_back(before); }
    void restoreExpiredCardLeases(const Uuid&, double) override {}
    std::optional<double> nextLeaseExpiry(const Uuid&, double) override {
        if (expiries.empty()) return std::nullopt;
        const double next = expiries.front();
        expiries.erase(expiries.begin());
        return next;
    }
    std::vector<TurboPendingFrameFinalization> loadPendingFrameFinalizations(const Uuid&, const Uuid&) override {
        return finalizations;
    }
    void saveFinalizationWatermark(const TurboPendingFrameFinalization& f) override {
        calls.push_back("watermark " + std::to_string(f.record.sequence));
    }
    void markFrameRawRemoved(const Uuid& id) override { removed.push_back(id); }
    TurboProgressSnapshot progress(const Uuid&) override { return progressSnapshot; }

    std::vector<std::string> calls;
    std::vector<double> cutoffs;
    std::vector<double> expiries;
    std::vector<TurboPendingFrameFinalization> finalizations;
    std::vector<Uuid> removed;
    TurboProgressSnapshot progressSnapshot;
};

class ScriptedDetector final : public TurboCardDetecting {
public:
    std::vector<TurboCardObservation> detect(const BgraImage&, const TurboFrameRecord& frame,
                                             const TurboFramePlacement& placement) override {
        detected.push_back(frame.id);
        TurboCardObservation o;
        o.frameID = frame.id;
        o.batchID = frame.batchID;
        o.logicalRect = {0, placement.originY + incompleteAt, 300, 200};
        o.isComplete = false;
        std::vector<TurboCardObservation> seen{o};
        for (double top : wholeAt) {
            o.logicalRect = {0, placement.originY + top, 300, 200};
            o.isComplete = true;
            seen.push_back(o);
        }
        return seen;
    }
    double incompleteAt = 100;
    std::vector<double> wholeAt;  // further cards, whole, below the frame's top
    std::vector<Uuid> detected;
};

class FixedCapacity final : public DiskCapacityProviding {
public:
    uint64_t availableBytes(const std::string& folder) override {
        asked = folder;
        return 25'000'000'000;
    }
    std::string asked;
};

struct RecoveryFixture {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zintaro-ports-recovery-" + Uuid::random().uppercaseString());
    AppPaths paths{root};
    std::shared_ptr<RecoveryPersistence> persistence = std::make_shared<RecoveryPersistence>();
    std::shared_ptr<TurboFrameStore> frameStore = std::make_shared<TurboFrameStore>(paths, kRun);
    std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
    std::shared_ptr<TurboRescanPlanner> planner = std::make_shared<TurboRescanPlanner>();
    std::shared_ptr<FixedCapacity> capacity = std::make_shared<FixedCapacity>();
    std::shared_ptr<TurboProductionMosaicState> mosaic = std::make_shared<TurboProductionMosaicState>();
    std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
    TurboCategoryBatch initial = batchContext().batch;
    TurboProductionRecoveryDriver driver{persistence, frameStore, detector, planner, capacity, root / "turbo",
                                         initial, mosaic, 64, clock};

    ~RecoveryFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // A frame stored as a raw file and as a row.
    TurboFrameRecord storedFrame(int n, TurboFrameState state) {
        auto record = frameRecord(n, at(n));
        record.sharpnessRatio = 1;
        record.state = state;
        TurboCapturedFrame frame;
        frame.id = record.id;
        frame.sequence = n;
        frame.pixelBuffer = BgraImage::filled(40, 80, 1, 2, 3);
        frame.capturedAt = record.capturedAt;
        record = frameStore->store(frame, record);
        persistence->frames.push_back(record);
        return record;
    }
    TurboCollectionRunContext run() const { return batchContext().run; }
    // The batch's entry as its proof stored it before the interruption.
    void storeEntry() {
        TurboCategoryEvidence entry;
        entry.id = frameID(80);
        entry.kind = TurboCategoryEvidenceKind::entry;
        entry.batchID = kBatch;
        entry.capturedAt = at(0);
        auto& proof = persistence->proofs[kBatch];
        proof.batchID = kBatch;
        proof.evidence.push_back(entry);
    }
};

TEST(TurboProductionRecoveryDriver, ANewRunStartsWithItsInitialBatchAndNothingElse) {
    RecoveryFixture f;
    f.persistence->progressSnapshot.temporaryDiskBytes = 777;
    f.driver.recordStoredRawFrame(frameRecord(1, at(1)));
    const auto recovery = f.driver.openBatch(f.run());
    EXPECT_EQ(f.persistence->calls, (std::vector<std::string>{"migrate", "createBatch"}));
    EXPECT_EQ(recovery.context.batch, f.initial);
    EXPECT_TRUE(recovery.frameRecords.empty());
    EXPECT_TRUE(recovery.replayObservations.empty());
    EXPECT_FALSE(recovery.coverage);
    EXPECT_FALSE(recovery.categoryProof);
    EXPECT_EQ(recovery.scanWatermarkY, 0);
    EXPECT_EQ(f.driver.temporaryRawBytes(), 777u);  // the store's figure replaces the count
    EXPECT_EQ(f.mosaic->batchID(), kBatch);

    auto foreign = f.run();
    foreign.runID = kOtherBatch;
    EXPECT_THROW(f.driver.openBatch(foreign), TurboCollectionError);
}

TEST(TurboProductionRecoveryDriver, ReopeningReplaysUnfinishedFramesAndRestoresTheChainInCaptureOrder) {
    RecoveryFixture f;
    f.persistence->recovery.batch = f.initial;
    f.storeEntry();
    const auto first = f.storedFrame(1, TurboFrameState::processed);
    const auto second = f.storedFrame(2, TurboFrameState::processed);
    const auto third = f.storedFrame(3, TurboFrameState::pending);
    const auto unplaced = f.storedFrame(4, TurboFrameState::pending);
    // Two frames at one origin, listed out of capture order.
    f.persistence->recovery.placements = {{first.id, kBatch, 0, 60, std::nullopt, std::nullopt},
                                          {third.id, kBatch, 40, 60, 0.0, 0.5},
                                          {second.id, kBatch, 40, 60, 40.0, 0.5}};
    auto task = TurboRescanTask(frameID(90), kRun, kBatch, {10, 50}, TurboRescanReason::incompleteCardEvidence, {1}, 7,
                                {first.id}, 3, at(0));
    f.persistence->recovery.pendingRescans = {task};
    f.persistence->recovery.coverage = {{{0, 900}, {}, {}, 0, false}, {{100, 900}, {}, {}, 0, false}};
    f.detector->incompleteAt = 10;
    // Cards stored before the interruption: the assembler is told where they lie.
    for (double y : {45.0, 251.0}) {
        TurboPersistedCard card;
        card.evidence.id = Uuid::random();
        card.evidence.batchID = kBatch;
        card.evidence.logicalRect = {0, y, 300, 200};
        card.runID = kRun;
        card.batchID = kBatch;
        f.persistence->cards.push_back(card);
    }

    const auto recovery = f.driver.openBatch(f.run());
    EXPECT_EQ(recovery.persistedCardRects, (std::vector<Rect>{{0, 45, 300, 200}, {0, 251, 300, 200}}));
    EXPECT_EQ(recovery.persistedCardIDs.size(), 2u);
    EXPECT_EQ(f.persistence->calls, (std::vector<std::string>{"migrate"}));
    EXPECT_EQ(recovery.context.batch, f.initial);
    // Replayed: the processed frame an incomplete card needs, then the pending placed frame.
    EXPECT_EQ(f.detector->detected, (std::vector<Uuid>{first.id, third.id}));
    EXPECT_EQ(recovery.replayObservations.size(), 2u);
    EXPECT_EQ(recovery.coverage->interval, (TurboLogicalInterval{0, 900}));
    // The chain ends at 100, but an unfinished card starts at 10.
    EXPECT_EQ(recovery.scanWatermarkY, 10);
    EXPECT_EQ(recovery.frameRecords.size(), 4u);
    EXPECT_EQ(recovery.pendingRescans, std::vector<TurboRescanTask>{task});
    EXPECT_TRUE(f.planner->next());  // queued again
    // The restored mosaic continues after the last captured frame at origin 40.
    auto next = frameRecord(5, at(5));
    next.sharpnessRatio = 1;
    EXPECT_EQ(f.mosaic->append(next, FrameRegistrationResult{0, 0, 0, 0.5, false}).placement.originY, 40);
    (void)unplaced;
}

// Killed after the entry proof's frames were stored but before its evidence was: the frames
// precede the entry the next start proves, so cards read from them could never be validated.
// They are named to be let go, and nothing is replayed from them; once an entry is stored, the
// same frames are replayed.
TEST(TurboProductionRecoveryDriver, FramesOfABatchWhoseEntryWasNeverStoredAreLetGo) {
    RecoveryFixture f;
    f.persistence->recovery.batch = f.initial;
    const auto first = f.storedFrame(1, TurboFrameState::pending);
    const auto second = f.storedFrame(2, TurboFrameState::pending);
    f.persistence->recovery.placements = {{first.id, kBatch, 0, 60, std::nullopt, std::nullopt},
                                          {second.id, kBatch, 0, 60, 0.0, 0.5}};

    auto recovery = f.driver.openBatch(f.run());
    EXPECT_EQ(recovery.framesBeforeEntryIDs, (std::vector<Uuid>{first.id, second.id}));
    EXPECT_TRUE(recovery.replayObservations.empty());
    EXPECT_TRUE(f.detector->detected.empty());

    f.storeEntry();
    recovery = f.driver.openBatch(f.run());
    EXPECT_TRUE(recovery.framesBeforeEntryIDs.empty());
    EXPECT_EQ(f.detector->detected, (std::vector<Uuid>{first.id, second.id}));
}

// Three pending frames: one of the scan, one at rest of a completed card rescan and one of a
// card rescan still pending, whose task names the scanned frame.
struct CardRescanScene {
    RecoveryFixture f;
    TurboFrameRecord scanned = f.storedFrame(1, TurboFrameState::pending);
    TurboFrameRecord completedProof = f.storedFrame(2, TurboFrameState::pending);
    TurboFrameRecord pendingProof = f.storedFrame(3, TurboFrameState::pending);
    TurboRescanTask task{frameID(91), kRun, kBatch, {1679, 1883}, TurboRescanReason::incompleteCardEvidence,
                         {1}, 7, {scanned.id}, 3, at(0)};

    CardRescanScene() {
        f.storeEntry();
        auto& recovery = f.persistence->recovery;
        recovery.batch = f.initial;
        recovery.pendingRescans = {task};
        recovery.placements = {{scanned.id, kBatch, 0, 60, std::nullopt, std::nullopt}};
        recovery.rescanPlacements = {{completedProof.id, kBatch, 1200.25, 60, std::nullopt, std::nullopt},
                                     {pendingProof.id, kBatch, 1404.5, 60, std::nullopt, std::nullopt}};
        recovery.cardRescanFrames = {{completedProof.id, frameID(90), {1475, 1679}},
                                     {pendingProof.id, task.id, {1679, 1883}}};
    }
};

// The frames at rest of a card rescan also show the next cut card, whole and placed a fraction
// of a pixel off the scan. Their analysis kept the rescan's own card only, and so does the
// replay of a completed rescan's frames; a chain frame keeps all. The frames of a rescan still
// pending are left to the resumed rescan. The pending frames of the completed rescan are
// named: no lease takes them again; so are those of the pending rescan no stored proof names.
TEST(TurboProductionRecoveryDriver, ACardRescansFramesAreReplayedWithItsOwnCardOnly) {
    CardRescanScene scene;
    auto& f = scene.f;
    f.detector->incompleteAt = 0;
    f.detector->wholeAt = {275, 479};

    const auto recovery = f.driver.openBatch(f.run());
    std::vector<std::pair<Uuid, double>> replayed;
    for (const auto& o : recovery.replayObservations) replayed.emplace_back(o.frameID, o.logicalRect.minY());
    EXPECT_EQ(replayed, (std::vector<std::pair<Uuid, double>>{{scene.scanned.id, 0},
                                                              {scene.scanned.id, 275},
                                                              {scene.scanned.id, 479},
                                                              {scene.completedProof.id, 1475.25}}));
    EXPECT_EQ(recovery.completedRescanFrameIDs, std::vector<Uuid>{scene.completedProof.id});
    EXPECT_EQ(recovery.unprovenRescanFrameIDs, std::vector<Uuid>{scene.pendingProof.id});
    f.persistence->recovery.coverage = {{{1679, 1883}, {scene.pendingProof.id}, {at(3)}, 0, false}};
    EXPECT_TRUE(f.driver.openBatch(f.run()).unprovenRescanFrameIDs.empty()) << "a stored proof names it";
}

// Killed after a pending rescan stored its card but before the rescan was marked completed: the
// card stays stored, but the assembler is not told of it, or it would take in the task's cut
// card and no requirement would be rebuilt for the task. Cards read from other frames are told.
TEST(TurboProductionRecoveryDriver, ACardStoredByAPendingRescanIsLeftToThatRescan) {
    CardRescanScene scene;
    struct Case {
        const char* name;
        Uuid imageFrame, textFrame;
        std::vector<Uuid> coverage;
        double y;
        bool told;
    };
    const auto& scanned = scene.scanned.id;
    const auto& completed = scene.completedProof.id;
    const auto& pending = scene.pendingProof.id;
    const auto card = [](const Case& c) {
        TurboPersistedCard stored;
        stored.evidence.id = Uuid::random();
        stored.evidence.batchID = kBatch;
        stored.evidence.logicalRect = {0, c.y, 300, 204};
        stored.evidence.image = TurboImageEvidence{};
        stored.evidence.image->frameID = c.imageFrame;
        stored.evidence.textSources = {TurboTextSourceEvidence{}};
        stored.evidence.textSources[0].frameID = c.textFrame;
        stored.evidence.coverage.frameIDs = c.coverage;
        return stored;
    };
    // The cut card's whole views in the scan can give it its picture and text: only its
    // coverage shows the rescan's frames then. A neighbour covered by them is another card.
    for (const auto& c : std::vector<Case>{
             {"scanned", scanned, scanned, {scanned}, 1679, true},
             {"completed rescan", completed, completed, {scanned, completed}, 1679, true},
             {"pending rescan's picture", pending, scanned, {scanned, pending}, 1679, false},
             {"pending rescan's text", scanned, pending, {scanned, pending}, 1679, false},
             {"pending rescan in the coverage only", scanned, scanned, {scanned, pending}, 1679.001, false},
             {"neighbour covered by the pending rescan", scanned, scanned, {scanned, pending}, 1475, true}}) {
        SCOPED_TRACE(c.name);
        scene.f.persistence->cards = {card(c)};
        const auto recovery = scene.f.driver.openBatch(scene.f.run());
        EXPECT_EQ(recovery.persistedCardIDs.size(), 1u);
        EXPECT_EQ(recovery.persistedCardRects.size(), c.told ? 1u : 0u);
    }
}

TEST(TurboProductionRecoveryDriver, WaitsOutYoungLeasesAndFinishesInterruptedFinalisations) {
    RecoveryFixture f;
    f.persistence->recovery.batch = f.initial;
    f.persistence->expiries = {at(20)};  // a lease taken 10 s before now
    const auto done = f.storedFrame(1, TurboFrameState::processed);
    const auto half = f.storedFrame(2, TurboFrameState::processed);
    f.persistence->finalizations = {{done, 1, TurboPersistedFrameFinalizationStage::watermarkSaved},
                                    {half, 2, TurboPersistedFrameFinalizationStage::frameCompleted}};
    f.driver.openBatch(f.run());
    ASSERT_EQ(f.clock->sleeps.size(), 1u);
    EXPECT_NEAR(f.clock->sleeps[0], 20.001, 1e-9);
    EXPECT_EQ(f.persistence->cutoffs.size(), 2u);
    EXPECT_EQ(f.persistence->calls, (std::vector<std::string>{"migrate", "watermark 2"}));
    EXPECT_EQ(f.persistence->removed, (std::vector<Uuid>{done.id, half.id}));
    EXPECT_THROW(f.frameStore->load(done), TurboFrameStoreError);  // raw file gone
}

// A run resumed soon after its interruption waits for the leases it held: the operator is told
// so every second with the seconds left, the log at the wait's start and every ten seconds.
TEST(TurboProductionRecoveryDriver, TheWaitForTheInterruptedRunsLeasesIsToldSecondBySecond) {
    RecoveryFixture f;
    f.persistence->recovery.batch = f.initial;
    f.persistence->expiries = {at(20)};  // a lease taken 10 s before now
    std::vector<std::string> notices;
    std::vector<CollectionLogEvent> logged;
    f.driver.announceLeaseWaits([&](const std::string& text) { notices.push_back(text); },
                                [&](const CollectionLogEvent& event) { logged.push_back(event); });
    f.driver.openBatch(f.run());
    const auto told = [](int seconds) {
        return "正在恢复中断的极速采集：等待中断前未完成的识别任务释放，约 " + std::to_string(seconds) + " 秒后继续";
    };
    ASSERT_EQ(notices.size(), 21u);
    for (int i = 0; i < 21; ++i) EXPECT_EQ(notices[i], told(21 - i));
    ASSERT_EQ(logged.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(logged[i], CollectionLogEvent::info(told(21 - 10 * i)));
    // The same wait as untold: 20 s and the wake-up margin.
    double slept = 0;
    for (double s : f.clock->sleeps) {
        EXPECT_LE(s, 1.0);
        slept += s;
    }
    EXPECT_NEAR(slept, 20.001, 1e-9);
    EXPECT_EQ(f.persistence->cutoffs.size(), 2u);
}

// The batch is complete only once every frame is finalised; the scroll waits only for frames
// still to analyse, not for analysed ones held until the category's end commits their cards.
// Cards stored while their list was scanned wait for its end to be committed: the frames they
// read are named at the opening, so the resumed run keeps them; committed and given-up cards,
// and cards whose readings are kept, read nothing any more.
TEST(TurboProductionRecoveryDriver, TheFramesOfStoredCardsNotYetCommittedAreNamedAtTheOpening) {
    CardRescanScene scene;
    const auto& scanned = scene.scanned.id;
    const auto& completed = scene.completedProof.id;
    struct Case {
        const char* name;
        TurboPersistedCardState state;
        std::vector<Uuid> named;
        bool readingKept = false;
    };
    for (const auto& c : std::vector<Case>{{"discovered", TurboPersistedCardState::discovered, {completed, scanned}},
                                           {"leased", TurboPersistedCardState::processing, {completed, scanned}},
                                           {"committed", TurboPersistedCardState::committed, {}},
                                           {"given up", TurboPersistedCardState::needsHuman, {}},
                                           {"discovered, reading kept", TurboPersistedCardState::discovered, {}, true},
                                           {"leased, reading kept", TurboPersistedCardState::processing, {}, true}}) {
        SCOPED_TRACE(c.name);
        TurboPersistedCard stored;
        stored.state = c.state;
        stored.evidence.id = Uuid::random();
        stored.evidence.batchID = kBatch;
        stored.evidence.logicalRect = {0, 0, 300, 204};
        stored.evidence.image = TurboImageEvidence{};
        stored.evidence.image->frameID = scanned;
        stored.evidence.textSources = {TurboTextSourceEvidence{}, TurboTextSourceEvidence{}};
        stored.evidence.textSources[0].frameID = completed;
        stored.evidence.textSources[1].frameID = scanned;
        scene.f.persistence->cards = {stored};
        scene.f.persistence->keptReadings.clear();
        if (c.readingKept) scene.f.persistence->keptReadings[stored.evidence.id].recognized.cardID = stored.evidence.id;
        auto named = scene.f.driver.openBatch(scene.f.run()).uncommittedCardFrameIDs;
        std::sort(named.begin(), named.end());
        auto expected = c.named;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(named, expected);
    }
}

TEST(TurboProductionRecoveryDriver, SnapshotsCountTheBatchAndTheRun) {
    RecoveryFixture f;
    f.storedFrame(1, TurboFrameState::pending);
    f.storedFrame(2, TurboFrameState::processing);
    f.storedFrame(3, TurboFrameState::processed);
    const auto analysed = f.storedFrame(4, TurboFrameState::processing);
    f.persistence->upsertPlacement({analysed.id, kBatch, 0, 80, std::nullopt, std::nullopt});
    f.persistence->progressSnapshot.discoveredProductCount = 5;
    f.persistence->progressSnapshot.confirmedProductCount = 7;
    f.persistence->progressSnapshot.coverageGapCount = 2;
    f.persistence->progressSnapshot.pendingRescanCount = 1;
    // Products still to commit are the batch's cards not committed and not given up: a card
    // given up after its third attempt is a product issue and does not hold its category open.
    using State = TurboPersistedCardState;
    struct Case {
        const char* name;
        std::vector<State> cards;
        int64_t uncommitted;
    };
    for (const auto& c : {Case{"none", {}, 0},
                          Case{"all committed", {State::committed, State::committed}, 0},
                          Case{"one given up", {State::committed, State::needsHuman}, 0},
                          Case{"one to lease", {State::discovered, State::needsHuman}, 1},
                          Case{"one leased", {State::processing, State::committed}, 1}}) {
        SCOPED_TRACE(c.name);
        f.persistence->cards.clear();
        for (State state : c.cards) {
            TurboPersistedCard card;
            card.state = state;
            f.persistence->cards.push_back(card);
        }
        EXPECT_EQ(f.driver.completionSnapshot(batchContext()), (TurboCompletionSnapshot{3, c.uncommitted, 2, 1}));
    }
    f.driver.recordStoredRawFrame(frameRecord(1, at(1)));
    const auto pressure = f.driver.backpressureSnapshot(batchContext());
    EXPECT_EQ(pressure, (TurboBackpressureSnapshot{0, 2, 25'000'000'000, 80 * 160 + 28}));
    EXPECT_EQ(f.capacity->asked, (f.root / "turbo").string());
}

}  // namespace
}  // namespace zintaro
