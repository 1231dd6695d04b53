#pragma once
// Small text and geometry helpers shared by the card layout and the screen recogniser.

#include <string>
#include <string_view>
#include <vector>

#include "recognition/IcuRegex.hpp"
#include "storage/CollectionModels.hpp"

namespace zintaro::screentext {

// Whether the expression matches anywhere in the UTF-8 text.
bool has(const IcuRegex& expression, std::string_view text);
// The text with every match of "\s+" removed.
std::string compact(std::string_view text);
// Trimmed of whitespace and newlines.
std::string trim(std::string_view text);
// User-perceived characters.
int characterCount(std::string_view text);
// Scalars in U+4E00–U+9FFF, U+3400–U+4DBF or U+F900–U+FAFF.
int hanCount(std::string_view text);

inline double centerY(const NormalizedRect& r) { return r.y + 0.5 * r.height; }
inline double centerX(const NormalizedRect& r) { return r.x + 0.5 * r.width; }
inline double centerY(const RecognizedLine& l) { return centerY(l.box); }

// The lines' texts joined by `separator`.
std::string joinedText(const std::vector<RecognizedLine>& lines, const char* separator);

// Whether recognised list text holds the phrase the list shows under its last card.
bool showsListEnd(std::string_view text);

// Reading order: ascending y; y values within 1e-9 by ascending x. Stable.
void sortInReadingOrder(std::vector<RecognizedLine>& lines);
bool readsBefore(const NormalizedRect& a, const NormalizedRect& b);

}  // namespace zintaro::screentext
