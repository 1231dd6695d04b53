#pragma once
// The scripted port's card queue: stored cards, their leases and commits, and the readings
// kept ahead of a commit.

#include "ScriptedTurboPorts.hpp"

namespace zintaro::scripted {

inline void ScriptedPorts::upsertCard(const TurboCardEvidence& evidence, const TurboCollectionBatchContext& context) {
    std::lock_guard lock(store_->mutex);
    alive();
    if (store_->cards.count(evidence.id)) return;
    TurboPersistedCard card;
    card.evidence = evidence;
    card.runID = context.run.runID;
    card.batchID = context.batch.id;
    store_->cards[evidence.id] = card;
}

inline std::optional<TurboDurableCardWork> ScriptedPorts::leasePendingCardWork(const TurboCollectionBatchContext& context, int) {
    std::optional<TurboDurableCardWork> work;
    {
        std::lock_guard lock(store_->mutex);
        alive();
        TurboPersistedCard* next = nullptr;
        for (auto& [id, card] : store_->cards) {
            if (card.batchID != context.batch.id) continue;
            if (card.state != TurboPersistedCardState::committed && store_->collectionProducts.count(id)) {
                card.state = TurboPersistedCardState::committed;
                store_->keptReadings.erase(id);
                continue;
            }
            // Like the production store: the topmost card of the list first.
            if (card.state == TurboPersistedCardState::discovered && card.attemptCount < 3 &&
                (!next || card.evidence.logicalRect.minY() < next->evidence.logicalRect.minY()))
                next = &card;
        }
        if (!next) return std::nullopt;
        next->state = TurboPersistedCardState::processing;
        next->attemptCount += 1;
        next->leaseID = Uuid::random();
        TurboDurableCardWork leased;
        leased.context = context;
        leased.card = *next;
        leased.categoryProof = store_->batches[store_->batchIndex(context.batch.id)].proof;
        leased.categoryProof.batchID = context.batch.id;
        leased.categoryProof.navigationEpoch = context.batch.navigationEpoch;
        for (const auto& [id, frame] : store_->frames)
            if (frame.record.batchID == context.batch.id) leased.frameRecords[id] = frame.record;
        for (const auto& [id, placement] : store_->placements)
            if (placement.batchID == context.batch.id) leased.framePlacements[id] = placement;
        work = std::move(leased);
    }
    point("leasePendingCardWork", work->card.evidence.id);
    return work;
}

inline void ScriptedPorts::markCardRetryable(const TurboDurableCardWork& work, const std::string& error) {
    std::lock_guard lock(store_->mutex);
    alive();
    auto& card = store_->cards.at(work.card.evidence.id);
    if (card.leaseID != work.card.leaseID) throw std::runtime_error("lease mismatch");
    card.state = card.attemptCount >= 3 ? TurboPersistedCardState::needsHuman : TurboPersistedCardState::discovered;
    card.leaseID.reset();
    card.lastError = error;
}

inline bool ScriptedPorts::hasTerminalCardFailure(const TurboCollectionBatchContext& context) {
    std::lock_guard lock(store_->mutex);
    for (const auto& [id, card] : store_->cards)
        if (card.batchID == context.batch.id && card.state == TurboPersistedCardState::needsHuman) return true;
    return false;
}

inline CommitResult ScriptedPorts::commitScreen(const TurboCommitRequest& request) {
    std::lock_guard lock(store_->mutex);
    alive();
    CommitResult result;
    if (store_->collectionProducts.count(request.evidence.id)) {
        result.existingProducts = 1;
    } else {
        store_->collectionProducts[request.evidence.id] = 1;
        result.insertedProducts = 1;
    }
    return result;
}

inline void ScriptedPorts::markCardCommitted(const TurboCommitRequest& request) {
    std::lock_guard lock(store_->mutex);
    alive();
    auto& card = store_->cards.at(request.evidence.id);
    if (card.state != TurboPersistedCardState::processing || card.leaseID != request.cardLeaseID)
        throw std::runtime_error("card not leased");
    card.state = TurboPersistedCardState::committed;
    card.leaseID.reset();
    store_->keptReadings.erase(request.evidence.id);
}

inline bool ScriptedPorts::keepCardReading(const TurboCardEvidence& evidence, const TurboKeptCardReading& reading) {
    std::lock_guard lock(store_->mutex);
    alive();
    if (refusesToKeep && refusesToKeep(evidence.id)) return false;
    const auto& card = store_->cards.at(evidence.id);
    if (card.state != TurboPersistedCardState::discovered && card.state != TurboPersistedCardState::processing)
        return false;
    store_->keptReadings.emplace(evidence.id, reading);
    return true;
}

inline std::optional<TurboKeptCardReading> ScriptedPorts::keptCardReading(const TurboDurableCardWork& work) {
    std::lock_guard lock(store_->mutex);
    alive();
    auto found = store_->keptReadings.find(work.card.evidence.id);
    if (found == store_->keptReadings.end()) return std::nullopt;
    return found->second;
}

}  // namespace zintaro::scripted
