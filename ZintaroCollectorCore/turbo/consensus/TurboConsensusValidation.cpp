// Nothing a card's reading rests on is taken on trust: the evidence, the frame records and
// the category proof are compared with each other before a pixel is read.
#include <cmath>
#include <limits>
#include <unordered_set>

#include "support/Text.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"

namespace zintaro {

namespace {

bool addOverflows(int64_t a, int64_t b) {
    int64_t out = 0;
    return __builtin_add_overflow(a, b, &out);
}

bool mulOverflows(int64_t a, int64_t b) {
    int64_t out = 0;
    return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

bool TurboConsensusRecognizer::validRect(const TurboPixelRect& r) {
    return r.x >= 0 && r.y >= 0 && r.width >= 1 && r.height >= 1 && !addOverflows(r.x, r.width) &&
           !addOverflows(r.y, r.height);
}

bool TurboConsensusRecognizer::contains(const TurboPixelRect& outer, const TurboPixelRect& inner) {
    if (!validRect(outer) || !validRect(inner)) return false;
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

bool TurboConsensusRecognizer::validFrame(const TurboFrameRecord& r) {
    if (r.width < 1 || mulOverflows(r.width, 4)) return false;
    if (r.height < 1) return false;
    if (r.bytesPerRow < r.width * 4) return false;
    if (mulOverflows(r.bytesPerRow, r.height)) return false;
    const Rect& c = r.contentRect;
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.width) || !std::isfinite(c.height) ||
        !(c.width > 0) || !(c.height > 0))
        return false;
    if (!std::isfinite(r.scaleFactor) || !(r.scaleFactor > 0)) return false;
    if (r.state == TurboFrameState::ambiguous) return false;
    return contains(TurboPixelRect{0, 0, r.width, r.height}, r.sourceListRect);
}

ValidatedConsensusInput TurboConsensusRecognizer::validate(const TurboCardEvidence& evidence,
                                                           const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                                           const TurboCategoryProof& categoryProof) {
    const auto invalidProof = [] { return TurboConsensusError::invalidCategoryProof(); };
    if (!evidence.isCompleteCard) throw invalidProof();
    if (!evidence.coverage.isComplete()) throw invalidProof();
    if (evidence.textSources.size() < 2 || evidence.textSources.size() > 3) throw invalidProof();
    const TurboCategoryProofReference& reference = evidence.categoryProofReference;
    if (reference.batchID != evidence.batchID || categoryProof.batchID != evidence.batchID ||
        categoryProof.navigationEpoch != reference.navigationEpoch)
        throw invalidProof();
    const TurboCategoryEvidence* entry = nullptr;
    for (const auto& item : categoryProof.evidence) {
        if (item.id != reference.entryEvidenceID) continue;
        if (entry) throw invalidProof();
        entry = &item;
    }
    if (!entry || entry->kind != TurboCategoryEvidenceKind::entry || entry->batchID != evidence.batchID ||
        entry->navigationEpoch != categoryProof.navigationEpoch || text::trimmed(entry->primary).empty())
        throw invalidProof();
    std::unordered_set<Uuid> evidenceIDs;
    for (const auto& item : categoryProof.evidence) {
        if (!evidenceIDs.insert(item.id).second) throw invalidProof();
        if (item.batchID != evidence.batchID || item.navigationEpoch != categoryProof.navigationEpoch) throw invalidProof();
    }
    std::unordered_set<Uuid> dividerIDs;
    for (const Uuid& id : reference.applicableDividerEvidenceIDs) {
        if (!dividerIDs.insert(id).second) throw invalidProof();
        bool found = false;
        for (const auto& item : categoryProof.evidence)
            if (item.id == id && item.kind == TurboCategoryEvidenceKind::divider) found = true;
        if (!found) throw invalidProof();
    }

    const TurboCoverageEvidence& coverage = evidence.coverage;
    if (coverage.frameIDs.size() != coverage.captureTimes.size()) throw TurboConsensusError::invalidEvidence();
    std::unordered_map<Uuid, double> coverageTimes;
    for (size_t i = 0; i < coverage.frameIDs.size(); ++i)
        if (!coverageTimes.emplace(coverage.frameIDs[i], coverage.captureTimes[i]).second)
            throw TurboConsensusError::invalidEvidence();

    ValidatedConsensusInput input;
    std::unordered_set<Uuid> seen;
    for (const TurboTextSourceEvidence& source : evidence.textSources) {
        const Uuid& frame = source.frameID;
        if (!seen.insert(frame).second) throw TurboConsensusError::insufficientIndependentSources();
        if (source.batchID != evidence.batchID) throw TurboConsensusError::wrongBatch(evidence.batchID, source.batchID);
        const auto found = frameRecords.find(frame);
        if (found == frameRecords.end() || found->second.id != frame) throw TurboConsensusError::missingFrameRecord(frame);
        const TurboFrameRecord& record = found->second;
        if (record.batchID != evidence.batchID) throw TurboConsensusError::wrongBatch(evidence.batchID, record.batchID);
        const auto covered = coverageTimes.find(frame);
        if (record.capturedAt != source.capturedAt || covered == coverageTimes.end() || covered->second != source.capturedAt)
            throw TurboConsensusError::frameTimestampMismatch(frame);
        if (text::trimmed(record.relativePath).empty()) throw TurboConsensusError::missingRawFrame(frame);
        if (!validFrame(record) || record.isLoadingCandidate || !contains(record.sourceListRect, source.cardCropRect) ||
            !contains(source.cardCropRect, source.textCropRect))
            throw TurboConsensusError::invalidSourceCrop(frame);
        input.sources.push_back(ValidatedTextSource{source, record});
    }
    if (!TurboEvidenceTiming::hasMinimumSeparation(input.sources[0].evidence.capturedAt, input.sources[1].evidence.capturedAt))
        throw TurboConsensusError::insufficientIndependentSources();
    input.category = CategoryPath(entry->primary, entry->secondary);
    return input;
}

}  // namespace zintaro
