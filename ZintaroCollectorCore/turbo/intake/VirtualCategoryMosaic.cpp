#include "turbo/intake/VirtualCategoryMosaic.hpp"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

using Error = VirtualCategoryMosaicError;

VirtualCategoryMosaicError VirtualCategoryMosaicError::frame(Case kind, Uuid frameID) {
    Error e(kind);
    e.identifier_ = frameID;
    return e;
}
VirtualCategoryMosaicError VirtualCategoryMosaicError::wrongBatch(Uuid expected, Uuid actual) {
    Error e(Case::wrongBatch);
    e.identifier_ = expected;
    e.actual_ = actual;
    return e;
}
VirtualCategoryMosaicError VirtualCategoryMosaicError::nonIncreasingSequence(int64_t previous, int64_t current) {
    Error e(Case::nonIncreasingSequence);
    e.previousSequence_ = previous;
    e.currentSequence_ = current;
    return e;
}
VirtualCategoryMosaicError VirtualCategoryMosaicError::captureTimeReversal(double previous, double current) {
    Error e(Case::captureTimeReversal);
    e.previousTime_ = previous;
    e.currentTime_ = current;
    return e;
}
VirtualCategoryMosaicError VirtualCategoryMosaicError::invalidRestoreRow(int64_t index) {
    Error e(Case::invalidRestoreRow);
    e.previousSequence_ = index;
    return e;
}

const char* VirtualCategoryMosaicError::caseName() const noexcept {
    switch (kind_) {
        case Case::invalidFrame: return "invalidFrame";
        case Case::wrongBatch: return "wrongBatch";
        case Case::duplicateFrame: return "duplicateFrame";
        case Case::nonIncreasingSequence: return "nonIncreasingSequence";
        case Case::captureTimeReversal: return "captureTimeReversal";
        case Case::missingRegistration: return "missingRegistration";
        case Case::rejectedRegistration: return "rejectedRegistration";
        case Case::invalidRestoreWatermark: return "invalidRestoreWatermark";
        case Case::invalidRestoreRow: return "invalidRestoreRow";
        case Case::unexpectedFirstRegistration: return "unexpectedFirstRegistration";
        case Case::missingAppendWatermark: return "missingAppendWatermark";
    }
    return "invalidFrame";
}

const char* VirtualCategoryMosaicError::what() const noexcept {
    switch (kind_) {
        case Case::missingRegistration:
        case Case::rejectedRegistration: return "画面未能接上已采集的列表，列表位置不明确";
        case Case::invalidRestoreWatermark:
        case Case::invalidRestoreRow: return "无法从保存的记录恢复列表的拼接";
        case Case::invalidFrame:
        case Case::wrongBatch:
        case Case::duplicateFrame:
        case Case::nonIncreasingSequence:
        case Case::captureTimeReversal:
        case Case::unexpectedFirstRegistration:
        case Case::missingAppendWatermark: return "列表画面的顺序或记录不一致，无法拼接";
    }
    return "列表画面无法拼接";
}

namespace {

struct ValidatedFrame {
    double listHeight;
    VirtualCategoryMosaic::GeometrySignature signature;
};

ValidatedFrame validate(const TurboFrameRecord& f, const Uuid& batchID) {
    if (f.batchID != batchID) throw Error::wrongBatch(batchID, f.batchID);
    const auto invalid = [&] { return Error::frame(Error::Case::invalidFrame, f.id); };
    int64_t product, right, bottom;
    const auto& c = f.contentRect;
    const auto& L = f.sourceListRect;
    if (f.width < 1 || __builtin_mul_overflow(f.width, int64_t{4}, &product) || f.height < 1 ||
        f.bytesPerRow < product || f.sequence < 0 || !std::isfinite(f.capturedAt) || !std::isfinite(c.x) ||
        !std::isfinite(c.y) || !std::isfinite(c.width) || !std::isfinite(c.height) || !std::isfinite(f.scaleFactor) ||
        !std::isfinite(f.sharpnessRatio) || c.x < 0 || c.y < 0 || c.width <= 0 || c.height <= 0 ||
        f.scaleFactor <= 0 || L.x < 0 || L.y < 0 || L.width < 1 || L.height < 1 ||
        __builtin_add_overflow(L.x, L.width, &right) || __builtin_add_overflow(L.y, L.height, &bottom) ||
        right > f.width || bottom > f.height || f.sharpnessRatio < 0.85 || f.isLoadingCandidate) {
        throw invalid();
    }
    const double s = f.scaleFactor;
    const double left = c.x * s, top = c.y * s, rightEdge = (c.x + c.width) * s, bottomEdge = (c.y + c.height) * s;
    for (double v : {left, top, rightEdge, bottomEdge}) {
        if (!std::isfinite(std::floor(v)) || !std::isfinite(std::ceil(v))) throw invalid();
    }
    if (static_cast<double>(L.height) > VirtualCategoryMosaic::logicalBound || rightEdge > static_cast<double>(f.width) ||
        bottomEdge > static_cast<double>(f.height) || std::floor(left) > static_cast<double>(L.x) ||
        std::floor(top) > static_cast<double>(L.y) || std::ceil(rightEdge) < static_cast<double>(right) ||
        std::ceil(bottomEdge) < static_cast<double>(bottom)) {
        throw invalid();
    }
    return {static_cast<double>(L.height), {f.width, f.height, c.x, c.y, c.width, c.height, s, L}};
}

void addToBands(std::vector<std::vector<int64_t>>& bands, int64_t index, double startY, double endY) {
    if (const auto range = VirtualCategoryMosaic::intersectedBandRange(startY, endY)) {
        for (int64_t k = range->first; k <= range->second; ++k) bands[static_cast<size_t>(k)].push_back(index);
    }
}

}  // namespace

VirtualCategoryMosaic::VirtualCategoryMosaic(Uuid batchID) : batchID_(batchID) {
    state_.bands.resize(static_cast<size_t>(bandCount));
}

double VirtualCategoryMosaic::logicalHeight() const {
    std::lock_guard lock(mutex_);
    return state_.logicalHeight;
}

// ---------------------------------------------------------------------------------------
// Band arithmetic

std::optional<std::pair<int64_t, int64_t>> VirtualCategoryMosaic::intersectedBandRange(double startY, double endY) {
    if (!std::isfinite(startY) || !std::isfinite(endY) || startY < 0 || !(startY < endY) || endY > logicalBound) {
        return std::nullopt;
    }
    const auto first = static_cast<int64_t>(std::floor(startY / bandHeight));
    const auto last = static_cast<int64_t>(std::floor(std::nextafter(endY, -INFINITY) / bandHeight));
    if (first < 0 || first > last || last >= bandCount) return std::nullopt;
    return std::pair{first, last};
}

std::vector<TurboLogicalInterval> VirtualCategoryMosaic::bandSubIntervals(const TurboLogicalInterval& interval) {
    if (!intersectedBandRange(interval.startY, interval.endY)) return {};
    std::vector<TurboLogicalInterval> pieces;
    double a = interval.startY;
    while (a < interval.endY && static_cast<int64_t>(pieces.size()) < bandCount) {
        const double b = std::min((std::floor(a / bandHeight) + 1) * bandHeight, interval.endY);
        pieces.push_back({a, b});
        a = b;
    }
    return pieces;
}

// ---------------------------------------------------------------------------------------
// Append

TurboLogicalInterval VirtualCategoryMosaic::append(const TurboFrameRecord& frame,
                                                   const std::optional<FrameRegistrationResult>& registration) {
    const ValidatedFrame v = validate(frame, batchID_);
    std::lock_guard lock(mutex_);
    if (state_.geometry && *state_.geometry != v.signature) {
        throw TurboCoordinateError(TurboCoordinateError::Case::geometryChangedWithinBatch);
    }
    if (state_.frameIDs.contains(frame.id)) throw Error::frame(Error::Case::duplicateFrame, frame.id);
    TurboFramePlacement placement{frame.id, batchID_, 0, v.listHeight, std::nullopt, std::nullopt};
    if (!state_.entries.empty()) {
        const Entry& last = state_.entries.back();
        if (!last.frame) throw Error(Error::Case::missingAppendWatermark);
        if (frame.sequence <= last.frame->sequence) throw Error::nonIncreasingSequence(last.frame->sequence, frame.sequence);
        if (frame.capturedAt < last.frame->capturedAt) throw Error::captureTimeReversal(last.frame->capturedAt, frame.capturedAt);
        const TurboFramePlacement& p = last.placement;
        if (!registration) {
            recordForcedGapLocked(p, frame.id);
            throw Error::frame(Error::Case::missingRegistration, frame.id);
        }
        const FrameRegistrationResult& r = *registration;
        const double offset = r.verticalOffset;
        const double h = v.listHeight;
        const double o = p.originY + offset;
        const bool acceptable = r.isAccepted() && std::isfinite(offset) && offset >= 0 && std::isfinite(r.preciseOffset) &&
                                std::fabs(offset - r.preciseOffset) <= 1e-9 && std::isfinite(o) && o >= p.originY &&
                                (offset == 0 ? o == p.originY : o > p.originY) && o >= 0 && h > 0 && std::isfinite(h) &&
                                o + h <= logicalBound && o < o + h && std::isfinite(o + h);
        if (!acceptable) {
            recordForcedGapLocked(p, frame.id);
            throw Error::frame(Error::Case::rejectedRegistration, frame.id);
        }
        placement.originY = o;
        placement.registrationOffset = offset;
        placement.registrationErrorPixels = r.reprojectionErrorPixels;
    } else if (registration) {
        throw Error(Error::Case::unexpectedFirstRegistration);
    }
    const auto index = static_cast<int64_t>(state_.entries.size());
    state_.entries.push_back({placement, frame});
    state_.frameIDs.insert(frame.id);
    addToBands(state_.bands, index, placement.originY, placement.originY + placement.height);
    state_.logicalHeight = std::max(state_.logicalHeight, placement.originY + placement.height);
    state_.geometry = v.signature;
    return {placement.originY, placement.originY + placement.height};
}

void VirtualCategoryMosaic::recordForcedGapLocked(const TurboFramePlacement& p, const Uuid& rejected) {
    GapSeed seed{{p.originY, p.originY + p.height}, {p.frameID, rejected}, nextGapOrdinal_};
    for (const auto& s : forcedGapSeeds_) {
        if (s.interval.startY == seed.interval.startY && s.interval.endY == seed.interval.endY &&
            s.observedFrameIDs == seed.observedFrameIDs) {
            return;
        }
    }
    forcedGapSeeds_.push_back(std::move(seed));
    ++nextGapOrdinal_;
}

// ---------------------------------------------------------------------------------------
// Restore

VirtualCategoryMosaic::State VirtualCategoryMosaic::validatedRestoreState(
    const std::vector<TurboFramePlacement>& placements) const {
    State state;
    state.bands.resize(static_cast<size_t>(bandCount));
    for (size_t i = 0; i < placements.size(); ++i) {
        const auto& row = placements[i];
        const auto fail = [&] { return Error::invalidRestoreRow(static_cast<int64_t>(i)); };
        if (row.batchID != batchID_ || state.frameIDs.contains(row.frameID)) throw fail();
        const double end = row.originY + row.height;
        if (!std::isfinite(row.originY) || row.originY < 0 || !std::isfinite(row.height) || row.height <= 0 ||
            !std::isfinite(end) || end > logicalBound || !(end > row.originY)) {
            throw fail();
        }
        if (i == 0) {
            if (row.originY != 0 || row.registrationOffset || row.registrationErrorPixels) throw fail();
        } else {
            const auto& q = placements[i - 1];
            if (row.originY < q.originY || !row.registrationOffset || !std::isfinite(*row.registrationOffset) ||
                *row.registrationOffset < 0 || !row.registrationErrorPixels ||
                !std::isfinite(*row.registrationErrorPixels) || *row.registrationErrorPixels < 0 ||
                *row.registrationErrorPixels > 2.0) {
                throw fail();
            }
            const double e = q.originY + *row.registrationOffset;
            if (!std::isfinite(e)) throw fail();
            if (*row.registrationOffset == 0) {
                if (row.originY != q.originY) throw fail();
            } else if (!(row.originY > q.originY) || !(e > q.originY)) {
                throw fail();
            }
            if (std::fabs(row.originY - e) > 1e-9) throw fail();
        }
        state.entries.push_back({row, std::nullopt});
        state.frameIDs.insert(row.frameID);
        addToBands(state.bands, static_cast<int64_t>(i), row.originY, end);
        state.logicalHeight = std::max(state.logicalHeight, end);
    }
    return state;
}

void VirtualCategoryMosaic::install(State state) {
    state_ = std::move(state);
    bandCandidateVisitCount_ = 0;
    forcedGapSeeds_.clear();
    nextGapOrdinal_ = 0;
}

void VirtualCategoryMosaic::restore(const std::vector<TurboFramePlacement>& placements) {
    State state = validatedRestoreState(placements);
    std::lock_guard lock(mutex_);
    install(std::move(state));
}

void VirtualCategoryMosaic::restore(const std::vector<TurboFramePlacement>& placements, const TurboFrameRecord& lastFrame,
                                    const std::unordered_map<Uuid, TurboFrameRecord>& storedFrames) {
    State state = validatedRestoreState(placements);
    const auto watermarkError = [&] { return Error::frame(Error::Case::invalidRestoreWatermark, lastFrame.id); };
    if (state.entries.empty()) throw watermarkError();
    ValidatedFrame v;
    try {
        v = validate(lastFrame, batchID_);
    } catch (...) {
        throw watermarkError();
    }
    Entry& last = state.entries.back();
    if (last.placement.frameID != lastFrame.id || last.placement.height != v.listHeight) throw watermarkError();
    last.frame = lastFrame;
    state.geometry = v.signature;
    for (auto& entry : state.entries) {
        if (entry.frame) continue;
        const auto stored = storedFrames.find(entry.placement.frameID);
        if (stored == storedFrames.end() || stored->second.id != entry.placement.frameID) continue;
        try {
            const ValidatedFrame f = validate(stored->second, batchID_);
            if (f.listHeight == entry.placement.height && f.signature == v.signature) entry.frame = stored->second;
        } catch (const Error&) {
        }
    }
    std::lock_guard lock(mutex_);
    install(std::move(state));
}

std::vector<TurboFramePlacement> VirtualCategoryMosaic::inRestoreOrder(std::vector<TurboFramePlacement> placements,
                                                                       const std::unordered_map<Uuid, int64_t>& sequences) {
    const auto sequenceOf = [&](const TurboFramePlacement& p) -> std::optional<int64_t> {
        const auto it = sequences.find(p.frameID);
        if (it == sequences.end()) return std::nullopt;
        return it->second;
    };
    std::stable_sort(placements.begin(), placements.end(), [&](const TurboFramePlacement& a, const TurboFramePlacement& b) {
        if (a.originY != b.originY) return a.originY < b.originY;
        const auto sa = sequenceOf(a), sb = sequenceOf(b);
        if (sa && sb && *sa != *sb) return *sa < *sb;
        if (sa.has_value() != sb.has_value()) return sa.has_value();
        return a.frameID.uppercaseString() < b.frameID.uppercaseString();
    });
    return placements;
}

// ---------------------------------------------------------------------------------------
// Reading

std::vector<TurboFramePlacement> VirtualCategoryMosaic::placements(const TurboLogicalInterval& interval) const {
    if (!std::isfinite(interval.startY) || !std::isfinite(interval.endY) || interval.startY < 0 ||
        !(interval.startY < interval.endY)) {
        return {};
    }
    std::lock_guard lock(mutex_);
    std::vector<TurboFramePlacement> out;
    for (const auto& e : state_.entries) {
        if (e.placement.originY < interval.endY && interval.startY < e.placement.originY + e.placement.height) {
            out.push_back(e.placement);
        }
    }
    return out;
}

std::vector<int64_t> VirtualCategoryMosaic::candidatesLocked(const TurboLogicalInterval& piece) const {
    const auto range = intersectedBandRange(piece.startY, piece.endY);
    if (!range) return {};
    std::vector<int64_t> out;
    if (range->first == range->second) {
        out = state_.bands[static_cast<size_t>(range->first)];
    } else {
        for (int64_t k = range->first; k <= range->second; ++k) {
            const auto& band = state_.bands[static_cast<size_t>(k)];
            out.insert(out.end(), band.begin(), band.end());
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    bandCandidateVisitCount_ += static_cast<int64_t>(out.size());
    return out;
}

VirtualCategoryMosaic::BandEvidence VirtualCategoryMosaic::bandEvidenceLocked(const TurboLogicalInterval& piece) const {
    BandEvidence ev;
    for (const int64_t i : candidatesLocked(piece)) {
        const Entry& e = state_.entries[static_cast<size_t>(i)];
        if (!e.frame) continue;
        const auto& p = e.placement;
        if (!(p.originY <= piece.startY && piece.endY <= p.originY + p.height)) continue;
        ev.frameIDs.push_back(p.frameID);
        ev.captureTimes.push_back(e.frame->capturedAt);
        ev.maximumRegistrationErrorPixels = std::max(ev.maximumRegistrationErrorPixels, p.registrationErrorPixels.value_or(0));
        ev.containsLoadingCandidate = ev.containsLoadingCandidate || e.frame->isLoadingCandidate;
    }
    return ev;
}

std::vector<Uuid> VirtualCategoryMosaic::overlappingFrameIDsLocked(const TurboLogicalInterval& piece) const {
    std::vector<Uuid> out;
    for (const int64_t i : candidatesLocked(piece)) {
        const auto& p = state_.entries[static_cast<size_t>(i)].placement;
        if (p.originY < piece.endY && piece.startY < p.originY + p.height) out.push_back(p.frameID);
    }
    return out;
}

bool VirtualCategoryMosaic::isCoveredLocked(const TurboLogicalInterval& piece, BandEvidence* evidence) const {
    BandEvidence ev = bandEvidenceLocked(piece);
    const TurboCoverageEvidence asEvidence{piece, ev.frameIDs, ev.captureTimes, ev.maximumRegistrationErrorPixels,
                                           ev.containsLoadingCandidate};
    const bool covered = asEvidence.isComplete();
    if (evidence) *evidence = std::move(ev);
    return covered;
}

TurboCoverageEvidence VirtualCategoryMosaic::coverageEvidence(const TurboLogicalInterval& interval) const {
    const double a = interval.startY, b = interval.endY;
    if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || a >= b) return {{0, 0}, {}, {}, 0, false};
    std::lock_guard lock(mutex_);
    if (b > state_.logicalHeight) return {interval, {}, {}, 0, false};
    TurboCoverageEvidence out{interval, {}, {}, 0, false};
    std::unordered_set<Uuid> seen;
    for (const auto& piece : bandSubIntervals(interval)) {
        BandEvidence ev;
        if (!isCoveredLocked(piece, &ev)) {
            return {interval, ev.frameIDs, ev.captureTimes, ev.maximumRegistrationErrorPixels, ev.containsLoadingCandidate};
        }
        for (size_t i = 0; i < ev.frameIDs.size(); ++i) {
            if (seen.insert(ev.frameIDs[i]).second) {
                out.frameIDs.push_back(ev.frameIDs[i]);
                out.captureTimes.push_back(ev.captureTimes[i]);
            }
        }
        out.maximumRegistrationErrorPixels = std::max(out.maximumRegistrationErrorPixels, ev.maximumRegistrationErrorPixels);
        out.containsLoadingCandidate = out.containsLoadingCandidate || ev.containsLoadingCandidate;
    }
    return out;
}

std::vector<TurboCoverageGap> VirtualCategoryMosaic::uncoveredIntervals(double m) const {
    std::lock_guard lock(mutex_);
    const double L = state_.logicalHeight;
    if (L <= 0) return {};
    if (!std::isfinite(m) || m <= 0) {
        std::vector<Uuid> all;
        for (const auto& e : state_.entries) all.push_back(e.placement.frameID);
        return {{stableGapID(batchID_, {0, L}, all), batchID_, {0, L}, all}};
    }
    std::vector<GapSeed> seeds;
    int64_t ordinal = 0;
    for (const auto& piece : bandSubIntervals({0, L})) {
        if (!isCoveredLocked(piece, nullptr)) seeds.push_back({piece, overlappingFrameIDsLocked(piece), ordinal++});
    }
    for (const auto& s : forcedGapSeeds_) seeds.push_back({s.interval, s.observedFrameIDs, ordinal++});
    for (size_t k = 1; k < state_.entries.size(); ++k) {
        const auto& previous = state_.entries[k - 1].placement;
        const auto& current = state_.entries[k].placement;
        const double previousEnd = previous.originY + previous.height;
        if (previousEnd - current.originY < m) {
            const double start = std::max(previousEnd - m, 0.0);
            if (start < current.originY) {
                seeds.push_back({{start, current.originY}, {previous.frameID, current.frameID}, ordinal++});
            }
        }
    }
    std::stable_sort(seeds.begin(), seeds.end(), [](const GapSeed& a, const GapSeed& b) {
        if (a.interval.startY != b.interval.startY) return a.interval.startY < b.interval.startY;
        if (a.interval.endY != b.interval.endY) return a.interval.endY < b.interval.endY;
        return a.ordinal < b.ordinal;
    });
    struct Merged {
        TurboLogicalInterval interval;
        std::vector<Uuid> ids;
        std::unordered_set<Uuid> membership;
        int64_t ordinal;
    };
    std::vector<Merged> merged;
    for (const auto& s : seeds) {
        if (!merged.empty() && s.interval.startY <= merged.back().interval.endY) {
            Merged& g = merged.back();
            g.interval.endY = std::max(g.interval.endY, s.interval.endY);
            for (const auto& id : s.observedFrameIDs) {
                if (g.membership.insert(id).second) g.ids.push_back(id);
            }
            g.ordinal = std::min(g.ordinal, s.ordinal);
        } else {
            Merged g{s.interval, {}, {}, s.ordinal};
            for (const auto& id : s.observedFrameIDs) {
                if (g.membership.insert(id).second) g.ids.push_back(id);
            }
            merged.push_back(std::move(g));
        }
    }
    std::vector<TurboCoverageGap> out;
    for (const auto& g : merged) out.push_back({stableGapID(batchID_, g.interval, g.ids), batchID_, g.interval, g.ids});
    return out;
}

Uuid VirtualCategoryMosaic::stableGapID(const Uuid& batchID, const TurboLogicalInterval& interval,
                                        const std::vector<Uuid>& observedFrameIDs) {
    constexpr uint64_t prime = 0x100000001b3ull;
    uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    const auto mix = [&](const Uuid& id) {
        for (const uint8_t byte : id.bytes) {
            h1 = (h1 ^ byte) * prime;
            h2 = (h2 ^ 0x5a ^ byte) * prime;
        }
    };
    mix(batchID);
    for (const double value : {interval.startY, interval.endY}) {
        const auto bits = std::bit_cast<uint64_t>(value);
        for (int shift = 56; shift >= 0; shift -= 8) {
            const uint64_t byte = (bits >> shift) & 0xff;
            h1 = (h1 ^ byte) * prime;
            h2 = (h2 ^ byte ^ 0xa5) * prime;
        }
    }
    for (const auto& id : observedFrameIDs) mix(id);
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016" PRIx64 "%016" PRIx64, h1, h2);
    const std::string t(hex);
    return *Uuid::parse(t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) + "-" +
                        t.substr(20, 12));
}

}  // namespace zintaro
