#pragma once
// One turbo capture of the mirroring window, as the capture delivers it, the frame ring
// holds it and the raw frame store writes it.

#include <cstdint>
#include <optional>

#include "support/BgraImage.hpp"
#include "support/Geometry.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

struct TurboCapturedFrame {
    Uuid id;
    int64_t sequence = 0;
    BgraImage pixelBuffer;  // shared by copies
    double capturedAt = 0;  // seconds since 1970, on the capture-time grid
    Rect windowFrame;
    Rect contentRect;
    double scaleFactor = 1;
    std::optional<Rect> screenRect;
};

}  // namespace zintaro
