// A new run prepared on the phone simulator: the store is recognised and the first collectable
// primary and secondary categories are selected and confirmed, with real capture, text
// recognition and posted input.

#include <gtest/gtest.h>

#include "SimulatorHarness.hpp"
#include "capture/CaptureService.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "composition/ProductionServices.hpp"
#include "navigation/SystemNavigationEventPoster.hpp"
#include "platform/X11NavigationSystemServices.hpp"
#include "preparation/ProductionRunBuilder.hpp"

namespace zintaro {
namespace {

struct Prepared {
    CollectorRun run;
    std::vector<RunAssemblyRequest> requests;
};

Prepared prepareOnSimulator(const simtest::Json& catalogue) {
    // Loads the recognition models before any request is timed.
    productionTextRecognizer()->perform(BgraImage::filled(320, 48, 255, 255, 255), OCRRequestParameters{});
    simtest::Harness harness(catalogue);
    std::optional<WindowDescriptor> window = PermissionAndWindowService().discoverIPhoneMirroringWindow();
    if (!window) throw std::runtime_error("no simulator window");
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zintaro-prep-e2e-" + Uuid::random().uppercaseString());
    auto repository = std::make_shared<CollectionRepository>(":memory:");
    repository->migrate();
    auto requests = std::make_shared<std::vector<RunAssemblyRequest>>();
    ProductionRunBuilder::Configuration c;
    c.paths = AppPaths(root);
    c.repository = repository;
    c.frameSource = std::make_shared<ScreenCaptureFrameSource>();
    c.assembleRun = [requests](const ProductionRunBuilder&, const RunAssemblyRequest& request) {
        requests->push_back(request);
        return CollectorRun{nullptr, request.start.path.storageLabel(), request.storeName, nullptr, {}};
    };
    c.assembleTurboRun = c.assembleRun;
    c.makePreparationServices = [](const WindowDescriptor& w, const CalibrationProfile& calibration,
                                   const std::filesystem::path& folder) {
        return ProductionRunBuilder::localPreparationServices(w, calibration, folder, // A longer request limit than production's: CI machines are shared and slow.
                                                              OCRService(OCRConfiguration::production(), productionTextRecognizer(), 30.0),
                                                              std::make_shared<SystemNavigationEventPoster>(std::make_shared<X11NavigationSystemServices>(productionOwnEventLedger())));
    };
    ProductionRunBuilder builder(std::move(c));
    // The rail and the list as the simulator lays them out (540 x 1170).
    const CalibrationProfile calibration{NormalizedRect{0, 281.0 / 1170, 130.0 / 540, 889.0 / 1170},
                                         NormalizedRect{130.0 / 540, 281.0 / 1170, 410.0 / 540, 889.0 / 1170}};
    Prepared prepared{builder.build(*window, calibration, Uuid::random()), *requests};
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return prepared;
}

TEST(PreparationOnSimulator, StoreThroughTheMerchantPageAndTheFirstCollectableCategories) {
    const Prepared prepared = prepareOnSimulator(simtest::fixtureCatalogue());
    EXPECT_EQ(prepared.run.storeName, "青禾生鲜超市（望京店）");
    ASSERT_EQ(prepared.requests.size(), 1u);
    const PreparedCategoryStart& start = prepared.requests[0].start;
    EXPECT_EQ(start.currentPrimary.label, "水果");  // "推荐" is skipped
    ASSERT_TRUE(start.currentSecondary.has_value());
    EXPECT_EQ(start.path.primary, "水果");
    EXPECT_FALSE(start.path.secondary.empty());
    EXPECT_EQ(start.initialScrollIndex, 0);
}

}  // namespace
}  // namespace zintaro
