#include "recognition/OCRService.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "recognition/StruckPriceReading.hpp"
#include "support/Task.hpp"

namespace zintaro {

namespace {

double clampedUnit(double v) {
    if (std::isnan(v)) return 1.0;
    return std::clamp(v, 0.0, 1.0);
}

double weakestConfidence(const std::vector<OCRTextObservation>& observations) {
    if (observations.empty()) return 0;
    double weakest = observations.front().confidence;
    for (const auto& o : observations) weakest = std::min(weakest, o.confidence);
    return weakest;
}

// Whether two readings of one crop found the same line: their boxes share most of the
// narrower one's width and their middles lie within half the lower one's height.
bool sameLine(const NormalizedRect& a, const NormalizedRect& b) {
    const double overlap = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double narrower = std::min(a.width, b.width);
    const double rise = std::fabs((a.y + a.height / 2) - (b.y + b.height / 2));
    return narrower > 0 && overlap >= 0.5 * narrower && rise <= 0.5 * std::min(a.height, b.height);
}

// The kept reading, each of its lines replaced by the other reading's reading of the same line
// where that one is surer: a region is read again for its weakest line, and the second
// reading can read another line worse than the first did.
// Only a line both readings found once is compared: one read as two lines by the other reading
// stays as the kept reading has it.
std::vector<OCRTextObservation> surerLineByLine(std::vector<OCRTextObservation> kept,
                                                const std::vector<OCRTextObservation>& other) {
    std::vector<int> keptMatches(kept.size(), 0), otherMatches(other.size(), 0);
    std::vector<std::optional<size_t>> match(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        for (size_t j = 0; j < other.size(); ++j)
            if (sameLine(kept[i].visionBox, other[j].visionBox)) {
                ++keptMatches[i];
                ++otherMatches[j];
                match[i] = j;
            }
    for (size_t i = 0; i < kept.size(); ++i)
        if (keptMatches[i] == 1 && otherMatches[*match[i]] == 1 && other[*match[i]].confidence > kept[i].confidence)
            kept[i] = other[*match[i]];
    return kept;
}

}  // namespace

OCRConfiguration OCRConfiguration::production() {
    OCRConfiguration c;
    c.languages = {"zh-Hans"};
    c.primaryRecognitionLevel = OCRRecognitionLevel::fast;
    c.retryRecognitionLevel = OCRRecognitionLevel::accurate;
    c.usesLanguageCorrection = false;
    c.retryConfidenceThreshold = 0.8;
    return c;
}

const char* OCRServiceError::caseName() const {
    switch (case_) {
        case Case::requestTimedOut: return "requestTimedOut";
    }
    return "requestTimedOut";
}

const char* OCRServiceError::what() const noexcept { return "文字识别请求超时"; }

OCRService::OCRService(OCRConfiguration configuration, std::shared_ptr<const OCRRequestPerforming> performer,
                       double requestTimeoutSeconds)
    : configuration(std::move(configuration)),
      performer(std::move(performer)),
      requestTimeoutSeconds(std::isnan(requestTimeoutSeconds) ? 0.01 : std::max(requestTimeoutSeconds, 0.01)) {
    if (!this->performer) throw std::invalid_argument("OCRService needs a text recogniser");
}

std::vector<RecognizedLine> OCRService::recognize(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) const {
    return recognize(image, regions, std::nullopt, OCRExecutionQoS::userInitiated);
}

std::vector<RecognizedLine> OCRService::recognizeFast(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) const {
    return recognize(image, regions, OCRRecognitionLevel::fast, OCRExecutionQoS::utility);
}

std::vector<RecognizedLine> OCRService::recognizeAccurately(const BgraImage& image,
                                                            const std::vector<OCRSemanticRegion>& regions) const {
    return recognize(image, regions, OCRRecognitionLevel::accurate, OCRExecutionQoS::utility);
}

std::vector<RecognizedLine> OCRService::recognize(const CapturedFrame& frame, const std::vector<OCRSemanticRegion>& regions) const {
    return recognize(frame.image, regions, std::nullopt, OCRExecutionQoS::userInitiated);
}

std::vector<RecognizedLine> OCRService::recognizeFast(const CapturedFrame& frame,
                                                      const std::vector<OCRSemanticRegion>& regions) const {
    return recognize(frame.image, regions, OCRRecognitionLevel::fast, OCRExecutionQoS::userInitiated);
}

std::vector<RecognizedLine> OCRService::recognizeAccurately(const CapturedFrame& frame,
                                                            const std::vector<OCRSemanticRegion>& regions) const {
    return recognize(frame.image, regions, OCRRecognitionLevel::accurate, OCRExecutionQoS::userInitiated);
}

NormalizedRect OCRService::topLeftNormalizedRect(const NormalizedRect& visionBox, const NormalizedRect& actualRegion) {
    return NormalizedRect{actualRegion.x + actualRegion.width * visionBox.x,
                          actualRegion.y + actualRegion.height * (1.0 - visionBox.y - visionBox.height),
                          actualRegion.width * visionBox.width, actualRegion.height * visionBox.height};
}

std::vector<RecognizedLine> OCRService::recognizedLines(const std::vector<OCRTextObservation>& observations,
                                                        RecognizedLineRole role, const NormalizedRect& actualRegion) {
    std::vector<RecognizedLine> lines;
    lines.reserve(observations.size());
    for (const auto& o : observations) {
        lines.push_back(RecognizedLine{o.text, o.confidence, topLeftNormalizedRect(o.visionBox, actualRegion), role, o.struckThrough});
    }
    return lines;
}

PixelRect OCRService::pixelCrop(const NormalizedRect& region, int imageWidth, int imageHeight) {
    if (imageWidth < 1 || imageHeight < 1) return {};
    const double left = clampedUnit(region.x);
    const double right = clampedUnit(region.x + region.width);
    const double top = clampedUnit(region.y);
    const double bottom = clampedUnit(region.y + region.height);
    PixelRect crop;
    crop.x = static_cast<int>(std::floor(left * imageWidth));
    crop.y = static_cast<int>(std::floor(top * imageHeight));
    crop.width = std::max(0, static_cast<int>(std::ceil(right * imageWidth)) - crop.x);
    crop.height = std::max(0, static_cast<int>(std::ceil(bottom * imageHeight)) - crop.y);
    return crop;
}

std::vector<RecognizedLine> OCRService::recognize(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions,
                                                  std::optional<OCRRecognitionLevel> fixedLevel,
                                                  OCRExecutionQoS executionQoS) const {
    std::vector<RecognizedLine> lines;
    const int W = image.width();
    const int H = image.height();
    for (const auto& region : regions) {
        if (W < 1 || H < 1) continue;
        const PixelRect crop = pixelCrop(region.box, W, H);
        if (crop.width <= 0 || crop.height <= 0) continue;
        BgraImage cropped = image.cropped(crop);
        if (cropped.isEmpty()) continue;
        const NormalizedRect actual{static_cast<double>(crop.x) / W, static_cast<double>(crop.y) / H,
                                    static_cast<double>(crop.width) / W, static_cast<double>(crop.height) / H};

        auto parametersFor = [&](OCRRecognitionLevel level) {
            return OCRRequestParameters{level, configuration.languages, configuration.usesLanguageCorrection,
                                        region.leastColourChannel};
        };
        std::vector<OCRTextObservation> chosen;
        if (fixedLevel) {
            chosen = performWithTimeout(cropped, parametersFor(*fixedLevel), executionQoS);
        } else {
            auto primary = performWithTimeout(cropped, parametersFor(configuration.primaryRecognitionLevel), executionQoS);
            const double primaryConfidence = weakestConfidence(primary);
            if (primaryConfidence < configuration.retryConfidenceThreshold) {
                auto retry = performWithTimeout(cropped, parametersFor(configuration.retryRecognitionLevel), executionQoS);
                if (primaryConfidence > weakestConfidence(retry)) {
                    chosen = surerLineByLine(std::move(primary), retry);
                } else if (!retry.empty()) {
                    chosen = surerLineByLine(std::move(retry), primary);
                } else {
                    chosen = std::move(primary);
                }
            } else {
                chosen = std::move(primary);
            }
        }
        auto regionLines = recognizedLines(chosen, region.role, actual);
        lines.insert(lines.end(), std::make_move_iterator(regionLines.begin()), std::make_move_iterator(regionLines.end()));
    }
    std::stable_sort(lines.begin(), lines.end(), [](const RecognizedLine& a, const RecognizedLine& b) {
        const double dy = std::fabs(a.box.y - b.box.y);
        if (dy > 1e-9) return a.box.y < b.box.y;
        return a.box.x < b.box.x;
    });
    return lines;
}

std::vector<OCRTextObservation> OCRService::performWithTimeout(const BgraImage& image, const OCRRequestParameters& parameters,
                                                               OCRExecutionQoS executionQoS) const {
    // The worker owns copies of everything it touches, so a request abandoned at the limit
    // runs to its end on its own without holding up the caller or later requests.
    std::function<std::vector<OCRTextObservation>()> work = [observer = workerBoundaryObserver, performer = performer,
                                                             image, parameters, executionQoS]() {
        setCurrentOCRExecutionQoS(executionQoS);
        if (observer) observer();
        return performer->perform(image, parameters);
    };
    performer->prepare();
    std::function<std::vector<OCRTextObservation>()> onTimeout = []() -> std::vector<OCRTextObservation> {
        throw OCRServiceError(OCRServiceError::Case::requestTimedOut);
    };
    return settledStruckReadings(
        raceWithTimeout<std::vector<OCRTextObservation>>(requestTimeoutSeconds, std::move(work), std::move(onTimeout)));
}

}  // namespace zintaro
