#include "platform/RecognizedLine.hpp"

#include "support/Hashing.hpp"

namespace zintaro {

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

std::optional<RecognizedLineRole> recognizedLineRoleNamed(std::string_view name) {
    for (auto role : {RecognizedLineRole::name, RecognizedLineRole::struckPrice, RecognizedLineRole::prominentPrice,
                      RecognizedLineRole::promotionLabel, RecognizedLineRole::sales, RecognizedLineRole::other})
        if (name == caseName(role)) return role;
    return std::nullopt;
}

}  // namespace zintaro

size_t std::hash<zintaro::RecognizedLine>::operator()(const zintaro::RecognizedLine& line) const noexcept {
    return zintaro::Hasher().combine(line.text).combine(line.confidence).combine(line.box).combine(line.role).combine(line.struckThrough).finalize();
}
