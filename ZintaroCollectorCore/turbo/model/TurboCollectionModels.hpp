#pragma once
// The turbo engine's value records: frames, batches, coverage, category evidence, card
// evidence, recognition results, rescans and progress, with the JSON forms of those that
// are stored or exchanged as JSON.
//
// Records are plain values: constructors store what they are given (three exceptions are
// marked), validity is tested where a record is used as evidence or stored. Times are
// seconds since 1970 in memory; their JSON form is seconds since 2001-01-01. Capture times
// lie on the 2^-20 s grid, so both forms convert exactly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/CategoryPath.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"
#include "support/Geometry.hpp"
#include "support/Json.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboOutvotedCharacter.hpp"

namespace zintaro {

// The recognition level lives with the text recogniser; only its identity is needed here.
enum class OCRRecognitionLevel;

// ---------------------------------------------------------------------------------------
// Decoding failures of the JSON forms, matched by case.

class TurboDecodingError : public std::runtime_error {
public:
    enum class Case { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    TurboDecodingError(Case kind, std::string codingPath, const std::string& description);
    Case kind() const { return kind_; }
    // Dotted path of the failing key ("coverage.interval.startY"); empty at the top level.
    const std::string& codingPath() const { return codingPath_; }
    static const char* caseName(Case kind);

private:
    Case kind_;
    std::string codingPath_;
};

// A value the JSON form cannot carry (a non-finite number), named by its key path.
class TurboEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------
// State enumerations: the raw text is both the stored and the JSON form.

enum class TurboFrameState { pending, processing, processed, ambiguous };
enum class TurboBatchState { scanning, recognizing, rescanning, completed };
enum class TurboStage { scanning, recognizing, rescanning, waitingForUser, completed };
enum class TurboCategoryEvidenceKind { entry, divider, end };
enum class TurboRescanReason {
    coverageGap,
    registrationConflict,
    incompleteCardEvidence,
    fieldConflict,
    imagePlaceholder,
    categoryConflict
};
enum class TurboOCRField { name, currentPrice, regularPrice, sales, promotion };

const char* rawValue(TurboFrameState value);
const char* rawValue(TurboBatchState value);
const char* rawValue(TurboStage value);
const char* rawValue(TurboCategoryEvidenceKind value);
const char* rawValue(TurboRescanReason value);
const char* rawValue(TurboOCRField value);

// Exact, case-sensitive match of a raw value; anything else gives no case.
template <typename E>
std::optional<E> fromRawValue(std::string_view text);
template <> std::optional<TurboFrameState> fromRawValue<TurboFrameState>(std::string_view text);
template <> std::optional<TurboBatchState> fromRawValue<TurboBatchState>(std::string_view text);
template <> std::optional<TurboStage> fromRawValue<TurboStage>(std::string_view text);
template <> std::optional<TurboCategoryEvidenceKind> fromRawValue<TurboCategoryEvidenceKind>(std::string_view text);
template <> std::optional<TurboRescanReason> fromRawValue<TurboRescanReason>(std::string_view text);
template <> std::optional<TurboOCRField> fromRawValue<TurboOCRField>(std::string_view text);

const char* displayName(TurboStage stage);
const std::vector<TurboOCRField>& allTurboOCRFields();

// ---------------------------------------------------------------------------------------
// Frames, batches and coverage.

struct TurboLogicalInterval {
    double startY = 0;
    double endY = 0;

    // endY - startY when that is 0 or more, otherwise 0 (also for NaN).
    double length() const;
    bool operator==(const TurboLogicalInterval&) const = default;

    Json toJson() const;
    static TurboLogicalInterval fromJson(const Json& json);
};

// A rectangle in pixels of a stored frame (or a contact sheet), origin top-left.
struct TurboPixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    bool operator==(const TurboPixelRect&) const = default;

    Json toJson() const;
    static TurboPixelRect fromJson(const Json& json);
};

// The one rule for independent captures: at least 0.05 s apart, with a tolerance of one
// unit in the last place of the timestamps as held (seconds since 1970), which absorbs the
// rounding of their subtraction.
struct TurboEvidenceTiming {
    static constexpr double minimumSeparationSeconds = 0.05;
    static bool hasMinimumSeparation(double a, double b);
    static bool hasMinimumSpan(const std::vector<double>& times);
};

struct TurboCoverageEvidence {
    TurboLogicalInterval interval;
    std::vector<Uuid> frameIDs;
    std::vector<double> captureTimes;
    double maximumRegistrationErrorPixels = 0;
    bool containsLoadingCandidate = false;

    static constexpr size_t minimumDistinctFrames = 3;
    static constexpr double maximumRegistrationErrorBound = 2.0;

    bool isComplete() const;
    bool operator==(const TurboCoverageEvidence&) const = default;

    Json toJson() const;
    static TurboCoverageEvidence fromJson(const Json& json);
};

struct TurboCategoryBatch {
    Uuid id;
    Uuid runID;
    CategoryPath category;
    uint64_t navigationEpoch = 0;
    double startedAt = 0;
    TurboBatchState state = TurboBatchState::scanning;

    bool operator==(const TurboCategoryBatch&) const = default;
};

struct TurboFrameRecord {
    Uuid id;
    Uuid runID;
    Uuid batchID;
    int64_t sequence = 0;
    double capturedAt = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0;
    Rect contentRect;
    double scaleFactor = 1;
    TurboPixelRect sourceListRect;
    uint64_t visualHash = 0;
    double sharpnessRatio = 0;
    bool isLoadingCandidate = false;
    std::string relativePath;
    TurboFrameState state = TurboFrameState::pending;

    bool operator==(const TurboFrameRecord&) const = default;
};

struct TurboFramePlacement {
    Uuid frameID;
    Uuid batchID;
    double originY = 0;
    double height = 0;
    std::optional<double> registrationOffset;
    std::optional<double> registrationErrorPixels;

    bool operator==(const TurboFramePlacement&) const = default;

    Json toJson() const;
    static TurboFramePlacement fromJson(const Json& json);
};

// ---------------------------------------------------------------------------------------
// Category evidence.

struct TurboCategoryEvidence {
    Uuid id;
    TurboCategoryEvidenceKind kind = TurboCategoryEvidenceKind::entry;
    Uuid batchID;
    uint64_t navigationEpoch = 0;
    Uuid frameID;
    double capturedAt = 0;
    TurboPixelRect cropRect;
    std::string primary;
    std::string secondary;
    std::string selectedIdentity;
    std::optional<double> logicalY;

    bool operator==(const TurboCategoryEvidence&) const = default;

    Json toJson() const;
    static TurboCategoryEvidence fromJson(const Json& json);
};

struct TurboCategoryProof {
    Uuid batchID;
    uint64_t navigationEpoch = 0;
    std::vector<TurboCategoryEvidence> evidence;

    bool operator==(const TurboCategoryProof&) const = default;

    // Proof order: entry, divider, end; within a kind by logicalY (absent as 0), then
    // capture time, then the identifier's text.
    static std::vector<TurboCategoryEvidence> inProofOrder(std::vector<TurboCategoryEvidence> evidence);

    // Whether some evidence of that kind is held.
    bool holds(TurboCategoryEvidenceKind kind) const;

    // The dividers in axis order (logicalY, then identifier text). The same boundary read
    // again from another frame (equal position and category) counts once, under its first
    // identifier; nothing when two different categories claim one position or a divider
    // has no finite position.
    std::optional<std::vector<TurboCategoryEvidence>> distinctDividers() const;
    // The divider a card whose vertical middle lies at `cardMiddleY` falls under: the last
    // distinct divider at or above it, or none. Nothing when the dividers conflict.
    std::optional<std::vector<Uuid>> applicableDividerEvidenceIDs(double cardMiddleY) const;

    Json toJson() const;
    static TurboCategoryProof fromJson(const Json& json);
};

struct TurboCategoryProofReference {
    Uuid batchID;
    uint64_t navigationEpoch = 0;
    Uuid entryEvidenceID;
    std::vector<Uuid> applicableDividerEvidenceIDs;

    bool operator==(const TurboCategoryProofReference&) const = default;

    Json toJson() const;
    static TurboCategoryProofReference fromJson(const Json& json);
};

struct TurboCoverageGap {
    Uuid id;
    Uuid batchID;
    TurboLogicalInterval interval;
    std::vector<Uuid> observedFrameIDs;

    bool operator==(const TurboCoverageGap&) const = default;

    Json toJson() const;
    static TurboCoverageGap fromJson(const Json& json);
};

// ---------------------------------------------------------------------------------------
// Card observations, tracks and evidence. Logical rectangles: x from the list's left edge,
// y on the batch's logical axis.

struct TurboCardObservation {
    Uuid frameID;
    Uuid batchID;
    Rect logicalRect;
    TurboPixelRect sourceCardRect;
    TurboPixelRect sourceImageRect;
    TurboPixelRect sourceTextRect;
    bool isComplete = false;
    bool imageIsPlaceholder = false;
    uint64_t structuralHash = 0;

    bool operator==(const TurboCardObservation&) const = default;

    Json toJson() const;
    static TurboCardObservation fromJson(const Json& json);
};

struct TurboCardTrack {
    Uuid id;
    uint32_t identitySalt = 0;
    Uuid batchID;
    Rect logicalRect;
    std::vector<TurboCardObservation> observations;
    double sealedAtLogicalY = 0;

    bool operator==(const TurboCardTrack&) const = default;
};

struct TurboCardRescanRequirement {
    Uuid batchID;
    TurboLogicalInterval interval;
    std::vector<Uuid> observedFrameIDs;
    uint64_t structuralHash = 0;

    bool operator==(const TurboCardRescanRequirement&) const = default;

    Json toJson() const;
    static TurboCardRescanRequirement fromJson(const Json& json);
};

struct TurboCardIngestResult {
    std::vector<TurboCardTrack> sealedTracks;
    std::vector<TurboCardRescanRequirement> rescanRequirements;

    bool operator==(const TurboCardIngestResult&) const = default;
};

struct TurboTextSourceEvidence {
    Uuid frameID;
    Uuid batchID;
    double capturedAt = 0;
    TurboPixelRect cardCropRect;
    TurboPixelRect textCropRect;
    double sharpnessRatio = 0;

    bool operator==(const TurboTextSourceEvidence&) const = default;

    Json toJson() const;
    static TurboTextSourceEvidence fromJson(const Json& json);
};

struct TurboImageEvidence {
    Uuid frameID;
    Uuid batchID;
    TurboPixelRect cardCropRect;
    TurboPixelRect cropRect;
    double sharpnessRatio = 0;
    bool isPlaceholder = false;

    bool operator==(const TurboImageEvidence&) const = default;

    Json toJson() const;
    static TurboImageEvidence fromJson(const Json& json);
};

// Version 2 of the card-evidence contract; stored whole as JSON with each card.
struct TurboCardEvidence {
    Uuid id;
    Uuid batchID;
    Rect logicalRect;
    bool isCompleteCard = false;
    std::vector<TurboTextSourceEvidence> textSources;
    std::optional<TurboImageEvidence> image;
    TurboCategoryProofReference categoryProofReference;
    TurboCoverageEvidence coverage;

    static constexpr int64_t contractVersion = 2;

    bool operator==(const TurboCardEvidence&) const = default;

    Json toJson() const;
    static TurboCardEvidence fromJson(const Json& json);
};

class TurboEvidenceError : public std::exception {
public:
    enum class Case {
        invalidObservation,
        invalidSealedTrack,
        wrongBatch,
        identifierCollision,
        frameReplayMismatch,
        ambiguousCardTrack,
        rescanRequired,
        incompleteCard,
        missingRawFrame,
        frameNotCovered,
        duplicateCoverageFrame,
        coverageTimestampMismatch,
        invalidFrameMetadata,
        invalidSourceCrop,
        rawFrameLoadFailed,
        invalidRawFrame,
        invalidDividerEvidence,
        unfinishedBatch,
        invalidScanWatermark,
        incompleteCoverage,
        insufficientIndependentTextFrames,
        missingCategoryEntry,
        invalidCategoryProof
    };
    // Cases with one identifier (frame, track, card, task, evidence or batch).
    TurboEvidenceError(Case kind, Uuid identifier);
    // wrongBatch.
    static TurboEvidenceError wrongBatch(Uuid expected, Uuid actual);
    // Cases without payload.
    explicit TurboEvidenceError(Case kind);

    Case kind() const { return kind_; }
    const std::optional<Uuid>& identifier() const { return identifier_; }  // `expected` for wrongBatch
    const std::optional<Uuid>& actual() const { return actual_; }
    static const char* caseName(Case kind);
    static const char* description(Case kind);  // what the operator reads
    const char* what() const noexcept override { return description(kind_); }
    bool operator==(const TurboEvidenceError& other) const {
        return kind_ == other.kind_ && identifier_ == other.identifier_ && actual_ == other.actual_;
    }

private:
    Case kind_;
    std::optional<Uuid> identifier_;
    std::optional<Uuid> actual_;
};

// ---------------------------------------------------------------------------------------
// Recognition and consensus records (in memory only).

// What a contact-sheet crop is read for: one field of a card, or the card's whole text.
struct TurboContactSheetScope {
    enum class Kind { field, cardText };
    Kind kind = Kind::cardText;
    TurboOCRField fieldValue = TurboOCRField::name;  // field only

    static TurboContactSheetScope field(TurboOCRField f) { return {Kind::field, f}; }
    static TurboContactSheetScope cardText() { return {Kind::cardText, TurboOCRField::name}; }
    bool isField(TurboOCRField f) const { return kind == Kind::field && fieldValue == f; }
    bool operator==(const TurboContactSheetScope& o) const {
        return kind == o.kind && (kind == Kind::cardText || fieldValue == o.fieldValue);
    }
};

struct OCRContactSheetMapping {
    Uuid cardID;
    TurboContactSheetScope scope;
    Uuid sourceFrameID;
    TurboPixelRect sourcePixelRect;  // the crop in its source frame
    Rect destinationRect;            // the crop on the sheet, in whole pixels

    bool operator==(const OCRContactSheetMapping&) const = default;
};

struct OCRContactSheet {
    BgraImage image;
    std::vector<OCRContactSheetMapping> mappings;  // top to bottom
};

struct TurboOCRCacheKey {
    Uuid frameID;
    TurboPixelRect pixelRect;
    OCRRecognitionLevel recognitionLevel;

    bool operator==(const TurboOCRCacheKey&) const = default;
};

struct TurboFieldAttempt {
    Uuid sourceFrameID;
    TurboPixelRect pixelRect;
    std::string normalizedValue;

    bool operator==(const TurboFieldAttempt&) const = default;
};

struct TurboFieldConsensusProof {
    TurboOCRField field = TurboOCRField::name;
    std::string normalizedValue;
    std::vector<Uuid> agreeingSourceFrameIDs;
    std::vector<TurboFieldAttempt> attempts;
    // A name only: the one attempt that differs from the value in one character and gave way to it.
    std::optional<TurboOutvotedCharacter> outvotedCharacter{};

    bool operator==(const TurboFieldConsensusProof&) const = default;
};

struct TurboRecognizedCard {
    Uuid cardID;
    std::string name;
    int64_t currentPriceCents = 0;
    std::optional<int64_t> regularPriceCents;
    std::optional<std::string> salesRaw;
    std::optional<int64_t> salesCount;
    CategoryPath category;
    std::vector<RecognizedLine> lines;
    std::vector<Uuid> agreeingSourceFrameIDs;
    std::vector<TurboFieldConsensusProof> fieldProofs;

    bool operator==(const TurboRecognizedCard&) const = default;
};

// ---------------------------------------------------------------------------------------
// Rescans, recovery and progress.

struct TurboRescanTask {
    Uuid id;
    Uuid runID;
    Uuid batchID;
    TurboLogicalInterval interval;
    TurboRescanReason reason = TurboRescanReason::coverageGap;
    std::vector<uint64_t> expectedAnchorHashes;
    std::optional<uint64_t> structuralHash;
    std::vector<Uuid> observedFrameIDs;
    int64_t minimumCompleteFrames = 3;
    double createdAt = 0;

    static constexpr int64_t incompleteCardFrames = 3;

    TurboRescanTask() = default;
    // An incomplete-card task with another frame count than 3 is a programming error:
    // throws std::invalid_argument.
    TurboRescanTask(Uuid id, Uuid runID, Uuid batchID, TurboLogicalInterval interval, TurboRescanReason reason,
                    std::vector<uint64_t> expectedAnchorHashes, std::optional<uint64_t> structuralHash,
                    std::vector<Uuid> observedFrameIDs, int64_t minimumCompleteFrames, double createdAt);

    bool operator==(const TurboRescanTask&) const = default;

    Json toJson() const;
    static TurboRescanTask fromJson(const Json& json);
};

struct TurboRescanPlan {
    Uuid taskID;
    std::vector<Uuid> taskIDs;
    CategoryPath category;
    TurboLogicalInterval logicalInterval;
    std::vector<uint64_t> expectedAnchorHashes;
    int64_t minimumStationaryFrames = 3;

    // Without taskIDs the list is [taskID]; a given list keeps the first occurrence of each
    // identifier in order (taskID is not added to it).
    TurboRescanPlan(Uuid taskID, std::optional<std::vector<Uuid>> taskIDs, CategoryPath category,
                    TurboLogicalInterval logicalInterval, std::vector<uint64_t> expectedAnchorHashes,
                    int64_t minimumStationaryFrames);

    bool operator==(const TurboRescanPlan&) const = default;
};

// A frame stored for an incomplete-card rescan, with the rescan's task and interval.
struct TurboCardRescanFrame {
    Uuid frameID;
    Uuid taskID;
    TurboLogicalInterval interval;

    bool operator==(const TurboCardRescanFrame&) const = default;
};

struct TurboRecoveryState {
    std::optional<TurboCategoryBatch> batch;
    std::optional<int64_t> lastProcessedSequence;
    std::optional<int64_t> lastCommittedSegment;
    std::vector<TurboFramePlacement> placements;  // the batch's placement chain, in capture order
    std::vector<TurboCoverageEvidence> coverage;
    std::vector<TurboRescanTask> pendingRescans;
    // Placements of the frames stored for rescan proofs, in capture order: outside the chain.
    std::vector<TurboFramePlacement> rescanPlacements;
    // The frames stored for incomplete-card rescans, pending or completed, in capture order.
    std::vector<TurboCardRescanFrame> cardRescanFrames;

    bool operator==(const TurboRecoveryState&) const = default;
};

struct TurboProgressSnapshot {
    TurboStage stage = TurboStage::scanning;
    double scanFraction = 0;
    double recognitionFraction = 0;
    int64_t qualifiedFrameCount = 0;
    int64_t confirmedProductCount = 0;
    int64_t coverageGapCount = 0;
    int64_t pendingRescanCount = 0;
    uint64_t temporaryDiskBytes = 0;
    int64_t discoveredProductCount = 0;
    int64_t pendingProductCount = 0;
    int64_t pendingFrameCount = 0;

    TurboProgressSnapshot() = default;
    // Fractions are limited to 0...1 (non-finite gives 0), negative counts become 0.
    TurboProgressSnapshot(TurboStage stage, double scanFraction, double recognitionFraction,
                          int64_t qualifiedFrameCount, int64_t confirmedProductCount, int64_t coverageGapCount,
                          int64_t pendingRescanCount, uint64_t temporaryDiskBytes, int64_t discoveredProductCount,
                          int64_t pendingProductCount, int64_t pendingFrameCount);

    std::string scanPercentText() const;
    std::string recognitionPercentText() const;
    bool operator==(const TurboProgressSnapshot&) const = default;
};

// ---------------------------------------------------------------------------------------
// Capture sequence numbers of one run. Frames are unique per (run, batch, sequence) and
// analysis needs strictly increasing sequences, so numbering continues across restarts of
// the capture and, on resume, after the largest sequence already stored for the run.
class TurboCaptureSequence {
public:
    explicit TurboCaptureSequence(std::optional<int64_t> largestStoredSequence = std::nullopt);
    // The next number; throws std::overflow_error rather than wrapping.
    int64_t next();

private:
    std::atomic<int64_t> last_;  // the largest number handed out or stored, -1 for none
};

// ---------------------------------------------------------------------------------------
// Ports declared with the records.

class TurboFrameLoading;

class TurboCardDetecting {
public:
    virtual ~TurboCardDetecting() = default;
    virtual std::vector<TurboCardObservation> detect(const BgraImage& image, const TurboFrameRecord& frame,
                                                     const TurboFramePlacement& placement) = 0;
};

class TurboCardEvidenceAssembling {
public:
    virtual ~TurboCardEvidenceAssembling() = default;
    // Several frames at once (a replay) are handed in the order they were captured.
    virtual TurboCardIngestResult ingest(const std::vector<TurboCardObservation>& observations,
                                         double scanWatermarkY, const Uuid& batchID) = 0;
    // sectionEndY: where the batch's section ends when the next section's heading shows
    // under it; a card still open past it belongs to that section's batch.
    virtual TurboCardIngestResult sealConfirmedEnd(const Uuid& batchID,
                                                   std::optional<double> sectionEndY = std::nullopt) = 0;
    // Default: throws incompleteCard with the task's identity.
    virtual TurboCardIngestResult sealIncompleteCardEvidence(const TurboRescanTask& task,
                                                             const std::vector<Uuid>& completeProofFrameIDs,
                                                             const Uuid& batchID);
    virtual TurboCardEvidence assemble(const TurboCardTrack& track,
                                       const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                       const TurboCoverageEvidence& coverage, const TurboCategoryProof& categoryProof,
                                       TurboFrameLoading& frameLoader) = 0;
    // Default: none.
    virtual std::unordered_set<Uuid> unresolvedFrameIDs(const Uuid& batchID);
    // Default: does nothing.
    virtual void finishBatch(const Uuid& batchID);
    // The cards a batch had stored before its run was interrupted, by their logical rectangles:
    // observations of them in frames analysed after the restart must not seal them again.
    // Default: does nothing.
    virtual void restoreStoredCards(const Uuid& batchID, const std::vector<Rect>& cardRects);
    // The card rescans a batch had stored before its run was interrupted: a replayed card one
    // of them was made for waits for that rescan, even where its views would now seal it at
    // the list's end, so the stored task and the card stay one. Default: does nothing.
    virtual void restoreStoredRescans(const Uuid& /*batchID*/, const std::vector<TurboRescanTask>& /*tasks*/) {}
};

class TurboConsensusRecognizing {
public:
    virtual ~TurboConsensusRecognizing() = default;
    virtual TurboRecognizedCard recognize(const TurboCardEvidence& evidence,
                                          const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                          const TurboCategoryProof& categoryProof, TurboFrameLoading& frameLoader) = 0;
};

}  // namespace zintaro

template <>
struct std::hash<zintaro::TurboPixelRect> {
    size_t operator()(const zintaro::TurboPixelRect& rect) const noexcept;
};

template <>
struct std::hash<zintaro::TurboOCRCacheKey> {
    size_t operator()(const zintaro::TurboOCRCacheKey& key) const noexcept;
};
