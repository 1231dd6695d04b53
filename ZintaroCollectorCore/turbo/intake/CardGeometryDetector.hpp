#pragma once
// Finds the product cards of one frame by the pixels of its list region: by the blank bands
// between cards, else by content runs of a card's height, else by the coloured marks on the
// cards, on a lattice of the card pitch.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/BgraImage.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

namespace zintaro {

class CardGeometryDetectorError : public std::exception {
public:
    enum class Case { incompatibleImageGeometry, invalidListViewport, imageConversionFailed };
    explicit CardGeometryDetectorError(Case kind) : kind_(kind) {}
    Case kind() const { return kind_; }
    const char* caseName() const noexcept;  // for logs
    const char* what() const noexcept override;
    bool operator==(const CardGeometryDetectorError& o) const { return kind_ == o.kind_; }

private:
    Case kind_;
};

class CardGeometryDetector final : public TurboCardDetecting {
public:
    // `anchorScanObserver` is told each time a detection falls back to the coloured marks.
    explicit CardGeometryDetector(std::function<void()> anchorScanObserver = {});

    // Observations ordered by the top of their logical rectangle; empty when no card shows.
    std::vector<TurboCardObservation> detect(const BgraImage& image, const TurboFrameRecord& frame,
                                             const TurboFramePlacement& placement) override;

    // Pieces with a meaning of their own (exposed for tests).
    struct CardRow {
        int64_t start = 0, end = 0;
        bool hasTrailingBoundary = false;
        bool preservesVisibleIntersection = false;
        bool operator==(const CardRow&) const = default;
    };
    enum class AnchorKind { label, completion };
    struct Anchor {
        int64_t cardStart = 0;
        AnchorKind kind = AnchorKind::label;
        bool operator==(const Anchor&) const = default;
    };
    static std::vector<CardRow> cardRows(const BgraImage& image, const TurboPixelRect& list);
    static std::vector<Anchor> productAnchors(const BgraImage& image, const TurboPixelRect& list);
    static std::vector<int64_t> cardStarts(const std::vector<Anchor>& anchors, int64_t period, int64_t maximumDeviation);
    static int64_t circularMedian(const std::vector<int64_t>& values, int64_t period);
    static bool isPlaceholder(const BgraImage& image, const TurboPixelRect& crop);

    // The product list's columns in a frame that shows cards: from the list's left edge, s3
    // left of where the card pictures begin, to the right edge of the frame's content, which
    // the list reaches. Every length of the card layout scales with the list's width, and an
    // operator never draws the list region to the pixel. `drawn` gives the rows to look at
    // and where to look: within a tenth of the content's width of its left edge. Nothing
    // when no column of pictures shows there; the result keeps the rows of `drawn`.
    static std::optional<TurboPixelRect> measuredListColumns(const BgraImage& image, const TurboPixelRect& drawn,
                                                             const TurboPixelRect& content);
    static uint64_t structuralHash(const TurboPixelRect& card, const TurboPixelRect& image, const TurboPixelRect& text);

private:
    std::function<void()> anchorScanObserver_;
};

}  // namespace zintaro
