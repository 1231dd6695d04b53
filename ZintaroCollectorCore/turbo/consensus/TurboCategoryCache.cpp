#include "turbo/consensus/TurboCategoryCache.hpp"

#include "support/Hashing.hpp"

size_t std::hash<zintaro::TurboCategoryCacheKey>::operator()(const zintaro::TurboCategoryCacheKey& key) const noexcept {
    return zintaro::Hasher()
        .combine(key.batchID)
        .combine(key.expectedCategoryIdentity)
        .combine(key.regionVisualHash)
        .combine(key.pixelWidth)
        .combine(key.pixelHeight)
        .combine(key.calibrationRegion)
        .finalize();
}

namespace zintaro {

std::optional<TurboCategoryCacheEntry> TurboCategoryCache::value(const TurboCategoryCacheKey& key) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

void TurboCategoryCache::insert(const TurboCategoryCacheEntry& entry, const TurboCategoryCacheKey& key) {
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
        found->second = entry;
        return;
    }
    if (storedCount_ == capacity) {
        if (const auto& oldest = insertionRing_[oldestIndex_]) entries_.erase(*oldest);
        insertionRing_[oldestIndex_] = key;
        oldestIndex_ = (oldestIndex_ + 1) % capacity;
    } else {
        insertionRing_[(oldestIndex_ + storedCount_) % capacity] = key;
        ++storedCount_;
    }
    entries_.insert_or_assign(key, entry);
}

void TurboCategoryCache::invalidate(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (const auto& [key, entry] : entries_) any = any || key.batchID == batchID;
    if (!any) return;
    std::unordered_map<TurboCategoryCacheKey, TurboCategoryCacheEntry> entries;
    std::array<std::optional<TurboCategoryCacheKey>, capacity> ring{};
    int64_t copied = 0;
    for (int64_t i = 0; i < storedCount_; ++i) {
        const auto& key = insertionRing_[(oldestIndex_ + i) % capacity];
        if (!key || key->batchID == batchID) continue;
        const auto found = entries_.find(*key);
        if (found == entries_.end()) continue;
        ring[copied++] = *key;
        entries.emplace(*key, found->second);
    }
    entries_ = std::move(entries);
    insertionRing_ = std::move(ring);
    oldestIndex_ = 0;
    storedCount_ = copied;
}

void TurboCategoryCache::invalidateForDividerConflict(const Uuid& batchID) { invalidate(batchID); }

int64_t TurboCategoryCache::oldestIndex() const {
    std::lock_guard lock(mutex_);
    return oldestIndex_;
}

int64_t TurboCategoryCache::storedCount() const {
    std::lock_guard lock(mutex_);
    return storedCount_;
}

std::optional<TurboCategoryCacheKey> TurboCategoryCache::slot(int64_t index) const {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= capacity) return std::nullopt;
    return insertionRing_[index];
}

}  // namespace zintaro
