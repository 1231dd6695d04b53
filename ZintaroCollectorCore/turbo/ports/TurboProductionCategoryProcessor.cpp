#include "turbo/ports/TurboProductionCategoryProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "recognition/OCRService.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/ports/TurboPortBinding.hpp"
#include "turbo/ports/TurboProductionCategoryGaps.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {

using namespace turbocategory;

namespace {

constexpr size_t kRecentReadings = 4;

// The label a category reading names as selected, empty when it names none.
std::string selectedLabel(const CategoryFrameAnalysis& reading) {
    return reading.selectedCategory ? text::trimmed(reading.selectedCategory->label) : std::string();
}

}  // namespace

TurboProductionCategoryProcessor::TurboProductionCategoryProcessor(
    std::shared_ptr<TurboFramePersisting> persistence, std::shared_ptr<TurboFrameLoading> frameStore,
    std::shared_ptr<CategoryFrameAnalyzing> primaryAnalyzer,
    std::shared_ptr<SecondaryCategoryFrameAnalyzing> secondaryAnalyzer,
    std::shared_ptr<ScreenRecognizing> screenRecognizer, NormalizedRect categoryRegion,
    std::shared_ptr<TurboCardDetecting> cardDetector, std::shared_ptr<TurboListEndBandReading> bandReader)
    : persistence_(std::move(persistence)),
      frameStore_(std::move(frameStore)),
      primaryAnalyzer_(std::move(primaryAnalyzer)),
      secondaryAnalyzer_(std::move(secondaryAnalyzer)),
      screenRecognizer_(std::move(screenRecognizer)),
      categoryRegion_(categoryRegion),
      cardDetector_(std::move(cardDetector)),
      bandReader_(std::move(bandReader)) {}

void TurboProductionCategoryProcessor::prepareBatch(const TurboCollectionBatchContext& context) {
    if (context.batch.runID != context.run.runID) throwInvalidLifecycleBinding();
    std::unordered_map<Uuid, std::shared_ptr<EndScreenReading>> begun;  // stopped outside the lock
    std::lock_guard lock(mutex_);
    begun.swap(endScreenReadingByBatch_);
    bottomCandidateByBatch_.clear();
    latestScreenByBatch_.clear();
    lastReadingByBatch_.clear();
    recentReadings_.clear();
    sectionByBatch_.clear();
    ownHeadingOnTopByBatch_.clear();
}

CapturedFrame TurboProductionCategoryProcessor::loadCapturedFrame(const TurboFrameRecord& record,
                                                                  const TurboCollectionBatchContext& context,
                                                                  const std::optional<BgraImage>& shown) {
    if (record.runID != context.run.runID || record.batchID != context.batch.id) throwInvalidLifecycleBinding();
    const bool fits = shown && shown->width() == record.width && shown->height() == record.height &&
                      static_cast<int64_t>(shown->bytesPerRow()) == record.bytesPerRow;
    BgraImage image = fits ? *shown : frameStore_->load(record);
    // The window is the run's, not anything stored with the frame; the constructor reads an
    // unusable scale as 1 and a content rectangle outside the image as the whole image.
    return CapturedFrame(record.id, std::move(image), record.capturedAt, context.run.window.frame, record.contentRect,
                         record.scaleFactor);
}

TurboPixelRect TurboProductionCategoryProcessor::pixelRect(const NormalizedRect& rect, int64_t width, int64_t height) {
    const auto invalid = [] { return TurboCoordinateError(TurboCoordinateError::Case::invalidCalibration); };
    if (width < 1 || height < 1) throw invalid();
    const double right = rect.x + rect.width, bottom = rect.y + rect.height;
    for (double v : {rect.x, rect.y, rect.width, rect.height, right, bottom})
        if (!std::isfinite(v)) throw invalid();
    if (!(rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 && right <= 1 && bottom <= 1))
        throw invalid();
    const auto minX = static_cast<int64_t>(std::floor(rect.x * double(width)));
    const auto minY = static_cast<int64_t>(std::floor(rect.y * double(height)));
    const auto maxX = static_cast<int64_t>(std::ceil(right * double(width)));
    const auto maxY = static_cast<int64_t>(std::ceil(bottom * double(height)));
    return {minX, minY, maxX - minX, maxY - minY};
}

std::string TurboProductionCategoryProcessor::headerIdentity(const std::string& label) {
    return CategoryPath::fromStorageLabel(label).identity();
}

bool TurboProductionCategoryProcessor::countQualifyingFrame(const Uuid& batchID, const TurboFrameRecord& record,
                                                            bool sectionEnd) {
    // Called with mutex_ held.
    auto found = bottomCandidateByBatch_.find(batchID);
    BottomCandidate next{record.visualHash, record.capturedAt, 1, sectionEnd};
    // The list's end stands still; the list goes on moving past a section's end, so frames
    // there agree on what they show, not on their picture.
    if (found != bottomCandidateByBatch_.end() && found->second.sectionEnd == sectionEnd &&
        (sectionEnd || turboSameScreen(found->second.lastHash, record.visualHash))) {
        // A frame too soon after the last one counted agrees with it but is no evidence of
        // its own: it leaves the count as it is. The capture often delivers the screen just
        // stored again a frame later, and restarting there kept a moving list's section end
        // from ever reaching three.
        if (!TurboEvidenceTiming::hasMinimumSeparation(found->second.lastCapturedAt, record.capturedAt)) return false;
        next.count = found->second.count + 1;
    }
    if (next.count > 2) {
        bottomCandidateByBatch_.erase(batchID);
        return true;
    }
    bottomCandidateByBatch_[batchID] = next;
    return false;
}

bool TurboProductionCategoryProcessor::holdsScroll(const TurboCollectionBatchContext& context) {
    std::lock_guard lock(mutex_);
    const auto found = bottomCandidateByBatch_.find(context.batch.id);
    return found != bottomCandidateByBatch_.end() && found->second.heldSteps++ < kHeldSteps;
}

bool TurboProductionCategoryProcessor::showsNextSection(const RecognizedScreen& screen, const CategoryPath& batch,
                                                         const std::vector<double>* cardCentres) {
    if (batch.secondary.empty() || !screen.confirmedCategory) return false;
    const std::string primary = primaryIdentity(batch.primary);
    if (primaryIdentity(CategoryPath::fromStorageLabel(text::trimmed(screen.confirmedCategory->label)).primary) != primary)
        return false;
    const std::string own = batch.identity();
    bool ownSeen = false;
    for (const auto& product : screen.products) {
        const CategoryPath path = CategoryPath::fromStorageLabel(product.category);
        if (path.identity() == own)
            ownSeen = true;
        else if (ownSeen && !path.secondary.empty() && primaryIdentity(path.primary) == primary)
            return true;
    }
    return !ownSeen && showsOwnSectionEmpty(screen, batch, cardCentres);
}

TurboScanStatus TurboProductionCategoryProcessor::scanStatus(const TurboCollectionBatchContext& context,
                                                            const TurboFrameRecord& record,
                                                            const std::optional<BgraImage>& shown) {
    if (record.runID != context.run.runID || record.batchID != context.batch.id) throwInvalidLifecycleBinding();
    bool listAtRest = false;
    {
        std::lock_guard lock(mutex_);
        const auto [latest, first] = latestScreenByBatch_.try_emplace(context.batch.id);
        latest->second.repeats =
            !first && turboSameScreen(latest->second.hash, record.visualHash) ? latest->second.repeats + 1 : 0;
        latest->second.hash = record.visualHash;
        listAtRest = latest->second.repeats >= 2;
        // The same screen as the latest counted frame: its reading is already known to qualify.
        const auto found = bottomCandidateByBatch_.find(context.batch.id);
        if (found != bottomCandidateByBatch_.end() && found->second.lastHash == record.visualHash &&
            !record.isLoadingCandidate)
            return countQualifyingFrame(context.batch.id, record, found->second.sectionEnd)
                       ? TurboScanStatus::bottomConfirmed
                       : TurboScanStatus::scanning;
        // The same screen as the latest reading, which a frame too soon after the last one
        // counted left out of the candidate.
        const auto read = lastReadingByBatch_.find(context.batch.id);
        if (read != lastReadingByBatch_.end() && read->second.hash == record.visualHash &&
            read->second.category == context.batch.category.storageLabel()) {
            if (!read->second.qualifies) return TurboScanStatus::scanning;
            if (!record.isLoadingCandidate)
                return countQualifyingFrame(context.batch.id, record, read->second.sectionEnd)
                           ? TurboScanStatus::bottomConfirmed
                           : TurboScanStatus::scanning;
        }
    }
    const CapturedFrame frame = loadCapturedFrame(record, context, shown);
    std::optional<std::vector<double>> cardCentres;  // the detected cards', as shares of the frame's height
    if (cardDetector_ && !record.isLoadingCandidate) {
        // Reading a whole screen takes far longer than finding its cards: most frames of a
        // moving list show neither the list's end nor a heading, and are judged by their cards.
        std::vector<TurboCardObservation> cards;
        try {
            const TurboFramePlacement top{record.id, record.batchID, 0, static_cast<double>(record.sourceListRect.height),
                                          std::nullopt, std::nullopt};
            cards = cardDetector_->detect(frame.image, record, top);
            cardCentres = cardCentresInFrame(cards, record, 0);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            cards.clear();  // read it instead
        }
        if (bandReader_ && !context.batch.category.secondary.empty()) noteOwnHeadingOnTop(context, record, frame, cards);
        const double listHeight = static_cast<double>(record.sourceListRect.height);
        const auto judgedWithoutReading = [&] {
            std::lock_guard lock(mutex_);
            lastReadingByBatch_[context.batch.id] =
                ScreenJudgement{context.batch.category.storageLabel(), record.visualHash, false, false};
            bottomCandidateByBatch_.erase(context.batch.id);
            return TurboScanStatus::scanning;
        };
        if (!mayShowEndOrHeading(cards, listHeight)) return judgedWithoutReading();
        // Without a heading between its cards that could start the batch's next section (a
        // batch of a whole primary owns every section), a frame counts only by the marker under
        // its last card, and the list's end stands still.
        const bool nextSectionMayShow = !context.batch.category.secondary.empty() &&
                                        (hasHeadingGap(cards) || hasStackedHeadingsAtTop(cards, 0));
        if (wholeCardHeight(cards) && !nextSectionMayShow) {
            const auto bandTop = endBandTop(cards, listHeight);
            if (!bandTop) return judgedWithoutReading();
            if (!listAtRest) {
                // Not judged: the same screen seen again with the list at rest is read then.
                std::lock_guard lock(mutex_);
                bottomCandidateByBatch_.erase(context.batch.id);
                return TurboScanStatus::scanning;
            }
            if (bandReader_) {
                const NormalizedRect band = listBand(record, *bandTop, static_cast<double>(record.sourceListRect.height));
                bool marker = true, bandRead = false;
                try {
                    marker = bandReader_->showsListEnd(frame, band);
                    bandRead = true;
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                    // The whole screen is read instead.
                }
                if (!marker) return judgedWithoutReading();
                if (bandRead && !context.batch.category.secondary.empty())
                    if (const auto judged = judgeListEndByCategory(context, record, frame)) return *judged;
            }
        }
        if (nextSectionMayShow && bandReader_ && hasHeadingGap(cards) && !hasStackedHeadingsAtTop(cards, 0))
            if (const auto judged = judgeSectionEndByHeading(context, record, frame, cards)) return *judged;
    }
    const std::string batchLabel = context.batch.category.storageLabel();
    const RecognizedScreen screen = screenRecognizer_->recognize(frame, batchLabel);

    std::unique_lock lock(mutex_);
    recentReadings_.emplace_back(record.id, screen);
    while (recentReadings_.size() > kRecentReadings) recentReadings_.pop_front();
    const bool listEnd = screen.hasBottomMarker && !record.isLoadingCandidate && screen.confirmedCategory &&
                         headerIdentity(screen.confirmedCategory->label) == context.batch.category.identity();
    // A primary's secondaries are sections of one list: only the last ends with the marker.
    const std::vector<double>* centres = cardCentres ? &*cardCentres : nullptr;
    const bool sectionEnd =
        !listEnd && !record.isLoadingCandidate && showsNextSection(screen, context.batch.category, centres);
    // An empty section ends where it begins: none of the cards under the next heading is the batch's.
    if (sectionEnd && showsOwnSectionEmpty(screen, context.batch.category, centres))
        sectionByBatch_[context.batch.id].empty = true;
    if (!record.isLoadingCandidate)
        lastReadingByBatch_[context.batch.id] = ScreenJudgement{batchLabel, record.visualHash, listEnd || sectionEnd, sectionEnd};
    if (!listEnd && !sectionEnd) {
        bottomCandidateByBatch_.erase(context.batch.id);
        return TurboScanStatus::scanning;
    }
    if (countQualifyingFrame(context.batch.id, record, sectionEnd)) return TurboScanStatus::bottomConfirmed;
    lock.unlock();
    beginEndScreenReading(context, frame);
    return TurboScanStatus::scanning;
}

std::optional<std::string> TurboProductionCategoryProcessor::headingInBand(const TurboFrameRecord& record,
                                                                         const CapturedFrame& frame, double top,
                                                                         double bottom) {
    try {
        return bandReader_->sectionHeading(frame, listBand(record, top, bottom));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;  // the whole screen tells instead
    }
}

std::optional<double> TurboProductionCategoryProcessor::ownHeadingOverTopCard(
    const TurboFrameRecord& record, const CapturedFrame& frame, const std::vector<TurboCardObservation>& cards,
    double listTop, const std::string& secondary) {
    const auto wholeCard = wholeCardHeight(cards);
    if (!wholeCard) return std::nullopt;
    const auto top = std::min_element(cards.begin(), cards.end(), [](const auto& a, const auto& b) {
        return a.logicalRect.y < b.logicalRect.y;
    });
    const double room = top->logicalRect.y - listTop;
    if (!top->isComplete || room < kHeadingShare * *wholeCard) return std::nullopt;
    const auto heading = headingInBand(record, frame, 0, room);
    if (!heading || CategoryLabelNormalizer::identity(*heading) != CategoryLabelNormalizer::identity(secondary))
        return std::nullopt;
    return listTop + room / 2;
}

void TurboProductionCategoryProcessor::noteOwnHeadingOnTop(const TurboCollectionBatchContext& context,
                                                           const TurboFrameRecord& record, const CapturedFrame& frame,
                                                           const std::vector<TurboCardObservation>& cards) {
    {
        std::lock_guard lock(mutex_);
        if (ownHeadingOnTopByBatch_.count(context.batch.id)) return;
    }
    // Selecting a section's chip brings its heading to the list's top, over its first card;
    // a section too near the list's end stays under the one above it, and is not judged so.
    const bool onTop = !hasStackedHeadingsAtTop(cards, 0) &&
                       ownHeadingOverTopCard(record, frame, cards, 0, context.batch.category.secondary);
    std::lock_guard lock(mutex_);
    ownHeadingOnTopByBatch_.try_emplace(context.batch.id, onTop);
}

std::optional<TurboScanStatus> TurboProductionCategoryProcessor::judgeSectionEndByHeading(
    const TurboCollectionBatchContext& context, const TurboFrameRecord& record, const CapturedFrame& frame,
    const std::vector<TurboCardObservation>& cards) {
    {
        std::lock_guard lock(mutex_);
        const auto found = ownHeadingOnTopByBatch_.find(context.batch.id);
        if (found == ownHeadingOnTopByBatch_.end() || !found->second) return std::nullopt;
    }
    const std::vector<CardGap> gaps = headingGaps(cards);
    if (gaps.empty()) return std::nullopt;
    // The first heading under the batch's own one starts the next section; the batch's own
    // name there means the screen is not what it seems.
    const CardGap& first = gaps.front();
    const auto heading = headingInBand(record, frame, first.top, first.top + first.height);
    if (!heading ||
        CategoryLabelNormalizer::identity(*heading) == CategoryLabelNormalizer::identity(context.batch.category.secondary))
        return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        lastReadingByBatch_[context.batch.id] =
            ScreenJudgement{context.batch.category.storageLabel(), record.visualHash, true, true};
        if (countQualifyingFrame(context.batch.id, record, true)) return TurboScanStatus::bottomConfirmed;
    }
    beginEndScreenReading(context, frame);
    return TurboScanStatus::scanning;
}

std::optional<TurboScanStatus> TurboProductionCategoryProcessor::judgeListEndByCategory(
    const TurboCollectionBatchContext& context, const TurboFrameRecord& record, const CapturedFrame& frame) {
    // The end proof reads this screen's categories anyway: begun now, the reading tells
    // whether the list that ends here is the batch's, in a fraction of the whole screen's.
    beginEndScreenReading(context, frame);
    const auto readings = endScreenReading(context.batch.id, frame);
    if (!readings) return std::nullopt;  // begun on another screen, or failed
    if (selectedLabel(readings->first) != context.batch.category.primary ||
        selectedLabel(readings->second) != context.batch.category.secondary)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    lastReadingByBatch_[context.batch.id] =
        ScreenJudgement{context.batch.category.storageLabel(), record.visualHash, true, false};
    return countQualifyingFrame(context.batch.id, record, false) ? TurboScanStatus::bottomConfirmed
                                                                 : TurboScanStatus::scanning;
}

void TurboProductionCategoryProcessor::beginEndScreenReading(const TurboCollectionBatchContext& context,
                                                             const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    if (endScreenReadingByBatch_.count(context.batch.id)) return;  // the first frame counted stays
    auto reading = std::make_shared<EndScreenReading>();
    reading->frame = frame;
    EndScreenReading* into = reading.get();
    reading->task = Task(
        [into, primary = primaryAnalyzer_, secondary = secondaryAnalyzer_, chip = context.batch.category.secondary] {
            auto [rail, chips] = categoryReadings(*primary, *secondary, into->frame, chip);
            into->primary = std::move(rail);
            into->secondary = std::move(chips);
        },
        Task::currentStopToken());
    endScreenReadingByBatch_.emplace(context.batch.id, std::move(reading));
}

std::pair<CategoryFrameAnalysis, CategoryFrameAnalysis> TurboProductionCategoryProcessor::categoryReadings(
    CategoryFrameAnalyzing& primaryAnalyzer, SecondaryCategoryFrameAnalyzing& secondaryAnalyzer, const CapturedFrame& frame,
    const std::string& batchChip) {
    std::optional<CategoryFrameAnalysis> secondary;
    Task secondaryReading(
        [&] {
            if (!batchChip.empty()) {
                auto row = secondaryAnalyzer.analyzeSecondaryChipRow(frame);
                if (row && selectedLabel(*row) == batchChip) {
                    secondary = std::move(row);
                    return;
                }
            }
            secondary = secondaryAnalyzer.analyzeSecondaryCategories(frame);
        },
        Task::currentStopToken());
    // A failed primary reading leaves the task's destructor to cancel and await it.
    CategoryFrameAnalysis primary = primaryAnalyzer.analyzeCategories(frame);
    secondaryReading.join();
    if (auto error = secondaryReading.error()) std::rethrow_exception(error);
    return {std::move(primary), std::move(*secondary)};
}

std::optional<std::pair<CategoryFrameAnalysis, CategoryFrameAnalysis>> TurboProductionCategoryProcessor::endScreenReading(
    const Uuid& batchID, const CapturedFrame& frame) {
    std::shared_ptr<EndScreenReading> reading;
    {
        std::lock_guard lock(mutex_);
        const auto found = endScreenReadingByBatch_.find(batchID);
        if (found == endScreenReadingByBatch_.end()) return std::nullopt;
        reading = found->second;
    }
    if (!(reading->frame.windowFrame == frame.windowFrame) || !(reading->frame.contentRect == frame.contentRect) ||
        !reading->frame.image.samePixels(frame.image))
        return std::nullopt;
    reading->task.join();
    // A reading that failed or was stopped is made again by the proof.
    if (reading->task.error() || !reading->primary || !reading->secondary) return std::nullopt;
    return std::pair{*reading->primary, *reading->secondary};
}

TurboStationaryProofResult TurboProductionCategoryProcessor::analyzeStationaryProof(
    const TurboStationaryProofRequest& request) {
    using Kind = TurboStationaryProofPhase::Kind;
    if (request.frames.size() != 3)
        throw TurboCollectionError(TurboCollectionError::Case::insufficientStationaryEvidence);
    if (request.phase.kind == Kind::rescan) {
        TurboCoverageEvidence coverage;
        coverage.interval = request.phase.anchoredInterval;
        for (const auto& frame : request.frames) {
            coverage.frameIDs.push_back(frame.record.id);
            coverage.captureTimes.push_back(frame.record.capturedAt);
            coverage.containsLoadingCandidate = coverage.containsLoadingCandidate || frame.record.isLoadingCandidate;
        }
        coverage.maximumRegistrationErrorPixels = 0.0;
        return {request, std::nullopt, coverage};
    }
    if (request.phase.kind == Kind::plannedRescan)
        throw TurboRescanExecutionError(TurboRescanExecutionError::Case::invalidCoverage);

    const bool isEntry = request.phase.kind == Kind::entry;
    const auto wantedKind = isEntry ? TurboCategoryEvidenceKind::entry : TurboCategoryEvidenceKind::end;
    const TurboCollectionBatchContext& context = request.context;
    const TurboCategoryProof stored = persistence_->loadCategoryProof(context.batch.id);
    for (const auto& evidence : stored.evidence)
        if (evidence.kind == wantedKind) return {request, evidence, std::nullopt};

    // The coordinator hands over the pixels it has just stored: reading them spares a load and
    // cannot meet a file already removed after its analysis.
    std::vector<CapturedFrame> frames;
    for (const auto& frame : request.frames)
        frames.push_back(loadCapturedFrame(
            frame.record, context,
            frame.capturedFrame ? std::optional<BgraImage>(frame.capturedFrame->pixelBuffer) : std::nullopt));

    std::vector<const TurboFrameRecord*> matching;
    std::vector<std::pair<std::string, std::string>> labels;  // primary and secondary, per frame
    for (size_t i = 0; i < frames.size(); ++i) {
        // A stationary list often gives the same pixels again: they read as before.
        const auto earlier = frames.begin() + static_cast<std::ptrdiff_t>(i);
        const auto same = std::find_if(frames.begin(), earlier,
                                       [&](const CapturedFrame& f) { return f.image.samePixels(frames[i].image); });
        if (same != earlier) {
            labels.push_back(labels[static_cast<size_t>(same - frames.begin())]);
        } else {
            auto begun = isEntry ? std::nullopt : endScreenReading(context.batch.id, frames[i]);
            // The row's highlight alone can name the batch's chip, right after its click as at
            // its end: the app highlights the section at the list's top.
            const auto [primary, secondary] =
                begun ? std::move(*begun)
                      : categoryReadings(*primaryAnalyzer_, *secondaryAnalyzer_, frames[i],
                                         context.batch.category.secondary);
            std::string secondaryLabel = selectedLabel(secondary);
            // Right after its chip was clicked, a section too short to bring its heading to the
            // list's top is named by the chip the row highlights, not by the heading above it.
            if (isEntry && secondary.highlightedChip &&
                text::trimmed(secondary.highlightedChip->label) == context.batch.category.secondary)
                secondaryLabel = context.batch.category.secondary;
            if (CategoryPath::isAllLikeSecondaryLabel(secondaryLabel)) secondaryLabel.clear();
            labels.emplace_back(selectedLabel(primary), secondaryLabel);
        }
        if (labels.back().first == context.batch.category.primary && labels.back().second == context.batch.category.secondary)
            matching.push_back(&request.frames[i].record);
    }
    if (!isEntry && matching.size() < 2 && !context.batch.category.secondary.empty()) {
        // A section too short to bring its heading to the list's top is shown at the list's
        // end under the section above, whose chip the app highlights once the list has been
        // scrolled: the end is the batch's when the screen shows the list's end and the
        // batch's own cards. A section of a card or two is scrolled past before its end is
        // confirmed, and the next section's chip is highlighted (or the chip row cuts the
        // batch's chip): the screen that confirmed it, its own cards followed by the next
        // section's, is the batch's end as well.
        matching.clear();
        const std::string batchLabel = context.batch.category.storageLabel();
        std::vector<std::optional<bool>> showsOwnEnd(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            if (labels[i].first != context.batch.category.primary) continue;
            if (labels[i].second == context.batch.category.secondary) {
                matching.push_back(&request.frames[i].record);
                continue;
            }
            for (size_t j = 0; j < i && !showsOwnEnd[i]; ++j)
                if (showsOwnEnd[j] && frames[j].image.samePixels(frames[i].image)) showsOwnEnd[i] = showsOwnEnd[j];
            if (!showsOwnEnd[i]) {
                const RecognizedScreen screen = screenRecognizer_->recognize(frames[i], batchLabel);
                showsOwnEnd[i] = (screen.hasBottomMarker && sectionsAboveOwnCards(screen, context.batch.category).has_value()) ||
                                 showsNextSection(screen, context.batch.category);
            }
            if (*showsOwnEnd[i]) matching.push_back(&request.frames[i].record);
        }
    }
    if (matching.size() < 2) throwInvalidLifecycleBinding();
    const TurboFrameRecord& chosen = isEntry ? *matching.front() : *matching.back();

    TurboCategoryEvidence evidence;
    evidence.id = Uuid::random();
    evidence.kind = wantedKind;
    evidence.batchID = context.batch.id;
    evidence.navigationEpoch = context.batch.navigationEpoch;
    evidence.frameID = chosen.id;
    evidence.capturedAt = chosen.capturedAt;
    evidence.cropRect = pixelRect(categoryRegion_, chosen.width, chosen.height);
    evidence.primary = context.batch.category.primary;
    evidence.secondary = context.batch.category.secondary;
    evidence.selectedIdentity = context.batch.category.identity();
    return {request, evidence, std::nullopt};
}

}  // namespace zintaro
