// How readings become attempts and proofs: the direct card from two accurate card texts,
// the field-by-field reading, agreement of two readings and the majority after a third.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "recognition/IcuRegex.hpp"
#include "recognition/OCRService.hpp"
#include "support/Text.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"

namespace zintaro {

namespace {

const std::vector<TurboMappedOCRLine>& linesOf(const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& byFrame,
                                                const Uuid& frame) {
    static const std::vector<TurboMappedOCRLine> none;
    const auto found = byFrame.find(frame);
    return found == byFrame.end() ? none : found->second;
}

bool bothAccurate(const std::vector<ValidatedTextSource>& sources, const std::set<Uuid>& accurate) {
    if (sources.size() != 2) return false;
    const std::set<Uuid> ids{sources[0].record.id, sources[1].record.id};
    return ids == accurate;
}

// Same number of lines (at least one), each pair within 2 px relative to its text crop.
bool aligned(std::vector<TurboMappedOCRLine> a, const TurboPixelRect& ta, std::vector<TurboMappedOCRLine> b,
             const TurboPixelRect& tb) {
    TurboConsensusRecognizer::sortInReadingOrder(a);
    TurboConsensusRecognizer::sortInReadingOrder(b);
    if (a.empty() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const TurboPixelRect& p = a[i].sourcePixelRect;
        const TurboPixelRect& q = b[i].sourcePixelRect;
        if (std::llabs((p.x - ta.x) - (q.x - tb.x)) > 2 || std::llabs((p.y - ta.y) - (q.y - tb.y)) > 2 ||
            std::llabs(p.width - q.width) > 2 || std::llabs(p.height - q.height) > 2)
            return false;
    }
    return true;
}

std::set<TurboOCRField> fieldSet(const TurboFieldLines& lines) {
    std::set<TurboOCRField> fields;
    for (const auto& [field, list] : lines) fields.insert(field);
    return fields;
}

bool changedBySimplification(const std::string& text) { return text::simplifiedChinese(text) != text; }

bool insideSource(const TurboPixelRect& r, const ValidatedTextSource& s) {
    return TurboConsensusRecognizer::contains(s.evidence.textCropRect, r) &&
           TurboConsensusRecognizer::contains(s.evidence.cardCropRect, r) &&
           TurboConsensusRecognizer::contains(s.record.sourceListRect, r);
}

bool badgeProven(const std::string& text, const std::unordered_map<Uuid, std::set<std::string>>& proofs, const Uuid& frame) {
    const auto prefix = TurboConsensusRecognizer::leadingBadgePrefix(text);
    if (!prefix) return false;
    const auto found = proofs.find(frame);
    return found != proofs.end() && found->second.count(*prefix) > 0;
}

// One field's value from one source's card-text lines, and those lines as read for it (a name
// without its proven badge) with the field's role; none when the lines give no usable value.
std::optional<std::string> cardTextValue(TurboOCRField field, const std::vector<TurboMappedOCRLine>& lines,
                                         const Uuid& frame, const std::unordered_map<Uuid, std::set<std::string>>& badgeProofs,
                                         std::vector<RecognizedLine>& roleLines) {
    static const IcuRegex priceToken("(?:¥|￥)\\s*\\d+(?:[.,，]\\d{1,2})?");
    if (field == TurboOCRField::currentPrice || field == TurboOCRField::regularPrice) {
        std::string joined;
        for (size_t k = 0; k < lines.size(); ++k) joined += (k ? " " : "") + lines[k].line.text;
        if (priceToken.count(IcuRegex::fromUtf8(joined)) != 1) return std::nullopt;
    }
    std::vector<RecognizedLine> plain;
    for (const auto& l : lines) {
        RecognizedLine line = l.line;
        if (field == TurboOCRField::name)
            line.text = TurboConsensusRecognizer::nameContentText(line.text, badgeProven(line.text, badgeProofs, frame));
        plain.push_back(std::move(line));
    }
    if (field == TurboOCRField::name && !TurboConsensusRecognizer::allDirectNameLines(plain)) return std::nullopt;
    std::string value = TurboConsensusRecognizer::normalizedValue(field, plain);
    if (value.empty()) return std::nullopt;
    for (auto& line : plain) {
        line.role = TurboConsensusRecognizer::role(field);
        roleLines.push_back(std::move(line));
    }
    return value;
}

}  // namespace

// ---- Direct reading ----

DirectNameReviewPlan TurboConsensusRecognizer::directNameReviewPlan(
    const Uuid& cardID, const std::vector<ValidatedTextSource>& sources, const std::set<Uuid>& accurateCardTextFrameIDs,
    const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID) {
    DirectNameReviewPlan plan;
    if (!bothAccurate(sources, accurateCardTextFrameIDs)) return plan;
    std::vector<std::vector<TurboMappedOCRLine>> names;
    for (const auto& s : sources) {
        auto fields = classifiedFieldLines(linesOf(cardTextLinesByFrameID, s.record.id));
        const auto found = fields.find(TurboOCRField::name);
        if (found == fields.end()) return plan;
        names.push_back(found->second);
    }
    if (!aligned(names[0], sources[0].evidence.textCropRect, names[1], sources[1].evidence.textCropRect)) return plan;
    bool needsReview = false;
    for (const auto& list : names)
        for (const auto& l : list)
            if (l.line.confidence < 0.6 || l.line.text.find("黒") != std::string::npos || changedBySimplification(l.line.text))
                needsReview = true;
    if (!needsReview) {
        plan.kind = DirectNameReviewPlan::Kind::notNeeded;
        return plan;
    }
    std::vector<PendingOCRRequest> requests;
    for (size_t i = 0; i < 2; ++i) {
        std::vector<TurboPixelRect> rects;
        bool inside = true;
        for (const auto& l : names[i]) {
            inside = inside && insideSource(l.sourcePixelRect, sources[i]);
            rects.push_back(l.sourcePixelRect);
        }
        const auto u = unionRect(rects);
        if (!inside || !u) return plan;
        requests.push_back(PendingOCRRequest{cardID, TurboContactSheetScope::field(TurboOCRField::name), sources[i], *u,
                                             sources[i].evidence.textCropRect});
    }
    plan.kind = DirectNameReviewPlan::Kind::review;
    plan.requests = std::move(requests);
    return plan;
}

std::optional<std::unordered_map<Uuid, DirectReviewedName>> TurboConsensusRecognizer::reviewedNames(
    const std::vector<PendingOCRRequest>& requests, const TurboOCRResults& results) {
    if (requests.empty()) return std::nullopt;
    std::unordered_map<Uuid, DirectReviewedName> named;
    for (const auto& request : requests) {
        const auto found = results.find(key(request, OCRRecognitionLevel::accurate));
        if (found == results.end() || found->second.empty()) return std::nullopt;
        std::vector<TurboPixelRect> rects;
        for (const auto& l : found->second) {
            if (!contains(request.pixelRect, l.sourcePixelRect) || !contains(request.allowedBounds, l.sourcePixelRect) ||
                !isDirectNameLine(l.line.text))
                return std::nullopt;
            rects.push_back(l.sourcePixelRect);
        }
        const auto u = unionRect(rects);
        if (!u || !contains(request.pixelRect, *u) || !contains(request.allowedBounds, *u)) return std::nullopt;
        named[request.source.record.id] = DirectReviewedName{*u, found->second};
    }
    if (named.size() < requests.size()) return std::nullopt;
    std::optional<std::string> first;
    for (const auto& request : requests) {
        std::vector<RecognizedLine> lines;
        for (const auto& l : named[request.source.record.id].lines) lines.push_back(l.line);
        const std::string value = normalizedValue(TurboOCRField::name, lines);
        if (!first) {
            if (value.empty()) return std::nullopt;
            first = value;
        } else if (value != *first) {
            return std::nullopt;
        }
    }
    if (requests.size() != 2) return std::nullopt;
    const auto& a = requests[0];
    const auto& b = requests[1];
    if (!aligned(named[a.source.record.id].lines, a.source.evidence.textCropRect, named[b.source.record.id].lines,
                 b.source.evidence.textCropRect))
        return std::nullopt;
    return named;
}

std::optional<TurboOCRField> TurboConsensusRecognizer::directFieldGeometryMismatch(
    const std::vector<ValidatedTextSource>& sources, const std::set<Uuid>& accurateCardTextFrameIDs,
    const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID) {
    if (!bothAccurate(sources, accurateCardTextFrameIDs)) return std::nullopt;
    const auto a = classifiedFieldLines(linesOf(cardTextLinesByFrameID, sources[0].record.id));
    const auto b = classifiedFieldLines(linesOf(cardTextLinesByFrameID, sources[1].record.id));
    if (fieldSet(a) != fieldSet(b)) return std::nullopt;
    for (const auto& [field, lines] : a)
        if (!aligned(lines, sources[0].evidence.textCropRect, b.at(field), sources[1].evidence.textCropRect)) return field;
    return std::nullopt;
}

std::optional<TurboRecognizedCard> TurboConsensusRecognizer::accurateCardTextDirectCandidate(
    const Uuid& cardID, const std::vector<ValidatedTextSource>& sources, const std::set<Uuid>& accurateCardTextFrameIDs,
    const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID,
    const std::optional<std::unordered_map<Uuid, DirectReviewedName>>& reviewedNamesByFrameID,
    const std::unordered_map<Uuid, std::set<std::string>>& badgeGeometryProofsByFrameID, const CategoryPath& category) {
    if (!bothAccurate(sources, accurateCardTextFrameIDs)) return std::nullopt;
    std::vector<TurboFieldLines> fields;
    for (const auto& s : sources) {
        auto f = classifiedFieldLines(linesOf(cardTextLinesByFrameID, s.record.id));
        if (!f.count(TurboOCRField::name) || !f.count(TurboOCRField::currentPrice)) return std::nullopt;
        for (const auto& [field, lines] : f)
            if (field != TurboOCRField::name && lines.size() != 1) return std::nullopt;
        fields.push_back(std::move(f));
    }
    if (fieldSet(fields[0]) != fieldSet(fields[1])) return std::nullopt;
    for (const auto& [field, lines] : fields[0])
        if (!aligned(lines, sources[0].evidence.textCropRect, fields[1].at(field), sources[1].evidence.textCropRect))
            return std::nullopt;

    std::map<TurboOCRField, std::vector<TurboFieldAttempt>> attempts;
    std::map<TurboOCRField, std::string> values;
    std::vector<RecognizedLine> cardLines;
    for (const auto& [field, unused] : fields[0]) {
        for (size_t i = 0; i < 2; ++i) {
            const ValidatedTextSource& s = sources[i];
            std::vector<TurboMappedOCRLine> lines = fields[i].at(field);
            std::optional<TurboPixelRect> rect;
            if (field == TurboOCRField::name && reviewedNamesByFrameID) {
                const auto reviewed = reviewedNamesByFrameID->find(s.record.id);
                if (reviewed != reviewedNamesByFrameID->end()) {
                    lines = reviewed->second.lines;
                    rect = reviewed->second.mappedRect;
                }
            }
            std::vector<TurboPixelRect> rects;
            for (const auto& l : lines) {
                if (!insideSource(l.sourcePixelRect, s)) return std::nullopt;
                rects.push_back(l.sourcePixelRect);
            }
            if (!rect) rect = unionRect(rects);
            if (!rect) return std::nullopt;
            const auto value = cardTextValue(field, lines, s.record.id, badgeGeometryProofsByFrameID, cardLines);
            if (!value) return std::nullopt;
            attempts[field].push_back(TurboFieldAttempt{s.record.id, *rect, *value});
        }
        const auto& two = attempts[field];
        if (two.size() != 2 || two[0].normalizedValue != two[1].normalizedValue) return std::nullopt;
        values[field] = two[0].normalizedValue;
    }

    TurboRecognizedCard card;
    card.cardID = cardID;
    card.name = values[TurboOCRField::name];
    const auto current = parseCents(values[TurboOCRField::currentPrice]);
    if (!current) return std::nullopt;
    card.currentPriceCents = *current;
    if (values.count(TurboOCRField::regularPrice)) {
        const auto regular = parseCents(values[TurboOCRField::regularPrice]);
        if (!regular || !(*current < *regular)) return std::nullopt;
        card.regularPriceCents = regular;
    }
    for (const auto& [field, value] : values) card.fieldProofs.push_back(proof(field, value, attempts[field]));
    if (values.count(TurboOCRField::sales)) {
        card.salesRaw = storedSalesText(values[TurboOCRField::sales], cardLines);
        card.salesCount = salesCount(*card.salesRaw);
    }
    sortInReadingOrder(cardLines);
    card.lines = std::move(cardLines);
    card.agreeingSourceFrameIDs = {sources[0].record.id, sources[1].record.id};
    card.category = category;
    return card;
}

// ---- Agreement of the fast card texts ----

std::map<TurboOCRField, TurboFieldConsensusProof> TurboConsensusRecognizer::cardTextAgreedFields(
    const std::vector<ValidatedTextSource>& sources,
    const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID,
    const std::unordered_map<Uuid, TurboFieldSelections>& selections,
    const std::unordered_map<Uuid, std::set<std::string>>& badgeGeometryProofsByFrameID,
    std::vector<RecognizedLine>& recognizedLines) {
    std::map<TurboOCRField, TurboFieldConsensusProof> agreed;
    if (sources.size() != 2) return agreed;
    // Below this the standard engine reads a region again, accurately.
    const double sureConfidence = OCRConfiguration::production().retryConfidenceThreshold;
    const TurboFieldLines fields[2] = {classifiedFieldLines(linesOf(cardTextLinesByFrameID, sources[0].record.id)),
                                       classifiedFieldLines(linesOf(cardTextLinesByFrameID, sources[1].record.id))};
    std::map<TurboOCRField, std::vector<RecognizedLine>> linesByField;
    for (const auto& [field, first] : fields[0]) {
        const auto second = fields[1].find(field);
        if (second == fields[1].end() ||
            !aligned(first, sources[0].evidence.textCropRect, second->second, sources[1].evidence.textCropRect))
            continue;
        std::vector<TurboFieldAttempt> attempts;
        std::vector<RecognizedLine> fieldLines;
        for (size_t i = 0; i < 2; ++i) {
            const ValidatedTextSource& s = sources[i];
            const auto byFrame = selections.find(s.record.id);
            if (byFrame == selections.end() || !byFrame->second.count(field)) break;
            const std::vector<TurboMappedOCRLine>& lines = fields[i].at(field);
            // A doubtful name character is what the name review exists for: read again.
            const bool sure = std::all_of(lines.begin(), lines.end(), [&](const TurboMappedOCRLine& l) {
                return l.line.confidence >= sureConfidence && insideSource(l.sourcePixelRect, s) &&
                       (field != TurboOCRField::name ||
                        (l.line.text.find("黒") == std::string::npos && !changedBySimplification(l.line.text)));
            });
            if (!sure) break;
            const auto value = cardTextValue(field, lines, s.record.id, badgeGeometryProofsByFrameID, fieldLines);
            if (!value) break;
            attempts.push_back(TurboFieldAttempt{s.record.id, byFrame->second.at(field), *value});
        }
        if (attempts.size() != 2 || attempts[0].normalizedValue != attempts[1].normalizedValue) continue;
        agreed.emplace(field, proof(field, attempts[0].normalizedValue, attempts));
        linesByField[field] = std::move(fieldLines);
    }
    // A regular price stands only above an agreed current price.
    if (const auto regular = agreed.find(TurboOCRField::regularPrice); regular != agreed.end()) {
        const auto current = agreed.find(TurboOCRField::currentPrice);
        const auto r = parseCents(regular->second.normalizedValue);
        const auto c = current == agreed.end() ? std::nullopt : parseCents(current->second.normalizedValue);
        if (!r || !c || !(*c < *r)) agreed.erase(regular);
    }
    for (const auto& [field, proven] : agreed)
        for (const auto& line : linesByField[field]) recognizedLines.push_back(line);
    return agreed;
}

// ---- Field-by-field reading ----

std::vector<TurboOCRField> TurboConsensusRecognizer::selectedInitialFields(
    const std::vector<ValidatedTextSource>& sources, const std::unordered_map<Uuid, TurboFieldSelections>& selections) {
    std::vector<TurboOCRField> selected;
    for (TurboOCRField field : allTurboOCRFields()) {
        std::optional<Uuid> lacking;
        for (const auto& s : sources) {
            const auto found = selections.find(s.record.id);
            if (found == selections.end() || !found->second.count(field)) {
                lacking = s.record.id;
                break;
            }
        }
        if (!lacking) {
            selected.push_back(field);
        } else if (isRequired(field)) {
            throw TurboConsensusError::missingFastField(field, *lacking);
        }
    }
    return selected;
}

void TurboConsensusRecognizer::appendAttempts(const std::vector<PendingOCRRequest>& requests, const TurboOCRResults& results,
                                              const std::unordered_map<Uuid, std::set<std::string>>& badgeProofs,
                                              std::map<TurboOCRField, std::vector<TurboFieldAttempt>>& attempts,
                                              std::map<TurboOCRField, std::unordered_map<Uuid, double>>& sureness,
                                              std::vector<RecognizedLine>& recognizedLines) {
    for (const auto& request : requests) {
        if (request.scope.kind == TurboContactSheetScope::Kind::cardText) continue;
        const TurboOCRField field = request.scope.fieldValue;
        std::vector<RecognizedLine> lines;
        if (const auto found = results.find(key(request, OCRRecognitionLevel::accurate)); found != results.end())
            for (const auto& l : found->second) lines.push_back(l.line);
        if (field == TurboOCRField::name)
            for (auto& l : lines) l.text = nameContentText(l.text, badgeProven(l.text, badgeProofs, request.source.record.id));
        attempts[field].push_back(TurboFieldAttempt{request.source.record.id, request.pixelRect, normalizedValue(field, lines)});
        // Lines the name leaves out (a sales line caught in the crop) say nothing of its sureness.
        std::optional<double> least;
        for (const auto& l : lines)
            if (field != TurboOCRField::name || isDirectNameLine(l.text))
                least = std::min(least.value_or(1.0), std::isnan(l.confidence) ? 0.0 : std::clamp(l.confidence, 0.0, 1.0));
        sureness[field][request.source.record.id] = least.value_or(0.0);
        for (auto& l : lines) {
            l.role = role(field);
            recognizedLines.push_back(std::move(l));
        }
    }
}

TurboFieldConsensusProof TurboConsensusRecognizer::proof(TurboOCRField field, const std::string& value,
                                                         const std::vector<TurboFieldAttempt>& attempts) {
    TurboFieldConsensusProof p{field, value, {}, attempts};
    for (const auto& a : attempts)
        if (a.normalizedValue == value) p.agreeingSourceFrameIDs.push_back(a.sourceFrameID);
    return p;
}

InitialResolution TurboConsensusRecognizer::resolveInitial(TurboOCRField field, const std::vector<TurboFieldAttempt>& attempts,
                                                           const std::unordered_map<Uuid, double>& surenessByFrameID) {
    const InitialResolution unread{isRequired(field) ? InitialResolution::Kind::missing : InitialResolution::Kind::absent,
                                   std::nullopt};
    if (attempts.size() != 2) return unread;
    if (attempts[0].normalizedValue.empty() || attempts[1].normalizedValue.empty()) return unread;
    if (attempts[0].normalizedValue != attempts[1].normalizedValue) {
        // One doubtful rare character would otherwise fail the card on every try.
        if (auto settled = surerReadingProof(field, attempts, surenessByFrameID))
            return {InitialResolution::Kind::agreed, std::move(settled)};
        return {InitialResolution::Kind::conflict, std::nullopt};
    }
    return {InitialResolution::Kind::agreed, proof(field, attempts[0].normalizedValue, attempts)};
}

std::optional<TurboFieldConsensusProof> TurboConsensusRecognizer::surerReadingProof(
    TurboOCRField field, const std::vector<TurboFieldAttempt>& attempts,
    const std::unordered_map<Uuid, double>& surenessByFrameID) {
    if (field != TurboOCRField::name || attempts.size() != 2 || attempts[0].sourceFrameID == attempts[1].sourceFrameID)
        return std::nullopt;
    const auto first = surenessByFrameID.find(attempts[0].sourceFrameID);
    const auto second = surenessByFrameID.find(attempts[1].sourceFrameID);
    if (first == surenessByFrameID.end() || second == surenessByFrameID.end()) return std::nullopt;
    const bool firstSurer = first->second > second->second;
    const TurboFieldAttempt& surer = attempts[firstSurer ? 0 : 1];
    const TurboFieldAttempt& outvoted = attempts[firstSurer ? 1 : 0];
    const double surerConfidence = firstSurer ? first->second : second->second;
    const double outvotedConfidence = firstSurer ? second->second : first->second;
    const std::vector<Uuid> both{attempts[0].sourceFrameID, attempts[1].sourceFrameID};
    if (TurboOutvotedCharacter::settles(outvoted.normalizedValue, outvotedConfidence, surer.normalizedValue, surerConfidence))
        return TurboFieldConsensusProof{field, surer.normalizedValue, both, attempts,
                                        TurboOutvotedCharacter{outvoted.sourceFrameID, outvotedConfidence, surerConfidence}};
    // A doubtful traditional character read beside its simplified form, surer.
    if (TurboOutvotedCharacter::settles(surer.normalizedValue, surerConfidence, outvoted.normalizedValue, outvotedConfidence))
        return TurboFieldConsensusProof{field, outvoted.normalizedValue, both, attempts,
                                        TurboOutvotedCharacter{surer.sourceFrameID, surerConfidence, outvotedConfidence}};
    return std::nullopt;
}

std::optional<std::pair<TurboFieldAttempt, TurboFieldAttempt>> TurboConsensusRecognizer::firstIndependentPair(
    const std::vector<TurboFieldAttempt>& attempts, const std::unordered_map<Uuid, double>& times) {
    for (size_t i = 0; i < attempts.size(); ++i)
        for (size_t j = i + 1; j < attempts.size(); ++j) {
            if (attempts[i].sourceFrameID == attempts[j].sourceFrameID) continue;
            const auto a = times.find(attempts[i].sourceFrameID);
            const auto b = times.find(attempts[j].sourceFrameID);
            if (a == times.end() || b == times.end()) continue;
            if (TurboEvidenceTiming::hasMinimumSeparation(a->second, b->second)) return std::make_pair(attempts[i], attempts[j]);
        }
    return std::nullopt;
}

std::optional<TurboFieldConsensusProof> TurboConsensusRecognizer::majorityProof(
    TurboOCRField field, const std::vector<TurboFieldAttempt>& attempts, const std::unordered_map<Uuid, double>& times) {
    std::vector<std::pair<std::string, std::vector<TurboFieldAttempt>>> groups;
    for (const auto& a : attempts) {
        if (a.normalizedValue.empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == a.normalizedValue; });
        if (group == groups.end()) {
            groups.push_back({a.normalizedValue, {a}});
        } else {
            group->second.push_back(a);
        }
    }
    const std::pair<std::string, std::vector<TurboFieldAttempt>>* majority = nullptr;
    for (const auto& g : groups) {
        if (g.second.size() < 2) continue;
        if (majority) return std::nullopt;
        majority = &g;
    }
    if (!majority) return std::nullopt;
    const auto pair = firstIndependentPair(majority->second, times);
    if (!pair) return std::nullopt;
    return TurboFieldConsensusProof{field, majority->first, {pair->first.sourceFrameID, pair->second.sourceFrameID}, attempts};
}

TurboConsensusError TurboConsensusRecognizer::conflictResolutionError(const TurboConsensusError& error,
                                                                      const std::vector<TurboConflictContext>& contexts,
                                                                      const Uuid& thirdFrameID) {
    using Kind = TurboConflictResolutionFailureReason::Kind;
    std::optional<TurboConflictResolutionFailureReason> reason;
    switch (error.kind()) {
        case TurboConsensusError::Case::missingRawFrame: reason = {Kind::missingRawFrame, std::nullopt}; break;
        case TurboConsensusError::Case::invalidRawFrame: reason = {Kind::invalidRawFrame, std::nullopt}; break;
        case TurboConsensusError::Case::invalidSourceCrop: reason = {Kind::invalidSourceCrop, std::nullopt}; break;
        case TurboConsensusError::Case::contactSheet: reason = {Kind::contactSheet, error.contactSheetError()}; break;
        case TurboConsensusError::Case::ocrFailed: reason = {Kind::ocrFailed, std::nullopt}; break;
        default: return error;
    }
    return TurboConsensusError::conflictResolutionFailed(contexts, thirdFrameID, *reason);
}

}  // namespace zintaro
