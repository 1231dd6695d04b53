// The per-frame analysis must keep up with the capture (33 ms per frame on one core), and
// the mosaic must stay cheap with thousands of placed frames.
//
//   build/bench/turbo-intake/turbo_intake_bench
// The capture benchmark starts a private X server and the phone simulator; it is skipped
// when Xvfb or the simulator is missing.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "IntakeFixtures.hpp"
#include "PrivateDisplay.hpp"
#include "SimulatorClient.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/intake/FrameQualityAnalyzer.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/intake/TurboCaptureService.hpp"
#include "turbo/intake/VirtualCategoryMosaic.hpp"
#include "turbo/ports/TurboProductionMosaicState.hpp"

using namespace zintaro;
using intake_fixtures::Canvas;

namespace {

// A 540 × 1170 frame in the simulator's geometry: a list 411 wide from row 410, cards of
// pitch 204, scrolled down by `offset` pixels.
const TurboPixelRect listRect{129, 410, 411, 760};

BgraImage phoneFrame(int offset) {
    Canvas canvas(540, 1170);
    canvas.fill(0, 0, 540, 410, 250, 250, 250);
    canvas.fill(0, 410, 129, 760, 244, 244, 244);
    for (int k = 0; k < 12; ++k) {
        const int top = 410 + 20 + k * 204 - offset;
        if (top > 1170 || top + 204 < 410) continue;
        intake_fixtures::drawCard(canvas, 129, 411, top, static_cast<uint32_t>(k + 1));
    }
    canvas.fill(0, 0, 540, 410, 250, 250, 250);  // chrome above the list hides what scrolled away
    return canvas.image();
}

TurboCapturedFrame captured(const BgraImage& image) {
    TurboCapturedFrame f;
    f.id = Uuid::random();
    f.pixelBuffer = image;
    return f;
}

void analyseOneFrame(benchmark::State& state) {
    const BgraImage previous = phoneFrame(0), current = phoneFrame(57);
    FrameQualityAnalyzer quality;
    FrameRegistrationService registration;
    CardGeometryDetector detector;
    const auto baseline = quality.baseline(captured(previous), listRect);
    const auto record = intake_fixtures::frameRecord(current, listRect, 2, 1000, Uuid::random());
    const TurboFramePlacement placement{record.id, record.batchID, 57, 760, 57.0, 0.0};
    size_t cards = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quality.assess(captured(current), baseline, listRect));
        benchmark::DoNotOptimize(registration.registerFrames(previous, current, listRect));
        cards = detector.detect(current, record, placement).size();
    }
    state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(analyseOneFrame)->Unit(benchmark::kMillisecond);

void qualityOnly(benchmark::State& state) {
    const BgraImage frame = phoneFrame(0);
    FrameQualityAnalyzer quality;
    const auto baseline = quality.baseline(captured(frame), listRect);
    for (auto _ : state) benchmark::DoNotOptimize(quality.assess(captured(frame), baseline, listRect));
}
BENCHMARK(qualityOnly)->Unit(benchmark::kMillisecond);

void registrationOnly(benchmark::State& state) {
    const BgraImage previous = phoneFrame(0), current = phoneFrame(57);
    FrameRegistrationService registration;
    for (auto _ : state) benchmark::DoNotOptimize(registration.registerFrames(previous, current, listRect));
}
BENCHMARK(registrationOnly)->Unit(benchmark::kMillisecond);

void cardDetectionOnly(benchmark::State& state) {
    const BgraImage frame = phoneFrame(57);
    const auto record = intake_fixtures::frameRecord(frame, listRect, 2, 1000, Uuid::random());
    const TurboFramePlacement placement{record.id, record.batchID, 0, 760, std::nullopt, std::nullopt};
    CardGeometryDetector detector;
    for (auto _ : state) benchmark::DoNotOptimize(detector.detect(frame, record, placement));
}
BENCHMARK(cardDetectionOnly)->Unit(benchmark::kMillisecond);

// Placing frames one after another onto a mosaic already holding 5,000, with the reads the
// production ports make after each append.
void mosaicPlacement(benchmark::State& state) {
    const Uuid batch = Uuid::random();
    const BgraImage frame = phoneFrame(0);
    auto mosaic = std::make_unique<VirtualCategoryMosaic>(batch);
    int64_t sequence = 0;
    double time = 1000;
    auto next = [&] { return intake_fixtures::frameRecord(frame, listRect, ++sequence, time += 0.04, batch); };
    mosaic->append(next(), std::nullopt);
    const FrameRegistrationResult step{40, 40, 40, 0.5, false};
    for (int i = 1; i < 5000; ++i) mosaic->append(next(), step);
    for (auto _ : state) {
        const auto interval = mosaic->append(next(), step);
        benchmark::DoNotOptimize(mosaic->placements(interval));
        benchmark::DoNotOptimize(mosaic->coverageEvidence(interval));
        benchmark::DoNotOptimize(mosaic->uncoveredIntervals(1));
    }
    state.counters["placed"] = static_cast<double>(sequence);
}
BENCHMARK(mosaicPlacement)->Unit(benchmark::kMillisecond)->Iterations(200);

// A resumed long list's check that its stored coverage rows leave no gap: 1,300 placed frames
// 40 apart and the proofs' still frames at both ends, one row naming them all, as a killed 300-product list leaves behind. The check
// runs once for every frame the resumed run finds placed but unfinished.
void resumedCoverageCheck(benchmark::State& state) {
    const Uuid batch = Uuid::random();
    const BgraImage frame = phoneFrame(0);
    std::vector<TurboFramePlacement> placements;
    std::unordered_map<Uuid, TurboFrameRecord> records;
    TurboCoverageEvidence row;
    int64_t sequence = 0;
    double time = 1000;
    auto place = [&](double originY, double after) {
        const auto record = intake_fixtures::frameRecord(frame, listRect, ++sequence, time += after, batch);
        records.emplace(record.id, record);
        placements.push_back({record.id, batch, originY, 760, 0.5, std::nullopt});
        row.frameIDs.push_back(record.id);
        row.captureTimes.push_back(record.capturedAt);
    };
    // Three still frames at the top and at the end, as the entry and end proofs store them.
    for (int i = 0; i < 3; ++i) place(0, 0.05);
    for (int i = 1; i < 1299; ++i) place(40.0 * i, 0.04);
    for (int i = 0; i < 3; ++i) place(40.0 * 1299, 0.05);
    const TurboLogicalInterval axis{0, 40.0 * 1299 + 760};
    row.interval = axis;
    const std::vector<TurboCoverageEvidence> coverage{row};
    bool covered = false;
    for (auto _ : state) {
        covered = TurboProductionMosaicState::coversWithoutGaps(coverage, axis, placements, records);
        benchmark::DoNotOptimize(covered);
    }
    if (!covered) state.SkipWithError("the row should cover the list");
}
BENCHMARK(resumedCoverageCheck)->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Capture of the simulator's window for 3 s: frames per second and this process's CPU per frame.
void captureSimulator(benchmark::State& state) {
    std::unique_ptr<mirrorsim::PrivateDisplay> display;
    std::unique_ptr<mirrorsim::SimulatorClient> sim;
    try {
        display = std::make_unique<mirrorsim::PrivateDisplay>();
        sim = std::make_unique<mirrorsim::SimulatorClient>(mirrorsim::SimulatorClient::Options{});
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto windowID = sim->json("screen")["window"]["id"].get<uint32_t>();
    for (auto _ : state) {
        std::atomic<int64_t> frames{0};
        TurboScreenCaptureFrameSource source;
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        source.start(windowID, [&](const TurboCapturedFrame&) {
            ++frames;
            return true;
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        source.stop();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpuStart;
        state.counters["fps"] = static_cast<double>(frames) / seconds;
        state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / static_cast<double>(frames) : 0;
    }
}
BENCHMARK(captureSimulator)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
