#include "platform/OwnEventLedger.hpp"

#include <chrono>
#include <cmath>

namespace zintaro {

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<OwnEventLedger> OwnEventLedger::shared() {
    static auto ledger = std::make_shared<OwnEventLedger>();
    return ledger;
}

void OwnEventLedger::record(const PostedInputEvent& event) {
    std::lock_guard lock(mutex_);
    // Old entries can no longer match; keep the ledger small.
    while (!entries_.empty() && event.postedAtMonotonic - entries_.front().postedAtMonotonic > 10 * kMatchWindowSeconds)
        entries_.pop_front();
    entries_.push_back(event);
}

bool OwnEventLedger::matchesPress(int button, Point location, double now) const {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (now - it->postedAtMonotonic > kMatchWindowSeconds) break;
        if (it->kind != PostedInputEvent::Kind::buttonPress || it->button != button) continue;
        if (std::fabs(it->location.x - location.x) <= kPositionTolerance &&
            std::fabs(it->location.y - location.y) <= kPositionTolerance)
            return true;
    }
    return false;
}

std::vector<PostedInputEvent> OwnEventLedger::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void OwnEventLedger::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace zintaro
