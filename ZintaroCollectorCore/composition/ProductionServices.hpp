#pragma once
// The production services that several components of the collector must share:
// made once here, on first use, and handed down to the layers that use them.

#include <memory>

#include "platform/DnnTextRecognizer.hpp"
#include "platform/OwnEventLedger.hpp"
#include "recognition/OCRService.hpp"

namespace zintaro {

// The one ledger of posted input: the navigation posters write it and the input monitor
// reads it, so both must hold the same one.
std::shared_ptr<OwnEventLedger> productionOwnEventLedger();

// The on-device engine on the installed models (loaded on first use).
std::shared_ptr<DnnTextRecognizer> productionTextRecognizer();

// The production text recognition: production configuration, the engine behind one memory of
// recent readings for every service of the process, 5 s per request.
OCRService productionOCRService();

}  // namespace zintaro
