#pragma once
// A plain window of this test process with the mirroring window's class, noting the mouse
// buttons pressed in it (served by a thread of its own).

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Geometry.hpp"

namespace zintaro::testing {

class MirrorTestWindow {
public:
    MirrorTestWindow(Rect frame, std::string title, std::string windowClass = "");
    ~MirrorTestWindow();
    MirrorTestWindow(const MirrorTestWindow&) = delete;
    MirrorTestWindow& operator=(const MirrorTestWindow&) = delete;

    uint32_t id() const { return uint32_t(window_); }
    // Waits until the window is viewable; answers its frame in root coordinates.
    Rect waitUntilShown();
    void moveTo(int x, int y);
    std::vector<int> pressedButtons() const;

private:
    void run();

    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> mapped_{false};
    mutable std::mutex mutex_;
    std::vector<int> buttons_;
    std::thread thread_;
};

}  // namespace zintaro::testing
