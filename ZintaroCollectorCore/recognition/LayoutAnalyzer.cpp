#include "recognition/LayoutAnalyzer.hpp"

#include <unicode/regex.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "recognition/IcuRegex.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "support/Text.hpp"

namespace zintaro {

using screentext::centerY;
using screentext::has;
using screentext::trim;

namespace {

const char* const kUnitPriceBody =
    "(?:每\\s*(?:(?:\\d+(?:\\.\\d+)?)\\s*(?:g|kg|ml|l|克|千克|公斤|毫升|升)|瓶|件|盒|包|杯|罐|袋|份|组)|折合|单价)"
    "\\s*(?:¥|￥)?\\s*\\d+(?:[.,，]\\d{1,2})?(?:\\s*/\\s*[^\\s]+)?";

const IcuRegex& salesPattern() {
    static const IcuRegex r("(?:月售|已售|销量|人想买)");
    return r;
}
const IcuRegex& currencyPrice() {
    static const IcuRegex r("(?:¥|￥)\\s*\\d+(?:\\.\\d{1,2})?");
    return r;
}
const IcuRegex& unitPrice() {
    static const IcuRegex r(kUnitPriceBody, UREGEX_CASE_INSENSITIVE);
    return r;
}
const IcuRegex& wholeUnitPrice() {
    static const IcuRegex r(std::string("^") + kUnitPriceBody + "$", UREGEX_CASE_INSENSITIVE);
    return r;
}
const IcuRegex& promotionKeywords() {
    static const IcuRegex r("活动价|会员价|特价|限时价");
    return r;
}
const IcuRegex& nameNoise() {
    static const IcuRegex r(
        "^(?:[①-⑳©®™✓✔☑\\s]*)?(?:坏必赔|极速开票|不参加.{0,8}优惠|生产日期[:：].*|时令|冰品节|冷藏|冰镇|大牌甄选|神价|活动|预售|推荐|全部|"
        "[+＋十➕]|袙价|礼价|优惠|优惠券|领券|换购优惠|满减|秒杀|买一赠一|第[二2]件半价|(?:新客|新人|会员|首单)(?:专享|福利|优惠|立减)"
        "(?:\\d+(?:\\.\\d+)?元?)?|(?:全店)?满\\s*(?:¥|￥)?\\d+(?:\\.\\d+)?\\s*(?:减|送)\\s*(?:¥|￥)?\\d+(?:\\.\\d+)?)$");
    return r;
}

bool nearlyEqual(double a, double b) { return std::fabs(a - b) <= 1e-9; }

}  // namespace

std::string LayoutAnalyzer::priceTextExcludingUnitBreakdown(std::string_view text) {
    std::string trimmedText = trim(text);
    const auto input = IcuRegex::fromUtf8(trimmedText);
    if (!unitPrice().matches(input)) return trimmedText;
    const std::string replaced = IcuRegex::toUtf8(unitPrice().replaceAll(input, icu::UnicodeString(u" ")));
    static const IcuRegex whitespace("\\s+");
    const std::string joined = trim(IcuRegex::toUtf8(whitespace.replaceAll(IcuRegex::fromUtf8(replaced), icu::UnicodeString(u" "))));
    if (!priceTokens(joined).empty()) return joined;
    return trimmedText;
}

std::vector<std::string> LayoutAnalyzer::priceTokens(std::string_view text) {
    // Compiled on every call, as the card reading has always done; it is cheap against recognition.
    const IcuRegex token("(?:¥|￥)\\s*\\d+(?:[.,，]\\d{1,2})?");
    std::vector<std::string> tokens;
    if (!token.isValid()) return tokens;
    const auto input = IcuRegex::fromUtf8(text);
    for (const auto& m : token.allMatches(input)) tokens.push_back(IcuRegex::toUtf8(icu::UnicodeString(input, m.start, m.end - m.start)));
    return tokens;
}

bool LayoutAnalyzer::isPriceEvidence(const RecognizedLine& line) {
    const auto cleaned = IcuRegex::fromUtf8(priceTextExcludingUnitBreakdown(line.text));
    if (wholeUnitPrice().matches(cleaned)) return false;
    return currencyPrice().matches(cleaned);
}

NormalizedRect LayoutAnalyzer::enclosingRect(const std::vector<NormalizedRect>& rects) {
    if (rects.empty()) return {};
    double x0 = rects[0].x, y0 = rects[0].y, x1 = rects[0].x + rects[0].width, y1 = rects[0].y + rects[0].height;
    for (const auto& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<LayoutAnalyzer::Anchor> LayoutAnalyzer::groupedPriceAnchors(const std::vector<RecognizedLine>& lines,
                                                                        double median) {
    std::vector<Anchor> groups;
    for (const auto& line : lines) {
        if (!isPriceEvidence(line)) continue;
        if (!groups.empty()) {
            auto& last = groups.back();
            double sum = 0, tallest = line.box.height;
            for (const auto& l : last.lines) {
                sum += centerY(l);
                tallest = std::max(tallest, l.box.height);
            }
            const double mean = sum / static_cast<double>(last.lines.size());
            if (centerY(line) - mean <= std::max(3 * median, 2.25 * tallest)) {
                last.lines.push_back(line);
                continue;
            }
        }
        groups.push_back(Anchor{{line}, 0});
    }
    for (auto& g : groups) {
        double sum = 0;
        for (const auto& l : g.lines) sum += centerY(l);
        g.center = sum / static_cast<double>(g.lines.size());
    }
    return groups;
}

std::vector<RecognizedLine> LayoutAnalyzer::semanticPriceLines(const std::vector<RecognizedLine>& lines) {
    std::vector<RecognizedLine> result;
    for (const auto& line : lines) {
        const std::string cleaned = priceTextExcludingUnitBreakdown(line.text);
        const auto tokens = priceTokens(cleaned);
        if (tokens.size() < 2) {
            RecognizedLine l{cleaned, line.confidence, line.box,
                             wholeUnitPrice().matches(IcuRegex::fromUtf8(cleaned)) ? RecognizedLineRole::other : line.role,
                             line.struckThrough};
            result.push_back(l);
        } else {
            result.push_back({tokens.front(), line.confidence, line.box, RecognizedLineRole::prominentPrice});
            result.push_back({tokens.back(), line.confidence, line.box, RecognizedLineRole::struckPrice});
        }
    }
    const bool hasProminent = std::any_of(result.begin(), result.end(), [](const auto& l) { return l.role == RecognizedLineRole::prominentPrice; });
    const bool hasStruck = std::any_of(result.begin(), result.end(), [](const auto& l) { return l.role == RecognizedLineRole::struckPrice; });
    if (hasProminent && hasStruck) return result;

    std::vector<RecognizedLine> kept;
    for (const auto& l : result) {
        if (currencyPrice().matches(IcuRegex::fromUtf8(l.text)) || l.role == RecognizedLineRole::struckPrice ||
            l.role == RecognizedLineRole::prominentPrice)
            kept.push_back(l);
    }
    if (kept.empty()) return {};
    // The most prominent line: tallest, then largest, then lowest, then rightmost.
    auto greater = [](const NormalizedRect& a, const NormalizedRect& b) {
        if (!nearlyEqual(a.height, b.height)) return a.height > b.height;
        const double areaA = a.width * a.height, areaB = b.width * b.height;
        if (!nearlyEqual(areaA, areaB)) return areaA > areaB;
        if (!nearlyEqual(a.y, b.y)) return a.y > b.y;
        if (!nearlyEqual(a.x, b.x)) return a.x > b.x;
        return false;
    };
    // A line read with a strike through it is the regular price however its box came out: the
    // detector pads a small grey run about as much as the large one beside it, and their boxes'
    // heights can come out either way round.
    const bool anyUnstruck = std::any_of(kept.begin(), kept.end(), [](const auto& l) { return !l.struckThrough; });
    auto eligible = [&](const RecognizedLine& l) { return !(anyUnstruck && l.struckThrough); };
    size_t best = 0;
    while (!eligible(kept[best])) ++best;
    for (size_t i = best + 1; i < kept.size(); ++i)
        if (eligible(kept[i]) && greater(kept[i].box, kept[best].box)) best = i;
    const RecognizedLine prominent = kept[best];
    for (auto& l : kept) l.role = (l == prominent) ? RecognizedLineRole::prominentPrice : RecognizedLineRole::struckPrice;
    return kept;
}

std::vector<RecognizedLine> LayoutAnalyzer::assignSemantics(const std::vector<RecognizedLine>& bandLines,
                                                            const std::vector<RecognizedLine>& anchorLines,
                                                            const RecognizedLine& salesLine, double fullHeight,
                                                            double median, double textColumnStart) {
    std::vector<RecognizedLine> out;
    out.push_back({trim(salesLine.text), salesLine.confidence, salesLine.box, RecognizedLineRole::sales});
    for (auto& l : semanticPriceLines(anchorLines)) out.push_back(l);

    const double nameLimit = std::max(0.48 * fullHeight, 4 * median);
    std::vector<RecognizedLine> explicitNames, candidates;
    for (const auto& l : bandLines) {
        if (l.role == RecognizedLineRole::name && !trim(l.text).empty()) explicitNames.push_back(l);
    }
    for (const auto& l : bandLines) {
        if (l.role != RecognizedLineRole::other) continue;
        if (l.box.x < textColumnStart - 1e-9) continue;
        const double above = centerY(salesLine) - centerY(l);
        if (!(above > 0 && above <= nameLimit)) continue;
        const auto t = IcuRegex::fromUtf8(trim(l.text));
        if (salesPattern().matches(t) || currencyPrice().matches(t) || promotionKeywords().matches(t) || nameNoise().matches(t))
            continue;
        candidates.push_back(l);
    }
    const auto& names = explicitNames.empty() ? candidates : explicitNames;
    if (!names.empty()) {
        std::string joined;
        double confidence = std::numeric_limits<double>::infinity();
        std::vector<NormalizedRect> boxes;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) joined += "\n";
            joined += trim(names[i].text);
            confidence = std::min(confidence, names[i].confidence);
            boxes.push_back(names[i].box);
        }
        out.push_back({joined, confidence, enclosingRect(boxes), RecognizedLineRole::name});
    }
    for (const auto& l : bandLines) {
        if (l == salesLine) continue;
        if (std::find(anchorLines.begin(), anchorLines.end(), l) != anchorLines.end()) continue;
        if (std::find(names.begin(), names.end(), l) != names.end()) continue;
        const std::string t = trim(l.text);
        out.push_back({t, l.confidence, l.box,
                       promotionKeywords().matches(IcuRegex::fromUtf8(t)) ? RecognizedLineRole::promotionLabel : RecognizedLineRole::other});
    }
    screentext::sortInReadingOrder(out);
    return out;
}

std::vector<CardLayout> LayoutAnalyzer::cards(const std::vector<RecognizedLine>& input, const NormalizedRect& list,
                                              double imageWidth, double imageHeight) const {
    std::vector<RecognizedLine> lines;
    for (const auto& l : input)
        if (!trim(l.text).empty()) lines.push_back(l);
    screentext::sortInReadingOrder(lines);

    std::vector<double> heights;
    for (const auto& l : lines)
        if (std::isfinite(l.box.height) && l.box.height > 0) heights.push_back(l.box.height);
    std::sort(heights.begin(), heights.end());
    const double median = heights.empty() ? 0.04 * list.height : heights[heights.size() / 2];

    const auto anchors = groupedPriceAnchors(lines, median);
    if (anchors.empty()) return {};

    const double inset = std::min(0.03 * list.width, 0.02);
    const double columnMargin = 0.025 * list.width;
    const bool sizeValid = std::isfinite(imageWidth) && imageWidth > 0 && std::isfinite(imageHeight) && imageHeight > 0;
    if (!sizeValid) return {};

    std::vector<CardLayout> result;
    for (size_t i = 0; i < anchors.size(); ++i) {
        const auto& anchor = anchors[i];
        double top = 0, bottom = 0;
        if (anchors.size() >= 2) {
            const double previous = i == 0 ? anchors[0].center - (anchors[1].center - anchors[0].center) : anchors[i - 1].center;
            top = previous + std::max(0.5 * median, 0.004);
            bottom = anchor.center + std::max(2 * median, 0.012);
        } else {
            double spanTop = anchor.center, spanBottom = anchor.center;
            if (!lines.empty()) {
                spanTop = std::numeric_limits<double>::infinity();
                spanBottom = -std::numeric_limits<double>::infinity();
                for (const auto& l : lines) {
                    spanTop = std::min(spanTop, l.box.y);
                    spanBottom = std::max(spanBottom, l.box.y + l.box.height);
                }
            }
            const double span = spanBottom - spanTop;
            const double height = std::max(median, 1.5 * median + span);
            const double middle = (spanTop + spanBottom) / 2;
            top = middle - height / 2;
            bottom = middle + height / 2;
        }

        std::vector<RecognizedLine> band;
        for (const auto& l : lines)
            if (centerY(l) >= top && centerY(l) <= bottom) band.push_back(l);

        const RecognizedLine* sales = nullptr;
        double salesDistance = 0;
        for (const auto& l : band) {
            if (!(salesPattern().matches(IcuRegex::fromUtf8(l.text)) || l.role == RecognizedLineRole::sales)) continue;
            const double d = std::fabs(centerY(l) - anchor.center);
            if (!sales || d < salesDistance) {
                sales = &l;
                salesDistance = d;
            }
        }
        if (!sales) continue;

        double smallestAnchorX = std::numeric_limits<double>::infinity();
        for (const auto& l : anchor.lines) smallestAnchorX = std::min(smallestAnchorX, l.box.x);
        const double textColumnStart = std::max(list.x, std::min(sales->box.x, smallestAnchorX) - columnMargin);

        auto cardLines = assignSemantics(band, anchor.lines, *sales, std::max(bottom - top, 0.0), median, textColumnStart);
        auto hasRole = [&](RecognizedLineRole role) {
            return std::any_of(cardLines.begin(), cardLines.end(), [&](const auto& l) { return l.role == role; });
        };
        if (!hasRole(RecognizedLineRole::name) || !hasRole(RecognizedLineRole::sales) ||
            !hasRole(RecognizedLineRole::prominentPrice))
            continue;

        const double bandHeight = bottom - top;
        const double visible = std::max(0.0, std::min(list.y + list.height, bottom) - std::max(list.y, top));
        const double fraction = bandHeight > 0 ? visible / bandHeight : 0;
        if (minimumVisibleFraction > fraction + 1e-12) continue;

        const double side = std::min({std::max(0.0, imageWidth * (textColumnStart - list.x - 1.25 * inset)),
                                      imageHeight * bandHeight * 0.9, imageWidth * (list.width - inset)});
        if (!(side > 0)) continue;

        CardLayout card;
        card.cardRegion = {list.x, std::max(top, list.y), list.width, visible};
        const double imageRegionHeight = side / imageHeight;
        double y = top + (bandHeight - imageRegionHeight) / 2;
        y = std::max(y, list.y);
        y = std::min(y, list.y + list.height - imageRegionHeight);
        card.imageRegion = {list.x + inset, y, side / imageWidth, imageRegionHeight};
        card.visibleFraction = fraction;
        card.recognizedCard.lines = std::move(cardLines);
        result.push_back(std::move(card));
    }
    return result;
}

}  // namespace zintaro
