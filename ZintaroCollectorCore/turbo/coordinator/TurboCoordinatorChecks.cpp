#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/Task.hpp"
#include "turbo/consensus/TurboConsensusError.hpp"
#include "turbo/evidence/TurboCardTrackIdentity.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/intake/FrameQualityAnalyzer.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/intake/VirtualCategoryMosaic.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboFramePersisting.hpp"
#include "turbo/model/TurboFrameStore.hpp"

namespace zintaro {

namespace {

[[noreturn]] void invalidBinding() { throw TurboCollectionError(TurboCollectionError::Case::invalidLifecycleBinding); }

Rect united(const Rect& a, const Rect& b) {
    const double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

bool hasSameBatchAndRun(const TurboCollectionBatchContext& context) {
    return context.batch.runID == context.run.runID;
}

}  // namespace

bool isCancellationError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const TurboCollectionError& e) {
        return e.kind() == TurboCollectionError::Case::cancelled;
    } catch (...) {
        return false;
    }
}

std::string errorCaseText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const TurboCollectionError& e) {
        return e.caseText();
    } catch (const TurboRescanExecutionError& e) {
        return TurboRescanExecutionError::caseName(e.kind());
    } catch (const TurboCoordinateError& e) {
        return TurboCoordinateError::caseName(e.kind());
    } catch (const TurboEvidenceError& e) {
        return TurboEvidenceError::caseName(e.kind());
    } catch (const TurboRepositoryError& e) {
        return e.detail();
    } catch (const TurboFrameStoreError& e) {
        return e.detail();
    } catch (const FrameRegistrationError& e) {
        return e.caseName();
    } catch (const VirtualCategoryMosaicError& e) {
        return e.caseName();
    } catch (const FrameQualityAnalyzerError& e) {
        return e.caseName();
    } catch (const CardGeometryDetectorError& e) {
        return e.caseName();
    } catch (const TurboRescanError& e) {
        return e.caseName();
    } catch (const CanonicalizationError& e) {
        return e.caseName();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string givenUpCardReason(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const TurboConsensusError& e) {
        return e.description();
    } catch (...) {
    }
    return TurboConsensusError::genericDescription();
}

std::string eventNumber(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::vector<Uuid> sortedUnique(std::vector<Uuid> ids) {
    // Byte order of identifiers is the order of their upper-case hexadecimal text.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string joinedIDs(const std::vector<Uuid>& ids) {
    std::string text;
    for (const auto& id : ids) {
        if (!text.empty()) text += ",";
        text += id.uppercaseString();
    }
    return text;
}

void validateSelection(const TurboFrameSelection& selection) {
    const auto& context = selection.context;
    const auto& record = selection.record;
    if (!hasSameBatchAndRun(context) || record.runID != context.run.runID || record.batchID != context.batch.id ||
        record.id != selection.capturedFrame.id || record.sequence != selection.capturedFrame.sequence ||
        record.capturedAt != selection.capturedFrame.capturedAt)
        invalidBinding();
}

void validateCategoryEvidence(const TurboCategoryEvidence& evidence, const TurboCollectionBatchContext& context) {
    const auto& batch = context.batch;
    if (evidence.batchID != batch.id || evidence.navigationEpoch != batch.navigationEpoch ||
        evidence.primary != batch.category.primary || evidence.secondary != batch.category.secondary ||
        evidence.selectedIdentity != batch.category.identity())
        invalidBinding();
}

namespace {

std::vector<Uuid> recordIDs(const std::vector<TurboPersistedFrame>& frames) {
    std::vector<Uuid> ids;
    for (const auto& frame : frames) ids.push_back(frame.record.id);
    return ids;
}

// A rescan proof is coverage of exactly the anchored interval, built from the proof's
// frames in their order, and complete.
void validateRescanCoverage(const TurboStationaryProofResult& result, const TurboStationaryProofRequest& request) {
    const auto& coverage = result.coverageEvidence;
    if (result.categoryEvidence || !coverage || !(coverage->interval == request.phase.anchoredInterval) ||
        coverage->frameIDs != recordIDs(request.frames) || !coverage->isComplete())
        invalidBinding();
}

}  // namespace

void validateProofResult(const TurboStationaryProofResult& result, const TurboStationaryProofRequest& request) {
    const auto& answered = result.request;
    const auto& context = request.context;
    if (!(answered.phase == request.phase) || answered.context.run.runID != context.run.runID ||
        !(answered.context.run.window == context.run.window) || answered.context.batch.id != context.batch.id ||
        recordIDs(answered.frames) != recordIDs(request.frames))
        invalidBinding();
    const auto& phase = request.phase;
    switch (phase.kind) {
        case TurboStationaryProofPhase::Kind::entry:
        case TurboStationaryProofPhase::Kind::end: {
            const auto wanted = phase.kind == TurboStationaryProofPhase::Kind::entry ? TurboCategoryEvidenceKind::entry
                                                                                     : TurboCategoryEvidenceKind::end;
            const auto& evidence = result.categoryEvidence;
            if (!evidence || evidence->kind != wanted || evidence->logicalY || result.coverageEvidence) invalidBinding();
            validateCategoryEvidence(*evidence, context);
            return;
        }
        case TurboStationaryProofPhase::Kind::rescan:
            if (!phase.task || phase.task->runID != context.run.runID || phase.task->batchID != context.batch.id ||
                !(phase.task->interval == phase.anchoredInterval))
                invalidBinding();
            validateRescanCoverage(result, request);
            return;
        case TurboStationaryProofPhase::Kind::plannedRescan:
            if (!phase.plan || phase.plan->category.primary != context.batch.category.primary ||
                phase.plan->category.secondary != context.batch.category.secondary ||
                !(phase.plan->logicalInterval == phase.anchoredInterval) || phase.plan->minimumStationaryFrames != 3)
                invalidBinding();
            validateRescanCoverage(result, request);
            return;
    }
}

void validateCategoryProof(const TurboCategoryProof& proof, const TurboCollectionBatchContext& context,
                           bool requireFinal) {
    const auto& batch = context.batch;
    if (proof.batchID != batch.id || proof.navigationEpoch != batch.navigationEpoch) invalidBinding();
    const std::string identity = batch.category.identity();
    int entries = 0, ends = 0;
    for (const auto& evidence : proof.evidence) {
        if (evidence.batchID != batch.id || evidence.navigationEpoch != batch.navigationEpoch ||
            evidence.primary != batch.category.primary || evidence.secondary != batch.category.secondary ||
            evidence.selectedIdentity != identity)
            invalidBinding();
        switch (evidence.kind) {
            case TurboCategoryEvidenceKind::entry:
                ++entries;
                if (evidence.logicalY) invalidBinding();
                break;
            case TurboCategoryEvidenceKind::end:
                ++ends;
                if (evidence.logicalY) invalidBinding();
                break;
            case TurboCategoryEvidenceKind::divider:
                if (!evidence.logicalY || !std::isfinite(*evidence.logicalY) || *evidence.logicalY < 0) invalidBinding();
                break;
        }
    }
    if (entries > 1 || ends > 1) invalidBinding();
    if (requireFinal && (entries != 1 || ends != 1)) invalidBinding();
}

void validateAnalysis(const TurboFrameAnalysis& analysis, const TurboRecognitionLease& lease) {
    const auto& own = analysis.lease;
    // Of the batch only its identifier counts: its state may move on while a frame is analysed.
    if (own.leaseID != lease.leaseID || own.record.id != lease.record.id || own.context.run.runID != lease.context.run.runID ||
        !(own.context.run.window == lease.context.run.window) || own.context.batch.id != lease.context.batch.id ||
        analysis.placement.frameID != lease.record.id || analysis.placement.batchID != lease.context.batch.id ||
        analysis.commitSegment < 0 || !std::isfinite(analysis.scanWatermarkY) || analysis.scanWatermarkY < 0)
        invalidBinding();
}

TurboCoverageEvidence trackCoverage(const TurboCardTrack& track,
                                    const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                    const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements) {
    TurboCoverageEvidence coverage;
    coverage.interval = {track.logicalRect.minY(), track.logicalRect.maxY()};
    std::unordered_set<Uuid> seen;
    for (const auto& observation : track.observations) {
        if (!seen.insert(observation.frameID).second) continue;
        const auto record = frameRecords.find(observation.frameID);
        const auto placement = framePlacements.find(observation.frameID);
        if (record == frameRecords.end() || placement == framePlacements.end())
            throw TurboEvidenceError(TurboEvidenceError::Case::frameNotCovered, observation.frameID);
        coverage.frameIDs.push_back(observation.frameID);
        coverage.captureTimes.push_back(record->second.capturedAt);
        coverage.maximumRegistrationErrorPixels = std::max(coverage.maximumRegistrationErrorPixels,
                                                           placement->second.registrationErrorPixels.value_or(0.0));
        coverage.containsLoadingCandidate = coverage.containsLoadingCandidate || record->second.isLoadingCandidate;
    }
    return coverage;
}

TurboCoverageEvidence coverageAroundFrame(const TurboFrameAnalysis& analysis) {
    const TurboFramePlacement& own = analysis.placement;
    const double top = own.originY, bottom = own.originY + own.height;
    const auto record = [&](const Uuid& id) -> const TurboFrameRecord* {
        const auto found = analysis.frameRecords.find(id);
        return found == analysis.frameRecords.end() ? nullptr : &found->second;
    };
    const TurboFrameRecord* ownRecord = record(own.frameID);
    const auto alone = [&] {
        TurboCoverageEvidence e{{top, bottom}, {own.frameID}, {}, own.registrationErrorPixels.value_or(0), false};
        if (ownRecord) e.captureTimes.push_back(ownRecord->capturedAt);
        return e;
    };
    if (!ownRecord || !std::isfinite(top) || !(own.height > 0)) return alone();
    std::vector<const TurboFramePlacement*> above;
    for (const auto& [id, p] : analysis.framePlacements)
        if (id != own.frameID && record(id) && p.originY <= top && p.originY + p.height > top) above.push_back(&p);
    if (above.size() < 2) return alone();
    std::sort(above.begin(), above.end(), [](const auto* a, const auto* b) {
        const double ab = a->originY + a->height, bb = b->originY + b->height;
        return ab != bb ? ab > bb : a->frameID.uppercaseString() < b->frameID.uppercaseString();
    });
    const double end = std::min(bottom, above[1]->originY + above[1]->height);
    if (!(end - top >= own.height * minimumNeighbourOverlapFraction)) return alone();
    TurboCoverageEvidence e{{top, end}, {}, {}, 0, false};
    for (const TurboFramePlacement* p : {&own, above[0], above[1]}) {
        const TurboFrameRecord* r = record(p->frameID);
        e.frameIDs.push_back(p->frameID);
        e.captureTimes.push_back(r->capturedAt);
        e.maximumRegistrationErrorPixels = std::max(e.maximumRegistrationErrorPixels, p->registrationErrorPixels.value_or(0));
        e.containsLoadingCandidate = e.containsLoadingCandidate || r->isLoadingCandidate;
    }
    return e;
}

std::optional<TurboScrollFeedback> scrollFeedbackOf(const TurboFrameAnalysis& analysis, const TurboRecognitionLease& lease) {
    const bool rescan = lease.anchoredRescanPlan.has_value();
    const auto around = rescan ? analysis.coverage : coverageAroundFrame(analysis);
    if (analysis.coverage.containsLoadingCandidate || around.containsLoadingCandidate ||
        lease.record.isLoadingCandidate)
        return TurboScrollFeedback::loading;
    if (analysis.coverage.isComplete() || around.isComplete()) return TurboScrollFeedback::coverageHealthy;
    if (!rescan) {
        const TurboFramePlacement& own = analysis.placement;
        const auto ownRecord = analysis.frameRecords.find(own.frameID);
        int earlier = 0;
        for (const auto& [id, p] : analysis.framePlacements) {
            const auto r = analysis.frameRecords.find(id);
            if (id != own.frameID && p.batchID == own.batchID && r != analysis.frameRecords.end() &&
                (ownRecord == analysis.frameRecords.end() || r->second.capturedAt <= ownRecord->second.capturedAt))
                ++earlier;
        }
        if (earlier < 2) return std::nullopt;
    }
    return TurboScrollFeedback::coverageThin;
}

std::vector<TurboCardTrack> mergeSealedTracks(const std::vector<TurboCardTrack>& tracks) {
    // Identifiers compare in the order of their upper-case text.
    auto downTheList = [](const Rect& a, const Uuid& aID, const Rect& b, const Uuid& bID) {
        if (a.minY() != b.minY()) return a.minY() < b.minY();
        return aID < bID;
    };
    std::vector<TurboCardTrack> merged;
    std::unordered_map<Uuid, size_t> indexByID;
    for (const auto& track : tracks) {
        auto found = indexByID.find(track.id);
        if (found == indexByID.end()) {
            indexByID.emplace(track.id, merged.size());
            merged.push_back(track);
            continue;
        }
        auto& stored = merged[found->second];
        if (stored.identitySalt != track.identitySalt || stored.batchID != track.batchID) invalidBinding();
        std::vector<TurboCardObservation> observations;
        std::unordered_map<Uuid, size_t> byFrame;
        using Observations = const std::vector<TurboCardObservation>*;
        for (Observations list : std::initializer_list<Observations>{&stored.observations, &track.observations})
            for (const auto& observation : *list) {
                const auto [at, inserted] = byFrame.emplace(observation.frameID, observations.size());
                if (inserted)
                    observations.push_back(observation);
                else if (!(observations[at->second] == observation))
                    invalidBinding();
            }
        std::stable_sort(observations.begin(), observations.end(), [&](const auto& a, const auto& b) {
            return downTheList(a.logicalRect, a.frameID, b.logicalRect, b.frameID);
        });
        TurboCardTrack next = track;
        next.logicalRect = united(stored.logicalRect, track.logicalRect);
        next.observations = std::move(observations);
        next.sealedAtLogicalY = std::max(stored.sealedAtLogicalY, track.sealedAtLogicalY);
        stored = std::move(next);
    }
    std::stable_sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) {
        return downTheList(a.logicalRect, a.id, b.logicalRect, b.id);
    });
    return merged;
}

bool qualifiesForIncompleteCardTask(const TurboCardTrack& track, const TurboRescanTask& task,
                                    const std::unordered_set<Uuid>& proofFrameIDs) {
    if (std::max(task.interval.startY, track.logicalRect.minY()) >=
        std::min(task.interval.endY, track.logicalRect.maxY()))
        return false;
    if (!task.structuralHash) return false;
    for (const auto& frameID : proofFrameIDs) {
        const bool shown = std::any_of(track.observations.begin(), track.observations.end(), [&](const auto& o) {
            return o.frameID == frameID && o.isComplete && o.structuralHash == *task.structuralHash;
        });
        if (!shown) return false;
    }
    return true;
}

std::vector<TurboCardRescanRequirement> orderedOverlapRequirements(std::vector<TurboCardRescanRequirement> requirements) {
    std::stable_sort(requirements.begin(), requirements.end(), [](const auto& a, const auto& b) {
        if (a.interval.startY != b.interval.startY) return a.interval.startY < b.interval.startY;
        return a.structuralHash < b.structuralHash;
    });
    return requirements;
}

namespace {

int stateRank(TurboFrameState state) {
    switch (state) {
        case TurboFrameState::pending: return 0;
        case TurboFrameState::processing: return 1;
        case TurboFrameState::processed: return 2;
        case TurboFrameState::ambiguous: return -1;
    }
    return -1;
}

bool sameExceptState(TurboFrameRecord a, TurboFrameRecord b) {
    a.state = b.state;
    return a == b;
}

}  // namespace

TurboAnalysisFrames mergedAnalysisFrames(std::vector<TurboFrameAnalysis> analyses, const Uuid& batchID) {
    std::stable_sort(analyses.begin(), analyses.end(),
                     [](const auto& a, const auto& b) { return a.lease.record.sequence < b.lease.record.sequence; });
    TurboAnalysisFrames frames;
    for (const auto& analysis : analyses) {
        for (const auto& [id, record] : analysis.frameRecords) {
            if (record.batchID != batchID) continue;
            auto [it, inserted] = frames.records.emplace(id, record);
            if (inserted) continue;
            if (!sameExceptState(it->second, record)) invalidBinding();
            if (stateRank(it->second.state) < stateRank(record.state)) it->second = record;
        }
        for (const auto& [id, placement] : analysis.framePlacements) {
            if (placement.batchID != batchID) continue;
            auto [it, inserted] = frames.placements.emplace(id, placement);
            if (!inserted && !(it->second == placement)) invalidBinding();
        }
    }
    return frames;
}

std::vector<Uuid> inCaptureOrder(std::vector<std::pair<int64_t, Uuid>> frames) {
    std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Uuid> ids;
    for (const auto& frame : frames) ids.push_back(frame.second);
    return ids;
}

std::vector<Uuid> cardSourceFrameIDs(const TurboCardEvidence& evidence) {
    std::vector<Uuid> ids;
    for (const auto& source : evidence.textSources) ids.push_back(source.frameID);
    if (evidence.image) ids.push_back(evidence.image->frameID);
    return sortedUnique(std::move(ids));
}

}  // namespace zintaro
