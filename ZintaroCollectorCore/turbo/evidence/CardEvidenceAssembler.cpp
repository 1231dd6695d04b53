#include "turbo/evidence/CardEvidenceAssembler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace zintaro {

namespace {

using Error = TurboEvidenceError;
constexpr double kLogicalBound = 4194304.0;  // 2^22

std::set<Uuid> completeFrames(const std::vector<TurboCardObservation>& observations) {
    std::set<Uuid> frames;
    for (const auto& o : observations)
        if (o.isComplete) frames.insert(o.frameID);
    return frames;
}

bool overlaps(const TurboCardObservation& o, const TurboLogicalInterval& interval) {
    return std::max(interval.startY, o.logicalRect.minY()) < std::min(interval.endY, o.logicalRect.maxY());
}

// The track key of a cluster; a number without canonical text is the first observation's fault.
std::string clusterKey(const Uuid& batchID, const Rect& rect, const std::vector<TurboCardObservation>& observations) {
    try {
        return TurboCardTrackIdentity::canonicalKey(batchID, rect, observations);
    } catch (const CanonicalizationError&) {
        throw Error(Error::Case::invalidObservation, observations.front().frameID);
    }
}

// What a dedicated rescan proves of a card: it had been seen, not whole, in exactly the
// observed frames over exactly the interval, and each proof frame shows it whole.
bool rescanProves(const std::vector<TurboCardObservation>& observations, const std::set<Uuid>& observed,
                  const TurboLogicalInterval& interval, uint64_t hash, const std::set<Uuid>& proof) {
    std::vector<TurboCardObservation> matched;
    std::set<Uuid> matchedFrames;
    for (const auto& o : observations)
        if (observed.contains(o.frameID)) {
            matched.push_back(o);
            matchedFrames.insert(o.frameID);
        }
    if (matchedFrames != observed) return false;
    if (TurboCardObservationRules::provenanceInterval(matched) != interval) return false;
    if (std::all_of(matched.begin(), matched.end(), [](const auto& o) { return o.isComplete; })) return false;
    return std::all_of(proof.begin(), proof.end(), [&](const Uuid& f) {
        return std::any_of(observations.begin(), observations.end(), [&](const auto& o) {
            return o.frameID == f && o.isComplete && !o.imageIsPlaceholder && o.structuralHash == hash &&
                   overlaps(o, interval);
        });
    });
}

// A card entering the list cut can open a cluster of strips that its whole views do not join
// (their median strip too short to overlap them enough); once the card is sealed those strips
// are that card, as they would be if they came only now. Left open they could only be
// completed by a rescan, which finds no cut card and stops the run.
void dropStripsOfSealedCards(std::vector<OpenCluster>& clusters, const std::vector<SealedCardFingerprint>& sealed) {
    std::erase_if(clusters, [&](const OpenCluster& cluster) {
        return std::all_of(cluster.observations.begin(), cluster.observations.end(),
                           [&](const auto& o) { return TurboFrameAssignment::showsSealedCard(o, sealed); });
    });
}

// At the confirmed end such strips can still stand beside a card that is open itself, its
// whole views cut by the end frames' top edge: they are that card, which its own rescan
// completes. A rescan of the strips alone would look for a cut card where the card is whole.
void dropStripsOfOpenWholeCards(std::vector<OpenCluster>& clusters) {
    std::vector<SealedCardFingerprint> whole;
    for (const auto& cluster : clusters)
        if (!completeFrames(cluster.observations).empty())
            whole.push_back({cluster.structuralHash, TurboCardTrackIdentity::canonicalRect(cluster.observations)});
    std::erase_if(clusters, [&](const OpenCluster& cluster) {
        return completeFrames(cluster.observations).empty() &&
               std::all_of(cluster.observations.begin(), cluster.observations.end(),
                           [&](const auto& o) { return TurboFrameAssignment::showsSealedCard(o, whole); });
    });
}

// The views a card seals from at the confirmed end: all of them when all show it whole. A card
// the list was carrying up when it ended is shown cut by the last frames' top edge, its lower
// edge where its whole views put it: such views add nothing to a card seen whole on three
// frames, which seals from its whole views instead of waiting for a rescan that only shows
// it whole again. Any other cut view leaves the card open.
std::optional<std::vector<TurboCardObservation>> confirmedEndViews(const OpenCluster& cluster) {
    if (completeFrames(cluster.observations).size() < 3) return std::nullopt;
    const Rect whole = TurboCardTrackIdentity::canonicalRect(cluster.observations);
    const double tolerance = std::max(2.0, 0.02 * whole.absHeight());
    std::vector<TurboCardObservation> views;
    for (const auto& o : cluster.observations) {
        if (o.isComplete) {
            views.push_back(o);
            continue;
        }
        const Rect& r = o.logicalRect;
        const bool cutAtTop = o.structuralHash == cluster.structuralHash && r.minY() > whole.minY() + 0.5 &&
                              std::fabs(r.maxY() - whole.maxY()) <= tolerance &&
                              std::fabs(r.minX() - whole.minX()) <= tolerance &&
                              std::fabs(r.maxX() - whole.maxX()) <= tolerance;
        if (!cutAtTop) return std::nullopt;
    }
    return views;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rules shared by the sealing routes, sealed-track validation and assembly.

bool TurboCardObservationRules::validLogicalRect(const Rect& r) {
    const double width = r.absWidth(), height = r.absHeight(), maxX = r.maxX(), maxY = r.maxY();
    for (double v : {r.x, r.y, width, height, maxX, maxY})
        if (!std::isfinite(v) || v > kLogicalBound) return false;
    return r.x >= 0 && r.y >= 0 && width > 0 && height > 0;
}

bool TurboCardObservationRules::validPixelRect(const TurboPixelRect& r) {
    int64_t maxX = 0, maxY = 0;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && !__builtin_add_overflow(r.x, r.width, &maxX) &&
           !__builtin_add_overflow(r.y, r.height, &maxY);
}

bool TurboCardObservationRules::validObservation(const TurboCardObservation& o) {
    return validLogicalRect(o.logicalRect) && validPixelRect(o.sourceCardRect) && validPixelRect(o.sourceImageRect) &&
           validPixelRect(o.sourceTextRect) && o.structuralHash != 0;
}

bool TurboCardObservationRules::exactObservationOrder(const TurboCardObservation& a, const TurboCardObservation& b) {
    auto ids = [](const TurboCardObservation& o) { return std::tie(o.frameID, o.batchID); };
    if (ids(a) != ids(b)) return ids(a) < ids(b);
    auto geometry = [](const TurboCardObservation& o) {
        const Rect& r = o.logicalRect;
        return std::make_tuple(r.minX(), r.minY(), r.absWidth(), r.absHeight());
    };
    if (geometry(a) != geometry(b)) return geometry(a) < geometry(b);
    auto pixels = [](const TurboCardObservation& o) {
        std::array<int64_t, 12> v{};
        size_t k = 0;
        for (const auto* p : {&o.sourceCardRect, &o.sourceImageRect, &o.sourceTextRect}) {
            v[k++] = p->x;
            v[k++] = p->y;
            v[k++] = p->width;
            v[k++] = p->height;
        }
        return v;
    };
    if (pixels(a) != pixels(b)) return pixels(a) < pixels(b);
    if (a.isComplete != b.isComplete) return !a.isComplete;
    if (a.imageIsPlaceholder != b.imageIsPlaceholder) return !a.imageIsPlaceholder;
    return a.structuralHash < b.structuralHash;
}

std::optional<TurboLogicalInterval> TurboCardObservationRules::provenanceInterval(
    const std::vector<TurboCardObservation>& observations) {
    if (observations.empty()) return std::nullopt;
    TurboLogicalInterval interval{observations.front().logicalRect.minY(), observations.front().logicalRect.maxY()};
    for (const auto& o : observations) {
        interval.startY = std::min(interval.startY, o.logicalRect.minY());
        interval.endY = std::max(interval.endY, o.logicalRect.maxY());
    }
    return interval;
}

TurboCardRescanRequirement TurboCardObservationRules::rescanRequirement(const OpenCluster& cluster, const Uuid& batchID) {
    TurboCardRescanRequirement requirement;
    requirement.batchID = batchID;
    requirement.interval = provenanceInterval(cluster.observations).value_or(TurboLogicalInterval{});
    for (const auto& o : cluster.observations) requirement.observedFrameIDs.push_back(o.frameID);
    std::sort(requirement.observedFrameIDs.begin(), requirement.observedFrameIDs.end());
    requirement.structuralHash = cluster.structuralHash;
    return requirement;
}

bool TurboCardObservationRules::rescanRequirementOrder(const TurboCardRescanRequirement& a,
                                                       const TurboCardRescanRequirement& b) {
    // A frame list that is a proper prefix of the other comes first.
    return std::tie(a.interval.startY, a.interval.endY, a.structuralHash, a.observedFrameIDs) <
           std::tie(b.interval.startY, b.interval.endY, b.structuralHash, b.observedFrameIDs);
}

// ---------------------------------------------------------------------------------------

CardEvidenceAssembler::CardEvidenceAssembler(double minimumObservationReach)
    : CardEvidenceAssembler(minimumObservationReach, TurboCardTrackIdentity::defaultIdentifierDeriver,
                            TurboCardTrackIdentity::defaultIdentifierFinalizer) {}

CardEvidenceAssembler::CardEvidenceAssembler(double minimumObservationReach, TurboIdentifierDeriver identifierDeriver)
    : CardEvidenceAssembler(minimumObservationReach, std::move(identifierDeriver),
                            TurboCardTrackIdentity::defaultIdentifierFinalizer) {}

CardEvidenceAssembler::CardEvidenceAssembler(double minimumObservationReach, TurboIdentifierDeriver identifierDeriver,
                                             TurboIdentifierFinalizer identifierFinalizer)
    : minimumObservationReach_(std::isfinite(minimumObservationReach) && minimumObservationReach >= 0
                                   ? minimumObservationReach
                                   : defaultMinimumObservationReach),
      identifierDeriver_(std::move(identifierDeriver)),
      identifierFinalizer_(std::move(identifierFinalizer)) {}

IdentifierResolution CardEvidenceAssembler::resolve(const std::string& key) const {
    return TurboCardTrackIdentity::resolve(key, identifierDeriver_, identifierFinalizer_);
}

void CardEvidenceAssembler::checkBatch(const State& state, const Uuid& batchID) {
    if (state.batchID && *state.batchID != batchID) throw Error::wrongBatch(*state.batchID, batchID);
}

void CardEvidenceAssembler::sortTracks(std::vector<TurboCardTrack>& tracks) {
    std::stable_sort(tracks.begin(), tracks.end(), [](const TurboCardTrack& a, const TurboCardTrack& b) {
        const double ay = a.logicalRect.minY(), by = b.logicalRect.minY();
        if (ay != by) return ay < by;
        return a.id < b.id;
    });
}

void CardEvidenceAssembler::sortRequirements(std::vector<TurboCardRescanRequirement>& requirements) {
    std::stable_sort(requirements.begin(), requirements.end(), TurboCardObservationRules::rescanRequirementOrder);
}

TurboCardTrack CardEvidenceAssembler::sealCluster(State& state, const Uuid& batchID, const OpenCluster& cluster,
                                                  const Rect& rect, const std::string& key) const {
    const auto identity = resolve(key);
    auto known = state.identifierKeys.find(identity.id);
    if (known != state.identifierKeys.end() && known->second != key)
        throw Error(Error::Case::identifierCollision, identity.id);
    state.identifierKeys[identity.id] = key;
    state.sealedKeys.insert(key);
    state.sealedCards.push_back({cluster.structuralHash, rect});
    TurboCardTrack track;
    track.id = identity.id;
    track.identitySalt = identity.salt;
    track.batchID = batchID;
    track.logicalRect = rect;
    track.observations = cluster.observations;
    TurboCardTrackIdentity::sortInObservationOrder(track.observations);
    track.sealedAtLogicalY = state.highestWatermark;
    return track;
}

TurboCardIngestResult CardEvidenceAssembler::ingest(const std::vector<TurboCardObservation>& observations,
                                                    double scanWatermarkY, const Uuid& batchID) {
    if (!std::isfinite(scanWatermarkY) || scanWatermarkY < 0) throw Error(Error::Case::invalidScanWatermark);
    std::lock_guard lock(mutex_);
    State state = state_;
    checkBatch(state, batchID);
    state.batchID = batchID;
    state.highestWatermark = std::max(state.highestWatermark, scanWatermarkY);

    // Checked in identifier order, so that an error names the same observation whatever order
    // the frames came in.
    std::vector<TurboCardObservation> sorted = observations;
    TurboCardTrackIdentity::sortInObservationOrder(sorted);
    for (const auto& o : sorted) {
        if (o.batchID != batchID) throw Error::wrongBatch(batchID, o.batchID);
        if (!TurboCardObservationRules::validObservation(o))
            throw Error(Error::Case::invalidObservation, o.frameID);
    }

    // Frames join the cards they show in the order they were handed, as one frame at a time
    // does: a card's strip cut at the list's top, admitted before the card's whole views,
    // opens a cluster of its own, and a replay would rebuild the card without that frame.
    std::vector<Uuid> order;
    std::unordered_map<Uuid, std::vector<TurboCardObservation>> frames;
    for (const auto& o : observations) {
        auto& list = frames[o.frameID];
        if (list.empty()) order.push_back(o.frameID);
        list.push_back(o);
    }
    for (const auto& frame : order) {
        auto& list = frames[frame];
        std::stable_sort(list.begin(), list.end(), TurboCardObservationRules::exactObservationOrder);
        auto stored = state.frameLedger.find(frame);
        if (stored != state.frameLedger.end()) {
            if (stored->second != list) throw Error(Error::Case::frameReplayMismatch, frame);
            continue;  // a replay
        }
        TurboFrameAssignment::admitFrame(list, state.clusters, state.sealedCards);
        state.frameLedger[frame] = list;
    }

    struct SealCandidate {
        OpenCluster cluster;
        Rect canonicalRect;
        std::string key;
    };
    TurboCardIngestResult result;
    std::vector<SealCandidate> candidates;
    std::vector<OpenCluster> open;
    const double watermark = state.highestWatermark;
    auto passed = [&](const OpenCluster& cluster) {
        const Rect rect = TurboCardTrackIdentity::canonicalRect(cluster.observations);
        return watermark > rect.maxY() + std::max(rect.absHeight(), minimumObservationReach_);
    };
    for (auto& cluster : state.clusters) {
        if (!passed(cluster)) {
            open.push_back(std::move(cluster));
            continue;
        }
        const Rect rect = TurboCardTrackIdentity::canonicalRect(cluster.observations);
        const auto complete = completeFrames(cluster.observations);
        if (complete.empty()) {
            open.push_back(std::move(cluster));
            continue;
        }
        if (complete.size() < 3 || cluster.awaitsDedicatedRescan) {
            open.push_back(std::move(cluster));
            continue;
        }
        std::string key = clusterKey(batchID, rect, cluster.observations);
        candidates.push_back({std::move(cluster), rect, std::move(key)});
    }
    for (const auto& candidate : candidates) {
        if (state.sealedKeys.contains(candidate.key)) continue;  // one track per card
        result.sealedTracks.push_back(sealCluster(state, batchID, candidate.cluster, candidate.canonicalRect, candidate.key));
    }
    dropStripsOfSealedCards(open, state.sealedCards);
    for (const auto& cluster : open)
        if (passed(cluster) && completeFrames(cluster.observations).empty())
            result.rescanRequirements.push_back(TurboCardObservationRules::rescanRequirement(cluster, batchID));
    state.clusters = std::move(open);
    sortTracks(result.sealedTracks);
    sortRequirements(result.rescanRequirements);
    state_ = std::move(state);
    return result;
}

TurboCardIngestResult CardEvidenceAssembler::sealConfirmedEnd(const Uuid& batchID, std::optional<double> sectionEndY) {
    std::lock_guard lock(mutex_);
    State state = state_;
    checkBatch(state, batchID);
    state.batchID = batchID;
    TurboCardIngestResult result;
    std::vector<OpenCluster> kept;
    for (auto& cluster : state.clusters) {
        if (sectionEndY && std::isfinite(*sectionEndY)) {
            const auto interval = TurboCardObservationRules::provenanceInterval(cluster.observations);
            if (interval && (interval->startY + interval->endY) / 2 >= *sectionEndY) continue;
        }
        auto views = cluster.awaitsDedicatedRescan ? std::nullopt : confirmedEndViews(cluster);
        if (!views) {
            kept.push_back(std::move(cluster));
            continue;
        }
        cluster.observations = std::move(*views);
        const Rect rect = TurboCardTrackIdentity::canonicalRect(cluster.observations);
        const std::string key = clusterKey(batchID, rect, cluster.observations);
        if (state.sealedKeys.contains(key)) continue;
        auto track = sealCluster(state, batchID, cluster, rect, key);
        state.confirmedEndTrackIDs.insert(track.id);
        result.sealedTracks.push_back(std::move(track));
    }
    dropStripsOfSealedCards(kept, state.sealedCards);
    dropStripsOfOpenWholeCards(kept);
    for (auto& cluster : kept) {
        result.rescanRequirements.push_back(TurboCardObservationRules::rescanRequirement(cluster, batchID));
        cluster.awaitsDedicatedRescan = true;
    }
    state.clusters = std::move(kept);
    sortTracks(result.sealedTracks);
    sortRequirements(result.rescanRequirements);
    state_ = std::move(state);
    return result;
}

TurboCardIngestResult CardEvidenceAssembler::sealIncompleteCardEvidence(const TurboRescanTask& task,
                                                                        const std::vector<Uuid>& completeProofFrameIDs,
                                                                        const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    State state = state_;
    checkBatch(state, batchID);
    const Error incomplete(Error::Case::incompleteCard, task.id);
    const std::set<Uuid> proof(completeProofFrameIDs.begin(), completeProofFrameIDs.end());
    const bool taskValid = task.reason == TurboRescanReason::incompleteCardEvidence && task.batchID == batchID &&
                           task.minimumCompleteFrames == 3 && completeProofFrameIDs.size() == 3 && proof.size() == 3 &&
                           task.structuralHash.has_value() && !task.observedFrameIDs.empty() &&
                           std::isfinite(task.interval.startY) && std::isfinite(task.interval.endY) &&
                           task.interval.startY >= 0 && task.interval.startY < task.interval.endY;
    if (!taskValid) throw incomplete;
    state.batchID = batchID;
    const std::set<Uuid> observed(task.observedFrameIDs.begin(), task.observedFrameIDs.end());
    for (const auto& f : proof)
        if (observed.contains(f)) throw incomplete;

    const uint64_t hash = *task.structuralHash;
    std::optional<size_t> candidate;
    for (size_t k = 0; k < state.clusters.size(); ++k) {
        const auto& cluster = state.clusters[k];
        if (cluster.structuralHash != hash || !rescanProves(cluster.observations, observed, task.interval, hash, proof))
            continue;
        if (candidate) throw incomplete;  // two candidates
        candidate = k;
    }
    if (!candidate) throw incomplete;

    const OpenCluster cluster = state.clusters[*candidate];
    const Rect rect = TurboCardTrackIdentity::canonicalRect(cluster.observations);
    const std::string key = clusterKey(batchID, rect, cluster.observations);
    if (state.sealedKeys.contains(key)) throw incomplete;
    auto track = sealCluster(state, batchID, cluster, rect, key);
    state.dedicatedSealProofs[track.id] = {task.id, batchID, task.interval, hash, observed, proof};
    state.clusters.erase(state.clusters.begin() + static_cast<std::ptrdiff_t>(*candidate));
    state_ = std::move(state);
    TurboCardIngestResult result;
    result.sealedTracks.push_back(std::move(track));
    return result;
}

std::unordered_set<Uuid> CardEvidenceAssembler::unresolvedFrameIDs(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    checkBatch(state_, batchID);
    std::unordered_set<Uuid> frames;
    for (const auto& cluster : state_.clusters)
        for (const auto& o : cluster.observations) frames.insert(o.frameID);
    return frames;
}

void CardEvidenceAssembler::finishBatch(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    checkBatch(state_, batchID);
    if (!state_.clusters.empty()) throw Error(Error::Case::unfinishedBatch, batchID);
    state_ = State{};
}

void CardEvidenceAssembler::restoreStoredCards(const Uuid& batchID, const std::vector<Rect>& cardRects) {
    std::lock_guard lock(mutex_);
    checkBatch(state_, batchID);
    state_.batchID = batchID;
    for (const auto& rect : cardRects) state_.sealedCards.push_back({0, rect, true});
}

void CardEvidenceAssembler::restoreStoredRescans(const Uuid& batchID, const std::vector<TurboRescanTask>& tasks) {
    std::lock_guard lock(mutex_);
    checkBatch(state_, batchID);
    state_.batchID = batchID;
    for (auto& cluster : state_.clusters) {
        const auto interval = TurboCardObservationRules::provenanceInterval(cluster.observations);
        for (const auto& task : tasks)
            if (task.reason == TurboRescanReason::incompleteCardEvidence && task.batchID == batchID &&
                task.structuralHash == cluster.structuralHash && interval == task.interval)
                cluster.awaitsDedicatedRescan = true;
    }
}

void CardEvidenceAssembler::validateSealedTrack(const TurboCardTrack& track) const {
    const Error invalid(Error::Case::invalidSealedTrack, track.id);
    auto sorted = track.observations;
    TurboCardTrackIdentity::sortInObservationOrder(sorted);
    const Rect rect = TurboCardTrackIdentity::canonicalRect(track.observations);
    IdentifierResolution expected;
    try {
        expected = resolve(TurboCardTrackIdentity::canonicalKey(track.batchID, rect, track.observations));
    } catch (const CanonicalizationError&) {
        throw invalid;
    }
    bool confirmedEnd = false;
    {
        std::lock_guard lock(mutex_);
        confirmedEnd = state_.confirmedEndTrackIDs.contains(track.id);
    }
    std::optional<DedicatedSealProof> dedicated;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.dedicatedSealProofs.find(track.id);
        if (it != state_.dedicatedSealProofs.end()) dedicated = it->second;
    }

    const auto& observations = track.observations;
    std::set<Uuid> frames;
    for (const auto& o : observations) frames.insert(o.frameID);
    const bool allComplete = std::all_of(observations.begin(), observations.end(), [](const auto& o) { return o.isComplete; });
    const bool confirmedEndProof = confirmedEnd && allComplete && frames.size() >= 3;
    const bool watermarkProof =
        rect.maxY() + std::max(rect.absHeight(), minimumObservationReach_) < track.sealedAtLogicalY;
    auto dedicatedProofHolds = [&](const DedicatedSealProof& p) {
        if (p.batchID != track.batchID) return false;
        if (p.completeProofFrameIDs.size() != 3) return false;
        for (const auto& f : p.completeProofFrameIDs)
            if (p.observedFrameIDs.contains(f)) return false;
        std::set<Uuid> expectedFrames = p.observedFrameIDs;
        expectedFrames.insert(p.completeProofFrameIDs.begin(), p.completeProofFrameIDs.end());
        if (frames != expectedFrames) return false;
        if (!rescanProves(observations, p.observedFrameIDs, p.interval, p.structuralHash, p.completeProofFrameIDs))
            return false;
        return std::all_of(observations.begin(), observations.end(),
                           [&](const auto& o) { return o.structuralHash == p.structuralHash; });
    };
    const bool dedicatedProof = dedicated && dedicatedProofHolds(*dedicated);

    if (sorted != observations) throw invalid;
    if (frames.size() != observations.size()) throw invalid;
    for (const auto& o : observations)
        if (o.batchID != track.batchID || !TurboCardObservationRules::validObservation(o)) throw invalid;
    if (std::none_of(observations.begin(), observations.end(), [](const auto& o) { return o.isComplete; })) throw invalid;
    for (const auto& o : observations)
        if (o.structuralHash != observations.front().structuralHash) throw invalid;
    if (!(track.logicalRect == rect)) throw invalid;
    if (!confirmedEndProof && !watermarkProof && !dedicatedProof) throw invalid;
    if (track.identitySalt != expected.salt || track.id != expected.id) throw invalid;
}

}  // namespace zintaro
