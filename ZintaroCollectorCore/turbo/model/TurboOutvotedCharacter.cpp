#include "turbo/model/TurboOutvotedCharacter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "support/Text.hpp"

namespace zintaro {

namespace {

bool isHan(const std::string& character) { return text::containsMatch(character, "^\\p{Han}$"); }

}  // namespace

bool TurboOutvotedCharacter::settles(std::string_view outvotedValue, double outvotedConfidence, std::string_view keptValue,
                                     double keptConfidence) {
    const auto inRange = [](double c) { return std::isfinite(c) && c >= 0 && c <= 1; };
    if (!inRange(outvotedConfidence) || !inRange(keptConfidence)) return false;
    const auto outvoted = text::graphemes(outvotedValue);
    const auto kept = text::graphemes(keptValue);
    if (outvoted.size() != kept.size()) return false;
    std::optional<size_t> differing;
    for (size_t i = 0; i < outvoted.size(); ++i) {
        if (outvoted[i] == kept[i]) continue;
        if (differing || !isHan(outvoted[i]) || !isHan(kept[i])) return false;
        differing = i;
    }
    if (!differing) return false;
    const std::string& lost = outvoted[*differing];
    const std::string& stays = kept[*differing];
    // Only a name whose other characters are written in traditional script: in a simplified
    // name a traditional form would be the misreading.
    std::string rest;
    for (size_t i = 0; i < kept.size(); ++i)
        if (i != *differing) rest += kept[i];
    if (text::simplifiedChinese(rest) != rest) {
        if (text::simplifiedChinese(lost) == stays) return false;
        if (text::simplifiedChinese(stays) == lost)
            return std::min(keptConfidence, outvotedConfidence) < doubtfulBelow && keptConfidence != outvotedConfidence;
    }
    return outvotedConfidence < doubtfulBelow && outvotedConfidence < keptConfidence;
}

}  // namespace zintaro
