#pragma once
// Reads one sealed product card from two or three independent frame crops. A field is
// accepted only when two readings from frames captured at least 0.05 s apart agree; a third
// frame settles conflicts. Text recognition of one category batch is shared: crops of one
// call are read together on contact sheets, finished readings are cached for the batch and
// a crop already being read for another card is waited for, not read twice.
//
// An actor: the batch state (generation, cache, flights) sits behind one mutex that is never
// held while frames load or text is recognised. Any number of threads may call recognize().

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/OCRRequestPerforming.hpp"
#include "platform/RecognizedLine.hpp"
#include "recognition/OCRContactSheetBuilder.hpp"
#include "recognition/OCRService.hpp"
#include "turbo/consensus/TurboConsensusError.hpp"
#include "turbo/intake/TurboProcessingMetrics.hpp"
#include "turbo/model/TurboAutoreleaseBoundary.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboFrameLoading.hpp"

namespace zintaro {

// The recogniser's text-recognition port: one image, whole-image regions, at one level.
class TurboOCRRecognizing {
public:
    virtual ~TurboOCRRecognizing() = default;
    virtual std::vector<RecognizedLine> recognizeFast(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) = 0;
    virtual std::vector<RecognizedLine> recognizeAccurately(const BgraImage& image,
                                                            const std::vector<OCRSemanticRegion>& regions) = 0;
};

// The production port: the text-recognition service, each region read at exactly that level.
class TurboOCRServiceRecognizer final : public TurboOCRRecognizing {
public:
    explicit TurboOCRServiceRecognizer(OCRService service) : service_(std::move(service)) {}
    std::vector<RecognizedLine> recognizeFast(const BgraImage& image, const std::vector<OCRSemanticRegion>& regions) override {
        return service_.recognizeFast(image, regions);
    }
    std::vector<RecognizedLine> recognizeAccurately(const BgraImage& image,
                                                    const std::vector<OCRSemanticRegion>& regions) override {
        return service_.recognizeAccurately(image, regions);
    }

private:
    OCRService service_;
};

struct TurboMappedOCRLine {
    RecognizedLine line;             // box in unit coordinates of its crop
    TurboPixelRect sourcePixelRect;  // the line in pixels of the source frame
    bool operator==(const TurboMappedOCRLine&) const = default;
};

// Diagnostics of the card-text selections; nothing in production listens.
struct TurboCardTextTraceLine {
    std::string text;
    RecognizedLineRole role = RecognizedLineRole::other;
    double confidence = 0;
    TurboPixelRect sourcePixelRect;
};
struct TurboCardTextSelectionTraceEntry {
    Uuid frameID;
    OCRRecognitionLevel recognitionLevel = OCRRecognitionLevel::fast;
    std::vector<TurboCardTextTraceLine> lines;
    std::map<TurboOCRField, TurboPixelRect> selections;
    TurboPixelRect cardCropRect;
    TurboPixelRect textCropRect;
};
class TurboConsensusTracing {
public:
    virtual ~TurboConsensusTracing() = default;
    virtual void cardTextSelected(const TurboCardTextSelectionTraceEntry& entry) = 0;
    virtual void stage(const std::string& marker) = 0;
};

struct TurboOCRBatchGeneration {
    Uuid batchID;
    Uuid token;
    bool operator==(const TurboOCRBatchGeneration&) const = default;
};

struct ValidatedTextSource {
    TurboTextSourceEvidence evidence;
    TurboFrameRecord record;  // record.id == evidence.frameID
};

struct ValidatedConsensusInput {
    std::vector<ValidatedTextSource> sources;  // 2 or 3, evidence order
    CategoryPath category;
};

struct PendingOCRRequest {
    Uuid cardID;
    TurboContactSheetScope scope;
    ValidatedTextSource source;
    TurboPixelRect pixelRect;
    TurboPixelRect allowedBounds;
};

struct TurboOCRCacheEntry {
    std::optional<std::vector<TurboMappedOCRLine>> lines;  // success
    std::optional<TurboConsensusError> error;              // failure

    static TurboOCRCacheEntry success(std::vector<TurboMappedOCRLine> lines) { return {std::move(lines), std::nullopt}; }
    static TurboOCRCacheEntry failure(TurboConsensusError error) { return {std::nullopt, std::move(error)}; }
    bool isSuccess() const { return lines.has_value(); }
};

struct TurboOCRFlightResult {
    std::unordered_map<TurboOCRCacheKey, TurboOCRCacheEntry> entries;
    // Crops holding the very same pixels as another one of the flight, which was read for them.
    std::unordered_map<TurboOCRCacheKey, TurboOCRCacheKey> readAs;
    std::optional<TurboConsensusError> failure;
    std::unordered_set<TurboOCRCacheKey> failureKeys;
};

struct TurboOCRFlightCompletion {
    bool cancelled = false;
    TurboOCRFlightResult result;  // when completed
    static TurboOCRFlightCompletion completed(TurboOCRFlightResult r) { return {false, std::move(r)}; }
    static TurboOCRFlightCompletion cancellation() { return {true, {}}; }
};

// Shared by a flight's owner and everyone waiting for it; resolved once.
class TurboOCRFlightState {
public:
    // The first resolution stands; waiters are woken after the lock is released.
    void resolve(TurboOCRFlightCompletion completion);
    // Blocks until resolved. The waiting thread's cancellation does not end the wait.
    TurboOCRFlightCompletion value();
    bool isCancelled() const;
    bool isResolved() const;

private:
    mutable std::mutex lock_;
    std::condition_variable resolved_;
    std::optional<TurboOCRFlightCompletion> completion_;
};

struct TurboOCRInFlight {
    Uuid id;
    TurboOCRBatchGeneration generation;
    std::unordered_set<TurboOCRCacheKey> keys;
    std::shared_ptr<TurboOCRFlightState> completion;
};

using TurboOCRResults = std::unordered_map<TurboOCRCacheKey, std::vector<TurboMappedOCRLine>>;
using TurboFieldLines = std::map<TurboOCRField, std::vector<TurboMappedOCRLine>>;
using TurboFieldSelections = std::map<TurboOCRField, TurboPixelRect>;

struct InitialResolution {
    enum class Kind { agreed, absent, conflict, missing };
    Kind kind = Kind::absent;
    std::optional<TurboFieldConsensusProof> proof;  // agreed only
};

struct DirectReviewedName {
    TurboPixelRect mappedRect;
    std::vector<TurboMappedOCRLine> lines;
    bool operator==(const DirectReviewedName&) const = default;
};

struct DirectNameReviewPlan {
    enum class Kind { unavailable, notNeeded, review };
    Kind kind = Kind::unavailable;
    std::vector<PendingOCRRequest> requests;  // review: first source, then second
};

class TurboConsensusRecognizer final : public TurboConsensusRecognizing {
public:
    // `metrics`, when given, counts one recognition request per flight started, by level.
    TurboConsensusRecognizer(std::shared_ptr<TurboOCRRecognizing> ocr, OCRContactSheetBuilder sheetBuilder,
                             std::shared_ptr<TurboMetricsRecording> metrics = nullptr);
    TurboConsensusRecognizer(std::shared_ptr<TurboOCRRecognizing> ocr, OCRContactSheetBuilder sheetBuilder,
                             TurboAutoreleaseBoundary autoreleaseBoundary,
                             std::shared_ptr<TurboMetricsRecording> metrics = nullptr);
    // Production sheets, and a trace sink for diagnostics.
    TurboConsensusRecognizer(std::shared_ptr<TurboOCRRecognizing> ocr, std::shared_ptr<TurboConsensusTracing> diagnosticTrace);

    // Throws TurboConsensusError or CancellationError.
    TurboRecognizedCard recognize(const TurboCardEvidence& evidence,
                                  const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                  const TurboCategoryProof& categoryProof, TurboFrameLoading& frameLoader) override;
    // Ends the active generation when it belongs to this batch.
    void endBatch(const Uuid& batchID);

    // ---- Batch generations, shared readings and flights ----
    TurboOCRBatchGeneration activate(const Uuid& batchID);
    void invalidateActiveGeneration();
    void validateActive(const TurboOCRBatchGeneration& generation) const;
    // The request lookup: lines of every distinct key of the requests at `level`.
    TurboOCRResults recognize(const std::vector<PendingOCRRequest>& requests, OCRRecognitionLevel level,
                              TurboFrameLoading& frameLoader, const TurboOCRBatchGeneration& generation);
    void publish(const TurboOCRFlightResult& result, const TurboOCRInFlight& flight, const TurboOCRBatchGeneration& generation);
    void removeCachedAccurateResults(const std::vector<PendingOCRRequest>& requests);
    // What the batch holds now (for inspection).
    std::optional<TurboOCRBatchGeneration> activeGeneration() const;
    std::optional<TurboOCRCacheEntry> cachedEntry(const TurboOCRCacheKey& key) const;
    bool isInFlight(const TurboOCRCacheKey& key) const;
    // Whether two cached readings are one reading of the very same pixels.
    bool readFromSamePixels(const TurboOCRCacheKey& a, const TurboOCRCacheKey& b) const;

    static TurboOCRCacheKey key(const PendingOCRRequest& request, OCRRecognitionLevel level) {
        return TurboOCRCacheKey{request.source.record.id, request.pixelRect, level};
    }
    // Reads the crops of `orderedKeys` on contact sheets; frame, sheet and recognition failures
    // come back in the result. Throws CancellationError once the state is resolved cancelled.
    static TurboOCRFlightResult executeFlight(const std::vector<TurboOCRCacheKey>& orderedKeys,
                                              const std::unordered_map<TurboOCRCacheKey, PendingOCRRequest>& requests,
                                              OCRRecognitionLevel level, TurboFrameLoading& frameLoader,
                                              TurboOCRRecognizing& ocr, const OCRContactSheetBuilder& sheetBuilder,
                                              const TurboAutoreleaseBoundary& autoreleaseBoundary,
                                              const TurboOCRFlightState& flightState);
    static std::vector<TurboOCRCacheKey> keysAffectedByBuildFailure(
        const std::vector<TurboOCRCacheKey>& keys, const std::unordered_map<TurboOCRCacheKey, OCRContactSheetRequest>& requests,
        const OCRContactSheetBuilder& sheetBuilder);
    static TurboOCRFlightResult flightFailure(const TurboConsensusError& error, const std::vector<TurboOCRCacheKey>& keys,
                                              std::unordered_map<TurboOCRCacheKey, TurboOCRCacheEntry> preserving);

    // ---- Input validation ----
    static ValidatedConsensusInput validate(const TurboCardEvidence& evidence,
                                            const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                            const TurboCategoryProof& categoryProof);
    static bool validFrame(const TurboFrameRecord& record);
    static bool validRect(const TurboPixelRect& rect);
    static bool contains(const TurboPixelRect& outer, const TurboPixelRect& inner);

    // ---- Card-text rules ----
    static bool isSalesText(const std::string& text);
    static bool isPromotionText(const std::string& text);
    static bool isCouponOrBadgeText(const std::string& text);
    static bool isNameLikeText(const std::string& text);
    static bool isDirectNameLine(const std::string& text);
    static bool allDirectNameLines(const std::vector<RecognizedLine>& lines);
    static std::optional<std::string> leadingBadgePrefix(const std::string& text);
    static std::string nameContentText(const std::string& text, bool leadingBadgeGeometryProof);
    static void sortInReadingOrder(std::vector<RecognizedLine>& lines);
    static void sortInReadingOrder(std::vector<TurboMappedOCRLine>& lines);
    static TurboFieldLines classifiedFieldLines(const std::vector<TurboMappedOCRLine>& lines);
    static std::optional<TurboPixelRect> unionRect(const std::vector<TurboPixelRect>& rects);
    static TurboFieldSelections fieldSelections(const std::vector<TurboMappedOCRLine>& lines, const ValidatedTextSource& source);
    static std::set<std::string> leadingBadgeGeometryProofs(const std::vector<TurboMappedOCRLine>& lines,
                                                            const std::optional<TurboPixelRect>& nameRect);

    // ---- Field values ----
    static std::string normalizedValue(TurboOCRField field, std::vector<RecognizedLine> lines);
    // The sales text to store for an agreed sales value: for "人想买", on which "N人想买" agrees
    // whatever N, the line as read when two readings of it say the same; else the agreed value.
    static std::string storedSalesText(const std::string& agreed, const std::vector<RecognizedLine>& lines);
    static std::optional<int64_t> priceCents(const std::string& text);
    static std::vector<std::string> allPriceTokens(const std::string& text);
    static std::optional<std::string> normalizedPriceToken(const std::string& token);
    static std::optional<std::string> normalizedGroupedInteger(const std::string& text);
    static std::optional<int64_t> salesCount(const std::string& text);
    // A signed 64-bit decimal: optional sign, digits, nothing else.
    static std::optional<int64_t> parseCents(const std::string& value);
    static RecognizedLineRole role(TurboOCRField field);

    // ---- Direct reading of two accurate card texts ----
    static DirectNameReviewPlan directNameReviewPlan(const Uuid& cardID, const std::vector<ValidatedTextSource>& sources,
                                                     const std::set<Uuid>& accurateCardTextFrameIDs,
                                                     const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID);
    static std::optional<std::unordered_map<Uuid, DirectReviewedName>> reviewedNames(
        const std::vector<PendingOCRRequest>& requests, const TurboOCRResults& results);
    static std::optional<TurboOCRField> directFieldGeometryMismatch(
        const std::vector<ValidatedTextSource>& sources, const std::set<Uuid>& accurateCardTextFrameIDs,
        const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID);
    static std::optional<TurboRecognizedCard> accurateCardTextDirectCandidate(
        const Uuid& cardID, const std::vector<ValidatedTextSource>& sources, const std::set<Uuid>& accurateCardTextFrameIDs,
        const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID,
        const std::optional<std::unordered_map<Uuid, DirectReviewedName>>& reviewedNamesByFrameID,
        const std::unordered_map<Uuid, std::set<std::string>>& badgeGeometryProofsByFrameID, const CategoryPath& category);

    // ---- Field attempts and agreement ----
    static std::vector<TurboOCRField> selectedInitialFields(const std::vector<ValidatedTextSource>& sources,
                                                            const std::unordered_map<Uuid, TurboFieldSelections>& selections);
    // Each reading's sureness goes to `sureness`, by field and frame: its least sure line (of a
    // name, its least sure name line), 0 when nothing was read.
    static void appendAttempts(const std::vector<PendingOCRRequest>& requests, const TurboOCRResults& results,
                               const std::unordered_map<Uuid, std::set<std::string>>& badgeGeometryProofsByFrameID,
                               std::map<TurboOCRField, std::vector<TurboFieldAttempt>>& attempts,
                               std::map<TurboOCRField, std::unordered_map<Uuid, double>>& sureness,
                               std::vector<RecognizedLine>& recognizedLines);
    // Fields that both fast card texts read alike, line for line at the same place, every line
    // as sure as the standard engine needs to keep a fast reading: proven without being read
    // again. Their lines, with field roles, are added to `recognizedLines`.
    static std::map<TurboOCRField, TurboFieldConsensusProof> cardTextAgreedFields(
        const std::vector<ValidatedTextSource>& sources,
        const std::unordered_map<Uuid, std::vector<TurboMappedOCRLine>>& cardTextLinesByFrameID,
        const std::unordered_map<Uuid, TurboFieldSelections>& selections,
        const std::unordered_map<Uuid, std::set<std::string>>& badgeGeometryProofsByFrameID,
        std::vector<RecognizedLine>& recognizedLines);
    // Two differing names may still agree on the surer reading (see surerReadingProof).
    static InitialResolution resolveInitial(TurboOCRField field, const std::vector<TurboFieldAttempt>& attempts,
                                            const std::unordered_map<Uuid, double>& surenessByFrameID = {});
    // Two name readings that differ in one Han character, doubtful in one reading and surer in
    // the other: the surer reading, with the outvoted one named in the proof.
    static std::optional<TurboFieldConsensusProof> surerReadingProof(TurboOCRField field,
                                                                     const std::vector<TurboFieldAttempt>& attempts,
                                                                     const std::unordered_map<Uuid, double>& surenessByFrameID);
    static TurboFieldConsensusProof proof(TurboOCRField field, const std::string& normalizedValue,
                                          const std::vector<TurboFieldAttempt>& attempts);
    static std::optional<std::pair<TurboFieldAttempt, TurboFieldAttempt>> firstIndependentPair(
        const std::vector<TurboFieldAttempt>& attempts, const std::unordered_map<Uuid, double>& captureTimesByFrameID);
    static std::optional<TurboFieldConsensusProof> majorityProof(TurboOCRField field,
                                                                 const std::vector<TurboFieldAttempt>& attempts,
                                                                 const std::unordered_map<Uuid, double>& captureTimesByFrameID);
    static TurboConsensusError conflictResolutionError(const TurboConsensusError& error,
                                                       const std::vector<TurboConflictContext>& contexts,
                                                       const Uuid& thirdFrameID);
    static bool isRequired(TurboOCRField field) {
        return field == TurboOCRField::name || field == TurboOCRField::currentPrice;
    }

private:
    struct CardWork;
    TurboRecognizedCard assembleCard(CardWork& work, const TurboOCRBatchGeneration& generation);
    void resolveWithThirdSource(CardWork& work, TurboFrameLoading& frameLoader, const TurboOCRBatchGeneration& generation);
    void trace(const std::string& marker) const;
    void traceSelection(const ValidatedTextSource& source, OCRRecognitionLevel level,
                        const std::vector<TurboMappedOCRLine>& lines, const TurboFieldSelections& selections) const;

    void validateActiveLocked(const TurboOCRBatchGeneration& generation) const;
    void invalidateLocked();
    void publishLocked(const TurboOCRFlightResult& result, const TurboOCRInFlight& flight);
    void releaseLocked(const TurboOCRInFlight& flight);

    std::shared_ptr<TurboOCRRecognizing> ocr_;
    OCRContactSheetBuilder sheetBuilder_;
    TurboAutoreleaseBoundary autoreleaseBoundary_;
    std::shared_ptr<TurboConsensusTracing> diagnosticTrace_;
    std::shared_ptr<TurboMetricsRecording> metrics_;

    mutable std::mutex mutex_;
    std::optional<TurboOCRBatchGeneration> activeGeneration_;
    std::unordered_map<TurboOCRCacheKey, std::vector<TurboMappedOCRLine>> cache_;  // successes only
    std::unordered_map<TurboOCRCacheKey, TurboOCRCacheKey> readAs_;                 // of cached readings
    std::unordered_map<TurboOCRCacheKey, TurboOCRInFlight> inFlight_;
};

}  // namespace zintaro
