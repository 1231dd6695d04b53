// Collection store throughput: screens of 8 products committed per second into runs of
// several sizes, and the time to list the export rows of a run of 10,000 products.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "storage/CollectionRepository.hpp"
#include "support/Clock.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Product i of a store: distinct name, price and picture; about one in three with an
// activity price, one in two with sales.
ProductDraft product(int i, const std::string& category, const Uuid& capture) {
    ProductDraft d;
    d.rawName = "精选商品" + std::to_string(i) + "号 500ml装";
    d.normalizedName = d.rawName;
    d.category = category;
    d.regularPriceCents = 100 + (mix(i) % 9000);
    if (i % 3 == 0) d.activityPriceCents = d.regularPriceCents * 8 / 10;
    if (i % 2 == 0) {
        d.salesCount = static_cast<int64_t>(mix(i + 7) % 5000);
        d.salesRaw = "月售" + std::to_string(*d.salesCount);
    }
    d.imageFingerprint = mix(i + 1'000'000) | 1;
    d.imageRelativePath = "images/" + std::to_string(i) + ".webp";
    d.sourceCaptureID = capture;
    d.confidence = 0.9;
    return d;
}

ScreenCommit screenOf(const Uuid& run, int first, int scrollIndex) {
    const std::string category = "分类" + std::to_string((first / 80) % 12);
    ScreenCommit c{run, category, Uuid::random(), mix(first), scrollIndex, {}};
    for (int i = first; i < first + 8; ++i) c.products.push_back(product(i, category, c.captureID));
    return c;
}

struct Store {
    explicit Store(int products) {
        folder = fs::temp_directory_path() / ("zintaro-bench-" + Uuid::random().uppercaseString());
        fs::create_directories(folder);
        store = std::make_unique<CollectionRepository>((folder / "collection.sqlite3").string(), clock);
        store->migrate();
        store->updateRunMetadata(run, "基准门店");
        for (int first = 0; first < products; first += 8) store->commitScreen(screenOf(run, first, first / 8));
        next = products;
    }
    ~Store() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    std::unique_ptr<CollectionRepository> store;
    Uuid run = Uuid::random();
    int next = 0;
};

// New products: every draft is compared with every product of the run, then inserted.
void BM_CommitScreenOfNewProducts(benchmark::State& state) {
    Store s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        s.store->commitScreen(screenOf(s.run, s.next, s.next / 8));
        s.next += 8;
    }
    state.SetItemsProcessed(state.iterations());  // items = screens
    state.counters["products_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 8), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitScreenOfNewProducts)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Products seen again, as on overlapping screens while a list scrolls.
void BM_CommitScreenSeenAgain(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    Store s(size);
    int first = 0;
    for (auto _ : state) {
        s.store->commitScreen(screenOf(s.run, first, first / 8));
        first = (first + 8) % size;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitScreenSeenAgain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ExportRows(benchmark::State& state) {
    Store s(static_cast<int>(state.range(0)));
    size_t rows = 0;
    for (auto _ : state) {
        auto exported = s.store->exportRows(s.run);
        rows = exported.size();
        benchmark::DoNotOptimize(exported);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExportRows)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
