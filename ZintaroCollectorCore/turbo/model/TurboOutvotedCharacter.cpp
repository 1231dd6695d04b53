#include "turbo/model/TurboOutvotedCharacter.hpp"

#include <cmath>
#include <string>

#include "support/Text.hpp"

namespace zintaro {

namespace {

bool isHan(const std::string& character) { return text::containsMatch(character, "^\\p{Han}$"); }

}  // namespace

bool TurboOutvotedCharacter::settles(std::string_view outvotedValue, double outvotedConfidence, std::string_view surerValue,
                                     double surerConfidence) {
    if (!std::isfinite(outvotedConfidence) || !std::isfinite(surerConfidence) || outvotedConfidence < 0 ||
        outvotedConfidence >= doubtfulBelow || !(outvotedConfidence < surerConfidence) || surerConfidence > 1)
        return false;
    const auto outvoted = text::graphemes(outvotedValue);
    const auto surer = text::graphemes(surerValue);
    if (outvoted.size() != surer.size()) return false;
    size_t differing = 0;
    for (size_t i = 0; i < outvoted.size(); ++i) {
        if (outvoted[i] == surer[i]) continue;
        if (++differing > 1 || !isHan(outvoted[i]) || !isHan(surer[i])) return false;
    }
    return differing == 1;
}

}  // namespace zintaro
