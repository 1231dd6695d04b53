// Reads screenshots of the phone simulator showing a generated catalogue and compares every
// line with the simulator's own layout; then times full list-screen reads with 2 worker
// threads and with all cores, the regions read one after another and at once. Prints its figures.
//   ocr_accuracy [--products N] [--seed N] [--shapes SETS] [--timing-screens N] [--verbose]
// --shapes goes to the catalogue generator (e.g. "reading": names with rarer characters).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "PrivateDisplay.hpp"
#include "SimulatorClient.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "platform/TimedOCRRequestPerformer.hpp"
#include "recognition/OCRService.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "support/AtomicFile.hpp"
#include "support/Json.hpp"
#include "support/PngFile.hpp"
#include "support/Text.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

struct TruthLine {
    std::string text;
    std::string kind;  // name, sales, promotion, prominentPrice, struckPrice, category, chip, heading
    NormalizedRect box;
    std::string card;  // card id for card lines
};

struct ListScreen {
    BgraImage image;
    std::vector<TruthLine> truth;  // fully visible lines only
    NormalizedRect category, list, chips;
};

struct PageScreen {
    std::string name;
    BgraImage image;
    std::vector<std::string> words;
};

NormalizedRect unit(const Json& rect, double W, double H) {
    return NormalizedRect{rect["x"].get<double>() / W, rect["y"].get<double>() / H, rect["width"].get<double>() / W,
                          rect["height"].get<double>() / H};
}

std::string comparable(const std::string& s) { return text::removingWhitespace(text::replaceAll(s, "￥", "¥")); }

double overlap(const NormalizedRect& a, const NormalizedRect& b) {
    const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return 0;
    const double inter = (x1 - x0) * (y1 - y0);
    return inter / (a.width * a.height + b.width * b.height - inter);
}

struct Tally {
    int right = 0, total = 0;
    void add(bool ok) {
        total += 1;
        right += ok ? 1 : 0;
    }
    double percent() const { return total ? 100.0 * right / total : 0; }
};

// The process's resident memory now (VmRSS) or at its peak (VmHWM).
double residentMegabytes(const char* field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key(field);
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class Simulator {
public:
    Simulator(const std::string& catalogue, const fs::path& scratch) : scratch_(scratch) {
        mirrorsim::SimulatorClient::Options options;
        options.catalogue = catalogue;
        client_ = std::make_unique<mirrorsim::SimulatorClient>(options);
    }
    Json command(const std::string& line) {
        const std::string reply = client_->command(line);
        return reply.empty() ? Json() : parseJson(reply);
    }
    Json settle() {
        return client_->waitFor([](const nlohmann::json& s) { return s["settled"].get<bool>(); });
    }
    BgraImage screenshot() {
        settle();
        const std::string path = (scratch_ / ("shot-" + std::to_string(count_++) + ".png")).string();
        client_->command("render " + path);
        BgraImage image = readPngFile(path);
        fs::remove(path);
        return image;
    }

private:
    fs::path scratch_;
    std::unique_ptr<mirrorsim::SimulatorClient> client_;
    int count_ = 0;
};

ListScreen listScreen(Simulator& sim) {
    ListScreen screen;
    screen.image = sim.screenshot();
    const double W = screen.image.width(), H = screen.image.height();
    const Json layout = sim.command("layout");
    screen.category = unit(layout["categoryRegion"], W, H);
    const NormalizedRect region = unit(layout["listRegion"], W, H);
    screen.list = unit(layout["listViewport"], W, H);
    screen.chips = NormalizedRect{region.x, region.y, region.width, screen.list.y - region.y};
    for (const auto& row : layout["rail"]) {
        if (row["complete"].get<bool>()) screen.truth.push_back({row["label"], "category", unit(row["rect"], W, H), ""});
    }
    for (const auto& chip : layout["chips"]) {
        if (chip["complete"].get<bool>()) screen.truth.push_back({chip["label"], "chip", unit(chip["rect"], W, H), ""});
    }
    for (const auto& heading : layout["headings"]) {
        const NormalizedRect box = unit(heading["textRect"], W, H);
        if (box.y >= screen.list.y && box.y + box.height <= 1.0) screen.truth.push_back({heading["label"], "heading", box, ""});
    }
    for (const auto& card : layout["cards"]) {
        if (!card["complete"].get<bool>()) continue;
        for (const auto& line : card["lines"]) {
            screen.truth.push_back({line["text"], line["role"], unit(line["rect"], W, H), card["id"]});
        }
    }
    return screen;
}

// Counts and times the recogniser's calls by level, to show where a screen's time goes (a
// region whose weakest line is unsure is read again at the accurate level).
class CallFigures {
public:
    void add(const OCRRequestParameters& parameters, const std::vector<OCRTextObservation>& lines, double seconds) {
        std::lock_guard lock(mutex_);
        Figures& f = figures_[parameters.recognitionLevel == OCRRecognitionLevel::fast ? 0 : 1];
        f.calls += 1;
        f.lines += static_cast<int>(lines.size());
        f.seconds += seconds;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        figures_[0] = figures_[1] = {};
    }
    // "fast 3.0 calls 1.2 s, accurate …" per screen.
    std::string perScreen(size_t screens) const {
        std::lock_guard lock(mutex_);
        char text[200];
        const double n = static_cast<double>(std::max<size_t>(1, screens));
        std::snprintf(text, sizeof text, "per screen: fast %.2f calls, %.1f lines, %.3f s; accurate %.2f calls, %.1f lines, %.3f s",
                      figures_[0].calls / n, figures_[0].lines / n, figures_[0].seconds / n, figures_[1].calls / n,
                      figures_[1].lines / n, figures_[1].seconds / n);
        return text;
    }

private:
    struct Figures {
        int calls = 0, lines = 0;
        double seconds = 0;
    };
    mutable std::mutex mutex_;
    Figures figures_[2];
};

std::vector<OCRSemanticRegion> regionsOf(const ListScreen& s) {
    return {{RecognizedLineRole::other, s.category}, {RecognizedLineRole::other, s.list}, {RecognizedLineRole::other, s.chips}};
}

// The screen reader reads a list screen's regions at once, so that one region's detection runs
// while another's lines are read; one after another leaves all workers but one waiting while
// each region is detected.
void readListScreen(const OCRService& service, const ListScreen& s, bool atOnce) {
    if (!atOnce) {
        service.recognize(s.image, regionsOf(s));
        return;
    }
    std::vector<std::future<std::vector<RecognizedLine>>> reads;
    for (const auto& region : regionsOf(s)) {
        reads.push_back(std::async(std::launch::async, [&service, &s, region] { return service.recognize(s.image, {region}); }));
    }
    for (auto& read : reads) read.get();
}

}  // namespace

int main(int argc, char** argv) {
    int productCount = 220, seed = 7, timingScreens = 24;
    std::string shapes = "plain";
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--products") && i + 1 < argc) productCount = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--shapes") && i + 1 < argc) shapes = argv[++i];
        else if (!std::strcmp(argv[i], "--timing-screens") && i + 1 < argc) timingScreens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string models = DnnTextRecognizer::defaultModelDirectory();
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("load average at start: %.2f (%d cores)\n", load[0], cores);

    // ---- screenshots of the simulator ----
    const fs::path scratch = fs::temp_directory_path() / ("ocr-accuracy-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const std::string catalogue = (scratch / "store.json").string();
    const std::string generate = "python3 '" + std::string(ZINTARO_SOURCE_DIR) + "/tools/mirror-simulator/generate_catalogue.py' --seed " +
                                 std::to_string(seed) + " --products " + std::to_string(productCount) + " --shapes '" + shapes +
                                 "' --output '" + catalogue + "'";
    if (std::system(generate.c_str()) != 0) {
        std::fprintf(stderr, "ocr_accuracy: cannot generate the catalogue\n");
        return 1;
    }
    std::vector<ListScreen> lists;
    std::vector<PageScreen> pages;
    std::string storeName;
    NormalizedRect titleBox;
    BgraImage storePage;
    {
        mirrorsim::PrivateDisplay display;
        Simulator sim(catalogue, scratch);
        sim.command("groundtruth " + (scratch / "truth.json").string());
        const Json truth = parseJson(readWholeFile(scratch / "truth.json"));
        storeName = truth["store"].get<std::string>();
        size_t primaries = 0;
        for (const auto& p : truth["products"]) primaries = std::max<size_t>(primaries, p["primaryIndex"].get<size_t>() + 1);
        std::printf("catalogue: %zu products in %zu primaries (seed %d, shapes %s)\n", truth["products"].size(), primaries, seed,
                    shapes.c_str());

        for (size_t primary = 0; primary < primaries; ++primary) {
            sim.command("goto primary " + std::to_string(primary));
            const Json state = sim.settle();
            const int maxOffset = state["maxListOffset"].get<int>();
            const int step = 570;  // 3/4 of the 760 px viewport: every card is whole on some screen
            for (int offset = 0;; offset = std::min(offset + step, maxOffset)) {
                sim.command("goto list " + std::to_string(offset));
                lists.push_back(listScreen(sim));
                if (offset >= maxOffset) break;
            }
        }
        sim.command("goto primary 1");
        sim.command("goto list 0");
        storePage = sim.screenshot();
        const Json layout = sim.command("layout");
        titleBox = unit(layout["title"], storePage.width(), storePage.height());
        const std::string detailId = layout["cards"][0]["id"];

        struct Page {
            const char* command;
            std::vector<std::string> words;
        };
        const Page kinds[] = {
            {"show risk", {"安全验证", "滑块"}},
            {"show risk frequent", {"操作频繁"}},
            {"show loading", {"加载中"}},
            {"show disconnected disconnected", {"iPhone已断开连接"}},
            {"show disconnected unavailable", {"无法连接iPhone"}},
            {"show disconnected inuse", {"iPhone使用中"}},
            {"show disconnected locked", {"锁定iPhone以连接"}},
            {"show store", {}},
        };
        sim.command("show detail " + detailId);
        pages.push_back({"detail", sim.screenshot(), {"加入购物车", "商品详情", "规格"}});
        sim.command("show store");
        for (const auto& kind : kinds) {
            if (kind.words.empty()) continue;
            sim.command(kind.command);
            pages.push_back({kind.command, sim.screenshot(), kind.words});
            sim.command("show store");
        }
    }
    fs::remove_all(scratch);
    std::printf("screens: %zu list screens, %zu other pages (simulator screenshots)\n", lists.size(), pages.size());

    // ---- accuracy, all cores ----
    auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, cores, 2});
    std::optional<OCRService> service;
    try {
        engine->warmUp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ocr_accuracy: %s\n", e.what());
        return 1;
    }
    service.emplace(OCRConfiguration::production(), engine, 30);

    std::map<std::string, Tally> byKind;
    // Names as the line text shows them, and as stored: the read name lines through the stored-name
    // rules against the card's own lines through the same rules (what the user gets).
    Tally storedNames;
    Tally names, prices, sales, categories, chips, headings, pageWords, title;
    const double bucketEdges[] = {0.0, 0.6, 0.8, 0.9, 0.95, 1.0001};
    Tally byConfidence[5];
    int shown = 0;
    for (const auto& screen : lists) {
        const auto read = service->recognize(screen.image, regionsOf(screen));
        std::map<std::string, std::map<std::string, bool>> cards;  // field -> card -> right
        std::map<std::string, std::pair<std::vector<RecognizedLine>, std::vector<RecognizedLine>>> nameLines;  // card -> truth, read
        for (const auto& t : screen.truth) {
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
            if (t.kind == "name") {
                auto& [truthLines, readLines] = nameLines[t.card];
                truthLines.push_back({t.text, 1.0, t.box, RecognizedLineRole::name});
                if (best && (readLines.empty() || !(readLines.back() == *best))) readLines.push_back(*best);
            }
            byKind[t.kind].add(ok);
            if (best) {
                for (int b = 0; b < 5; ++b) {
                    if (best->confidence >= bucketEdges[b] && best->confidence < bucketEdges[b + 1]) byConfidence[b].add(ok);
                }
            }
            if (!ok && verbose && shown++ < 80) {
                std::printf("  miss %-14s \"%s\" read \"%s\" (%.2f)\n", t.kind.c_str(), t.text.c_str(), best ? best->text.c_str() : "-",
                            best ? best->confidence : 0.0);
            }
            if (t.kind == "category") categories.add(ok);
            if (t.kind == "chip") chips.add(ok);
            if (t.kind == "heading") headings.add(ok);
            std::string field = t.kind == "prominentPrice" || t.kind == "struckPrice" ? "price" : t.kind;
            if (!t.card.empty()) {
                auto [it, fresh] = cards[field].try_emplace(t.card, true);
                it->second = it->second && ok;
            }
        }
        for (auto& [card, ok] : cards["name"]) names.add(ok);
        for (auto& [card, lines] : nameLines) {
            const auto expected = ProductFieldParser::storedName(lines.first);
            const auto got = ProductFieldParser::storedName(lines.second);
            const bool ok = expected && got && *expected == *got;
            storedNames.add(ok);
            if (!ok && verbose) {
                std::printf("  stored name \"%s\" read \"%s\"\n", expected ? expected->c_str() : "-", got ? got->c_str() : "-");
            }
        }
        for (auto& [card, ok] : cards["price"]) prices.add(ok);
        for (auto& [card, ok] : cards["sales"]) sales.add(ok);
    }
    for (const auto& page : pages) {
        const auto read = service->recognize(page.image, {{RecognizedLineRole::other, {0, 0, 1, 1}}});
        std::string joined;
        for (const auto& line : read) joined += line.text + "\n";
        const std::string compact = text::removingWhitespace(joined);
        for (const auto& word : page.words) {
            const bool ok = compact.find(word) != std::string::npos;
            pageWords.add(ok);
            if (!ok) std::printf("  page word \"%s\" not found on \"%s\"\n", word.c_str(), page.name.c_str());
        }
    }
    {
        const NormalizedRect around{0, titleBox.y - 0.25 * titleBox.height, 1, titleBox.height * 1.5};
        const auto read = service->recognize(storePage, {{RecognizedLineRole::other, around}});
        title.add(read.size() == 1 && comparable(read[0].text) == comparable(storeName));
        if (verbose) {
            for (const auto& line : read) std::printf("  title \"%s\" read \"%s\"\n", storeName.c_str(), line.text.c_str());
        }
    }

    std::printf("\naccuracy (fully visible cards, counted once per screen they are whole on)\n");
    std::printf("  product names exactly right   %6.2f %%  (%d of %d; bar 98 %%)\n", names.percent(), names.right, names.total);
    std::printf("  stored names right            %6.2f %%  (%d of %d; the read name lines through the stored-name rules)\n",
                storedNames.percent(), storedNames.right, storedNames.total);
    std::printf("  both prices right             %6.2f %%  (%d of %d; bar 99.5 %%; ¥ and ￥ count as one sign)\n", prices.percent(),
                prices.right, prices.total);
    std::printf("  sales text right              %6.2f %%  (%d of %d; bar 99 %%)\n", sales.percent(), sales.right, sales.total);
    std::printf("  category labels right         %6.2f %%  (%d of %d rail rows; bar 99 %%)\n", categories.percent(), categories.right,
                categories.total);
    std::printf("  chip labels right             %6.2f %%  (%d of %d)\n", chips.percent(), chips.right, chips.total);
    std::printf("  section headings right        %6.2f %%  (%d of %d)\n", headings.percent(), headings.right, headings.total);
    std::printf("  page-kind words found         %6.2f %%  (%d of %d; bar 100 %%)\n", pageWords.percent(), pageWords.right, pageWords.total);
    std::printf("  store title right             %6.2f %%  (%d of %d)\n", title.percent(), title.right, title.total);
    std::printf("  by line kind:");
    for (auto& [kind, tally] : byKind) std::printf(" %s %.2f%% (%d/%d);", kind.c_str(), tally.percent(), tally.right, tally.total);
    std::printf("\n  lines right by confidence:");
    for (int b = 0; b < 5; ++b) {
        std::printf(" [%.2f, %.2f) %.1f%% of %d;", bucketEdges[b], std::min(1.0, bucketEdges[b + 1]), byConfidence[b].percent(),
                    byConfidence[b].total);
    }
    std::printf("\n");

    service.reset();
    engine.reset();  // its networks would otherwise stay in memory beside the timed engines

    // ---- speed ----
    // "2 threads": 2 workers, each network call single-threaded. All cores: one worker per
    // core with 2 OpenCV threads inside a call, as the production engine runs.
    const size_t timed = std::min<size_t>(lists.size(), static_cast<size_t>(std::max(1, timingScreens)));
    std::printf("\nfull list-screen read (category, list and chip regions; automatic level), %zu screens\n", timed);
    for (int threads : {2, cores}) {
        for (bool atOnce : {false, true}) {
            // The peak from here on is this engine's (with the screenshots the bench holds).
            std::ofstream("/proc/self/clear_refs") << "5";
            auto engineUnderTest = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, threads, threads == 2 ? 1 : 2});
            engineUnderTest->warmUp();
            auto figures = std::make_shared<CallFigures>();
            auto timedCalls = std::make_shared<TimedOCRRequestPerformer>(
                engineUnderTest, [figures](const BgraImage&, const OCRRequestParameters& parameters,
                                           const std::vector<OCRTextObservation>& lines, double seconds) { figures->add(parameters, lines, seconds); });
            const OCRService timedService(OCRConfiguration::production(), timedCalls, 30);
            // Every worker makes its detection instance for each region size once.
            for (int i = 0; i < 2 * threads; ++i) readListScreen(timedService, lists[i % timed], atOnce);
            figures->reset();
            std::vector<double> seconds, cpu;
            for (size_t i = 0; i < timed; ++i) {
                const auto start = std::chrono::steady_clock::now();
                const std::clock_t cpuStart = std::clock();
                readListScreen(timedService, lists[i], atOnce);
                seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                cpu.push_back(static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
            }
            std::printf("  %d threads, regions %s: median %.3f s, slowest %.3f s, median CPU time %.3f s, resident memory %.0f MB, peak %.0f MB (bar: %s)\n",
                        threads, atOnce ? "at once" : "one after another", median(seconds), *std::max_element(seconds.begin(), seconds.end()),
                        median(cpu), residentMegabytes(), residentMegabytes("VmHWM:"), threads == 2 ? "< 0.9 s" : "< 0.35 s with all cores");
            std::printf("    %s\n", figures->perScreen(timed).c_str());
        }
    }
    if (getloadavg(load, 3) > 0) std::printf("load average at end: %.2f\n", load[0]);
    return 0;
}
