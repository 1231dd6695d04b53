#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace zintaro {

// The category a product belongs to: a primary label and an optional secondary label,
// stored as one text ("primary" or "primary > secondary").
struct CategoryPath {
    std::string primary;
    std::string secondary;  // empty: no secondary level, or the all-products choice

    static constexpr std::string_view separator = " > ";

    CategoryPath() = default;
    CategoryPath(std::string_view primary, std::string_view secondary);
    static CategoryPath fromStorageLabel(std::string_view storageLabel);

    std::string storageLabel() const;
    std::string identity() const;
    static bool isAllLikeSecondaryLabel(std::string_view label);

    bool operator==(const CategoryPath&) const = default;
};

// Reduces a category label to its comparison key.
struct CategoryLabelNormalizer {
    static std::string removingEmoji(std::string_view text);
    static std::string identity(std::string_view label);
};

}  // namespace zintaro

template <>
struct std::hash<zintaro::CategoryPath> {
    size_t operator()(const zintaro::CategoryPath& path) const noexcept;
};
