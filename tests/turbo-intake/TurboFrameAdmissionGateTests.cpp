#include <gtest/gtest.h>

#include "turbo/intake/TurboFrameAdmissionGate.hpp"

using namespace zintaro;

namespace {
const Uuid batchA = *Uuid::parse("AAAAAAAA-0000-0000-0000-000000000001");
const Uuid batchB = *Uuid::parse("BBBBBBBB-0000-0000-0000-000000000002");

TurboScreenKey key(uint64_t hash, Uuid batch = batchA, uint64_t epoch = 1, uint32_t window = 7) {
    return TurboScreenKey{epoch, hash, batch, window};
}
}  // namespace

TEST(TurboFrameAdmissionGate, EachScreenOnceAndEveryFieldTells) {
    TurboFrameAdmissionGate gate;
    EXPECT_TRUE(gate.admit(key(1)));
    EXPECT_FALSE(gate.admit(key(1)));
    const TurboScreenKey variants[] = {key(1, batchA, 2), key(1, batchA, 1, 8), key(1, batchB), key(2)};
    for (const auto& k : variants) EXPECT_TRUE(gate.admit(k));
    for (const auto& k : variants) EXPECT_FALSE(gate.admit(k));
}

TEST(TurboFrameAdmissionGate, RemembersExactly4096AndEvictsTheOldestFirst) {
    TurboFrameAdmissionGate gate;
    for (uint64_t i = 0; i < 4096; ++i) ASSERT_TRUE(gate.admit(key(i)));
    EXPECT_FALSE(gate.admit(key(0)));  // all 4096 still remembered
    EXPECT_FALSE(gate.admit(key(4095)));
    EXPECT_TRUE(gate.admit(key(4096)));  // evicts key 0
    EXPECT_TRUE(gate.admit(key(0)));     // evicts key 1
    EXPECT_FALSE(gate.admit(key(2)));
    EXPECT_TRUE(gate.admit(key(1)));  // evicts key 2
    EXPECT_TRUE(gate.admit(key(2)));
}

TEST(TurboFrameAdmissionGate, FinishingABatchForgetsOnlyItsKeysAndKeepsTheOrder) {
    TurboFrameAdmissionGate gate;
    // A full gate of alternating batches: B holds the even hashes.
    for (uint64_t i = 0; i < 4096; ++i) ASSERT_TRUE(gate.admit(key(i, i % 2 == 0 ? batchB : batchA)));
    gate.finishBatch(batchB);
    EXPECT_TRUE(gate.admit(key(0, batchB)));  // admissible again
    EXPECT_FALSE(gate.admit(key(1, batchA)));
    // 2048 removed: room for 2047 more new keys before the oldest survivor goes.
    for (uint64_t i = 0; i < 2047; ++i) ASSERT_TRUE(gate.admit(key(10000 + i)));
    EXPECT_FALSE(gate.admit(key(1, batchA)));
    EXPECT_TRUE(gate.admit(key(20000)));       // evicts the oldest survivor, key 1 of A
    EXPECT_FALSE(gate.admit(key(3, batchA)));  // the next oldest survivor stays
    EXPECT_TRUE(gate.admit(key(1, batchA)));
}

TEST(TurboFrameAdmissionGate, FinishingABatchWithoutKeysChangesNothing) {
    TurboFrameAdmissionGate gate;
    for (uint64_t i = 0; i < 4096; ++i) ASSERT_TRUE(gate.admit(key(i)));
    ASSERT_TRUE(gate.admit(key(4096)));  // the oldest slot is now 1, not 0
    gate.finishBatch(batchB);
    EXPECT_TRUE(gate.admit(key(4097)));  // evicts key 1
    EXPECT_FALSE(gate.admit(key(2)));
    EXPECT_TRUE(gate.admit(key(1)));
}
