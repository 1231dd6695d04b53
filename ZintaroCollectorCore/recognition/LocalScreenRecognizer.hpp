#pragma once
// The one service that reads captured frames of the mirroring window: product-list screens,
// the primary category rail, the secondary chips and panel, the content regions and the
// all-products tab, the store title, the merchant page and overlays.
//
// Operations are serialised: one recogniser reads one frame at a time, including the waits for
// text recognition (each engine and run preparation build their own recogniser). The mutex is
// never held while calling anything that could call back into the recogniser.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/CategoryRecords.hpp"
#include "recognition/LayoutAnalyzer.hpp"
#include "recognition/OCRService.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "recognition/ProductImageService.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "recognition/StoreIdentityRecognizing.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"

namespace zintaro {

struct AdaptiveContentRegions {
    NormalizedRect categoryRegion;
    NormalizedRect listRegion;
    bool isProductTabAnchored = false;
    bool operator==(const AdaptiveContentRegions&) const = default;
};

struct SecondarySectionDividerEvidence {
    ConfirmedCategory category;  // the name the heading shows
    RecognizedLine line;         // the heading as recognised
    int64_t adjacentCardIndex = 0;
    double distance = 0;  // from the heading's centre down to its card
    bool listed = true;   // false: no chip shown names it
    bool operator==(const SecondarySectionDividerEvidence&) const = default;
};

struct RepeatedSecondaryCategoryEvidence {
    std::string identity;
    std::string label;
    RecognizedLine chipLine;
    bool operator==(const RepeatedSecondaryCategoryEvidence&) const = default;
};

class LocalScreenRecognizer final : public ScreenRecognizing,
                                    public CategoryFrameAnalyzing,
                                    public SecondaryCategoryFrameAnalyzing,
                                    public StoreIdentityRecognizing {
public:
    LocalScreenRecognizer(CalibrationProfile profile, WindowDescriptor window, OCRService ocr, LayoutAnalyzer layout,
                          std::shared_ptr<const ProductImageStoring> images,
                          std::shared_ptr<const ProductDraftParsing> parser);

    const CalibrationProfile profile;
    const WindowDescriptor window;
    const OCRService ocr;
    const LayoutAnalyzer layout;
    const std::shared_ptr<const ProductImageStoring> images;
    const std::shared_ptr<const ProductDraftParsing> parser;

    // Ports.
    RecognizedScreen recognize(const CapturedFrame& frame, const std::string& category) override;
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame& frame) override;
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& frame) override;
    std::optional<CategoryFrameAnalysis> analyzeSecondaryChipRow(const CapturedFrame& frame) override;
    std::optional<std::string> recognizeStoreName(const CapturedFrame& frame) override;
    bool hasMirrorInterruption(const CapturedFrame& frame) override;
    bool hasReviewOverlay(const CapturedFrame& frame) override;
    std::optional<AllProductsTabRecognition> locateAllProductsTab(const CapturedFrame& frame) override;
    std::optional<StoreTitleRecognition> locateStoreTitle(const CapturedFrame& frame) override;
    std::optional<MerchantInfoRecognition> recognizeMerchantInfo(const CapturedFrame& frame) override;

    // The content regions of a frame (anchored below the all-products tab when it is visible).
    AdaptiveContentRegions contentRegions(const CapturedFrame& frame);

    // Readings of lines already recognised; they never fail.
    CategoryFrameAnalysis analyzeCategoryLines(const std::vector<RecognizedLine>& lines, const CapturedFrame& frame,
                                               const AdaptiveContentRegions& regions) const;
    CategoryFrameAnalysis analyzeSecondaryCategoryLines(const std::vector<RecognizedLine>& lines, const CapturedFrame& frame,
                                                        const NormalizedRect& listRegion, const NormalizedRect& secondaryRegion,
                                                        bool isProductTabAnchored,
                                                        std::optional<RecognizedLine>* shortSelectedRead = nullptr) const;
    CategoryFrameAnalysis analyzeExpandedSecondaryCategoryLines(const std::vector<RecognizedLine>& lines,
                                                                const CapturedFrame& frame, const NormalizedRect& listRegion,
                                                                const NormalizedRect& panelRegion) const;

    // --- Shared image and text tests.
    // 64-bit average hash of a region (8 × 8 grey, a bit per pixel at or above the mean, first
    // pixel in the most significant bit); 0 when no crop can be made.
    static uint64_t perceptualHash(const BgraImage& image, const NormalizedRect& region);
    static int detailContentSignalCount(std::string_view text);
    static bool hasDetailPurchaseBar(const BgraImage& image);
    static bool isPlausibleProductLike(std::string_view text);

    // --- Primary rail.
    static std::string normalizedCategoryLabel(std::string_view text);
    static double rowLuminance(const BgraImage& image, const RecognizedLine& line, const NormalizedRect& categoryRegion);
    static std::optional<size_t> conservativeSelectedIndex(const std::vector<RecognizedLine>& candidates,
                                                           const BgraImage& image, const NormalizedRect& categoryRegion);

    // --- Secondary chips and panel.
    static NormalizedRect secondaryPanelRegion(const NormalizedRect& listRegion);
    static NormalizedRect secondaryChipRegion(const NormalizedRect& listRegion);
    static bool isAllLikeSecondaryLabel(std::string_view text);
    // A line shaped as a section heading of the list names a section (not 全部 or the like).
    static bool isSectionHeadingText(std::string_view text);
    static bool isSecondaryCategoryNoise(std::string_view text);
    static bool isSecondaryExpansionControl(const RecognizedLine& line);
    static bool isSecondaryCollapseControl(const RecognizedLine& line);
    static std::optional<RecognizedLine> secondaryExpansionControl(const std::vector<RecognizedLine>& lines);
    static bool containsSecondaryCollapseControl(const std::vector<RecognizedLine>& lines);
    // One Han character where a chip stands: a label read short, never a chip of its own.
    static bool isShortChipRead(const RecognizedLine& chip);
    // A chip read as one character in the chip row's crop (虾 for 虾蟹 on a highlighted pill) is
    // often read whole in a wider crop of the same frame: that reading replaces it.
    static std::vector<RecognizedLine> completingShortChipReads(std::vector<RecognizedLine> chipLines,
                                                                const std::vector<RecognizedLine>& widerLines);
    // A chip's label read unsure at the accurate level, as a highlighted pill's can be (生描 for
    // 生抽 at 0.73), is often read surely at the fast level: a surer reading of the same place
    // replaces it.
    static constexpr double kSureChipReadConfidence = 0.9;
    static bool isUnsureChipRead(const RecognizedLine& chip);
    static std::vector<RecognizedLine> surerChipReads(std::vector<RecognizedLine> chipLines,
                                                      const std::vector<RecognizedLine>& otherReading);
    static double chipWarmth(const BgraImage& image, const RecognizedLine& line, const NormalizedRect& categoryRegion);
    static std::optional<size_t> conservativeHorizontalSelectedIndex(const std::vector<RecognizedLine>& candidates,
                                                                     const BgraImage& image,
                                                                     const NormalizedRect& categoryRegion);
    static std::optional<RepeatedSecondaryCategoryEvidence> repeatedSecondaryCategoryEvidence(
        const std::vector<RecognizedLine>& panelLines, const NormalizedRect& secondaryRegion, const NormalizedRect& panelRegion);
    // A product price below an empty chip band: the list is drawn and no chip row came with it.
    static bool showsListBelowEmptyChipBand(const std::vector<RecognizedLine>& panelLines,
                                            const NormalizedRect& secondaryRegion);
    static std::optional<ConfirmedCategory> secondaryCategoryFromVisibleSectionHeading(
        const std::vector<RecognizedLine>& panelLines, const CategoryFrameAnalysis& analysis,
        const NormalizedRect& secondaryRegion, const NormalizedRect& panelRegion);
    // The section heading just under the chip row that a highlighted chip read short begins.
    static std::optional<ConfirmedCategory> secondaryCategoryFromShortChipRead(const std::vector<RecognizedLine>& panelLines,
                                                                               const RecognizedLine& shortRead,
                                                                               const NormalizedRect& secondaryRegion,
                                                                               const NormalizedRect& panelRegion);

    // --- Category confirmation.
    static bool categoryLabelsMatch(std::string_view a, std::string_view b);
    static bool categoryLabelsDifferOnlyByLeiSuffix(std::string_view a, std::string_view b);
    static std::optional<ConfirmedCategory> anchoredSecondaryCategory(std::string_view expectedLabel,
                                                                      const std::optional<ConfirmedCategory>& selected);
    static std::optional<ConfirmedCategory> hierarchicalConfirmedCategory(const std::optional<ConfirmedCategory>& primary,
                                                                          const std::optional<ConfirmedCategory>& secondary,
                                                                          std::string_view expectedLabel,
                                                                          bool allowSecondaryTransition);

    // --- Content regions and the all-products tab.
    static std::vector<NormalizedRect> productPageTabCandidates(const std::vector<RecognizedLine>& lines);
    static AdaptiveContentRegions adaptiveContentRegions(const CalibrationProfile& profile, const NormalizedRect& productTab);
    static bool hasSelectedProductTabIndicator(const BgraImage& image, const NormalizedRect& productTab);
    static NormalizedRect tabStripRegion(const NormalizedRect& productTab);

    // --- Store title, merchant page and overlays.
    static std::string normalizedStoreTitle(std::string_view text);
    static bool isTitleChrome(std::string_view text);
    static bool hasStoreTitleEvidence(std::string_view text);
    static bool hasIndependentStorePrefix(std::string_view text);
    static bool hasLocationQualifierShape(std::string_view text);
    static bool hasTruncatedLocationQualifierShape(std::string_view text);
    static bool isIndependentStorePrefixWithParenthesizedLocation(std::string_view text);
    static bool isReviewOverlayText(std::string_view text);
    struct TitleCandidate {
        std::string name;
        NormalizedRect box;
        double score = 0;
    };
    // The best title among lines recognised in a region, when it is clearly ahead.
    static std::optional<TitleCandidate> strongestStoreTitle(const std::vector<RecognizedLine>& lines,
                                                            const NormalizedRect& region);
    static std::optional<std::string> merchantStoreName(const std::vector<RecognizedLine>& lines,
                                                        const RecognizedLine& header);

    // --- Section dividers.
    static std::vector<SecondarySectionDividerEvidence> secondarySectionDividerEvidences(
        const std::vector<RecognizedLine>& listLines, const std::vector<CardLayout>& cards, const CategoryFrameAnalysis& analysis,
        const NormalizedRect& listRegion, const NormalizedRect& secondaryRegion);
    static CardLayout removingSecondarySectionDivider(std::string_view text, const CardLayout& card);
    // The texts of the list lines that stand and read as section headings, with a card below
    // them or not.
    static std::vector<std::string> sectionHeadingLabels(const std::vector<RecognizedLine>& listLines,
                                                         const NormalizedRect& listRegion, const NormalizedRect& secondaryRegion);
    static bool isStandaloneSlashSectionHeading(const CardLayout& card);

private:
    // The point that opens the secondary panel: the all-categories control among `lines`, or
    // the disclosure at the row's end of an anchored row that starts with an all-like chip.
    void setSecondaryPanelDisclosure(CategoryFrameAnalysis& analysis, const std::vector<RecognizedLine>& lines,
                                     const CapturedFrame& frame, const NormalizedRect& chipRegion,
                                     bool isProductTabAnchored) const;

    struct CachedContentAnchor {
        NormalizedRect productTab;
        uint64_t signature = 0;
        AdaptiveContentRegions regions;
    };

    AdaptiveContentRegions contentRegionsLocked(const CapturedFrame& frame);
    std::optional<NormalizedRect> selectedProductTab(const NormalizedRect& region, const CapturedFrame& frame) const;
    std::optional<AllProductsTabRecognition> locateAllProductsTabLocked(const CapturedFrame& frame) const;
    std::optional<StoreTitleRecognition> locateStoreTitleLocked(const CapturedFrame& frame) const;
    std::optional<TitleCandidate> strongestStoreTitle(const NormalizedRect& region, const CapturedFrame& frame) const;
    RecognizedScreen recognizeLocked(const CapturedFrame& frame, const std::string& category);
    // Where a heading reading as the label stands among the headings seen, in list order.
    std::optional<size_t> headingSeenAt(const std::string& label) const;
    static bool samePixels(const BgraImage& a, const BgraImage& b);

    Point screenPoint(const CapturedFrame& frame, Point unitPoint) const;
    std::vector<RecognizedLine> recognizeRegion(const CapturedFrame& frame, const NormalizedRect& region,
                                                std::optional<OCRRecognitionLevel> level) const;
    // The chip row read on its least colour channel: a label coloured on a tinted pill (the
    // highlighted chip's orange on peach, which the recogniser reads unsure or wrong) then shows
    // dark on light, as the other chips' labels do.
    std::vector<RecognizedLine> recognizeChipRow(const CapturedFrame& frame, const NormalizedRect& chipRegion,
                                                 OCRRecognitionLevel level) const;

    // The last screen read: a still screen offered again (the engine offers it again while it
    // waits for the screen to change) is read once.
    struct LastScreen {
        BgraImage image;
        Rect windowFrame;
        Rect contentRect;
        std::string category;
        RecognizedScreen screen;
    };

    std::mutex mutex_;  // serialises the operations; guards the anchor cache, the last screen and the headings
    std::optional<CachedContentAnchor> cachedContentAnchor_;
    std::optional<LastScreen> lastScreen_;
    // The section headings read in the list since the expected primary last changed: a later
    // screen whose highlighted chip is cut at the chip row's end has its section named by them.
    std::string headingsPrimary_;
    std::vector<std::string> headingsSeen_;
};

}  // namespace zintaro
