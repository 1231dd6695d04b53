#pragma once
// One line of recognised text, where it lies and what it is on a product card.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/NormalizedRect.hpp"

namespace zintaro {

enum class RecognizedLineRole { name, struckPrice, prominentPrice, promotionLabel, sales, other };
const char* caseName(RecognizedLineRole role);
// The role a case name spells, as caseName writes it.
std::optional<RecognizedLineRole> recognizedLineRoleNamed(std::string_view name);

struct RecognizedLine {
    std::string text;
    double confidence = 0;
    NormalizedRect box;
    RecognizedLineRole role = RecognizedLineRole::other;
    // Read as a price with a line struck through it: a regular price, never the prominent one.
    bool struckThrough = false;
    bool operator==(const RecognizedLine&) const = default;
};

}  // namespace zintaro

// Hashing follows equality: the fields in declaration order.
template <>
struct std::hash<zintaro::RecognizedLine> {
    size_t operator()(const zintaro::RecognizedLine& line) const noexcept;
};
