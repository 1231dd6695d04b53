#include <gtest/gtest.h>

#include "ViewModelFakes.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "viewmodel/AppViewModel.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using C = ProductionCompositionError::Case;
using M = CollectionInteractionMode;

namespace {

ResumableRun unfinishedRun(const std::string& store) {
    ResumableRun run;
    run.runID = Uuid::random();
    run.storeName = store;
    run.checkpoint.runID = run.runID;
    run.checkpoint.category = "饮料 > 果汁";
    return run;
}

// A harness whose store holds an unfinished run of "老店" while the phone shows "新店".
struct ConflictSetup {
    Harness h;
    ResumableRun old = unfinishedRun("老店");
    ConflictSetup() {
        h.repository->resumables[old.runID] = old;
        h.repository->activeRun = old.runID;
        h.repository->rows[old.runID] = {makeRow(old.runID, "饮料 > 果汁", 10), makeRow(old.runID, "零食", 20)};
        h.fakeBuilder->preflightName = "新店";
        h.vm->start().wait();
    }
};

}  // namespace

TEST(StoreRunConflict, IsRaisedWithoutBuildingAnEngine) {
    ConflictSetup setup;
    auto& h = setup.h;
    const auto s = h.s();
    ASSERT_TRUE(s.pendingStoreRunConflict);
    EXPECT_EQ(s.pendingStoreRunConflict->id(), setup.old.runID);
    EXPECT_EQ(s.pendingStoreRunConflict->currentStoreName, "新店");
    EXPECT_EQ(s.pendingStoreRunConflict->existingProductCount, 2);
    EXPECT_EQ(s.state, CollectionState::waitingForUser());
    EXPECT_FALSE(s.banner);
    EXPECT_EQ(s.storeName, "老店");
    EXPECT_EQ(h.vm->currentRunID(), setup.old.runID);
    EXPECT_TRUE(h.fakeBuilder->recordedCalls().empty());
}

TEST(StoreRunConflict, AStopDuringTheStorePreflightWins) {
    Harness h;
    const auto old = unfinishedRun("老店");
    h.repository->resumables[old.runID] = old;
    h.repository->activeRun = old.runID;
    h.fakeBuilder->preflightName = "新店";
    OperationHandle stopping;
    h.fakeBuilder->whilePreflight = [&] {
        const auto before = h.vm->generation();
        stopping = h.vm->stop();
        waitUntil([&] { return h.vm->generation() > before; });
    };
    h.vm->start().wait();
    stopping.wait();
    EXPECT_EQ(h.s().state, CollectionState::idle());
    EXPECT_FALSE(h.s().pendingStoreRunConflict);
}

TEST(StoreRunConflict, AnswersOfTheConflictSheet) {
    enum class Answer { continueThenSameStore, continueThenOtherStore, startNew, cancel, continueRefused };
    for (auto answer : {Answer::continueThenSameStore, Answer::continueThenOtherStore, Answer::startNew, Answer::cancel,
                        Answer::continueRefused}) {
        ConflictSetup setup;
        auto& h = setup.h;
        const auto oldID = setup.old.runID;
        switch (answer) {
        case Answer::continueThenSameStore:
        case Answer::continueThenOtherStore: {
            h.vm->resolveStoreRunConflict(StoreRunConflictDecision::continuePrevious).wait();
            EXPECT_TRUE(h.repository->called("reactivateRun " + oldID.uppercaseString()));
            EXPECT_EQ(h.s().state, CollectionState::failed("请返回旧门店后重新检测"));
            EXPECT_EQ(h.s().banner, CollectorBanner::returnToStoreRequired("老店"));
            EXPECT_EQ(h.s().stats.productCount, 2);
            EXPECT_FALSE(h.vm->lockedCollectionStrategy());
            EXPECT_EQ(h.vm->imagesRoot(), h.root / "runs" / oldID.uppercaseString());
            const bool back = answer == Answer::continueThenSameStore;
            h.fakeBuilder->preflightName = back ? "老店" : "新店";
            h.vm->retryPreviousStore().wait();
            if (back) {
                const auto calls = h.fakeBuilder->recordedCalls();
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].kind, "resume");
                EXPECT_EQ(calls[0].runID, oldID);
                EXPECT_EQ(h.s().state, CollectionState::running());
                EXPECT_EQ(h.vm->currentRunID(), oldID);
            } else {
                EXPECT_TRUE(h.s().pendingStoreRunConflict);
                EXPECT_EQ(h.s().state, CollectionState::waitingForUser());
                EXPECT_TRUE(h.fakeBuilder->recordedCalls().empty());
            }
            break;
        }
        case Answer::startNew: {
            h.vm->resolveStoreRunConflict(StoreRunConflictDecision::startNew).wait();
            EXPECT_TRUE(h.repository->called("abandonResumableRun " + oldID.uppercaseString()));
            const auto calls = h.fakeBuilder->recordedCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].kind, "build");
            EXPECT_NE(calls[0].runID, oldID);
            EXPECT_EQ(h.s().state, CollectionState::running());
            break;
        }
        case Answer::cancel: {
            h.vm->cancelStoreRunConflict();
            EXPECT_FALSE(h.s().pendingStoreRunConflict);
            EXPECT_EQ(h.s().state, CollectionState::idle());
            EXPECT_FALSE(h.vm->currentRunID());
            EXPECT_FALSE(h.vm->lockedCollectionStrategy());
            EXPECT_FALSE(h.repository->called("reactivateRun " + oldID.uppercaseString()));
            EXPECT_FALSE(h.repository->called("abandonResumableRun " + oldID.uppercaseString()));
            h.vm->start().wait();  // the same conflict again
            ASSERT_TRUE(h.s().pendingStoreRunConflict);
            EXPECT_EQ(h.s().pendingStoreRunConflict->id(), oldID);
            break;
        }
        case Answer::continueRefused: {
            h.repository->fail("reactivateRun", std::make_exception_ptr(std::runtime_error("no such run")));
            h.vm->resolveStoreRunConflict(StoreRunConflictDecision::continuePrevious).wait();
            EXPECT_EQ(h.s().state, CollectionState::failed("no such run"));
            EXPECT_EQ(h.s().banner, CollectorBanner::failure("恢复旧任务失败：no such run"));
            EXPECT_FALSE(h.s().pendingStoreRunConflict);
            h.vm->resolveStoreRunConflict(StoreRunConflictDecision::startNew).wait();  // nothing pending
            EXPECT_FALSE(h.repository->called("abandonResumableRun " + oldID.uppercaseString()));
            break;
        }
        }
    }
}

TEST(MirrorReconnection, PausesFourEightThenFifteenSeconds) {
    Harness::Options options;
    options.mode = M::automatic;
    options.autoAdvance = true;
    Harness h(options);
    h.permissions->window.reset();
    h.vm->start().wait();
    auto pauses = [&] {
        std::vector<double> out;
        for (double s : h.clock->sleeps()) {
            if (s != 0.9 && s != 0.45) out.push_back(s);
        }
        return out;
    };
    // Each attempt prepares again once the start's own preparation has finished.
    ASSERT_TRUE(waitUntil([&] { return pauses().size() >= 5 && h.permissions->discoverCalls >= 3; }));
    h.vm->setInteractionMode(M::manual).wait();
    const auto seen = pauses();
    EXPECT_EQ(std::vector<double>(seen.begin(), seen.begin() + 5), (std::vector<double>{4, 8, 15, 15, 15}));
    EXPECT_GE(h.mirror->opens, 5);
    EXPECT_TRUE(waitUntil([&] { return !h.vm->hasMirrorReconnectTask(); }));
}

TEST(MirrorReconnection, ASuccessfulAttemptLaunchesTheRunAndEndsTheLoop) {
    Harness h(Harness::Options{.mode = M::automatic});
    h.permissions->window.reset();
    h.vm->start().wait();
    ASSERT_TRUE(h.vm->hasMirrorReconnectTask());
    ASSERT_TRUE(h.clock->step(0.9));
    EXPECT_EQ(h.mirror->opens, 1);
    EXPECT_EQ(h.mirror->activations, 1);
    {
        std::lock_guard lock(h.permissions->mutex);
        h.permissions->window = mirrorWindow();
    }
    h.clock->advance(0.45);
    ASSERT_TRUE(waitUntil([&] { return h.s().state == CollectionState::running(); }));
    EXPECT_TRUE(waitUntil([&] { return !h.vm->hasMirrorReconnectTask(); }));
    EXPECT_EQ(h.mirror->opens, 1);
}

TEST(MirrorReconnection, ManualModeStartsNothing) {
    Harness h;
    h.permissions->window.reset();
    h.vm->start().wait();
    EXPECT_EQ(h.s().state, CollectionState::waitingForMirror());
    EXPECT_FALSE(h.vm->hasMirrorReconnectTask());
    h.vm->retryMirror().wait();  // the operator's retry prepares again
    EXPECT_EQ(h.permissions->discoverCalls, 2);
}

TEST(CollectionWatchdog, RelaunchesAfterExactlyTheTimeoutWithoutGrowth) {
    struct Poll {
        int count;
        double at;
    };
    struct Case {
        const char* name;
        M mode;
        std::vector<Poll> polls;
        int restartAfterPoll;  // index of the poll that asks for the relaunch, -1: none
    };
    const Case cases[] = {
        {"599 is not enough", M::automatic, {{10, 0}, {10, 599}, {10, 600}, {10, 1300}}, 2},
        {"growth resets", M::automatic, {{10, 0}, {10, 300}, {12, 500}, {12, 1099}, {12, 1100}, {13, 1200}}, 4},
        {"a lower count is no progress", M::automatic, {{12, 0}, {8, 300}, {12, 599}, {12, 600}}, 3},
        {"manual", M::manual, {{10, 0}, {10, 700}}, -1},
    };
    for (const auto& c : cases) {
        Harness::Options options;
        options.mode = c.mode;
        options.state = CollectionState::paused();
        options.initialRunID = Uuid::random();
        Harness h(options);
        for (size_t i = 0; i < c.polls.size(); ++i) {
            h.vm->evaluateCollectionWatchdog(c.polls[i].count, c.polls[i].at).wait();
            const int expected = c.restartAfterPoll >= 0 && int(i) >= c.restartAfterPoll ? 1 : 0;
            EXPECT_EQ(h.restarts, expected) << c.name << " poll " << i;
        }
        if (c.restartAfterPoll >= 0) {
            EXPECT_EQ(h.s().banner, CollectorBanner::message("连续 10 分钟未采集到新商品，守护程序正在重启并续采")) << c.name;
        }
    }
}

TEST(CollectionWatchdog, ATurboRunsCardsStoredAheadOfTheirCommitAreProgress) {
    Harness h(Harness::Options{.mode = M::automatic});
    h.startRunning();
    ASSERT_TRUE(h.vm->hasWatchdogTask());
    const Uuid run = *h.vm->currentRunID();
    const auto setPending = [&](int64_t cards) {
        std::lock_guard lock(h.repository->mutex);
        h.repository->pendingTurboCards[run] = cards;
    };
    // A long category scanned for 25 minutes: no product row yet, a card stored every 100 s.
    for (int i = 1; i <= 15; ++i) {
        setPending(i);
        h.clock->advance(100);
        h.watchdogClock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(h.restarts, 0);
    // Then nothing more is stored: the stall is seen as before.
    EXPECT_TRUE(waitUntil([&] {
        h.clock->advance(100);
        h.watchdogClock->advance(1);
        return h.restarts == 1;
    }));
}

TEST(CollectionWatchdog, AFinishedWatchdogIsClearedSoTheNextRunIsWatched) {
    Harness h(Harness::Options{.mode = M::automatic});
    h.startRunning();
    ASSERT_TRUE(h.vm->hasWatchdogTask());
    auto engine = h.engine();
    engine->setState(CollectionState::completed());
    ASSERT_TRUE(h.clock->step(0.12));
    ASSERT_TRUE(waitUntil([&] { return h.s().state == CollectionState::completed(); }));
    // The loop's next poll sees the completed run and ends.
    EXPECT_TRUE(waitUntil([&] {
        h.watchdogClock->advance(1.0);
        return !h.vm->hasWatchdogTask();
    }));
    engine->finish(CollectionState::completed());
    ASSERT_TRUE(waitUntil([&] { return !h.vm->hasRunTask(); }));
    h.vm->start().wait();
    EXPECT_EQ(h.s().state, CollectionState::running());
    EXPECT_TRUE(h.vm->hasWatchdogTask());
}

TEST(CollectionWatchdog, AFailedPreparationLeavesNothingToRelaunch) {
    Harness h(Harness::Options{.mode = M::automatic});
    const auto old = unfinishedRun("新店");
    h.repository->resumables[old.runID] = old;
    h.repository->activeRun = old.runID;
    h.fakeBuilder->error = std::make_exception_ptr(ProductionCompositionError(C::firstCategoryUnavailable));
    h.vm->start().wait();
    ASSERT_EQ(h.s().state, CollectionState::failed("未识别到可采集的商品分类"));
    EXPECT_FALSE(h.vm->hasWatchdogTask());
    // Twenty polls spread over 2000 s of stall.
    for (int i = 0; i < 20; ++i) {
        h.clock->advance(100);
        h.watchdogClock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(h.restarts, 0);
}

TEST(Settings, SpeedChangesStayInsideTheLockedEngineFamily) {
    using S = CollectionSpeed;
    struct Case {
        S stored;
        bool withEngine;
        S requested;
        bool accepted;
        bool reconfigured;
    };
    const Case cases[] = {
        {S::normal, false, S::turbo, true, false},
        {S::high, true, S::normal, true, true},
        {S::high, true, S::turbo, false, false},
        {S::turbo, true, S::high, false, false},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<FakeEngine>();
        Harness::Options options;
        options.speed = c.stored;
        if (c.withEngine) options.initialPipeline = engine;
        Harness h(options);
        h.vm->setCollectionSpeed(c.requested).wait();
        EXPECT_EQ(h.s().collectionSpeed, c.accepted ? c.requested : c.stored);
        EXPECT_EQ(CollectionSpeedStore(h.defaults).load(), c.accepted ? c.requested : c.stored);
        EXPECT_EQ(engine->speeds, c.reconfigured ? std::vector{c.requested} : std::vector<S>{});
    }
}

TEST(Settings, SkipSwitchesAndModeAreStored) {
    Harness h;
    h.vm->setPrimaryCategorySkipActivity(false);
    EXPECT_FALSE(h.s().primaryCategoryFilterPolicy.skipActivity);
    EXPECT_FALSE(PrimaryCategoryFilterStore(h.defaults).load().skipActivity);
    EXPECT_TRUE(PrimaryCategoryFilterStore(h.defaults).load().skipPresale);
    h.vm->setInteractionMode(M::automatic).wait();
    EXPECT_EQ(CollectionInteractionModeStore(h.defaults).load(), M::automatic);
    EXPECT_EQ(h.s().interactionMode, M::automatic);
}

TEST(Permissions, GrantingBothWhileWaitingForTheMirrorPreparesAgain) {
    Harness h;
    h.permissions->granted = {false, true};
    h.vm->start().wait();
    ASSERT_EQ(h.s().banner, CollectorBanner::permissionRequired(PermissionRequirement::screenRecording));
    h.permissions->applyRequest = true;
    h.permissions->afterRequest = {true, true};
    h.vm->requestPermission(PermissionRequirement::screenRecording).wait();
    EXPECT_EQ(h.s().state, CollectionState::running());
    EXPECT_FALSE(h.s().banner);
}
