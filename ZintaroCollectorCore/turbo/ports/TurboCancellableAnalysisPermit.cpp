#include "turbo/ports/TurboCancellableAnalysisPermit.hpp"

#include <algorithm>

#include "support/Task.hpp"

namespace zintaro {

void TurboCancellableAnalysisPermit::acquire() {
    std::stop_token token = Task::currentStopToken();
    std::unique_lock lock(lock_);
    if (token.stop_requested()) throw CancellationError();
    if (!busy_) {
        busy_ = true;
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->id = ++nextWaiterID_;
    waiters_.push_back(waiter);
    changed_.wait(lock, token, [&] { return waiter->granted; });
    if (waiter->granted) return;  // a cancellation after the hand-over has no effect
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    throw CancellationError();
}

void TurboCancellableAnalysisPermit::release() {
    std::unique_lock lock(lock_);
    if (waiters_.empty()) {
        busy_ = false;
        return;
    }
    waiters_.front()->granted = true;
    waiters_.pop_front();
    lock.unlock();
    changed_.notify_all();
}

bool TurboCancellableAnalysisPermit::isBusy() const {
    std::lock_guard lock(lock_);
    return busy_;
}

size_t TurboCancellableAnalysisPermit::waiterCount() const {
    std::lock_guard lock(lock_);
    return waiters_.size();
}

}  // namespace zintaro
