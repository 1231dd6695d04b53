// Product pictures stored per second: crop a 120 × 154 card picture out of a captured frame,
// encode it as WebP, name it by its SHA-256, write it atomically and hash it.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "recognition/ProductImageService.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

constexpr int kFrameWidth = 430, kFrameHeight = 932;
constexpr int kCropWidth = 120, kCropHeight = 154;
constexpr int kCropX = 40, kCropY = 300;

// A frame with photo-like content: smooth gradients and a few sharp blocks.
std::vector<uint8_t> framePixels() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4);
    for (int y = 0; y < kFrameHeight; ++y)
        for (int x = 0; x < kFrameWidth; ++x) {
            uint8_t* p = pixels.data() + (static_cast<size_t>(y) * kFrameWidth + x) * 4;
            const bool block = ((x / 12) * 7 + (y / 9) * 3) % 5 == 0;
            p[0] = static_cast<uint8_t>(block ? 30 : (x * 3 + y) / 4);
            p[1] = static_cast<uint8_t>(block ? 180 : (y * 2) % 256);
            p[2] = static_cast<uint8_t>(block ? 230 : (x + 2 * y) % 256);
            p[3] = 255;
        }
    return pixels;
}

// Writes `n` into the crop as a row of black and white squares, so every picture differs.
void stamp(std::vector<uint8_t>& pixels, uint64_t n) {
    for (int bit = 0; bit < 20; ++bit) {
        const uint8_t v = (n >> bit) & 1 ? 0 : 255;
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x) {
                uint8_t* p = pixels.data() + (static_cast<size_t>(kCropY + y) * kFrameWidth + kCropX + bit * 6 + x) * 4;
                p[0] = p[1] = p[2] = v;
            }
    }
}

const NormalizedRect kRegion{static_cast<double>(kCropX) / kFrameWidth, static_cast<double>(kCropY) / kFrameHeight,
                             static_cast<double>(kCropWidth) / kFrameWidth, static_cast<double>(kCropHeight) / kFrameHeight};

fs::path freshRoot() {
    auto root = fs::temp_directory_path() / ("zintaro-pictures-bench-" + Uuid::random().uppercaseString());
    fs::create_directories(root);
    return root;
}

void BM_StoreNewPicture(benchmark::State& state) {
    const auto root = freshRoot();
    const ProductImageService service(root, ProductImageService::productionQuality);
    auto pixels = framePixels();
    uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stamp(pixels, n++);
        CapturedFrame frame;
        frame.id = Uuid::random();
        frame.image = BgraImage(kFrameWidth, kFrameHeight, static_cast<size_t>(kFrameWidth) * 4, pixels);
        state.ResumeTiming();
        benchmark::DoNotOptimize(service.store(frame, kRegion));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["files"] = static_cast<double>(std::distance(fs::directory_iterator(root / "images"), fs::directory_iterator()));
    fs::remove_all(root);
}
BENCHMARK(BM_StoreNewPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same picture again: encode, hash and compare with the file already there.
void BM_StoreRepeatedPicture(benchmark::State& state) {
    const auto root = freshRoot();
    const ProductImageService service(root, ProductImageService::productionQuality);
    CapturedFrame frame;
    frame.id = Uuid::random();
    frame.image = BgraImage(kFrameWidth, kFrameHeight, static_cast<size_t>(kFrameWidth) * 4, framePixels());
    service.store(frame, kRegion);
    for (auto _ : state) benchmark::DoNotOptimize(service.store(frame, kRegion));
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(root);
}
BENCHMARK(BM_StoreRepeatedPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
