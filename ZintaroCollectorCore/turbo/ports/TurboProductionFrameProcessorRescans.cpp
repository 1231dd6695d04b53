// Anchored rescans of the frame processor: three stationary rescan frames proving one interval,
// the proof rebuilt from the store, and the analysis of a frame leased for such a proof.

#include <algorithm>
#include <cmath>
#include <set>

#include "turbo/ports/TurboPortBinding.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"
#include "turbo/ports/TurboProductionRescanDriver.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {

namespace {

void requireCoverage(bool condition) {
    if (!condition) throw TurboRescanExecutionError(TurboRescanExecutionError::Case::invalidCoverage);
}

bool isStationaryPair(const FrameRegistrationResult& r) {
    for (double v : {r.verticalOffset, r.fastOffset, r.preciseOffset, r.reprojectionErrorPixels})
        if (!std::isfinite(v)) return false;
    return std::fabs(r.verticalOffset) <= 2 && std::fabs(r.fastOffset - r.preciseOffset) <= 2 &&
           r.reprojectionErrorPixels >= 0 && r.reprojectionErrorPixels <= 2;
}


bool qualifies(const TurboCoverageEvidence& e, const TurboRescanPlan& plan) {
    const std::set<Uuid> distinct(e.frameIDs.begin(), e.frameIDs.end());
    const auto& iv = e.interval;
    return iv == plan.logicalInterval && e.frameIDs.size() == e.captureTimes.size() &&
           distinct.size() >= TurboCoverageEvidence::minimumDistinctFrames &&
           TurboEvidenceTiming::hasMinimumSpan(e.captureTimes) && std::isfinite(iv.startY) &&
           std::isfinite(iv.endY) && iv.startY >= 0 && iv.startY <= iv.endY &&
           std::isfinite(e.maximumRegistrationErrorPixels) && e.maximumRegistrationErrorPixels >= 0 &&
           e.maximumRegistrationErrorPixels <= TurboCoverageEvidence::maximumRegistrationErrorBound &&
           !e.containsLoadingCandidate && static_cast<int64_t>(e.frameIDs.size()) == plan.minimumStationaryFrames &&
           distinct.size() == e.frameIDs.size();
}

// A plan for one card never seen whole: its interval is that card.
bool isCardRescan(const TurboRescanPlan& plan, const TurboRecoveryState& recovery) {
    return std::any_of(recovery.pendingRescans.begin(), recovery.pendingRescans.end(), [&](const TurboRescanTask& t) {
        return t.id == plan.taskID && t.reason == TurboRescanReason::incompleteCardEvidence;
    });
}

}  // namespace

double TurboProductionFrameProcessor::originOnTheCards(double origin, const TurboLogicalInterval& interval,
                                                       const std::vector<Rect>& storedCards,
                                                       const std::vector<TurboCardObservation>& observations) {
    const double limit = TurboProductionRescanDriver::maximumCorrection;
    // The smallest shift that puts a whole observed card onto one of `cards`.
    auto shiftOnto = [&](const TurboCardObservation& o, const std::vector<Rect>& cards) -> std::optional<double> {
        std::optional<double> shift;
        if (!o.isComplete) return shift;
        for (const Rect& card : cards) {
            if (std::fabs(card.absHeight() - o.logicalRect.absHeight()) > 2) continue;
            const double d = card.minY() - o.logicalRect.minY();
            if (std::fabs(d) <= limit && (!shift || std::fabs(d) < std::fabs(*shift))) shift = d;
        }
        return shift;
    };
    std::vector<double> shifts;
    for (const auto& o : observations)
        if (const auto d = shiftOnto(o, storedCards)) shifts.push_back(*d);
    if (shifts.empty()) {
        const std::vector<Rect> own{Rect{0, interval.startY, 1, interval.endY - interval.startY}};
        for (const auto& o : observations)
            if (const auto d = shiftOnto(o, own); d && (shifts.empty() || std::fabs(*d) < std::fabs(shifts[0])))
                shifts = {*d};
    }
    if (shifts.empty()) return origin;
    std::sort(shifts.begin(), shifts.end());
    return std::max(0.0, origin + shifts[shifts.size() / 2]);
}

double TurboProductionFrameProcessor::anchoredOrigin(const TurboRescanPlan& plan, double height, uint64_t visualHash,
                                                     const std::vector<TurboFramePlacement>& chain,
                                                     const std::vector<TurboFrameRecord>& frames) {
    const double target = (plan.logicalInterval.startY + plan.logicalInterval.endY) / 2;
    std::unordered_map<Uuid, const TurboFrameRecord*> records;
    for (const auto& f : frames) records.emplace(f.id, &f);
    const TurboFramePlacement* same = nullptr;
    double sameDistance = 0;
    int64_t sameSequence = 0;
    double lastOrigin = 0;
    for (const auto& p : chain) {
        lastOrigin = std::max(lastOrigin, p.originY);
        const auto record = records.find(p.frameID);
        if (record == records.end() || !turboSameScreen(record->second->visualHash, visualHash)) continue;
        // A far screen that merely looks alike (an empty stretch of list) is not where the list stands.
        const double distance = std::fabs(p.originY + p.height / 2 - target);
        if (distance > height) continue;
        const int64_t sequence = record->second->sequence;
        if (!same || distance < sameDistance || (distance == sameDistance && sequence < sameSequence)) {
            same = &p;
            sameDistance = distance;
            sameSequence = sequence;
        }
    }
    if (same) return same->originY;
    double origin = target - height / 2;
    if (const auto anchor = TurboProductionRescanDriver::anchorFrame(plan, frames, chain)) {
        const double limit = TurboProductionRescanDriver::maximumCorrection;
        origin = anchor->originY + std::clamp(target - (anchor->originY + anchor->height / 2), -limit, limit);
    }
    // The list shows nothing above its top nor below its last screen.
    return std::clamp(origin, 0.0, lastOrigin);
}

TurboStationaryProofResult TurboProductionFrameProcessor::prepareAnchoredRescan(
    const TurboStationaryProofRequest& request, const TurboRescanPlan& plan) {
    const auto& phase = request.phase;
    const auto& context = request.context;
    const TurboLogicalInterval& interval = plan.logicalInterval;
    requireCoverage(phase.kind == TurboStationaryProofPhase::Kind::plannedRescan && phase.plan && *phase.plan == plan &&
                    phase.anchoredInterval == interval && plan.minimumStationaryFrames == 3 &&
                    static_cast<int64_t>(request.frames.size()) == plan.minimumStationaryFrames);
    for (const auto& frame : request.frames)
        requireCoverage(frame.record.runID == context.run.runID && frame.record.batchID == context.batch.id);

    std::vector<TurboFrameRecord> frames;
    for (const auto& frame : request.frames) frames.push_back(frame.record);
    std::stable_sort(frames.begin(), frames.end(),
                     [](const TurboFrameRecord& a, const TurboFrameRecord& b) { return a.sequence < b.sequence; });

    // One image held at a time besides the one before it, and the first.
    std::vector<double> errors{0.0};
    std::optional<BgraImage> previous, first;
    for (const auto& record : frames) {
        BgraImage image = frameStore_->load(record);
        if (!first) first = image;
        if (previous) {
            const FrameRegistrationResult pair = registrationService_->registerFrames(*previous, image, record.sourceListRect);
            requireCoverage(isStationaryPair(pair));
            errors.push_back(pair.reprojectionErrorPixels);
        }
        previous = std::move(image);
    }
    previous.reset();

    // Only frames stored as the plan's rescan frames may stand outside the placement chain.
    const auto rescanFrameIDs = persistence_->loadRescanFrameIDs(context.run.runID, context.batch.id, plan);
    for (const auto& record : frames)
        requireCoverage(std::find(rescanFrameIDs.begin(), rescanFrameIDs.end(), record.id) != rescanFrameIDs.end());

    const TurboRecoveryState recovery = persistence_->recoveryState(context.run.runID);
    std::vector<TurboFramePlacement> chain;
    for (const auto& p : recovery.placements)
        if (p.batchID == context.batch.id) chain.push_back(p);
    const double height = static_cast<double>(frames.front().sourceListRect.height);
    double origin = anchoredOrigin(plan, height, frames.front().visualHash, chain,
                                   persistence_->loadFrames(context.run.runID, context.batch.id));
    // The search stops on a screen that only looks like its anchor's and steers in whole wheel
    // steps, so the origin above can be some pixels off (17 px seen); the cards on the proof
    // frame place it as the batch's other frames placed them.
    if (isCardRescan(plan, recovery) && cardDetector_) {
        const TurboFramePlacement provisional{frames.front().id, context.batch.id, origin, height, std::nullopt,
                                              std::nullopt};
        std::vector<Rect> storedCards;
        for (const auto& card : persistence_->loadCards(context.run.runID, context.batch.id))
            storedCards.push_back(card.evidence.logicalRect);
        origin = originOnTheCards(origin, interval, storedCards,
                                  cardDetector_->detect(*first, frames.front(), provisional));
    }
    first.reset();
    // The batch's stored cards carry the chain's registration drift (thousandths of a pixel):
    // placed on them, a screen resting at the list's top or end misses its interval by as much.
    // Within the registration error bound the screen holds it; beyond that it does not.
    const double slack = TurboCoverageEvidence::maximumRegistrationErrorBound;
    if (origin > interval.startY && origin - interval.startY <= slack) origin = interval.startY;
    if (origin + height < interval.endY && interval.endY - (origin + height) <= slack) origin = interval.endY - height;
    std::vector<TurboFramePlacement> placements;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double frameHeight = static_cast<double>(frames[i].sourceListRect.height);
        // Every proof frame's screen must hold the whole interval, wherever in it the interval lies.
        requireCoverage(origin <= interval.startY && interval.endY <= origin + frameHeight);
        TurboFramePlacement p{frames[i].id, context.batch.id, origin, frameHeight, std::nullopt, std::nullopt};
        if (i > 0) {
            p.registrationOffset = 0.0;
            p.registrationErrorPixels = errors[i];
        }
        placements.push_back(p);
    }

    TurboCoverageEvidence coverage;
    coverage.interval = interval;
    for (const auto& record : frames) {
        coverage.frameIDs.push_back(record.id);
        coverage.captureTimes.push_back(record.capturedAt);
        coverage.containsLoadingCandidate = coverage.containsLoadingCandidate || record.isLoadingCandidate;
    }
    coverage.maximumRegistrationErrorPixels = *std::max_element(errors.begin(), errors.end());
    requireCoverage(coverage.isComplete());

    for (const auto& p : placements) persistence_->upsertPlacement(p);
    persistence_->upsertCoverage(context.run.runID, context.batch.id, coverage);
    return TurboStationaryProofResult{request, std::nullopt, coverage};
}

std::optional<TurboStationaryProofResult> TurboProductionFrameProcessor::recoverAnchoredRescan(
    const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) {
    const TurboRecoveryState recovery = persistence_->recoveryState(context.run.runID);
    for (const auto& taskID : plan.taskIDs) {
        const bool pending = std::any_of(recovery.pendingRescans.begin(), recovery.pendingRescans.end(),
                                         [&](const TurboRescanTask& task) { return task.id == taskID; });
        if (!pending) return std::nullopt;
    }
    std::unordered_map<Uuid, TurboFrameRecord> records;
    for (auto& f : persistence_->loadFrames(context.run.runID, context.batch.id)) records.emplace(f.id, std::move(f));
    // Frames of an earlier attempt set aside unproven are no longer the rescan's.
    auto rescanFrameIDs = persistence_->loadRescanFrameIDs(context.run.runID, context.batch.id, plan);
    std::erase_if(rescanFrameIDs, [&](const Uuid& id) {
        const auto record = records.find(id);
        return record != records.end() && record->second.state == TurboFrameState::ambiguous &&
               std::none_of(recovery.coverage.begin(), recovery.coverage.end(), [&](const TurboCoverageEvidence& e) {
                   return std::find(e.frameIDs.begin(), e.frameIDs.end(), id) != e.frameIDs.end();
               });
    });
    const auto chosen = std::find_if(recovery.coverage.begin(), recovery.coverage.end(),
                                     [&](const TurboCoverageEvidence& e) { return qualifies(e, plan); });
    if (chosen == recovery.coverage.end()) {
        if (rescanFrameIDs.empty()) return std::nullopt;
        requireCoverage(false);
    }
    const TurboCoverageEvidence& coverage = *chosen;
    requireCoverage(rescanFrameIDs == coverage.frameIDs);

    std::unordered_map<Uuid, TurboFramePlacement> placements;
    for (const auto& p : everyPlacement(recovery)) placements.emplace(p.frameID, p);
    const TurboLogicalInterval& interval = plan.logicalInterval;
    TurboStationaryProofRequest request{TurboStationaryProofPhase::plannedRescan(plan, interval), context, {}};
    for (size_t i = 0; i < coverage.frameIDs.size(); ++i) {
        const auto record = records.find(coverage.frameIDs[i]);
        const auto placement = placements.find(coverage.frameIDs[i]);
        requireCoverage(record != records.end() && placement != placements.end());
        const TurboFrameRecord& r = record->second;
        const TurboFramePlacement& p = placement->second;
        requireCoverage(r.runID == context.run.runID && r.batchID == context.batch.id &&
                        r.state != TurboFrameState::ambiguous && p.batchID == context.batch.id &&
                        p.originY <= interval.startY &&
                        interval.endY <= p.originY + p.height);
        requireCoverage(coverage.captureTimes[i] == r.capturedAt);
        request.frames.push_back(TurboPersistedFrame{context, std::nullopt, r});
    }
    return TurboStationaryProofResult{std::move(request), std::nullopt, coverage};
}

std::optional<TurboProductionFrameProcessor::AnchoredTemplate> TurboProductionFrameProcessor::anchoredTemplate(
    const TurboRecognitionLease& lease, const TurboRescanPlan& plan) {
    const auto proof = recoverAnchoredRescan(plan, lease.context);
    if (!proof || !proof->coverageEvidence) return std::nullopt;
    const auto& frameIDs = proof->coverageEvidence->frameIDs;
    if (std::find(frameIDs.begin(), frameIDs.end(), lease.record.id) == frameIDs.end()) return std::nullopt;

    AnchoredTemplate t;
    t.coverage = *proof->coverageEvidence;
    for (const auto& frame : proof->request.frames) t.frameRecords.emplace(frame.record.id, frame.record);
    const TurboRecoveryState recovery = persistence_->recoveryState(lease.context.run.runID);
    for (const auto& p : everyPlacement(recovery))
        if (t.frameRecords.count(p.frameID)) t.framePlacements.emplace(p.frameID, p);
    const auto own = t.framePlacements.find(lease.record.id);
    requireCoverage(own != t.framePlacements.end() &&
                    static_cast<int64_t>(t.frameRecords.size()) == plan.minimumStationaryFrames &&
                    t.framePlacements.size() == t.frameRecords.size());
    t.placement = own->second;
    const BgraImage image = frameStore_->load(lease.record);
    t.observations = cardDetector_->detect(image, lease.record, t.placement);
    if (isCardRescan(plan, recovery)) keepRescannedCard(t.observations, plan.logicalInterval);
    return t;
}

TurboFrameAnalysis TurboProductionFrameProcessor::analyzeAnchored(const TurboRecognitionLease& lease) {
    if (lease.record.runID != lease.context.run.runID || lease.record.batchID != lease.context.batch.id)
        throwInvalidLifecycleBinding();
    auto t = anchoredTemplate(lease, *lease.anchoredRescanPlan);
    requireCoverage(t.has_value());
    TurboFrameAnalysis analysis;
    analysis.lease = lease;
    analysis.placement = t->placement;
    analysis.coverage = t->coverage;
    analysis.observations = std::move(t->observations);
    analysis.frameRecords = std::move(t->frameRecords);
    analysis.framePlacements = std::move(t->framePlacements);
    analysis.scanWatermarkY = analysis.coverage.interval.endY;
    analysis.commitSegment = lease.record.sequence;
    analysis.allDependenciesResolved = true;
    return analysis;
}

}  // namespace zintaro
