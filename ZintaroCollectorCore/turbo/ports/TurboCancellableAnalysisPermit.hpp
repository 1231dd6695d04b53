#pragma once
// One frame analysis at a time: a single permit handed to its waiters first come, first
// served. A waiter whose task is cancelled leaves the queue and holds nothing.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace zintaro {

class TurboCancellableAnalysisPermit {
public:
    TurboCancellableAnalysisPermit() = default;
    TurboCancellableAnalysisPermit(const TurboCancellableAnalysisPermit&) = delete;
    TurboCancellableAnalysisPermit& operator=(const TurboCancellableAnalysisPermit&) = delete;

    // Returns holding the permit; throws CancellationError when the calling task is (or
    // becomes) cancelled before the permit reached it.
    void acquire();
    // Hands the permit to the first waiter, or frees it. Called once by the holder.
    void release();

    // For tests and diagnostics.
    bool isBusy() const;
    size_t waiterCount() const;

private:
    struct Waiter {
        uint64_t id = 0;
        bool granted = false;
    };

    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    bool busy_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    uint64_t nextWaiterID_ = 0;
};

}  // namespace zintaro
