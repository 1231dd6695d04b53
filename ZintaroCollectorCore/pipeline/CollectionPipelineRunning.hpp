#pragma once
// The engine interface both collection engines implement and the view model drives.
// Operations block; `run` is called on the view model's run task and returns when the run
// completes, fails, loses the mirror or is cancelled.

#include <optional>
#include <string>

#include "pipeline/CollectionState.hpp"
#include "platform/CapturedFrame.hpp"
#include "storage/CollectionModels.hpp"
#include "storage/CollectionSettings.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

// Why an engine waits.
struct PipelinePauseReason {
    enum class Kind { risk, unknownPage, humanInput, userPaused, categoryConfirmation, categoryRecoveryRequired, productParseFailure };
    Kind kind = Kind::userPaused;
    std::string riskReason;  // only for risk

    static PipelinePauseReason risk(std::string reason) { return {Kind::risk, std::move(reason)}; }
    static PipelinePauseReason of(Kind kind) { return {kind, {}}; }
    bool operator==(const PipelinePauseReason& o) const {
        return kind == o.kind && (kind != Kind::risk || riskReason == o.riskReason);
    }
};
const char* caseName(PipelinePauseReason::Kind kind);

class CollectionPipelineControlling {
public:
    virtual ~CollectionPipelineControlling() = default;
    virtual CollectionState state() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
};

// Engines are compared by identity (pointer).
class CollectionPipelineRunning : public CollectionPipelineControlling {
public:
    virtual std::optional<PipelinePauseReason> pauseReason() = 0;
    virtual std::optional<std::string> currentCategory() { return std::nullopt; }
    virtual bool countsAsActiveCollectionTime() { return state() == CollectionState::running(); }
    // What a running engine does while no figure moves (a resumed run waiting for what the
    // interrupted one left), for the operator; nothing when its figures tell.
    virtual std::optional<std::string> runningNotice() { return std::nullopt; }
    // Throws CancellationError when cancelled (callers treat that like a return).
    virtual void run(const Uuid& runID, const WindowDescriptor& window) = 0;
};

// Offered by the standard engine only; callers test for them with dynamic_cast.
class InteractionModeConfiguring {
public:
    virtual ~InteractionModeConfiguring() = default;
    virtual void setInteractionMode(CollectionInteractionMode mode) = 0;
};

class CollectionSpeedConfiguring {
public:
    virtual ~CollectionSpeedConfiguring() = default;
    virtual void setCollectionSpeed(CollectionSpeed speed) = 0;
};

}  // namespace zintaro
