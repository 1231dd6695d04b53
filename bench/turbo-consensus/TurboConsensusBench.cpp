// Cards read per second by consensus with two workers on simulator frames, and how many
// text-recognition requests the batch cache and the contact sheets save. The baseline reads
// every crop in a request of its own with a fresh recogniser per card (no sharing at all).
//
//   build/bench/turbo-consensus/turbo_consensus_bench [--benchmark_filter=...]
//   ZINTARO_BENCH_PRIMARIES=N: how many primaries of the generated store are read (default 1)
//   ZINTARO_BENCH_BASELINE=0: leave out the unshared baseline
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include "SimulatorCardFrames.hpp"
#include "platform/DnnTextRecognizer.hpp"

using namespace zintaro;
using namespace zintaro::pixels;

namespace {

// Counts requests, and per level their time and the sheet pixels they read.
class CountingRecognizer final : public TurboOCRRecognizing {
public:
    explicit CountingRecognizer(std::shared_ptr<TurboOCRRecognizing> inner) : inner_(std::move(inner)) {}
    std::vector<RecognizedLine> recognizeFast(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) override {
        return timed(fast_, image, [&] { return inner_->recognizeFast(image, regions); });
    }
    std::vector<RecognizedLine> recognizeAccurately(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) override {
        return timed(accurate_, image, [&] { return inner_->recognizeAccurately(image, regions); });
    }
    std::atomic<int64_t> requests{0};

    struct Level {
        int64_t requests = 0, lines = 0;
        double seconds = 0, pixels = 0, maxHeight = 0;
    };
    Level fast() const { std::lock_guard l(lock_); return fast_; }
    Level accurate() const { std::lock_guard l(lock_); return accurate_; }

private:
    template <class F>
    std::vector<RecognizedLine> timed(Level& level, const BgraImage& image, F&& read) {
        ++requests;
        const auto start = std::chrono::steady_clock::now();
        auto lines = read();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard l(lock_);
        ++level.requests;
        level.lines += static_cast<int64_t>(lines.size());
        level.seconds += s;
        level.pixels += static_cast<double>(image.width()) * image.height();
        level.maxHeight = std::max<double>(level.maxHeight, image.height());
        return lines;
    }
    std::shared_ptr<TurboOCRRecognizing> inner_;
    mutable std::mutex lock_;
    Level fast_, accurate_;
};

SimulatorCards& cards() {
    static SimulatorCards* collected = [] {
        auto* c = new SimulatorCards;
        const char* limit = std::getenv("ZINTARO_BENCH_PRIMARIES");
        collectSimulatorCards(*c, 11, 130, 3, limit ? std::stoul(limit) : 1);
        return c;
    }();
    return *collected;
}

std::shared_ptr<TurboOCRRecognizing> engine() {
    static auto shared = [] {
        auto dnn = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{DnnTextRecognizer::defaultModelDirectory(), 0, 2});
        dnn->warmUp();
        return std::make_shared<TurboOCRServiceRecognizer>(OCRService(OCRConfiguration::production(), dnn, 120));
    }();
    return shared;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
    int64_t cards = 0, accepted = 0, requests = 0;
    double seconds = 0, cpuSeconds = 0;
    CountingRecognizer::Level fast, accurate;
};

// Two workers take the cards of each batch in turn.
Outcome readAll(bool shared) {
    SimulatorCards& c = cards();
    auto counter = std::make_shared<CountingRecognizer>(engine());
    // One crop per sheet: the spacing leaves no room for a second crop under the height limit.
    const OCRContactSheetBuilder builder = shared ? OCRContactSheetBuilder(8192, 16) : OCRContactSheetBuilder(200, 1000);
    auto recognizer = std::make_shared<TurboConsensusRecognizer>(counter, builder);
    Outcome out;
    std::atomic<int64_t> accepted{0};
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (const Batch& batch : c.batches) {
        std::atomic<size_t> next{0};
        const auto worker = [&] {
            for (size_t i = next++; i < batch.cards.size(); i = next++) {
                auto own = shared ? recognizer : std::make_shared<TurboConsensusRecognizer>(counter, builder);
                try {
                    own->recognize(batch.cards[i], batch.records, batch.proof, c.frames);
                    ++accepted;
                } catch (const TurboConsensusError&) {
                }
            }
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        recognizer->endBatch(batch.id);
        out.cards += static_cast<int64_t>(batch.cards.size());
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.cpuSeconds = processCpuSeconds() - cpuStart;
    out.accepted = accepted;
    out.requests = counter->requests;
    out.fast = counter->fast();
    out.accurate = counter->accurate();
    return out;
}

void BM_ConsensusTwoWorkers(benchmark::State& state) {
    cards();
    engine();
    const char* baseline = std::getenv("ZINTARO_BENCH_BASELINE");
    const bool skipBaseline = baseline && std::string(baseline) == "0";
    Outcome shared, alone;
    for (auto _ : state) {
        shared = readAll(true);
        if (!skipBaseline) alone = readAll(false);
    }
    state.counters["cards"] = static_cast<double>(shared.cards);
    state.counters["accepted"] = static_cast<double>(shared.accepted);
    state.counters["cards_per_s"] = shared.cards / shared.seconds;
    // Processor time of the whole process per card: with the load average, what bounds the rate.
    state.counters["cpu_s_per_card"] = shared.cpuSeconds / static_cast<double>(shared.cards);
    state.counters["requests"] = static_cast<double>(shared.requests);
    if (!skipBaseline) {
        state.counters["requests_unshared"] = static_cast<double>(alone.requests);
        state.counters["saved_share"] = 1.0 - static_cast<double>(shared.requests) / static_cast<double>(alone.requests);
        state.counters["unshared_cards_per_s"] = alone.cards / alone.seconds;
    }
    // Where the shared run's recognition time goes, per level: requests, summed request time
    // (two workers overlap), mean sheet size.
    for (const auto& [name, level] : {std::pair{"fast", shared.fast}, std::pair{"accurate", shared.accurate}}) {
        const std::string n = name;
        state.counters[n + "_requests"] = static_cast<double>(level.requests);
        state.counters[n + "_s"] = level.seconds;
        state.counters[n + "_kpx_per_request"] = level.requests ? level.pixels / level.requests / 1000 : 0;
        state.counters[n + "_lines_per_request"] = level.requests ? static_cast<double>(level.lines) / level.requests : 0;
        state.counters[n + "_max_sheet_height"] = level.maxHeight;
    }
}
BENCHMARK(BM_ConsensusTwoWorkers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
