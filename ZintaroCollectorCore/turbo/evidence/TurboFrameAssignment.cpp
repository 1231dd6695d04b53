#include "turbo/evidence/TurboFrameAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "turbo/evidence/TurboCardTrackIdentity.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

namespace zintaro {

namespace {

// Share of a cut card's strip that must lie on a sealed card for the strip to be that card;
// a neighbour's strip touches it only by a registration error of a few pixels.
constexpr double minimumCutStripShare = 0.9;

double shareInside(const Rect& part, const Rect& whole) {
    const Rect p = part.standardized();
    const Rect i = p.intersection(whole.standardized());
    const double area = p.width * p.height;
    if (!(i.width > 0) || !(i.height > 0) || !std::isfinite(area) || !(area > 0)) return 0;
    return i.width * i.height / area;
}

}  // namespace

double TurboFrameAssignment::abutmentTolerance(const TurboCardObservation& o) {
    const double width = o.logicalRect.absWidth();
    const double scale = std::isfinite(width) && width > 0 ? width / TurboStandardCardGeometry::referenceListWidth : 1;
    return std::max(minimumSharedHeight, TurboCardEvidenceGeometryValidator::edgeTolerance * scale);
}

std::optional<double> TurboFrameAssignment::overlapRatio(const Rect& a, const Rect& b) {
    const Rect i = a.standardized().intersection(b.standardized());
    if (!(i.width > 0) || !(i.height > 0)) return std::nullopt;
    const double intersection = i.width * i.height;
    const double u = a.absWidth() * a.absHeight() + b.absWidth() * b.absHeight() - intersection;
    if (!std::isfinite(u) || !(u > 0)) return std::nullopt;
    return intersection / u;
}

bool TurboFrameAssignment::showsSealedCard(const TurboCardObservation& o,
                                           const std::vector<SealedCardFingerprint>& sealedCards) {
    return std::any_of(sealedCards.begin(), sealedCards.end(), [&](const SealedCardFingerprint& s) {
        if (!s.anyStructure && s.structuralHash != o.structuralHash) return false;
        auto r = overlapRatio(s.logicalRect, o.logicalRect);
        if (r && *r >= minimumCompleteOverlap) return true;
        // A card cut by the frame's edge shows a strip of itself: less than the overlap
        // above once the strip is under half the card, yet all of it lies on the card.
        // Left open it could only ever be completed by a rescan, which finds no cut card.
        return !o.isComplete && shareInside(o.logicalRect, s.logicalRect) >= minimumCutStripShare;
    });
}

std::string TurboFrameAssignment::assignmentKey(const FrameAssignment& assignment) {
    std::string key;
    for (size_t k = 0; k < assignment.pairs.size(); ++k) {
        if (k > 0) key += ",";
        key += std::to_string(assignment.pairs[k].observationIndex) + ":" +
               std::to_string(assignment.pairs[k].clusterPosition);
    }
    return key;
}

std::vector<FrameAssignment> TurboFrameAssignment::bestTwoUnique(const std::vector<FrameAssignment>& options) {
    std::vector<std::pair<std::string, FrameAssignment>> retained;
    for (const auto& option : options) {
        std::string key = assignmentKey(option);
        auto it = std::find_if(retained.begin(), retained.end(), [&](const auto& r) { return r.first == key; });
        if (it == retained.end())
            retained.emplace_back(std::move(key), option);
        else if (option.score > it->second.score)
            it->second = option;
    }
    std::stable_sort(retained.begin(), retained.end(), [](const auto& a, const auto& b) {
        if (a.second.score != b.second.score) return a.second.score > b.second.score;
        return a.first < b.first;
    });
    std::vector<FrameAssignment> best;
    for (size_t k = 0; k < retained.size() && k < 2; ++k) best.push_back(retained[k].second);
    return best;
}

std::vector<FrameAssignment> TurboFrameAssignment::bestAssignments(const std::vector<TurboCardObservation>& observations,
                                                                   const TurboScoreTable& scores) {
    const size_t m = observations.size();
    const size_t n = m == 0 ? 0 : scores[0].size();
    auto mayStayUnassigned = [&](size_t i) {
        return observations[i].isComplete ||
               std::none_of(scores[i].begin(), scores[i].end(), [](const auto& s) { return s.has_value(); });
    };
    // cells[i][j]: at most two assignments of observations i... to cluster positions j...
    std::vector<std::vector<std::vector<FrameAssignment>>> cells(m + 1, std::vector<std::vector<FrameAssignment>>(n + 1));
    for (size_t j = 0; j <= n; ++j) cells[m][j] = {FrameAssignment{}};
    for (size_t ii = m; ii-- > 0;) {
        // The last column looks at observation ii alone.
        if (mayStayUnassigned(ii)) cells[ii][n] = {FrameAssignment{}};
        for (size_t jj = n; jj-- > 0;) {
            std::vector<FrameAssignment> options = cells[ii][jj + 1];
            if (mayStayUnassigned(ii)) options.insert(options.end(), cells[ii + 1][jj].begin(), cells[ii + 1][jj].end());
            if (scores[ii][jj]) {
                for (const auto& rest : cells[ii + 1][jj + 1]) {
                    FrameAssignment a;
                    a.score = *scores[ii][jj] + rest.score;
                    a.pairs.push_back({static_cast<int64_t>(ii), static_cast<int64_t>(jj)});
                    a.pairs.insert(a.pairs.end(), rest.pairs.begin(), rest.pairs.end());
                    options.push_back(std::move(a));
                }
            }
            cells[ii][jj] = bestTwoUnique(options);
        }
    }
    return cells[0][0];
}

std::optional<int64_t> TurboFrameAssignment::firstDifferingObservation(const std::vector<AssignmentPair>& a,
                                                                       const std::vector<AssignmentPair>& b) {
    std::map<int64_t, int64_t> ma, mb;
    for (const auto& p : a) ma[p.observationIndex] = p.clusterPosition;
    for (const auto& p : b) mb[p.observationIndex] = p.clusterPosition;
    std::set<int64_t> indices;
    for (const auto& [k, v] : ma) indices.insert(k);
    for (const auto& [k, v] : mb) indices.insert(k);
    for (int64_t k : indices) {
        auto ia = ma.find(k), ib = mb.find(k);
        if (ia == ma.end() || ib == mb.end() || ia->second != ib->second) return k;
    }
    return std::nullopt;
}

void TurboFrameAssignment::admitFrame(const std::vector<TurboCardObservation>& observations,
                                      std::vector<OpenCluster>& clusters,
                                      const std::vector<SealedCardFingerprint>& sealedCards) {
    if (observations.empty()) return;
    const Uuid frame = observations.front().frameID;

    std::vector<TurboCardObservation> admitted;
    for (const auto& o : observations)
        if (!showsSealedCard(o, sealedCards)) admitted.push_back(o);
    if (admitted.empty()) return;
    std::stable_sort(admitted.begin(), admitted.end(), [](const auto& a, const auto& b) {
        const double ay = a.logicalRect.minY(), by = b.logicalRect.minY();
        if (ay != by) return ay < by;
        return a.structuralHash < b.structuralHash;
    });

    struct Eligible {
        size_t index;
        Rect rect;
    };
    std::vector<Eligible> eligible;
    for (size_t k = 0; k < clusters.size(); ++k) {
        const auto& obs = clusters[k].observations;
        if (std::any_of(obs.begin(), obs.end(), [&](const auto& o) { return o.frameID == frame; })) continue;
        eligible.push_back({k, TurboCardTrackIdentity::canonicalRect(obs)});
    }
    std::stable_sort(eligible.begin(), eligible.end(), [](const Eligible& a, const Eligible& b) {
        const double ay = a.rect.minY(), by = b.rect.minY();
        if (ay != by) return ay < by;
        return a.index < b.index;
    });

    TurboScoreTable scores(admitted.size(), std::vector<std::optional<double>>(eligible.size()));
    for (size_t i = 0; i < admitted.size(); ++i) {
        const auto& o = admitted[i];
        for (size_t j = 0; j < eligible.size(); ++j) {
            if (clusters[eligible[j].index].structuralHash != o.structuralHash) continue;
            auto r = overlapRatio(eligible[j].rect, o.logicalRect);
            if (!r || !(*r > 0)) continue;
            const Rect shared = eligible[j].rect.standardized().intersection(o.logicalRect.standardized());
            if (!(shared.height >= minimumSharedHeight)) continue;
            // A strip of the next card touches this one by as much as the two cards' measured
            // edges disagree, which at a window scaled to a fractional card pitch is a row or
            // two; a strip of this card itself lies on it.
            if (!o.isComplete && shared.height <= abutmentTolerance(o) &&
                shareInside(o.logicalRect, eligible[j].rect) < minimumCutStripShare)
                continue;
            if (o.isComplete && *r < minimumCompleteOverlap) continue;
            scores[i][j] = *r;
        }
    }

    const auto best = bestAssignments(admitted, scores);
    if (best.empty()) throw TurboEvidenceError(TurboEvidenceError::Case::rescanRequired, frame);
    if (best.size() == 2 && best[0].score - best[1].score <= ambiguityTolerance) {
        const auto index = firstDifferingObservation(best[0].pairs, best[1].pairs).value_or(0);
        throw TurboEvidenceError(TurboEvidenceError::Case::ambiguousCardTrack,
                                 admitted[static_cast<size_t>(index)].frameID);
    }

    std::vector<bool> assigned(admitted.size(), false);
    for (const auto& pair : best[0].pairs) {
        const auto i = static_cast<size_t>(pair.observationIndex);
        clusters[eligible[static_cast<size_t>(pair.clusterPosition)].index].observations.push_back(admitted[i]);
        assigned[i] = true;
    }
    for (size_t i = 0; i < admitted.size(); ++i)
        if (!assigned[i]) clusters.push_back(OpenCluster{admitted[i].structuralHash, {admitted[i]}});
}

}  // namespace zintaro
