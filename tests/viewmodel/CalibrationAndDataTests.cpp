#include <gtest/gtest.h>

#include <fstream>

#include "ViewModelFakes.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

using namespace zintaro;
using namespace zintaro::testing;
namespace fs = std::filesystem;

namespace {
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

CollectionRunHistoryItem historyItem(const Uuid& runID, CollectionRunDisplayState state, int products,
                                     std::string store = "新店") {
    CollectionRunHistoryItem item;
    item.runID = runID;
    item.storeName = std::move(store);
    item.displayState = state;
    item.productCount = products;
    return item;
}
}  // namespace

TEST(Calibration, MissingCalibrationOpensTheEditorAndSavingPreparesAgain) {
    Harness::Options options;
    options.calibrated = false;
    Harness h(options);
    h.vm->start().wait();
    auto s = h.s();
    ASSERT_EQ(s.state, CollectionState::calibrating());
    EXPECT_EQ(s.calibrationDraft, goodCalibration());
    EXPECT_TRUE(s.canSaveCalibration);
    EXPECT_TRUE(s.calibrationPreview);
    EXPECT_TRUE(h.fakeBuilder->recordedCalls().empty());

    auto narrow = goodCalibration();
    narrow.listRegion.width = 0.3;
    h.vm->updateCalibrationDraft(narrow);
    EXPECT_FALSE(h.s().canSaveCalibration);
    h.vm->saveCalibration(true).wait();
    EXPECT_FALSE(h.calibration->load());
    EXPECT_EQ(h.s().state, CollectionState::calibrating());

    h.vm->updateCalibrationDraft(goodCalibration());
    h.vm->saveCalibration(true).wait();
    EXPECT_EQ(h.calibration->load(), goodCalibration());
    s = h.s();
    EXPECT_FALSE(s.calibrationDraft);
    EXPECT_FALSE(s.calibrationPreview);
    EXPECT_EQ(s.state, CollectionState::running());
}

TEST(Calibration, CancelReturnsToTheRecordedState) {
    struct Case {
        CollectionState from, afterCancel;
    };
    const Case cases[] = {{CollectionState::idle(), CollectionState::preparing()},
                          {CollectionState::completed(), CollectionState::completed()},
                          {CollectionState::failed("x"), CollectionState::failed("x")}};
    for (const auto& c : cases) {
        Harness::Options options;
        options.state = c.from;
        Harness h(options);
        h.vm->beginCalibration().wait();
        ASSERT_EQ(h.s().state, CollectionState::calibrating());
        h.vm->cancelCalibration();
        EXPECT_EQ(h.s().state, c.afterCancel);
        EXPECT_FALSE(h.s().calibrationDraft);
        h.vm->updateCalibrationDraft(goodCalibration());  // not calibrating any more
        EXPECT_FALSE(h.s().calibrationDraft);
    }
}

TEST(Calibration, CaptureFailureAndRunningEngine) {
    Harness h;
    h.stills->error = std::make_exception_ptr(ProductionCompositionError(ProductionCompositionError::Case::stillFrameTimedOut));
    h.vm->beginCalibration().wait();
    EXPECT_EQ(h.s().state, CollectionState::failed("calibration capture failed"));
    EXPECT_EQ(h.s().banner, CollectorBanner::failure("无法获取校准画面：iPhone 镜像画面长时间未更新"));

    Harness running;
    running.startRunning();
    running.engine()->setState(CollectionState::paused());
    running.vm->beginCalibration().wait();  // a run task exists
    EXPECT_EQ(running.s().state, CollectionState::running());
}

TEST(Calibration, StopDuringTheCaptureDropsTheFrame) {
    Harness h;
    OperationHandle stopping;
    h.stills->beforeReturn = [&] {
        const auto before = h.vm->generation();
        stopping = h.vm->stop();
        waitUntil([&] { return h.vm->generation() > before; });
    };
    h.vm->beginCalibration().wait();
    stopping.wait();
    EXPECT_EQ(h.s().state, CollectionState::idle());
    EXPECT_FALSE(h.s().calibrationPreview);
}

TEST(ProductDeletion, RemovesOnlyPicturesInsideTheRunFolder) {
    const Uuid run = Uuid::random();
    Harness::Options options;
    options.initialRunID = run;
    Harness h(options);
    const fs::path folder = h.root / "runs" / run.uppercaseString();
    touch(folder / "images/a.webp");
    touch(folder / "images/kept.webp");
    touch(h.root / "outside.webp");
    fs::create_symlink(h.root / "outside.webp", folder / "images/link.webp");

    struct Case {
        std::set<std::string> reported;
        bool leftover;
    };
    const Case cases[] = {
        {{"images/a.webp", "images/missing.webp"}, false},
        {{"../../outside.webp", "images/link.webp"}, true},
    };
    for (const auto& c : cases) {
        h.repository->deletion = ProductDeletionResult{1, c.reported};
        RecentProduct product;
        product.productID = Uuid::random();
        h.vm->deleteProduct(product).wait();
        EXPECT_TRUE(h.repository->called("deleteProduct " + product.productID.uppercaseString()));
        EXPECT_EQ(h.s().banner == CollectorBanner::message("商品已删除，但有图片文件未能清理"), c.leftover);
        EXPECT_FALSE(h.s().isDeletingProducts);
    }
    EXPECT_FALSE(fs::exists(folder / "images/a.webp"));
    EXPECT_TRUE(fs::exists(folder / "images/kept.webp"));
    EXPECT_TRUE(fs::exists(h.root / "outside.webp"));
    EXPECT_TRUE(h.repository->called("exportRows"));

    h.repository->fail("deleteAllProducts", std::make_exception_ptr(std::runtime_error("database is locked")));
    h.repository->deletion = ProductDeletionResult{1, {"images/kept.webp"}};
    h.vm->deleteAllCurrentProducts().wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::failure("删除商品失败：database is locked"));
    EXPECT_TRUE(fs::exists(folder / "images/kept.webp"));
}

TEST(ProductDeletion, WithoutACurrentRunNothingHappens) {
    Harness h;
    h.vm->deleteAllCurrentProducts().wait();
    EXPECT_FALSE(h.repository->called("deleteAllProducts"));
    EXPECT_FALSE(h.s().banner);
}

TEST(Export, ProgressRisesInStepsAndEndsAtOne) {
    for (bool fails : {false, true}) {
        const Uuid run = Uuid::random();
        Harness::Options options;
        options.initialRunID = run;
        Harness h(options);
        std::mutex mutex;
        std::vector<double> progress;
        h.vm->setChangeHandler([&] {
            const double p = h.vm->snapshot().exportProgress;
            std::lock_guard lock(mutex);
            if (progress.empty() || progress.back() != p) progress.push_back(p);
        });
        auto exporting = h.vm->exportTo(h.root / "out.xlsx");
        ASSERT_TRUE(waitUntil([&] { return h.s().exportStatus == ExportStatus::exporting(); }));
        h.vm->exportTo(h.root / "second.xlsx").wait();  // ignored while exporting
        const int ticks = fails ? 2 : 25;
        for (int i = 0; i < ticks; ++i) ASSERT_TRUE(h.clock->step(0.12));
        h.exporter->release(fails ? std::make_exception_ptr(std::runtime_error("disk full")) : nullptr);
        exporting.wait();
        std::lock_guard lock(mutex);
        std::vector<double> expected{0};
        for (int i = 1; i <= std::min(ticks, 22); ++i) expected.push_back(std::min(0.04 + 0.04 * i, 0.92));
        expected.push_back(fails ? 0 : 1.0);
        ASSERT_EQ(progress.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-9) << i;
        if (fails) {
            EXPECT_EQ(h.s().exportStatus, ExportStatus::failed("disk full"));
            EXPECT_EQ(h.s().banner, CollectorBanner::failure("导出失败：disk full"));
        } else {
            EXPECT_EQ(h.s().exportStatus, ExportStatus::succeeded(h.root / "out.xlsx"));
        }
    }
}

TEST(History, BlankQueryListsAllAndALateAnswerDoesNotWin) {
    Harness h;
    h.repository->history = {historyItem(Uuid::random(), CollectionRunDisplayState::completed, 1, "老店"),
                             historyItem(Uuid::random(), CollectionRunDisplayState::completed, 1, "新店")};
    h.vm->refreshCollectionHistory("   ").wait();
    EXPECT_EQ(h.s().collectionHistory.size(), 2u);
    EXPECT_TRUE(h.repository->called("collectionRunHistory <none>"));

    std::mutex gate;
    std::condition_variable changed;
    bool firstInside = false, release = false;
    h.repository->onHistory = [&](const std::optional<std::string>& query) {
        if (query != std::string("老")) return;
        std::unique_lock lock(gate);
        firstInside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    auto older = h.vm->refreshCollectionHistory("老");
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return firstInside; }));
    }
    h.vm->refreshCollectionHistory("新").wait();
    {
        std::lock_guard lock(gate);
        release = true;
        changed.notify_all();
    }
    older.wait();
    ASSERT_EQ(h.s().collectionHistory.size(), 1u);
    EXPECT_EQ(h.s().collectionHistory[0].storeName, "新店");
}

TEST(History, ContinuationLoadsTheRunAndTheNextStartResumesIt) {
    Harness h;
    ResumableRun run;
    run.runID = Uuid::random();
    run.storeName = "老店";
    run.checkpoint.category = "零食";
    h.repository->resumables[run.runID] = run;
    h.repository->durations[run.runID] = 125;
    h.repository->rows[run.runID] = {makeRow(run.runID, "饮料", 50)};
    auto loaded = std::make_shared<bool>(false);
    h.vm->prepareHistoryRunContinuation(historyItem(run.runID, CollectionRunDisplayState::completed, 1), std::nullopt, loaded)
        .wait();
    EXPECT_FALSE(*loaded);
    h.vm->prepareHistoryRunContinuation(historyItem(run.runID, CollectionRunDisplayState::inProgress, 1), std::nullopt, loaded)
        .wait();
    ASSERT_TRUE(*loaded);
    auto s = h.s();
    EXPECT_EQ(s.state, CollectionState::idle());
    EXPECT_EQ(s.preparedHistoryRunID, run.runID);
    EXPECT_EQ(s.storeName, "老店");
    EXPECT_EQ(s.currentCategory, "零食");
    EXPECT_EQ(s.activeCollectionDuration, 125);
    EXPECT_EQ(s.activeCollectionDurationText(), "00:02:05");
    EXPECT_EQ(s.stats.productCount, 1);
    EXPECT_EQ(s.banner, CollectorBanner::message("已载入该任务，点击“开始”继续采集"));
    EXPECT_FALSE(s.historyContinuingRunID);

    h.vm->start().wait();
    const auto calls = h.fakeBuilder->recordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "resume");
    EXPECT_EQ(calls[0].runID, run.runID);
    EXPECT_TRUE(h.repository->called("activateRun " + run.runID.uppercaseString()));
    EXPECT_EQ(h.s().state, CollectionState::running());
    EXPECT_FALSE(h.s().preparedHistoryRunID);
}

TEST(History, ContinuationOfARunNoLongerResumable) {
    Harness h;
    const Uuid gone = Uuid::random();
    auto loaded = std::make_shared<bool>(true);
    h.vm->prepareHistoryRunContinuation(historyItem(gone, CollectionRunDisplayState::inProgress, 3), std::nullopt, loaded)
        .wait();
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(h.s().banner, CollectorBanner::message("该任务已不可继续采集，请刷新采集记录"));
    EXPECT_TRUE(h.repository->called("collectionRunHistory <none>"));
    EXPECT_FALSE(h.vm->currentRunID());
}

TEST(History, ExportFromTheHistory) {
    Harness h;
    const Uuid run = Uuid::random();
    h.vm->exportHistoryRun(historyItem(run, CollectionRunDisplayState::completed, 0), h.root / "a.xlsx").wait();
    EXPECT_EQ(h.s().exportStatus, ExportStatus::idle());
    h.exporter->release();
    h.vm->exportHistoryRun(historyItem(run, CollectionRunDisplayState::completed, 4), h.root / "a.xlsx").wait();
    EXPECT_EQ(h.s().exportStatus, ExportStatus::succeeded(h.root / "a.xlsx"));
    EXPECT_FALSE(h.s().historyExportingRunID);
}

TEST(History, DeletionRemovesTheRunFolderButNothingOutsideIt) {
    struct RunIsActive : std::exception {};
    registerRunIsActivePredicate([](const std::exception_ptr& e) -> std::optional<bool> {
        try {
            std::rethrow_exception(e);
        } catch (const RunIsActive&) {
            return true;
        } catch (...) {
            return std::nullopt;
        }
    });
    Harness h;
    const Uuid plain = Uuid::random(), linked = Uuid::random();
    const fs::path runs = h.root / "runs";
    touch(runs / plain.uppercaseString() / "images/a.webp");
    touch(h.root / "elsewhere/keep.webp");
    fs::create_directories(runs);
    fs::create_directory_symlink(h.root / "elsewhere", runs / linked.uppercaseString());
    h.repository->runDeletion.deletedProductCount = 12;

    h.vm->deleteHistoryRun(historyItem(plain, CollectionRunDisplayState::inProgress, 1), std::nullopt).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::message("任务仍在进行，请先结束采集"));
    EXPECT_FALSE(h.repository->called("deleteCollectionRun"));

    h.vm->deleteHistoryRun(historyItem(plain, CollectionRunDisplayState::completed, 12), std::nullopt).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::message("已删除该采集记录及 12 条商品数据"));
    EXPECT_FALSE(fs::exists(runs / plain.uppercaseString()));
    EXPECT_FALSE(h.s().historyDeletingRunID);

    h.vm->deleteHistoryRun(historyItem(linked, CollectionRunDisplayState::userStopped, 1), std::nullopt).wait();
    EXPECT_FALSE(fs::exists(fs::symlink_status(runs / linked.uppercaseString())));
    EXPECT_TRUE(fs::exists(h.root / "elsewhere/keep.webp"));

    h.repository->fail("deleteCollectionRun", std::make_exception_ptr(RunIsActive()));
    h.vm->deleteHistoryRun(historyItem(plain, CollectionRunDisplayState::failed, 1), std::nullopt).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::message("任务仍在进行，请先结束采集"));
    h.repository->fail("deleteCollectionRun", std::make_exception_ptr(std::runtime_error("SQLite step failed")));
    h.vm->deleteHistoryRun(historyItem(plain, CollectionRunDisplayState::failed, 1), std::nullopt).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::failure("删除采集记录失败：SQLite step failed"));
}

TEST(History, DeletionThroughALinkedRunsFolderStaysInsideIt) {
    Harness h;
    const Uuid run = Uuid::random();
    // The runs folder itself is a link: the run's folder inside it is still the run's own.
    touch(h.root / "real-runs" / run.uppercaseString() / "images/a.webp");
    fs::create_directory_symlink(h.root / "real-runs", h.root / "runs");
    h.vm->deleteHistoryRun(historyItem(run, CollectionRunDisplayState::completed, 1), std::nullopt).wait();
    EXPECT_FALSE(fs::exists(h.root / "real-runs" / run.uppercaseString()));
    EXPECT_TRUE(fs::exists(h.root / "real-runs"));
}
