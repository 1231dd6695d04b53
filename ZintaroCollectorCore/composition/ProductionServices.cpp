#include "composition/ProductionServices.hpp"

#include "platform/MemoizingTextRecognizer.hpp"

namespace zintaro {

std::shared_ptr<OwnEventLedger> productionOwnEventLedger() {
    static auto ledger = std::make_shared<OwnEventLedger>();
    return ledger;
}

std::shared_ptr<DnnTextRecognizer> productionTextRecognizer() {
    // Never destroyed: requests abandoned at their time limit may still be running at exit.
    static auto* instance = new std::shared_ptr<DnnTextRecognizer>(
        std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{DnnTextRecognizer::defaultModelDirectory(), 0, 2}));
    return *instance;
}

OCRService productionOCRService() {
    // The engine and the preparation look at the same still screens.
    static auto* engine = new std::shared_ptr<const OCRRequestPerforming>(
        std::make_shared<MemoizingTextRecognizer>(productionTextRecognizer()));
    return OCRService(OCRConfiguration::production(), *engine, 5.0);
}

}  // namespace zintaro
