// Export time and peak memory for a large run: 10,000 rows sharing 2,000 distinct pictures
// (220 x 220 lossy WebP with photo-like texture, as the collector stores card pictures).
//
//   build/bench/export/export_bench --benchmark_counters_tabular=true
//
// peak_rss_MiB is the process's high-water mark after the exports; baseline_rss_MiB the mark
// before the first export (libraries and the fixture's row list).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <webp/encode.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "export/ExcelExporter.hpp"
#include "export/ExportFileSupport.hpp"
#include "support/Uuid.hpp"

namespace fs = std::filesystem;
using namespace zintaro;

namespace {

constexpr int kRows = 10000;
constexpr int kPictures = 2000;
constexpr int kSide = 220;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string texturedWebP(std::mt19937& random) {
    std::vector<uint8_t> pixels(kSide * kSide * 3);
    std::uniform_real_distribution<double> phase(0, 6.28);
    std::uniform_int_distribution<int> noise(-12, 12);
    const double a = phase(random), b = phase(random), c = phase(random);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &pixels[(y * kSide + x) * 3];
            p[0] = static_cast<uint8_t>(std::clamp(128 + 100 * std::sin(x * 0.05 + a) + noise(random), 0.0, 255.0));
            p[1] = static_cast<uint8_t>(std::clamp(128 + 100 * std::sin(y * 0.07 + b) + noise(random), 0.0, 255.0));
            p[2] = static_cast<uint8_t>(std::clamp(128 + 100 * std::sin((x + y) * 0.03 + c) + noise(random), 0.0, 255.0));
        }
    }
    uint8_t* out = nullptr;
    size_t size = WebPEncodeRGB(pixels.data(), kSide, kSide, kSide * 3, 80, &out);
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
}

struct Fixture {
    fs::path root, runFolder, exportFolder;
    std::vector<ExportRow> rows;
    size_t pictureBytes = 0;

    Fixture() {
        root = fs::temp_directory_path() / ("zintaro-export-bench-" + Uuid::random().uppercaseString());
        runFolder = root / "runs" / "RUN";
        exportFolder = root / "out";
        fs::create_directories(runFolder / "images");
        fs::create_directories(exportFolder);
        std::mt19937 random(42);
        std::vector<std::string> paths;
        for (int i = 0; i < kPictures; ++i) {
            const std::string bytes = texturedWebP(random);
            pictureBytes += bytes.size();
            const std::string name = exportsupport::sha256Hex(bytes) + ".webp";
            std::ofstream(runFolder / "images" / name, std::ios::binary) << bytes;
            paths.push_back("images/" + name);
        }
        for (int i = 0; i < kRows; ++i) {
            ExportRow row;
            row.productID = Uuid::random();
            row.storeName = "基准测试门店";
            row.category = "分类" + std::to_string(i % 40) + " > 子类" + std::to_string(i % 7);
            row.productName = "商品名称 " + std::to_string(i) + " 500g 家庭装";
            row.regularPriceCents = 100 + i;
            if (i % 3 == 0) row.activityPriceCents = 90 + i;
            row.salesCount = i * 3;
            row.salesRaw = "月售" + std::to_string(i * 3);
            row.imageRelativePath = paths[static_cast<size_t>(i % kPictures)];
            row.capturedAt = 1709622489 + i;
            row.confidence = (i % 10 == 0) ? 0.6 : 0.97;
            rows.push_back(std::move(row));
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_ExportTenThousandRows(benchmark::State& state) {
    Fixture fixture;
    const double baseline = peakRssMiB();
    const ExcelExporter exporter;
    const fs::path destination = fixture.exportFolder / "商品.xlsx";
    for (auto _ : state) {
        exporter.exportWorkbook(fixture.rows, fixture.runFolder, destination);
        state.PauseTiming();
        // Each round starts without installed pictures, as a first export does.
        fs::remove_all(fixture.exportFolder / "商品图片");
        state.ResumeTiming();
    }
    state.counters["rows"] = kRows;
    state.counters["pictures"] = kPictures;
    state.counters["stored_MiB"] = static_cast<double>(fixture.pictureBytes) / (1 << 20);
    state.counters["workbook_MiB"] = static_cast<double>(fs::file_size(destination)) / (1 << 20);
    state.counters["baseline_rss_MiB"] = baseline;
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_ExportTenThousandRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
