#include <gtest/gtest.h>

#include <vector>

#include "turbo/coordinator/AdaptiveContinuousScroller.hpp"

namespace zintaro {
namespace {

using F = TurboScrollFeedback;

std::vector<F> repeat(F feedback, int count) { return std::vector<F>(count, feedback); }

struct StepCase {
    const char* name;
    std::vector<F> feedback;
    int32_t expectedDelta;
    bool directiveScrolls;
    bool probeScrolls;
};

class ScrollerSteps : public testing::TestWithParam<StepCase> {};

TEST_P(ScrollerSteps, StepAndPermissionFollowTheFeedback) {
    AdaptiveContinuousScroller scroller;
    for (F f : GetParam().feedback) scroller.apply(f);
    const auto directive = scroller.directive();
    EXPECT_EQ(directive.delta, -GetParam().expectedDelta);
    EXPECT_EQ(directive.shouldScroll, GetParam().directiveScrolls);
    EXPECT_DOUBLE_EQ(directive.interval.count(), 0.035);
    const auto probe = scroller.recoveryProbeDirective();
    EXPECT_EQ(probe.delta, -8);
    EXPECT_EQ(probe.shouldScroll, GetParam().probeScrolls);
}

std::vector<F> loadingThen(int healthy) {
    std::vector<F> out{F::loading};
    for (int i = 0; i < healthy; ++i) out.push_back(F::coverageHealthy);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrollerSteps,
    testing::Values(StepCase{"fresh", {}, 18, true, true},
                    StepCase{"threeHealthyGrowByThree", repeat(F::coverageHealthy, 3), 21, true, true},
                    StepCase{"twoHealthyKeepTheStep", repeat(F::coverageHealthy, 2), 18, true, true},
                    StepCase{"tenGroupsStopAtTheCeiling", repeat(F::coverageHealthy, 30), 48, true, true},
                    StepCase{"moreGroupsStayAtTheCeiling", repeat(F::coverageHealthy, 45), 48, true, true},
                    StepCase{"thinShrinksToTheFloor", repeat(F::coverageThin, 3), 8, true, true},
                    StepCase{"loadingHoldsTheNormalStep", loadingThen(2), 18, false, true},
                    StepCase{"threeHealthyAfterLoadingRelease", loadingThen(3), 21, true, true},
                    StepCase{"backpressureHoldsTheNormalStep", {F::backpressured}, 18, false, true},
                    StepCase{"userInputLatchesEverything", {F::userInput, F::coverageHealthy, F::coverageHealthy,
                                                            F::coverageHealthy},
                             18, false, false},
                    StepCase{"mirrorLossLatchesEverything", {F::mirrorUnavailable}, 18, false, false}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

TEST(AdaptiveScroller, LatchIsClearedOnlyByTheConfirmedRecovery) {
    AdaptiveContinuousScroller scroller;
    scroller.apply(F::userInput);
    scroller.confirmBufferRecovery();
    EXPECT_FALSE(scroller.recoveryProbeDirective().shouldScroll);
    scroller.resetAfterConfirmedRecovery();
    EXPECT_TRUE(scroller.directive().shouldScroll);
}

TEST(AdaptiveScroller, BufferRecoveryReleasesTheHoldAndRestartsTheCount) {
    AdaptiveContinuousScroller scroller;
    scroller.apply(F::coverageHealthy);
    scroller.apply(F::coverageHealthy);
    scroller.apply(F::backpressured);
    scroller.confirmBufferRecovery();
    EXPECT_TRUE(scroller.directive().shouldScroll);
    scroller.apply(F::coverageHealthy);
    scroller.apply(F::coverageHealthy);
    EXPECT_EQ(scroller.delta(), 18);  // the count started again at the recovery
}

}  // namespace
}  // namespace zintaro
