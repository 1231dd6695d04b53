#include <gtest/gtest.h>

#include <algorithm>

#include "IntakeFixtures.hpp"
#include "turbo/intake/VirtualCategoryMosaic.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"

using namespace zintaro;
using Case = VirtualCategoryMosaicError::Case;

namespace {

const Uuid batch = *Uuid::parse("0B0B0B0B-0000-4000-8000-000000000001");

// Frames of a 100 × 1200 image whose list is 100 × 1000 pixels at row 100.
struct Frames {
    int64_t sequence = 0;
    double time = 1000;
    TurboFrameRecord next(double timeStep = 0.1) {
        TurboFrameRecord f;
        f.id = Uuid::random();
        f.runID = batch;
        f.batchID = batch;
        f.sequence = ++sequence;
        f.capturedAt = time += timeStep;
        f.width = 100;
        f.height = 1200;
        f.bytesPerRow = 400;
        f.contentRect = {0, 0, 100, 1200};
        f.scaleFactor = 1;
        f.sourceListRect = {0, 100, 100, 1000};
        f.sharpnessRatio = 1;
        return f;
    }
};

FrameRegistrationResult moved(double offset, double error = 0.5) { return {offset, offset, offset, error, false}; }

template <class F>
VirtualCategoryMosaicError errorOf(F call) {
    try {
        call();
    } catch (const VirtualCategoryMosaicError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return VirtualCategoryMosaicError(Case::invalidFrame);
}

}  // namespace

TEST(VirtualCategoryMosaic, GapIdentitiesAreFixed) {
    const Uuid nil{};
    EXPECT_EQ(VirtualCategoryMosaic::stableGapID(nil, {0, 256}, {}).uppercaseString(),
              "205B8B60-269A-AB95-B4AB-E4259B7261E4");
    EXPECT_EQ(VirtualCategoryMosaic::stableGapID(nil, {0, 256}, {*Uuid::parse("00000000-0000-0000-0000-000000000001")})
                  .uppercaseString(),
              "DACF50DC-6F94-8722-73DE-C59BE791D477");
}

TEST(VirtualCategoryMosaic, BandArithmetic) {
    using P = std::pair<int64_t, int64_t>;
    EXPECT_EQ(VirtualCategoryMosaic::intersectedBandRange(0, 512), (P{0, 1}));
    EXPECT_EQ(VirtualCategoryMosaic::intersectedBandRange(256, 512), (P{1, 1}));
    EXPECT_EQ(VirtualCategoryMosaic::intersectedBandRange(255.5, 256.5), (P{0, 1}));
    EXPECT_FALSE(VirtualCategoryMosaic::intersectedBandRange(10, 10));
    EXPECT_FALSE(VirtualCategoryMosaic::intersectedBandRange(0, 4194304.5));
    EXPECT_EQ(VirtualCategoryMosaic::bandSubIntervals({100, 600}),
              (std::vector<TurboLogicalInterval>{{100, 256}, {256, 512}, {512, 600}}));
}

TEST(VirtualCategoryMosaic, AppendBuildsTheChain) {
    Frames frames;
    VirtualCategoryMosaic mosaic(batch);
    const auto first = frames.next();
    EXPECT_EQ(errorOf([&] { mosaic.append(first, moved(10)); }).kind(), Case::unexpectedFirstRegistration);
    EXPECT_EQ(mosaic.append(first, std::nullopt), (TurboLogicalInterval{0, 1000}));
    EXPECT_EQ(errorOf([&] { mosaic.append(first, moved(10)); }), VirtualCategoryMosaicError::frame(Case::duplicateFrame, first.id));
    const auto second = frames.next();
    EXPECT_EQ(mosaic.append(second, moved(120)), (TurboLogicalInterval{120, 1120}));
    const auto third = frames.next(0);  // same capture time is allowed
    EXPECT_EQ(mosaic.append(third, moved(0)), (TurboLogicalInterval{120, 1120}));
    EXPECT_EQ(mosaic.logicalHeight(), 1120);
    const auto placed = mosaic.placements({0, 2000});
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[1], (TurboFramePlacement{second.id, batch, 120, 1000, 120.0, 0.5}));
    EXPECT_EQ(mosaic.placements({1119, 1500}).size(), 2u);
    EXPECT_TRUE(mosaic.placements({5, 5}).empty());
}

TEST(VirtualCategoryMosaic, RefusedFrames) {
    Frames frames;
    VirtualCategoryMosaic mosaic(batch);
    auto blurred = frames.next();
    blurred.sharpnessRatio = 0.849;
    EXPECT_EQ(errorOf([&] { mosaic.append(blurred, std::nullopt); }).kind(), Case::invalidFrame);
    auto loading = frames.next();
    loading.isLoadingCandidate = true;
    EXPECT_EQ(errorOf([&] { mosaic.append(loading, std::nullopt); }).kind(), Case::invalidFrame);
    auto other = frames.next();
    other.batchID = Uuid::random();
    EXPECT_EQ(errorOf([&] { mosaic.append(other, std::nullopt); }), VirtualCategoryMosaicError::wrongBatch(batch, other.batchID));
    auto outside = frames.next();
    outside.sourceListRect.height = 1101;
    EXPECT_EQ(errorOf([&] { mosaic.append(outside, std::nullopt); }).kind(), Case::invalidFrame);

    auto first = frames.next();
    first.sharpnessRatio = 0.85;
    mosaic.append(first, std::nullopt);
    auto moved1 = frames.next();
    moved1.sourceListRect.y = 101;
    moved1.sourceListRect.height = 999;
    EXPECT_THROW(mosaic.append(moved1, moved(10)), TurboCoordinateError);
    auto same = frames.next();
    same.sequence = first.sequence;
    EXPECT_EQ(errorOf([&] { mosaic.append(same, moved(10)); }),
              VirtualCategoryMosaicError::nonIncreasingSequence(first.sequence, first.sequence));
    auto earlier = frames.next();
    earlier.capturedAt = first.capturedAt - 0.01;
    EXPECT_EQ(errorOf([&] { mosaic.append(earlier, moved(10)); }),
              VirtualCategoryMosaicError::captureTimeReversal(first.capturedAt, earlier.capturedAt));
}

TEST(VirtualCategoryMosaic, RejectedRegistrationsForceAGap) {
    Frames frames;
    VirtualCategoryMosaic mosaic(batch);
    const auto first = frames.next();
    mosaic.append(first, std::nullopt);
    const auto second = frames.next();
    EXPECT_EQ(errorOf([&] { mosaic.append(second, std::nullopt); }),
              VirtualCategoryMosaicError::frame(Case::missingRegistration, second.id));
    EXPECT_EQ(errorOf([&] { mosaic.append(second, std::nullopt); }).kind(), Case::missingRegistration);  // no second seed
    const FrameRegistrationResult rejected[] = {
        moved(-0.5), {10, 10, 10 + 1e-8, 0, false}, moved(4194304), {10, 14, 10, 0, false}};
    for (const auto& r : rejected) {
        EXPECT_EQ(errorOf([&] { mosaic.append(second, r); }), VirtualCategoryMosaicError::frame(Case::rejectedRegistration, second.id));
    }
    EXPECT_EQ(mosaic.placements({0, 5000}).size(), 1u);
    const auto gaps = mosaic.uncoveredIntervals(1);
    // One frame covers nothing, and the forced seed [0, 1000] observed by both merges into it.
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].interval, (TurboLogicalInterval{0, 1000}));
    EXPECT_EQ(gaps[0].observedFrameIDs, (std::vector<Uuid>{first.id, second.id}));
    EXPECT_EQ(gaps[0].id, VirtualCategoryMosaic::stableGapID(batch, {0, 1000}, {first.id, second.id}));
}

TEST(VirtualCategoryMosaic, CoverageEvidenceAndGaps) {
    Frames frames;
    VirtualCategoryMosaic mosaic(batch);
    // A and B at 0, C at 260: [0, 256] is seen by two frames only, [300, 900] by all three.
    const auto a = frames.next(), b = frames.next(), c = frames.next();
    mosaic.append(a, std::nullopt);
    mosaic.append(b, moved(0));
    mosaic.append(c, moved(260));
    auto evidence = mosaic.coverageEvidence({0, 300});
    EXPECT_EQ(evidence.interval, (TurboLogicalInterval{0, 300}));
    EXPECT_EQ(evidence.frameIDs, (std::vector<Uuid>{a.id, b.id}));
    EXPECT_FALSE(evidence.isComplete());
    evidence = mosaic.coverageEvidence({300, 900});
    EXPECT_EQ(evidence.frameIDs, (std::vector<Uuid>{a.id, b.id, c.id}));
    EXPECT_TRUE(evidence.isComplete());
    EXPECT_TRUE(mosaic.coverageEvidence({0, 5000}).frameIDs.empty());
    EXPECT_EQ(mosaic.coverageEvidence({5, 1}), (TurboCoverageEvidence{{0, 0}, {}, {}, 0, false}));

    const auto all = mosaic.uncoveredIntervals(0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].interval, (TurboLogicalInterval{0, 1260}));
    EXPECT_EQ(all[0].observedFrameIDs, (std::vector<Uuid>{a.id, b.id, c.id}));
    EXPECT_TRUE(VirtualCategoryMosaic(batch).uncoveredIntervals(1).empty());

    const auto gaps = mosaic.uncoveredIntervals(1);
    // Band pieces seen by fewer than three frames, merged where they touch.
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].interval, (TurboLogicalInterval{0, 512}));
    EXPECT_EQ(gaps[0].observedFrameIDs, (std::vector<Uuid>{a.id, b.id, c.id}));
    EXPECT_EQ(gaps[1].interval, (TurboLogicalInterval{768, 1260}));
    EXPECT_EQ(gaps[0].id, VirtualCategoryMosaic::stableGapID(batch, {0, 512}, {a.id, b.id, c.id}));
}

TEST(VirtualCategoryMosaic, RestoreChecksTheChain) {
    Frames frames;
    const auto a = frames.next(), b = frames.next();
    const TurboFramePlacement first{a.id, batch, 0, 1000, std::nullopt, std::nullopt};
    const TurboFramePlacement second{b.id, batch, 120, 1000, 120.0, 0.5};
    VirtualCategoryMosaic mosaic(batch);
    auto shifted = first;
    shifted.originY = 0.5;
    EXPECT_EQ(errorOf([&] { mosaic.restore({shifted}); }), VirtualCategoryMosaicError::invalidRestoreRow(0));
    auto badError = second;
    badError.registrationErrorPixels = 2.5;
    EXPECT_EQ(errorOf([&] { mosaic.restore({first, badError}); }), VirtualCategoryMosaicError::invalidRestoreRow(1));
    EXPECT_EQ(errorOf([&] { mosaic.restore({}, b); }), VirtualCategoryMosaicError::frame(Case::invalidRestoreWatermark, b.id));
    EXPECT_EQ(errorOf([&] { mosaic.restore({first, second}, a); }).kind(), Case::invalidRestoreWatermark);

    mosaic.restore({first, second});
    EXPECT_EQ(mosaic.logicalHeight(), 1120);
    EXPECT_EQ(errorOf([&] { mosaic.append(frames.next(), moved(10)); }).kind(), Case::missingAppendWatermark);
    mosaic.restore({first, second}, b);
    EXPECT_EQ(mosaic.append(frames.next(), moved(10)), (TurboLogicalInterval{130, 1130}));
}

// Frames that did not move share an origin; restoring them in the order they were placed
// (their capture sequence) rebuilds the live mosaic, whatever their identifiers.
TEST(VirtualCategoryMosaic, RestoreOrderFollowsTheCaptureSequenceAtEqualOrigins) {
    Frames frames;
    VirtualCategoryMosaic live(batch);
    std::vector<TurboFrameRecord> placed;
    std::unordered_map<Uuid, int64_t> sequences;
    const double offsets[] = {0, 0, 0, 40, 0, 0};
    for (size_t i = 0; i < 6; ++i) {
        auto f = frames.next();
        // Identifiers that sort against the capture order.
        f.id = *Uuid::parse("F0000000-0000-4000-8000-00000000000" + std::to_string(9 - i));
        i == 0 ? live.append(f, std::nullopt) : live.append(f, moved(offsets[i]));
        placed.push_back(f);
        sequences[f.id] = f.sequence;
    }
    auto stored = live.placements({0, 5000});
    std::reverse(stored.begin(), stored.end());
    std::sort(stored.begin(), stored.end(), [](const auto& x, const auto& y) {
        return x.frameID.uppercaseString() < y.frameID.uppercaseString();
    });

    VirtualCategoryMosaic restored(batch);
    restored.restore(VirtualCategoryMosaic::inRestoreOrder(stored, sequences), placed.back());
    EXPECT_EQ(restored.placements({0, 5000}), live.placements({0, 5000}));
    EXPECT_EQ(restored.logicalHeight(), live.logicalHeight());
    auto next = frames.next();
    EXPECT_EQ(restored.append(next, moved(5)), (TurboLogicalInterval{45, 1045}));
}
