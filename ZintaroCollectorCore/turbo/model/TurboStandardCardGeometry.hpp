#pragma once
// The standard layout of one product card (picture left, text block right), given in
// pixels of a list 334 pixels wide and derived for a card crop of a stored frame. The card
// detector measures inside it; the evidence checks use it to prove a picture crop is the
// card's standard picture rectangle.

#include <cstdint>
#include <optional>

#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct TurboStandardCardGeometry {
    TurboPixelRect imageRect;
    TurboPixelRect textRect;
    TurboPixelRect imageColumnRect;
    TurboPixelRect gutterRect;
    TurboPixelRect textColumnRect;

    static constexpr int64_t referenceListWidth = 334;

    bool operator==(const TurboStandardCardGeometry&) const = default;

    // A reference length scaled to the list's width, half away from zero, at least 1;
    // nothing for a negative value or a list narrower than 1 pixel.
    static std::optional<int64_t> scaled(int64_t referenceValue, const TurboPixelRect& listRect);
    // The rectangles of a card crop spanning the list's width; `sourceOriginY` is the card's
    // true top row when it is cut off above the crop. Nothing for an impossible geometry.
    static std::optional<TurboStandardCardGeometry> derive(const TurboPixelRect& sourceListRect,
                                                           const TurboPixelRect& cardCropRect,
                                                           std::optional<int64_t> sourceOriginY);
};

}  // namespace zintaro
