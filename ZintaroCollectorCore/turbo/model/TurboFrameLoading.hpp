#pragma once
// The one way evidence assembly, recognition and the production ports read stored frames.

#include "support/BgraImage.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class TurboFrameLoading {
public:
    virtual ~TurboFrameLoading() = default;
    // The stored frame's pixels, checked against its record; throws on failure.
    virtual BgraImage load(const TurboFrameRecord& record) = 0;
};

}  // namespace zintaro
