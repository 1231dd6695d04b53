#pragma once
// The turbo engine's durable store as its callers see it: the port, the rows it hands out
// (stored cards, pending frame finalisations) and its typed failures.
//
// Every operation blocks and may throw; callers run them on worker threads. Times are
// seconds since 1970. Work queues are leases: the caller draws the lease identifier and
// passes its own clock, and every later write for a leased row names that identifier.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboKeptCardReading.hpp"

namespace zintaro {

// Failures of the turbo store, matched by case and payload. The labels (type, column,
// field) are fixed texts chosen where the error is raised; callers compare them.
class TurboRepositoryError : public std::exception {
public:
    enum class Case {
        invalidUUID,                  // column, value
        invalidRawValue,              // type, value
        invalidEvidence,              // type
        invalidTransition,            // type, id
        invalidRelativePath,          // value (the path)
        missingRecord,                // type, id
        relationshipMismatch,         // type, field, expected, actual
        invalidStoredBoolean,         // column, storedValue
        evidenceMismatch,             // type, field
        migrationIntegrityViolation,  // type
        invalidRecord,                // type
        leaseMismatch                 // none
    };

    static TurboRepositoryError invalidUUID(std::string column, std::string value);
    static TurboRepositoryError invalidRawValue(std::string type, std::string value);
    static TurboRepositoryError invalidEvidence(std::string type);
    // The same error with the figures behind it appended to what(); equal to the one without.
    static TurboRepositoryError invalidEvidence(std::string type, const std::string& detail);
    static TurboRepositoryError invalidTransition(std::string type, Uuid id);
    static TurboRepositoryError invalidRelativePath(std::string path);
    static TurboRepositoryError missingRecord(std::string type, Uuid id);
    static TurboRepositoryError relationshipMismatch(std::string type, std::string field, Uuid expected,
                                                     Uuid actual);
    static TurboRepositoryError invalidStoredBoolean(std::string column, int64_t value);
    static TurboRepositoryError evidenceMismatch(std::string type, std::string field);
    static TurboRepositoryError migrationIntegrityViolation(std::string type);
    static TurboRepositoryError invalidRecord(std::string type);
    static TurboRepositoryError leaseMismatch();

    Case kind() const { return kind_; }
    // The type or column label (empty for invalidRelativePath and leaseMismatch).
    const std::string& label() const { return label_; }
    const std::string& field() const { return field_; }
    // The offending stored text of invalidUUID and invalidRawValue, the path of invalidRelativePath.
    const std::string& value() const { return value_; }
    // invalidTransition and missingRecord: the id; relationshipMismatch: the expected id.
    const std::optional<Uuid>& id() const { return id_; }
    const std::optional<Uuid>& actual() const { return actual_; }
    int64_t storedValue() const { return storedValue_; }

    static const char* caseName(Case kind);
    static const char* description(Case kind);  // what the operator reads
    // The case with its labels and values, for logs.
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return description(kind_); }
    bool operator==(const TurboRepositoryError& other) const {
        return kind_ == other.kind_ && label_ == other.label_ && field_ == other.field_ && value_ == other.value_ &&
               id_ == other.id_ && actual_ == other.actual_ && storedValue_ == other.storedValue_;
    }

private:
    // Every factory: the case with its parts, described once.
    TurboRepositoryError(Case kind, std::string label, std::string field = {}, std::string value = {},
                         std::optional<Uuid> id = std::nullopt, std::optional<Uuid> actual = std::nullopt,
                         int64_t storedValue = 0);

    Case kind_;
    std::string label_;
    std::string field_;
    std::string value_;
    std::optional<Uuid> id_;
    std::optional<Uuid> actual_;
    int64_t storedValue_ = 0;
    std::string detail_;
};

// Column turbo_cards.state; the raw text equals the case name.
enum class TurboPersistedCardState { discovered, processing, needsHuman, committed };
const char* rawValue(TurboPersistedCardState value);
template <>
std::optional<TurboPersistedCardState> fromRawValue<TurboPersistedCardState>(std::string_view text);

// One stored card as the engine sees it.
struct TurboPersistedCard {
    TurboCardEvidence evidence;
    Uuid runID;
    Uuid batchID;
    TurboPersistedCardState state = TurboPersistedCardState::discovered;
    std::optional<int64_t> committedSegment;
    std::optional<double> committedAt;
    int64_t attemptCount = 0;
    std::optional<Uuid> leaseID;
    std::optional<double> leasedAt;
    std::optional<std::string> lastError;

    bool operator==(const TurboPersistedCard&) const = default;
};

// Column turbo_frame_finalizations.stage: "frame_completed", "watermark_saved".
enum class TurboPersistedFrameFinalizationStage { frameCompleted, watermarkSaved };
const char* rawValue(TurboPersistedFrameFinalizationStage value);
template <>
std::optional<TurboPersistedFrameFinalizationStage> fromRawValue<TurboPersistedFrameFinalizationStage>(
    std::string_view text);

// A processed frame whose finalisation (watermark, raw file removal) has begun.
struct TurboPendingFrameFinalization {
    TurboFrameRecord record;
    int64_t commitSegment = 0;
    TurboPersistedFrameFinalizationStage stage = TurboPersistedFrameFinalizationStage::frameCompleted;

    bool operator==(const TurboPendingFrameFinalization&) const = default;
};

// Measures the raw frame files of a run; blocks on the file system.
class TurboDiskUsageProviding {
public:
    virtual ~TurboDiskUsageProviding() = default;
    virtual uint64_t diskUsageBytes(const std::filesystem::path& canonicalDataRootURL, const Uuid& runID,
                                    const std::vector<std::string>& relativePaths) = 0;
};

// The turbo store's 36 operations, in slot order, and the count the backpressure polls.
class TurboFramePersisting {
public:
    virtual ~TurboFramePersisting() = default;

    virtual void migrate() = 0;                                                                       // 1
    virtual void createBatch(const TurboCategoryBatch& batch) = 0;                                    // 2
    virtual void updateBatchState(const Uuid& id, TurboBatchState state, std::optional<double> endedAt) = 0;  // 3
    virtual void appendFrame(const TurboFrameRecord& record) = 0;                                     // 4
    virtual void appendRescanFrame(const TurboFrameRecord& record, const TurboRescanPlan& plan) = 0;  // 5
    virtual std::vector<TurboFrameRecord> leasePendingFrames(const Uuid& runID, int64_t limit, const Uuid& leaseID,
                                                             double now) = 0;  // 6
    virtual std::vector<TurboFrameRecord> leasePendingFrames(const Uuid& runID, const std::vector<Uuid>& frameIDs,
                                                             int64_t limit, const Uuid& leaseID,
                                                             double now) = 0;                            // 7
    virtual void completeFrame(const Uuid& id, const Uuid& leaseID) = 0;                                 // 8
    virtual void completeFrame(const Uuid& id, const Uuid& leaseID, int64_t commitSegment) = 0;          // 9
    virtual std::vector<TurboPendingFrameFinalization> loadPendingFrameFinalizations(const Uuid& runID,
                                                                                     const Uuid& batchID) = 0;  // 10
    virtual void saveFinalizationWatermark(const TurboPendingFrameFinalization& finalization) = 0;             // 11
    virtual void markFrameRawRemoved(const Uuid& id) = 0;                                                      // 12
    virtual void markFrameAmbiguous(const Uuid& id, const Uuid& leaseID, const std::string& reason) = 0;       // 13
    virtual void upsertPlacement(const TurboFramePlacement& placement) = 0;                                    // 14
    virtual void upsertCoverage(const Uuid& runID, const Uuid& batchID, const TurboCoverageEvidence& evidence) = 0;  // 15
    virtual void upsertCard(const TurboCardEvidence& evidence) = 0;                                            // 16
    virtual std::vector<TurboPersistedCard> leasePendingCards(const Uuid& runID, const Uuid& batchID, int64_t limit,
                                                              const Uuid& leaseID, double now) = 0;  // 17
    virtual void restoreExpiredCardLeases(const Uuid& runID, double before) = 0;                     // 18
    virtual void markCardRetryable(const Uuid& id, const Uuid& leaseID, const std::string& error) = 0;  // 19
    virtual bool hasCardsNeedingHuman(const Uuid& runID, const Uuid& batchID) = 0;                     // 20
    virtual void upsertCategoryEvidence(const TurboCategoryEvidence& evidence) = 0;                    // 21
    virtual TurboCategoryProof loadCategoryProof(const Uuid& batchID) = 0;                             // 22
    virtual void markCardCommitted(const Uuid& id, int64_t segment, double at) = 0;                    // 23
    virtual bool reconcileCommittedMarker(const Uuid& id, int64_t segment, double at) = 0;             // 24
    virtual void markCardCommitted(const Uuid& id, const Uuid& leaseID, int64_t segment, double at) = 0;  // 25
    // A card's reading kept ahead of its commit; false (nothing written) when the card is not
    // open any more. Committing the card deletes its reading.
    virtual bool keepCardReading(const Uuid&, const TurboKeptCardReading&, double) { return false; }
    virtual std::optional<TurboKeptCardReading> keptCardReading(const Uuid&) { return std::nullopt; }
    virtual TurboRescanTask enqueueIncompleteCardRescan(const Uuid& runID, const Uuid& batchID,
                                                        const TurboCardRescanRequirement& requirement,
                                                        const std::vector<uint64_t>& expectedAnchorHashes,
                                                        double createdAt) = 0;  // 26
    virtual void enqueueRescan(const TurboRescanTask& task) = 0;                // 27
    virtual void completeRescan(const Uuid& id) = 0;                            // 28
    virtual void saveWatermark(const Uuid& runID, const Uuid& batchID, std::optional<int64_t> lastProcessedSequence,
                               std::optional<int64_t> lastCommittedSegment) = 0;                          // 29
    virtual void restoreExpiredLeases(const Uuid& runID, double before) = 0;                              // 30
    virtual std::optional<double> nextLeaseExpiry(const Uuid& runID, double leaseTimeout) = 0;            // 31
    virtual std::vector<TurboFrameRecord> loadFrames(const Uuid& runID, const Uuid& batchID) = 0;         // 32
    virtual std::vector<Uuid> loadRescanFrameIDs(const Uuid& runID, const Uuid& batchID,
                                                 const TurboRescanPlan& plan) = 0;                        // 33
    virtual std::vector<TurboPersistedCard> loadCards(const Uuid& runID, const Uuid& batchID) = 0;        // 34
    virtual TurboRecoveryState recoveryState(const Uuid& runID) = 0;                                      // 35
    virtual TurboProgressSnapshot progress(const Uuid& runID) = 0;                                        // 36
    // Frames of the batch pending, or leased without a stored analysis (no placement yet).
    virtual int64_t countFramesAwaitingAnalysis(const Uuid& runID, const Uuid& batchID) = 0;
    // Stores a complete band that reaches down to the batch's proven end and drops the batch's
    // incomplete bands that start within it and reach below it: past the end nothing is left
    // to prove. Refused for a band that is not complete or a batch without its end evidence.
    virtual void boundCoverageAtEnd(const Uuid& runID, const Uuid& batchID, const TurboCoverageEvidence& evidence) = 0;
    // The placements of a batch's chain, or of its rescan frames, in capture order: what the
    // recovery state holds of them, without loading the rest of it.
    virtual std::vector<TurboFramePlacement> loadBatchPlacements(const Uuid& runID, const Uuid& batchID,
                                                                 bool rescanFrames) {
        auto state = recoveryState(runID);
        if (!state.batch || state.batch->id != batchID) return {};
        return rescanFrames ? state.rescanPlacements : state.placements;
    }
};

}  // namespace zintaro
