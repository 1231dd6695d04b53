#pragma once
// Category reading of stored turbo frames: whether a frame shows the end of the batch's
// list (bottom marker under the batch's own header, on three same-screen frames at least
// 0.05 s apart, or the next section of the primary's one list following the batch's own
// cards, on three frames in a row), which card observations lie in the batch's own section,
// and the entry, end and rescan proofs of three stationary frames.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/NormalizedRect.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Task.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboFrameLoading.hpp"
#include "turbo/model/TurboFramePersisting.hpp"
#include "turbo/ports/TurboListEndBandReader.hpp"

namespace zintaro {

class TurboProductionCategoryProcessing {
public:
    virtual ~TurboProductionCategoryProcessing() = default;
    virtual void prepareBatch(const TurboCollectionBatchContext& context) = 0;
    // shown: the frame's pixels when the caller still holds them; otherwise its file is read.
    virtual TurboScanStatus scanStatus(const TurboCollectionBatchContext& context, const TurboFrameRecord& after,
                                       const std::optional<BgraImage>& shown = std::nullopt) = 0;
    virtual TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) = 0;
    // Drops from an analysed frame the card observations outside the batch's own section.
    virtual void limitToSection(TurboFrameAnalysis& analysis) { (void)analysis; }
    // The logical height of the heading under the batch's own section, once known.
    virtual std::optional<double> sectionEnd(const Uuid& batchID) { (void)batchID; return std::nullopt; }
    // Whether the next scroll step is held back while the batch's end is being confirmed.
    virtual bool holdsScroll(const TurboCollectionBatchContext& context) { (void)context; return false; }
};

class TurboProductionCategoryProcessor final : public TurboProductionCategoryProcessing {
public:
    // In production all three readers are the run's one screen recogniser. With a card detector
    // a frame whose cards leave no room for the list's end or a heading is not read at all, and
    // one that can show only the list's end (no heading between its cards that could start the
    // batch's next section) is read only once the list stands still there: with a band reader
    // its band under the last card first, the whole screen only when that shows the marker.
    TurboProductionCategoryProcessor(std::shared_ptr<TurboFramePersisting> persistence,
                                     std::shared_ptr<TurboFrameLoading> frameStore,
                                     std::shared_ptr<CategoryFrameAnalyzing> primaryAnalyzer,
                                     std::shared_ptr<SecondaryCategoryFrameAnalyzing> secondaryAnalyzer,
                                     std::shared_ptr<ScreenRecognizing> screenRecognizer, NormalizedRect categoryRegion,
                                     std::shared_ptr<TurboCardDetecting> cardDetector = nullptr,
                                     std::shared_ptr<TurboListEndBandReading> bandReader = nullptr);

    // Forgets the bottom candidates of every batch.
    void prepareBatch(const TurboCollectionBatchContext& context) override;
    // A frame whose visual hash equals that of the batch's latest reading is the same screen,
    // already read: it is judged by that reading without being read (or even stored) again,
    // so the identical frames the admission gate skips at the list end can confirm the bottom.
    TurboScanStatus scanStatus(const TurboCollectionBatchContext& context, const TurboFrameRecord& after,
                               const std::optional<BgraImage>& shown = std::nullopt) override;
    TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) override;
    // A primary with secondaries shows one list, a heading over each section: a gap between
    // two consecutive cards of a frame is such a heading. The batch's section runs from the
    // heading under the sections shown above its own cards (read once, on the batch's first
    // frame with a heading) to the next heading; a card observation whose centre lies outside
    // it is another batch's. A card cut by the frame's lower edge is left to a later frame.
    void limitToSection(TurboFrameAnalysis& analysis) override;
    // Nothing while it is unknown which heading is the batch's, or when none was seen under it.
    std::optional<double> sectionEnd(const Uuid& batchID) override;
    // A frame has counted towards the end of the list or of the batch's section: the list stays
    // where it is, so that the frames after it show its screen again and confirm it without a
    // reading of their own (the end of a section would otherwise move on and be read anew on
    // every frame). At most kHeldSteps steps per frame counted.
    bool holdsScroll(const TurboCollectionBatchContext& context) override;
    static constexpr int kHeldSteps = 10;

    // The logical heights of the headings between consecutive card observations of one frame:
    // a gap of kHeadingShare to 0.75 of the frame's whole-card height (a missed card leaves a gap of a
    // whole card).
    static std::vector<double> headingBoundaries(const std::vector<TurboCardObservation>& observations);
    // The smallest heading, as a share of the whole-card height.
    static constexpr double kHeadingShare = 0.12;
    // Logical heights within which two readings of a heading on different frames are one.
    static constexpr double kSameHeading = 24.0;
    // Screens read at most to learn which heading is the batch's.
    static constexpr int kSectionReadings = 6;
    // Whether a frame's cards (found on its list from the top, height listHeight) may show the
    // list's bottom marker or a section heading: false only when no gap between two cards and
    // no band under the last card (taken at least a whole card high) is as high as the smallest
    // heading. Without a whole card to measure by: true.
    static bool mayShowEndOrHeading(const std::vector<TurboCardObservation>& observations, double listHeight);
    // Whether two consecutive cards leave a heading's room between them.
    static bool hasHeadingGap(const std::vector<TurboCardObservation>& observations);
    // Whether the room between the list's top (logical height listTop) and the frame's top
    // card, a whole one, could hold two headings: an empty section's over the next one's.
    static bool hasStackedHeadingsAtTop(const std::vector<TurboCardObservation>& observations, double listTop);
    // Room for two of the smallest headings, as a share of the whole-card height (one heading
    // of the usual height stays below it).
    static constexpr double kStackedHeadingsShare = 0.4;
    // The top of the band under the last card when that band has a heading's room; nothing
    // without a whole card to measure by.
    static std::optional<double> endBandTop(const std::vector<TurboCardObservation>& observations, double listHeight);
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
        int heldSteps = 0;        // scroll steps held back since the last frame counted
    };
    struct SectionBounds {
        std::optional<int> sectionsAbove;  // sections of the list shown above the batch's cards
        int readings = 0;                  // screens read to learn it
        int readingsWithOwnSectionOnTop = 0;  // of them, without own cards read, the batch's chip highlighted
        std::vector<double> boundaries;    // logical heights of the headings seen, ascending
        bool empty = false;                // the batch's heading read right over the next one's
    };

    // The stored frame as a captured one; pixels given that fit the record are used instead of
    // its file.
    CapturedFrame loadCapturedFrame(const TurboFrameRecord& record, const TurboCollectionBatchContext& context,
                                    const std::optional<BgraImage>& shown = std::nullopt);
    // Reads, on the batch's first frame with cards, the band over its top card (once a batch).
    void noteOwnHeadingOnTop(const TurboCollectionBatchContext& context, const TurboFrameRecord& record,
                             const CapturedFrame& frame, const std::vector<TurboCardObservation>& cards);
    // A frame showing a heading between two cards, judged by the band of its first such
    // heading once the batch's own heading was seen on top; nothing when the whole screen
    // must be read to tell.
    std::optional<TurboScanStatus> judgeSectionEndByHeading(const TurboCollectionBatchContext& context,
                                                            const TurboFrameRecord& record, const CapturedFrame& frame,
                                                            const std::vector<TurboCardObservation>& cards);
    // A frame at rest whose band under its last card shows the list's end marker, judged by
    // the categories it shows (the end proof's reading of it); nothing when they are not the
    // batch's and the whole screen must tell.
    std::optional<TurboScanStatus> judgeListEndByCategory(const TurboCollectionBatchContext& context,
                                                          const TurboFrameRecord& record, const CapturedFrame& frame);
    // The section heading a band of the frame's list (rows top to bottom) shows, if it reads as one.
    // The logical height of the batch's own heading read from the bands of a frame that
    // headings fill (over its top card, between two cards), top down; nothing when a gap
    // between cards does not read as one heading before it, or the batch's is not among them.
    std::optional<double> ownHeadingInBands(const TurboFrameAnalysis& analysis, const CapturedFrame& frame);
    // The height of the batch's own heading read in the room between the list's top (height
    // listTop of the cards' axis) and a whole top card, where selecting a section's chip
    // brings it; nothing when the room is too low for a heading or reads as another.
    std::optional<double> ownHeadingOverTopCard(const TurboFrameRecord& record, const CapturedFrame& frame,
                                                const std::vector<TurboCardObservation>& cards, double listTop,
                                                const std::string& secondary);
    std::optional<std::string> headingInBand(const TurboFrameRecord& record, const CapturedFrame& frame, double top,
                                             double bottom);
    // Steps on the candidate of one batch; true when the bottom is confirmed.
    bool countQualifyingFrame(const Uuid& batchID, const TurboFrameRecord& record, bool sectionEnd);
    // Whether a reading shows, under the batch's primary, the batch's own cards followed by
    // cards of another of its sections, or the batch's section empty.
    static bool showsNextSection(const RecognizedScreen& screen, const CategoryPath& batch,
                                 const std::vector<double>* cardCentres = nullptr);
    // Whether a reading shows the batch's heading with another section's heading of its primary
    // right under it: no card of the batch's read, and none of the frame's detected cards
    // (their centres as shares of the frame's height, when known) between the two headings.
    static bool showsOwnSectionEmpty(const RecognizedScreen& screen, const CategoryPath& batch,
                                     const std::vector<double>* cardCentres);
    // The centres of a frame's card observations as shares of its height, the observations
    // placed with the list's top at logical height listTop; nothing for a frame without height.
    static std::optional<std::vector<double>> cardCentresInFrame(const std::vector<TurboCardObservation>& observations,
                                                                 const TurboFrameRecord& record, double listTop);
    // How many sections of other secondaries of the batch's primary show above its first card;
    // nothing when none of its cards was read.
    static std::optional<int> sectionsAboveOwnCards(const RecognizedScreen& screen, const CategoryPath& batch);
    // The logical height of the batch's own heading read on the analysed frame's screen, when
    // it stands inside the list.
    static std::optional<double> ownHeadingHeight(const RecognizedScreen& screen, const TurboFrameAnalysis& analysis);

    const std::shared_ptr<TurboFramePersisting> persistence_;
    const std::shared_ptr<TurboFrameLoading> frameStore_;
    const std::shared_ptr<CategoryFrameAnalyzing> primaryAnalyzer_;
    const std::shared_ptr<SecondaryCategoryFrameAnalyzing> secondaryAnalyzer_;
    const std::shared_ptr<ScreenRecognizing> screenRecognizer_;
    const NormalizedRect categoryRegion_;
    const std::shared_ptr<TurboCardDetecting> cardDetector_;
    const std::shared_ptr<TurboListEndBandReading> bandReader_;

    std::mutex mutex_;
    std::unordered_map<Uuid, BottomCandidate> bottomCandidateByBatch_;
    // The screen asked about last, per batch, and how many frames before it showed it too.
    // The frame right after a scroll step may still show the screen before it: the list stands
    // still only when two frames in a row show the screen again.
    struct LatestScreen {
        uint64_t hash = 0;
        int repeats = 0;
    };
    std::unordered_map<Uuid, LatestScreen> latestScreenByBatch_;
    // The screen read last, per batch, and what it showed: the same screen again (often a
    // frame the admission gate skipped, never stored) is judged without a reading.
    struct ScreenJudgement {
        std::string category;  // the storage label it was read under
        uint64_t hash = 0;
        bool qualifies = false;   // the list's end or the next section's start
        bool sectionEnd = false;
    };
    std::unordered_map<Uuid, ScreenJudgement> lastReadingByBatch_;
    // Whether the batch's first frame with cards showed the batch's own heading over its top
    // card, read in its band: every heading between two cards of a later frame then starts a
    // later section.
    std::unordered_map<Uuid, bool> ownHeadingOnTopByBatch_;
    // The latest whole-screen readings by frame: the first frame of a batch that shows a
    // heading was read by the list-end check already when its analysis asks which sections
    // lie above the batch's cards.
    std::deque<std::pair<Uuid, RecognizedScreen>> recentReadings_;
    std::unordered_map<Uuid, SectionBounds> sectionByBatch_;
    // The category readings of the first frame counted towards a batch's end, begun at once:
    // the end's proof frames, taken while the list is held still there, show its pixels and
    // read as it, so the proof need not wait for readings of its own. Last, so that their
    // tasks stop before anything they use goes.
    struct EndScreenReading {
        CapturedFrame frame;
        std::optional<CategoryFrameAnalysis> primary, secondary;
        Task task;  // last: destroyed (stopped and joined) first
    };
    std::unordered_map<Uuid, std::shared_ptr<EndScreenReading>> endScreenReadingByBatch_;
    void beginEndScreenReading(const TurboCollectionBatchContext& context, const CapturedFrame& frame);
    // A frame's primary and secondary category readings, the two at once. Given the batch's
    // chip, the secondary one is the chip row alone where its highlight names that chip.
    static std::pair<CategoryFrameAnalysis, CategoryFrameAnalysis> categoryReadings(
        CategoryFrameAnalyzing& primaryAnalyzer, SecondaryCategoryFrameAnalyzing& secondaryAnalyzer,
        const CapturedFrame& frame, const std::string& batchChip = {});
    // The begun reading's primary and secondary analyses when `frame` shows its pixels.
    std::optional<std::pair<CategoryFrameAnalysis, CategoryFrameAnalysis>> endScreenReading(const Uuid& batchID,
                                                                                            const CapturedFrame& frame);
};

}  // namespace zintaro
