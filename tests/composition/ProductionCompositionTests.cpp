#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "composition/ProductionComposition.hpp"
#include "navigation/NavigationAuthorization.hpp"
#include "pipeline/CollectionPipeline.hpp"
#include "preparation/CompositionAssemblyError.hpp"
#include "storage/SQLiteDatabase.hpp"
#include "support/Uuid.hpp"
#include "turbo/consensus/TurboConsensusError.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {
namespace {

namespace fs = std::filesystem;

struct ScratchFolder {
    fs::path root = fs::temp_directory_path() / ("composition-test-" + Uuid::random().uppercaseString());
    ScratchFolder() { fs::create_directories(root); }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    ProductionComposition::Options options() const {
        ProductionComposition::Options o;
        o.defaults = std::make_shared<UserDefaults>(root / "settings.json");
        return o;
    }
};

TEST(ProductionComposition, CreatesTheDataRootAndTheDatabaseAndWiresOneStore) {
    ScratchFolder scratch;
    const AppPaths paths(scratch.root / "a" / "Zintaro商品自动采集器");
    const ProductionComposition composition(paths, scratch.options());
    const ProductionDependencyGraph& graph = composition.graph();

    EXPECT_TRUE(fs::is_directory(paths.root));
    EXPECT_TRUE(fs::is_regular_file(paths.root / "collection.sqlite3"));
    EXPECT_EQ(graph.paths, paths);
    EXPECT_EQ(graph.runBuilder->paths, paths);
    EXPECT_EQ(graph.runBuilder->repository, graph.repository);
    EXPECT_EQ(graph.exporter->repository, graph.repository);
    EXPECT_EQ(graph.exporter->paths, paths);
    EXPECT_EQ(graph.runBuilder->stillFrameCapturer, graph.stillFrameCapturer);
    EXPECT_EQ(graph.runBuilder->runLogWriter->maximumFileBytes(), 20971520);
    EXPECT_EQ(graph.runBuilder->runLogWriter->maximumFileCount(), 5);
    EXPECT_EQ(graph.exporter->exporter.lowConfidenceThreshold, 0.8);
    // The store is opened, not migrated.
    EXPECT_ANY_THROW(graph.repository->recordEvent(CollectionLogEvent::info("x")));
}

TEST(ProductionComposition, AnExistingDataRootIsUsedUnchanged) {
    ScratchFolder scratch;
    std::ofstream(scratch.root / "keep.txt") << "kept";
    const ProductionComposition composition(AppPaths(scratch.root), scratch.options());
    EXPECT_TRUE(fs::exists(scratch.root / "keep.txt"));
}

TEST(ProductionComposition, AFileWhereTheDataRootShouldBeFailsWithTheFileError) {
    ScratchFolder scratch;
    std::ofstream(scratch.root / "blocker") << "a file";
    EXPECT_THROW(ProductionComposition(AppPaths(scratch.root / "blocker"), scratch.options()),
                 std::filesystem::filesystem_error);
    EXPECT_THROW(ProductionComposition(AppPaths(scratch.root / "blocker" / "below"), scratch.options()),
                 std::filesystem::filesystem_error);
}

TEST(ProductionComposition, ADatabaseThatCannotBeOpenedFailsWithTheDatabaseError) {
    ScratchFolder scratch;
    fs::create_directories(scratch.root / "collection.sqlite3");  // a folder in the file's place
    try {
        ProductionComposition composition(AppPaths(scratch.root), scratch.options());
        FAIL() << "no error";
    } catch (const SQLiteDatabaseError&) {
    } catch (const CollectionRepository::RepositoryError&) {
    }
}

TEST(ProductionComposition, MakesAProductionViewModelOnTheDataRoot) {
    ScratchFolder scratch;
    const ProductionComposition composition(AppPaths(scratch.root / "root"), scratch.options());
    auto viewModel = composition.makeViewModel([] {});
    EXPECT_EQ(viewModel->compositionKind(), CompositionKind::production);
    EXPECT_EQ(viewModel->imagesRoot(), scratch.root / "root");
    EXPECT_EQ(viewModel->version(), "v—");
    EXPECT_FALSE(viewModel->currentRunID());
    const AppViewModelSnapshot snapshot = viewModel->snapshot();
    EXPECT_EQ(snapshot.state, CollectionState::idle());
    EXPECT_EQ(snapshot.storeName, "当前门店");
    EXPECT_EQ(snapshot.currentCategory, "—");
    EXPECT_EQ(composition.makeViewModel([] {}, "1.2")->version(), "v1.2");
}

TEST(ProductionComposition, TheViewModelReadsTheSettingsItWasGiven) {
    ScratchFolder scratch;
    auto options = scratch.options();
    options.defaults->set("ZintaroCollector.collectionSpeed", "high");
    options.defaults->set("ZintaroCollector.collectionInteractionMode", "manual");
    const ProductionComposition composition(AppPaths(scratch.root / "root"), options);
    const auto snapshot = composition.makeViewModel([] {})->snapshot();
    EXPECT_EQ(snapshot.collectionSpeed, CollectionSpeed::high);
    EXPECT_EQ(snapshot.interactionMode, CollectionInteractionMode::manual);
}

TEST(ProductionComposition, TheTurboSpeedHasAnEngineAndItsOwnFactories) {
    ScratchFolder scratch;
    const ProductionComposition composition(AppPaths(scratch.root / "root"), scratch.options());
    const ProductionRunBuilder& builder = *composition.graph().runBuilder;
    EXPECT_TRUE(builder.assembleTurboRun);
    // Two turbo runs in one process share none of these.
    EXPECT_NE(builder.turboRescanPlannerFactory(), builder.turboRescanPlannerFactory());
    EXPECT_NE(builder.turboMetricsFactory(), builder.turboMetricsFactory());
    EXPECT_NE(builder.turboFrameSourceFactory(), builder.turboFrameSourceFactory());
    EXPECT_FALSE(builder.turboEventLoggerFactory);
}

TEST(ProductionComposition, ExportsThroughTheViewModelPort) {
    ScratchFolder scratch;
    const ProductionComposition composition(AppPaths(scratch.root / "root"), scratch.options());
    composition.graph().repository->migrate();
    fs::create_directories(scratch.root / "out");
    const Uuid unknownRun = Uuid::random();
    fs::create_directories(AppPaths(scratch.root / "root").imageTaskDirectory(unknownRun));
    ExportExecuting& port = *composition.graph().exporter;
    const fs::path destination = scratch.root / "out" / "book.xlsx";
    EXPECT_EQ(port.exportRun(unknownRun, destination), destination);
    EXPECT_TRUE(fs::is_regular_file(destination));
}

TEST(ProductionComposition, TeachesTheViewModelTheEngineNavigationAndStoreErrors) {
    ScratchFolder scratch;
    const ProductionComposition composition(AppPaths(scratch.root / "root"), scratch.options());
    using N = NavigationControllerError::Case;
    struct Case {
        std::exception_ptr error;
        bool mirrorLoss;
    };
    const Case cases[] = {
        {std::make_exception_ptr(NavigationControllerError(N::confirmedWindowUnavailable)), true},
        {std::make_exception_ptr(NavigationControllerError(N::windowMetadataUnavailable)), true},
        {std::make_exception_ptr(NavigationControllerError::accessibilityFailure(-25204)), true},
        {std::make_exception_ptr(NavigationControllerError(N::targetMismatch)), false},
        {std::make_exception_ptr(NavigationControllerError(N::authorizationRevoked)), false},
        {std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable)), true},
        {std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::targetWindowMismatch)), true},
        {std::make_exception_ptr(CompositionAssemblyError(CompositionAssemblyError::Case::turboEngineUnavailable)),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(shouldRetryMirror(c.error), c.mirrorLoss) << plainDescription(c.error);

    const Uuid run = Uuid::random();
    EXPECT_TRUE(isRunIsActiveError(std::make_exception_ptr(CollectionRepository::RepositoryError::runIsActive(run))));
    EXPECT_FALSE(isRunIsActiveError(std::make_exception_ptr(CollectionRepository::RepositoryError::runNotFound(run))));

    EXPECT_EQ(plainDescription(std::make_exception_ptr(
                  CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable))),
              "frameSourceUnavailable");
    EXPECT_EQ(plainDescription(std::make_exception_ptr(NavigationControllerError::accessibilityFailure(-25204))),
              "accessibilityFailure(-25204)");
    EXPECT_EQ(plainDescription(std::make_exception_ptr(
                  NavigationControllerError::accessibilityWindowUnavailable(42, "no window", {}))),
              "accessibilityWindowUnavailable(targetPID: 42, reason: \"no window\", windows: [])");
}

// A failed turbo run whose reading or placing of the list would fail again as it stands tells
// the operator what to change before "开始" continues it; one a new start gets past tells nothing.
TEST(ProductionComposition, AFailedTurboRunSaysWhatToChangeBeforeItIsContinued) {
    ScratchFolder scratch;
    const ProductionComposition composition(AppPaths(scratch.root / "root"), scratch.options());
    using C = TurboCollectionError::Case;
    const std::string reading = "请让镜像窗口完整显示商品列表", calibration = "请点击“校准区域”按当前窗口重新框选";
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string says;  // empty: no remedy
    };
    const Case cases[] = {
        {"cards not read", std::make_exception_ptr(TurboEvidenceError(TurboEvidenceError::Case::insufficientIndependentTextFrames)), reading},
        {"cards not told apart", std::make_exception_ptr(TurboEvidenceError(TurboEvidenceError::Case::ambiguousCardTrack)), reading},
        {"no still frames", std::make_exception_ptr(TurboCollectionError(C::insufficientStationaryEvidence)), reading},
        {"window or list moved", std::make_exception_ptr(TurboCollectionError(C::recalibrationRequired)), calibration},
        {"list outside the frame", std::make_exception_ptr(TurboCoordinateError(TurboCoordinateError::Case::listViewportOutsideContent)), calibration},
        {"stopped", std::make_exception_ptr(TurboCollectionError(C::cancelled)), ""},
        {"disk", std::make_exception_ptr(TurboCollectionError::insufficientDisk(2, 1)), ""},
        {"another engine's error", std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable)), ""},
    };
    for (const Case& c : cases) {
        const auto remedy = operatorRemedy(c.error);
        if (c.says.empty()) {
            EXPECT_FALSE(remedy) << c.name;
            continue;
        }
        ASSERT_TRUE(remedy) << c.name;
        EXPECT_NE(remedy->find(c.says), std::string::npos) << c.name << ": " << *remedy;
        EXPECT_NE(remedy->find("已采集的商品都已保存"), std::string::npos) << c.name;
        EXPECT_NE(remedy->find("点击“开始”继续本次采集"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace zintaro
