// Capture cost of a phone-sized (540 x 1170) mirroring window: one read, and the sustained
// stream at the production rate and flat out. Needs a display ($DISPLAY). CPU figures are
// this process's (user + system, all threads), not the X server's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "../../tests/x11/TestWindow.hpp"
#include "capture/CaptureService.hpp"
#include "platform/X11Display.hpp"
#include "platform/X11WindowCapture.hpp"

using namespace zintaro;

namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 + double(usage.ru_stime.tv_sec) +
           usage.ru_stime.tv_usec / 1e6;
}

testing::TestWindow& phoneWindow() {
    static auto window = [] {
        auto w = std::make_unique<testing::TestWindow>(testing::TestWindow::Options{200, 10, 540, 1170, "Bench mirror"});
        w->waitUntilShown();
        return w;
    }();
    return *window;
}

void BM_CaptureOneFrame(benchmark::State& state) {
    if (!X11Connection::displayAvailable()) return state.SkipWithError("no display");
    X11WindowCapturer capturer(phoneWindow().id());
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        auto result = capturer.capture();
        if (result.status != X11WindowCapturer::Outcome::captured) return state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(result.image.data());
    }
    state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - cpuStart) * 1000 / double(state.iterations());
    state.counters["shm"] = capturer.usesSharedMemory();
    state.counters["composite"] = capturer.usesComposite();
}
BENCHMARK(BM_CaptureOneFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Frames a consumer receives over a few seconds from the frame stream at a given interval.
void BM_SustainedStream(benchmark::State& state) {
    if (!X11Connection::displayAvailable()) return state.SkipWithError("no display");
    const double interval = state.range(0) == 0 ? 1e-6 : 1.0 / double(state.range(0));
    const uint32_t id = phoneWindow().id();
    constexpr double kSeconds = 4.0;
    for (auto _ : state) {
        ScreenCaptureFrameSource source({}, [interval](uint32_t w) { return std::make_shared<X11CaptureDriver>(w, interval); });
        auto stream = source.frames(id);
        if (!stream.next()) return state.SkipWithError("no first frame");
        int frames = 0;
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < kSeconds) {
            if (!stream.next()) break;
            ++frames;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpuStart;
        state.counters["fps"] = frames / wall;
        state.counters["cpu_percent_of_core"] = cpu / wall * 100;
        state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / frames : 0;
    }
}
// 30 = the production rate; 0 = as fast as the capture thread can read.
BENCHMARK(BM_SustainedStream)->Arg(30)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
