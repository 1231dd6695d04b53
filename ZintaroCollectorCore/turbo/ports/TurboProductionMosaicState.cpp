#include "turbo/ports/TurboProductionMosaicState.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/ports/TurboPortBinding.hpp"

namespace zintaro {

namespace {


const TurboFramePlacement* placementOf(const std::vector<TurboFramePlacement>& placements, const Uuid& frameID) {
    for (const auto& p : placements)
        if (p.frameID == frameID) return &p;
    return nullptr;
}

// The placements by frame: a long list's coverage rows name a thousand frames and more, each
// looked up for every stretch between two placement edges.
using PlacementIndex = std::unordered_map<Uuid, const TurboFramePlacement*>;

PlacementIndex indexed(const std::vector<TurboFramePlacement>& placements) {
    PlacementIndex index;
    index.reserve(placements.size());
    for (const auto& p : placements) index.emplace(p.frameID, &p);  // the first one, as placementOf
    return index;
}

// Whether a frame of a durable row, with the capture time the row pairs with it, vouches
// for the range lo ... hi.
bool supports(const Uuid& frameID, double captureTime, double lo, double hi, const PlacementIndex& placements,
              const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) {
    const auto found = placements.find(frameID);
    const TurboFramePlacement* placement = found == placements.end() ? nullptr : found->second;
    const auto record = frameRecords.find(frameID);
    if (!placement || record == frameRecords.end()) return false;
    if (record->second.capturedAt != captureTime || record->second.isLoadingCandidate) return false;
    if (!(placement->originY <= lo && hi <= placement->originY + placement->height)) return false;
    const double error = placement->registrationErrorPixels.value_or(0);
    return std::isfinite(error) && error >= 0 && error <= TurboCoverageEvidence::maximumRegistrationErrorBound;
}

}  // namespace

std::optional<Uuid> TurboProductionMosaicState::batchID() const {
    std::lock_guard lock(mutex_);
    return batchID_;
}

void TurboProductionMosaicState::restore(const Uuid& batchID, const std::vector<TurboFramePlacement>& placements,
                                         const std::optional<TurboFrameRecord>& lastFrame,
                                         const std::unordered_map<Uuid, int64_t>& sequenceByFrameID,
                                         const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) {
    const auto sorted = VirtualCategoryMosaic::inRestoreOrder(placements, sequenceByFrameID);
    auto mosaic = std::make_shared<VirtualCategoryMosaic>(batchID);
    if (sorted.empty() || !lastFrame) {
        mosaic->restore(sorted);
    } else {
        mosaic->restore(sorted, *lastFrame, frameRecords);
    }
    std::lock_guard lock(mutex_);
    batchID_ = batchID;
    mosaic_ = std::move(mosaic);
}

TurboProductionMosaicSnapshot TurboProductionMosaicState::append(
    const TurboFrameRecord& frame, const std::optional<FrameRegistrationResult>& registration) {
    std::shared_ptr<VirtualCategoryMosaic> mosaic;
    {
        std::lock_guard lock(mutex_);
        if (!batchID_ || *batchID_ != frame.batchID || !mosaic_) throwInvalidLifecycleBinding();
        mosaic = mosaic_;  // kept to the end even if a restore replaces it meanwhile
    }
    const TurboLogicalInterval interval = mosaic->append(frame, registration);
    const auto overlapping = mosaic->placements(interval);
    const TurboFramePlacement* placement = placementOf(overlapping, frame.id);
    if (!placement) throwInvalidLifecycleBinding();
    const double height = mosaic->logicalHeight();
    const TurboLogicalInterval axis{0, height};
    return {*placement, mosaic->coverageEvidence(axis), mosaic->uncoveredIntervals(1.0), height,
            mosaic->placements(axis)};
}

std::optional<TurboProductionMosaicSnapshot> TurboProductionMosaicState::snapshot(
    const Uuid& frameID, const std::vector<TurboCoverageEvidence>& durableCoverage,
    const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) const {
    std::shared_ptr<VirtualCategoryMosaic> mosaic;
    {
        std::lock_guard lock(mutex_);
        mosaic = mosaic_;
    }
    if (!mosaic) return std::nullopt;
    const double height = mosaic->logicalHeight();
    if (!(height > 0)) return std::nullopt;
    const TurboLogicalInterval axis{0, height};
    const auto placements = mosaic->placements(axis);
    const TurboFramePlacement* placement = placementOf(placements, frameID);
    if (!placement) return std::nullopt;
    TurboCoverageEvidence coverage = mosaic->coverageEvidence(axis);
    if (coversWithoutGaps(durableCoverage, axis, placements, frameRecords))
        coverage = aggregate(durableCoverage, axis, placements, frameRecords);
    std::vector<TurboCoverageGap> gaps;
    if (!coverage.isComplete()) gaps = mosaic->uncoveredIntervals(1.0);
    return TurboProductionMosaicSnapshot{*placement, coverage, gaps, height, placements};
}

std::optional<TurboCoverageEvidence> TurboProductionMosaicState::provenCoverage(
    const Uuid& batchID, const TurboLogicalInterval& interval) const {
    std::shared_ptr<VirtualCategoryMosaic> mosaic;
    {
        std::lock_guard lock(mutex_);
        if (!batchID_ || *batchID_ != batchID) return std::nullopt;
        mosaic = mosaic_;
    }
    if (!mosaic) return std::nullopt;
    // Three frames that each show a whole band leave no seam between two placements inside it.
    TurboCoverageEvidence coverage = mosaic->coverageEvidence(interval);
    if (!coverage.isComplete()) return std::nullopt;
    return coverage;
}

bool TurboProductionMosaicState::coversWithoutGaps(const std::vector<TurboCoverageEvidence>& coverage,
                                                   const TurboLogicalInterval& interval,
                                                   const std::vector<TurboFramePlacement>& placements,
                                                   const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) {
    const double a = interval.startY, b = interval.endY;
    std::unordered_set<Uuid> placed;
    for (const auto& p : placements) placed.insert(p.frameID);
    std::vector<const TurboCoverageEvidence*> usable;
    for (const auto& evidence : coverage) {
        if (!evidence.isComplete()) continue;
        if (std::all_of(evidence.frameIDs.begin(), evidence.frameIDs.end(),
                        [&](const Uuid& id) { return placed.count(id) > 0; }))
            usable.push_back(&evidence);
    }
    std::set<double> cuts;
    const auto cut = [&](double y) {
        if (std::isfinite(y) && y >= a && y <= b) cuts.insert(y);
    };
    cut(a);
    cut(b);
    for (const auto* e : usable) {
        cut(std::max(a, e->interval.startY));
        cut(std::min(e->interval.endY, b));
    }
    for (const auto& p : placements) {
        cut(std::max(a, p.originY));
        cut(std::min(p.originY + p.height, b));
    }
    if (cuts.empty() || *cuts.begin() != a || *cuts.rbegin() != b) return false;
    // What of each row does not depend on the stretch is judged once: the frames its first
    // pairings name that vouch for anything at all, with where they lie.
    struct Voucher {
        double top = 0, bottom = 0, time = 0;
    };
    const PlacementIndex byFrame = indexed(placements);
    std::vector<std::vector<Voucher>> vouchers(usable.size());
    for (size_t k = 0; k < usable.size(); ++k) {
        const auto* e = usable[k];
        std::unordered_set<Uuid> seen;
        for (size_t i = 0; i < e->frameIDs.size() && i < e->captureTimes.size(); ++i) {
            if (!seen.insert(e->frameIDs[i]).second) continue;  // the first pairing met counts
            const auto placement = byFrame.find(e->frameIDs[i]);
            if (placement == byFrame.end()) continue;
            const TurboFramePlacement& p = *placement->second;
            // Any stretch inside the frame's placement is one it vouches for.
            if (supports(e->frameIDs[i], e->captureTimes[i], p.originY, p.originY + p.height, byFrame, frameRecords))
                vouchers[k].push_back({p.originY, p.originY + p.height, e->captureTimes[i]});
        }
    }
    std::vector<double> times;
    for (auto lo = cuts.begin(), hi = std::next(lo); hi != cuts.end(); ++lo, ++hi) {
        bool proven = false;
        for (size_t k = 0; k < usable.size() && !proven; ++k) {
            const auto* e = usable[k];
            if (!(e->interval.startY <= *lo && *hi <= e->interval.endY)) continue;
            times.clear();
            for (const Voucher& v : vouchers[k]) {
                if (!(v.top <= *lo && *hi <= v.bottom)) continue;
                if (!std::isfinite(v.time)) break;  // a row with no time to measure by proves nothing
                times.push_back(v.time);
                // Enough frames for the stretch: the rest of the row cannot undo it.
                if (times.size() >= TurboCoverageEvidence::minimumDistinctFrames &&
                    TurboEvidenceTiming::hasMinimumSpan(times)) {
                    proven = true;
                    break;
                }
            }
        }
        if (!proven) return false;
    }
    return true;
}

TurboCoverageEvidence TurboProductionMosaicState::aggregate(const std::vector<TurboCoverageEvidence>& coverage,
                                                           const TurboLogicalInterval& interval,
                                                           const std::vector<TurboFramePlacement>& placements,
                                                           const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) {
    std::vector<const TurboCoverageEvidence*> ordered;
    for (const auto& e : coverage) ordered.push_back(&e);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* x, const auto* y) {
        return x->interval.startY < y->interval.startY;
    });
    TurboCoverageEvidence result;
    result.interval = interval;
    const PlacementIndex byFrame = indexed(placements);
    std::unordered_set<Uuid> included;
    for (const auto* e : ordered) {
        if (!e->isComplete()) continue;
        const double lo = std::max(interval.startY, e->interval.startY), hi = std::min(e->interval.endY, interval.endY);
        if (!(lo < hi)) continue;
        for (size_t i = 0; i < e->frameIDs.size() && i < e->captureTimes.size(); ++i) {
            const Uuid& id = e->frameIDs[i];
            if (included.count(id) || !supports(id, e->captureTimes[i], lo, hi, byFrame, frameRecords)) continue;
            result.frameIDs.push_back(id);
            result.captureTimes.push_back(e->captureTimes[i]);
            included.insert(id);
            const double error = byFrame.at(id)->registrationErrorPixels.value_or(0);
            result.maximumRegistrationErrorPixels = std::max(result.maximumRegistrationErrorPixels, error);
        }
    }
    result.containsLoadingCandidate = false;
    return result;
}

}  // namespace zintaro
