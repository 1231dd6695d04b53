#pragma once
// The collection store on the SQLite file "collection.sqlite3": runs, captures, products
// and their categories, checkpoints, turbo card markers, log events and product issues.
// One connection, one mutex: operations run one at a time and never interleave their
// statements; every multi-statement write is one "BEGIN IMMEDIATE" transaction.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/CollectionRepositoryProtocol.hpp"
#include "storage/DeduplicationService.hpp"
#include "storage/SQLiteDatabase.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class CollectionRepository final : public CollectionRepositoryProtocol {
public:
    class RepositoryError : public std::exception {
    public:
        enum class Case {
            sourceCaptureMismatch,   // expected, actual
            invalidTurboCardCommit,  // reason
            runNotFound,             // runID
            runIsActive,             // runID
            invalidStoreName,
            notADatabase,        // path: the file is damaged or holds something other than a SQLite database
            readOnlyDatabase,    // path: the file cannot be written
            cannotOpenDatabase,  // path: the file cannot be opened (a folder, no access)
            newerDatabase,       // path: written by a newer version of the application
        };

        static RepositoryError sourceCaptureMismatch(const Uuid& expected, const Uuid& actual);
        static RepositoryError invalidTurboCardCommit(std::string reason);
        static RepositoryError runNotFound(const Uuid& runID);
        static RepositoryError runIsActive(const Uuid& runID);
        static RepositoryError invalidStoreName();
        static RepositoryError notADatabase(std::string path);
        static RepositoryError readOnlyDatabase(std::string path);
        static RepositoryError cannotOpenDatabase(std::string path);
        static RepositoryError newerDatabase(std::string path);

        Case errorCase() const { return case_; }
        const Uuid& expected() const { return expected_; }
        const Uuid& actual() const { return actual_; }
        const Uuid& runID() const { return runID_; }
        const std::string& reason() const { return reason_; }
        const std::string& path() const { return path_; }
        const char* caseName() const;
        // The case name with its payload; the file cases read in Chinese and name the file,
        // as the operator sees them.
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const RepositoryError& o) const {
            return case_ == o.case_ && expected_ == o.expected_ && actual_ == o.actual_ && runID_ == o.runID_ &&
                   reason_ == o.reason_ && path_ == o.path_;
        }

    private:
        explicit RepositoryError(Case c) : case_(c) {}
        static RepositoryError aboutFile(Case c, std::string path);
        void describe();
        Case case_;
        Uuid expected_, actual_, runID_;
        std::string reason_;
        std::string path_;
        std::string description_;
    };

    static constexpr const char* kLegacyMarkerReason = "legacy marker rows cannot prove product-category identity";
    static constexpr const char* kMissingEvidenceReason = "marker references missing business evidence";
    static constexpr const char* kSingleAssociationReason = "expected exactly one product-category association";

    // Opens the file (":memory:" for an in-memory store); touches no table until migrate().
    // Throws cannotOpenDatabase when the file cannot be opened and newerDatabase when a newer
    // version of the application wrote it; either leaves the file as it is.
    explicit CollectionRepository(const std::string& databasePath,
                                  std::shared_ptr<const Clock> clock = SystemClock::shared());

    void migrate() override;
    void updateRunMetadata(const Uuid& runID, const std::string& storeName) override;
    double activeCollectionDuration(const Uuid& runID) override;
    void saveActiveCollectionDuration(const Uuid& runID, double seconds) override;
    void activateRun(const Uuid& runID) override;
    void reactivateRun(const Uuid& runID) override;
    CommitResult commitScreen(const ScreenCommit& commit) override;
    CommitResult commitTurboCard(const Uuid& cardID, const ScreenCommit& commit) override;
    bool hasCommittedTurboCard(const Uuid& cardID, const Uuid& runID) override;
    std::optional<Checkpoint> resumeCheckpoint(const Uuid& runID) override;
    std::optional<ResumeProductAnchor> latestResumeAnchor(const Uuid& runID, const std::string& category) override;
    std::optional<ResumableRun> latestResumableRun() override;
    std::optional<ResumableRun> resumableRun(const Uuid& runID) override;
    std::optional<Uuid> unsavedActiveRun() override;
    void abandonResumableRun(const Uuid& runID) override;
    void markRunTerminal(const Uuid& runID, CollectionRunTerminalState state) override;
    void markRunDisplayState(const Uuid& runID, CollectionRunDisplayState state) override;
    std::vector<CollectionRunHistoryItem> collectionRunHistory(const std::optional<std::string>& storeQuery) override;
    std::vector<ExportRow> exportRows(const Uuid& runID) override;
    int64_t pendingTurboCardCount(const Uuid& runID) override;
    bool recordProductIssue(const ProductIssue& issue) override;
    bool recordScreenIssue(const ProductIssue& issue) override;
    std::vector<ProductIssue> productIssues(const Uuid& runID) override;
    ProductDeletionResult deleteProduct(const Uuid& runID, const Uuid& productID) override;
    ProductDeletionResult deleteAllProducts(const Uuid& runID) override;
    CollectionRunDeletionResult deleteCollectionRun(const Uuid& runID) override;
    std::vector<CollectionLogEntry> logEntries(const std::optional<Uuid>& runID, int limit) override;

    // Best effort for its callers: they drop its failure. `runID` files the event under that
    // run unless a debug event names its own run in its details.
    void recordEvent(const CollectionLogEvent& event, const std::optional<Uuid>& runID = std::nullopt);

private:
    struct Association {
        Uuid productID;
        std::string category;
    };
    struct CommitOutcome {
        CommitResult counts;
        std::vector<Association> associations;
    };

    template <class F>
    auto guarded(F&& body) -> decltype(body());

    CommitOutcome commitScreenTransactionBody(const ScreenCommit& commit);
    void upsertRun(const Uuid& runID, double timestamp);
    void upsertCategory(const Uuid& runID, const std::string& name, double timestamp);
    void upsertCapture(const ScreenCommit& commit, double timestamp);
    std::vector<StoredProductSummary> loadProductSummaries(const Uuid& runID);
    std::optional<Uuid> findProductID(const Uuid& runID, const std::string& identityKey);
    void insertProduct(const Uuid& id, const Uuid& runID, const ProductDraft& draft, double timestamp);
    void touchProduct(const Uuid& id, const Uuid& runID, double timestamp);
    bool upgradeObservationIfNeeded(const Uuid& id, const Uuid& runID, const ProductDraft& draft,
                                    const StoredProductSummary& existing, double timestamp);
    bool insertCategoryRelationship(const Uuid& runID, const Uuid& productID, const std::string& category,
                                    int scrollIndex, double timestamp);
    void upsertCheckpoint(const ScreenCommit& commit, double timestamp);
    bool turboCardCommitExists(const Uuid& cardID, const Uuid& runID);
    void upsertActivePointer(const Uuid& runID, double timestamp);
    ProductDeletionResult deleteProducts(const Uuid& runID, const std::optional<Uuid>& productID);
    void deleteEmptyInactiveRuns();
    std::optional<ResumableRun> resumableRunRow(const std::optional<Uuid>& runID, bool requireVisibleName);
    std::optional<ResumeProductAnchor> latestResumeAnchorLocked(const Uuid& runID, const std::string& category);
    std::vector<std::string> columnNames(const std::string& table);
    bool isFromNewerVersion();
    void addColumnIfMissing(const std::string& table, const std::string& column, const std::string& definition);

    std::mutex mutex_;
    std::string path_;
    SQLiteDatabase database_;
    std::shared_ptr<const Clock> clock_;
    DeduplicationService deduplicationService_;
    bool hasCrossedEventHighWater_ = false;
    // Warnings and errors kept in the event journal beyond its newest 500 rows.
    static constexpr int kKeptAlerts = 200;
};

// Whether an upgraded reading improves a stored one (exposed for its own tests).
bool isBetterObservation(const ProductDraft& draft, const StoredProductSummary& stored);
bool isMoreCompleteOverlapName(std::string_view candidate, std::string_view stored);

}  // namespace zintaro
