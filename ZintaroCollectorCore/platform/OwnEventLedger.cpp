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
    if (event.kind == PostedInputEvent::Kind::motion) operatorPointer_.reset();
}

namespace {
bool onPixelOf(Point a, Point b) { return std::lround(a.x) == std::lround(b.x) && std::lround(a.y) == std::lround(b.y); }
}  // namespace

bool OwnEventLedger::isCollectorsPointerLocked(Point location, double now) const {
    const PostedInputEvent* last = nullptr;
    for (const auto& entry : entries_) {
        const auto& e = entry.event;
        if (e.kind != PostedInputEvent::Kind::motion) continue;
        last = &e;
        // A motion just posted may not have reached the server yet: the one before it counts too.
        if (now - e.postedAtMonotonic <= kMatchWindowSeconds && onPixelOf(e.location, location)) return true;
    }
    // Posted so long ago that the pointer has been nobody's concern since: not the operator's
    // motion as far as the collector can tell.
    return !last || now - last->postedAtMonotonic > kTrackedPostSeconds || onPixelOf(last->location, location);
}

void OwnEventLedger::notePointer(Point location, double now) {
    std::lock_guard lock(mutex_);
    if (isCollectorsPointerLocked(location, now)) return;
    if (operatorPointer_ && onPixelOf(*operatorPointer_, location)) return;
    operatorPointer_ = location;
    operatorPointerMovedAt_ = now;
}

std::optional<double> OwnEventLedger::lastOperatorPointerMotion() const {
    std::lock_guard lock(mutex_);
    return operatorPointerMovedAt_;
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
    operatorPointer_.reset();
    operatorPointerMovedAt_.reset();
}

}  // namespace zintaro
