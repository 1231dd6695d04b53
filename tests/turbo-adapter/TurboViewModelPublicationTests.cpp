// The dashboard's turbo figures come from the engine the run builder hands out; with the
// pipeline adapter as that engine they follow the run's metrics while it runs.

#include "../viewmodel/ViewModelFakes.hpp"
#include "TurboAdapterFakes.hpp"

namespace zintaro::testing {
namespace {

class TurboRunBuilder final : public CollectorRunBuilding {
public:
    explicit TurboRunBuilder(std::shared_ptr<CollectionPipelineRunning> engine) : engine_(std::move(engine)) {}
    CollectorRun build(const WindowDescriptor&, const CalibrationProfile&, const Uuid&) override {
        return CollectorRun{engine_, "热销", "新店", nullptr, {}};
    }

private:
    std::shared_ptr<CollectionPipelineRunning> engine_;
};

TEST(TurboViewModelPublicationTest, DashboardShowsTheRunsLiveTurboFigures) {
    auto coordinator = std::make_shared<FakeCoordinator>();
    coordinator->cancelEndsRuns = true;
    coordinator->setStage(TurboStage::scanning);
    auto metrics = std::make_shared<FakeTurboMetrics>();
    TurboProgressSnapshot progress;
    progress.stage = TurboStage::recognizing;  // the coordinator's stage wins
    progress.scanFraction = 0.4;
    progress.recognitionFraction = 1.3;
    progress.qualifiedFrameCount = 18;
    progress.discoveredProductCount = 9;
    progress.pendingFrameCount = -1;
    TurboDiagnosticsSnapshot figures;
    figures.mirrorFramesPerSecond = 28;
    figures.sameScreenSkipCount = 3;
    metrics->set(progress, figures);
    auto pipeline = std::make_shared<TurboCollectionPipeline>(coordinator, metrics);

    Harness::Options options;
    options.builder = std::make_shared<TurboRunBuilder>(pipeline);
    options.autoAdvance = true;
    Harness h(options);
    h.vm->start().wait();
    ASSERT_TRUE(coordinator->waitForRuns(1));

    TurboProgressSnapshot shown;
    shown.stage = TurboStage::scanning;
    shown.scanFraction = 0.4;
    shown.recognitionFraction = 1;
    shown.qualifiedFrameCount = 18;
    shown.discoveredProductCount = 9;
    EXPECT_TRUE(waitUntil([&] {
        const auto s = h.s();
        return s.turboProgress == shown && s.turboDiagnostics == figures;
    }));

    // Later figures replace the first ones while the run goes on.
    progress.recognitionFraction = 0.75;
    progress.confirmedProductCount = 6;
    figures.sameScreenSkipCount = 11;
    metrics->set(progress, figures);
    coordinator->setStage(TurboStage::rescanning);
    shown.stage = TurboStage::rescanning;
    shown.recognitionFraction = 0.75;
    shown.confirmedProductCount = 6;
    EXPECT_TRUE(waitUntil([&] {
        const auto s = h.s();
        return s.turboProgress == shown && s.turboDiagnostics == figures;
    }));
    EXPECT_EQ(h.s().state, CollectionState::running());
}

}  // namespace
}  // namespace zintaro::testing
