#include "platform/DnnTextRecognizer.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <malloc.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <thread>

#include "platform/BgraImageCv.hpp"
#include "platform/CtcLineReader.hpp"
#include "platform/DnnTextDetector.hpp"
#include "platform/DnnWorkerPool.hpp"
#include "platform/ReadingVote.hpp"
#include "platform/TextCropCleanup.hpp"
#include "support/Task.hpp"

namespace zintaro {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Errors

namespace {
const char* chineseDescription(DnnTextRecognizerError::Case c) {
    switch (c) {
        case DnnTextRecognizerError::Case::modelMissing: return "文字识别模型文件缺失，请运行 scripts/setup";
        case DnnTextRecognizerError::Case::modelCorrupt: return "文字识别模型文件已损坏，请重新运行 scripts/setup";
        case DnnTextRecognizerError::Case::invalidImage: return "无法识别的图像";
        case DnnTextRecognizerError::Case::inferenceFailed: return "文字识别失败";
    }
    return "文字识别失败";
}
}  // namespace

DnnTextRecognizerError::DnnTextRecognizerError(Case c, std::string detail)
    : case_(c), detail_(std::move(detail)), description_(std::string(chineseDescription(c)) + (detail_.empty() ? "" : "：" + detail_)) {}

const char* DnnTextRecognizerError::caseName() const {
    switch (case_) {
        case Case::modelMissing: return "modelMissing";
        case Case::modelCorrupt: return "modelCorrupt";
        case Case::invalidImage: return "invalidImage";
        case Case::inferenceFailed: return "inferenceFailed";
    }
    return "inferenceFailed";
}

// ---------------------------------------------------------------------------------------
// Settings of the two levels

namespace {

struct CropMargin {
    double horizontal;  // in line heights, added on each side
    // Share of the crop's height the line's glyphs take. The networks misread or drop rarer
    // characters (镓 as 家) when the glyphs fill their input height, as a detected box's tight
    // crop makes them do; set from the glyphs' own rows, the share does not depend on how
    // tightly a detection level boxes its lines.
    double glyphShare;
};

struct LevelSettings {
    TextDetectionSettings detection;
    // Each line is read from every crop below; the readings vote.
    std::vector<CropMargin> readings;
};

// fast: one detection at the screen's own scale, one reading per line.
// accurate: detection on the enlarged crop, one reading per line. A crop sized by the glyphs
// is loose enough to settle the characters at a line's ends, which a second reading from a
// looser crop did when lines were cut at their detected box.
LevelSettings settingsFor(OCRRecognitionLevel level) {
    switch (level) {
        case OCRRecognitionLevel::fast: return {{1.0, 1600, 12}, {{0.1, 0.62}}};
        case OCRRecognitionLevel::accurate: return {{1.5, 2400, 16}, {{0.1, 0.62}}};
    }
    return {{1.0, 1600, 12}, {{0.1, 0.62}}};
}

// Idle detection instances kept, in input pixels: those of the regions read on every screen and
// category (on the simulator's screen: the list and the rail at the fast level, 448×928 and
// 160×928, the chip row at the accurate level, 672×256) and the list at the accurate level
// (672×1408), which a screen with fewer than two cards is read again at. An instance keeps
// about 240 bytes of working memory per input pixel, so larger inputs (a whole screen read
// accurately, 1.1 to 1.6 M pixels) are read again from the file rather than kept. Instances in
// memory, idle or in use, stay within a larger bound (about 500 MB): a large input beside a
// full set of idle ones drops the least recently used of them while it runs.
constexpr std::size_t kIdleDetectionPixels = 1'700'000;
constexpr std::size_t kDetectionPixels = 2'200'000;
constexpr std::size_t kLargestIdleDetectionInput = 1'000'000;

// Recognition instances per network width. An instance holds its own copy of the weights
// (about 20 MB) and its working memory (up to 28 MB at the widest), so one per worker and
// width would be most of the process's memory; two per width let the widths of a screen run
// side by side on all workers.
constexpr int kRecognitionInstancesPerWidth = 2;

// Blocks from this size on are mapped from the system and returned to it when freed.
constexpr int kLargeBlockBytes = 1 << 20;

// The processors this process may run on: a process held to some of the machine's cores
// (an affinity mask) runs no faster with a worker per core it cannot use, only with more
// network instances in memory.
int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct DnnTextRecognizer::Impl {
    DnnTextRecognizerOptions options;
    std::mutex modelMutex;
    std::unique_ptr<CtcLineReader> reader;
    std::unique_ptr<DnnTextDetector> detector;
    std::mutex warmUpMutex;
    std::atomic<bool> warmedUp{false};
    std::unique_ptr<DnnWorkerPool> pool;

    explicit Impl(DnnTextRecognizerOptions o) : options(std::move(o)) {
        const int cores = usableProcessors();
        if (options.workerCount <= 0) options.workerCount = cores;
        options.workerCount = std::min(options.workerCount, cores);
        if (options.innerThreads > 0) cv::setNumThreads(options.innerThreads);
        // Network inputs and working memory come and go in blocks of megabytes on many
        // threads. Once the first such block is freed, glibc would keep later ones on its
        // per-thread heaps, where freed memory stays resident and adds up run after run; a
        // fixed threshold hands every block of 1 MiB or more back to the system when freed.
        // (A process-wide setting, like the thread count above.)
        mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
        pool = std::make_unique<DnnWorkerPool>(options.workerCount, std::min(options.workerCount, 2));
    }

    // Reads the character list and finds the networks; throws modelMissing/modelCorrupt.
    void ensureModels() {
        std::lock_guard lock(modelMutex);
        if (reader) return;
        const fs::path det = fs::path(options.modelDirectory) / "det.onnx";
        if (options.modelDirectory.empty() || !fs::is_regular_file(det)) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelMissing, det.string());
        }
        reader = std::make_unique<CtcLineReader>(options.modelDirectory,
                                                 std::min(options.workerCount, kRecognitionInstancesPerWidth));
        detector = std::make_unique<DnnTextDetector>(det.string(), kDetectionPixels, kIdleDetectionPixels, kLargestIdleDetectionInput);
    }

    struct Crop {
        cv::Mat pixels;
        size_t line;
        bool withoutStrikeLine;
    };

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) {
        if (image.isEmpty() || image.data() == nullptr) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::invalidImage,
                                         std::to_string(image.width()) + "x" + std::to_string(image.height()));
        }
        ensureModels();
        Task::checkCancellation();

        cv::Mat bgr;
        cv::cvtColor(asMat(image), bgr, cv::COLOR_BGRA2BGR);
        if (parameters.leastColourChannel) {
            cv::Mat channels[3], least;
            cv::split(bgr, channels);
            cv::min(channels[0], channels[1], least);
            cv::min(least, channels[2], least);
            cv::merge(std::vector<cv::Mat>{least, least, least}, bgr);
        }
        const LevelSettings level = settingsFor(parameters.recognitionLevel);

        std::vector<cv::Rect2d> boxes;
        pool->submit(DnnWorkerPool::JobKind::detection, [&] { boxes = detector->detect(bgr, level.detection); }).get();
        Task::checkCancellation();

        // Every line from each crop margin; a struck-out crop is also read without its line.
        std::vector<Crop> crops;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const cv::Rect2d& box = boxes[i];
            const int boxLeft = static_cast<int>(std::floor(box.x)), boxTop = static_cast<int>(std::floor(box.y));
            const auto glyphs = textcrop::inkRows(bgr, cv::Rect(boxLeft, boxTop, static_cast<int>(std::ceil(box.x + box.width)) - boxLeft,
                                                                static_cast<int>(std::ceil(box.y + box.height)) - boxTop));
            for (const CropMargin& margin : level.readings) {
                const double mx = margin.horizontal * box.height;
                const double x0 = std::max(0.0, box.x - mx);
                const double x1 = std::min<double>(bgr.cols, box.x + box.width + mx);
                double y0 = std::max(0.0, box.y), y1 = std::min<double>(bgr.rows, box.y + box.height);
                if (glyphs) {
                    const double height = (glyphs->second - glyphs->first + 1) / margin.glyphShare;
                    const double middle = (glyphs->first + glyphs->second + 1) / 2.0;
                    y0 = std::max(0.0, middle - height / 2);
                    y1 = std::min<double>(bgr.rows, middle + height / 2);
                }
                cv::Rect pixels(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)), 0, 0);
                pixels.width = static_cast<int>(std::ceil(x1)) - pixels.x;
                pixels.height = static_cast<int>(std::ceil(y1)) - pixels.y;
                pixels &= cv::Rect(0, 0, bgr.cols, bgr.rows);
                if (pixels.width < 2 || pixels.height < 2) continue;
                cv::Mat line = bgr(textcrop::withoutFrame(bgr, pixels));
                // A line that starts or ends at the image's edge (a crop cut to a text column
                // whose first glyph falls between pixels) still gets its margin, in the colour
                // of that edge: clipped there, its first glyph reads as another (¥ as ?).
                const int padLeft = static_cast<int>(std::ceil(std::max(0.0, mx - box.x)));
                const int padRight = static_cast<int>(std::ceil(std::max(0.0, box.x + box.width + mx - bgr.cols)));
                if (padLeft > 0 || padRight > 0) {
                    cv::Mat padded;
                    const cv::Scalar edge = cv::mean(bgr.col(padLeft > 0 ? 0 : bgr.cols - 1));
                    cv::copyMakeBorder(line, padded, 0, 0, padLeft, padRight, cv::BORDER_CONSTANT, edge);
                    line = padded;
                }
                crops.push_back({line, i, false});
                if (auto cleared = textcrop::withoutStrikeLine(line)) crops.push_back({*cleared, i, true});
            }
        }
        const std::vector<LineReading> readings = readAll(crops);

        std::vector<std::vector<OCRCandidateReading>> byLine(boxes.size());
        for (size_t c = 0; c < crops.size(); ++c) {
            byLine[crops[c].line].push_back({readings[c].text, readings[c].confidence, crops[c].withoutStrikeLine});
        }
        std::vector<OCRTextObservation> observations;
        const double W = bgr.cols, H = bgr.rows;
        for (size_t i = 0; i < boxes.size(); ++i) {
            std::vector<OCRCandidateReading>& all = byLine[i];
            const bool struck = std::any_of(all.begin(), all.end(), [](const auto& r) { return r.withoutStrikeLine && !r.text.empty(); });
            std::vector<OCRCandidateReading> plain;
            for (const auto& r : all) {
                if (!r.withoutStrikeLine) plain.push_back(r);
            }
            const OCRCandidateReading* best = mostSupportedReading(plain);
            if (!best && !struck) continue;
            const cv::Rect2d& r = boxes[i];
            OCRTextObservation observation{best ? best->text : std::string(), best ? best->confidence : 0.0,
                                           NormalizedRect{r.x / W, 1.0 - (r.y + r.height) / H, r.width / W, r.height / H}};
            if (struck) {
                std::erase_if(all, [](const auto& r) { return r.text.empty(); });
                observation.candidates = std::move(all);
            }
            observations.push_back(std::move(observation));
        }
        return observations;
    }

    // Reads every crop: crops of one network width go to one instance together, in batches
    // small enough that every worker gets a share of the work (a line costs about its network
    // width), and no more batches than the width has instances (a worker would only wait for
    // one). The costliest batches go first, so that no long batch starts last.
    std::vector<LineReading> readAll(const std::vector<Crop>& crops) {
        std::vector<LineReading> readings(crops.size());
        std::map<int, std::vector<size_t>> byWidth;
        double total = 0;
        for (size_t c = 0; c < crops.size(); ++c) {
            const int width = reader->widthFor(crops[c].pixels);
            byWidth[width].push_back(c);
            total += width;
        }
        const double share = std::max(1.0, total / pool->size());
        struct Batch {
            int width;
            std::vector<size_t> slots;
        };
        std::vector<Batch> batches;
        for (const auto& [width, members] : byWidth) {
            const auto wanted = static_cast<size_t>(std::ceil(static_cast<double>(members.size()) * width / share));
            const size_t count = std::clamp<size_t>(wanted, 1, std::min<size_t>(members.size(), reader->instancesPerWidth()));
            for (size_t b = 0; b < count; ++b) {
                batches.push_back({width, std::vector<size_t>(members.begin() + static_cast<long>(b * members.size() / count),
                                                              members.begin() + static_cast<long>((b + 1) * members.size() / count))});
            }
        }
        std::stable_sort(batches.begin(), batches.end(), [](const Batch& a, const Batch& b) {
            return static_cast<double>(a.slots.size()) * a.width > static_cast<double>(b.slots.size()) * b.width;
        });
        std::vector<std::future<void>> pending;
        for (Batch& batch : batches) {
            pending.push_back(pool->submit(DnnWorkerPool::JobKind::recognition,
                                           [this, &crops, &readings, width = batch.width, slots = std::move(batch.slots)] {
                                               std::vector<cv::Mat> lines;
                                               lines.reserve(slots.size());
                                               for (size_t s : slots) lines.push_back(crops[s].pixels);
                                               std::vector<LineReading> read = reader->read(width, lines);
                                               for (size_t k = 0; k < slots.size(); ++k) readings[slots[k]] = std::move(read[k]);
                                           }));
        }
        // Every job must end before `readings` goes away, even when one of them failed.
        std::exception_ptr failure;
        for (auto& f : pending) {
            try {
                f.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return readings;
    }
};

// ---------------------------------------------------------------------------------------

DnnTextRecognizer::DnnTextRecognizer(DnnTextRecognizerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DnnTextRecognizer::~DnnTextRecognizer() = default;

std::string DnnTextRecognizer::defaultModelDirectory() {
    if (const char* env = std::getenv("ZINTARO_OCR_MODEL_DIR"); env && *env) return env;
    std::vector<fs::path> candidates;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        candidates.push_back(fs::path(xdg) / "zintaro" / "ocr-models");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        candidates.push_back(fs::path(home) / ".local" / "share" / "zintaro" / "ocr-models");
    }
    candidates.push_back("/usr/local/share/zintaro/ocr-models");
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c / "det.onnx", ec)) return c.string();
    }
    return candidates.back().string();
}

std::vector<OCRTextObservation> DnnTextRecognizer::perform(const BgraImage& image, const OCRRequestParameters& parameters) const {
    return impl_->perform(image, parameters);
}

void DnnTextRecognizer::warmUp() const {
    impl_->ensureModels();
    impl_->detector->check();
    impl_->reader->loadAll();
}

void DnnTextRecognizer::prepare() const {
    if (impl_->warmedUp.load()) return;
    std::lock_guard lock(impl_->warmUpMutex);
    if (impl_->warmedUp.load()) return;
    warmUp();
    impl_->warmedUp = true;
}

int DnnTextRecognizer::workerCount() const { return impl_->options.workerCount; }

int DnnTextRecognizer::recognitionNetworkCount() const {
    std::lock_guard lock(impl_->modelMutex);
    return impl_->reader ? impl_->reader->instanceCount() : 0;
}

std::size_t DnnTextRecognizer::idleDetectionPixels() const {
    std::lock_guard lock(impl_->modelMutex);
    return impl_->detector ? impl_->detector->idlePixels() : 0;
}

std::size_t DnnTextRecognizer::peakDetectionPixels() const {
    std::lock_guard lock(impl_->modelMutex);
    return impl_->detector ? impl_->detector->peakPixels() : 0;
}

std::size_t DnnTextRecognizer::detectionPixelBound() { return kDetectionPixels; }

std::size_t DnnTextRecognizer::idleDetectionPixelBound() { return kIdleDetectionPixels; }

std::size_t DnnTextRecognizer::largestIdleDetectionInput() { return kLargestIdleDetectionInput; }

}  // namespace zintaro
