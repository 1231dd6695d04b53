#include "turbo/intake/CardGeometryDetector.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "turbo/model/TurboCoordinateMapper.hpp"

namespace zintaro {

const char* CardGeometryDetectorError::caseName() const noexcept {
    switch (kind_) {
        case Case::incompatibleImageGeometry: return "incompatibleImageGeometry";
        case Case::invalidListViewport: return "invalidListViewport";
        case Case::imageConversionFailed: return "imageConversionFailed";
    }
    return "imageConversionFailed";
}

const char* CardGeometryDetectorError::what() const noexcept {
    switch (kind_) {
        case Case::incompatibleImageGeometry: return "画面尺寸与记录不符，无法查找商品卡片";
        case Case::invalidListViewport: return "校准的商品列表区域无效，无法查找商品卡片";
        case Case::imageConversionFailed: return "无法读取画面以查找商品卡片";
    }
    return "无法查找商品卡片";
}

namespace {

using CardRow = CardGeometryDetector::CardRow;
using Anchor = CardGeometryDetector::Anchor;
using AnchorKind = CardGeometryDetector::AnchorKind;

int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

// The list's layout lengths at its width.
struct Scale {
    const TurboPixelRect& list;
    double s;
    explicit Scale(const TurboPixelRect& l) : list(l), s(static_cast<double>(l.width) / 334.0) {}
    int64_t operator()(int64_t n) const { return TurboStandardCardGeometry::scaled(n, list).value_or(1); }
    int64_t area(double n) const { return roundAway(n * s * s); }
    int64_t right() const { return list.x + list.width; }
    int64_t bottom() const { return list.y + list.height; }
};

bool isActive(const uint8_t* p) {
    const int b = p[0], g = p[1], r = p[2];
    const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    return hi - lo > 16 || r + g + b <= 713;
}

int64_t activePixelCount(const BgraImage& image, const TurboPixelRect& rect) {
    int64_t count = 0;
    for (int64_t y = rect.y; y < rect.y + rect.height; ++y) {
        const uint8_t* p = image.pixel(static_cast<int>(rect.x), static_cast<int>(y));
        for (int64_t x = 0; x < rect.width; ++x, p += 4) count += isActive(p);
    }
    return count;
}

// Rows of the list (absolute) told blank or not by their activity across the card width.
struct RowClasses {
    int64_t firstColumn = 0, endColumn = 0, threshold = 0;
    bool usable = false;
    std::vector<bool> blank;  // index: row − list.y

    RowClasses(const BgraImage& image, const Scale& sc) {
        const auto& L = sc.list;
        firstColumn = std::min(sc.right() - 1, L.x + sc(3));
        endColumn = sc.right() - sc(5);
        threshold = std::max<int64_t>(4, roundAway(8.0 * static_cast<double>(L.width) / 334.0));
        usable = firstColumn < endColumn;
        if (!usable) return;
        blank.resize(static_cast<size_t>(L.height));
        for (int64_t i = 0; i < L.height; ++i) blank[static_cast<size_t>(i)] = isBlankRow(image, L.y + i);
    }
    bool isBlankRow(const BgraImage& image, int64_t row) const {
        return activePixelCount(image, {firstColumn, row, endColumn - firstColumn, 1}) < threshold;
    }
};

// A card's top is shown when it lies inside the list, or when the rows cut off above the list
// are fewer than the blank inset over its picture and the visible rest of that inset is blank:
// the first card of a list right under its top has only part of its separator above it.
bool topIsShown(const RowClasses& rows, const Scale& sc, int64_t start) {
    const auto& L = sc.list;
    if (start >= L.y) return true;
    if (!rows.usable || L.y - start >= sc(4)) return false;
    for (int64_t i = 0; i < start + sc(4) - L.y; ++i)
        if (i >= L.height || !rows.blank[static_cast<size_t>(i)]) return false;
    return true;
}

std::optional<TurboStandardCardGeometry> visibleGeometry(const Scale& sc, int64_t top, int64_t bottom) {
    const int64_t vt = std::max(top, sc.list.y), vb = std::min(sc.bottom(), bottom);
    if (vt >= vb) return std::nullopt;
    return TurboStandardCardGeometry::derive(sc.list, {sc.list.x, vt, sc.list.width, vb - vt}, std::nullopt);
}

int64_t separatedTextLineRunCount(const BgraImage& image, const TurboPixelRect& rect, const Scale& sc) {
    const int64_t lower = std::min(rect.width, std::max(sc(20), rect.width / 12));
    const int64_t upper = std::max(lower, rect.width - sc(4));
    int64_t runs = 0;
    bool inRun = false;
    for (int64_t y = rect.y; y < rect.y + rect.height; ++y) {
        const int64_t n = activePixelCount(image, {rect.x, y, rect.width, 1});
        const bool textLike = n >= lower && n <= upper;
        if (textLike && !inRun) ++runs;
        inRun = textLike;
    }
    return runs;
}

bool hasImageRegionEvidence(const BgraImage& image, const TurboPixelRect& rect, const Scale& sc) {
    int64_t active = 0, edges = 0, activeRows = 0;
    std::vector<bool> activeColumn(static_cast<size_t>(rect.width), false);
    auto differs = [](const uint8_t* a, const uint8_t* b) {
        return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])}) >= 14;
    };
    for (int64_t y = rect.y; y < rect.y + rect.height; ++y) {
        bool rowActive = false;
        for (int64_t x = 0; x < rect.width; ++x) {
            const uint8_t* p = image.pixel(static_cast<int>(rect.x + x), static_cast<int>(y));
            if (isActive(p)) {
                ++active;
                rowActive = true;
                activeColumn[static_cast<size_t>(x)] = true;
            }
            if (x + 1 < rect.width && differs(p, p + 4)) ++edges;
            if (y + 1 < rect.y + rect.height && differs(p, image.pixel(static_cast<int>(rect.x + x), static_cast<int>(y + 1)))) {
                ++edges;
            }
        }
        activeRows += rowActive;
    }
    const int64_t activeColumns = std::count(activeColumn.begin(), activeColumn.end(), true);
    const int64_t t = sc.area(12);
    const bool enoughPixels = t <= 0 ? active > 0 : active >= t;
    return enoughPixels && activeRows >= std::min(rect.height, std::max(sc(8), rect.height / 12)) &&
           activeColumns >= std::min(rect.width, std::max(sc(8), rect.width / 12)) &&
           edges >= std::max(rect.width * rect.height / 500, std::max<int64_t>(1, t));
}

// Gutter, text and picture tests of a card candidate.
bool passesContentTests(const BgraImage& image, const TurboStandardCardGeometry& g, const Scale& sc) {
    const auto& gutter = g.gutterRect;
    const int64_t limit = std::max({int64_t{1}, sc.area(8), (gutter.width * gutter.height) / 8});
    if (activePixelCount(image, gutter) > limit) return false;
    return separatedTextLineRunCount(image, g.textColumnRect, sc) >= 2 && hasImageRegionEvidence(image, g.imageColumnRect, sc);
}

std::vector<CardRow> sparseCardRows(const BgraImage& image, const Scale& sc, const RowClasses& rows) {
    const auto& L = sc.list;
    const int64_t P = sc(166);
    const int64_t minimumRun = std::max<int64_t>(1, roundAway(0.55 * static_cast<double>(P)));
    const int64_t maximumRun = std::max(minimumRun, roundAway(1.05 * static_cast<double>(P)));
    const int64_t edgeRun = sc(32);
    const int64_t tolerance = std::max<int64_t>(2, sc(8));
    std::vector<CardRow> out;
    int64_t v = 0;
    for (int64_t i = 0; i <= L.height; ++i) {
        const bool nonBlank = i < L.height && !rows.blank[static_cast<size_t>(i)];
        if (nonBlank) continue;
        if (i > v) {
            const bool touchesTop = v == 0, touchesBottom = i == L.height;
            const int64_t required = touchesTop || touchesBottom ? edgeRun : minimumRun;
            const int64_t length = i - v;
            if (length >= required && length <= maximumRun && !(touchesTop && touchesBottom)) {
                const int64_t top = L.y + v, end = L.y + i;
                const int64_t fromTop = top - sc(4), fromBottom = end + sc(8) - P;
                std::optional<int64_t> cardStart;
                if (!touchesTop && !touchesBottom) {
                    if (std::llabs(fromTop - fromBottom) <= tolerance) {
                        cardStart = roundAway((static_cast<double>(fromTop) + static_cast<double>(fromBottom)) / 2.0);
                    }
                } else if (touchesBottom) {
                    cardStart = fromTop;
                } else {
                    cardStart = fromBottom;
                }
                if (cardStart) {
                    const int64_t cs = *cardStart;
                    const auto g = visibleGeometry(sc, cs, cs + P);
                    if (g && passesContentTests(image, *g, sc)) {
                        bool trailing = cs + P - sc(8) >= L.y && cs + P + sc(4) <= sc.bottom();
                        for (int64_t r = cs + P - sc(8); trailing && r < cs + P + sc(4); ++r) {
                            trailing = rows.blank[static_cast<size_t>(r - L.y)];
                        }
                        const int64_t visible = std::min(sc.bottom(), cs + P) - std::max(cs, L.y);
                        out.push_back({cs, cs + P, trailing, cs < L.y || visible != P});
                    }
                }
            }
        }
        v = i + 1;
    }
    std::stable_sort(out.begin(), out.end(), [](const CardRow& a, const CardRow& b) { return a.start < b.start; });
    if (out.size() == 1) return out;
    if (out.size() == 2) {
        const double d = static_cast<double>(out[1].start - out[0].start);
        if (d >= 0.82 * static_cast<double>(P) && d <= 1.18 * static_cast<double>(P)) return out;
    }
    return {};
}

std::vector<CardRow> separatorRows(const BgraImage& image, const Scale& sc, const RowClasses& rows) {
    const auto& L = sc.list;
    const double P = static_cast<double>(sc(166));
    // The band between one card's picture and the next card's is P − s154 rows as the
    // layout rounds its lengths (12 reference rows); at some widths that is one row less
    // than s12, so the separator minimum never asks for more than the layout leaves.
    const int64_t layoutBand = std::min(sc(12), sc(166) - sc(154));
    // Only a list at the reference width shows those lengths to the row. At any other width
    // the app rounds each of its own lengths and the window's resampling blends both edges of
    // the band into the pictures: bands of 12 to 15 rows where 13 to 16 were scaled. A fifth
    // of the band is left for that.
    const int64_t slack = L.width == 334 ? 0 : std::max<int64_t>(1, layoutBand / 5);
    const int64_t minimumSeparator = std::max<int64_t>(6, layoutBand - slack);
    std::vector<int64_t> centres;
    int64_t u = 0;
    for (int64_t i = 0; i <= L.height; ++i) {
        if (i < L.height && rows.blank[static_cast<size_t>(i)]) continue;
        if (i > u && u > 0 && i < L.height && i - u >= minimumSeparator) centres.push_back(((L.y + u) + (L.y + i)) / 2);
        u = i + 1;
    }
    std::vector<bool> marked(centres.size(), false);
    std::vector<int64_t> spacings;
    for (size_t j = 0; j < centres.size(); ++j) {
        for (size_t k = j + 1; k < centres.size(); ++k) {
            const double d = static_cast<double>(centres[k] - centres[j]);
            if (d >= 0.82 * P && d <= 1.18 * P) {
                marked[j] = marked[k] = true;
                spacings.push_back(centres[k] - centres[j]);
            }
        }
    }
    std::vector<int64_t> kept;
    for (size_t j = 0; j < centres.size(); ++j) {
        if (marked[j]) kept.push_back(centres[j]);
    }
    std::vector<CardRow> out;
    if (kept.size() >= 2 && !spacings.empty()) {
        std::sort(spacings.begin(), spacings.end());
        const int64_t E = spacings[spacings.size() / 2];
        // The card above the first pair is placed E above it. A card's top is blank; where that
        // top falls on content instead (the card above a section's heading), an unpaired
        // separator between the two is the card's real edge, and the card above it is placed
        // from there. Above the list's top that top is not seen, but no card holds a separator
        // (its picture spans it), so an unpaired one there is such an edge as well.
        int64_t firstTop = kept[0] - E;
        while (firstTop < L.y + L.height && (firstTop < L.y || !rows.blank[static_cast<size_t>(firstTop - L.y)])) {
            std::optional<int64_t> edge;
            for (int64_t c : centres)
                if (c > firstTop && c < kept.front()) edge = c;
            if (!edge) break;
            kept.insert(kept.begin(), *edge);
            firstTop = *edge - E;
        }
        const size_t m = kept.size();
        const int64_t threshold = std::max<int64_t>(1, sc.area(8));
        for (size_t i = 0; i <= m; ++i) {
            const int64_t top = i == 0 ? firstTop : kept[i - 1];
            const int64_t bottom = i == m ? kept[m - 1] + E : kept[i];
            if (top >= bottom) continue;
            const auto g = visibleGeometry(sc, top, bottom);
            if (!g) continue;
            // A section heading fills only the picture column and is no card, whole or cut.
            // A row whose picture column is blank (a white or not yet loaded picture) is a
            // card only when separators close it on both sides and its text shows a name and
            // a price: the list's end line sits after the last separator, with no pair round it.
            if (activePixelCount(image, g->textColumnRect) < threshold) continue;
            if (activePixelCount(image, g->imageColumnRect) < threshold &&
                (i == 0 || i == m || separatedTextLineRunCount(image, g->textColumnRect, sc) < 2)) {
                continue;
            }
            out.push_back({top, bottom, i < m, false});
        }
    }
    if (out.empty()) return sparseCardRows(image, sc, rows);
    return out;
}

struct Component {
    TurboPixelRect rect;
    int64_t pixelCount = 0;
};

template <class Match>
std::vector<Component> components(const BgraImage& image, const TurboPixelRect& rect, Match matches) {
    const int64_t w = rect.width, h = rect.height;
    std::vector<uint8_t> state(static_cast<size_t>(w * h), 0);  // 1 = matching, 2 = taken
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* p = image.pixel(static_cast<int>(rect.x), static_cast<int>(rect.y + y));
        for (int64_t x = 0; x < w; ++x, p += 4) state[static_cast<size_t>(y * w + x)] = matches(p) ? 1 : 0;
    }
    std::vector<Component> out;
    std::vector<int64_t> stack;
    for (int64_t start = 0; start < w * h; ++start) {
        if (state[static_cast<size_t>(start)] != 1) continue;
        int64_t left = w, right = -1, top = h, bottom = -1, count = 0;
        stack.assign(1, start);
        state[static_cast<size_t>(start)] = 2;
        while (!stack.empty()) {
            const int64_t at = stack.back();
            stack.pop_back();
            const int64_t x = at % w, y = at / w;
            ++count;
            left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
            for (int64_t dy = -1; dy <= 1; ++dy) {
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const int64_t nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    auto& s = state[static_cast<size_t>(ny * w + nx)];
                    if (s == 1) {
                        s = 2;
                        stack.push_back(ny * w + nx);
                    }
                }
            }
        }
        out.push_back({{rect.x + left, rect.y + top, right - left + 1, bottom - top + 1}, count});
    }
    return out;
}

}  // namespace

CardGeometryDetector::CardGeometryDetector(std::function<void()> anchorScanObserver)
    : anchorScanObserver_(std::move(anchorScanObserver)) {}

std::vector<CardGeometryDetector::CardRow> CardGeometryDetector::cardRows(const BgraImage& image,
                                                                          const TurboPixelRect& list) {
    const Scale sc(list);
    const RowClasses rows(image, sc);
    if (!rows.usable) return {};
    return separatorRows(image, sc, rows);
}

std::vector<CardGeometryDetector::Anchor> CardGeometryDetector::productAnchors(const BgraImage& image,
                                                                               const TurboPixelRect& L) {
    const Scale sc(L);
    const double s = sc.s;
    std::vector<Anchor> out;
    const auto bluish = [](const uint8_t* p) {
        const int b = p[0], g = p[1], r = p[2];
        return b >= 151 && g >= 101 && r <= 129 && 135 * r < 100 * b;
    };
    for (const auto& c : components(image, L, bluish)) {
        const double n = static_cast<double>(c.pixelCount), dx = static_cast<double>(c.rect.x - L.x);
        const double w = static_cast<double>(c.rect.width), h = static_cast<double>(c.rect.height);
        if (n >= 180 * s * s && dx >= 125 * s && dx <= 150 * s && w >= 30 * s && w <= 80 * s && h >= 8 * s && h <= 24 * s) {
            out.push_back({c.rect.y - sc(12), AnchorKind::label});
        }
    }
    const auto yellow = [](const uint8_t* p) {
        const int b = p[0], g = p[1], r = p[2];
        return r >= 181 && g >= 131 && b <= 99 && r + g - 2 * b > 180;
    };
    const int64_t stripWidth = std::min(L.width, sc(48));
    const TurboPixelRect strip{L.x + std::max<int64_t>(0, L.width - sc(48)), L.y, stripWidth, L.height};
    for (const auto& c : components(image, strip, yellow)) {
        const double n = static_cast<double>(c.pixelCount);
        if (n >= 200 * s * s && static_cast<double>(c.rect.width) >= 18 * s && static_cast<double>(c.rect.height) >= 18 * s) {
            out.push_back({c.rect.y + c.rect.height - sc(155), AnchorKind::completion});
        }
    }
    return out;
}

int64_t CardGeometryDetector::circularMedian(const std::vector<int64_t>& values, int64_t P) {
    if (values.empty()) return 0;
    const double ref = static_cast<double>(values[0]), period = static_cast<double>(P);
    std::vector<double> unwrapped;
    for (const int64_t value : values) {
        const double v = static_cast<double>(value);
        double taken = std::fabs(v - period - ref) <= std::fabs(v - ref) ? v - period : v;
        if (std::fabs(v + period - ref) < std::fabs(taken - ref)) taken = v + period;
        unwrapped.push_back(taken);
    }
    std::sort(unwrapped.begin(), unwrapped.end());
    const size_t n = unwrapped.size();
    const double median = n % 2 ? unwrapped[n / 2] : (unwrapped[n / 2 - 1] + unwrapped[n / 2]) / 2.0;
    int64_t m = roundAway(median) % P;
    if (m < 0) m += P;
    return m;
}

std::vector<int64_t> CardGeometryDetector::cardStarts(const std::vector<Anchor>& anchors, int64_t P,
                                                      int64_t maximumDeviation) {
    if (anchors.empty()) return {};
    std::vector<int64_t> residues;
    for (const auto& a : anchors) residues.push_back(((a.cardStart % P) + P) % P);
    const int64_t phase = circularMedian(residues, P);
    std::vector<int64_t> starts;
    for (const auto& a : anchors) {
        const int64_t k = roundAway(static_cast<double>(a.cardStart - phase) / static_cast<double>(P));
        const int64_t lattice = phase + k * P;
        if (std::llabs(lattice - a.cardStart) <= maximumDeviation) starts.push_back(lattice);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

bool CardGeometryDetector::isPlaceholder(const BgraImage& image, const TurboPixelRect& crop) {
    if (crop.height <= 0 || crop.width <= 0) return true;
    double sum = 0, squares = 0;
    int64_t chromatic = 0;
    for (int64_t y = crop.y; y < crop.y + crop.height; ++y) {
        const uint8_t* p = image.pixel(static_cast<int>(crop.x), static_cast<int>(y));
        for (int64_t x = 0; x < crop.width; ++x, p += 4) {
            const double brightness = (p[0] + p[1] + p[2]) / 3.0;
            sum += brightness;
            squares += brightness * brightness;
            chromatic += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 10;
        }
    }
    const double n = static_cast<double>(crop.width * crop.height);
    const double mean = sum / n;
    const double deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
    const double chroma = static_cast<double>(chromatic) / n;
    return (mean >= 240 && deviation < 10 && chroma < 0.01) || (mean < 240 && deviation < 12 && chroma < 0.02);
}

std::optional<TurboPixelRect> CardGeometryDetector::measuredListColumns(const BgraImage& image, const TurboPixelRect& drawn,
                                                                       const TurboPixelRect& content) {
    const int64_t right = content.x + content.width, reach = content.width / 10;
    const int64_t top = std::max<int64_t>(drawn.y, 0), bottom = std::min<int64_t>(drawn.y + drawn.height, image.height());
    const int64_t first = std::max({content.x, drawn.x - reach, int64_t{0}});
    if (bottom - top < 1 || right > image.width() || first >= right || content.width < 1) return std::nullopt;
    // The share of the rows in which each column shows something: card pictures fill most
    // of them; text, rail labels and marks far fewer.
    std::vector<double> share(static_cast<size_t>(right - first), 0.0);
    for (int64_t y = top; y < bottom; ++y) {
        const uint8_t* p = image.pixel(static_cast<int>(first), static_cast<int>(y));
        for (int64_t x = first; x < right; ++x, p += 4) share[static_cast<size_t>(x - first)] += isActive(p);
    }
    for (double& v : share) v /= static_cast<double>(bottom - top);
    const double threshold = std::max(0.25, 0.6 * *std::max_element(share.begin(), share.end()));
    std::optional<int64_t> pictures;
    for (int64_t x = first; x < std::min(right, drawn.x + reach) && !pictures; ++x) {
        if (share[static_cast<size_t>(x - first)] < threshold) continue;
        int64_t end = x;
        while (end < right && share[static_cast<size_t>(end - first)] >= threshold) ++end;
        // A picture is 120 of the list's 334 reference columns; a run of a fifth of what is
        // left of the content is taken for one.
        if ((end - x) * 5 >= right - x) pictures = x;
        x = end;
    }
    if (!pictures) return std::nullopt;
    // The list's left edge lies s3 before the pictures and its width scales s3: of the widths
    // near (right − pictures) × 334 / 331, the one whose own s3 lands on the pictures.
    const int64_t estimate = roundAway(static_cast<double>(right - *pictures) * 334.0 / 331.0);
    for (const int64_t width : {estimate, estimate - 1, estimate + 1}) {
        const TurboPixelRect list{right - width, drawn.y, width, drawn.height};
        if (list.x < content.x || width * 10 < content.width * 4 || std::llabs(list.x - drawn.x) > reach) continue;
        if (list.x + Scale(list)(3) == *pictures) return list;
    }
    return std::nullopt;
}

uint64_t CardGeometryDetector::structuralHash(const TurboPixelRect& c, const TurboPixelRect& i, const TurboPixelRect& t) {
    const double wc = std::max<double>(1, static_cast<double>(c.width));
    const int64_t q[4] = {roundAway(static_cast<double>(i.x - c.x) / wc * 64), roundAway(static_cast<double>(i.width) / wc * 64),
                          roundAway(static_cast<double>(t.x - c.x) / wc * 64), roundAway(static_cast<double>(t.width) / wc * 64)};
    uint64_t h = 0xcbf29ce484222325ull;
    for (const int64_t v : q) {
        const auto u = static_cast<uint64_t>(v);
        for (int b = 0; b < 8; ++b) {
            h ^= (u >> (8 * b)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    return h == 0 ? 1 : h;
}

std::vector<TurboCardObservation> CardGeometryDetector::detect(const BgraImage& image, const TurboFrameRecord& frame,
                                                               const TurboFramePlacement& placement) {
    using Error = CardGeometryDetectorError;
    if (image.width() != frame.width || image.height() != frame.height) throw Error(Error::Case::incompatibleImageGeometry);
    const TurboPixelRect& L = frame.sourceListRect;
    if (L.x < 0 || L.y < 0 || L.width <= 0 || L.height <= 0 || L.x + L.width > image.width() ||
        L.y + L.height > image.height()) {
        throw Error(Error::Case::invalidListViewport);
    }
    if (!image.data()) throw Error(Error::Case::imageConversionFailed);
    const Scale sc(L);
    const RowClasses classes(image, sc);
    std::vector<CardRow> rows = classes.usable ? separatorRows(image, sc, classes) : std::vector<CardRow>{};
    if (rows.empty()) {
        if (anchorScanObserver_) anchorScanObserver_();
        const auto anchors = productAnchors(image, L);
        const int64_t P = std::max<int64_t>(1, sc(166));
        const int64_t tolerance = std::max<int64_t>(2, sc(8));
        for (const int64_t Q : cardStarts(anchors, P, tolerance)) {
            const auto g = visibleGeometry(sc, Q, Q + P);
            if (!g || !passesContentTests(image, *g, sc)) continue;
            const bool trailing = std::any_of(anchors.begin(), anchors.end(), [&](const Anchor& a) {
                return a.kind == AnchorKind::completion && std::llabs(a.cardStart - Q) <= tolerance;
            });
            rows.push_back({Q, Q + P, trailing, false});
        }
        if (rows.empty()) return {};
    }

    const TurboCoordinateMapper mapper;
    const int64_t completeThreshold = std::max<int64_t>(1, sc.area(20));
    std::vector<TurboCardObservation> out;
    for (const auto& row : rows) {
        const int64_t top = std::max(row.start, L.y), bottom = std::min(sc.bottom(), row.end);
        if (top >= bottom) continue;
        int64_t height = bottom - top;
        if (!row.hasTrailingBoundary && !row.preservesVisibleIntersection) {
            for (int64_t r = bottom - 1; r >= top; --r) {
                if (!classes.usable || !classes.isBlankRow(image, r)) {
                    if (r < bottom - 1) height = r + 1 - top;
                    break;
                }
            }
        }
        const TurboPixelRect crop{L.x, top, L.width, height};
        auto g = TurboStandardCardGeometry::derive(L, crop, row.start);
        if (!g) continue;
        const Rect logical = mapper.logicalRect(crop, placement, frame);
        bool complete = false;
        if (height == row.end - top && row.hasTrailingBoundary && topIsShown(classes, sc, row.start)) {
            if (const auto whole = TurboStandardCardGeometry::derive(L, {L.x, top, L.width, row.end - top}, std::nullopt)) {
                complete = activePixelCount(image, whole->imageColumnRect) >= completeThreshold &&
                           activePixelCount(image, whole->textColumnRect) >= completeThreshold;
                // A whole card starts where its crop does, also when its start lay above the list.
                if (complete) g = whole;
            }
        }
        TurboCardObservation o;
        o.frameID = frame.id;
        o.batchID = frame.batchID;
        o.logicalRect = logical;
        o.sourceCardRect = crop;
        o.sourceImageRect = g->imageRect;
        o.sourceTextRect = g->textRect;
        o.isComplete = complete;
        o.imageIsPlaceholder = isPlaceholder(image, g->imageRect);
        o.structuralHash = structuralHash(crop, g->imageRect, g->textRect);
        out.push_back(o);
    }
    std::stable_sort(out.begin(), out.end(), [](const TurboCardObservation& a, const TurboCardObservation& b) {
        return a.logicalRect.minY() < b.logicalRect.minY();
    });
    return out;
}

}  // namespace zintaro
