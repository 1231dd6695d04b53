#pragma once
// Category reading of stored turbo frames: whether a frame shows the end of the batch's
// list (bottom marker under the batch's own header, on three same-screen frames at least
// 0.05 s apart), and the entry, end and rescan proofs of three stationary frames.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/NormalizedRect.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboFrameLoading.hpp"
#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

class TurboProductionCategoryProcessing {
public:
    virtual ~TurboProductionCategoryProcessing() = default;
    virtual void prepareBatch(const TurboCollectionBatchContext& context) = 0;
    virtual TurboScanStatus scanStatus(const TurboCollectionBatchContext& context, const TurboFrameRecord& after) = 0;
    virtual TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) = 0;
};

class TurboProductionCategoryProcessor final : public TurboProductionCategoryProcessing {
public:
    // In production all three readers are the run's one screen recogniser.
    TurboProductionCategoryProcessor(std::shared_ptr<TurboFramePersisting> persistence,
                                     std::shared_ptr<TurboFrameLoading> frameStore,
                                     std::shared_ptr<CategoryFrameAnalyzing> primaryAnalyzer,
                                     std::shared_ptr<SecondaryCategoryFrameAnalyzing> secondaryAnalyzer,
                                     std::shared_ptr<ScreenRecognizing> screenRecognizer, NormalizedRect categoryRegion);

    // Forgets the bottom candidates of every batch.
    void prepareBatch(const TurboCollectionBatchContext& context) override;
    // A frame whose visual hash equals that of the latest frame counted for the batch is the
    // same screen, already read: it counts without being read (or even stored) again, so the
    // identical frames the admission gate skips at the list end can confirm the bottom.
    TurboScanStatus scanStatus(const TurboCollectionBatchContext& context, const TurboFrameRecord& after) override;
    TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) override;

    // Whole pixels of a frame of that size that contain the unit rectangle; throws
    // TurboCoordinateError(invalidCalibration) for a rectangle outside the unit square or
    // without area, or a frame without pixels.
    static TurboPixelRect pixelRect(const NormalizedRect& rect, int64_t width, int64_t height);
    // The identity of a header as shown ("primary > secondary", an all-like secondary
    // meaning none).
    static std::string headerIdentity(const std::string& label);

private:
    struct BottomCandidate {
        uint64_t lastHash = 0;
        double lastCapturedAt = 0;
        int count = 0;
    };

    CapturedFrame loadCapturedFrame(const TurboFrameRecord& record, const TurboCollectionBatchContext& context);
    // Steps on the candidate of one batch; true when the bottom is confirmed.
    bool countQualifyingFrame(const Uuid& batchID, const TurboFrameRecord& record);

    const std::shared_ptr<TurboFramePersisting> persistence_;
    const std::shared_ptr<TurboFrameLoading> frameStore_;
    const std::shared_ptr<CategoryFrameAnalyzing> primaryAnalyzer_;
    const std::shared_ptr<SecondaryCategoryFrameAnalyzing> secondaryAnalyzer_;
    const std::shared_ptr<ScreenRecognizing> screenRecognizer_;
    const NormalizedRect categoryRegion_;

    std::mutex mutex_;
    std::unordered_map<Uuid, BottomCandidate> bottomCandidateByBatch_;
    // The screen last read without the list's end on it, per batch: the same screen again
    // (a frame the admission gate skipped, never stored) answers scanning without a reading.
    std::unordered_map<Uuid, uint64_t> lastOpenScreenByBatch_;
};

}  // namespace zintaro
