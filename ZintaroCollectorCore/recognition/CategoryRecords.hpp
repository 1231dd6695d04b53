#pragma once
// The category records that screen reading fills and navigation acts on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/Geometry.hpp"

namespace zintaro {

struct CategoryTarget {
    std::string identity;  // normalised label, used for comparisons
    std::string label;     // as displayed
    Point center;          // screen point at which the category is clicked
    bool operator==(const CategoryTarget&) const = default;
};

// The category a screen shows as selected; for a hierarchical category the label is the
// storage label ("primary > secondary") and the identity its normalised form.
struct ConfirmedCategory {
    std::string identity;
    std::string label;
    bool operator==(const ConfirmedCategory&) const = default;
};

struct CategoryTraversalPolicy {
    // The comparison identity of a label: emoji removed, all whitespace removed, lower-cased.
    static std::string normalized(std::string_view label);
    static bool isPresale(const CategoryTarget& target);
};

struct CategoryRailSnapshot {
    std::vector<CategoryTarget> targets;  // rail order
    Point railCenter;                     // where rail scrolls are posted
    int32_t scrollDelta = 0;              // one forward rail scroll; negative scrolls forward
    bool endConfirmed = false;            // the end of the rail is visible
    bool operator==(const CategoryRailSnapshot&) const = default;
};

}  // namespace zintaro
