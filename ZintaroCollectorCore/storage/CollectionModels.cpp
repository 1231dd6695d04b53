#include "storage/CollectionModels.hpp"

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

const char* caseName(RecognizedLineRole role) {
    switch (role) {
        case RecognizedLineRole::name: return "name";
        case RecognizedLineRole::struckPrice: return "struckPrice";
        case RecognizedLineRole::prominentPrice: return "prominentPrice";
        case RecognizedLineRole::promotionLabel: return "promotionLabel";
        case RecognizedLineRole::sales: return "sales";
        case RecognizedLineRole::other: return "other";
    }
    return "other";
}

const char* caseName(CollectionState::Kind kind) {
    using K = CollectionState::Kind;
    switch (kind) {
        case K::idle: return "idle";
        case K::preparing: return "preparing";
        case K::calibrating: return "calibrating";
        case K::running: return "running";
        case K::paused: return "paused";
        case K::waitingForMirror: return "waitingForMirror";
        case K::waitingForUser: return "waitingForUser";
        case K::completed: return "completed";
        case K::failed: return "failed";
    }
    return "idle";
}

}  // namespace zintaro

size_t std::hash<zintaro::NormalizedRect>::operator()(const zintaro::NormalizedRect& rect) const noexcept {
    return zintaro::Hasher().combine(rect.x).combine(rect.y).combine(rect.width).combine(rect.height).finalize();
}

size_t std::hash<zintaro::RecognizedLine>::operator()(const zintaro::RecognizedLine& line) const noexcept {
    return zintaro::Hasher().combine(line.text).combine(line.confidence).combine(line.box).combine(line.role).finalize();
}

size_t std::hash<zintaro::RecognizedCard>::operator()(const zintaro::RecognizedCard& card) const noexcept {
    zintaro::Hasher hasher;
    hasher.combine(card.lines.size());
    for (const auto& line : card.lines) hasher.combine(line);
    return hasher.finalize();
}
