// Batches, frames, leases and finalisation.

#include "turbo/model/TurboFrameRepositoryInternal.hpp"

namespace zintaro {

using namespace turborepo;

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

}  // namespace zintaro
