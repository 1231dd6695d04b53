#pragma once
// Choosing among several readings of one text line.

#include <vector>

#include "platform/OCRRequestPerforming.hpp"

namespace zintaro {

// The text read most often, weighed by confidence (width variants such as "￥"/"¥" count as
// one text); among equals the most confident reading. Empty readings take no part; null when
// none is left.
const OCRCandidateReading* mostSupportedReading(const std::vector<OCRCandidateReading>& readings);

}  // namespace zintaro
