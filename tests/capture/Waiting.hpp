#pragma once
// Waits (in real time) for another thread to reach a state; fails the test after 5 s.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zintaro::testing {

inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zintaro::testing
