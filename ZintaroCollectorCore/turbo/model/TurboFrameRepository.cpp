#include "turbo/model/TurboFrameRepository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

namespace zintaro {

namespace fs = std::filesystem;
using E = TurboRepositoryError;

namespace {

constexpr double kLogicalBound = 4194304.0;
constexpr double kTimeBound = 1e15;
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

// The shortest text that reads back to the same number, for refusal details.
std::string figure(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

std::string figures(const Rect& r) {
    return "[" + figure(r.x) + "," + figure(r.y) + "," + figure(r.width) + "," + figure(r.height) + "]";
}

std::string figures(const TurboPixelRect& r) {
    return "[" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height) + "]";
}

std::string standardPicture(const TurboPixelRect& list, const TurboPixelRect& card) {
    const auto geometry = TurboStandardCardGeometry::derive(list, card, std::nullopt);
    return geometry ? figures(geometry->imageRect) : "none";
}

double currentTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int columnType(const SQLiteStatement& s, int column) { return sqlite3_column_type(s.statement(), column); }
bool isText(const SQLiteStatement& s, int c) { return columnType(s, c) == SQLITE_TEXT; }
bool isInteger(const SQLiteStatement& s, int c) { return columnType(s, c) == SQLITE_INTEGER; }
bool isNumber(const SQLiteStatement& s, int c) {
    int t = columnType(s, c);
    return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}
bool isNull(const SQLiteStatement& s, int c) { return columnType(s, c) == SQLITE_NULL; }

std::string text(const Uuid& id) { return id.uppercaseString(); }

Uuid parseUuid(const std::string& value, const char* column) {
    auto id = Uuid::parse(value);
    if (!id) throw E::invalidUUID(column, value);
    return *id;
}

bool finiteTime(double t) { return std::isfinite(t) && std::fabs(t) <= kTimeBound; }

int64_t saturatingAdd(int64_t a, int64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

void bindOptional(SQLiteStatement& s, const std::optional<double>& value, int index) {
    value ? s.bindDouble(*value, index) : s.bindNull(index);
}
void bindOptional(SQLiteStatement& s, const std::optional<int64_t>& value, int index) {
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

Json uuidArray(const std::vector<Uuid>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id.uppercaseString());
    return out;
}
Json hashArray(const std::vector<uint64_t>& values) {
    Json out = Json::array();
    for (auto v : values) out.push_back(v);
    return out;
}
std::vector<Uuid> readUuidArray(const Json& json) {
    if (!json.is_array()) throw JsonError("not an array");
    std::vector<Uuid> out;
    for (const auto& item : json) {
        if (!item.is_string()) throw JsonError("not a string");
        auto id = Uuid::parse(item.get<std::string>());
        if (!id) throw JsonError("not a UUID");
        out.push_back(*id);
    }
    return out;
}
std::vector<uint64_t> readHashArray(const Json& json) {
    if (!json.is_array()) throw JsonError("not an array");
    std::vector<uint64_t> out;
    for (const auto& item : json) {
        if (!item.is_number_integer() || (item.is_number_integer() && !item.is_number_unsigned() && item.get<int64_t>() < 0))
            throw JsonError("not an unsigned integer");
        out.push_back(item.get<uint64_t>());
    }
    return out;
}

std::optional<uint64_t> canonicalDecimal(const std::string& value) {
    uint64_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (std::to_string(parsed) != value) return std::nullopt;
    return parsed;
}

std::string trimmed(const std::string& value, const char* whitespace) {
    auto first = value.find_first_not_of(whitespace);
    if (first == std::string::npos) return {};
    auto last = value.find_last_not_of(whitespace);
    return value.substr(first, last - first + 1);
}

// The first `count` characters (code points) of UTF-8 text.
std::string prefixCharacters(const std::string& value, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) {
            if (characters == count) return value.substr(0, i);
            ++characters;
        }
    }
    return value;
}

const char* kFrameColumns =
    "id, run_id, batch_id, sequence, captured_at, width, height, bytes_per_row, content_x, content_y, content_width, "
    "content_height, scale_factor, source_list_x, source_list_y, source_list_width, source_list_height, visual_hash, "
    "sharpness_ratio, is_loading_candidate, relative_path, state";
const char* kPlacementColumns =
    "p.frame_id, p.batch_id, p.origin_y, p.height, p.registration_offset, p.registration_error_pixels, "
    "f.source_list_height";
// A placement row `p` of a frame stored for a rescan proof: such placements stand outside the
// batch's chain (a proof may lie anywhere on the axis, above the last screen too).
const char* kIsRescanFrame = "EXISTS (SELECT 1 FROM turbo_rescan_frames AS r WHERE r.frame_id = p.frame_id)";
const char* kRescanColumns =
    "id, run_id, batch_id, start_y, end_y, reason, expected_anchor_hashes_json, structural_hash_text, "
    "observed_frame_ids_json, minimum_complete_frames, state, created_at";
const char* kCategoryColumns =
    "id, kind, batch_id, navigation_epoch, frame_id, captured_at, crop_x, crop_y, crop_width, crop_height, "
    "primary_category, secondary_category, selected_identity, logical_y";
const char* kCardColumns =
    "id, run_id, batch_id, logical_y, evidence_json, evidence_contract_version, state, committed_segment, "
    "committed_at, attempt_count, lease_id, leased_at, last_error";

std::string prefixed(const char* columns, const char* alias) {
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
bool validChainLink(const TurboFramePlacement& previous, const TurboFramePlacement& next) {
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

bool validChainStart(const TurboFramePlacement& first) {
    return first.originY == 0 && !first.registrationOffset && !first.registrationErrorPixels;
}

}  // namespace

// Category proofs read once while the open-time check walks every stored card.
struct TurboFrameRepository::Proofs {
    std::unordered_map<Uuid, TurboCategoryProof> byBatch;
};

// ---------------------------------------------------------------------------------------
// Opening, transactions.

TurboFrameRepository::TurboFrameRepository(const fs::path& databaseURL,
                                           std::shared_ptr<TurboDiskUsageProviding> diskUsageProvider)
    : database_(std::make_unique<SQLiteDatabase>(databaseURL.string())),
      dataRootURL_(fs::weakly_canonical(fs::absolute(databaseURL).parent_path().lexically_normal())),
      diskUsageProvider_(std::move(diskUsageProvider)) {}

TurboFrameRepository::~TurboFrameRepository() = default;

SQLiteDatabase& TurboFrameRepository::db() {
    if (!database_) throw SQLiteDatabaseError(SQLiteDatabaseError::Case::closed);
    return *database_;
}

// ---------------------------------------------------------------------------------------
// Shared routines.

bool TurboFrameRepository::recordExists(const std::string& table, const Uuid& id) {
    auto s = db().prepare("SELECT 1 FROM " + table + " WHERE id = ?");
    s->bind(text(id), 1);
    return s->step();
}

bool TurboFrameRepository::contains(const TurboPixelRect& outer, const TurboPixelRect& inner) {
    int64_t outerRight = 0, outerBottom = 0, innerRight = 0, innerBottom = 0;
    if (outer.x < 0 || outer.y < 0 || outer.width <= 0 || outer.height <= 0) return false;
    if (inner.width <= 0 || inner.height <= 0 || inner.x < outer.x || inner.y < outer.y) return false;
    if (__builtin_add_overflow(outer.x, outer.width, &outerRight) ||
        __builtin_add_overflow(outer.y, outer.height, &outerBottom) ||
        __builtin_add_overflow(inner.x, inner.width, &innerRight) ||
        __builtin_add_overflow(inner.y, inner.height, &innerBottom))
        return false;
    return outerRight >= innerRight && outerBottom >= innerBottom;
}

std::vector<Uuid> TurboFrameRepository::sortedUnique(const std::vector<Uuid>& ids) {
    std::map<std::string, Uuid> byText;
    for (const auto& id : ids) byText.emplace(text(id), id);
    std::vector<Uuid> out;
    for (const auto& [key, id] : byText) out.push_back(id);
    return out;
}

void TurboFrameRepository::validateFrameGeometry(const TurboFrameRecord& f) {
    const Rect& c = f.contentRect;
    auto geometry = [] { return E::invalidEvidence("TurboFrameRecord.geometry"); };
    for (double v : {f.capturedAt, c.x, c.y, c.width, c.height, f.scaleFactor, f.sharpnessRatio})
        if (!std::isfinite(v)) throw geometry();
    if (std::fabs(f.capturedAt) > kTimeBound) throw geometry();
    for (double v : {c.minX(), c.maxX(), c.minY(), c.maxY()})
        if (!std::isfinite(v * f.scaleFactor)) throw geometry();
    if (c.minX() < 0 || c.minY() < 0 || c.width <= 0 || c.height <= 0) throw geometry();
    if (f.scaleFactor <= 0 || f.scaleFactor > 1000000) throw geometry();
    if (f.sharpnessRatio < 0 || f.sharpnessRatio > 1000000000000.0) throw geometry();

    auto list = [] { return E::invalidEvidence("TurboFrameRecord.sourceListRect"); };
    const TurboPixelRect& l = f.sourceListRect;
    int64_t rowBytes = 0, right = 0, bottom = 0;
    if (f.width < 1 || __builtin_mul_overflow(f.width, int64_t{4}, &rowBytes)) throw list();
    if (f.height < 1 || f.bytesPerRow < rowBytes) throw list();
    if (l.x < 0 || l.y < 0 || l.width < 1 || l.height < 1) throw list();
    if (__builtin_add_overflow(l.x, l.width, &right) || __builtin_add_overflow(l.y, l.height, &bottom)) throw list();
    if (right > f.width || bottom > f.height) throw list();

    double s = f.scaleFactor;
    if (s * c.minX() > static_cast<double>(l.x) || s * c.minY() > static_cast<double>(l.y) ||
        s * c.maxX() < static_cast<double>(right) || s * c.maxY() < static_cast<double>(bottom))
        throw geometry();
}

bool TurboFrameRepository::validPlacementStorageGeometry(const TurboFramePlacement& p) {
    if (!std::isfinite(p.originY) || p.originY < 0 || p.originY > kLogicalBound) return false;
    if (!std::isfinite(p.height) || p.height < 0 || p.height > 1000000000) return false;
    if (!p.registrationOffset && !p.registrationErrorPixels) return true;
    if (!p.registrationOffset || !p.registrationErrorPixels) return false;
    double o = *p.registrationOffset, e = *p.registrationErrorPixels;
    return std::isfinite(o) && o >= 0 && o <= 1000000000 && std::isfinite(e) && e >= 0 && e <= 2;
}

void TurboFrameRepository::validatePlacementChain(const std::vector<TurboFramePlacement>& placements) {
    if (placements.empty()) return;
    if (!validChainStart(placements.front())) throw E::invalidEvidence("TurboFramePlacement.chain");
    for (size_t i = 1; i < placements.size(); ++i)
        if (!validChainLink(placements[i - 1], placements[i])) throw E::invalidEvidence("TurboFramePlacement.chain");
}

// ---------------------------------------------------------------------------------------
// Loaders and decoders.

std::vector<std::string> TurboFrameRepository::frameRelativePaths(const Uuid& runID) {
    auto s = db().prepare("SELECT DISTINCT relative_path FROM turbo_frames WHERE run_id = ? ORDER BY relative_path");
    s->bind(text(runID), 1);
    std::vector<std::string> out;
    while (s->step()) {
        if (!isText(*s, 0)) throw E::invalidEvidence("TurboFrameRecord.storageTypes");
        out.push_back(s->columnText(0));
    }
    return out;
}

std::optional<TurboCategoryBatch> TurboFrameRepository::loadLatestBatch(const Uuid& runID) {
    auto s = db().prepare(
        "SELECT id, run_id, primary_category, secondary_category, navigation_epoch, started_at, state "
        "FROM turbo_category_batches WHERE run_id = ? ORDER BY started_at DESC, id DESC LIMIT 1");
    s->bind(text(runID), 1);
    if (!s->step()) return std::nullopt;
    if (!isText(*s, 0) || !isText(*s, 1) || !isText(*s, 2) || !isText(*s, 3) || !isText(*s, 6) ||
        !isInteger(*s, 4) || !isNumber(*s, 5))
        throw E::invalidEvidence("TurboCategoryBatch.storageTypes");
    double startedAt = s->columnDouble(5);
    if (!finiteTime(startedAt)) throw E::invalidEvidence("TurboCategoryBatch.startedAt");
    auto state = fromRawValue<TurboBatchState>(s->columnText(6));
    if (!state) throw E::invalidRawValue("TurboBatchState", s->columnText(6));
    TurboCategoryBatch batch;
    batch.id = parseUuid(s->columnText(0), "turbo_category_batches.id");
    batch.runID = parseUuid(s->columnText(1), "turbo_category_batches.run_id");
    batch.category = CategoryPath(s->columnText(2), s->columnText(3));
    batch.navigationEpoch = s->columnUInt64(4);
    batch.startedAt = startedAt;
    batch.state = *state;
    return batch;
}

std::pair<std::optional<int64_t>, std::optional<int64_t>> TurboFrameRepository::loadWatermark(const Uuid& runID,
                                                                                            const Uuid& batchID) {
    auto s = db().prepare(
        "SELECT last_processed_sequence, last_committed_segment FROM turbo_watermarks WHERE run_id = ? AND "
        "batch_id = ?");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    if (!s->step()) return {};
    return {s->columnOptionalInt64(0), s->columnOptionalInt64(1)};
}

TurboFramePlacement TurboFrameRepository::decodePlacement(SQLiteStatement& s) {
    if (!isText(s, 0) || !isText(s, 1) || !isNumber(s, 2) || !isNumber(s, 3) || !(isNumber(s, 4) || isNull(s, 4)) ||
        !(isNumber(s, 5) || isNull(s, 5)) || !isInteger(s, 6))
        throw E::invalidEvidence("TurboFramePlacement.storageTypes");
    TurboFramePlacement p;
    p.frameID = parseUuid(s.columnText(0), "turbo_frame_placements.frame_id");
    p.batchID = parseUuid(s.columnText(1), "turbo_frame_placements.batch_id");
    p.originY = s.columnDouble(2);
    p.height = s.columnDouble(3);
    if (!isNull(s, 4)) p.registrationOffset = s.columnDouble(4);
    if (!isNull(s, 5)) p.registrationErrorPixels = s.columnDouble(5);
    double whole = std::trunc(p.height);
    if (!std::isfinite(p.height) || whole != p.height || p.height < -9.2e18 || p.height > 9.2e18 ||
        static_cast<int64_t>(p.height) != s.columnInt64(6))
        throw E::evidenceMismatch("TurboFramePlacement", "height");
    if (!validPlacementStorageGeometry(p)) throw E::invalidEvidence("TurboFramePlacement");
    return p;
}

std::vector<TurboFramePlacement> TurboFrameRepository::loadPlacements(const Uuid& batchID, bool rescanFrames) {
    auto s = db().prepare(std::string("SELECT ") + kPlacementColumns +
                          " FROM turbo_frame_placements AS p JOIN turbo_frames AS f ON f.id = p.frame_id "
                          "WHERE p.batch_id = ? AND " + (rescanFrames ? "" : "NOT ") + kIsRescanFrame +
                          " ORDER BY f.sequence, f.id");
    s->bind(text(batchID), 1);
    std::vector<TurboFramePlacement> out;
    while (s->step()) out.push_back(decodePlacement(*s));
    if (!rescanFrames) validatePlacementChain(out);
    return out;
}

bool TurboFrameRepository::isRescanFrame(const Uuid& frameID) {
    auto s = db().prepare("SELECT 1 FROM turbo_rescan_frames WHERE frame_id = ?");
    s->bind(text(frameID), 1);
    return s->step();
}

std::optional<TurboFramePlacement> TurboFrameRepository::loadPlacement(const Uuid& frameID) {
    auto s = db().prepare(std::string("SELECT ") + kPlacementColumns +
                          " FROM turbo_frame_placements AS p JOIN turbo_frames AS f ON f.id = p.frame_id "
                          "WHERE p.frame_id = ?");
    s->bind(text(frameID), 1);
    if (!s->step()) return std::nullopt;
    return decodePlacement(*s);
}

std::vector<TurboCoverageEvidence> TurboFrameRepository::loadCoverage(const Uuid& batchID) {
    auto s = db().prepare(
        "SELECT start_y, end_y, evidence_json, is_complete FROM turbo_coverage WHERE batch_id = ? ORDER BY start_y, "
        "end_y");
    s->bind(text(batchID), 1);
    std::vector<TurboCoverageEvidence> out;
    while (s->step()) {
        auto evidence = decodeAs<TurboCoverageEvidence>(s->columnText(2), "TurboCoverageEvidence",
                                                        [](const Json& j) { return TurboCoverageEvidence::fromJson(j); });
        if (!(evidence.interval.startY == s->columnDouble(0)) || !(evidence.interval.endY == s->columnDouble(1)))
            throw E::invalidEvidence("TurboCoverageEvidence");
        int64_t flag = s->columnInt64(3);
        if (flag != 0 && flag != 1) throw E::invalidStoredBoolean("turbo_coverage.is_complete", flag);
        if ((flag == 1) != evidence.isComplete()) throw E::evidenceMismatch("TurboCoverageEvidence", "isComplete");
        out.push_back(std::move(evidence));
    }
    return out;
}

TurboRescanTask TurboFrameRepository::decodeRescanTask(SQLiteStatement& s) {
    for (int c : {0, 1, 2, 5, 6, 8, 10})
        if (!isText(s, c)) throw E::invalidRecord("TurboRescanTask.storageTypes");
    for (int c : {3, 4, 11})
        if (!isNumber(s, c)) throw E::invalidRecord("TurboRescanTask.storageTypes");
    if (!isInteger(s, 9) || !(isText(s, 7) || isNull(s, 7))) throw E::invalidRecord("TurboRescanTask.storageTypes");
    auto reason = fromRawValue<TurboRescanReason>(s.columnText(5));
    if (!reason) throw E::invalidRawValue("TurboRescanReason", s.columnText(5));
    std::optional<uint64_t> structuralHash;
    if (!isNull(s, 7)) {
        structuralHash = canonicalDecimal(s.columnText(7));
        if (!structuralHash) throw E::invalidRecord("TurboRescanTask.structuralHash");
    }
    int64_t minimum = s.columnInt64(9);
    if (*reason == TurboRescanReason::incompleteCardEvidence &&
        (!structuralHash || minimum != TurboRescanTask::incompleteCardFrames))
        throw E::invalidRecord("TurboIncompleteCardRescan");
    TurboRescanTask task;
    task.id = parseUuid(s.columnText(0), "turbo_rescan_tasks.id");
    task.runID = parseUuid(s.columnText(1), "turbo_rescan_tasks.run_id");
    task.batchID = parseUuid(s.columnText(2), "turbo_rescan_tasks.batch_id");
    task.expectedAnchorHashes =
        decodeAs<std::vector<uint64_t>>(s.columnText(6), "TurboRescanTask.expectedAnchorHashes", readHashArray);
    task.observedFrameIDs =
        decodeAs<std::vector<Uuid>>(s.columnText(8), "TurboRescanTask.observedFrameIDs", readUuidArray);
    task.interval = {s.columnDouble(3), s.columnDouble(4)};
    task.reason = *reason;
    task.structuralHash = structuralHash;
    task.minimumCompleteFrames = minimum;
    task.createdAt = s.columnDouble(11);
    return task;
}

std::vector<TurboRescanTask> TurboFrameRepository::loadPendingRescans(const Uuid& runID, const Uuid& batchID) {
    auto s = db().prepare(std::string("SELECT ") + kRescanColumns +
                          " FROM turbo_rescan_tasks WHERE run_id = ? AND batch_id = ? ORDER BY created_at, id");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    std::vector<TurboRescanTask> out;
    while (s->step()) {
        std::string state = s->columnText(10);
        if (state != "pending" && state != "completed") throw E::invalidRawValue("TurboRescanState", state);
        if (state == "pending") out.push_back(decodeRescanTask(*s));
    }
    return out;
}

std::vector<TurboCardRescanFrame> TurboFrameRepository::loadCardRescanFrames(const Uuid& runID, const Uuid& batchID) {
    auto s = db().prepare(
        "SELECT r.frame_id, r.plan_id, r.start_y, r.end_y FROM turbo_rescan_frames AS r JOIN turbo_frames AS f "
        "ON f.id = r.frame_id WHERE r.run_id = ? AND r.batch_id = ? AND EXISTS (SELECT 1 FROM turbo_rescan_tasks AS t "
        "WHERE t.id = r.plan_id AND t.batch_id = r.batch_id AND t.reason = 'incompleteCardEvidence') "
        "ORDER BY f.sequence, f.id");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    std::vector<TurboCardRescanFrame> out;
    while (s->step())
        out.push_back({parseUuid(s->columnText(0), "turbo_rescan_frames.frame_id"),
                       parseUuid(s->columnText(1), "turbo_rescan_frames.plan_id"),
                       {s->columnDouble(2), s->columnDouble(3)}});
    return out;
}

TurboFrameRecord TurboFrameRepository::decodeFrame(SQLiteStatement& s, int o) {
    for (int c : {0, 1, 2, 20, 21})
        if (!isText(s, o + c)) throw E::invalidEvidence("TurboFrameRecord.storageTypes");
    for (int c : {3, 5, 6, 7, 13, 14, 15, 16, 17, 19})
        if (!isInteger(s, o + c)) throw E::invalidEvidence("TurboFrameRecord.storageTypes");
    for (int c : {4, 8, 9, 10, 11, 12, 18})
        if (!isNumber(s, o + c)) throw E::invalidEvidence("TurboFrameRecord.storageTypes");
    auto state = fromRawValue<TurboFrameState>(s.columnText(o + 21));
    if (!state) throw E::invalidRawValue("TurboFrameState", s.columnText(o + 21));
    int64_t loading = s.columnInt64(o + 19);
    if (loading != 0 && loading != 1) throw E::invalidStoredBoolean("turbo_frames.is_loading_candidate", loading);
    TurboFrameRecord f;
    f.id = parseUuid(s.columnText(o + 0), "turbo_frames.id");
    f.runID = parseUuid(s.columnText(o + 1), "turbo_frames.run_id");
    f.batchID = parseUuid(s.columnText(o + 2), "turbo_frames.batch_id");
    f.sequence = s.columnInt64(o + 3);
    f.capturedAt = s.columnDouble(o + 4);
    f.width = s.columnInt64(o + 5);
    f.height = s.columnInt64(o + 6);
    f.bytesPerRow = s.columnInt64(o + 7);
    f.contentRect = {s.columnDouble(o + 8), s.columnDouble(o + 9), s.columnDouble(o + 10), s.columnDouble(o + 11)};
    f.scaleFactor = s.columnDouble(o + 12);
    f.sourceListRect = {s.columnInt64(o + 13), s.columnInt64(o + 14), s.columnInt64(o + 15), s.columnInt64(o + 16)};
    f.visualHash = s.columnUInt64(o + 17);
    f.sharpnessRatio = s.columnDouble(o + 18);
    f.isLoadingCandidate = loading == 1;
    f.relativePath = s.columnText(o + 20);
    f.state = *state;
    validateFrameGeometry(f);
    return f;
}

TurboFrameRecord TurboFrameRepository::loadFrameRecord(const Uuid& id) {
    auto s = db().prepare(std::string("SELECT ") + kFrameColumns + " FROM turbo_frames WHERE id = ?");
    s->bind(text(id), 1);
    if (!s->step()) throw E::missingRecord("TurboFrameRecord", id);
    return decodeFrame(*s);
}

TurboCategoryEvidence TurboFrameRepository::decodeCategoryEvidence(SQLiteStatement& s) {
    for (int c : {0, 1, 2, 4, 10, 11, 12})
        if (!isText(s, c)) throw E::invalidEvidence("TurboCategoryEvidence.storageTypes");
    for (int c : {3, 6, 7, 8, 9})
        if (!isInteger(s, c)) throw E::invalidEvidence("TurboCategoryEvidence.storageTypes");
    if (!isNumber(s, 5) || !(isNumber(s, 13) || isNull(s, 13)))
        throw E::invalidEvidence("TurboCategoryEvidence.storageTypes");
    auto kind = fromRawValue<TurboCategoryEvidenceKind>(s.columnText(1));
    if (!kind) throw E::invalidRawValue("TurboCategoryEvidenceKind", s.columnText(1));
    TurboCategoryEvidence e;
    e.id = parseUuid(s.columnText(0), "turbo_category_evidence.id");
    e.batchID = parseUuid(s.columnText(2), "turbo_category_evidence.batch_id");
    e.frameID = parseUuid(s.columnText(4), "turbo_category_evidence.frame_id");
    e.kind = *kind;
    e.navigationEpoch = s.columnUInt64(3);
    e.capturedAt = s.columnDouble(5);
    e.cropRect = {s.columnInt64(6), s.columnInt64(7), s.columnInt64(8), s.columnInt64(9)};
    e.primary = s.columnText(10);
    e.secondary = s.columnText(11);
    e.selectedIdentity = s.columnText(12);
    if (!isNull(s, 13)) e.logicalY = s.columnDouble(13);
    return e;
}

std::optional<TurboCategoryEvidence> TurboFrameRepository::loadCategoryEvidence(const Uuid& id) {
    auto s = db().prepare(std::string("SELECT ") + kCategoryColumns + " FROM turbo_category_evidence WHERE id = ?");
    s->bind(text(id), 1);
    if (!s->step()) return std::nullopt;
    return decodeCategoryEvidence(*s);
}

void TurboFrameRepository::validateCategoryEvidence(const TurboCategoryEvidence& e) {
    bool divider = e.kind == TurboCategoryEvidenceKind::divider;
    if (divider ? !(e.logicalY && std::isfinite(*e.logicalY) && *e.logicalY >= 0 && *e.logicalY <= kLogicalBound)
                : e.logicalY.has_value())
        throw E::invalidEvidence("TurboCategoryEvidence.logicalY");
    if (!finiteTime(e.capturedAt)) throw E::invalidEvidence("TurboCategoryEvidence.capturedAt");
    auto [epoch, runID] = categoryBatchMetadata(e.batchID);
    if (e.navigationEpoch != epoch) throw E::evidenceMismatch("TurboCategoryEvidence", "navigationEpoch");
    auto frame = loadFrameRecord(e.frameID);
    if (frame.batchID != e.batchID)
        throw E::relationshipMismatch("TurboCategoryEvidence", "batchID", frame.batchID, e.batchID);
    if (e.capturedAt != frame.capturedAt) throw E::evidenceMismatch("TurboCategoryEvidence", "capturedAt");
    if (!finiteTime(frame.capturedAt)) throw E::invalidEvidence("TurboCategoryEvidence.capturedAt");
    const auto& c = e.cropRect;
    int64_t right = 0, bottom = 0;
    if (frame.width < 1 || frame.height < 1 || c.x < 0 || c.y < 0 || c.width < 1 || c.height < 1 ||
        __builtin_add_overflow(c.x, c.width, &right) || __builtin_add_overflow(c.y, c.height, &bottom) ||
        right > frame.width || bottom > frame.height)
        throw E::invalidEvidence("TurboCategoryEvidence.cropRect");
    if (divider && !contains(frame.sourceListRect, c)) throw E::invalidEvidence("TurboCategoryEvidence.cropRect");
}

bool TurboFrameRepository::placementIsReferenced(const Uuid& frameID, const Uuid& batchID) {
    auto s = db().prepare(
        "SELECT 1 FROM turbo_cards WHERE batch_id = ?1 AND (json_extract(evidence_json, '$.image.frameID') = ?2 OR "
        "EXISTS (SELECT 1 FROM json_each(evidence_json, '$.textSources') AS source WHERE "
        "json_extract(source.value, '$.frameID') = ?3)) LIMIT 1");
    s->bind(text(batchID), 1);
    s->bind(text(frameID), 2);
    s->bind(text(frameID), 3);
    return s->step();
}

std::pair<uint64_t, Uuid> TurboFrameRepository::categoryBatchMetadata(const Uuid& batchID) {
    auto s = db().prepare("SELECT navigation_epoch, run_id FROM turbo_category_batches WHERE id = ?");
    s->bind(text(batchID), 1);
    if (!s->step()) throw E::missingRecord("TurboCategoryBatch", batchID);
    if (!isInteger(*s, 0) || !isText(*s, 1)) throw E::invalidEvidence("TurboCategoryBatch.storageTypes");
    return {s->columnUInt64(0), parseUuid(s->columnText(1), "turbo_category_batches.run_id")};
}

Uuid TurboFrameRepository::batchRunID(const Uuid& batchID) {
    auto s = db().prepare("SELECT run_id FROM turbo_category_batches WHERE id = ?");
    s->bind(text(batchID), 1);
    if (!s->step()) throw E::missingRecord("TurboCategoryBatch", batchID);
    if (!isText(*s, 0)) throw E::invalidEvidence("TurboCategoryBatch.storageTypes");
    return parseUuid(s->columnText(0), "turbo_category_batches.run_id");
}

TurboCategoryProof TurboFrameRepository::loadCategoryProofLocked(const Uuid& batchID) {
    auto [epoch, runID] = categoryBatchMetadata(batchID);
    std::vector<TurboCategoryEvidence> evidence;
    {
        auto s = db().prepare(std::string("SELECT ") + kCategoryColumns +
                              " FROM turbo_category_evidence WHERE batch_id = ? ORDER BY CASE kind WHEN 'entry' "
                              "THEN 0 WHEN 'divider' THEN 1 WHEN 'end' THEN 2 ELSE 3 END, COALESCE(logical_y, 0), "
                              "captured_at, id");
        s->bind(text(batchID), 1);
        while (s->step()) evidence.push_back(decodeCategoryEvidence(*s));
    }
    for (const auto& item : evidence) validateCategoryEvidence(item);
    return TurboCategoryProof{batchID, epoch, std::move(evidence)};
}

TurboCategoryProof TurboFrameRepository::loadCategoryProof(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    return loadCategoryProofLocked(batchID);
}

// ---------------------------------------------------------------------------------------
// Re-validation of stored card evidence.

std::optional<TurboCardEvidence> TurboFrameRepository::loadCardEvidence(const Uuid& id, Proofs* proofs) {
    auto s = db().prepare(
        "SELECT id, batch_id, logical_y, evidence_json, evidence_contract_version FROM turbo_cards WHERE id = ?");
    s->bind(text(id), 1);
    if (!s->step()) return std::nullopt;
    if (!isText(*s, 0) || !isText(*s, 1) || !isText(*s, 3) || !isNumber(*s, 2) || !isInteger(*s, 4))
        throw E::invalidEvidence("TurboCardEvidence.storageTypes");
    if (s->columnInt64(4) != TurboCardEvidence::contractVersion)
        throw E::invalidEvidence("TurboCardEvidence.contractVersion");
    auto evidence = decodeAs<TurboCardEvidence>(s->columnText(3), "TurboCardEvidence",
                                                [](const Json& j) { return TurboCardEvidence::fromJson(j); });
    Uuid rowID = parseUuid(s->columnText(0), "turbo_cards.id");
    Uuid rowBatch = parseUuid(s->columnText(1), "turbo_cards.batch_id");
    if (evidence.id != rowID || rowID != id || evidence.batchID != rowBatch)
        throw E::invalidEvidence("TurboCardEvidence");
    if (evidence.logicalRect.minY() != s->columnDouble(2)) throw E::evidenceMismatch("TurboCardEvidence", "logicalY");
    s.reset();
    validateCardEvidence(evidence, proofs);
    return evidence;
}

void TurboFrameRepository::bindPlacement(const char* source, const Uuid& frameID, const TurboPixelRect& cardCrop,
                                         const TurboFrameRecord& frame, const TurboCardEvidence& evidence) {
    // Which check refused which crop, with its figures: the refusal stops a run, so its log
    // line is all there is to go on.
    std::string detail = std::string("source=") + source + " frame=" + frameID.uppercaseString() +
                         " crop=" + figures(cardCrop) + " card=" + figures(evidence.logicalRect);
    try {
        auto placement = loadPlacement(frameID);
        if (!placement)
            throw TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::missingPlacement, frameID);
        const auto& p = *placement;
        detail += " origin_y=" + figure(p.originY) + " list=" + figures(frame.sourceListRect) +
                  " registration_error=" + (p.registrationErrorPixels ? figure(*p.registrationErrorPixels) : "none");
        auto invalid = [&] {
            return TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::invalidPlacement, frameID);
        };
        if (p.frameID != frameID || p.batchID != evidence.batchID) throw invalid();
        if (!std::isfinite(p.originY) || p.originY < 0) throw invalid();
        if (!std::isfinite(p.height) || !(p.height > 0) || p.height != static_cast<double>(frame.sourceListRect.height))
            throw invalid();
        if (p.registrationOffset.has_value() != p.registrationErrorPixels.has_value()) throw invalid();
        if (p.registrationOffset) {
            double o = *p.registrationOffset, e = *p.registrationErrorPixels;
            if (!std::isfinite(o) || o < 0 || !std::isfinite(e) || e < 0 || e > 2) throw invalid();
        }
        Rect mapped;
        try {
            mapped = TurboCoordinateMapper().logicalRect(cardCrop, p, frame);
        } catch (const TurboCoordinateError&) {
            throw invalid();
        }
        detail += " mapped=" + figures(mapped);
        if (!TurboCardEvidenceGeometryValidator::logicalRectsMatch(mapped, evidence.logicalRect,
                                                                 TurboCardEvidenceGeometryValidator::edgeTolerance,
                                                                 TurboCardEvidenceGeometryValidator::minimumIntersectionOverUnion))
            throw TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::invalidSourceCrop, frameID);
    } catch (const std::exception& e) {
        throw E::invalidEvidence("TurboCardEvidence.placementBinding", "check=" + std::string(e.what()) + " " + detail);
    } catch (...) {
        throw E::invalidEvidence("TurboCardEvidence.placementBinding", detail);
    }
}

void TurboFrameRepository::validateCardEvidence(const TurboCardEvidence& ev, Proofs* proofs) {
    auto cardError = [] { return E::invalidEvidence("TurboCardEvidence"); };
    auto coverageError = [] { return E::invalidEvidence("TurboCardEvidence.coverage"); };
    auto textError = [] { return E::invalidEvidence("TurboCardEvidence.textSources"); };
    auto imageError = [] { return E::invalidEvidence("TurboCardEvidence.image"); };
    auto proofError = [] { return E::invalidEvidence("TurboCardEvidence.categoryProof"); };
    const Rect& r = ev.logicalRect;

    // 1-2: the card's own shape and its proof reference.
    for (double v : {r.minX(), r.minY(), r.width, r.height, r.maxX(), r.maxY()})
        if (!std::isfinite(v)) throw cardError();
    if (r.minX() < 0 || r.minY() < 0 || !(r.width > 0) || !(r.height > 0) || r.maxY() > kLogicalBound)
        throw cardError();
    if (!ev.isCompleteCard || ev.textSources.size() < 2 || ev.textSources.size() > 3) throw cardError();
    const auto& reference = ev.categoryProofReference;
    if (reference.batchID != ev.batchID) throw cardError();
    if (std::set<Uuid>(reference.applicableDividerEvidenceIDs.begin(), reference.applicableDividerEvidenceIDs.end())
            .size() != reference.applicableDividerEvidenceIDs.size())
        throw cardError();

    // 3: coverage shape.
    const auto& cov = ev.coverage;
    if (cov.frameIDs.size() != cov.captureTimes.size()) throw coverageError();
    if (!std::isfinite(cov.interval.startY) || !std::isfinite(cov.interval.endY) || cov.interval.startY < 0 ||
        cov.interval.startY > cov.interval.endY || cov.interval.startY > r.minY() || cov.interval.endY < r.maxY())
        throw coverageError();
    if (!std::isfinite(cov.maximumRegistrationErrorPixels) || cov.maximumRegistrationErrorPixels < 0 ||
        cov.maximumRegistrationErrorPixels > 2.0 || cov.containsLoadingCandidate)
        throw coverageError();

    // 4: batch.
    auto [epoch, batchRun] = categoryBatchMetadata(ev.batchID);
    if (reference.navigationEpoch != epoch) throw E::evidenceMismatch("TurboCardEvidence", "navigationEpoch");

    // 5-6: coverage frames.
    std::unordered_map<Uuid, double> coverageTimes;
    std::unordered_map<Uuid, TurboFrameRecord> coverageFrames;
    for (size_t i = 0; i < cov.frameIDs.size(); ++i) {
        const Uuid& frameID = cov.frameIDs[i];
        double time = cov.captureTimes[i];
        if (coverageTimes.count(frameID) || !std::isfinite(time)) throw coverageError();
        auto frame = loadFrameRecord(frameID);
        if (frame.batchID != ev.batchID)
            throw E::relationshipMismatch("TurboCardEvidence", "batchID", ev.batchID, frame.batchID);
        if (frame.capturedAt != time) throw E::evidenceMismatch("TurboCardEvidence", "frameCapturedAt");
        if (frame.isLoadingCandidate) throw coverageError();
        TurboFramePathResolver::fileURL(dataRootURL_, frame.runID, frame.relativePath);
        coverageTimes.emplace(frameID, time);
        coverageFrames.emplace(frameID, std::move(frame));
    }
    if (coverageTimes.size() != cov.frameIDs.size() || !cov.isComplete()) throw coverageError();

    // 7: text sources.
    std::set<Uuid> textFrames;
    for (const auto& source : ev.textSources) {
        auto time = coverageTimes.find(source.frameID);
        if (source.batchID != ev.batchID || textFrames.count(source.frameID) || !std::isfinite(source.capturedAt) ||
            !std::isfinite(source.sharpnessRatio) || source.sharpnessRatio < 0 || time == coverageTimes.end() ||
            time->second != source.capturedAt || !contains(source.cardCropRect, source.textCropRect))
            throw textError();
        textFrames.insert(source.frameID);
        auto frameIt = coverageFrames.find(source.frameID);
        if (frameIt == coverageFrames.end()) throw textError();
        const auto& frame = frameIt->second;
        if (frame.capturedAt != source.capturedAt) throw E::evidenceMismatch("TurboCardEvidence", "frameCapturedAt");
        if (frame.sharpnessRatio != source.sharpnessRatio)
            throw E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio");
        const auto& crop = source.cardCropRect;
        int64_t right = 0, bottom = 0;
        if (frame.width < 1 || frame.height < 1 || __builtin_add_overflow(crop.x, crop.width, &right) ||
            __builtin_add_overflow(crop.y, crop.height, &bottom) || right > frame.width || bottom > frame.height ||
            !contains(frame.sourceListRect, crop))
            throw textError();
        bindPlacement("text", source.frameID, crop, frame, ev);
    }

    // 8: two captures far enough apart to be independent.
    bool independent = false;
    for (size_t i = 0; i < ev.textSources.size() && !independent; ++i)
        for (size_t j = i + 1; j < ev.textSources.size() && !independent; ++j)
            independent = TurboEvidenceTiming::hasMinimumSeparation(ev.textSources[i].capturedAt,
                                                                    ev.textSources[j].capturedAt);
    if (!independent) throw E::invalidEvidence("TurboCardEvidence.independentTextSources");

    // 9: the picture.
    if (!ev.image || ev.image->isPlaceholder || ev.image->batchID != ev.batchID ||
        !std::isfinite(ev.image->sharpnessRatio) || ev.image->sharpnessRatio < 0)
        throw imageError();
    const auto& image = *ev.image;
    auto imageFrame = coverageFrames.find(image.frameID);
    if (!coverageTimes.count(image.frameID) || imageFrame == coverageFrames.end()) throw imageError();
    const auto& frame = imageFrame->second;
    if (frame.sharpnessRatio != image.sharpnessRatio) throw E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio");
    if (!contains({0, 0, frame.width, frame.height}, image.cardCropRect) ||
        !contains(frame.sourceListRect, image.cardCropRect) || !contains(image.cardCropRect, image.cropRect))
        throw imageError();
    try {
        TurboCardEvidenceGeometryValidator::validateStandardImage(image, frame);
    } catch (...) {
        throw E::invalidEvidence("TurboCardEvidence.placementBinding",
                                 "check=standardPicture source=picture frame=" + image.frameID.uppercaseString() +
                                     " crop=" + figures(image.cardCropRect) + " picture=" + figures(image.cropRect) +
                                     " standard=" + standardPicture(frame.sourceListRect, image.cardCropRect) +
                                     " list=" + figures(frame.sourceListRect));
    }
    bindPlacement("picture", image.frameID, image.cardCropRect, frame, ev);

    // 10: the category proof reference is exactly what the batch's evidence implies.
    auto entry = loadCategoryEvidence(reference.entryEvidenceID);
    if (!entry) throw E::missingRecord("TurboCategoryEvidence", reference.entryEvidenceID);
    validateCategoryEvidence(*entry);
    if (entry->kind != TurboCategoryEvidenceKind::entry || entry->batchID != ev.batchID ||
        entry->navigationEpoch != reference.navigationEpoch)
        throw proofError();
    for (const auto& dividerID : reference.applicableDividerEvidenceIDs) {
        auto divider = loadCategoryEvidence(dividerID);
        if (!divider) throw E::missingRecord("TurboCategoryEvidence", dividerID);
        validateCategoryEvidence(*divider);
        if (divider->kind != TurboCategoryEvidenceKind::divider || divider->batchID != ev.batchID ||
            divider->navigationEpoch != entry->navigationEpoch)
            throw proofError();
    }
    TurboCategoryProof proof;
    if (proofs) {
        auto cached = proofs->byBatch.find(ev.batchID);
        if (cached == proofs->byBatch.end())
            cached = proofs->byBatch.emplace(ev.batchID, loadCategoryProofLocked(ev.batchID)).first;
        proof = cached->second;
    } else {
        proof = loadCategoryProofLocked(ev.batchID);
    }
    std::vector<const TurboCategoryEvidence*> entries, dividers;
    for (const auto& item : proof.evidence) {
        if (item.kind == TurboCategoryEvidenceKind::entry) entries.push_back(&item);
        if (item.kind == TurboCategoryEvidenceKind::divider) dividers.push_back(&item);
    }
    if (entries.size() != 1 || entries.front()->id != reference.entryEvidenceID) throw proofError();
    std::stable_sort(dividers.begin(), dividers.end(), [](const auto* a, const auto* b) {
        double ya = a->logicalY.value_or(0), yb = b->logicalY.value_or(0);
        if (ya != yb) return ya < yb;
        return text(a->id) < text(b->id);
    });
    for (size_t i = 1; i < dividers.size(); ++i)
        if (dividers[i]->logicalY.value_or(0) == dividers[i - 1]->logicalY.value_or(0)) throw proofError();
    double middle = r.minY() + r.height / 2;
    std::vector<Uuid> expected;
    for (const auto* divider : dividers)
        if (divider->logicalY.value_or(0) <= middle) expected = {divider->id};
    if (reference.applicableDividerEvidenceIDs != expected)
        throw E::evidenceMismatch("TurboCardEvidence", "categoryProofScope");
}

void TurboFrameRepository::validatePersistedCardEvidenceIntegrity() {
    try {
        std::vector<std::string> ids;
        {
            auto s = db().prepare("SELECT id FROM turbo_cards ORDER BY id");
            while (s->step()) ids.push_back(s->columnText(0));
        }
        Proofs proofs;
        for (const auto& idText : ids) {
            Uuid id = parseUuid(idText, "turbo_cards.id");
            if (!loadCardEvidence(id, &proofs)) throw E::missingRecord("TurboCardEvidence", id);
        }
    } catch (...) {
        throw E::migrationIntegrityViolation("cardEvidenceSource");
    }
}

// ---------------------------------------------------------------------------------------
// Batches, frames, leases and finalisation.

void TurboFrameRepository::createBatch(const TurboCategoryBatch& batch) {
    std::lock_guard lock(mutex_);
    if (batch.state == TurboBatchState::recognizing) throw E::invalidEvidence("TurboBatchRecognitionReadiness");
    auto s = db().prepare(
        "INSERT INTO turbo_category_batches (id, run_id, primary_category, secondary_category, navigation_epoch, "
        "started_at, ended_at, state) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)");
    s->bind(text(batch.id), 1);
    s->bind(text(batch.runID), 2);
    s->bind(batch.category.primary, 3);
    s->bind(batch.category.secondary, 4);
    s->bindUInt64(batch.navigationEpoch, 5);
    s->bindDouble(batch.startedAt, 6);
    s->bind(rawValue(batch.state), 7);
    s->step();
}

void TurboFrameRepository::updateBatchState(const Uuid& id, TurboBatchState state, std::optional<double> endedAt) {
    std::lock_guard lock(mutex_);
    if (state == TurboBatchState::recognizing && !batchRecognitionIsReady(id)) {
        if (recordExists("turbo_category_batches", id)) throw E::invalidEvidence("TurboBatchRecognitionReadiness");
        throw E::missingRecord("TurboCategoryBatch", id);
    }
    auto s = db().prepare("UPDATE turbo_category_batches SET state = ?, ended_at = ? WHERE id = ?");
    s->bind(rawValue(state), 1);
    bindOptional(*s, endedAt, 2);
    s->bind(text(id), 3);
    s->step();
    if (db().changes() != 1) throw E::missingRecord("TurboCategoryBatch", id);
}

void TurboFrameRepository::appendFrameLocked(const TurboFrameRecord& f) {
    validateFrameGeometry(f);
    Uuid batchRun = batchRunID(f.batchID);
    if (batchRun != f.runID) throw E::relationshipMismatch("TurboFrameRecord", "runID", batchRun, f.runID);
    TurboFramePathResolver::fileURL(dataRootURL_, f.runID, f.relativePath);
    auto s = db().prepare(std::string("INSERT INTO turbo_frames (") + kFrameColumns +
                          ", lease_id, leased_at, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                          "?, ?, ?, ?, ?, NULL, NULL, NULL)");
    const Rect& c = f.contentRect;
    s->bind(text(f.id), 1);
    s->bind(text(f.runID), 2);
    s->bind(text(f.batchID), 3);
    s->bindInt64(f.sequence, 4);
    s->bindDouble(f.capturedAt, 5);
    s->bindInt64(f.width, 6);
    s->bindInt64(f.height, 7);
    s->bindInt64(f.bytesPerRow, 8);
    s->bindDouble(c.x, 9);
    s->bindDouble(c.y, 10);
    s->bindDouble(std::fabs(c.width), 11);
    s->bindDouble(std::fabs(c.height), 12);
    s->bindDouble(f.scaleFactor, 13);
    s->bindInt64(f.sourceListRect.x, 14);
    s->bindInt64(f.sourceListRect.y, 15);
    s->bindInt64(f.sourceListRect.width, 16);
    s->bindInt64(f.sourceListRect.height, 17);
    s->bindUInt64(f.visualHash, 18);
    s->bindDouble(f.sharpnessRatio, 19);
    s->bindInt64(f.isLoadingCandidate ? 1 : 0, 20);
    s->bind(f.relativePath, 21);
    s->bind(rawValue(f.state), 22);
    s->step();
}

void TurboFrameRepository::appendFrame(const TurboFrameRecord& record) {
    std::lock_guard lock(mutex_);
    appendFrameLocked(record);
}

void TurboFrameRepository::appendRescanFrame(const TurboFrameRecord& record, const TurboRescanPlan& plan) {
    std::lock_guard lock(mutex_);
    const auto& ids = plan.taskIDs;
    if (plan.minimumStationaryFrames != 3 || std::find(ids.begin(), ids.end(), plan.taskID) == ids.end() ||
        std::set<Uuid>(ids.begin(), ids.end()).size() != ids.size())
        throw E::invalidEvidence("TurboRescanFrameIdentity");
    transaction([&] {
        for (const auto& taskID : ids) {
            auto s = db().prepare(
                "SELECT 1 FROM turbo_rescan_tasks WHERE id = ? AND run_id = ? AND batch_id = ? AND state = 'pending'");
            s->bind(text(taskID), 1);
            s->bind(text(record.runID), 2);
            s->bind(text(record.batchID), 3);
            if (!s->step()) throw E::invalidEvidence("TurboRescanFrameIdentity");
        }
        appendFrameLocked(record);
        std::string taskIDs = encodeAs("TurboRescanFrameIdentity.taskIDs", [&] { return uuidArray(ids); });
        auto s = db().prepare(
            "INSERT INTO turbo_rescan_frames (frame_id, run_id, batch_id, plan_id, task_ids_json, start_y, end_y, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        s->bind(text(record.id), 1);
        s->bind(text(record.runID), 2);
        s->bind(text(record.batchID), 3);
        s->bind(text(plan.taskID), 4);
        s->bind(taskIDs, 5);
        s->bindDouble(plan.logicalInterval.startY, 6);
        s->bindDouble(plan.logicalInterval.endY, 7);
        s->bindDouble(currentTime(), 8);
        s->step();
    });
}

std::vector<TurboFrameRecord> TurboFrameRepository::leasePendingFrames(const Uuid& runID, int64_t limit,
                                                                       const Uuid& leaseID, double now) {
    std::lock_guard lock(mutex_);
    if (limit < 1) return {};
    return transaction([&] {
        std::vector<Uuid> selected;
        {
            auto s = db().prepare(
                "SELECT id FROM turbo_frames WHERE run_id = ? AND state = 'pending' AND NOT EXISTS (SELECT 1 FROM "
                "turbo_rescan_frames AS r WHERE r.frame_id = turbo_frames.id) ORDER BY sequence, id LIMIT ?");
            s->bind(text(runID), 1);
            s->bindInt64(limit, 2);
            while (s->step()) selected.push_back(parseUuid(s->columnText(0), "turbo_frames.id"));
        }
        for (const auto& id : selected) {
            auto s = db().prepare(
                "UPDATE turbo_frames SET state = 'processing', lease_id = ?, leased_at = ? WHERE id = ? AND state = "
                "'pending'");
            s->bind(text(leaseID), 1);
            s->bindDouble(now, 2);
            s->bind(text(id), 3);
            s->step();
        }
        std::vector<TurboFrameRecord> out;
        for (const auto& id : selected) {
            auto s = db().prepare(std::string("SELECT ") + kFrameColumns +
                                  " FROM turbo_frames WHERE id = ? AND lease_id = ? AND state = 'processing'");
            s->bind(text(id), 1);
            s->bind(text(leaseID), 2);
            if (s->step()) out.push_back(decodeFrame(*s));
        }
        return out;
    });
}

std::vector<TurboFrameRecord> TurboFrameRepository::leasePendingFrames(const Uuid& runID,
                                                                       const std::vector<Uuid>& frameIDs,
                                                                       int64_t limit, const Uuid& leaseID,
                                                                       double now) {
    std::lock_guard lock(mutex_);
    if (limit <= 0 || frameIDs.empty()) return {};
    std::set<Uuid> wanted(frameIDs.begin(), frameIDs.end());
    if (wanted.size() != frameIDs.size()) throw E::invalidEvidence("TurboAnchoredRescanLease");
    return transaction([&] {
        std::vector<Uuid> kept;
        {
            auto s = db().prepare(
                "SELECT id FROM turbo_frames WHERE run_id = ? AND state = 'pending' ORDER BY sequence, id");
            s->bind(text(runID), 1);
            while (static_cast<int64_t>(kept.size()) < limit && s->step()) {
                Uuid id = parseUuid(s->columnText(0), "turbo_frames.id");
                if (wanted.count(id)) kept.push_back(id);
            }
        }
        for (const auto& id : kept) {
            auto s = db().prepare(
                "UPDATE turbo_frames SET state = 'processing', lease_id = ?, leased_at = ? WHERE id = ? AND run_id = "
                "? AND state = 'pending'");
            s->bind(text(leaseID), 1);
            s->bindDouble(now, 2);
            s->bind(text(id), 3);
            s->bind(text(runID), 4);
            s->step();
            if (db().changes() != 1) throw E::leaseMismatch();
        }
        std::vector<TurboFrameRecord> out;
        for (const auto& id : kept) {
            auto s = db().prepare(std::string("SELECT ") + kFrameColumns +
                                  " FROM turbo_frames WHERE id = ? AND lease_id = ? AND state = 'processing'");
            s->bind(text(id), 1);
            s->bind(text(leaseID), 2);
            if (!s->step()) throw E::leaseMismatch();
            out.push_back(decodeFrame(*s));
        }
        return out;
    });
}

void TurboFrameRepository::completeFrameLocked(const Uuid& id, const Uuid& leaseID) {
    auto s = db().prepare(
        "UPDATE turbo_frames SET state = 'processed', lease_id = NULL, leased_at = NULL, last_error = NULL WHERE id = "
        "? AND state = 'processing' AND lease_id = ?");
    s->bind(text(id), 1);
    s->bind(text(leaseID), 2);
    s->step();
    if (db().changes() != 1) throw E::leaseMismatch();
}

void TurboFrameRepository::completeFrame(const Uuid& id, const Uuid& leaseID) {
    std::lock_guard lock(mutex_);
    completeFrameLocked(id, leaseID);
}

void TurboFrameRepository::completeFrame(const Uuid& id, const Uuid& leaseID, int64_t commitSegment) {
    std::lock_guard lock(mutex_);
    transaction([&] {
        completeFrameLocked(id, leaseID);
        auto s = db().prepare(
            "INSERT INTO turbo_frame_finalizations (frame_id, run_id, batch_id, commit_segment, stage) SELECT id, "
            "run_id, batch_id, ?, 'frame_completed' FROM turbo_frames WHERE id = ? AND state = 'processed'");
        s->bindInt64(commitSegment, 1);
        s->bind(text(id), 2);
        s->step();
        if (db().changes() != 1) throw E::missingRecord("TurboFrameFinalization", id);
    });
}

std::vector<TurboPendingFrameFinalization> TurboFrameRepository::loadPendingFrameFinalizations(const Uuid& runID,
                                                                                               const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    validateFrameFinalizationIntegrity();
    auto s = db().prepare("SELECT z.commit_segment, z.stage, " + prefixed(kFrameColumns, "f") +
                          " FROM turbo_frame_finalizations AS z JOIN turbo_frames AS f ON f.id = z.frame_id "
                          "WHERE z.run_id = ? AND z.batch_id = ? ORDER BY f.sequence, f.id");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    std::vector<TurboPendingFrameFinalization> out;
    while (s->step()) {
        TurboPendingFrameFinalization item;
        item.record = decodeFrame(*s, 2);
        item.commitSegment = s->columnInt64(0);
        auto stage = fromRawValue<TurboPersistedFrameFinalizationStage>(s->columnText(1));
        if (!stage) throw E::invalidRawValue("TurboPersistedFrameFinalizationStage", s->columnText(1));
        item.stage = *stage;
        out.push_back(std::move(item));
    }
    return out;
}

void TurboFrameRepository::saveWatermarkLocked(const Uuid& runID, const Uuid& batchID,
                                               std::optional<int64_t> lastProcessedSequence,
                                               std::optional<int64_t> lastCommittedSegment) {
    Uuid batchRun = batchRunID(batchID);
    if (batchRun != runID) throw E::relationshipMismatch("TurboWatermark", "runID", batchRun, runID);
    auto s = db().prepare(
        "INSERT INTO turbo_watermarks (run_id, batch_id, last_processed_sequence, last_committed_segment, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(run_id, batch_id) DO UPDATE SET "
        "last_processed_sequence = CASE WHEN excluded.last_processed_sequence IS NULL THEN last_processed_sequence "
        "WHEN last_processed_sequence IS NULL THEN excluded.last_processed_sequence "
        "ELSE max(last_processed_sequence, excluded.last_processed_sequence) END, "
        "last_committed_segment = CASE WHEN excluded.last_committed_segment IS NULL THEN last_committed_segment "
        "WHEN last_committed_segment IS NULL THEN excluded.last_committed_segment "
        "ELSE max(last_committed_segment, excluded.last_committed_segment) END, updated_at = excluded.updated_at");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    bindOptional(*s, lastProcessedSequence, 3);
    bindOptional(*s, lastCommittedSegment, 4);
    s->bindDouble(currentTime(), 5);
    s->step();
}

void TurboFrameRepository::saveWatermark(const Uuid& runID, const Uuid& batchID,
                                         std::optional<int64_t> lastProcessedSequence,
                                         std::optional<int64_t> lastCommittedSegment) {
    std::lock_guard lock(mutex_);
    saveWatermarkLocked(runID, batchID, lastProcessedSequence, lastCommittedSegment);
}

void TurboFrameRepository::saveFinalizationWatermark(const TurboPendingFrameFinalization& finalization) {
    std::lock_guard lock(mutex_);
    const auto& record = finalization.record;
    if (finalization.stage == TurboPersistedFrameFinalizationStage::watermarkSaved)
        throw E::invalidTransition("TurboFrameFinalization", record.id);
    transaction([&] {
        saveWatermarkLocked(record.runID, record.batchID, record.sequence, finalization.commitSegment);
        auto s = db().prepare(
            "UPDATE turbo_frame_finalizations SET stage = 'watermark_saved' WHERE frame_id = ? AND stage = "
            "'frame_completed'");
        s->bind(text(record.id), 1);
        s->step();
        if (db().changes() != 1) throw E::invalidTransition("TurboFrameFinalization", record.id);
    });
}

void TurboFrameRepository::markFrameRawRemoved(const Uuid& id) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare("DELETE FROM turbo_frame_finalizations WHERE frame_id = ? AND stage = 'watermark_saved'");
    s->bind(text(id), 1);
    s->step();
    if (db().changes() != 1) throw E::invalidTransition("TurboFrameFinalization", id);
}

void TurboFrameRepository::markFrameAmbiguous(const Uuid& id, const Uuid& leaseID, const std::string& reason) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare(
        "UPDATE turbo_frames SET state = 'ambiguous', lease_id = NULL, leased_at = NULL, last_error = ? WHERE id = ? "
        "AND state = 'processing' AND lease_id = ?");
    s->bind(reason, 1);
    s->bind(text(id), 2);
    s->bind(text(leaseID), 3);
    s->step();
    if (db().changes() != 1) throw E::leaseMismatch();
}

void TurboFrameRepository::restoreExpiredLeases(const Uuid& runID, double before) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare(
        "UPDATE turbo_frames SET state = 'pending', lease_id = NULL, leased_at = NULL WHERE run_id = ? AND state = "
        "'processing' AND leased_at < ?");
    s->bind(text(runID), 1);
    s->bindDouble(before, 2);
    s->step();
}

std::optional<double> TurboFrameRepository::nextLeaseExpiry(const Uuid& runID, double leaseTimeout) {
    std::lock_guard lock(mutex_);
    if (!std::isfinite(leaseTimeout) || leaseTimeout < 0) return std::nullopt;
    auto s = db().prepare(
        "SELECT min(expiry) FROM (SELECT leased_at + ?2 AS expiry FROM turbo_frames WHERE run_id = ?1 AND state = "
        "'processing' AND leased_at IS NOT NULL UNION ALL SELECT leased_at + ?2 FROM turbo_cards WHERE run_id = ?1 "
        "AND state = 'processing' AND leased_at IS NOT NULL)");
    s->bind(text(runID), 1);
    s->bindDouble(leaseTimeout + 0.0, 2);
    if (!s->step() || s->isNull(0)) return std::nullopt;
    double expiry = s->columnDouble(0);
    if (!std::isfinite(expiry)) throw E::invalidEvidence("TurboLeaseExpiry");
    return expiry;
}

std::vector<TurboFrameRecord> TurboFrameRepository::loadFrames(const Uuid& runID, const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    Uuid batchRun = batchRunID(batchID);
    if (batchRun != runID) throw E::relationshipMismatch("TurboFrameRecord", "runID", batchRun, runID);
    auto s = db().prepare(std::string("SELECT ") + kFrameColumns +
                          " FROM turbo_frames WHERE run_id = ? AND batch_id = ? ORDER BY sequence, id");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    std::vector<TurboFrameRecord> out;
    while (s->step()) out.push_back(decodeFrame(*s));
    return out;
}

std::vector<Uuid> TurboFrameRepository::loadRescanFrameIDs(const Uuid& runID, const Uuid& batchID,
                                                           const TurboRescanPlan& plan) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare(
        "SELECT r.frame_id, r.task_ids_json, r.start_y, r.end_y FROM turbo_rescan_frames AS r JOIN turbo_frames AS f "
        "ON f.id = r.frame_id WHERE r.run_id = ? AND r.batch_id = ? AND r.plan_id = ? ORDER BY f.sequence, f.id");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    s->bind(text(plan.taskID), 3);
    std::vector<Uuid> out;
    while (s->step()) {
        auto taskIDs =
            decodeAs<std::vector<Uuid>>(s->columnText(1), "TurboRescanFrameIdentity.taskIDs", readUuidArray);
        if (taskIDs != plan.taskIDs || !(s->columnDouble(2) == plan.logicalInterval.startY) ||
            !(s->columnDouble(3) == plan.logicalInterval.endY))
            throw E::evidenceMismatch("TurboRescanFrameIdentity", "plan");
        out.push_back(parseUuid(s->columnText(0), "turbo_rescan_frames.frame_id"));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Placements, coverage, category evidence, rescans.

void TurboFrameRepository::validatePlacementNeighbours(const TurboFramePlacement& placement,
                                                       const TurboFrameRecord& frame) {
    // The stored chain is valid (every write is checked and every open proves it), so only
    // the links touching this placement can break: to its placed predecessor and successor.
    auto neighbour = [&](const char* comparison, const char* order) -> std::optional<TurboFramePlacement> {
        auto s = db().prepare(std::string("SELECT ") + kPlacementColumns +
                              " FROM turbo_frames AS f JOIN turbo_frame_placements AS p ON p.frame_id = f.id "
                              "WHERE f.run_id = ? AND f.batch_id = ? AND p.batch_id = ? AND NOT " + kIsRescanFrame +
                              " AND (f.sequence " +
                              comparison + " ? OR (f.sequence = ? AND f.id " + comparison + " ?)) ORDER BY f.sequence " +
                              order + ", f.id " + order + " LIMIT 1");
        s->bind(text(frame.runID), 1);
        s->bind(text(frame.batchID), 2);
        s->bind(text(placement.batchID), 3);
        s->bindInt64(frame.sequence, 4);
        s->bindInt64(frame.sequence, 5);
        s->bind(text(frame.id), 6);
        if (!s->step()) return std::nullopt;
        return decodePlacement(*s);
    };
    auto previous = neighbour("<", "DESC");
    auto next = neighbour(">", "ASC");
    bool valid = previous ? validChainLink(*previous, placement) : validChainStart(placement);
    if (valid && next) valid = validChainLink(placement, *next);
    if (!valid) throw E::invalidEvidence("TurboFramePlacement.chain");
}

void TurboFrameRepository::upsertPlacement(const TurboFramePlacement& placement) {
    std::lock_guard lock(mutex_);
    transaction([&] {
        batchRunID(placement.batchID);
        auto frame = loadFrameRecord(placement.frameID);
        if (frame.batchID != placement.batchID)
            throw E::relationshipMismatch("TurboFramePlacement", "batchID", frame.batchID, placement.batchID);
        if (placement.height != static_cast<double>(frame.sourceListRect.height))
            throw E::evidenceMismatch("TurboFramePlacement", "height");
        if (!validPlacementStorageGeometry(placement)) throw E::evidenceMismatch("TurboFramePlacement", "geometry");
        auto stored = loadPlacement(placement.frameID);
        if (stored && *stored == placement) return;
        if (stored && (frame.state == TurboFrameState::processed || frame.state == TurboFrameState::ambiguous ||
                       placementIsReferenced(placement.frameID, placement.batchID)))
            throw E::evidenceMismatch("TurboFramePlacement", "immutable");
        if (!isRescanFrame(placement.frameID)) validatePlacementNeighbours(placement, frame);
        auto s = db().prepare(
            "INSERT INTO turbo_frame_placements (frame_id, batch_id, origin_y, height, registration_offset, "
            "registration_error_pixels) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(frame_id) DO UPDATE SET batch_id = "
            "excluded.batch_id, origin_y = excluded.origin_y, height = excluded.height, registration_offset = "
            "excluded.registration_offset, registration_error_pixels = excluded.registration_error_pixels");
        s->bind(text(placement.frameID), 1);
        s->bind(text(placement.batchID), 2);
        s->bindDouble(placement.originY, 3);
        s->bindDouble(placement.height, 4);
        bindOptional(*s, placement.registrationOffset, 5);
        bindOptional(*s, placement.registrationErrorPixels, 6);
        s->step();
    });
}

void TurboFrameRepository::upsertCoverage(const Uuid& runID, const Uuid& batchID,
                                          const TurboCoverageEvidence& evidence) {
    std::lock_guard lock(mutex_);
    Uuid batchRun = batchRunID(batchID);
    if (batchRun != runID) throw E::relationshipMismatch("TurboCoverageEvidence", "runID", batchRun, runID);
    std::string json = encodeAs("TurboCoverageEvidence", [&] { return evidence.toJson(); });
    auto s = db().prepare(
        "INSERT INTO turbo_coverage (run_id, batch_id, start_y, end_y, evidence_json, is_complete) VALUES (?, ?, ?, ?, "
        "?, ?) ON CONFLICT(batch_id, start_y, end_y) DO UPDATE SET run_id = excluded.run_id, evidence_json = "
        "excluded.evidence_json, is_complete = excluded.is_complete");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    s->bindDouble(evidence.interval.startY, 3);
    s->bindDouble(evidence.interval.endY, 4);
    s->bind(json, 5);
    const bool complete = evidence.isComplete();
    s->bindInt64(complete ? 1 : 0, 6);
    transaction([&] {
        s->step();
        if (!complete) return;
        // An analysis stores the band from the list's top to the newest row it placed, which
        // only that frame shows yet: each such band stays incomplete under its own interval.
        // A complete band proves every band it contains, so those are no longer gaps.
        auto superseded = db().prepare(
            "DELETE FROM turbo_coverage WHERE batch_id = ? AND is_complete = 0 AND start_y >= ? AND end_y <= ?");
        superseded->bind(text(batchID), 1);
        superseded->bindDouble(evidence.interval.startY, 2);
        superseded->bindDouble(evidence.interval.endY, 3);
        superseded->step();
    });
}

void TurboFrameRepository::upsertCategoryEvidence(const TurboCategoryEvidence& e) {
    std::lock_guard lock(mutex_);
    transaction([&] {
        validateCategoryEvidence(e);
        if (auto stored = loadCategoryEvidence(e.id)) {
            if (*stored != e) throw E::evidenceMismatch("TurboCategoryEvidence", "payload");
            return;
        }
        auto s = db().prepare(std::string("INSERT INTO turbo_category_evidence (") + kCategoryColumns +
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING");
        s->bind(text(e.id), 1);
        s->bind(rawValue(e.kind), 2);
        s->bind(text(e.batchID), 3);
        s->bindUInt64(e.navigationEpoch, 4);
        s->bind(text(e.frameID), 5);
        s->bindDouble(e.capturedAt, 6);
        s->bindInt64(e.cropRect.x, 7);
        s->bindInt64(e.cropRect.y, 8);
        s->bindInt64(e.cropRect.width, 9);
        s->bindInt64(e.cropRect.height, 10);
        s->bind(e.primary, 11);
        s->bind(e.secondary, 12);
        s->bind(e.selectedIdentity, 13);
        bindOptional(*s, e.logicalY, 14);
        s->step();
        if (db().changes() != 1) {
            auto again = loadCategoryEvidence(e.id);
            if (!again || *again != e) throw E::evidenceMismatch("TurboCategoryEvidence", "payload");
        }
    });
}

namespace {
void bindRescanTask(SQLiteStatement& s, const TurboRescanTask& task, const char* state) {
    s.bind(text(task.id), 1);
    s.bind(text(task.runID), 2);
    s.bind(text(task.batchID), 3);
    s.bindDouble(task.interval.startY, 4);
    s.bindDouble(task.interval.endY, 5);
    s.bind(rawValue(task.reason), 6);
    s.bind(encodeAs("TurboRescanTask.expectedAnchorHashes", [&] { return hashArray(task.expectedAnchorHashes); }), 7);
    task.structuralHash ? s.bind(std::to_string(*task.structuralHash), 8) : s.bindNull(8);
    s.bind(encodeAs("TurboRescanTask.observedFrameIDs", [&] { return uuidArray(task.observedFrameIDs); }), 9);
    s.bindInt64(task.minimumCompleteFrames, 10);
    s.bind(state, 11);
    s.bindDouble(task.createdAt, 12);
}
}  // namespace

TurboRescanTask TurboFrameRepository::enqueueIncompleteCardRescan(const Uuid& runID, const Uuid& batchID,
                                                                  const TurboCardRescanRequirement& requirement,
                                                                  const std::vector<uint64_t>& expectedAnchorHashes,
                                                                  double createdAt) {
    std::lock_guard lock(mutex_);
    return transaction([&] {
        Uuid batchRun = batchRunID(batchID);
        if (batchRun != runID) throw E::relationshipMismatch("TurboIncompleteCardRescan", "runID", batchRun, runID);
        if (requirement.batchID != batchID)
            throw E::relationshipMismatch("TurboIncompleteCardRescan", "requirement.batchID", batchID,
                                          requirement.batchID);
        std::set<uint64_t> hashes(expectedAnchorHashes.begin(), expectedAnchorHashes.end());
        TurboRescanTask task(Uuid::random(), runID, batchID, requirement.interval,
                             TurboRescanReason::incompleteCardEvidence, {hashes.begin(), hashes.end()},
                             requirement.structuralHash, sortedUnique(requirement.observedFrameIDs),
                             TurboRescanTask::incompleteCardFrames, createdAt);
        auto insert = db().prepare(std::string("INSERT INTO turbo_rescan_tasks (") + kRescanColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
        bindRescanTask(*insert, task, "pending");
        insert->step();
        auto s = db().prepare(std::string("SELECT ") + kRescanColumns +
                              " FROM turbo_rescan_tasks WHERE run_id = ? AND batch_id = ? AND start_y = ? AND end_y = "
                              "? AND structural_hash_text = ? AND reason = 'incompleteCardEvidence'");
        s->bind(text(runID), 1);
        s->bind(text(batchID), 2);
        s->bindDouble(task.interval.startY, 3);
        s->bindDouble(task.interval.endY, 4);
        s->bind(std::to_string(requirement.structuralHash), 5);
        if (!s->step()) throw E::invalidRecord("TurboIncompleteCardRescan");
        TurboRescanTask stored;
        try {
            stored = decodeRescanTask(*s);
        } catch (const E&) {
            throw E::invalidRecord("TurboIncompleteCardRescan");
        }
        if (stored.reason != task.reason || stored.runID != runID || stored.batchID != batchID ||
            !(stored.interval.startY == task.interval.startY) || !(stored.interval.endY == task.interval.endY) ||
            stored.structuralHash != task.structuralHash || stored.observedFrameIDs != task.observedFrameIDs ||
            stored.expectedAnchorHashes != task.expectedAnchorHashes ||
            stored.minimumCompleteFrames != TurboRescanTask::incompleteCardFrames)
            throw E::invalidRecord("TurboIncompleteCardRescan");
        return stored;
    });
}

void TurboFrameRepository::enqueueRescan(const TurboRescanTask& task) {
    std::lock_guard lock(mutex_);
    Uuid batchRun = batchRunID(task.batchID);
    if (batchRun != task.runID) throw E::relationshipMismatch("TurboRescanTask", "runID", batchRun, task.runID);
    if (task.reason == TurboRescanReason::incompleteCardEvidence &&
        (!task.structuralHash || task.minimumCompleteFrames != TurboRescanTask::incompleteCardFrames))
        throw E::invalidRecord("TurboIncompleteCardRescan");
    auto s = db().prepare(std::string("INSERT INTO turbo_rescan_tasks (") + kRescanColumns +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET run_id = "
                          "excluded.run_id, batch_id = excluded.batch_id, start_y = excluded.start_y, end_y = "
                          "excluded.end_y, reason = excluded.reason, expected_anchor_hashes_json = "
                          "excluded.expected_anchor_hashes_json, structural_hash_text = excluded.structural_hash_text, "
                          "observed_frame_ids_json = excluded.observed_frame_ids_json, minimum_complete_frames = "
                          "excluded.minimum_complete_frames, created_at = excluded.created_at");
    bindRescanTask(*s, task, "pending");
    s->step();
}

void TurboFrameRepository::completeRescan(const Uuid& id) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare("UPDATE turbo_rescan_tasks SET state = 'completed' WHERE id = ? AND state = 'pending'");
    s->bind(text(id), 1);
    s->step();
    if (db().changes() == 1) return;
    if (recordExists("turbo_rescan_tasks", id)) throw E::invalidTransition("TurboRescanTask", id);
    throw E::missingRecord("TurboRescanTask", id);
}

// ---------------------------------------------------------------------------------------
// Card queue.

TurboPersistedCard TurboFrameRepository::decodeCard(SQLiteStatement& s, Proofs* proofs) {
    auto storage = [] { return E::invalidEvidence("TurboCardEvidence.storageTypes"); };
    if (!isText(s, 0) || !isText(s, 1) || !isText(s, 2) || !isText(s, 4) || !isText(s, 6) || !isNumber(s, 3) ||
        !isInteger(s, 5))
        throw storage();
    TurboPersistedCard card;
    Uuid id = parseUuid(s.columnText(0), "turbo_cards.id");
    card.runID = parseUuid(s.columnText(1), "turbo_cards.run_id");
    card.batchID = parseUuid(s.columnText(2), "turbo_cards.batch_id");
    if (s.columnInt64(5) != TurboCardEvidence::contractVersion)
        throw E::invalidEvidence("TurboCardEvidence.contractVersion");
    card.evidence = decodeAs<TurboCardEvidence>(s.columnText(4), "TurboCardEvidence",
                                                [](const Json& j) { return TurboCardEvidence::fromJson(j); });
    if (card.evidence.id != id || card.evidence.batchID != card.batchID) throw E::invalidEvidence("TurboCardEvidence");
    if (card.evidence.logicalRect.minY() != s.columnDouble(3))
        throw E::evidenceMismatch("TurboCardEvidence", "logicalY");
    validateCardEvidence(card.evidence, proofs);
    auto state = fromRawValue<TurboPersistedCardState>(s.columnText(6));
    if (!state) throw E::invalidRawValue("TurboPersistedCardState", s.columnText(6));
    card.state = *state;
    if (card.state == TurboPersistedCardState::committed) {
        if (!isInteger(s, 7) || s.columnInt64(7) < 0 || !isNumber(s, 8) || !finiteTime(s.columnDouble(8)))
            throw storage();
        card.committedSegment = s.columnInt64(7);
        card.committedAt = s.columnDouble(8);
    } else if (!isNull(s, 7) || !isNull(s, 8)) {
        throw storage();
    }
    if (!isInteger(s, 9) || s.columnInt64(9) < 0) throw storage();
    card.attemptCount = s.columnInt64(9);
    if (card.state == TurboPersistedCardState::processing) {
        if (!isText(s, 10)) throw storage();
        card.leaseID = parseUuid(s.columnText(10), "turbo_cards.lease_id");
        if (!isNumber(s, 11)) throw storage();
        card.leasedAt = s.columnDouble(11);
    } else if (!isNull(s, 10) || !isNull(s, 11)) {
        throw storage();
    }
    if (!isNull(s, 12)) card.lastError = s.columnText(12);
    return card;
}

std::vector<TurboPersistedCard> TurboFrameRepository::loadCardsLocked(const Uuid& runID, const Uuid& batchID) {
    Uuid batchRun = batchRunID(batchID);
    if (batchRun != runID) throw E::relationshipMismatch("TurboPersistedCard", "runID", batchRun, runID);
    std::vector<TurboPersistedCard> out;
    {
        auto s = db().prepare(std::string("SELECT ") + kCardColumns +
                              " FROM turbo_cards WHERE run_id = ? AND batch_id = ? ORDER BY logical_y, id");
        s->bind(text(runID), 1);
        s->bind(text(batchID), 2);
        Proofs proofs;  // one read of the batch's category proof for all its cards
        while (s->step()) out.push_back(decodeCard(*s, &proofs));
    }
    loadPlacements(batchID);
    return out;
}

std::vector<TurboPersistedCard> TurboFrameRepository::loadCards(const Uuid& runID, const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    return loadCardsLocked(runID, batchID);
}

void TurboFrameRepository::upsertCard(const TurboCardEvidence& evidence) {
    std::lock_guard lock(mutex_);
    transaction([&] {
        batchRunID(evidence.batchID);
        if (auto stored = loadCardEvidence(evidence.id)) {
            if (*stored != evidence) throw E::evidenceMismatch("TurboCardEvidence", "payload");
            loadPlacements(evidence.batchID);
            return;
        }
        validateCardEvidence(evidence);
        loadPlacements(evidence.batchID);
        std::string json = encodeAs("TurboCardEvidence", [&] { return evidence.toJson(); });
        auto s = db().prepare(
            "INSERT INTO turbo_cards (id, run_id, batch_id, logical_y, evidence_json, evidence_contract_version, "
            "state, committed_segment, committed_at, attempt_count, lease_id, leased_at, last_error) SELECT ?, run_id, "
            "id, ?, ?, 2, 'discovered', NULL, NULL, 0, NULL, NULL, NULL FROM turbo_category_batches WHERE id = ? "
            "ON CONFLICT(id) DO NOTHING");
        s->bind(text(evidence.id), 1);
        s->bindDouble(evidence.logicalRect.minY(), 2);
        s->bind(json, 3);
        s->bind(text(evidence.batchID), 4);
        s->step();
        if (db().changes() != 1) {
            auto again = loadCardEvidence(evidence.id);
            if (!again) throw E::missingRecord("TurboCategoryBatch", evidence.batchID);
            if (*again != evidence) throw E::evidenceMismatch("TurboCardEvidence", "payload");
            loadPlacements(evidence.batchID);
        }
    });
}

std::vector<TurboPersistedCard> TurboFrameRepository::leasePendingCards(const Uuid& runID, const Uuid& batchID,
                                                                        int64_t limit, const Uuid& leaseID,
                                                                        double now) {
    std::lock_guard lock(mutex_);
    if (limit < 1 || !std::isfinite(now)) return {};
    return transaction([&] {
        Uuid batchRun = batchRunID(batchID);
        if (batchRun != runID) throw E::relationshipMismatch("TurboPersistedCard", "runID", batchRun, runID);
        std::vector<Uuid> selected;
        {
            auto s = db().prepare(
                "SELECT id FROM turbo_cards WHERE run_id = ? AND batch_id = ? AND state = 'discovered' AND "
                "attempt_count < 3 ORDER BY logical_y, id LIMIT ?");
            s->bind(text(runID), 1);
            s->bind(text(batchID), 2);
            s->bindInt64(limit, 3);
            while (s->step()) selected.push_back(parseUuid(s->columnText(0), "turbo_cards.id"));
        }
        for (const auto& id : selected) {
            auto s = db().prepare(
                "UPDATE turbo_cards SET state = 'processing', attempt_count = attempt_count + 1, lease_id = ?, "
                "leased_at = ? WHERE id = ? AND state = 'discovered'");
            s->bind(text(leaseID), 1);
            s->bindDouble(now, 2);
            s->bind(text(id), 3);
            s->step();
            if (db().changes() != 1) throw E::invalidTransition("TurboPersistedCard", id);
        }
        // Only the leased rows are read back and proved again, each by its key, so a lease
        // costs the same however many cards the batch holds.
        std::vector<TurboPersistedCard> out;
        Proofs proofs;
        for (const auto& id : selected) {
            auto s = db().prepare(std::string("SELECT ") + kCardColumns + " FROM turbo_cards WHERE id = ?");
            s->bind(text(id), 1);
            if (!s->step()) throw E::invalidTransition("TurboPersistedCard", id);
            auto card = decodeCard(*s, &proofs);
            if (card.leaseID == leaseID) out.push_back(std::move(card));
        }
        return out;
    });
}

void TurboFrameRepository::restoreExpiredCardLeases(const Uuid& runID, double before) {
    std::lock_guard lock(mutex_);
    if (!std::isfinite(before)) return;
    auto s = db().prepare(
        "UPDATE turbo_cards SET lease_id = NULL, leased_at = NULL, "
        "state = CASE WHEN attempt_count >= 3 THEN 'needsHuman' ELSE 'discovered' END, "
        "last_error = CASE WHEN attempt_count >= 3 THEN CASE WHEN last_error IS NULL OR trim(last_error) = '' THEN "
        "'processing lease expired after maximum attempts' ELSE trim(last_error) END ELSE last_error END "
        "WHERE run_id = ? AND state = 'processing' AND leased_at < ?");
    s->bind(text(runID), 1);
    s->bindDouble(before, 2);
    s->step();
}

void TurboFrameRepository::markCardRetryable(const Uuid& id, const Uuid& leaseID, const std::string& error) {
    std::lock_guard lock(mutex_);
    std::string message = prefixCharacters(trimmed(error, " \t\n\r\v\f"), 2000);
    if (message.empty()) message = "card processing failed without details";
    auto s = db().prepare(
        "UPDATE turbo_cards SET state = CASE WHEN attempt_count >= 3 THEN 'needsHuman' ELSE 'discovered' END, "
        "lease_id = NULL, leased_at = NULL, last_error = ? WHERE id = ? AND state = 'processing' AND lease_id = ?");
    s->bind(message, 1);
    s->bind(text(id), 2);
    s->bind(text(leaseID), 3);
    s->step();
    if (db().changes() != 1) throw E::leaseMismatch();
}

bool TurboFrameRepository::hasCardsNeedingHuman(const Uuid& runID, const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare(
        "SELECT 1 FROM turbo_cards WHERE run_id = ? AND batch_id = ? AND state = 'needsHuman' LIMIT 1");
    s->bind(text(runID), 1);
    s->bind(text(batchID), 2);
    return s->step();
}

bool TurboFrameRepository::reconcileCommittedMarkerLocked(const Uuid& id, int64_t segment, double at) {
    if (segment < 0 || !std::isfinite(at)) throw E::invalidTransition("TurboPersistedCard", id);
    {
        auto s = db().prepare(
            "UPDATE turbo_cards SET state = 'committed', committed_segment = ?, committed_at = ?, lease_id = NULL, "
            "leased_at = NULL, last_error = NULL WHERE id = ? AND state IN ('discovered', 'needsHuman')");
        s->bindInt64(segment, 1);
        s->bindDouble(at, 2);
        s->bind(text(id), 3);
        s->step();
        if (db().changes() == 1) return true;
    }
    auto s = db().prepare("SELECT state, committed_segment FROM turbo_cards WHERE id = ?");
    s->bind(text(id), 1);
    if (!s->step()) throw E::missingRecord("TurboPersistedCard", id);
    return s->columnText(0) == "committed" && !s->isNull(1) && s->columnInt64(1) == segment;
}

bool TurboFrameRepository::reconcileCommittedMarker(const Uuid& id, int64_t segment, double at) {
    std::lock_guard lock(mutex_);
    return transaction([&] {
        const bool committed = reconcileCommittedMarkerLocked(id, segment, at);
        if (committed) dropKeptReadingLocked(id);
        return committed;
    });
}

void TurboFrameRepository::markCardCommitted(const Uuid& id, int64_t segment, double at) {
    std::lock_guard lock(mutex_);
    transaction([&] {
        if (!reconcileCommittedMarkerLocked(id, segment, at)) throw E::invalidTransition("TurboPersistedCard", id);
        dropKeptReadingLocked(id);
    });
}

void TurboFrameRepository::markCardCommitted(const Uuid& id, const Uuid& leaseID, int64_t segment, double at) {
    std::lock_guard lock(mutex_);
    if (segment < 0 || !std::isfinite(at)) throw E::invalidTransition("TurboPersistedCard", id);
    // The card's kept reading goes with the marker, in one transaction.
    transaction([&] {
        markCardCommittedLocked(id, leaseID, segment, at);
        dropKeptReadingLocked(id);
    });
}

void TurboFrameRepository::markCardCommittedLocked(const Uuid& id, const Uuid& leaseID, int64_t segment, double at) {
    {
        auto s = db().prepare(
            "UPDATE turbo_cards SET state = 'committed', committed_segment = ?, committed_at = ?, lease_id = NULL, "
            "leased_at = NULL, last_error = NULL WHERE id = ? AND state = 'processing' AND lease_id = ?");
        s->bindInt64(segment, 1);
        s->bindDouble(at, 2);
        s->bind(text(id), 3);
        s->bind(text(leaseID), 4);
        s->step();
        if (db().changes() == 1) return;
    }
    auto s = db().prepare("SELECT state, committed_segment FROM turbo_cards WHERE id = ?");
    s->bind(text(id), 1);
    if (!s->step()) throw E::missingRecord("TurboPersistedCard", id);
    if (s->columnText(0) == "committed" && !s->isNull(1) && s->columnInt64(1) == segment) return;
    throw E::leaseMismatch();
}

// ---------------------------------------------------------------------------------------
// Recovery state and progress.

TurboRecoveryState TurboFrameRepository::recoveryState(const Uuid& runID) {
    std::lock_guard lock(mutex_);
    TurboRecoveryState state;
    auto batch = loadLatestBatch(runID);
    if (!batch) return state;
    auto [processed, committed] = loadWatermark(runID, batch->id);
    loadCardsLocked(runID, batch->id);
    state.placements = loadPlacements(batch->id);
    state.rescanPlacements = loadPlacements(batch->id, true);
    state.coverage = loadCoverage(batch->id);
    state.pendingRescans = loadPendingRescans(runID, batch->id);
    state.cardRescanFrames = loadCardRescanFrames(runID, batch->id);
    state.batch = batch;
    state.lastProcessedSequence = processed;
    state.lastCommittedSegment = committed;
    return state;
}

TurboProgressSnapshot TurboFrameRepository::progress(const Uuid& runID) {
    std::unique_lock lock(mutex_);
    auto batch = loadLatestBatch(runID);
    std::string batchText = batch ? text(batch->id) : std::string();

    int64_t totalFrames = 0, openFrames = 0;
    {
        auto s = db().prepare("SELECT state, COUNT(*) FROM turbo_frames WHERE run_id = ? GROUP BY state");
        s->bind(text(runID), 1);
        while (s->step()) {
            auto state = fromRawValue<TurboFrameState>(s->columnText(0));
            if (!state) throw E::invalidRawValue("TurboFrameState", s->columnText(0));
            int64_t count = s->columnInt64(1);
            totalFrames = saturatingAdd(totalFrames, count);
            if (*state == TurboFrameState::pending || *state == TurboFrameState::processing)
                openFrames = saturatingAdd(openFrames, count);
        }
    }
    int64_t allBands = 0, completeBands = 0, batchBands = 0, completeBatchBands = 0;
    {
        auto s = db().prepare("SELECT batch_id, evidence_json, is_complete FROM turbo_coverage WHERE run_id = ?");
        s->bind(text(runID), 1);
        while (s->step()) {
            allBands = saturatingAdd(allBands, 1);
            auto evidence = decodeAs<TurboCoverageEvidence>(
                s->columnText(1), "TurboCoverageEvidence", [](const Json& j) { return TurboCoverageEvidence::fromJson(j); });
            int64_t flag = s->columnInt64(2);
            if (flag != 0 && flag != 1) throw E::invalidStoredBoolean("turbo_coverage.is_complete", flag);
            if ((flag == 1) != evidence.isComplete()) throw E::evidenceMismatch("TurboCoverageEvidence", "isComplete");
            if (flag == 1) completeBands = saturatingAdd(completeBands, 1);
            if (batch && s->columnText(0) == batchText) {
                batchBands = saturatingAdd(batchBands, 1);
                if (flag == 1) completeBatchBands = saturatingAdd(completeBatchBands, 1);
            }
        }
    }
    bool endProof = false;
    if (batch) {
        auto s = db().prepare(
            "SELECT EXISTS (SELECT 1 FROM turbo_category_evidence WHERE batch_id = ? AND kind = 'end')");
        s->bind(batchText, 1);
        if (!s->step()) throw E::invalidEvidence("TurboCategoryEndProof");
        int64_t exists = s->columnInt64(0);
        if (exists != 0 && exists != 1) throw E::invalidStoredBoolean("turbo_category_evidence.end_exists", exists);
        endProof = exists == 1;
    }
    int64_t totalCards = 0, committedCards = 0;
    {
        auto s = db().prepare("SELECT state, COUNT(*) FROM turbo_cards WHERE run_id = ? GROUP BY state");
        s->bind(text(runID), 1);
        while (s->step()) {
            auto state = fromRawValue<TurboPersistedCardState>(s->columnText(0));
            if (!state) throw E::invalidRawValue("TurboCardState", s->columnText(0));
            totalCards = saturatingAdd(totalCards, s->columnInt64(1));
            if (*state == TurboPersistedCardState::committed)
                committedCards = saturatingAdd(committedCards, s->columnInt64(1));
        }
    }
    int64_t pendingRescans = 0;
    {
        auto s = db().prepare("SELECT state, COUNT(*) FROM turbo_rescan_tasks WHERE run_id = ? GROUP BY state");
        s->bind(text(runID), 1);
        while (s->step()) {
            std::string state = s->columnText(0);
            if (state != "pending" && state != "completed") throw E::invalidRawValue("TurboRescanState", state);
            if (state == "pending") pendingRescans = saturatingAdd(pendingRescans, s->columnInt64(1));
        }
    }
    auto paths = frameRelativePaths(runID);
    auto root = dataRootURL_;
    auto provider = diskUsageProvider_;
    lock.unlock();  // the provider touches the file system; other operations may run meanwhile
    uint64_t diskBytes = provider ? provider->diskUsageBytes(root, runID, paths) : 0;

    int64_t openProducts = totalCards - committedCards;
    int64_t gaps = allBands - completeBands;
    bool workPending = openFrames > 0 || openProducts > 0 || gaps > 0 || pendingRescans > 0;
    double recognition = totalCards == 0 ? 0 : static_cast<double>(committedCards) / static_cast<double>(totalCards);
    if (recognition >= 1 && workPending) recognition = 0.99;
    bool scanned = batch && (batch->state == TurboBatchState::completed || endProof) && (batchBands >= 1 || endProof) &&
                   completeBatchBands == batchBands;
    TurboStage stage = TurboStage::scanning;
    if (batch) {
        switch (batch->state) {
            case TurboBatchState::scanning: stage = TurboStage::scanning; break;
            case TurboBatchState::recognizing: stage = TurboStage::recognizing; break;
            case TurboBatchState::rescanning: stage = TurboStage::rescanning; break;
            case TurboBatchState::completed: stage = TurboStage::completed; break;
        }
    }
    return TurboProgressSnapshot(stage, scanned ? 1.0 : 0.0, recognition, totalFrames, committedCards, gaps,
                                 pendingRescans, diskBytes, totalCards, openProducts, openFrames);
}

}  // namespace zintaro
