#include <gtest/gtest.h>

#include <cmath>

#include "IntakeFixtures.hpp"
#include "turbo/intake/FrameQualityAnalyzer.hpp"

using namespace zintaro;
using intake_fixtures::Canvas;

namespace {

TurboCapturedFrame frameOf(const BgraImage& image) {
    TurboCapturedFrame f;
    f.id = Uuid::random();
    f.pixelBuffer = image;
    return f;
}

TurboPixelRect whole(const Canvas& c) { return {0, 0, c.width, c.height}; }

// The textured content softened by a vertical box average over `radius` rows each way.
Canvas blurred(const Canvas& sharp, int radius) {
    Canvas out(sharp.width, sharp.height);
    for (int y = 0; y < sharp.height; ++y) {
        for (int x = 0; x < sharp.width; ++x) {
            int sum[3] = {0, 0, 0}, n = 0;
            for (int dy = -radius; dy <= radius; ++dy) {
                const int yy = std::clamp(y + dy, 0, sharp.height - 1);
                const uint8_t* p = &sharp.pixels[(static_cast<size_t>(yy) * sharp.width + x) * 4];
                for (int k = 0; k < 3; ++k) sum[k] += p[k];
                ++n;
            }
            out.set(x, y, static_cast<uint8_t>(sum[2] / n), static_cast<uint8_t>(sum[1] / n), static_cast<uint8_t>(sum[0] / n));
        }
    }
    return out;
}

}  // namespace

TEST(FrameQualityAnalyzer, AnalysedSizeIsTheListClampedTo256PerSide) {
    struct Case {
        int width, height;
        int64_t analyzedWidth, analyzedHeight;
    };
    const Case cases[] = {{1000, 2000, 256, 256}, {200, 100, 200, 100}, {300, 100, 256, 100}};
    FrameQualityAnalyzer analyzer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const Canvas canvas = intake_fixtures::texturedContent(c.width + 10, c.height + 10);
        const auto b = analyzer.baseline(frameOf(canvas.image()), {5, 5, c.width, c.height});
        EXPECT_EQ(b.analyzedPixelWidth, c.analyzedWidth);
        EXPECT_EQ(b.analyzedPixelHeight, c.analyzedHeight);
        EXPECT_GT(b.edgeEnergy, 0);
    }
}

TEST(FrameQualityAnalyzer, UnusableListRegionsAndBaselines) {
    FrameQualityAnalyzer analyzer;
    const auto frame = frameOf(Canvas(100, 100).image());
    const TurboPixelRect badRegions[] = {{0, 0, 1, 50}, {0, 0, 50, 1}, {-1, 0, 50, 50}, {51, 0, 50, 50}, {0, 1, 100, 100}};
    for (const auto& r : badRegions) {
        try {
            analyzer.baseline(frame, r);
            ADD_FAILURE() << "accepted " << r.x << "," << r.y << " " << r.width << "x" << r.height;
        } catch (const FrameQualityAnalyzerError& e) {
            EXPECT_EQ(e.kind(), FrameQualityAnalyzerError::Case::invalidListRegion);
        }
    }
    for (double energy : {-1.0, std::nan(""), double(INFINITY)}) {
        try {
            analyzer.assess(frame, {energy, 10, 10}, {0, 0, 100, 100});
            ADD_FAILURE() << energy;
        } catch (const FrameQualityAnalyzerError& e) {
            EXPECT_EQ(e.kind(), FrameQualityAnalyzerError::Case::invalidBaseline);
        }
    }
    EXPECT_THROW(analyzer.baseline(frameOf(BgraImage()), {0, 0, 2, 2}), FrameQualityAnalyzerError);
}

TEST(FrameQualityAnalyzer, BlankScreensRaiseTheirFlags) {
    struct Case {
        const char* name;
        Canvas canvas;
        bool loading, interrupted;
    };
    Canvas mostlyBright(200, 100, 250);
    for (int i = 0; i < 400; ++i) mostlyBright.set(i % 200, i / 200, 0, 0, 0);  // exactly 2 % text
    Case cases[] = {
        {"white", Canvas(200, 100, 255), true, false},
        {"black", Canvas(200, 100, 0), true, true},
        {"98 % bright with text", mostlyBright, true, false},
        {"textured", intake_fixtures::texturedContent(200, 100), false, false},
    };
    FrameQualityAnalyzer analyzer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = analyzer.measure(c.canvas.image(), whole(c.canvas));
        EXPECT_EQ(m.isLoadingCandidate, c.loading);
        EXPECT_EQ(m.isMirrorInterrupted, c.interrupted);
    }
    EXPECT_EQ(analyzer.measure(cases[0].canvas.image(), whole(cases[0].canvas)).baseline.edgeEnergy, 0);
}

TEST(FrameQualityAnalyzer, SharpnessRatioAgainstTheBaseline) {
    FrameQualityAnalyzer analyzer;
    const Canvas sharp = intake_fixtures::texturedContent(300, 300);
    const auto frame = frameOf(sharp.image());
    const auto base = analyzer.baseline(frame, whole(sharp));
    EXPECT_DOUBLE_EQ(analyzer.assess(frame, base, whole(sharp)).sharpnessRatio, 1.0);
    EXPECT_LT(analyzer.assess(frameOf(blurred(sharp, 4).image()), base, whole(sharp)).sharpnessRatio, 0.85);
    const auto zero = analyzer.assess(frame, {0, 1, 1}, whole(sharp));
    EXPECT_DOUBLE_EQ(zero.sharpnessRatio, base.edgeEnergy / 0.000001);

    struct Case {
        FrameQualityAssessment a;
        bool qualifies;
    };
    const Case cases[] = {{{0.85, false, false}, true},
                          {{0.849, false, false}, false},
                          {{1.2, true, false}, false},
                          {{1.2, false, true}, false}};
    for (const auto& c : cases) EXPECT_EQ(c.a.qualifiesForCoverage(), c.qualifies) << c.a.sharpnessRatio;
}

// A loading or black first frame must not become the reference every later frame is judged
// by: against a blank reference any blurred frame would look sharp.
TEST(FrameQualityBatchBaseline, TakesTheFirstFrameThatPassesTheAbsoluteChecks) {
    const Canvas sharp = intake_fixtures::texturedContent(300, 300);
    const TurboPixelRect list = whole(sharp);
    FrameQualityBatchBaseline batch;
    const auto loading = batch.assess(frameOf(Canvas(300, 300, 255).image()), list);
    EXPECT_FALSE(loading.qualifiesForCoverage());
    const auto black = batch.assess(frameOf(Canvas(300, 300, 0).image()), list);
    EXPECT_FALSE(black.qualifiesForCoverage());
    EXPECT_FALSE(batch.current());

    const auto first = batch.assess(frameOf(sharp.image()), list);
    EXPECT_TRUE(first.qualifiesForCoverage());
    EXPECT_DOUBLE_EQ(first.sharpnessRatio, 1.0);
    ASSERT_TRUE(batch.current());

    const auto blurry = batch.assess(frameOf(blurred(sharp, 4).image()), list);
    EXPECT_FALSE(blurry.qualifiesForCoverage());
    EXPECT_LT(blurry.sharpnessRatio, 0.85);
}
