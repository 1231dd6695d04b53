#pragma once
// Groups the recognised lines of a product list into product cards: price lines first, one
// price anchor per card, one vertical band per anchor, a role for every line of the band, and
// where the card's square picture lies. Pure value type; never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/CollectionModels.hpp"

namespace zintaro {

struct CardLayout {
    NormalizedRect cardRegion;   // the visible part of the card's band
    NormalizedRect imageRegion;  // the product picture, square in pixels
    double visibleFraction = 0;
    RecognizedCard recognizedCard;  // the card's lines with their roles, top to bottom
    bool operator==(const CardLayout&) const = default;
};

struct LayoutAnalyzer {
    double minimumVisibleFraction = 0.99;

    // Cards of the list region, top to bottom. Lines are in unit coordinates of the frame; the
    // image size is in pixels. Empty when nothing qualifies or the size is not usable.
    std::vector<CardLayout> cards(const std::vector<RecognizedLine>& lines, const NormalizedRect& listRegion,
                                  double imageWidth, double imageHeight) const;

    // The trimmed text without per-unit prices, when a price is left; else the trimmed text.
    static std::string priceTextExcludingUnitBreakdown(std::string_view text);
    // Currency amounts in the order they occur.
    static std::vector<std::string> priceTokens(std::string_view text);
    static bool isPriceEvidence(const RecognizedLine& line);
    static NormalizedRect enclosingRect(const std::vector<NormalizedRect>& rects);

private:
    struct Anchor {
        std::vector<RecognizedLine> lines;
        double center = 0;
    };
    static std::vector<Anchor> groupedPriceAnchors(const std::vector<RecognizedLine>& lines, double medianLineHeight);
    static std::vector<RecognizedLine> assignSemantics(const std::vector<RecognizedLine>& bandLines,
                                                       const std::vector<RecognizedLine>& anchorPriceLines,
                                                       const RecognizedLine& salesLine, double fullHeight,
                                                       double medianLineHeight, double textColumnStart);
    static std::vector<RecognizedLine> semanticPriceLines(const std::vector<RecognizedLine>& lines);
};

}  // namespace zintaro
