#pragma once
// The frames of one category batch stitched onto one logical vertical axis: placements,
// coverage evidence per interval and coverage gaps with identities that come out the same
// every time the same gap is found. Rebuilt from stored placements after a restart.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class VirtualCategoryMosaicError : public std::exception {
public:
    enum class Case {
        invalidFrame,
        wrongBatch,
        duplicateFrame,
        nonIncreasingSequence,
        captureTimeReversal,
        missingRegistration,
        rejectedRegistration,
        invalidRestoreWatermark,
        invalidRestoreRow,
        unexpectedFirstRegistration,
        missingAppendWatermark
    };
    static VirtualCategoryMosaicError frame(Case kind, Uuid frameID);  // invalidFrame, duplicateFrame, ...
    static VirtualCategoryMosaicError wrongBatch(Uuid expected, Uuid actual);
    static VirtualCategoryMosaicError nonIncreasingSequence(int64_t previous, int64_t current);
    static VirtualCategoryMosaicError captureTimeReversal(double previous, double current);
    static VirtualCategoryMosaicError invalidRestoreRow(int64_t index);
    explicit VirtualCategoryMosaicError(Case kind) : kind_(kind) {}

    Case kind() const { return kind_; }
    const std::optional<Uuid>& identifier() const { return identifier_; }  // `expected` for wrongBatch
    const std::optional<Uuid>& actual() const { return actual_; }
    int64_t previousSequence() const { return previousSequence_; }  // also the row index
    int64_t currentSequence() const { return currentSequence_; }
    double previousTime() const { return previousTime_; }
    double currentTime() const { return currentTime_; }
    const char* caseName() const noexcept;  // for logs
    const char* what() const noexcept override;
    bool operator==(const VirtualCategoryMosaicError& o) const {
        return kind_ == o.kind_ && identifier_ == o.identifier_ && actual_ == o.actual_ &&
               previousSequence_ == o.previousSequence_ && currentSequence_ == o.currentSequence_ &&
               previousTime_ == o.previousTime_ && currentTime_ == o.currentTime_;
    }

private:
    Case kind_;
    std::optional<Uuid> identifier_;
    std::optional<Uuid> actual_;
    int64_t previousSequence_ = 0;
    int64_t currentSequence_ = 0;
    double previousTime_ = 0;
    double currentTime_ = 0;
};

class VirtualCategoryMosaic {
public:
    static constexpr double logicalBound = 4194304.0;
    static constexpr double bandHeight = 256.0;
    static constexpr int64_t bandCount = 16384;

    explicit VirtualCategoryMosaic(Uuid batchID);

    const Uuid& batchID() const { return batchID_; }
    double logicalHeight() const;

    // Places the frame as the next link of the chain; answers its viewport [origin, origin + height].
    TurboLogicalInterval append(const TurboFrameRecord& frame, const std::optional<FrameRegistrationResult>& registration);
    void restore(const std::vector<TurboFramePlacement>& placements);
    // `storedFrames` gives the other restored placements their frames' records, so that the
    // bands only they show keep their coverage; a record that does not fit its placement is left out.
    void restore(const std::vector<TurboFramePlacement>& placements, const TurboFrameRecord& lastFrame,
                 const std::unordered_map<Uuid, TurboFrameRecord>& storedFrames = {});

    std::vector<TurboFramePlacement> placements(const TurboLogicalInterval& overlapping) const;
    TurboCoverageEvidence coverageEvidence(const TurboLogicalInterval& interval) const;
    std::vector<TurboCoverageGap> uncoveredIntervals(double minimumOverlapPixels) const;

    // Stored placements in chain order for a restore: by origin, then by the frames' capture
    // sequence, so that frames placed at one origin come back in the order they were placed.
    // A frame without a known sequence sorts after those with one, by its identifier's text.
    static std::vector<TurboFramePlacement> inRestoreOrder(std::vector<TurboFramePlacement> placements,
                                                           const std::unordered_map<Uuid, int64_t>& sequences);

    static Uuid stableGapID(const Uuid& batchID, const TurboLogicalInterval& interval,
                            const std::vector<Uuid>& observedFrameIDs);
    // Bands [first, last] an interval touches; nothing for an invalid interval.
    static std::optional<std::pair<int64_t, int64_t>> intersectedBandRange(double startY, double endY);
    static std::vector<TurboLogicalInterval> bandSubIntervals(const TurboLogicalInterval& interval);

    struct GeometrySignature {
        int64_t width = 0, height = 0;
        double contentX = 0, contentY = 0, contentWidth = 0, contentHeight = 0, scaleFactor = 0;
        TurboPixelRect sourceListRect;
        bool operator==(const GeometrySignature&) const = default;
    };

private:
    struct Entry {
        TurboFramePlacement placement;
        std::optional<TurboFrameRecord> frame;
    };
    struct GapSeed {
        TurboLogicalInterval interval;
        std::vector<Uuid> observedFrameIDs;
        int64_t ordinal = 0;
    };
    struct State {
        std::vector<Entry> entries;
        std::unordered_set<Uuid> frameIDs;
        std::vector<std::vector<int64_t>> bands;
        double logicalHeight = 0;
        std::optional<GeometrySignature> geometry;
    };
    struct BandEvidence {
        std::vector<Uuid> frameIDs;
        std::vector<double> captureTimes;
        double maximumRegistrationErrorPixels = 0;
        bool containsLoadingCandidate = false;
    };

    State validatedRestoreState(const std::vector<TurboFramePlacement>& placements) const;
    void install(State state);
    void recordForcedGapLocked(const TurboFramePlacement& previous, const Uuid& rejectedFrameID);
    std::vector<int64_t> candidatesLocked(const TurboLogicalInterval& piece) const;
    BandEvidence bandEvidenceLocked(const TurboLogicalInterval& piece) const;
    std::vector<Uuid> overlappingFrameIDsLocked(const TurboLogicalInterval& piece) const;
    bool isCoveredLocked(const TurboLogicalInterval& piece, BandEvidence* evidence) const;

    const Uuid batchID_;
    mutable std::mutex mutex_;
    State state_;
    mutable int64_t bandCandidateVisitCount_ = 0;
    std::vector<GapSeed> forcedGapSeeds_;
    int64_t nextGapOrdinal_ = 0;
};

}  // namespace zintaro
