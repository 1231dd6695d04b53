#pragma once
// The one answer of the production ports to a record, lease or frame that does not belong to
// the batch a call is about, and the stored placements such checks look frames up in.

#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

namespace zintaro {

[[noreturn]] inline void throwInvalidLifecycleBinding() {
    throw TurboCollectionError(TurboCollectionError::Case::invalidLifecycleBinding);
}

// Every stored placement of the recovered batch: its chain, then its rescan proof frames.
inline std::vector<TurboFramePlacement> everyPlacement(const TurboRecoveryState& recovery) {
    std::vector<TurboFramePlacement> all = recovery.placements;
    all.insert(all.end(), recovery.rescanPlacements.begin(), recovery.rescanPlacements.end());
    return all;
}

}  // namespace zintaro
