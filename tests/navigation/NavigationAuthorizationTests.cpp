#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "NavigationFakes.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = NavigationControllerError::Case;

TEST(AdaptiveScrollPlanner, FractionIsClampedAndNonFiniteFallsBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double given, expected;
    } cases[] = {{0.5, 0.7}, {0.95, 0.8}, {0.7, 0.7}, {0.75, 0.75}, {0.8, 0.8}, {nan, 0.75}, {inf, 0.75}, {-inf, 0.75}};
    for (const auto& c : cases) EXPECT_EQ(AdaptiveScrollPlanner(c.given).fraction, c.expected) << c.given;

    AdaptiveScrollPlanner planner(0.8);
    planner.applyFeedback(nan);
    EXPECT_EQ(planner.fraction, 0.8);
    planner.applyFeedback(0.1);
    EXPECT_EQ(planner.fraction, 0.7);
    planner.applyFeedback(0.72);
    EXPECT_EQ(planner.fraction, 0.72);
}

TEST(AdaptiveScrollPlanner, DeltaRoundsHalvesAwayAndFitsThirtyTwoBits) {
    const struct {
        double fraction;
        int64_t height;
        int32_t expected;
    } cases[] = {{0.75, 10, -8},     {0.75, 1334, -1001}, {0.8, 1334, -1067},
                 {0.7, 1334, -934},  {0.75, 0, 0},        {0.75, -50, 0},
                 {0.75, 3'000'000'000, -2147483647}};
    for (const auto& c : cases)
        EXPECT_EQ(AdaptiveScrollPlanner(c.fraction).delta(c.height), c.expected) << c.fraction << " " << c.height;
}

TEST(CategorySelectionVerifier, HighlightPlusTextOrChangedList) {
    const struct {
        CategoryConfirmationEvidence evidence;
        bool confirmed;
        int count;
    } cases[] = {{{true, false, false}, false, 1}, {{false, true, true}, false, 2}, {{true, true, false}, true, 2},
                 {{true, false, true}, true, 2},   {{true, true, true}, true, 3},   {{false, false, false}, false, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CategorySelectionVerifier::isConfirmed(c.evidence), c.confirmed);
        EXPECT_EQ(c.evidence.confirmationCount(), c.count);
    }
}

TEST(CategoryTraversalPolicy, LabelsDifferingInSpacingCaseOrEmojiShareAnIdentity) {
    const std::string base = CategoryTraversalPolicy::normalized("Fresh Fruit");
    for (const char* variant : {"fresh fruit", "FRESH\nFRUIT", "  Fresh\tFruit ", "🍎Fresh Fruit", "Fresh 🍎 Fruit"})
        EXPECT_EQ(CategoryTraversalPolicy::normalized(variant), base) << variant;
    EXPECT_EQ(CategoryTraversalPolicy::normalized(base), base);

    EXPECT_TRUE(CategoryTraversalPolicy::isPresale({"x", "新品 预 售", {}}));
    EXPECT_TRUE(CategoryTraversalPolicy::isPresale({"x", "预售专区", {}}));
    EXPECT_FALSE(CategoryTraversalPolicy::isPresale({"预售", "水果", {}}));  // the label decides
}

TEST(NavigationAuthorization, RevokedOrForeignPermitIsRefusedAndANewOneIsAccepted) {
    auto authorization = NavigationAuthorization::make(kPID);
    const auto old = authorization->makePermit();
    EXPECT_FALSE(errorOf([&] { NavigationAuthorization::requireCurrent(old, kPID); }));
    EXPECT_EQ(errorOf([&] { NavigationAuthorization::requireCurrent(old, kPID + 1); }), Case::authorizationRevoked);

    authorization->revoke();
    EXPECT_EQ(errorOf([&] { NavigationAuthorization::requireCurrent(old, kPID); }), Case::authorizationRevoked);
    EXPECT_EQ(errorOf([&] { NavigationAuthorization::PostingLock hold(old, kPID); }), Case::authorizationRevoked);
    const auto fresh = authorization->makePermit();
    EXPECT_FALSE(errorOf([&] { NavigationAuthorization::PostingLock hold(fresh, kPID); }));
    EXPECT_EQ(fresh.generation, 1u);
}

TEST(NavigationAuthorization, RevokedPermitPostsNothingThroughTheController) {
    auto poster = std::make_shared<RecordingPoster>();
    NavigationController navigation(mirroringWindow(), poster);
    auto authorization = NavigationAuthorization::make(kPID);
    const auto permit = authorization->makePermit();
    authorization->revoke();
    EXPECT_EQ(errorOf([&] { navigation.selectCategory(Point{10, 10}, kPID, permit); }), Case::authorizationRevoked);
    EXPECT_EQ(errorOf([&] { navigation.scrollList(-100, Point{10, 10}, kPID, permit); }), Case::authorizationRevoked);
    EXPECT_TRUE(poster->posted().empty());
    // A permit for another process fails although its generation is current.
    auto other = NavigationAuthorization::make(kPID + 1);
    EXPECT_EQ(errorOf([&] { navigation.selectCategory(Point{10, 10}, kPID, other->makePermit()); }),
              Case::authorizationRevoked);
    navigation.selectCategory(Point{10, 10}, kPID, authorization->makePermit());
    EXPECT_EQ(poster->posted().size(), 1u);
}

TEST(NavigationAuthorization, RevokeWaitsForTheClickBeingPosted) {
    auto poster = std::make_shared<RecordingPoster>();
    NavigationController navigation(mirroringWindow(), poster);
    auto authorization = NavigationAuthorization::make(kPID);
    const auto permit = authorization->makePermit();

    std::mutex m;
    std::condition_variable cv;
    bool pressed = false, release = false;
    std::vector<std::string> order;
    poster->whilePosting = [&](const PostedEvent&) {  // between button down and up
        std::unique_lock lock(m);
        order.push_back("down");
        pressed = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        order.push_back("up");
    };
    std::thread clicker([&] { navigation.selectCategory(Point{10, 10}, kPID, permit); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return pressed; });
    }
    std::atomic<bool> revoked{false};
    std::thread revoker([&] {
        authorization->revoke();
        std::lock_guard lock(m);
        order.push_back("revoked");
        revoked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(revoked.load());  // still held by the click
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    clicker.join();
    revoker.join();
    EXPECT_EQ(order, (std::vector<std::string>{"down", "up", "revoked"}));

    poster->whilePosting = nullptr;
    EXPECT_EQ(errorOf([&] { navigation.selectCategory(Point{10, 10}, kPID, permit); }), Case::authorizationRevoked);
    EXPECT_EQ(poster->posted().size(), 1u);
}
