#pragma once
#include <algorithm>

namespace zintaro {

// The range of the pause the standard engine waits before each list scroll.
struct ScrollTimingPolicy {
    int minimumMilliseconds = 0;
    int maximumMilliseconds = 0;

    ScrollTimingPolicy() = default;
    ScrollTimingPolicy(int minimum, int maximum) {
        minimum = std::max(0, minimum);
        maximum = std::max(0, maximum);
        minimumMilliseconds = std::min(minimum, maximum);
        maximumMilliseconds = std::max(minimum, maximum);
    }
    bool operator==(const ScrollTimingPolicy&) const = default;
};

}  // namespace zintaro
