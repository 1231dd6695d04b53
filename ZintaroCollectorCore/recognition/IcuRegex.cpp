#include "recognition/IcuRegex.hpp"

namespace zintaro {

icu::UnicodeString IcuRegex::Match::group(const icu::UnicodeString& in, size_t number) const {
    if (!groupMatched(number)) return {};
    const auto& [start, end] = groups[number - 1];
    return icu::UnicodeString(in, start, end - start);
}

IcuRegex::IcuRegex(std::string_view pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    pattern_.reset(icu::RegexPattern::compile(fromUtf8(pattern), flags, parseError, status));
    if (U_FAILURE(status)) pattern_.reset();
}

std::unique_ptr<icu::RegexMatcher> IcuRegex::matcher(const icu::UnicodeString& in) const {
    if (!pattern_) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(in, status));
    if (U_FAILURE(status)) return nullptr;
    return m;
}

bool IcuRegex::matches(const icu::UnicodeString& in) const { return firstMatch(in).has_value(); }

int IcuRegex::count(const icu::UnicodeString& in) const {
    auto m = matcher(in);
    if (!m) return 0;
    int n = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) ++n;
    return n;
}

namespace {
IcuRegex::Match current(icu::RegexMatcher& m) {
    UErrorCode status = U_ZERO_ERROR;
    IcuRegex::Match match;
    match.start = m.start(status);
    match.end = m.end(status);
    for (int32_t g = 1; g <= m.groupCount(); ++g) {
        UErrorCode s = U_ZERO_ERROR;
        int32_t a = m.start(g, s), b = m.end(g, s);
        match.groups.emplace_back(U_SUCCESS(s) ? a : -1, U_SUCCESS(s) ? b : -1);
    }
    return match;
}
}  // namespace

std::optional<IcuRegex::Match> IcuRegex::firstMatch(const icu::UnicodeString& in) const {
    auto m = matcher(in);
    if (!m) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
    return current(*m);
}

std::vector<IcuRegex::Match> IcuRegex::allMatches(const icu::UnicodeString& in) const {
    std::vector<Match> out;
    auto m = matcher(in);
    if (!m) return out;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) out.push_back(current(*m));
    return out;
}

icu::UnicodeString IcuRegex::replaceAll(const icu::UnicodeString& in, const icu::UnicodeString& replacement) const {
    auto m = matcher(in);
    if (!m) return in;
    UErrorCode status = U_ZERO_ERROR;
    auto out = m->replaceAll(replacement, status);
    return U_SUCCESS(status) ? out : in;
}

}  // namespace zintaro
