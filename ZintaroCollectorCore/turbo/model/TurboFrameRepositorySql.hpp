#pragma once
// SQL fragments the turbo store's triggers and open-time checks share, so a rule is written
// once for both. `r` is a row prefix ("NEW." in a trigger, "" or an alias in a check).

#include <string>
#include <vector>

namespace zintaro::turbosql {

inline std::string anyOf(const std::vector<std::string>& terms) {
    std::string out = "(";
    for (size_t i = 0; i < terms.size(); ++i) out += (i ? " OR " : "") + std::string("(") + terms[i] + ")";
    return out + ")";
}

inline std::string notText(const std::string& c) { return "typeof(" + c + ") <> 'text'"; }
inline std::string notInt(const std::string& c) { return "typeof(" + c + ") <> 'integer'"; }
inline std::string notNumber(const std::string& c) { return "typeof(" + c + ") NOT IN ('integer', 'real')"; }
inline std::string isTime(const std::string& c) {
    return "(typeof(" + c + ") IN ('integer', 'real') AND " + c +
           " BETWEEN -1000000000000000 AND 1000000000000000)";
}
inline std::string notTime(const std::string& c) { return "NOT " + isTime(c); }

// Content rectangle columns: types and bounds.
inline std::string frameContentBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return anyOf({notNumber(c("content_x")), notNumber(c("content_y")), notNumber(c("content_width")),
                  notNumber(c("content_height")), notNumber(c("scale_factor")), c("content_x") + " < 0",
                  c("content_x") + " > 1000000000", c("content_y") + " < 0", c("content_y") + " > 1000000000",
                  c("content_width") + " <= 0", c("content_width") + " > 1000000000", c("content_height") + " <= 0",
                  c("content_height") + " > 1000000000", c("scale_factor") + " <= 0",
                  c("scale_factor") + " > 1000000"});
}

// The product-list rectangle: types, bounds and inside the frame.
inline std::string frameSourceListBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return anyOf({notInt(c("source_list_x")), notInt(c("source_list_y")), notInt(c("source_list_width")),
                  notInt(c("source_list_height")), c("source_list_x") + " < 0", c("source_list_y") + " < 0",
                  c("source_list_width") + " <= 0", c("source_list_height") + " <= 0",
                  c("source_list_x") + " > 1000000000", c("source_list_y") + " > 1000000000",
                  c("source_list_width") + " > 1000000000", c("source_list_height") + " > 1000000000",
                  c("source_list_x") + " > " + c("width") + " - " + c("source_list_width"),
                  c("source_list_y") + " > " + c("height") + " - " + c("source_list_height")});
}

// The scaled content rectangle must contain the list rectangle.
inline std::string frameContentContainsListBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    std::string scale = c("scale_factor");
    return anyOf({c("content_x") + " * " + scale + " > " + c("source_list_x"),
                  c("content_y") + " * " + scale + " > " + c("source_list_y"),
                  "(" + c("content_x") + " + " + c("content_width") + ") * " + scale + " < " + c("source_list_x") +
                      " + " + c("source_list_width"),
                  "(" + c("content_y") + " + " + c("content_height") + ") * " + scale + " < " + c("source_list_y") +
                      " + " + c("source_list_height")});
}

}  // namespace zintaro::turbosql
