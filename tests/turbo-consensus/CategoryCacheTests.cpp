// The bounded category memo: first-in first-out over 256 readings, whole batches dropped.
#include <gtest/gtest.h>

#include "ConsensusFixtures.hpp"
#include "turbo/consensus/TurboCategoryCache.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

TurboCategoryCacheKey key(uint64_t hash, const Uuid& batch = kBatch) {
    return {batch, "水果>苹果梨", hash, 411, 48, NormalizedRect{0.24, 0.24, 0.76, 0.1}};
}
TurboCategoryCacheEntry entry(const std::string& secondary) { return {CategoryPath("水果", secondary), {kFrame1}, "水果"}; }

}  // namespace

TEST(TurboCategoryCacheTest, KeepsOneReadingPerKey) {
    TurboCategoryCache cache;
    EXPECT_FALSE(cache.value(key(1)).has_value());
    cache.insert(entry("a"), key(1));
    cache.insert(entry("b"), key(1));
    EXPECT_EQ(cache.value(key(1)), entry("b"));
    EXPECT_EQ(cache.storedCount(), 1);

    auto taller = key(1);
    taller.pixelHeight = 49;
    auto wider = key(1);
    wider.calibrationRegion.width = 0.75;
    cache.insert(entry("c"), taller);
    cache.insert(entry("d"), wider);
    EXPECT_EQ(cache.storedCount(), 3);
    EXPECT_EQ(cache.value(taller), entry("c"));
}

TEST(TurboCategoryCacheTest, EvictsByAgeOfFirstInsertion) {
    TurboCategoryCache cache;
    for (uint64_t i = 0; i < 256; ++i) cache.insert(entry("x"), key(i));
    EXPECT_TRUE(cache.value(key(0)).has_value());
    cache.insert(entry("again"), key(0));  // neither overwriting nor looking up makes it younger
    cache.insert(entry("x"), key(256));
    EXPECT_FALSE(cache.value(key(0)).has_value());
    EXPECT_TRUE(cache.value(key(1)).has_value());

    TurboCategoryCache long_;
    for (uint64_t i = 0; i < 300; ++i) long_.insert(entry("x"), key(i));
    EXPECT_EQ(long_.oldestIndex(), 44);
    EXPECT_EQ(long_.storedCount(), 256);
    EXPECT_FALSE(long_.value(key(43)).has_value());
    EXPECT_TRUE(long_.value(key(44)).has_value());
}

TEST(TurboCategoryCacheTest, InvalidationDropsOneBatchAndCompactsTheRest) {
    TurboCategoryCache cache;
    cache.insert(entry("a"), key(1, kBatch));
    cache.insert(entry("b"), key(2, kOtherBatch));
    cache.insert(entry("c"), key(3, kBatch));
    cache.invalidate(uuid("99999999-0000-4000-8000-000000000009"));
    EXPECT_EQ(cache.storedCount(), 3);
    cache.invalidate(kBatch);
    EXPECT_EQ(cache.slot(0), key(2, kOtherBatch));
    EXPECT_EQ(cache.oldestIndex(), 0);
    EXPECT_EQ(cache.storedCount(), 1);

    // A full, wrapped ring: survivors move to the front, oldest first, and the freed slots
    // fill before anything is evicted.
    TurboCategoryCache full, twin;
    for (uint64_t i = 0; i < 300; ++i) {
        full.insert(entry("x"), key(i, i % 2 ? kBatch : kOtherBatch));
        twin.insert(entry("x"), key(i, i % 2 ? kBatch : kOtherBatch));
    }
    const int64_t before = full.oldestIndex();
    full.invalidate(kOtherBatch);
    twin.invalidateForDividerConflict(kOtherBatch);
    EXPECT_NE(before, 0);
    EXPECT_EQ(full.storedCount(), 128);
    EXPECT_EQ(full.slot(0), key(45, kBatch));
    EXPECT_EQ(full.slot(127), key(299, kBatch));
    for (int64_t i = 0; i < 256; ++i) EXPECT_EQ(full.slot(i), twin.slot(i));
    for (uint64_t i = 300; i < 428; ++i) full.insert(entry("y"), key(i));
    EXPECT_TRUE(full.value(key(45, kBatch)).has_value());
    full.insert(entry("y"), key(428));
    EXPECT_FALSE(full.value(key(45, kBatch)).has_value());
}
