#pragma once
// The collection store's interface and the records that cross it. Every operation blocks
// and may throw; callers run them on worker threads.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/CollectionModels.hpp"

namespace zintaro {

struct ScreenCommit {
    Uuid runID;
    std::string category;
    Uuid captureID;
    uint64_t frameHash = 0;
    int scrollIndex = 0;
    std::vector<ProductDraft> products;
    bool operator==(const ScreenCommit&) const = default;
};

struct CommitResult {
    int insertedProducts = 0;
    int existingProducts = 0;
    int insertedCategoryRelationships = 0;
    bool operator==(const CommitResult&) const = default;
};

struct Checkpoint {
    Uuid runID;
    std::string category;
    Uuid captureID;
    uint64_t frameHash = 0;
    int scrollIndex = 0;
    double committedAt = 0;
    bool operator==(const Checkpoint&) const = default;
};

struct ResumeProductAnchor {
    Uuid productID;
    std::string category;
    std::string productName;
    int64_t regularPriceCents = 0;
    std::optional<int64_t> activityPriceCents;
    uint64_t imageFingerprint = 0;
    int scrollIndex = 0;
    double capturedAt = 0;
    bool operator==(const ResumeProductAnchor&) const = default;
};

struct ResumableRun {
    Uuid runID;
    std::string storeName;
    Checkpoint checkpoint;
    std::optional<ResumeProductAnchor> anchor;
    bool operator==(const ResumableRun&) const = default;
};

struct ExportRow {
    Uuid runID;
    Uuid productID;
    std::string storeName;
    std::string category;
    std::string productName;
    int64_t regularPriceCents = 0;
    std::optional<int64_t> activityPriceCents;
    std::optional<int64_t> salesCount;
    std::optional<std::string> salesRaw;
    std::string imageRelativePath;
    double capturedAt = 0;
    double confidence = 0;
    std::optional<std::string> storedPrimaryCategory;
    std::optional<std::string> storedSecondaryCategory;

    std::string primaryCategory() const;
    std::string secondaryCategory() const;
    bool operator==(const ExportRow&) const = default;
};

enum class CollectionRunTerminalState { completed, userStopped };
std::string_view rawValue(CollectionRunTerminalState state);

enum class CollectionRunDisplayState { inProgress, completed, userStopped, failed };
std::string_view rawValue(CollectionRunDisplayState state);
std::string_view displayTitle(CollectionRunDisplayState state);
std::optional<CollectionRunDisplayState> collectionRunDisplayStateFromRaw(std::string_view raw);

struct CollectionRunHistoryItem {
    Uuid runID;
    std::string storeName;
    double startedAt = 0;
    double updatedAt = 0;
    CollectionRunDisplayState displayState = CollectionRunDisplayState::inProgress;
    int productCount = 0;
    int categoryCount = 0;
    double activeDuration = 0;

    bool canExport() const { return productCount > 0; }
    bool canDelete() const { return displayState != CollectionRunDisplayState::inProgress; }
    bool canContinueCollection() const { return displayState == CollectionRunDisplayState::inProgress; }
    // `timeZone` is an IANA zone name ("Asia/Shanghai"); empty means the local zone.
    std::string defaultExportFileName(const std::string& timeZone = {}) const;
    bool operator==(const CollectionRunHistoryItem&) const = default;
};

struct CollectionLogEvent {
    enum class Kind { info, warning, error, debug };
    Kind kind = Kind::info;
    std::string message;  // the text; for debug, the snake_case event name
    std::map<std::string, std::string> details;  // debug only

    static CollectionLogEvent info(std::string m) { return {Kind::info, std::move(m), {}}; }
    static CollectionLogEvent warning(std::string m) { return {Kind::warning, std::move(m), {}}; }
    static CollectionLogEvent error(std::string m) { return {Kind::error, std::move(m), {}}; }
    static CollectionLogEvent debug(std::string name, std::map<std::string, std::string> details = {}) {
        return {Kind::debug, std::move(name), std::move(details)};
    }
    // The stored message of a debug event: the name, then " [details=" + compact JSON + "]"
    // when there are details.
    static std::string messageWithDetails(const std::string& name, const std::map<std::string, std::string>& details);
    bool operator==(const CollectionLogEvent&) const = default;
};
std::string_view levelText(CollectionLogEvent::Kind kind);

struct CollectionLogEntry {
    int64_t id = 0;
    std::string level;
    std::string message;
    double createdAt = 0;

    // The details map embedded in `message`, empty when there is none or it cannot be read.
    std::map<std::string, std::string> details() const { return extractDetails(message); }
    // `message` without its details suffix.
    std::string compactMessage() const;
    static std::map<std::string, std::string> extractDetails(const std::string& message);
    bool operator==(const CollectionLogEntry&) const = default;
};

struct ProductDeletionResult {
    int deletedProductCount = 0;
    std::set<std::string> unreferencedImagePaths;
    bool operator==(const ProductDeletionResult&) const = default;
};

struct CollectionRunDeletionResult {
    Uuid runID;
    int deletedProductCount = 0;
    bool operator==(const CollectionRunDeletionResult&) const = default;
};

// Something that receives log events; never fails its caller.
class CollectionEventSink {
public:
    virtual ~CollectionEventSink() = default;
    virtual void record(const CollectionLogEvent& event, const Uuid& runID) = 0;
};

class CollectionRepositoryProtocol {
public:
    virtual ~CollectionRepositoryProtocol() = default;

    virtual void migrate() = 0;
    virtual void updateRunMetadata(const Uuid& runID, const std::string& storeName) = 0;
    virtual double activeCollectionDuration(const Uuid& runID) { return 0; }
    virtual void saveActiveCollectionDuration(const Uuid& runID, double seconds) {}
    virtual void activateRun(const Uuid& runID) = 0;
    virtual void reactivateRun(const Uuid& runID) { activateRun(runID); }
    virtual CommitResult commitScreen(const ScreenCommit& commit) = 0;
    virtual CommitResult commitTurboCard(const Uuid& cardID, const ScreenCommit& commit) { return commitScreen(commit); }
    virtual bool hasCommittedTurboCard(const Uuid& cardID, const Uuid& runID) { return false; }
    virtual std::optional<Checkpoint> resumeCheckpoint(const Uuid& runID) = 0;
    virtual std::optional<ResumeProductAnchor> latestResumeAnchor(const Uuid& runID, const std::string& category) {
        return std::nullopt;
    }
    virtual std::optional<ResumableRun> latestResumableRun() = 0;
    virtual std::optional<ResumableRun> resumableRun(const Uuid& runID) {
        auto latest = latestResumableRun();
        if (latest && latest->runID == runID) return latest;
        return std::nullopt;
    }
    // The active run while it has saved nothing (no checkpoint yet): a start continues it
    // rather than leaving it behind as an empty run that shows 进行中 for ever.
    virtual std::optional<Uuid> unsavedActiveRun() { return std::nullopt; }
    virtual void abandonResumableRun(const Uuid& runID) {}
    virtual void markRunTerminal(const Uuid& runID, CollectionRunTerminalState state) = 0;
    virtual void markRunDisplayState(const Uuid& runID, CollectionRunDisplayState state) {}
    virtual std::vector<CollectionRunHistoryItem> collectionRunHistory(const std::optional<std::string>& storeQuery) {
        return {};
    }
    virtual std::vector<ExportRow> exportRows(const Uuid& runID) = 0;
    // The cards a turbo run has stored from its scan and not yet committed as products: a turbo
    // run commits a category's cards only once its end is proven, so a long category shows its
    // progress here first. 0 for a run of the standard engine.
    virtual int64_t pendingTurboCardCount(const Uuid& runID) { return 0; }
    // True when the issue was stored; false when nothing was written (the caller logs that).
    virtual bool recordProductIssue(const ProductIssue& issue) { return false; }
    // An issue about a screen that was not committed (its category could not be confirmed):
    // the screen is stored as a capture of the issue's category, without products and
    // without moving the checkpoint, and the issue with it.
    virtual bool recordScreenIssue(const ProductIssue& issue) { return recordProductIssue(issue); }
    virtual std::vector<ProductIssue> productIssues(const Uuid& runID) { return {}; }
    virtual ProductDeletionResult deleteProduct(const Uuid& runID, const Uuid& productID) = 0;
    virtual ProductDeletionResult deleteAllProducts(const Uuid& runID) = 0;
    virtual CollectionRunDeletionResult deleteCollectionRun(const Uuid& runID) { return {runID, 0}; }
    virtual std::vector<CollectionLogEntry> logEntries(const std::optional<Uuid>& runID, int limit) { return {}; }
};

}  // namespace zintaro
