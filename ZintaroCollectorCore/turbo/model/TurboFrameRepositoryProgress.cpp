// Recovery state and progress.

#include "turbo/model/TurboFrameRepositoryInternal.hpp"

namespace zintaro {

using namespace turborepo;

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
