#pragma once
// The one answer of the production ports to a record, lease or frame that does not belong to
// the batch a call is about.

#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

namespace zintaro {

[[noreturn]] inline void throwInvalidLifecycleBinding() {
    throw TurboCollectionError(TurboCollectionError::Case::invalidLifecycleBinding);
}

}  // namespace zintaro
