#include "turbo/model/TurboStandardCardGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace zintaro {

namespace {

bool valid(const TurboPixelRect& r) {
    int64_t sink = 0;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && !__builtin_add_overflow(r.x, r.width, &sink) &&
           !__builtin_add_overflow(r.y, r.height, &sink);
}

std::optional<TurboPixelRect> intersection(const TurboPixelRect& a, const TurboPixelRect& b) {
    if (!valid(a) || !valid(b)) return std::nullopt;
    int64_t left = std::max(a.x, b.x), right = std::min(a.x + a.width, b.x + b.width);
    int64_t top = std::max(a.y, b.y), bottom = std::min(a.y + a.height, b.y + b.height);
    if (left >= right || top >= bottom) return std::nullopt;
    return TurboPixelRect{left, top, right - left, bottom - top};
}

bool contains(const TurboPixelRect& a, const TurboPixelRect& b) {
    return valid(a) && valid(b) && b.x >= a.x && b.y >= a.y && b.x + b.width <= a.x + a.width &&
           b.y + b.height <= a.y + a.height;
}

}  // namespace

std::optional<int64_t> TurboStandardCardGeometry::scaled(int64_t referenceValue, const TurboPixelRect& listRect) {
    if (referenceValue < 0 || listRect.width < 1) return std::nullopt;
    double value = std::round(static_cast<double>(referenceValue) * static_cast<double>(listRect.width) /
                              static_cast<double>(referenceListWidth));
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0)
        return std::nullopt;
    return std::max<int64_t>(static_cast<int64_t>(value), 1);
}

std::optional<TurboStandardCardGeometry> TurboStandardCardGeometry::derive(const TurboPixelRect& list,
                                                                           const TurboPixelRect& card,
                                                                           std::optional<int64_t> sourceOriginY) {
    if (!valid(list) || !valid(card) || !contains(list, card) || card.x != list.x || card.width != list.width)
        return std::nullopt;
    auto s3 = scaled(3, list), s4 = scaled(4, list), s120 = scaled(120, list), s154 = scaled(154, list),
         s131 = scaled(131, list), s6 = scaled(6, list), s5 = scaled(5, list), s152 = scaled(152, list),
         s8 = scaled(8, list);
    if (!s3 || !s4 || !s120 || !s154 || !s131 || !s6 || !s5 || !s152 || !s8) return std::nullopt;
    const int64_t w = list.width;
    int64_t textX = std::min(w - 1, *s131);
    int64_t textWidth = (w - textX) - std::min(w - textX - 1, *s5);
    int64_t pictureWidth = std::min(w - *s3, *s120);
    int64_t origin = sourceOriginY.value_or(card.y);
    if (origin < 0 || pictureWidth <= 0) return std::nullopt;

    int64_t imageTop = 0, textTop = 0;
    if (__builtin_add_overflow(origin, *s4, &imageTop) || __builtin_add_overflow(origin, *s6, &textTop))
        return std::nullopt;
    auto imageRect = intersection({list.x + *s3, imageTop, pictureWidth, *s154}, card);
    if (!imageRect) return std::nullopt;
    auto textRect = intersection({list.x + textX, textTop, std::max<int64_t>(1, textWidth), *s152}, card);
    if (!textRect) return std::nullopt;

    int64_t columnWidth = textX - *s3 - *s8;
    if (columnWidth <= 0 || *s8 <= 0 || textWidth <= 0) return std::nullopt;
    TurboStandardCardGeometry g{*imageRect,
                                *textRect,
                                {list.x + *s3, card.y, columnWidth, card.height},
                                {list.x + *s3 + columnWidth, card.y, *s8, card.height},
                                {list.x + textX, card.y, textWidth, card.height}};
    if (!contains(card, g.imageColumnRect) || !contains(card, g.gutterRect) || !contains(card, g.textColumnRect))
        return std::nullopt;
    return g;
}

}  // namespace zintaro
