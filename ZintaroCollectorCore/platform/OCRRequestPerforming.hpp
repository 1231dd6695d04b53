#pragma once
// What the service asks of a text recogniser: read the lines of one image at a level, on any
// thread. The recognisers (and fakes in tests) implement it; the service adds crops, retries
// and time limits.

#include <string>
#include <vector>

#include "platform/NormalizedRect.hpp"
#include "support/BgraImage.hpp"

namespace zintaro {

enum class OCRRecognitionLevel { fast, accurate };
const char* caseName(OCRRecognitionLevel level);

// The priority class a request runs at. Interactive reads overtake bulk reads in the engine.
enum class OCRExecutionQoS { userInitiated, utility };
const char* caseName(OCRExecutionQoS qos);
// The class of the request running on this thread (userInitiated outside of a request).
OCRExecutionQoS currentOCRExecutionQoS();
// Set by the service on the worker thread at the start of each request.
void setCurrentOCRExecutionQoS(OCRExecutionQoS qos);

struct OCRRequestParameters {
    OCRRecognitionLevel recognitionLevel = OCRRecognitionLevel::fast;
    std::vector<std::string> languages;
    bool usesLanguageCorrection = false;
    // Read on the least of each pixel's colour channels: coloured text on a tinted ground (a
    // highlighted chip's orange on peach) then shows dark on light.
    bool leastColourChannel = false;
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
// plain ones alone (empty when none read anything). `struckThrough` is set once such readings
// are settled and the run read as a price without its line: it is a struck-out price.
struct OCRTextObservation {
    std::string text;
    double confidence = 0;
    NormalizedRect visionBox;
    std::vector<OCRCandidateReading> candidates;
    bool struckThrough = false;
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

}  // namespace zintaro
