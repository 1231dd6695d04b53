// Assembly of one sealed track's evidence, and the category facts it rests on.
#include <algorithm>
#include <cmath>
#include <limits>

#include "turbo/evidence/CardEvidenceAssembler.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

namespace {

using Error = TurboEvidenceError;

struct Candidate {
    TurboCardObservation observation;
    TurboFrameRecord record;
};

bool inside(const TurboPixelRect& outer, const TurboPixelRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

std::vector<Candidate> join(const TurboCardTrack& track, const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords) {
    std::vector<Candidate> candidates;
    std::unordered_set<Uuid> seen;
    for (const auto& o : track.observations) {
        if (!seen.insert(o.frameID).second || !TurboCardObservationRules::validObservation(o))
            throw Error(Error::Case::invalidObservation, o.frameID);
        if (o.batchID != track.batchID) throw Error::wrongBatch(track.batchID, o.batchID);
        auto found = frameRecords.find(o.frameID);
        if (found == frameRecords.end()) throw Error(Error::Case::missingRawFrame, o.frameID);
        const TurboFrameRecord& r = found->second;
        if (r.id != o.frameID) throw Error(Error::Case::invalidFrameMetadata, o.frameID);
        if (r.batchID != track.batchID) throw Error::wrongBatch(track.batchID, r.batchID);
        int64_t rowBytes = 0;
        const bool metadata = r.width >= 1 && !__builtin_mul_overflow(r.width, int64_t{4}, &rowBytes) && r.height >= 1 &&
                              r.bytesPerRow >= rowBytes && std::isfinite(r.capturedAt) &&
                              std::isfinite(r.sharpnessRatio) && r.sharpnessRatio >= 0;
        if (!metadata) throw Error(Error::Case::invalidFrameMetadata, r.id);
        // The observation check above made every card, image and text sum representable.
        const auto& card = o.sourceCardRect;
        const bool crops = card.x + card.width <= r.width && card.y + card.height <= r.height &&
                           TurboCardObservationRules::validPixelRect(r.sourceListRect) && inside(r.sourceListRect, card) &&
                           inside(card, o.sourceImageRect) && inside(card, o.sourceTextRect);
        if (!crops) throw Error(Error::Case::invalidSourceCrop, r.id);
        candidates.push_back({o, r});
    }
    return candidates;
}

std::unordered_map<Uuid, double> validateCoverage(const TurboCoverageEvidence& coverage,
                                                  const std::vector<Candidate>& joined, const TurboCardTrack& track) {
    const double error = coverage.maximumRegistrationErrorPixels;
    const bool whole = coverage.frameIDs.size() == coverage.captureTimes.size() &&
                       std::isfinite(coverage.interval.startY) && std::isfinite(coverage.interval.endY) &&
                       coverage.interval.startY <= track.logicalRect.minY() &&
                       coverage.interval.endY >= track.logicalRect.maxY() && std::isfinite(error) && error >= 0 &&
                       error <= TurboCoverageEvidence::maximumRegistrationErrorBound &&
                       !coverage.containsLoadingCandidate;
    if (!whole) throw Error(Error::Case::incompleteCoverage);
    std::unordered_map<Uuid, double> times;
    for (size_t k = 0; k < coverage.frameIDs.size(); ++k) {
        const Uuid& frame = coverage.frameIDs[k];
        if (times.contains(frame)) throw Error(Error::Case::duplicateCoverageFrame, frame);
        if (!std::isfinite(coverage.captureTimes[k])) throw Error(Error::Case::invalidFrameMetadata, frame);
        times[frame] = coverage.captureTimes[k];
    }
    for (const auto& c : joined) {
        auto t = times.find(c.observation.frameID);
        if (t == times.end()) throw Error(Error::Case::frameNotCovered, c.observation.frameID);
        if (t->second != c.record.capturedAt) throw Error(Error::Case::coverageTimestampMismatch, c.observation.frameID);
    }
    return times;
}

int64_t clearance(const Candidate& c) {
    const auto& card = c.observation.sourceCardRect;
    const auto& list = c.record.sourceListRect;
    return std::min(card.y - list.y, (list.y + list.height) - (card.y + card.height));
}

bool candidateOrder(const Candidate& a, const Candidate& b) {
    if (a.record.sharpnessRatio != b.record.sharpnessRatio) return a.record.sharpnessRatio > b.record.sharpnessRatio;
    const int64_t ca = clearance(a), cb = clearance(b);
    if (ca != cb) return ca > cb;
    if (a.record.sequence != b.record.sequence) return a.record.sequence < b.record.sequence;
    return a.record.id < b.record.id;
}

std::optional<std::pair<size_t, size_t>> bestIndependentPair(const std::vector<Candidate>& sorted,
                                                             const std::unordered_map<Uuid, double>& times) {
    for (size_t i = 0; i < sorted.size(); ++i) {
        auto ti = times.find(sorted[i].observation.frameID);
        if (ti == times.end()) continue;
        for (size_t j = i + 1; j < sorted.size(); ++j) {
            auto tj = times.find(sorted[j].observation.frameID);
            if (tj == times.end()) continue;
            if (TurboEvidenceTiming::hasMinimumSeparation(ti->second, tj->second)) return std::make_pair(i, j);
        }
    }
    return std::nullopt;
}

BgraImage loadAndValidate(const Candidate& c, TurboFrameLoading& frameLoader) {
    const Uuid& frame = c.observation.frameID;
    BgraImage image;
    try {
        image = frameLoader.load(c.record);
    } catch (...) {
        throw Error(Error::Case::rawFrameLoadFailed, frame);
    }
    const int64_t width = image.width(), height = image.height();
    if (width != c.record.width || height != c.record.height) throw Error(Error::Case::invalidRawFrame, frame);
    for (const auto* r : {&c.observation.sourceCardRect, &c.observation.sourceImageRect, &c.observation.sourceTextRect}) {
        const bool fits = width >= 1 && height >= 1 && TurboCardObservationRules::validPixelRect(*r) &&
                          r->x + r->width <= width && r->y + r->height <= height;
        if (!fits) throw Error(Error::Case::invalidRawFrame, frame);
    }
    return image;
}

}  // namespace

TurboCategoryProofReference CardEvidenceAssembler::categoryProofReference(const TurboCardTrack& track,
                                                                          const TurboCategoryProof& proof) {
    if (proof.batchID != track.batchID) throw Error(Error::Case::invalidCategoryProof);
    std::unordered_set<Uuid> ids;
    std::vector<const TurboCategoryEvidence*> entries, dividers;
    for (const auto& e : proof.evidence) {
        if (!ids.insert(e.id).second || e.batchID != proof.batchID || e.navigationEpoch != proof.navigationEpoch ||
            !std::isfinite(e.capturedAt))
            throw Error(Error::Case::invalidCategoryProof);
        switch (e.kind) {
            case TurboCategoryEvidenceKind::entry:
                if (e.logicalY) throw Error(Error::Case::invalidCategoryProof);
                entries.push_back(&e);
                break;
            case TurboCategoryEvidenceKind::divider:
                if (!e.logicalY || !std::isfinite(*e.logicalY) || *e.logicalY < 0)
                    throw Error(Error::Case::invalidDividerEvidence, e.id);
                dividers.push_back(&e);
                break;
            case TurboCategoryEvidenceKind::end:
                if (e.logicalY) throw Error(Error::Case::invalidCategoryProof);
                break;
        }
    }
    if (entries.empty()) throw Error(Error::Case::missingCategoryEntry);
    if (entries.size() > 1) throw Error(Error::Case::invalidCategoryProof);
    std::stable_sort(dividers.begin(), dividers.end(), [](const auto* a, const auto* b) {
        if (*a->logicalY != *b->logicalY) return *a->logicalY < *b->logicalY;
        return a->id < b->id;
    });
    for (size_t k = 1; k < dividers.size(); ++k)
        if (*dividers[k - 1]->logicalY == *dividers[k]->logicalY) throw Error(Error::Case::invalidCategoryProof);
    const double middle = track.logicalRect.minY() + track.logicalRect.absHeight() / 2;
    TurboCategoryProofReference reference;
    reference.batchID = proof.batchID;
    reference.navigationEpoch = proof.navigationEpoch;
    reference.entryEvidenceID = entries.front()->id;
    for (auto it = dividers.rbegin(); it != dividers.rend(); ++it)
        if (*(*it)->logicalY <= middle) {
            reference.applicableDividerEvidenceIDs = {(*it)->id};
            break;
        }
    return reference;
}

TurboCardEvidence CardEvidenceAssembler::assemble(const TurboCardTrack& track,
                                                  const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                                  const TurboCoverageEvidence& coverage,
                                                  const TurboCategoryProof& categoryProof, TurboFrameLoading& frameLoader) {
    if (track.observations.empty() || !TurboCardObservationRules::validLogicalRect(track.logicalRect) ||
        !std::isfinite(track.sealedAtLogicalY))
        throw Error(Error::Case::invalidSealedTrack, track.id);
    validateSealedTrack(track);
    auto reference = categoryProofReference(track, categoryProof);
    const auto joined = join(track, frameRecords);
    const auto times = validateCoverage(coverage, joined, track);

    // A whole card placed off the track's rectangle (a frame whose card boundary was guessed
    // from its neighbours' spacing, say) would be refused by the store, which maps every source
    // crop through its frame's placement onto the card: the observation's rectangle is that
    // mapping, so it is held to the store's tolerance here.
    std::vector<Candidate> usable;
    for (const auto& c : joined)
        if (c.observation.isComplete && !c.record.isLoadingCandidate &&
            TurboCardEvidenceGeometryValidator::logicalRectsMatch(
                c.observation.logicalRect, track.logicalRect, TurboCardEvidenceGeometryValidator::edgeTolerance,
                TurboCardEvidenceGeometryValidator::minimumIntersectionOverUnion))
            usable.push_back(c);
    std::stable_sort(usable.begin(), usable.end(), candidateOrder);
    const auto pair = bestIndependentPair(usable, times);
    if (!pair) throw Error(Error::Case::insufficientIndependentTextFrames);
    if (!coverage.isComplete()) throw Error(Error::Case::incompleteCoverage);

    const Candidate* imageSource = &usable.front();
    for (const auto& c : usable)
        if (!c.observation.imageIsPlaceholder) {
            imageSource = &c;
            break;
        }
    std::vector<const Candidate*> textSources{&usable[pair->first], &usable[pair->second]};
    // The third reading settles a field the first two read differently, with the one it agrees
    // with: a majority holds only between captures far enough apart, so the third is taken apart
    // from both where a frame allows, else apart from one of them.
    auto apartFrom = [&](const Candidate& c, const Candidate* source) {
        const auto a = times.find(c.observation.frameID), b = times.find(source->observation.frameID);
        return a != times.end() && b != times.end() && TurboEvidenceTiming::hasMinimumSeparation(a->second, b->second);
    };
    const Candidate* third = nullptr;
    int thirdApart = -1;
    for (const auto& c : usable) {
        if (c.observation.frameID == textSources[0]->observation.frameID ||
            c.observation.frameID == textSources[1]->observation.frameID)
            continue;
        const int apart = (apartFrom(c, textSources[0]) ? 1 : 0) + (apartFrom(c, textSources[1]) ? 1 : 0);
        if (apart > thirdApart) {
            third = &c;
            thirdApart = apart;
        }
        if (apart == 2) break;
    }
    if (third) textSources.push_back(third);

    // Every chosen frame must decode and hold its crops; none is decoded twice.
    std::unordered_set<Uuid> loaded;
    for (const auto* c : textSources) {
        loadAndValidate(*c, frameLoader);
        loaded.insert(c->observation.frameID);
    }
    if (!loaded.contains(imageSource->observation.frameID)) loadAndValidate(*imageSource, frameLoader);

    TurboCardEvidence evidence;
    evidence.id = track.id;
    evidence.batchID = track.batchID;
    evidence.logicalRect = track.logicalRect;
    evidence.isCompleteCard = true;
    for (const auto* c : textSources)
        evidence.textSources.push_back({c->observation.frameID, track.batchID, c->record.capturedAt,
                                        c->observation.sourceCardRect, c->observation.sourceTextRect,
                                        c->record.sharpnessRatio});
    evidence.image = TurboImageEvidence{imageSource->observation.frameID,      track.batchID,
                                        imageSource->observation.sourceCardRect, imageSource->observation.sourceImageRect,
                                        imageSource->record.sharpnessRatio,      imageSource->observation.imageIsPlaceholder};
    evidence.categoryProofReference = std::move(reference);
    evidence.coverage = coverage;
    return evidence;
}

}  // namespace zintaro
