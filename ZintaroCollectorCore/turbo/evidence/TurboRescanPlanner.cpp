#include "turbo/evidence/TurboRescanPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace zintaro {

int TurboRescanPlanner::priority(TurboRescanReason reason) {
    switch (reason) {
        case TurboRescanReason::categoryConflict: return 0;
        case TurboRescanReason::coverageGap:
        case TurboRescanReason::registrationConflict:
        case TurboRescanReason::incompleteCardEvidence: return 1;
        case TurboRescanReason::fieldConflict: return 2;
        case TurboRescanReason::imagePlaceholder: return 3;
    }
    return 3;
}

std::vector<uint64_t> TurboRescanPlanner::orderedUnique(const std::vector<uint64_t>& values) {
    std::vector<uint64_t> out;
    std::unordered_set<uint64_t> seen;
    for (uint64_t v : values)
        if (seen.insert(v).second) out.push_back(v);
    return out;
}

std::vector<Uuid> TurboRescanPlanner::orderedUniqueTaskIDs(const std::vector<Uuid>& values) {
    std::vector<Uuid> out;
    std::unordered_set<Uuid> seen;
    for (const auto& v : values)
        if (seen.insert(v).second) out.push_back(v);
    return out;
}

bool TurboRescanPlanner::contains(const Uuid& taskID) const {
    auto in = [&taskID](const std::vector<Uuid>& ids) { return std::find(ids.begin(), ids.end(), taskID) != ids.end(); };
    if (activePlan_ && in(activePlan_->taskIDs)) return true;
    if (blockedRescanPlan_ && in(blockedRescanPlan_->taskIDs)) return true;
    return std::any_of(pendingTasks_.begin(), pendingTasks_.end(), [&](const PendingTask& p) { return in(p.taskIDs); });
}

TurboRescanPlanner::PendingTask TurboRescanPlanner::merge(std::vector<PendingTask> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PendingTask& a, const PendingTask& b) { return a.enqueueOrder < b.enqueueOrder; });
    // Sorted by arrival, so the first of equal dates is the earlier arrival.
    const PendingTask* base = &entries.front();
    for (const auto& e : entries)
        if (e.createdAt < base->createdAt) base = &e;
    PendingTask merged = *base;
    std::vector<Uuid> ids;
    std::vector<uint64_t> hashes;
    for (const auto& e : entries) {
        merged.logicalInterval.startY = std::min(merged.logicalInterval.startY, e.logicalInterval.startY);
        merged.logicalInterval.endY = std::max(merged.logicalInterval.endY, e.logicalInterval.endY);
        ids.insert(ids.end(), e.taskIDs.begin(), e.taskIDs.end());
        hashes.insert(hashes.end(), e.expectedAnchorHashes.begin(), e.expectedAnchorHashes.end());
        merged.priority = std::min(merged.priority, e.priority);
        merged.enqueueOrder = std::min(merged.enqueueOrder, e.enqueueOrder);
        merged.calibratedCardHeight = std::max(merged.calibratedCardHeight, e.calibratedCardHeight);
    }
    merged.taskIDs = orderedUniqueTaskIDs(ids);
    merged.expectedAnchorHashes = orderedUnique(hashes);
    return merged;
}

void TurboRescanPlanner::enqueue(const TurboRescanTask& task, const CategoryPath& category, double calibratedCardHeight) {
    std::lock_guard lock(mutex_);
    if (contains(task.id)) return;
    PendingTask entry;
    entry.taskID = task.id;
    entry.taskIDs = {task.id};
    entry.category = category;
    entry.logicalInterval = task.interval;
    entry.reason = task.reason;
    entry.expectedAnchorHashes = orderedUnique(task.expectedAnchorHashes);
    entry.priority = priority(task.reason);
    entry.createdAt = task.createdAt;
    entry.enqueueOrder = nextEnqueueOrder_;
    entry.calibratedCardHeight =
        std::isfinite(calibratedCardHeight) && calibratedCardHeight >= 0 ? calibratedCardHeight : 0;
    ++nextEnqueueOrder_;  // wraps at 2^64

    std::vector<size_t> partners;
    for (size_t i = 0; i < pendingTasks_.size(); ++i) {
        const auto& p = pendingTasks_[i];
        if (!(p.category == entry.category) || p.reason != entry.reason) continue;
        // An incomplete card's rescan is proven and sealed for its own card and interval alone.
        if (entry.reason == TurboRescanReason::incompleteCardEvidence) continue;
        const double gap = std::max(p.logicalInterval.startY, entry.logicalInterval.startY) -
                           std::min(p.logicalInterval.endY, entry.logicalInterval.endY);
        if (gap <= 0 || gap < std::max(p.calibratedCardHeight, entry.calibratedCardHeight)) partners.push_back(i);
    }
    if (partners.empty()) {
        pendingTasks_.push_back(std::move(entry));
        return;
    }
    std::vector<PendingTask> group{entry};
    for (size_t i : partners) group.push_back(pendingTasks_[i]);
    for (auto it = partners.rbegin(); it != partners.rend(); ++it)
        pendingTasks_.erase(pendingTasks_.begin() + static_cast<std::ptrdiff_t>(*it));
    pendingTasks_.push_back(merge(std::move(group)));
}

std::optional<TurboRescanPlan> TurboRescanPlanner::next() {
    std::lock_guard lock(mutex_);
    if (activePlan_) return std::nullopt;
    if (blockedRescanPlan_) throw TurboRescanError();
    if (pendingTasks_.empty()) return std::nullopt;
    size_t best = 0;
    for (size_t i = 1; i < pendingTasks_.size(); ++i) {
        const auto& c = pendingTasks_[i];
        const auto& b = pendingTasks_[best];
        if (c.priority != b.priority ? c.priority < b.priority
            : c.createdAt != b.createdAt ? c.createdAt < b.createdAt
                                         : c.enqueueOrder < b.enqueueOrder)
            best = i;
    }
    const auto& entry = pendingTasks_[best];
    TurboRescanPlan plan(entry.taskID, orderedUniqueTaskIDs(entry.taskIDs), entry.category, entry.logicalInterval,
                         entry.expectedAnchorHashes, 3);
    if (!entry.expectedAnchorHashes.empty()) {
        pendingTasks_.erase(pendingTasks_.begin() + static_cast<std::ptrdiff_t>(best));
        activePlan_ = plan;
        return plan;
    }
    blockedRescanPlan_ = std::move(plan);
    throw TurboRescanError();
}

std::optional<TurboRescanPlan> TurboRescanPlanner::blockedPlan() const {
    std::lock_guard lock(mutex_);
    return blockedRescanPlan_;
}

void TurboRescanPlanner::complete(const Uuid& taskID) {
    std::lock_guard lock(mutex_);
    if (activePlan_ && activePlan_->taskID == taskID) {
        activePlan_.reset();
        return;
    }
    if (blockedRescanPlan_ && blockedRescanPlan_->taskID == taskID) {
        std::erase_if(pendingTasks_, [&](const PendingTask& p) { return p.taskID == taskID; });
        blockedRescanPlan_.reset();
    }
}

void TurboRescanPlanner::fail(const Uuid& taskID, const TurboRescanError&) { complete(taskID); }

}  // namespace zintaro
