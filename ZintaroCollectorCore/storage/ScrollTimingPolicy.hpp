#pragma once
#include <algorithm>
#include <cmath>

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

    static ScrollTimingPolicy production() { return {900, 1100}; }
    static ScrollTimingPolicy immediate() { return {0, 0}; }

    // The pause for a sample in 0...1; samples outside that range (or not finite) are
    // clamped, so the answer always lies within the range.
    int delayMilliseconds(double sample) const {
        const double span = double(maximumMilliseconds) - double(minimumMilliseconds);
        double s = sample;
        if (!std::isfinite(s) || s <= 0) s = 0;
        if (s > 1) s = 1;
        return minimumMilliseconds + static_cast<int>(std::round(s * span));
    }
};

}  // namespace zintaro
