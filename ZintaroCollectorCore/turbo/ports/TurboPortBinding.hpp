#pragma once
// The one answer of the production ports to a record, lease or frame that does not belong to
// the batch a call is about, and the stored placements such checks look frames up in.

#include <vector>

#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

namespace zintaro {

[[noreturn]] inline void throwInvalidLifecycleBinding() {
    throw TurboCollectionError(TurboCollectionError::Case::invalidLifecycleBinding);
}

// A card rescan proves its one card: of its frames' observations only those centred within
// the rescan's interval count. The other cards on them are stored already or wait for rescans
// of their own, whose proofs must be the only complete frames they gain.
inline void keepRescannedCard(std::vector<TurboCardObservation>& observations, const TurboLogicalInterval& interval) {
    std::erase_if(observations, [&](const TurboCardObservation& o) {
        const double middle = o.logicalRect.minY() + o.logicalRect.absHeight() / 2;
        return middle < interval.startY || middle > interval.endY;
    });
}

// Every stored placement of the recovered batch: its chain, then its rescan proof frames.
inline std::vector<TurboFramePlacement> everyPlacement(const TurboRecoveryState& recovery) {
    std::vector<TurboFramePlacement> all = recovery.placements;
    all.insert(all.end(), recovery.rescanPlacements.begin(), recovery.rescanPlacements.end());
    return all;
}

}  // namespace zintaro
