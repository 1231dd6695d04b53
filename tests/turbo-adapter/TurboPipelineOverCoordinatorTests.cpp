// The adapter over the real coordinator in the coordinator's scripted world: how the
// coordinator's ways of ending a run reach the view model's state.

#include <future>

#include <gtest/gtest.h>

#include "../turbo-coordinator/ScriptedTurboWorld.hpp"
#include "TurboAdapterFakes.hpp"

namespace zintaro {
namespace {

using namespace scripted;

// The adapter shares the scripted run's coordinator without owning it.
std::shared_ptr<TurboCollectionPipeline> adapterOver(ScriptedRun& run) {
    std::shared_ptr<TurboCollectionCoordinating> coordinator(run.coordinator.get(), [](TurboCollectionCoordinating*) {});
    return std::make_shared<TurboCollectionPipeline>(coordinator, std::make_shared<testing::FakeTurboMetrics>());
}

std::exception_ptr runThrough(TurboCollectionPipeline& pipeline, ScriptedRun& run) {
    try {
        pipeline.run(run.store->runID, run.store->window);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(TurboPipelineOverCoordinator, RunEndingsBecomeTheViewModelsState) {
    const auto humanInput = PipelinePauseReason::of(PipelinePauseReason::Kind::humanInput);
    struct Case {
        const char* name;
        std::function<void(ScriptedRun&)> arrange;
        CollectionState state;
        std::optional<PipelinePauseReason> reason;
        bool rethrows;
    };
    const std::vector<Case> cases = {
        {"the category walk completes", [](ScriptedRun&) {}, CollectionState::completed(), std::nullopt, false},
        {"too little free space", [](ScriptedRun& run) { run.disk->bytes = 19'999'999'999ULL; },
         CollectionState::failed("磁盘可用空间不足：极速采集需要 20.0 GB，当前可用 19.9 GB"),
         std::nullopt, true},
        {"a rescan anchor is never found: the operator is asked",
         [](ScriptedRun& run) {
             const auto plan = TurboRescanPlan(Uuid::random(), std::nullopt, CategoryPath("Fruit", ""), {100, 200},
                                               {screenHash(0, 1)}, 3);
             run.ports->plansToOffer = {plan};
             run.ports->anchorNeverFound = true;
         },
         CollectionState::paused(), humanInput, false},
        // The capture task fails while the recognition workers run beside it: they are
        // cancelled, and the capture's own error, not a sibling's cancellation, ends the run.
        {"a task of the batch fails",
         [](ScriptedRun& run) {
             run.ports->hook = [&run](const std::string& point, const Uuid&) {
                 if (point == "storeRawFrame" && run.store->frames.size() == 4) run.ports->failNextAppend = true;
             };
         },
         CollectionState::failed("append refused"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = storeWith({{"Fruit", 2, 1}, {"Drinks", 1, 1}});
        ScriptedRun run(store);
        c.arrange(run);
        auto pipeline = adapterOver(run);
        const auto error = runThrough(*pipeline, run);
        EXPECT_EQ(pipeline->state(), c.state);
        EXPECT_EQ(pipeline->pauseReason(), c.reason);
        EXPECT_EQ(error != nullptr, c.rethrows);
    }
}

TEST(TurboPipelineOverCoordinator, CancelReturnsOnceTheCoordinatorHasStopped) {
    auto store = storeWith({{"Fruit", 6, 2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    std::promise<void> scanning;
    std::atomic<bool> signalled{false};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus" && !signalled.exchange(true)) scanning.set_value();
    };
    auto pipeline = adapterOver(run);
    auto running = std::async(std::launch::async, [&] { return runThrough(*pipeline, run); });
    scanning.get_future().wait();
    EXPECT_EQ(pipeline->state(), CollectionState::running());
    pipeline->cancel();
    EXPECT_EQ(pipeline->state(), CollectionState::idle());
    EXPECT_FALSE(run.coordinator->flags().runActive);
    const auto error = running.get();
    ASSERT_NE(error, nullptr);
    try {
        std::rethrow_exception(error);
    } catch (const TurboCollectionError& e) {
        EXPECT_EQ(e.kind(), TurboCollectionError::Case::cancelled);
    }
    EXPECT_EQ(pipeline->state(), CollectionState::idle());
}

}  // namespace
}  // namespace zintaro
