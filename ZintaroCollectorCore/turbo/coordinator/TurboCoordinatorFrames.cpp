// The coordinator's frame path: selected frames and stationary proofs made durable, leased
// frames analysed and their cards sealed, partial cards tracked, frames finalised.

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"

namespace zintaro {

namespace {

using Error = TurboCollectionError;
using Case = TurboCollectionError::Case;

}  // namespace

size_t TurboPartialCardRequirementKeyHash::operator()(const TurboPartialCardRequirementKey& key) const noexcept {
    // +0.0 and -0.0 are equal keys, so they must hash alike.
    auto bits = [](double v) { return std::hash<double>()(v == 0 ? 0.0 : v); };
    size_t h = std::hash<Uuid>()(key.batchID);
    h = h * 1000003u ^ bits(key.startY);
    h = h * 1000003u ^ bits(key.endY);
    h = h * 1000003u ^ std::hash<uint64_t>()(key.structuralHash);
    return h;
}

// ---------------------------------------------------------------------------------------
// Selected frames and stationary proofs.

TurboPersistedFrame TurboCollectionCoordinator::persistSelectedFrame(const TurboFrameSelection& selection,
                                                                     const std::optional<TurboRescanPlan>& rescanPlan) {
    auto& ports = *dependencies_.ports;
    {
        std::lock_guard lock(mutex_);
        if (cancellationRequested_) throw Error(Case::cancelled);
        if (diskBackpressured_) throw Error::diskNearlyFull(diskThresholds_.startupMinimumBytes, lastAvailableDiskBytes_);
    }
    validateSelection(selection);
    const auto stored = ports.storeRawFrame(selection);
    auto removeQuietly = [&] {
        try {
            ports.removeStoredRawFrame(stored);
        } catch (...) {
            // The next batch opening removes raw files that no stored frame references.
        }
    };
    if (!(stored == selection.record)) {
        removeQuietly();
        throw Error(Case::invalidLifecycleBinding);
    }
    TurboPersistedFrame persisted{selection.context, selection.capturedFrame, stored};
    if (!rescanPlan) {
        // Counted before the row exists: a worker may lease and finish it before append returns.
        std::lock_guard lock(mutex_);
        unanalysedFrameSequences_[stored.id] = stored.sequence;
        highestPersistedSequence_ = std::max(highestPersistedSequence_, stored.sequence);
    }
    try {
        if (rescanPlan)
            ports.appendRescanFrame(persisted, *rescanPlan);
        else
            ports.appendFrame(persisted);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            unanalysedFrameSequences_.erase(stored.id);
            signal(frameAnalysisPulse_);
        }
        removeQuietly();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        signal(recognitionPulse_);
    }
    dependencies_.metrics->recordQualifiedFrame();
    return persisted;
}

TurboStationaryProofResult TurboCollectionCoordinator::persistStationaryProof(
    const TurboStationaryProofPhase& phase, const std::vector<TurboFrameSelection>& selections) {
    auto& ports = *dependencies_.ports;
    if (selections.size() < 3) throw Error(Case::insufficientStationaryEvidence);
    const std::vector<TurboFrameSelection> three(selections.begin(), selections.begin() + 3);
    std::vector<double> times;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = i + 1; j < 3; ++j)
            if (three[i].record.id == three[j].record.id || three[i].record.capturedAt == three[j].record.capturedAt)
                throw Error(Case::insufficientStationaryEvidence);
        if (!(three[i].context == three[0].context)) throw Error(Case::insufficientStationaryEvidence);
        times.push_back(three[i].record.capturedAt);
    }
    if (!TurboEvidenceTiming::hasMinimumSpan(times)) throw Error(Case::insufficientStationaryEvidence);
    const std::optional<TurboRescanPlan> plan =
        phase.kind == TurboStationaryProofPhase::Kind::plannedRescan ? phase.plan : std::nullopt;
    TurboStationaryProofRequest request{phase, three[0].context, {}};
    for (const auto& selection : three) request.frames.push_back(persistSelectedFrame(selection, plan));
    TurboStationaryProofResult result;
    try {
        result = ports.analyzeStationaryProof(request);
    } catch (const Error& error) {
        // Entry or end frames that do not show the batch's category (a risk page, a dialog, a
        // page the operator opened) are for the operator to look at; the run is not lost, and
        // the next start gathers the proof again.
        const bool entry = phase.kind == TurboStationaryProofPhase::Kind::entry;
        if ((!entry && phase.kind != TurboStationaryProofPhase::Kind::end) ||
            error.kind() != Case::invalidLifecycleBinding)
            throw;
        // What these frames show is not the list: left pending, the next start would analyse
        // them as list screens (a risk page taken for the top of the list). A worker already
        // holding one drops it when it comes to analyse it.
        std::vector<TurboFrameRecord> records;
        for (const auto& frame : request.frames) records.push_back(frame.record);
        try {
            ports.setAsideUnprovenFrames(records, "categoryNotShown");
        } catch (...) {
            logEvent("turbo_unproven_frames_not_set_aside", {{"error", errorCaseText(std::current_exception())}});
            throw Error(Case::invalidLifecycleBinding);
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& record : records) unanalysedFrameSequences_.erase(record.id);
            if (!waitCause_) waitCause_ = std::current_exception();
        }
        logEvent(entry ? "turbo_category_entry_not_shown" : "turbo_category_end_not_shown",
                 {{"category", request.context.batch.category.storageLabel()}});
        handOverToHuman();
        throw;
    }
    validateProofResult(result, request);
    if (phase.isRescan()) {
        ports.persistRescanProof(result);
        return result;
    }
    if (!result.categoryEvidence) throw Error(Case::invalidLifecycleBinding);
    ports.upsertCategoryEvidence(*result.categoryEvidence, request.context);
    std::lock_guard lock(mutex_);
    categoryProofCache_.erase(request.context.batch.id);
    if (phase.kind == TurboStationaryProofPhase::Kind::entry) {
        entryProofPersisted_ = true;
        currentCategory_ = request.context.batch.category.storageLabel();
    } else {
        endProofPersisted_ = true;
        signal(recognitionPulse_);
    }
    return result;
}

TurboCategoryProof TurboCollectionCoordinator::cachedCategoryProof(const TurboCollectionBatchContext& context) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = categoryProofCache_.find(context.batch.id); found != categoryProofCache_.end()) {
            auto proof = found->second;
            dependencies_.metrics->recordCategoryCacheLookup(true);
            return proof;
        }
    }
    dependencies_.metrics->recordCategoryCacheLookup(false);
    auto proof = dependencies_.ports->loadCategoryProof(context);
    std::lock_guard lock(mutex_);
    categoryProofCache_[context.batch.id] = proof;
    return proof;
}

// ---------------------------------------------------------------------------------------
// One leased frame.

void TurboCollectionCoordinator::processRecognitionLease(const TurboRecognitionLease& lease) {
    struct ExitSignals {
        TurboCollectionCoordinator& self;
        const TurboRecognitionLease& lease;
        ~ExitSignals() {
            std::lock_guard lock(self.mutex_);
            if (!lease.anchoredRescanPlan) self.unanalysedFrameSequences_.erase(lease.record.id);
            self.signal(self.recognitionPulse_);
            self.signal(self.statePulse_);
            self.signal(self.frameAnalysisPulse_);
        }
    } exitSignals{*this, lease};
    auto& ports = *dependencies_.ports;
    auto& metrics = *dependencies_.metrics;
    const auto& context = lease.context;
    const Uuid batchID = context.batch.id;
    {
        Lock lock(mutex_);
        if (cancellationRequested_) throw Error(Case::cancelled);
        if (context.batch.runID != context.run.runID || lease.record.runID != context.run.runID ||
            lease.record.batchID != batchID)
            throw Error(Case::invalidLifecycleBinding);
        while (endProofAnalysisPending_ && lease.record.sequence > endProofGateSequence_) {
            if (cancellationRequested_) throw Error(Case::cancelled);
            if (Task::isCancelled()) throw Error(Case::incompleteCategory);
            wait(lock, recognitionPulse_);
        }
        ++activeFrameAnalysisCount_;
    }
    auto analysisEnded = [&] {
        std::lock_guard lock(mutex_);
        activeFrameAnalysisCount_ = std::max(0, activeFrameAnalysisCount_ - 1);
        signal(frameAnalysisPulse_);
    };
    TurboFrameAnalysis analysis;
    try {
        analysis = ports.analyzeFrame(lease);
    } catch (const TurboFrameAnalysisControl& control) {
        analysisEnded();
        if (control.kind() == TurboFrameAnalysisControl::Case::setAsideUnproven) {
            logEvent("turbo_unproven_frame_dropped", {{"batch_id", batchID.uppercaseString()},
                                                      {"frame_id", lease.record.id.uppercaseString()}});
            return;
        }
        logEvent("turbo_backward_jitter_discarded", {{"run_id", context.run.runID.uppercaseString()},
                                                     {"batch_id", batchID.uppercaseString()},
                                                     {"frame_id", lease.record.id.uppercaseString()},
                                                     {"sequence", std::to_string(lease.record.sequence)},
                                                     {"source", "registration_provenance_only"}});
        return;
    } catch (const FrameRegistrationError& error) {
        analysisEnded();
        // A scanned frame that cannot be aligned with the screen before it: a risk page, a
        // dialog or a page the operator opened took the list's place. The run waits for the
        // operator instead of failing; the next start measures the frame again against the
        // stored screens and lets it go unless the list is back.
        if (!lease.anchoredRescanPlan) {
            logEvent("turbo_frame_not_registered", {{"batch_id", batchID.uppercaseString()},
                                                    {"frame_id", lease.record.id.uppercaseString()},
                                                    {"sequence", std::to_string(lease.record.sequence)},
                                                    {"error", error.caseName()}});
            bool handOver = false;
            {
                std::lock_guard lock(mutex_);
                handOver = !cancellationRequested_;
                if (handOver && !waitCause_) waitCause_ = std::current_exception();
            }
            if (handOver) handOverToHuman();
        }
        throw;
    } catch (...) {
        analysisEnded();
        throw;
    }
    analysisEnded();
    const double endY = analysis.coverage.interval.endY;
    if (!std::isfinite(endY) || endY < 0 || endY > 4194304.0) throw Error(Case::invalidLifecycleBinding);
    metrics.recordScanCoverage(0, 1, false);
    if (analysis.placement.registrationErrorPixels)
        metrics.recordRegistration(*analysis.placement.registrationErrorPixels);
    metrics.recordLogicalMosaic(endY, static_cast<double>(analysis.coverage.frameIDs.size()));
    {
        std::lock_guard lock(mutex_);
        if (cancellationRequested_ || Task::isCancelled()) throw Error(Case::cancelled);
    }
    validateAnalysis(analysis, lease);
    ports.persistAnalysis(analysis);
    {
        std::lock_guard lock(mutex_);
        if (lease.anchoredRescanPlan)
            retainRescanCompletionProvenanceLocked(
                {lease.record.id, lease.record.sequence, analysis.scanWatermarkY}, lease.anchoredRescanPlan->taskID);
        if (!analysis.categoryEvidence.empty()) categoryProofCache_.erase(batchID);
    }
    {
        std::lock_guard lock(mutex_);
        ++sealingsInFlight_[batchID];
    }
    TurboCardIngestResult ingest;
    try {
        ingest = dependencies_.cardAssembler->ingest(analysis.observations, analysis.scanWatermarkY, batchID);
    } catch (...) {
        std::lock_guard lock(mutex_);
        --sealingsInFlight_[batchID];
        throw;
    }
    bool park = false, storeOnly = false;
    uint64_t holdOwner = 0, storedCardOwner = 0;
    {
        std::lock_guard lock(mutex_);
        --sealingsInFlight_[batchID];
        // A later frame can be ingested before this one; its track then names frames this
        // analysis never saw, and the confirmed-end flush commits it from every stored analysis.
        if (!lease.anchoredRescanPlan) {
            const auto unseen = [&](const TurboCardObservation& o) {
                return !analysis.frameRecords.count(o.frameID) || !analysis.framePlacements.count(o.frameID);
            };
            park = std::any_of(ingest.sealedTracks.begin(), ingest.sealedTracks.end(), [&](const TurboCardTrack& t) {
                return std::any_of(t.observations.begin(), t.observations.end(), unseen);
            });
        }
        // Cards sealed before the category's end is proven are stored at once and committed
        // only once it is; meanwhile only the frames their evidence reads are kept, not every
        // frame that showed them (a long list would keep its whole length on disk).
        storeOnly = !park && lease.requiresCategoryEndProof && !endProofPersisted_;
        if (park) {
            auto& parked = deferredSealedTracksByBatch_[batchID];
            parked.insert(parked.end(), ingest.sealedTracks.begin(), ingest.sealedTracks.end());
        } else if (!ingest.sealedTracks.empty()) {
            // Held from the moment they are sealed: the assembler no longer names their frames.
            holdOwner = newHoldOwnerLocked();
            std::vector<Uuid> frames;
            for (const auto& track : ingest.sealedTracks)
                for (const auto& o : track.observations) frames.push_back(o.frameID);
            holdFramesLocked(batchID, holdOwner, frames);
            if (storeOnly) storedCardOwner = storedCardHoldOwnerLocked(batchID);
        }
    }
    if (!ingest.rescanRequirements.empty())
        recordPartialCardRequirements(ingest.rescanRequirements, "overlap_pending", lease, analysis.scanWatermarkY,
                                      static_cast<int64_t>(ingest.sealedTracks.size()));
    if (!ingest.sealedTracks.empty()) {
        if (!park) {
            auto proof = cachedCategoryProof(context);
            validateCategoryProof(proof, context, lease.requiresCategoryEndProof && !storeOnly);
            if (lease.anchoredRescanPlan) {
                std::unordered_set<Uuid> proofFrames(analysis.coverage.frameIDs.begin(),
                                                     analysis.coverage.frameIDs.end());
                recordIncompleteCardTracks(ingest.sealedTracks, *lease.anchoredRescanPlan, proofFrames, context);
            }
            commitSealedTracks(context, storeOnly ? storedCardOwner : holdOwner, ingest.sealedTracks,
                               analysis.frameRecords, analysis.framePlacements, proof, storeOnly);
            if (!storeOnly) processDurableCards(context);
            releaseHolds(batchID, holdOwner);
        }
        recordResolvedOverlapRequirements(ingest.sealedTracks, lease, analysis.scanWatermarkY);
    }
    // Outside anchored rescans the frame is judged on its neighbours, not on the whole list.
    const auto feedback = scrollFeedbackOf(analysis, lease);
    {
        std::lock_guard lock(mutex_);
        auto found = deferredFinalizationByFrameID_.find(lease.record.id);
        if (found == deferredFinalizationByFrameID_.end())
            found = deferredFinalizationByFrameID_.emplace(lease.record.id, TurboDeferredFrameFinalization{}).first;
        if (!lease.anchoredRescanPlan) {
            double& through = resolvedThroughByBatch_[batchID];
            through = std::max(through, analysis.resolvedThroughY);
        }
        found->second.analysis = std::move(analysis);
        found->second.revision = ++deferredFinalizationRevision_;
    }
    finalizeResolvedAnalyses(context, false);
    if (feedback) applyScrollFeedback(*feedback);
}

void TurboCollectionCoordinator::commitSealedTracks(const TurboCollectionBatchContext& context, uint64_t holdOwner,
                                                    const std::vector<TurboCardTrack>& tracks,
                                                    const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                                    const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements,
                                                    const TurboCategoryProof& proof, bool readAhead) {
    for (const auto& track : tracks) {
        const auto coverage = trackCoverage(track, frameRecords, framePlacements);
        auto evidence = dependencies_.cardAssembler->assemble(track, frameRecords, coverage, proof,
                                                              *dependencies_.frameLoader);
        if (evidence.id != track.id || evidence.batchID != context.batch.id) throw Error(Case::invalidLifecycleBinding);
        uint64_t cardOwner = holdOwner;
        {
            std::lock_guard lock(mutex_);
            if (readAhead) {
                // Its own hold, so that its frames can go once its reading is kept.
                cardOwner = newHoldOwnerLocked();
                readAheadHoldsByBatch_[context.batch.id].push_back(cardOwner);
            }
            holdFramesLocked(context.batch.id, cardOwner, cardSourceFrameIDs(evidence));
        }
        dependencies_.ports->upsertCard(evidence, context);
        if (readAhead) {
            TurboReadAheadCard card{evidence, {}, proof, cardOwner};
            for (const auto& id : cardSourceFrameIDs(evidence))
                if (auto record = frameRecords.find(id); record != frameRecords.end())
                    card.frameRecords.emplace(id, record->second);
            std::lock_guard lock(mutex_);
            readAheadCardsByBatch_[context.batch.id].push_back(std::move(card));
            signal(recognitionPulse_);
        }
        int64_t discovered, confirmed;
        {
            std::lock_guard lock(mutex_);
            discoveredMetricCount_ = saturatingIncrement(discoveredMetricCount_);
            discovered = discoveredMetricCount_;
            confirmed = confirmedMetricCount_;
        }
        dependencies_.metrics->recordRecognitionTotals(discovered, std::max<int64_t>(0, discovered - confirmed),
                                       confirmed);
    }
}

// ---------------------------------------------------------------------------------------
// Cards whose frames must stay.

void TurboCollectionCoordinator::holdFramesLocked(const Uuid& batchID, uint64_t owner,
                                                  const std::vector<Uuid>& frameIDs) {
    auto& frames = heldFramesByBatch_[batchID][owner];
    frames.insert(frames.end(), frameIDs.begin(), frameIDs.end());
}

void TurboCollectionCoordinator::releaseHolds(const Uuid& batchID, uint64_t owner) {
    std::lock_guard lock(mutex_);
    auto batch = heldFramesByBatch_.find(batchID);
    if (batch == heldFramesByBatch_.end()) return;
    batch->second.erase(owner);
    if (batch->second.empty()) heldFramesByBatch_.erase(batch);
}

uint64_t TurboCollectionCoordinator::storedCardHoldOwnerLocked(const Uuid& batchID) {
    auto found = storedCardHoldByBatch_.find(batchID);
    if (found == storedCardHoldByBatch_.end()) found = storedCardHoldByBatch_.emplace(batchID, newHoldOwnerLocked()).first;
    return found->second;
}

void TurboCollectionCoordinator::releaseStoredCardHold(const Uuid& batchID) {
    std::vector<uint64_t> owners;
    {
        std::lock_guard lock(mutex_);
        if (auto found = storedCardHoldByBatch_.find(batchID); found != storedCardHoldByBatch_.end()) {
            owners.push_back(found->second);
            storedCardHoldByBatch_.erase(found);
        }
        if (auto found = readAheadHoldsByBatch_.find(batchID); found != readAheadHoldsByBatch_.end()) {
            owners.insert(owners.end(), found->second.begin(), found->second.end());
            readAheadHoldsByBatch_.erase(found);
        }
        // The end's commits are done: a card still queued was committed from its own reading.
        readAheadCardsByBatch_.erase(batchID);
    }
    for (const auto owner : owners) releaseHolds(batchID, owner);
}

std::unordered_set<Uuid> TurboCollectionCoordinator::heldFramesLocked(const Uuid& batchID) const {
    std::unordered_set<Uuid> frames;
    if (auto batch = heldFramesByBatch_.find(batchID); batch != heldFramesByBatch_.end())
        for (const auto& [owner, ids] : batch->second) frames.insert(ids.begin(), ids.end());
    return frames;
}

// ---------------------------------------------------------------------------------------
// Finalisation behind the watermark.

void TurboCollectionCoordinator::finalizeResolvedAnalyses(const TurboCollectionBatchContext& context,
                                                          bool globallyResolved) {
    const Uuid batchID = context.batch.id;
    // Only analyses stored before the assembler is asked: a frame is ingested before its
    // analysis is stored here, so the answer names every such frame an open card still reads.
    // An analysis stored after it may be of a frame ingested after it, which the answer misses.
    std::unordered_map<Uuid, uint64_t> revisions;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [frameID, entry] : deferredFinalizationByFrameID_)
            if (entry.analysis.lease.context.batch.id == batchID) revisions.emplace(frameID, entry.revision);
    }
    const auto unresolved = dependencies_.cardAssembler->unresolvedFrameIDs(batchID);
    std::vector<std::pair<int64_t, Uuid>> candidates;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<Uuid> parked;
        if (auto found = deferredSealedTracksByBatch_.find(batchID); found != deferredSealedTracksByBatch_.end())
            for (const auto& track : found->second)
                for (const auto& o : track.observations) parked.insert(o.frameID);
        if (sealingsInFlight_[batchID] > 0) return;  // a later pass finalises them
        // A frame read by a sealed card stays until the card is committed or given up.
        const auto held = heldFramesLocked(batchID);
        // Its own analysis never resolves a scanned frame (its lowest band is covered by it
        // alone then); once later frames cover the axis past it, it is resolved all the same.
        const auto through = resolvedThroughByBatch_.find(batchID);
        const auto coveredPast = [&](const TurboFrameAnalysis& analysis) {
            return through != resolvedThroughByBatch_.end() &&
                   analysis.placement.originY + analysis.placement.height <= through->second;
        };
        for (const auto& [frameID, entry] : deferredFinalizationByFrameID_) {
            if (entry.isClaimed || entry.analysis.lease.context.batch.id != batchID) continue;
            if (const auto seen = revisions.find(frameID); seen == revisions.end() || seen->second != entry.revision)
                continue;
            if (!entry.analysis.allDependenciesResolved && !globallyResolved && !coveredPast(entry.analysis)) continue;
            if (unresolved.count(frameID) || parked.count(frameID) || held.count(frameID)) continue;
            candidates.emplace_back(entry.analysis.lease.record.sequence, frameID);
        }
    }
    for (const auto& frameID : inCaptureOrder(std::move(candidates))) {
        TurboDeferredFrameFinalization entry;
        {
            std::lock_guard lock(mutex_);
            auto found = deferredFinalizationByFrameID_.find(frameID);
            if (found == deferredFinalizationByFrameID_.end() || found->second.isClaimed) continue;
            found->second.isClaimed = true;
            entry = found->second;
        }
        try {
            for (;;) {
                if (entry.stage == TurboFrameFinalizationStage::ready) {
                    dependencies_.ports->completeFrame(entry.analysis);
                    entry.stage = TurboFrameFinalizationStage::frameCompleted;
                } else if (entry.stage == TurboFrameFinalizationStage::frameCompleted) {
                    dependencies_.ports->saveWatermark(entry.analysis);
                    entry.stage = TurboFrameFinalizationStage::watermarkSaved;
                } else {
                    dependencies_.ports->removeRawFrame(entry.analysis);
                    std::lock_guard lock(mutex_);
                    deferredFinalizationByFrameID_.erase(frameID);
                    break;
                }
                std::lock_guard lock(mutex_);
                if (auto found = deferredFinalizationByFrameID_.find(frameID); found != deferredFinalizationByFrameID_.end())
                    found->second.stage = entry.stage;
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (auto found = deferredFinalizationByFrameID_.find(frameID); found != deferredFinalizationByFrameID_.end()) {
                found->second.isClaimed = false;
                found->second.stage = entry.stage;
            }
            throw;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Partial-card overlaps.

namespace {
std::map<std::string, std::string> overlapEventDetails(const TurboRecognitionLease& lease,
                                                       const TurboCardRescanRequirement& requirement,
                                                       const std::vector<Uuid>& observed, double scanWatermarkY,
                                                       int64_t trackCount, size_t pendingCount, const std::string& source) {
    return {{"run_id", lease.context.run.runID.uppercaseString()},
            {"batch_id", requirement.batchID.uppercaseString()},
            {"frame_id", lease.record.id.uppercaseString()},
            {"sequence", std::to_string(lease.record.sequence)},
            {"interval_start_y", eventNumber(requirement.interval.startY)},
            {"interval_end_y", eventNumber(requirement.interval.endY)},
            {"structural_hash", std::to_string(requirement.structuralHash)},
            {"observed_frame_ids", joinedIDs(observed)},
            {"observed_frame_count", std::to_string(observed.size())},
            {"scan_watermark_y", eventNumber(scanWatermarkY)},
            {"sealed_track_count", std::to_string(trackCount)},
            {"rescan_requirement_count", std::to_string(pendingCount)},
            {"source", source}};
}
}  // namespace

void TurboCollectionCoordinator::recordPartialCardRequirements(
    const std::vector<TurboCardRescanRequirement>& requirements, const std::string& source,
    const TurboRecognitionLease& lease, double scanWatermarkY, int64_t sealedTrackCount) {
    for (const auto& requirement : requirements) {
        std::optional<std::map<std::string, std::string>> details;
        {
            std::lock_guard lock(mutex_);
            const auto key = requirementKey(requirement.batchID, requirement.interval, requirement.structuralHash);
            // Already handed to an incomplete-card rescan (a frame analysed again after a
            // resume reports it anew): that rescan completes it, it must not wait again.
            if (boundToIncompleteCardTaskLocked(key)) continue;
            auto found = overlapRequirements_.find(key);
            const bool isNew = found == overlapRequirements_.end();
            std::vector<Uuid> frames = isNew ? std::vector<Uuid>{} : found->second.observedFrameIDs;
            frames.insert(frames.end(), requirement.observedFrameIDs.begin(), requirement.observedFrameIDs.end());
            TurboCardRescanRequirement merged = requirement;
            merged.observedFrameIDs = sortedUnique(std::move(frames));
            overlapRequirements_[key] = merged;
            if (isNew)
                details = overlapEventDetails(lease, requirement, sortedUnique(requirement.observedFrameIDs),
                                              scanWatermarkY, sealedTrackCount, overlapRequirements_.size(), source);
        }
        if (details) logEvent("turbo_partial_card_overlap_pending", std::move(*details));
    }
}

bool TurboCollectionCoordinator::boundToIncompleteCardTaskLocked(const TurboPartialCardRequirementKey& key) const {
    return std::any_of(incompleteCardTasksByID_.begin(), incompleteCardTasksByID_.end(), [&](const auto& entry) {
        const auto& task = entry.second;
        return task.structuralHash && requirementKey(task.batchID, task.interval, *task.structuralHash) == key;
    });
}

void TurboCollectionCoordinator::recordResolvedOverlapRequirements(const std::vector<TurboCardTrack>& tracks,
                                                                   const TurboRecognitionLease& lease,
                                                                   double scanWatermarkY) {
    std::vector<TurboPartialCardRequirementKey> resolved;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, requirement] : overlapRequirements_) {
            const bool byAny = std::any_of(tracks.begin(), tracks.end(), [&](const TurboCardTrack& track) {
                if (track.batchID != requirement.batchID) return false;
                const bool sameCard = std::any_of(track.observations.begin(), track.observations.end(), [&](const auto& o) {
                    return o.structuralHash == requirement.structuralHash;
                });
                return sameCard && std::max(requirement.interval.startY, track.logicalRect.minY()) <
                                       std::min(requirement.interval.endY, track.logicalRect.maxY());
            });
            if (byAny) resolved.push_back(key);
        }
    }
    for (const auto& key : resolved) {
        std::map<std::string, std::string> details;
        {
            std::lock_guard lock(mutex_);
            auto found = overlapRequirements_.find(key);
            if (found == overlapRequirements_.end()) continue;
            const auto requirement = found->second;
            overlapRequirements_.erase(found);
            details = overlapEventDetails(lease, requirement, requirement.observedFrameIDs, scanWatermarkY,
                                          static_cast<int64_t>(tracks.size()), overlapRequirements_.size(),
                                          "overlap_resolved");
        }
        logEvent("turbo_partial_card_overlap_resolved", std::move(details));
    }
}

}  // namespace zintaro
