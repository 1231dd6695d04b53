#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "turbo/intake/TurboProcessingMetrics.hpp"

using namespace zintaro;

namespace {
struct Fixture {
    double now = 1'800'000'000.0;
    TurboProcessingMetrics metrics{[this] { return now; }};
};
constexpr int64_t maxCount = std::numeric_limits<int64_t>::max();
}  // namespace

TEST(TurboProcessingMetrics, FreshInstanceReportsNothing) {
    Fixture f;
    EXPECT_EQ(f.metrics.snapshot(), TurboProgressSnapshot());
    EXPECT_EQ(f.metrics.snapshot().stage, TurboStage::scanning);
    EXPECT_EQ(f.metrics.diagnostics(), TurboDiagnosticsSnapshot());
}

TEST(TurboProcessingMetrics, ScanAndRecognitionFractions) {
    struct Case {
        const char* name;
        std::function<void(TurboMetricsRecording&)> record;
        double scan, recognition;
        int64_t discovered;
    };
    const Case cases[] = {
        {"bottom with an open gap", [](auto& m) { m.recordScanCoverage(3, 4, true); m.recordCoverageGapCount(1); }, 0, 0, 0},
        {"bottom without gaps", [](auto& m) { m.recordScanCoverage(3, 4, true); }, 1, 0, 0},
        {"all committed", [](auto& m) { m.recordRecognitionTotals(10, 0, 10); }, 0, 1, 10},
        {"all committed, a frame pending",
         [](auto& m) { m.recordRecognitionTotals(10, 0, 10); m.recordPendingFrameCount(1); }, 0, 0.99, 10},
        {"all committed, a rescan pending",
         [](auto& m) { m.recordRecognitionTotals(10, 0, 10); m.recordPendingRescanCount(1); }, 0, 0.99, 10},
        {"discovered below committed + pending", [](auto& m) { m.recordRecognitionTotals(3, 5, 5); }, 0, 0.5, 3},
        {"confirmed count raises discovered",
         [](auto& m) { m.recordRecognitionTotals(3, 5, 0); m.recordConfirmedProductCount(5); }, 0, 0.5, 10},
        {"negative counts are 0", [](auto& m) { m.recordRecognitionTotals(-4, -1, -2); }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.record(f.metrics);
        const auto s = f.metrics.snapshot();
        EXPECT_EQ(s.scanFraction, c.scan);
        EXPECT_DOUBLE_EQ(s.recognitionFraction, c.recognition);
        EXPECT_EQ(s.discoveredProductCount, c.discovered);
    }
}

TEST(TurboProcessingMetrics, SnapshotCopiesTheCounters) {
    Fixture f;
    auto& m = f.metrics;
    m.setStage(TurboStage::rescanning);
    m.recordQualifiedFrameCount(7);
    m.recordQualifiedFrame();
    m.recordConfirmedProductCount(4);
    m.recordTemporaryDiskBytes(900);
    m.recordTemporaryDiskBytes(300);
    m.recordRecognitionTotals(9, 2, 4);
    m.recordPendingFrameCount(6);
    m.recordCoverageGapCount(2);
    m.recordPendingRescanCount(3);
    EXPECT_EQ(m.snapshot(), TurboProgressSnapshot(TurboStage::rescanning, 0, 4.0 / 9.0, 8, 4, 2, 3, 300, 9, 2, 6));
    EXPECT_EQ(m.diagnostics().peakTemporaryDiskBytes, 900u);
}

TEST(TurboProcessingMetrics, FrameAndScrollRates) {
    Fixture f;
    const double t = f.now;
    auto& m = f.metrics;
    m.recordMirrorFrameSample(100, t - 1);
    m.recordMirrorFrameSample(90, t);        // smaller total: ignored
    m.recordMirrorFrameSample(140, t - 1.5);  // earlier: ignored
    m.recordMirrorFrameSample(-1, t);
    m.recordMirrorFrameSample(130, std::nan(""));
    m.recordMirrorFrameSample(130, t);
    m.recordScroll(-120, t - 0.5);
    m.recordScroll(500, t - 0.6);  // earlier than the newest step: ignored
    m.recordScroll(80, t);
    auto d = m.diagnostics();
    EXPECT_DOUBLE_EQ(d.mirrorFramesPerSecond, 30);
    EXPECT_DOUBLE_EQ(d.scrollPixelsPerSecond, 100);

    // A sample more than 2 s before the newest drops out when the next one arrives.
    m.recordMirrorFrameSample(160, t + 1.5);
    d = m.diagnostics();  // read at t: the window now holds (t, 130) and (t + 1.5, 160)
    EXPECT_DOUBLE_EQ(d.mirrorFramesPerSecond, 20);

    f.now = t + 4.5;
    d = m.diagnostics();
    EXPECT_EQ(d.mirrorFramesPerSecond, 0);
    EXPECT_EQ(d.scrollPixelsPerSecond, 0);

    // recordMirrorFrame counts on from the newest sample, from 1 when the window is empty.
    m.recordMirrorFrame(t + 5);
    m.recordMirrorFrame(t + 5.5);
    m.recordMirrorFrame(t + 6);
    f.now = t + 6;
    EXPECT_DOUBLE_EQ(m.diagnostics().mirrorFramesPerSecond, 2);
}

TEST(TurboProcessingMetrics, RatiosRegistrationAndMosaic) {
    Fixture f;
    auto& m = f.metrics;
    m.recordRegistration(std::nan(""));
    m.recordRegistration(-1);
    m.recordRegistration(std::numeric_limits<double>::infinity());
    EXPECT_EQ(m.diagnostics().meanRegistrationErrorPixels, 0);
    m.recordRegistration(1);
    m.recordRegistration(3);
    m.recordQuality(true, false, false);
    m.recordQuality(false, true, false);
    m.recordQuality(false, true, true);
    m.recordQuality(true, false, false);
    m.recordRequiredFieldConsensus(true);
    m.recordRequiredFieldConsensus(false);
    m.recordRequiredFieldConsensus(false);
    m.recordRequiredFieldConsensus(true);
    m.recordLogicalMosaic(-5, std::nan(""));
    m.recordCategoryCacheLookup(true);
    m.recordCategoryCacheLookup(false);
    m.recordCategoryCacheLookup(false);
    m.recordOCR(OCRRecognitionLevel::fast);
    m.recordOCR(OCRRecognitionLevel::accurate);
    m.recordOCR(OCRRecognitionLevel::accurate);
    m.recordMirrorLoss();
    m.recordSameScreenSkip();
    m.recordSameScreenSkip();
    TurboDiagnosticsSnapshot expected;
    expected.qualifiedFrameRatio = 0.5;
    expected.blurRejectCount = 2;
    expected.loadingRejectCount = 1;
    expected.mirrorLossCount = 1;
    expected.sameScreenSkipCount = 2;
    expected.meanRegistrationErrorPixels = 2;
    expected.maximumRegistrationErrorPixels = 3;
    expected.categoryCacheHitCount = 1;
    expected.categoryCacheMissCount = 2;
    expected.fastOCRRequestCount = 1;
    expected.accurateOCRRequestCount = 2;
    expected.requiredFieldConsensusRatio = 0.5;
    EXPECT_EQ(m.diagnostics(), expected);
    m.recordLogicalMosaic(5000, 3.5);
    const auto d = m.diagnostics();
    EXPECT_EQ(d.logicalMosaicHeight, 5000);
    EXPECT_EQ(d.meanCoverageMultiplicity, 3.5);
}

TEST(TurboProcessingMetrics, CountersSaturate) {
    Fixture f;
    auto& m = f.metrics;
    m.recordQualifiedFrameCount(maxCount);
    m.recordQualifiedFrame();
    EXPECT_EQ(m.snapshot().qualifiedFrameCount, maxCount);
    m.recordRecognitionTotals(0, maxCount, 0);
    m.recordConfirmedProductCount(5);  // committed + pending saturates instead of wrapping
    const auto s = m.snapshot();
    EXPECT_EQ(s.discoveredProductCount, maxCount);
    EXPECT_GE(s.recognitionFraction, 0);
    EXPECT_LT(s.recognitionFraction, 1);
}

TEST(TurboDiagnosticsSnapshot, JsonNamesEveryField) {
    TurboDiagnosticsSnapshot d;
    d.mirrorFramesPerSecond = 29.5;
    d.peakTemporaryDiskBytes = std::numeric_limits<uint64_t>::max();
    const Json json = d.toJson();
    EXPECT_EQ(json.size(), 18u);
    EXPECT_EQ(json.at("mirrorFramesPerSecond").get<double>(), 29.5);
    EXPECT_EQ(json.at("peakTemporaryDiskBytes").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}
