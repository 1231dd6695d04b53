#include <gtest/gtest.h>

#include "ViewModelFakes.hpp"
#include "capture/CaptureService.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "recognition/OCRService.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using C = ProductionCompositionError::Case;

namespace {

Harness::Options withMode(CollectionInteractionMode mode) {
    Harness::Options options;
    options.mode = mode;
    return options;
}

// Collects every published state, in order.
struct StateRecorder {
    std::mutex mutex;
    std::vector<CollectionState> states;
    void attach(AppViewModel& vm) {
        vm.setChangeHandler([this, &vm] {
            auto s = vm.snapshot().state;
            std::lock_guard lock(mutex);
            if (states.empty() || !(states.back() == s)) states.push_back(s);
        });
    }
    std::vector<CollectionState> recorded() {
        std::lock_guard lock(mutex);
        return states;
    }
};

}  // namespace

TEST(RunStart, PreparesBuildsAndRunsANewRun) {
    Harness h;
    StateRecorder recorder;
    recorder.attach(*h.vm);
    h.startRunning();
    const auto states = recorder.recorded();
    const auto preparing = std::find(states.begin(), states.end(), CollectionState::preparing());
    ASSERT_NE(preparing, states.end());
    EXPECT_EQ(std::find(preparing, states.end(), CollectionState::running()), states.end() - 1);

    const auto snapshot = h.s();
    EXPECT_EQ(snapshot.storeName, "新店");
    EXPECT_EQ(snapshot.currentCategory, "热销");
    EXPECT_EQ(snapshot.mirrorStatus, MirrorStatus::connected("iPhone 镜像"));
    EXPECT_FALSE(snapshot.banner);
    EXPECT_EQ(snapshot.controls, (CollectorControls{false, true, false, true, false, false, false}));
    const auto calls = h.fakeBuilder->recordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "build");
    EXPECT_EQ(calls[0].speed, CollectionSpeed::normal);
    EXPECT_EQ(h.vm->currentRunID(), calls[0].runID);
    EXPECT_EQ(h.vm->imagesRoot(), h.root / "runs" / calls[0].runID.uppercaseString());
    EXPECT_TRUE(h.repository->called("updateRunMetadata 新店"));
    EXPECT_TRUE(h.repository->called("activateRun " + calls[0].runID.uppercaseString()));
    auto engine = h.engine();
    EXPECT_EQ(engine->modes, std::vector{CollectionInteractionMode::manual});
    EXPECT_EQ(engine->speeds, std::vector{CollectionSpeed::normal});
    EXPECT_TRUE(waitUntil([&] { return engine->runCalls == 1; }));
    EXPECT_EQ(h.vm->activePipeline(), engine);
    EXPECT_FALSE(h.vm->activeRunIDBeingPrepared());
}

TEST(RunStart, MissingPermissionStopsBeforeTheWindowIsSought) {
    struct Case {
        PermissionSnapshot granted;
        PermissionRequirement named;
    };
    const Case cases[] = {{{false, false}, PermissionRequirement::screenRecording},
                          {{false, true}, PermissionRequirement::screenRecording},
                          {{true, false}, PermissionRequirement::accessibility}};
    for (const auto& c : cases) {
        Harness h;
        h.permissions->granted = c.granted;
        h.vm->start().wait();
        EXPECT_EQ(h.s().state, CollectionState::preparing());
        EXPECT_EQ(h.s().banner, CollectorBanner::permissionRequired(c.named));
        EXPECT_EQ(h.permissions->discoverCalls, 0);
        EXPECT_TRUE(h.fakeBuilder->recordedCalls().empty());
    }
}

TEST(RunStart, NoWindowWaitsForTheMirror) {
    Harness h;
    h.permissions->window.reset();
    h.vm->start().wait();
    const auto s = h.s();
    EXPECT_EQ(s.state, CollectionState::waitingForMirror());
    EXPECT_EQ(s.banner, CollectorBanner::mirrorRequired());
    EXPECT_EQ(s.mirrorStatus, MirrorStatus::disconnected());
    EXPECT_TRUE(s.controls.canRetryMirror);
    EXPECT_FALSE(h.vm->hasMirrorReconnectTask());  // manual mode
    EXPECT_EQ(h.vm->lockedCollectionStrategy(), CollectionPipelineStrategy::live);
}

TEST(RunStart, PreparationFailuresMapPerMode) {
    using M = CollectionInteractionMode;
    struct Case {
        const char* name;
        std::exception_ptr error;
        M mode;
        CollectionState state;
        std::optional<CollectorBanner> banner;
        bool reconnects;
    };
    auto composition = [](C c) { return std::make_exception_ptr(ProductionCompositionError(c)); };
    const Case cases[] = {
        {"store", composition(C::storeNameUnrecognized), M::manual, CollectionState::failed("未能识别门店商品页"),
         CollectorBanner::failure("未能识别到店铺信息，请确认当前页面后重试。"), false},
        {"category manual", composition(C::currentCategoryUnconfirmed), M::manual, CollectionState::waitingForUser(),
         CollectorBanner::humanActionRequired("无法确认当前分类，请检查商品列表和分类栏后继续"), false},
        {"category automatic", composition(C::currentCategoryUnconfirmed), M::automatic, CollectionState::waitingForMirror(),
         CollectorBanner::message("无法确认当前分类，正在重新连接镜像并重试"), true},
        {"fresh frame", composition(C::freshFrameTimedOut), M::automatic, CollectionState::failed("页面恢复超时"),
         CollectorBanner::failure("镜像连接正常，但页面恢复超时。请保持当前商品列表可见后重试。"), false},
        {"no frame manual", composition(C::noCapturedFrame), M::manual, CollectionState::waitingForMirror(),
         CollectorBanner::mirrorRequired(), false},
        {"still frame automatic", composition(C::stillFrameTimedOut), M::automatic, CollectionState::waitingForMirror(),
         CollectorBanner::mirrorRequired(), true},
        {"ocr", std::make_exception_ptr(OCRServiceError(OCRServiceError::Case::requestTimedOut)), M::automatic,
         CollectionState::waitingForMirror(), CollectorBanner::mirrorRequired(), true},
        {"window gone", std::make_exception_ptr(ScreenCaptureFrameSourceError::windowUnavailable(3)), M::manual,
         CollectionState::waitingForMirror(), CollectorBanner::mirrorRequired(), false},
        {"bad frame", std::make_exception_ptr(ScreenCaptureFrameSourceError::invalidWindowFrame(3)), M::manual,
         CollectionState::failed("invalidWindowFrame(3)"), CollectorBanner::failure(std::string("准备采集失败：") + kUnexplainedErrorText), false},
        {"first category", composition(C::firstCategoryUnavailable), M::automatic,
         CollectionState::failed("未识别到可采集的商品分类"), CollectorBanner::failure("准备采集失败：未识别到可采集的商品分类"),
         false},
    };
    for (const auto& c : cases) {
        Harness h(withMode(c.mode));
        h.fakeBuilder->error = c.error;
        h.vm->start().wait();
        const auto s = h.s();
        EXPECT_EQ(s.state, c.state) << c.name;
        EXPECT_EQ(s.banner, c.banner) << c.name;
        EXPECT_EQ(h.vm->hasMirrorReconnectTask(), c.reconnects) << c.name;
        EXPECT_FALSE(h.vm->hasRunTask()) << c.name;
        EXPECT_FALSE(h.vm->activePipeline()) << c.name;
        if (c.state.is(CollectionState::Kind::failed)) {
            EXPECT_FALSE(h.vm->lockedCollectionStrategy()) << c.name;
            // Only the failures that point at the run's own log reload it.
            EXPECT_EQ(h.repository->called("logEntries"), std::string(c.name) != "store") << c.name;
        }
        if (c.banner == CollectorBanner::mirrorRequired()) {
            EXPECT_FALSE(h.vm->currentWindow()) << c.name;
            EXPECT_EQ(s.mirrorStatus, MirrorStatus::disconnected()) << c.name;
        }
    }
}

TEST(RunStart, TurboNeedsASpeedAwareBuilder) {
    for (auto speed : {CollectionSpeed::turbo, CollectionSpeed::high}) {
        Harness::Options options;
        options.plainBuilder = true;
        options.speed = speed;
        Harness h(options);
        h.vm->start().wait();
        auto* builder = static_cast<PlainRunBuilder*>(h.builder.get());
        if (speed == CollectionSpeed::turbo) {
            EXPECT_EQ(h.s().state, CollectionState::failed("speedAwareBuilderRequired"));
            EXPECT_EQ(h.s().banner, CollectorBanner::failure(std::string("准备采集失败：") + kUnexplainedErrorText));
            EXPECT_EQ(builder->builds, 0);
        } else {
            EXPECT_EQ(h.s().state, CollectionState::running());
            EXPECT_EQ(builder->builds, 1);
        }
    }
}

TEST(RunStart, FailedActivationEndsTheRunAsStoppedAndCancelsTheEngine) {
    Harness h;
    h.repository->fail("activateRun", std::make_exception_ptr(std::runtime_error("disk full")));
    h.vm->start().wait();
    EXPECT_EQ(h.s().state, CollectionState::failed("disk full"));
    const auto runID = h.fakeBuilder->recordedCalls().at(0).runID;
    EXPECT_TRUE(h.repository->called("markRunTerminal user_stopped " + runID.uppercaseString()));
    EXPECT_GE(h.engine()->cancelCalls, 1);
    EXPECT_FALSE(h.vm->activeRunIDBeingPrepared());
    EXPECT_FALSE(h.vm->hasRunTask());
}

TEST(RunStart, StopDuringPreparationCancelsTheBuiltEngine) {
    Harness h;
    OperationHandle stopping;
    h.fakeBuilder->whileBuilding = [&] {
        const auto before = h.vm->generation();
        stopping = h.vm->stop();
        ASSERT_TRUE(waitUntil([&] { return h.vm->generation() > before; }));
    };
    h.vm->start().wait();
    stopping.wait();
    EXPECT_GE(h.engine()->cancelCalls, 1);
    EXPECT_EQ(h.engine()->runCalls, 0);
    EXPECT_EQ(h.s().state, CollectionState::idle());
    EXPECT_FALSE(h.s().banner);
    EXPECT_FALSE(h.vm->activePipeline());
    EXPECT_FALSE(h.vm->hasRunTask());
    EXPECT_FALSE(h.vm->hasOperationTask());
    EXPECT_FALSE(h.vm->lockedCollectionStrategy());
}

TEST(RunStart, LaunchResumesAnUnfinishedRunOnlyInAutomaticMode) {
    for (auto mode : {CollectionInteractionMode::automatic, CollectionInteractionMode::manual}) {
        Harness h(withMode(mode));
        ResumableRun unfinished;
        unfinished.runID = Uuid::random();
        unfinished.storeName = "新店";
        unfinished.checkpoint.category = "热销";
        h.repository->resumables[unfinished.runID] = unfinished;
        h.repository->activeRun = unfinished.runID;
        h.vm->launch().wait();
        const auto calls = h.fakeBuilder->recordedCalls();
        if (mode == CollectionInteractionMode::automatic) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].kind, "resume");
            EXPECT_EQ(calls[0].runID, unfinished.runID);
            EXPECT_EQ(h.vm->currentRunID(), unfinished.runID);
            EXPECT_EQ(h.s().state, CollectionState::running());
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_FALSE(h.repository->called("migrate"));
            EXPECT_EQ(h.s().state, CollectionState::idle());
            EXPECT_EQ(h.s().mirrorStatus, MirrorStatus::connected("iPhone 镜像"));
        }
    }
}

TEST(RunControl, PauseAndResumeGoThroughTheEngine) {
    Harness h;
    h.startRunning();
    auto engine = h.engine();
    h.vm->resume().wait();  // not paused: nothing
    EXPECT_EQ(engine->resumeCalls, 0);
    h.vm->pause().wait();
    EXPECT_EQ(engine->pauseCalls, 1);
    EXPECT_EQ(h.s().state, CollectionState::paused());
    EXPECT_EQ(h.s().banner, CollectorBanner::message("采集已暂停"));
    h.vm->pause().wait();  // already paused: nothing
    EXPECT_EQ(engine->pauseCalls, 1);
    h.vm->resume().wait();
    EXPECT_EQ(engine->resumeCalls, 1);
    EXPECT_EQ(h.s().state, CollectionState::running());
    EXPECT_FALSE(h.s().banner);
}

TEST(RunControl, ObserverPublishesEngineStateAndPauseBanners) {
    using R = PipelinePauseReason::Kind;
    struct Case {
        CollectionState state;
        std::optional<PipelinePauseReason> reason;
        std::optional<CollectorBanner> banner;
    };
    const Case cases[] = {
        {CollectionState::waitingForUser(), PipelinePauseReason::risk("验证码"),
         CollectorBanner::humanActionRequired("检测到风险页（验证码），请在手机镜像中处理后继续")},
        {CollectionState::waitingForUser(), PipelinePauseReason::of(R::humanInput),
         CollectorBanner::humanActionRequired("检测到人工操作，请确认当前页面和分类后继续")},
        {CollectionState::paused(), PipelinePauseReason::of(R::unknownPage),
         CollectorBanner::humanActionRequired("当前页面无法识别，请确认仍在目标商品列表后继续")},
        // The turbo engine's takeover asks as the standard engine's does.
        {CollectionState::paused(), PipelinePauseReason::of(R::humanInput),
         CollectorBanner::humanActionRequired("检测到人工操作，请确认当前页面和分类后继续")},
        {CollectionState::paused(), PipelinePauseReason::of(R::categoryRecoveryRequired), CollectorBanner::message("earlier")},
        {CollectionState::waitingForMirror(), std::nullopt, CollectorBanner::mirrorRequired()},
    };
    for (const auto& c : cases) {
        Harness h;
        h.startRunning();
        auto engine = h.engine();
        engine->category = "饮料 > 果汁";
        // An unforced publication leaves an existing banner alone where the table says so.
        h.repository->fail("exportRows", std::make_exception_ptr(std::runtime_error("busy")));
        engine->setState(c.state, c.reason);
        if (c.banner == CollectorBanner::message("earlier")) {
            h.vm->pause().wait();  // publishes "采集已暂停" then the engine is set back below
            engine->setState(c.state, c.reason);
            ASSERT_TRUE(h.clock->step(0.12));
            ASSERT_TRUE(waitUntil([&] { return h.s().state == c.state; }));
            EXPECT_EQ(h.s().banner, CollectorBanner::message("采集已暂停"));
            continue;
        }
        ASSERT_TRUE(h.clock->step(0.12));
        const bool shown = waitUntil([&] { return h.s().state == c.state && h.s().banner == c.banner; });
        ASSERT_TRUE(shown) << caseName(c.state.kind) << " now " << caseName(h.s().state.kind) << " "
                           << (h.s().banner ? h.s().banner->displayText() : "none") << " sleeps " << h.clock->sleeps().size();
        EXPECT_EQ(h.s().currentCategory, "饮料 > 果汁");
    }
}

TEST(RunControl, StopIsNotOverwrittenByALatePausePublication) {
    Harness h;
    h.startRunning();
    std::mutex gate;
    std::condition_variable opened;
    bool blocked = false, release = false;
    std::atomic<int> saves{0};
    h.repository->onSaveDuration = [&] {
        if (++saves != 1) return;  // only the pause's save waits
        std::unique_lock lock(gate);
        blocked = true;
        opened.notify_all();
        opened.wait(lock, [&] { return release; });
    };
    auto pausing = h.vm->pause();
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(5), [&] { return blocked; }));
    }
    h.vm->stop().wait();
    EXPECT_EQ(h.s().state, CollectionState::idle());
    {
        std::lock_guard lock(gate);
        release = true;
        opened.notify_all();
    }
    pausing.wait();
    EXPECT_EQ(h.s().state, CollectionState::idle());
    // The stop's own account stays; the pause's "采集已暂停" never shows.
    EXPECT_EQ(h.s().banner, CollectorBanner::message("已结束采集，本次没有保存商品"));
}

TEST(RunControl, ResumeAfterAFailedManualPreparationPreparesAgainInsteadOfWakingAnOldEngine) {
    Harness h;
    h.startRunning();
    auto old = h.engine();
    old->finish(CollectionState::completed());
    ASSERT_TRUE(waitUntil([&] { return h.s().state == CollectionState::completed() && !h.vm->hasRunTask(); }));

    h.fakeBuilder->error = std::make_exception_ptr(ProductionCompositionError(C::currentCategoryUnconfirmed));
    h.vm->start().wait();
    ASSERT_EQ(h.s().state, CollectionState::waitingForUser());
    ASSERT_EQ(h.s().banner->buttonTitle(), "已处理，继续");
    EXPECT_TRUE(h.s().controls.canResume);

    h.fakeBuilder->error = nullptr;
    h.vm->resume().wait();
    EXPECT_EQ(old->resumeCalls, 0);
    EXPECT_EQ(h.fakeBuilder->recordedCalls().size(), 3u);
    EXPECT_EQ(h.s().state, CollectionState::running());
    EXPECT_NE(h.vm->activePipeline(), old);
}

TEST(RunControl, StopMarksTheRunAndKeepsItVisible) {
    Harness h;
    h.startRunning();
    const auto runID = *h.vm->currentRunID();
    auto engine = h.engine();
    h.vm->stop().wait();
    EXPECT_TRUE(h.repository->called("markRunTerminal user_stopped " + runID.uppercaseString()));
    EXPECT_GE(engine->cancelCalls, 1);
    const auto s = h.s();
    EXPECT_EQ(s.state, CollectionState::idle());
    EXPECT_EQ(s.currentCategory, "—");
    EXPECT_TRUE(s.recentLogEntries.empty());
    EXPECT_EQ(h.vm->currentRunID(), runID);
    EXPECT_FALSE(h.vm->hasRunTask());
    EXPECT_FALSE(h.vm->lockedCollectionStrategy());
    // The run task's late end changes nothing.
    EXPECT_FALSE(h.repository->called("markRunDisplayState failed"));
    h.vm->shutdown().wait();  // nothing left to stop
    EXPECT_EQ(h.s().state, CollectionState::idle());
}

// The walk's warnings name the categories it saw and left out; the banner counts them.
TEST(EngineEnd, ACompletedRunWhoseWalkLeftCategoriesOutSaysHowMany) {
    for (size_t leftOut : {size_t(0), size_t(2)}) {
        Harness h;
        h.fakeBuilder->leftOutCategoryCount = [leftOut] { return leftOut; };
        h.startRunning();
        h.engine()->finish(CollectionState::completed());
        const auto banner = CollectorBanner::message(leftOut ? "采集完成，有 2 个分类未采集（见日志），可以导出 Excel"
                                                             : "采集完成，可以导出 Excel");
        EXPECT_TRUE(waitUntil([&] { return h.s().state == CollectionState::completed() && h.s().banner == banner; }))
            << leftOut;
    }
}

TEST(EngineEnd, CompletedFailedAndMirrorLoss) {
    enum class End { completed, failed, mirrorLoss, returnedRunning, returnedWaitingForOperator, returnedWithCardsGivenUp };
    for (auto end : {End::completed, End::failed, End::mirrorLoss, End::returnedRunning,
                     End::returnedWaitingForOperator, End::returnedWithCardsGivenUp}) {
        Harness h;
        h.startRunning();
        const auto runID = *h.vm->currentRunID();
        auto engine = h.engine();
        switch (end) {
        case End::completed: engine->finish(CollectionState::completed()); break;
        case End::failed: engine->finish(CollectionState::running(), std::make_exception_ptr(std::runtime_error("engine stopped"))); break;
        case End::mirrorLoss:
            engine->finish(CollectionState::running(),
                           std::make_exception_ptr(OCRServiceError(OCRServiceError::Case::requestTimedOut)));
            break;
        case End::returnedRunning: engine->finish(CollectionState::running()); break;
        case End::returnedWaitingForOperator:
            // The turbo engine's end after a rescan it could not complete.
            engine->setState(CollectionState::paused(), PipelinePauseReason::of(PipelinePauseReason::Kind::humanInput));
            engine->finish(CollectionState::paused());
            break;
        case End::returnedWithCardsGivenUp:
            // The turbo engine's end in manual mode with cards it gave up in the category.
            {
                std::lock_guard lock(engine->mutex);
                engine->category = "蔬菜 > 菌菇";
            }
            engine->setState(CollectionState::paused(),
                             PipelinePauseReason::of(PipelinePauseReason::Kind::productParseFailure));
            engine->finish(CollectionState::paused());
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return !h.vm->hasRunTask() && h.s().state != CollectionState::running(); }));
        ASSERT_TRUE(waitUntil([&] { return h.repository->called("logEntries"); }));
        const auto s = h.s();
        switch (end) {
        case End::completed:
            EXPECT_EQ(s.state, CollectionState::completed());
            EXPECT_EQ(s.banner, CollectorBanner::message("采集完成，可以导出 Excel"));
            EXPECT_TRUE(waitUntil([&] { return h.repository->called("markRunTerminal completed " + runID.uppercaseString()); }));
            EXPECT_TRUE(waitUntil([&] { return !h.vm->lockedCollectionStrategy(); }));
            EXPECT_EQ(h.vm->activePipeline(), engine);
            break;
        case End::failed:
            EXPECT_EQ(s.state, CollectionState::failed("engine stopped"));
            EXPECT_EQ(s.banner, CollectorBanner::failure("采集失败：engine stopped"));
            EXPECT_TRUE(h.repository->called("markRunDisplayState failed"));
            EXPECT_TRUE(waitUntil([&] { return !h.vm->lockedCollectionStrategy(); }));
            EXPECT_EQ(h.vm->activePipeline(), engine);
            break;
        case End::mirrorLoss:
            EXPECT_EQ(s.state, CollectionState::waitingForMirror());
            EXPECT_TRUE(waitUntil([&] { return !h.vm->activePipeline(); }));
            EXPECT_EQ(h.s().banner, CollectorBanner::mirrorRequired());
            EXPECT_EQ(h.s().mirrorStatus, MirrorStatus::disconnected());
            EXPECT_FALSE(h.vm->currentWindow());
            EXPECT_EQ(h.vm->lockedCollectionStrategy(), CollectionPipelineStrategy::live);
            break;
        case End::returnedRunning:
            // Nothing drives the engine any more: the dashboard must not offer pause.
            EXPECT_TRUE(waitUntil([&] { return h.s().state == CollectionState::idle() && !h.vm->activePipeline(); }));
            EXPECT_TRUE(h.s().controls.canStart);
            EXPECT_FALSE(h.s().controls.canPause);
            EXPECT_FALSE(h.vm->lockedCollectionStrategy());
            EXPECT_FALSE(h.s().banner);
            break;
        case End::returnedWaitingForOperator:
            EXPECT_TRUE(waitUntil([&] { return h.s().state == CollectionState::idle() && !h.vm->activePipeline(); }));
            EXPECT_TRUE(h.s().controls.canStart);
            EXPECT_EQ(h.s().banner, CollectorBanner::humanActionRequired("检测到人工操作，请确认当前页面和分类后继续"));
            break;
        case End::returnedWithCardsGivenUp:
            EXPECT_TRUE(waitUntil([&] { return h.s().state == CollectionState::idle() && !h.vm->activePipeline(); }));
            EXPECT_TRUE(h.s().controls.canStart);
            EXPECT_EQ(h.s().banner, CollectorBanner::humanActionRequired(
                                        "分类「蔬菜 > 菌菇」有商品卡片多次识别失败，已记为问题商品，请核对后点击开始继续"));
            break;
        }
    }
}

TEST(EngineEnd, ARecognitionTimeOutBeforeTheFirstSaveContinuesTheSameRun) {
    Harness h(Harness::Options{.mode = CollectionInteractionMode::automatic});
    h.startRunning();
    const auto runID = *h.vm->currentRunID();
    h.engine()->finish(CollectionState::running(),
                       std::make_exception_ptr(OCRServiceError(OCRServiceError::Case::requestTimedOut)));
    ASSERT_TRUE(waitUntil([&] { return h.vm->hasMirrorReconnectTask(); }));
    h.clock->setAutoAdvance(true);  // the reconnection's pauses pass at once
    h.clock->advance(1);              // also the one it may already be in
    ASSERT_TRUE(waitUntil([&] { return h.fakeBuilder->recordedCalls().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return h.s().state == CollectionState::running(); }));
    EXPECT_EQ(h.fakeBuilder->recordedCalls()[1].runID, runID);
    EXPECT_EQ(h.vm->currentRunID(), runID);
}

TEST(Results, StatisticsEstimateSectionsAndRecentProducts) {
    Harness h;
    h.startRunning();
    const auto runID = *h.vm->currentRunID();
    std::vector<ExportRow> rows;
    const double times[] = {100, 95, 55, 45};
    const char* categories[] = {"饮料 > 果汁", "饮料 > 果汁", "零食", "饮料 > 果汁"};
    for (int i = 0; i < 4; ++i) rows.push_back(makeRow(runID, categories[i], times[i]));
    for (int i = 0; i < 56; ++i) rows.push_back(makeRow(runID, "冻品", 10 - i * 0.01));
    {
        std::lock_guard lock(h.repository->mutex);
        h.repository->rows[runID] = rows;
    }
    ASSERT_TRUE(h.clock->step(0.12));  // one observer pass
    ASSERT_TRUE(waitUntil([&] { return h.s().stats.productCount == 60; }));
    const auto s = h.s();
    EXPECT_EQ(s.stats.categoryCount, 3);
    // Gaps 5, 40 (dropped), 10, then 35 (dropped) and 55 gaps of 0.01.
    const double expected = (5 + 10 + 55 * 0.01) / 57 * 99;
    EXPECT_NEAR(s.stats.hundredProductDuration, expected, 1e-9);
    EXPECT_EQ(s.stats.cpuPercent, 12.5);
    EXPECT_EQ(s.stats.memoryBytes, 1024u);
    ASSERT_EQ(s.recentProducts.size(), 50u);
    EXPECT_EQ(s.recentProducts[0].productID, rows[0].productID);
    ASSERT_EQ(s.recentProductSections.size(), 4u);
    EXPECT_EQ(s.recentProductSections[0].id, "0\x1f饮料 / 果汁");
    EXPECT_EQ(s.recentProductSections[1].title, "零食");
    EXPECT_EQ(s.recentProductSections[2].title, "饮料 / 果汁");
    EXPECT_EQ(s.recentProductSections[3].products.size(), 46u);
    EXPECT_EQ(s.currentCategory, "饮料 > 果汁");
}

TEST(Results, ActiveTimeRunsWhileRunningAndIsSavedWhenLeavingIt) {
    Harness h;
    h.startRunning();
    const auto runID = *h.vm->currentRunID();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.clock->step(0.5));
    const bool reached = waitUntil([&] { return h.s().activeCollectionDuration >= 4.5; });
    ASSERT_TRUE(reached) << h.s().activeCollectionDuration << " sleepers " << h.clock->sleepers();
    h.vm->pause().wait();
    const double shown = h.s().activeCollectionDuration;
    EXPECT_GE(shown, 4.5);
    std::lock_guard lock(h.repository->mutex);
    EXPECT_DOUBLE_EQ(h.repository->durations[runID], shown);
}

TEST(Permissions, RequestWhileRunningGoesThroughTheStateTransition) {
    Harness h;
    h.startRunning();
    const auto before = h.repository->recorded();
    const auto savesBefore = std::count(before.begin(), before.end(), std::string("saveActiveCollectionDuration"));
    h.permissions->applyRequest = true;
    h.permissions->afterRequest = {true, false};
    h.vm->requestPermission(PermissionRequirement::accessibility).wait();
    EXPECT_EQ(h.s().state, CollectionState::preparing());
    EXPECT_EQ(h.s().banner, CollectorBanner::permissionRequired(PermissionRequirement::accessibility));
    const auto calls = h.repository->recorded();
    EXPECT_GT(std::count(calls.begin(), calls.end(), std::string("saveActiveCollectionDuration")), savesBefore);
}
