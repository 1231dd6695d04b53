#pragma once
// Small, fully populated records for the turbo model tests.

#include <limits>

#include "support/Clock.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro::testing {

inline Uuid uuid(const char* text) { return *Uuid::parse(text); }

inline const Uuid kRun = uuid("11111111-1111-4111-8111-111111111111");
inline const Uuid kBatch = uuid("22222222-2222-4222-8222-222222222222");
inline const Uuid kFrameA = uuid("AAAAAAAA-0000-4000-8000-00000000000A");
inline const Uuid kFrameB = uuid("BBBBBBBB-0000-4000-8000-00000000000B");
inline const Uuid kFrameC = uuid("CCCCCCCC-0000-4000-8000-00000000000C");
inline const Uuid kEntry = uuid("EEEEEEEE-0000-4000-8000-00000000000E");
inline const Uuid kDivider = uuid("DDDDDDDD-0000-4000-8000-00000000000D");
inline const Uuid kCard = uuid("CA4D0000-0000-4000-8000-000000000001");
inline constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// A present-day capture time on the 2^-20 s grid, plus `offset` seconds.
inline double captureTime(double offset) { return roundCaptureTime(1'765'000'000.123456 + offset); }

// A frame of this run and batch whose content is the whole image.
inline TurboFrameRecord frameRecord(const Uuid& id, int64_t width, int64_t height, int64_t bytesPerRow,
                                    TurboPixelRect listRect) {
    TurboFrameRecord f;
    f.id = id;
    f.runID = kRun;
    f.batchID = kBatch;
    f.width = width;
    f.height = height;
    f.bytesPerRow = bytesPerRow;
    f.contentRect = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    f.scaleFactor = 1;
    f.sourceListRect = listRect;
    f.capturedAt = captureTime(0);
    return f;
}

inline TurboCoverageEvidence completeCoverage() {
    return {{3390, 3580}, {kFrameA, kFrameB, kFrameC}, {captureTime(0), captureTime(0.05), captureTime(0.1)}, 1.25,
            false};
}

inline TurboCardEvidence cardEvidence() {
    TurboCardEvidence e;
    e.id = kCard;
    e.batchID = kBatch;
    e.logicalRect = {12.5, 3400, 334, 166};
    e.isCompleteCard = true;
    e.textSources = {{kFrameA, kBatch, captureTime(0), {0, 100, 334, 166}, {131, 106, 198, 152}, 0.97},
                     {kFrameC, kBatch, captureTime(0.1), {0, 40, 334, 166}, {131, 46, 198, 152}, 1.02}};
    e.image = TurboImageEvidence{kFrameB, kBatch, {0, 70, 334, 166}, {3, 74, 120, 154}, 0.99, false};
    e.categoryProofReference = {kBatch, kMaxU64, kEntry, {kDivider}};
    e.coverage = completeCoverage();
    return e;
}

}  // namespace zintaro::testing
