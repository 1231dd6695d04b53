#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TurboAdapterFakes.hpp"

namespace zintaro {
inline void PrintTo(const CollectionState& s, std::ostream* os) {
    *os << caseName(s.kind);
    if (s.is(CollectionState::Kind::failed)) *os << "(" << s.message << ")";
}
}  // namespace zintaro

namespace zintaro::testing {
namespace {

using Reason = PipelinePauseReason::Kind;

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// One call of run() on a thread of its own.
struct RunCall {
    std::thread thread;
    std::exception_ptr error;
    std::atomic<bool> done{false};

    explicit RunCall(TurboCollectionPipeline& pipeline) {
        thread = std::thread([this, &pipeline] {
            try {
                pipeline.run(Uuid::random(), WindowDescriptor{});
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        });
    }
    ~RunCall() {
        if (thread.joinable()) thread.join();
    }
    void join() { thread.join(); }
};

std::exception_ptr turboError(TurboCollectionError::Case kind) {
    return std::make_exception_ptr(TurboCollectionError(kind));
}

class TurboCollectionPipelineTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
    std::shared_ptr<FakeTurboMetrics> metrics = std::make_shared<FakeTurboMetrics>();
    TurboCollectionPipeline pipeline{coordinator, metrics};

    // Starts a run and waits until the coordinator is inside it.
    std::unique_ptr<RunCall> startRun() {
        const int before = coordinator->runsEntered;
        auto call = std::make_unique<RunCall>(pipeline);
        EXPECT_TRUE(coordinator->waitForRuns(before + 1));
        return call;
    }
};

struct OutcomeCase {
    const char* name;
    std::exception_ptr error;
    TurboStage stageAtEnd;
    CollectionState state;
    std::optional<PipelinePauseReason> reason;
    bool rethrows;
};

TEST_F(TurboCollectionPipelineTest, CoordinatorOutcomesBecomeTheRunStateTheViewModelShows) {
    const auto humanInput = PipelinePauseReason::of(Reason::humanInput);
    const std::vector<OutcomeCase> cases = {
        {"returns", nullptr, TurboStage::completed, CollectionState::completed(), std::nullopt, false},
        {"cancelled", turboError(TurboCollectionError::Case::cancelled), TurboStage::recognizing,
         CollectionState::idle(), std::nullopt, true},
        {"recalibration", turboError(TurboCollectionError::Case::recalibrationRequired), TurboStage::recognizing,
         CollectionState::paused(), humanInput, false},
        {"any error while waiting for the user", turboError(TurboCollectionError::Case::incompleteCategory),
         TurboStage::waitingForUser, CollectionState::paused(), humanInput, false},
        {"foreign error while waiting for the user", std::make_exception_ptr(std::runtime_error("lost")),
         TurboStage::waitingForUser, CollectionState::paused(), humanInput, false},
        {"cards given up in manual mode", turboError(TurboCollectionError::Case::cardNeedsHuman),
         TurboStage::waitingForUser, CollectionState::paused(), PipelinePauseReason::of(Reason::productParseFailure),
         false},
        {"insufficient disk",
         std::make_exception_ptr(TurboCollectionError::insufficientDisk(20'000'000'000ULL, 5)),
         TurboStage::recognizing,
         CollectionState::failed("磁盘可用空间不足：极速采集需要 20.0 GB，当前可用 0.0 GB"), std::nullopt,
         true},
        {"lifecycle mismatch", turboError(TurboCollectionError::Case::invalidLifecycleBinding), TurboStage::scanning,
         CollectionState::failed("极速采集的记录与当前任务不一致"), std::nullopt, true},
        {"foreign error", std::make_exception_ptr(std::runtime_error("disk unplugged")), TurboStage::scanning,
         CollectionState::failed("disk unplugged"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = std::make_shared<FakeCoordinator>();
        TurboCollectionPipeline pipeline(coordinator, metrics);
        RunCall call(pipeline);
        ASSERT_TRUE(coordinator->waitForRuns(1));
        EXPECT_EQ(pipeline.state(), CollectionState::running());
        coordinator->setStage(c.stageAtEnd);
        coordinator->finishRun(0, c.error);
        call.join();
        EXPECT_EQ(pipeline.state(), c.state);
        EXPECT_EQ(pipeline.pauseReason(), c.reason);
        EXPECT_EQ(call.error != nullptr, c.rethrows);
        if (c.rethrows) {
            EXPECT_EQ(call.error, c.error);  // the same error, unchanged
        }
        // The coordinator's run is over: only the user's own pause is resumed.
        pipeline.resume();
        EXPECT_EQ(coordinator->resumeCalls, 0);
    }
}

TEST_F(TurboCollectionPipelineTest, TheInteractionModeReachesTheCoordinator) {
    pipeline.setInteractionMode(CollectionInteractionMode::manual);
    pipeline.setInteractionMode(CollectionInteractionMode::automatic);
    std::lock_guard lock(coordinator->mutex);
    EXPECT_EQ(coordinator->modes,
              (std::vector<CollectionInteractionMode>{CollectionInteractionMode::manual, CollectionInteractionMode::automatic}));
}

TEST_F(TurboCollectionPipelineTest, HumanInputPausesTheRunAndOnlyCancelLeavesIt) {
    auto call = startRun();
    coordinator->publishHumanInput();
    ASSERT_TRUE(eventually([&] { return pipeline.state() == CollectionState::paused(); }));
    EXPECT_EQ(pipeline.pauseReason(), PipelinePauseReason::of(Reason::humanInput));

    pipeline.resume();
    EXPECT_EQ(coordinator->resumeCalls, 0);
    EXPECT_EQ(pipeline.state(), CollectionState::paused());
    pipeline.pause();  // not running: nothing to pause
    EXPECT_EQ(coordinator->pauseCalls, 0);
    EXPECT_EQ(pipeline.pauseReason(), PipelinePauseReason::of(Reason::humanInput));

    coordinator->cancelEndsRuns = true;
    pipeline.cancel();
    EXPECT_EQ(coordinator->cancelCalls, 1);
    EXPECT_EQ(pipeline.state(), CollectionState::idle());
    EXPECT_EQ(pipeline.pauseReason(), std::nullopt);
    call->join();
    // The run's own cancelled error reaches its caller; the state stays as cancel() left it.
    ASSERT_NE(call->error, nullptr);
    EXPECT_THROW(std::rethrow_exception(call->error), TurboCollectionError);
    EXPECT_EQ(pipeline.state(), CollectionState::idle());
}

TEST_F(TurboCollectionPipelineTest, UserPauseAndResumeReachTheCoordinator) {
    auto call = startRun();
    pipeline.pause();
    EXPECT_EQ(coordinator->pauseCalls, 1);
    EXPECT_EQ(pipeline.state(), CollectionState::paused());
    EXPECT_EQ(pipeline.pauseReason(), PipelinePauseReason::of(Reason::userPaused));
    pipeline.pause();
    EXPECT_EQ(coordinator->pauseCalls, 1);

    pipeline.resume();
    EXPECT_EQ(coordinator->resumeCalls, 1);
    EXPECT_EQ(pipeline.state(), CollectionState::running());
    EXPECT_EQ(pipeline.pauseReason(), std::nullopt);
    pipeline.resume();
    EXPECT_EQ(coordinator->resumeCalls, 1);

    coordinator->finishRun(0);
    call->join();
    EXPECT_EQ(pipeline.state(), CollectionState::completed());
}

TEST_F(TurboCollectionPipelineTest, PauseWhilePreparingDoesNothing) {
    std::optional<CollectionState> seen;
    coordinator->onStateUpdates = [&] {
        pipeline.pause();
        seen = pipeline.state();
    };
    auto call = startRun();
    EXPECT_EQ(seen, CollectionState::preparing());
    EXPECT_EQ(coordinator->pauseCalls, 0);
    EXPECT_EQ(pipeline.state(), CollectionState::running());
    coordinator->finishRun(0);
}

TEST_F(TurboCollectionPipelineTest, RunStartsOnlyFromIdleOrCompletedAndCancelOnlyStopsALiveRun) {
    pipeline.cancel();  // idle
    EXPECT_EQ(coordinator->cancelCalls, 0);

    auto first = startRun();
    pipeline.run(Uuid::random(), WindowDescriptor{});  // running: returns at once
    pipeline.pause();
    pipeline.run(Uuid::random(), WindowDescriptor{});  // paused: returns at once
    EXPECT_EQ(coordinator->runCalls, 1);
    EXPECT_EQ(pipeline.state(), CollectionState::paused());
    coordinator->finishRun(0);
    first->join();
    EXPECT_EQ(pipeline.state(), CollectionState::completed());
    EXPECT_EQ(pipeline.pauseReason(), PipelinePauseReason::of(Reason::userPaused));  // left as it was

    pipeline.cancel();  // completed
    EXPECT_EQ(coordinator->cancelCalls, 0);

    auto second = startRun();  // completed may run again
    EXPECT_EQ(pipeline.pauseReason(), std::nullopt);
    coordinator->finishRun(1, turboError(TurboCollectionError::Case::cardNeedsHuman));
    second->join();
    EXPECT_EQ(pipeline.state(), CollectionState::failed("有商品卡片多次识别失败，需要人工核对"));
    pipeline.run(Uuid::random(), WindowDescriptor{});  // failed: must be cancelled first
    EXPECT_EQ(coordinator->runCalls, 2);
    pipeline.cancel();
    EXPECT_EQ(coordinator->cancelCalls, 1);
    EXPECT_EQ(pipeline.state(), CollectionState::idle());
    auto third = startRun();
    coordinator->finishRun(2);
    third->join();
    EXPECT_EQ(pipeline.state(), CollectionState::completed());
}

TEST_F(TurboCollectionPipelineTest, AnEarlierRunsLateOutcomeAndNoticesChangeNothing) {
    auto first = startRun();
    const auto firstStream = coordinator->stream;
    pipeline.cancel();  // the coordinator's run has not ended yet
    EXPECT_EQ(pipeline.state(), CollectionState::idle());
    firstStream->yield(TurboCoordinatorStateUpdate::humanInput);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pipeline.state(), CollectionState::idle());

    auto second = startRun();
    EXPECT_EQ(pipeline.state(), CollectionState::running());
    firstStream->yield(TurboCoordinatorStateUpdate::humanInput);
    coordinator->finishRun(0, turboError(TurboCollectionError::Case::recalibrationRequired));
    first->join();
    // Outdated: rethrown as it came, not turned into a pause.
    ASSERT_NE(first->error, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pipeline.state(), CollectionState::running());
    EXPECT_EQ(pipeline.pauseReason(), std::nullopt);

    coordinator->finishRun(1);
    second->join();
    EXPECT_EQ(pipeline.state(), CollectionState::completed());
}

TEST_F(TurboCollectionPipelineTest, AnOutdatedRunsErrorIsRethrownUnchangedWithoutStateChange) {
    auto first = startRun();
    pipeline.cancel();
    auto second = startRun();
    const auto error = turboError(TurboCollectionError::Case::storageBackpressure);
    coordinator->finishRun(0, error);
    first->join();
    EXPECT_EQ(first->error, error);
    EXPECT_EQ(pipeline.state(), CollectionState::running());
    coordinator->finishRun(1);
}

TEST_F(TurboCollectionPipelineTest, OnlyScanningAndRescanningCountAsActiveCollectionTime) {
    auto call = startRun();
    const std::vector<std::pair<TurboStage, bool>> cases = {
        {TurboStage::scanning, true},        {TurboStage::rescanning, true},
        {TurboStage::recognizing, false},    {TurboStage::waitingForUser, false},
        {TurboStage::completed, false},
    };
    for (const auto& [stage, counts] : cases) {
        coordinator->setStage(stage);
        EXPECT_EQ(pipeline.countsAsActiveCollectionTime(), counts) << rawValue(stage);
    }
    {
        std::lock_guard lock(coordinator->mutex);
        coordinator->category = "热销";
    }
    EXPECT_EQ(pipeline.currentCategory(), std::optional<std::string>("热销"));
    {
        std::lock_guard lock(coordinator->mutex);
        coordinator->category = "饮品";
    }
    EXPECT_EQ(pipeline.currentCategory(), std::optional<std::string>("饮品"));
    coordinator->finishRun(0);
}

TEST_F(TurboCollectionPipelineTest, SnapshotCarriesTheCoordinatorsStageAndClampedFigures) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> fractions = {
        {nan, 0}, {inf, 0}, {-inf, 0}, {-0.5, 0}, {0, 0}, {0.25, 0.25}, {1, 1}, {1.7, 1},
    };
    coordinator->setStage(TurboStage::rescanning);
    for (const auto& [in, out] : fractions) {
        TurboProgressSnapshot raw;
        raw.stage = TurboStage::scanning;
        raw.scanFraction = in;
        raw.recognitionFraction = in;
        metrics->set(raw, {});
        const auto s = pipeline.snapshot();
        EXPECT_EQ(s.scanFraction, out) << in;
        EXPECT_EQ(s.recognitionFraction, out) << in;
        EXPECT_EQ(s.stage, TurboStage::rescanning);
    }

    TurboProgressSnapshot raw;
    raw.scanFraction = nan;
    raw.recognitionFraction = 1.7;
    raw.qualifiedFrameCount = 12;
    raw.confirmedProductCount = -1;
    raw.coverageGapCount = -3;
    raw.pendingRescanCount = 2;
    raw.temporaryDiskBytes = 5'000'000'000ULL;
    raw.discoveredProductCount = 40;
    raw.pendingProductCount = -7;
    raw.pendingFrameCount = -2;
    TurboDiagnosticsSnapshot figures;
    figures.mirrorFramesPerSecond = 29.5;
    figures.sameScreenSkipCount = 4;
    figures.peakTemporaryDiskBytes = 7'000'000'000ULL;
    metrics->set(raw, figures);
    coordinator->setStage(TurboStage::recognizing);
    const auto s = pipeline.snapshot();
    TurboProgressSnapshot expected;
    expected.stage = TurboStage::recognizing;
    expected.scanFraction = 0;
    expected.recognitionFraction = 1;
    expected.qualifiedFrameCount = 12;
    expected.pendingRescanCount = 2;
    expected.temporaryDiskBytes = 5'000'000'000ULL;
    expected.discoveredProductCount = 40;
    EXPECT_EQ(s, expected);
    EXPECT_EQ(pipeline.diagnostics(), figures);
}

}  // namespace
}  // namespace zintaro::testing
