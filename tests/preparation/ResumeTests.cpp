#include <gtest/gtest.h>

#include <utility>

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

// --- The anchor search after the secondary preflight.

// State 0 still shows the checkpoint's nuts with the anchor on screen; the preflight's click on
// the first real chip (state 1) jumps the list to the top of the puffed snacks, where the
// anchor comes into view only two scrolls down.
struct SnackShelfRig : BuilderRig {
    int scrollsSinceJump = 0;
    SnackShelfRig() {
        phone->onEvent = [this](const PhoneEvent& e, int& state) {
            if (e.kind == PhoneEvent::Kind::click && e.at == Point{150, 50}) {
                state = 1;
                scrollsSinceJump = 0;
            }
            if (e.kind == PhoneEvent::Kind::scroll && state == 1) ++scrollsSinceJump;
        };
        screen->primary = [](int) { return rail({chip("推荐", 40, 100), chip("零食", 40, 160)}, "零食", 2); };
        screen->secondary = [](int s) {
            const std::vector<CategoryTarget> chips = {chip("全部", 100), chip("膨化食品", 150), chip("坚果炒货", 200)};
            return s == 1 ? rail(chips, "膨化食品", 5) : rail(chips, "全部", 4);
        };
        screen->products = [this](int s) {
            ProductDraft chips;
            chips.normalizedName = "原味薯片大包装七十克";
            chips.regularPriceCents = 690;
            ProductDraft nuts;
            nuts.normalizedName = "每日坚果混合装七百五十克";
            nuts.regularPriceCents = 5990;
            if (s == 0 || (s == 1 && scrollsSinceJump == 2)) return std::vector<ProductDraft>{chips, nuts};
            return std::vector<ProductDraft>{chips};
        };
    }

    ResumableRun run(const std::string& category) const {
        ResumableRun r;
        r.runID = Uuid::random();
        r.storeName = "零食小铺";
        r.checkpoint.category = category;
        r.checkpoint.frameHash = 99;
        ResumeProductAnchor a;
        a.productID = Uuid::random();
        a.category = category;
        a.productName = "每日坚果混合装七百五十克";
        a.regularPriceCents = 5990;
        r.anchor = a;
        return r;
    }
};

TEST(RunResumeAnchor, AfterThePreflightClickTheSearchReadsAFreshFrame) {
    SnackShelfRig r;
    const ResumableRun resumable = r.run("零食 > 坚果炒货");
    r.builder->resume(r.window, someCalibration(), resumable);
    EXPECT_GE(r.clicks(), 1);  // the preflight settled on the puffed snacks
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_EQ(start.path.storageLabel(), "零食 > 坚果炒货");
    // The stale frame showed the anchor at once; the phone shows it two scrolls down.
    EXPECT_EQ(start.initialScrollIndex, 2);
    EXPECT_EQ(r.phone->stateOf(start.frame), 1);
    std::optional<std::string> foundAt;
    for (const auto& e : r.repository->logEntries(resumable.runID, 50))
        if (e.compactMessage() == "resume_anchor_found") foundAt = e.details().at("actual_scroll");
    EXPECT_EQ(foundAt, std::optional<std::string>("2"));
}

// The engine reads only live frames; without a search the start keeps the resolved frame.
TEST(RunResumeAnchor, AnAnchorOfAnotherCategoryIsNotSearched) {
    SnackShelfRig r;
    ResumableRun resumable = r.run("零食 > 坚果炒货");
    resumable.anchor->category = "零食 > 饼干";
    r.builder->resume(r.window, someCalibration(), resumable);
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_EQ(r.phone->stateOf(start.frame), 0);
    EXPECT_EQ(start.initialScrollIndex, 0);
    for (const auto& e : r.storedEvents(resumable.runID)) EXPECT_EQ(e.find("resume_anchor"), std::string::npos);
}

// The phone was left in the checkpoint's section 菌菇 with the anchor on screen, below 根茎 on the
// chip row. A click on 根茎 jumps the list to its top (state 1), where the anchor never shows; a
// click on 菌菇 to the top of its short section (state 2), which shows the anchor. The chip the
// phone highlights is the checkpoint's, or at the list's end the section before it.
struct MushroomShelfRig : BuilderRig {
    static constexpr double kRootX = 150, kMushroomX = 200;
    explicit MushroomShelfRig(const std::string& highlighted) {
        phone->onEvent = [](const PhoneEvent& e, int& state) {
            if (e.kind != PhoneEvent::Kind::click || e.at.y != 50) return;
            if (e.at.x == kRootX) state = 1;
            if (e.at.x == kMushroomX) state = 2;
        };
        screen->primary = [](int) { return rail({chip("推荐", 40, 100), chip("蔬菜", 40, 160)}, "蔬菜", 2); };
        screen->secondary = [highlighted](int s) {
            const std::vector<CategoryTarget> chips = {chip("全部", 100), chip("根茎", kRootX), chip("菌菇", kMushroomX)};
            if (s == 1) return rail(chips, "根茎", 5);
            return s == 2 ? rail(chips, "菌菇", 6) : rail(chips, highlighted, 4);
        };
        screen->products = [](int s) {
            return std::vector<ProductDraft>{s == 1 ? draft("黄心土豆约五百克装", 450) : draft("鲜香菇约四百克装", 990)};
        };
    }

    ResumableRun run() const {
        ResumableRun r;
        r.runID = Uuid::random();
        r.storeName = "青禾生鲜超市";
        r.checkpoint.category = "蔬菜 > 菌菇";
        r.checkpoint.frameHash = 99;
        r.checkpoint.scrollIndex = 1;
        ResumeProductAnchor a;
        a.productID = Uuid::random();
        a.category = r.checkpoint.category;
        a.productName = "鲜香菇约四百克装";
        a.regularPriceCents = 990;
        a.scrollIndex = 1;
        r.anchor = a;
        return r;
    }
};

// The start goes on in 菌菇 and names it as the current secondary.
void expectStartInMushrooms(const PreparedCategoryStart& start) {
    EXPECT_EQ(start.path.storageLabel(), "蔬菜 > 菌菇");
    ASSERT_TRUE(start.currentSecondary);
    EXPECT_EQ(start.currentSecondary->label, "菌菇");
    ASSERT_TRUE(start.secondaryAnalysis.selectedCategory);
    EXPECT_EQ(start.secondaryAnalysis.selectedCategory->label, "菌菇");
}

// The secondary preflight of a resume settles on the checkpoint's chip, even where a new run
// would take the first chip or the highlighted one: the list stays in the section the run goes
// on in, and the start names that section as the current secondary.
TEST(RunResumeAnchor, ThePreflightKeepsTheListInTheCheckpointsSection) {
    for (const std::string highlighted : {"菌菇", "根茎"}) {
        SCOPED_TRACE(highlighted);
        MushroomShelfRig r(highlighted);
        const ResumableRun resumable = r.run();
        r.builder->resume(r.window, someCalibration(), resumable);
        for (const auto& e : r.phone->events()) EXPECT_NE(e.at.x, MushroomShelfRig::kRootX);
        const auto& start = r.assemblies->standard.at(0).start;
        expectStartInMushrooms(start);
        EXPECT_EQ(r.phone->stateOf(start.frame), 2);
        EXPECT_EQ(start.initialScrollIndex, 0);
        std::vector<std::string> search;
        for (const auto& e : r.storedEvents(resumable.runID))
            if (e.rfind("resume_anchor_f", 0) == 0) search.push_back(e);
        EXPECT_EQ(search, std::vector<std::string>{"resume_anchor_found"});
    }
}

// The checkpoint's chip 菌菇 is not on the chip row, so the preflight can only settle on 根茎: the
// run still goes on in 菌菇, and the start must name 菌菇 as the current secondary, or the walk
// would take the section it resumes in for 根茎 and go on after the wrong chip.
TEST(RunResumeAnchor, TheStartNamesTheResumedSecondaryWhenItsChipIsOutOfSight) {
    MushroomShelfRig r("根茎");
    r.screen->secondary = [](int) { return rail({chip("全部", 100), chip("根茎", MushroomShelfRig::kRootX)}, "根茎", 5); };
    const ResumableRun resumable = r.run();
    r.builder->resume(r.window, someCalibration(), resumable);
    const auto& start = r.assemblies->standard.at(0).start;
    expectStartInMushrooms(start);
}

// The phone takes each scroll a moment later: the first picture after a scroll still shows the
// list where it was. The anchor is on screen only where the list rests after two scrolls, and
// the run must go on from there, not one screen below it.
struct LaggingListRig : SnackShelfRig {
    int resting = 0;  // where the list rests, in scrolls
    int shown = 0;    // what the next picture shows
    LaggingListRig() {
        policy = PrimaryCategoryFilterPolicy{false, false, false, false};
        screen->primary = [](int) { return rail({chip("预售", 40, 100), chip("零食", 40, 160)}, "预售", 2); };
        phone->onEvent = [this](const PhoneEvent& e, int&) {
            if (e.kind == PhoneEvent::Kind::scroll) ++resting;
        };
        phone->captureOverride = [this](int) -> std::optional<CapturedFrame> {
            phone->state = std::exchange(shown, resting);
            clock->advance(0.01);
            const auto grey = static_cast<uint8_t>(250 - 10 * phone->state);
            CapturedFrame f(Uuid::random(), BgraImage::filled(40, 80, grey, grey, grey),
                            roundCaptureTime(1'800'000'000.0 + clock->monotonicNow()), kWindowFrame);
            f.capturedAtMonotonic = clock->monotonicNow();
            return phone->tag(std::move(f));
        };
        const auto products = screen->products;
        screen->products = [products](int position) { return products(position == 2 ? 0 : 1); };
    }
};

TEST(RunResumeAnchor, TheSearchReadsTheListWhereItRestsAfterAScroll) {
    LaggingListRig r;
    const ResumableRun resumable = r.run("预售");
    r.builder->resume(r.window, someCalibration(), resumable);
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_EQ(r.resting, 2);  // the engine's first screen shows the anchor
    EXPECT_EQ(start.initialScrollIndex, 2);
    EXPECT_EQ(r.phone->stateOf(start.frame), 2);
}

// The phone takes each scroll in two halves a tenth of a second apart, so two pictures alike in
// a row may show the list halfway. The anchor shows where the list rests after one scroll and
// halfway through the next, not where that one rests: the run must go on where the list rests
// with the anchor on screen, or the cards between the anchor and that screen are never read.
struct SteppingListRig : SnackShelfRig {
    int target = 0;  // where the list comes to rest, in half scrolls
    int shown = 0;   // where it is now
    double lastStep = 0;
    SteppingListRig() {
        policy = PrimaryCategoryFilterPolicy{false, false, false, false};
        screen->primary = [](int) { return rail({chip("预售", 40, 100), chip("零食", 40, 160)}, "预售", 2); };
        phone->onEvent = [this](const PhoneEvent& e, int&) {
            if (e.kind != PhoneEvent::Kind::scroll) return;
            target += 2;
            lastStep = clock->monotonicNow();
        };
        phone->captureOverride = [this](int) -> std::optional<CapturedFrame> {
            clock->advance(0.01);
            for (; shown < target && clock->monotonicNow() - lastStep >= 0.1; lastStep += 0.1) ++shown;
            phone->state = shown;
            const auto grey = static_cast<uint8_t>(250 - 10 * shown);
            CapturedFrame f(Uuid::random(), BgraImage::filled(40, 80, grey, grey, grey),
                            roundCaptureTime(1'800'000'000.0 + clock->monotonicNow()), kWindowFrame);
            f.capturedAtMonotonic = clock->monotonicNow();
            return phone->tag(std::move(f));
        };
        const auto products = screen->products;
        screen->products = [products](int halves) { return products(halves == 2 || halves == 3 ? 0 : 1); };
    }
};

TEST(RunResumeAnchor, TheSearchWaitsForTheListToRestWhenThePhoneTakesAScrollInParts) {
    SteppingListRig r;
    const ResumableRun resumable = r.run("预售");
    r.builder->resume(r.window, someCalibration(), resumable);
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_EQ(r.target, 2);  // one scroll: the list rests with the anchor on screen
    EXPECT_EQ(r.phone->stateOf(start.frame), r.target);
    EXPECT_EQ(start.initialScrollIndex, 1);
}

TEST(RunResumeAnchor, ABypassedPrimarySearchesTheResolvedFrame) {
    SnackShelfRig r;
    r.policy = PrimaryCategoryFilterPolicy{false, false, false, false};
    r.screen->primary = [](int) { return rail({chip("预售", 40, 100), chip("零食", 40, 160)}, "预售", 2); };
    const ResumableRun resumable = r.run("预售");
    r.builder->resume(r.window, someCalibration(), resumable);
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_EQ(start.path.storageLabel(), "预售");
    EXPECT_EQ(start.initialScrollIndex, 0);
    EXPECT_EQ(r.clicks(), 0);
    EXPECT_EQ(r.phone->captures(), 1);  // no preflight, no click: the resolved frame still holds
}

}  // namespace
}  // namespace zintaro::testing
