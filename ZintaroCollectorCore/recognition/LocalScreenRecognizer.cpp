#include "recognition/LocalScreenRecognizer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/ImageReduction.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

using screentext::centerY;
using screentext::compact;
using screentext::has;

const char* caseName(ProductParseFailureDisposition disposition) {
    switch (disposition) {
        case ProductParseFailureDisposition::unresolved: return "unresolved";
        case ProductParseFailureDisposition::intentionallyIgnored: return "intentionallyIgnored";
    }
    return "unresolved";
}

namespace {
const NormalizedRect kInterruptionRegion{0, 0.18, 1.0, 0.7};
const NormalizedRect kPurchaseBarRegion{0.64, 0.9, 0.34, 0.08};
const char* const kDetailKeywords[] = {"加入购物车", "凑单购买", "不支持7天无理由退货", "商品详情", "问Quollo", "规格"};
}  // namespace

LocalScreenRecognizer::LocalScreenRecognizer(CalibrationProfile profile_, WindowDescriptor window_, OCRService ocr_,
                                             LayoutAnalyzer layout_, std::shared_ptr<const ProductImageStoring> images_,
                                             std::shared_ptr<const ProductDraftParsing> parser_)
    : profile(profile_), window(std::move(window_)), ocr(std::move(ocr_)), layout(layout_), images(std::move(images_)),
      parser(std::move(parser_)) {}

Point LocalScreenRecognizer::screenPoint(const CapturedFrame& frame, Point unitPoint) const {
    return frame.screenPoint(unitPoint, window.frame);
}

std::vector<RecognizedLine> LocalScreenRecognizer::recognizeRegion(const CapturedFrame& frame, const NormalizedRect& region,
                                                                   std::optional<OCRRecognitionLevel> level) const {
    const std::vector<OCRSemanticRegion> regions{{RecognizedLineRole::other, region}};
    if (!level) return ocr.recognize(frame, regions);
    if (*level == OCRRecognitionLevel::fast) return ocr.recognizeFast(frame, regions);
    return ocr.recognizeAccurately(frame, regions);
}

std::vector<RecognizedLine> LocalScreenRecognizer::recognizeChipRow(const CapturedFrame& frame, const NormalizedRect& chipRegion,
                                                                    OCRRecognitionLevel level) const {
    const std::vector<OCRSemanticRegion> regions{{RecognizedLineRole::other, chipRegion, true}};
    return level == OCRRecognitionLevel::fast ? ocr.recognizeFast(frame, regions) : ocr.recognizeAccurately(frame, regions);
}

// ---------------------------------------------------------------- ports

RecognizedScreen LocalScreenRecognizer::recognize(const CapturedFrame& frame, const std::string& category) {
    std::lock_guard lock(mutex_);
    const auto& last = lastScreen_;
    // A screen with a heading read for the first time is read again: its second reading is
    // what confirms the heading.
    if (last && !last->screen.headingReadOnce && last->category == category &&
        last->windowFrame == frame.windowFrame && last->contentRect == frame.contentRect &&
        samePixels(last->image, frame.image)) {
        // The same pixels read the same; the products now come from this capture.
        RecognizedScreen again = last->screen;
        for (auto& product : again.products) product.sourceCaptureID = frame.id;
        return again;
    }
    lastScreen_.reset();
    RecognizedScreen screen = recognizeLocked(frame, category);
    lastScreen_ = LastScreen{frame.image, frame.windowFrame, frame.contentRect, category, screen};
    return screen;
}

CategoryFrameAnalysis LocalScreenRecognizer::analyzeCategories(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    const auto regions = contentRegionsLocked(frame);
    const auto lines = recognizeRegion(frame, regions.categoryRegion, OCRRecognitionLevel::accurate);
    return analyzeCategoryLines(lines, frame, regions);
}

CategoryFrameAnalysis LocalScreenRecognizer::analyzeSecondaryCategories(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    const auto regions = contentRegionsLocked(frame);
    const auto panel = secondaryPanelRegion(regions.listRegion);
    const auto chips = secondaryChipRegion(regions.listRegion);
    // The chip row is read beside the panel: two crops for two of the recogniser's workers,
    // where one after the other would leave one idle through each detection.
    std::vector<RecognizedLine> chipRead;
    Task chipReading([&] { chipRead = recognizeChipRow(frame, chips, OCRRecognitionLevel::accurate); },
                     Task::currentStopToken());
    // A failed panel reading leaves the task's destructor to cancel and await the chip row's.
    const auto panelLines = recognizeRegion(frame, panel, OCRRecognitionLevel::accurate);
    chipReading.join();
    if (containsSecondaryCollapseControl(panelLines))
        return analyzeExpandedSecondaryCategoryLines(panelLines, frame, regions.listRegion, panel);
    if (auto error = chipReading.error()) std::rethrow_exception(error);

    auto chipLines = completingShortChipReads(std::move(chipRead), panelLines);
    // The panel's crop is read at the same level and often reads the pill as short; the fast
    // level reads a highlighted pill differently, and often whole, or surer.
    if (std::any_of(chipLines.begin(), chipLines.end(), isShortChipRead) ||
        std::any_of(chipLines.begin(), chipLines.end(), isUnsureChipRead)) {
        const auto fast = recognizeChipRow(frame, chips, OCRRecognitionLevel::fast);
        chipLines = surerChipReads(completingShortChipReads(std::move(chipLines), fast), fast);
    }
    std::optional<RecognizedLine> shortRead;
    auto a = analyzeSecondaryCategoryLines(chipLines, frame, regions.listRegion, chips, regions.isProductTabAnchored, &shortRead);
    const auto e = repeatedSecondaryCategoryEvidence(panelLines, chips, panel);
    if (a.snapshot.targets.empty() && e) {
        CategoryFrameAnalysis r;
        const Point center = screenPoint(frame, {screentext::centerX(e->chipLine.box), centerY(e->chipLine)});
        r.snapshot.targets = {CategoryTarget{e->identity, e->label, center}};
        r.snapshot.railCenter = center;
        r.snapshot.scrollDelta = a.snapshot.scrollDelta;
        r.snapshot.endConfirmed = false;
        r.selectedCategory = ConfirmedCategory{e->identity, e->label};
        r.visibleIdentities = {e->identity};
        r.frameHash = a.frameHash;
        r.categoryRailHash = a.categoryRailHash;
        return r;
    }
    if (auto heading = secondaryCategoryFromVisibleSectionHeading(panelLines, a, chips, panel)) {
        a.highlightedChip = a.selectedCategory;
        a.selectedCategory = heading;
    } else if (a.selectedCategory && !isAllLikeSecondaryLabel(a.selectedCategory->label)) {
        // keep it
    } else if (shortRead) {
        a.selectedCategory = secondaryCategoryFromShortChipRead(panelLines, *shortRead, chips, panel);
    } else if (e) {
        for (const auto& t : a.snapshot.targets) {
            if (t.identity == e->identity) {
                a.selectedCategory = ConfirmedCategory{t.identity, t.label};
                break;
            }
        }
    }
    setSecondaryPanelDisclosure(a, panelLines, frame, chips, regions.isProductTabAnchored);
    a.secondaryPanelExpanded = false;
    a.secondaryPanelCollapseTarget.reset();
    // The list came without a chip row: the row is known to be empty, nothing is left to wait for.
    if (a.snapshot.targets.empty() && !a.secondaryPanelDisclosureTarget && showsListBelowEmptyChipBand(panelLines, chips))
        a.snapshot.endConfirmed = true;
    return a;
}

void LocalScreenRecognizer::setSecondaryPanelDisclosure(CategoryFrameAnalysis& a, const std::vector<RecognizedLine>& lines,
                                                        const CapturedFrame& frame, const NormalizedRect& chips,
                                                        bool isProductTabAnchored) const {
    if (auto control = secondaryExpansionControl(lines)) {
        a.secondaryPanelDisclosureTarget = screenPoint(frame, {screentext::centerX(control->box), centerY(*control)});
    } else if (isProductTabAnchored && a.snapshot.targets.size() >= 2 &&
               std::any_of(a.snapshot.targets.begin(), a.snapshot.targets.end(),
                           [](const CategoryTarget& t) { return isAllLikeSecondaryLabel(t.label); })) {
        std::vector<double> ys;
        for (const auto& t : a.snapshot.targets) ys.push_back(t.center.y);
        std::sort(ys.begin(), ys.end());
        const Point edge = screenPoint(frame, {chips.x + 0.965 * chips.width, centerY(chips)});
        a.secondaryPanelDisclosureTarget = Point{edge.x, ys[ys.size() / 2]};
    }
}

std::optional<CategoryFrameAnalysis> LocalScreenRecognizer::analyzeSecondaryChipRow(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    const auto regions = contentRegionsLocked(frame);
    const auto chips = secondaryChipRegion(regions.listRegion);
    auto lines = recognizeChipRow(frame, chips, OCRRecognitionLevel::accurate);
    if (std::any_of(lines.begin(), lines.end(), isUnsureChipRead))
        lines = surerChipReads(std::move(lines), recognizeChipRow(frame, chips, OCRRecognitionLevel::fast));
    if (std::any_of(lines.begin(), lines.end(), isShortChipRead)) return std::nullopt;
    std::optional<RecognizedLine> shortRead;
    auto a = analyzeSecondaryCategoryLines(lines, frame, regions.listRegion, chips, regions.isProductTabAnchored, &shortRead);
    if (shortRead || a.snapshot.targets.empty()) return std::nullopt;
    // Where the panel opens, as the whole reading tells it: the walk opens it to check a row it
    // had to move on.
    setSecondaryPanelDisclosure(a, lines, frame, chips, regions.isProductTabAnchored);
    return a;
}

bool LocalScreenRecognizer::hasMirrorInterruption(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    const auto lines = recognizeRegion(frame, kInterruptionRegion, OCRRecognitionLevel::accurate);
    const PageEvidence evidence(screentext::joinedText(lines, "\n"), 0, 0, std::nullopt, 0);
    return PageClassifier().classify(evidence).is(PageKind::Kind::mirrorDisconnected);
}

AdaptiveContentRegions LocalScreenRecognizer::contentRegions(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    return contentRegionsLocked(frame);
}

std::optional<AllProductsTabRecognition> LocalScreenRecognizer::locateAllProductsTab(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    return locateAllProductsTabLocked(frame);
}

std::optional<std::string> LocalScreenRecognizer::recognizeStoreName(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    auto title = locateStoreTitleLocked(frame);
    if (!title) return std::nullopt;
    return title->storeName;
}

std::optional<StoreTitleRecognition> LocalScreenRecognizer::locateStoreTitle(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    return locateStoreTitleLocked(frame);
}

// ---------------------------------------------------------------- image and text tests

uint64_t LocalScreenRecognizer::perceptualHash(const BgraImage& image, const NormalizedRect& region) {
    const PixelRect rect = ProductImageService::pixelCropRect(region, image.width(), image.height());
    if (rect.width <= 0 || rect.height <= 0) return 0;
    const BgraImage crop = image.cropped(rect);
    if (crop.isEmpty()) return 0;
    const std::vector<uint8_t> small = greyThumbnail(crop, 8, 8);
    unsigned sum = 0;
    for (uint8_t g : small) sum += g;
    const unsigned mean = sum / 64;
    uint64_t hash = 0;
    for (uint8_t g : small) hash = (hash << 1) | (g >= mean ? 1u : 0u);
    return hash;
}

int LocalScreenRecognizer::detailContentSignalCount(std::string_view text) {
    const std::string c = compact(text);
    int n = 0;
    for (const char* k : kDetailKeywords)
        if (c.find(k) != std::string::npos) ++n;
    return n;
}

bool LocalScreenRecognizer::hasDetailPurchaseBar(const BgraImage& image) {
    const PixelRect rect = ProductImageService::pixelCropRect(kPurchaseBarRegion, image.width(), image.height());
    if (rect.width <= 0 || rect.height <= 0) return false;
    const BgraImage crop = image.cropped(rect);
    if (crop.isEmpty()) return false;
    size_t count = 0;
    for (int y = 0; y < crop.height(); ++y) {
        for (int x = 0; x < crop.width(); ++x) {
            const uint8_t* p = crop.pixel(x, y);
            const int b = p[0], g = p[1], r = p[2];
            if (r >= 175 && g >= 125 && b <= 105 && r - b >= 75 && g - b >= 35) ++count;
        }
    }
    return static_cast<double>(count) / (static_cast<double>(crop.width()) * crop.height()) >= 0.08;
}

bool LocalScreenRecognizer::isPlausibleProductLike(std::string_view text) {
    static const IcuRegex productLike("(?:¥|￥)|\\d+|[0-9]+[.点]?\\d*[元gG¥]|\\b(?:g|kg|ml|L|ml|罐|盒|包|件|箱)\\b");
    return has(productLike, compact(text));
}

namespace {
// Mean of each channel over a crop of whole pixels (B, G, R); empty when nothing can be cropped.
std::optional<std::array<double, 4>> meanColour(const BgraImage& image, const NormalizedRect& region) {
    const PixelRect rect = ProductImageService::pixelCropRect(region, image.width(), image.height());
    if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
    const BgraImage crop = image.cropped(rect);
    if (crop.isEmpty()) return std::nullopt;
    return channelMeans(crop);
}
}  // namespace

double LocalScreenRecognizer::rowLuminance(const BgraImage& image, const RecognizedLine& line,
                                           const NormalizedRect& region) {
    const double h = std::max(1.8 * line.box.height, 0.025);
    const double top = std::max(centerY(line) - h / 2, region.y);
    const double used = std::min(region.y + region.height - top, h);
    const double w = std::max(0.14 * region.width, 0.008);
    const NormalizedRect strips[] = {{region.x, top, w, used}, {region.x + region.width - w, top, w, used}};
    double best = std::nan("");
    for (const auto& strip : strips) {
        auto mean = meanColour(image, strip);
        if (!mean) continue;
        // Standard luma of the mean colour.
        const double grey = (0.299 * (*mean)[2] + 0.587 * (*mean)[1] + 0.114 * (*mean)[0]) / 255.0;
        if (!std::isfinite(grey)) continue;
        best = std::isfinite(best) ? std::max(best, grey) : grey;
    }
    return best;
}

std::optional<size_t> LocalScreenRecognizer::conservativeSelectedIndex(const std::vector<RecognizedLine>& candidates,
                                                                       const BgraImage& image,
                                                                       const NormalizedRect& region) {
    if (candidates.size() < 2) return std::nullopt;
    std::vector<double> lum;
    for (const auto& c : candidates) {
        const double v = rowLuminance(image, c, region);
        if (!std::isfinite(v)) return std::nullopt;
        lum.push_back(v);
    }
    auto sorted = lum;
    std::sort(sorted.begin(), sorted.end());
    // The true median: with an even count the upper middle value alone would make a two-row
    // rail's selected white row the reference and its other row look "distinctly dark".
    const size_t half = sorted.size() / 2;
    const double m = sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
    auto distinct = [](const std::vector<double>& values, double minimum) -> std::optional<size_t> {
        size_t best = 0;
        for (size_t i = 1; i < values.size(); ++i)
            if (values[i] > values[best]) best = i;
        double others = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < values.size(); ++i)
            if (i != best) others = std::max(others, values[i]);
        if (values[best] >= minimum && values[best] >= others + 0.005) return best;
        return std::nullopt;
    };
    if (auto bright = distinct(lum, m + 0.015)) return bright;
    std::vector<double> darkness;
    for (double v : lum) darkness.push_back(m - v);
    return distinct(darkness, 0.015);
}

double LocalScreenRecognizer::chipWarmth(const BgraImage& image, const RecognizedLine& line, const NormalizedRect& region) {
    const auto& b = line.box;
    const double dx = std::max(0.15 * b.width, 0.012), dy = std::max(0.65 * b.height, 0.008);
    const double left = std::max(b.x - dx, region.x), top = std::max(b.y - dy, region.y);
    const double right = std::min(b.x + b.width + dx, region.x + region.width);
    const double bottom = std::min(b.y + b.height + dy, region.y + region.height);
    const NormalizedRect widened{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0)};
    auto mean = meanColour(image, widened);
    if (!mean) return std::nan("");
    return ((*mean)[2] - (*mean)[0]) / 255.0;
}

std::optional<size_t> LocalScreenRecognizer::conservativeHorizontalSelectedIndex(const std::vector<RecognizedLine>& candidates,
                                                                                 const BgraImage& image,
                                                                                 const NormalizedRect& region) {
    if (candidates.size() < 2) return std::nullopt;
    std::vector<double> warmth;
    for (const auto& c : candidates) {
        const double v = chipWarmth(image, c, region);
        if (!std::isfinite(v)) return std::nullopt;
        warmth.push_back(v);
    }
    size_t j = 0;
    for (size_t i = 1; i < warmth.size(); ++i)
        if (warmth[i] > warmth[j]) j = i;
    double others = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < warmth.size(); ++i)
        if (i != j) others = std::max(others, warmth[i]);
    if (warmth[j] >= 0.045 && warmth[j] >= others + 0.025) return j;
    return std::nullopt;
}

NormalizedRect LocalScreenRecognizer::secondaryPanelRegion(const NormalizedRect& l) {
    return {l.x, l.y, l.width, std::min(std::clamp(0.6 * l.height, 0.18, 0.42), l.height)};
}

NormalizedRect LocalScreenRecognizer::secondaryChipRegion(const NormalizedRect& l) {
    return {l.x, l.y, l.width, std::min(std::clamp(0.18 * l.height, 0.055, 0.11), l.height)};
}


}  // namespace zintaro
