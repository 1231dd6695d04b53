#pragma once
// The one place where the entry meets the production services: the single-instance lock and
// the composition of the view model. Both run on a worker thread, never on the UI thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "viewmodel/AppViewModel.hpp"

namespace zintaro::shell {

struct InstanceLockOutcome {
    enum class Kind { acquired, heldElsewhere, failed };
    Kind kind = Kind::acquired;
    std::shared_ptr<void> lease;  // kept for the life of the process
    std::string error;            // failed only: the plain description
};

// Takes the per-user lock without waiting.
InstanceLockOutcome acquireInstanceLock();

// Builds the services and the view model showing `appVersion`; throws what the composition throws.
std::shared_ptr<AppViewModel> composeViewModel(std::function<void()> watchdogRestart, std::optional<std::string> appVersion);

}  // namespace zintaro::shell
