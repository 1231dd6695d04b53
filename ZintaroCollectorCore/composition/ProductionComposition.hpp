#pragma once
// The one place where the application's long-lived production services are made and wired.
// The shell makes a composition once at start-up, asks it once for the view model and lets
// it go; the view model holds the services from then on.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/IPhoneMirroringConnectionService.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "composition/BackgroundExportExecutor.hpp"
#include "composition/StandardEngineAssembly.hpp"
#include "composition/TurboEngineAssembly.hpp"
#include "preparation/ProductionRunBuilder.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"
#include "storage/AppPaths.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/CollectionRepository.hpp"
#include "support/UserDefaults.hpp"
#include "viewmodel/AppViewModel.hpp"

namespace zintaro {

// The production services, made once by buildGraph in the order it documents.
struct ProductionDependencyGraph {
    AppPaths paths;
    std::shared_ptr<PermissionAndWindowService> permissions{};
    std::shared_ptr<IPhoneMirroringConnectionService> mirrorConnection{};
    std::shared_ptr<CalibrationService> calibration{};
    std::shared_ptr<CollectionRepository> repository{};
    std::shared_ptr<ScreenCaptureFrameSource> frameSource{};
    std::shared_ptr<ScreenCaptureStillFrameCapturer> stillFrameCapturer{};
    std::shared_ptr<ProductionRunBuilder> runBuilder{};
    std::shared_ptr<BackgroundExportExecutor> exporter{};
};

class ProductionComposition {
public:
    static constexpr double kStillFrameWaitTimeout = 8.0;
    static constexpr double kLowConfidenceThreshold = 0.8;
    static constexpr double kResourceSamplingInterval = 1.0;
    static constexpr double kWatchdogTimeout = 600;

    // What a composition may be given besides the data root; empty members take the
    // production defaults.
    struct Options {
        // Where the settings live; default: the standard user defaults file.
        std::shared_ptr<UserDefaults> defaults;
        // The clicks and scrolls of preparation and navigation; default: XTest on the display.
        NavigationEventPosterFactory eventPosters;
        // The free space a turbo run needs to start; default: the turbo assembly's fixed figure.
        // Only end-to-end and benchmark runners on small disks give a smaller one.
        std::optional<uint64_t> turboStartupMinimumFreeBytes;
    };

    // The data root under the user's data folder. Throws what AppPaths::production throws
    // and what init(paths) throws.
    ProductionComposition();
    // Creates the data root (an existing folder is fine) and opens "collection.sqlite3" in
    // it (not migrated). Throws std::filesystem::filesystem_error when the root cannot be
    // created, the database's error when it cannot be opened; nothing else is made then.
    explicit ProductionComposition(AppPaths paths, Options options = {});

    const ProductionDependencyGraph& graph() const { return graph_; }

    // A new view model on the graph's services; `watchdogRestart` relaunches the application.
    std::unique_ptr<AppViewModel> makeViewModel(std::function<void()> watchdogRestart,
                                                std::optional<std::string> appVersion = std::nullopt) const;

    // Teaches the view model's error reading the engine's, navigation's and the store's
    // errors; idempotent (the composition calls it).
    static void registerErrorClassification();
    // The sentence shown after a failed turbo run's description: what to change before "开始"
    // continues the run. Nothing for errors a new start may get past as it stands.
    static std::optional<std::string> turboFailureRemedy(const std::exception_ptr& error);

private:
    static Options withDefaults(Options options);
    static ProductionDependencyGraph buildGraph(const AppPaths& paths, const Options& options);

    Options options_;
    ProductionDependencyGraph graph_;
};

}  // namespace zintaro
