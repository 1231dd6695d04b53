#pragma once
// Category reading of stored turbo frames: whether a frame shows the end of the batch's
// list (bottom marker under the batch's own header, on three same-screen frames at least
// 0.05 s apart, or the next section of the primary's one list following the batch's own
// cards, on three frames in a row), which card observations lie in the batch's own section,
// and the entry, end and rescan proofs of three stationary frames.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/NormalizedRect.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "storage/CategoryPath.hpp"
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
    // Drops from an analysed frame the card observations outside the batch's own section.
    virtual void limitToSection(TurboFrameAnalysis& analysis) { (void)analysis; }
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
    // A primary with secondaries shows one list, a heading over each section: a gap between
    // two consecutive cards of a frame is such a heading. The batch's section runs from the
    // heading under the sections shown above its own cards (read once, on the batch's first
    // frame with a heading) to the next heading; a card observation whose centre lies outside
    // it is another batch's. A card cut by the frame's lower edge is left to a later frame.
    void limitToSection(TurboFrameAnalysis& analysis) override;

    // The logical heights of the headings between consecutive card observations of one frame:
    // a gap of 0.12 to 0.75 of the frame's whole-card height (a missed card leaves a gap of a
    // whole card).
    static std::vector<double> headingBoundaries(const std::vector<TurboCardObservation>& observations);
    // The median height of the frame's whole cards; nothing without one.
    static std::optional<double> wholeCardHeight(const std::vector<TurboCardObservation>& observations);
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
        bool sectionEnd = false;  // counted on the next section's start, not the list's end
    };
    struct SectionBounds {
        std::optional<int> sectionsAbove;  // sections of the list shown above the batch's cards
        int readings = 0;                  // screens read to learn it
        std::vector<double> boundaries;    // logical heights of the headings seen, ascending
    };

    CapturedFrame loadCapturedFrame(const TurboFrameRecord& record, const TurboCollectionBatchContext& context);
    // Steps on the candidate of one batch; true when the bottom is confirmed.
    bool countQualifyingFrame(const Uuid& batchID, const TurboFrameRecord& record, bool sectionEnd);
    // Whether a reading shows, under the batch's primary, the batch's own cards followed by
    // cards of another of its sections.
    static bool showsNextSection(const RecognizedScreen& screen, const CategoryPath& batch);
    // How many sections of other secondaries of the batch's primary show above its first card;
    // nothing when none of its cards was read.
    static std::optional<int> sectionsAboveOwnCards(const RecognizedScreen& screen, const CategoryPath& batch);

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
    std::unordered_map<Uuid, SectionBounds> sectionByBatch_;
};

}  // namespace zintaro
