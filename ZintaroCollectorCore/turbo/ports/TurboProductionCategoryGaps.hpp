#pragma once
// The geometry the category processor reads a frame's sections by: the gaps between
// consecutive cards, those a heading fills, and a band across the list.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/NormalizedRect.hpp"
#include "storage/CategoryPath.hpp"
#include "turbo/ports/TurboProductionCategoryProcessor.hpp"

namespace zintaro::turbocategory {
inline std::string primaryIdentity(const std::string& primary) { return CategoryPath(primary, "").identity(); }

// The space between two consecutive cards of one frame, top to bottom.
struct CardGap {
    double top = 0;  // the upper card's lower edge
    double height = 0;
};

// A band across a frame's list, from list row `top` to row `bottom`, as a unit rectangle of the frame.
inline NormalizedRect listBand(const TurboFrameRecord& record, double top, double bottom) {
    const TurboPixelRect& list = record.sourceListRect;
    const double width = static_cast<double>(record.width), height = static_cast<double>(record.height);
    return {static_cast<double>(list.x) / width, (static_cast<double>(list.y) + top) / height,
            static_cast<double>(list.width) / width, (bottom - top) / height};
}

inline std::vector<CardGap> cardGaps(const std::vector<TurboCardObservation>& observations) {
    std::vector<const TurboCardObservation*> sorted;
    for (const auto& o : observations) sorted.push_back(&o);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->logicalRect.y < b->logicalRect.y; });
    std::vector<CardGap> gaps;
    for (size_t i = 1; i < sorted.size(); ++i) {
        const double top = sorted[i - 1]->logicalRect.y + sorted[i - 1]->logicalRect.height;
        gaps.push_back({top, sorted[i]->logicalRect.y - top});
    }
    return gaps;
}

// The gaps between consecutive cards that a heading fills: kHeadingShare to 0.75 of the
// frame's whole-card height (a missed card leaves a gap of a whole card).
inline std::vector<CardGap> headingGaps(const std::vector<TurboCardObservation>& observations) {
    using Processor = TurboProductionCategoryProcessor;
    const auto wholeCard = Processor::wholeCardHeight(observations);
    if (!wholeCard) return {};
    const double card = *wholeCard;
    std::vector<CardGap> gaps;
    for (const CardGap& gap : cardGaps(observations))
        if (gap.height >= Processor::kHeadingShare * card && gap.height <= 0.75 * card) gaps.push_back(gap);
    return gaps;
}

}  // namespace zintaro::turbocategory
