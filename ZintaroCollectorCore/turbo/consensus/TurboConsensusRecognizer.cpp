#include "turbo/consensus/TurboConsensusRecognizer.hpp"

#include <algorithm>

#include "support/Task.hpp"

namespace zintaro {

struct TurboConsensusRecognizer::CardWork {
    Uuid cardID;
    ValidatedConsensusInput input;
    std::vector<ValidatedTextSource> initialSources;
    std::unordered_map<Uuid, double> captureTimesByFrameID;
    std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>> cardTextLinesByFrameID;
    std::set<Uuid> accurateCardTextFrameIDs;
    std::unordered_map<Uuid, TurboFieldSelections> selections;
    std::unordered_map<Uuid, std::set<std::string>> badgeGeometryProofsByFrameID;
    std::map<TurboOCRField, std::vector<TurboFieldAttempt>> attemptsByField;
    std::map<TurboOCRField, std::unordered_map<Uuid, double>> surenessByField;
    std::vector<RecognizedLine> recognizedLines;
    std::map<TurboOCRField, TurboFieldConsensusProof> proofsByField;
    std::vector<TurboOCRField> conflictedFields;
};

TurboConsensusRecognizer::TurboConsensusRecognizer(std::shared_ptr<TurboOCRRecognizing> ocr, OCRContactSheetBuilder sheetBuilder,
                                                   std::shared_ptr<TurboMetricsRecording> metrics)
    : ocr_(std::move(ocr)), sheetBuilder_(std::move(sheetBuilder)), metrics_(std::move(metrics)) {}

TurboConsensusRecognizer::TurboConsensusRecognizer(std::shared_ptr<TurboOCRRecognizing> ocr, OCRContactSheetBuilder sheetBuilder,
                                                   TurboAutoreleaseBoundary autoreleaseBoundary,
                                                   std::shared_ptr<TurboMetricsRecording> metrics)
    : ocr_(std::move(ocr)),
      sheetBuilder_(std::move(sheetBuilder)),
      autoreleaseBoundary_(std::move(autoreleaseBoundary)),
      metrics_(std::move(metrics)) {}

TurboConsensusRecognizer::TurboConsensusRecognizer(std::shared_ptr<TurboOCRRecognizing> ocr,
                                                   std::shared_ptr<TurboConsensusTracing> diagnosticTrace)
    : ocr_(std::move(ocr)),
      sheetBuilder_(OCRContactSheetBuilder::productionMaximumHeight, OCRContactSheetBuilder::productionSpacing),
      diagnosticTrace_(std::move(diagnosticTrace)) {}

void TurboConsensusRecognizer::trace(const std::string& marker) const {
    if (diagnosticTrace_) diagnosticTrace_->stage(marker);
}

void TurboConsensusRecognizer::traceSelection(const ValidatedTextSource& source, OCRRecognitionLevel level,
                                              const std::vector<TurboMappedOCRLine>& lines,
                                              const TurboFieldSelections& selections) const {
    if (!diagnosticTrace_) return;
    TurboCardTextSelectionTraceEntry entry{source.record.id, level, {}, selections, source.evidence.cardCropRect,
                                           source.evidence.textCropRect};
    for (const auto& l : lines) entry.lines.push_back({l.line.text, l.line.role, l.line.confidence, l.sourcePixelRect});
    diagnosticTrace_->cardTextSelected(entry);
}

namespace {

PendingOCRRequest cardTextRequest(const Uuid& cardID, const ValidatedTextSource& source) {
    return PendingOCRRequest{cardID, TurboContactSheetScope::cardText(), source, source.evidence.textCropRect,
                             source.evidence.cardCropRect};
}

std::vector<TurboMappedOCRLine> linesUnder(const TurboOCRResults& results, const PendingOCRRequest& request,
                                           OCRRecognitionLevel level) {
    const auto found = results.find(TurboConsensusRecognizer::key(request, level));
    return found == results.end() ? std::vector<TurboMappedOCRLine>{} : found->second;
}

// Pixels added on every side of a field read again in a second frame with the same pixels.
constexpr int64_t kSecondFramingMargin = 2;

TurboPixelRect widenedWithin(const TurboPixelRect& r, const TurboPixelRect& bounds, int64_t margin) {
    const int64_t left = std::max(bounds.x, r.x - margin), top = std::max(bounds.y, r.y - margin);
    const int64_t right = std::min(bounds.x + bounds.width, r.x + r.width + margin);
    const int64_t bottom = std::min(bounds.y + bounds.height, r.y + r.height + margin);
    return {left, top, right - left, bottom - top};
}

std::optional<TurboPixelRect> selectionOf(const std::unordered_map<Uuid, TurboFieldSelections>& selections, const Uuid& frame,
                                          TurboOCRField field) {
    const auto byFrame = selections.find(frame);
    if (byFrame == selections.end()) return std::nullopt;
    const auto found = byFrame->second.find(field);
    if (found == byFrame->second.end()) return std::nullopt;
    return found->second;
}

}  // namespace

TurboRecognizedCard TurboConsensusRecognizer::recognize(const TurboCardEvidence& evidence,
                                                        const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                                        const TurboCategoryProof& categoryProof, TurboFrameLoading& frameLoader) {
    Task::checkCancellation();
    const TurboOCRBatchGeneration generation = activate(evidence.batchID);
    CardWork work;
    work.cardID = evidence.id;
    work.input = validate(evidence, frameRecords, categoryProof);
    for (const auto& s : work.input.sources) work.captureTimesByFrameID[s.record.id] = s.record.capturedAt;
    work.initialSources.assign(work.input.sources.begin(), work.input.sources.begin() + 2);

    // Card text of both initial sources, fast.
    std::vector<PendingOCRRequest> fastRequests;
    for (const auto& s : work.initialSources) fastRequests.push_back(cardTextRequest(evidence.id, s));
    const TurboOCRResults fast = recognize(fastRequests, OCRRecognitionLevel::fast, frameLoader, generation);
    for (size_t i = 0; i < 2; ++i) {
        const ValidatedTextSource& s = work.initialSources[i];
        auto lines = linesUnder(fast, fastRequests[i], OCRRecognitionLevel::fast);
        work.selections[s.record.id] = fieldSelections(lines, s);
        traceSelection(s, OCRRecognitionLevel::fast, lines, work.selections[s.record.id]);
        work.cardTextLinesByFrameID[s.record.id] = std::move(lines);
    }

    // Again, accurate, where a required field was not found.
    std::vector<PendingOCRRequest> accurateRequests;
    for (size_t i = 0; i < 2; ++i) {
        const auto& sel = work.selections[work.initialSources[i].record.id];
        if (!sel.count(TurboOCRField::name) || !sel.count(TurboOCRField::currentPrice)) accurateRequests.push_back(fastRequests[i]);
    }
    if (!accurateRequests.empty()) {
        const TurboOCRResults accurate = recognize(accurateRequests, OCRRecognitionLevel::accurate, frameLoader, generation);
        for (const auto& request : accurateRequests) {
            const ValidatedTextSource& s = request.source;
            auto lines = linesUnder(accurate, request, OCRRecognitionLevel::accurate);
            work.selections[s.record.id] = fieldSelections(lines, s);
            traceSelection(s, OCRRecognitionLevel::accurate, lines, work.selections[s.record.id]);
            work.cardTextLinesByFrameID[s.record.id] = std::move(lines);
            work.accurateCardTextFrameIDs.insert(s.record.id);
        }
    }

    // A required field found in one source only is looked for at the same place in the other.
    for (TurboOCRField field : {TurboOCRField::name, TurboOCRField::currentPrice}) {
        const ValidatedTextSource* reference = nullptr;
        for (const auto& s : work.initialSources)
            if (!reference && selectionOf(work.selections, s.record.id, field)) reference = &s;
        if (!reference) continue;
        const TurboPixelRect r = *selectionOf(work.selections, reference->record.id, field);
        const TurboPixelRect& t = reference->evidence.textCropRect;
        for (const auto& s : work.initialSources) {
            if (selectionOf(work.selections, s.record.id, field)) continue;
            const TurboPixelRect& t2 = s.evidence.textCropRect;
            const TurboPixelRect candidate{t2.x + (r.x - t.x), t2.y + (r.y - t.y), r.width, r.height};
            if (contains(t2, candidate)) work.selections[s.record.id][field] = candidate;
        }
    }

    for (const auto& s : work.initialSources)
        work.badgeGeometryProofsByFrameID[s.record.id] = leadingBadgeGeometryProofs(
            work.cardTextLinesByFrameID[s.record.id], selectionOf(work.selections, s.record.id, TurboOCRField::name));

    // Name review and the direct card.
    const DirectNameReviewPlan plan = directNameReviewPlan(evidence.id, work.initialSources, work.accurateCardTextFrameIDs,
                                                          work.cardTextLinesByFrameID);
    std::vector<PendingOCRRequest> reviewRequests;
    std::optional<std::unordered_map<Uuid, DirectReviewedName>> reviewed;
    bool reviewUsable = true;
    if (plan.kind == DirectNameReviewPlan::Kind::review) {
        trace("name review requested");
        reviewRequests = plan.requests;
        try {
            const TurboOCRResults results = recognize(reviewRequests, OCRRecognitionLevel::accurate, frameLoader, generation);
            reviewed = reviewedNames(reviewRequests, results);
            reviewUsable = reviewed.has_value();
        } catch (const TurboConsensusError& error) {
            if (error.kind() != TurboConsensusError::Case::ocrFailed && error.kind() != TurboConsensusError::Case::contactSheet)
                throw;
            reviewUsable = false;
        }
        trace(reviewUsable ? "review names usable" : "review names unusable");
    }
    if (reviewUsable) {
        const auto mismatch =
            directFieldGeometryMismatch(work.initialSources, work.accurateCardTextFrameIDs, work.cardTextLinesByFrameID);
        if (mismatch) {
            trace(std::string("field geometry differs: ") + rawValue(*mismatch));
        } else if (auto card = accurateCardTextDirectCandidate(evidence.id, work.initialSources, work.accurateCardTextFrameIDs,
                                                               work.cardTextLinesByFrameID, reviewed,
                                                               work.badgeGeometryProofsByFrameID, work.input.category)) {
            validateActive(generation);
            Task::checkCancellation();
            trace("direct card accepted");
            return *card;
        }
    }
    if (!reviewRequests.empty()) removeCachedAccurateResults(reviewRequests);

    // Field by field, both initial sources in one accurate read; fields both fast card texts
    // already read alike and surely are not read again.
    trace("per-field reading");
    const std::vector<TurboOCRField> selectedFields = selectedInitialFields(work.initialSources, work.selections);
    if (work.accurateCardTextFrameIDs.empty())
        work.proofsByField = cardTextAgreedFields(work.initialSources, work.cardTextLinesByFrameID, work.selections,
                                                  work.badgeGeometryProofsByFrameID, work.recognizedLines);
    // Two frames that showed the card's text in the very same pixels were read once. A field
    // read again is then framed a little wider in the second frame: one crop read twice would
    // only repeat its reading, two framings may differ as two frames of a moving list do.
    const bool onePicture =
        readFromSamePixels(key(fastRequests[0], OCRRecognitionLevel::fast), key(fastRequests[1], OCRRecognitionLevel::fast));
    std::vector<PendingOCRRequest> fieldRequests;
    for (size_t i = 0; i < work.initialSources.size(); ++i) {
        const ValidatedTextSource& s = work.initialSources[i];
        for (TurboOCRField field : selectedFields) {
            if (work.proofsByField.count(field)) continue;
            if (auto rect = selectionOf(work.selections, s.record.id, field)) {
                if (onePicture && i == 1) rect = widenedWithin(*rect, s.evidence.textCropRect, kSecondFramingMargin);
                fieldRequests.push_back(
                    PendingOCRRequest{evidence.id, TurboContactSheetScope::field(field), s, *rect, s.evidence.textCropRect});
            }
        }
    }
    const TurboOCRResults fieldResults = recognize(fieldRequests, OCRRecognitionLevel::accurate, frameLoader, generation);
    appendAttempts(fieldRequests, fieldResults, work.badgeGeometryProofsByFrameID, work.attemptsByField, work.surenessByField,
                   work.recognizedLines);

    for (TurboOCRField field : selectedFields) {
        if (work.proofsByField.count(field)) continue;
        const auto& attempts = work.attemptsByField[field];
        const InitialResolution resolution = resolveInitial(field, attempts, work.surenessByField[field]);
        switch (resolution.kind) {
            case InitialResolution::Kind::agreed: work.proofsByField[field] = *resolution.proof; break;
            case InitialResolution::Kind::conflict: work.conflictedFields.push_back(field); break;
            case InitialResolution::Kind::missing: throw TurboConsensusError::missingRequiredField(field, attempts);
            case InitialResolution::Kind::absent: break;
        }
    }
    if (!work.conflictedFields.empty()) {
        if (work.input.sources.size() >= 3) {
            resolveWithThirdSource(work, frameLoader, generation);
        } else {
            for (TurboOCRField field : work.conflictedFields)
                if (isRequired(field)) throw TurboConsensusError::fieldConflict(field, work.attemptsByField[field]);
        }
    }
    return assembleCard(work, generation);
}

void TurboConsensusRecognizer::resolveWithThirdSource(CardWork& work, TurboFrameLoading& frameLoader,
                                                      const TurboOCRBatchGeneration& generation) {
    const ValidatedTextSource& third = work.input.sources[2];
    const Uuid thirdID = third.record.id;
    std::vector<TurboConflictContext> contexts;
    for (TurboOCRField field : work.conflictedFields) contexts.push_back({field, work.attemptsByField[field]});
    const auto mapped = [&](auto&& step) {
        try {
            return step();
        } catch (const TurboConsensusError& error) {
            throw conflictResolutionError(error, contexts, thirdID);
        }
    };

    const PendingOCRRequest cardText = cardTextRequest(work.cardID, third);
    std::vector<TurboMappedOCRLine> lines = mapped([&] {
        return linesUnder(recognize({cardText}, OCRRecognitionLevel::fast, frameLoader, generation), cardText,
                          OCRRecognitionLevel::fast);
    });
    TurboFieldSelections selections = mapped([&] { return fieldSelections(lines, third); });
    const bool someUnlocated = std::any_of(work.conflictedFields.begin(), work.conflictedFields.end(),
                                           [&](TurboOCRField f) { return !selections.count(f); });
    if (someUnlocated) {
        lines = mapped([&] {
            return linesUnder(recognize({cardText}, OCRRecognitionLevel::accurate, frameLoader, generation), cardText,
                              OCRRecognitionLevel::accurate);
        });
        const TurboFieldSelections accurate = mapped([&] { return fieldSelections(lines, third); });
        for (TurboOCRField field : work.conflictedFields)
            if (!selections.count(field) && accurate.count(field)) selections[field] = accurate.at(field);
    }

    // One crop per conflicted field: its place in all three frames. An optional field the third
    // frame does not show stays unproven; only a required one ends the card.
    std::vector<PendingOCRRequest> requests;
    for (TurboOCRField field : work.conflictedFields) {
        if (!selections.count(field)) {
            if (isRequired(field)) throw TurboConsensusError::fieldConflict(field, work.attemptsByField[field]);
            continue;
        }
        std::vector<TurboPixelRect> rects;
        for (const auto& s : work.initialSources) {
            const auto r = selectionOf(work.selections, s.record.id, field);
            if (!r) continue;
            rects.push_back(TurboPixelRect{r->x - s.evidence.textCropRect.x + third.evidence.textCropRect.x,
                                           r->y - s.evidence.textCropRect.y + third.evidence.textCropRect.y, r->width,
                                           r->height});
        }
        rects.push_back(selections.at(field));
        const auto crop = unionRect(rects);
        if (!crop || !contains(third.evidence.textCropRect, *crop)) throw TurboConsensusError::invalidSourceCrop(thirdID);
        requests.push_back(PendingOCRRequest{work.cardID, TurboContactSheetScope::field(field), third, *crop,
                                             third.evidence.textCropRect});
    }
    TurboOCRResults merged;
    for (const auto& request : requests) {
        const TurboOCRResults one =
            mapped([&] { return recognize({request}, OCRRecognitionLevel::accurate, frameLoader, generation); });
        for (const auto& [k, v] : one) merged.insert_or_assign(k, v);
    }
    std::unordered_map<Uuid, std::set<std::string>> badges{
        {thirdID, leadingBadgeGeometryProofs(lines, selections.count(TurboOCRField::name)
                                                        ? std::optional<TurboPixelRect>(selections.at(TurboOCRField::name))
                                                        : std::nullopt)}};
    appendAttempts(requests, merged, badges, work.attemptsByField, work.surenessByField, work.recognizedLines);

    for (TurboOCRField field : work.conflictedFields) {
        const auto& attempts = work.attemptsByField[field];
        if (auto p = majorityProof(field, attempts, work.captureTimesByFrameID)) {
            work.proofsByField[field] = std::move(*p);
        } else if (isRequired(field)) {
            throw TurboConsensusError::fieldConflict(field, attempts);
        }
    }
}

TurboRecognizedCard TurboConsensusRecognizer::assembleCard(CardWork& work, const TurboOCRBatchGeneration& generation) {
    const auto name = work.proofsByField.find(TurboOCRField::name);
    if (name == work.proofsByField.end()) throw TurboConsensusError::invalidEvidence();
    const auto price = work.proofsByField.find(TurboOCRField::currentPrice);
    if (price == work.proofsByField.end()) throw TurboConsensusError::invalidEvidence();
    const auto cents = parseCents(price->second.normalizedValue);
    if (!cents) throw TurboConsensusError::invalidEvidence();

    TurboRecognizedCard card;
    card.cardID = work.cardID;
    card.name = name->second.normalizedValue;
    card.currentPriceCents = *cents;
    for (const auto* p : {&name->second, &price->second})
        for (const Uuid& frame : p->agreeingSourceFrameIDs)
            if (std::find(card.agreeingSourceFrameIDs.begin(), card.agreeingSourceFrameIDs.end(), frame) ==
                card.agreeingSourceFrameIDs.end())
                card.agreeingSourceFrameIDs.push_back(frame);
    if (const auto regular = work.proofsByField.find(TurboOCRField::regularPrice); regular != work.proofsByField.end())
        card.regularPriceCents = parseCents(regular->second.normalizedValue);
    if (const auto sales = work.proofsByField.find(TurboOCRField::sales); sales != work.proofsByField.end())
        card.salesRaw = storedSalesText(sales->second.normalizedValue, work.recognizedLines);
    validateActive(generation);
    Task::checkCancellation();
    if (card.salesRaw) card.salesCount = salesCount(*card.salesRaw);
    sortInReadingOrder(work.recognizedLines);
    card.lines = std::move(work.recognizedLines);
    for (const auto& [field, p] : work.proofsByField) card.fieldProofs.push_back(p);
    card.category = work.input.category;
    return card;
}

}  // namespace zintaro
