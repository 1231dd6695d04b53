// What the operator can do and is told along the road: after a failure, a cancelled
// calibration, an export, a stop, and while a new run is being prepared.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ViewModelFakes.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

// An engine error that has no text for the operator, only its case name.
struct CaseNamedError : std::exception {
    const char* what() const noexcept override { return "ambiguousReprojection"; }
};

// The store's refusal to delete the active run.
struct ActiveRunRefused : std::exception {};

void recogniseActiveRunRefusal() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerRunIsActivePredicate([](const std::exception_ptr& e) -> std::optional<bool> {
            try {
                std::rethrow_exception(e);
            } catch (const ActiveRunRefused&) {
                return true;
            } catch (...) {
                return std::nullopt;
            }
        });
    });
}

CollectionRunHistoryItem historyItem(const Uuid& runID, CollectionRunDisplayState state, int products) {
    CollectionRunHistoryItem item;
    item.runID = runID;
    item.storeName = "新店";
    item.displayState = state;
    item.productCount = products;
    return item;
}

void storeRows(Harness& h, const Uuid& runID, int count) {
    std::lock_guard lock(h.repository->mutex);
    auto& rows = h.repository->rows[runID];
    rows.clear();
    for (int i = 0; i < count; ++i) rows.push_back(makeRow(runID, "水果 > 香蕉", 1'800'000'000.0 + i));
}

// Starts a run and lets its engine fail with an error that has only a case name.
Uuid failRunningRun(Harness& h, int products) {
    h.startRunning();
    const Uuid run = *h.vm->currentRunID();
    storeRows(h, run, products);
    h.engine()->finish(CollectionState::running(), std::make_exception_ptr(CaseNamedError()));
    EXPECT_TRUE(waitUntil([&] { return h.s().state.is(CollectionState::Kind::failed) && !h.vm->hasRunTask(); }));
    EXPECT_TRUE(waitUntil([&] { return h.s().stats.productCount == products; }));
    return run;
}

const std::string kPreparingNewRun = "正在识别门店和分类，请保持商品列表可见";
const std::string kResumingRun = "正在恢复未完成的任务：定位上次的分类和商品，请保持商品列表可见";

}  // namespace

// An engine failure the same start would meet again carries what to change first; the failed
// state keeps the description alone.
TEST(OperatorRoad, AFailedRunsBannerSaysWhatToDoWhereStartingAgainWouldFailAlike) {
    struct ListNotReadError : std::runtime_error {
        ListNotReadError() : std::runtime_error("商品卡片清晰可读的画面不足") {}
    };
    static std::once_flag registered;
    std::call_once(registered, [] {
        registerErrorRemedy([](const std::exception_ptr& error) -> std::optional<std::string> {
            try {
                std::rethrow_exception(error);
            } catch (const ListNotReadError&) {
                return "请调整后点击“开始”继续本次采集";
            } catch (...) {
                return std::nullopt;
            }
        });
    });
    Harness h;
    h.startRunning();
    h.engine()->finish(CollectionState::running(), std::make_exception_ptr(ListNotReadError()));
    ASSERT_TRUE(waitUntil([&] { return h.s().state.is(CollectionState::Kind::failed) && !h.vm->hasRunTask(); }));
    EXPECT_EQ(h.s().state, CollectionState::failed("商品卡片清晰可读的画面不足"));
    EXPECT_EQ(h.s().banner, CollectorBanner::failure("采集失败：商品卡片清晰可读的画面不足。请调整后点击“开始”继续本次采集"));
    EXPECT_TRUE(h.s().controls.canStart);
}

TEST(OperatorRoad, AFailedRunCanBeEndedKeepingItsProducts) {
    recogniseActiveRunRefusal();
    Harness h;
    const Uuid run = failRunningRun(h, 2);
    const auto failed = h.s();
    // The banner reads Chinese; the technical text stays with the failed state.
    EXPECT_EQ(failed.state, CollectionState::failed("ambiguousReprojection"));
    EXPECT_EQ(failed.banner, CollectorBanner::failure(std::string("采集失败：") + kUnexplainedErrorText));
    EXPECT_TRUE(failed.controls.canStop);
    EXPECT_TRUE(failed.controls.canStart);
    EXPECT_TRUE(failed.controls.canExport);

    // The history cannot delete the run the dashboard still holds; the banner's advice can be
    // followed now.
    {
        std::lock_guard lock(h.repository->mutex);
        h.repository->activeRunRefusal = std::make_exception_ptr(ActiveRunRefused());
    }
    h.vm->deleteHistoryRun(historyItem(run, CollectionRunDisplayState::failed, 2), std::nullopt).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::message("任务仍在进行，请先结束采集"));
    EXPECT_FALSE(h.repository->called("abandonResumableRun " + run.uppercaseString()));

    h.vm->stop().wait();
    EXPECT_TRUE(h.repository->called("markRunTerminal user_stopped " + run.uppercaseString()));
    EXPECT_EQ(h.s().state, CollectionState::idle());
    EXPECT_EQ(h.s().banner, CollectorBanner::message("已结束采集，已保存的 2 条商品仍可导出 Excel"));

    h.repository->runDeletion.deletedProductCount = 2;
    h.vm->deleteHistoryRun(historyItem(run, CollectionRunDisplayState::userStopped, 2), std::nullopt).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::message("已删除该采集记录及 2 条商品数据"));
}

TEST(OperatorRoad, TheHistoryDeletesAFailedRunNoOneHolds) {
    recogniseActiveRunRefusal();
    using D = CollectionRunDisplayState;
    struct Case {
        const char* name;
        D displayState;
        std::optional<CollectorBanner> banner;
        bool abandoned;
    };
    const Case cases[] = {
        // A failed run of an earlier session still is the run a start would resume.
        {"failed", D::failed, CollectorBanner::message("已删除该采集记录及 3 条商品数据"), true},
        {"in progress", D::inProgress, CollectorBanner::message("任务仍在进行，请先结束采集"), false},
        {"stopped but still active in the store", D::userStopped, CollectorBanner::message("任务仍在进行，请先结束采集"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Uuid run = Uuid::random();
        {
            std::lock_guard lock(h.repository->mutex);
            h.repository->activeRun = run;
            h.repository->activeRunRefusal = std::make_exception_ptr(ActiveRunRefused());
            h.repository->runDeletion.deletedProductCount = 3;
        }
        h.vm->deleteHistoryRun(historyItem(run, c.displayState, 3), std::nullopt).wait();
        EXPECT_EQ(h.s().banner, c.banner);
        EXPECT_EQ(h.repository->called("abandonResumableRun " + run.uppercaseString()), c.abandoned);
        EXPECT_FALSE(h.s().historyDeletingRunID);
    }
}

TEST(OperatorRoad, CancellingTheCalibrationSaysWhatCanBeDone) {
    struct Case {
        const char* name;
        CollectionState initial;
        bool calibrated;
        bool throughStart;  // the preparation opens the editor (nothing calibrated yet)
        CollectionState after;
        std::optional<CollectorBanner> banner;
    };
    const auto hint = CollectorBanner::message("已取消校准。点击“校准区域”重新框选，或点击“结束采集”返回待开始");
    const Case cases[] = {
        {"from idle", CollectionState::idle(), true, false, CollectionState::preparing(), hint},
        {"opened by the preparation", CollectionState::idle(), false, true, CollectionState::preparing(), hint},
        {"from a completed run", CollectionState::completed(), true, false, CollectionState::completed(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness::Options options;
        options.state = c.initial;
        options.calibrated = c.calibrated;
        Harness h(options);
        if (c.throughStart) h.vm->start().wait();
        else h.vm->beginCalibration().wait();
        ASSERT_EQ(h.s().state, CollectionState::calibrating());
        h.vm->cancelCalibration();
        EXPECT_EQ(h.s().state, c.after);
        EXPECT_EQ(h.s().banner, c.banner);
        EXPECT_TRUE(h.s().controls.canCalibrate);
    }
}

TEST(OperatorRoad, AnExportSaysWhereTheWorkbookWent) {
    Harness::Options options;
    options.initialRunID = Uuid::random();
    Harness h(options);
    h.exporter->release();
    const auto current = h.root / "导出" / "结果.xlsx";
    h.vm->exportTo(current).wait();
    EXPECT_EQ(h.s().exportStatus, ExportStatus::succeeded(current));
    EXPECT_EQ(h.s().banner, CollectorBanner::message("已导出 Excel：" + current.string()));

    const auto older = h.root / "历史.xlsx";
    h.vm->exportHistoryRun(historyItem(Uuid::random(), CollectionRunDisplayState::completed, 4), older).wait();
    EXPECT_EQ(h.s().banner, CollectorBanner::message("已导出 Excel：" + older.string()));
}

TEST(OperatorRoad, StoppingARunSaysWhatWasKept) {
    enum class How { stop, shutdown };
    struct Case {
        const char* name;
        How how;
        int products;
        std::optional<CollectorBanner> banner;
    };
    const Case cases[] = {
        {"stop with products", How::stop, 3, CollectorBanner::message("已结束采集，已保存的 3 条商品仍可导出 Excel")},
        {"stop before any product", How::stop, 0, CollectorBanner::message("已结束采集，本次没有保存商品")},
        {"the window closing", How::shutdown, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.startRunning();
        storeRows(h, *h.vm->currentRunID(), c.products);
        (c.how == How::stop ? h.vm->stop() : h.vm->shutdown()).wait();
        const auto s = h.s();
        EXPECT_EQ(s.state, CollectionState::idle());
        EXPECT_EQ(s.currentCategory, "—");
        EXPECT_EQ(s.banner, c.banner);
    }
}

TEST(OperatorRoad, APreparationSaysWhatItWaitsForAndShowsOnlyItsOwnRun) {
    struct Case {
        const char* name;
        bool resumeTheFailedRun;
        std::string message;
        int figuresWhilePreparing;
    };
    const Case cases[] = {
        // A finished run's figures go as soon as a new run is prepared.
        {"new run after a completed one", false, kPreparingNewRun, 0},
        // The run a start resumes keeps its figures.
        {"the failed run resumed", true, kResumingRun, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Uuid first;
        if (c.resumeTheFailedRun) {
            first = failRunningRun(h, 2);
            std::lock_guard lock(h.repository->mutex);
            h.repository->resumables[first] = ResumableRun{first, "新店", Checkpoint{first, "水果 > 香蕉"}, std::nullopt};
        } else {
            h.startRunning();
            first = *h.vm->currentRunID();
            storeRows(h, first, 2);
            h.engine()->finish(CollectionState::completed());
            ASSERT_TRUE(waitUntil([&] { return h.s().state == CollectionState::completed() && h.s().stats.productCount == 2; }));
        }
        std::optional<AppViewModelSnapshot> preparing;
        h.fakeBuilder->whileBuilding = [&] { preparing = h.vm->snapshot(); };
        h.startRunning();
        ASSERT_TRUE(preparing);
        EXPECT_EQ(preparing->state, CollectionState::preparing());
        EXPECT_EQ(preparing->banner, CollectorBanner::message(c.message));
        EXPECT_EQ(preparing->stats.productCount, c.figuresWhilePreparing);
        EXPECT_EQ(static_cast<int>(preparing->recentProducts.size()), c.figuresWhilePreparing);
        EXPECT_EQ(h.vm->currentRunID() == first, c.resumeTheFailedRun);
        // Running, the preparation's message is gone.
        EXPECT_FALSE(h.s().banner);
    }
}

// The run's task is gone a moment before its end is recorded in the store. A start pressed
// then waits for the record: it begins a new run instead of taking the completed one for a run
// to continue.
TEST(OperatorRoad, AStartWhileACompletedRunIsStillEndingBeginsANewRun) {
    Harness h;
    h.startRunning();
    const Uuid first = *h.vm->currentRunID();
    storeRows(h, first, 2);
    std::promise<void> ending, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};
    // Only the end's own reading of the logs: by then the run's task is gone.
    h.repository->onLogEntries = [&] {
        if (!h.vm->hasRunTask() && armed.exchange(false)) {
            ending.set_value();
            released.wait();
        }
    };
    h.engine()->finish(CollectionState::completed());
    ending.get_future().wait();
    auto start = h.vm->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(h.repository->called("markRunTerminal completed " + first.uppercaseString()));
    release.set_value();
    start.wait();
    EXPECT_TRUE(h.repository->called("markRunTerminal completed " + first.uppercaseString()));
    ASSERT_TRUE(h.vm->currentRunID());
    EXPECT_NE(*h.vm->currentRunID(), first);
    EXPECT_EQ(h.s().state, CollectionState::running());
}

TEST(OperatorRoad, AnEndedTurboRunLeavesNoLiveFigures) {
    // The last figures of a run's engine would still read as a scan going on beside the ending.
    struct Ending {
        const char* what;
        std::exception_ptr error;
        CollectionState::Kind state;
    };
    const Ending endings[] = {
        {"failed", std::make_exception_ptr(CaseNamedError()), CollectionState::Kind::failed},
        {"completed", nullptr, CollectionState::Kind::completed},
    };
    for (const auto& ending : endings) {
        Harness::Options options;
        options.speed = CollectionSpeed::turbo;
        Harness h(options);
        auto engine = std::make_shared<FakeTurboEngine>();
        engine->progress.stage = TurboStage::scanning;
        engine->progress.scanFraction = 0.4;
        engine->figures.mirrorFramesPerSecond = 28;
        h.fakeBuilder->nextEngine = engine;
        h.startRunning();
        ASSERT_TRUE(h.clock->step(0.12));
        ASSERT_TRUE(waitUntil([&] { return h.s().turboProgress && h.s().turboDiagnostics; })) << ending.what;
        EXPECT_EQ(h.s().turboDiagnostics, engine->figures);

        engine->finish(ending.error ? CollectionState::running() : CollectionState::completed(), ending.error);
        ASSERT_TRUE(waitUntil([&] { return h.s().state.is(ending.state) && !h.vm->hasRunTask(); })) << ending.what;
        EXPECT_FALSE(h.s().turboProgress) << ending.what;
        EXPECT_FALSE(h.s().turboDiagnostics) << ending.what;
        // Switching to high afterwards shows no turbo figures either.
        h.vm->setCollectionSpeed(CollectionSpeed::high).wait();
        EXPECT_EQ(h.s().collectionSpeed, CollectionSpeed::high) << ending.what;
        EXPECT_FALSE(h.s().turboProgress) << ending.what;
    }
}

namespace {

// A run folder as a turbo run leaves it: a raw frame beside a product picture.
void leaveRawFrames(Harness& h, const Uuid& run) {
    const auto folder = h.root / "runs" / run.uppercaseString();
    for (const auto& file : {folder / "turbo/frames" / (Uuid::random().uppercaseString() + ".bgra"), folder / "images/a.webp"}) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "pixels";
    }
}
bool hasRawFrames(Harness& h, const Uuid& run) {
    return std::filesystem::exists(h.root / "runs" / run.uppercaseString() / "turbo/frames");
}
bool hasPictures(Harness& h, const Uuid& run) {
    return std::filesystem::exists(h.root / "runs" / run.uppercaseString() / "images/a.webp");
}

}  // namespace

// Raw frames are for a run's resume only: a run that can no longer be continued (stopped,
// finished, failed and replaced, unknown to the store) loses them, its pictures stay; the
// active run and a run the history can continue keep them.
TEST(OperatorRoad, ARunThatCanNoLongerBeContinuedKeepsNoRawFrames) {
    {
        SCOPED_TRACE("ended by the operator, or by the window closing");
        for (const bool stop : {true, false}) {
            Harness h;
            h.startRunning();
            const Uuid run = *h.vm->currentRunID();
            leaveRawFrames(h, run);
            (stop ? h.vm->stop() : h.vm->shutdown()).wait();
            EXPECT_EQ(hasRawFrames(h, run), !stop) << (stop ? "stopped" : "shut down");
            EXPECT_TRUE(hasPictures(h, run));
        }
    }
    struct Run {
        const char* what;
        std::optional<CollectionRunDisplayState> history;  // none: not in the store
        bool active;
        bool keepsFrames;
    };
    const Run runs[] = {
        {"stopped by the operator", CollectionRunDisplayState::userStopped, false, false},
        {"completed", CollectionRunDisplayState::completed, false, false},
        {"failed, and replaced as the active run", CollectionRunDisplayState::failed, false, false},
        {"not in the store", std::nullopt, false, false},
        {"replaced, which the history can continue", CollectionRunDisplayState::inProgress, false, true},
        {"the active run, killed before its first save", CollectionRunDisplayState::failed, true, true},
    };
    for (const bool atLaunch : {true, false}) {
        SCOPED_TRACE(atLaunch ? "at launch" : "at a new start");
        Harness::Options options;
        options.mode = atLaunch ? CollectionInteractionMode::automatic : CollectionInteractionMode::manual;
        Harness h(options);
        std::vector<Uuid> ids;
        for (const auto& r : runs) {
            if (!atLaunch && r.active) continue;  // a start would continue it
            ids.push_back(Uuid::random());
            leaveRawFrames(h, ids.back());
            if (r.history) h.repository->history.push_back(historyItem(ids.back(), *r.history, 3));
            if (r.active) h.repository->activeRun = ids.back();
        }
        if (atLaunch) h.vm->launch().wait();
        else h.startRunning();
        size_t i = 0;
        for (const auto& r : runs) {
            if (!atLaunch && r.active) continue;
            EXPECT_EQ(hasRawFrames(h, ids[i]), r.keepsFrames) << r.what;
            EXPECT_TRUE(hasPictures(h, ids[i])) << r.what;
            ++i;
        }
    }
}

// Once a run has ended, however it ended, no engine works: the processor figure does not stay
// at the run's last reading, while the memory the process holds is still shown.
TEST(OperatorRoad, ARunsEndLeavesNoProcessorFigure) {
    enum class End { completed, failed, stopped };
    for (const End end : {End::completed, End::failed, End::stopped}) {
        SCOPED_TRACE(int(end));
        Harness h;
        h.startRunning();
        storeRows(h, *h.vm->currentRunID(), 2);
        ASSERT_TRUE(h.clock->step(0.12));
        ASSERT_TRUE(waitUntil([&] { return h.s().stats.cpuPercent == 12.5; }));
        if (end == End::stopped) {
            h.vm->stop().wait();
        } else {
            h.engine()->finish(CollectionState::completed(),
                               end == End::failed ? std::make_exception_ptr(CaseNamedError()) : nullptr);
            ASSERT_TRUE(waitUntil([&] { return !h.vm->hasRunTask(); }));
        }
        ASSERT_TRUE(waitUntil([&] { return h.s().stats.cpuPercent == 0; })) << h.s().stats.cpuPercent;
        EXPECT_EQ(h.s().stats.memoryBytes, 1024u);
        EXPECT_EQ(h.s().stats.productCount, 2);
    }
}

// A running engine that does something no figure shows (a resumed turbo run waiting for what
// the interrupted one left) says so in the banner, which goes when it no longer does.
TEST(OperatorRoad, ARunningEngineSaysWhatItDoesWhileNoFigureMoves) {
    Harness h;
    h.startRunning();
    const std::string waiting = "正在恢复中断的极速采集：等待中断前未完成的识别任务释放，约 23 秒后继续";
    {
        std::lock_guard lock(h.engine()->mutex);
        h.engine()->notice = waiting;
    }
    ASSERT_TRUE(h.clock->step(0.12));
    ASSERT_TRUE(waitUntil([&] { return h.s().banner == CollectorBanner::message(waiting); }));
    EXPECT_EQ(h.s().state, CollectionState::running());
    {
        std::lock_guard lock(h.engine()->mutex);
        h.engine()->notice.reset();
    }
    ASSERT_TRUE(h.clock->step(0.12));
    EXPECT_TRUE(waitUntil([&] { return !h.s().banner; }));
}

// The turbo engine does not leave the operator's takeover by itself: the dashboard asks as it
// does for the standard engine, and 已处理，继续 ends that engine without ending the run and
// prepares the run again from its checkpoint.
TEST(OperatorRoad, ATakeoverOfATurboRunIsLeftWithContinue) {
    Harness::Options options;
    options.speed = CollectionSpeed::turbo;
    Harness h(options);
    auto engine = std::make_shared<FakeTurboEngine>();
    engine->leavesTakeoverOnResume = false;
    h.fakeBuilder->nextEngine = engine;
    h.startRunning();
    const Uuid run = *h.vm->currentRunID();
    {
        std::lock_guard lock(h.repository->mutex);
        h.repository->resumables[run] = ResumableRun{run, "新店", Checkpoint{run, "水果 > 香蕉"}, std::nullopt};
        h.repository->activeRun = run;
    }
    engine->setState(CollectionState::paused(), PipelinePauseReason::of(PipelinePauseReason::Kind::humanInput));
    ASSERT_TRUE(h.clock->step(0.12));
    ASSERT_TRUE(waitUntil([&] {
        return h.s().banner == CollectorBanner::humanActionRequired("检测到人工操作，请确认当前页面和分类后继续");
    })) << (h.s().banner ? h.s().banner->displayText() : "no banner");
    EXPECT_EQ(h.s().banner->buttonTitle(), "已处理，继续");
    h.fakeBuilder->nextEngine = std::make_shared<FakeTurboEngine>();
    h.vm->resume().wait();
    EXPECT_GE(engine->cancelCalls.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return h.s().state == CollectionState::running(); })) << caseName(h.s().state.kind);
    std::lock_guard lock(h.fakeBuilder->mutex);
    ASSERT_EQ(h.fakeBuilder->calls.size(), 2u);
    EXPECT_EQ(h.fakeBuilder->calls[1].kind, "resume");
    EXPECT_EQ(h.fakeBuilder->calls[1].runID, run);
    EXPECT_FALSE(h.repository->called("markRunTerminal user_stopped " + run.uppercaseString()));
}
