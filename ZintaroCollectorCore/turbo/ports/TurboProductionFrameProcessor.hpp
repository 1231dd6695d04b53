#pragma once
// Which captured frames become stored frames (fixed list geometry per batch, sharpness
// against the sharpest frame of the last moments, the visual hash), and a batch made ready for analysis with
// its mosaic restored from the stored placements.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "storage/CalibrationService.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/intake/FrameQualityAnalyzer.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/intake/TurboProcessingMetrics.hpp"
#include "turbo/model/TurboFrameLoading.hpp"
#include "turbo/ports/TurboCancellableAnalysisPermit.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboFramePersisting.hpp"
#include "turbo/ports/TurboCollectionProductionPorts.hpp"
#include "turbo/ports/TurboProductionMosaicState.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {

class TurboProductionFrameProcessor final : public TurboProductionFrameProcessing {
public:
    // The capture geometry a batch is fixed to by its first selected frame.
    struct GeometrySignature {
        int64_t width = 0, height = 0;
        Rect contentRect;
        double scaleFactor = 1;
        TurboPixelRect sourceListRect;
        Rect windowFrame;
        bool operator==(const GeometrySignature&) const = default;
    };

    TurboProductionFrameProcessor(std::shared_ptr<TurboFramePersisting> persistence,
                                  std::shared_ptr<TurboFrameLoading> frameStore,
                                  std::shared_ptr<FrameQualityAnalyzing> qualityAnalyzer,
                                  TurboCoordinateMapper coordinateMapper, CalibrationProfile calibration,
                                  std::shared_ptr<FrameRegistering> registrationService,
                                  std::shared_ptr<TurboProductionMosaicState> mosaicState,
                                  std::shared_ptr<TurboCardDetecting> cardDetector,
                                  std::shared_ptr<TurboVisualHashing> visualHasher,
                                  std::shared_ptr<TurboMetricsRecording> metrics = nullptr);

    // Edge energy depends on what the screen shows (a heading over a blank band has little), so
    // a frame is judged blurred against the sharpest frame examined in the preceding window,
    // which shows nearly the same content, not against the batch's first screen. A screen
    // whose content is plainer than the one before it is held back at most this long, unless it
    // stands still: a screen that shows the same in two frames in a row is not blurred by motion,
    // and is judged against the frames that show it.
    static constexpr double sharpnessReferenceWindowSeconds = 0.5;

    // Nothing for a frame not worth storing (blurred, loading, interrupted mirror);
    // TurboCoordinateError(geometryChangedWithinBatch) when the window or list geometry
    // differs from the batch's.
    std::optional<TurboFrameSelection> selectFrame(const TurboCapturedFrame& frame,
                                                   const TurboCollectionBatchContext& context) override;
    // Forgets every batch's per-batch memory and restores the batch's mosaic.
    void prepareBatch(const TurboCollectionBatchContext& context) override;
    // One leased frame placed on the batch's axis with its cards, one analysis at a time in
    // the whole processor. Throws TurboFrameAnalysisControl for a frame dropped as backward
    // jitter at the top of the list (marked ambiguous in the store).
    TurboFrameAnalysis analyzeFrame(const TurboRecognitionLease& lease) override;
    // Rebuilds a stored anchored proof while every task of the plan is pending; nothing when
    // there is none. TurboRescanExecutionError(invalidCoverage) for a stored proof that does not
    // hold together.
    std::optional<TurboStationaryProofResult> recoverAnchoredRescan(const TurboRescanPlan& plan,
                                                                    const TurboCollectionBatchContext& context) override;
    // Proves the plan's interval from its three stored, stationary rescan frames: places them
    // where the list stands on the batch's axis (anywhere, above the last screen too) and
    // stores their placements and the interval's coverage. Writes nothing when a check fails.
    TurboStationaryProofResult prepareAnchoredRescan(const TurboStationaryProofRequest& request,
                                                     const TurboRescanPlan& plan) override;

    // Where the proof frames (showing `visualHash`) stand on the axis: on the nearest chain frame
    // showing the same screen (within one screen of the interval); else where the anchor search
    // left the list, one bounded correction from its anchor frame towards the interval's centre;
    // else centred on the interval. Always within the list's top and its last chain screen.
    // Where a card rescan's proof frame really stands, from the whole cards it shows (placed at
    // `origin`): matched within one bounded correction and 2 px of height to the batch's stored
    // cards (the median shift), else to the interval, which is the rescanned card as measured
    // before (it may carry a sliver of its neighbour when measured at the screen's edge).
    // Unchanged without a match.
    static double originOnTheCards(double origin, const TurboLogicalInterval& interval,
                                   const std::vector<Rect>& storedCards,
                                   const std::vector<TurboCardObservation>& observations);
    static double anchoredOrigin(const TurboRescanPlan& plan, double height, uint64_t visualHash,
                                 const std::vector<TurboFramePlacement>& chain,
                                 const std::vector<TurboFrameRecord>& frames);

    // A small backward registration at the list top, with a fast estimate near zero.
    static bool isDiscardableBackwardJitter(const FrameRegistrationResult& result);
    static std::string discardReason(const FrameRegistrationResult& result);
    // Why a frame of a resumed batch was let go: measured above the screen stored last, or not
    // measurable against it.
    static std::string aboveResumedEndReason(const std::optional<FrameRegistrationResult>& result);
    // Why this run's frame was let go though it registered: too far below the screen stored last.
    static std::string farBelowResumedEndReason(const FrameRegistrationResult& result);
    // Why a frame of a resumed list's proven end was let go: it shows screens stored before.
    static std::string endWithinResumedScreensReason(const FrameRegistrationResult& result);
    // Why this run's frame was let go though it registered: its overlap shows other content.
    static std::string joinMismatchReason(const FrameRegistrationResult& result, const FrameOverlapAgreement& agreement);
    // Card observations of one frame moved onto another frame of identical geometry.
    static std::vector<TurboCardObservation> rebindGeometry(const std::vector<TurboCardObservation>& observations,
                                                            const TurboFrameRecord& frame,
                                                            const TurboFramePlacement& placement);

private:
    struct CachedFrame {
        TurboFrameRecord record;
        BgraImage image;
    };
    struct GeometryPrototype {
        TurboFrameRecord record;
        TurboFramePlacement placement;
        BgraImage image;
        std::vector<TurboCardObservation> observations;
    };

    // What an anchored rescan frame's analysis takes in place of registration and the mosaic.
    struct AnchoredTemplate {
        TurboFramePlacement placement;
        TurboCoverageEvidence coverage;
        std::vector<TurboCardObservation> observations;
        std::unordered_map<Uuid, TurboFrameRecord> frameRecords;
        std::unordered_map<Uuid, TurboFramePlacement> framePlacements;
    };

    TurboFrameAnalysis analyzeSerially(const TurboRecognitionLease& lease);
    // Whether the batch's stored category proof holds its end.
    bool endIsProven(const Uuid& batchID);
    TurboFrameAnalysis analyzeAnchored(const TurboRecognitionLease& lease);
    std::optional<AnchoredTemplate> anchoredTemplate(const TurboRecognitionLease& lease, const TurboRescanPlan& plan);

    const std::shared_ptr<TurboFramePersisting> persistence_;
    const std::shared_ptr<TurboFrameLoading> frameStore_;
    const std::shared_ptr<FrameRegistering> registrationService_;
    const std::shared_ptr<TurboCardDetecting> cardDetector_;
    const std::shared_ptr<FrameQualityAnalyzing> qualityAnalyzer_;
    const TurboCoordinateMapper coordinateMapper_;
    const CalibrationProfile calibration_;
    const std::shared_ptr<TurboProductionMosaicState> mosaicState_;
    const std::shared_ptr<TurboVisualHashing> visualHasher_;
    const std::shared_ptr<TurboMetricsRecording> metrics_;  // counts each quality verdict; may be absent

    std::mutex mutex_;
    std::unordered_map<Uuid, GeometrySignature> geometryByBatch_;
    struct ExaminedFrame {
        double capturedAt = 0;
        double edgeEnergy = 0;
        uint64_t visualHash = 0;
    };
    // The batch's frames examined within the reference window, in the order examined.
    std::unordered_map<Uuid, std::deque<ExaminedFrame>> recentEdgeEnergyByBatch_;
    std::unordered_map<Uuid, CachedFrame> cachedFrameByBatch_;
    std::unordered_map<Uuid, GeometryPrototype> geometryPrototypeByBatch_;
    std::unordered_map<Uuid, int> discardedBackwardJitterCountByBatch_;
    // The sequence of the first frame this processor selected for a batch: frames from before
    // it were captured by an earlier run, which may have left the list far below this run's.
    std::unordered_map<Uuid, int64_t> firstSelectedSequenceByBatch_;
    // Taken at this processor's first analysis of a batch: the first frame stored after the
    // batch's last placed frame and never analysed. Earlier runs stored it and the frames after
    // it up to this run's first, and any of them may have stopped in its own resume before its
    // list was back on the chain.
    std::unordered_map<Uuid, std::optional<int64_t>> firstUnplacedSequenceByBatch_;
    TurboCancellableAnalysisPermit analysisPermit_;
};

}  // namespace zintaro
