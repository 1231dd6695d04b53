// Card queue.

#include "turbo/model/TurboFrameRepositoryInternal.hpp"

namespace zintaro {

using namespace turborepo;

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
    std::string json = s.columnText(4);
    const auto* checked = checkedEvidence(id, card.batchID, json);
    card.evidence = checked ? *checked
                            : decodeAs<TurboCardEvidence>(json, "TurboCardEvidence", [](const Json& j) {
                                  return TurboCardEvidence::fromJson(j);
                              });
    if (card.evidence.id != id || card.evidence.batchID != card.batchID) throw E::invalidEvidence("TurboCardEvidence");
    if (card.evidence.logicalRect.minY() != s.columnDouble(3))
        throw E::evidenceMismatch("TurboCardEvidence", "logicalY");
    if (!checked) {
        validateCardEvidence(card.evidence, proofs);
        rememberChecked(id, card.batchID, std::move(json), card.evidence);
    }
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

const TurboCardEvidence* TurboFrameRepository::checkedEvidence(const Uuid& cardID, const Uuid& batchID,
                                                                const std::string& json) const {
    if (checkedCardsBatch_ != batchID) return nullptr;
    auto found = checkedCards_.find(cardID);
    if (found == checkedCards_.end() || found->second.json != json) return nullptr;
    return &found->second.evidence;
}

void TurboFrameRepository::rememberChecked(const Uuid& cardID, const Uuid& batchID, std::string json,
                                           const TurboCardEvidence& evidence) {
    // One batch at a time: a run reads its current batch's cards over and over, earlier ones
    // seldom, and the evidence of a long list is megabytes.
    if (checkedCardsBatch_ != batchID) {
        checkedCards_.clear();
        checkedCardsBatch_ = batchID;
    }
    checkedCards_.insert_or_assign(cardID, CheckedCard{std::move(json), evidence});
}

void TurboFrameRepository::forgetCheckedCards() noexcept {
    checkedCards_.clear();
    checkedCardsBatch_.reset();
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

std::vector<TurboFramePlacement> TurboFrameRepository::loadBatchPlacements(const Uuid& runID, const Uuid& batchID,
                                                                           bool rescanFrames) {
    std::lock_guard lock(mutex_);
    Uuid batchRun = batchRunID(batchID);
    if (batchRun != runID) throw E::relationshipMismatch("TurboFramePlacement", "runID", batchRun, runID);
    return loadPlacements(batchID, rescanFrames);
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

}  // namespace zintaro
