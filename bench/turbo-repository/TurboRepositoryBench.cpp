// Turbo store throughput on a file already holding 10,000 frames and 5,000 proven cards
// (50 category batches of 200 placed frames and 100 cards): frame appends, placement writes
// and card commits (insert with its proof, lease, commit under the lease) per second, and the
// time of migrate() with its open-time checks on that file; and one card lease from batches
// holding 50 and 1,000 waiting cards. The file lives in a fresh folder
// under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "support/Clock.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

constexpr int kBatches = 50;
constexpr int kFramesPerBatch = 200;
constexpr int kCardsPerBatch = 100;
constexpr uint64_t kEpoch = 3;

class NoDiskUsage : public TurboDiskUsageProviding {
public:
    uint64_t diskUsageBytes(const fs::path&, const Uuid&, const std::vector<std::string>&) override { return 0; }
};

// One growing batch: frames placed 30 px apart on the axis, cards read from three frames.
struct BatchWriter {
    TurboFrameRepository& store;
    Uuid runID;
    Uuid batchID = Uuid::random();
    std::vector<TurboFrameRecord> frames;
    int cards = 0;
    Uuid entryID = Uuid::random();

    BatchWriter(TurboFrameRepository& s, const Uuid& run, double startedAt) : store(s), runID(run) {
        store.createBatch({batchID, runID, CategoryPath("饮料", std::to_string(startedAt)), kEpoch, startedAt,
                           TurboBatchState::scanning});
    }

    TurboFrameRecord nextFrame() {
        TurboFrameRecord f;
        f.id = Uuid::random();
        f.runID = runID;
        f.batchID = batchID;
        f.sequence = static_cast<int64_t>(frames.size()) + 1;
        f.capturedAt = roundCaptureTime(1'765'000'000.0 + 0.05 * static_cast<double>(frames.size()));
        f.width = 334;
        f.height = 700;
        f.bytesPerRow = 1336;
        f.contentRect = {0, 0, 334, 700};
        f.sourceListRect = {0, 0, 334, 700};
        f.sharpnessRatio = 0.5 + 0.001 * static_cast<double>(frames.size() % 100);
        f.relativePath = "turbo/frames/" + f.id.uppercaseString() + ".bgra";
        return f;
    }
    void appendFrame() {
        frames.push_back(nextFrame());
        store.appendFrame(frames.back());
    }
    void placeFrame(size_t index) {
        bool first = index == 0;
        store.upsertPlacement({frames[index].id, batchID, 30.0 * static_cast<double>(index), 700,
                               first ? std::nullopt : std::optional<double>(30),
                               first ? std::nullopt : std::optional<double>(0.5)});
    }
    void storeEntry() {
        store.upsertCategoryEvidence({entryID, TurboCategoryEvidenceKind::entry, batchID, kEpoch,
                                      frames[0].id, frames[0].capturedAt, {0, 0, 100, 20}, "饮料", "", "饮料",
                                      std::nullopt});
    }
    // The card 100 px below the top of frame `base`, seen on frames base..base+2.
    TurboCardEvidence card(size_t base) {
        double origin = 30.0 * static_cast<double>(base);
        double y = origin + 100;
        auto crop = [&](size_t i) { return TurboPixelRect{0, static_cast<int64_t>(y - 30.0 * i), 334, 166}; };
        TurboCardEvidence e;
        e.id = Uuid::random();
        e.batchID = batchID;
        e.logicalRect = {0, y, 334, 166};
        e.isCompleteCard = true;
        for (size_t i : {base, base + 2}) {
            auto c = crop(i);
            e.textSources.push_back({frames[i].id, batchID, frames[i].capturedAt, c, {131, c.y + 6, 198, 152},
                                     frames[i].sharpnessRatio});
        }
        auto imageCard = crop(base + 1);
        auto geometry = TurboStandardCardGeometry::derive({0, 0, 334, 700}, imageCard, std::nullopt);
        e.image = TurboImageEvidence{frames[base + 1].id, batchID, imageCard, geometry->imageRect,
                                     frames[base + 1].sharpnessRatio, false};
        e.categoryProofReference = {batchID, kEpoch, entryID, {}};
        e.coverage = {{origin, origin + 760},
                      {frames[base].id, frames[base + 1].id, frames[base + 2].id},
                      {frames[base].capturedAt, frames[base + 1].capturedAt, frames[base + 2].capturedAt},
                      0.5,
                      false};
        return e;
    }
    // Stores, leases and commits one card.
    void commitCard(size_t base) {
        auto evidence = card(base);
        store.upsertCard(evidence);
        auto lease = Uuid::random();
        auto leased = store.leasePendingCards(runID, batchID, 1, lease, 100);
        store.markCardCommitted(leased.at(0).evidence.id, lease, ++cards, 101);
    }
};

// The shared file, built once: 10,000 frames and 5,000 committed cards.
struct Fixture {
    fs::path folder = fs::temp_directory_path() / ("turbo-repository-bench-" + Uuid::random().uppercaseString());
    fs::path file = folder / "collection.sqlite3";
    Uuid runID = Uuid::random();
    std::unique_ptr<TurboFrameRepository> store;
    double nextBatchStart = 1000;

    Fixture() {
        fs::create_directories(folder);
        store = std::make_unique<TurboFrameRepository>(file, std::make_shared<NoDiskUsage>());
        store->migrate();
        for (int b = 0; b < kBatches; ++b) {
            BatchWriter batch(*store, runID, nextBatchStart++);
            for (int i = 0; i < kFramesPerBatch; ++i) batch.appendFrame();
            for (int i = 0; i < kFramesPerBatch; ++i) batch.placeFrame(static_cast<size_t>(i));
            batch.storeEntry();
            for (int c = 0; c < kCardsPerBatch; ++c) batch.commitCard(static_cast<size_t>(c));
        }
    }
    ~Fixture() {
        store.reset();
        fs::remove_all(folder);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FrameAppend(benchmark::State& state) {
    auto& f = fixture();
    BatchWriter batch(*f.store, f.runID, f.nextBatchStart++);
    for (auto _ : state) batch.appendFrame();
    state.SetItemsProcessed(state.iterations());
}

void BM_PlacementWrite(benchmark::State& state) {
    auto& f = fixture();
    BatchWriter batch(*f.store, f.runID, f.nextBatchStart++);
    for (auto _ : state) {
        state.PauseTiming();
        batch.appendFrame();
        state.ResumeTiming();
        batch.placeFrame(batch.frames.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

// Cards go into batches the size of the stored ones (200 placed frames each).
void BM_CardCommit(benchmark::State& state) {
    auto& f = fixture();
    std::unique_ptr<BatchWriter> batch;
    size_t next = 0;
    for (auto _ : state) {
        if (!batch || next + 3 > kFramesPerBatch) {
            state.PauseTiming();
            batch = std::make_unique<BatchWriter>(*f.store, f.runID, f.nextBatchStart++);
            for (int i = 0; i < kFramesPerBatch; ++i) batch->appendFrame();
            for (int i = 0; i < kFramesPerBatch; ++i) batch->placeFrame(static_cast<size_t>(i));
            batch->storeEntry();
            next = 0;
            state.ResumeTiming();
        }
        batch->commitCard(next++);
    }
    state.SetItemsProcessed(state.iterations());
}

// One card leased and committed from a batch already holding `range(0)` discovered cards:
// the lease reads only the rows it takes, so the cost does not grow with the batch.
void BM_CardLeaseInLargeBatch(benchmark::State& state) {
    auto& f = fixture();
    const auto waiting = static_cast<size_t>(state.range(0));
    BatchWriter batch(*f.store, f.runID, f.nextBatchStart++);
    for (size_t i = 0; i < waiting + 2; ++i) batch.appendFrame();
    for (size_t i = 0; i < waiting + 2; ++i) batch.placeFrame(i);
    batch.storeEntry();
    for (size_t c = 0; c < waiting; ++c) f.store->upsertCard(batch.card(c));
    for (auto _ : state) {
        auto lease = Uuid::random();
        auto leased = f.store->leasePendingCards(f.runID, batch.batchID, 1, lease, 100);
        f.store->markCardCommitted(leased.at(0).evidence.id, lease, ++batch.cards, 101);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Migrate(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        TurboFrameRepository store(f.file, std::make_shared<NoDiskUsage>());
        store.migrate();
    }
}

}  // namespace

BENCHMARK(BM_FrameAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardLeaseInLargeBatch)->Arg(50)->Arg(1000)->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Migrate)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
