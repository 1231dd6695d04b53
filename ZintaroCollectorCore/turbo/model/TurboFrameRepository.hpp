#pragma once
// The turbo engine's durable store: its own connection to the shared "collection.sqlite3",
// twelve tables with their indexes and 24 write-guard triggers, the migration of older
// files, the checks run at every open, and the frame and card work queues.
//
// Stored rows are guarded four times (code before writing, triggers, loaders, open-time
// checks); nothing repairs a row. One mutex serialises the operations; it is released only
// while progress() waits for the disk usage provider.

#include <cstdint>
#include <exception>
#include <type_traits>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/SQLiteDatabase.hpp"
#include "turbo/model/TurboFramePaths.hpp"
#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

class TurboFrameRepository : public TurboFramePersisting {
public:
    // Opens the file; touches no table (migrate() does). Throws SQLiteDatabaseError.
    TurboFrameRepository(const std::filesystem::path& databaseURL,
                         std::shared_ptr<TurboDiskUsageProviding> diskUsageProvider);
    ~TurboFrameRepository() override;

    const std::filesystem::path& dataRootURL() const { return dataRootURL_; }

    void migrate() override;
    void createBatch(const TurboCategoryBatch& batch) override;
    void updateBatchState(const Uuid& id, TurboBatchState state, std::optional<double> endedAt) override;
    void appendFrame(const TurboFrameRecord& record) override;
    void appendRescanFrame(const TurboFrameRecord& record, const TurboRescanPlan& plan) override;
    std::vector<TurboFrameRecord> leasePendingFrames(const Uuid& runID, int64_t limit, const Uuid& leaseID,
                                                     double now) override;
    std::vector<TurboFrameRecord> leasePendingFrames(const Uuid& runID, const std::vector<Uuid>& frameIDs,
                                                     int64_t limit, const Uuid& leaseID, double now) override;
    void completeFrame(const Uuid& id, const Uuid& leaseID) override;
    void completeFrame(const Uuid& id, const Uuid& leaseID, int64_t commitSegment) override;
    std::vector<TurboPendingFrameFinalization> loadPendingFrameFinalizations(const Uuid& runID,
                                                                             const Uuid& batchID) override;
    void saveFinalizationWatermark(const TurboPendingFrameFinalization& finalization) override;
    void markFrameRawRemoved(const Uuid& id) override;
    void markFrameAmbiguous(const Uuid& id, const Uuid& leaseID, const std::string& reason) override;
    void upsertPlacement(const TurboFramePlacement& placement) override;
    void upsertCoverage(const Uuid& runID, const Uuid& batchID, const TurboCoverageEvidence& evidence) override;
    void upsertCard(const TurboCardEvidence& evidence) override;
    std::vector<TurboPersistedCard> leasePendingCards(const Uuid& runID, const Uuid& batchID, int64_t limit,
                                                      const Uuid& leaseID, double now) override;
    void restoreExpiredCardLeases(const Uuid& runID, double before) override;
    void markCardRetryable(const Uuid& id, const Uuid& leaseID, const std::string& error) override;
    bool hasCardsNeedingHuman(const Uuid& runID, const Uuid& batchID) override;
    void upsertCategoryEvidence(const TurboCategoryEvidence& evidence) override;
    TurboCategoryProof loadCategoryProof(const Uuid& batchID) override;
    void markCardCommitted(const Uuid& id, int64_t segment, double at) override;
    bool reconcileCommittedMarker(const Uuid& id, int64_t segment, double at) override;
    void markCardCommitted(const Uuid& id, const Uuid& leaseID, int64_t segment, double at) override;
    bool keepCardReading(const Uuid& cardID, const TurboKeptCardReading& reading, double at) override;
    std::optional<TurboKeptCardReading> keptCardReading(const Uuid& cardID) override;
    TurboRescanTask enqueueIncompleteCardRescan(const Uuid& runID, const Uuid& batchID,
                                                const TurboCardRescanRequirement& requirement,
                                                const std::vector<uint64_t>& expectedAnchorHashes,
                                                double createdAt) override;
    void enqueueRescan(const TurboRescanTask& task) override;
    void completeRescan(const Uuid& id) override;
    void saveWatermark(const Uuid& runID, const Uuid& batchID, std::optional<int64_t> lastProcessedSequence,
                       std::optional<int64_t> lastCommittedSegment) override;
    void restoreExpiredLeases(const Uuid& runID, double before) override;
    std::optional<double> nextLeaseExpiry(const Uuid& runID, double leaseTimeout) override;
    std::vector<TurboFrameRecord> loadFrames(const Uuid& runID, const Uuid& batchID) override;
    std::vector<Uuid> loadRescanFrameIDs(const Uuid& runID, const Uuid& batchID, const TurboRescanPlan& plan) override;
    std::vector<TurboPersistedCard> loadCards(const Uuid& runID, const Uuid& batchID) override;
    TurboRecoveryState recoveryState(const Uuid& runID) override;
    std::vector<TurboFramePlacement> loadBatchPlacements(const Uuid& runID, const Uuid& batchID,
                                                         bool rescanFrames) override;
    TurboProgressSnapshot progress(const Uuid& runID) override;
    int64_t countFramesAwaitingAnalysis(const Uuid& runID, const Uuid& batchID) override;
    void boundCoverageAtEnd(const Uuid& runID, const Uuid& batchID, const TurboCoverageEvidence& evidence) override;

    // The pure rules the store applies before writing and when reading back.
    static bool validPlacementStorageGeometry(const TurboFramePlacement& placement);
    static void validatePlacementChain(const std::vector<TurboFramePlacement>& placements);
    static bool contains(const TurboPixelRect& outer, const TurboPixelRect& inner);
    static std::vector<Uuid> sortedUnique(const std::vector<Uuid>& ids);
    static void validateFrameGeometry(const TurboFrameRecord& record);

    // The 24 trigger names in creation order (for checks of the installed set).
    static const std::vector<std::string>& triggerNames();

private:
    struct Proofs;  // category proofs read once per open-time check
    SQLiteDatabase& db();
    template <class F>
    auto transaction(F&& body) -> decltype(body());

    // Migration routines and open-time checks.
    void migrateLocked();
    void addColumnIfNeeded(const std::string& table, const std::string& named, const std::string& definition);
    void migrateUnreleasedCardEvidence();
    void ensureCurrentCardEvidenceTable();
    void addSourceListColumnsIfNeeded();
    void failIfAny(const std::string& sql, const std::string& label);
    void validateMigratedIntegrity();
    void validateBatchStorageIntegrity();
    void validateFrameStorageIntegrity();
    void validateFrameFinalizationIntegrity();
    void validateCategoryEvidenceStorageIntegrity();
    void validateCardStorageIntegrity();
    void validateSourceListIntegrity();
    void validateFrameContentIntegrity();
    void validatePlacementHeightIntegrity();
    void validateCategoryEvidenceIntegrity();
    void validateFrameTimestampIntegrity();
    void validatePersistedCardEvidenceIntegrity();
    void validateBatchRecognitionReadiness();

    // Shared routines.
    // Writes a coverage band, in one transaction with whatever else the caller writes there.
    void storeCoverageLocked(const Uuid& runID, const Uuid& batchID, const TurboCoverageEvidence& evidence,
                             const std::function<void()>& alsoInTransaction);
    bool recordExists(const std::string& table, const Uuid& id);
    bool batchRecognitionIsReady(const Uuid& id);
    std::vector<std::string> columnNames(const std::string& table);

    // Loaders and decoders.
    std::vector<std::string> frameRelativePaths(const Uuid& runID);
    std::optional<TurboCategoryBatch> loadLatestBatch(const Uuid& runID);
    std::pair<std::optional<int64_t>, std::optional<int64_t>> loadWatermark(const Uuid& runID, const Uuid& batchID);
    // The batch's placement chain (validated), or with `rescanFrames` the placements of its
    // rescan proof frames, which stand outside the chain; both in capture order.
    std::vector<TurboFramePlacement> loadPlacements(const Uuid& batchID, bool rescanFrames = false);
    bool isRescanFrame(const Uuid& frameID);
    std::optional<TurboFramePlacement> loadPlacement(const Uuid& frameID);
    TurboFramePlacement decodePlacement(SQLiteStatement& row);
    std::vector<TurboCoverageEvidence> loadCoverage(const Uuid& batchID);
    std::vector<TurboRescanTask> loadPendingRescans(const Uuid& runID, const Uuid& batchID);
    std::vector<TurboCardRescanFrame> loadCardRescanFrames(const Uuid& runID, const Uuid& batchID);
    TurboRescanTask decodeRescanTask(SQLiteStatement& row);
    TurboFrameRecord decodeFrame(SQLiteStatement& row, int first = 0);
    TurboFrameRecord loadFrameRecord(const Uuid& id);
    std::optional<TurboCategoryEvidence> loadCategoryEvidence(const Uuid& id);
    TurboCategoryEvidence decodeCategoryEvidence(SQLiteStatement& row);
    void validateCategoryEvidence(const TurboCategoryEvidence& evidence);
    bool placementIsReferenced(const Uuid& frameID, const Uuid& batchID);
    std::pair<uint64_t, Uuid> categoryBatchMetadata(const Uuid& batchID);
    Uuid batchRunID(const Uuid& batchID);
    TurboCategoryProof loadCategoryProofLocked(const Uuid& batchID);
    TurboPersistedCard decodeCard(SQLiteStatement& row, Proofs* proofs);
    std::vector<TurboPersistedCard> loadCardsLocked(const Uuid& runID, const Uuid& batchID);

    // Card evidence re-validation.
    std::optional<TurboCardEvidence> loadCardEvidence(const Uuid& id, Proofs* proofs = nullptr);
    void validateCardEvidence(const TurboCardEvidence& evidence, Proofs* proofs = nullptr);
    // source: "text" or "picture", named in the refusal with the figures that failed.
    void bindPlacement(const char* source, const Uuid& frameID, const TurboPixelRect& cardCrop,
                       const TurboFrameRecord& frame, const TurboCardEvidence& evidence);

    // Writes shared by several operations.
    void appendFrameLocked(const TurboFrameRecord& record);
    void completeFrameLocked(const Uuid& id, const Uuid& leaseID);
    void saveWatermarkLocked(const Uuid& runID, const Uuid& batchID, std::optional<int64_t> lastProcessedSequence,
                             std::optional<int64_t> lastCommittedSegment);
    void validatePlacementNeighbours(const TurboFramePlacement& placement, const TurboFrameRecord& frame);
    bool reconcileCommittedMarkerLocked(const Uuid& id, int64_t segment, double at);
    void dropKeptReadingLocked(const Uuid& cardID);
    void markCardCommittedLocked(const Uuid& id, const Uuid& leaseID, int64_t segment, double at);

    // Card evidence already checked in full, by card, for one batch at a time. Stored evidence
    // never changes and the frames and placements it names are frozen once it names them, so a
    // card read again with the same text needs no second check unless the batch's category
    // evidence has grown since (a new divider changes which proof a card falls under) or a
    // transaction that may have shown rows it then took back was rolled back.
    struct CheckedCard {
        std::string json;
        TurboCardEvidence evidence;
    };
    std::optional<Uuid> checkedCardsBatch_;
    std::unordered_map<Uuid, CheckedCard> checkedCards_;
    const TurboCardEvidence* checkedEvidence(const Uuid& cardID, const Uuid& batchID, const std::string& json) const;
    void rememberChecked(const Uuid& cardID, const Uuid& batchID, std::string json, const TurboCardEvidence& evidence);
    void forgetCheckedCards() noexcept;

    std::mutex mutex_;
    std::unique_ptr<SQLiteDatabase> database_;
    std::filesystem::path dataRootURL_;
    std::shared_ptr<TurboDiskUsageProviding> diskUsageProvider_;
};

template <class F>
inline auto TurboFrameRepository::transaction(F&& body) -> decltype(body()) {
    db().execute("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            db().execute("COMMIT");
        } else {
            auto value = body();
            db().execute("COMMIT");
            return value;
        }
    } catch (...) {
        auto first = std::current_exception();
        forgetCheckedCards();
        // SQLite may already have ended the transaction itself.
        if (database_ && database_->connection() && sqlite3_get_autocommit(database_->connection()) == 0) {
            try {
                database_->execute("ROLLBACK");
            } catch (...) {
                auto rollback = std::current_exception();
                database_.reset();  // unusable from here on
                throw SQLiteTransactionError(first, rollback);
            }
        }
        std::rethrow_exception(first);
    }
}

}  // namespace zintaro
