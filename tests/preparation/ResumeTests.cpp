#include <gtest/gtest.h>

#include "PreparationFakes.hpp"

namespace zintaro::testing {
namespace {

using B = ProductionRunBuilder;
using PCE = ProductionCompositionError;
using M = ResumeAnchorMatcher;

// --- Anchor matching.

ResumeProductAnchor anchor(const std::string& name, int64_t regular, std::optional<int64_t> activity = std::nullopt) {
    ResumeProductAnchor a;
    a.productID = Uuid::random();
    a.category = "水果 > 苹果";
    a.productName = name;
    a.regularPriceCents = regular;
    a.activityPriceCents = activity;
    return a;
}

ProductDraft draft(const std::string& name, int64_t regular, std::optional<int64_t> activity = std::nullopt) {
    ProductDraft d;
    d.normalizedName = name;
    d.regularPriceCents = regular;
    d.activityPriceCents = activity;
    return d;
}

TEST(ResumeAnchorMatcher, PricesNamesAndLimits) {
    struct Case {
        ResumeProductAnchor anchor;
        ProductDraft candidate;
        bool matches;
        const char* why;
    };
    const Case cases[] = {
        {anchor("红富士苹果五斤装", 1290), draft("红富士苹果五斤装", 1590, 1290), true, "regular meets activity"},
        {anchor("红富士苹果五斤装", 1290, 990), draft("红富士苹果五斤装", 1500, 1000), false, "no shared price"},
        {anchor("苹果12", 100), draft("苹果12", 100), false, "fewer than six characters"},
        {anchor("红富士苹果五斤", 100), draft("红富士苹果六斤", 100), true, "7 characters, one change"},
        {anchor("abcdefghijklmnop", 100), draft("abcdefghijklmnXY", 100), true, "16 characters, two changes"},
        {anchor("abcdefghijklmno", 100), draft("abcdefghijklmXY", 100), false, "15 characters, two changes"},
        {anchor(" 红富士 苹果（五斤装）!", 100), draft("红富士苹果五斤装", 100), true, "spacing and punctuation"},
        {anchor("ABCDEF", 100), draft("abcdef", 100), true, "letter case"},
    };
    for (const auto& c : cases) EXPECT_EQ(M::matches(c.anchor, c.candidate), c.matches) << c.why;
}

TEST(ResumeAnchorMatcher, EditDistanceCountsCharactersAndStopsEarly) {
    EXPECT_EQ(M::editDistance("苹果汁", "苹果汁", 1), 0);
    EXPECT_EQ(M::editDistance("苹果汁", "苹果酱", 1), 1);
    EXPECT_EQ(M::editDistance("kitten", "sitting", 3), 3);
    EXPECT_EQ(M::editDistance("abcdefgh", "ab", 2), 3);   // lengths differ by more than the limit
    EXPECT_EQ(M::editDistance("abcd", "wxyz", 1), 2);     // stops once a row exceeds the limit
    EXPECT_EQ(M::normalizedName(" 红富士 Apple（5斤）🍎! "), "红富士apple5斤");
}

// --- Path and scroll index.

TEST(ResumeCategoryPath, Rules) {
    const ConfirmedCategory confirmed{"x", "香蕉"};
    struct Case {
        const char* primary;
        const char* checkpoint;
        std::optional<ConfirmedCategory> confirmed;
        const char* expected;
    };
    const Case cases[] = {
        {"水 果", "水果 > 苹果", confirmed, "水果 > 苹果"},
        {"水果", "水果 > 全部", confirmed, "水果 > 香蕉"},
        {"水果", "水果", std::nullopt, "水果"},
        {"蔬菜", "水果 > 苹果", confirmed, "蔬菜 > 香蕉"},
        {"蔬菜", "水果 > 苹果", std::nullopt, "蔬菜"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(B::resumeCategoryPath(c.primary, c.checkpoint, c.confirmed, std::nullopt).storageLabel(), c.expected)
            << c.checkpoint;

    Checkpoint checkpoint;
    checkpoint.category = "水果 > 苹果";
    checkpoint.frameHash = 42;
    checkpoint.scrollIndex = 5;
    EXPECT_EQ(B::resumeScrollIndex(checkpoint, "水果 >  苹果 ", 42), 5);
    EXPECT_EQ(B::resumeScrollIndex(checkpoint, "水果 > 苹果", 43), 0);
    EXPECT_EQ(B::resumeScrollIndex(checkpoint, "水果", 42), 0);
}

// --- The checkpoint's primary category.

std::vector<CategoryTarget> kRail() { return {chip("推荐", 40, 100), chip("水果", 40, 160), chip("蔬菜", 40, 220)}; }

struct PrimaryRig : Rig {
    PrimaryCategoryFilterPolicy policy;
    ResumedPrimaryResolution resolve(std::optional<std::string> expected) {
        return B::resolveResumedPrimary(window, *screen, *phone, *navigation, authorization, expected, policy, 0.15,
                                        recorder, *clock);
    }
};

TEST(ResumedPrimary, SelectedVisibleAndOffRail) {
    {
        PrimaryRig r;
        r.screen->primary = [](int) { return rail(kRail(), "水果"); };
        EXPECT_EQ(r.resolve("水果").primary.label, "水果");
        EXPECT_EQ(r.phone->events().size(), 0u);
    }
    {
        PrimaryRig r;  // another category is selected: one click
        r.phone->onEvent = [](const PhoneEvent&, int& state) { state = 1; };
        r.screen->primary = [](int s) { return rail(kRail(), s == 1 ? "水果" : "蔬菜"); };
        auto out = r.resolve("水果");
        EXPECT_EQ(out.primary.label, "水果");
        EXPECT_FALSE(out.hierarchyExhausted);
        EXPECT_EQ(r.clicks(), 1);
    }
    {
        PrimaryRig r;  // never on the rail and the rail never changes: two forward scrolls, then backward for good
        r.screen->primary = [](int) { return rail(kRail(), "蔬菜"); };
        EXPECT_EQ(compositionCase([&] { r.resolve("零食"); }), PCE::Case::currentCategoryUnconfirmed);
        const auto events = r.phone->events();
        ASSERT_EQ(events.size(), 24u);
        EXPECT_EQ(events[0].delta, -120);
        EXPECT_EQ(events[1].delta, -120);
        for (size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i].delta, 120) << i;
    }
}

TEST(ResumedPrimary, FilteredCategories) {
    {
        PrimaryRig r;  // the checkpoint's primary is now filtered: step past it once, no ping-pong
        r.phone->onEvent = [](const PhoneEvent& e, int& state) { state = e.at.y == 100 ? 0 : 1; };
        r.screen->primary = [](int s) { return rail(kRail(), s == 1 ? "水果" : "推荐"); };
        r.phone->state = 2;
        r.screen->primary = [](int s) { return rail(kRail(), s == 1 ? "水果" : s == 0 ? "推荐" : "蔬菜"); };
        auto out = r.resolve("推荐");
        EXPECT_EQ(out.primary.label, "水果");
        EXPECT_EQ(r.clicks(), 2);  // to the checkpoint's primary, then past it
    }
    {
        PrimaryRig r;  // nothing collectable follows and the rail ends: exhausted
        const std::vector<CategoryTarget> tail = {chip("水果", 40, 100), chip("预售", 40, 160)};
        r.screen->primary = [&](int) {
            auto a = rail(tail, "预售");
            a.snapshot.endConfirmed = true;
            return a;
        };
        auto out = r.resolve("预售");
        EXPECT_TRUE(out.hierarchyExhausted);
        EXPECT_EQ(out.primary.label, "预售");
    }
}

TEST(ResumedPrimary, ToleratedFailuresPastAFilteredCategory) {
    PrimaryRig r;
    auto outside = rail({chip("推荐", 40, 100), chip("水果", 4000, 160)}, "推荐");
    int reads = 0;
    r.screen->primary = [&](int) { return ++reads == 1 ? outside : rail(kRail(), "水果"); };
    EXPECT_EQ(r.resolve(std::nullopt).primary.label, "水果");
    ASSERT_EQ(r.issues.size(), 1u);
    EXPECT_EQ(r.issues[0], "跳过过滤分类时未能选择后续分类，保持当前位置继续向后识别：pointOutsideTarget");

    PrimaryRig revoked;
    revoked.screen->primary = [](int) { return rail(kRail(), "推荐"); };
    revoked.phone->onRaise = [&] { revoked.authorization->revoke(); };
    EXPECT_EQ(navigationCase([&] { revoked.resolve(std::nullopt); }), NavigationControllerError::Case::authorizationRevoked);
}

}  // namespace
}  // namespace zintaro::testing
