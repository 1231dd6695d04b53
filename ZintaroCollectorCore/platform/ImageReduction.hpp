#pragma once
// Small summaries of an image for hashes and colour tests, computed with the image library
// of the platform.

#include <array>
#include <cstdint>
#include <vector>

#include "support/BgraImage.hpp"

namespace zintaro {

// A grey thumbnail of `width` by `height` pixels, row by row; each pixel is the area average
// of what it covers, so the reduction does not alias. Empty for an empty image.
std::vector<uint8_t> greyThumbnail(const BgraImage& image, int width, int height);

// The mean of each channel over the whole image, in the image's order (B, G, R, A).
std::array<double, 4> channelMeans(const BgraImage& image);

}  // namespace zintaro
