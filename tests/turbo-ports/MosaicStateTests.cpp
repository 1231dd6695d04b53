#include <gtest/gtest.h>

#include "PortFakes.hpp"
#include "turbo/intake/VirtualCategoryMosaic.hpp"
#include "turbo/ports/TurboProductionMosaicState.hpp"

namespace zintaro {
namespace {

using namespace porttest;

// Frames whose list is 1000 px high; identifiers run against the capture order, so an
// order by identifier text and an order by capture sequence differ.
TurboFrameRecord listFrame(int sequence, double time, const Uuid& batchID = kBatch) {
    auto f = frameRecord(100 - sequence, at(time), 0, batchID);
    f.sequence = sequence;
    f.width = 100;
    f.height = 1200;
    f.bytesPerRow = 400;
    f.contentRect = {0, 0, 100, 1200};
    f.sourceListRect = {0, 100, 100, 1000};
    f.sharpnessRatio = 1;
    return f;
}

FrameRegistrationResult moved(double offset, double error = 0.5) { return {offset, offset, offset, error, false}; }

std::unordered_map<Uuid, TurboFrameRecord> byID(const std::vector<TurboFrameRecord>& frames) {
    std::unordered_map<Uuid, TurboFrameRecord> map;
    for (const auto& f : frames) map[f.id] = f;
    return map;
}

std::unordered_map<Uuid, int64_t> sequences(const std::vector<TurboFrameRecord>& frames) {
    std::unordered_map<Uuid, int64_t> map;
    for (const auto& f : frames) map[f.id] = f.sequence;
    return map;
}

TEST(TurboProductionMosaicState, RestoresFramesAtOneOriginInCaptureOrderSoTheMosaicEqualsTheLiveOne) {
    // Live: a first frame, then two stationary frames at origin 300.
    const std::vector<TurboFrameRecord> frames = {listFrame(1, 0), listFrame(2, 0.1), listFrame(3, 0.2), listFrame(4, 0.3)};
    TurboProductionMosaicState live;
    live.restore(kBatch, {}, std::nullopt, {});
    live.append(frames[0], std::nullopt);
    live.append(frames[1], moved(300));
    const auto liveSnapshot = live.append(frames[2], moved(0));

    // The stored rows come back in any order; the last frame is the latest captured.
    std::vector<TurboFramePlacement> stored = liveSnapshot.placements;
    std::reverse(stored.begin(), stored.end());
    TurboProductionMosaicState restored;
    restored.restore(kBatch, stored, frames[2], sequences(frames));
    const auto next = restored.append(frames[3], moved(0));
    const auto liveNext = live.append(frames[3], moved(0));
    EXPECT_EQ(next.placement, liveNext.placement);
    EXPECT_EQ(next.placements, liveNext.placements);
    EXPECT_EQ(next.scanWatermarkY, 1300);
}

TEST(TurboProductionMosaicState, ARestoredBatchKeepsTheCoverageOfTheFramesStoredBeforeTheInterruption) {
    // Three entry frames at the list top and one a step lower are stored, then the run is
    // interrupted; after the restore two frames settle where the last one stood.
    std::vector<TurboFrameRecord> frames;
    for (int i = 1; i <= 6; ++i) frames.push_back(listFrame(i, 0.1 * i));
    TurboProductionMosaicState live;
    live.restore(kBatch, {}, std::nullopt, {});
    live.append(frames[0], std::nullopt);
    live.append(frames[1], moved(0));
    live.append(frames[2], moved(0));
    const auto stored = live.append(frames[3], moved(100)).placements;
    live.append(frames[4], moved(0));
    const auto liveEnd = live.append(frames[5], moved(0));
    ASSERT_TRUE(liveEnd.coverage.isComplete());

    TurboProductionMosaicState restored;
    restored.restore(kBatch, stored, frames[3], sequences(frames), byID(frames));
    restored.append(frames[4], moved(0));
    const auto restoredEnd = restored.append(frames[5], moved(0));
    EXPECT_EQ(restoredEnd.coverage, liveEnd.coverage);
    EXPECT_TRUE(restoredEnd.gaps.empty());

    // Without the stored frames' records the list top has no frame to show it.
    TurboProductionMosaicState bare;
    bare.restore(kBatch, stored, frames[3], sequences(frames));
    bare.append(frames[4], moved(0));
    EXPECT_FALSE(bare.append(frames[5], moved(0)).coverage.isComplete());
}

TEST(TurboProductionMosaicState, AFailedRestoreKeepsTheHeldBatch) {
    const auto a = listFrame(1, 0);
    TurboProductionMosaicState state;
    state.restore(kBatch, {}, std::nullopt, {});
    state.append(a, std::nullopt);
    // A chain that does not start at 0 is refused.
    const TurboFramePlacement broken{frameID(7), kOtherBatch, 50, 1000, std::nullopt, std::nullopt};
    EXPECT_THROW(state.restore(kOtherBatch, {broken}, std::nullopt, {}), VirtualCategoryMosaicError);
    EXPECT_EQ(state.batchID(), kBatch);
    try {
        state.append(listFrame(2, 0.1, kOtherBatch), moved(10));
        ADD_FAILURE() << "no error";
    } catch (const TurboCollectionError& e) {
        EXPECT_EQ(e.kind(), TurboCollectionError::Case::invalidLifecycleBinding);
    }
    EXPECT_NO_THROW(state.append(listFrame(2, 0.1), moved(10)));
}

TEST(TurboProductionMosaicState, SnapshotTakesDurableCoverageOnlyWhenItProvesTheWholeAxis) {
    TurboProductionMosaicState state;
    EXPECT_FALSE(state.snapshot(frameID(1), {}, {}));  // nothing held
    state.restore(kBatch, {}, std::nullopt, {});
    EXPECT_FALSE(state.snapshot(frameID(1), {}, {}));  // empty axis

    // Three frames at 0 and three at 1000 (axis 0 ... 2000): the two bands only touch, so
    // the live mosaic sees a gap where they meet.
    std::vector<TurboFrameRecord> frames;
    for (int i = 1; i <= 6; ++i) frames.push_back(listFrame(i, 0.1 * i));
    state.append(frames[0], std::nullopt);
    state.append(frames[1], moved(0, 1.5));
    state.append(frames[2], moved(0));
    state.append(frames[3], moved(1000));
    state.append(frames[4], moved(0));
    state.append(frames[5], moved(0));
    const auto records = byID(frames);
    const auto row = [&](double start, double end, std::vector<int> indexes) {
        TurboCoverageEvidence e{{start, end}, {}, {}, 0, false};
        for (int i : indexes) {
            e.frameIDs.push_back(frames[i].id);
            e.captureTimes.push_back(frames[i].capturedAt);
        }
        return e;
    };
    const auto top = row(0, 1000, {0, 1, 2}), bottom = row(1000, 2000, {3, 4, 5});

    const auto proven = state.snapshot(frames[5].id, {bottom, top}, records);
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->scanWatermarkY, 2000);
    EXPECT_EQ(proven->coverage.interval, (TurboLogicalInterval{0, 2000}));
    // Each frame once, from the row starting lowest; the largest placement error.
    std::vector<Uuid> expectedIDs;
    for (const auto& f : frames) expectedIDs.push_back(f.id);
    EXPECT_EQ(proven->coverage.frameIDs, expectedIDs);
    EXPECT_EQ(proven->coverage.maximumRegistrationErrorPixels, 1.5);
    EXPECT_FALSE(proven->coverage.containsLoadingCandidate);
    EXPECT_TRUE(proven->coverage.isComplete());
    EXPECT_TRUE(proven->gaps.empty());

    // A hole (no row for the lower part), or a frame whose stored capture time disagrees
    // with the row: the rows prove nothing and the live coverage is used.
    EXPECT_FALSE(TurboProductionMosaicState::coversWithoutGaps({top}, {0, 2000}, proven->placements, records));
    auto changed = records;
    changed[frames[4].id].capturedAt += 0.001;
    EXPECT_FALSE(TurboProductionMosaicState::coversWithoutGaps({top, bottom}, {0, 2000}, proven->placements, changed));
    EXPECT_TRUE(TurboProductionMosaicState::coversWithoutGaps({top, bottom}, {0, 2000}, proven->placements, records));
    const auto live = state.snapshot(frames[5].id, {top}, records);
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->coverage.isComplete());
    EXPECT_FALSE(live->gaps.empty());
}

TEST(TurboProductionMosaicState, APlacementWithTooLargeAnErrorDoesNotSupportARow) {
    std::vector<TurboFrameRecord> frames = {listFrame(1, 0), listFrame(2, 0.1), listFrame(3, 0.2)};
    std::vector<TurboFramePlacement> placements;
    for (const auto& f : frames) placements.push_back({f.id, kBatch, 0, 1000, 0.0, 0.5});
    placements[1].registrationErrorPixels = 2.5;
    const TurboCoverageEvidence row{{0, 1000},
                                    {frames[0].id, frames[1].id, frames[2].id},
                                    {frames[0].capturedAt, frames[1].capturedAt, frames[2].capturedAt},
                                    0,
                                    false};
    EXPECT_FALSE(TurboProductionMosaicState::coversWithoutGaps({row}, {0, 1000}, placements, byID(frames)));
    EXPECT_EQ(TurboProductionMosaicState::aggregate({row}, {0, 1000}, placements, byID(frames)).frameIDs,
              (std::vector<Uuid>{frames[0].id, frames[2].id}));
}

}  // namespace
}  // namespace zintaro
