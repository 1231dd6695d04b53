// A stand-in mirroring program for the reconnection test: shows a mirroring-class window
// titled by its first argument until it is terminated (or after a minute).
#include <chrono>
#include <thread>

#include "TestWindow.hpp"

int main(int argc, char** argv) {
    zintaro::testing::TestWindow::Options options;
    options.x = 1750;
    options.y = 100;
    options.width = 160;
    options.height = 320;
    if (argc > 1) options.title = argv[1];
    zintaro::testing::TestWindow window(options);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
