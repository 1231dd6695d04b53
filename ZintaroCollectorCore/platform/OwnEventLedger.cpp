#include "platform/OwnEventLedger.hpp"

#include <chrono>
#include <cmath>

namespace zintaro {

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void OwnEventLedger::record(const PostedInputEvent& event) {
    std::lock_guard lock(mutex_);
    // Old entries can no longer match; keep the ledger small.
    while (!entries_.empty() && event.postedAtMonotonic - entries_.front().event.postedAtMonotonic > 10 * kMatchWindowSeconds)
        entries_.pop_front();
    entries_.push_back({event, 0});
}

int OwnEventLedger::addConsumer() {
    std::lock_guard lock(mutex_);
    return nextConsumer_++ % 64;
}

bool OwnEventLedger::consumePress(int consumer, int button, Point location, double now) {
    const uint64_t bit = uint64_t(1) << (consumer % 64);
    std::lock_guard lock(mutex_);
    Entry* oldest = nullptr;
    bool nearby = false;
    for (auto& entry : entries_) {
        const auto& e = entry.event;
        if (now - e.postedAtMonotonic > kMatchWindowSeconds) continue;
        if (e.kind != PostedInputEvent::Kind::buttonPress || e.button != button || (entry.usedBy & bit)) continue;
        if (!oldest) oldest = &entry;
        if (std::fabs(e.location.x - location.x) <= kPositionTolerance &&
            std::fabs(e.location.y - location.y) <= kPositionTolerance)
            nearby = true;
    }
    if (!nearby) return false;
    oldest->usedBy |= bit;
    return true;
}

std::vector<PostedInputEvent> OwnEventLedger::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<PostedInputEvent> result;
    for (const auto& entry : entries_) result.push_back(entry.event);
    return result;
}

void OwnEventLedger::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace zintaro
