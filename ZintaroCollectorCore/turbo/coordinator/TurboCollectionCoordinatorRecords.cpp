#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

#include <utility>

namespace zintaro {

TurboCollectionError::TurboCollectionError(Case kind) : kind_(kind), description_(caseName(kind)) {}

TurboCollectionError TurboCollectionError::insufficientDisk(uint64_t requiredBytes, uint64_t availableBytes) {
    TurboCollectionError error(Case::insufficientDisk);
    error.requiredBytes_ = requiredBytes;
    error.availableBytes_ = availableBytes;
    error.description_ = "insufficientDisk(requiredBytes: " + std::to_string(requiredBytes) +
                         ", availableBytes: " + std::to_string(availableBytes) + ")";
    return error;
}

const char* TurboCollectionError::caseName(Case kind) {
    switch (kind) {
        case Case::insufficientDisk: return "insufficientDisk";
        case Case::cancelled: return "cancelled";
        case Case::storageBackpressure: return "storageBackpressure";
        case Case::incompleteCategory: return "incompleteCategory";
        case Case::insufficientStationaryEvidence: return "insufficientStationaryEvidence";
        case Case::invalidLifecycleBinding: return "invalidLifecycleBinding";
        case Case::recalibrationRequired: return "recalibrationRequired";
        case Case::cardNeedsHuman: return "cardNeedsHuman";
    }
    return "unknown";
}

const char* TurboRescanExecutionError::caseName(Case kind) {
    switch (kind) {
        case Case::invalidLifecycleBinding: return "invalidLifecycleBinding";
        case Case::invalidCoverage: return "invalidCoverage";
        case Case::affectedCardsNotValidated: return "affectedCardsNotValidated";
    }
    return "unknown";
}

TurboStationaryProofPhase TurboStationaryProofPhase::rescan(TurboRescanTask task, TurboLogicalInterval anchoredInterval) {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::rescan;
    phase.task = std::move(task);
    phase.anchoredInterval = anchoredInterval;
    return phase;
}

TurboStationaryProofPhase TurboStationaryProofPhase::plannedRescan(TurboRescanPlan plan,
                                                                   TurboLogicalInterval anchoredInterval) {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::plannedRescan;
    phase.plan = std::move(plan);
    phase.anchoredInterval = anchoredInterval;
    return phase;
}

TurboStationaryProofPhase TurboStationaryProofPhase::entry() {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::entry;
    return phase;
}

TurboStationaryProofPhase TurboStationaryProofPhase::end() {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::end;
    return phase;
}

bool TurboStationaryProofPhase::operator==(const TurboStationaryProofPhase& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::rescan: return task == other.task && anchoredInterval == other.anchoredInterval;
        case Kind::plannedRescan: return plan == other.plan && anchoredInterval == other.anchoredInterval;
        case Kind::entry:
        case Kind::end: return true;
    }
    return false;
}

}  // namespace zintaro
