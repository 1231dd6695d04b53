#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "storage/AppPaths.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/CollectionSettings.hpp"
#include "support/AtomicFile.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("zintaro-settings-" + Uuid::random().uppercaseString());
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(PrimaryCategoryFilterPolicy, LabelTests) {
    struct Case {
        const char* label;
        PrimaryCategoryFilterPolicy policy;
        bool skipped;
        bool bypasses;
    };
    PrimaryCategoryFilterPolicy all;
    PrimaryCategoryFilterPolicy noActivity{true, true, false, true};
    PrimaryCategoryFilterPolicy none{false, false, false, false};
    const Case cases[] = {
        {"   ", all, false, false},
        {"推荐", all, true, true},
        {" 推 荐 ", all, true, true},
        {"推荐好物", all, false, false},
        {"限时神价", all, true, true},
        {"活动专区", all, true, true},
        {"新品预售", all, true, true},
        {"\U0001F525推荐", all, false, false},
        {"\U0001F525活动", all, true, true},
        {"活动专区", noActivity, false, true},
        {"推荐", none, false, true},
        {"饮料", all, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.shouldSkipPrimary(c.label), c.skipped) << c.label;
        EXPECT_EQ(PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(c.label), c.bypasses) << c.label;
    }
}

TEST(CollectionSpeed, TextFormsTimingAndEngine) {
    EXPECT_EQ(timingPolicy(CollectionSpeed::high), ScrollTimingPolicy(500, 700));
    EXPECT_EQ(timingPolicy(CollectionSpeed::normal), ScrollTimingPolicy(900, 1100));
    EXPECT_EQ(timingPolicy(CollectionSpeed::turbo), ScrollTimingPolicy(0, 0));
    EXPECT_TRUE(usesDeferredVisualPipeline(CollectionSpeed::turbo));
    EXPECT_FALSE(usesDeferredVisualPipeline(CollectionSpeed::high));
    EXPECT_EQ(collectionSpeedFromText("fast"), std::nullopt);
    EXPECT_EQ(ScrollTimingPolicy(-5, -1), ScrollTimingPolicy(0, 0));
    EXPECT_EQ(ScrollTimingPolicy(700, 500).minimumMilliseconds, 500);
    EXPECT_EQ(displayName(CollectionInteractionMode::manual), "人工确认模式");
}

TEST(SettingsStores, LoadFallbacksAndRewrites) {
    TempDir dir;
    auto defaults = std::make_shared<UserDefaults>(dir.path / "defaults.json");
    PrimaryCategoryFilterStore filters(defaults);
    CollectionInteractionModeStore modes(defaults);
    CollectionSpeedStore speeds(defaults);

    EXPECT_EQ(filters.load(), PrimaryCategoryFilterPolicy::defaultPolicy());
    EXPECT_EQ(modes.load(), CollectionInteractionMode::automatic);
    EXPECT_EQ(speeds.load(), CollectionSpeed::normal);

    PrimaryCategoryFilterPolicy custom{false, true, false, true};
    filters.save(custom);
    EXPECT_EQ(PrimaryCategoryFilterStore(std::make_shared<UserDefaults>(dir.path / "defaults.json")).load(), custom);

    defaults->set("ZintaroCollector.primaryCategoryFilterPolicy",
                  Json{{"skipRecommended", false}, {"skipShenjia", false}, {"skipActivity", false}});
    EXPECT_EQ(filters.load(), PrimaryCategoryFilterPolicy::defaultPolicy());
    defaults->set("ZintaroCollector.primaryCategoryFilterPolicy",
                  Json{{"skipRecommended", false}, {"skipShenjia", "no"}, {"skipActivity", false}, {"skipPresale", false}});
    EXPECT_EQ(filters.load(), PrimaryCategoryFilterPolicy::defaultPolicy());

    defaults->set(CollectionSpeedStore::storageKey, "low");
    EXPECT_EQ(speeds.load(), CollectionSpeed::normal);
    EXPECT_EQ(defaults->string(CollectionSpeedStore::storageKey), "normal");
    defaults->set(CollectionSpeedStore::storageKey, "fast");
    EXPECT_EQ(speeds.load(), CollectionSpeed::normal);
    EXPECT_EQ(defaults->string(CollectionSpeedStore::storageKey), "fast");
    speeds.save(CollectionSpeed::high);
    EXPECT_EQ(speeds.load(), CollectionSpeed::high);

    defaults->set(CollectionInteractionModeStore::storageKey, "Manual");
    EXPECT_EQ(modes.load(), CollectionInteractionMode::automatic);
    modes.save(CollectionInteractionMode::manual);
    EXPECT_EQ(modes.load(), CollectionInteractionMode::manual);
}

TEST(AppPaths, LayoutUsesUpperCaseRunFolders) {
    AppPaths paths("/data/root");
    auto id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(paths.imageTaskDirectory(id), fs::path("/data/root/runs/E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(paths.turboFramesDirectoryURL(id), paths.imageTaskDirectory(id) / "turbo" / "frames");
    EXPECT_EQ(paths.databaseURL(), fs::path("/data/root/collection.sqlite3"));
    EXPECT_EQ(AppPaths(paths.imageTaskDirectory(id)).imagesDirectoryURL(), paths.imagesDirectoryURL(id));
}

TEST(CalibrationService, ValidationOrder) {
    using C = CalibrationValidationError::Case;
    struct Case {
        NormalizedRect category, list;
        std::optional<C> expected;
    };
    const Case cases[] = {
        {{0, 0.1, 0.2, 0.8}, {0.2, 0.1, 0.8, 0.8}, std::nullopt},
        {{0, 0.1, 0.2, 0.8}, {0.2, 0.1, 0.39, 0.8}, C::listRegionTooNarrow},
        {{0, 0.1, 0.2, 0.8}, {0.7, 0.1, 0.4, 0.8}, C::regionOutsideUnitBounds},
        {{0.3, 0.3, 0.1, 0.1}, {0.2, 0.1, 0.8, 0.8}, C::regionsOverlapTooMuch},
        {{0, 0, 0.2, 1.0}, {0.19, 0, 0.81, 0.25}, std::nullopt},  // 5 % overlap of the smaller region
        {{0, 0.1, 0, 0.8}, {0.2, 0.1, 0.8, 0.8}, C::nonPositiveRegion},
        {{NAN, 0.1, 0, 0.8}, {0.2, 0.1, 0.8, 0.8}, C::nonFiniteRegion},
        {{0, 0.1, 0.2, 0.8}, {0.2, 0.1, INFINITY, 0.8}, C::nonFiniteRegion},
        {{-0.1, 0.1, 0.2, 0.8}, {0.2, 0.1, 0.8, 0.8}, C::regionOutsideUnitBounds},
        // Slivers hold no card and no rail row; the editor's shortest side passes.
        {{0, 0.1, 1e-9, 1e-9}, {0.2, 0.1, 0.8, 0.8}, C::regionTooSmall},
        {{0, 0.1, 0.2, 0.8}, {0.2, 0.1, 0.8, 1e-9}, C::regionTooSmall},
        {{0, 0.1, 0.079, 0.8}, {0.2, 0.1, 0.8, 0.8}, C::regionTooSmall},
        {{0, 0.1, 0.2, 0.08}, {0.2, 0.1, 0.8, 0.08}, std::nullopt},
        {{0, 0.1, 1e-9, 0.8}, {0.2, 0.1, 0.39, 0.8}, C::regionTooSmall},
    };
    CalibrationService service(AppPaths("/nonexistent"));
    for (const auto& c : cases) {
        std::optional<C> got;
        try {
            service.validate({c.category, c.list});
        } catch (const CalibrationValidationError& e) {
            got = e.errorCase();
        }
        EXPECT_EQ(got, c.expected) << c.category.x << "," << c.list.x << "," << c.list.width;
    }
}

TEST(CalibrationService, SavesSortedKeysAtomicallyAndRefusesBadFiles) {
    TempDir dir;
    AppPaths paths(dir.path / "root");
    CalibrationService service(paths);
    EXPECT_EQ(service.load(), std::nullopt);
    CalibrationProfile good{{0, 0.1, 0.2, 0.8}, {0.2, 0.1, 0.8, 0.8}};
    service.save(good);
    EXPECT_EQ(readWholeFile(paths.calibrationURL()),
              R"({"categoryRegion":{"height":0.8,"width":0.2,"x":0.0,"y":0.1},"listRegion":{"height":0.8,"width":0.8,"x":0.2,"y":0.1}})");
    EXPECT_EQ(service.load(), good);

    CalibrationProfile bad{{0, 0.1, 0.2, 0.8}, {0.2, 0.1, 0.3, 0.8}};
    EXPECT_THROW(service.save(bad), CalibrationValidationError);
    EXPECT_EQ(service.load(), good);  // untouched

    const std::pair<const char*, bool> files[] = {
        {R"({"listRegion":{"x":0.2,"y":0.1,"width":0.8,"height":0.8},"categoryRegion":{"x":0,"y":0.1,"width":0.2,"height":0.8}})", true},
        {R"({"categoryRegion":{"x":0,"y":0.1,"width":0.2,"height":0.8}})", false},
        {R"({"categoryRegion":{"x":0,"y":0.1,"width":0.2,"height":0.8},"listRegion":{"x":0.5,"y":0.1,"width":0.8,"height":0.8}})", false},
        {"{not json", false},
        {"", false},
    };
    for (const auto& [content, loads] : files) {
        std::ofstream(paths.calibrationURL(), std::ios::trunc) << content;
        if (loads) {
            EXPECT_EQ(service.load(), good) << content;
        } else {
            EXPECT_ANY_THROW(service.load()) << content;
        }
    }
    std::ofstream(paths.calibrationURL(), std::ios::trunc)
        << R"({"categoryRegion":{"x":0,"y":0.1,"width":0.2,"height":0.8},"listRegion":{"x":0.5,"y":0.1,"width":0.8,"height":0.8}})";
    try {
        service.load();
        FAIL();
    } catch (const CalibrationFileError& e) {
        EXPECT_EQ(e.validationCase(), CalibrationValidationError::Case::regionOutsideUnitBounds);
        EXPECT_EQ(e.detail(), "regionOutsideUnitBounds");
    }
}

// The operator reads which file is at fault and what to do; the technical detail stays behind.
TEST(CalibrationService, AStoredFileThatCannotBeUsedIsReportedInChineseNamingIt) {
    TempDir dir;
    AppPaths paths(dir.path);
    CalibrationService service(paths);
    const std::string file = paths.calibrationURL().string();
    using F = CalibrationFileError::Case;
    using V = CalibrationValidationError::Case;
    struct Case {
        std::optional<std::string> content;  // none: a folder in the file's place
        F expected;
        std::optional<V> rule;
        std::string message;
    };
    const std::string rules = "（两个区域必须位于画面内，商品列表区需足够宽且不能与分类区重叠。）";
    const Case cases[] = {
        {"{not json", F::malformed, std::nullopt, "校准文件已损坏，请删除后重新校准：" + file},
        {R"({"categoryRegion":{"x":0,"y":0.1,"width":0.2,"height":0.8}})", F::malformed, std::nullopt,
         "校准文件已损坏，请删除后重新校准：" + file},
        {R"({"categoryRegion":{"x":0,"y":0.1,"width":1e-9,"height":1e-9},"listRegion":{"x":0.2,"y":0.1,"width":0.8,"height":0.8}})",
         F::invalid, V::regionTooSmall, "校准文件中的区域无效，请删除后重新校准：" + file + rules},
        {R"({"categoryRegion":{"x":0,"y":0.1,"width":0.2,"height":0.8},"listRegion":{"x":0.5,"y":0.1,"width":0.8,"height":0.8}})",
         F::invalid, V::regionOutsideUnitBounds, "校准文件中的区域无效，请删除后重新校准：" + file + rules},
        {std::nullopt, F::unreadable, std::nullopt, "无法读取校准文件：" + file},
    };
    for (const auto& c : cases) {
        fs::remove_all(paths.calibrationURL());
        if (c.content) std::ofstream(paths.calibrationURL()) << *c.content;
        else fs::create_directories(paths.calibrationURL());
        try {
            service.load();
            ADD_FAILURE() << "loaded " << c.content.value_or("a folder");
        } catch (const CalibrationFileError& e) {
            EXPECT_EQ(e.errorCase(), c.expected) << c.message;
            EXPECT_EQ(e.validationCase(), c.rule) << c.message;
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.file(), paths.calibrationURL());
            EXPECT_FALSE(e.detail().empty());
        }
    }
}
