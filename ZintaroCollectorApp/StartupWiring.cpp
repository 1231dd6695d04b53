#include "StartupWiring.hpp"

namespace zintaro::shell {

// WIRING: until the production composition root and the single-instance lock are in the
// core, the lock is always granted and the view model runs on its placeholder ports (the
// window works, nothing is collected or written). Replace the two bodies below, and nothing
// else, when they arrive.

InstanceLockOutcome acquireInstanceLock() { return {InstanceLockOutcome::Kind::acquired, nullptr, {}}; }

std::shared_ptr<AppViewModel> composeViewModel(std::function<void()> watchdogRestart) {
    (void)watchdogRestart;
    return std::make_shared<AppViewModel>(CollectionState::idle(), std::nullopt);
}

}  // namespace zintaro::shell
