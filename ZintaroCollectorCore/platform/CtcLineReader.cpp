#include "platform/CtcLineReader.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/DnnNetworkFile.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace fs = std::filesystem;

namespace {

constexpr int kRecognitionHeight = 48;
// A line a little wider than a network width is narrowed to fit it rather than read by the next
// width, which costs up to twice as much.
constexpr double kLargestSqueeze = 1.15;
// A blank this likely leaves no doubt that no character stands at its step.
constexpr double kSureBlank = 0.9;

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

CtcLineReader::CtcLineReader(std::string modelDirectory, int instancesPerWidth)
    : directory_(std::move(modelDirectory)), instancesPerWidth_(std::max(1, instancesPerWidth)) {
    const fs::path dir(directory_);
    const fs::path keys = dir / "keys.txt";
    if (directory_.empty() || !fs::is_regular_file(keys)) {
        throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelMissing, keys.string());
    }
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (auto width = recognitionWidth(entry.path().filename().string())) found.push_back(*width);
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
    characters_ = std::move(list);
    widths_ = std::move(found);
    groupWidthVariants();
    for (size_t i = 1; i < characters_.size(); ++i) {
        if (characters_[i] == U"一") oneClass_ = static_cast<int>(i);
        if (characters_[i] == U"1") digitOneClass_ = static_cast<int>(i);
    }
}

void CtcLineReader::groupWidthVariants() {
    const size_t n = characters_.size();
    sameCharacter_.assign(n, {});
    fullWidthOf_.assign(n, -1);
    halfWidthOf_.assign(n, -1);
    std::map<std::u32string, std::vector<int>> byFolded;
    for (size_t i = 1; i < n; ++i) {
        const std::u32string& c = characters_[i];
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
        for (int m : members) (characters_[m][0] >= 0xFF00 ? full : half) = m;
        for (int m : members) {
            for (int other : members) {
                if (other != m) sameCharacter_[m].push_back(other);
            }
            fullWidthOf_[m] = full;
            halfWidthOf_[m] = half;
        }
    }
}

cv::dnn::Net CtcLineReader::acquire(int width) {
    std::unique_lock lock(mutex_);
    Instances& pool = instances_[width];
    released_.wait(lock, [&] { return !pool.idle.empty() || pool.made < instancesPerWidth_; });
    if (!pool.idle.empty()) {
        cv::dnn::Net net = std::move(pool.idle.back());
        pool.idle.pop_back();
        return net;
    }
    ++pool.made;
    lock.unlock();
    try {
        return readDnnNetwork(fs::path(directory_) / ("rec_" + std::to_string(width) + ".onnx"));
    } catch (...) {
        lock.lock();
        --pool.made;
        released_.notify_all();
        throw;
    }
}

void CtcLineReader::release(int width, cv::dnn::Net net) {
    {
        std::lock_guard lock(mutex_);
        instances_[width].idle.push_back(std::move(net));
    }
    released_.notify_all();
}

// Every instance a width may have is read here, before any request's time limit runs, so a
// request never waits for a network file.
void CtcLineReader::loadAll() {
    for (int width : widths_) {
        std::vector<cv::dnn::Net> nets;
        for (int i = 0; i < instancesPerWidth_; ++i) nets.push_back(acquire(width));
        for (auto& net : nets) release(width, std::move(net));
    }
}

int CtcLineReader::instanceCount() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& [width, pool] : instances_) count += pool.made;
    return count;
}

int CtcLineReader::widthFor(const cv::Mat& bgrLine) const {
    const double ratio = static_cast<double>(bgrLine.cols) / std::max(1, bgrLine.rows);
    const int scaledWidth = std::max(1, static_cast<int>(std::ceil(kRecognitionHeight * ratio)));
    for (int w : widths_) {
        if (w * kLargestSqueeze >= scaledWidth) return w;
    }
    return widths_.back();
}

std::vector<LineReading> CtcLineReader::read(int width, const std::vector<cv::Mat>& bgrLines) {
    if (bgrLines.empty()) return {};
    // The networks take one line per pass (their shapes are fixed), so the lines go through
    // one instance in turn.
    cv::dnn::Net net = acquire(width);
    std::vector<LineReading> readings;
    readings.reserve(bgrLines.size());
    try {
        cv::Mat blob(std::vector<int>{1, 3, kRecognitionHeight, width}, CV_32F);
        for (const cv::Mat& line : bgrLines) {
            // The line scaled to the network's height, left-aligned, the rest zero (mid grey).
            const double ratio = static_cast<double>(line.cols) / std::max(1, line.rows);
            const int scaledWidth = std::min(width, std::max(1, static_cast<int>(std::ceil(kRecognitionHeight * ratio))));
            cv::Mat resized;
            cv::resize(line, resized, cv::Size(scaledWidth, kRecognitionHeight), 0, 0, cv::INTER_LINEAR);
            blob.setTo(cv::Scalar(0));
            for (int c = 0; c < 3; ++c) {
                float* plane = blob.ptr<float>(0, c);
                for (int y = 0; y < kRecognitionHeight; ++y) {
                    const uint8_t* src = resized.ptr<uint8_t>(y);
                    float* dst = plane + static_cast<size_t>(y) * width;
                    for (int x = 0; x < scaledWidth; ++x) dst[x] = src[x * 3 + c] / 127.5f - 1.0f;
                }
            }
            net.setInput(blob);
            const cv::Mat out = net.forward();
            if (out.dims != 3 || out.size[0] != 1) {
                throw DnnTextRecognizerError(DnnTextRecognizerError::Case::inferenceFailed, "unexpected recognition output");
            }
            if (out.size[2] != static_cast<int>(characters_.size())) {
                throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt,
                                             "the character list does not match the recognition network");
            }
            readings.push_back(decode(out.ptr<float>(0), out.size[1], out.size[2]));
        }
    } catch (...) {
        release(width, std::move(net));
        throw;
    }
    release(width, std::move(net));
    return readings;
}

// Greedy CTC: per step the blank (0) or the best character, repeats merged, blanks dropped.
// Each character's probability is the best of the steps it spans; the line is as sure as its
// least sure character, and as a blank that may have hidden one.
LineReading CtcLineReader::decode(const float* steps, int stepCount, int classes) const {
    std::vector<Decoded> decoded;
    // The class taken at each step, and the blank steps where a character other than its
    // neighbours' had a fair chance: the line is no surer than the blank there.
    std::vector<int> taken(static_cast<size_t>(std::max(0, stepCount)), 0);
    struct Doubt {
        int step, cls;
        double blank;
    };
    std::vector<Doubt> doubts;
    int previous = 0;
    Decoded run;
    auto flush = [&](int cls) {
        if (cls > 0 && cls < static_cast<int>(characters_.size())) decoded.push_back(run);
    };
    for (int t = 0; t < stepCount; ++t) {
        const float* row = steps + static_cast<size_t>(t) * classes;
        // A step holds a character when the characters together are likelier than the blank,
        // even where no single one is: an unsure rare character (镓 split between 镓 and 家)
        // is otherwise dropped without a trace, and the line looks sure.
        int best = classes > 1 ? 1 : 0;
        double characters = 0;
        for (int k = 1; k < classes; ++k) {
            characters += row[k];
            if (row[k] > row[best]) best = k;
        }
        if (best == 0 || row[0] >= characters) {
            if (best > 0 && characters_[best] != U" " && row[0] < kSureBlank) doubts.push_back({t, best, row[0]});
            best = 0;
        }
        taken[static_cast<size_t>(t)] = best;
        const float bestP = row[best];
        double groupP = bestP;
        if (best < static_cast<int>(sameCharacter_.size())) {
            for (int other : sameCharacter_[best]) {
                if (other < classes) groupP += row[other];
            }
        }
        const double oneP = oneClass_ > 0 && oneClass_ < classes ? row[oneClass_] : 0.0;
        double digitOneP = 0;
        if (digitOneClass_ > 0 && digitOneClass_ < classes) {
            digitOneP = row[digitOneClass_];
            for (int other : sameCharacter_[digitOneClass_]) {
                if (other < classes) digitOneP += row[other];
            }
        }
        // Width variants of one character in consecutive steps ("¥" then "￥") are one
        // character whose belief moved between its classes, not two.
        const bool sameAsPrevious =
            best == previous || (previous > 0 && previous < static_cast<int>(sameCharacter_.size()) &&
                                 std::find(sameCharacter_[previous].begin(), sameCharacter_[previous].end(), best) !=
                                     sameCharacter_[previous].end());
        if (!sameAsPrevious) {
            flush(previous);
            run = Decoded{best, groupP, oneP, digitOneP};
        } else if (groupP > run.probability) {
            run.probability = groupP;
            run.oneProbability = oneP;
            run.digitOneProbability = digitOneP;
        }
        previous = best;
    }
    flush(previous);
    const std::u32string contextual = inContext(decoded);
    double weakest = 1.0;
    for (const auto& d : decoded) weakest = std::min(weakest, d.probability);
    auto sameCharacter = [&](int a, int b) {
        return a == b || (a > 0 && a < static_cast<int>(sameCharacter_.size()) &&
                          std::find(sameCharacter_[a].begin(), sameCharacter_[a].end(), b) != sameCharacter_[a].end());
    };
    for (const Doubt& doubt : doubts) {
        // The belief of the character on either side spilling over is no doubt.
        int before = 0, after = 0;
        for (int t = doubt.step - 1; t >= 0 && !before; --t) before = taken[static_cast<size_t>(t)];
        for (int t = doubt.step + 1; t < stepCount && !after; ++t) after = taken[static_cast<size_t>(t)];
        if (!sameCharacter(doubt.cls, before) && !sameCharacter(doubt.cls, after)) weakest = std::min(weakest, doubt.blank);
    }
    LineReading reading;
    reading.text = tidyText(contextual);
    reading.confidence = reading.text.empty() ? 0.0 : calibrated(weakest);
    return reading;
}

// Chinese text uses full-width punctuation: brackets and stops next to a Han character take
// their full-width form, elsewhere their half-width form. Other width variants (digits, the
// currency signs) keep the network's choice. A dash next to Han characters and no digit is
// the character "一" (the network confuses the flat stroke with a dash); its probability then
// counts both readings. Likewise a lone l, I or bar after a Han character and before a
// quantity's unit or digits is the digit 1 of the quantity (散装香菇1kg): the network splits
// its belief between the thin strokes.
std::u32string CtcLineReader::inContext(std::vector<Decoded>& decoded) const {
    std::u32string out;
    auto isHan = [](char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); };
    auto charAt = [&](long index) -> char32_t {
        if (index < 0 || index >= static_cast<long>(decoded.size())) return 0;
        const std::u32string& c = characters_[decoded[index].cls];
        return c.size() == 1 ? c[0] : 0;
    };
    auto folded = [&](long index) {
        char32_t c = charAt(index);
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        return c;
    };
    auto isLatin = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
    // A unit of a quantity starts at `index`: digits, or one of the units a name's quantity
    // ends in, as a whole Latin word or a Han measure word.
    auto unitStartsAt = [&](long index) {
        const char32_t c = folded(index);
        if (c >= U'0' && c <= U'9') return true;
        if (c != 0 && std::u32string_view(U"克斤升个瓶桶罐袋盒支片包杯卷枚只条").find(c) != std::u32string_view::npos) return true;
        std::u32string word;
        for (long k = index; isLatin(folded(k)); ++k) word += folded(k) <= U'Z' ? folded(k) + (U'a' - U'A') : folded(k);
        return word == U"kg" || word == U"g" || word == U"mg" || word == U"ml" || word == U"l";
    };
    // A text cut at the card's edge ends in "…", which the network reads as a run of dots ("·.",
    // "··", ".·.", "..") or a lone middle dot. The run is the one mark the card shows; it stays
    // as doubtful as its least sure dot, which may be a character read as a dot.
    long cutMark = static_cast<long>(decoded.size());
    {
        auto isDot = [](char32_t c) { return c == U'.' || c == U'．' || c == U'·' || c == U'・' || c == U'…' || c == U'⋯'; };
        auto isMiddleDot = [](char32_t c) { return c == U'·' || c == U'・' || c == U'…' || c == U'⋯'; };
        long start = cutMark;
        bool middle = false;
        while (start > 0 && isDot(charAt(start - 1))) {
            --start;
            middle = middle || isMiddleDot(charAt(start));
        }
        const long length = cutMark - start;
        if (length > 0 && start > 0 && charAt(start - 1) != U' ' && charAt(start - 1) != 0 && (length >= 2 || middle)) {
            double weakest = 1;
            for (long k = start; k < cutMark; ++k) weakest = std::min(weakest, decoded[k].probability);
            decoded[start].probability = weakest;
            decoded.resize(static_cast<size_t>(start) + 1);
            cutMark = start;
        }
    }
    for (long i = 0; i < static_cast<long>(decoded.size()); ++i) {
        if (i == cutMark) {
            out += U'…';
            continue;
        }
        int cls = decoded[i].cls;
        long before = i - 1, after = i + 1;
        while (before >= 0 && charAt(before) == U' ') --before;
        while (after < static_cast<long>(decoded.size()) && charAt(after) == U' ') ++after;
        const char32_t b = charAt(before), a = charAt(after);
        const bool punctuation = halfWidthOf_[cls] >= 0 &&
                                 std::u32string_view(U"(),:;!?").find(characters_[halfWidthOf_[cls]][0]) != std::u32string_view::npos;
        if (punctuation && fullWidthOf_[cls] >= 0) {
            cls = (isHan(b) || isHan(a)) ? fullWidthOf_[cls] : halfWidthOf_[cls];
        }
        const char32_t c = characters_[cls].size() == 1 ? characters_[cls][0] : 0;
        const bool dash = c == U'-' || c == U'－' || c == U'—' || c == U'–';
        if (dash && oneClass_ > 0 && (isHan(b) || isHan(a)) && (b == 0 || isHan(b)) && (a == 0 || isHan(a))) {
            decoded[i].probability = std::min(1.0, decoded[i].probability + decoded[i].oneProbability);
            cls = oneClass_;
        }
        const char32_t thin = folded(i);
        if ((thin == U'l' || thin == U'I' || thin == U'|') && digitOneClass_ > 0 && isHan(b) && unitStartsAt(after)) {
            decoded[i].probability = std::min(1.0, decoded[i].probability + decoded[i].digitOneProbability);
            cls = digitOneClass_;
        }
        out += characters_[cls];
    }
    return out;
}

}  // namespace zintaro
