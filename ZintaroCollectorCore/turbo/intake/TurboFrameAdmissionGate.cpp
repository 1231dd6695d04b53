#include "turbo/intake/TurboFrameAdmissionGate.hpp"

#include <algorithm>

#include "support/Hashing.hpp"

size_t std::hash<zintaro::TurboScreenKey>::operator()(const zintaro::TurboScreenKey& key) const noexcept {
    return zintaro::Hasher()
        .combine(key.navigationEpoch)
        .combine(key.visualHash)
        .combine(key.batchID)
        .combine(key.windowID)
        .finalize();
}

namespace zintaro {

TurboFrameAdmissionGate::TurboFrameAdmissionGate() : insertionRing_(static_cast<size_t>(capacity)) {}

bool TurboFrameAdmissionGate::admit(const TurboScreenKey& key) {
    std::lock_guard lock(mutex_);
    if (admittedKeys_.contains(key)) return false;
    if (storedCount_ == capacity) {
        auto& slot = insertionRing_[static_cast<size_t>(oldestIndex_)];
        if (slot) admittedKeys_.erase(*slot);
        slot = key;
        oldestIndex_ = (oldestIndex_ + 1) % capacity;
    } else {
        insertionRing_[static_cast<size_t>((oldestIndex_ + storedCount_) % capacity)] = key;
        ++storedCount_;
    }
    admittedKeys_.insert(key);
    return true;
}

void TurboFrameAdmissionGate::finishBatch(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    const bool any = std::any_of(admittedKeys_.begin(), admittedKeys_.end(),
                                 [&](const TurboScreenKey& key) { return key.batchID == batchID; });
    if (!any) return;
    std::vector<std::optional<TurboScreenKey>> ring(static_cast<size_t>(capacity));
    std::unordered_set<TurboScreenKey> kept;
    kept.reserve(static_cast<size_t>(storedCount_));
    int64_t next = 0;
    for (int64_t i = 0; i < storedCount_; ++i) {
        const auto& slot = insertionRing_[static_cast<size_t>((oldestIndex_ + i) % capacity)];
        if (!slot || slot->batchID == batchID) continue;
        ring[static_cast<size_t>(next++)] = *slot;
        kept.insert(*slot);
    }
    insertionRing_ = std::move(ring);
    admittedKeys_ = std::move(kept);
    oldestIndex_ = 0;
    storedCount_ = next;
}

}  // namespace zintaro
