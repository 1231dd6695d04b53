// Placements, coverage, category evidence, rescans.

#include "turbo/model/TurboFrameRepositoryInternal.hpp"

namespace zintaro {

using namespace turborepo;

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
    storeCoverageLocked(runID, batchID, evidence, [] {});
}

void TurboFrameRepository::boundCoverageAtEnd(const Uuid& runID, const Uuid& batchID,
                                              const TurboCoverageEvidence& evidence) {
    if (!evidence.isComplete()) throw E::evidenceMismatch("TurboCoverageEvidence", "isComplete");
    std::lock_guard lock(mutex_);
    storeCoverageLocked(runID, batchID, evidence, [&] {
        auto end = db().prepare(
            "SELECT EXISTS (SELECT 1 FROM turbo_category_evidence WHERE batch_id = ? AND kind = 'end')");
        end->bind(text(batchID), 1);
        if (!end->step() || end->columnInt64(0) != 1) throw E::invalidEvidence("TurboCategoryEndProof");
        // An incomplete band starting within this one is proven by it down to the end, and
        // the rest of it lies past the end.
        auto beyond = db().prepare(
            "DELETE FROM turbo_coverage WHERE batch_id = ? AND is_complete = 0 AND start_y >= ?");
        beyond->bind(text(batchID), 1);
        beyond->bindDouble(evidence.interval.startY, 2);
        beyond->step();
    });
}

void TurboFrameRepository::storeCoverageLocked(const Uuid& runID, const Uuid& batchID,
                                               const TurboCoverageEvidence& evidence,
                                               const std::function<void()>& alsoInTransaction) {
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
        alsoInTransaction();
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
        // A divider or a second entry changes what the batch's cards are checked against.
        if (checkedCardsBatch_ == e.batchID) forgetCheckedCards();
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

}  // namespace zintaro
