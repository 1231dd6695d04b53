#include "platform/ReadingVote.hpp"

#include <string>

#include "support/Text.hpp"

namespace zintaro {

namespace {

// The text with width variants as one form ("￥" as "¥", full-width digits as ASCII).
std::u32string folded(const std::string& s) {
    std::u32string out = text::toUtf32(s);
    for (auto& c : out) {
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c == 0xFFE5) c = 0xA5;
    }
    return out;
}

}  // namespace

const OCRCandidateReading* mostSupportedReading(const std::vector<OCRCandidateReading>& readings) {
    std::vector<std::u32string> forms;
    forms.reserve(readings.size());
    for (const auto& r : readings) forms.push_back(folded(r.text));
    const OCRCandidateReading* best = nullptr;
    double bestSupport = 0;
    for (size_t v = 0; v < readings.size(); ++v) {
        const OCRCandidateReading& candidate = readings[v];
        if (candidate.text.empty()) continue;
        double support = 0;
        for (size_t w = 0; w < readings.size(); ++w) {
            if (!readings[w].text.empty() && forms[w] == forms[v]) support += readings[w].confidence;
        }
        if (!best || support > bestSupport || (support == bestSupport && candidate.confidence > best->confidence)) {
            best = &candidate;
            bestSupport = support;
        }
    }
    return best;
}

}  // namespace zintaro
