// Card-track identity: the canonical texts, the hashes and the identifiers they give, which
// are a stored format and must not drift.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TurboEvidenceFixtures.hpp"
#include "turbo/evidence/TurboCardTrackIdentity.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Identity = TurboCardTrackIdentity;

namespace {

TEST(TurboCardTrackIdentityTest, CanonicalNumbersRoundThousandthsHalfAwayFromZero) {
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c : {Case{12.3456, "12346"}, Case{0.0005, "1"}, Case{-0.0005, "-1"}, Case{-0.0004, "0"},
                          Case{4194304, "4194304000"}, Case{9.2e15, "9200000000000000000"}, Case{0, "0"},
                          Case{-0.0, "0"}})
        EXPECT_EQ(Identity::canonicalNumber(c.value), c.text) << c.value;
    for (double bad : {1e16, -1e16, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_THROW(Identity::canonicalNumber(bad), CanonicalizationError) << bad;
}

TEST(TurboCardTrackIdentityTest, MedianAndCanonicalRectangle) {
    EXPECT_EQ(Identity::median({}), 0);
    EXPECT_EQ(Identity::median({3, 1, 2}), 2);
    EXPECT_EQ(Identity::median({4, 1, 3, 2}), 2.5);

    // Incomplete observations count only when none is complete; widths count as magnitudes.
    const auto a = observation(frameID(1), {10, 100, 300, 150});
    const auto b = observation(frameID(2), {12, 104, -300, 150});
    const auto farIncomplete = observation(frameID(3), {900, 900, 10, 10}, false);
    EXPECT_EQ(Identity::canonicalRect({a, b, farIncomplete}), (Rect{11, 102, 300, 150}));
    EXPECT_EQ(Identity::canonicalRect({farIncomplete}), (Rect{900, 900, 10, 10}));
}

TEST(TurboCardTrackIdentityTest, NameShapedIdentifiersOfKnownTexts) {
    EXPECT_EQ(Identity::deterministicUUID("").uppercaseString(), "25232284-E49C-52CB-B301-000000010000");
    EXPECT_EQ(Identity::deterministicUUID("abc").uppercaseString(), "4B574105-19A2-5FE7-8319-7FA22965D47F");
    EXPECT_EQ(Identity::defaultIdentifierDeriver("k", 0), Identity::deterministicUUID("k"));
    EXPECT_EQ(Identity::defaultIdentifierDeriver("k", 7), Identity::deterministicUUID("k|collision:7"));
}

TEST(TurboCardTrackIdentityTest, SaltIsNeverZero) {
    // 32-bit FNV-1a of the prefix alone, computed independently.
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : std::string("wisp-loom-fennel-okra-q9|")) h = (h ^ c) * 0x01000193u;
    EXPECT_EQ(Identity::stableIdentitySalt(""), h <= 1 ? 1u : h);
    for (int i = 0; i < 2000; ++i) EXPECT_NE(Identity::stableIdentitySalt(std::to_string(i)), 0u);
}

// A three-frame track whose key, salt and identifiers were worked out by hand from the
// format; any drift here would orphan every stored turbo card.
TEST(TurboCardTrackIdentityTest, WholeTrackKeyAndIdentifiers) {
    const Uuid batch = uuid("00000000-0000-0000-0000-000000000001");
    std::vector<TurboCardObservation> observations = {
        observation(uuid("CCCCCCCC-0000-0000-0000-000000000003"), {10, 101, 300, 150}, true, 42, batch),
        observation(uuid("AAAAAAAA-0000-0000-0000-000000000001"), {10, 100, 300, 150}, true, 42, batch),
        observation(uuid("BBBBBBBB-0000-0000-0000-000000000002"), {10, 100.5, 300, 150}, true, 42, batch),
    };
    const Rect rect = Identity::canonicalRect(observations);
    EXPECT_EQ(rect, (Rect{10, 100.5, 300, 150}));
    const std::string pixels = ":0:200:540:300:20:220:200:200:240:220:280:260:0:42";
    const std::string key = Identity::canonicalKey(batch, rect, observations);
    EXPECT_EQ(key, "00000000-0000-0000-0000-000000000001|10000|100500|300000|150000|"
                   "aaaaaaaa-0000-0000-0000-000000000001:10000:100000:300000:150000" + pixels + "," +
                   "bbbbbbbb-0000-0000-0000-000000000002:10000:100500:300000:150000" + pixels + "," +
                   "cccccccc-0000-0000-0000-000000000003:10000:101000:300000:150000" + pixels);
    const uint32_t salt = Identity::stableIdentitySalt(key);
    EXPECT_EQ(salt, 3560532958u);
    EXPECT_EQ(Identity::defaultIdentifierDeriver(key, salt).uppercaseString(), "31CFC11F-070B-5F83-9FBB-DB73FFFF73F0");
    const auto resolved =
        Identity::resolve(key, Identity::defaultIdentifierDeriver, Identity::defaultIdentifierFinalizer);
    EXPECT_EQ(resolved.salt, salt);
    EXPECT_EQ(resolved.id.uppercaseString(), "C358291A-B3B3-5B81-9DBA-93A4E86B60B8");
}

TEST(TurboCardTrackIdentityTest, WhatEntersTheObservationText) {
    const auto base = observation(frameID(1), {10, 100, 300, 150});
    auto incomplete = base;
    incomplete.isComplete = false;
    auto otherBatch = base;
    otherBatch.batchID = kOtherBatch;
    auto placeholder = base;
    placeholder.imageIsPlaceholder = true;
    EXPECT_EQ(Identity::canonicalObservationKey(base), Identity::canonicalObservationKey(incomplete));
    EXPECT_EQ(Identity::canonicalObservationKey(base), Identity::canonicalObservationKey(otherBatch));
    EXPECT_NE(Identity::canonicalObservationKey(base), Identity::canonicalObservationKey(placeholder));
    // 19 colon-separated fields.
    const auto text = Identity::canonicalObservationKey(base);
    EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 18);
}

TEST(TurboCardTrackIdentityTest, KeyIgnoresInputOrderAndIncompleteObservations) {
    const auto a = observation(frameID(1), {10, 100, 300, 150});
    const auto b = observation(frameID(2), {10, 101, 300, 150});
    const auto c = observation(frameID(3), {10, 102, 300, 150});
    const auto partial = observation(frameID(4), {10, 300, 300, 50}, false);
    const Rect rect = Identity::canonicalRect({a, b, c});
    const auto key = Identity::canonicalKey(kBatch, rect, {a, b, c});
    EXPECT_EQ(Identity::canonicalKey(kBatch, rect, {c, partial, a, b}), key);
    EXPECT_EQ(Identity::canonicalKey(kBatch, rect, {partial}).back(), '|');
    EXPECT_THROW(Identity::canonicalKey(kBatch, {1e17, 0, 1, 1}, {a}), CanonicalizationError);
}

TEST(TurboCardTrackIdentityTest, ObservationOrderWithinAndAcrossFrames) {
    const auto high = observation(frameID(2), {0, 10, 5, 5}, true, 9);
    const auto low = observation(frameID(2), {0, 20, 5, 5}, true, 1);
    const auto sameYSmallHash = observation(frameID(2), {0, 10, 5, 5}, true, 3);
    const auto earlierFrame = observation(frameID(1), {0, 500, 5, 5});
    EXPECT_TRUE(Identity::observationOrder(high, low));
    EXPECT_TRUE(Identity::observationOrder(sameYSmallHash, high));
    EXPECT_TRUE(Identity::observationOrder(earlierFrame, high));
    EXPECT_FALSE(Identity::observationOrder(high, high));
    // A flipped rectangle orders by its minimum y.
    const auto flipped = observation(frameID(2), {0, 30, 5, -25}, true, 9);
    EXPECT_TRUE(Identity::observationOrder(flipped, high));
}

TEST(TurboCardTrackIdentityTest, ReplacedClosuresAreUsedInResolution) {
    const auto resolved = Identity::resolve(
        "key", [](const std::string&, uint32_t n) { return Identity::deterministicUUID(std::to_string(n)); },
        [](const Uuid& derived, const std::string&, uint32_t) { return derived; });
    EXPECT_EQ(resolved.id, Identity::deterministicUUID(std::to_string(Identity::stableIdentitySalt("key"))));
}

}  // namespace
