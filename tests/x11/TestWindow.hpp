#pragma once
// A small window of our own with the mirroring window's class and a known picture, served
// by a thread of its own (it redraws on exposure and notes the buttons pressed in it).

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Geometry.hpp"

namespace zintaro::testing {

class TestWindow {
public:
    struct Options {
        int x = 1400, y = 600, width = 300, height = 400;
        std::string title = "Test mirror";
        std::string windowClass;  // empty: the mirroring window's class
    };
    explicit TestWindow(Options options);
    TestWindow() : TestWindow(Options{}) {}
    ~TestWindow();

    uint32_t id() const { return window_; }
    int width() const { return options_.width; }
    int height() const { return options_.height; }
    // The expected pixel (B, G, R) at a window point.
    static uint32_t expectedPixel(int x, int y);
    // Waits until the window is viewable and drawn; answers its root frame.
    Rect waitUntilShown();
    void moveTo(int x, int y);
    void raise();
    void destroy();
    std::vector<int> pressedButtons() const;

private:
    void run();
    void draw();

    Options options_;
    Display* display_ = nullptr;
    Window window_ = 0;
    XImage* image_ = nullptr;
    std::vector<char> pixels_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> exposed_{false};
    mutable std::mutex mutex_;
    std::vector<int> buttons_;
    std::thread thread_;
};

}  // namespace zintaro::testing
