#include "turbo/ports/TurboCollectionProductionPorts.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "turbo/ports/TurboPortBinding.hpp"

namespace zintaro {

namespace {

std::unordered_map<Uuid, TurboFrameRecord> framesByID(const std::vector<TurboFrameRecord>& frames) {
    std::unordered_map<Uuid, TurboFrameRecord> byID;
    for (const auto& frame : frames) byID.emplace(frame.id, frame);
    return byID;
}

// A card completed by an exact rescan is also seen on the rescan's frames, which are taken
// after the category's end was proven: the validator holds those to the category's entry
// instead of the entry-to-end window. Nothing for a card seen only by the continuous scan.
std::optional<TurboCoverageEvidence> rescanFramesOf(const TurboCoverageEvidence& coverage,
                                                    const std::vector<TurboFramePlacement>& rescanPlacements) {
    std::unordered_set<Uuid> rescanFrames;
    for (const auto& placement : rescanPlacements) rescanFrames.insert(placement.frameID);
    TurboCoverageEvidence proof;
    proof.interval = coverage.interval;
    for (size_t k = 0; k < coverage.frameIDs.size() && k < coverage.captureTimes.size(); ++k)
        if (rescanFrames.count(coverage.frameIDs[k])) {
            proof.frameIDs.push_back(coverage.frameIDs[k]);
            proof.captureTimes.push_back(coverage.captureTimes[k]);
        }
    if (proof.frameIDs.empty()) return std::nullopt;
    return proof;
}

// The capture loop asks about the frame it selected last; a few more cover the stationary
// proofs gathered in between.
constexpr size_t kRecentlyShownFrames = 4;

}  // namespace

TurboPortTimeSplit::Measurement TurboCollectionProductionPorts::measure(TurboPortTimeSplit::Work work) const {
    return TurboPortTimeSplit::Measurement(deps_.timeSplit.get(), work);
}

std::optional<BgraImage> TurboCollectionProductionPorts::shownPixels(const Uuid& frameID) {
    std::lock_guard lock(shownMutex_);
    for (const auto& [id, pixels] : recentlyShown_)
        if (id == frameID) return pixels;
    return std::nullopt;
}

TurboCollectionProductionPorts::TurboCollectionProductionPorts(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    if (!deps_.frameStore || !deps_.persistence || !deps_.collectionRepository || !deps_.recoveryDriver ||
        !deps_.frameProcessor || !deps_.categoryProcessor || !deps_.navigationProcessor || !deps_.rescanProcessor ||
        !deps_.clock)
        throw std::invalid_argument("turbo production ports: a required collaborator is missing");
    shownCategory_ = deps_.preparedCategory;
}

TurboCollectionRecovery TurboCollectionProductionPorts::openBatch(const TurboCollectionRunContext& run) {
    TurboCollectionRecovery recovery = deps_.recoveryDriver->openBatch(run);
    // Preparation finds the category of the last committed product, but the reopened batch may
    // be a later one with nothing committed yet: its frames would never join its stored ones.
    const CategoryPath& category = recovery.context.batch.category;
    std::optional<CategoryPath> shown;
    {
        std::lock_guard lock(shownCategoryMutex_);
        shown = shownCategory_;
    }
    if (shown && shown->identity() != category.identity()) {
        deps_.navigationProcessor->enterCategory(recovery.context);
        logEvent("turbo_batch_category_entered", {{"run_id", run.runID.uppercaseString()},
                                                  {"from", shown->storageLabel()},
                                                  {"category", category.storageLabel()}});
        std::lock_guard lock(shownCategoryMutex_);
        shownCategory_ = category;
    }
    // The replayed frames are analysed again, and analysis keeps to the batch's section: the
    // replay must hand the card evidence the very observations that analysis will.
    std::vector<Uuid> order;
    std::unordered_map<Uuid, std::vector<TurboCardObservation>> byFrame;
    for (const auto& o : recovery.replayObservations) {
        auto& list = byFrame[o.frameID];
        if (list.empty()) order.push_back(o.frameID);
        list.push_back(o);
    }
    std::vector<TurboCardObservation> kept;
    for (const auto& id : order) {
        const auto record = recovery.frameRecords.find(id);
        const auto placement = recovery.framePlacements.find(id);
        TurboFrameAnalysis analysis;
        analysis.observations = std::move(byFrame[id]);
        if (record != recovery.frameRecords.end() && placement != recovery.framePlacements.end()) {
            analysis.lease.context = recovery.context;
            analysis.lease.record = record->second;
            analysis.placement = placement->second;
            deps_.categoryProcessor->limitToSection(analysis);
        }
        kept.insert(kept.end(), analysis.observations.begin(), analysis.observations.end());
    }
    recovery.replayObservations = std::move(kept);
    return recovery;
}

std::optional<TurboProgressSnapshot> TurboCollectionProductionPorts::progressSnapshot(
    const TurboCollectionBatchContext& context) {
    return deps_.persistence->progress(context.run.runID);
}

TurboFrameRecord TurboCollectionProductionPorts::storeRawFrame(const TurboFrameSelection& selection) {
    const Uuid id = selection.record.id;
    const auto timed = measure(TurboPortTimeSplit::Work::frameStorage);
    if (!writerQueue_.begin(id)) throw TurboCollectionError(TurboCollectionError::Case::storageBackpressure);
    try {
        const TurboFrameRecord stored = deps_.frameStore->store(selection.capturedFrame, selection.record);
        // A failed count leaves the written file for the reconciliation at the next batch opening.
        deps_.recoveryDriver->recordStoredRawFrame(stored);
        return stored;
    } catch (...) {
        writerQueue_.finish(id);
        throw;
    }
}

void TurboCollectionProductionPorts::removeStoredRawFrame(const TurboFrameRecord& record) {
    const auto timed = measure(TurboPortTimeSplit::Work::frameStorage);
    writerQueue_.finish(record.id);
    deps_.frameStore->remove(record);
    deps_.recoveryDriver->recordRemovedRawFrame(record);
}

void TurboCollectionProductionPorts::setAsideUnprovenFrames(const std::vector<TurboFrameRecord>& frames,
                                                           const std::string& reason) {
    if (frames.empty()) return;
    std::vector<Uuid> ids;
    for (const auto& frame : frames) {
        if (frame.runID != frames.front().runID) throwInvalidLifecycleBinding();
        ids.push_back(frame.id);
    }
    // Leased under a lease of their own, so a worker cannot take them in between; and not
    // while a worker's lease is on its way to the list of held frames below.
    std::lock_guard leasing(frameLeaseOrder_);
    const Uuid leaseID = Uuid::random();
    const auto leased = deps_.persistence->leasePendingFrames(frames.front().runID, ids,
                                                              static_cast<int64_t>(ids.size()), leaseID,
                                                              deps_.clock->now());
    std::unordered_set<Uuid> taken;
    for (const auto& record : leased) {
        taken.insert(record.id);
        deps_.persistence->markFrameAmbiguous(record.id, leaseID, reason);
        const auto timed = measure(TurboPortTimeSplit::Work::frameStorage);
        removeLetGoRawFrame(record);
    }
    // A frame a worker holds is set aside under the worker's lease: the worker may be ended
    // before it comes to the frame, and an expired lease would make the frame pending again.
    // A frame already in analysis is left to it.
    std::lock_guard lock(setAsideMutex_);
    for (const auto& frame : frames) {
        if (taken.count(frame.id)) continue;
        const auto held = leasesBeforeAnalysis_.find(frame.id);
        if (held == leasesBeforeAnalysis_.end()) continue;
        deps_.persistence->markFrameAmbiguous(frame.id, held->second, reason);
        leasesBeforeAnalysis_.erase(held);
        setAsideWhileLeased_.insert(frame.id);
        const auto timed = measure(TurboPortTimeSplit::Work::frameStorage);
        removeLetGoRawFrame(frame);
    }
}

void TurboCollectionProductionPorts::removeLetGoRawFrame(const TurboFrameRecord& record) {
    // A frame let go (ambiguous) holds nothing any later step reads.
    deps_.frameStore->removeIfPresent(record);
    deps_.recoveryDriver->recordRemovedRawFrame(record);
}

void TurboCollectionProductionPorts::appendFrame(const TurboPersistedFrame& frame) {
    try {
        deps_.persistence->appendFrame(frame.record);
    } catch (...) {
        writerQueue_.finish(frame.record.id);
        throw;
    }
    writerQueue_.finish(frame.record.id);
}

void TurboCollectionProductionPorts::appendRescanFrame(const TurboPersistedFrame& frame, const TurboRescanPlan& plan) {
    try {
        deps_.persistence->appendRescanFrame(frame.record, plan);
    } catch (...) {
        writerQueue_.finish(frame.record.id);
        throw;
    }
    writerQueue_.finish(frame.record.id);
}

std::optional<TurboFrameSelection> TurboCollectionProductionPorts::selectFrame(
    const TurboCapturedFrame& frame, const TurboCollectionBatchContext& context) {
    auto selection = deps_.frameProcessor->selectFrame(frame, context);
    if (selection) {
        std::lock_guard lock(shownMutex_);
        recentlyShown_.emplace_back(selection->record.id, frame.pixelBuffer);
        while (recentlyShown_.size() > kRecentlyShownFrames) recentlyShown_.pop_front();
    }
    return selection;
}

TurboScanStatus TurboCollectionProductionPorts::scanStatus(const TurboCollectionBatchContext& context,
                                                           const TurboFrameRecord& after) {
    const auto timed = measure(TurboPortTimeSplit::Work::scanStatus);
    return deps_.categoryProcessor->scanStatus(context, after, shownPixels(after.id));
}

void TurboCollectionProductionPorts::requestScroll(const TurboScrollDirective& directive,
                                                   const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::navigation);
    if (directive.shouldScroll && deps_.categoryProcessor->holdsScroll(context)) return;
    deps_.navigationProcessor->requestScroll(directive, context);
}

TurboCategoryAdvanceResult TurboCollectionProductionPorts::advanceCategory(const TurboCollectionBatchContext& after) {
    return advanceCategory(after, walkToNextCategory(after));
}

TurboCategoryWalk TurboCollectionProductionPorts::walkToNextCategory(const TurboCollectionBatchContext& after) {
    const auto timed = measure(TurboPortTimeSplit::Work::navigation);
    return deps_.navigationProcessor->advanceNavigation(after);
}

TurboCategoryAdvanceResult TurboCollectionProductionPorts::advanceCategory(const TurboCollectionBatchContext& after,
                                                                           const TurboCategoryWalk& walked) {
    if (walked.kind == TurboCategoryWalk::Kind::complete) return TurboCategoryAdvanceResult::complete();
    if (walked.kind == TurboCategoryWalk::Kind::paused || !walked.category) return TurboCategoryAdvanceResult::paused();
    if (after.batch.navigationEpoch == std::numeric_limits<uint64_t>::max()) throwInvalidLifecycleBinding();
    TurboCategoryBatch batch;
    batch.id = Uuid::random();
    batch.runID = after.run.runID;
    batch.category = *walked.category;
    batch.navigationEpoch = after.batch.navigationEpoch + 1;
    batch.startedAt = deps_.clock->now();
    batch.state = TurboBatchState::scanning;
    // The phone already shows the new category: a failure here leaves no batch for it.
    deps_.persistence->createBatch(batch);
    return TurboCategoryAdvanceResult::selected(TurboCollectionBatchContext{after.run, batch});
}

void TurboCollectionProductionPorts::prepareBatch(const TurboCollectionBatchContext& context) {
    deps_.frameProcessor->prepareBatch(context);
    deps_.categoryProcessor->prepareBatch(context);
}

void TurboCollectionProductionPorts::revokeNavigation() noexcept {
    deps_.navigationProcessor->revokeNavigation();
    deps_.rescanProcessor->revokeNavigation();
}

std::optional<TurboRecognitionLease> TurboCollectionProductionPorts::leasePendingFrame(
    const TurboCollectionBatchContext& context, int) {
    const Uuid leaseID = Uuid::random();
    // Two workers leasing at once: the one given the later frame could otherwise reach the
    // gate first, pass it, and place its frame before the earlier one in the batch's chain.
    std::lock_guard leasing(frameLeaseOrder_);
    const auto records = deps_.persistence->leasePendingFrames(context.run.runID, 1, leaseID, deps_.clock->now());
    if (records.empty()) return std::nullopt;
    // A frame of another batch stays leased until the lease expiry hands it back.
    const TurboFrameRecord& record = records.front();
    if (records.size() > 1 || record.runID != context.run.runID || record.batchID != context.batch.id)
        throwInvalidLifecycleBinding();
    analysisGate_.enter(context.batch.id, record.id, record.sequence);
    {
        std::lock_guard lock(setAsideMutex_);
        leasesBeforeAnalysis_.insert_or_assign(record.id, leaseID);
    }
    return TurboRecognitionLease{context, record, leaseID, false, std::nullopt};
}

std::optional<TurboStationaryProofResult> TurboCollectionProductionPorts::recoverAnchoredRescan(
    const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    return deps_.frameProcessor->recoverAnchoredRescan(plan, context);
}

std::optional<TurboRecognitionLease> TurboCollectionProductionPorts::leasePendingRescanFrame(
    const TurboRescanPlan& plan, const TurboCollectionBatchContext& context, int) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    const auto proof = deps_.frameProcessor->recoverAnchoredRescan(plan, context);
    if (!proof || !proof->coverageEvidence)
        throw TurboRescanExecutionError(TurboRescanExecutionError::Case::invalidCoverage);
    const auto& proofFrames = proof->coverageEvidence->frameIDs;
    const Uuid leaseID = Uuid::random();
    const auto records =
        deps_.persistence->leasePendingFrames(context.run.runID, proofFrames, 1, leaseID, deps_.clock->now());
    if (records.empty()) return std::nullopt;
    const TurboFrameRecord& record = records.front();
    if (records.size() > 1 || record.batchID != context.batch.id ||
        std::find(proofFrames.begin(), proofFrames.end(), record.id) == proofFrames.end())
        throwInvalidLifecycleBinding();
    return TurboRecognitionLease{context, record, leaseID, false, plan};
}

TurboBackpressureSnapshot TurboCollectionProductionPorts::backpressureSnapshot(
    const TurboCollectionBatchContext& context) {
    TurboBackpressureSnapshot snapshot = deps_.recoveryDriver->backpressureSnapshot(context);
    snapshot.writerDepth = static_cast<int64_t>(writerQueue_.depth());
    return snapshot;
}

TurboCompletionSnapshot TurboCollectionProductionPorts::completionSnapshot(const TurboCollectionBatchContext& context) {
    auto snapshot = deps_.recoveryDriver->completionSnapshot(context);
    if (snapshot.coverageGapCount == 0) return snapshot;
    // A scan stopped after it had stored screens past its section's end, and resumed, proves
    // that end above them: no frame comes back to those screens' lowest rows, and nothing of
    // the batch lies there. Its coverage ends at its proven section end.
    const auto end = deps_.categoryProcessor->sectionEnd(context.batch.id);
    if (!end || !deps_.recoveryDriver->boundCoverageAtSectionEnd(context, *end)) return snapshot;
    logEvent("turbo_coverage_ends_at_section_end", {{"category", context.batch.category.storageLabel()},
                                                    {"section_end_y", std::to_string(*end)},
                                                    {"coverage_gaps_before", std::to_string(snapshot.coverageGapCount)}});
    return deps_.recoveryDriver->completionSnapshot(context);
}

void TurboCollectionProductionPorts::updateBatchState(TurboBatchState state,
                                                      const TurboCollectionBatchContext& context) {
    const std::optional<double> endedAt =
        state == TurboBatchState::completed ? std::optional<double>(deps_.clock->now()) : std::nullopt;
    deps_.persistence->updateBatchState(context.batch.id, state, endedAt);
    if (state == TurboBatchState::completed) removeAbandonedPartialFrames();
    if (state == TurboBatchState::completed && deps_.timeSplit && deps_.eventLogger) {
        // The run's figures so far, after every batch: the last one holds the whole run's.
        auto details = deps_.timeSplit->details();
        details["category"] = context.batch.category.storageLabel();
        logEvent("turbo_time_split", std::move(details));
    }
}

void TurboCollectionProductionPorts::logEvent(const char* name, std::map<std::string, std::string> details) noexcept {
    if (!deps_.eventLogger) return;
    try {
        deps_.eventLogger(CollectionLogEvent::debug(name, std::move(details)));
    } catch (...) {
        // Logging never fails its caller.
    }
}

void TurboCollectionProductionPorts::removeAbandonedPartialFrames() noexcept {
    // A run killed while it wrote a frame leaves the frame's partial file, which no later run
    // publishes. A writer holds its file's lock for the few milliseconds a write takes, so an
    // unlocked partial this old is abandoned.
    try {
        deps_.frameStore->removeStalePartials(deps_.clock->now() - abandonedPartialAgeSeconds);
    } catch (const std::exception& error) {
        logEvent("turbo_partial_frames_not_removed", {{"error", error.what()}});
    } catch (...) {
    }
}

TurboStationaryProofResult TurboCollectionProductionPorts::analyzeStationaryProof(
    const TurboStationaryProofRequest& request) {
    const auto timed = measure(TurboPortTimeSplit::Work::stationaryProof);
    if (request.phase.kind == TurboStationaryProofPhase::Kind::plannedRescan) {
        if (!request.phase.plan) throwInvalidLifecycleBinding();
        return deps_.frameProcessor->prepareAnchoredRescan(request, *request.phase.plan);
    }
    return deps_.categoryProcessor->analyzeStationaryProof(request);
}

void TurboCollectionProductionPorts::upsertCategoryEvidence(const TurboCategoryEvidence& evidence,
                                                            const TurboCollectionBatchContext& context) {
    if (evidence.batchID != context.batch.id || evidence.navigationEpoch != context.batch.navigationEpoch)
        throwInvalidLifecycleBinding();
    deps_.persistence->upsertCategoryEvidence(evidence);
    if (evidence.kind == TurboCategoryEvidenceKind::end) deps_.rescanProcessor->listRestsAtEnd(context);
}

void TurboCollectionProductionPorts::persistRescanProof(const TurboStationaryProofResult& result) {
    const auto& request = result.request;
    if (!request.phase.isRescan()) throwInvalidLifecycleBinding();
    if (!result.coverageEvidence || result.coverageEvidence->interval != request.phase.anchoredInterval)
        throwInvalidLifecycleBinding();
    deps_.persistence->upsertCoverage(request.context.run.runID, request.context.batch.id, *result.coverageEvidence);
}

std::optional<double> TurboCollectionProductionPorts::sectionEnd(const TurboCollectionBatchContext& context) {
    return deps_.categoryProcessor->sectionEnd(context.batch.id);
}

std::vector<TurboRescanTask> TurboCollectionProductionPorts::enqueueIncompleteCardRescans(
    const std::vector<TurboCardRescanRequirement>& requirements, const TurboCollectionBatchContext& context) {
    if (!deps_.rescanPlanner) throwInvalidLifecycleBinding();
    const auto frames = framesByID(deps_.persistence->loadFrames(context.run.runID, context.batch.id));
    std::vector<TurboRescanTask> tasks;
    for (const auto& requirement : requirements) {
        if (requirement.batchID != context.batch.id) throwInvalidLifecycleBinding();
        std::vector<Uuid> ids = requirement.observedFrameIDs;
        std::sort(ids.begin(), ids.end(),
                  [](const Uuid& a, const Uuid& b) { return a.uppercaseString() < b.uppercaseString(); });
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if (ids.empty()) throwInvalidLifecycleBinding();
        std::set<uint64_t> hashes;
        for (const auto& id : ids) {
            const auto frame = frames.find(id);
            if (frame == frames.end() || frame->second.runID != context.run.runID ||
                frame->second.batchID != context.batch.id)
                throwInvalidLifecycleBinding();
            hashes.insert(frame->second.visualHash);
        }
        TurboCardRescanRequirement normalised = requirement;
        normalised.observedFrameIDs = ids;
        TurboRescanTask task = deps_.persistence->enqueueIncompleteCardRescan(
            context.run.runID, context.batch.id, normalised, std::vector<uint64_t>(hashes.begin(), hashes.end()),
            deps_.clock->now());
        deps_.rescanPlanner->enqueue(task, context.batch.category, deps_.calibratedCardHeight);
        tasks.push_back(std::move(task));
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const TurboRescanTask& a, const TurboRescanTask& b) {
        if (a.interval.startY != b.interval.startY) return a.interval.startY < b.interval.startY;
        if (a.interval.endY != b.interval.endY) return a.interval.endY < b.interval.endY;
        return a.id.uppercaseString() < b.id.uppercaseString();
    });
    return tasks;
}

std::optional<TurboRescanPlan> TurboCollectionProductionPorts::nextRescanPlan(const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    return deps_.rescanProcessor->nextPlan(context);
}

void TurboCollectionProductionPorts::confirmExactRescanCategory(const TurboRescanPlan& plan,
                                                                const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    deps_.rescanProcessor->confirmExactCategory(plan, context);
}

void TurboCollectionProductionPorts::beginRescan(const TurboRescanPlan& plan,
                                                 const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    deps_.rescanProcessor->begin(plan, context);
}

TurboRescanAnchorDecision TurboCollectionProductionPorts::inspectRescanAnchor(
    uint64_t visualHash, const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    return deps_.rescanProcessor->inspectAnchor(visualHash, plan, context);
}

TurboRescanValidationSuccess TurboCollectionProductionPorts::validateRescanCompletion(
    const TurboRescanPlan& plan, const TurboStationaryProofResult& proof, const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    return deps_.rescanProcessor->validateCompletion(plan, proof, context);
}

TurboRescanValidationSuccess TurboCollectionProductionPorts::validateIncompleteCardCompletion(
    const TurboRescanPlan& plan, const TurboStationaryProofResult& proof,
    const TurboIncompleteCardResolution& resolution, const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    return deps_.rescanProcessor->validateIncompleteCardCompletion(plan, proof, resolution, context);
}

void TurboCollectionProductionPorts::completeRescan(const TurboRescanPlan& plan,
                                                    const TurboRescanValidationSuccess& validation,
                                                    const TurboCollectionBatchContext& context) {
    const auto timed = measure(TurboPortTimeSplit::Work::rescan);
    deps_.rescanProcessor->complete(plan, validation, context);
}

void TurboCollectionProductionPorts::failRescan(const TurboRescanPlan& plan, const TurboRescanError& error) noexcept {
    deps_.rescanProcessor->fail(plan, error);
}

TurboFrameAnalysis TurboCollectionProductionPorts::analyzeFrame(const TurboRecognitionLease& lease) {
    const auto timed = measure(TurboPortTimeSplit::Work::frameAnalysis);
    if (lease.anchoredRescanPlan) {
        TurboFrameAnalysis analysis = deps_.frameProcessor->analyzeFrame(lease);
        deps_.categoryProcessor->limitToSection(analysis);
        return analysis;
    }
    const Uuid& batchID = lease.context.batch.id;
    const Uuid& frameID = lease.record.id;
    bool setAside = false;
    {
        std::lock_guard lock(setAsideMutex_);
        leasesBeforeAnalysis_.erase(frameID);
        setAside = setAsideWhileLeased_.erase(frameID) > 0;
    }
    if (setAside) {
        // Not in capture order: a frame set aside places nothing the next one registers against.
        analysisGate_.leave(batchID, frameID);
        throw TurboFrameAnalysisControl(TurboFrameAnalysisControl::Case::setAsideUnproven);
    }
    // Throws for an unregistered lease without touching the gate; a cancelled wait leaves it.
    analysisGate_.waitForTurn(batchID, frameID, lease.record.sequence);
    try {
        TurboFrameAnalysis analysis = deps_.frameProcessor->analyzeFrame(lease);
        deps_.categoryProcessor->limitToSection(analysis);
        // The next frame goes once this analysis is stored (persistAnalysis).
        analysisGate_.markAnalysed(batchID, frameID);
        return analysis;
    } catch (const TurboFrameAnalysisControl&) {
        analysisGate_.leave(batchID, frameID);
        removeLetGoRawFrame(lease.record);
        throw;
    } catch (...) {
        analysisGate_.leave(batchID, frameID);
        throw;
    }
}

void TurboCollectionProductionPorts::persistAnalysis(const TurboFrameAnalysis& analysis) {
    const auto& context = analysis.lease.context;
    // Stored or not, the frame leaves the gate, so a failed store cannot hold later frames.
    struct LeaveGate {
        TurboAnalysisOrderGate& gate;
        const TurboRecognitionLease& lease;
        ~LeaveGate() {
            if (!lease.anchoredRescanPlan) gate.leave(lease.context.batch.id, lease.record.id);
        }
    } leaveGate{analysisGate_, analysis.lease};
    deps_.persistence->upsertPlacement(analysis.placement);
    deps_.persistence->upsertCoverage(context.run.runID, context.batch.id, analysis.coverage);
    for (const auto& evidence : analysis.categoryEvidence) deps_.persistence->upsertCategoryEvidence(evidence);
}

TurboCategoryProof TurboCollectionProductionPorts::loadCategoryProof(const TurboCollectionBatchContext& context) {
    return deps_.persistence->loadCategoryProof(context.batch.id);
}

void TurboCollectionProductionPorts::upsertCard(const TurboCardEvidence& evidence,
                                                const TurboCollectionBatchContext& context) {
    if (evidence.batchID != context.batch.id) throwInvalidLifecycleBinding();
    deps_.persistence->upsertCard(evidence);
}

std::optional<TurboDurableCardWork> TurboCollectionProductionPorts::leasePendingCardWork(
    const TurboCollectionBatchContext& context, int) {
    const Uuid& runID = context.run.runID;
    auto frames = framesByID(deps_.persistence->loadFrames(runID, context.batch.id));
    // A product in the collection store whose card is not marked committed comes only from a
    // run stopped between the two writes, or from a marking that failed here: looked for at a
    // batch's first lease and after such a failure, not at every lease (a long list's cards
    // would each read every card of it).
    bool reconciled;
    {
        std::lock_guard lock(reconcileMutex_);
        reconciled = reconciledBatches_.count(context.batch.id) > 0;
    }
    if (!reconciled) {
        for (const auto& card : deps_.persistence->loadCards(runID, context.batch.id)) {
            if (card.state != TurboPersistedCardState::discovered && card.state != TurboPersistedCardState::needsHuman)
                continue;
            if (!deps_.collectionRepository->hasCommittedTurboCard(card.evidence.id, runID)) continue;
            // The product is in the collection store already (the run stopped before the card was marked).
            if (!card.evidence.image) throwInvalidLifecycleBinding();
            const auto frame = frames.find(card.evidence.image->frameID);
            if (frame == frames.end()) throwInvalidLifecycleBinding();
            deps_.persistence->reconcileCommittedMarker(card.evidence.id, frame->second.sequence, deps_.clock->now());
        }
        std::lock_guard lock(reconcileMutex_);
        reconciledBatches_.insert(context.batch.id);
    }
    const Uuid leaseID = Uuid::random();
    auto leased = deps_.persistence->leasePendingCards(runID, context.batch.id, 1, leaseID, deps_.clock->now());
    if (leased.empty()) return std::nullopt;
    TurboDurableCardWork work;
    work.context = context;
    work.card = std::move(leased.front());
    work.categoryProof = deps_.persistence->loadCategoryProof(context.batch.id);
    work.frameRecords = std::move(frames);
    const auto chain = deps_.persistence->loadBatchPlacements(runID, context.batch.id, false);
    const auto rescans = deps_.persistence->loadBatchPlacements(runID, context.batch.id, true);
    for (const auto* placements : {&chain, &rescans})
        for (const auto& placement : *placements) work.framePlacements.insert_or_assign(placement.frameID, placement);
    work.rescanProof = rescanFramesOf(work.card.evidence.coverage, rescans);
    return work;
}

void TurboCollectionProductionPorts::markCardRetryable(const TurboDurableCardWork& work, const std::string& error) {
    forgetReconciliation(work.context.batch.id);
    if (!work.card.leaseID) throwInvalidLifecycleBinding();
    deps_.persistence->markCardRetryable(work.card.evidence.id, *work.card.leaseID, error);
}

bool TurboCollectionProductionPorts::hasTerminalCardFailure(const TurboCollectionBatchContext& context) {
    return deps_.persistence->hasCardsNeedingHuman(context.run.runID, context.batch.id);
}

CommitResult TurboCollectionProductionPorts::commitScreen(const TurboCommitRequest& request) {
    const auto timed = measure(TurboPortTimeSplit::Work::commit);
    return deps_.collectionRepository->commitTurboCard(request.evidence.id, request.screenCommit);
}

void TurboCollectionProductionPorts::markCardCommitted(const TurboCommitRequest& request) {
    try {
        deps_.persistence->markCardCommitted(request.evidence.id, request.cardLeaseID, request.analysis.commitSegment,
                                             deps_.clock->now());
    } catch (...) {
        forgetReconciliation(request.context.batch.id);
        throw;
    }
}

void TurboCollectionProductionPorts::forgetReconciliation(const Uuid& batchID) {
    std::lock_guard lock(reconcileMutex_);
    reconciledBatches_.erase(batchID);
}

void TurboCollectionProductionPorts::completeFrame(const TurboFrameAnalysis& analysis) {
    deps_.persistence->completeFrame(analysis.lease.record.id, analysis.lease.leaseID, analysis.commitSegment);
}

void TurboCollectionProductionPorts::saveWatermark(const TurboFrameAnalysis& analysis) {
    deps_.persistence->saveFinalizationWatermark(TurboPendingFrameFinalization{
        analysis.lease.record, analysis.commitSegment, TurboPersistedFrameFinalizationStage::frameCompleted});
}

void TurboCollectionProductionPorts::removeRawFrame(const TurboFrameAnalysis& analysis) {
    const TurboFrameRecord& record = analysis.lease.record;
    const auto timed = measure(TurboPortTimeSplit::Work::frameStorage);
    deps_.frameStore->removeIfPresent(record);
    deps_.persistence->markFrameRawRemoved(record.id);
    deps_.recoveryDriver->recordRemovedRawFrame(record);
}

bool TurboCollectionProductionPorts::keepCardReading(const TurboCardEvidence& evidence,
                                                     const TurboKeptCardReading& reading) {
    return deps_.persistence->keepCardReading(evidence.id, reading, deps_.clock->now());
}

std::optional<TurboKeptCardReading> TurboCollectionProductionPorts::keptCardReading(const TurboDurableCardWork& work) {
    return deps_.persistence->keptCardReading(work.card.evidence.id);
}

bool TurboCollectionProductionPorts::recordProductIssue(const ProductIssue& issue) {
    // An issue belongs to a capture of its category; a frame whose cards all failed has none
    // yet, and a screen commit without products stores it.
    if (issue.captureID.isNil()) return false;
    deps_.collectionRepository->commitScreen(
        ScreenCommit{issue.runID, issue.category, issue.captureID, issue.frameHash, issue.scrollIndex, {}});
    return deps_.collectionRepository->recordProductIssue(issue);
}

}  // namespace zintaro
