#pragma once
// The one rule by which product names are compared and stored everywhere.

#include <string>
#include <string_view>

namespace zintaro {

struct ProductNameSanitizer {
    // The name's characters (grapheme clusters) in order, leaving out every whitespace
    // character: spaces, tabs, line breaks, the ideographic space and the other separators.
    static std::string singleLine(std::string_view name);
};

}  // namespace zintaro
