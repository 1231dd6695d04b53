#pragma once
// A card seen in up to three stored frames, the frames' pixels, and a scripted text
// recogniser that reads a contact sheet by finding where each scripted line's frame pixels
// landed on it. Every frame pixel carries its frame tag and position, so the recogniser
// needs no knowledge of the sheet layout.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/Clock.hpp"
#include "support/Task.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"

namespace zintaro::testing {

inline Uuid uuid(const char* text) { return *Uuid::parse(text); }

inline const Uuid kRun = uuid("11111111-1111-4111-8111-111111111111");
inline const Uuid kBatch = uuid("22222222-2222-4222-8222-222222222222");
inline const Uuid kOtherBatch = uuid("33333333-3333-4333-8333-333333333333");
inline const Uuid kFrame1 = uuid("AAAAAAAA-0000-4000-8000-00000000000A");
inline const Uuid kFrame2 = uuid("BBBBBBBB-0000-4000-8000-00000000000B");
inline const Uuid kFrame3 = uuid("CCCCCCCC-0000-4000-8000-00000000000C");
inline const Uuid kEntry = uuid("EEEEEEEE-0000-4000-8000-00000000000E");
inline const Uuid kDivider = uuid("DDDDDDDD-0000-4000-8000-00000000000D");
inline const Uuid kEnd = uuid("EEEEEEEE-0000-4000-8000-0000000000FF");
inline const Uuid kCard = uuid("CA4D0000-0000-4000-8000-000000000001");

constexpr int64_t kWidth = 540, kHeight = 1170;
inline const TurboPixelRect kList{129, 410, 411, 760};

inline double captureTime(double offset) { return roundCaptureTime(1'765'000'000.0 + offset); }

// Where the card lies in each frame: the list scrolled between captures.
inline int64_t cardTop(size_t frameIndex) { return 420 + 150 * static_cast<int64_t>(frameIndex); }
inline TurboPixelRect cardCrop(size_t i) { return {129, cardTop(i), 411, 204}; }
inline TurboPixelRect textCrop(size_t i) { return {290, cardTop(i) + 5, 240, 190}; }

inline const std::vector<Uuid>& frameIDs() {
    static const std::vector<Uuid> ids{kFrame1, kFrame2, kFrame3};
    return ids;
}
inline size_t frameIndex(const Uuid& id) {
    for (size_t i = 0; i < frameIDs().size(); ++i)
        if (frameIDs()[i] == id) return i;
    return 99;
}

inline TurboFrameRecord frameRecord(size_t i, double time) {
    TurboFrameRecord f;
    f.id = frameIDs()[i];
    f.runID = kRun;
    f.batchID = kBatch;
    f.sequence = static_cast<int64_t>(i);
    f.capturedAt = time;
    f.width = kWidth;
    f.height = kHeight;
    f.bytesPerRow = kWidth * 4;
    f.contentRect = {0, 0, static_cast<double>(kWidth), static_cast<double>(kHeight)};
    f.scaleFactor = 1;
    f.sourceListRect = kList;
    f.relativePath = "turbo/frames/" + std::to_string(i) + ".raw";
    f.state = TurboFrameState::processed;
    return f;
}

// A card with `sourceCount` text sources (frames 1, 2, 3 at the given times) and its records.
struct CardCase {
    TurboCardEvidence evidence;
    std::unordered_map<Uuid, TurboFrameRecord> records;
    TurboCategoryProof proof;

    explicit CardCase(size_t sourceCount = 2, std::vector<double> offsets = {0, 0.25, 0.5}) {
        evidence.id = kCard;
        evidence.batchID = kBatch;
        evidence.logicalRect = {0, 400, 411, 204};
        evidence.isCompleteCard = true;
        for (size_t i = 0; i < 3; ++i) {
            const double t = captureTime(offsets[i]);
            records[frameIDs()[i]] = frameRecord(i, t);
            evidence.coverage.frameIDs.push_back(frameIDs()[i]);
            evidence.coverage.captureTimes.push_back(t);
            if (i < sourceCount)
                evidence.textSources.push_back({frameIDs()[i], kBatch, t, cardCrop(i), textCrop(i), 1.0});
        }
        evidence.coverage.interval = {0, 1000};
        evidence.coverage.maximumRegistrationErrorPixels = 0.5;
        evidence.categoryProofReference = {kBatch, 7, kEntry, {kDivider}};
        proof.batchID = kBatch;
        proof.navigationEpoch = 7;
        TurboCategoryEvidence entry;
        entry.id = kEntry;
        entry.kind = TurboCategoryEvidenceKind::entry;
        entry.batchID = kBatch;
        entry.navigationEpoch = 7;
        entry.primary = " 水果 ";
        entry.secondary = "苹果梨";
        TurboCategoryEvidence divider = entry;
        divider.id = kDivider;
        divider.kind = TurboCategoryEvidenceKind::divider;
        divider.secondary = "柑橘";
        divider.logicalY = 300;
        TurboCategoryEvidence end = entry;
        end.id = kEnd;
        end.kind = TurboCategoryEvidenceKind::end;
        proof.evidence = {entry, divider, end};
    }
};

// ---- Frame pixels that say where they came from ----

// `shift` moves the content down: the frame shows what the tagged one shows `shift` rows higher.
inline BgraImage encodedFrame(uint8_t tag, int64_t width = kWidth, int64_t height = kHeight, int64_t shift = 0) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 4));
    for (int64_t row = 0; row < height; ++row)
        for (int64_t x = 0; x < width; ++x) {
            const int64_t y = std::max<int64_t>(0, row - shift);
            uint8_t* p = &pixels[static_cast<size_t>((row * width + x) * 4)];
            p[0] = static_cast<uint8_t>(x & 0xFF);
            p[1] = static_cast<uint8_t>(y & 0xFF);
            p[2] = static_cast<uint8_t>(((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4));
            p[3] = tag;
        }
    return BgraImage(static_cast<int>(width), static_cast<int>(height), static_cast<size_t>(width * 4), std::move(pixels));
}

class FakeFrameLoader final : public TurboFrameLoading {
public:
    std::set<Uuid> missing;          // these frames fail to load
    std::set<Uuid> narrow;           // these load one pixel narrower than recorded
    std::set<Uuid> cancelling;       // these throw CancellationError
    // These show the first frame's pixels moved down by so many rows, as a list scrolled by whole pixels.
    std::map<Uuid, int64_t> firstFrameMovedDown;
    BgraImage load(const TurboFrameRecord& record) override {
        {
            std::lock_guard lock(mutex_);
            ++loads_[record.id];
        }
        if (cancelling.count(record.id)) throw CancellationError();
        if (missing.count(record.id)) throw std::runtime_error("no such file");
        if (const auto moved = firstFrameMovedDown.find(record.id); moved != firstFrameMovedDown.end())
            return encodedFrame(1, record.width, record.height, moved->second);
        const uint8_t tag = static_cast<uint8_t>(frameIndex(record.id) + 1);
        return encodedFrame(tag, narrow.count(record.id) ? record.width - 1 : record.width, record.height);
    }
    int loads(const Uuid& frame) const {
        std::lock_guard lock(mutex_);
        const auto found = loads_.find(frame);
        return found == loads_.end() ? 0 : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<Uuid, int> loads_;
};

// ---- The scripted recogniser ----

enum class Reads { both, fastOnly, accurateOnly, fieldCropOnly, cardTextOnly };

struct ScriptLine {
    size_t frame;           // 0, 1, 2
    TurboPixelRect rect;    // relative to that frame's text crop
    std::string text;
    double confidence = 0.95;
    Reads reads = Reads::both;
};

class ScriptedRecognizer final : public TurboOCRRecognizing {
public:
    std::vector<ScriptLine> script;
    std::function<void(OCRRecognitionLevel, int call)> beforeRead;  // may throw or block

    std::vector<RecognizedLine> recognizeFast(const BgraImage& image, const std::vector<OCRSemanticRegion>& r) override {
        return read(image, r, OCRRecognitionLevel::fast);
    }
    std::vector<RecognizedLine> recognizeAccurately(const BgraImage& image, const std::vector<OCRSemanticRegion>& r) override {
        return read(image, r, OCRRecognitionLevel::accurate);
    }
    int calls(OCRRecognitionLevel level) const { return level == OCRRecognitionLevel::fast ? fast_.load() : accurate_.load(); }
    int calls() const { return fast_.load() + accurate_.load(); }
    std::vector<int> sheetHeights() const {
        std::lock_guard lock(mutex_);
        return sheetHeights_;
    }

    void add(size_t frame, TurboPixelRect rect, std::string text, double confidence = 0.95, Reads reads = Reads::both) {
        script.push_back({frame, rect, std::move(text), confidence, reads});
    }
    // The standard card in one frame: name, sales, current and struck regular price.
    void addCard(size_t frame, const std::string& name = "农夫山泉饮用天然水550ml", const std::string& price = "¥12.90",
                 const std::string& regular = "¥19.90", const std::string& sales = "月售123") {
        if (!name.empty()) add(frame, {0, 10, 200, 24}, name);
        if (!sales.empty()) add(frame, {0, 80, 90, 18}, sales);
        if (!price.empty()) add(frame, {0, 145, 80, 28}, price);
        if (!regular.empty()) add(frame, {110, 150, 60, 18}, regular);
    }

private:
    std::vector<RecognizedLine> read(const BgraImage& image, const std::vector<OCRSemanticRegion>&, OCRRecognitionLevel level) {
        const int call = (level == OCRRecognitionLevel::fast ? fast_ : accurate_)++;
        {
            std::lock_guard lock(mutex_);
            sheetHeights_.push_back(image.height());
        }
        if (beforeRead) beforeRead(level, call);
        // Where each frame pixel landed on the sheet: twice when two crops show the same pixels.
        std::map<std::tuple<int, int64_t, int64_t>, std::vector<std::pair<int64_t, int64_t>>> at;
        for (int y = 0; y < image.height(); ++y) {
            const uint8_t* row = image.row(y);
            for (int x = 0; x < image.width(); ++x) {
                const uint8_t* p = row + x * 4;
                if (p[3] == 0 || p[3] > 3) continue;
                const int64_t fx = p[0] | ((p[2] & 0xF) << 8), fy = p[1] | ((p[2] >> 4) << 8);
                at[{p[3], fx, fy}].emplace_back(x, y);
            }
        }
        const auto placed = [&](int tag, int64_t fx, int64_t fy, std::pair<int64_t, int64_t> where) {
            const auto found = at.find({tag, fx, fy});
            return found != at.end() && std::find(found->second.begin(), found->second.end(), where) != found->second.end();
        };
        std::vector<RecognizedLine> out;
        for (const auto& s : script) {
            if (s.reads == Reads::fastOnly && level != OCRRecognitionLevel::fast) continue;
            if (s.reads == Reads::accurateOnly && level != OCRRecognitionLevel::accurate) continue;
            const TurboPixelRect t = textCrop(s.frame);
            const int64_t x0 = t.x + s.rect.x, y0 = t.y + s.rect.y;
            const int64_t x1 = x0 + s.rect.width - 1, y1 = y0 + s.rect.height - 1;
            const int tag = static_cast<int>(s.frame + 1);
            const auto a = at.find({tag, x0, y0});
            if (a == at.end()) continue;
            for (const auto& [ax, ay] : a->second) {
                if (!placed(tag, x1, y1, {ax + s.rect.width - 1, ay + s.rect.height - 1})) continue;
                // A whole card text shows the text crop's corner; a field crop does not.
                const bool wholeText = placed(tag, t.x, t.y, {ax - s.rect.x, ay - s.rect.y});
                if (s.reads == Reads::fieldCropOnly && wholeText) continue;
                if (s.reads == Reads::cardTextOnly && !wholeText) continue;
                const double W = image.width(), H = image.height();
                out.push_back(RecognizedLine{s.text, s.confidence,
                                             // a quarter pixel inside, so rounding to whole pixels gives the rectangle back
                                             NormalizedRect{(ax + 0.25) / W, (ay + 0.25) / H, (s.rect.width - 0.5) / W,
                                                            (s.rect.height - 0.5) / H},
                                             RecognizedLineRole::other});
            }
        }
        return out;
    }

    std::atomic<int> fast_{0}, accurate_{0};
    mutable std::mutex mutex_;
    std::vector<int> sheetHeights_;
};

inline std::shared_ptr<TurboConsensusRecognizer> makeRecognizer(const std::shared_ptr<ScriptedRecognizer>& ocr,
                                                                 int64_t maximumHeight = 8192,
                                                                 std::shared_ptr<TurboMetricsRecording> metrics = nullptr) {
    return std::make_shared<TurboConsensusRecognizer>(ocr, OCRContactSheetBuilder(maximumHeight, 16), std::move(metrics));
}

inline ValidatedTextSource validatedSource(const CardCase& c, size_t i) {
    return ValidatedTextSource{c.evidence.textSources.size() > i ? c.evidence.textSources[i]
                                                                 : TurboTextSourceEvidence{frameIDs()[i], kBatch,
                                                                                           c.records.at(frameIDs()[i]).capturedAt,
                                                                                           cardCrop(i), textCrop(i), 1.0},
                               c.records.at(frameIDs()[i])};
}

// A request for a rectangle given relative to frame i's text crop.
inline PendingOCRRequest requestFor(const CardCase& c, size_t i, TurboPixelRect relative,
                                    TurboContactSheetScope scope = TurboContactSheetScope::cardText()) {
    const TurboPixelRect t = textCrop(i);
    return PendingOCRRequest{kCard, scope, validatedSource(c, i),
                             {t.x + relative.x, t.y + relative.y, relative.width, relative.height}, cardCrop(i)};
}
inline PendingOCRRequest cardTextFor(const CardCase& c, size_t i) { return requestFor(c, i, {0, 0, 240, 190}); }

// A mapped line at a frame rectangle (for the pure card-text rules).
inline TurboMappedOCRLine mapped(std::string text, TurboPixelRect rect, double confidence = 0.95) {
    return TurboMappedOCRLine{RecognizedLine{std::move(text), confidence,
                                             NormalizedRect{rect.x / 1000.0, rect.y / 1000.0, rect.width / 1000.0,
                                                            rect.height / 1000.0},
                                             RecognizedLineRole::other},
                              rect};
}

// A line the recogniser read as a price with a strike line through it.
inline TurboMappedOCRLine struck(std::string text, TurboPixelRect rect) {
    auto line = mapped(std::move(text), rect);
    line.line.struckThrough = true;
    return line;
}

}  // namespace zintaro::testing
