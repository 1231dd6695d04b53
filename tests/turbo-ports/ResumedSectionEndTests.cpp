#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "PortFakes.hpp"
#include "ProductionPortsFixture.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/ports/TurboCollectionProductionPorts.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"
#include "turbo/ports/TurboProductionRecoveryDriver.hpp"

namespace zintaro {
namespace {

using namespace porttest;

// Answers the registrations with these offsets, in the order the frames are analysed; an
// offset of 0 is the list standing still.
class QueuedRegistration final : public FrameRegistering {
public:
    explicit QueuedRegistration(std::deque<double> offsets) : offsets(std::move(offsets)) {}
    FrameRegistrationResult registerFrames(const BgraImage&, const BgraImage&, const TurboPixelRect&) override {
        if (offsets.empty()) throw FrameRegistrationError(FrameRegistrationError::Case::insufficientOverlap);
        const double offset = offsets.front();
        offsets.pop_front();
        return {offset, offset, offset, offset == 0 ? 0.0 : 0.3, offset == 0};
    }
    std::deque<double> offsets;
};

class NoCardsShown final : public TurboCardDetecting {
public:
    std::vector<TurboCardObservation> detect(const BgraImage&, const TurboFrameRecord&,
                                             const TurboFramePlacement&) override {
        return {};
    }
};

class AmpleSpace final : public DiskCapacityProviding {
public:
    uint64_t availableBytes(const std::string&) override { return 25'000'000'000; }
};

// One process of the run over the real store: the production frame processor and recovery
// driver sharing one mosaic, behind the ports.
struct RunProcess {
    RunProcess(PortsFixture& f, const std::shared_ptr<TurboFrameRepository>& store,
               const TurboCollectionBatchContext& context, std::deque<double> offsets)
        : registration(std::make_shared<QueuedRegistration>(std::move(offsets))) {
        auto cards = std::make_shared<NoCardsShown>();
        frames = std::make_shared<TurboProductionFrameProcessor>(
            store, f.frameStore, nullptr, TurboCoordinateMapper(),
            CalibrationProfile{{0, 0, 0.25, 0.25}, {0, 0.25, 1, 0.75}}, registration, mosaic, cards,
            std::make_shared<TurboSampledVisualHasher>());
        recovery = std::make_shared<TurboProductionRecoveryDriver>(
            store, f.frameStore, cards, std::make_shared<TurboRescanPlanner>(), std::make_shared<AmpleSpace>(), f.root,
            context.batch, mosaic, 64, f.clock);
        ports = std::make_unique<TurboCollectionProductionPorts>(TurboCollectionProductionPorts::Dependencies{
            f.frameStore, store, f.collection, recovery, frames, f.category, f.navigation, f.rescans, f.planner, 64,
            f.clock});
    }
    // Leases and analyses every pending frame in turn, storing each analysis; a frame let go
    // is left as the ports leave it.
    std::vector<TurboFrameAnalysis> analysePending(const TurboCollectionBatchContext& context) {
        std::vector<TurboFrameAnalysis> stored;
        while (const auto lease = ports->leasePendingFrame(context, 0)) {
            try {
                stored.push_back(ports->analyzeFrame(*lease));
            } catch (const TurboFrameAnalysisControl&) {
                continue;
            }
            ports->persistAnalysis(stored.back());
        }
        return stored;
    }

    std::shared_ptr<QueuedRegistration> registration;
    std::shared_ptr<TurboProductionMosaicState> mosaic = std::make_shared<TurboProductionMosaicState>();
    std::shared_ptr<TurboProductionFrameProcessor> frames;
    std::shared_ptr<TurboProductionRecoveryDriver> recovery;
    std::unique_ptr<TurboCollectionProductionPorts> ports;
};

// Frames whose list is 580 rows high, more than two of the mosaic's bands.
TurboFrameSelection tallSelection(int n, const TurboCollectionBatchContext& context) {
    TurboFrameSelection s;
    s.context = context;
    s.record = frameRecord(n, at(n), 0, context.batch.id);
    s.record.height = 600;
    s.record.contentRect = {0, 0, 40, 600};
    s.record.sourceListRect = {0, 20, 40, 580};
    s.capturedFrame.id = s.record.id;
    s.capturedFrame.sequence = n;
    s.capturedFrame.capturedAt = s.record.capturedAt;
    s.capturedFrame.pixelBuffer = BgraImage::filled(40, 600, 1, 2, 3);
    return s;
}

TurboFrameRecord storeFrame(RunProcess& run, int n, const TurboCollectionBatchContext& context) {
    const auto stored = run.ports->storeRawFrame(tallSelection(n, context));
    run.ports->appendFrame({context, std::nullopt, stored});
    return stored;
}

TurboCategoryEvidence categoryEvidence(TurboCategoryEvidenceKind kind, const TurboFrameRecord& frame,
                                       const TurboCollectionBatchContext& context) {
    const CategoryPath& category = context.batch.category;
    return {Uuid::random(), kind,           context.batch.id, context.batch.navigationEpoch, frame.id,
            frame.capturedAt, {0, 0, 10, 10}, category.primary, category.secondary,         category.identity(),
            std::nullopt};
}

// A run stopped while its scan had gone past a short section's end, before that end was
// proven: the list's entry stood still at 0, the scan then stored screens 40 rows apart down to
// 200 (frames 6 to 8 analysed and not yet finalised) and frame 9, a step lower, was stored
// and never analysed. The resumed list comes back from the top and proves the end on a screen
// 40 rows above the one stored last (frame 9's, at 240), and its frames are let go. The
// stored screens show the section's rows three times down to 700; the rows under 768 fewer
// times. Nothing lies past the section's end: once it is known, the batch's coverage ends
// there, also after a further stop. While it is not known, or lies deeper than the stored
// screens prove, the gaps stay.
TEST(TurboCollectionProductionPorts, AResumedEndProvenAboveTheScreenStoredLastEndsTheCoverageAtTheSectionsEnd) {
    struct Case {
        const char* name;
        std::optional<double> sectionEnd;
        bool bounded;
    };
    const Case cases[] = {
        {"the section ends where the stored screens show it three times", 700, true},
        {"the section's end is not known", std::nullopt, false},
        {"the section ends where the stored screens show it twice", 780, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortsFixture f;
        auto store = std::make_shared<TurboFrameRepository>(f.root / "collection.sqlite3",
                                                            std::make_shared<TurboFileSystemDiskUsageProvider>());
        store->migrate();
        const auto context = batchContext(CategoryPath("零食", "膨化食品"));
        store->createBatch(context.batch);

        {
            RunProcess stopped(f, store, context, {0, 0, 40, 40, 40, 40, 40});
            stopped.ports->prepareBatch(context);
            std::vector<TurboFrameRecord> frames;
            for (int n = 1; n <= 9; ++n) frames.push_back(storeFrame(stopped, n, context));
            stopped.ports->upsertCategoryEvidence(categoryEvidence(TurboCategoryEvidenceKind::entry, frames[0], context),
                                                  context);
            std::vector<TurboFrameAnalysis> analysed;
            for (int n = 1; n <= 8; ++n) {
                const auto lease = stopped.ports->leasePendingFrame(context, 0);
                ASSERT_TRUE(lease);
                analysed.push_back(stopped.ports->analyzeFrame(*lease));
                stopped.ports->persistAnalysis(analysed.back());
            }
            ASSERT_EQ(analysed.back().placement.originY, 200);
            for (int n = 0; n < 5; ++n) {
                stopped.ports->completeFrame(analysed[n]);
                stopped.ports->saveWatermark(analysed[n]);
                stopped.ports->removeRawFrame(analysed[n]);
            }
        }  // stopped: frames 6 to 8 still leased, frame 9 pending

        f.clock->wallNow = at(100);  // their leases have long expired
        RunProcess resumed(f, store, context, {40, -240, -200, -40, -40, -40});
        ASSERT_EQ(resumed.ports->openBatch(context.run).context.batch.id, context.batch.id);
        resumed.ports->prepareBatch(context);
        const auto rejoined = resumed.analysePending(context);
        ASSERT_EQ(rejoined.size(), 4u);
        EXPECT_EQ(rejoined.back().placement.originY, 240);
        // This run's list reopened at the top and comes back down...
        for (int n : {10, 11}) storeFrame(resumed, n, context);
        EXPECT_TRUE(resumed.analysePending(context).empty());
        // ... to the section's end, proven on a screen at 200, whose frames are let go too.
        std::vector<TurboFrameRecord> end;
        for (int n : {12, 13, 14}) end.push_back(storeFrame(resumed, n, context));
        resumed.ports->upsertCategoryEvidence(categoryEvidence(TurboCategoryEvidenceKind::end, end[0], context), context);
        EXPECT_TRUE(resumed.analysePending(context).empty());
        EXPECT_TRUE(resumed.registration->offsets.empty());

        f.category->end = c.sectionEnd;
        const auto snapshot = resumed.ports->completionSnapshot(context);
        const auto bands = store->recoveryState(kRun).coverage;
        if (!c.bounded) {
            EXPECT_GT(snapshot.coverageGapCount, 0);
            continue;
        }
        EXPECT_EQ(snapshot.coverageGapCount, 0);
        EXPECT_TRUE(std::all_of(bands.begin(), bands.end(), [](const auto& band) { return band.isComplete(); }));
        EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [&](const auto& band) {
            return band.interval == TurboLogicalInterval{0, *c.sectionEnd};
        }));

        // Stopped again before the batch completed: its frames analysed anew store the bands
        // down to the screen stored last once more, and the proven end bounds them again.
        f.clock->wallNow = at(200);
        RunProcess again(f, store, context, {});
        again.ports->openBatch(context.run);
        again.ports->prepareBatch(context);
        EXPECT_EQ(again.analysePending(context).size(), 4u);
        EXPECT_GT(again.recovery->completionSnapshot(context).coverageGapCount, 0);
        EXPECT_EQ(again.ports->completionSnapshot(context).coverageGapCount, 0);
    }
}

}  // namespace
}  // namespace zintaro
