#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "composition/StandardEngineAssembly.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "support/Uuid.hpp"

namespace zintaro {
namespace {

namespace fs = std::filesystem;

struct ScratchFolder {
    fs::path root = fs::temp_directory_path() / ("assembly-test-" + Uuid::random().uppercaseString());
    ScratchFolder() { fs::create_directories(root); }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

TEST(StandardEngineAssembly, CategoryLabelAndIdentity) {
    struct Case {
        CategoryPath path;
        std::string label;
        std::string identity;
    };
    const Case cases[] = {
        {CategoryPath("水果", "鲜果"), "水果 > 鲜果", "水果>鲜果"},
        {CategoryPath("水果", ""), "水果", "水果"},
        {CategoryPath("饮品", "全部"), "饮品", "饮品"},
    };
    for (const Case& c : cases) {
        const std::string label = StandardEngineAssembly::categoryLabel(c.path);
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(CategoryLabelNormalizer::identity(label), c.identity);
    }
}

TEST(StandardEngineAssembly, ListHeightRoundsHalvesAwayFromZero) {
    struct Case {
        double regionHeight;
        int imageHeight;
        int64_t expected;
    };
    const Case cases[] = {
        {0.5, 1701, 851},
        {0.5, 1700, 850},
        {0.25, 3, 1},  // 0.75
        {0.0, 1000, 0},
        {std::nan(""), 1000, 0},
        {1e300, 1000000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StandardEngineAssembly::listHeightPixels(NormalizedRect{0, 0, 1, c.regionHeight}, c.imageHeight),
                  c.expected)
            << c.regionHeight << " x " << c.imageHeight;
    }
}

TEST(StandardEngineAssembly, ScrollStepsAreMeasuredBelowTheChipBand) {
    // The simulated phone: list region from y 281 to 1170 of 1170, chips in its top 129 px.
    // A step of 0.7 of what is left (532 px) keeps 228 px of overlap, more than a 48 px
    // heading with the 173 px of its first card's text; 0.7 of the whole region (622 px)
    // would keep 138 px, less than one card.
    const NormalizedRect list{129.0 / 540, 281.0 / 1170, 411.0 / 540, 889.0 / 1170};
    EXPECT_EQ(StandardEngineAssembly::scrollableListHeightPixels(list, 1170), 760);
    EXPECT_EQ(StandardEngineAssembly::scrollableListHeightPixels(NormalizedRect{0, 0, 1, 0}, 1000), 0);
}

TEST(StandardEngineAssembly, ListCentreInScreenPoints) {
    struct Case {
        Rect window;
        NormalizedRect list;
        Point expected;
    };
    const Case cases[] = {
        {{100, 50, 400, 800}, {0, 0.25, 1, 0.5}, {300, 450}},
        {{0, 0, 200, 100}, {0.5, 0, 0.5, 1}, {150, 50}},
    };
    for (const Case& c : cases) EXPECT_EQ(StandardEngineAssembly::listCenter(c.window, c.list), c.expected);
}

TEST(StandardEngineAssembly, HierarchyExhaustedOnlyOnPresaleAtTheConfirmedEnd) {
    struct Case {
        std::string label;
        bool endConfirmed;
        bool expected;
    };
    const Case cases[] = {
        {"预 售", true, true},
        {"预 售", false, false},
        {"预售商品", true, true},
        {"水果", true, false},
    };
    for (const Case& c : cases) {
        CategoryRailSnapshot rail;
        rail.endConfirmed = c.endConfirmed;
        EXPECT_EQ(StandardEngineAssembly::hierarchyExhaustedAtStart(rail, c.label), c.expected) << c.label;
    }
}

TEST(StandardEngineAssembly, PicturesGoUnderTheRunFolderUnlessPathsAreGiven) {
    const Uuid run = Uuid::random();
    const AppPaths root(fs::path("/data"));
    EXPECT_EQ(StandardEngineAssembly::imageTaskPaths(root, std::nullopt, run).root,
              fs::path("/data") / "runs" / run.uppercaseString());
    EXPECT_EQ(StandardEngineAssembly::imageTaskPaths(root, AppPaths(fs::path("/elsewhere")), run).root,
              fs::path("/elsewhere"));
}

// --- Event sink.

std::string readAll(const fs::path& folder) {
    std::string all;
    if (!fs::exists(folder)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

TEST(StandardRunEventSink, WritesTheRunLogFirstAndStoresTheEvent) {
    ScratchFolder scratch;
    auto log = std::make_shared<RunLogWriter>(AppPaths(scratch.root));
    auto store = std::make_shared<CollectionRepository>(":memory:");
    store->migrate();
    const Uuid run = Uuid::random();
    StandardRunEventSink(log, store).record(CollectionLogEvent::warning("镜像画面流中断"), run);

    EXPECT_NE(readAll(log->logDirectory(run)).find("镜像画面流中断"), std::string::npos);
    const auto entries = store->logEntries(std::nullopt, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "镜像画面流中断");
    // Filed under its run, so the run's logs tab lists it.
    const auto ofRun = store->logEntries(run, 10);
    ASSERT_EQ(ofRun.size(), 1u);
    EXPECT_EQ(ofRun[0].level, "warning");
    EXPECT_TRUE(store->logEntries(Uuid::random(), 10).empty());
}

TEST(StandardRunEventSink, AStoreThatRejectsEventsStillLetsEveryEventReachTheRunLog) {
    ScratchFolder scratch;
    auto log = std::make_shared<RunLogWriter>(AppPaths(scratch.root));
    auto unmigrated = std::make_shared<CollectionRepository>(":memory:");  // no event table
    ASSERT_ANY_THROW(unmigrated->recordEvent(CollectionLogEvent::info("probe")));
    const Uuid run = Uuid::random();
    StandardRunEventSink sink(log, unmigrated);
    EXPECT_NO_THROW(sink.record(CollectionLogEvent::info("第一条"), run));
    EXPECT_NO_THROW(sink.record(CollectionLogEvent::debug("second_event", {{"k", "v"}}), run));
    const std::string text = readAll(log->logDirectory(run));
    EXPECT_NE(text.find("第一条"), std::string::npos);
    EXPECT_NE(text.find("second_event"), std::string::npos);
}

// --- Walk callbacks.

CapturedFrame frameAt(double capturedAt) {
    CapturedFrame frame;
    frame.id = Uuid::random();
    frame.image = BgraImage::filled(4, 4, 0, 0, 0);
    frame.capturedAt = capturedAt;
    frame.capturedAtMonotonic = capturedAt;
    return frame;
}

// Answers analyses from a script and, after each one, lets the window deliver a newer frame.
class ScriptedRails final : public CategoryRailReading {
public:
    std::shared_ptr<LatestCapturedFrameStore> frames;
    std::function<CategoryFrameAnalysis(int call)> answer;
    bool deliverFrames = true;
    int primaryCalls = 0, secondaryCalls = 0;
    double nextCapture = 100;

    CategoryFrameAnalysis analyzeCategories(const CapturedFrame&) override { return next(primaryCalls); }
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame&) override { return next(secondaryCalls); }

private:
    CategoryFrameAnalysis next(int& calls) {
        const CategoryFrameAnalysis a = answer(calls++);
        if (deliverFrames) frames->update(frameAt(nextCapture += 1));
        return a;
    }
};

CategoryFrameAnalysis analysis(std::optional<std::string> selected, std::set<std::string> visible, uint64_t hash) {
    CategoryFrameAnalysis a;
    if (selected) a.selectedCategory = ConfirmedCategory{*selected, *selected};
    a.visibleIdentities = std::move(visible);
    a.frameHash = hash;
    return a;
}

struct CallbackRig {
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<LatestCapturedFrameStore> frames;
    std::shared_ptr<ScriptedRails> rails = std::make_shared<ScriptedRails>();
    std::unique_ptr<StandardCategoryCallbacks> callbacks;

    explicit CallbackRig(bool autoAdvance = true)
        : clock(std::make_shared<ManualClock>(1'800'000'000.0, autoAdvance)),
          frames(std::make_shared<LatestCapturedFrameStore>(clock)) {
        rails->frames = frames;
        callbacks = std::make_unique<StandardCategoryCallbacks>(rails, frames, WindowDescriptor{}, nullptr, nullptr,
                                                                CategoryFrameAnalysis{}, clock);
    }
};

TEST(StandardCategoryCallbacks, ConfirmationEndsAtTheFirstFrameThatProvesTheSelection) {
    CallbackRig rig;
    rig.frames->update(frameAt(50));
    // Call 0 is the baseline; call 1 the first captured frame: selected, hash changed.
    rig.rails->answer = [](int call) { return call == 0 ? analysis("饮品", {}, 1) : analysis("饮品", {}, 2); };
    const auto evidence = rig.callbacks->confirm(CategoryTarget{"饮品", "饮品", {}});
    EXPECT_EQ(evidence, (CategoryConfirmationEvidence{true, false, true}));
    EXPECT_EQ(rig.rails->primaryCalls, 2);
    EXPECT_EQ(rig.rails->secondaryCalls, 0);
}

TEST(StandardCategoryCallbacks, ConfirmationGivesUpAfterTwelveCaptures) {
    struct Case {
        std::function<CategoryFrameAnalysis(int)> answer;
        CategoryConfirmationEvidence expected;
    };
    const Case cases[] = {
        // The selection never shows.
        {[](int) { return analysis("别的", {"饮品"}, 7); }, {false, true, false}},
        // Selected, but neither the text nor the hash ever agrees.
        {[](int) { return analysis("饮品", {}, 7); }, {true, false, false}},
    };
    for (const Case& c : cases) {
        CallbackRig rig;
        rig.frames->update(frameAt(50));
        rig.rails->answer = c.answer;
        EXPECT_EQ(rig.callbacks->confirm(CategoryTarget{"饮品", "饮品", {}}), c.expected);
        EXPECT_EQ(rig.rails->primaryCalls, 1 + StandardCategoryCallbacks::kConfirmationAttempts);
    }
}

TEST(StandardCategoryCallbacks, ConfirmationWithoutBaselineNeverSeesAChangedList) {
    // An empty store: the first frame arrives only after the confirmation started waiting.
    CallbackRig empty(false);
    empty.rails->answer = [](int call) { return analysis("饮品", {}, static_cast<uint64_t>(call)); };
    std::thread window([&] {
        empty.clock->waitForSleepers(1);
        empty.frames->update(frameAt(60));
        empty.clock->setAutoAdvance(true);
        empty.clock->advance(StandardCategoryCallbacks::kPollInterval);
    });
    const auto evidence = empty.callbacks->confirm(CategoryTarget{"饮品", "饮品", {}});
    window.join();
    EXPECT_EQ(evidence, (CategoryConfirmationEvidence{true, false, false}));
}

TEST(StandardCategoryCallbacks, SecondaryModeUsesTheSecondaryIdentityAndAllLikeSecondariesArePrimary) {
    {
        CallbackRig rig;
        rig.frames->update(frameAt(50));
        rig.rails->answer = [](int) { return analysis("鲜果", {"鲜果"}, 1); };
        EXPECT_EQ(rig.callbacks->confirm(CategoryTarget{"x", " 水果 > 鲜 果 ", {}}),
                  (CategoryConfirmationEvidence{true, true, false}));
        EXPECT_EQ(rig.rails->primaryCalls, 0);
        EXPECT_EQ(rig.rails->secondaryCalls, 2);
    }
    {
        CallbackRig rig;
        rig.frames->update(frameAt(50));
        rig.rails->answer = [](int) { return analysis("own-identity", {"own-identity"}, 1); };
        EXPECT_EQ(rig.callbacks->confirm(CategoryTarget{"own-identity", "饮品 > 全部", {}}),
                  (CategoryConfirmationEvidence{true, true, false}));
        EXPECT_EQ(rig.rails->secondaryCalls, 0);
    }
}

TEST(StandardCategoryCallbacks, NoNewerFrameWithinThreeSecondsTimesOut) {
    CallbackRig rig;
    rig.frames->update(frameAt(50));
    rig.rails->deliverFrames = false;
    rig.rails->answer = [](int) { return analysis("别的", {}, 1); };
    const double before = rig.clock->monotonicNow();
    try {
        rig.callbacks->confirm(CategoryTarget{"饮品", "饮品", {}});
        FAIL() << "no error";
    } catch (const ProductionCompositionError& error) {
        EXPECT_EQ(error.kind(), ProductionCompositionError::Case::freshFrameTimedOut);
    }
    EXPECT_NEAR(rig.clock->monotonicNow() - before, 3.0, 0.05);
}

TEST(StandardCategoryCallbacks, PrimaryRefreshReadsAFrameNewerThanTheLatest) {
    CallbackRig rig(false);
    rig.frames->update(frameAt(50));
    CategoryFrameAnalysis answer;
    answer.snapshot.endConfirmed = true;
    answer.snapshot.targets = {CategoryTarget{"水果", "水果", {1, 2}}};
    rig.rails->answer = [answer](int) { return answer; };
    // Nothing newer than frame 50 until the refresh waits; after each reading the window
    // delivers another frame of the same rail.
    std::thread window([&] {
        rig.clock->waitForSleepers(1);
        rig.frames->update(frameAt(51));
        rig.clock->advance(LatestCapturedFrameStore::kPollInterval);
    });
    EXPECT_EQ(rig.callbacks->refreshPrimaryTargets(), answer.snapshot);
    window.join();
    EXPECT_EQ(rig.rails->primaryCalls, 2);
}

TEST(StandardCategoryCallbacks, PrimaryRefreshWaitsUntilTheRailStopsMoving) {
    CallbackRig rig(false);
    rig.frames->update(frameAt(50));
    std::thread window([&] {
        rig.clock->waitForSleepers(1);
        rig.frames->update(frameAt(51));
        rig.clock->advance(LatestCapturedFrameStore::kPollInterval);
    });
    // The rail moves between the first three frames and shows the same rows from the third on.
    rig.rails->answer = [](int call) {
        CategoryFrameAnalysis a;
        a.categoryRailHash = static_cast<uint64_t>(std::min(call, 2));
        a.snapshot.targets = {CategoryTarget{"海鲜", "海鲜", {60, 900.0 - 40 * std::min(call, 2)}}};
        return a;
    };
    const auto snapshot = rig.callbacks->refreshPrimaryTargets();
    window.join();
    EXPECT_EQ(rig.rails->primaryCalls, 4);
    ASSERT_EQ(snapshot.targets.size(), 1u);
    EXPECT_EQ(snapshot.targets[0].center, (Point{60, 820}));
}

// --- Default factories.

TEST(RunBuilderDefaults, TheStoredFilterPolicyIsReadAnewOnEveryCall) {
    ScratchFolder scratch;
    auto defaults = std::make_shared<UserDefaults>(scratch.root / "settings.json");
    const auto provider = storedCategoryFilterPolicyProvider(defaults);
    EXPECT_EQ(provider(), PrimaryCategoryFilterPolicy::defaultPolicy());
    PrimaryCategoryFilterPolicy changed;
    changed.skipPresale = false;
    PrimaryCategoryFilterStore(defaults).save(changed);
    EXPECT_EQ(provider(), changed);
}

}  // namespace
}  // namespace zintaro
