// Re-validation of stored card evidence.

#include "turbo/model/TurboFrameRepositoryInternal.hpp"

namespace zintaro {

using namespace turborepo;

std::optional<TurboCardEvidence> TurboFrameRepository::loadCardEvidence(const Uuid& id, Proofs* proofs) {
    auto s = db().prepare(
        "SELECT id, batch_id, logical_y, evidence_json, evidence_contract_version FROM turbo_cards WHERE id = ?");
    s->bind(text(id), 1);
    if (!s->step()) return std::nullopt;
    if (!isText(*s, 0) || !isText(*s, 1) || !isText(*s, 3) || !isNumber(*s, 2) || !isInteger(*s, 4))
        throw E::invalidEvidence("TurboCardEvidence.storageTypes");
    if (s->columnInt64(4) != TurboCardEvidence::contractVersion)
        throw E::invalidEvidence("TurboCardEvidence.contractVersion");
    auto evidence = decodeAs<TurboCardEvidence>(s->columnText(3), "TurboCardEvidence",
                                                [](const Json& j) { return TurboCardEvidence::fromJson(j); });
    Uuid rowID = parseUuid(s->columnText(0), "turbo_cards.id");
    Uuid rowBatch = parseUuid(s->columnText(1), "turbo_cards.batch_id");
    if (evidence.id != rowID || rowID != id || evidence.batchID != rowBatch)
        throw E::invalidEvidence("TurboCardEvidence");
    if (evidence.logicalRect.minY() != s->columnDouble(2)) throw E::evidenceMismatch("TurboCardEvidence", "logicalY");
    s.reset();
    validateCardEvidence(evidence, proofs);
    return evidence;
}

void TurboFrameRepository::bindPlacement(const char* source, const Uuid& frameID, const TurboPixelRect& cardCrop,
                                         const TurboFrameRecord& frame, const TurboCardEvidence& evidence) {
    // Which check refused which crop, with its figures: the refusal stops a run, so its log
    // line is all there is to go on.
    std::string detail = std::string("source=") + source + " frame=" + frameID.uppercaseString() +
                         " crop=" + figures(cardCrop) + " card=" + figures(evidence.logicalRect);
    try {
        auto placement = loadPlacement(frameID);
        if (!placement)
            throw TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::missingPlacement, frameID);
        const auto& p = *placement;
        detail += " origin_y=" + figure(p.originY) + " list=" + figures(frame.sourceListRect) +
                  " registration_error=" + (p.registrationErrorPixels ? figure(*p.registrationErrorPixels) : "none");
        auto invalid = [&] {
            return TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::invalidPlacement, frameID);
        };
        if (p.frameID != frameID || p.batchID != evidence.batchID) throw invalid();
        if (!std::isfinite(p.originY) || p.originY < 0) throw invalid();
        if (!std::isfinite(p.height) || !(p.height > 0) || p.height != static_cast<double>(frame.sourceListRect.height))
            throw invalid();
        if (p.registrationOffset.has_value() != p.registrationErrorPixels.has_value()) throw invalid();
        if (p.registrationOffset) {
            double o = *p.registrationOffset, e = *p.registrationErrorPixels;
            if (!std::isfinite(o) || o < 0 || !std::isfinite(e) || e < 0 || e > 2) throw invalid();
        }
        Rect mapped;
        try {
            mapped = TurboCoordinateMapper().logicalRect(cardCrop, p, frame);
        } catch (const TurboCoordinateError&) {
            throw invalid();
        }
        detail += " mapped=" + figures(mapped);
        if (!TurboCardEvidenceGeometryValidator::logicalRectsMatch(mapped, evidence.logicalRect,
                                                                 TurboCardEvidenceGeometryValidator::edgeTolerance,
                                                                 TurboCardEvidenceGeometryValidator::minimumIntersectionOverUnion))
            throw TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::invalidSourceCrop, frameID);
    } catch (const std::exception& e) {
        throw E::invalidEvidence("TurboCardEvidence.placementBinding", "check=" + std::string(e.what()) + " " + detail);
    } catch (...) {
        throw E::invalidEvidence("TurboCardEvidence.placementBinding", detail);
    }
}

void TurboFrameRepository::validateCardEvidence(const TurboCardEvidence& ev, Proofs* proofs) {
    auto cardError = [] { return E::invalidEvidence("TurboCardEvidence"); };
    auto coverageError = [] { return E::invalidEvidence("TurboCardEvidence.coverage"); };
    auto textError = [] { return E::invalidEvidence("TurboCardEvidence.textSources"); };
    auto imageError = [] { return E::invalidEvidence("TurboCardEvidence.image"); };
    auto proofError = [] { return E::invalidEvidence("TurboCardEvidence.categoryProof"); };
    const Rect& r = ev.logicalRect;

    // 1-2: the card's own shape and its proof reference.
    for (double v : {r.minX(), r.minY(), r.width, r.height, r.maxX(), r.maxY()})
        if (!std::isfinite(v)) throw cardError();
    if (r.minX() < 0 || r.minY() < 0 || !(r.width > 0) || !(r.height > 0) || r.maxY() > kLogicalBound)
        throw cardError();
    if (!ev.isCompleteCard || ev.textSources.size() < 2 || ev.textSources.size() > 3) throw cardError();
    const auto& reference = ev.categoryProofReference;
    if (reference.batchID != ev.batchID) throw cardError();
    if (std::set<Uuid>(reference.applicableDividerEvidenceIDs.begin(), reference.applicableDividerEvidenceIDs.end())
            .size() != reference.applicableDividerEvidenceIDs.size())
        throw cardError();

    // 3: coverage shape.
    const auto& cov = ev.coverage;
    if (cov.frameIDs.size() != cov.captureTimes.size()) throw coverageError();
    if (!std::isfinite(cov.interval.startY) || !std::isfinite(cov.interval.endY) || cov.interval.startY < 0 ||
        cov.interval.startY > cov.interval.endY || cov.interval.startY > r.minY() || cov.interval.endY < r.maxY())
        throw coverageError();
    if (!std::isfinite(cov.maximumRegistrationErrorPixels) || cov.maximumRegistrationErrorPixels < 0 ||
        cov.maximumRegistrationErrorPixels > 2.0 || cov.containsLoadingCandidate)
        throw coverageError();

    // 4: batch.
    auto [epoch, batchRun] = categoryBatchMetadata(ev.batchID);
    if (reference.navigationEpoch != epoch) throw E::evidenceMismatch("TurboCardEvidence", "navigationEpoch");

    // 5-6: coverage frames.
    std::unordered_map<Uuid, double> coverageTimes;
    std::unordered_map<Uuid, TurboFrameRecord> coverageFrames;
    for (size_t i = 0; i < cov.frameIDs.size(); ++i) {
        const Uuid& frameID = cov.frameIDs[i];
        double time = cov.captureTimes[i];
        if (coverageTimes.count(frameID) || !std::isfinite(time)) throw coverageError();
        auto frame = loadFrameRecord(frameID);
        if (frame.batchID != ev.batchID)
            throw E::relationshipMismatch("TurboCardEvidence", "batchID", ev.batchID, frame.batchID);
        if (frame.capturedAt != time) throw E::evidenceMismatch("TurboCardEvidence", "frameCapturedAt");
        if (frame.isLoadingCandidate) throw coverageError();
        TurboFramePathResolver::fileURL(dataRootURL_, frame.runID, frame.relativePath);
        coverageTimes.emplace(frameID, time);
        coverageFrames.emplace(frameID, std::move(frame));
    }
    if (coverageTimes.size() != cov.frameIDs.size() || !cov.isComplete()) throw coverageError();

    // 7: text sources.
    std::set<Uuid> textFrames;
    for (const auto& source : ev.textSources) {
        auto time = coverageTimes.find(source.frameID);
        if (source.batchID != ev.batchID || textFrames.count(source.frameID) || !std::isfinite(source.capturedAt) ||
            !std::isfinite(source.sharpnessRatio) || source.sharpnessRatio < 0 || time == coverageTimes.end() ||
            time->second != source.capturedAt || !contains(source.cardCropRect, source.textCropRect))
            throw textError();
        textFrames.insert(source.frameID);
        auto frameIt = coverageFrames.find(source.frameID);
        if (frameIt == coverageFrames.end()) throw textError();
        const auto& frame = frameIt->second;
        if (frame.capturedAt != source.capturedAt) throw E::evidenceMismatch("TurboCardEvidence", "frameCapturedAt");
        if (frame.sharpnessRatio != source.sharpnessRatio)
            throw E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio");
        const auto& crop = source.cardCropRect;
        int64_t right = 0, bottom = 0;
        if (frame.width < 1 || frame.height < 1 || __builtin_add_overflow(crop.x, crop.width, &right) ||
            __builtin_add_overflow(crop.y, crop.height, &bottom) || right > frame.width || bottom > frame.height ||
            !contains(frame.sourceListRect, crop))
            throw textError();
        bindPlacement("text", source.frameID, crop, frame, ev);
    }

    // 8: two captures far enough apart to be independent.
    bool independent = false;
    for (size_t i = 0; i < ev.textSources.size() && !independent; ++i)
        for (size_t j = i + 1; j < ev.textSources.size() && !independent; ++j)
            independent = TurboEvidenceTiming::hasMinimumSeparation(ev.textSources[i].capturedAt,
                                                                    ev.textSources[j].capturedAt);
    if (!independent) throw E::invalidEvidence("TurboCardEvidence.independentTextSources");

    // 9: the picture.
    if (!ev.image || ev.image->isPlaceholder || ev.image->batchID != ev.batchID ||
        !std::isfinite(ev.image->sharpnessRatio) || ev.image->sharpnessRatio < 0)
        throw imageError();
    const auto& image = *ev.image;
    auto imageFrame = coverageFrames.find(image.frameID);
    if (!coverageTimes.count(image.frameID) || imageFrame == coverageFrames.end()) throw imageError();
    const auto& frame = imageFrame->second;
    if (frame.sharpnessRatio != image.sharpnessRatio) throw E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio");
    if (!contains({0, 0, frame.width, frame.height}, image.cardCropRect) ||
        !contains(frame.sourceListRect, image.cardCropRect) || !contains(image.cardCropRect, image.cropRect))
        throw imageError();
    try {
        TurboCardEvidenceGeometryValidator::validateStandardImage(image, frame);
    } catch (...) {
        throw E::invalidEvidence("TurboCardEvidence.placementBinding",
                                 "check=standardPicture source=picture frame=" + image.frameID.uppercaseString() +
                                     " crop=" + figures(image.cardCropRect) + " picture=" + figures(image.cropRect) +
                                     " standard=" + standardPicture(frame.sourceListRect, image.cardCropRect) +
                                     " list=" + figures(frame.sourceListRect));
    }
    bindPlacement("picture", image.frameID, image.cardCropRect, frame, ev);

    // 10: the category proof reference is exactly what the batch's evidence implies.
    auto entry = loadCategoryEvidence(reference.entryEvidenceID);
    if (!entry) throw E::missingRecord("TurboCategoryEvidence", reference.entryEvidenceID);
    validateCategoryEvidence(*entry);
    if (entry->kind != TurboCategoryEvidenceKind::entry || entry->batchID != ev.batchID ||
        entry->navigationEpoch != reference.navigationEpoch)
        throw proofError();
    for (const auto& dividerID : reference.applicableDividerEvidenceIDs) {
        auto divider = loadCategoryEvidence(dividerID);
        if (!divider) throw E::missingRecord("TurboCategoryEvidence", dividerID);
        validateCategoryEvidence(*divider);
        if (divider->kind != TurboCategoryEvidenceKind::divider || divider->batchID != ev.batchID ||
            divider->navigationEpoch != entry->navigationEpoch)
            throw proofError();
    }
    TurboCategoryProof proof;
    if (proofs) {
        auto cached = proofs->byBatch.find(ev.batchID);
        if (cached == proofs->byBatch.end())
            cached = proofs->byBatch.emplace(ev.batchID, loadCategoryProofLocked(ev.batchID)).first;
        proof = cached->second;
    } else {
        proof = loadCategoryProofLocked(ev.batchID);
    }
    std::vector<const TurboCategoryEvidence*> entries, dividers;
    for (const auto& item : proof.evidence) {
        if (item.kind == TurboCategoryEvidenceKind::entry) entries.push_back(&item);
        if (item.kind == TurboCategoryEvidenceKind::divider) dividers.push_back(&item);
    }
    if (entries.size() != 1 || entries.front()->id != reference.entryEvidenceID) throw proofError();
    std::stable_sort(dividers.begin(), dividers.end(), [](const auto* a, const auto* b) {
        double ya = a->logicalY.value_or(0), yb = b->logicalY.value_or(0);
        if (ya != yb) return ya < yb;
        return text(a->id) < text(b->id);
    });
    for (size_t i = 1; i < dividers.size(); ++i)
        if (dividers[i]->logicalY.value_or(0) == dividers[i - 1]->logicalY.value_or(0)) throw proofError();
    double middle = r.minY() + r.height / 2;
    std::vector<Uuid> expected;
    for (const auto* divider : dividers)
        if (divider->logicalY.value_or(0) <= middle) expected = {divider->id};
    if (reference.applicableDividerEvidenceIDs != expected)
        throw E::evidenceMismatch("TurboCardEvidence", "categoryProofScope");
}

void TurboFrameRepository::validatePersistedCardEvidenceIntegrity() {
    try {
        std::vector<std::string> ids;
        {
            auto s = db().prepare("SELECT id FROM turbo_cards ORDER BY id");
            while (s->step()) ids.push_back(s->columnText(0));
        }
        Proofs proofs;
        for (const auto& idText : ids) {
            Uuid id = parseUuid(idText, "turbo_cards.id");
            if (!loadCardEvidence(id, &proofs)) throw E::missingRecord("TurboCardEvidence", id);
        }
    } catch (...) {
        throw E::migrationIntegrityViolation("cardEvidenceSource");
    }
}

}  // namespace zintaro
