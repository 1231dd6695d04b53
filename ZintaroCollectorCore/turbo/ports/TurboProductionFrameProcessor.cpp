#include "turbo/ports/TurboProductionFrameProcessor.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <cmath>
#include <limits>

#include "support/Task.hpp"
#include "turbo/ports/TurboPortBinding.hpp"

#include "turbo/model/TurboFrameStore.hpp"

namespace zintaro {

TurboProductionFrameProcessor::TurboProductionFrameProcessor(
    std::shared_ptr<TurboFramePersisting> persistence, std::shared_ptr<TurboFrameLoading> frameStore,
    std::shared_ptr<FrameQualityAnalyzing> qualityAnalyzer, TurboCoordinateMapper coordinateMapper,
    CalibrationProfile calibration, std::shared_ptr<FrameRegistering> registrationService,
    std::shared_ptr<TurboProductionMosaicState> mosaicState, std::shared_ptr<TurboCardDetecting> cardDetector,
    std::shared_ptr<TurboVisualHashing> visualHasher, std::shared_ptr<TurboMetricsRecording> metrics)
    : persistence_(std::move(persistence)),
      frameStore_(std::move(frameStore)),
      registrationService_(std::move(registrationService)),
      cardDetector_(std::move(cardDetector)),
      qualityAnalyzer_(std::move(qualityAnalyzer)),
      coordinateMapper_(coordinateMapper),
      calibration_(calibration),
      mosaicState_(std::move(mosaicState)),
      visualHasher_(std::move(visualHasher)),
      metrics_(std::move(metrics)) {}

std::optional<TurboFrameSelection> TurboProductionFrameProcessor::selectFrame(
    const TurboCapturedFrame& frame, const TurboCollectionBatchContext& context) {
    const BgraImage& buffer = frame.pixelBuffer;
    const int64_t width = buffer.width(), height = buffer.height();
    const auto bytesPerRow = static_cast<int64_t>(buffer.bytesPerRow());
    const auto changed = [] { return TurboCoordinateError(TurboCoordinateError::Case::geometryChangedWithinBatch); };
    if (frame.windowFrame != context.run.window.frame) throw changed();
    const TurboPixelRect listRect = coordinateMapper_.sourceListRect(width, height, frame.contentRect, frame.scaleFactor,
                                                                     calibration_.listRegion);
    const GeometrySignature signature{width, height, frame.contentRect, frame.scaleFactor, listRect, frame.windowFrame};
    {
        std::lock_guard lock(mutex_);
        const auto [known, inserted] = geometryByBatch_.emplace(context.batch.id, signature);
        if (!inserted && known->second != signature) throw changed();
    }
    // Against a unit reference the assessment's ratio is the frame's own edge energy.
    const FrameQualityAssessment measured = qualityAnalyzer_->assess(frame, FrameQualityBaseline{1.0, 1, 1}, listRect);
    if (measured.isMirrorInterrupted || measured.isLoadingCandidate) {
        if (metrics_) {
            metrics_->recordQuality(false, false, measured.isLoadingCandidate);
            if (measured.isMirrorInterrupted) metrics_->recordMirrorLoss();
        }
        return std::nullopt;
    }
    const double energy = measured.sharpnessRatio;
    if (!std::isfinite(energy) || energy < 0) {
        if (metrics_) metrics_->recordQuality(false, false, false);
        return std::nullopt;
    }
    const uint64_t visualHash = visualHasher_->hash(frame, listRect);
    double reference = energy;
    {
        std::lock_guard lock(mutex_);
        auto& recent = recentEdgeEnergyByBatch_[context.batch.id];
        while (!recent.empty() && !(recent.front().capturedAt >= frame.capturedAt - sharpnessReferenceWindowSeconds))
            recent.pop_front();
        const bool still = !recent.empty() && recent.back().capturedAt < frame.capturedAt &&
                           turboSameScreen(recent.back().visualHash, visualHash);
        for (const auto& earlier : recent)
            if (earlier.capturedAt <= frame.capturedAt && (!still || turboSameScreen(earlier.visualHash, visualHash)))
                reference = std::max(reference, earlier.edgeEnergy);
        recent.push_back({frame.capturedAt, energy, visualHash});
    }
    FrameQualityAssessment quality = FrameQualityAnalyzer::assessment({{energy, 1, 1}}, {reference, 1, 1});
    const bool sharp = quality.sharpnessRatio >= FrameQualityAssessment::minimumSharpnessRatio;
    if (metrics_) metrics_->recordQuality(sharp, quality.sharpnessRatio < FrameQualityAssessment::minimumSharpnessRatio, false);
    if (!sharp) return std::nullopt;

    TurboFrameRecord record;
    record.id = frame.id;
    record.runID = context.run.runID;
    record.batchID = context.batch.id;
    record.sequence = frame.sequence;
    record.capturedAt = frame.capturedAt;
    record.width = width;
    record.height = height;
    record.bytesPerRow = bytesPerRow;
    record.contentRect = frame.contentRect;
    record.scaleFactor = frame.scaleFactor;
    record.sourceListRect = listRect;
    record.visualHash = visualHash;
    record.sharpnessRatio = quality.sharpnessRatio;
    record.isLoadingCandidate = false;
    record.relativePath = TurboFrameStore::canonicalRelativePath(frame.id);
    record.state = TurboFrameState::pending;
    {
        std::lock_guard lock(mutex_);
        firstSelectedSequenceByBatch_.emplace(context.batch.id, frame.sequence);
    }
    return TurboFrameSelection{context, frame, record};
}

void TurboProductionFrameProcessor::prepareBatch(const TurboCollectionBatchContext& context) {
    const auto frames = persistence_->loadFrames(context.run.runID, context.batch.id);
    const auto recovery = persistence_->recoveryState(context.run.runID);
    std::unordered_map<Uuid, TurboFrameRecord> byID;
    std::unordered_map<Uuid, int64_t> sequences;
    for (const auto& f : frames) {
        byID.emplace(f.id, f);
        sequences.emplace(f.id, f.sequence);
    }
    // Stored order is capture order (sequence, then identifier).
    std::vector<TurboFramePlacement> kept;
    for (const auto& p : recovery.placements)
        if (byID.count(p.frameID)) kept.push_back(p);
    const TurboFramePlacement* last = nullptr;
    for (const auto& p : kept)
        if (!last || p.originY >= last->originY) last = &p;  // among equal origins the later one
    std::optional<TurboFrameRecord> lastFrame;
    if (last) lastFrame = byID.at(last->frameID);
    {
        std::lock_guard lock(mutex_);
        geometryByBatch_.clear();
        recentEdgeEnergyByBatch_.clear();
        cachedFrameByBatch_.clear();
        geometryPrototypeByBatch_.clear();
        discardedBackwardJitterCountByBatch_.clear();
        firstSelectedSequenceByBatch_.clear();
        firstUnplacedSequenceByBatch_.clear();
    }
    mosaicState_->restore(context.batch.id, kept, lastFrame, sequences, byID);
}

namespace {


// The shortest text that reads back to the same value; whole numbers keep ".0".
std::string shortest(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

bool TurboProductionFrameProcessor::isDiscardableBackwardJitter(const FrameRegistrationResult& r) {
    if (r.exactStationaryMatch) return false;
    for (double v : {r.verticalOffset, r.fastOffset, r.preciseOffset, r.reprojectionErrorPixels})
        if (!std::isfinite(v)) return false;
    return r.preciseOffset >= -3 && r.preciseOffset < 0 && r.verticalOffset >= -3 && r.verticalOffset < 0 &&
           std::fabs(r.fastOffset) <= 1 && std::fabs(r.fastOffset - r.preciseOffset) <= 3 &&
           r.reprojectionErrorPixels >= 0 && r.reprojectionErrorPixels <= 0.5;
}

std::string TurboProductionFrameProcessor::discardReason(const FrameRegistrationResult& r) {
    return "discardedBackwardJitter(fast:" + shortest(r.fastOffset) + ",precise:" + shortest(r.preciseOffset) +
           ",error:" + shortest(r.reprojectionErrorPixels) + ")";
}

std::string TurboProductionFrameProcessor::aboveResumedEndReason(const std::optional<FrameRegistrationResult>& r) {
    if (!r) return "aboveResumedEnd(unregistered)";
    return "aboveResumedEnd(precise:" + shortest(r->preciseOffset) + ",error:" + shortest(r->reprojectionErrorPixels) +
           ")";
}

std::string TurboProductionFrameProcessor::farBelowResumedEndReason(const FrameRegistrationResult& r) {
    return "farBelowResumedEnd(precise:" + shortest(r.preciseOffset) + ",error:" + shortest(r.reprojectionErrorPixels) +
           ")";
}

std::string TurboProductionFrameProcessor::joinMismatchReason(const FrameRegistrationResult& r,
                                                             const FrameOverlapAgreement& agreement) {
    return "resumedJoinMismatch(precise:" + shortest(r.preciseOffset) + ",matching:" +
           std::to_string(agreement.matchingBands) + "/" + std::to_string(agreement.texturedBands) + ")";
}

std::string TurboProductionFrameProcessor::endWithinResumedScreensReason(const FrameRegistrationResult& r) {
    return "endWithinResumedScreens(precise:" + shortest(r.preciseOffset) +
           ",error:" + shortest(r.reprojectionErrorPixels) + ")";
}

bool TurboProductionFrameProcessor::endIsProven(const Uuid& batchID) {
    return persistence_->loadCategoryProof(batchID).holds(TurboCategoryEvidenceKind::end);
}

std::vector<TurboCardObservation> TurboProductionFrameProcessor::rebindGeometry(
    const std::vector<TurboCardObservation>& observations, const TurboFrameRecord& frame,
    const TurboFramePlacement& placement) {
    const TurboPixelRect& list = frame.sourceListRect;
    const bool agrees = placement.frameID == frame.id && placement.batchID == frame.batchID && frame.width > 0 &&
                        frame.height > 0 && std::isfinite(placement.originY) && placement.originY >= 0 &&
                        placement.height == static_cast<double>(list.height);
    if (!agrees) throw TurboCoordinateError(TurboCoordinateError::Case::invalidFrameGeometry);
    std::vector<TurboCardObservation> rebound;
    for (const auto& o : observations) {
        const TurboPixelRect& card = o.sourceCardRect;
        int64_t listRight = 0, listBottom = 0, cardRight = 0, cardBottom = 0;
        if (__builtin_add_overflow(list.x, list.width, &listRight) || __builtin_add_overflow(list.y, list.height, &listBottom) ||
            __builtin_add_overflow(card.x, card.width, &cardRight) || __builtin_add_overflow(card.y, card.height, &cardBottom))
            throw TurboCoordinateError(TurboCoordinateError::Case::pixelArithmeticOverflow);
        if (card.x < list.x || card.y < list.y || card.width < 1 || card.height < 1 || cardRight > listRight ||
            cardBottom > listBottom)
            throw TurboCoordinateError(TurboCoordinateError::Case::logicalRectOutsidePlacement);
        const double logicalY = placement.originY + static_cast<double>(card.y - list.y);
        if (!std::isfinite(logicalY)) throw TurboCoordinateError(TurboCoordinateError::Case::pixelArithmeticOverflow);
        TurboCardObservation moved = o;
        moved.frameID = frame.id;
        moved.batchID = frame.batchID;
        moved.logicalRect = {static_cast<double>(card.x - list.x), logicalY, static_cast<double>(card.width),
                             static_cast<double>(card.height)};
        rebound.push_back(moved);
    }
    return rebound;
}

TurboFrameAnalysis TurboProductionFrameProcessor::analyzeFrame(const TurboRecognitionLease& lease) {
    analysisPermit_.acquire();
    struct Release {
        TurboCancellableAnalysisPermit& permit;
        ~Release() { permit.release(); }
    } release{analysisPermit_};
    Task::checkCancellation();
    if (lease.anchoredRescanPlan) return analyzeAnchored(lease);
    return analyzeSerially(lease);
}

TurboFrameAnalysis TurboProductionFrameProcessor::analyzeSerially(const TurboRecognitionLease& lease) {
    const TurboFrameRecord& record = lease.record;
    const Uuid& batchID = lease.context.batch.id;
    if (record.runID != lease.context.run.runID || record.batchID != batchID) throwInvalidLifecycleBinding();
    const BgraImage image = frameStore_->load(record);
    std::unordered_map<Uuid, TurboFrameRecord> records;
    for (const auto& f : persistence_->loadFrames(lease.context.run.runID, batchID)) records.emplace(f.id, f);
    if (!records.count(record.id)) throwInvalidLifecycleBinding();
    // The batch's own chain, not the whole recovery state: that reloads every card and
    // coverage band of the batch, and on a long list each frame's analysis grew with it.
    const std::vector<TurboFramePlacement> chain =
        persistence_->loadBatchPlacements(lease.context.run.runID, batchID, false);

    const TurboFrameRecord* previous = nullptr;
    bool alreadyPlaced = false;
    std::optional<int64_t> lastPlaced;
    std::unordered_set<Uuid> placed;
    for (const auto& p : chain) {
        if (p.frameID == record.id) alreadyPlaced = true;
        const auto found = records.find(p.frameID);
        if (found == records.end()) continue;
        placed.insert(p.frameID);
        lastPlaced = std::max(lastPlaced.value_or(found->second.sequence), found->second.sequence);
        if (found->second.sequence >= record.sequence) continue;
        if (!previous || found->second.sequence > previous->sequence) previous = &found->second;
    }
    {
        std::lock_guard lock(mutex_);
        if (!firstUnplacedSequenceByBatch_.count(batchID)) {
            std::optional<int64_t> first;
            if (lastPlaced)
                for (const auto& [id, f] : records)
                    if ((f.state == TurboFrameState::pending || f.state == TurboFrameState::processing) &&
                        !placed.count(id) && f.sequence > *lastPlaced)
                        first = std::min(first.value_or(f.sequence), f.sequence);
            firstUnplacedSequenceByBatch_.emplace(batchID, first);
        }
    }

    std::optional<TurboProductionMosaicSnapshot> snapshot;
    std::optional<Uuid> stationaryReference;
    if (alreadyPlaced)
        snapshot = mosaicState_->snapshot(record.id, persistence_->recoveryState(lease.context.run.runID).coverage, records);
    if (!snapshot) {
        std::optional<FrameRegistrationResult> registration;
        if (!previous) {
            std::lock_guard lock(mutex_);
            discardedBackwardJitterCountByBatch_[batchID] = 0;
        } else {
            std::optional<BgraImage> previousImage;
            {
                std::lock_guard lock(mutex_);
                const auto cached = cachedFrameByBatch_.find(batchID);
                if (cached != cachedFrameByBatch_.end() && cached->second.record.id == previous->id)
                    previousImage = cached->second.image;
            }
            if (!previousImage) previousImage = frameStore_->load(*previous);
            bool resumed = false, reopenedHere = false;
            {
                std::lock_guard lock(mutex_);
                const auto selected = firstSelectedSequenceByBatch_.find(batchID);
                const std::optional<int64_t> ownStart =
                    selected == firstSelectedSequenceByBatch_.end() ? std::nullopt : std::optional(selected->second);
                reopenedHere = ownStart && previous->sequence < *ownStart && record.sequence >= *ownStart;
                // Frames earlier runs stored and left unanalysed carry no mark of the run that
                // took them: after runs stopped one after another, any of them may be the first
                // of a later run, its list reopened far from the chain. Each is measured as a
                // resumed run's first frame.
                const std::optional<int64_t> leftOver = firstUnplacedSequenceByBatch_[batchID];
                const bool earlierRuns =
                    leftOver && record.sequence >= *leftOver && (!ownStart || record.sequence < *ownStart);
                resumed = earlierRuns || reopenedHere;
            }
            if (resumed) {
                // A resumed batch reopens its list at the top, above the screen stored last:
                // its frames are let go until the list is back there, and the chain goes on
                // from that screen.
                std::optional<FrameRegistrationResult> measured;
                std::exception_ptr unmeasured;
                try {
                    measured = registrationService_->registerFrames(*previousImage, image, record.sourceListRect);
                } catch (const FrameRegistrationError&) {
                    unmeasured = std::current_exception();
                }
                // This run's list comes back from above the screen stored last, in steps far
                // shorter than a screen: a join past half a screen below it matched look-alike
                // cards over a thin overlap, and would place the list where it is not.
                const bool farBelow = reopenedHere && measured && measured->isAccepted() &&
                                      measured->verticalOffset > record.sourceListRect.height / 2.0;
                // The join crosses a break in the chain, where nothing else vouches for it: the
                // overlap must show the screen stored last, not cards that merely look alike.
                std::optional<FrameOverlapAgreement> agreement;
                if (measured && measured->isAccepted() && measured->verticalOffset >= 0 && !farBelow)
                    agreement = measureOverlapAgreement(*previousImage, image, record.sourceListRect,
                                                        measured->verticalOffset);
                const bool mismatch = agreement && !agreement->agrees();
                if (mismatch && !endIsProven(batchID)) {
                    persistence_->markFrameAmbiguous(record.id, lease.leaseID, joinMismatchReason(*measured, *agreement));
                    throw TurboFrameAnalysisControl(TurboFrameAnalysisControl::Case::discardedBackwardJitter);
                }
                // Past the proven end it fails as any frame off the chain (below).
                if (mismatch) throw FrameRegistrationError(FrameRegistrationError::Case::ambiguousReprojection);
                if (!measured || !measured->isAccepted() || measured->verticalOffset < 0 || farBelow) {
                    // Once the end is proven no later frame comes to join that screen: the
                    // end's frames fail as any other frame off the chain, or the stored
                    // screens' coverage would stand for the whole list, the stretch after
                    // them never seen.
                    if (!endIsProven(batchID)) {
                        persistence_->markFrameAmbiguous(
                            record.id, lease.leaseID, farBelow ? farBelowResumedEndReason(*measured) : aboveResumedEndReason(measured));
                        throw TurboFrameAnalysisControl(TurboFrameAnalysisControl::Case::discardedBackwardJitter);
                    }
                    // The end proven on a screen overlapping the one stored last, above it: the
                    // scan had gone past the end before the interruption, before its proof was
                    // stored, and the stored screens already show all down to the end.
                    if (measured && measured->isAccepted() && measured->verticalOffset < 0 &&
                        measured->verticalOffset > -static_cast<double>(record.sourceListRect.height)) {
                        persistence_->markFrameAmbiguous(record.id, lease.leaseID, endWithinResumedScreensReason(*measured));
                        throw TurboFrameAnalysisControl(TurboFrameAnalysisControl::Case::discardedBackwardJitter);
                    }
                    if (unmeasured) std::rethrow_exception(unmeasured);
                }
                registration = measured;
            } else {
                registration = registrationService_->registerFrames(*previousImage, image, record.sourceListRect);
            }
            if (registration->exactStationaryMatch) stationaryReference = previous->id;
            const bool atTop = std::all_of(chain.begin(), chain.end(),
                                           [](const auto& p) { return std::fabs(p.originY) <= 0.5; });
            bool discard = false;
            {
                std::lock_guard lock(mutex_);
                int& count = discardedBackwardJitterCountByBatch_[batchID];
                discard = count < 4 && atTop && isDiscardableBackwardJitter(*registration);
                count = discard ? count + 1 : 0;
            }
            if (discard) {
                persistence_->markFrameAmbiguous(record.id, lease.leaseID, discardReason(*registration));
                throw TurboFrameAnalysisControl(TurboFrameAnalysisControl::Case::discardedBackwardJitter);
            }
        }
        snapshot = mosaicState_->append(record, registration);
    }

    std::optional<GeometryPrototype> prototype;
    {
        std::lock_guard lock(mutex_);
        const auto found = geometryPrototypeByBatch_.find(batchID);
        if (found != geometryPrototypeByBatch_.end()) prototype = found->second;
    }
    const bool reuse = prototype && stationaryReference && *stationaryReference == prototype->record.id &&
                       prototype->record.runID == record.runID && prototype->record.batchID == record.batchID &&
                       prototype->record.sourceListRect == record.sourceListRect &&
                       prototype->placement.frameID == prototype->record.id && snapshot->placement.frameID == record.id &&
                       prototype->placement.batchID == snapshot->placement.batchID &&
                       prototype->placement.originY == snapshot->placement.originY &&
                       prototype->placement.height == snapshot->placement.height &&
                       prototype->image.width() == image.width() && prototype->image.height() == image.height();
    const std::vector<TurboCardObservation> observations =
        reuse ? rebindGeometry(prototype->observations, record, snapshot->placement)
              : cardDetector_->detect(image, record, snapshot->placement);
    {
        std::lock_guard lock(mutex_);
        geometryPrototypeByBatch_[batchID] = GeometryPrototype{record, snapshot->placement, image, observations};
        cachedFrameByBatch_[batchID] = CachedFrame{record, image};
    }

    TurboFrameAnalysis analysis;
    analysis.lease = lease;
    analysis.placement = snapshot->placement;
    analysis.coverage = snapshot->coverage;
    analysis.observations = observations;
    analysis.frameRecords = std::move(records);
    for (const auto& p : snapshot->placements) analysis.framePlacements.emplace(p.frameID, p);
    analysis.scanWatermarkY = TurboSafeWatermarkPolicy::clamp(snapshot->scanWatermarkY, observations);
    analysis.commitSegment = record.sequence;
    analysis.allDependenciesResolved = snapshot->gaps.empty() && snapshot->coverage.isComplete();
    if (analysis.allDependenciesResolved)
        analysis.resolvedThroughY = snapshot->scanWatermarkY;
    else if (!snapshot->gaps.empty())
        analysis.resolvedThroughY = snapshot->gaps.front().interval.startY;  // the gaps come in axis order
    return analysis;
}

}  // namespace zintaro
