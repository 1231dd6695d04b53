#pragma once
// The only text-recognition service: crops regions of an image, runs the text recogniser on
// each crop under a time limit, and returns the lines in unit coordinates of the whole image.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "platform/OCRRequestPerforming.hpp"
#include "platform/RecognizedLine.hpp"
#include "support/BgraImage.hpp"

namespace zintaro {

struct OCRSemanticRegion {
    RecognizedLineRole role = RecognizedLineRole::other;
    NormalizedRect box;
    bool leastColourChannel = false;  // see OCRRequestParameters
    bool operator==(const OCRSemanticRegion&) const = default;
};

struct OCRConfiguration {
    std::vector<std::string> languages;
    OCRRecognitionLevel primaryRecognitionLevel = OCRRecognitionLevel::fast;
    OCRRecognitionLevel retryRecognitionLevel = OCRRecognitionLevel::accurate;
    bool usesLanguageCorrection = false;
    double retryConfidenceThreshold = 0.8;
    bool operator==(const OCRConfiguration&) const = default;

    static OCRConfiguration production();
};

class OCRServiceError : public std::exception {
public:
    enum class Case { requestTimedOut };
    explicit OCRServiceError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* caseName() const;
    const char* what() const noexcept override;
    bool operator==(const OCRServiceError&) const = default;

private:
    Case case_;
};

// A value that any thread may copy and use; copies are interchangeable.
class OCRService {
public:
    OCRService(OCRConfiguration configuration, std::shared_ptr<const OCRRequestPerforming> performer,
               double requestTimeoutSeconds);

    OCRConfiguration configuration;
    std::shared_ptr<const OCRRequestPerforming> performer;
    double requestTimeoutSeconds;
    // Called on the worker thread at the start of every request; must be thread-safe.
    std::function<void()> workerBoundaryObserver;

    std::vector<RecognizedLine> recognize(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) const;
    std::vector<RecognizedLine> recognizeFast(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) const;
    std::vector<RecognizedLine> recognizeAccurately(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) const;
    std::vector<RecognizedLine> recognize(const CapturedFrame& frame, const std::vector<OCRSemanticRegion>& regions) const;
    std::vector<RecognizedLine> recognizeFast(const CapturedFrame& frame, const std::vector<OCRSemanticRegion>& regions) const;
    std::vector<RecognizedLine> recognizeAccurately(const CapturedFrame& frame,
                                                    const std::vector<OCRSemanticRegion>& regions) const;

    // A recogniser box (bottom-left origin, unit coordinates of the crop) placed in the
    // actual region (top-left origin, unit coordinates of the whole image).
    static NormalizedRect topLeftNormalizedRect(const NormalizedRect& visionBox, const NormalizedRect& actualRegion);
    static std::vector<RecognizedLine> recognizedLines(const std::vector<OCRTextObservation>& observations,
                                                       RecognizedLineRole role, const NormalizedRect& actualRegion);
    // The whole-pixel crop of a unit region (left/top rounded down, right/bottom up, clamped);
    // empty when nothing is left.
    static PixelRect pixelCrop(const NormalizedRect& region, int imageWidth, int imageHeight);

private:
    std::vector<RecognizedLine> recognize(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions,
                                          std::optional<OCRRecognitionLevel> fixedLevel, OCRExecutionQoS executionQoS) const;
    std::vector<OCRTextObservation> performWithTimeout(const BgraImage& image, const OCRRequestParameters& parameters,
                                                       OCRExecutionQoS executionQoS) const;
};

}  // namespace zintaro
