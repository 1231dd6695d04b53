#include <gtest/gtest.h>

#include "PreparationFakes.hpp"
#include "preparation/FirstCategorySelector.hpp"

namespace zintaro::testing {
namespace {

using B = ProductionRunBuilder;
using PCE = ProductionCompositionError;

// --- First primary category.

struct FirstRig : Rig {
    PrimaryCategoryFilterPolicy policy;
    FirstCategorySelection select(const CategoryFrameAnalysis& initial) {
        phone->state = 0;
        const auto frame = phone->tag(frameAt(0));
        return FirstCategorySelector{{}, policy}.select(frame, initial, window, *screen, *phone, *navigation,
                                                        authorization, *clock);
    }
};

const std::vector<CategoryTarget> kPrimaryRail = {chip("推荐", 40, 100), chip("水果", 40, 160), chip("蔬菜", 40, 220)};

void onClick(FakePhone& phone, int to) {
    phone.onEvent = [to](const PhoneEvent& e, int& state) {
        if (e.kind == PhoneEvent::Kind::click) state = to;
    };
}

TEST(FirstCategorySelector, StepsPastSkippedCategoriesAndConfirms) {
    FirstRig r;
    onClick(*r.phone, 1);
    r.screen->primary = [](int s) { return rail(kPrimaryRail, s == 1 ? "水果" : "推荐", s == 1 ? 2 : 1); };
    const auto chosen = r.select(rail(kPrimaryRail, "推荐", 1));
    EXPECT_EQ(chosen.target.label, "水果");
    EXPECT_EQ(r.clicks(), 1);
    EXPECT_EQ(r.phone->events().back().at, (Point{40, 160}));
    EXPECT_EQ(r.phone->stateOf(chosen.frame), 1);

    // The selected category is skipped and so is everything after it: the collectable one
    // above it is the first category.
    FirstRig above;
    onClick(*above.phone, 1);
    const std::vector<CategoryTarget> rail2 = {chip("水果", 40, 100), chip("推荐", 40, 160), chip("限时活动", 40, 220)};
    above.screen->primary = [&](int s) { return rail(rail2, s == 1 ? "水果" : "推荐", s == 1 ? 2 : 1); };
    EXPECT_EQ(above.select(rail(rail2, "推荐")).target.label, "水果");
    EXPECT_EQ(above.phone->events().back().at, (Point{40, 100}));

    // Nothing collectable, or no rail at all.
    FirstRig none;
    const std::vector<CategoryTarget> specials = {chip("推荐", 40, 100), chip("限时活动", 40, 160)};
    none.screen->primary = [&](int) { return rail(specials, "推荐"); };
    EXPECT_EQ(compositionCase([&] { none.select(rail(specials, "推荐")); }), PCE::Case::firstCategoryUnavailable);
    EXPECT_EQ(compositionCase([&] { none.select(rail({})); }), PCE::Case::noCapturedFrame);
    EXPECT_EQ(none.clicks(), 0);
}

TEST(FirstCategorySelector, ScrollsTheRailBackToItsTopBeforeChoosing) {
    // Six rows, three visible; the phone shows the rail scrolled down to 零食, which is selected.
    // With `lagging`, a frame taken right after a scroll still shows the rail before it.
    const std::vector<std::string> labels = {"推荐", "水果", "蔬菜", "零食", "日用", "海鲜"};
    for (const bool lagging : {false, true}) {
        struct Shown {
            int offset = 2, pendingBack = 0;
            std::string selected = "零食";
        };
        FirstRig r;
        auto shown = std::make_shared<Shown>();
        auto view = [labels, shown] {
            std::vector<CategoryTarget> visible;
            for (int i = shown->offset; i < shown->offset + 3; ++i)
                visible.push_back(chip(labels[size_t(i)], 40, 100 + 60.0 * (i - shown->offset)));
            auto a = rail(visible, shown->selected, shown->selected == "零食" ? 1 : 2);
            a.categoryRailHash = 100 + uint64_t(shown->offset);
            return a;
        };
        auto applyScrolls = [shown] {
            shown->offset = std::max(0, shown->offset - shown->pendingBack);
            shown->pendingBack = 0;
        };
        r.phone->onEvent = [labels, shown, lagging, applyScrolls](const PhoneEvent& e, int&) {
            if (e.kind == PhoneEvent::Kind::scroll && e.delta > 0) {
                ++shown->pendingBack;
                if (!lagging) applyScrolls();
            }
            if (e.kind == PhoneEvent::Kind::click)
                shown->selected = labels[size_t(shown->offset + int((e.at.y - 100) / 60))];
        };
        r.screen->primary = [view, applyScrolls](int) {
            const auto a = view();
            applyScrolls();
            return a;
        };
        const auto chosen = r.select(view());
        EXPECT_EQ(chosen.target.label, "水果") << lagging;
        ASSERT_TRUE(chosen.analysis.selectedCategory) << lagging;
        EXPECT_EQ(chosen.analysis.selectedCategory->label, "水果") << lagging;
        EXPECT_EQ(shown->offset, 0) << lagging;
        EXPECT_EQ(r.clicks(), 1) << lagging;
        EXPECT_EQ(r.phone->events().back().at, (Point{40, 160})) << lagging;
        for (const auto& e : r.phone->events()) {
            if (e.kind == PhoneEvent::Kind::scroll) {
                EXPECT_EQ(e.at, (Point{50, 400}));
            }
        }
    }
}

TEST(FirstCategorySelector, TakesACollectableSelectionAsIsEvenWithOtherSpacing) {
    FirstRig r;
    auto initial = rail({chip("推荐", 40, 100), chip("Fresh Fruit", 40, 160)});
    initial.selectedCategory = ConfirmedCategory{"x", "freshfruit "};
    r.screen->primary = [&](int) { return initial; };
    const auto chosen = r.select(initial);
    EXPECT_EQ(chosen.target.label, "Fresh Fruit");
    EXPECT_EQ(r.clicks(), 0);
    EXPECT_EQ(r.phone->captures(), 2);  // two still frames agree that the rail is at its top
}

TEST(FirstCategorySelector, EvidenceAddsUpOverPollsAndIsBounded) {
    FirstRig r;  // after the click: the highlight on the first poll, the list changes on the third
    onClick(*r.phone, 1);
    auto highlighted = rail(kPrimaryRail, "水果", 1);
    highlighted.visibleIdentities.clear();
    r.screen->primary = [&](int s) {
        if (s == 0) return rail(kPrimaryRail, "推荐", 1);
        auto a = r.phone->captures() >= 5 ? rail(kPrimaryRail, std::nullopt, 2) : highlighted;
        if (r.phone->captures() >= 5) a.visibleIdentities.clear();
        return a;
    };
    r.select(rail(kPrimaryRail, "推荐", 1));
    EXPECT_EQ(r.phone->captures(), 5);

    FirstRig never;
    onClick(*never.phone, 1);
    never.screen->primary = [&](int s) { return s == 0 ? rail(kPrimaryRail, "推荐", 1) : highlighted; };
    const double start = never.clock->monotonicNow();
    EXPECT_EQ(compositionCase([&] { never.select(rail(kPrimaryRail, "推荐", 1)); }),
              PCE::Case::firstCategoryConfirmationFailed);
    EXPECT_EQ(never.phone->captures(), 14);
    EXPECT_NEAR(never.clock->monotonicNow() - start, (2 + 11) * 0.12 + 14 * 0.01, 1e-9);
}

// --- Initial secondary category.

struct SecondaryRig : Rig {
    CategoryTarget primary = chip("水果", 40, 160);
    InitialSecondaryCategoryResolution resolve(const CategoryFrameAnalysis& initial) {
        const auto frame = phone->tag(frameAt(clock->monotonicNow()));
        return B::resolveInitialSecondarySelection({frame, initial}, primary, window, *screen, *phone, *navigation,
                                                   authorization, 2, 12, 0.12, recorder, *clock);
    }
};

TEST(InitialSecondarySelection, RailsThatNeedNoClick) {
    {
        SecondaryRig r;  // confirmed empty
        auto empty = rail({});
        empty.snapshot.endConfirmed = true;
        auto out = r.resolve(empty);
        EXPECT_EQ(out.selected, (ConfirmedCategory{r.primary.identity, ""}));
        EXPECT_EQ(r.issues.size(), 1u);
        EXPECT_EQ(r.issues[0].rfind("resolve_secondary_start,primary=\"水果\",hasExplicitAll=\"false\",initialTargets=\"\"", 0), 0u);
    }
    {
        SecondaryRig r;  // sort tabs, not secondary categories
        auto out = r.resolve(rail({chip("综合", 100), chip("销量", 200), chip("价格", 300)}));
        EXPECT_EQ(out.selected.label, "");
        EXPECT_TRUE(out.observation.analysis.snapshot.targets.empty());
        EXPECT_TRUE(out.observation.analysis.snapshot.endConfirmed);
        EXPECT_EQ(r.clicks(), 0);
    }
}

TEST(InitialSecondarySelection, ClicksAndConfirmsTheCandidate) {
    SecondaryRig r;
    const std::vector<CategoryTarget> chips = {chip("全部", 100), chip("苹果", 150), chip("香蕉", 200), chip("饮料", 350)};
    r.phone->onEvent = [](const PhoneEvent& e, int& state) { state = e.at.x == 350 ? 4 : 1; };
    int reads = 0;
    r.screen->secondary = [&](int s) {
        ++reads;  // the hash changes on the second fresh frame, the selection on the third
        auto a = rail(chips, reads >= 3 && s == 4 ? std::optional<std::string>("饮料") : std::nullopt, reads >= 2 ? 8 : 1);
        a.visibleIdentities.clear();
        return a;
    };
    auto out = r.resolve(rail(chips, "饮料", 1));
    EXPECT_EQ(out.selected.label, "饮料");  // the selected chip goes in front of the two candidates
    EXPECT_EQ(r.phone->events().front().at.x, 350);
    EXPECT_EQ(reads, 3);
    EXPECT_TRUE(r.navigation->visitedCategoryIdentities().count(CategoryPath("水果", "饮料").identity()));
    EXPECT_EQ(r.issues.back().rfind("resolve_secondary_selected,chosen=\"饮料\"", 0), 0u);
}

TEST(InitialSecondarySelection, FailedAndVisitedCandidates) {
    SecondaryRig r;
    const std::vector<CategoryTarget> chips = {chip("全部", 100), chip("苹果", 150), chip("香蕉", 200)};
    r.screen->secondary = [&](int) { return rail(chips); };  // never selects anything
    EXPECT_EQ(compositionCase([&] { r.resolve(rail(chips)); }), PCE::Case::currentCategoryUnconfirmed);
    EXPECT_EQ(r.clicks(), 2);
    EXPECT_EQ(r.phone->captures(), 24);
    EXPECT_FALSE(r.navigation->isPausedAfterConfirmationFailure());
    EXPECT_EQ(r.issues.back(), "resolve_secondary_all_candidates_failed");

    SecondaryRig visited;
    visited.navigation->restoreVisitedCategory(CategoryPath("水果", "苹果").identity());
    EXPECT_EQ(compositionCase([&] { visited.resolve(rail({chip("苹果", 150)})); }), PCE::Case::currentCategoryUnconfirmed);
    EXPECT_EQ(visited.clicks(), 0);
    EXPECT_EQ(visited.issues[2], "resolve_secondary_candidate_already_visited,candidate=\"苹果\"");
}

TEST(InitialSecondarySelection, OnlyAllChipsRetriesAndToleratesOnlyAMissingFrame) {
    {
        SecondaryRig r;  // real chips appear on the third capture
        r.screen->secondary = [&](int) {
            return r.phone->captures() >= 3 ? rail({chip("全部", 100), chip("苹果", 150)}) : rail({chip("全部", 100)});
        };
        r.phone->onEvent = [](const PhoneEvent&, int& state) { state = 1; };
        auto base = r.screen->secondary;
        r.screen->secondary = [&, base](int s) { return s == 1 ? rail({chip("全部", 100), chip("苹果", 150)}, "苹果", 3) : base(s); };
        EXPECT_EQ(r.resolve(rail({chip("全部", 100)})).selected.label, "苹果");
        EXPECT_EQ(r.issues[5], "resolve_secondary_retry_after_all_only attempt=3,targets=全部,苹果");
        EXPECT_EQ(r.issues[6].rfind("resolve_secondary_retry_after_all_only_success,attempt=\"3\"", 0), 0u);
    }
    {
        SecondaryRig r;
        r.phone->captureOverride = [](int) -> std::optional<CapturedFrame> {
            throw ProductionCompositionError(ProductionCompositionError::Case::noCapturedFrame);
        };
        auto out = r.resolve(rail({chip("全部", 100)}));
        EXPECT_EQ(out.selected.label, "");
        EXPECT_EQ(r.issues[1], "resolve_secondary_retry_after_all_only_no_capture");
        EXPECT_EQ(r.issues[2].rfind("resolve_secondary_no_candidates", 0), 0u);
    }
    {
        SecondaryRig r;
        r.phone->captureOverride = [](int) -> std::optional<CapturedFrame> {
            throw ProductionCompositionError(ProductionCompositionError::Case::stillFrameTimedOut);
        };
        EXPECT_EQ(compositionCase([&] { r.resolve(rail({chip("全部", 100)})); }), PCE::Case::stillFrameTimedOut);
    }
}

TEST(InitialSecondarySelection, AStopDuringConfirmationEndsItWithoutFurtherClicks) {
    SecondaryRig r;
    const std::vector<CategoryTarget> chips = {chip("全部", 100), chip("苹果", 150), chip("香蕉", 200)};
    r.screen->secondary = [&](int) { return rail(chips); };
    std::stop_source stop;
    r.phone->captureOverride = [&](int n) -> std::optional<CapturedFrame> {
        if (n == 2) stop.request_stop();
        return std::nullopt;
    };
    bool cancelled = false;
    Task::withStopToken(stop.get_token(), [&] {
        try {
            r.resolve(rail(chips));
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r.clicks(), 1);
    for (const auto& issue : r.issues) EXPECT_EQ(issue.find("confirmation_failed"), std::string::npos) << issue;
}

}  // namespace
}  // namespace zintaro::testing
