// Reads rendered store screens of a generated catalogue and compares every line with what
// was drawn; then times full list-screen reads with 2 worker threads and with all cores.
//   ocr_accuracy [--products N] [--timing-screens N] [--verbose]
#include <png.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <thread>

#include "RenderedScreens.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "recognition/OCRService.hpp"
#include "support/Text.hpp"

using namespace zintaro;
using namespace zintaro::bench;

namespace {

std::string comparable(const std::string& s) { return text::removingWhitespace(text::replaceAll(s, "￥", "¥")); }

double overlap(const NormalizedRect& a, const NormalizedRect& b) {
    const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return 0;
    const double inter = (x1 - x0) * (y1 - y0);
    return inter / (a.width * a.height + b.width * b.height - inter);
}

bool inside(const NormalizedRect& box, const NormalizedRect& region) {
    return box.x >= region.x - 1e-9 && box.y >= region.y - 1e-9 && box.x + box.width <= region.x + region.width + 1e-9 &&
           box.y + box.height <= region.y + region.height + 1e-9;
}

struct Tally {
    int right = 0, total = 0;
    void add(bool ok) {
        total += 1;
        right += ok ? 1 : 0;
    }
    double percent() const { return total ? 100.0 * right / total : 0; }
};

std::vector<OCRSemanticRegion> listRegions() {
    const ListRegions r;
    return {{RecognizedLineRole::other, r.category}, {RecognizedLineRole::other, r.list}, {RecognizedLineRole::other, r.chips}};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int productCount = 220, timingScreens = 24;
    bool verbose = false;
    std::string dumpFolder;  // writes every screen as PNG for a closer look
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--products") && i + 1 < argc) productCount = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--timing-screens") && i + 1 < argc) timingScreens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--verbose")) verbose = true;
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dumpFolder = argv[++i];
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string models = DnnTextRecognizer::defaultModelDirectory();

    Catalogue catalogue = generateCatalogue(productCount, 20261214);
    std::vector<Screen> screens = renderScreens(catalogue);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("load average at start: %.2f (on %d cores)\n", load[0], cores);
    std::printf("catalogue: %zu products, %zu screens (rendered with Qt)\n", catalogue.products.size(), screens.size());

    if (!dumpFolder.empty()) {
        for (size_t i = 0; i < screens.size(); ++i) {
            const auto& image = screens[i].image;
            png_image png{};
            png.version = PNG_IMAGE_VERSION;
            png.width = image.width();
            png.height = image.height();
            png.format = PNG_FORMAT_BGRA;
            const std::string path = dumpFolder + "/screen-" + std::to_string(i) + "-" + caseName(screens[i].kind) + ".png";
            png_image_write_to_file(&png, path.c_str(), 0, image.data(), static_cast<png_int_32>(image.bytesPerRow()), nullptr);
        }
    }

    auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, cores, 2});
    try {
        engine->warmUp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ocr_accuracy: %s\n", e.what());
        return 1;
    }
    const OCRService service(OCRConfiguration::production(), engine, 30);

    // ---- accuracy ----
    std::map<std::string, Tally> lines;  // by truth kind
    Tally names, prices, salesTally, categories, chips, pageWords, titles;
    std::map<int, bool> nameSeen, priceSeen, salesSeen;  // card checked at least once, fully visible
    std::map<int, bool> nameRight, priceRight, salesRight;
    int shown = 0;
    // How often a line is right, by its confidence: the retry (0.8) and review (0.6) thresholds
    // rely on this.
    const double bucketEdges[] = {0.0, 0.6, 0.8, 0.9, 0.95, 1.0001};
    Tally byConfidence[5];
    const ListRegions regions;
    for (const auto& screen : screens) {
        if (screen.kind == ScreenKind::list) {
            const auto read = service.recognize(screen.image, listRegions());
            std::map<int, bool> cardName, cardPrice, cardSales;
            std::map<int, bool> cardNameSeen, cardPriceSeen, cardSalesSeen;
            for (const auto& t : screen.truth) {
                if (!t.fullyVisible) continue;
                const bool inRead = inside(t.box, regions.category) || inside(t.box, regions.list) || inside(t.box, regions.chips);
                if (!inRead) continue;
                const RecognizedLine* best = nullptr;
                double bestOverlap = 0;
                for (const auto& line : read) {
                    const double o = overlap(line.box, t.box);
                    if (o > bestOverlap) {
                        bestOverlap = o;
                        best = &line;
                    }
                }
                const bool ok = best && comparable(best->text) == comparable(t.text);
                if (best) {
                    for (int b = 0; b < 5; ++b) {
                        if (best->confidence >= bucketEdges[b] && best->confidence < bucketEdges[b + 1]) byConfidence[b].add(ok);
                    }
                }
                lines[caseName(t.kind)].add(ok);
                if (!ok && verbose && shown++ < 60) {
                    std::printf("  miss %-14s truth \"%s\" read \"%s\" (%.2f)\n", caseName(t.kind), t.text.c_str(),
                                best ? best->text.c_str() : "-", best ? best->confidence : 0.0);
                }
                if (t.kind == TruthKind::category) categories.add(ok);
                if (t.kind == TruthKind::chip) chips.add(ok);
                auto mark = [&](std::map<int, bool>& right, std::map<int, bool>& seen) {
                    seen[t.product] = true;
                    right.try_emplace(t.product, true);
                    right[t.product] = right[t.product] && ok;
                };
                if (t.kind == TruthKind::name) mark(cardName, cardNameSeen);
                if (t.kind == TruthKind::prominentPrice || t.kind == TruthKind::struckPrice) mark(cardPrice, cardPriceSeen);
                if (t.kind == TruthKind::sales) mark(cardSales, cardSalesSeen);
            }
            for (auto& [p, ok] : cardName) names.add(ok);
            for (auto& [p, ok] : cardPrice) prices.add(ok);
            for (auto& [p, ok] : cardSales) salesTally.add(ok);
        } else {
            const auto read = service.recognize(screen.image, {{RecognizedLineRole::other, {0, 0, 1, 1}}});
            std::string joined;
            for (const auto& line : read) joined += line.text + "\n";
            const std::string compact = text::removingWhitespace(joined);
            for (const auto& word : screen.pageWords) {
                const bool ok = compact.find(word) != std::string::npos;
                pageWords.add(ok);
                if (!ok) std::printf("  page word \"%s\" not found on the %s screen\n", word.c_str(), caseName(screen.kind));
            }
        }
    }
    {  // The store title on the store page.
        const auto& first = screens.front();
        const auto read = service.recognize(first.image, {{RecognizedLineRole::other, {0, 0.06, 1, 0.06}}});
        titles.add(read.size() == 1 && comparable(read[0].text) == comparable(catalogue.storeName));
    }

    std::printf("\naccuracy (fully visible cards, read card by card as they appear on list screens)\n");
    std::printf("  product names exactly right   %6.2f %%  (%d of %d card readings; bar 98 %%)\n", names.percent(), names.right, names.total);
    std::printf("  both prices right             %6.2f %%  (%d of %d; bar 99.5 %%; ¥ and ￥ count as one sign)\n", prices.percent(), prices.right, prices.total);
    std::printf("  sales text right              %6.2f %%  (%d of %d; bar 99 %%)\n", salesTally.percent(), salesTally.right, salesTally.total);
    std::printf("  category labels right         %6.2f %%  (%d of %d rail rows; bar 99 %%)\n", categories.percent(), categories.right, categories.total);
    std::printf("  chip labels right             %6.2f %%  (%d of %d)\n", chips.percent(), chips.right, chips.total);
    std::printf("  page-kind words found         %6.2f %%  (%d of %d; bar 100 %%)\n", pageWords.percent(), pageWords.right, pageWords.total);
    std::printf("  store title right             %6.2f %%  (%d of %d)\n", titles.percent(), titles.right, titles.total);
    std::printf("  by line kind:");
    for (auto& [kind, tally] : lines) std::printf(" %s %.2f%% (%d/%d);", kind.c_str(), tally.percent(), tally.right, tally.total);
    std::printf("\n  lines right by confidence:");
    for (int b = 0; b < 5; ++b) {
        std::printf(" [%.2f, %.2f) %.1f%% of %d;", bucketEdges[b], std::min(1.0, bucketEdges[b + 1]), byConfidence[b].percent(), byConfidence[b].total);
    }
    std::printf("\n");

    // ---- speed ----
    std::vector<const Screen*> listScreens;
    for (const auto& s : screens) {
        if (s.kind == ScreenKind::list && static_cast<int>(listScreens.size()) < timingScreens) listScreens.push_back(&s);
    }
    std::printf("\nfull list-screen read (category, list and chip regions; automatic level), %zu screens\n", listScreens.size());
    // "2 threads": 2 workers, each network call single-threaded. All cores: one worker per
    // core, 2 OpenCV threads inside a call (as the production engine runs).
    for (int threads : {2, cores}) {
        auto timed = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, threads, threads == 2 ? 1 : 2});
        timed->warmUp();
        const OCRService timedService(OCRConfiguration::production(), timed, 30);
        // Every worker makes its detection instance for each region size once.
        for (int i = 0; i < 2 * threads; ++i) timedService.recognize(listScreens[i % listScreens.size()]->image, listRegions());
        std::vector<double> seconds, cpu;
        for (const Screen* s : listScreens) {
            const auto start = std::chrono::steady_clock::now();
            const std::clock_t cpuStart = std::clock();
            timedService.recognize(s->image, listRegions());
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
        }
        std::printf("  %d threads: median %.3f s, slowest %.3f s, median CPU time %.3f s (bar: %s)\n", threads, median(seconds),
                    *std::max_element(seconds.begin(), seconds.end()), median(cpu), threads == 2 ? "< 2 s" : "< 0.8 s with all cores");
    }
    return 0;
}
