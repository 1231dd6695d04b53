#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>

#include <cmath>
#include <filesystem>

#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"

using namespace zintaro;
using namespace zintaro::shell;

TEST(DashboardTexts, HundredProductDuration) {
    const std::pair<double, const char*> cases[] = {
        {0, "—"},      {-1, "—"},      {NAN, "—"},       {0.4, "0秒"},     {59.4, "59秒"},   {59.5, "1分"},
        {119.6, "2分"}, {125, "2分5秒"}, {3599, "59分59秒"}, {3600, "1小时"}, {3659, "1小时"}, {3660, "1小时1分"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(hundredProductDurationText(seconds), QString(text)) << seconds;
}

TEST(DashboardTexts, FiguresUsePointAndRoundHalvesAway) {
    EXPECT_EQ(averageScreenTimeText(0.853), "0.85s");
    EXPECT_EQ(cpuText(123.46), "123.5%");
    EXPECT_EQ(memoryText(1572864), "2 MB");
    EXPECT_EQ(memoryText(0), "0 MB");
    EXPECT_EQ(percentOf(0.125), 13);
    EXPECT_EQ(percentOf(0.796), 80);
    EXPECT_EQ(percentOf(1), 100);
}

TEST(DashboardTexts, MoneyInShortestForm) {
    const std::pair<int64_t, const char*> cases[] = {{1250, "¥12.5"}, {1200, "¥12"}, {5, "¥0.05"}, {990, "¥9.9"}, {0, "¥0"}};
    for (const auto& [cents, text] : cases) EXPECT_EQ(moneyText(cents), QString(text)) << cents;
}

TEST(DashboardTexts, TurboFiguresWithAndWithoutSnapshot) {
    // Without a snapshot the rows say a run is being prepared only while one is.
    const struct {
        CollectionState state;
        const char *scan, *recognition, *stage;
    } absent[] = {
        {CollectionState::preparing(), "准备中", "0%", "准备中"},
        {CollectionState::running(), "准备中", "0%", "准备中"},
        {CollectionState::idle(), "—", "—", "—"},
        {CollectionState::completed(), "—", "—", "—"},
        {CollectionState::failed("x"), "—", "—", "—"},
        {CollectionState::calibrating(), "—", "—", "—"},
    };
    for (const auto& c : absent) {
        const auto figures = turboFigures(std::nullopt, c.state);
        EXPECT_EQ(figures.scan, c.scan) << caseName(c.state.kind);
        EXPECT_EQ(figures.recognition, c.recognition) << caseName(c.state.kind);
        EXPECT_EQ(figures.stage, c.stage) << caseName(c.state.kind);
    }
    TurboProgressSnapshot progress(TurboStage::recognizing, 0.999, 0.125, 0, 0, 0, 0, 0, 0, 0, 0);
    const auto partial = turboFigures(progress, CollectionState::idle());
    EXPECT_EQ(partial.scan, "采集中");
    EXPECT_EQ(partial.recognition, "13%");
    EXPECT_EQ(partial.stage, "扫描完成，识别中");
    progress.scanFraction = 1.0;
    EXPECT_EQ(turboFigures(progress, CollectionState::running()).scan, "100%");
}

TEST(DashboardTexts, LevelColourIgnoresLetterCase) {
    EXPECT_EQ(levelColor("ERROR"), palette::red());
    EXPECT_EQ(levelColor("Warning"), palette::orange());
    EXPECT_EQ(levelColor("debug"), palette::blue());
    EXPECT_EQ(levelColor("info"), palette::secondary());
    EXPECT_EQ(levelColor(""), palette::secondary());
}

TEST(DashboardTexts, HistoryDeletionMessageNamesUnnamedStore) {
    CollectionRunHistoryItem item;
    item.storeName = "";
    item.productCount = 0;
    EXPECT_EQ(historyDeletionMessage(item), "将永久删除“未命名门店”本次采集的 0 条商品数据、分类、问题、日志和任务图片。");
}

TEST(DashboardTexts, DefaultExportFileName) {
    const QString name = defaultExportFileName();
    EXPECT_TRUE(name.startsWith("Zintaro商品采集结果_"));
    EXPECT_TRUE(name.endsWith(".xlsx"));
    EXPECT_EQ(name.size(), QString("Zintaro商品采集结果_").size() + 15 + 5);
}

TEST(ProductRowText, AccessibilityTextJoinsPresentParts) {
    RecentProduct product;
    product.name = "可乐";
    product.primaryCategory = "饮料";
    product.regularPriceCents = 1290;
    product.activityPriceCents = 990;
    EXPECT_EQ(ProductRow::accessibilityText(product), "可乐，一级分类：饮料，活动价 ¥9.9，原价 ¥12.9");
    product.secondaryCategory = "碳酸";
    product.activityPriceCents.reset();
    product.salesRaw = "月售1万+";
    EXPECT_EQ(ProductRow::accessibilityText(product), "可乐，一级分类：饮料，二级分类：碳酸，原价 ¥12.9，月售1万+");
    product.salesCount = 0;
    EXPECT_EQ(ProductRow::accessibilityText(product), "可乐，一级分类：饮料，二级分类：碳酸，原价 ¥12.9，销量 0");
}

TEST(DashboardTexts, ExportDialogOpensWhereTheLastExportWent) {
    namespace fs = std::filesystem;
    const fs::path last = fs::temp_directory_path() / ("zintaro-export-" + Uuid::random().uppercaseString());
    fs::create_directories(last);
    const QString lastFolder = QString::fromStdString(last.string());
    const QString name = "结果.xlsx";
    // Without a remembered folder (or when it has gone) the dialog opens in Documents when
    // there is one, in the home folder otherwise; never in the working directory.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString fallback =
        !documents.isEmpty() && QDir(documents).exists() ? QDir(documents).filePath(name) : QDir::home().filePath(name);
    const std::pair<QString, QString> cases[] = {
        {lastFolder, QDir(lastFolder).filePath(name)},
        {QString(), fallback},
        {lastFolder + "/gone", fallback},
    };
    for (const auto& [folder, expected] : cases) EXPECT_EQ(proposedExportPath(folder, name), expected) << folder.toStdString();
    fs::remove_all(last);
}
