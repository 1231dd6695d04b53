#pragma once
// Canned recognised screens and small generated images for the screen-reading tests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/OCRService.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "recognition/ProductImageService.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"

namespace zintaro::testing {

inline RecognizedLine line(std::string text, double x, double y, double w, double h, double confidence = 0.95,
                           RecognizedLineRole role = RecognizedLineRole::other) {
    return RecognizedLine{std::move(text), confidence, NormalizedRect{x, y, w, h}, role};
}

// A mutable BGRA canvas that becomes a BgraImage.
class Canvas {
public:
    Canvas(int width, int height, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255) : width_(width), height_(height) {
        pixels_.resize(static_cast<size_t>(width) * height * 4);
        fill(0, 0, width, height, r, g, b);
    }
    void fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
        for (int yy = std::max(y, 0); yy < std::min(y + h, height_); ++yy)
            for (int xx = std::max(x, 0); xx < std::min(x + w, width_); ++xx) {
                uint8_t* p = &pixels_[(static_cast<size_t>(yy) * width_ + xx) * 4];
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
    }
    // Fills a unit rectangle (whole pixels covering it).
    void fillUnit(const NormalizedRect& r, uint8_t red, uint8_t green, uint8_t blue) {
        const PixelRect p = ProductImageService::pixelCropRect(r, width_, height_);
        fill(p.x, p.y, p.width, p.height, red, green, blue);
    }
    BgraImage image() const { return BgraImage(width_, height_, static_cast<size_t>(width_) * 4, pixels_); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    std::vector<uint8_t> pixels_;
};

inline const Rect kWindowFrame{100, 50, 400, 800};

inline CapturedFrame frameOf(const BgraImage& image) {
    return CapturedFrame(Uuid::random(), image, 0, kWindowFrame);
}

// A text recogniser that reads canned lines (unit coordinates of the whole frame) off
// whichever crop of the frame it is handed: a line belongs to a crop when its centre lies in it.
class CannedScreen final : public OCRRequestPerforming {
public:
    enum class Levels { both, fastOnly, accurateOnly };
    struct Canned {
        RecognizedLine line;
        Levels levels = Levels::both;
    };
    struct Request {
        NormalizedRect crop;
        OCRRecognitionLevel level;
    };

    explicit CannedScreen(BgraImage frameImage) : frame_(std::move(frameImage)) {}

    void add(const RecognizedLine& l, Levels levels = Levels::both) { canned_.push_back({l, levels}); }
    void add(const std::vector<RecognizedLine>& lines, Levels levels = Levels::both) {
        for (const auto& l : lines) add(l, levels);
    }

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        const ptrdiff_t offset = image.data() - frame_.data();
        const double W = frame_.width(), H = frame_.height();
        const double px = static_cast<double>((offset % static_cast<ptrdiff_t>(frame_.bytesPerRow())) / 4);
        const double py = static_cast<double>(offset / static_cast<ptrdiff_t>(frame_.bytesPerRow()));
        const NormalizedRect crop{px / W, py / H, image.width() / W, image.height() / H};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({crop, parameters.recognitionLevel});
        }
        std::vector<OCRTextObservation> out;
        for (const auto& c : canned_) {
            if (c.levels == Levels::fastOnly && parameters.recognitionLevel != OCRRecognitionLevel::fast) continue;
            if (c.levels == Levels::accurateOnly && parameters.recognitionLevel != OCRRecognitionLevel::accurate) continue;
            const auto& b = c.line.box;
            const double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
            if (cx < crop.x || cx >= crop.x + crop.width || cy < crop.y || cy >= crop.y + crop.height) continue;
            const double ty = (b.y - crop.y) / crop.height, th = b.height / crop.height;
            out.push_back({c.line.text, c.line.confidence,
                           NormalizedRect{(b.x - crop.x) / crop.width, 1 - (ty + th), b.width / crop.width, th}});
            // A struck-through line is also read without its strike line, as the recogniser does.
            if (c.line.struckThrough)
                out.back().candidates = {{c.line.text, c.line.confidence, false}, {c.line.text, c.line.confidence, true}};
        }
        return out;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    BgraImage frame_;
    std::vector<Canned> canned_;
    mutable std::mutex mutex_;
    mutable std::vector<Request> requests_;
};

// Holds each read of a list screen's crops (those below the tab search band) until `together`
// are under way at once, then lets every read through; read one at a time, each goes on
// alone after a while.
class GatedScreen final : public OCRRequestPerforming {
public:
    GatedScreen(std::shared_ptr<CannedScreen> inner, BgraImage frame, int together)
        : inner_(std::move(inner)), frame_(std::move(frame)), together_(together) {}

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        const double top = static_cast<double>((image.data() - frame_.data()) / static_cast<ptrdiff_t>(frame_.bytesPerRow())) / frame_.height();
        if (top < 0.2) return inner_->perform(image, parameters);
        {
            std::unique_lock lock(mutex_);
            mostAtOnce_ = std::max(mostAtOnce_, ++underWay_);
            if (underWay_ >= together_) opened_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(2), [&] { return opened_; });
        }
        auto lines = inner_->perform(image, parameters);
        std::lock_guard lock(mutex_);
        --underWay_;
        return lines;
    }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::shared_ptr<CannedScreen> inner_;
    BgraImage frame_;
    int together_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int underWay_ = 0, mostAtOnce_ = 0;
    mutable bool opened_ = false;
};

// Stores nothing; answers a made-up picture, or fails for chosen calls.
class FakeImageStore final : public ProductImageStoring {
public:
    mutable std::vector<NormalizedRect> regions;
    std::vector<size_t> failingCalls;  // 0-based call numbers that throw
    // What those calls throw; by default a picture the encoder refuses.
    std::exception_ptr failure = std::make_exception_ptr(ProductImageServiceError(ProductImageServiceError::Case::webPEncodingFailed));
    StoredProductImage store(const CapturedFrame& frame, const NormalizedRect& region) const override {
        const size_t call = regions.size();
        regions.push_back(region);
        for (size_t f : failingCalls)
            if (f == call) std::rethrow_exception(failure);
        return StoredProductImage{"images/" + std::to_string(call) + ".webp", 0x1234 + call, frame.id};
    }
};

// Takes the name line as the name and the prominent price's digits as cents; no name fails.
class FakeParser final : public ProductDraftParsing {
public:
    ProductDraft parse(const RecognizedCard& card, const std::string& category, const StoredProductImage& image) const override {
        ProductDraft d;
        for (const auto& l : card.lines) {
            if (l.role == RecognizedLineRole::name) d.rawName = d.normalizedName = l.text;
            if (l.role == RecognizedLineRole::sales) d.salesRaw = l.text;
        }
        // A name that reads "无名" stands for one the real parser would reject.
        if (d.rawName.empty() || d.rawName == "无名") throw ProductFieldParserError(ProductFieldParserError::Case::missingName);
        d.category = category;
        d.imageRelativePath = image.relativePath;
        d.sourceCaptureID = image.sourceCaptureID;
        return d;
    }
};

inline const CalibrationProfile kProfile{NormalizedRect{0, 0.24, 0.24, 0.76}, NormalizedRect{0.24, 0.24, 0.76, 0.76}};

struct Rig {
    std::shared_ptr<CannedScreen> screen;
    std::shared_ptr<FakeImageStore> images = std::make_shared<FakeImageStore>();
    std::unique_ptr<LocalScreenRecognizer> recognizer;
    CapturedFrame frame;

    explicit Rig(const BgraImage& image, CalibrationProfile profile = kProfile) : frame(frameOf(image)) {
        screen = std::make_shared<CannedScreen>(frame.image);
        WindowDescriptor window{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
        recognizer = std::make_unique<LocalScreenRecognizer>(profile, window,
                                                             OCRService(OCRConfiguration::production(), screen, 5.0),
                                                             LayoutAnalyzer{0.99}, images, std::make_shared<FakeParser>());
    }
};

// One product card's lines in the list's text column: name, sales and price, `pitch`-free.
inline std::vector<RecognizedLine> cardLines(const std::string& name, double top, const std::string& price = "¥12.9",
                                             const std::string& sales = "月售12") {
    return {line(name, 0.55, top, 0.3, 0.02), line(sales, 0.55, top + 0.04, 0.2, 0.018),
            line(price, 0.55, top + 0.08, 0.15, 0.025)};
}

}  // namespace zintaro::testing
