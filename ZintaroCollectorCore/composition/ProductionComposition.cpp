#include "composition/ProductionComposition.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "capture/ProcessResourceSampler.hpp"
#include "composition/NavigationPosting.hpp"
#include "composition/ProductionServices.hpp"
#include "navigation/NavigationAuthorization.hpp"
#include "pipeline/CollectionPipeline.hpp"
#include "preparation/CompositionAssemblyError.hpp"
#include "recognition/OCRService.hpp"
#include "storage/CollectionSettings.hpp"
#include "turbo/consensus/TurboConsensusError.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/evidence/TurboValidationError.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {

// Reads button texts of the mirroring window with the production text recognition.
class OCRWindowTextRecognizer final : public WindowTextRecognizing {
public:
    std::vector<RecognizedLine> recognizeText(const BgraImage& screenshot, const NormalizedRect& region) override {
        return ocr_.recognizeAccurately(screenshot, {OCRSemanticRegion{RecognizedLineRole::other, region}});
    }

private:
    OCRService ocr_ = productionOCRService();
};

void createDataRoot(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (!error && !std::filesystem::is_directory(root, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) throw std::filesystem::filesystem_error("无法创建数据目录", root, error);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

ProductionComposition::ProductionComposition() : ProductionComposition(AppPaths::production()) {}

ProductionComposition::ProductionComposition(AppPaths paths, Options options)
    : options_(withDefaults(std::move(options))), graph_(buildGraph(paths, options_)) {
    registerErrorClassification();
}

ProductionComposition::Options ProductionComposition::withDefaults(Options options) {
    if (!options.defaults) options.defaults = std::make_shared<UserDefaults>(UserDefaults::standardFile());
    if (!options.eventPosters) options.eventPosters = makeX11NavigationEventPoster;
    return options;
}

ProductionDependencyGraph ProductionComposition::buildGraph(const AppPaths& paths, const Options& options_) {
    ProductionDependencyGraph graph{.paths = paths};

    // 1. The data root; nothing else exists when it cannot be made.
    createDataRoot(paths.root);

    // 2-3. Calibration and the collection store (opened, not migrated).
    graph.calibration = std::make_shared<CalibrationService>(paths);
    graph.repository = std::make_shared<CollectionRepository>(paths.databaseURL().string());

    // 4-5. The window stream and the still capturer over a source of its own.
    graph.frameSource = std::make_shared<ScreenCaptureFrameSource>();
    graph.stillFrameCapturer = std::make_shared<ScreenCaptureStillFrameCapturer>(
        std::make_shared<ScreenCaptureFrameSource>(), kStillFrameWaitTimeout);

    // 6. The run builder with the production factories and both engines.
    ProductionRunBuilder::Configuration builder;
    builder.paths = paths;
    builder.repository = graph.repository;
    builder.frameSource = std::make_shared<ScreenCaptureFrameSource>();
    builder.stillFrameCapturer = graph.stillFrameCapturer;
    builder.categoryFilterPolicyProvider = storedCategoryFilterPolicyProvider(options_.defaults);
    const CategoryTraversalFactory traversalFactory =
        productionCategoryTraversalFactory(builder.categoryFilterPolicyProvider);
    StandardEngineAssembly standard;
    standard.eventPosters = options_.eventPosters;
    standard.categoryTraversalFactory = traversalFactory;
    builder.assembleRun = standard;
    TurboEngineAssembly turbo;
    turbo.eventPosters = options_.eventPosters;
    turbo.categoryTraversalFactory = traversalFactory;
    turbo.startupMinimumFreeBytes = options_.turboStartupMinimumFreeBytes;
    builder.assembleTurboRun = turbo;
    builder.turboFrameSourceFactory = productionTurboFrameSourceFactory();
    builder.turboRepositoryFactory = productionTurboRepositoryFactory();
    builder.turboMetricsFactory = productionTurboMetricsFactory();
    builder.turboRescanPlannerFactory = productionTurboRescanPlannerFactory();
    builder.makePreparationServices = productionPreparationServicesFactory(options_.eventPosters);
    builder.runLogWriter = std::make_shared<RunLogWriter>(paths, RunLogWriter::productionMaximumFileBytes,
                                                          RunLogWriter::productionMaximumFileCount);
    graph.runBuilder = std::make_shared<ProductionRunBuilder>(std::move(builder));

    // 7. The export executor.
    graph.exporter =
        std::make_shared<BackgroundExportExecutor>(graph.repository, ExcelExporter(kLowConfidenceThreshold), paths);

    // 8. Permissions, window discovery and the mirror connection.
    graph.permissions = std::make_shared<PermissionAndWindowService>();
    graph.mirrorConnection = std::make_shared<IPhoneMirroringConnectionService>(
        std::make_shared<X11MirroringDesktop>(productionOwnEventLedger()), std::make_shared<OCRWindowTextRecognizer>());
    return graph;
}

std::unique_ptr<AppViewModel> ProductionComposition::makeViewModel(std::function<void()> watchdogRestart,
                                                                   std::optional<std::string> appVersion) const {
    AppViewModel::Dependencies d;
    d.state = CollectionState::idle();
    d.permissions = graph_.permissions;
    d.calibration = graph_.calibration;
    d.stillFrameCapturer = graph_.stillFrameCapturer;
    d.runBuilder = graph_.runBuilder;
    d.repository = graph_.repository;
    d.exporter = graph_.exporter;
    d.imagesRoot = graph_.paths.root;
    d.compositionKind = CompositionKind::production;
    d.mirrorConnection = graph_.mirrorConnection;
    d.interactionModeStore = std::make_shared<CollectionInteractionModeStore>(options_.defaults);
    d.collectionSpeedStore = std::make_shared<CollectionSpeedStore>(options_.defaults);
    d.primaryCategoryFilterStore = std::make_shared<PrimaryCategoryFilterStore>(options_.defaults);
    d.resourceSampler = std::make_shared<ProcessResourceSampler>(kResourceSamplingInterval);
    d.watchdogRestart = std::move(watchdogRestart);
    d.watchdogTimeout = kWatchdogTimeout;
    d.appVersion = std::move(appVersion);
    return std::make_unique<AppViewModel>(std::move(d));
}

void ProductionComposition::registerErrorClassification() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerMirrorLossPredicate([](const std::exception_ptr& error) -> std::optional<bool> {
            try {
                std::rethrow_exception(error);
            } catch (const NavigationControllerError& e) {
                using C = NavigationControllerError::Case;
                const C c = e.errorCase();
                return c == C::accessibilityWindowUnavailable || c == C::accessibilityFailure ||
                       c == C::confirmedWindowUnavailable || c == C::windowMetadataUnavailable;
            } catch (const CollectionPipelineError&) {
                return true;
            } catch (...) {
                return std::nullopt;
            }
        });
        registerRunIsActivePredicate([](const std::exception_ptr& error) -> std::optional<bool> {
            try {
                std::rethrow_exception(error);
            } catch (const CollectionRepository::RepositoryError& e) {
                return e.errorCase() == CollectionRepository::RepositoryError::Case::runIsActive;
            } catch (...) {
                return std::nullopt;
            }
        });
        // Errors without a user text of their own read as their case with its values.
        registerErrorDescriber([](const std::exception_ptr& error) -> std::optional<std::string> {
            try {
                std::rethrow_exception(error);
            } catch (const CollectionPipelineError& e) {
                return std::string(e.caseName());
            } catch (const NavigationControllerError& e) {
                using C = NavigationControllerError::Case;
                std::string text(e.caseName());
                if (e.errorCase() == C::accessibilityWindowUnavailable) {
                    text += "(targetPID: " + std::to_string(e.targetPID()) + ", reason: " + quoted(e.reason()) +
                            ", windows: [";
                    for (size_t i = 0; i < e.windows().size(); ++i) {
                        const auto& w = e.windows()[i];
                        if (i) text += ", ";
                        text += "(index: " + std::to_string(w.index) + ", title: " + quoted(w.title) +
                                ", role: " + quoted(w.role) + ", frame: " + quoted(w.frame) + ")";
                    }
                    text += "])";
                } else if (e.errorCase() == C::accessibilityFailure) {
                    text += "(" + std::to_string(e.code()) + ")";
                }
                return text;
            } catch (const CompositionAssemblyError& e) {
                return std::string(e.what());
            } catch (...) {
                return std::nullopt;
            }
        });
        registerErrorRemedy(turboFailureRemedy);
    });
}

std::optional<std::string> ProductionComposition::turboFailureRemedy(const std::exception_ptr& error) {
    // A turbo run that could not read or place the list fails the same way when started again
    // as it stands: what the operator changes first, and that nothing stored is lost.
    static const std::string reading =
        "已采集的商品都已保存。请让镜像窗口完整显示商品列表、不被遮挡；窗口大小变过时请点击“校准区域”重新框选。"
        "然后点击“开始”继续本次采集";
    static const std::string calibration =
        "已采集的商品都已保存。请点击“校准区域”按当前窗口重新框选，然后点击“开始”继续本次采集";
    try {
        std::rethrow_exception(error);
    } catch (const TurboCollectionError& e) {
        using C = TurboCollectionError::Case;
        switch (e.kind()) {
            case C::recalibrationRequired: return calibration;
            case C::incompleteCategory:
            case C::insufficientStationaryEvidence:
            case C::cardNeedsHuman: return reading;
            default: return std::nullopt;
        }
    } catch (const TurboCoordinateError&) {
        return calibration;
    } catch (const TurboEvidenceGeometryError&) {
        return calibration;
    } catch (const TurboEvidenceError&) {
        return reading;
    } catch (const TurboConsensusError&) {
        return reading;
    } catch (const TurboValidationError&) {
        return reading;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace zintaro
