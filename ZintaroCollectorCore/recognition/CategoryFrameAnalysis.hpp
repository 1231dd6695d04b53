#pragma once
// One category reading of one frame: the primary rail, the secondary chip row or the open
// secondary panel.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/CapturedFrame.hpp"
#include "recognition/CategoryRecords.hpp"

namespace zintaro {

struct CategoryFrameAnalysis {
    CategoryRailSnapshot snapshot;
    std::optional<ConfirmedCategory> selectedCategory;
    // The chip the row itself highlights, where a section heading at the list's top named the
    // selected category instead (a list too short to scroll keeps its first heading there).
    std::optional<ConfirmedCategory> highlightedChip;
    std::set<std::string> visibleIdentities;
    // The row's first chip begins right at the row's start: once the row has been moved on, it
    // may be a chip cut there, its label read short or wrong.
    bool firstChipAtRowEdge = false;
    uint64_t frameHash = 0;         // average hash of the list region
    uint64_t categoryRailHash = 0;  // average hash of the region read
    bool secondaryPanelExpanded = false;
    std::optional<Point> secondaryPanelDisclosureTarget;
    std::optional<Point> secondaryPanelCollapseTarget;
    bool operator==(const CategoryFrameAnalysis&) const = default;
};

class CategoryFrameAnalyzing {
public:
    virtual ~CategoryFrameAnalyzing() = default;
    virtual CategoryFrameAnalysis analyzeCategories(const CapturedFrame& frame) = 0;
};

class SecondaryCategoryFrameAnalyzing {
public:
    virtual ~SecondaryCategoryFrameAnalyzing() = default;
    virtual CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& frame) = 0;
    // The chip row alone, without the panel under it: enough where only the row's highlight is
    // asked about. Nothing when the reader cannot read it so (a chip read short, which only
    // the panel completes); the whole reading answers then.
    virtual std::optional<CategoryFrameAnalysis> analyzeSecondaryChipRow(const CapturedFrame&) { return std::nullopt; }
};

}  // namespace zintaro
