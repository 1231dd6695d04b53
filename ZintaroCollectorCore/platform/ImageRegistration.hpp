#pragma once
// Pixel work of the turbo analysis that needs the image library: resampling a BGRA image
// and measuring the vertical translation between two grey images.

#include <cstdint>
#include <optional>
#include <vector>

#include "support/BgraImage.hpp"

namespace zintaro {

// The image resampled to width × height (area averaging when shrinking, cubic otherwise);
// an image of the same size comes back unchanged. Empty for an empty image or size.
BgraImage resampledBgra(const BgraImage& image, int width, int height);

// Phase correlation of two grey images of equal size (row-major, width × height bytes).
// The answer is how far the content moved up from `previous` to `current`, in pixels:
// row y + d of `previous` shows what row y of `current` shows. Only shifts within half the
// height are told apart; nothing when the sizes differ or the measurement is not finite.
std::optional<double> phaseCorrelationUpwardShift(const std::vector<uint8_t>& previous,
                                                  const std::vector<uint8_t>& current, int width, int height);

}  // namespace zintaro
