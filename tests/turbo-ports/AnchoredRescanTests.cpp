#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "PortFakes.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;

const Uuid kTask = uuid("7A5C0000-0000-4000-8000-000000000001");
const Uuid kMergedTask = uuid("7A5C0000-0000-4000-8000-000000000002");
constexpr uint64_t kProofHash = 0x00FF00FF00FF00FFull;

class PairRegistration final : public FrameRegistering {
public:
    FrameRegistrationResult registerFrames(const BgraImage&, const BgraImage&, const TurboPixelRect&) override {
        if (failing) throw std::runtime_error("registration failed");
        if (results.empty()) return {0, 0, 0, 0.5, true};
        FrameRegistrationResult r = results.front();
        results.pop_front();
        return r;
    }
    std::deque<FrameRegistrationResult> results;
    bool failing = false;
};

class OneCardDetector final : public TurboCardDetecting {
public:
    std::vector<TurboCardObservation> detect(const BgraImage&, const TurboFrameRecord& frame,
                                             const TurboFramePlacement& placement) override {
        TurboCardObservation o;
        o.frameID = frame.id;
        o.batchID = frame.batchID;
        o.sourceCardRect = {0, 30, 40, 20};
        o.logicalRect = {0, placement.originY + top, 40, 20};
        o.isComplete = complete;
        std::vector<TurboCardObservation> cards{o};
        o.isComplete = true;
        for (double y : othersAt) {
            o.logicalRect.y = placement.originY + y;
            cards.push_back(o);
        }
        return cards;
    }
    double top = 10;  // the card's top below the screen's
    bool complete = true;  // whether that card shows whole
    std::vector<double> othersAt;  // more cards of the same size
};

TurboRescanTask task(const Uuid& id, TurboLogicalInterval interval) {
    return TurboRescanTask(id, kRun, kBatch, interval, TurboRescanReason::coverageGap, {}, std::nullopt, {}, 3, at(0));
}

// A batch placed at 0, 300, 600 and 900 (screens 60 px high), a pending rescan of `interval`
// and its three stored rescan frames 11, 12, 13, captured 0.05 s apart.
struct AnchoredFixture {
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    std::shared_ptr<FakeFrameLoading> frames = std::make_shared<FakeFrameLoading>();
    std::shared_ptr<PairRegistration> registration = std::make_shared<PairRegistration>();
    std::shared_ptr<OneCardDetector> detector = std::make_shared<OneCardDetector>();
    TurboProductionFrameProcessor processor{persistence, frames, nullptr, TurboCoordinateMapper(),
                                            CalibrationProfile{{0, 0, 0.25, 0.25}, {0, 0.25, 1, 0.75}},
                                            registration, std::make_shared<TurboProductionMosaicState>(),
                                            detector,
                                            std::make_shared<TurboSampledVisualHasher>()};
    TurboCollectionBatchContext context = batchContext();
    TurboRescanPlan plan;
    std::vector<TurboFrameRecord> proof;

    explicit AnchoredFixture(TurboLogicalInterval interval = {850, 890}, std::vector<double> chain = {0, 300, 600, 900})
        : plan(kTask, std::nullopt, context.batch.category, interval, {1}, 3) {
        for (size_t i = 0; i < chain.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            // Chain screens look nothing like the proof screen unless a case says so.
            persistence->frames.push_back(frameRecord(n, at(n), ~kProofHash));
            const bool first = i == 0;
            persistence->recovery.placements.push_back(
                {frameID(n), kBatch, chain[i], 60, first ? std::nullopt : std::optional<double>(chain[i] - chain[i - 1]),
                 first ? std::nullopt : std::optional<double>(0.5)});
        }
        for (int n = 11; n <= 13; ++n) {
            proof.push_back(frameRecord(n, at(20 + 0.05 * (n - 11)), kProofHash));
            persistence->frames.push_back(proof.back());
        }
        persistence->recovery.pendingRescans = {task(kTask, interval)};
        persistence->rescanFrameIDsByPlan[kTask] = {frameID(11), frameID(12), frameID(13)};
    }
    TurboStationaryProofRequest request(std::vector<TurboFrameRecord> records) const {
        TurboStationaryProofRequest r{TurboStationaryProofPhase::plannedRescan(plan, plan.logicalInterval), context, {}};
        for (const auto& record : records) r.frames.push_back({context, std::nullopt, record});
        return r;
    }
    TurboStationaryProofRequest request() const { return request(proof); }
    // What a prepare wrote, as the store hands it back.
    void keepWrites() {
        persistence->recovery.rescanPlacements = persistence->upsertedPlacements;
        persistence->recovery.coverage = persistence->upsertedCoverage;
    }
    TurboRecognitionLease lease(int n) const {
        return {context, frameRecord(n, at(20 + 0.05 * (n - 11)), kProofHash), frameID(900 + n), false, plan};
    }
};

bool failsWithInvalidCoverage(const std::function<void()>& call) {
    try {
        call();
    } catch (const TurboRescanExecutionError& error) {
        return error.kind() == TurboRescanExecutionError::Case::invalidCoverage;
    }
    return false;
}

TEST(TurboAnchoredRescan, ProvesTheIntervalWhereverItLiesOnTheAxis) {
    struct Case {
        const char* name;
        TurboLogicalInterval interval;
        std::vector<double> chain;
        int sameScreenAs;  // the chain frame (1-based) showing the proof's screen; 0 for none
        int anchor;        // the chain frame showing the plan's anchor screen; 0 for none
        std::optional<double> origin;  // absent: invalidCoverage and nothing written
    };
    const std::vector<double> chain = {0, 300, 600, 900};
    const Case cases[] = {
        {"inside the last screen", {910, 950}, chain, 0, 0, 900},
        // The old chain rule refused anything starting above the last placement.
        {"above the last screen, centred", {850, 890}, chain, 0, 0, 840},
        {"far above, on the screen of an earlier frame", {310, 350}, chain, 2, 0, 300},
        {"an alike screen far away does not count", {620, 660}, chain, 1, 0, 610},
        {"one bounded correction from the anchor frame", {380, 388}, chain, 0, 2, 348},
        {"the same screen outweighs the anchor frame", {340, 348}, chain, 2, 3, 300},
        {"steered too short from the anchor frame", {850, 890}, chain, 0, 2, std::nullopt},
        {"at the list top", {5, 40}, chain, 0, 0, 0},
        {"a batch without placements: the top screen", {0, 40}, {}, 0, 0, 0},
        {"a batch without placements, beyond its top screen", {10, 70}, {}, 0, 0, std::nullopt},
        {"taller than a screen", {850, 950}, chain, 0, 0, std::nullopt},
        {"the same screen does not hold the interval", {330, 390}, chain, 2, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        AnchoredFixture f(c.interval, c.chain);
        if (c.sameScreenAs) f.persistence->frames[c.sameScreenAs - 1].visualHash = kProofHash ^ 0b101;
        if (c.anchor) f.persistence->frames[c.anchor - 1].visualHash = 1;  // the plan's anchor
        if (!c.origin) {
            EXPECT_TRUE(failsWithInvalidCoverage([&] { f.processor.prepareAnchoredRescan(f.request(), f.plan); }))
                << c.name;
            EXPECT_TRUE(f.persistence->upsertedPlacements.empty() && f.persistence->upsertedCoverage.empty()) << c.name;
            continue;
        }
        const auto result = f.processor.prepareAnchoredRescan(f.request(), f.plan);
        ASSERT_EQ(f.persistence->upsertedPlacements.size(), 3u) << c.name;
        for (const auto& p : f.persistence->upsertedPlacements) EXPECT_EQ(p.originY, *c.origin) << c.name;
        ASSERT_TRUE(result.coverageEvidence) << c.name;
        EXPECT_EQ(result.coverageEvidence->interval, c.interval) << c.name;
    }
}

// Where the list stands after the search is estimated; a card rescan's card on the proof frame
// tells it exactly, as the card's earlier frames placed the card.
TEST(TurboAnchoredRescan, ACardRescanIsPlacedWhereItsCardShows) {
    struct Case {
        const char* name;
        TurboRescanReason reason;
        TurboLogicalInterval interval;
        double cardTop;  // on the proof frame, below its screen's top
        std::optional<double> origin;  // absent: the screen cannot hold the interval
        std::vector<double> othersAt = {};     // more cards on the proof frame
        std::vector<double> storedCards = {};  // tops of the batch's stored cards
        double storedHeight = 20;
        bool cardWhole = true;
    };
    // Centred on the interval, the screen would start at 833 (853-873) or 836.5 (853-880).
    const Case cases[] = {
        {"the card 10 px lower than estimated", TurboRescanReason::incompleteCardEvidence, {853, 873}, 10, 843},
        {"the card 15 px higher than estimated", TurboRescanReason::incompleteCardEvidence, {853, 873}, 35, 818},
        {"a coverage gap has no card", TurboRescanReason::coverageGap, {853, 873}, 10, 833},
        {"a card of another height", TurboRescanReason::incompleteCardEvidence, {853, 880}, 10, 836.5},
        {"a card further than one correction", TurboRescanReason::incompleteCardEvidence, {853, 873}, -50, 833},
        // Measured at the screen's top with a sliver of its neighbour, the interval (853-876) is
        // taller than the card; the stored card below it (920-940, shown at 75) places it.
        {"a stored card beside it", TurboRescanReason::incompleteCardEvidence, {853, 876}, 10, 845, {75}, {920}},
        {"stored cards outweigh the interval", TurboRescanReason::incompleteCardEvidence, {853, 873}, 10, 845, {75},
         {920}},
        {"a stored card of another height", TurboRescanReason::incompleteCardEvidence, {853, 876}, 10, 834.5, {75},
         {920}, 25},
        // The stored cards drift by the chain's registration error: at the list's top (screens
        // 0-60) or its end (900-960) the screen still holds the interval, within that bound only.
        {"the top card, its neighbour stored a thousandth lower", TurboRescanReason::incompleteCardEvidence, {0, 20}, 0,
         0, {20}, {20.001}, 20, false},
        {"the top card, its neighbour stored 2 px lower", TurboRescanReason::incompleteCardEvidence, {0, 20}, 0, 0, {20},
         {22}, 20, false},
        {"the top card, its neighbour stored 3 px lower", TurboRescanReason::incompleteCardEvidence, {0, 20}, 0,
         std::nullopt, {20}, {23}, 20, false},
        {"the last card, its neighbour stored a thousandth higher", TurboRescanReason::incompleteCardEvidence,
         {930, 960}, 30, 900, {10}, {909.999}, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnchoredFixture f(c.interval);
        f.persistence->recovery.pendingRescans = {TurboRescanTask(kTask, kRun, kBatch, c.interval, c.reason, {},
                                                                  std::nullopt, {}, 3, at(0))};
        for (double y : c.storedCards) {
            TurboPersistedCard card;
            card.evidence.logicalRect = {0, y, 40, c.storedHeight};
            f.persistence->cards.push_back(card);
        }
        f.detector->othersAt = c.othersAt;
        f.detector->top = c.cardTop;
        f.detector->complete = c.cardWhole;
        if (!c.origin) {
            EXPECT_TRUE(failsWithInvalidCoverage([&] { f.processor.prepareAnchoredRescan(f.request(), f.plan); }));
            EXPECT_TRUE(f.persistence->upsertedPlacements.empty());
            continue;
        }
        ASSERT_NO_THROW(f.processor.prepareAnchoredRescan(f.request(), f.plan));
        ASSERT_EQ(f.persistence->upsertedPlacements.size(), 3u);
        for (const auto& p : f.persistence->upsertedPlacements) EXPECT_EQ(p.originY, *c.origin);
    }
}

TEST(TurboAnchoredRescan, StationaryFramesInCaptureOrderBecomeThePlacementsAndCoverage) {
    AnchoredFixture f;
    f.registration->results = {{2.0, 0, 0, 0.25, false}, {0, 1, -1, 2.0, false}};
    const auto request = f.request({f.proof[2], f.proof[0], f.proof[1]});
    const auto result = f.processor.prepareAnchoredRescan(request, f.plan);

    const std::vector<TurboFramePlacement> expected = {
        {frameID(11), kBatch, 840, 60, std::nullopt, std::nullopt},
        {frameID(12), kBatch, 840, 60, 0.0, 0.25},
        {frameID(13), kBatch, 840, 60, 0.0, 2.0},
    };
    EXPECT_EQ(f.persistence->upsertedPlacements, expected);
    const TurboCoverageEvidence coverage{{850, 890},
                                         {frameID(11), frameID(12), frameID(13)},
                                         {at(20), at(20.05), at(20.1)},
                                         2.0,
                                         false};
    EXPECT_EQ(f.persistence->upsertedCoverage, std::vector<TurboCoverageEvidence>{coverage});
    EXPECT_EQ(result.coverageEvidence, coverage);
    EXPECT_FALSE(result.categoryEvidence);
    ASSERT_EQ(result.request.frames.size(), 3u);
    EXPECT_EQ(result.request.frames[0].record.id, frameID(13));  // as received
}

TEST(TurboAnchoredRescan, ARequestThatCannotProveTheIntervalWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(AnchoredFixture&, TurboStationaryProofRequest&, TurboRescanPlan&)> change;
    };
    const Case cases[] = {
        {"entry phase", [](auto&, auto& r, auto&) { r.phase = TurboStationaryProofPhase::entry(); }},
        {"end phase", [](auto&, auto& r, auto&) { r.phase = TurboStationaryProofPhase::end(); }},
        {"rescan phase",
         [](auto&, auto& r, auto&) { r.phase = TurboStationaryProofPhase::rescan(task(kTask, {850, 890}), {850, 890}); }},
        {"another plan's task ids",
         [](auto& f, auto& r, auto&) {
             r.phase = TurboStationaryProofPhase::plannedRescan(
                 TurboRescanPlan(kTask, std::vector<Uuid>{kTask, kMergedTask}, f.context.batch.category, {850, 890}, {1}, 3),
                 {850, 890});
         }},
        {"another anchored interval",
         [](auto& f, auto& r, auto&) { r.phase = TurboStationaryProofPhase::plannedRescan(f.plan, {850, 891}); }},
        {"two frames", [](auto&, auto& r, auto&) { r.frames.pop_back(); }},
        {"four frames for a plan asking four",
         [](auto& f, auto& r, auto& plan) {
             plan = TurboRescanPlan(kTask, std::nullopt, f.context.batch.category, {850, 890}, {1}, 4);
             r.phase = TurboStationaryProofPhase::plannedRescan(plan, {850, 890});
             r.frames.push_back(r.frames.back());
         }},
        {"a vertical offset of 2.0001 px",
         [](auto& f, auto&, auto&) { f.registration->results = {{2.0001, 0, 0, 0.5, false}}; }},
        {"fast and precise 2.5 px apart",
         [](auto& f, auto&, auto&) { f.registration->results = {{0, 0, 0, 0.5, true}, {0, 2.5, 0, 0.5, false}}; }},
        {"a loading candidate", [](auto&, auto& r, auto&) { r.frames[1].record.isLoadingCandidate = true; }},
        {"capture times 0.03 s end to end",
         [](auto&, auto& r, auto&) {
             r.frames[1].record.capturedAt = at(20.01);
             r.frames[2].record.capturedAt = at(20.03);
         }},
        {"a frame not stored for the plan",
         [](auto& f, auto&, auto&) { f.persistence->rescanFrameIDsByPlan[kTask].pop_back(); }},
        {"a frame of another batch", [](auto&, auto& r, auto&) { r.frames[0].record.batchID = kOtherBatch; }},
    };
    for (const auto& c : cases) {
        AnchoredFixture f;
        auto request = f.request();
        auto plan = f.plan;
        c.change(f, request, plan);
        EXPECT_TRUE(failsWithInvalidCoverage([&] { f.processor.prepareAnchoredRescan(request, plan); })) << c.name;
        EXPECT_TRUE(f.persistence->upsertedPlacements.empty() && f.persistence->upsertedCoverage.empty()) << c.name;
    }
    AnchoredFixture f;
    f.registration->failing = true;
    EXPECT_THROW(f.processor.prepareAnchoredRescan(f.request(), f.plan), std::runtime_error);
}

TEST(TurboAnchoredRescan, AStoredProofIsRebuiltWhileTheTasksArePending) {
    enum class Outcome { proof, absent, invalidCoverage };
    struct Case {
        const char* name;
        std::function<void(AnchoredFixture&, TurboRescanPlan&)> change;
        Outcome outcome;
    };
    const Case cases[] = {
        {"as prepared", [](auto&, auto&) {}, Outcome::proof},
        {"a merged task already completed",
         [](auto& f, auto& plan) {
             plan = TurboRescanPlan(kTask, std::vector<Uuid>{kTask, kMergedTask}, f.context.batch.category, {850, 890},
                                    {1}, 3);
         },
         Outcome::absent},
        {"neither proof nor rescan frames stored",
         [](auto& f, auto&) {
             f.persistence->recovery.coverage.clear();
             f.persistence->rescanFrameIDsByPlan.clear();
         },
         Outcome::absent},
        // Left by a kill before the proof was stored, or by a refused proof: the opening sets
        // them aside, and the rescan starts over.
        {"rescan frames stored without a proof, set aside",
         [](auto& f, auto&) {
             f.persistence->recovery.coverage.clear();
             for (int i : {4, 5, 6}) f.persistence->frames[i].state = TurboFrameState::ambiguous;
         },
         Outcome::absent},
        {"rescan frames stored without a proof, not set aside",
         [](auto& f, auto&) { f.persistence->recovery.coverage.clear(); }, Outcome::invalidCoverage},
        {"a proof stored after frames of an earlier attempt were set aside",
         [](auto& f, auto&) {
             auto earlier = frameRecord(10, at(19), kProofHash);
             earlier.state = TurboFrameState::ambiguous;
             f.persistence->frames.push_back(earlier);
             auto& ids = f.persistence->rescanFrameIDsByPlan[kTask];
             ids.insert(ids.begin(), earlier.id);
         },
         Outcome::proof},
        {"rescan frames stored in another order",
         [](auto& f, auto&) {
             auto& ids = f.persistence->rescanFrameIDsByPlan[kTask];
             std::swap(ids[0], ids[1]);
         },
         Outcome::invalidCoverage},
        {"an ambiguous proof frame",
         [](auto& f, auto&) { f.persistence->frames[5].state = TurboFrameState::ambiguous; }, Outcome::invalidCoverage},
        {"a capture time one millisecond off", [](auto& f, auto&) { f.persistence->frames[5].capturedAt += 0.001; },
         Outcome::invalidCoverage},
        {"a proof screen ending above the interval's end",
         [](auto& f, auto&) { f.persistence->recovery.rescanPlacements[2].originY = 829; }, Outcome::invalidCoverage},
        {"a proof frame without placement",
         [](auto& f, auto&) { f.persistence->recovery.rescanPlacements.pop_back(); }, Outcome::invalidCoverage},
    };
    for (const auto& c : cases) {
        AnchoredFixture f;
        f.processor.prepareAnchoredRescan(f.request({f.proof[1], f.proof[2], f.proof[0]}), f.plan);
        f.keepWrites();
        auto plan = f.plan;
        c.change(f, plan);
        if (c.outcome == Outcome::invalidCoverage) {
            EXPECT_TRUE(failsWithInvalidCoverage([&] { f.processor.recoverAnchoredRescan(plan, f.context); })) << c.name;
            continue;
        }
        const auto result = f.processor.recoverAnchoredRescan(plan, f.context);
        if (c.outcome == Outcome::absent) {
            EXPECT_FALSE(result) << c.name;
            continue;
        }
        ASSERT_TRUE(result && result->coverageEvidence) << c.name;
        EXPECT_EQ(*result->coverageEvidence, f.persistence->upsertedCoverage.at(0));
        EXPECT_EQ(result->request.phase, TurboStationaryProofPhase::plannedRescan(plan, plan.logicalInterval));
        ASSERT_EQ(result->request.frames.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(result->request.frames[i].record.id, frameID(11 + i));  // capture order
            EXPECT_FALSE(result->request.frames[i].capturedFrame);
        }
    }
}

TEST(TurboAnchoredRescan, AProofFrameIsAnalysedOnItsStoredPlacement) {
    AnchoredFixture f;
    // Nothing proven yet while the rescan frames are stored.
    EXPECT_TRUE(failsWithInvalidCoverage([&] { f.processor.analyzeFrame(f.lease(12)); }));
    f.processor.prepareAnchoredRescan(f.request(), f.plan);
    f.keepWrites();

    const auto analysis = f.processor.analyzeFrame(f.lease(12));
    EXPECT_EQ(analysis.placement, f.persistence->upsertedPlacements[1]);
    EXPECT_EQ(analysis.coverage, f.persistence->upsertedCoverage.at(0));
    ASSERT_EQ(analysis.observations.size(), 1u);
    EXPECT_EQ(analysis.observations[0].logicalRect.minY(), 850);
    EXPECT_EQ(analysis.frameRecords.size(), 3u);
    EXPECT_EQ(analysis.framePlacements.size(), 3u);
    EXPECT_EQ(analysis.scanWatermarkY, 890);
    EXPECT_EQ(analysis.commitSegment, 12);
    EXPECT_TRUE(analysis.allDependenciesResolved);

    // A card rescan's frame brings its own card alone: the neighbours it shows are committed
    // already or wait for their own rescans.
    f.detector->othersAt = {-12, 29};  // centres at 838 and 879, the interval 850-890
    EXPECT_EQ(f.processor.analyzeFrame(f.lease(12)).observations.size(), 3u);
    f.persistence->recovery.pendingRescans = {TurboRescanTask(kTask, kRun, kBatch, f.plan.logicalInterval,
                                                              TurboRescanReason::incompleteCardEvidence, {},
                                                              std::nullopt, {}, 3, at(0))};
    const auto card = f.processor.analyzeFrame(f.lease(12));
    ASSERT_EQ(card.observations.size(), 2u);
    EXPECT_EQ(card.observations[0].logicalRect.minY(), 850);
    EXPECT_EQ(card.observations[1].logicalRect.minY(), 869);

    // A frame that is not one of the proof's has no template.
    auto stranger = f.lease(12);
    stranger.record = frameRecord(3, at(3));
    EXPECT_TRUE(failsWithInvalidCoverage([&] { f.processor.analyzeFrame(stranger); }));
}

}  // namespace
}  // namespace zintaro
