#include "turbo/evidence/TurboResultValidator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "recognition/ProductNameSanitizer.hpp"
#include "support/Text.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

namespace {

// A stored sales text proven by the agreed value: the value itself, or, for an agreement on
// "人想买" (which counts 0 whatever number precedes it), the line that reads so.
bool salesTextFitsProof(const std::string& salesRaw, const std::string& agreed) {
    const std::string line = ProductNameSanitizer::singleLine(salesRaw);
    return line == agreed || (agreed == "人想买" && line.find(agreed) != std::string::npos);
}


using Error = TurboValidationError;
using Case = TurboValidationError::Case;
using Times = std::unordered_map<Uuid, double>;
using Records = std::unordered_map<Uuid, TurboFrameRecord>;
using Placements = std::unordered_map<Uuid, TurboFramePlacement>;
constexpr double kLogicalBound = 4194304.0;

bool validRect(const TurboPixelRect& r) {
    int64_t sum = 0;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && !__builtin_add_overflow(r.x, r.width, &sum) &&
           !__builtin_add_overflow(r.y, r.height, &sum);
}

// A crop with origin and size in range that ends inside a frame of the record's size.
bool insideFrame(const TurboPixelRect& r, const TurboFrameRecord& record) {
    return record.width >= 1 && record.height >= 1 && validRect(r) && r.x + r.width <= record.width &&
           r.y + r.height <= record.height;
}

const TurboFrameRecord& checkedRecord(const Records& records, const Uuid& frame, const TurboCategoryBatch& batch) {
    auto found = records.find(frame);
    if (found == records.end()) throw Error(Case::missingFrameRecord, frame);
    TurboResultValidator::validateFrameRecord(found->second, frame, batch);
    return found->second;
}

Times validateCoverage(const TurboCoverageEvidence& coverage, const Rect& cardRect, const TurboCategoryBatch& batch,
                       const Records& records) {
    const bool whole = coverage.isComplete() && TurboCardEvidenceGeometryValidator::validLogicalRect(cardRect) &&
                       coverage.interval.startY <= cardRect.minY() && coverage.interval.endY >= cardRect.maxY() &&
                       coverage.frameIDs.size() == coverage.captureTimes.size() &&
                       std::set<Uuid>(coverage.frameIDs.begin(), coverage.frameIDs.end()).size() ==
                           coverage.frameIDs.size();
    if (!whole) throw Error(Case::incompleteCoverage);
    Times times;
    for (size_t k = 0; k < coverage.frameIDs.size(); ++k) {
        const Uuid& f = coverage.frameIDs[k];
        const double t = coverage.captureTimes[k];
        const auto& record = checkedRecord(records, f, batch);
        if (record.capturedAt != t) throw Error(Case::timestampMismatch, f);
        if (record.isLoadingCandidate) throw Error(Case::incompleteCoverage);
        times[f] = t;
    }
    return times;
}

// The stationary frames of the rescan that found the card: real frames of the batch with the
// capture times they were stored with.
Times validateRescanProof(const TurboCoverageEvidence& proof, const TurboCategoryBatch& batch, const Records& records) {
    if (proof.frameIDs.empty() || proof.frameIDs.size() != proof.captureTimes.size() ||
        std::set<Uuid>(proof.frameIDs.begin(), proof.frameIDs.end()).size() != proof.frameIDs.size())
        throw Error(Case::incompleteCoverage);
    Times times;
    for (size_t k = 0; k < proof.frameIDs.size(); ++k) {
        const Uuid& f = proof.frameIDs[k];
        const auto& record = checkedRecord(records, f, batch);
        if (record.capturedAt != proof.captureTimes[k]) throw Error(Case::timestampMismatch, f);
        if (record.isLoadingCandidate) throw Error(Case::incompleteCoverage);
        times[f] = proof.captureTimes[k];
    }
    return times;
}

void validatePlacement(const Uuid& f, const TurboFrameRecord& record, const TurboPixelRect& cardCrop,
                       const TurboCategoryBatch& batch, const Placements& placements, const Rect& evidenceRect) {
    auto found = placements.find(f);
    if (found == placements.end()) throw Error(Case::missingFramePlacement, f);
    const auto& p = found->second;
    const bool registrationValid =
        p.registrationOffset.has_value() == p.registrationErrorPixels.has_value() &&
        (!p.registrationOffset ||
         (std::isfinite(*p.registrationOffset) && *p.registrationOffset >= 0 && std::isfinite(*p.registrationErrorPixels) &&
          *p.registrationErrorPixels >= 0 && *p.registrationErrorPixels <= 2.0));
    const bool valid = p.frameID == f && p.batchID == batch.id && std::isfinite(p.originY) && p.originY >= 0 &&
                       std::isfinite(p.height) && p.height > 0 &&
                       p.height == static_cast<double>(record.sourceListRect.height) && registrationValid;
    if (!valid) throw Error(Case::invalidFramePlacement, f);
    Rect mapped;
    try {
        mapped = TurboCoordinateMapper().logicalRect(cardCrop, p, record);
    } catch (const std::exception&) {
        throw Error(Case::invalidFramePlacement, f);
    }
    if (!TurboCardEvidenceGeometryValidator::logicalRectsMatch(mapped, evidenceRect,
                                                               TurboCardEvidenceGeometryValidator::edgeTolerance,
                                                               TurboCardEvidenceGeometryValidator::minimumIntersectionOverUnion))
        throw Error(Case::invalidSourceCrop, f);
}

void validateTextSources(const std::vector<TurboTextSourceEvidence>& sources, const TurboCategoryBatch& batch,
                         const Times& times, const Records& records, const Placements& placements,
                         const Rect& logicalRect) {
    std::set<Uuid> frames;
    for (const auto& s : sources) frames.insert(s.frameID);
    if (sources.size() < 2 || sources.size() > 3 || frames.size() != sources.size())
        throw Error(Case::insufficientTextSources);
    for (const auto& s : sources) {
        const Uuid& f = s.frameID;
        if (s.batchID != batch.id) throw Error(Case::wrongBatch, f);
        const auto& record = checkedRecord(records, f, batch);
        auto t = times.find(f);
        if (t == times.end()) throw Error(Case::frameNotCovered, f);
        if (s.capturedAt != t->second || record.capturedAt != s.capturedAt) throw Error(Case::timestampMismatch, f);
        const bool crop = std::isfinite(s.sharpnessRatio) && s.sharpnessRatio >= 0 && insideFrame(s.cardCropRect, record) &&
                          TurboResultValidator::contains(record.sourceListRect, s.cardCropRect) &&
                          TurboResultValidator::contains(s.cardCropRect, s.textCropRect);
        if (!crop) throw Error(Case::invalidSourceCrop, f);
        validatePlacement(f, record, s.cardCropRect, batch, placements, logicalRect);
    }
    if (!TurboResultValidator::hasIndependentPair(sources)) throw Error(Case::insufficientTextSources);
}

const TurboImageEvidence& validateImage(const std::optional<TurboImageEvidence>& image, const TurboCategoryBatch& batch,
                                        const Times& times, const Records& records, const Placements& placements,
                                        const Rect& logicalRect) {
    if (!image) throw Error(Case::missingImageEvidence);
    if (image->isPlaceholder) throw Error(Case::placeholderImage);
    const Uuid& f = image->frameID;
    if (image->batchID != batch.id) throw Error(Case::wrongBatch, f);
    const auto& record = checkedRecord(records, f, batch);
    auto t = times.find(f);
    if (t == times.end() || t->second != record.capturedAt) throw Error(Case::frameNotCovered, f);
    const bool crop = std::isfinite(image->sharpnessRatio) && image->sharpnessRatio >= 0 &&
                      insideFrame(image->cardCropRect, record) &&
                      TurboResultValidator::contains(record.sourceListRect, image->cardCropRect) &&
                      TurboResultValidator::contains(image->cardCropRect, image->cropRect) &&
                      TurboResultValidator::contains(record.sourceListRect, image->cropRect);
    if (!crop) throw Error(Case::invalidSourceCrop, f);
    try {
        TurboCardEvidenceGeometryValidator::validateStandardImage(*image, record);
    } catch (const TurboEvidenceGeometryError&) {
        throw Error(Case::invalidSourceCrop, f);
    }
    validatePlacement(f, record, image->cardCropRect, batch, placements, logicalRect);
    return *image;
}

// --- field proofs ---

void validateFieldProof(const TurboFieldConsensusProof& proof, const std::vector<TurboTextSourceEvidence>& sources,
                        const Records& records) {
    const Error invalid(Case::invalidFieldProof, proof.field);
    if (proof.normalizedValue.empty()) throw invalid;
    const size_t n = proof.attempts.size();
    if (n < 2 || n > sources.size()) throw invalid;
    std::set<Uuid> distinct;
    for (size_t k = 0; k < n; ++k) {
        if (proof.attempts[k].sourceFrameID != sources[k].frameID) throw invalid;
        distinct.insert(proof.attempts[k].sourceFrameID);
    }
    if (distinct.size() != n) throw invalid;
    for (size_t k = 0; k < n; ++k) {
        const auto& attempt = proof.attempts[k];
        const auto& s = sources[k];
        auto found = records.find(attempt.sourceFrameID);
        if (found == records.end()) throw invalid;
        const auto& r = found->second;
        const bool inside = TurboResultValidator::contains(s.textCropRect, attempt.pixelRect) &&
                            TurboResultValidator::contains(s.cardCropRect, attempt.pixelRect) &&
                            TurboResultValidator::contains(r.sourceListRect, attempt.pixelRect) &&
                            insideFrame(attempt.pixelRect, r);
        if (!inside) throw invalid;
    }
    std::vector<Uuid> agreeing;
    if (const auto& outvoted = proof.outvotedCharacter) {
        // Two name readings only: the surer one is the value, the other differs from it in one
        // doubtful Han character.
        if (proof.field != TurboOCRField::name || n != 2) throw invalid;
        const auto& loser = proof.attempts[0].sourceFrameID == outvoted->sourceFrameID ? proof.attempts[0] : proof.attempts[1];
        const auto& winner = &loser == &proof.attempts[0] ? proof.attempts[1] : proof.attempts[0];
        if (loser.sourceFrameID != outvoted->sourceFrameID || winner.normalizedValue != proof.normalizedValue ||
            !TurboOutvotedCharacter::settles(loser.normalizedValue, outvoted->confidence, winner.normalizedValue,
                                             outvoted->surerConfidence))
            throw invalid;
        for (const auto& a : proof.attempts) agreeing.push_back(a.sourceFrameID);
    } else {
        for (const auto& a : proof.attempts)
            if (a.normalizedValue == proof.normalizedValue) agreeing.push_back(a.sourceFrameID);
    }
    const auto& claimed = proof.agreeingSourceFrameIDs;
    if (claimed.size() < 2 || std::set<Uuid>(claimed.begin(), claimed.end()).size() != claimed.size() ||
        claimed != agreeing)
        throw invalid;
    std::vector<TurboTextSourceEvidence> agreeingSources;
    for (const auto& f : agreeing)
        for (const auto& s : sources)
            if (s.frameID == f) agreeingSources.push_back(s);
    if (!TurboResultValidator::hasIndependentPair(agreeingSources))
        throw Error(Case::insufficientIndependentFieldEvidence, proof.field);
}

struct RequiredProofs {
    const TurboFieldConsensusProof* name;
    const TurboFieldConsensusProof* price;
};

RequiredProofs validateFieldProofs(const TurboRecognizedCard& recognized,
                                   const std::vector<TurboTextSourceEvidence>& sources, const Records& records) {
    std::map<TurboOCRField, const TurboFieldConsensusProof*> byField;
    for (const auto& proof : recognized.fieldProofs) {
        if (byField.contains(proof.field)) throw Error(Case::duplicateFieldProof, proof.field);
        validateFieldProof(proof, sources, records);
        byField[proof.field] = &proof;
    }
    // A crop read as the name serves no other field.
    std::map<std::pair<Uuid, std::tuple<int64_t, int64_t, int64_t, int64_t>>, std::set<TurboOCRField>> crops;
    for (const auto& proof : recognized.fieldProofs)
        for (const auto& a : proof.attempts)
            crops[{a.sourceFrameID, {a.pixelRect.x, a.pixelRect.y, a.pixelRect.width, a.pixelRect.height}}].insert(
                proof.field);
    for (const auto& [key, fields] : crops)
        if (fields.contains(TurboOCRField::name) && fields.size() > 1) throw Error(Case::invalidFieldProof, TurboOCRField::name);

    auto proofOf = [&](TurboOCRField f) -> const TurboFieldConsensusProof* {
        auto it = byField.find(f);
        return it == byField.end() ? nullptr : it->second;
    };
    const auto* name = proofOf(TurboOCRField::name);
    if (!name) throw Error(Case::missingRequiredFieldProof, TurboOCRField::name);
    const auto* price = proofOf(TurboOCRField::currentPrice);
    if (!price) throw Error(Case::missingRequiredFieldProof, TurboOCRField::currentPrice);

    const auto singleName = ProductNameSanitizer::singleLine(recognized.name);
    if (singleName.empty() || singleName != name->normalizedValue) throw Error(Case::invalidFieldProof, TurboOCRField::name);
    if (recognized.currentPriceCents < 0 || std::to_string(recognized.currentPriceCents) != price->normalizedValue)
        throw Error(Case::invalidFieldProof, TurboOCRField::currentPrice);
    if (const auto* regular = proofOf(TurboOCRField::regularPrice)) {
        if (!recognized.regularPriceCents || *recognized.regularPriceCents < 0 ||
            std::to_string(*recognized.regularPriceCents) != regular->normalizedValue)
            throw Error(Case::invalidFieldProof, TurboOCRField::regularPrice);
    } else if (recognized.regularPriceCents) {
        throw Error(Case::invalidFieldProof, TurboOCRField::regularPrice);
    }
    if (const auto* sales = proofOf(TurboOCRField::sales)) {
        if (!recognized.salesRaw || !salesTextFitsProof(*recognized.salesRaw, sales->normalizedValue))
            throw Error(Case::invalidFieldProof, TurboOCRField::sales);
    } else if (recognized.salesRaw) {
        throw Error(Case::invalidFieldProof, TurboOCRField::sales);
    }

    std::vector<Uuid> expected;
    for (const auto* proof : {name, price})
        for (const auto& f : proof->agreeingSourceFrameIDs)
            if (std::find(expected.begin(), expected.end(), f) == expected.end()) expected.push_back(f);
    const auto& agreeing = recognized.agreeingSourceFrameIDs;
    if (std::set<Uuid>(agreeing.begin(), agreeing.end()).size() != agreeing.size() || agreeing != expected)
        throw Error(Case::invalidFieldProof, TurboOCRField::name);
    return {name, price};
}

// --- category ---

std::string selectionKey(std::string_view label) {
    return text::lowercased(text::replaceAll(label, "[^\\p{Han}\\p{L}\\p{N}]", ""));
}

void validateCategoryProof(const TurboCategoryProof& proof, const TurboCategoryProofReference& reference,
                           const Rect& cardRect, const CategoryPath& recognizedCategory, const TurboCategoryBatch& batch,
                           const Times& coverageTimes, const Records& records, const Times* rescanTimes) {
    const auto batchIdentity = batch.category.identity();
    std::set<Uuid> ids;
    for (const auto& e : proof.evidence) ids.insert(e.id);
    if (batch.category.primary.empty() || recognizedCategory.identity() != batchIdentity || proof.batchID != batch.id ||
        proof.navigationEpoch != batch.navigationEpoch || reference.batchID != batch.id ||
        reference.navigationEpoch != proof.navigationEpoch || ids.size() != proof.evidence.size())
        throw Error(Case::categoryConflict);

    std::vector<const TurboCategoryEvidence*> entries, dividers, ends;
    for (const auto& e : proof.evidence) {
        const Error invalid(Case::invalidCategoryEvidence, e.id);
        if (e.batchID != batch.id || e.navigationEpoch != proof.navigationEpoch ||
            CategoryPath(e.primary, e.secondary).identity() != batchIdentity || text::trimmed(e.selectedIdentity).empty() ||
            !records.contains(e.frameID))
            throw invalid;
        TurboResultValidator::validateFrameRecord(records.at(e.frameID), e.frameID, batch,
                                                  e.kind != TurboCategoryEvidenceKind::divider);
        const auto& record = records.at(e.frameID);
        if (e.capturedAt != record.capturedAt || record.isLoadingCandidate || !insideFrame(e.cropRect, record)) throw invalid;
        switch (e.kind) {
            case TurboCategoryEvidenceKind::entry:
            case TurboCategoryEvidenceKind::end:
                if (e.logicalY) throw invalid;
                (e.kind == TurboCategoryEvidenceKind::entry ? entries : ends).push_back(&e);
                break;
            case TurboCategoryEvidenceKind::divider:
                if (!e.logicalY || !std::isfinite(*e.logicalY) || *e.logicalY < 0 || *e.logicalY > kLogicalBound ||
                    !TurboResultValidator::contains(record.sourceListRect, e.cropRect))
                    throw invalid;
                dividers.push_back(&e);
                break;
        }
    }
    if (entries.empty()) throw Error(Case::missingCategoryEntry);
    if (entries.size() > 1) throw Error(Case::categoryConflict);
    // A rescan card's proof may have been taken before the end was seen.
    if (ends.empty() && !rescanTimes) throw Error(Case::missingCategoryEnd);
    if (ends.size() > 1) throw Error(Case::categoryConflict);
    const auto& entry = *entries.front();
    const TurboCategoryEvidence* end = ends.empty() ? nullptr : ends.front();

    std::set<std::string> accepted;
    for (const auto& label : {batch.category.storageLabel(), batch.category.primary, batch.category.secondary}) {
        auto key = selectionKey(label);
        if (!key.empty()) accepted.insert(std::move(key));
    }
    const Error invalidReference(Case::invalidCategoryReference);
    if (reference.entryEvidenceID != entry.id) throw invalidReference;
    auto selected = [](const TurboCategoryEvidence& e) { return text::lowercased(text::removingWhitespace(e.selectedIdentity)); };
    if (end && selected(entry) != selected(*end)) throw invalidReference;
    const auto entryKey = selectionKey(entry.selectedIdentity);
    if (entryKey.empty() || !accepted.contains(entryKey)) throw invalidReference;
    if (end && !accepted.contains(selectionKey(end->selectedIdentity))) throw invalidReference;
    if (end && end->capturedAt < entry.capturedAt) throw invalidReference;
    auto inWindow = [&](double t) { return t >= entry.capturedAt && (!end || t <= end->capturedAt); };
    for (const auto& [frame, t] : coverageTimes) {
        // Rescan frames are taken after the end was proven: they only follow the entry.
        if (rescanTimes) {
            auto r = rescanTimes->find(frame);
            if (r != rescanTimes->end() && r->second == t) {
                if (t < entry.capturedAt) throw invalidReference;
                continue;
            }
        }
        if (!inWindow(t)) throw invalidReference;
    }
    for (const auto* d : dividers)
        if (!inWindow(d->capturedAt)) throw invalidReference;

    std::stable_sort(dividers.begin(), dividers.end(), [](const auto* a, const auto* b) {
        if (*a->logicalY != *b->logicalY) return *a->logicalY < *b->logicalY;
        return a->id < b->id;
    });
    for (size_t k = 1; k < dividers.size(); ++k)
        if (*dividers[k - 1]->logicalY == *dividers[k]->logicalY) throw Error(Case::invalidCategoryScope);
    const double middle = cardRect.minY() + cardRect.absHeight() / 2;
    std::vector<Uuid> expected;
    for (auto it = dividers.rbegin(); it != dividers.rend(); ++it)
        if (*(*it)->logicalY <= middle) {
            expected = {(*it)->id};
            break;
        }
    if (reference.applicableDividerEvidenceIDs != expected) throw invalidReference;
}

}  // namespace

TurboResultValidator::TurboResultValidator() : parser_(std::make_shared<ProductFieldParser>()) {}

TurboResultValidator::TurboResultValidator(std::shared_ptr<const ProductDraftParsing> parser)
    : parser_(std::move(parser)) {}

void TurboResultValidator::validateFrameRecord(const TurboFrameRecord& r, const Uuid& key, const TurboCategoryBatch& batch,
                                               bool setAsideAllowed) {
    if (r.id != key) throw Error(Case::invalidFrameRecord, key);
    if (r.batchID != batch.id || r.runID != batch.runID) throw Error(Case::wrongBatch, key);
    constexpr int64_t maximumWidth = (int64_t{1} << 61) - 1;
    int64_t bytes = 0, listMaxX = 0, listMaxY = 0;
    const auto& c = r.contentRect;
    const auto& list = r.sourceListRect;
    const bool valid =
        r.width >= 1 && r.width <= maximumWidth && r.height >= 1 && r.bytesPerRow >= 4 * r.width &&
        !__builtin_mul_overflow(r.bytesPerRow, r.height, &bytes) && std::isfinite(c.x) && std::isfinite(c.y) &&
        std::isfinite(c.width) && std::isfinite(c.height) && c.width > 0 && c.height > 0 && std::isfinite(r.capturedAt) &&
        std::isfinite(r.scaleFactor) && r.scaleFactor > 0 && std::isfinite(r.sharpnessRatio) && r.sharpnessRatio >= 0 &&
        !text::trimmed(r.relativePath).empty() && (setAsideAllowed || r.state != TurboFrameState::ambiguous) && list.x >= 0 && list.y >= 0 &&
        list.width >= 1 && list.height >= 1 && !__builtin_add_overflow(list.x, list.width, &listMaxX) &&
        !__builtin_add_overflow(list.y, list.height, &listMaxY) && listMaxX <= r.width && listMaxY <= r.height;
    if (!valid) throw Error(Case::invalidFrameRecord, key);
}

bool TurboResultValidator::contains(const TurboPixelRect& outer, const TurboPixelRect& inner) {
    return validRect(outer) && validRect(inner) && inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
}

bool TurboResultValidator::hasIndependentPair(const std::vector<TurboTextSourceEvidence>& sources) {
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = i + 1; j < sources.size(); ++j)
            if (TurboEvidenceTiming::hasMinimumSeparation(sources[i].capturedAt, sources[j].capturedAt)) return true;
    return false;
}

std::string TurboResultValidator::priceText(int64_t cents) {
    const int64_t rest = cents % 100;
    return "¥" + std::to_string(cents / 100) + "." + (rest < 10 ? "0" : "") + std::to_string(rest);
}

RecognizedCard TurboResultValidator::parserCard(const TurboRecognizedCard& recognized,
                                                const TurboFieldConsensusProof& nameProof) {
    double confidence = std::numeric_limits<double>::infinity();
    for (const auto& line : recognized.lines)
        if (std::isfinite(line.confidence) && line.confidence >= 0 && line.confidence <= 1)
            confidence = std::min(confidence, line.confidence);
    if (!std::isfinite(confidence)) confidence = 0;
    // A name settled on the surer of two readings stays flagged for review.
    if (nameProof.outvotedCharacter) confidence = std::min(confidence, TurboOutvotedCharacter::settledConfidence);
    RecognizedCard card;
    auto add = [&](const std::string& text, RecognizedLineRole role) {
        card.lines.push_back(RecognizedLine{text, confidence, NormalizedRect{}, role});
    };
    add(nameProof.normalizedValue, RecognizedLineRole::name);
    add(priceText(recognized.currentPriceCents), RecognizedLineRole::prominentPrice);
    if (recognized.regularPriceCents) add(priceText(*recognized.regularPriceCents), RecognizedLineRole::struckPrice);
    // The promotion stays out: the draft carries nothing of it, and beside an exact price text
    // a multi-buy promotion ("第2件半价") would make the parser mend the price as a misread
    // per-item slash, or stand in for a missing sales line.
    for (const auto& proof : recognized.fieldProofs)
        if (proof.field == TurboOCRField::sales) {
            add(recognized.salesRaw && salesTextFitsProof(*recognized.salesRaw, proof.normalizedValue)
                    ? ProductNameSanitizer::singleLine(*recognized.salesRaw)
                    : proof.normalizedValue,
                RecognizedLineRole::sales);
            break;
        }
    return card;
}

TurboValidatedProduct TurboResultValidator::validate(const TurboRecognizedCard& recognized,
                                                     const TurboCardEvidence& evidence, const TurboCategoryBatch& batch,
                                                     const TurboCategoryProof& categoryProof, const Records& frameRecords,
                                                     const Placements& framePlacements,
                                                     const StoredProductImage& storedImage,
                                                     const TurboCoverageEvidence* rescanProof) const {
    const auto times = validateCoverage(evidence.coverage, evidence.logicalRect, batch, frameRecords);
    std::optional<Times> rescanTimes;
    if (rescanProof) rescanTimes = validateRescanProof(*rescanProof, batch, frameRecords);
    if (!evidence.isCompleteCard) throw Error(Case::incompleteCard);
    if (recognized.cardID != evidence.id || evidence.batchID != batch.id) throw Error(Case::invalidCardIdentity);
    validateTextSources(evidence.textSources, batch, times, frameRecords, framePlacements, evidence.logicalRect);
    const auto& image = validateImage(evidence.image, batch, times, frameRecords, framePlacements, evidence.logicalRect);
    const auto proofs = validateFieldProofs(recognized, evidence.textSources, frameRecords);
    validateCategoryProof(categoryProof, evidence.categoryProofReference, evidence.logicalRect, recognized.category, batch,
                          times, frameRecords, rescanTimes ? &*rescanTimes : nullptr);
    if (storedImage.sourceCaptureID != image.frameID) throw Error(Case::storedImageSourceMismatch);
    if (text::trimmed(storedImage.relativePath).empty()) throw Error(Case::invalidStoredImage);

    ProductDraft draft;
    try {
        draft = parser_->parse(parserCard(recognized, *proofs.name), batch.category.storageLabel(), storedImage);
    } catch (const ProductFieldParserError& e) {
        throw Error::parserError(e.errorCase());
    } catch (const std::exception&) {
        throw Error(Case::parserFailed);
    }
    if (draft.normalizedName != proofs.name->normalizedValue) throw Error(Case::finalNameMismatch);
    if (draft.activityPriceCents.value_or(draft.regularPriceCents) != recognized.currentPriceCents)
        throw Error(Case::finalPriceMismatch);
    if (recognized.regularPriceCents &&
        (draft.regularPriceCents != *recognized.regularPriceCents || !draft.activityPriceCents))
        throw Error(Case::finalOptionalFieldMismatch, TurboOCRField::regularPrice);
    // Without a sales line the parser leaves both sales fields absent, as for the standard engine.
    const bool salesAgree = recognized.salesRaw
                                ? draft.salesRaw == recognized.salesRaw && draft.salesCount == recognized.salesCount
                                : !recognized.salesCount && !draft.salesRaw && !draft.salesCount;
    if (!salesAgree) throw Error(Case::finalOptionalFieldMismatch, TurboOCRField::sales);

    std::vector<Uuid> sourceFrameIDs;
    for (const auto& s : evidence.textSources) sourceFrameIDs.push_back(s.frameID);
    if (std::find(sourceFrameIDs.begin(), sourceFrameIDs.end(), image.frameID) == sourceFrameIDs.end())
        sourceFrameIDs.push_back(image.frameID);
    return TurboValidatedProduct(std::move(draft), std::move(sourceFrameIDs), evidence.coverage);
}

}  // namespace zintaro
