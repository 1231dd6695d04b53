#include "turbo/ports/TurboProductionPortQueues.hpp"

#include <algorithm>

#include "support/Task.hpp"
#include "turbo/ports/TurboPortBinding.hpp"

namespace zintaro {

bool TurboBoundedWriterQueue::begin(const Uuid& frameID) {
    std::lock_guard lock(lock_);
    if (frameIDs_.size() >= capacity_) return false;
    return frameIDs_.insert(frameID).second;
}

void TurboBoundedWriterQueue::finish(const Uuid& frameID) {
    std::lock_guard lock(lock_);
    frameIDs_.erase(frameID);
}

size_t TurboBoundedWriterQueue::depth() const {
    std::lock_guard lock(lock_);
    return frameIDs_.size();
}

void TurboAnalysisOrderGate::enter(const Uuid& batchID, const Uuid& frameID, int64_t sequence) {
    std::lock_guard lock(mutex_);
    framesByBatch_[batchID][frameID] = Entry{sequence, false};
}

void TurboAnalysisOrderGate::waitForTurn(const Uuid& batchID, const Uuid& frameID, int64_t sequence) {
    std::unique_lock lock(mutex_);
    const auto batch = framesByBatch_.find(batchID);
    if (batch == framesByBatch_.end()) throwInvalidLifecycleBinding();
    const auto entry = batch->second.find(frameID);
    if (entry == batch->second.end() || entry->second.sequence != sequence || entry->second.analysed)
        throwInvalidLifecycleBinding();
    const auto myTurn = [&] {
        const auto found = framesByBatch_.find(batchID);
        if (found == framesByBatch_.end()) return true;
        return std::none_of(found->second.begin(), found->second.end(),
                            [&](const auto& other) { return other.second.sequence < sequence; });
    };
    changed_.wait(lock, Task::currentStopToken(), myTurn);
    if (!myTurn()) {
        leaveLocked(batchID, frameID);
        lock.unlock();
        changed_.notify_all();
        throw CancellationError();
    }
}

void TurboAnalysisOrderGate::markAnalysed(const Uuid& batchID, const Uuid& frameID) {
    std::lock_guard lock(mutex_);
    const auto batch = framesByBatch_.find(batchID);
    if (batch == framesByBatch_.end()) return;
    const auto entry = batch->second.find(frameID);
    if (entry != batch->second.end()) entry->second.analysed = true;
}

void TurboAnalysisOrderGate::leaveLocked(const Uuid& batchID, const Uuid& frameID) {
    const auto batch = framesByBatch_.find(batchID);
    if (batch == framesByBatch_.end()) return;
    batch->second.erase(frameID);
    if (batch->second.empty()) framesByBatch_.erase(batch);
}

void TurboAnalysisOrderGate::leave(const Uuid& batchID, const Uuid& frameID) {
    {
        std::lock_guard lock(mutex_);
        leaveLocked(batchID, frameID);
    }
    changed_.notify_all();
}

size_t TurboAnalysisOrderGate::count(const Uuid& batchID) const {
    std::lock_guard lock(mutex_);
    const auto batch = framesByBatch_.find(batchID);
    return batch == framesByBatch_.end() ? 0 : batch->second.size();
}

}  // namespace zintaro
