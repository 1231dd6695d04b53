// The production composition, the phone simulator and the view model collect a whole small
// store and export it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "SimulatorHarness.hpp"
#include "composition/ProductionComposition.hpp"
#include "platform/DnnTextRecognizer.hpp"

using namespace zintaro;
using simtest::Harness;

namespace {

namespace fs = std::filesystem;

NormalizedRect unit(const simtest::Json& r, double w, double h) {
    return {r["x"].get<double>() / w, r["y"].get<double>() / h, r["width"].get<double>() / w,
            r["height"].get<double>() / h};
}

TEST(ComposedCollection, CollectsASmallStoreAndExportsIt) {
    if (!fs::exists(fs::path(DnnTextRecognizer::defaultModelDirectory()) / "det.onnx"))
        GTEST_SKIP() << "text recognition models are missing: run scripts/setup";

    Harness harness(simtest::smallStore());
    const auto state = harness.settle();
    const double width = state["window"]["width"].get<double>();
    const double height = state["window"]["height"].get<double>();
    const auto layout = harness.sim().json("layout");

    const fs::path scratch = fs::temp_directory_path() / ("composed-" + Uuid::random().uppercaseString());
    ProductionComposition::Options options;
    options.defaults = std::make_shared<UserDefaults>(scratch / "settings.json");
    options.defaults->set("ZintaroCollector.collectionInteractionMode", "manual");
    options.defaults->set("ZintaroCollector.collectionSpeed", "high");
    const ProductionComposition composition(AppPaths(scratch / "data"), options);
    composition.graph().calibration->save(CalibrationProfile{unit(layout["categoryRegion"], width, height),
                                                             unit(layout["listRegion"], width, height)});

    auto viewModel = composition.makeViewModel([] {});
    viewModel->start().wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
    AppViewModelSnapshot snapshot = viewModel->snapshot();
    while (std::chrono::steady_clock::now() < deadline) {
        snapshot = viewModel->snapshot();
        const auto kind = snapshot.state.kind;
        if (kind == CollectionState::Kind::completed || kind == CollectionState::Kind::failed ||
            kind == CollectionState::Kind::waitingForUser || kind == CollectionState::Kind::waitingForMirror ||
            kind == CollectionState::Kind::idle)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(snapshot.state, CollectionState::completed())
        << "state message: " << snapshot.state.message << "; banner: " << (snapshot.banner ? snapshot.banner->displayText() : std::string("none"));

    const auto rows = composition.graph().repository->exportRows(*viewModel->currentRunID());
    std::set<std::string> names;
    for (const auto& row : rows) names.insert(row.productName);
    EXPECT_EQ(names, (std::set<std::string>{"鲜牛奶950ml", "原味酸奶200g×6", "饮用天然水550ml×12", "无糖乌龙茶500ml"}));

    const fs::path destination = scratch / "out.xlsx";
    viewModel->exportTo(destination).wait();
    EXPECT_TRUE(fs::is_regular_file(destination));
    viewModel->shutdown().wait();
    viewModel.reset();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

}  // namespace
