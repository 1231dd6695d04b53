#include <gtest/gtest.h>

#include <filesystem>

#include "support/PngFile.hpp"
#include "PrivateDisplay.hpp"
#include "SimulatorClient.hpp"
#include "capture/CaptureService.hpp"
#include "capture/PermissionAndWindowService.hpp"

using namespace zintaro;

namespace {

int differingPixels(const BgraImage& a, const BgraImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (std::memcmp(a.pixel(x, y), b.pixel(x, y), 3) != 0) ++count;
    return count;
}

}  // namespace

TEST(X11SimulatorCapture, TheCapturedFrameIsTheSimulatorsOwnRendering) {
    mirrorsim::PrivateDisplay display;
    mirrorsim::SimulatorClient sim(mirrorsim::SimulatorClient::Options{});
    const auto state = sim.waitFor([](const nlohmann::json& s) { return s["settled"].get<bool>(); });
    const auto window = state["window"];

    PermissionAndWindowService service;
    auto discovered = service.discoverIPhoneMirroringWindow();
    ASSERT_TRUE(discovered);
    EXPECT_EQ(discovered->windowID, window["id"].get<uint32_t>());
    EXPECT_EQ(discovered->frame, (Rect{window["x"].get<double>(), window["y"].get<double>(), window["width"].get<double>(),
                                       window["height"].get<double>()}));

    ScreenCaptureFrameSource source;
    auto stream = source.frames(discovered->windowID);
    auto frame = stream.next();
    ASSERT_TRUE(frame);
    const auto path = (std::filesystem::temp_directory_path() / ("capture-sim-" + std::to_string(getpid()) + ".png")).string();
    sim.command("render " + path);
    const BgraImage rendered = readPngFile(path);
    std::filesystem::remove(path);
    ASSERT_EQ(frame->image.width(), rendered.width());
    ASSERT_EQ(frame->image.height(), rendered.height());
    EXPECT_EQ(differingPixels(frame->image, rendered), 0);
}
