#include "support/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace zintaro::text {

namespace {
icu::UnicodeString u(std::string_view s) { return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))); }
std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Compiled patterns are immutable and shared; each use gets its own matcher.
const icu::RegexPattern& compiled(const char* pattern) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[pattern];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        slot.reset(icu::RegexPattern::compile(u(pattern), parseError, status));
        if (U_FAILURE(status)) {
            slot.reset();
            throw std::runtime_error(std::string("bad regular expression: ") + pattern);
        }
    }
    return *slot;
}

bool isWhite(UChar32 c) { return u_isUWhiteSpace(c); }
}  // namespace

std::string trimmed(std::string_view s) {
    auto str = toUtf32(s);
    size_t b = 0, e = str.size();
    while (b < e && isWhite(static_cast<UChar32>(str[b]))) ++b;
    while (e > b && isWhite(static_cast<UChar32>(str[e - 1]))) --e;
    return fromUtf32(std::u32string_view(str).substr(b, e - b));
}

std::string replaceAll(std::string_view s, const char* pattern, std::string_view replacement) {
    UErrorCode status = U_ZERO_ERROR;
    auto input = u(s);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled(pattern).matcher(input, status));
    if (U_FAILURE(status)) throw std::runtime_error("regular expression matcher failed");
    // Escape $ and \ so the replacement is literal.
    icu::UnicodeString literal;
    for (auto c : toUtf32(replacement)) {
        if (c == U'$' || c == U'\\') literal.append(static_cast<UChar32>('\\'));
        literal.append(static_cast<UChar32>(c));
    }
    auto result = matcher->replaceAll(literal, status);
    if (U_FAILURE(status)) throw std::runtime_error("regular expression replace failed");
    return utf8(result);
}

bool containsMatch(std::string_view s, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    auto input = u(s);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled(pattern).matcher(input, status));
    if (U_FAILURE(status)) throw std::runtime_error("regular expression matcher failed");
    bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

std::string lowercased(std::string_view s) {
    auto str = u(s);
    str.toLower(icu::Locale::getRoot());
    return utf8(str);
}

std::string removingWhitespace(std::string_view s) {
    std::u32string out;
    for (auto c : toUtf32(s))
        if (!isWhite(static_cast<UChar32>(c))) out.push_back(c);
    return fromUtf32(out);
}

std::string simplifiedChinese(std::string_view s) {
    static std::mutex lock;
    static const std::unique_ptr<icu::Transliterator> transform = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(t) : nullptr;
    }();
    if (!transform) return std::string(s);
    icu::UnicodeString converted = u(s);
    {
        std::lock_guard guard(lock);
        transform->transliterate(converted);
    }
    return utf8(converted);
}

std::vector<std::string> graphemes(std::string_view s) {
    std::vector<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("grapheme iterator unavailable");
    auto str = u(s);
    it->setText(str);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(utf8(icu::UnicodeString(str, start, end - start)));
    }
    return out;
}

std::u32string toUtf32(std::string_view s) {
    auto str = u(s);
    std::u32string out;
    out.reserve(static_cast<size_t>(str.length()));
    for (int32_t i = 0; i < str.length();) {
        UChar32 c = str.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

std::string fromUtf32(std::u32string_view s) {
    icu::UnicodeString str;
    for (auto c : s) str.append(static_cast<UChar32>(c));
    return utf8(str);
}

}  // namespace zintaro::text
