#include "platform/OCRRequestPerforming.hpp"

namespace zintaro {

namespace {

thread_local OCRExecutionQoS tCurrentQoS = OCRExecutionQoS::userInitiated;

}  // namespace

const char* caseName(OCRRecognitionLevel level) {
    switch (level) {
        case OCRRecognitionLevel::fast: return "fast";
        case OCRRecognitionLevel::accurate: return "accurate";
    }
    return "fast";
}

const char* caseName(OCRExecutionQoS qos) {
    switch (qos) {
        case OCRExecutionQoS::userInitiated: return "userInitiated";
        case OCRExecutionQoS::utility: return "utility";
    }
    return "userInitiated";
}

OCRExecutionQoS currentOCRExecutionQoS() { return tCurrentQoS; }

void setCurrentOCRExecutionQoS(OCRExecutionQoS qos) { tCurrentQoS = qos; }

}  // namespace zintaro
