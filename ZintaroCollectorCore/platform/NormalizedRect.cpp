#include "platform/NormalizedRect.hpp"

#include "support/Hashing.hpp"

namespace zintaro {

Rect NormalizedRect::denormalized(const Rect& r) const {
    Rect s = r.standardized();
    return {s.x + x * s.width, s.y + y * s.height, width * s.width, height * s.height};
}

Json NormalizedRect::toJson() const { return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}}; }

NormalizedRect NormalizedRect::fromJson(const Json& json) {
    return {requireNumber(json, "x"), requireNumber(json, "y"), requireNumber(json, "width"),
            requireNumber(json, "height")};
}

}  // namespace zintaro

size_t std::hash<zintaro::NormalizedRect>::operator()(const zintaro::NormalizedRect& rect) const noexcept {
    return zintaro::Hasher().combine(rect.x).combine(rect.y).combine(rect.width).combine(rect.height).finalize();
}
