#include "platform/DnnTextRecognizer.hpp"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <latch>
#include <list>
#include <thread>

#include "platform/BgraImageCv.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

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

constexpr int kRecognitionHeight = 48;
constexpr float kBinaryThreshold = 0.3f;  // probability above which a pixel is text
constexpr double kBoxThreshold = 0.6;     // mean probability a text run needs
constexpr double kUnclipRatio = 1.5;      // grows the shrunk text kernel back to the text box
constexpr int kMaxCandidates = 1000;

struct CropMargin {
    double horizontal, vertical;  // in line heights, added on each side
};

struct LevelSettings {
    double detectionScale;  // small screen text is found more reliably when enlarged
    int maxDetectionSide;
    int borderPixels;       // margin around the crop so text at its edges is found
    // Each line is read from every crop below; the most confident reading wins.
    std::vector<CropMargin> readings;
};

// fast: one detection at the screen's own scale, one reading per line.
// accurate: detection on the enlarged crop, and a second reading of each line from a looser
// crop, which settles the characters at the ends of a line that a tight crop makes unsure.
LevelSettings settingsFor(OCRRecognitionLevel level) {
    switch (level) {
        case OCRRecognitionLevel::fast: return {1.0, 1600, 12, {{0.1, 0.0}}};
        case OCRRecognitionLevel::accurate: return {1.5, 2400, 16, {{0.1, 0.0}, {0.3, 0.12}}};
    }
    return {1.0, 1600, 12, {{0.1, 0.0}}};
}

// The network's probabilities are under-confident on screen text (lines whose weakest
// character has 0.7 are nearly always right); the square root maps them so that 0.8 and 0.6
// separate lines worth a second look from lines worth a human's.
double calibrated(double probability) { return std::sqrt(std::clamp(probability, 0.0, 1.0)); }

// "rec_320.onnx" -> 320
std::optional<int> recognitionWidth(const std::string& name) {
    const std::string prefix = "rec_", suffix = ".onnx";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int width = std::stoi(digits);
    return width >= 32 ? std::optional<int>(width) : std::nullopt;
}

int roundUp32(double v) { return std::max(32, static_cast<int>(std::lround(v / 32.0)) * 32); }

bool isWide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x20000 && c <= 0x2FFFF);
}

// Drops spaces between two CJK characters (the network sometimes puts one into a word) and
// trims the line.
std::string tidyText(const std::u32string& raw) {
    std::u32string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char32_t c = raw[i];
        if (c == U' ') {
            if (out.empty() || out.back() == U' ') continue;
            size_t next = i + 1;
            while (next < raw.size() && raw[next] == U' ') ++next;
            if (next >= raw.size()) continue;
            if (isWide(out.back()) && isWide(raw[next])) continue;
        }
        out.push_back(c);
    }
    return text::fromUtf32(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Worker pool: each worker owns its network instances.

struct DnnTextRecognizer::Impl {
    // OpenCV 4.6 computes some layer parameters of the detection network for the first input
    // size it sees and gets later sizes slightly wrong, so each input size has its own
    // instance (screen regions come in few sizes; the least recently used one goes).
    static constexpr size_t kDetectionInstancesPerWorker = 6;

    struct Networks {
        bool loaded = false;
        std::list<std::pair<cv::Size, cv::dnn::Net>> detection;  // most recently used first
        std::map<int, cv::dnn::Net> recognition;                 // by static input width
    };

    enum class JobKind { detection, recognition };

    struct Job {
        JobKind kind = JobKind::recognition;
        std::function<void(Networks&)> body;
        std::promise<void> done;
        std::stop_token token;
    };

    DnnTextRecognizerOptions options;

    // Model files, read once they are complete.
    std::mutex modelMutex;
    bool modelsReady = false;
    std::mutex warmUpMutex;
    std::atomic<bool> warmedUp{false};
    std::vector<std::u32string> characters;  // index 0 is the CTC blank
    // Classes that differ only in width (¥/￥, (/（ …): the network splits its belief between
    // them, so a character's probability is that of its whole group.
    std::vector<std::vector<int>> sameCharacter;  // by class: the other classes of its group
    std::vector<int> fullWidthOf;                 // by class: the full-width class, or -1
    std::vector<int> halfWidthOf;                 // by class: the half-width class, or -1
    int oneClass = -1;                            // "一"
    std::vector<int> widths;                 // ascending

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    // Waiting jobs by priority class (interactive first) and kind. Only the first few workers
    // run detection, so only they keep detection instances (the largest networks in memory).
    std::deque<std::shared_ptr<Job>> queues[2][2];  // [OCRExecutionQoS][JobKind]
    int detectionWorkers = 1;
    bool stopping = false;
    std::vector<std::thread> workers;

    explicit Impl(DnnTextRecognizerOptions o) : options(std::move(o)) {
        if (options.workerCount <= 0) options.workerCount = std::max(1u, std::thread::hardware_concurrency());
        if (options.innerThreads > 0) cv::setNumThreads(options.innerThreads);
        detectionWorkers = std::min(options.workerCount, 2);
    }

    ~Impl() {
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
        }
        queueChanged.notify_all();
        for (auto& w : workers) w.join();
    }

    // Reads the character list and finds the recognition widths; throws modelMissing.
    void ensureModels() {
        std::lock_guard lock(modelMutex);
        if (modelsReady) return;
        const fs::path dir(options.modelDirectory);
        const fs::path det = dir / "det.onnx";
        const fs::path keys = dir / "keys.txt";
        if (options.modelDirectory.empty() || !fs::is_regular_file(det) || !fs::is_regular_file(keys)) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelMissing, (dir / "det.onnx").string());
        }
        std::vector<int> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (auto width = recognitionWidth(name)) found.push_back(*width);
        }
        if (found.empty()) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelMissing, (dir / "rec_<width>.onnx").string());
        }
        std::sort(found.begin(), found.end());

        std::ifstream in(keys, std::ios::binary);
        std::vector<std::u32string> list{U""};
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            list.push_back(text::toUtf32(line));
        }
        list.push_back(U" ");  // the network's last class is the space
        if (list.size() < 100) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt, keys.string());
        }
        characters = std::move(list);
        widths = std::move(found);
        groupWidthVariants();
        oneClass = -1;
        for (size_t i = 1; i < characters.size(); ++i) {
            if (characters[i] == U"一") oneClass = static_cast<int>(i);
        }
        modelsReady = true;
    }

    void groupWidthVariants() {
        const size_t n = characters.size();
        sameCharacter.assign(n, {});
        fullWidthOf.assign(n, -1);
        halfWidthOf.assign(n, -1);
        std::map<std::u32string, std::vector<int>> byFolded;
        for (size_t i = 1; i < n; ++i) {
            const std::u32string& c = characters[i];
            if (c.size() != 1) continue;
            char32_t folded = c[0];
            if (folded >= 0xFF01 && folded <= 0xFF5E) folded -= 0xFEE0;  // full-width ASCII forms
            if (folded == 0xFFE5) folded = 0xA5;                         // ￥
            if (folded == 0x3000) folded = U' ';
            byFolded[std::u32string(1, folded)].push_back(static_cast<int>(i));
        }
        for (const auto& [folded, members] : byFolded) {
            if (members.size() < 2) continue;
            int full = -1, half = -1;
            for (int m : members) (characters[m][0] >= 0xFF00 ? full : half) = m;
            for (int m : members) {
                for (int other : members) {
                    if (other != m) sameCharacter[m].push_back(other);
                }
                fullWidthOf[m] = full;
                halfWidthOf[m] = half;
            }
        }
    }

    void startWorkers() {
        std::lock_guard lock(queueMutex);
        if (!workers.empty()) return;
        for (int i = 0; i < options.workerCount; ++i) workers.emplace_back([this, i] { workerLoop(i < detectionWorkers); });
    }

    static cv::dnn::Net readNetwork(const fs::path& path) {
        try {
            cv::dnn::Net net = cv::dnn::readNetFromONNX(path.string());
            if (net.empty()) throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt, path.string());
            net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
            return net;
        } catch (const cv::Exception& e) {
            if (!fs::is_regular_file(path)) {
                throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelMissing, path.string());
            }
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt, path.string());
        }
    }

    void load(Networks& nets) {
        if (nets.loaded) return;
        const fs::path dir(options.modelDirectory);
        Networks fresh;
        readNetwork(dir / "det.onnx");  // fails early on a damaged file
        for (int w : widths) fresh.recognition[w] = readNetwork(dir / ("rec_" + std::to_string(w) + ".onnx"));
        fresh.loaded = true;
        nets = std::move(fresh);
    }

    cv::dnn::Net& detectionNetwork(Networks& nets, cv::Size size) {
        for (auto it = nets.detection.begin(); it != nets.detection.end(); ++it) {
            if (it->first == size) {
                nets.detection.splice(nets.detection.begin(), nets.detection, it);
                return nets.detection.front().second;
            }
        }
        nets.detection.emplace_front(size, readNetwork(fs::path(options.modelDirectory) / "det.onnx"));
        if (nets.detection.size() > kDetectionInstancesPerWorker) nets.detection.pop_back();
        return nets.detection.front().second;
    }

    // The next job this worker may run: interactive before background; detection first, as
    // a request's recognition waits for it.
    std::deque<std::shared_ptr<Job>>* nextQueue(bool detects) {
        for (auto& byKind : queues) {
            if (detects && !byKind[static_cast<int>(JobKind::detection)].empty()) return &byKind[static_cast<int>(JobKind::detection)];
            if (!byKind[static_cast<int>(JobKind::recognition)].empty()) return &byKind[static_cast<int>(JobKind::recognition)];
        }
        return nullptr;
    }

    void workerLoop(bool detects) {
        Networks nets;
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(queueMutex);
                std::deque<std::shared_ptr<Job>>* queue = nullptr;
                queueChanged.wait(lock, [&] { return stopping || (queue = nextQueue(detects)) != nullptr; });
                if (stopping) return;
                job = std::move(queue->front());
                queue->pop_front();
            }
            try {
                if (job->token.stop_requested()) throw CancellationError();
                job->body(nets);
                job->done.set_value();
            } catch (const cv::Exception& e) {
                job->done.set_exception(std::make_exception_ptr(
                    DnnTextRecognizerError(DnnTextRecognizerError::Case::inferenceFailed, e.what())));
            } catch (...) {
                job->done.set_exception(std::current_exception());
            }
        }
    }

    std::future<void> submit(JobKind kind, std::function<void(Networks&)> body) {
        auto job = std::make_shared<Job>();
        job->kind = kind;
        job->body = std::move(body);
        job->token = Task::currentStopToken();
        auto future = job->done.get_future();
        {
            std::lock_guard lock(queueMutex);
            queues[static_cast<int>(currentOCRExecutionQoS())][static_cast<int>(kind)].push_back(std::move(job));
        }
        queueChanged.notify_all();
        return future;
    }

    // ---- detection ------------------------------------------------------------------

    struct TextBox {
        cv::Rect2d rect;  // pixels of the crop
    };

    std::vector<TextBox> detect(const cv::Mat& bgr, const LevelSettings& level, Networks& nets) {
        const int border = level.borderPixels;
        cv::Mat padded;
        cv::Scalar edge = cv::mean(bgr.row(0)) * 0.25 + cv::mean(bgr.row(bgr.rows - 1)) * 0.25 +
                          cv::mean(bgr.col(0)) * 0.25 + cv::mean(bgr.col(bgr.cols - 1)) * 0.25;
        cv::copyMakeBorder(bgr, padded, border, border, border, border, cv::BORDER_CONSTANT, edge);

        double scale = level.detectionScale;
        const int longest = std::max(padded.cols, padded.rows);
        if (longest * scale > level.maxDetectionSide) scale = static_cast<double>(level.maxDetectionSide) / longest;
        const int inW = roundUp32(padded.cols * scale);
        const int inH = roundUp32(padded.rows * scale);
        cv::Mat resized;
        cv::resize(padded, resized, cv::Size(inW, inH), 0, 0, scale > 1 ? cv::INTER_CUBIC : cv::INTER_LINEAR);

        cv::Mat blob(std::vector<int>{1, 3, inH, inW}, CV_32F);
        static const float mean[3] = {0.485f, 0.456f, 0.406f};
        static const float stdev[3] = {0.229f, 0.224f, 0.225f};
        for (int c = 0; c < 3; ++c) {
            float* plane = blob.ptr<float>(0, c);
            for (int y = 0; y < inH; ++y) {
                const uint8_t* src = resized.ptr<uint8_t>(y);
                float* dst = plane + static_cast<size_t>(y) * inW;
                for (int x = 0; x < inW; ++x) dst[x] = (src[x * 3 + c] / 255.0f - mean[c]) / stdev[c];
            }
        }
        cv::dnn::Net& net = detectionNetwork(nets, cv::Size(inW, inH));
        net.setInput(blob);
        cv::Mat out = net.forward();
        if (out.dims != 4 || out.size[2] != inH || out.size[3] != inW) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::inferenceFailed, "unexpected detection output");
        }
        cv::Mat probability(inH, inW, CV_32F, out.ptr<float>(0, 0));
        cv::Mat binary = probability > kBinaryThreshold;

        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        const double sx = static_cast<double>(inW) / padded.cols;
        const double sy = static_cast<double>(inH) / padded.rows;

        std::vector<TextBox> boxes;
        std::vector<TextBox> slivers;  // kernels too thin to stand alone, such as a trailing "一"
        int examined = 0;
        for (const auto& contour : contours) {
            if (++examined > kMaxCandidates) break;
            cv::RotatedRect rect = cv::minAreaRect(contour);
            const bool thin = std::min(rect.size.width, rect.size.height) < 3;
            if (std::max(rect.size.width, rect.size.height) < 3) continue;

            // Mean probability inside the kernel.
            cv::Rect bound = cv::boundingRect(contour) & cv::Rect(0, 0, inW, inH);
            if (bound.empty()) continue;
            cv::Mat mask = cv::Mat::zeros(bound.size(), CV_8U);
            std::vector<std::vector<cv::Point>> shifted{contour};
            for (auto& p : shifted[0]) p -= bound.tl();
            cv::fillPoly(mask, shifted, cv::Scalar(1));
            const double score = cv::mean(probability(bound), mask)[0];
            if (score < kBoxThreshold) continue;

            // Grow the kernel back by the distance the network was trained to shrink it.
            const double w = rect.size.width, h = rect.size.height;
            const double distance = w * h * kUnclipRatio / (2.0 * (w + h));
            rect.size.width = static_cast<float>(w + 2 * distance);
            rect.size.height = static_cast<float>(h + 2 * distance);
            if (!thin && std::min(rect.size.width, rect.size.height) < 5) continue;

            const cv::Rect2f grown = rect.boundingRect2f();
            cv::Rect2d inCrop(grown.x / sx - border, grown.y / sy - border, grown.width / sx, grown.height / sy);
            inCrop &= cv::Rect2d(0, 0, bgr.cols, bgr.rows);
            if (inCrop.width < 2 || inCrop.height < 2) continue;
            (thin ? slivers : boxes).push_back({inCrop});
        }
        attachSlivers(boxes, slivers);
        joinSplitRuns(boxes);
        for (auto& box : boxes) box.rect &= cv::Rect2d(0, 0, bgr.cols, bgr.rows);
        return inReadingOrder(std::move(boxes));
    }

    // A thin kernel belongs to the text run it touches on the same row (flat characters such
    // as "一" or "—" at the end of a run); alone it is a rule or an underline and is dropped.
    static void attachSlivers(std::vector<TextBox>& boxes, const std::vector<TextBox>& slivers) {
        for (const auto& sliver : slivers) {
            const double cy = sliver.rect.y + sliver.rect.height / 2;
            TextBox* nearest = nullptr;
            double nearestGap = 0;
            for (auto& box : boxes) {
                if (cy < box.rect.y || cy > box.rect.y + box.rect.height || sliver.rect.height > box.rect.height) continue;
                const double gap = std::max({0.0, sliver.rect.x - (box.rect.x + box.rect.width), box.rect.x - (sliver.rect.x + sliver.rect.width)});
                if (gap <= 0.5 * box.rect.height && (!nearest || gap < nearestGap)) {
                    nearest = &box;
                    nearestGap = gap;
                }
            }
            if (nearest) {
                // The sliver's own growth is tiny; the run's kernel was shrunk by about a third
                // of the run's height, so the character reaches that far beyond the sliver.
                const double grow = 0.3 * nearest->rect.height;
                cv::Rect2d reach(sliver.rect.x - grow, sliver.rect.y, sliver.rect.width + 2 * grow, sliver.rect.height);
                nearest->rect |= reach;
            }
        }
    }

    // The detector sometimes splits one run at a wide gap inside it (the space a full-width
    // bracket carries, say). Boxes on the same row, of the same height, closer than half that
    // height are one run; separate runs (two prices, neighbouring chips) stand further apart.
    static void joinSplitRuns(std::vector<TextBox>& boxes) {
        bool joined = true;
        while (joined) {
            joined = false;
            for (size_t a = 0; a < boxes.size() && !joined; ++a) {
                for (size_t b = 0; b < boxes.size() && !joined; ++b) {
                    if (a == b) continue;
                    const cv::Rect2d& l = boxes[a].rect;
                    const cv::Rect2d& r = boxes[b].rect;
                    if (l.x > r.x) continue;
                    const double lower = std::min(l.height, r.height), higher = std::max(l.height, r.height);
                    const double overlap = std::min(l.y + l.height, r.y + r.height) - std::max(l.y, r.y);
                    const double gap = r.x - (l.x + l.width);
                    if (lower < 0.75 * higher || overlap < 0.7 * lower || gap > 0.45 * higher) continue;
                    boxes[a].rect |= r;
                    boxes.erase(boxes.begin() + static_cast<long>(b));
                    joined = true;
                }
            }
        }
    }

    // Rows from top to bottom (a box joins a row when its centre lies within the row's first
    // box), each row from left to right.
    static std::vector<TextBox> inReadingOrder(std::vector<TextBox> boxes) {
        std::sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
            return a.rect.y + a.rect.height / 2 < b.rect.y + b.rect.height / 2;
        });
        std::vector<TextBox> ordered;
        ordered.reserve(boxes.size());
        size_t rowStart = 0;
        while (rowStart < boxes.size()) {
            const cv::Rect2d& first = boxes[rowStart].rect;
            size_t rowEnd = rowStart + 1;
            while (rowEnd < boxes.size() && boxes[rowEnd].rect.y + boxes[rowEnd].rect.height / 2 <= first.y + first.height) ++rowEnd;
            std::sort(boxes.begin() + rowStart, boxes.begin() + rowEnd,
                      [](const TextBox& a, const TextBox& b) { return a.rect.x < b.rect.x; });
            ordered.insert(ordered.end(), boxes.begin() + rowStart, boxes.begin() + rowEnd);
            rowStart = rowEnd;
        }
        return ordered;
    }

    // ---- recognition ----------------------------------------------------------------

    struct Reading {
        std::string text;
        double confidence = 0;
    };

    struct Decoded {
        int cls = 0;
        double probability = 0;     // of its width group, at the run's surest step
        double oneProbability = 0;  // of "一" at that step
    };

    Reading read(const cv::Mat& line, Networks& nets) {
        const double ratio = static_cast<double>(line.cols) / line.rows;
        int scaledWidth = std::max(1, static_cast<int>(std::ceil(kRecognitionHeight * ratio)));
        int width = widths.back();
        for (int w : widths) {
            if (w >= scaledWidth) {
                width = w;
                break;
            }
        }
        scaledWidth = std::min(scaledWidth, width);
        cv::Mat resized;
        cv::resize(line, resized, cv::Size(scaledWidth, kRecognitionHeight), 0, 0, cv::INTER_LINEAR);

        cv::Mat blob(std::vector<int>{1, 3, kRecognitionHeight, width}, CV_32F, cv::Scalar(0));
        for (int c = 0; c < 3; ++c) {
            float* plane = blob.ptr<float>(0, c);
            for (int y = 0; y < kRecognitionHeight; ++y) {
                const uint8_t* src = resized.ptr<uint8_t>(y);
                float* dst = plane + static_cast<size_t>(y) * width;
                for (int x = 0; x < scaledWidth; ++x) dst[x] = src[x * 3 + c] / 127.5f - 1.0f;
            }
        }
        cv::dnn::Net& net = nets.recognition.at(width);
        net.setInput(blob);
        cv::Mat out = net.forward();
        if (out.dims != 3 || out.size[0] != 1) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::inferenceFailed, "unexpected recognition output");
        }
        if (out.size[2] != static_cast<int>(characters.size())) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt,
                                         "the character list does not match the recognition network");
        }
        const int steps = out.size[1];
        const int classes = out.size[2];

        // Greedy CTC: the best class per step, repeats merged, blanks (0) dropped. Each
        // character's probability is the best of the steps it spans; the line is as sure as
        // its least sure character.
        std::vector<Decoded> decoded;
        int previous = 0;
        Decoded run;
        auto flush = [&](int cls) {
            if (cls > 0 && cls < static_cast<int>(characters.size())) decoded.push_back(run);
        };
        for (int t = 0; t < steps; ++t) {
            const float* row = out.ptr<float>(0, t);
            int best = 0;
            float bestP = row[0];
            for (int k = 1; k < classes; ++k) {
                if (row[k] > bestP) {
                    bestP = row[k];
                    best = k;
                }
            }
            double groupP = bestP;
            if (best < static_cast<int>(sameCharacter.size())) {
                for (int other : sameCharacter[best]) {
                    if (other < classes) groupP += row[other];
                }
            }
            const double oneP = oneClass > 0 && oneClass < classes ? row[oneClass] : 0.0;
            // Width variants of one character in consecutive steps ("¥" then "￥") are one
            // character whose belief moved between its classes, not two.
            const bool sameAsPrevious =
                best == previous || (previous > 0 && previous < static_cast<int>(sameCharacter.size()) &&
                                     std::find(sameCharacter[previous].begin(), sameCharacter[previous].end(), best) !=
                                         sameCharacter[previous].end());
            if (!sameAsPrevious) {
                flush(previous);
                run = Decoded{best, groupP, oneP};
            } else if (groupP > run.probability) {
                run.probability = groupP;
                run.oneProbability = oneP;
            }
            previous = best;
        }
        flush(previous);
        const std::u32string contextual = inContext(decoded);
        double weakest = 1.0;
        for (const auto& d : decoded) weakest = std::min(weakest, d.probability);
        Reading reading;
        reading.text = tidyText(contextual);
        reading.confidence = reading.text.empty() ? 0.0 : calibrated(weakest);
        return reading;
    }

    // Chinese text uses full-width punctuation: brackets and stops next to a Han character
    // take their full-width form, elsewhere their half-width form. Other width variants
    // (digits, the currency signs) keep the network's choice. A dash next to Han characters
    // and no digit is the character "一" (the network confuses the flat stroke with a dash);
    // its probability then counts both readings.
    std::u32string inContext(std::vector<Decoded>& decoded) const {
        std::u32string out;
        auto isHan = [](char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); };
        auto charAt = [&](long index) -> char32_t {
            if (index < 0 || index >= static_cast<long>(decoded.size())) return 0;
            const std::u32string& c = characters[decoded[index].cls];
            return c.size() == 1 ? c[0] : 0;
        };
        for (long i = 0; i < static_cast<long>(decoded.size()); ++i) {
            int cls = decoded[i].cls;
            long before = i - 1, after = i + 1;
            while (before >= 0 && charAt(before) == U' ') --before;
            while (after < static_cast<long>(decoded.size()) && charAt(after) == U' ') ++after;
            const char32_t b = charAt(before), a = charAt(after);
            const bool punctuation = halfWidthOf[cls] >= 0 &&
                                     std::u32string_view(U"(),:;!?").find(characters[halfWidthOf[cls]][0]) != std::u32string_view::npos;
            if (punctuation && fullWidthOf[cls] >= 0) {
                cls = (isHan(b) || isHan(a)) ? fullWidthOf[cls] : halfWidthOf[cls];
            }
            const char32_t c = characters[cls].size() == 1 ? characters[cls][0] : 0;
            const bool dash = c == U'-' || c == U'－' || c == U'—' || c == U'–';
            if (dash && oneClass > 0 && (isHan(b) || isHan(a)) && (b == 0 || isHan(b)) && (a == 0 || isHan(a))) {
                decoded[i].probability = std::min(1.0, decoded[i].probability + decoded[i].oneProbability);
                cls = oneClass;
            }
            out += characters[cls];
        }
        return out;
    }

    // Pixels that differ clearly from the median grey, the background of a text crop.
    static cv::Mat inkMask(const cv::Mat& gray, int* backgroundOut = nullptr) {
        int histogram[256] = {0};
        for (int y = 0; y < gray.rows; ++y) {
            const uint8_t* row = gray.ptr<uint8_t>(y);
            for (int x = 0; x < gray.cols; ++x) ++histogram[row[x]];
        }
        int background = 0;
        for (int v = 0, seen = 0; v < 256; ++v) {
            seen += histogram[v];
            if (seen * 2 >= gray.rows * gray.cols) {
                background = v;
                break;
            }
        }
        cv::Mat ink;
        cv::absdiff(gray, cv::Scalar(background), ink);
        ink = ink > 40;
        if (backgroundOut) *backgroundOut = background;
        return ink;
    }

    // A text run inside a tag or a button often brings the frame's straight edges into its
    // crop, and the network reads them as brackets. Solid lines along the crop's edges are
    // cut off.
    static cv::Rect withoutFrame(const cv::Mat& bgr, cv::Rect crop) {
        // Looked at with some room around the crop, a frame shows how it encloses the text.
        const int room = std::max(3, crop.height / 3);
        const cv::Rect analysis = cv::Rect(crop.x - room, crop.y - room, crop.width + 2 * room, crop.height + 2 * room) &
                                  cv::Rect(0, 0, bgr.cols, bgr.rows);
        cv::Mat gray;
        cv::cvtColor(bgr(analysis), gray, cv::COLOR_BGR2GRAY);
        const cv::Mat ink = inkMask(gray);
        // A frame edge is a thin solid run of lines with blank space on its inner side that
        // reaches beyond the text on both ends (it encloses the text); a glyph's stroke stays
        // within the text's extent.
        auto coverage = [&](bool columns, int i) {
            return columns ? cv::countNonZero(ink.col(i)) / static_cast<double>(ink.rows)
                           : cv::countNonZero(ink.row(i)) / static_cast<double>(ink.cols);
        };
        // The longest unbroken stretch of ink along line i, as a share of the line: a frame
        // edge is one stretch, a row through text is many short ones.
        auto solid = [&](bool columns, int i) {
            const int length = columns ? ink.rows : ink.cols;
            int best = 0, run = 0;
            for (int k = 0; k < length; ++k) {
                const bool on = columns ? ink.at<uint8_t>(k, i) != 0 : ink.at<uint8_t>(i, k) != 0;
                run = on ? run + 1 : 0;
                best = std::max(best, run);
            }
            return best >= 0.6 * length;
        };
        // Whether line i (a column, or a row) reaches at least 2 pixels beyond the text on both
        // ends. The text's extent is that of the ink between the zones at both sides, leaving
        // out lines that are themselves solid (the frame's other edges).
        auto enclosesText = [&](bool columns, int i, int zone) {
            const int across = columns ? ink.rows : ink.cols;  // positions along line i
            const int along = columns ? ink.cols : ink.rows;
            if (along - 2 * zone < 1) return false;
            int lineLo = -1, lineHi = -1, textLo = -1, textHi = -1;
            for (int k = 0; k < across; ++k) {
                const uint8_t* at = columns ? ink.ptr<uint8_t>(k) : nullptr;
                const bool onLine = columns ? at[i] != 0 : ink.at<uint8_t>(i, k) != 0;
                if (onLine) {
                    if (lineLo < 0) lineLo = k;
                    lineHi = k;
                }
                if (solid(!columns, k)) continue;
                bool text = false;
                for (int j = zone; j < along - zone && !text; ++j) text = columns ? at[j] != 0 : ink.at<uint8_t>(j, k) != 0;
                if (text) {
                    if (textLo < 0) textLo = k;
                    textHi = k;
                }
            }
            return textLo >= 0 && lineLo >= 0 && lineLo <= textLo - 2 && lineHi >= textHi + 2;
        };
        auto frameEdge = [&](bool columns, int from, int step, int zone) -> int {
            const int length = columns ? ink.cols : ink.rows;
            const int thickness = std::max(3, (columns ? ink.rows : ink.cols) / 8);
            int i = from;
            for (int n = 0; n < zone && (i < 0 || i >= length || !solid(columns, i)); ++n) i += step;
            if (i < 0 || i >= length || std::abs(i - from) >= zone || !enclosesText(columns, i, zone)) return from;
            int run = 0;
            while (i >= 0 && i < length && solid(columns, i) && run <= thickness) {
                i += step;
                ++run;
            }
            if (run > thickness) return from;
            for (int k = 0; k < 2; ++k) {
                const int inner = i + k * step;
                if (inner < 0 || inner >= length || coverage(columns, inner) > 0.15) return from;
            }
            return i;
        };
        const int sideZone = std::min(ink.cols / 3, static_cast<int>(0.8 * ink.rows));
        const int edgeZone = ink.rows / 4;
        const int left = frameEdge(true, 0, 1, sideZone);
        const int right = frameEdge(true, ink.cols - 1, -1, sideZone) + 1;
        const int top = frameEdge(false, 0, 1, edgeZone);
        const int bottom = frameEdge(false, ink.rows - 1, -1, edgeZone) + 1;
        const cv::Rect kept = crop & cv::Rect(analysis.x + left, analysis.y + top, right - left, bottom - top);
        if (kept.width < 2 || kept.height < 2) return crop;
        return kept;
    }

    // A struck-out run (a card's regular price): one thin line through the middle of the whole
    // run. On a short run at the card's small size the line merges with the few glyphs and
    // the network reads nothing or the currency sign alone, so the run is also read with the
    // line taken out. Absent when the crop holds no such line; a single glyph ("+", "十") is
    // left alone, its own stroke spans it.
    static std::optional<cv::Mat> withoutStrikeLine(const cv::Mat& bgr) {
        cv::Mat gray;
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        int background = 0;
        const cv::Mat ink = inkMask(gray, &background);
        const cv::Rect extent = cv::boundingRect(ink);
        if (extent.height < 6 || extent.width < 1.25 * extent.height) return std::nullopt;

        // Rows in the middle half of the text whose longest ink stretch spans nearly all of it.
        int first = -1, last = -1;
        for (int y = extent.y + extent.height / 4; y < extent.y + extent.height - extent.height / 4; ++y) {
            int best = 0, run = 0;
            for (int x = extent.x; x < extent.x + extent.width; ++x) {
                run = ink.at<uint8_t>(y, x) ? run + 1 : 0;
                best = std::max(best, run);
            }
            if (best < 0.9 * extent.width) continue;
            if (first >= 0 && y != last + 1) return std::nullopt;  // two lines: not a strike
            if (first < 0) first = y;
            last = y;
        }
        if (first < 0 || last - first + 1 > std::max(2, extent.height / 5)) return std::nullopt;
        const int above = first - 1, below = last + 1;
        if (cv::countNonZero(ink.row(above)) == 0 || cv::countNonZero(ink.row(below)) == 0) return std::nullopt;

        // Where a glyph's stroke crosses the line (ink right above and below) the stroke is
        // carried through; elsewhere the line becomes background.
        cv::Mat cleared = bgr.clone();
        const cv::Vec3b plain(static_cast<uint8_t>(background), static_cast<uint8_t>(background), static_cast<uint8_t>(background));
        for (int x = 0; x < cleared.cols; ++x) {
            const bool crossing = ink.at<uint8_t>(above, x) && ink.at<uint8_t>(below, x);
            cv::Vec3b fill = plain;
            if (crossing) {
                const cv::Vec3b a = bgr.at<cv::Vec3b>(above, x), b = bgr.at<cv::Vec3b>(below, x);
                for (int c = 0; c < 3; ++c) fill[c] = static_cast<uint8_t>((a[c] + b[c] + 1) / 2);
            }
            for (int y = first; y <= last; ++y) cleared.at<cv::Vec3b>(y, x) = fill;
        }
        return cleared;
    }

    // The text with width variants as one form ("￥" as "¥", full-width digits as ASCII).
    static std::u32string folded(const std::string& s) {
        std::u32string out = text::toUtf32(s);
        for (auto& c : out) {
            if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
            if (c == 0xFFE5) c = 0xA5;
        }
        return out;
    }

    // A currency sign, digits and at most one decimal point ("¥64.2", "63").
    static bool isPrice(const std::string& s) {
        const std::u32string t = folded(s);
        size_t i = 0;
        while (i < t.size() && t[i] == 0xA5) ++i;
        bool digit = false, point = false;
        for (; i < t.size(); ++i) {
            if (t[i] >= U'0' && t[i] <= U'9') {
                digit = true;
            } else if (t[i] == U'.' && digit && !point) {
                point = true;
            } else {
                return false;
            }
        }
        return digit && t.back() != U'.';
    }

    // ---- one request ----------------------------------------------------------------

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) {
        if (image.isEmpty() || image.data() == nullptr) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::invalidImage,
                                         std::to_string(image.width()) + "x" + std::to_string(image.height()));
        }
        ensureModels();
        startWorkers();
        Task::checkCancellation();

        cv::Mat bgr;
        cv::cvtColor(asMat(image), bgr, cv::COLOR_BGRA2BGR);
        const LevelSettings level = settingsFor(parameters.recognitionLevel);

        std::vector<TextBox> boxes;
        submit(JobKind::detection, [&](Networks& nets) {
            load(nets);
            boxes = detect(bgr, level, nets);
        }).get();
        Task::checkCancellation();

        // One job per line and crop variant; a struck-out crop is read a second time without
        // its line (the odd slots). The network is sure of wrong readings of a struck run as
        // often as taking the line out loses a stroke under it (the middle of a "3"), so the
        // readings vote: the text read most often (weighed by confidence) wins, and among
        // equals the most confident reading.
        const size_t variants = level.readings.size() * 2;
        std::vector<Reading> readings(boxes.size() * variants);
        std::vector<std::future<void>> pending;
        pending.reserve(readings.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            for (size_t v = 0; v < level.readings.size(); ++v) {
                const cv::Rect2d& box = boxes[i].rect;
                const double mx = level.readings[v].horizontal * box.height, my = level.readings[v].vertical * box.height;
                const double x0 = std::max(0.0, box.x - mx), y0 = std::max(0.0, box.y - my);
                const double x1 = std::min<double>(bgr.cols, box.x + box.width + mx);
                const double y1 = std::min<double>(bgr.rows, box.y + box.height + my);
                cv::Rect pixels(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)), 0, 0);
                pixels.width = static_cast<int>(std::ceil(x1)) - pixels.x;
                pixels.height = static_cast<int>(std::ceil(y1)) - pixels.y;
                pixels &= cv::Rect(0, 0, bgr.cols, bgr.rows);
                if (pixels.width < 2 || pixels.height < 2) continue;
                cv::Mat line = bgr(withoutFrame(bgr, pixels));
                Reading* slot = &readings[i * variants + 2 * v];
                pending.push_back(submit(JobKind::recognition, [this, line, slot](Networks& nets) {
                    load(nets);
                    *slot = read(line, nets);
                }));
                if (auto cleared = withoutStrikeLine(line)) {
                    Reading* clearedSlot = slot + 1;
                    pending.push_back(submit(JobKind::recognition, [this, line = *cleared, clearedSlot](Networks& nets) {
                        load(nets);
                        *clearedSlot = read(line, nets);
                        // Only a price is struck out on a card. A glyph part lying along
                        // the line goes with it: the top of a "6"'s bowl, which leaves a "G"
                        // (no letter is in a price). Other damage makes no price and must not
                        // outvote the plain reading.
                        clearedSlot->text = text::replaceAll(clearedSlot->text, "G", "6");
                        if (!isPrice(clearedSlot->text)) *clearedSlot = Reading{};
                    }));
                }
            }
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

        std::vector<OCRTextObservation> observations;
        const double W = bgr.cols, H = bgr.rows;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Reading* best = nullptr;
            double bestSupport = 0;
            for (size_t v = 0; v < variants; ++v) {
                const Reading& candidate = readings[i * variants + v];
                if (candidate.text.empty()) continue;
                double support = 0;
                for (size_t w = 0; w < variants; ++w) {
                    const Reading& other = readings[i * variants + w];
                    if (!other.text.empty() && folded(other.text) == folded(candidate.text)) support += other.confidence;
                }
                if (!best || support > bestSupport || (support == bestSupport && candidate.confidence > best->confidence)) {
                    best = &candidate;
                    bestSupport = support;
                }
            }
            if (!best) continue;
            const cv::Rect2d& r = boxes[i].rect;
            observations.push_back(OCRTextObservation{
                best->text, best->confidence,
                NormalizedRect{r.x / W, 1.0 - (r.y + r.height) / H, r.width / W, r.height / H}});
        }
        return observations;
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
    impl_->startWorkers();
    // Each worker takes one job and waits at the latch, so every worker loads its networks.
    auto arrived = std::make_shared<std::latch>(impl_->options.workerCount);
    std::vector<std::future<void>> pending;
    for (int i = 0; i < impl_->options.workerCount; ++i) {
        pending.push_back(impl_->submit(Impl::JobKind::recognition, [this, arrived](Impl::Networks& nets) {
            try {
                impl_->load(nets);
            } catch (...) {
                arrived->count_down();
                throw;
            }
            arrived->arrive_and_wait();
        }));
    }
    for (auto& f : pending) f.get();
}

void DnnTextRecognizer::prepare() const {
    if (impl_->warmedUp.load()) return;
    std::lock_guard lock(impl_->warmUpMutex);
    if (impl_->warmedUp.load()) return;
    warmUp();
    impl_->warmedUp = true;
}

int DnnTextRecognizer::workerCount() const { return impl_->options.workerCount; }

}  // namespace zintaro
