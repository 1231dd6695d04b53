#include "turbo/ports/TurboProductionCategoryProcessor.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "storage/CategoryPath.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/ports/TurboPortBinding.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {

TurboProductionCategoryProcessor::TurboProductionCategoryProcessor(
    std::shared_ptr<TurboFramePersisting> persistence, std::shared_ptr<TurboFrameLoading> frameStore,
    std::shared_ptr<CategoryFrameAnalyzing> primaryAnalyzer,
    std::shared_ptr<SecondaryCategoryFrameAnalyzing> secondaryAnalyzer,
    std::shared_ptr<ScreenRecognizing> screenRecognizer, NormalizedRect categoryRegion)
    : persistence_(std::move(persistence)),
      frameStore_(std::move(frameStore)),
      primaryAnalyzer_(std::move(primaryAnalyzer)),
      secondaryAnalyzer_(std::move(secondaryAnalyzer)),
      screenRecognizer_(std::move(screenRecognizer)),
      categoryRegion_(categoryRegion) {}

void TurboProductionCategoryProcessor::prepareBatch(const TurboCollectionBatchContext& context) {
    if (context.batch.runID != context.run.runID) throwInvalidLifecycleBinding();
    std::lock_guard lock(mutex_);
    bottomCandidateByBatch_.clear();
    lastOpenScreenByBatch_.clear();
}

CapturedFrame TurboProductionCategoryProcessor::loadCapturedFrame(const TurboFrameRecord& record,
                                                                  const TurboCollectionBatchContext& context) {
    if (record.runID != context.run.runID || record.batchID != context.batch.id) throwInvalidLifecycleBinding();
    BgraImage image = frameStore_->load(record);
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

bool TurboProductionCategoryProcessor::countQualifyingFrame(const Uuid& batchID, const TurboFrameRecord& record) {
    // Called with mutex_ held.
    auto found = bottomCandidateByBatch_.find(batchID);
    BottomCandidate next{record.visualHash, record.capturedAt, 1};
    if (found != bottomCandidateByBatch_.end() && turboSameScreen(found->second.lastHash, record.visualHash) &&
        TurboEvidenceTiming::hasMinimumSeparation(found->second.lastCapturedAt, record.capturedAt))
        next.count = found->second.count + 1;
    if (next.count > 2) {
        bottomCandidateByBatch_.erase(batchID);
        return true;
    }
    bottomCandidateByBatch_[batchID] = next;
    return false;
}

TurboScanStatus TurboProductionCategoryProcessor::scanStatus(const TurboCollectionBatchContext& context,
                                                            const TurboFrameRecord& record) {
    if (record.runID != context.run.runID || record.batchID != context.batch.id) throwInvalidLifecycleBinding();
    {
        // The same screen as the latest counted frame: its reading is already known to qualify.
        std::lock_guard lock(mutex_);
        const auto found = bottomCandidateByBatch_.find(context.batch.id);
        if (found != bottomCandidateByBatch_.end() && found->second.lastHash == record.visualHash &&
            !record.isLoadingCandidate)
            return countQualifyingFrame(context.batch.id, record) ? TurboScanStatus::bottomConfirmed
                                                                  : TurboScanStatus::scanning;
        const auto open = lastOpenScreenByBatch_.find(context.batch.id);
        if (open != lastOpenScreenByBatch_.end() && open->second == record.visualHash) return TurboScanStatus::scanning;
    }
    const CapturedFrame frame = loadCapturedFrame(record, context);
    const std::string batchLabel = context.batch.category.storageLabel();
    const RecognizedScreen screen = screenRecognizer_->recognize(frame, batchLabel);

    std::lock_guard lock(mutex_);
    const bool qualifies = screen.hasBottomMarker && !record.isLoadingCandidate && screen.confirmedCategory &&
                           headerIdentity(screen.confirmedCategory->label) == context.batch.category.identity();
    if (!qualifies) {
        bottomCandidateByBatch_.erase(context.batch.id);
        lastOpenScreenByBatch_[context.batch.id] = record.visualHash;
        return TurboScanStatus::scanning;
    }
    lastOpenScreenByBatch_.erase(context.batch.id);
    return countQualifyingFrame(context.batch.id, record) ? TurboScanStatus::bottomConfirmed
                                                          : TurboScanStatus::scanning;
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

    std::vector<CapturedFrame> frames;
    for (const auto& frame : request.frames) frames.push_back(loadCapturedFrame(frame.record, context));

    std::vector<const TurboFrameRecord*> matching;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::optional<CategoryFrameAnalysis> secondary;
        Task secondaryReading(
            [&] { secondary = secondaryAnalyzer_->analyzeSecondaryCategories(frames[i]); }, Task::currentStopToken());
        // A failed primary reading leaves the task's destructor to cancel and await it.
        const CategoryFrameAnalysis primary = primaryAnalyzer_->analyzeCategories(frames[i]);
        secondaryReading.join();
        if (auto error = secondaryReading.error()) std::rethrow_exception(error);
        const auto label = [](const CategoryFrameAnalysis& reading) {
            return reading.selectedCategory ? text::trimmed(reading.selectedCategory->label) : std::string();
        };
        const std::string primaryLabel = label(primary);
        std::string secondaryLabel = label(*secondary);
        if (CategoryPath::isAllLikeSecondaryLabel(secondaryLabel)) secondaryLabel.clear();
        if (primaryLabel == context.batch.category.primary && secondaryLabel == context.batch.category.secondary)
            matching.push_back(&request.frames[i].record);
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
