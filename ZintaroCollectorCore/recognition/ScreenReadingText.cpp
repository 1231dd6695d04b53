#include "recognition/ScreenReadingText.hpp"

#include <algorithm>
#include <cmath>

#include "support/Text.hpp"

namespace zintaro::screentext {

bool has(const IcuRegex& expression, std::string_view text) { return expression.matches(IcuRegex::fromUtf8(text)); }

std::string compact(std::string_view text) {
    static const IcuRegex whitespace("\\s+");
    return IcuRegex::toUtf8(whitespace.removeAll(IcuRegex::fromUtf8(text)));
}

std::string trim(std::string_view text) { return text::trimmed(text); }

int characterCount(std::string_view text) { return static_cast<int>(text::graphemes(text).size()); }

int hanCount(std::string_view text) {
    int n = 0;
    for (char32_t c : text::toUtf32(text)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF)) ++n;
    }
    return n;
}

bool showsListEnd(std::string_view text) {
    static const IcuRegex marker("到底了|没有更多|已显示全部|已经到底");
    return has(marker, text);
}

bool readsBefore(const NormalizedRect& a, const NormalizedRect& b) {
    if (std::fabs(a.y - b.y) > 1e-9) return a.y < b.y;
    return a.x < b.x;
}

std::string joinedText(const std::vector<RecognizedLine>& lines, const char* separator) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += separator;
        out += lines[i].text;
    }
    return out;
}

void sortInReadingOrder(std::vector<RecognizedLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const RecognizedLine& a, const RecognizedLine& b) { return readsBefore(a.box, b.box); });
}

}  // namespace zintaro::screentext
