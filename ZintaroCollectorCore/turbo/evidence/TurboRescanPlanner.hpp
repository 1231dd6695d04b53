#pragma once
// The run's in-memory queue of targeted rescans: orders durable rescan tasks by urgency,
// folds nearby tasks of one category and reason into one unit of work and hands out at most
// one plan at a time. Nothing here is durable: a resumed run enqueues its pending tasks again.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/CategoryPath.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class TurboRescanError : public std::exception {
public:
    enum class Case { anchorNotFound };
    explicit TurboRescanError(Case kind = Case::anchorNotFound) : kind_(kind) {}
    Case kind() const { return kind_; }
    const char* caseName() const noexcept { return "anchorNotFound"; }  // for logs
    const char* what() const noexcept override { return "补扫时未能在列表中找回需要补采的位置"; }
    bool operator==(const TurboRescanError& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
};

class TurboRescanPlanner {
public:
    TurboRescanPlanner() = default;

    // Reads the task's id, interval, reason, anchor hashes and creation time; a task already
    // known (queued, active or blocked) is ignored. A card height that is not finite or is
    // negative counts as 0.
    void enqueue(const TurboRescanTask& task, const CategoryPath& category, double calibratedCardHeight);
    // Nothing while a plan is active or the queue is empty; throws TurboRescanError while a
    // plan is blocked, or when the most urgent entry has no anchor hashes (it becomes blocked).
    std::optional<TurboRescanPlan> next();
    std::optional<TurboRescanPlan> blockedPlan() const;
    // Ends the active or blocked plan whose representative taskID this is; otherwise nothing.
    void complete(const Uuid& taskID);
    void fail(const Uuid& taskID, const TurboRescanError& error);

private:
    struct PendingTask {
        Uuid taskID;
        std::vector<Uuid> taskIDs;
        CategoryPath category;
        TurboLogicalInterval logicalInterval;
        TurboRescanReason reason = TurboRescanReason::coverageGap;
        std::vector<uint64_t> expectedAnchorHashes;
        int priority = 0;
        double createdAt = 0;
        uint64_t enqueueOrder = 0;
        double calibratedCardHeight = 0;
    };

    static int priority(TurboRescanReason reason);
    bool contains(const Uuid& taskID) const;
    static PendingTask merge(std::vector<PendingTask> entries);
    static std::vector<uint64_t> orderedUnique(const std::vector<uint64_t>& values);
    static std::vector<Uuid> orderedUniqueTaskIDs(const std::vector<Uuid>& values);

    mutable std::mutex mutex_;
    std::vector<PendingTask> pendingTasks_;
    std::optional<TurboRescanPlan> activePlan_;
    std::optional<TurboRescanPlan> blockedRescanPlan_;
    uint64_t nextEnqueueOrder_ = 0;
};

}  // namespace zintaro
