#pragma once
// Helpers and column lists the turbo frame repository's source files share.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"
#include "turbo/model/TurboUuidJson.hpp"

namespace zintaro {

using E = TurboRepositoryError;

namespace turborepo {

constexpr double kLogicalBound = 4194304.0;
constexpr double kTimeBound = 1e15;
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

// The shortest text that reads back to the same number, for refusal details.
inline std::string figure(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

inline std::string figures(const Rect& r) {
    return "[" + figure(r.x) + "," + figure(r.y) + "," + figure(r.width) + "," + figure(r.height) + "]";
}

inline std::string figures(const TurboPixelRect& r) {
    return "[" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height) + "]";
}

inline std::string standardPicture(const TurboPixelRect& list, const TurboPixelRect& card) {
    const auto geometry = TurboStandardCardGeometry::derive(list, card, std::nullopt);
    return geometry ? figures(geometry->imageRect) : "none";
}

inline double currentTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline int columnType(const SQLiteStatement& s, int column) { return sqlite3_column_type(s.statement(), column); }
inline bool isText(const SQLiteStatement& s, int c) { return columnType(s, c) == SQLITE_TEXT; }
inline bool isInteger(const SQLiteStatement& s, int c) { return columnType(s, c) == SQLITE_INTEGER; }
inline bool isNumber(const SQLiteStatement& s, int c) {
    int t = columnType(s, c);
    return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}
inline bool isNull(const SQLiteStatement& s, int c) { return columnType(s, c) == SQLITE_NULL; }

inline std::string text(const Uuid& id) { return id.uppercaseString(); }

inline Uuid parseUuid(const std::string& value, const char* column) {
    auto id = Uuid::parse(value);
    if (!id) throw E::invalidUUID(column, value);
    return *id;
}

inline bool finiteTime(double t) { return std::isfinite(t) && std::fabs(t) <= kTimeBound; }

inline int64_t saturatingAdd(int64_t a, int64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

inline void bindOptional(SQLiteStatement& s, const std::optional<double>& value, int index) {
    value ? s.bindDouble(*value, index) : s.bindNull(index);
}
inline void bindOptional(SQLiteStatement& s, const std::optional<int64_t>& value, int index) {
    value ? s.bindInt64(*value, index) : s.bindNull(index);
}

template <class F>
auto encodeAs(const char* label, F&& make) {
    try {
        return dumpCompact(make());
    } catch (const E&) {
        throw;
    } catch (...) {
        throw E::invalidEvidence(label);
    }
}

template <class T, class F>
T decodeAs(const std::string& textValue, const char* label, F&& read) {
    try {
        return read(parseJson(textValue));
    } catch (...) {
        throw E::invalidEvidence(label);
    }
}

inline Json hashArray(const std::vector<uint64_t>& values) {
    Json out = Json::array();
    for (auto v : values) out.push_back(v);
    return out;
}
inline std::vector<uint64_t> readHashArray(const Json& json) {
    if (!json.is_array()) throw JsonError("not an array");
    std::vector<uint64_t> out;
    for (const auto& item : json) {
        if (!item.is_number_integer() || (item.is_number_integer() && !item.is_number_unsigned() && item.get<int64_t>() < 0))
            throw JsonError("not an unsigned integer");
        out.push_back(item.get<uint64_t>());
    }
    return out;
}

inline std::optional<uint64_t> canonicalDecimal(const std::string& value) {
    uint64_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (std::to_string(parsed) != value) return std::nullopt;
    return parsed;
}

inline std::string trimmed(const std::string& value, const char* whitespace) {
    auto first = value.find_first_not_of(whitespace);
    if (first == std::string::npos) return {};
    auto last = value.find_last_not_of(whitespace);
    return value.substr(first, last - first + 1);
}

// The first `count` characters (code points) of UTF-8 text.
inline std::string prefixCharacters(const std::string& value, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) {
            if (characters == count) return value.substr(0, i);
            ++characters;
        }
    }
    return value;
}

inline const char* kFrameColumns =
    "id, run_id, batch_id, sequence, captured_at, width, height, bytes_per_row, content_x, content_y, content_width, "
    "content_height, scale_factor, source_list_x, source_list_y, source_list_width, source_list_height, visual_hash, "
    "sharpness_ratio, is_loading_candidate, relative_path, state";
inline const char* kPlacementColumns =
    "p.frame_id, p.batch_id, p.origin_y, p.height, p.registration_offset, p.registration_error_pixels, "
    "f.source_list_height";
// A placement row `p` of a frame stored for a rescan proof: such placements stand outside the
// batch's chain (a proof may lie anywhere on the axis, above the last screen too).
inline const char* kIsRescanFrame = "EXISTS (SELECT 1 FROM turbo_rescan_frames AS r WHERE r.frame_id = p.frame_id)";
inline const char* kRescanColumns =
    "id, run_id, batch_id, start_y, end_y, reason, expected_anchor_hashes_json, structural_hash_text, "
    "observed_frame_ids_json, minimum_complete_frames, state, created_at";
inline const char* kCategoryColumns =
    "id, kind, batch_id, navigation_epoch, frame_id, captured_at, crop_x, crop_y, crop_width, crop_height, "
    "primary_category, secondary_category, selected_identity, logical_y";
inline const char* kCardColumns =
    "id, run_id, batch_id, logical_y, evidence_json, evidence_contract_version, state, committed_segment, "
    "committed_at, attempt_count, lease_id, leased_at, last_error";

inline std::string prefixed(const char* columns, const char* alias) {
    std::string out, piece;
    std::string all = columns;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        piece = trimmed(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start), " ");
        out += (out.empty() ? "" : ", ") + std::string(alias) + "." + piece;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// One link of a placement chain: `next` placed after `previous`.
inline bool validChainLink(const TurboFramePlacement& previous, const TurboFramePlacement& next) {
    if (next.batchID != previous.batchID) return false;
    if (!next.registrationOffset || !next.registrationErrorPixels) return false;
    double offset = *next.registrationOffset, error = *next.registrationErrorPixels;
    if (!std::isfinite(offset) || !std::isfinite(error) || offset < 0 || error < 0 || error > 2) return false;
    double expected = previous.originY + offset;
    if (!std::isfinite(expected)) return false;
    if (!(previous.originY <= next.originY)) return false;
    if (!(std::fabs(next.originY - expected) <= 0.000000001)) return false;
    if (offset == 0 && next.originY != previous.originY) return false;
    if (offset > 0 && !(next.originY > previous.originY)) return false;
    return true;
}

inline bool validChainStart(const TurboFramePlacement& first) {
    return first.originY == 0 && !first.registrationOffset && !first.registrationErrorPixels;
}

}  // namespace turborepo

// Category proofs read once while the open-time check walks every stored card.
struct TurboFrameRepository::Proofs {
    std::unordered_map<Uuid, TurboCategoryProof> byBatch;
};

}  // namespace zintaro
