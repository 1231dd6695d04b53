#include "recognition/CategoryRecords.hpp"

#include "storage/CategoryPath.hpp"

namespace zintaro {

std::string CategoryTraversalPolicy::normalized(std::string_view label) { return CategoryLabelNormalizer::identity(label); }

bool CategoryTraversalPolicy::isPresale(const CategoryTarget& target) {
    return normalized(target.label).find("预售") != std::string::npos;
}

}  // namespace zintaro
