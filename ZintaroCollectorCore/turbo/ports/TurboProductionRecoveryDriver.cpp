#include "turbo/ports/TurboProductionRecoveryDriver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "support/Task.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/ports/TurboPortBinding.hpp"

namespace zintaro {

namespace {

// An unreadable kept reading counts as none: the card's frames stay for a fresh reading.
bool hasKeptReading(TurboFramePersisting& persistence, const Uuid& cardID) {
    try {
        return persistence.keptCardReading(cardID).has_value();
    } catch (const JsonError&) {
        return false;
    }
}

int64_t countPendingOrProcessing(const std::vector<TurboFrameRecord>& frames) {
    return std::count_if(frames.begin(), frames.end(), [](const TurboFrameRecord& f) {
        return f.state == TurboFrameState::pending || f.state == TurboFrameState::processing;
    });
}
}  // namespace

TurboProductionRecoveryDriver::TurboProductionRecoveryDriver(
    std::shared_ptr<TurboFramePersisting> persistence, std::shared_ptr<TurboFrameStore> frameStore,
    std::shared_ptr<TurboCardDetecting> cardDetector, std::shared_ptr<TurboRescanPlanner> rescanPlanner,
    std::shared_ptr<DiskCapacityProviding> diskCapacity, std::filesystem::path turboRoot, TurboCategoryBatch initialBatch,
    std::shared_ptr<TurboProductionMosaicState> mosaicState, double calibratedCardHeight, std::shared_ptr<Clock> clock)
    : persistence_(std::move(persistence)),
      frameStore_(std::move(frameStore)),
      cardDetector_(std::move(cardDetector)),
      rescanPlanner_(std::move(rescanPlanner)),
      diskCapacity_(std::move(diskCapacity)),
      turboRoot_(std::move(turboRoot)),
      initialBatch_(std::move(initialBatch)),
      mosaicState_(std::move(mosaicState)),
      calibratedCardHeight_(calibratedCardHeight),
      clock_(std::move(clock)) {}

void TurboProductionRecoveryDriver::announceLeaseWaits(std::function<void(const std::string&)> notice,
                                                       std::function<void(const CollectionLogEvent&)> log) {
    leaseWaitNotice_ = std::move(notice);
    leaseWaitLog_ = std::move(log);
}

void TurboProductionRecoveryDriver::restoreLeasesAfterExpiry(const Uuid& runID) {
    for (;;) {
        Task::checkCancellation();
        const double now = clock_->now();
        const double cutoff = now - leaseTimeoutSeconds;
        persistence_->restoreExpiredLeases(runID, cutoff);
        persistence_->restoreExpiredCardLeases(runID, cutoff);
        const auto expiry = persistence_->nextLeaseExpiry(runID, leaseTimeoutSeconds);
        if (!expiry) return;
        double left = std::max(*expiry - now + wakeUpMarginSeconds, wakeUpMarginSeconds);
        if (!leaseWaitNotice_ && !leaseWaitLog_) {
            clock_->sleep(left);
            continue;
        }
        // A run resumed soon after its interruption waits up to half a minute here, its list
        // still: the operator is told what it waits for and how long, second by second.
        for (int second = 0; left > 0; ++second) {
            const std::string text = "正在恢复中断的极速采集：等待中断前未完成的识别任务释放，约 " +
                                     std::to_string(static_cast<int64_t>(std::ceil(left))) + " 秒后继续";
            try {
                if (leaseWaitNotice_) leaseWaitNotice_(text);
                if (leaseWaitLog_ && second % 10 == 0) leaseWaitLog_(CollectionLogEvent::info(text));
            } catch (...) {
                // Telling never stops the recovery.
            }
            const double step = std::min(left, 1.0);
            clock_->sleep(step);
            left -= step;
        }
    }
}

void TurboProductionRecoveryDriver::resumePendingFrameFinalizations(const Uuid& runID, const Uuid& batchID) {
    for (const auto& finalization : persistence_->loadPendingFrameFinalizations(runID, batchID)) {
        if (finalization.stage == TurboPersistedFrameFinalizationStage::frameCompleted)
            persistence_->saveFinalizationWatermark(finalization);
        frameStore_->removeIfPresent(finalization.record);
        persistence_->markFrameRawRemoved(finalization.record.id);
    }
}

TurboCollectionRecovery TurboProductionRecoveryDriver::openBatch(const TurboCollectionRunContext& run) {
    if (initialBatch_.runID != run.runID) throwInvalidLifecycleBinding();
    persistence_->migrate();
    restoreLeasesAfterExpiry(run.runID);
    TurboRecoveryState recovery = persistence_->recoveryState(run.runID);
    TurboCategoryBatch batch;
    if (!recovery.batch) {
        persistence_->createBatch(initialBatch_);
        batch = initialBatch_;
        recovery = persistence_->recoveryState(run.runID);
    } else {
        batch = *recovery.batch;
        if (batch.runID != run.runID) throwInvalidLifecycleBinding();
    }
    const auto frames = persistence_->loadFrames(run.runID, batch.id);
    resumePendingFrameFinalizations(run.runID, batch.id);
    std::vector<std::string> referenced;
    for (const auto& f : frames) referenced.push_back(f.relativePath);
    frameStore_->reconcilePublishedFrames(referenced);
    const auto cards = persistence_->loadCards(run.runID, batch.id);
    TurboCategoryProof proof = persistence_->loadCategoryProof(batch.id);

    TurboCollectionRecovery result;
    result.context = {run, batch};
    std::unordered_map<Uuid, int64_t> sequences;
    for (const auto& f : frames) {
        result.frameRecords.emplace(f.id, f);
        sequences.emplace(f.id, f.sequence);
    }
    for (const auto& p : everyPlacement(recovery)) result.framePlacements.emplace(p.frameID, p);

    // Chain order: origin, then capture sequence (an unknown frame last), then identifier text.
    std::vector<TurboFramePlacement> sorted = recovery.placements;
    const auto sequenceOf = [&](const Uuid& id) {
        const auto found = sequences.find(id);
        return found == sequences.end() ? std::numeric_limits<int64_t>::max() : found->second;
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TurboFramePlacement& a, const TurboFramePlacement& b) {
        if (a.originY != b.originY) return a.originY < b.originY;
        const int64_t sa = sequenceOf(a.frameID), sb = sequenceOf(b.frameID);
        if (sa != sb) return sa < sb;
        return a.frameID.uppercaseString() < b.frameID.uppercaseString();
    });
    std::optional<TurboFrameRecord> lastFrame;
    if (!sorted.empty()) {
        const auto found = result.frameRecords.find(sorted.back().frameID);
        if (found != result.frameRecords.end()) lastFrame = found->second;
    }
    mosaicState_->restore(batch.id, sorted, lastFrame, sequences, result.frameRecords);

    std::unordered_set<Uuid> incompleteCardFrames, pendingTasks;
    for (const auto& task : recovery.pendingRescans) {
        pendingTasks.insert(task.id);
        rescanPlanner_->enqueue(task, batch.category, calibratedCardHeight_);
        if (task.reason == TurboRescanReason::incompleteCardEvidence)
            incompleteCardFrames.insert(task.observedFrameIDs.begin(), task.observedFrameIDs.end());
    }
    // A card rescan's frames are replayed as their analysis saw them, with the rescan's card
    // only: its frames at rest may show the next cut card whole, a fraction of a pixel off the
    // scan, and that card would no longer match its own stored rescan.
    // The frames of a rescan still pending are not replayed: the resumed rescan leases them
    // again, and its card must first be rebuilt as cut to match the stored task.
    std::unordered_map<Uuid, TurboLogicalInterval> cardRescanIntervals;
    std::unordered_set<Uuid> pendingRescanFrames, provenFrames;
    for (const auto& band : recovery.coverage) provenFrames.insert(band.frameIDs.begin(), band.frameIDs.end());
    for (const auto& f : recovery.cardRescanFrames) {
        cardRescanIntervals.emplace(f.frameID, f.interval);
        const auto record = result.frameRecords.find(f.frameID);
        const bool unfinished = record != result.frameRecords.end() && (record->second.state == TurboFrameState::pending ||
                                                                         record->second.state == TurboFrameState::processing);
        if (pendingTasks.count(f.taskID)) {
            pendingRescanFrames.insert(f.frameID);
            if (unfinished && !provenFrames.count(f.frameID)) result.unprovenRescanFrameIDs.push_back(f.frameID);
            continue;
        }
        if (unfinished) result.completedRescanFrameIDs.push_back(f.frameID);
    }
    const bool entryStored = proof.holds(TurboCategoryEvidenceKind::entry);
    std::vector<const TurboFrameRecord*> replay;
    for (const auto& f : frames) {
        const bool unfinished = f.state == TurboFrameState::pending || f.state == TurboFrameState::processing;
        if (!entryStored) {
            if (unfinished) result.framesBeforeEntryIDs.push_back(f.id);
            continue;
        }
        if ((unfinished || incompleteCardFrames.count(f.id)) && !pendingRescanFrames.count(f.id)) replay.push_back(&f);
    }
    std::stable_sort(replay.begin(), replay.end(), [](const auto* a, const auto* b) { return a->sequence < b->sequence; });
    for (const auto* frame : replay) {
        const auto placement = result.framePlacements.find(frame->id);
        if (placement == result.framePlacements.end()) continue;
        const BgraImage image = frameStore_->load(*frame);
        auto observations = cardDetector_->detect(image, *frame, placement->second);
        if (const auto rescan = cardRescanIntervals.find(frame->id); rescan != cardRescanIntervals.end())
            keepRescannedCard(observations, rescan->second);
        result.replayObservations.insert(result.replayObservations.end(), observations.begin(), observations.end());
    }

    for (const auto& band : recovery.coverage) {
        if (!result.coverage || band.interval.endY > result.coverage->interval.endY ||
            (band.interval.endY == result.coverage->interval.endY && band.interval.startY < result.coverage->interval.startY))
            result.coverage = band;
    }
    const double proposed = sorted.empty() ? 0 : sorted.back().originY + sorted.back().height;
    result.scanWatermarkY = TurboSafeWatermarkPolicy::clamp(proposed, result.replayObservations);

    const TurboProgressSnapshot progress = persistence_->progress(run.runID);
    rawDiskAccounting_.set(progress.temporaryDiskBytes);
    if (!proof.evidence.empty()) result.categoryProof = std::move(proof);
    for (const auto& card : cards) {
        result.persistedCardIDs.insert(card.evidence.id);
        // A card whose reading is kept is committed from it: its frames need not stay.
        if ((card.state == TurboPersistedCardState::discovered || card.state == TurboPersistedCardState::processing) &&
            !hasKeptReading(*persistence_, card.evidence.id)) {
            const auto read = cardSourceFrameIDs(card.evidence);
            result.uncommittedCardFrameIDs.insert(result.uncommittedCardFrameIDs.end(), read.begin(), read.end());
        }
        // A pending rescan killed after storing its card, before it was marked completed: known
        // as stored, that card would swallow its task's cut card. The resumed rescan seals it
        // again under the same identity. Its picture and text may come from whole views the scan
        // had of the cut card; then only its coverage holds the rescan's frames, and the card
        // lies over the task's place (a neighbour read later can be covered by them too).
        const auto& e = card.evidence;
        const double middleY = e.logicalRect.minY() + e.logicalRect.absHeight() / 2;
        const bool fromPendingRescan =
            (e.image && pendingRescanFrames.count(e.image->frameID)) ||
            std::any_of(e.textSources.begin(), e.textSources.end(),
                        [&](const auto& t) { return pendingRescanFrames.count(t.frameID) > 0; }) ||
            std::any_of(e.coverage.frameIDs.begin(), e.coverage.frameIDs.end(), [&](const Uuid& id) {
                if (!pendingRescanFrames.count(id)) return false;
                const TurboLogicalInterval& task = cardRescanIntervals.at(id);
                return task.startY <= middleY && middleY < task.endY;
            });
        if (!fromPendingRescan) result.persistedCardRects.push_back(e.logicalRect);
    }
    result.progress = progress;
    result.pendingRescans = recovery.pendingRescans;
    return result;
}

TurboBackpressureSnapshot TurboProductionRecoveryDriver::backpressureSnapshot(const TurboCollectionBatchContext& context) {
    TurboBackpressureSnapshot snapshot;
    // Frames still to analyse. An analysed frame stays leased until its cards are committed,
    // which waits for the category's end: counted here, enough of them would stop the scroll
    // that has to reach that end.
    snapshot.pendingFrameCount = persistence_->countFramesAwaitingAnalysis(context.run.runID, context.batch.id);
    snapshot.availableDiskBytes = diskCapacity_->availableBytes(turboRoot_.string());
    snapshot.temporaryRawBytes = rawDiskAccounting_.currentBytes();
    snapshot.writerDepth = 0;  // the ports fill in their writer queue's depth
    return snapshot;
}

void TurboProductionRecoveryDriver::recordStoredRawFrame(const TurboFrameRecord& record) {
    rawDiskAccounting_.recordStored(record);
}

void TurboProductionRecoveryDriver::recordRemovedRawFrame(const TurboFrameRecord& record) noexcept {
    rawDiskAccounting_.recordRemoved(record);
}

TurboCompletionSnapshot TurboProductionRecoveryDriver::completionSnapshot(const TurboCollectionBatchContext& context) {
    const auto frames = persistence_->loadFrames(context.run.runID, context.batch.id);
    const TurboProgressSnapshot progress = persistence_->progress(context.run.runID);
    TurboCompletionSnapshot snapshot;
    snapshot.pendingFrameCount = countPendingOrProcessing(frames);
    // The batch's cards still to commit. One given up after its third attempt is a product
    // issue, not work left: counted, it would keep the category from ever completing. Earlier
    // batches completed with nothing else open.
    const auto cards = persistence_->loadCards(context.run.runID, context.batch.id);
    snapshot.uncommittedProductCount = std::count_if(cards.begin(), cards.end(), [](const TurboPersistedCard& card) {
        return card.state == TurboPersistedCardState::discovered || card.state == TurboPersistedCardState::processing;
    });
    snapshot.coverageGapCount = progress.coverageGapCount;
    snapshot.pendingRescanCount = progress.pendingRescanCount;
    return snapshot;
}

bool TurboProductionRecoveryDriver::boundCoverageAtSectionEnd(const TurboCollectionBatchContext& context,
                                                              double sectionEnd) {
    if (!std::isfinite(sectionEnd) || !(sectionEnd > 0)) return false;
    if (!persistence_->loadCategoryProof(context.batch.id).holds(TurboCategoryEvidenceKind::end)) return false;
    const auto coverage = mosaicState_->provenCoverage(context.batch.id, {0, sectionEnd});
    if (!coverage) return false;
    persistence_->boundCoverageAtEnd(context.run.runID, context.batch.id, *coverage);
    return true;
}

}  // namespace zintaro
