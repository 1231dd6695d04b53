#include "storage/CollectionModels.hpp"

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
