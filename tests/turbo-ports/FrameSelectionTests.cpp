#include <cmath>
#include <tuple>

#include <gtest/gtest.h>

#include "PortFakes.hpp"
#include "turbo/intake/TurboProcessingMetrics.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;

// Answers each frame's edge energy (its ratio against a unit reference) and flags as
// scripted by its sequence.
class ScriptedQuality final : public FrameQualityAnalyzing {
public:
    FrameQualityBaseline baseline(const TurboCapturedFrame& frame, const TurboPixelRect& list) override {
        return {assess(frame, {1.0, 1, 1}, list).sharpnessRatio, 1, 1};
    }
    FrameQualityAssessment assess(const TurboCapturedFrame& frame, const FrameQualityBaseline& baseline,
                                  const TurboPixelRect&) override {
        if (failOf == frame.sequence) throw FrameQualityAnalyzerError(FrameQualityAnalyzerError::Case::invalidBaseline);
        const auto found = verdicts.find(frame.sequence);
        FrameQualityAssessment a = found == verdicts.end() ? FrameQualityAssessment{1.0, false, false} : found->second;
        a.sharpnessRatio /= baseline.edgeEnergy;
        return a;
    }
    int64_t failOf = -1;
    std::map<int64_t, FrameQualityAssessment> verdicts;
};

struct SelectionFixture {
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    std::shared_ptr<ScriptedQuality> quality = std::make_shared<ScriptedQuality>();
    std::shared_ptr<TurboProductionMosaicState> mosaic = std::make_shared<TurboProductionMosaicState>();
    std::shared_ptr<TurboProcessingMetrics> metrics = std::make_shared<TurboProcessingMetrics>();
    TurboProductionFrameProcessor processor{persistence,
                                            std::make_shared<FakeFrameLoading>(),
                                            quality,
                                            TurboCoordinateMapper(),
                                            CalibrationProfile{{0, 0, 0.25, 0.25}, {0.25, 0.25, 0.5, 0.5}},
                                            nullptr,
                                            mosaic,
                                            nullptr,
                                            std::make_shared<TurboSampledVisualHasher>(),
                                            metrics};
    TurboCollectionBatchContext context = batchContext();

    TurboCapturedFrame captured(int64_t sequence, int width = 40, int height = 80,
                                std::optional<double> capturedAt = std::nullopt) {
        TurboCapturedFrame f;
        f.id = frameID(static_cast<int>(sequence));
        f.sequence = sequence;
        f.pixelBuffer = BgraImage::filled(width, height, 10, 20, 30);
        f.capturedAt = capturedAt.value_or(at(double(sequence)));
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

}

// A frame is blurred when its edge energy falls below 0.85 of the sharpest frame examined in
// the preceding half second; a plainer screen (a heading over a blank band) is held back no
// longer than that, where a reference fixed at the batch's first frame refused it for good
// and the list never moved on.
TEST(TurboProductionFrameProcessor, SharpnessIsJudgedAgainstTheSharpestFrameOfTheLastHalfSecond) {
    struct Step {
        double time;
        FrameQualityAssessment measured;  // edge energy and flags
        std::optional<double> storedRatio;  // nothing: refused
    };
    const std::vector<Step> steps{
        {0.00, {10, false, false}, 1.0},
        {0.03, {8.4, false, false}, std::nullopt},     // blurred against 10
        {0.06, {8.5, false, false}, 0.85},             // exactly the threshold
        {0.10, {NAN, false, false}, std::nullopt},
        {0.13, {12, false, false}, 1.0},
        {0.40, {7, false, false}, std::nullopt},        // plainer content, 12 still in the window
        {0.60, {7, false, false}, std::nullopt},        // 0.13 is 0.47 s back
        {0.64, {7, false, false}, 1.0},                 // 12 has left the window
        {0.66, {100, true, false}, std::nullopt},       // a loading screen is never the reference
        {0.68, {100, false, true}, std::nullopt},       // nor is an interrupted mirror
        {0.70, {6.3, false, false}, 0.9},
    };
    SelectionFixture f;
    for (size_t i = 0; i < steps.size(); ++i) f.quality->verdicts[int64_t(i + 1)] = steps[i].measured;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto selection = f.processor.selectFrame(f.captured(int64_t(i + 1), 40, 80, at(steps[i].time)), f.context);
        ASSERT_EQ(selection.has_value(), steps[i].storedRatio.has_value()) << "step " << i;
        if (selection) {
            EXPECT_NEAR(selection->record.sharpnessRatio, *steps[i].storedRatio, 1e-9) << "step " << i;
        }
    }
    // A new batch starts without references.
    f.processor.prepareBatch(f.context);
    f.quality->verdicts[20] = {1, false, false};
    EXPECT_TRUE(f.processor.selectFrame(f.captured(20, 40, 80, at(0.75)), f.context));
}

// A screen plainer than the one before it was held back for the whole half second, one frame
// after another, though a screen that shows the same in two frames in a row is not moving and
// so not blurred by motion: it is judged against the frames that show it.
TEST(TurboProductionFrameProcessor, AStillScreenIsJudgedAgainstItsOwnFrames) {
    SelectionFixture f;
    // Bands whose place tells the screens apart.
    const auto screen = [&](int64_t sequence, int band, double time) {
        auto frame = f.captured(sequence, 40, 80, at(time));
        constexpr size_t row = 40 * 4;
        std::vector<uint8_t> pixels(row * 80, 255);
        for (size_t y = 0; y < 80; ++y)
            if ((y / 8) % 3 == static_cast<size_t>(band)) std::fill_n(pixels.begin() + static_cast<long>(y * row), row, 0);
        frame.pixelBuffer = BgraImage(40, 80, row, std::move(pixels));
        return frame;
    };
    const TurboPixelRect list{10, 20, 20, 40};
    ASSERT_FALSE(turboSameScreen(TurboSampledVisualHasher::hash(screen(99, 0, 0).pixelBuffer, list),
                                 TurboSampledVisualHasher::hash(screen(99, 1, 0).pixelBuffer, list)));
    struct Step {
        int band;
        double time, energy;
        std::optional<double> storedRatio;  // nothing: refused
    };
    const std::vector<Step> steps{
        {0, 0.00, 12, 1.0},
        {1, 0.03, 7, std::nullopt},  // the list moved on to a plainer screen
        {1, 0.06, 7, 1.0},           // which stands still
        {1, 0.09, 5, std::nullopt},  // blurred against its own sharper frame
        {2, 0.12, 6, std::nullopt},  // moved on again: 12 is still in the window
    };
    for (size_t i = 0; i < steps.size(); ++i) f.quality->verdicts[int64_t(i + 1)] = {steps[i].energy, false, false};
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto selection = f.processor.selectFrame(screen(int64_t(i + 1), steps[i].band, steps[i].time), f.context);
        ASSERT_EQ(selection.has_value(), steps[i].storedRatio.has_value()) << "step " << i;
        if (selection) {
            EXPECT_NEAR(selection->record.sharpnessRatio, *steps[i].storedRatio, 1e-9) << "step " << i;
        }
    }
}

// The run's diagnostics show what share of the examined frames was sharp enough to keep.
TEST(TurboProductionFrameProcessor, CountsEveryQualityVerdictForTheDiagnostics) {
    SelectionFixture f;
    f.quality->verdicts = {{1, {10, false, false}},   // kept
                           {2, {5, false, false}},    // blurred against 10
                           {3, {10, true, false}},    // loading
                           {4, {10, false, true}},    // the mirror was lost
                           {5, {NAN, false, false}}};
    for (int64_t n = 1; n <= 5; ++n)
        EXPECT_EQ(f.processor.selectFrame(f.captured(n, 40, 80, at(0.1 * double(n))), f.context).has_value(), n == 1);
    const auto d = f.metrics->diagnostics();
    EXPECT_DOUBLE_EQ(d.qualifiedFrameRatio, 0.2);
    EXPECT_EQ((std::tuple{d.blurRejectCount, d.loadingRejectCount, d.mirrorLossCount}),
              (std::tuple{int64_t(1), int64_t(1), int64_t(1)}));
}

TEST(TurboProductionFrameProcessor, AGeometryChangeWithinTheBatchAsksForRecalibration) {
    SelectionFixture f;
    f.quality->failOf = 1;
    EXPECT_THROW(f.processor.selectFrame(f.captured(1), f.context), FrameQualityAnalyzerError);
    // The failed measurement left nothing behind, but the geometry of that first frame did.
    EXPECT_TRUE(f.processor.selectFrame(f.captured(2), f.context));
    EXPECT_THROW(f.processor.selectFrame(f.captured(3, 40, 84), f.context), TurboCoordinateError);
    auto moved = f.captured(4);
    moved.windowFrame.x += 1;
    EXPECT_THROW(f.processor.selectFrame(moved, f.context), TurboCoordinateError);

    // Preparing a batch forgets every batch's geometry.
    f.processor.prepareBatch(f.context);
    EXPECT_TRUE(f.processor.selectFrame(f.captured(5, 40, 84), f.context));
    EXPECT_EQ(f.mosaic->batchID(), kBatch);
}

}  // namespace
}  // namespace zintaro
