#pragma once
// The turbo engine as the view model sees it: drives one coordinator, keeps the run state
// and pause reason the dashboard shows, and reads progress through the run's metrics.
//
// Whatever waits for a person (takeover, recalibration, a coordinator waiting for the
// user) shows as paused with humanInput, cards given up in manual mode as paused with
// productParseFailure; resume() does not leave either, only cancel() and a new run do. A generation counter, advanced by every run and every effective cancel,
// keeps a late outcome or notice of an earlier run from touching the state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/CollectionPipelineRunning.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/model/TurboProgressReading.hpp"

namespace zintaro {

class TurboCollectionPipeline final : public CollectionPipelineRunning,
                                      public InteractionModeConfiguring,
                                      public TurboProgressReading {
public:
    TurboCollectionPipeline(std::shared_ptr<TurboCollectionCoordinating> coordinator,
                            std::shared_ptr<TurboProgressReading> metrics);

    CollectionState state() override;
    std::optional<PipelinePauseReason> pauseReason() override;
    std::optional<std::string> currentCategory() override;
    bool countsAsActiveCollectionTime() override;
    std::optional<std::string> runningNotice() override;
    void run(const Uuid& runID, const WindowDescriptor& window) override;
    void pause() override;
    void resume() override;
    void cancel() override;
    void setInteractionMode(CollectionInteractionMode mode) override;

    TurboProgressSnapshot snapshot() override;
    TurboDiagnosticsSnapshot diagnostics() override;

private:
    void applyHumanInput(uint64_t runGeneration);

    const std::shared_ptr<TurboCollectionCoordinating> coordinator_;
    const std::shared_ptr<TurboProgressReading> metrics_;

    std::mutex mutex_;  // never held across a call to the coordinator or the metrics
    CollectionState state_ = CollectionState::idle();
    std::optional<PipelinePauseReason> pauseReason_;
    uint64_t generation_ = 0;  // wraps around
};

}  // namespace zintaro
