// The coordinator's card path: durable card commits, confirmed-end sealing, the enqueue of
// incomplete-card rescans, rescan provenance and the details of rescan events.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "turbo/consensus/TurboConsensusError.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/coordinator/TurboCoordinatorCardWork.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

namespace zintaro {

namespace {

using Error = TurboCollectionError;
using Case = TurboCollectionError::Case;

// Which step of the reading refused a card, where its case alone does not say.
std::string readingFailureDetail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TurboConsensusError& e) {
        if (const auto& sheet = e.contactSheetError()) {
            std::string detail = sheet->caseName();
            if (sheet->frameID()) detail += " frame=" + sheet->frameID()->uppercaseString();
            return detail;
        }
        if (const auto& field = e.field()) {
            std::string detail = std::string("field=") + rawValue(*field) + " read=";
            for (size_t i = 0; i < e.attempts().size(); ++i)
                detail += (i ? "|" : "") + e.attempts()[i].normalizedValue;
            return detail;
        }
    } catch (...) {
    }
    return {};
}

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Durable card commits.

void TurboCollectionCoordinator::processDurableCards(const TurboCollectionBatchContext& context) {
    auto& ports = *dependencies_.ports;
    // The cards stored during the scan and not read yet are read by a second reader while the
    // commits go on in list order: a long list's cards no longer wait for one reader after
    // the end proof.
    Task reader;
    {
        std::lock_guard lock(mutex_);
        auto found = readAheadCardsByBatch_.find(context.batch.id);
        if (found != readAheadCardsByBatch_.end() && found->second.size() > 1)
            reader = Task([this, context] {
                while (readCardAhead(context, true)) {
                }
            }, Task::currentStopToken());
    }
    for (;;) {
        auto work = ports.leasePendingCardWork(context, 0);
        if (!work) return;
        awaitReadAhead(context, work->card.evidence.id);
        uint64_t holdOwner;
        {
            std::lock_guard lock(mutex_);
            holdOwner = newHoldOwnerLocked();
            holdFramesLocked(context.batch.id, holdOwner, cardSourceFrameIDs(work->card.evidence));
        }
        try {
            processDurableCard(*work);
            releaseHolds(context.batch.id, holdOwner);
        } catch (...) {
            releaseHolds(context.batch.id, holdOwner);
            const auto error = std::current_exception();
            const std::string caseText = errorCaseText(error);
            ports.markCardRetryable(*work, caseText);
            // Each failed reading is in the log, so a card given up shows why each attempt failed.
            if (!isCancellationError(error)) {
                std::map<std::string, std::string> details{{"run_id", context.run.runID.uppercaseString()},
                                                           {"batch_id", context.batch.id.uppercaseString()},
                                                           {"card_id", work->card.evidence.id.uppercaseString()},
                                                           {"attempt", std::to_string(work->card.attemptCount)},
                                                           {"error", caseText}};
                if (auto detail = readingFailureDetail(error); !detail.empty()) details["detail"] = std::move(detail);
                logEvent("turbo_card_reading_failed", std::move(details));
            }
            // The third attempt is the last, also when a stop ended it: the card is never
            // leased again and must not leave the run without a trace.
            if (work->card.attemptCount >= 3) giveUpCard(*work, error);
            if (isCancellationError(error)) throw;
        }
    }
}

void TurboCollectionCoordinator::giveUpCard(const TurboDurableCardWork& work, const std::exception_ptr& error) {
    const auto& context = work.context;
    const std::string category = context.batch.category.storageLabel();
    ProductIssue issue;
    issue.runID = context.run.runID;
    issue.category = category;
    issue.reason = givenUpCardReason(error);
    issue.createdAt = wallClockNow();
    if (const auto& image = work.card.evidence.image)
        if (auto record = work.frameRecords.find(image->frameID); record != work.frameRecords.end()) {
            issue.captureID = record->second.id;
            issue.frameHash = record->second.visualHash;
            issue.scrollIndex = static_cast<int>(record->second.sequence);
        }
    std::string failure;
    try {
        if (!dependencies_.ports->recordProductIssue(issue)) failure = "issue not stored";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    {
        std::lock_guard lock(mutex_);
        ++givenUpCardCountByBatch_[context.batch.id];
    }
    logEvent("turbo_card_needs_human", {{"run_id", context.run.runID.uppercaseString()},
                                        {"batch_id", context.batch.id.uppercaseString()},
                                        {"card_id", work.card.evidence.id.uppercaseString()},
                                        {"error", errorCaseText(error)},
                                        {"issue_stored", failure.empty() ? "true" : "false"}});
    logWarning("分类「" + category + "」有一个商品卡片三次识别失败，已记为问题商品");
    if (!failure.empty()) logWarning("问题商品记录失败：" + failure);
}

void TurboCollectionCoordinator::waitForOperatorOnGivenUpCards(const TurboCollectionBatchContext& context) {
    int64_t givenUp = 0;
    {
        std::lock_guard lock(mutex_);
        if (interactionMode_ != CollectionInteractionMode::manual) return;
        if (auto found = givenUpCardCountByBatch_.find(context.batch.id); found != givenUpCardCountByBatch_.end())
            givenUp = found->second;
        if (givenUp == 0) return;
        waitingForHuman_ = true;
        stage_ = TurboStage::waitingForUser;
    }
    dependencies_.ports->revokeNavigation();
    logEvent("turbo_cards_need_human", {{"run_id", context.run.runID.uppercaseString()},
                                        {"batch_id", context.batch.id.uppercaseString()},
                                        {"card_count", std::to_string(givenUp)}});
    throw Error(Case::cardNeedsHuman);
}

void TurboCollectionCoordinator::processDurableCard(const TurboDurableCardWork& work) {
    const auto& card = work.card;
    const auto& evidence = card.evidence;
    const auto& context = work.context;
    if (!card.leaseID || card.state != TurboPersistedCardState::processing || evidence.batchID != context.batch.id)
        throw Error(Case::invalidLifecycleBinding);
    if (!evidence.image || evidence.image->batchID != evidence.batchID) throw Error(Case::invalidLifecycleBinding);
    const auto source = work.frameRecords.find(evidence.image->frameID);
    if (source == work.frameRecords.end() || source->second.batchID != evidence.batchID)
        throw Error(Case::invalidLifecycleBinding);
    const auto& record = source->second;
    const auto placement = work.framePlacements.find(record.id);
    if (placement == work.framePlacements.end()) throw Error(Case::invalidLifecycleBinding);

    TurboFrameAnalysis analysis;
    analysis.lease = {context, record, Uuid::random(), false, std::nullopt};
    analysis.placement = placement->second;
    analysis.coverage = evidence.coverage;
    analysis.frameRecords = work.frameRecords;
    analysis.framePlacements = work.framePlacements;
    analysis.scanWatermarkY = evidence.coverage.interval.endY;
    analysis.commitSegment = record.sequence;
    analysis.allDependenciesResolved = true;

    auto& metrics = *dependencies_.metrics;
    TurboRecognizedCard recognized;
    StoredProductImage image;
    // A card read ahead is committed from its kept reading (its frames may be gone by now),
    // validated below exactly as a card read now.
    if (auto kept = dependencies_.ports->keptCardReading(work)) {
        recognized = std::move(kept->recognized);
        image = std::move(kept->image);
    } else {
        try {
            recognized = dependencies_.recognizer->recognize(evidence, work.frameRecords, work.categoryProof,
                                                             *dependencies_.frameLoader);
        } catch (...) {
            metrics.recordRequiredFieldConsensus(false);
            throw;
        }
        image = dependencies_.productImageStore->storeProductImage(evidence, work.frameRecords,
                                                                   *dependencies_.frameLoader);
    }
    std::optional<TurboValidatedProduct> validated;
    try {
        validated = dependencies_.validator->validate(recognized, evidence, context.batch, work.categoryProof,
                                                      work.frameRecords, work.framePlacements, image,
                                                      work.rescanProof ? &*work.rescanProof : nullptr);
    } catch (...) {
        metrics.recordRequiredFieldConsensus(false);
        throw;
    }
    metrics.recordRequiredFieldConsensus(true);
    ScreenCommit commit;
    commit.runID = context.run.runID;
    commit.category = context.batch.category.storageLabel();
    commit.captureID = record.id;
    commit.frameHash = record.visualHash;
    commit.scrollIndex = static_cast<int>(record.sequence);
    commit.products = {validated->draft()};
    TurboCommitRequest request{context, analysis, evidence, work.categoryProof, recognized, image, *validated, commit,
                               *card.leaseID};
    dependencies_.ports->commitScreen(request);
    dependencies_.ports->markCardCommitted(request);
    int64_t discovered, confirmed;
    {
        std::lock_guard lock(mutex_);
        confirmedMetricCount_ = saturatingIncrement(confirmedMetricCount_);
        discovered = discoveredMetricCount_;
        confirmed = confirmedMetricCount_;
    }
    metrics.recordRecognitionTotals(discovered, std::max<int64_t>(0, discovered - confirmed), confirmed);
}

// ---------------------------------------------------------------------------------------
// Reading stored cards ahead of their commit.

bool TurboCollectionCoordinator::readCardAhead(const TurboCollectionBatchContext& context, bool committing) {
    TurboReadAheadCard card;
    {
        std::lock_guard lock(mutex_);
        if (cancellationRequested_) return false;
        // During the scan one worker at a time, while the reading keeps up: the other stays free
        // for the next frame, so the scan's analysis does not wait behind a card's reading. A
        // long list's cards come faster than one reader reads them; then both workers read
        // while no frame waits, or they would all be read after the end, one by one. Once the
        // end is proven the commits wait for the readings instead, and these run beside them.
        auto found = readAheadCardsByBatch_.find(context.batch.id);
        if (found == readAheadCardsByBatch_.end() || found->second.empty()) return false;
        if (!committing && (endProofPersisted_ || (!cardsReadingAhead_.empty() &&
                                                   found->second.size() < kReadAheadBacklogForSecondReader)))
            return false;
        card = std::move(found->second.front());
        found->second.pop_front();
        cardsReadingAhead_.insert(card.evidence.id);
    }
    struct ReadingEnd {
        TurboCollectionCoordinator& self;
        const Uuid cardID;
        ~ReadingEnd() {
            std::lock_guard lock(self.mutex_);
            self.cardsReadingAhead_.erase(cardID);
            self.readingAheadEnded_.notify_all();
            self.signal(self.recognitionPulse_);
        }
    } readingEnd{*this, card.evidence.id};
    bool kept = false;
    try {
        // The reading and the product picture are kept in the store; the commit after the end
        // proof takes them from there and checks them in full.
        TurboKeptCardReading reading;
        reading.recognized = dependencies_.recognizer->recognize(card.evidence, card.frameRecords, card.categoryProof,
                                                                 *dependencies_.frameLoader);
        reading.image = dependencies_.productImageStore->storeProductImage(card.evidence, card.frameRecords,
                                                                           *dependencies_.frameLoader);
        kept = dependencies_.ports->keepCardReading(card.evidence, reading);
    } catch (...) {
        // A card not read now is read, and its failure handled, at its commit.
        if (Task::isCancelled()) throw;
    }
    // Kept: its frames go as soon as no other card reads them. Not kept: they stay for the commit.
    if (kept) releaseHolds(context.batch.id, card.holdOwner);
    return true;
}

void TurboCollectionCoordinator::awaitReadAhead(const TurboCollectionBatchContext& context, const Uuid& cardID) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (auto found = readAheadCardsByBatch_.find(context.batch.id); found != readAheadCardsByBatch_.end()) {
                auto& queue = found->second;
                auto own = std::find_if(queue.begin(), queue.end(),
                                        [&](const TurboReadAheadCard& c) { return c.evidence.id == cardID; });
                // Not read yet: the commit reads it itself.
                if (own != queue.end()) {
                    queue.erase(own);
                    return;
                }
            }
            if (!cardsReadingAhead_.count(cardID)) return;
        }
        // Its reader is at it: read the next card meanwhile rather than wait idle.
        if (readCardAhead(context, true)) continue;
        Lock lock(mutex_);
        const auto token = Task::currentStopToken();
        if (!readingAheadEnded_.wait(lock, token, [&] { return !cardsReadingAhead_.count(cardID); }))
            throw CancellationError();
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Confirmed-end sealing.

std::optional<TurboIncompleteCardResolution> TurboCollectionCoordinator::flushConfirmedEndCards(
    const TurboCollectionBatchContext& context, const std::optional<TurboRescanPlan>& completing,
    const std::optional<TurboStationaryProofResult>& proof, const std::function<void()>& listSealed) {
    const Uuid batchID = context.batch.id;
    std::optional<TurboRescanTask> task;
    {
        std::lock_guard lock(mutex_);
        if (!endProofPersisted_) return std::nullopt;
        if (completing)
            if (auto found = incompleteCardTasksByID_.find(completing->taskID); found != incompleteCardTasksByID_.end())
                task = found->second;
    }
    TurboCardIngestResult sealed;
    {
        std::lock_guard lock(mutex_);
        ++sealingsInFlight_[batchID];
    }
    struct SealingEnd {
        TurboCollectionCoordinator& self;
        const Uuid& batchID;
        bool ended = false;
        void end() {
            if (ended) return;
            ended = true;
            --self.sealingsInFlight_[batchID];
        }
        ~SealingEnd() {
            if (ended) return;
            std::lock_guard lock(self.mutex_);
            end();
        }
    } sealing{*this, batchID};
    if (task) {
        if (!proof || !proof->coverageEvidence || proof->coverageEvidence->interval.startY != task->interval.startY ||
            proof->coverageEvidence->interval.endY != task->interval.endY)
            failRescanCheck("proof_interval");
        sealed = dependencies_.cardAssembler->sealIncompleteCardEvidence(*task, proof->coverageEvidence->frameIDs,
                                                                         batchID);
    } else {
        sealed = dependencies_.cardAssembler->sealConfirmedEnd(batchID, dependencies_.ports->sectionEnd(context));
    }
    std::vector<TurboCardTrack> tracks;
    std::vector<TurboFrameAnalysis> analyses;
    uint64_t holdOwner;
    {
        std::lock_guard lock(mutex_);
        if (!task) {
            // The end's sealing reports every card of the batch still open. A requirement it does
            // not report was made during the scan of a card it has sealed now (or of strips that
            // are that card): a rescan of it would find no card to seal.
            std::unordered_set<TurboPartialCardRequirementKey, TurboPartialCardRequirementKeyHash> open;
            for (const auto& r : sealed.rescanRequirements)
                open.insert(requirementKey(r.batchID, r.interval, r.structuralHash));
            std::erase_if(overlapRequirements_,
                          [&](const auto& entry) { return entry.first.batchID == batchID && !open.count(entry.first); });
        }
        for (const auto& requirement : sealed.rescanRequirements) {
            const auto key = requirementKey(requirement.batchID, requirement.interval, requirement.structuralHash);
            if (boundToIncompleteCardTaskLocked(key)) continue;
            std::vector<Uuid> frames;
            if (auto found = overlapRequirements_.find(key); found != overlapRequirements_.end())
                frames = found->second.observedFrameIDs;
            frames.insert(frames.end(), requirement.observedFrameIDs.begin(), requirement.observedFrameIDs.end());
            auto merged = requirement;
            merged.observedFrameIDs = sortedUnique(std::move(frames));
            overlapRequirements_[key] = merged;
        }
        if (auto found = deferredSealedTracksByBatch_.find(batchID); found != deferredSealedTracksByBatch_.end())
            tracks = found->second;
        tracks.insert(tracks.end(), sealed.sealedTracks.begin(), sealed.sealedTracks.end());
        sealing.end();
        holdOwner = newHoldOwnerLocked();
        std::vector<Uuid> frames;
        for (const auto& track : sealed.sealedTracks)
            for (const auto& o : track.observations) frames.push_back(o.frameID);
        holdFramesLocked(batchID, holdOwner, frames);
        for (const auto& [frameID, entry] : deferredFinalizationByFrameID_)
            if (entry.analysis.lease.context.batch.id == batchID) analyses.push_back(entry.analysis);
    }
    tracks = mergeSealedTracks(tracks);
    if (tracks.empty()) {
        releaseHolds(batchID, holdOwner);
        // The cards stored while the list was scanned are committed now that its end is proven,
        // also those whose readings were kept and whose frames are gone: no frame is held for
        // them, so the hold cannot tell whether any are left.
        if (listSealed) listSealed();
        processDurableCards(context);
        releaseStoredCardHold(batchID);
        return finishConfirmedEnd(context, completing, proof);
    }
    if (completing) {
        if (!proof) failRescanCheck("no_proof");
        std::unordered_set<Uuid> proofFrames;
        if (proof->coverageEvidence)
            proofFrames.insert(proof->coverageEvidence->frameIDs.begin(), proof->coverageEvidence->frameIDs.end());
        recordIncompleteCardTracks(tracks, *completing, proofFrames, context);
    }
    const auto [frameRecords, framePlacements] = mergedAnalysisFrames(std::move(analyses), batchID);
    for (const auto& track : tracks)
        for (const auto& o : track.observations)
            if (!frameRecords.count(o.frameID) || !framePlacements.count(o.frameID))
                throw Error(Case::invalidLifecycleBinding);
    const auto categoryProof = cachedCategoryProof(context);
    validateCategoryProof(categoryProof, context, true);
    // Queued for reading like the cards stored during the scan, so that the last screen's
    // cards are read two at a time beside the commits, not one after another.
    commitSealedTracks(context, holdOwner, tracks, frameRecords, framePlacements, categoryProof, true);
    if (listSealed) listSealed();
    processDurableCards(context);
    {
        std::lock_guard lock(mutex_);
        deferredSealedTracksByBatch_.erase(batchID);
    }
    releaseHolds(batchID, holdOwner);
    releaseStoredCardHold(batchID);
    return finishConfirmedEnd(context, completing, proof);
}

std::optional<TurboIncompleteCardResolution> TurboCollectionCoordinator::finishConfirmedEnd(
    const TurboCollectionBatchContext& context, const std::optional<TurboRescanPlan>& completing,
    const std::optional<TurboStationaryProofResult>& proof) {
    const Uuid batchID = context.batch.id;
    std::optional<TurboRescanTask> task;
    std::vector<TurboCardRescanRequirement> requirements;
    std::vector<TurboCardTrack> recordedTracks;
    bool anyRequirement = false, ownRequirement = false, otherCardsAwaitRescan = false;
    {
        std::lock_guard lock(mutex_);
        if (completing)
            if (auto found = incompleteCardTasksByID_.find(completing->taskID); found != incompleteCardTasksByID_.end())
                task = found->second;
        if (completing)
            otherCardsAwaitRescan = std::any_of(incompleteCardTasksByID_.begin(), incompleteCardTasksByID_.end(),
                                                [&](const auto& entry) {
                                                    return entry.first != completing->taskID &&
                                                           entry.second.batchID == batchID;
                                                });
        for (const auto& [key, requirement] : overlapRequirements_) requirements.push_back(requirement);
        anyRequirement = !overlapRequirements_.empty();
        if (task && task->structuralHash)
            ownRequirement = overlapRequirements_.count(requirementKey(task->batchID, task->interval, *task->structuralHash)) > 0;
        if (completing)
            if (auto found = incompleteCardTracksByPlanID_.find(completing->taskID);
                found != incompleteCardTracksByPlanID_.end())
                for (const auto& [id, track] : found->second) recordedTracks.push_back(track);
    }
    if (task) {
        if (!task->structuralHash) throw Error(Case::invalidLifecycleBinding);
        if (ownRequirement) failRescanCheck("own_requirement_open");
        if (anyRequirement) failRescanCheck("requirement_open");
        // The cards of the batch's other incomplete-card rescans stay open until their own
        // rescans seal them; the last rescan finds nothing unresolved.
        if (!otherCardsAwaitRescan && !dependencies_.cardAssembler->unresolvedFrameIDs(batchID).empty())
            failRescanCheck("unresolved_frames");
        if (!proof || !proof->coverageEvidence) failRescanCheck("no_proof_coverage");
        const auto proofFrames = sortedUnique(proof->coverageEvidence->frameIDs);
        if (proofFrames.size() != 3) failRescanCheck("proof_frame_count");
        const std::unordered_set<Uuid> proofSet(proofFrames.begin(), proofFrames.end());
        std::vector<Uuid> sealedCards;
        for (const auto& track : recordedTracks)
            if (qualifiesForIncompleteCardTask(track, *task, proofSet)) sealedCards.push_back(track.id);
        if (sealedCards.empty()) failRescanCheck("no_qualifying_track");
        return TurboIncompleteCardResolution{completing->taskID, *task->structuralHash, task->interval,
                                             sortedUnique(std::move(sealedCards)), proofFrames};
    }
    requirements = orderedOverlapRequirements(std::move(requirements));
    if (requirements.empty()) return std::nullopt;
    const auto tasks = dependencies_.ports->enqueueIncompleteCardRescans(requirements, context);
    if (tasks.size() != requirements.size()) throw Error(Case::invalidLifecycleBinding);
    for (const auto& enqueued : tasks) {
        std::map<std::string, std::string> details;
        {
            std::lock_guard lock(mutex_);
            if (!enqueued.structuralHash) throw Error(Case::invalidLifecycleBinding);
            const auto key = requirementKey(enqueued.batchID, enqueued.interval, *enqueued.structuralHash);
            if (!overlapRequirements_.count(key)) throw Error(Case::invalidLifecycleBinding);
            incompleteCardTasksByID_[enqueued.id] = enqueued;
            overlapRequirements_.erase(key);
            recordRescanCompletionProvenanceLocked(enqueued, context);
            details = recoveryEventDetailsLocked(enqueued, std::nullopt, std::nullopt, std::nullopt, context,
                                                 "confirmed_end");
        }
        logEvent("turbo_exact_rescan_enqueued", std::move(details));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Provenance and event details.

namespace {
bool acceptable(const TurboRescanCompletionProvenance& p) {
    return p.sequence >= 0 && std::isfinite(p.scanWatermarkY) && p.scanWatermarkY >= 0;
}
bool newer(const TurboRescanCompletionProvenance& candidate, const TurboRescanCompletionProvenance& stored) {
    if (candidate.sequence != stored.sequence) return candidate.sequence > stored.sequence;
    return stored.frameID < candidate.frameID;
}
}  // namespace

void TurboCollectionCoordinator::retainRescanCompletionProvenanceLocked(const TurboRescanCompletionProvenance& provenance,
                                                                        const Uuid& planID) {
    if (!acceptable(provenance)) return;
    auto found = rescanCompletionProvenanceByPlanID_.find(planID);
    if (found == rescanCompletionProvenanceByPlanID_.end() || newer(provenance, found->second))
        rescanCompletionProvenanceByPlanID_[planID] = provenance;
}

void TurboCollectionCoordinator::recordRescanCompletionProvenanceLocked(const TurboRescanTask& task,
                                                                        const TurboCollectionBatchContext& context) {
    const std::unordered_set<Uuid> observed(task.observedFrameIDs.begin(), task.observedFrameIDs.end());
    for (const auto& [frameID, entry] : deferredFinalizationByFrameID_) {
        const auto& analysis = entry.analysis;
        if (analysis.lease.context.run.runID != context.run.runID ||
            analysis.lease.context.batch.id != context.batch.id)
            continue;
        for (const auto& [id, record] : analysis.frameRecords)
            if (observed.count(record.id))
                retainRescanCompletionProvenanceLocked({record.id, record.sequence, analysis.scanWatermarkY}, task.id);
    }
}

std::map<std::string, std::string> TurboCollectionCoordinator::recoveryEventDetailsLocked(
    const std::optional<TurboRescanTask>& task, const std::optional<TurboRescanPlan>& plan,
    const std::optional<TurboStationaryProofResult>& proof,
    const std::optional<TurboIncompleteCardResolution>& resolution, const TurboCollectionBatchContext& context,
    const std::string& source) const {
    std::optional<Uuid> key = plan ? std::optional<Uuid>(plan->taskID) : (task ? std::optional<Uuid>(task->id) : std::nullopt);
    std::optional<TurboRescanCompletionProvenance> provenance;
    if (key)
        if (auto found = rescanCompletionProvenanceByPlanID_.find(*key); found != rescanCompletionProvenanceByPlanID_.end())
            provenance = found->second;
    const auto observed = task ? sortedUnique(task->observedFrameIDs) : std::vector<Uuid>{};
    std::optional<int64_t> fallbackSequence;
    if (!observed.empty())
        for (const auto& [frameID, entry] : deferredFinalizationByFrameID_)
            if (auto record = entry.analysis.frameRecords.find(observed.front()); record != entry.analysis.frameRecords.end())
                fallbackSequence = fallbackSequence ? std::min(*fallbackSequence, record->second.sequence)
                                                    : record->second.sequence;
    std::optional<Uuid> frame = provenance ? std::optional<Uuid>(provenance->frameID)
                                           : (observed.empty() ? std::nullopt : std::optional<Uuid>(observed.front()));
    std::optional<int64_t> sequence = provenance ? std::optional<int64_t>(provenance->sequence) : fallbackSequence;
    std::optional<TurboLogicalInterval> interval =
        task ? std::optional<TurboLogicalInterval>(task->interval)
             : (plan ? std::optional<TurboLogicalInterval>(plan->logicalInterval) : std::nullopt);
    const auto proofFrames = proof && proof->coverageEvidence ? sortedUnique(proof->coverageEvidence->frameIDs)
                                                              : std::vector<Uuid>{};
    const auto sealedCards = resolution ? sortedUnique(resolution->sealedCardIDs) : std::vector<Uuid>{};
    double watermark = 0;
    if (provenance) {
        watermark = provenance->scanWatermarkY;
    } else {
        bool any = false;
        for (const auto& [frameID, entry] : deferredFinalizationByFrameID_)
            if (entry.analysis.lease.context.batch.id == context.batch.id) {
                watermark = any ? std::max(watermark, entry.analysis.scanWatermarkY) : entry.analysis.scanWatermarkY;
                any = true;
            }
    }
    std::string taskID = task ? task->id.uppercaseString() : (plan ? plan->taskID.uppercaseString() : "");
    return {{"run_id", context.run.runID.uppercaseString()},
            {"batch_id", context.batch.id.uppercaseString()},
            {"task_id", taskID},
            {"frame_id", frame ? frame->uppercaseString() : ""},
            {"sequence", sequence ? std::to_string(*sequence) : "-1"},
            {"interval_start_y", interval ? eventNumber(interval->startY) : ""},
            {"interval_end_y", interval ? eventNumber(interval->endY) : ""},
            {"structural_hash", task && task->structuralHash ? std::to_string(*task->structuralHash) : ""},
            {"observed_frame_ids", joinedIDs(observed)},
            {"observed_frame_count", std::to_string(observed.size())},
            {"proof_frame_ids", joinedIDs(proofFrames)},
            {"proof_frame_count", std::to_string(proofFrames.size())},
            {"sealed_card_ids", joinedIDs(sealedCards)},
            {"sealed_card_count", std::to_string(sealedCards.size())},
            {"scan_watermark_y", eventNumber(watermark)},
            {"rescan_requirement_count", std::to_string(overlapRequirements_.size())},
            {"incomplete_task_count", std::to_string(incompleteCardTasksByID_.size())},
            {"source", source}};
}

void TurboCollectionCoordinator::recordFirstTaskGroupError(const std::string& source, const std::exception_ptr& error,
                                                           const TurboCollectionBatchContext& context,
                                                           const std::optional<TurboRescanPlan>& plan) {
    std::map<std::string, std::string> details;
    {
        std::lock_guard lock(mutex_);
        std::optional<TurboRescanTask> task;
        if (plan)
            if (auto found = incompleteCardTasksByID_.find(plan->taskID); found != incompleteCardTasksByID_.end())
                task = found->second;
        details = recoveryEventDetailsLocked(task, plan, std::nullopt, std::nullopt, context, source);
    }
    details["error"] = errorCaseText(error);
    logEvent("turbo_first_error", std::move(details));
}

}  // namespace zintaro
