#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "composition/TurboEngineAssembly.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/coordinator/TurboCollectionPipeline.hpp"
#include "support/Uuid.hpp"

namespace zintaro {
namespace {

namespace fs = std::filesystem;

struct ScratchFolder {
    fs::path root = fs::temp_directory_path() / ("turbo-assembly-test-" + Uuid::random().uppercaseString());
    ScratchFolder() { fs::create_directories(root); }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

CapturedFrame stillFrame() {
    CapturedFrame frame;
    frame.id = Uuid::random();
    frame.image = BgraImage::filled(4, 4, 0, 0, 0);
    return frame;
}

class CountingCapturer final : public StillFrameCapturing {
public:
    int captures = 0;
    CapturedFrame capture(const WindowDescriptor&) override {
        ++captures;
        return stillFrame();
    }
};

// Answers the rail readings from a script, by call.
class ScriptedRails final : public CategoryRailReading {
public:
    std::function<CategoryFrameAnalysis(int call)> answer;
    // The chip row read alone; none when unset.
    std::function<std::optional<CategoryFrameAnalysis>(int call)> row;
    int primaryCalls = 0, secondaryCalls = 0, rowCalls = 0;
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame&) override { return answer(primaryCalls++); }
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame&) override { return answer(secondaryCalls++); }
    std::optional<CategoryFrameAnalysis> analyzeSecondaryChipRow(const CapturedFrame&) override {
        const int call = rowCalls++;
        return row ? row(call) : std::nullopt;
    }
};

CategoryFrameAnalysis highlighted(CategoryFrameAnalysis a, const std::string& chip) {
    a.highlightedChip = ConfirmedCategory{chip, chip};
    return a;
}

CategoryFrameAnalysis analysis(std::optional<std::string> selected, std::set<std::string> visible, uint64_t hash) {
    CategoryFrameAnalysis a;
    if (selected) a.selectedCategory = ConfirmedCategory{*selected, *selected};
    a.visibleIdentities = std::move(visible);
    a.frameHash = hash;
    return a;
}

PreparedCategoryStart startWith(uint64_t primaryHash, uint64_t secondaryHash, CategoryPath path = {"饮品", ""}) {
    PreparedCategoryStart start;
    start.frame = stillFrame();
    start.primaryAnalysis.frameHash = primaryHash;
    start.secondaryAnalysis.frameHash = secondaryHash;
    start.currentPrimary = CategoryTarget{CategoryLabelNormalizer::identity(path.primary), path.primary, {}};
    start.path = std::move(path);
    return start;
}

TEST(TurboCategoryCallbacks, ConfirmationStopsAtTheFirstCaptureThatProvesTheSelection) {
    struct Case {
        std::string target;
        std::function<CategoryFrameAnalysis(int)> answer;
        CategoryConfirmationEvidence expected;
        int captures;
        bool secondary;
    };
    const Case cases[] = {
        // The first capture differs from the start's primary rail and shows the selection.
        {"饮品", [](int) { return analysis("饮品", {}, 2); }, {true, false, true}, 1, false},
        // Secondary mode compares with the start's secondary hash (5) and the secondary identity.
        {"饮品 > 茶饮", [](int) { return analysis("茶饮", {"茶饮"}, 5); }, {true, true, false}, 1, true},
        // The selection never shows: twelve captures.
        {"饮品", [](int) { return analysis("别的", {"饮品"}, 1); }, {false, true, false}, 12, false},
        // Selected, but the list never changes and the text never shows: each attempt's
        // hash becomes the next reference, so a steady screen never counts as changed.
        {"饮品", [](int) { return analysis("饮品", {}, 1); }, {true, false, false}, 12, false},
        // Changes only between two later captures: the previous capture is the reference.
        {"饮品", [](int call) { return analysis(call < 3 ? "别的" : "饮品", {}, call < 4 ? 1 : 9); }, {true, false, true}, 5,
         false},
        // A list too short to scroll keeps the section above's heading as the selection; the
        // chip the row highlights is the clicked one. A primary reading has no such chip.
        {"鲜果 > 桃李", [](int) { return highlighted(analysis("西瓜", {"桃李"}, 5), "桃李"); }, {true, true, false}, 1, true},
        {"鲜果 > 桃李", [](int) { return highlighted(analysis("西瓜", {"桃李"}, 5), "西瓜"); }, {false, true, false}, 12, true},
    };
    for (const Case& c : cases) {
        auto capturer = std::make_shared<CountingCapturer>();
        auto rails = std::make_shared<ScriptedRails>();
        rails->answer = c.answer;
        TurboCategoryCallbacks callbacks(rails, capturer, WindowDescriptor{}, startWith(1, 5));
        EXPECT_EQ(callbacks.confirm(CategoryTarget{CategoryLabelNormalizer::identity(c.target), c.target, {}}), c.expected)
            << c.target;
        EXPECT_EQ(capturer->captures, c.captures) << c.target;
        EXPECT_EQ(c.secondary ? rails->secondaryCalls : rails->primaryCalls, c.captures);
    }
}

// The row alone confirms a clicked chip it shows highlighted; the panel under it is read only
// for a capture whose row shows another chip (the screen before the click) or reads short.
TEST(TurboCategoryCallbacks, AChipClickIsConfirmedFromTheRowAloneWhereItShowsTheSelection) {
    struct Case {
        const char* name;
        std::string target;
        std::function<std::optional<CategoryFrameAnalysis>(int)> row;
        std::function<CategoryFrameAnalysis(int)> whole;
        bool confirmed;
        int captures, wholeReadings;
    };
    const auto chip = [](const std::string& selected) { return analysis(selected, {"茶饮", "果汁"}, 9); };
    const Case cases[] = {
        {"the row shows the selection", "饮品 > 茶饮", [&](int) { return chip("茶饮"); }, [](int) { return analysis("别的", {}, 5); },
         true, 1, 0},
        {"the first capture predates the click", "饮品 > 茶饮",
         [&](int call) { return chip(call == 0 ? "果汁" : "茶饮"); }, [](int) { return analysis("果汁", {"果汁"}, 5); }, true, 2, 1},
        {"a chip read short leaves it to the panel", "饮品 > 茶饮", [](int) { return std::nullopt; },
         [](int) { return analysis("茶饮", {"茶饮"}, 9); }, true, 1, 1},
        {"the panel's heading still counts", "鲜果 > 桃李", [&](int) { return chip("西瓜"); },
         [](int) { return highlighted(analysis("西瓜", {"桃李"}, 9), "桃李"); }, true, 1, 1},
        {"neither shows it", "饮品 > 茶饮", [&](int) { return chip("果汁"); }, [](int) { return analysis("果汁", {"果汁"}, 5); },
         false, 12, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto capturer = std::make_shared<CountingCapturer>();
        auto rails = std::make_shared<ScriptedRails>();
        rails->row = c.row;
        rails->answer = c.whole;
        TurboCategoryCallbacks callbacks(rails, capturer, WindowDescriptor{}, startWith(1, 5));
        const auto evidence = callbacks.confirm(CategoryTarget{CategoryLabelNormalizer::identity(c.target), c.target, {}});
        EXPECT_EQ(CategorySelectionVerifier::isConfirmed(evidence), c.confirmed);
        EXPECT_EQ(capturer->captures, c.captures);
        EXPECT_EQ(rails->secondaryCalls, c.wholeReadings);
    }
    // The first capture after the click still shows the list the walk read before it: its row
    // names the chip before, and the panel is not read for it. Over another list it is.
    for (const uint64_t before : {9u, 7u}) {
        SCOPED_TRACE(before);
        auto rails = std::make_shared<ScriptedRails>();
        rails->row = [&](int call) { return call == 0 ? analysis("果汁", {"茶饮", "果汁"}, before) : chip("茶饮"); };
        rails->answer = [&](int) { return analysis("果汁", {"茶饮", "果汁"}, 9); };
        TurboCategoryCallbacks callbacks(rails, std::make_shared<CountingCapturer>(), WindowDescriptor{}, startWith(1, 5));
        callbacks.refreshSecondaryAnalysis();  // the walk's reading before its click: list 9
        const int panelsBefore = rails->secondaryCalls;
        EXPECT_TRUE(CategorySelectionVerifier::isConfirmed(callbacks.confirm(CategoryTarget{"饮品 > 茶饮", "饮品 > 茶饮", {}})));
        EXPECT_EQ(rails->secondaryCalls - panelsBefore, before == 9u ? 0 : 1);
    }
    // A primary's confirmation reads the rail, never a chip row.
    auto rails = std::make_shared<ScriptedRails>();
    rails->row = [&](int) { return chip("饮品"); };
    rails->answer = [](int) { return analysis("饮品", {}, 2); };
    TurboCategoryCallbacks callbacks(rails, std::make_shared<CountingCapturer>(), WindowDescriptor{}, startWith(1, 5));
    EXPECT_TRUE(CategorySelectionVerifier::isConfirmed(callbacks.confirm(CategoryTarget{"饮品", "饮品", {}})));
    EXPECT_EQ(rails->rowCalls, 0);
    EXPECT_EQ(rails->primaryCalls, 1);
}

// The warm pill of a clicked chip may read as another label (生描 for 生抽): the row then still
// highlights the chip where the click was, which confirms it; a highlight elsewhere does not.
TEST(TurboCategoryCallbacks, AChipHighlightedWhereItWasClickedIsSelectedHoweverItsPillReads) {
    WindowDescriptor window;
    window.frame = Rect{0, 0, 540, 1170};
    auto row = [](int) {
        CategoryFrameAnalysis a = analysis("生描", {"老抽", "生描"}, 9);
        a.snapshot.targets = {{"老抽", "老抽", {200, 310}}, {"生描", "生描", {300, 311}}};
        return std::optional<CategoryFrameAnalysis>(a);
    };
    for (const auto& [clicked, confirmed] : {std::pair{Point{302, 310}, true}, std::pair{Point{200, 310}, false}}) {
        auto rails = std::make_shared<ScriptedRails>();
        rails->row = row;
        rails->answer = [&](int call) { return *row(call); };
        TurboCategoryCallbacks callbacks(rails, std::make_shared<CountingCapturer>(), window, startWith(1, 5));
        const auto evidence = callbacks.confirm(CategoryTarget{"调味酱料>生抽", "调味酱料 > 生抽", clicked});
        EXPECT_EQ(CategorySelectionVerifier::isConfirmed(evidence), confirmed) << clicked.x;
    }
}

// Once a click of the walk is confirmed, its readings of the chips read the row alone; the
// panel is read with it before (a panel the operator opened may cover the list) and where
// the row reads short.
TEST(TurboCategoryCallbacks, TheChipsAreReadFromTheRowAloneAfterTheWalksFirstConfirmedClick) {
    const auto row = [](const std::string& selected) { return analysis(selected, {"茶饮", "果汁"}, 9); };
    struct Step {
        bool clickFirst;  // a confirmed chip click before this reading
        bool rowReadsWhole;
        bool readsPanel;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"before any click", {{false, true, true}}},
        {"after a click", {{true, true, false}, {false, true, false}, {true, true, false}}},
        {"a row read short", {{true, false, true}, {false, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rails = std::make_shared<ScriptedRails>();
        bool whole = true;
        rails->row = [&](int) -> std::optional<CategoryFrameAnalysis> {
            if (!whole) return std::nullopt;
            return row("茶饮");
        };
        rails->answer = [&](int) { return analysis("茶饮", {"茶饮"}, 5); };
        TurboCategoryCallbacks callbacks(rails, std::make_shared<CountingCapturer>(), WindowDescriptor{}, startWith(1, 5));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(i);
            whole = true;
            if (step.clickFirst)
                ASSERT_TRUE(CategorySelectionVerifier::isConfirmed(
                    callbacks.confirm(CategoryTarget{"饮品 > 茶饮", "饮品 > 茶饮", {}})));
            whole = step.rowReadsWhole;
            const int panelsBefore = rails->secondaryCalls;
            const auto reading = callbacks.refreshSecondaryAnalysis();
            EXPECT_EQ(rails->secondaryCalls - panelsBefore, step.readsPanel ? 1 : 0);
            EXPECT_EQ(reading.frameHash, step.readsPanel ? 5u : 9u);
        }
    }
    // An unconfirmed click leaves the next reading to the panel as well.
    auto rails = std::make_shared<ScriptedRails>();
    rails->row = [&](int) { return row("果汁"); };
    rails->answer = [](int) { return analysis("果汁", {"果汁"}, 5); };
    TurboCategoryCallbacks callbacks(rails, std::make_shared<CountingCapturer>(), WindowDescriptor{}, startWith(1, 5));
    EXPECT_FALSE(CategorySelectionVerifier::isConfirmed(callbacks.confirm(CategoryTarget{"饮品 > 茶饮", "饮品 > 茶饮", {}})));
    const int panelsBefore = rails->secondaryCalls;
    callbacks.refreshSecondaryAnalysis();
    EXPECT_EQ(rails->secondaryCalls - panelsBefore, 1);
}

TEST(TurboCategoryCallbacks, AFailedConfirmationIsLoggedWithWhatWasReadAsSelected) {
    struct Case {
        std::string target;
        std::function<CategoryFrameAnalysis(int)> answer;
        std::vector<std::map<std::string, std::string>> logged;
    };
    const std::vector<Case> cases = {
        {"海鲜 > 虾蟹", [](int) { return analysis("全部", {"全部"}, 7); },
         {{{"category", "海鲜 > 虾蟹"},
           {"read_as_selected", "全部"},
           {"selected_seen", "false"},
           {"label_seen", "false"},
           {"list_changed", "true"},
           {"attempts", "12"}}}},
        {"饮品", [](int) { return analysis(std::nullopt, {"饮品"}, 1); },
         {{{"category", "饮品"},
           {"read_as_selected", ""},
           {"selected_seen", "false"},
           {"label_seen", "true"},
           {"list_changed", "false"},
           {"attempts", "12"}}}},
        // A confirmed selection logs nothing.
        {"海鲜 > 虾蟹", [](int) { return analysis("虾蟹", {}, 7); }, {}},
    };
    for (const Case& c : cases) {
        auto rails = std::make_shared<ScriptedRails>();
        rails->answer = c.answer;
        std::vector<std::map<std::string, std::string>> logged;
        TurboCategoryCallbacks callbacks(rails, std::make_shared<CountingCapturer>(), WindowDescriptor{}, startWith(1, 5),
                                         [&](const CollectionLogEvent& event) {
                                             EXPECT_EQ(event.message, "turbo_category_selection_unconfirmed");
                                             logged.push_back(event.details);
                                         });
        callbacks.confirm(CategoryTarget{CategoryLabelNormalizer::identity(c.target), c.target, {}});
        EXPECT_EQ(logged, c.logged) << c.target;
    }
}

TEST(TurboCategoryCallbacks, RefreshesReadOneStillFrameEach) {
    auto capturer = std::make_shared<CountingCapturer>();
    auto rails = std::make_shared<ScriptedRails>();
    rails->answer = [](int) {
        CategoryFrameAnalysis a = analysis("茶饮", {}, 3);
        a.snapshot.endConfirmed = true;
        return a;
    };
    TurboCategoryCallbacks callbacks(rails, capturer, WindowDescriptor{}, startWith(1, 5));
    EXPECT_TRUE(callbacks.refreshPrimaryTargets().endConfirmed);
    EXPECT_EQ(callbacks.refreshSecondaryAnalysis().frameHash, 3u);
    EXPECT_EQ(capturer->captures, 2);
    EXPECT_EQ(rails->primaryCalls, 1);
    EXPECT_EQ(rails->secondaryCalls, 1);
}

TEST(TurboEngineAssembly, ScreenPointsAndDiskThresholds) {
    const Rect window{100, 50, 400, 800};
    EXPECT_EQ(TurboEngineAssembly::statusBarPoint(window), (Point{300, 66}));
    EXPECT_EQ(StandardEngineAssembly::listCenter(window, NormalizedRect{0, 0.25, 1, 0.5}), (Point{300, 450}));

    // The simulated phone: list from y 281 to 1170 of 1170; the chips take its top 0.11.
    const CalibrationProfile phone{NormalizedRect{0, 0.1, 0.2, 0.8}, NormalizedRect{129.0 / 540, 281.0 / 1170, 411.0 / 540, 889.0 / 1170}};
    const CalibrationProfile scrolling = TurboEngineAssembly::scrollingListCalibration(phone);
    EXPECT_EQ(scrolling.categoryRegion, phone.categoryRegion);
    EXPECT_NEAR(scrolling.listRegion.y * 1170, 281 + 0.11 * 1170, 1e-9);
    EXPECT_NEAR((scrolling.listRegion.y + scrolling.listRegion.height) * 1170, 1170, 1e-9);
    EXPECT_EQ(scrolling.listRegion.x, phone.listRegion.x);

    const auto fixed = TurboEngineAssembly::diskThresholds(std::nullopt);
    EXPECT_EQ(fixed.startupMinimumBytes, 20'000'000'000ULL);
    EXPECT_EQ(fixed.runtimeMinimumBytes, 10'000'000'000ULL);
    const auto lowered = TurboEngineAssembly::diskThresholds(2'000'000'000ULL);
    EXPECT_EQ(lowered.startupMinimumBytes, 2'000'000'000ULL);
    EXPECT_EQ(lowered.runtimeMinimumBytes, 1'000'000'000ULL);
}

// The frames' list as a run starting on the simulated phone's screen finds it: the list's
// top from the tab strip when the reader anchored it there, its columns from the cards.
TEST(TurboEngineAssembly, TheFramesListComesFromTheStartFrameWhereTheRegionWasDrawnOff) {
    const auto screen = [](bool cards) {
        std::vector<uint8_t> pixels(540 * 1170 * 4, 255);
        if (cards)
            for (int top : {458, 662, 866}) {
                for (int y = top + 5; y < top + 195; ++y)
                    for (int x = 133; x < 281; ++x) {
                        uint8_t* p = &pixels[(static_cast<size_t>(y) * 540 + x) * 4];
                        p[0] = static_cast<uint8_t>(90 + (x + y) % 60), p[1] = 140, p[2] = static_cast<uint8_t>(200 - y % 50);
                    }
            }
        return CapturedFrame(Uuid::random(), BgraImage(540, 1170, 540 * 4, std::move(pixels)), 0, Rect{0, 0, 540, 1170});
    };
    const NormalizedRect rail{0.01, 0.375, 0.22, 0.515}, editorFirst{0.235, 0.375, 0.745, 0.515};
    // Just below the tabs, keeping the drawn bottom.
    const NormalizedRect anchored{0.235, 0.2298, 0.745, 0.89 - 0.2298};
    struct Row {
        const char* name;
        bool cards;
        std::optional<NormalizedRect> anchored;
        double x, width, top;  // pixels
    };
    const Row rows[] = {
        {"anchored, cards shown", true, anchored, 129, 411, (0.2298 + 0.11) * 1170},
        {"tabs unread", true, std::nullopt, 129, 411, (0.375 + 0.18 * 0.515) * 1170},
        {"no cards shown", false, anchored, 0.235 * 540, 0.745 * 540, (0.2298 + 0.11) * 1170},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const NormalizedRect list =
            TurboEngineAssembly::frameListCalibration(CalibrationProfile{rail, editorFirst}, screen(row.cards), row.anchored).listRegion;
        const TurboPixelRect pixels = TurboCoordinateMapper().sourceListRect(540, 1170, Rect{0, 0, 540, 1170}, 1, list);
        EXPECT_NEAR(list.x * 540, row.x, 0.5);
        EXPECT_NEAR(list.width * 540, row.width, 0.5);
        EXPECT_NEAR(list.y * 1170, row.top, 1e-6);
        EXPECT_NEAR((list.y + list.height) * 1170, 0.89 * 1170, 1e-6);
        if (row.cards) EXPECT_EQ(pixels.x, 129) << pixels.width;
        if (row.cards) EXPECT_EQ(pixels.width, 411);
    }
    // A region drawn on the list's columns stays exactly as drawn, and one whose top is within
    // the tolerance of the anchored top keeps its own.
    const CalibrationProfile exact{rail, {129.0 / 540, 0.24, 411.0 / 540, 0.76}};
    EXPECT_EQ(StandardEngineAssembly::listColumnsAsShown(exact, screen(true)), exact);
    const NormalizedRect tabAnchored{129.0 / 540, 0.2363, 411.0 / 540, 0.7637};
    EXPECT_EQ(TurboEngineAssembly::frameListCalibration(exact, screen(true), tabAnchored),
              TurboEngineAssembly::scrollingListCalibration(exact));
}

class NoPosting final : public NavigationEventPosting {
public:
    void raiseWindow(uint32_t, int32_t, const Rect&, const std::string&) override {}
    void postClick(Point, int32_t, int64_t, const NavigationPermit&) override {}
    void postTopmostClick(Point, int32_t, int64_t, const NavigationPermit&) override {}
    void postScroll(int32_t, Point, int32_t, int64_t, const NavigationPermit&) override {}
    void postHorizontalScroll(int32_t, Point, int32_t, int64_t, const NavigationPermit&) override {}
};

class NoInputTap final : public InputEventTapDriving {
public:
    void start(Handler) override {}
    void stop() override {}
};

struct AssemblyRig {
    ScratchFolder scratch;
    AppPaths paths{scratch.root / "data"};
    std::shared_ptr<CollectionRepository> repository;
    TurboRepositoryFactory repositoryFactory = productionTurboRepositoryFactory();
    RunAssemblyRequest request;

    AssemblyRig() {
        fs::create_directories(paths.root);
        repository = std::make_shared<CollectionRepository>(paths.databaseURL().string());
        repository->migrate();
        request.window.processID = 42;
        request.window.frame = Rect{100, 50, 400, 800};
        request.calibration = CalibrationProfile{NormalizedRect{0, 0.1, 0.2, 0.8}, NormalizedRect{0.2, 0.25, 0.8, 0.7}};
        request.runID = Uuid::random();
        request.storeName = "青禾生鲜";
        request.start = startWith(1, 5, CategoryPath{"饮品", ""});
    }

    CategoryTraversalFactory traversals;                      // none: the production walk
    std::function<void(const CollectionLogEvent&)> eventLog;  // none: the assembly's own sink

    CollectorRun assemble() {
        ProductionRunBuilder::Configuration c;
        c.paths = paths;
        c.repository = repository;
        c.stillFrameCapturer = std::make_shared<CountingCapturer>();
        c.turboFrameSourceFactory = productionTurboFrameSourceFactory();
        c.turboRepositoryFactory = repositoryFactory;
        c.turboMetricsFactory = productionTurboMetricsFactory();
        c.turboRescanPlannerFactory = productionTurboRescanPlannerFactory();
        if (eventLog) c.turboEventLoggerFactory = [this](const Uuid&) { return eventLog; };
        const ProductionRunBuilder builder(std::move(c));
        TurboEngineAssembly assembly;
        assembly.eventPosters = [] { return std::make_shared<NoPosting>(); };
        assembly.tapDrivers = [] { return std::make_shared<NoInputTap>(); };
        assembly.categoryTraversalFactory = traversals;
        return assembly(builder, request);
    }
};

// A walk that has left `leftOut` categories out.
class LeavingOut final : public CategoryTraversing {
public:
    explicit LeavingOut(size_t leftOut) : leftOut_(leftOut) {}
    CategoryAdvance advance(const std::string&, int32_t, const NavigationPermit&) override { return CategoryAdvance::complete(); }
    ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& c, int32_t, const NavigationPermit&) override { return c; }
    size_t leftOutCategoryCount() const override { return leftOut_; }

private:
    size_t leftOut_;
};

TEST(TurboEngineAssembly, ReturnsATurboEngineOverTheRunsFrameFolder) {
    for (const CategoryPath& path : {CategoryPath{"饮品", ""}, CategoryPath{"饮品", "茶饮"}}) {
        AssemblyRig rig;
        rig.request.start = startWith(1, 5, path);
        const CollectorRun run = rig.assemble();
        EXPECT_TRUE(std::dynamic_pointer_cast<TurboCollectionPipeline>(run.pipeline));
        EXPECT_FALSE(run.metrics);
        EXPECT_EQ(run.initialCategory, path.secondary.empty() ? "饮品" : "饮品 > 茶饮");
        EXPECT_EQ(run.storeName, "青禾生鲜");
        EXPECT_TRUE(fs::is_directory(rig.paths.turboFramesDirectoryURL(rig.request.runID)));
    }
}

// A category the walk reports seen and not collected is warned of in the run's log, by primary
// and chip; the run tells the view model how many there were.
TEST(TurboEngineAssembly, TheCategoriesTheWalkLeavesOutAreWarnedOfInTheRunsLog) {
    AssemblyRig rig;
    std::vector<CollectionLogEvent> logged;
    rig.eventLog = [&](const CollectionLogEvent& event) { logged.push_back(event); };
    HierarchicalCategoryTraversalController::LeftOutReport report;
    rig.traversals = [&](const ProductionCategoryTraversalAssembly& a) -> std::shared_ptr<CategoryTraversing> {
        report = a.leftOutReport;
        return std::make_shared<LeavingOut>(2);
    };
    const CollectorRun run = rig.assemble();
    ASSERT_TRUE(report);
    report("洗护美妆 > 男士剃须");
    EXPECT_EQ(logged, (std::vector<CollectionLogEvent>{CollectionLogEvent::warning("分类未采集：洗护美妆 > 男士剃须")}));
    ASSERT_TRUE(run.leftOutCategoryCount);
    EXPECT_EQ(run.leftOutCategoryCount(), 2u);
}

TEST(TurboEngineAssembly, AStoreOrFrameFolderThatCannotBeOpenedFailsTheAssembly) {
    {
        // The turbo tables cannot be opened: nothing of the run's folder is made.
        AssemblyRig rig;
        rig.repositoryFactory = [](const fs::path&) -> std::shared_ptr<TurboFrameRepository> {
            throw std::runtime_error("cannot open");
        };
        EXPECT_THROW(rig.assemble(), std::runtime_error);
        EXPECT_FALSE(fs::exists(rig.paths.imageTaskDirectory(rig.request.runID) / "turbo"));
    }
    {
        // A file where the run's turbo folder belongs.
        AssemblyRig rig;
        fs::create_directories(rig.paths.imageTaskDirectory(rig.request.runID));
        std::ofstream(rig.paths.turboDirectoryURL(rig.request.runID)) << "in the way";
        EXPECT_ANY_THROW(rig.assemble());
    }
}

}  // namespace
}  // namespace zintaro
