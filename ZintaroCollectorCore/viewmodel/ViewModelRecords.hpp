#pragma once
// The small values through which the view model tells the window what to show and what may
// be pressed, and the records it hands around.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/ScreenMetricsReading.hpp"
#include "preparation/CollectorRunBuilding.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"

namespace zintaro {

enum class PermissionRequirement { screenRecording, accessibility };
const char* rawValue(PermissionRequirement requirement);

struct MirrorStatus {
    enum class Kind { connected, unknown, disconnected };
    Kind kind = Kind::unknown;
    std::string title;  // connected only

    static MirrorStatus connected(std::string title) { return {Kind::connected, std::move(title)}; }
    static MirrorStatus unknown() { return {Kind::unknown, {}}; }
    static MirrorStatus disconnected() { return {Kind::disconnected, {}}; }
    bool operator==(const MirrorStatus& o) const { return kind == o.kind && (kind != Kind::connected || title == o.title); }
};

struct CollectorBanner {
    enum class Kind { permissionRequired, returnToStoreRequired, humanActionRequired, failure, message, mirrorRequired };
    Kind kind = Kind::message;
    PermissionRequirement permission = PermissionRequirement::screenRecording;  // permissionRequired only
    std::string text;  // store name for returnToStoreRequired; full text for the next three

    static CollectorBanner permissionRequired(PermissionRequirement p) { return {Kind::permissionRequired, p, {}}; }
    static CollectorBanner returnToStoreRequired(std::string store) {
        return {Kind::returnToStoreRequired, PermissionRequirement::screenRecording, std::move(store)};
    }
    static CollectorBanner humanActionRequired(std::string t) {
        return {Kind::humanActionRequired, PermissionRequirement::screenRecording, std::move(t)};
    }
    static CollectorBanner failure(std::string t) { return {Kind::failure, PermissionRequirement::screenRecording, std::move(t)}; }
    static CollectorBanner message(std::string t) { return {Kind::message, PermissionRequirement::screenRecording, std::move(t)}; }
    static CollectorBanner mirrorRequired() { return {Kind::mirrorRequired, PermissionRequirement::screenRecording, {}}; }

    // What the banner card shows, and the label of its single button (empty: none).
    std::string displayText() const;
    std::string buttonTitle() const;

    bool operator==(const CollectorBanner& o) const {
        if (kind != o.kind) return false;
        if (kind == Kind::permissionRequired) return permission == o.permission;
        if (kind == Kind::mirrorRequired) return true;
        return text == o.text;
    }
};

struct ExportStatus {
    enum class Kind { succeeded, failed, idle, exporting };
    Kind kind = Kind::idle;
    std::filesystem::path url;  // succeeded
    std::string message;        // failed

    static ExportStatus succeeded(std::filesystem::path u) { return {Kind::succeeded, std::move(u), {}}; }
    static ExportStatus failed(std::string m) { return {Kind::failed, {}, std::move(m)}; }
    static ExportStatus idle() { return {}; }
    static ExportStatus exporting() { return {Kind::exporting, {}, {}}; }
    bool operator==(const ExportStatus&) const = default;
};

enum class CompositionKind { unavailable, production };
enum class CollectionPipelineStrategy { live, deferredVisual };
enum class StoreRunConflictDecision { continuePrevious, startNew };

class CollectionPipelineRoutingError : public std::exception {
public:
    enum class Case { speedAwareBuilderRequired };
    explicit CollectionPipelineRoutingError(Case c = Case::speedAwareBuilderRequired) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* caseName() const { return "speedAwareBuilderRequired"; }
    const char* what() const noexcept override { return "speedAwareBuilderRequired"; }
    bool operator==(const CollectionPipelineRoutingError&) const = default;

private:
    Case case_;
};

// A history run chosen for continuation can no longer be continued.
class HistoryContinuationError : public std::exception {
public:
    enum class Case { noLongerResumable };
    const char* caseName() const { return "noLongerResumable"; }
    const char* what() const noexcept override { return "noLongerResumable"; }
};

// The folder to remove does not sit directly inside the runs folder.
class HistoryTaskDirectoryError : public std::exception {
public:
    enum class Case { unsafePath };
    explicit HistoryTaskDirectoryError(std::string path);
    const std::string& path() const { return path_; }
    const char* caseName() const { return "unsafePath"; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string path_;
    std::string description_;
};

struct CollectorControls {
    bool canStart = false;
    bool canPause = false;
    bool canResume = false;
    bool canStop = false;
    bool canCalibrate = false;
    bool canExport = false;
    bool canRetryMirror = false;

    static CollectorControls forState(const CollectionState& state, bool hasCurrentRun, const ExportStatus& exportStatus);
    bool operator==(const CollectorControls&) const = default;
};

struct CollectorStats {
    int productCount = 0;
    int categoryCount = 0;
    double averageScreenTime = 0;
    double hundredProductDuration = 0;
    double cpuPercent = 0;
    uint64_t memoryBytes = 0;
    bool operator==(const CollectorStats&) const = default;
};

struct RecentProduct {
    std::string id;
    Uuid productID;
    std::string name;
    std::string category;
    std::string primaryCategory;
    std::optional<std::string> secondaryCategory;
    std::string categoryDisplayName;
    double capturedAt = 0;
    int64_t regularPriceCents = 0;
    std::optional<int64_t> activityPriceCents;
    std::optional<int64_t> salesCount;
    std::optional<std::string> salesRaw;
    double confidence = 0;
    std::filesystem::path imageURL;

    RecentProduct() = default;
    RecentProduct(const ExportRow& row, const std::filesystem::path& imagesRoot);
    bool operator==(const RecentProduct&) const = default;
};

struct RecentProductSection {
    std::string id;
    std::string title;
    std::vector<RecentProduct> products;
    bool operator==(const RecentProductSection&) const = default;
};

// A minimum-interval gate for publication, on the view model's clock.
struct StatsThrottle {
    double minimumInterval = 0;
    std::optional<double> lastRenderTime;

    StatsThrottle() = default;
    explicit StatsThrottle(double minimumInterval);
    bool shouldRender(double t);
    bool operator==(const StatsThrottle&) const = default;
};

struct StoreRunConflict {
    ResumableRun resumable;
    std::string currentStoreName;
    int existingProductCount = 0;
    const Uuid& id() const { return resumable.runID; }
    bool operator==(const StoreRunConflict&) const = default;
};

// Collecting time of a run: closed stretches plus the open one.
struct ActiveCollectionTimer {
    double accumulated = 0;
    std::optional<double> runningSince;

    ActiveCollectionTimer() = default;
    explicit ActiveCollectionTimer(double accumulated);
    void transition(bool isCollecting, double at);
    void transition(const CollectionState& state, double at) { transition(state.is(CollectionState::Kind::running), at); }
    double elapsed(double at) const;
    static std::string formatted(double seconds);
    bool operator==(const ActiveCollectionTimer&) const = default;
};

// Newest first: later capture first, then the greater upper-case product identifier; stable.
void sortRowsNewestFirst(std::vector<ExportRow>& rows);
std::vector<RecentProductSection> makeRecentProductSections(const std::vector<RecentProduct>& products);
// Seconds per hundred products from the gaps between the newest 100 rows (gaps over 30 s left
// out); 0 when fewer than two rows, or rows stored within a second together, tell no pace.
double estimatedHundredProductDuration(const std::vector<ExportRow>& sortedRows);

// Store name read on screen against a stored one: whitespace and case are ignored, and a
// name cut short with an ellipsis matches by its first four or more characters.
bool storeNamesMatch(const std::string& observed, const std::string& expected);

}  // namespace zintaro
