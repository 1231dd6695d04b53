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

inline std::string placementRowBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return anyOf({
        notText(c("frame_id")), notText(c("batch_id")), notNumber(c("origin_y")), c("origin_y") + " < 0",
        c("origin_y") + " > 4194304", notNumber(c("height")), c("height") + " <= 0", c("height") + " > 1000000000",
        "((" + c("registration_offset") + " IS NULL) <> (" + c("registration_error_pixels") + " IS NULL))",
        "(" + c("registration_offset") + " IS NOT NULL AND (" + notNumber(c("registration_offset")) + " OR " +
            c("registration_offset") + " < 0 OR " + c("registration_offset") + " > 1000000000))",
        "(" + c("registration_error_pixels") + " IS NOT NULL AND (" + notNumber(c("registration_error_pixels")) +
            " OR " + c("registration_error_pixels") + " < 0 OR " + c("registration_error_pixels") + " > 2))",
    });
}

// Card row: types, states and the shape each state requires.
inline std::string cardRowBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return anyOf({
        notText(c("state")), c("state") + " NOT IN ('discovered', 'processing', 'needsHuman', 'committed')",
        notInt(c("attempt_count")), c("attempt_count") + " < 0",
        "(" + c("last_error") + " IS NOT NULL AND " + notText(c("last_error")) + ")",
        "NOT (CASE " + c("state") + " WHEN 'discovered' THEN " + c("committed_segment") + " IS NULL AND " +
            c("committed_at") + " IS NULL AND " + c("lease_id") + " IS NULL AND " + c("leased_at") +
            " IS NULL WHEN 'processing' THEN " + c("committed_segment") + " IS NULL AND " + c("committed_at") +
            " IS NULL AND typeof(" + c("lease_id") + ") = 'text' AND typeof(" + c("leased_at") +
            ") IN ('integer', 'real') WHEN 'needsHuman' THEN " + c("committed_segment") + " IS NULL AND " +
            c("committed_at") + " IS NULL AND " + c("lease_id") + " IS NULL AND " + c("leased_at") + " IS NULL AND " +
            c("attempt_count") + " >= 3 AND typeof(" + c("last_error") + ") = 'text' AND trim(" + c("last_error") +
            ") <> '' WHEN 'committed' THEN typeof(" + c("committed_segment") + ") = 'integer' AND " +
            c("committed_segment") + " >= 0 AND " + isTime(c("committed_at")) + " AND " + c("lease_id") +
            " IS NULL AND " + c("leased_at") + " IS NULL ELSE 0 END)",
    });
}

inline std::string frameBatchReady(const std::string& batchID) {
    return "(EXISTS (SELECT 1 FROM turbo_category_evidence AS re WHERE re.batch_id = " + batchID +
           " AND re.kind = 'end') AND EXISTS (SELECT 1 FROM turbo_coverage AS rc WHERE rc.batch_id = " + batchID +
           ") AND NOT EXISTS (SELECT 1 FROM turbo_coverage AS ic WHERE ic.batch_id = " + batchID +
           " AND ic.is_complete = 0) AND NOT EXISTS (SELECT 1 FROM turbo_frames AS pfr WHERE pfr.run_id = "
           "(SELECT run_id FROM turbo_category_batches WHERE id = " + batchID + ") AND pfr.batch_id = " + batchID +
           " AND pfr.state IN ('pending', 'processing')))";
}

}  // namespace zintaro::turbosql
