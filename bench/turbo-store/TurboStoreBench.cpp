// Raw frame store throughput on this machine: 540 × 1170 BGRA frames published (written,
// flushed, renamed, folder flushed) and loaded back, per second. The data root is a fresh
// folder under $TMPDIR (or /tmp); set TMPDIR to measure another disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "support/Clock.hpp"
#include "turbo/model/TurboFrameStore.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 540;
constexpr int kHeight = 1170;
constexpr size_t kBytesPerRow = kWidth * 4;

struct Scratch {
    fs::path base = fs::temp_directory_path() / ("turbo-store-bench-" + Uuid::random().uppercaseString());
    Uuid runID = Uuid::random();
    std::unique_ptr<TurboFrameStore> store;

    Scratch() {
        fs::create_directories(base);
        store = std::make_unique<TurboFrameStore>(AppPaths(base / "root"), runID);
    }
    ~Scratch() {
        store.reset();
        fs::remove_all(base);
    }
};

BgraImage screen() {
    std::vector<uint8_t> pixels(kBytesPerRow * kHeight);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return BgraImage(kWidth, kHeight, kBytesPerRow, std::move(pixels));
}

TurboFrameRecord recordFor(const Uuid& runID, const Uuid& id) {
    TurboFrameRecord r;
    r.id = id;
    r.runID = runID;
    r.batchID = runID;
    r.width = kWidth;
    r.height = kHeight;
    r.bytesPerRow = static_cast<int64_t>(kBytesPerRow);
    r.contentRect = {0, 0, kWidth, kHeight};
    r.sourceListRect = {0, 200, kWidth, 900};
    return r;
}

void storeFrames(benchmark::State& state) {
    Scratch scratch;
    TurboCapturedFrame frame;
    frame.pixelBuffer = screen();
    std::vector<TurboFrameRecord> stored;
    for (auto _ : state) {
        frame.id = Uuid::random();
        stored.push_back(scratch.store->store(frame, recordFor(scratch.runID, frame.id)));
        if (stored.size() == 64) {
            state.PauseTiming();
            for (const auto& record : stored) scratch.store->remove(record);
            stored.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(28 + kBytesPerRow * kHeight));
}
BENCHMARK(storeFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void loadFrames(benchmark::State& state) {
    Scratch scratch;
    TurboCapturedFrame frame;
    frame.pixelBuffer = screen();
    std::vector<TurboFrameRecord> stored;
    for (int i = 0; i < 16; ++i) {
        frame.id = Uuid::random();
        stored.push_back(scratch.store->store(frame, recordFor(scratch.runID, frame.id)));
    }
    size_t next = 0;
    for (auto _ : state) {
        BgraImage image = scratch.store->load(stored[next++ % stored.size()]);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(28 + kBytesPerRow * kHeight));
}
BENCHMARK(loadFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void removeFrames(benchmark::State& state) {
    Scratch scratch;
    TurboCapturedFrame frame;
    frame.pixelBuffer = screen();
    for (auto _ : state) {
        state.PauseTiming();
        frame.id = Uuid::random();
        TurboFrameRecord record = scratch.store->store(frame, recordFor(scratch.runID, frame.id));
        state.ResumeTiming();
        scratch.store->remove(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(removeFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
