#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "ExportTestSupport.hpp"
#include "composition/BackgroundExportExecutor.hpp"
#include "export/ExportFileSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

class StoreFailure : public std::runtime_error {
public:
    StoreFailure() : std::runtime_error("SQLite step failed (database is closed)") {}
};

// Answers export rows for the runs it was given; everything else is unused by the executor.
class FakeCollectionRepository : public CollectionRepositoryProtocol {
public:
    std::map<Uuid, std::vector<ExportRow>> rowsByRun;
    bool failing = false;
    std::vector<Uuid> requested;

    std::vector<ExportRow> exportRows(const Uuid& runID) override {
        requested.push_back(runID);
        if (failing) throw StoreFailure();
        auto found = rowsByRun.find(runID);
        return found == rowsByRun.end() ? std::vector<ExportRow>{} : found->second;
    }
    void migrate() override {}
    void updateRunMetadata(const Uuid&, const std::string&) override {}
    void activateRun(const Uuid&) override {}
    CommitResult commitScreen(const ScreenCommit&) override { return {}; }
    std::optional<Checkpoint> resumeCheckpoint(const Uuid&) override { return std::nullopt; }
    std::optional<ResumableRun> latestResumableRun() override { return std::nullopt; }
    void markRunTerminal(const Uuid&, CollectionRunTerminalState) override {}
    ProductDeletionResult deleteProduct(const Uuid&, const Uuid&) override { return {}; }
    ProductDeletionResult deleteAllProducts(const Uuid&) override { return {}; }
};

class BackgroundExportExecutorTest : public ::testing::Test {
protected:
    ExportScratch scratch;
    std::shared_ptr<FakeCollectionRepository> store = std::make_shared<FakeCollectionRepository>();
    AppPaths paths{scratch.root};
    BackgroundExportExecutor executor{store, ExcelExporter(), paths};
    fs::path destination() const { return scratch.exportFolder / "导出.xlsx"; }

    fs::path runFolder(const Uuid& run) const { return scratch.root / "runs" / run.uppercaseString(); }
};

TEST_F(BackgroundExportExecutorTest, ExportsTheRunsRowsWithItsFolderAsImagesRoot) {
    const Uuid run = Uuid::random();
    const std::string picture = makeWebP(24, 24, {90, 40, 10});
    const std::string name = exportsupport::sha256Hex(picture) + ".webp";
    writeFile(runFolder(run) / "images" / name, picture);
    store->rowsByRun[run] = {makeRow("images/" + name), makeRow("images/" + name)};

    EXPECT_EQ(executor.exportWorkbook(run, destination()), destination());

    EXPECT_EQ(store->requested, std::vector<Uuid>{run});
    EXPECT_EQ(readFile(scratch.exportFolder / "商品图片" / name), picture);
    EXPECT_THAT(readPart(destination(), "xl/worksheets/sheet1.xml"), ::testing::HasSubstr("<dimension ref=\"A1:L3\"/>"));
}

TEST_F(BackgroundExportExecutorTest, AnUnknownRunGivesTheHeaderOnly) {
    EXPECT_EQ(executor.exportWorkbook(Uuid::random(), destination()), destination());
    EXPECT_THAT(readPart(destination(), "xl/worksheets/sheet1.xml"), ::testing::HasSubstr("<dimension ref=\"A1:L1\"/>"));
    EXPECT_TRUE(fs::is_empty(scratch.exportFolder / "商品图片"));
}

TEST_F(BackgroundExportExecutorTest, ADeletedRunFolderFailsWithItsPath) {
    const Uuid run = Uuid::random();
    store->rowsByRun[run] = {makeRow("images/a.webp")};
    try {
        executor.exportWorkbook(run, destination());
        FAIL() << "expected an export error";
    } catch (const ExcelExporterError& e) {
        EXPECT_EQ(e.errorDescription(), "图片根目录无效：" + runFolder(run).string());
    }
    EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(BackgroundExportExecutorTest, StoreErrorsComeBackUnchanged) {
    store->failing = true;
    EXPECT_THROW(executor.exportWorkbook(Uuid::random(), destination()), StoreFailure);
    EXPECT_FALSE(fs::exists(destination()));
}

}  // namespace
