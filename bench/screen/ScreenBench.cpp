// Recognised product-list screens per second on the real text recogniser, and the share of
// that time spent in text recognition. Screens are drawn from a generated catalogue.
#include <benchmark/benchmark.h>

#include <QtGui/QGuiApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "StoreScreenRenderer.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "platform/TimedOCRRequestPerformer.hpp"
#include "recognition/LocalScreenRecognizer.hpp"

using namespace zintaro;

namespace {

// Adds up the wall time of every recognition request.
class NoPictures final : public ProductImageStoring {
public:
    StoredProductImage store(const CapturedFrame& frame, const NormalizedRect&) const override { return {"images/x.webp", 1, frame.id}; }
};

// The real text recogniser, warmed up; none (and the benchmark skipped) without its models.
std::shared_ptr<DnnTextRecognizer> warmRecogniser(benchmark::State& state) {
    const std::string models = DnnTextRecognizer::defaultModelDirectory();
    if (!std::filesystem::exists(std::filesystem::path(models) / "det.onnx")) {
        state.SkipWithError("text recognition models are missing: run scripts/setup");
        return nullptr;
    }
    auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, 0});
    engine->warmUp();
    return engine;
}

const Rect kWindowFrame{0, 0, bench::StoreScreenRenderer::kWidth, bench::StoreScreenRenderer::kHeight};

// A screen reader over `performer`, its content regions anchored on the first of `frames`.
std::unique_ptr<LocalScreenRecognizer> screenReader(std::shared_ptr<const OCRRequestPerforming> performer,
                                                    const std::vector<CapturedFrame>& frames) {
    const CalibrationProfile profile{{0, 0.24, 0.24, 0.76}, {0.24, 0.24, 0.76, 0.76}};
    auto recognizer = std::make_unique<LocalScreenRecognizer>(
        profile, WindowDescriptor{1, 1, kMirroringBundleIdentifier, "bench", true, kWindowFrame},
        OCRService(OCRConfiguration::production(), std::move(performer), 30.0), LayoutAnalyzer{0.99},
        std::make_shared<NoPictures>(), std::make_shared<ProductFieldParser>());
    recognizer->recognize(frames[0], "饮料");
    return recognizer;
}

// Four product-list screens of the generated catalogue.
std::vector<CapturedFrame> listScreens() {
    std::vector<CapturedFrame> frames;
    for (int i = 0; i < 4; ++i)
        frames.emplace_back(Uuid::random(), bench::StoreScreenRenderer::render(bench::StoreScreenRenderer::page(i * 4)), 0, kWindowFrame);
    return frames;
}

void BM_RecognizedListScreens(benchmark::State& state) {
    auto engine = warmRecogniser(state);
    if (!engine) return;
    std::atomic<long long> nanoseconds{0}, requests{0};
    auto timed = std::make_shared<TimedOCRRequestPerformer>(
        engine, [&](const BgraImage&, const OCRRequestParameters&, const std::vector<OCRTextObservation>&, double seconds) {
            nanoseconds += static_cast<long long>(seconds * 1e9);
            requests += 1;
        });
    const std::vector<CapturedFrame> frames = listScreens();
    auto reader = screenReader(timed, frames);  // anchors the content regions once
    LocalScreenRecognizer& recognizer = *reader;

    long long screens = 0, products = 0;
    nanoseconds = 0;
    requests = 0;
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto screen = recognizer.recognize(frames[screens % frames.size()], "饮料");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        products += static_cast<long long>(screen.products.size());
        ++screens;
    }
    state.counters["screens_per_s"] = static_cast<double>(screens) / total;
    state.counters["ocr_share"] = static_cast<double>(nanoseconds.load()) * 1e-9 / total;
    state.counters["ocr_requests_per_screen"] = static_cast<double>(requests.load()) / static_cast<double>(screens);
    state.counters["products_per_screen"] = static_cast<double>(products) / static_cast<double>(screens);
}
BENCHMARK(BM_RecognizedListScreens)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The category walk's reading of the chip row and the panel under it, as a confirmation or an
// end proof makes it on every category.
void BM_SecondaryCategoryReadings(benchmark::State& state) {
    auto engine = warmRecogniser(state);
    if (!engine) return;
    const std::vector<CapturedFrame> frames = listScreens();
    auto recognizer = screenReader(engine, frames);
    long long readings = 0;
    for (auto _ : state) benchmark::DoNotOptimize(recognizer->analyzeSecondaryCategories(frames[readings++ % frames.size()]));
}
BENCHMARK(BM_SecondaryCategoryReadings)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    // --write-screens DIR: save the generated screens as PNG files for screen-cli and stop.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--write-screens") {
            for (int s = 0; s < 4; ++s) {
                const auto image = bench::StoreScreenRenderer::render(bench::StoreScreenRenderer::page(s * 4));
                QImage(image.data(), image.width(), image.height(), static_cast<qsizetype>(image.bytesPerRow()), QImage::Format_ARGB32)
                    .save(QString::fromStdString(std::string(argv[i + 1]) + "/screen-" + std::to_string(s) + ".png"));
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
