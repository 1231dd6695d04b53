#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "PortFakes.hpp"
#include "ProductionPortsFixture.hpp"
#include "storage/CollectionRepository.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/ports/TurboCollectionProductionPorts.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;

// One frame's whole durable life through the real turbo store on a temporary file.
// The ports over a real frame store, in a batch opened for 水果 > 香蕉.
struct RealStorePorts {
    PortsFixture f;
    std::shared_ptr<TurboFrameRepository> repository = std::make_shared<TurboFrameRepository>(
        f.root / "collection.sqlite3", std::make_shared<TurboFileSystemDiskUsageProvider>());
    std::unique_ptr<TurboCollectionProductionPorts> ports;
    TurboCollectionBatchContext context;

    RealStorePorts() {
        repository->migrate();
        ports = std::make_unique<TurboCollectionProductionPorts>(TurboCollectionProductionPorts::Dependencies{
            f.frameStore, repository, f.collection, f.recovery, f.frames, f.category, f.navigation, f.rescans,
            f.planner, 64, f.clock});
        f.navigation->answer = TurboCategoryNavigationResult::selected(CategoryPath("水果", "香蕉"));
        const auto advanced = ports->advanceCategory(batchContext());
        if (!advanced.next) throw std::runtime_error("the batch was not opened");
        context = *advanced.next;
    }
    // Writes frame i's raw file and appends its pending row.
    TurboFrameRecord storeFrame(int i) {
        auto selection = f.selection(i);
        selection.context = context;
        selection.record.batchID = context.batch.id;
        const auto stored = ports->storeRawFrame(selection);
        ports->appendFrame({context, std::nullopt, stored});
        return stored;
    }
};

TEST(TurboCollectionProductionPorts, AFrameGoesFromRawWriteToFinalisationInTheRealStore) {
    RealStorePorts real;
    auto& f = real.f;
    auto& repository = real.repository;
    auto& ports = real.ports;
    const auto& context = real.context;

    const auto stored = real.storeFrame(1);
    EXPECT_EQ(ports->writerDepth(), 0u);

    const auto lease = ports->leasePendingFrame(context, 1);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->record.id, stored.id);
    EXPECT_FALSE(ports->leasePendingFrame(context, 2));  // nothing else pending
    const auto analysis = ports->analyzeFrame(*lease);
    ports->completeFrame(analysis);
    ports->saveWatermark(analysis);
    ASSERT_EQ(repository->loadPendingFrameFinalizations(kRun, context.batch.id).size(), 1u);
    EXPECT_EQ(repository->loadPendingFrameFinalizations(kRun, context.batch.id)[0].stage,
              TurboPersistedFrameFinalizationStage::watermarkSaved);
    ports->removeRawFrame(analysis);
    EXPECT_TRUE(repository->loadPendingFrameFinalizations(kRun, context.batch.id).empty());
    EXPECT_FALSE(std::filesystem::exists(f.rawFile(1)));
    EXPECT_EQ(f.recovery->rawBytes, 0u);
    EXPECT_TRUE(ports->progressSnapshot(context));
}

// Frames of a proof the screen did not show are set aside in the real store: no worker leases
// them and their raw files go; a frame a worker already holds is set aside under its lease
// and the worker drops it unanalysed.
TEST(TurboCollectionProductionPorts, UnprovenFramesAreSetAsideAndNeverLeased) {
    RealStorePorts real;
    auto& ports = real.ports;
    const auto& context = real.context;
    const std::vector<TurboFrameRecord> stored{real.storeFrame(1), real.storeFrame(2), real.storeFrame(3)};
    const auto held = ports->leasePendingFrame(context, 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->record.id, stored[0].id);

    ports->setAsideUnprovenFrames(stored, "categoryNotShown");
    EXPECT_FALSE(ports->leasePendingFrame(context, 1));
    for (int i : {1, 2, 3}) EXPECT_FALSE(std::filesystem::exists(real.f.rawFile(i))) << i;
    for (const auto& frame : real.repository->loadFrames(kRun, context.batch.id))
        EXPECT_EQ(frame.state, TurboFrameState::ambiguous) << frame.sequence;
    try {
        ports->analyzeFrame(*held);
        ADD_FAILURE() << "a frame set aside was analysed";
    } catch (const TurboFrameAnalysisControl& control) {
        EXPECT_EQ(control.kind(), TurboFrameAnalysisControl::Case::setAsideUnproven);
    }
    EXPECT_TRUE(real.f.frames->analysedSequences().empty());
}

class FixedSpace final : public DiskCapacityProviding {
public:
    uint64_t availableBytes(const std::string&) override { return 25'000'000'000; }
};

class NoCards final : public TurboCardDetecting {
public:
    std::vector<TurboCardObservation> detect(const BgraImage&, const TurboFrameRecord&,
                                             const TurboFramePlacement&) override {
        return {};
    }
};

// The production frame processor is the ports' frame processing: a stored frame is placed through
// the ports, and an anchored rescan it cannot rebuild fails as a coverage fault.
TEST(TurboCollectionProductionPorts, TheProductionFrameProcessorAnalysesFramesThroughThePorts) {
    PortsFixture f;
    auto processor = std::make_shared<TurboProductionFrameProcessor>(
        f.store, f.frameStore, nullptr, TurboCoordinateMapper(), CalibrationProfile{{0, 0, 0.25, 0.25}, {0, 0.25, 1, 0.75}},
        nullptr, std::make_shared<TurboProductionMosaicState>(), std::make_shared<NoCards>(),
        std::make_shared<TurboSampledVisualHasher>());
    auto ports = std::make_unique<TurboCollectionProductionPorts>(TurboCollectionProductionPorts::Dependencies{
        f.frameStore, f.store, f.collection, f.recovery, processor, f.category, f.navigation, f.rescans, f.planner,
        64, f.clock});
    const auto context = batchContext();
    ports->prepareBatch(context);
    const auto stored = ports->storeRawFrame(f.selection(1));
    f.store->frames = {stored};
    f.store->frameLeases = {{stored}};
    const auto lease = ports->leasePendingFrame(context, 1);
    ASSERT_TRUE(lease);
    const auto analysis = ports->analyzeFrame(*lease);
    EXPECT_EQ(analysis.placement.frameID, stored.id);
    EXPECT_EQ(analysis.placement.originY, 0);

    const TurboRescanPlan plan(Uuid::random(), std::nullopt, context.batch.category, {0, 1}, {1}, 3);
    try {
        ports->leasePendingRescanFrame(plan, context, 1);
        ADD_FAILURE() << "an anchored rescan was leased";
    } catch (const TurboRescanExecutionError& error) {
        EXPECT_EQ(error.kind(), TurboRescanExecutionError::Case::invalidCoverage);
    }
}

// The list stands still: every proof frame registers on the one before it.
class StillRegistration final : public FrameRegistering {
public:
    FrameRegistrationResult registerFrames(const BgraImage&, const BgraImage&, const TurboPixelRect&) override {
        return {0, 0, 0, 0.5, true};
    }
};

// Killed while a card rescan stored its proof, after its first frame and before the proof (or
// with the proof refused): each later start found rescan frames without a proof and refused
// the rescan, so the run could never go on. In the real store, the next opening names that
// frame, it is set aside with its raw file, the rescan starts over with the same plan, and the
// new proof is the one rebuilt.
TEST(TurboCollectionProductionPorts, ACardRescanFrameStoredWithoutAProofIsSetAsideAndTheRescanStartsOver) {
    RealStorePorts real;
    auto& f = real.f;
    const auto& context = real.context;
    auto processor = std::make_shared<TurboProductionFrameProcessor>(
        real.repository, f.frameStore, nullptr, TurboCoordinateMapper(),
        CalibrationProfile{{0, 0, 0.25, 0.25}, {0, 0.25, 1, 0.75}}, std::make_shared<StillRegistration>(),
        std::make_shared<TurboProductionMosaicState>(), std::make_shared<NoCards>(),
        std::make_shared<TurboSampledVisualHasher>());
    auto reopenedPlanner = std::make_shared<TurboRescanPlanner>();
    auto driver = std::make_shared<TurboProductionRecoveryDriver>(
        real.repository, f.frameStore, std::make_shared<NoCards>(), reopenedPlanner, std::make_shared<FixedSpace>(),
        f.root, context.batch, std::make_shared<TurboProductionMosaicState>(), 64, f.clock);
    auto ports = std::make_unique<TurboCollectionProductionPorts>(TurboCollectionProductionPorts::Dependencies{
        f.frameStore, real.repository, f.collection, driver, processor, f.category, f.navigation, f.rescans, f.planner,
        64, f.clock});

    const auto scanned = real.storeFrame(1);
    const auto task = real.repository->enqueueIncompleteCardRescan(
        kRun, context.batch.id, {context.batch.id, {0, 40}, {scanned.id}, 7}, {scanned.visualHash}, at(0));
    TurboRescanPlanner planner;
    planner.enqueue(task, context.batch.category, 64);
    const auto plan = planner.next();
    ASSERT_TRUE(plan);
    auto storeRescanFrame = [&](int n) {
        auto selection = f.selection(n);
        selection.context = context;
        selection.record.batchID = context.batch.id;
        const auto stored = ports->storeRawFrame(selection);
        ports->appendRescanFrame({context, std::nullopt, stored}, *plan);
        return stored;
    };
    const auto unproven = storeRescanFrame(2);
    const auto refused = [&] {
        try {
            processor->recoverAnchoredRescan(*plan, context);
        } catch (const TurboRescanExecutionError& error) {
            return error.kind() == TurboRescanExecutionError::Case::invalidCoverage;
        }
        return false;
    };
    EXPECT_TRUE(refused()) << "rescan frames and no proof, before the opening sets them aside";

    const auto recovery = driver->openBatch(context.run);
    EXPECT_EQ(recovery.unprovenRescanFrameIDs, std::vector<Uuid>{unproven.id});
    EXPECT_TRUE(recovery.completedRescanFrameIDs.empty());
    ports->setAsideUnprovenFrames({recovery.frameRecords.at(unproven.id)}, "rescanUnproven");
    EXPECT_FALSE(std::filesystem::exists(f.rawFile(2)));
    for (const auto& frame : real.repository->loadFrames(kRun, context.batch.id))
        if (frame.id == unproven.id) EXPECT_EQ(frame.state, TurboFrameState::ambiguous);
    EXPECT_FALSE(processor->recoverAnchoredRescan(*plan, context)) << "the rescan starts over";
    const auto resumed = reopenedPlanner->next();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(*resumed, *plan);

    TurboStationaryProofRequest request{TurboStationaryProofPhase::plannedRescan(*plan, plan->logicalInterval), context,
                                        {}};
    for (int n : {3, 4, 5}) request.frames.push_back({context, std::nullopt, storeRescanFrame(n)});
    ports->persistRescanProof(ports->analyzeStationaryProof(request));
    const auto proof = processor->recoverAnchoredRescan(*plan, context);
    ASSERT_TRUE(proof && proof->coverageEvidence);
    EXPECT_EQ(proof->coverageEvidence->frameIDs, (std::vector<Uuid>{frameID(3), frameID(4), frameID(5)}));
    EXPECT_TRUE(driver->openBatch(context.run).unprovenRescanFrameIDs.empty()) << "proven frames stay";
}

// A card given up after its third attempt becomes a product issue of its category, also when
// no product of its frame was committed: the collection store keeps an issue only under a
// capture of the category, which the ports store first.
TEST(TurboCollectionProductionPorts, AGivenUpCardIsAProductIssueAlsoWhenNothingOfItsFrameWasCommitted) {
    PortsFixture f;
    auto collection = std::make_shared<CollectionRepository>(":memory:");
    collection->migrate();
    TurboCollectionProductionPorts ports({f.frameStore, f.store, collection, f.recovery, f.frames, f.category,
                                          f.navigation, f.rescans, f.planner, 64, f.clock});
    const ProductIssue issue{kRun, "饮料 > 饮用水", Uuid::random(), 42, 7, -1, "contactSheet", 100};
    EXPECT_TRUE(ports.recordProductIssue(issue));
    ProductIssue frameless = issue;
    frameless.captureID = Uuid();
    EXPECT_FALSE(ports.recordProductIssue(frameless));
    EXPECT_EQ(collection->productIssues(kRun), (std::vector<ProductIssue>{issue}));
    EXPECT_TRUE(collection->exportRows(kRun).empty());  // no product for it
}

}  // namespace
}  // namespace zintaro
