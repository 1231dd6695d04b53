#include "StartupWiring.hpp"

#if __has_include("composition/SingleInstanceGuard.hpp")
#include "composition/SingleInstanceGuard.hpp"
#include "viewmodel/ErrorClassification.hpp"
#define ZINTARO_SHELL_HAS_INSTANCE_GUARD 1
#endif

namespace zintaro::shell {

InstanceLockOutcome acquireInstanceLock() {
#ifdef ZINTARO_SHELL_HAS_INSTANCE_GUARD
    try {
        std::shared_ptr<SingleInstanceLease> lease = SingleInstanceGuard().acquire();
        if (!lease) return {InstanceLockOutcome::Kind::heldElsewhere, nullptr, {}};
        return {InstanceLockOutcome::Kind::acquired, std::move(lease), {}};
    } catch (...) {
        return {InstanceLockOutcome::Kind::failed, nullptr, plainDescription(std::current_exception())};
    }
#else
    // Built without the core's single-instance guard: every start holds the lock.
    return {InstanceLockOutcome::Kind::acquired, nullptr, {}};
#endif
}

// WIRING: until the production composition root is in the core, the view model runs on its
// placeholder ports (the window works; nothing is collected or written). Replace this body,
// and nothing else, with the production composition's makeViewModel(watchdogRestart).
std::shared_ptr<AppViewModel> composeViewModel(std::function<void()> watchdogRestart) {
    (void)watchdogRestart;
    return std::make_shared<AppViewModel>(CollectionState::idle(), std::nullopt);
}

}  // namespace zintaro::shell
