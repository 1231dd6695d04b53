#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "pipeline/ProgressTracker.hpp"
#include "pipeline/ScreenProcessingMetrics.hpp"
#include "storage/ScrollTimingPolicy.hpp"

namespace zintaro {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ScrollTimingPolicy, ArgumentsAreClampedAndOrdered) {
    EXPECT_EQ(ScrollTimingPolicy(1100, 900), ScrollTimingPolicy::production());
    EXPECT_EQ(ScrollTimingPolicy(-5, 300), ScrollTimingPolicy(0, 300));
}

TEST(ScrollTimingPolicy, SampleMapsIntoTheRange) {
    const struct {
        ScrollTimingPolicy policy;
        double sample;
        int expected;
    } cases[] = {
        {ScrollTimingPolicy::production(), 0, 900},    {ScrollTimingPolicy::production(), 1, 1100},
        {ScrollTimingPolicy::production(), 0.5, 1000}, {ScrollTimingPolicy::production(), 1.7, 1100},
        {ScrollTimingPolicy::production(), inf, 900},  {ScrollTimingPolicy::production(), -inf, 900},
        {ScrollTimingPolicy::production(), -0.3, 900}, {ScrollTimingPolicy::production(), nan, 900},
        {ScrollTimingPolicy(500, 700), 0.0025, 501},   {ScrollTimingPolicy(0, 1), 0.5, 1},
        {ScrollTimingPolicy::immediate(), 0.9, 0},     {ScrollTimingPolicy::immediate(), 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.policy.delayMilliseconds(c.sample), c.expected) << c.sample;
}

TEST(ProgressTracker, DecisionsOverSequencesOfScreens) {
    constexpr uint64_t A = 0x0, B = 0xFF, BNear = 0xFE;
    using D = CategoryProgressDecision;
    const struct {
        const char* name;
        std::vector<FrameObservation> observations;
        std::vector<D> expected;
    } cases[] = {
        {"same screen twice", {{A, 0, false, false, true}, {A, 0, false, false, true}}, {D::continueScrolling, D::categoryComplete}},
        {"moving list, then still",
         {{A, 0, false, false, true}, {B, 0, false, false, true}, {BNear, 0, false, false, true}},
         {D::continueScrolling, D::continueScrolling, D::categoryComplete}},
        {"new products reset the count",
         {{A, 0, false, false, true}, {A, 5, false, false, true}, {A, 0, false, false, true}},
         {D::continueScrolling, D::continueScrolling, D::continueScrolling}},
        {"bottom marker needs two screens without new products",
         {{A, 3, false, true, true}, {A, 0, false, true, true}, {B, 0, false, true, true}},
         {D::continueScrolling, D::continueScrolling, D::categoryComplete}},
        {"loading and uncommitted leave the count alone",
         {{A, 0, false, false, true}, {A, 0, true, false, true}, {A, 0, false, false, false}, {A, 0, false, false, true}},
         {D::continueScrolling, D::continueScrolling, D::waitForCommit, D::categoryComplete}},
    };
    for (const auto& c : cases) {
        ProgressTracker tracker;
        std::vector<D> got;
        for (const auto& o : c.observations) got.push_back(tracker.observe(o));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A resumed category restarted from the list's top: every screen re-reads stored products
// and white cards give every screen the same hash, so only the products show the list moving.
TEST(ProgressTracker, RereadScreensEndTheCategoryOnlyWhenTheListStops) {
    constexpr uint64_t H = 18383446422476234527ULL;
    constexpr uint64_t P1 = 11, P2 = 22, P3 = 33;
    using D = CategoryProgressDecision;
    auto reread = [](std::optional<uint64_t> products, bool marker = false) {
        return FrameObservation{H, 0, false, marker, true, products};
    };
    const struct {
        const char* name;
        std::vector<FrameObservation> observations;
        std::vector<D> expected;
    } cases[] = {
        {"other products on every screen keep scrolling",
         {reread(P1), reread(P2), reread(P3)},
         {D::continueScrolling, D::continueScrolling, D::continueScrolling}},
        {"the first new product after the re-read screens resets the count",
         {reread(P1), reread(P2), FrameObservation{H, 1, false, false, true, P3}, reread(P3), reread(P3)},
         {D::continueScrolling, D::continueScrolling, D::continueScrolling, D::continueScrolling, D::categoryComplete}},
        {"the same products twice: the list stopped",
         {reread(P1), reread(P2), reread(P2)},
         {D::continueScrolling, D::continueScrolling, D::categoryComplete}},
        {"the bottom marker ends it while the list still moves",
         {reread(P1), reread(P2, true)},
         {D::continueScrolling, D::categoryComplete}},
        {"no products read on one of two screens: the hash decides",
         {reread(P1), reread(std::nullopt)},
         {D::continueScrolling, D::categoryComplete}},
    };
    for (const auto& c : cases) {
        ProgressTracker tracker;
        std::vector<D> got;
        for (const auto& o : c.observations) got.push_back(tracker.observe(o));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(ProgressTracker, LoadingKeepsTheCounter) {
    ProgressTracker tracker;
    tracker.observe({7, 0, false, false, true});
    const auto before = tracker;
    EXPECT_EQ(tracker.observe({9, 0, true, false, true}), CategoryProgressDecision::continueScrolling);
    EXPECT_EQ(tracker, before);
}

TEST(ScreenProcessingMetrics, StartsEmpty) {
    ScreenProcessingMetrics metrics;
    EXPECT_EQ(metrics.snapshot(), ScreenProcessingSnapshot{});
    EXPECT_EQ(metrics.snapshot().averageDuration(), 0);
}

TEST(ScreenProcessingMetrics, RecordsOnlyFiniteNonNegativeDurations) {
    ScreenProcessingMetrics metrics;
    metrics.record(0.5);
    metrics.record(0.5);
    for (double bad : {-1.0, inf, nan}) {
        metrics.record(bad);
        metrics.recordRecognition(bad);
        metrics.recordTransaction(bad);
    }
    metrics.record(-0.0);
    metrics.recordRecognition(0.25);
    metrics.recordTransaction(0.125);
    metrics.recordTransaction(0.125);
    metrics.recordSkippedStableFrame();
    metrics.recordQueueBackpressure();
    metrics.recordQueueBackpressure();
    const auto s = metrics.snapshot();
    EXPECT_EQ(s, (ScreenProcessingSnapshot{3, 1.0, 1, 0.25, 0.25, 1, 2}));
    EXPECT_DOUBLE_EQ(s.averageDuration(), 1.0 / 3);
}

TEST(ScreenProcessingSnapshot, ClampsCountsAndDurations) {
    EXPECT_EQ(ScreenProcessingSnapshot::clamped(-1, -2, 3, inf, nan, -4, 5), (ScreenProcessingSnapshot{0, 0, 3, 0, 0, 0, 5}));
}

TEST(ScreenMetricsRecording, OnlyRecordIsRequired) {
    struct Minimal : ScreenMetricsRecording {
        double total = 0;
        void record(double d) override { total += d; }
    } minimal;
    ScreenMetricsRecording& recorder = minimal;
    recorder.recordRecognition(1);
    recorder.recordTransaction(1);
    recorder.recordSkippedStableFrame();
    recorder.recordQueueBackpressure();
    recorder.record(2);
    EXPECT_EQ(minimal.total, 2);
}

}  // namespace
}  // namespace zintaro
