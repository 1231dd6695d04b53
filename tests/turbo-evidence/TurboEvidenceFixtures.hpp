#pragma once
// Small records for the card evidence tests: one batch, frames named by letter, observations
// of one card on the logical axis.

#include <string>

#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro::testing {

inline Uuid uuid(const std::string& text) { return *Uuid::parse(text); }
// Frame n: "F0000000-0000-4000-8000-00000000000n" style, ordered by n.
inline Uuid frameID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "F%07X-0000-4000-8000-%012X", n, n);
    return uuid(text);
}

inline const Uuid kRun = uuid("11111111-1111-4111-8111-111111111111");
inline const Uuid kBatch = uuid("22222222-2222-4222-8222-222222222222");
inline const Uuid kOtherBatch = uuid("33333333-3333-4333-8333-333333333333");

inline TurboCardObservation observation(const Uuid& frame, Rect logical, bool complete = true,
                                        uint64_t hash = 42, const Uuid& batch = kBatch) {
    TurboCardObservation o;
    o.frameID = frame;
    o.batchID = batch;
    o.logicalRect = logical;
    o.sourceCardRect = {0, 200, 540, 300};
    o.sourceImageRect = {20, 220, 200, 200};
    o.sourceTextRect = {240, 220, 280, 260};
    o.isComplete = complete;
    o.structuralHash = hash;
    return o;
}

}  // namespace zintaro::testing
