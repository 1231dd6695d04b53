// Content regions of the screen recogniser: the all-products tab, the regions anchored below
// it (cached by a hash of the tab strip) and the tab's selection bar.
#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "support/Text.hpp"

namespace zintaro {

using screentext::centerX;
using screentext::centerY;
using screentext::compact;

namespace {

const NormalizedRect kTabSearchRegion{0.02, 0.06, 0.96, 0.72};

struct TabLine {
    RecognizedLine line;
    std::string compactText;
};

// The part of a line's box covering characters [start, start + length) of its compact text.
NormalizedRect partBox(const TabLine& t, const icu::UnicodeString& compactText, int32_t start16, int32_t end16) {
    const auto chars = text::graphemes(t.compactText);
    const double n = std::max<double>(static_cast<double>(chars.size()), 1);
    const double s = static_cast<double>(text::graphemes(IcuRegex::toUtf8(icu::UnicodeString(compactText, 0, start16))).size());
    const double k =
        std::max<double>(static_cast<double>(text::graphemes(IcuRegex::toUtf8(icu::UnicodeString(compactText, start16, end16 - start16))).size()), 1);
    const auto& b = t.line.box;
    return {b.x + b.width * s / n, b.y, b.width * k / n, b.height};
}

bool leftAdjacent(const NormalizedRect& l, const NormalizedRect& r) {
    if (!(centerX(l) < centerX(r))) return false;
    if (std::fabs(centerY(l) - centerY(r)) > std::max(0.75 * std::max(l.height, r.height), 0.012)) return false;
    const double gap = r.x - (l.x + l.width);
    return gap >= -0.02 && gap <= 0.18;
}

NormalizedRect unionOf(const NormalizedRect& a, const NormalizedRect& b) {
    const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

void sortCandidates(std::vector<NormalizedRect>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const NormalizedRect& a, const NormalizedRect& b) {
        if (std::fabs(a.y - b.y) > 1e-9) return a.y < b.y;
        return a.x < b.x;
    });
}

}  // namespace

std::vector<NormalizedRect> LocalScreenRecognizer::productPageTabCandidates(const std::vector<RecognizedLine>& lines) {
    static const IcuRegex review("^(?:评价|评论)(?:[：:·]?\\d+|[（(]\\d+[）)])?$");
    static const IcuRegex reviewAnywhere("(?:评价|评论)(?:[：:·]?\\d+|[（(]\\d+[）)])?");
    static const IcuRegex suffixed("^全部商品[不↑⇧]$");
    static const IcuRegex merged("^(?:首页)?全部商品(?:不?(?:评价|评论)(?:[：:·]?\\d+|[（(]\\d+[）)])?)?$");

    std::vector<TabLine> kept;
    for (const auto& l : lines)
        if (l.confidence >= 0.25) kept.push_back({l, compact(l.text)});

    std::vector<NormalizedRect> home, reviews, tabs, suffixedBoxes, alls, goods;
    for (const auto& t : kept) {
        const auto u = IcuRegex::fromUtf8(t.compactText);
        if (t.compactText == "首页") home.push_back(t.line.box);
        if (review.matches(u)) reviews.push_back(t.line.box);
        if (t.compactText == "全部商品" || (t.compactText == "商品" && t.line.confidence >= 0.9)) tabs.push_back(t.line.box);
        auto firstOf = [&](const char* what) -> std::optional<NormalizedRect> {
            const auto needle = IcuRegex::fromUtf8(what);
            const int32_t at = u.indexOf(needle);
            if (at < 0) return std::nullopt;
            return partBox(t, u, at, at + needle.length());
        };
        if (suffixed.matches(u)) suffixedBoxes.push_back(*firstOf("全部商品"));
        if (merged.matches(u)) {
            if (auto b = firstOf("首页")) home.push_back(*b);
            if (auto b = firstOf("全部商品")) tabs.push_back(*b);
            if (auto m = reviewAnywhere.firstMatch(u)) reviews.push_back(partBox(t, u, m->start, m->end));
        }
        if (t.compactText == "全部") alls.push_back(t.line.box);
        if (t.compactText == "商品") goods.push_back(t.line.box);
    }
    for (const auto& a : alls)
        for (const auto& g : goods)
            if (leftAdjacent(a, g)) tabs.push_back(unionOf(a, g));

    std::vector<NormalizedRect> combined = tabs;
    combined.insert(combined.end(), suffixedBoxes.begin(), suffixedBoxes.end());
    std::vector<NormalizedRect> confirmed;
    for (const auto& c : combined) {
        const bool byHome = std::any_of(home.begin(), home.end(), [&](const NormalizedRect& h) { return leftAdjacent(h, c); });
        const bool byReview = std::any_of(reviews.begin(), reviews.end(), [&](const NormalizedRect& r) { return leftAdjacent(c, r); });
        if (byHome && byReview) confirmed.push_back(c);
    }
    const auto& chosen = confirmed.empty() ? tabs : confirmed;
    std::vector<NormalizedRect> result;
    for (const auto& r : chosen)
        if (std::find(result.begin(), result.end(), r) == result.end()) result.push_back(r);
    return result;
}

AdaptiveContentRegions LocalScreenRecognizer::adaptiveContentRegions(const CalibrationProfile& profile, const NormalizedRect& t) {
    const double top = t.y + t.height + std::max(0.8 * t.height, 0.015);
    auto anchored = [top](const NormalizedRect& r) {
        const double bottom = std::min(r.y + r.height, 1.0);
        const double y = std::min(std::max(bottom - 0.15, 0.1), std::max(top, 0.1));
        return NormalizedRect{r.x, y, r.width, std::max(bottom - y, 0.15)};
    };
    return {anchored(profile.categoryRegion), anchored(profile.listRegion), true};
}

NormalizedRect LocalScreenRecognizer::tabStripRegion(const NormalizedRect& t) {
    const double y = std::max(t.y - std::max(0.6 * t.height, 0.012), 0.0);
    const double height = std::max(std::min(t.y + 2.5 * t.height + 0.018, 1.0) - y, 0.025);
    return {0.02, y, 0.96, height};
}

AdaptiveContentRegions LocalScreenRecognizer::contentRegionsLocked(const CapturedFrame& frame) {
    if (cachedContentAnchor_) {
        const uint64_t signature = perceptualHash(frame.image, tabStripRegion(cachedContentAnchor_->productTab));
        if (std::popcount(signature ^ cachedContentAnchor_->signature) <= 8) return cachedContentAnchor_->regions;
    }
    auto candidates = productPageTabCandidates(recognizeRegion(frame, kTabSearchRegion, OCRRecognitionLevel::fast));
    sortCandidates(candidates);
    if (candidates.empty()) {
        candidates = productPageTabCandidates(recognizeRegion(frame, kTabSearchRegion, OCRRecognitionLevel::accurate));
        sortCandidates(candidates);
    }
    if (candidates.empty()) {
        cachedContentAnchor_.reset();
        return {profile.categoryRegion, profile.listRegion, false};
    }
    const NormalizedRect tab = candidates.front();
    const auto regions = adaptiveContentRegions(profile, tab);
    cachedContentAnchor_ = CachedContentAnchor{tab, perceptualHash(frame.image, tabStripRegion(tab)), regions};
    return regions;
}

bool LocalScreenRecognizer::hasSelectedProductTabIndicator(const BgraImage& image, const NormalizedRect& t) {
    const int W = image.width(), H = image.height();
    if (W <= 0 || H <= 0) return false;
    const double tw = std::max(t.width * W, 1.0), th = std::max(t.height * H, 1.0);
    const int minBar = std::max(static_cast<int>(std::ceil(0.12 * tw)), 5);
    const int maxBar = std::max(static_cast<int>(std::floor(0.72 * tw)), minBar);
    const int maxBarHeight = std::max(static_cast<int>(std::ceil(0.45 * th)), 3);
    const double maxGap = std::max(0.85 * th, 5.0);
    const double cx = (t.x + 0.5 * t.width) * W;
    const double tb = (t.y + t.height) * H;
    const double halfWindow = std::max(0.9 * tw, 30.0);

    const double leftD = std::max(std::floor(cx - halfWindow), 0.0);
    const double rightD = std::min(std::ceil(cx + halfWindow), static_cast<double>(W));
    const double topD = std::max(std::floor(tb - 1), 0.0);
    const double bottomD = std::min(std::ceil(tb + maxGap + 4 * std::max(maxBarHeight, 6)), static_cast<double>(H));
    if (!std::isfinite(leftD) || !std::isfinite(rightD) || !std::isfinite(topD) || !std::isfinite(bottomD)) return false;
    const int left = static_cast<int>(leftD), top = static_cast<int>(topD);
    const int ww = static_cast<int>(rightD) - left, wh = static_cast<int>(bottomD) - top;
    if (ww < 4 || wh < 2) return false;
    const BgraImage window = image.cropped({left, top, ww, wh});
    if (window.width() != ww || window.height() != wh) return false;

    std::vector<uint8_t> mask(static_cast<size_t>(ww) * wh, 0), visited(mask.size(), 0);
    for (int y = 0; y < wh; ++y) {
        for (int x = 0; x < ww; ++x) {
            const uint8_t* p = window.pixel(x, y);
            const int b = p[0], g = p[1], r = p[2];
            mask[static_cast<size_t>(y) * ww + x] = r >= 160 && g >= 115 && b <= 150 && g - b >= 30 && r - b >= 55;
        }
    }
    const double centreTolerance = std::max(0.18 * tw, 3.0);
    std::vector<std::pair<int, int>> stack;
    for (int sy = 0; sy < wh; ++sy) {
        for (int sx = 0; sx < ww; ++sx) {
            const size_t seed = static_cast<size_t>(sy) * ww + sx;
            if (!mask[seed] || visited[seed]) continue;
            struct Row {
                int left = INT32_MAX, right = -1, count = 0;
            };
            std::vector<Row> rows(wh);
            int minX = sx, maxX = sx, minY = sy, maxY = sy;
            visited[seed] = 1;
            stack.assign(1, {sx, sy});
            while (!stack.empty()) {
                auto [x, y] = stack.back();
                stack.pop_back();
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
                auto& row = rows[y];
                row.left = std::min(row.left, x);
                row.right = std::max(row.right, x);
                ++row.count;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= ww || ny >= wh) continue;
                        const size_t i = static_cast<size_t>(ny) * ww + nx;
                        if (mask[i] && !visited[i]) {
                            visited[i] = 1;
                            stack.push_back({nx, ny});
                        }
                    }
                }
            }
            if (minX <= 0 || maxX >= ww - 1 || minY <= 0 || maxY >= wh - 1) continue;
            const double topInImage = top + minY;
            if (topInImage < tb - 1 || topInImage > tb + maxGap) continue;
            const int width = maxX - minX + 1, height = maxY - minY + 1;
            if (width < minBar || width > maxBar || height < 2 || height > maxBarHeight) continue;
            const double centre = left + minX + (width - 1) / 2.0;
            if (std::fabs(centre - cx) > centreTolerance) continue;
            bool filled = true;
            int largest = 0;
            for (int y = minY; y <= maxY; ++y) {
                const auto& row = rows[y];
                const int rowWidth = row.right - row.left + 1;
                if (row.right < 0 || rowWidth < 1 || static_cast<double>(row.count) / rowWidth < 0.7) {
                    filled = false;
                    break;
                }
                largest = std::max(largest, rowWidth);
            }
            if (!filled) continue;
            int dominant = 0, dominantMin = INT32_MAX, dominantMax = 0;
            double centreMin = INFINITY, centreMax = -INFINITY;
            bool centresNear = true;
            for (int y = minY; y <= maxY; ++y) {
                const auto& row = rows[y];
                const int rowWidth = row.right - row.left + 1;
                if (rowWidth < 0.75 * largest) continue;
                ++dominant;
                dominantMin = std::min(dominantMin, rowWidth);
                dominantMax = std::max(dominantMax, rowWidth);
                const double c = left + row.left + (row.right - row.left) / 2.0;
                centreMin = std::min(centreMin, c);
                centreMax = std::max(centreMax, c);
                if (std::fabs(c - cx) > centreTolerance) centresNear = false;
            }
            if (dominant < static_cast<int>(std::ceil(0.75 * height))) continue;
            if (dominantMax - dominantMin > std::max(dominantMax / 4, 2)) continue;
            if (centreMax - centreMin > std::max(0.08 * tw, 2.0) || !centresNear) continue;
            return true;
        }
    }
    return false;
}

std::optional<NormalizedRect> LocalScreenRecognizer::selectedProductTab(const NormalizedRect& region,
                                                                        const CapturedFrame& frame) const {
    auto candidates = productPageTabCandidates(recognizeRegion(frame, region, OCRRecognitionLevel::accurate));
    sortCandidates(candidates);
    for (const auto& c : candidates)
        if (hasSelectedProductTabIndicator(frame.image, c)) return c;
    return std::nullopt;
}

std::optional<AllProductsTabRecognition> LocalScreenRecognizer::locateAllProductsTabLocked(const CapturedFrame& frame) const {
    auto candidates = productPageTabCandidates(recognizeRegion(frame, kTabSearchRegion, OCRRecognitionLevel::accurate));
    sortCandidates(candidates);
    if (candidates.empty()) return std::nullopt;
    const auto& tab = candidates.front();
    const Point tap = screenPoint(frame, {centerX(tab), centerY(tab)});
    if (!window.frame.contains(tap)) return std::nullopt;
    return AllProductsTabRecognition{tap, hasSelectedProductTabIndicator(frame.image, tab)};
}

}  // namespace zintaro
