#include "StartupWiring.hpp"

#if __has_include("composition/ProductionComposition.hpp")
#include "composition/ProductionComposition.hpp"
#define ZINTARO_SHELL_HAS_PRODUCTION_COMPOSITION 1
#endif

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

// WIRING: the production composition when the core has it; otherwise the view model runs on
// its placeholder ports (the window works; nothing is collected or written).
std::shared_ptr<AppViewModel> composeViewModel(std::function<void()> watchdogRestart,
                                               std::optional<std::string> appVersion) {
#ifdef ZINTARO_SHELL_HAS_PRODUCTION_COMPOSITION
    auto composition = std::make_shared<ProductionComposition>();
    AppViewModel* viewModel = composition->makeViewModel(std::move(watchdogRestart), std::move(appVersion)).release();
    // The services live as long as the view model that uses them.
    return std::shared_ptr<AppViewModel>(viewModel, [composition](AppViewModel* p) { delete p; });
#else
    (void)watchdogRestart;
    return std::make_shared<AppViewModel>(CollectionState::idle(), std::move(appVersion));
#endif
}

}  // namespace zintaro::shell
