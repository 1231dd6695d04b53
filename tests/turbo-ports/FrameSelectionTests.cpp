#include <gtest/gtest.h>

#include "PortFakes.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;

// Answers each frame's quality as scripted by its sequence; counts baselines.
class ScriptedQuality final : public FrameQualityAnalyzing {
public:
    FrameQualityBaseline baseline(const TurboCapturedFrame& frame, const TurboPixelRect&) override {
        ++baselines;
        if (failBaselineOf == frame.sequence) throw FrameQualityAnalyzerError(FrameQualityAnalyzerError::Case::invalidBaseline);
        return {double(frame.sequence), 1, 1};
    }
    FrameQualityAssessment assess(const TurboCapturedFrame& frame, const FrameQualityBaseline& baseline,
                                  const TurboPixelRect&) override {
        baselinesUsed.push_back(baseline.edgeEnergy);
        const auto found = verdicts.find(frame.sequence);
        return found == verdicts.end() ? FrameQualityAssessment{1.0, false, false} : found->second;
    }
    int baselines = 0;
    int64_t failBaselineOf = -1;
    std::vector<double> baselinesUsed;
    std::map<int64_t, FrameQualityAssessment> verdicts;
};

struct SelectionFixture {
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    std::shared_ptr<ScriptedQuality> quality = std::make_shared<ScriptedQuality>();
    std::shared_ptr<TurboProductionMosaicState> mosaic = std::make_shared<TurboProductionMosaicState>();
    TurboProductionFrameProcessor processor{persistence,
                                            std::make_shared<FakeFrameLoading>(),
                                            quality,
                                            TurboCoordinateMapper(),
                                            CalibrationProfile{{0, 0, 0.25, 0.25}, {0.25, 0.25, 0.5, 0.5}},
                                            nullptr,
                                            mosaic,
                                            nullptr,
                                            std::make_shared<TurboSampledVisualHasher>()};
    TurboCollectionBatchContext context = batchContext();

    TurboCapturedFrame captured(int64_t sequence, int width = 40, int height = 80) {
        TurboCapturedFrame f;
        f.id = frameID(static_cast<int>(sequence));
        f.sequence = sequence;
        f.pixelBuffer = BgraImage::filled(width, height, 10, 20, 30);
        f.capturedAt = at(sequence);
        f.windowFrame = context.run.window.frame;
        f.contentRect = {0, 0, double(width), double(height)};
        return f;
    }
};

TEST(TurboProductionFrameProcessor, SelectsSharpFramesAsPendingRecordsWithTheirListHash) {
    SelectionFixture f;
    const auto selection = f.processor.selectFrame(f.captured(1), f.context);
    ASSERT_TRUE(selection);
    const TurboFrameRecord& r = selection->record;
    EXPECT_EQ(r.id, frameID(1));
    EXPECT_EQ(r.runID, kRun);
    EXPECT_EQ(r.batchID, kBatch);
    EXPECT_EQ(r.sequence, 1);
    EXPECT_EQ(r.capturedAt, at(1));
    EXPECT_EQ((std::tuple{r.width, r.height, r.bytesPerRow}), (std::tuple{int64_t(40), int64_t(80), int64_t(160)}));
    EXPECT_EQ(r.sourceListRect, (TurboPixelRect{10, 20, 20, 40}));
    EXPECT_EQ(r.visualHash, TurboSampledVisualHasher::hash(BgraImage::filled(40, 80, 10, 20, 30), r.sourceListRect));
    EXPECT_EQ(r.relativePath, "turbo/frames/" + frameID(1).uppercaseString() + ".bgra");
    EXPECT_EQ(r.state, TurboFrameState::pending);
    EXPECT_EQ(selection->context, f.context);

    // Rejected, not failed: blurred (or not a number), loading, an interrupted mirror.
    f.quality->verdicts = {{2, {0.84, false, false}}, {3, {NAN, false, false}}, {4, {1.0, true, false}},
                           {5, {1.0, false, true}}, {6, {0.85, false, false}}};
    for (int64_t s = 2; s <= 5; ++s) EXPECT_FALSE(f.processor.selectFrame(f.captured(s), f.context)) << s;
    EXPECT_TRUE(f.processor.selectFrame(f.captured(6), f.context));
    EXPECT_EQ(f.quality->baselines, 1);  // the batch keeps its first baseline
    EXPECT_EQ(f.quality->baselinesUsed, std::vector<double>(6, 1.0));
}

TEST(TurboProductionFrameProcessor, AGeometryChangeWithinTheBatchAsksForRecalibration) {
    SelectionFixture f;
    f.quality->failBaselineOf = 1;
    EXPECT_THROW(f.processor.selectFrame(f.captured(1), f.context), FrameQualityAnalyzerError);
    // The failed baseline was not kept, but the geometry of that first frame was.
    EXPECT_TRUE(f.processor.selectFrame(f.captured(2), f.context));
    EXPECT_THROW(f.processor.selectFrame(f.captured(3, 40, 84), f.context), TurboCoordinateError);
    auto moved = f.captured(4);
    moved.windowFrame.x += 1;
    EXPECT_THROW(f.processor.selectFrame(moved, f.context), TurboCoordinateError);

    // Preparing a batch forgets every batch's geometry and baseline.
    f.processor.prepareBatch(f.context);
    EXPECT_TRUE(f.processor.selectFrame(f.captured(5, 40, 84), f.context));
    EXPECT_EQ(f.quality->baselines, 3);
    EXPECT_EQ(f.mosaic->batchID(), kBatch);
}

}  // namespace
}  // namespace zintaro
