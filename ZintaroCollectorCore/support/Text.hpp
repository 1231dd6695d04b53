#pragma once
// Text helpers on ICU: UTF-8 in and out. Regular expressions are ICU's dialect.

#include <string>
#include <string_view>
#include <vector>

namespace zintaro::text {

// Trims Unicode whitespace and newline characters at both ends.
std::string trimmed(std::string_view s);
// Replaces every match of an ICU regular expression (throws std::runtime_error on a bad pattern).
std::string replaceAll(std::string_view s, const char* pattern, std::string_view replacement);
// Whether an ICU regular expression matches anywhere in s.
bool containsMatch(std::string_view s, const char* pattern);
// Locale-independent (root) lower-casing.
std::string lowercased(std::string_view s);
// Removes every Unicode whitespace character.
std::string removingWhitespace(std::string_view s);
// Extended grapheme clusters, in order.
std::vector<std::string> graphemes(std::string_view s);
// Traditional Chinese characters turned into their simplified forms; s unchanged where the
// transform is unavailable.
std::string simplifiedChinese(std::string_view s);
// Unicode scalar values.
std::u32string toUtf32(std::string_view s);
std::string fromUtf32(std::u32string_view s);

}  // namespace zintaro::text
