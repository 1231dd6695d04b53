#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/Task.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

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

void validateProofResult(const TurboStationaryProofResult& result, const TurboStationaryProofRequest& request) {
    if (!(result.request.phase == request.phase) || !(result.request.context == request.context)) invalidBinding();
    const auto& phase = request.phase;
    switch (phase.kind) {
        case TurboStationaryProofPhase::Kind::entry:
        case TurboStationaryProofPhase::Kind::end: {
            const auto wanted = phase.kind == TurboStationaryProofPhase::Kind::entry ? TurboCategoryEvidenceKind::entry
                                                                                     : TurboCategoryEvidenceKind::end;
            if (!result.categoryEvidence || result.categoryEvidence->kind != wanted) invalidBinding();
            return;
        }
        case TurboStationaryProofPhase::Kind::rescan:
        case TurboStationaryProofPhase::Kind::plannedRescan:
            if (result.categoryEvidence || !result.coverageEvidence || !result.coverageEvidence->isComplete() ||
                !(result.coverageEvidence->interval == phase.anchoredInterval))
                invalidBinding();
            return;
    }
}

void validateCategoryProof(const TurboCategoryProof& proof, const TurboCollectionBatchContext& context,
                           bool requireFinal) {
    const auto& batch = context.batch;
    if (proof.batchID != batch.id || proof.navigationEpoch != batch.navigationEpoch) invalidBinding();
    int entries = 0, ends = 0;
    for (const auto& evidence : proof.evidence) {
        if (evidence.batchID != batch.id || evidence.navigationEpoch != batch.navigationEpoch ||
            evidence.primary != batch.category.primary || evidence.secondary != batch.category.secondary)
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
    if (own.leaseID != lease.leaseID || own.record.id != lease.record.id || !(own.context == lease.context) ||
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

std::vector<TurboCardTrack> mergeSealedTracks(const std::vector<TurboCardTrack>& tracks) {
    std::vector<TurboCardTrack> merged;
    std::unordered_map<Uuid, size_t> indexByID;
    for (const auto& track : tracks) {
        auto found = indexByID.find(track.id);
        if (found == indexByID.end()) {
            indexByID.emplace(track.id, merged.size());
            merged.push_back(track);
            continue;
        }
        auto& into = merged[found->second];
        if (into.identitySalt != track.identitySalt || into.batchID != track.batchID) invalidBinding();
        for (const auto& observation : track.observations) {
            auto same = std::find_if(into.observations.begin(), into.observations.end(),
                                     [&](const auto& o) { return o.frameID == observation.frameID; });
            if (same == into.observations.end())
                into.observations.push_back(observation);
            else if (!(*same == observation))
                invalidBinding();
        }
        into.logicalRect = united(into.logicalRect, track.logicalRect);
    }
    for (auto& track : merged)
        std::stable_sort(track.observations.begin(), track.observations.end(), [](const auto& a, const auto& b) {
            if (a.logicalRect.minY() != b.logicalRect.minY()) return a.logicalRect.minY() < b.logicalRect.minY();
            return a.frameID < b.frameID;
        });
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
        if (a.logicalRect.minY() != b.logicalRect.minY()) return a.logicalRect.minY() < b.logicalRect.minY();
        return a.id < b.id;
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

std::vector<Uuid> cardSourceFrameIDs(const TurboCardEvidence& evidence) {
    std::vector<Uuid> ids;
    for (const auto& source : evidence.textSources) ids.push_back(source.frameID);
    if (evidence.image) ids.push_back(evidence.image->frameID);
    return sortedUnique(std::move(ids));
}

}  // namespace zintaro
