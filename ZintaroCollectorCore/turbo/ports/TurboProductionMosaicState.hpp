#pragma once
// The mosaic of the batch being worked on, shared by batch opening (which rebuilds it from
// stored placements) and frame analysis (which rebuilds, appends to and reads it), and the
// rule by which the stored coverage rows may stand in for the live mosaic's coverage.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "turbo/intake/VirtualCategoryMosaic.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct TurboProductionMosaicSnapshot {
    TurboFramePlacement placement;
    TurboCoverageEvidence coverage;  // of 0 ... logical height
    std::vector<TurboCoverageGap> gaps;
    double scanWatermarkY = 0;  // the logical height
    std::vector<TurboFramePlacement> placements;
    bool operator==(const TurboProductionMosaicSnapshot&) const = default;
};

class TurboProductionMosaicState {
public:
    // Rebuilds the mosaic of a batch from its stored placements, chained by origin and then
    // by the frames' capture sequence (`sequenceByFrameID`), so that the restored mosaic is
    // the one the frames built live. Held state changes only when the mosaic accepts them.
    // The records of the stored frames (`frameRecords`) let the bands they alone show stay
    // covered after a resume; without them only the last frame counts.
    void restore(const Uuid& batchID, const std::vector<TurboFramePlacement>& placements,
                 const std::optional<TurboFrameRecord>& lastFrame,
                 const std::unordered_map<Uuid, int64_t>& sequenceByFrameID,
                 const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords = {});
    TurboProductionMosaicSnapshot append(const TurboFrameRecord& frame,
                                         const std::optional<FrameRegistrationResult>& registration);
    std::optional<TurboProductionMosaicSnapshot> snapshot(
        const Uuid& frameID, const std::vector<TurboCoverageEvidence>& durableCoverage,
        const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) const;

    // Whether the durable rows prove every segment of the interval with three placed,
    // agreeing frames captured far enough apart.
    static bool coversWithoutGaps(const std::vector<TurboCoverageEvidence>& coverage,
                                  const TurboLogicalInterval& interval,
                                  const std::vector<TurboFramePlacement>& placements,
                                  const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords);
    // The frames of the durable rows that support the interval, each once.
    static TurboCoverageEvidence aggregate(const std::vector<TurboCoverageEvidence>& coverage,
                                           const TurboLogicalInterval& interval,
                                           const std::vector<TurboFramePlacement>& placements,
                                           const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords);

    // The batch's coverage of a stretch of its axis when it is complete; nothing otherwise, or
    // while another batch's mosaic is held.
    std::optional<TurboCoverageEvidence> provenCoverage(const Uuid& batchID, const TurboLogicalInterval& interval) const;

    std::optional<Uuid> batchID() const;

private:
    mutable std::mutex mutex_;
    std::optional<Uuid> batchID_;
    std::shared_ptr<VirtualCategoryMosaic> mosaic_;
};

}  // namespace zintaro
