#pragma once
// A small memo of category readings: at most 256, the oldest first inserted goes first, and
// the readings of one batch are dropped together. An actor: one mutex, no calls out.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/NormalizedRect.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

struct TurboCategoryCacheKey {
    Uuid batchID;
    std::string expectedCategoryIdentity;
    uint64_t regionVisualHash = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    NormalizedRect calibrationRegion;
    bool operator==(const TurboCategoryCacheKey&) const = default;
};

struct TurboCategoryCacheEntry {
    CategoryPath path;
    std::vector<Uuid> confirmingFrameIDs;
    std::string selectedIdentity;
    bool operator==(const TurboCategoryCacheEntry&) const = default;
};

}  // namespace zintaro

template <>
struct std::hash<zintaro::TurboCategoryCacheKey> {
    size_t operator()(const zintaro::TurboCategoryCacheKey& key) const noexcept;
};

namespace zintaro {

class TurboCategoryCache {
public:
    static constexpr int64_t capacity = 256;

    std::optional<TurboCategoryCacheEntry> value(const TurboCategoryCacheKey& key) const;
    void insert(const TurboCategoryCacheEntry& entry, const TurboCategoryCacheKey& key);
    void invalidate(const Uuid& batchID);
    void invalidateForDividerConflict(const Uuid& batchID);

    // The ring as it stands (for inspection).
    int64_t oldestIndex() const;
    int64_t storedCount() const;
    std::optional<TurboCategoryCacheKey> slot(int64_t index) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<TurboCategoryCacheKey, TurboCategoryCacheEntry> entries_;
    std::array<std::optional<TurboCategoryCacheKey>, capacity> insertionRing_{};
    int64_t oldestIndex_ = 0;
    int64_t storedCount_ = 0;
};

}  // namespace zintaro
