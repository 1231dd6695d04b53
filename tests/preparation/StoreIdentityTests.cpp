#include <gtest/gtest.h>

#include "PreparationFakes.hpp"
#include "preparation/StoreIdentityResolver.hpp"

namespace zintaro::testing {
namespace {

using PCE = ProductionCompositionError;

TEST(SafeVisibleStoreName, KeepsOnlyNamesThatLookComplete) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"  ab  ", std::nullopt},           {" 鲜果店 ", "鲜果店"},          {"abc", "abc"},
        {"鲜果…店", std::nullopt},          {"鲜果⋯店", std::nullopt},       {"鲜果...店", std::nullopt},
        {"鲜果店（", std::nullopt},         {"鲜果店(", std::nullopt},       {"鲜果店【", std::nullopt},
        {"鲜果【旗舰】店", "鲜果【旗舰】店"}, {"鲜果)店(北门", "鲜果)店(北门"}, {"鲜((果)店", std::nullopt},
        {"鲜果店（北门", std::nullopt},     {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StoreIdentityResolver::safeVisibleStoreName(c.name), c.expected) << c.name;
}

// States: 1 merchant page, 2 product page with a title, 3 product page after a title tap that
// did nothing.
constexpr Point kClose{200, 700};
constexpr Point kTitle{120.5, 45.2};

struct ResolverRig : Rig {
    StoreIdentityResolver resolver() {
        return StoreIdentityResolver{window, screen, navigation, phone, authorization, clock};
    }
    CapturedFrame initial(int state) {
        phone->state = state;
        clock->advance(0.01);
        return phone->tag(frameAt(clock->monotonicNow()));
    }
};

TEST(StoreIdentityResolver, ReadsAnOpenMerchantPageThenConfirmsTheProductPageTwice) {
    ResolverRig r;
    r.screen->merchant = [](int s) {
        return s == 1 ? std::optional(MerchantInfoRecognition{" 鲜果时光旗舰店 ", kClose}) : std::nullopt;
    };
    r.screen->title = [](int s) { return s == 2 ? std::optional(StoreTitleRecognition{"鲜果时光", kTitle}) : std::nullopt; };
    r.phone->onEvent = [](const PhoneEvent& e, int& state) {
        if (e.at == kClose) state = 2;
    };
    auto answer = r.resolver().resolve(r.initial(1));
    EXPECT_EQ(answer.storeName, "鲜果时光旗舰店");
    EXPECT_EQ(r.clicks(), 1);
    EXPECT_EQ(r.phone->captures(), 2);  // two consecutive product-page frames
    EXPECT_EQ(r.phone->stateOf(answer.frame), 2);

    ResolverRig unnamed;
    unnamed.screen->merchant = [](int s) {
        return s == 1 ? std::optional(MerchantInfoRecognition{std::nullopt, kClose}) : std::nullopt;
    };
    unnamed.screen->title = r.screen->title;
    unnamed.phone->onEvent = r.phone->onEvent;
    EXPECT_EQ(compositionCase([&] { unnamed.resolver().resolve(unnamed.initial(1)); }), PCE::Case::storeNameUnrecognized);
    EXPECT_EQ(unnamed.clicks(), 1);
}

TEST(StoreIdentityResolver, TitleRules) {
    {
        ResolverRig r;  // the grocery brand is taken as read
        r.screen->title = [](int) { return std::optional(StoreTitleRecognition{"  Quenmart 超市(北门) ", kTitle}); };
        const auto frame = r.initial(2);
        auto answer = r.resolver().resolve(frame);
        EXPECT_EQ(answer.storeName, "Quenmart 超市(北门)");
        EXPECT_EQ(answer.frame.id, frame.id);
        EXPECT_EQ(r.clicks(), 0);
    }
    {
        ResolverRig r;  // a title that never opens the merchant page
        r.screen->title = [](int) { return std::optional(StoreTitleRecognition{" 鲜果Quenmart ", kTitle}); };
        try {
            r.resolver().resolve(r.initial(2));
            ADD_FAILURE() << "no error";
        } catch (const PCE& e) {
            EXPECT_EQ(e, PCE::storeTitleTapUnconfirmed(" 鲜果Quenmart ", 121, 45));
        }
        EXPECT_EQ(r.clicks(), 1);
        EXPECT_EQ(r.phone->captures(), 20);
    }
    {
        ResolverRig r;  // an unnamed page comes and goes while polling: it is still used
        r.screen->title = [](int s) {
            return s != 1 ? std::optional(StoreTitleRecognition{"鲜果店", kTitle}) : std::nullopt;
        };
        r.screen->merchant = [](int s) {
            return s == 1 ? std::optional(MerchantInfoRecognition{"鲜…", kClose}) : std::nullopt;
        };
        r.phone->onEvent = [](const PhoneEvent& e, int& state) { state = e.at == kTitle ? 1 : 2; };
        r.phone->captureOverride = [&](int n) -> std::optional<CapturedFrame> {
            if (n == 2) r.phone->state = 2;  // the page closes on its own
            return std::nullopt;
        };
        EXPECT_EQ(compositionCase([&] { r.resolver().resolve(r.initial(2)); }), PCE::Case::storeNameUnrecognized);
        ASSERT_EQ(r.phone->events().size(), 2u);
        EXPECT_EQ(r.phone->events()[1].at, kClose);
    }
}

TEST(StoreIdentityResolver, CollapsesThePanelAndLeavesTheReviewOverlayFirst) {
    ResolverRig r;
    r.screen->secondary = [](int s) {
        CategoryFrameAnalysis a;
        if (s == 5) a.secondaryPanelCollapseTarget = Point{300, 300};
        return a;
    };
    r.screen->reviewOverlay = [](int s) { return s == 6; };
    r.screen->allProductsTab = [](int) { return std::optional(AllProductsTabRecognition{{100, 200}, true}); };
    r.screen->title = [](int s) { return s == 2 ? std::optional(StoreTitleRecognition{"Quenmart", kTitle}) : std::nullopt; };
    r.phone->onEvent = [](const PhoneEvent& e, int& state) { state = e.at == Point{300, 300} ? 6 : 2; };
    EXPECT_EQ(r.resolver().resolve(r.initial(5)).storeName, "Quenmart");
    ASSERT_EQ(r.phone->events().size(), 2u);
    EXPECT_EQ(r.phone->events()[1].at, (Point{100, 200}));  // tapped although it reads as selected
}

// A person's click during a run opened a product's page: preparing the run again leaves it by
// its back control and reads the store from the list; a page that is none leaves nothing tapped.
TEST(StoreIdentityResolver, LeavesAProductPageByItsBackControlFirst) {
    constexpr Point kBack{49, 164};
    for (const bool detailPage : {true, false}) {
        SCOPED_TRACE(detailPage ? "a product's page" : "an unknown screen");
        ResolverRig r;
        r.screen->evidence = [&](int s) {
            return s == 4 && detailPage ? PageEvidence("规格\n商品详情\n¥12.5", 0, 0, kBack, 3) : PageEvidence{};
        };
        r.screen->title = [](int s) { return s == 2 ? std::optional(StoreTitleRecognition{"Quenmart", kTitle}) : std::nullopt; };
        r.phone->onEvent = [&](const PhoneEvent& e, int& state) { state = e.at == kBack ? 2 : state; };
        if (!detailPage) {
            EXPECT_EQ(compositionCase([&] { r.resolver().resolve(r.initial(4)); }), PCE::Case::storeNameUnrecognized);
            EXPECT_TRUE(r.phone->events().empty());
            continue;
        }
        EXPECT_EQ(r.resolver().resolve(r.initial(4)).storeName, "Quenmart");
        ASSERT_FALSE(r.phone->events().empty());
        EXPECT_EQ(r.phone->events()[0].at, kBack);
    }
}

TEST(StoreIdentityResolver, BoundedWaitsAndRevocation) {
    {
        ResolverRig r;  // the page and the product page alternate after closing
        r.screen->merchant = [](int s) {
            return s == 1 ? std::optional(MerchantInfoRecognition{"鲜果时光", kClose}) : std::nullopt;
        };
        r.screen->title = [](int s) { return s == 2 ? std::optional(StoreTitleRecognition{"鲜果时光", kTitle}) : std::nullopt; };
        r.phone->captureOverride = [&](int) -> std::optional<CapturedFrame> {
            r.phone->state = r.phone->state == 1 ? 2 : 1;
            return std::nullopt;
        };
        EXPECT_EQ(compositionCase([&] { r.resolver().resolve(r.initial(1)); }), PCE::Case::freshFrameTimedOut);
        EXPECT_EQ(r.phone->captures(), 20);
    }
    {
        ResolverRig r;  // stills that are never later than the reference
        r.screen->title = [](int) { return std::optional(StoreTitleRecognition{"鲜果时光", kTitle}); };
        const auto start = r.initial(2);
        r.phone->captureOverride = [&](int) { return std::optional(r.phone->tag(frameAt(start.capturedAtMonotonic))); };
        EXPECT_EQ(compositionCase([&] { r.resolver().resolve(start); }), PCE::Case::freshFrameTimedOut);
        EXPECT_EQ(r.phone->captures(), 4);
    }
    {
        ResolverRig r;  // freshness follows the monotonic capture time, not a wall clock set back
        r.screen->title = [](int) { return std::optional(StoreTitleRecognition{"鲜果时光", kTitle}); };
        r.screen->merchant = [](int s) {
            return s == 1 ? std::optional(MerchantInfoRecognition{"鲜果时光", kClose}) : std::nullopt;
        };
        r.phone->onEvent = [](const PhoneEvent& e, int& state) { state = e.at == kTitle ? 1 : 2; };
        const auto start = r.initial(2);
        r.phone->captureOverride = [&](int) {
            r.clock->advance(0.01);
            CapturedFrame f = frameAt(r.clock->monotonicNow());
            f.capturedAt = start.capturedAt - 3600;
            return std::optional(r.phone->tag(f));
        };
        EXPECT_EQ(r.resolver().resolve(start).storeName, "鲜果时光");
    }
    {
        ResolverRig r;  // the owner revokes during the merchant poll
        r.screen->title = [](int) { return std::optional(StoreTitleRecognition{"鲜果时光", kTitle}); };
        r.phone->captureOverride = [&](int n) -> std::optional<CapturedFrame> {
            if (n == 3) r.authorization->revoke();
            return std::nullopt;
        };
        EXPECT_EQ(navigationCase([&] { r.resolver().resolve(r.initial(2)); }),
                  NavigationControllerError::Case::authorizationRevoked);
        EXPECT_EQ(r.phone->captures(), 3);
    }
}

// --- Store recognition of a new run and the store preflight.

TEST(InitialStoreRecognition, FallsBackAfterFourNamelessFramesAndNeverTakesABlankTitle) {
    BuilderRig r(10);
    r.screen->title = [](int) { return std::optional(StoreTitleRecognition{"   ", kTitle}); };
    const auto answer = r.builder->recognizeInitialStore(r.window, r.services());
    EXPECT_EQ(answer.storeName, "当前门店");
    EXPECT_EQ(r.source->opened, 1);
    EXPECT_EQ(r.clicks(), 0);  // a blank title is not tapped either

    BuilderRig none(10);
    none.screen->title = [](int) { return std::optional<StoreTitleRecognition>(); };
    EXPECT_EQ(none.builder->recognizeInitialStore(none.window, none.services()).storeName, "当前门店");
    EXPECT_EQ(none.clicks(), 0);
}

TEST(InitialStoreRecognition, StreamEndsMirrorInterruptionsAndTheTimeLimit) {
    BuilderRig empty(0);
    EXPECT_EQ(compositionCase([&] { empty.builder->recognizeInitialStore(empty.window, empty.services()); }),
              PCE::Case::noCapturedFrame);

    BuilderRig shortStream(2);
    EXPECT_EQ(shortStream.builder->recognizeInitialStore(shortStream.window, shortStream.services()).storeName, "当前门店");

    BuilderRig interrupted(5);
    interrupted.screen->mirrorInterruption = [](int) { return true; };
    interrupted.screen->title = [](int) { return std::optional(StoreTitleRecognition{"鲜果时光", kTitle}); };
    EXPECT_EQ(compositionCase([&] { interrupted.builder->recognizeInitialStore(interrupted.window, interrupted.services()); }),
              PCE::Case::noCapturedFrame);

    // A resolver kept busy past the limit loses to the timer, which cancels it.
    BuilderRig slow(5);
    slow.screen->title = [](int) { return std::optional(StoreTitleRecognition{"鲜果时光", kTitle}); };
    bool workCancelled = false;
    slow.phone->captureOverride = [&](int) -> std::optional<CapturedFrame> {
        slow.clock->advance(121);
        while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        workCancelled = true;
        throw CancellationError();
    };
    EXPECT_EQ(compositionCase([&] { slow.builder->recognizeInitialStore(slow.window, slow.services()); }),
              PCE::Case::freshFrameTimedOut);
    EXPECT_TRUE(workCancelled);
}

TEST(StorePreflight, ReadsTheVisibleTitleWithoutActing) {
    BuilderRig r;
    r.screen->title = [](int) { return std::optional(StoreTitleRecognition{"鲜果时光", kTitle}); };
    EXPECT_EQ(r.builder->recognizeCurrentStoreName(r.window, someCalibration()), "鲜果时光");
    r.screen->title = [](int) { return std::optional(StoreTitleRecognition{" \n ", kTitle}); };
    EXPECT_EQ(r.builder->recognizeCurrentStoreName(r.window, someCalibration()), std::nullopt);
    r.screen->title = [](int) { return std::optional<StoreTitleRecognition>(); };
    EXPECT_EQ(r.builder->recognizeCurrentStoreName(r.window, someCalibration()), std::nullopt);
    EXPECT_EQ(r.phone->events().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(r.root / "runs"));
}

}  // namespace
}  // namespace zintaro::testing
