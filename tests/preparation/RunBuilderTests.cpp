#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "PreparationFakes.hpp"
#include "preparation/CompositionAssemblyError.hpp"

namespace zintaro::testing {
namespace {

using PCE = ProductionCompositionError;

// The store's screens: 0 store page, 10 merchant page, 1 store page again, 2 fruit selected,
// 3 fruit with apples selected.
constexpr Point kTitlePoint{200, 40};
constexpr Point kClosePoint{380, 60};

std::vector<CategoryTarget> primaryRail() { return {chip("推荐", 40, 100), chip("水果", 40, 160), chip("蔬菜", 40, 220)}; }
std::vector<CategoryTarget> secondaryChips() { return {chip("全部", 100), chip("苹果", 150), chip("香蕉", 200)}; }

void scriptStore(BuilderRig& r) {
    r.phone->onEvent = [](const PhoneEvent& e, int& state) {
        if (e.kind != PhoneEvent::Kind::click) return;
        if (e.at == kTitlePoint) state = 10;
        if (e.at == kClosePoint) state = 1;
        if (e.at == Point{40, 160}) state = 2;
        if (e.at == Point{150, 50}) state = 3;
    };
    r.screen->title = [](int s) {
        return s <= 1 ? std::optional(StoreTitleRecognition{"鲜果时光", kTitlePoint}) : std::nullopt;
    };
    r.screen->merchant = [](int s) {
        return s == 10 ? std::optional(MerchantInfoRecognition{" 鲜果时光旗舰店 ", kClosePoint}) : std::nullopt;
    };
    r.screen->primary = [](int s) { return s >= 2 && s <= 3 ? rail(primaryRail(), "水果", 2) : rail(primaryRail(), "推荐", 1); };
    r.screen->secondary = [](int s) {
        if (s == 2) return rail(secondaryChips(), "全部", 2);
        if (s == 3) return rail(secondaryChips(), "苹果", 3);
        return CategoryFrameAnalysis{};
    };
}

TEST(RunBuilder, BuildRecognisesTheStoreAndConfirmsTheFirstCategories) {
    BuilderRig r;
    scriptStore(r);
    const Uuid runID = Uuid::random();
    const CollectorRun run = r.builder->build(r.window, someCalibration(), runID, CollectionSpeed::high);
    EXPECT_EQ(run.storeName, "鲜果时光旗舰店");
    EXPECT_EQ(run.initialCategory, "水果 > 苹果");
    ASSERT_EQ(r.assemblies->standard.size(), 1u);
    EXPECT_TRUE(r.assemblies->turbo.empty());
    EXPECT_EQ(r.assemblies->speeds, std::vector<CollectionSpeed>{CollectionSpeed::high});
    const RunAssemblyRequest& request = r.assemblies->standard[0];
    EXPECT_EQ(request.runID, runID);
    EXPECT_FALSE(request.fallbackImageTaskPaths);
    EXPECT_FALSE(request.requireControlledScrollBeforeCompletion);
    EXPECT_EQ(request.start.currentPrimary.label, "水果");
    EXPECT_EQ(request.start.currentSecondary, (ConfirmedCategory{"苹果", "苹果"}));
    EXPECT_EQ(request.start.initialScrollIndex, 0);
    EXPECT_EQ(r.phone->stateOf(request.start.frame), 3);
    // Title, close, the rail scrolled back to its top, first primary, the chip next to "all",
    // then the candidate.
    std::vector<Point> clicks;
    for (const auto& e : r.phone->events()) clicks.push_back(e.at);
    EXPECT_EQ(clicks,
              (std::vector<Point>{kTitlePoint, kClosePoint, {50, 400}, {50, 400}, {40, 160}, {150, 50}, {150, 50}}));
    const auto events = r.storedEvents(runID);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().rfind("resolve_secondary_start", 0), 0u);
    EXPECT_EQ(events.back().rfind("resolve_secondary_selected,chosen=\"苹果\"", 0), 0u);
}

TEST(RunBuilder, SpeedsGoToTheirAssemblies) {
    for (auto speed : {CollectionSpeed::turbo, CollectionSpeed::normal}) {
        BuilderRig r;
        scriptStore(r);
        if (speed == CollectionSpeed::normal)
            r.builder->build(r.window, someCalibration(), Uuid::random());
        else
            r.builder->build(r.window, someCalibration(), Uuid::random(), speed);
        EXPECT_EQ(r.assemblies->turbo.size(), speed == CollectionSpeed::turbo ? 1u : 0u);
        EXPECT_EQ(r.assemblies->speeds,
                  speed == CollectionSpeed::turbo ? std::vector<CollectionSpeed>{} : std::vector<CollectionSpeed>{speed});
    }
}

TEST(RunBuilder, WithoutATurboEngineTheTurboSpeedFailsBeforeThePhoneIsTouched) {
    BuilderRig r(6, true, false);
    scriptStore(r);
    auto turboCase = [](auto body) {
        try {
            body();
        } catch (const CompositionAssemblyError& e) {
            EXPECT_STREQ(e.what(), "超速采集暂不可用，请改用高速或标准速度");
            return std::optional(e.kind());
        }
        return std::optional<CompositionAssemblyError::Case>();
    };
    const auto unavailable = std::optional(CompositionAssemblyError::Case::turboEngineUnavailable);
    EXPECT_EQ(turboCase([&] { r.builder->build(r.window, someCalibration(), Uuid::random(), CollectionSpeed::turbo); }),
              unavailable);
    ResumableRun resumable;
    resumable.runID = Uuid::random();
    resumable.storeName = "鲜果时光";
    EXPECT_EQ(turboCase([&] { r.builder->resume(r.window, someCalibration(), resumable, CollectionSpeed::turbo); }),
              unavailable);
    EXPECT_EQ(r.preparations, 0);
    EXPECT_TRUE(r.phone->events().empty());
    EXPECT_EQ(r.source->opened, 0);
    EXPECT_TRUE(r.storedEvents(resumable.runID).empty());

    // The turbo parts of a run fail the same way until an engine provides them.
    EXPECT_EQ(turboCase([&] { r.builder->turboFrameSourceFactory(); }), unavailable);
    EXPECT_EQ(turboCase([&] { r.builder->turboRepositoryFactory(r.root / "turbo.sqlite"); }), unavailable);
    EXPECT_EQ(turboCase([&] { r.builder->turboMetricsFactory(); }), unavailable);
    EXPECT_EQ(turboCase([&] { r.builder->turboRescanPlannerFactory(); }), unavailable);
    EXPECT_FALSE(r.builder->turboEventLoggerFactory);
    EXPECT_EQ(r.builder->dependencyKind, ProductionRunBuilder::DependencyKind::production);

    // The other speeds still prepare and assemble.
    EXPECT_EQ(r.builder->build(r.window, someCalibration(), Uuid::random(), CollectionSpeed::high).storeName, "鲜果时光旗舰店");
}

TEST(RunBuilder, PresaleFirstCategorySkipsTheSecondaryRail) {
    BuilderRig r;
    scriptStore(r);
    r.policy = PrimaryCategoryFilterPolicy{false, false, false, false};
    r.screen->primary = [](int) { return rail({chip("预售", 40, 100), chip("水果", 40, 160)}, "预售", 5); };
    int secondaryReads = 0;
    r.screen->secondary = [&](int) {
        ++secondaryReads;
        return CategoryFrameAnalysis{};
    };
    const CollectorRun run = r.builder->build(r.window, someCalibration(), Uuid::random());
    EXPECT_EQ(run.initialCategory, "预售");
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_FALSE(start.currentSecondary);
    EXPECT_EQ(start.secondaryAnalysis, ProductionRunBuilder::emptySecondaryAnalysis(5));
    EXPECT_TRUE(start.secondaryAnalysis.secondaryPanelExpanded);
    EXPECT_EQ(r.clicks(), 2);  // only the store title and the merchant page's close control
    EXPECT_LE(secondaryReads, 1);  // the resolver's collapse check of the first frame
}

TEST(RunBuilder, ASecondaryRailThatNeverReadsStablyIsUnconfirmed) {
    BuilderRig r;
    scriptStore(r);
    auto base = r.screen->secondary;
    r.screen->secondary = [base](int s) { return s == 3 ? CategoryFrameAnalysis{} : base(s); };
    std::optional<double> emptySince;
    int emptyCaptures = 0;
    r.phone->captureOverride = [&](int) -> std::optional<CapturedFrame> {
        if (r.phone->state != 3) return std::nullopt;
        if (!emptySince) {
            r.clock->advance(0.01);
            emptySince = r.clock->monotonicNow();
        }
        ++emptyCaptures;
        return r.phone->tag(frameAt(*emptySince));  // never later than the first empty frame
    };
    EXPECT_EQ(compositionCase([&] { r.builder->build(r.window, someCalibration(), Uuid::random()); }),
              PCE::Case::currentCategoryUnconfirmed);
    EXPECT_EQ(emptyCaptures, 24);
    EXPECT_NEAR(r.clock->monotonicNow() - *emptySince, 23 * 0.15, 1e-6);
    EXPECT_TRUE(r.assemblies->standard.empty());
}

TEST(RunBuilder, FailedPreparationAssemblesNothing) {
    BuilderRig r;
    scriptStore(r);
    r.screen->primary = [](int) { return rail({chip("推荐", 40, 100)}, "推荐"); };
    EXPECT_EQ(compositionCase([&] { r.builder->build(r.window, someCalibration(), Uuid::random()); }),
              PCE::Case::firstCategoryUnavailable);
    EXPECT_TRUE(r.assemblies->standard.empty());
}

TEST(RunBuilder, AStopEndsThePreparationAsACancellationWithoutFurtherClicks) {
    BuilderRig r;
    scriptStore(r);
    std::stop_source stop;
    size_t clicksAtStop = 0;
    r.phone->captureOverride = [&](int) -> std::optional<CapturedFrame> {
        if (r.phone->state == 3 && !stop.stop_requested()) {
            clicksAtStop = r.phone->events().size();
            stop.request_stop();
        }
        return std::nullopt;
    };
    bool cancelled = false;
    Task::withStopToken(stop.get_token(), [&] {
        try {
            r.builder->build(r.window, someCalibration(), Uuid::random());
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r.phone->events().size(), clicksAtStop);
    EXPECT_TRUE(r.assemblies->standard.empty());
}

TEST(RunBuilder, IssueEventsSurviveAFailingStore) {
    BuilderRig r(6, false);
    scriptStore(r);
    const Uuid runID = Uuid::random();
    r.builder->build(r.window, someCalibration(), runID);
    std::ifstream log(r.builder->runLogWriter->logDirectory(runID) / "collector.jsonl");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("resolve_secondary_selected"), std::string::npos);
}

TEST(RunBuilder, AFailedPreparationWritesItsErrorToTheRunLog) {
    // The application may show such a failure only as a lost mirror.
    struct Case {
        const char* what;
        std::function<void(BuilderRig&)> script;
        const char* logged;
    };
    const Case cases[] = {
        {"no category", [](BuilderRig& r) { r.screen->primary = [](int) { return rail({chip("推荐", 40, 100)}, "推荐"); }; },
         "准备采集中断：未识别到可采集的商品分类"},
        {"no stable chip row",
         [](BuilderRig& r) {
             auto base = r.screen->secondary;
             r.screen->secondary = [base](int s) { return s == 3 ? CategoryFrameAnalysis{} : base(s); };
             r.phone->captureOverride = [&r](int) -> std::optional<CapturedFrame> {
                 if (r.phone->state != 3) return std::nullopt;
                 return r.phone->tag(frameAt(0));
             };
         },
         "准备采集中断：无法可靠识别当前选中分类"},
    };
    for (const auto& c : cases) {
        BuilderRig r;
        scriptStore(r);
        c.script(r);
        const Uuid runID = Uuid::random();
        EXPECT_THROW(r.builder->build(r.window, someCalibration(), runID), ProductionCompositionError) << c.what;
        std::ifstream log(r.builder->runLogWriter->logDirectory(runID) / "collector.jsonl");
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_NE(text.str().find(c.logged), std::string::npos) << c.what << "\n" << text.str();
    }
}

// --- Continuation.

ResumableRun resumableRun(int checkpointScroll, int anchorScroll, std::string anchorCategory = "水果 > 苹果") {
    ResumableRun run;
    run.runID = Uuid::random();
    run.storeName = "鲜果时光旗舰店";
    run.checkpoint.category = "水果 > 苹果";
    run.checkpoint.frameHash = 3;
    run.checkpoint.scrollIndex = checkpointScroll;
    ResumeProductAnchor anchor;
    anchor.productID = Uuid::random();
    anchor.category = std::move(anchorCategory);
    anchor.productName = "红富士苹果五斤装";
    anchor.regularPriceCents = 1290;
    anchor.scrollIndex = anchorScroll;
    run.anchor = anchor;
    return run;
}

struct ResumeRig : BuilderRig {
    int scrolls = 0;
    std::optional<int> anchorShownAfter;
    ResumeRig() {
        scriptStore(*this);
        phone->state = 3;
        auto base = phone->onEvent;
        phone->onEvent = [this, base](const PhoneEvent& e, int& state) {
            if (e.kind == PhoneEvent::Kind::scroll) ++scrolls;
            if (e.kind == PhoneEvent::Kind::topmostClick) scrolls = 0;
            base(e, state);
        };
        screen->products = [this](int) {
            std::vector<ProductDraft> shown;
            ProductDraft other;
            other.normalizedName = "香蕉一把约三斤";
            other.regularPriceCents = 990;
            shown.push_back(other);
            if (anchorShownAfter && scrolls == *anchorShownAfter) {
                ProductDraft apple = other;
                apple.normalizedName = "红富士苹果五斤装";
                apple.regularPriceCents = 1590;
                apple.activityPriceCents = 1290;
                shown.push_back(apple);
            }
            return shown;
        };
    }
};

TEST(RunResume, FindsTheCategoryAndTheAnchorProduct) {
    ResumeRig r;
    r.anchorShownAfter = 2;
    const ResumableRun resumable = resumableRun(5, 7);
    const CollectorRun run = r.builder->resume(r.window, someCalibration(), resumable, CollectionSpeed::high);
    EXPECT_EQ(run.storeName, "鲜果时光旗舰店");
    EXPECT_EQ(run.initialCategory, "水果 > 苹果");
    const auto& request = r.assemblies->standard.at(0);
    EXPECT_TRUE(request.requireControlledScrollBeforeCompletion);
    EXPECT_EQ(request.fallbackImageTaskPaths, AppPaths(r.root / "runs" / resumable.runID.uppercaseString()));
    EXPECT_EQ(request.start.initialScrollIndex, 2);
    EXPECT_EQ(r.assemblies->speeds, std::vector<CollectionSpeed>{CollectionSpeed::high});
    const auto events = r.storedEvents(resumable.runID);
    std::vector<std::string> own;
    for (const auto& e : events)
        if (e.rfind("resume_", 0) == 0) own.push_back(e);
    EXPECT_EQ(own, (std::vector<std::string>{"resume_anchor_selected", "resume_anchor_search_started", "resume_anchor_found",
                                             "resume_from_existing_run"}));
    const auto entries = r.repository->logEntries(resumable.runID, 1);
    EXPECT_EQ(entries.at(0).details().at("scroll_index"), "2");
    EXPECT_EQ(entries.at(0).details().at("category"), "水果 > 苹果");
}

// Past the bound the run goes back to the top of its section (a click on its chip), or to the
// top of the list when the chip row no longer shows that chip or cannot be read.
TEST(RunResume, AnchorMissReturnsToTheTopOfTheSectionAfterTheBound) {
    for (const std::string row : {"shown", "out of sight", "unreadable"}) {
        SCOPED_TRACE(row);
        const bool chipShown = row == "shown";
        ResumeRig r;
        if (!chipShown)
            r.screen->secondary = [&r, row](int s) {
                if (r.scrolls == 0) return rail(secondaryChips(), s == 3 ? "苹果" : "全部", s);
                if (row == "unreadable") throw std::runtime_error("no chip row");
                return rail({chip("全部", 100), chip("香蕉", 200), chip("葡萄", 250)}, "香蕉", 4);
            };
        const ResumableRun resumable = resumableRun(0, 0);
        r.builder->resume(r.window, someCalibration(), resumable);
        int scrolls = 0, topmost = 0, sectionClicks = 0;
        for (const auto& e : r.phone->events()) {
            if (e.kind == PhoneEvent::Kind::scroll) {
                ++scrolls;
                EXPECT_EQ(e.delta, -std::lround(0.75 * std::lround(0.7 * 80)));  // 0.75 of the list's pixel height
            }
            if (e.kind == PhoneEvent::Kind::topmostClick) {
                ++topmost;
                EXPECT_EQ(e.at, (Point{200, 20}));
            }
            if (e.kind == PhoneEvent::Kind::click && e.at == Point{150, 50} && scrolls > 0) ++sectionClicks;
        }
        EXPECT_EQ(scrolls, 3);
        EXPECT_EQ(topmost, chipShown ? 0 : 1);
        EXPECT_EQ(sectionClicks, chipShown ? 1 : 0);
        EXPECT_EQ(r.assemblies->standard.at(0).start.initialScrollIndex, 0);
        const auto entries = r.repository->logEntries(resumable.runID, 2);
        EXPECT_EQ(entries.at(1).compactMessage(), "resume_anchor_fallback");
        EXPECT_EQ(entries.at(1).details().at("reason"), "bounded_search_miss");
        EXPECT_EQ(entries.at(1).details().at("returned_to"), chipShown ? "section_top" : "list_top");
        // Every screen the search read, in order, for whoever has to find out why it missed.
        EXPECT_EQ(entries.at(1).details().at("screens_read"),
                  "0: 香蕉一把约三斤 990 | 1: 香蕉一把约三斤 990 | 2: 香蕉一把约三斤 990 | 3: 香蕉一把约三斤 990");
    }
}

TEST(RunResume, AnchorOfAnotherCategoryIsIgnoredAndTheCheckpointVouchesForItsScroll) {
    ResumeRig r;
    const ResumableRun resumable = resumableRun(5, 7, "水果 > 香蕉");
    r.builder->resume(r.window, someCalibration(), resumable, CollectionSpeed::turbo);
    EXPECT_EQ(r.assemblies->turbo.at(0).start.initialScrollIndex, 5);  // same category, same frame hash
    EXPECT_TRUE(r.assemblies->speeds.empty());
    for (const auto& e : r.phone->events()) EXPECT_NE(e.kind, PhoneEvent::Kind::scroll);
    for (const auto& e : r.storedEvents(resumable.runID)) EXPECT_EQ(e.find("resume_anchor"), std::string::npos);
}

TEST(RunResume, SecondaryPreflightFailureFallsBackOnTheFirstReading) {
    ResumeRig r;
    // The apple chip is shown selected on the first reading, but a click never confirms it.
    r.screen->secondary = [](int) {
        auto a = rail(secondaryChips(), "苹果", 3);
        a.visibleIdentities.clear();
        return a;
    };
    auto chips = secondaryChips();
    r.phone->onEvent = [](const PhoneEvent&, int&) {};
    auto reading = rail(chips, std::nullopt, 3);
    r.screen->secondary = [reading](int) { return reading; };
    const ResumableRun resumable = resumableRun(5, 7, "蔬菜");
    r.builder->resume(r.window, someCalibration(), resumable);
    const auto events = r.storedEvents(resumable.runID);
    EXPECT_NE(std::find(events.begin(), events.end(), "resume_secondary_preflight_failed reason=currentCategoryUnconfirmed"),
              events.end());
    const auto& start = r.assemblies->standard.at(0).start;
    EXPECT_EQ(start.path.storageLabel(), "水果 > 苹果");  // the checkpoint's path for the same primary
    EXPECT_EQ(start.secondaryAnalysis, reading);
    EXPECT_EQ(start.initialScrollIndex, 5);
}

}  // namespace
}  // namespace zintaro::testing

namespace zintaro::testing {
namespace {

class SilentRecognizer : public OCRRequestPerforming {
public:
    std::vector<OCRTextObservation> perform(const BgraImage&, const OCRRequestParameters&) const override { return {}; }
};

TEST(PreparationServices, OneRequestsServicesWriteNothing) {
    BuilderRig r;
    const std::filesystem::path folder = r.builder->runFolder(Uuid::random());
    const PreparationServices services = ProductionRunBuilder::localPreparationServices(
        r.window, someCalibration(), folder, OCRService(OCRConfiguration::production(), std::make_shared<SilentRecognizer>(), 5.0),
        r.phone, r.clock);
    EXPECT_EQ(services.authorization->generation(), 0u);
    EXPECT_EQ(services.authorization->makePermit().targetPID, kPID);
    EXPECT_TRUE(services.navigation->visitedCategoryIdentities().empty());
    EXPECT_FALSE(services.navigation->isPausedAfterConfirmationFailure());
    const CapturedFrame frame = frameAt(1);
    EXPECT_TRUE(services.recognizer->analyzeStorePrimaryRail(frame).snapshot.targets.empty());
    EXPECT_FALSE(services.recognizer->locateStoreTitle(frame));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(folder, r.root / "runs" / folder.filename());
}

}  // namespace
}  // namespace zintaro::testing
