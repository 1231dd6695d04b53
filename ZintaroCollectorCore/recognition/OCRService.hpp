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

#include "capture/CapturedFrame.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"

namespace zintaro {

enum class OCRRecognitionLevel { fast, accurate };
const char* caseName(OCRRecognitionLevel level);

// The priority class a request runs at. Interactive reads overtake bulk reads in the engine.
enum class OCRExecutionQoS { userInitiated, utility };
const char* caseName(OCRExecutionQoS qos);
// The class of the request running on this thread (userInitiated outside of a request).
OCRExecutionQoS currentOCRExecutionQoS();

struct OCRSemanticRegion {
    RecognizedLineRole role = RecognizedLineRole::other;
    NormalizedRect box;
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

struct OCRRequestParameters {
    OCRRecognitionLevel recognitionLevel = OCRRecognitionLevel::fast;
    std::vector<std::string> languages;
    bool usesLanguageCorrection = false;
    bool operator==(const OCRRequestParameters&) const = default;
};

// One reading of a line. A run with a line struck through it is also read with the line taken
// out (`withoutStrikeLine`); what such a reading may hold is for the screen's reader to say.
struct OCRCandidateReading {
    std::string text;
    double confidence = 0;
    bool withoutStrikeLine = false;
    bool operator==(const OCRCandidateReading&) const = default;
};

// One line as the recogniser reports it. `visionBox` is in unit coordinates of the crop that
// was recognised, origin bottom left. `candidates` is empty unless the line was also read
// without a strike line: it then holds every reading, and `text` is the choice among the
// plain ones alone (empty when none read anything).
struct OCRTextObservation {
    std::string text;
    double confidence = 0;
    NormalizedRect visionBox;
    std::vector<OCRCandidateReading> candidates;
    bool operator==(const OCRTextObservation&) const = default;
};

// The text recogniser behind the service. perform() is synchronous and may be called from
// several threads at once.
class OCRRequestPerforming {
public:
    virtual ~OCRRequestPerforming() = default;
    virtual std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const = 0;
    // One-time set-up (model loading) done before a request's time limit starts, so a cold
    // engine is not mistaken for a hung one. Must be cheap once done and thread-safe.
    virtual void prepare() const {}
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
    // The production service: production configuration, the shared on-device engine, 5 s.
    static OCRService production();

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
