#pragma once
// What a struck-out run on a product card may hold. The recogniser also reads such a run with
// its strike line taken out and reports those readings beside the plain ones; the rules for
// accepting them belong to the store's screens, not to the recogniser.

#include <string>
#include <vector>

#include "recognition/OCRService.hpp"

namespace zintaro {

// A currency sign (either width), digits and at most one decimal point ("¥64.2", "63").
bool isStruckPriceText(const std::string& text);

// Each observation with readings made without a strike line gets the text those readings and
// the plain ones agree on, marked struck through when it read as a price without the line;
// lines left without any text go. Other observations pass unchanged.
std::vector<OCRTextObservation> settledStruckReadings(std::vector<OCRTextObservation> observations);

}  // namespace zintaro
