#include "recognition/StruckPriceReading.hpp"

#include "platform/ReadingVote.hpp"
#include "support/Text.hpp"

namespace zintaro {

bool isStruckPriceText(const std::string& s) {
    std::u32string t = text::toUtf32(s);
    for (auto& c : t) {
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c == 0xFFE5) c = 0xA5;
    }
    size_t i = 0;
    while (i < t.size() && t[i] == 0xA5) ++i;
    bool digit = false, point = false;
    for (; i < t.size(); ++i) {
        if (t[i] >= U'0' && t[i] <= U'9') {
            digit = true;
        } else if (t[i] == U'.' && digit && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit && t.back() != U'.';
}

std::vector<OCRTextObservation> settledStruckReadings(std::vector<OCRTextObservation> observations) {
    std::vector<OCRTextObservation> settled;
    settled.reserve(observations.size());
    for (auto& o : observations) {
        if (o.candidates.empty()) {
            settled.push_back(std::move(o));
            continue;
        }
        // Only a price is struck out on a card. A glyph part lying along the line goes with
        // it: the top of a "6"'s bowl, which leaves a "G" (no letter is in a price). Other
        // damage makes no price and must not outvote the plain reading.
        bool clearedPrice = false;
        for (auto& c : o.candidates) {
            if (!c.withoutStrikeLine) continue;
            c.text = text::replaceAll(c.text, "G", "6");
            if (!isStruckPriceText(c.text)) c = OCRCandidateReading{};
            clearedPrice = clearedPrice || !c.text.empty();
        }
        // Once the run reads as a price without its line, a reading of it that makes no price
        // (the currency sign alone, its digits gone with the line) is damage too, however sure.
        if (clearedPrice)
            for (auto& c : o.candidates)
                if (!c.withoutStrikeLine && !isStruckPriceText(c.text)) c = OCRCandidateReading{};
        const OCRCandidateReading* best = mostSupportedReading(o.candidates);
        if (!best) continue;
        settled.push_back(OCRTextObservation{best->text, best->confidence, o.visionBox, {}, clearedPrice});
    }
    return settled;
}

}  // namespace zintaro
