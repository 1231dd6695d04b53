#include "turbo/model/TurboFrameRepository.hpp"

#include "turbo/model/TurboFrameRepositoryInternal.hpp"

namespace zintaro {

namespace fs = std::filesystem;
using namespace turborepo;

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

}  // namespace zintaro
