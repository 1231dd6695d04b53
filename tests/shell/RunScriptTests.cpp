// The phone window scripts/run opens must lie on the screen whole, whatever the screen.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry phoneWindow(int screenWidth, int screenHeight) {
    const std::string command = "bash -c 'source \"" ZINTARO_SOURCE_DIR "/scripts/lib/phone_window.sh\"; phone_window_geometry " +
                                std::to_string(screenWidth) + " " + std::to_string(screenHeight) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[128];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) EXPECT_EQ(pclose(pipe), 0);
    Geometry g;
    std::istringstream(out) >> g.x >> g.y >> g.width >> g.height;
    return g;
}

}  // namespace

TEST(RunScript, ThePhoneWindowFitsTheScreen) {
    constexpr int titleBar = 32;
    const std::pair<int, int> screens[] = {{1366, 768}, {1920, 1080}, {1920, 1200}, {2560, 1440}, {3840, 2160}};
    for (const auto& [width, height] : screens) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const Geometry g = phoneWindow(width, height);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.y + titleBar + g.height, height);
        EXPECT_LE(g.x + g.width, width);
        // The simulator's own size where it fits, otherwise its shape.
        if (height >= 40 + titleBar + 1170 + 8) {
            EXPECT_EQ(g.width, 540);
            EXPECT_EQ(g.height, 1170);
        } else {
            EXPECT_LT(g.height, 1170);
            EXPECT_NEAR(static_cast<double>(g.width) / g.height, 540.0 / 1170.0, 0.002);
        }
    }
}
