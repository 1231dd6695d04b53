#pragma once
// Unit rectangles: where a region or a recognised line lies in an image, independent of its size.

#include <cstddef>
#include <functional>

#include "support/Geometry.hpp"
#include "support/Json.hpp"

namespace zintaro {

// A rectangle in unit coordinates of an image or window region (origin top-left).
// Nothing is enforced: values outside 0..1, empty sizes and NaN can be built.
struct NormalizedRect {
    double x = 0, y = 0, width = 0, height = 0;

    // The rectangle this unit rectangle covers inside `r` (standardised first; no clamping).
    Rect denormalized(const Rect& r) const;
    bool operator==(const NormalizedRect&) const = default;  // NaN is unequal to itself

    Json toJson() const;
    static NormalizedRect fromJson(const Json& json);  // throws JsonError
};

}  // namespace zintaro

// Hashing follows equality: the fields in declaration order.
template <>
struct std::hash<zintaro::NormalizedRect> {
    size_t operator()(const zintaro::NormalizedRect& rect) const noexcept;
};
