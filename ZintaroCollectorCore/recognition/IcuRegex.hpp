#pragma once
// A compiled ICU regular expression for the card and page readers. Compiled once (usually as a
// function-local static) and shared between threads; every use gets its own matcher. Works on
// UTF-16 strings so that match offsets index the same string the caller walks.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintaro {

class IcuRegex {
public:
    struct Match {
        int32_t start = 0, end = 0;  // the whole match, UTF-16 offsets
        // Capture groups 1, 2, ... at index 0, 1, ...; an unmatched group is {-1, -1}.
        std::vector<std::pair<int32_t, int32_t>> groups;

        // Capture group `number` (1-based); empty when it matched nothing.
        icu::UnicodeString group(const icu::UnicodeString& in, size_t number) const;
        bool groupMatched(size_t number) const {
            return number >= 1 && number <= groups.size() && groups[number - 1].first >= 0;
        }
    };

    // `flags` are ICU's URegexpFlag bits (0: none). A pattern that does not compile leaves the
    // expression invalid: it then matches nothing and replaces nothing.
    explicit IcuRegex(std::string_view pattern, uint32_t flags = 0);

    bool isValid() const { return pattern_ != nullptr; }
    bool matches(const icu::UnicodeString& in) const;
    // Number of non-overlapping matches over the whole string.
    int count(const icu::UnicodeString& in) const;
    std::optional<Match> firstMatch(const icu::UnicodeString& in) const;
    std::vector<Match> allMatches(const icu::UnicodeString& in) const;
    // `replacement` uses ICU's syntax ($1 for a group).
    icu::UnicodeString replaceAll(const icu::UnicodeString& in, const icu::UnicodeString& replacement) const;
    icu::UnicodeString removeAll(const icu::UnicodeString& in) const { return replaceAll(in, icu::UnicodeString()); }

    static icu::UnicodeString fromUtf8(std::string_view s) {
        return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    }
    static std::string toUtf8(const icu::UnicodeString& s) {
        std::string out;
        s.toUTF8String(out);
        return out;
    }

private:
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& in) const;
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace zintaro
