#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zintaro {

// A 128-bit identifier. Text form: the canonical 36 characters with hyphens, upper case;
// parsing accepts either case.
struct Uuid {
    std::array<uint8_t, 16> bytes{};

    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);
    // Name-based identifier (version 5, SHA-1) in the given namespace.
    static Uuid nameBased(const Uuid& nameSpace, std::string_view name);
    std::string uppercaseString() const;
    std::string lowercaseString() const;
    bool isNil() const;

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;
};

}  // namespace zintaro

template <>
struct std::hash<zintaro::Uuid> {
    size_t operator()(const zintaro::Uuid& id) const noexcept;
};
