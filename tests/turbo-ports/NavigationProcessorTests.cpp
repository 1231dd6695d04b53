#include <gtest/gtest.h>

#include "PortFakes.hpp"
#include "support/Task.hpp"
#include "turbo/ports/TurboProductionNavigationProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;

struct NavigationFixture {
    std::shared_ptr<FakeTraverser> traverser = std::make_shared<FakeTraverser>();
    std::shared_ptr<FakeNavigationDriver> driver = std::make_shared<FakeNavigationDriver>();
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);
    std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
    TurboProductionNavigationProcessor processor{traverser, driver, authorization, Point{300, 450}, kPID, clock};
};

TurboScrollDirective directive(int32_t delta, double seconds, bool shouldScroll = true) {
    return {delta, std::chrono::duration<double>(seconds), shouldScroll};
}

TEST(TurboProductionNavigationProcessor, SleepsTheIntervalThenPostsTheDeltaAtTheListCentre) {
    NavigationFixture f;
    f.processor.requestScroll(directive(-18, 0.035), batchContext());
    EXPECT_EQ(f.clock->sleeps, std::vector<double>{0.035});
    EXPECT_EQ(f.driver->scrolls, (std::vector<FakeNavigationDriver::Scroll>{{-18, {300, 450}, kPID}}));

    // No scroll wanted: nothing at all, even for another process's window.
    auto other = batchContext();
    other.run.window.processID = 9;
    f.processor.requestScroll(directive(-18, 0.035, false), other);
    EXPECT_EQ(f.driver->scrolls.size(), 1u);
    try {
        f.processor.requestScroll(directive(-18, 0.035), other);
        ADD_FAILURE() << "no error";
    } catch (const TurboCollectionError& e) {
        EXPECT_EQ(e.kind(), TurboCollectionError::Case::invalidLifecycleBinding);
    }
    EXPECT_EQ(f.driver->scrolls.size(), 1u);
}

// The interval is the least time between two posted steps, not a pause added to each: a loop
// that spent part of it on the last frame waits only the rest.
TEST(TurboProductionNavigationProcessor, StepsAreSpacedByTheIntervalCountedFromThePreviousPost) {
    struct Case {
        double sinceLastPost;
        double expectedSleep;
    };
    for (const auto& c : std::vector<Case>{{0, 0.035}, {0.010, 0.025}, {0.035, 0}, {0.5, 0}}) {
        NavigationFixture f;
        f.clock->monotonic = 100;
        f.processor.requestScroll(directive(-18, 0.035), batchContext());
        f.clock->monotonic += c.sinceLastPost;
        f.processor.requestScroll(directive(-18, 0.035), batchContext());
        ASSERT_EQ(f.clock->sleeps.size(), 2u);
        EXPECT_DOUBLE_EQ(f.clock->sleeps[0], 0.035);  // the first step waits the whole interval
        EXPECT_NEAR(f.clock->sleeps[1], c.expectedSleep, 1e-9) << c.sinceLastPost;
        EXPECT_EQ(f.driver->scrolls.size(), 2u);
    }

    // A step not posted (revoked during its wait) leaves the spacing counted from the last
    // step that was.
    NavigationFixture f;
    f.clock->monotonic = 100;
    f.processor.requestScroll(directive(-18, 0.035), batchContext());
    f.clock->duringSleep = [&] { f.processor.revokeNavigation(); };
    f.clock->monotonic += 0.020;
    f.processor.requestScroll(directive(-18, 0.035), batchContext());
    f.clock->duringSleep = nullptr;
    f.clock->monotonic += 0.010;
    f.processor.requestScroll(directive(-18, 0.035), batchContext());
    EXPECT_NEAR(f.clock->sleeps.back(), 0.005, 1e-9);
}

TEST(TurboProductionNavigationProcessor, ARevocationDuringTheSleepCancelsTheStepWithoutFailingTheRun) {
    NavigationFixture f;
    f.clock->duringSleep = [&] { f.processor.revokeNavigation(); };  // a pause or takeover
    EXPECT_NO_THROW(f.processor.requestScroll(directive(-18, 0.035), batchContext()));
    EXPECT_TRUE(f.driver->scrolls.empty());

    // A permit refused for another reason still fails.
    f.clock->duringSleep = nullptr;
    auto foreign = NavigationAuthorization::make(kPID + 1);
    TurboProductionNavigationProcessor wrongTarget{f.traverser, f.driver, foreign, Point{1, 1}, kPID, f.clock};
    EXPECT_THROW(wrongTarget.requestScroll(directive(-18, 0.035), batchContext()), NavigationControllerError);
}

TEST(TurboProductionNavigationProcessor, ACancelledSleepPostsNothing) {
    NavigationFixture f;
    f.clock->duringSleep = [] { throw CancellationError(); };
    EXPECT_THROW(f.processor.requestScroll(directive(-18, 0.035), batchContext()), CancellationError);
    EXPECT_TRUE(f.driver->scrolls.empty());
}

TEST(TurboProductionNavigationProcessor, AdvancesFromTheBatchIdentityAndReadsTheSelectedLabel) {
    struct Case {
        CategoryAdvance answer;
        std::optional<TurboCategoryNavigationResult> expected;  // none: invalidLifecycleBinding
    };
    const std::vector<Case> cases = {
        {CategoryAdvance::selected({"", " 蔬菜 > 叶菜\n", {}}), TurboCategoryNavigationResult::selected({"蔬菜", "叶菜"})},
        {CategoryAdvance::selected({"", "乳品", {}}), TurboCategoryNavigationResult::selected({"乳品", ""})},
        {CategoryAdvance::selected({"", "水果 > 全部", {}}), TurboCategoryNavigationResult::selected({"水果", ""})},
        {CategoryAdvance::selected({"", " \n ", {}}), std::nullopt},
        {CategoryAdvance::complete(), TurboCategoryNavigationResult::complete()},
        {CategoryAdvance::paused(), TurboCategoryNavigationResult::paused()},
    };
    for (const auto& c : cases) {
        NavigationFixture f;
        f.traverser->next = c.answer;
        if (c.expected) {
            EXPECT_EQ(f.processor.advanceNavigation(batchContext(CategoryPath("Fresh Fruit", "Apples"))), *c.expected);
        } else {
            EXPECT_THROW(f.processor.advanceNavigation(batchContext()), TurboCollectionError);
        }
        EXPECT_EQ(f.traverser->afters.back(), c.expected ? "freshfruit>apples" : "水果>苹果梨");
    }
}

TEST(TurboProductionNavigationProcessor, EntersTheBatchsCategoryThroughTheWalkUnderACurrentPermit) {
    NavigationFixture f;
    f.processor.enterCategory(batchContext(CategoryPath("饮料", "饮用水")));
    // Entered as a resumed category: the chips before it were collected by earlier batches.
    EXPECT_EQ(f.traverser->resumed, (std::vector<ConfirmedCategory>{{"饮料>饮用水", "饮料 > 饮用水"}}));
    EXPECT_TRUE(f.traverser->recovered.empty());

    auto other = batchContext();
    other.run.window.processID = kPID + 1;
    EXPECT_THROW(f.processor.enterCategory(other), TurboCollectionError);
    f.processor.revokeNavigation();
    TurboProductionNavigationProcessor wrongTarget{f.traverser, f.driver, NavigationAuthorization::make(kPID + 1),
                                                   Point{1, 1}, kPID, f.clock};
    EXPECT_THROW(wrongTarget.enterCategory(batchContext()), NavigationControllerError);
    EXPECT_EQ(f.traverser->resumed.size(), 1u);
}

TEST(TurboProductionNavigationProcessor, ListCentreIsTheMiddleOfTheCalibratedListRegion) {
    EXPECT_EQ(TurboProductionNavigationProcessor::listCenter({100, 50, 400, 800}, {0.25, 0.125, 0.5, 0.75}),
              (Point{300, 450}));
}

}  // namespace
}  // namespace zintaro
