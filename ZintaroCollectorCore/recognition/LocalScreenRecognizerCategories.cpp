// Category readings of the screen recogniser: the primary rail, the secondary chip row and
// panel, and the confirmation of the category a frame shows.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "platform/InputConstants.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro {

using screentext::centerX;
using screentext::centerY;
using screentext::characterCount;
using screentext::compact;
using screentext::has;
using screentext::hanCount;

namespace {

std::string identityOf(std::string_view label) { return CategoryLabelNormalizer::identity(label); }

int32_t forwardScrollDelta(double extent) {
    const double pixels = std::round(extent * 0.7);
    if (!std::isfinite(pixels)) return -1;
    const double clamped = std::min(std::max(pixels, 1.0), static_cast<double>(INT32_MAX));
    return -static_cast<int32_t>(clamped);
}

// A chip whose label begins within this many label heights of the row's start may be cut
// there: its label is read short, or one character of it as another.
constexpr double kChipRowEdgeClearance = 1.5;

// The chip row moved on so that its last chip read lands at its start, clear of that edge by
// twice a label's height and the wheel's step (a scroll goes in whole steps, each landing up to
// a step short or long): every chip from it on is then shown whole before any goes past the
// start. At most 70 % of the row's width; at least two wheel steps, so the row always moves.
int32_t chipRowLandingDelta(double lastChipX, double rowX, double labelHeight, double rowWidth) {
    const double step = kScrollPixelsPerWheelStep;
    const double inset = 2 * labelHeight + step;
    const double pixels = std::round(std::min(std::max(lastChipX - rowX - inset, 2 * step), 0.7 * rowWidth));
    if (!std::isfinite(pixels)) return -1;
    return -static_cast<int32_t>(std::min(std::max(pixels, 1.0), static_cast<double>(INT32_MAX)));
}

const IcuRegex& priceOrPromotion() {
    static const IcuRegex r("(?:¥|￥)\\s*\\d|月售|已售|销量|坏必赔|极速开票|优惠");
    return r;
}

struct Triple {
    RecognizedLine line;
    std::string identity;
    std::string label;
};

}  // namespace

// ---------------------------------------------------------------- primary rail

std::string LocalScreenRecognizer::normalizedCategoryLabel(std::string_view text) {
    const std::string s = CategoryLabelNormalizer::removingEmoji(text);
    std::u32string c = text::toUtf32(compact(s));
    static const std::u32string marks = U"〇○◎●◉◌◍•·◦oO0©®①②③④⑤⑥⑦⑧⑨⑩⑪⑫⑬⑭⑮⑯⑰⑱⑲⑳";
    size_t start = 0;
    while (start < c.size() && marks.find(c[start]) != std::u32string::npos) ++start;
    const std::string rest = text::fromUtf32(std::u32string_view(c).substr(start));
    static const std::pair<const char*, const char*> table[] = {
        {"推荐", "推荐"}, {"神价", "神价"}, {"活动", "活动"}, {"礼价", "神价"}, {"袙价", "神价"}, {"衤价", "神价"},
        {"Q神价", "神价"}, {"q神价", "神价"}, {"预售", "预售"}, {"預售", "预售"}};
    for (const auto& [form, result] : table)
        if (rest == form) return result;
    return s;
}

CategoryFrameAnalysis LocalScreenRecognizer::analyzeCategoryLines(const std::vector<RecognizedLine>& lines,
                                                                  const CapturedFrame& frame,
                                                                  const AdaptiveContentRegions& regions) const {
    static const IcuRegex excluded("(?:¥|￥)\\s*\\d|月售|已售|销量");
    static const IcuRegex end("分类到底了|没有更多分类|分类已显示全部");
    static const std::string allCategories = identityOf("全部分类");
    const NormalizedRect& region = regions.categoryRegion;

    // The rail-end phrase sits in the rail like a row but is no category: walked to, it
    // never confirms and stops the run after its last category.
    std::vector<Triple> triples;
    for (const auto& line : lines) {
        std::string label = normalizedCategoryLabel(line.text);
        std::string identity = identityOf(label);
        if (identity.empty() || identity == allCategories || hanCount(label) < 2 || characterCount(label) > 24 ||
            has(excluded, label) || has(end, label) || centerX(line.box) > region.x + region.width + 1e-9)
            continue;
        triples.push_back({line, std::move(identity), std::move(label)});
    }
    std::stable_sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) { return a.line.box.y < b.line.box.y; });
    std::vector<Triple> unique;
    for (auto& t : triples) {
        if (std::none_of(unique.begin(), unique.end(), [&](const Triple& u) { return u.identity == t.identity; }))
            unique.push_back(std::move(t));
    }

    CategoryFrameAnalysis a;
    std::vector<RecognizedLine> candidateLines;
    for (const auto& t : unique) {
        a.snapshot.targets.push_back({t.identity, t.label, screenPoint(frame, {centerX(t.line.box), centerY(t.line)})});
        a.visibleIdentities.insert(t.identity);
        candidateLines.push_back(t.line);
    }
    if (auto selected = conservativeSelectedIndex(candidateLines, frame.image, region))
        a.selectedCategory = ConfirmedCategory{unique[*selected].identity, unique[*selected].label};
    a.snapshot.railCenter = screenPoint(frame, {centerX(region), centerY(region)});
    a.snapshot.scrollDelta = forwardScrollDelta(region.height * window.frame.height);
    std::string allText;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) allText += " ";
        allText += lines[i].text;
    }
    a.snapshot.endConfirmed = has(end, allText);
    a.frameHash = perceptualHash(frame.image, regions.listRegion);
    a.categoryRailHash = perceptualHash(frame.image, region);
    return a;
}

// ---------------------------------------------------------------- secondary labels

bool LocalScreenRecognizer::isAllLikeSecondaryLabel(std::string_view text) {
    const std::string c = compact(text);
    if (c.empty()) return false;
    for (const char* form : {"全部", "全部商品", "全部分類", "全部分类", "所有", "所有商品"})
        if (c == form) return true;
    const std::string lower = text::lowercased(c);
    for (const char* form : {"all", "allproduct", "allproducts", "allgoods", "allitems"})
        if (lower == form) return true;
    return lower.rfind("all-", 0) == 0;
}

bool LocalScreenRecognizer::isSecondaryCategoryNoise(std::string_view text) {
    static const IcuRegex storeSuffix("(?:超市|便利店|旗舰店|专营店|品牌自营|官方自营|店内|本店|店铺|分店)$");
    static const IcuRegex arrows("[〉》›»>→↗\\x{FE0E}]+$");
    static const char* const words[] = {"立即抢购", "马上抢", "马上购买", "立即购买", "去购买", "去看看", "查看更多", "更多",
                                        "领券", "去领取", "点击领取", "立即体验", "立即查看", "查看详情", "进店抢购", "立即下单",
                                        "好评", "差评", "中评", "有图", "有视频", "追评", "味道赞", "质量好", "性价比高",
                                        "推荐", "服务好"};
    const std::string c = compact(text);
    if (has(storeSuffix, c)) return true;
    const std::string stripped = IcuRegex::toUtf8(arrows.removeAll(IcuRegex::fromUtf8(c)));
    for (const char* w : words)
        if (stripped == w) return true;
    return false;
}

bool LocalScreenRecognizer::isSecondaryCollapseControl(const RecognizedLine& line) {
    // The up chevron after 收起 is read as a tilde in some crops (收起～).
    static const IcuRegex collapse("^(?:点击)?收起(?:[⌃^∧︿˄～~〜])?$");
    return has(collapse, compact(line.text));
}

bool LocalScreenRecognizer::isSecondaryExpansionControl(const RecognizedLine& line) { return compact(line.text) == "全部分类"; }

std::optional<RecognizedLine> LocalScreenRecognizer::secondaryExpansionControl(const std::vector<RecognizedLine>& lines) {
    for (const auto& l : lines)
        if (isSecondaryExpansionControl(l)) return l;
    return std::nullopt;
}

bool LocalScreenRecognizer::containsSecondaryCollapseControl(const std::vector<RecognizedLine>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const RecognizedLine& l) { return isSecondaryCollapseControl(l); });
}

namespace {
bool hasPriceOrPromotion(const std::string& label) { return has(priceOrPromotion(), label); }

// The one line of `others` that `accepts` and that stands in the chip's row over it; none where
// two do, as neither is then trusted.
template <class Accepts>
const RecognizedLine* soleReadingOver(const RecognizedLine& chip, const std::vector<RecognizedLine>& others,
                                      Accepts accepts) {
    const RecognizedLine* sole = nullptr;
    for (const auto& other : others) {
        if (!accepts(other)) continue;
        const double rowTolerance = std::max(0.5 * std::max(chip.box.height, other.box.height), 0.005);
        const bool sameRow = std::fabs(centerY(other) - centerY(chip)) <= rowTolerance;
        const bool overlaps = other.box.x < chip.box.x + chip.box.width && chip.box.x < other.box.x + other.box.width;
        if (!sameRow || !overlaps) continue;
        if (sole) return nullptr;
        sole = &other;
    }
    return sole;
}
}  // namespace

// ---------------------------------------------------------------- chip row and panel

bool LocalScreenRecognizer::isShortChipRead(const RecognizedLine& chip) {
    return hanCount(chip.text) == 1 && characterCount(identityOf(CategoryLabelNormalizer::removingEmoji(chip.text))) == 1;
}

std::vector<RecognizedLine> LocalScreenRecognizer::completingShortChipReads(std::vector<RecognizedLine> chipLines,
                                                                            const std::vector<RecognizedLine>& widerLines) {
    for (auto& chip : chipLines) {
        if (!isShortChipRead(chip)) continue;
        const std::string start = identityOf(CategoryLabelNormalizer::removingEmoji(chip.text));
        const RecognizedLine* whole = soleReadingOver(chip, widerLines, [&](const RecognizedLine& wider) {
            const std::string label = CategoryLabelNormalizer::removingEmoji(wider.text);
            const std::string identity = identityOf(label);
            return identity.size() > start.size() && identity.rfind(start, 0) == 0 && characterCount(label) <= 8 &&
                   hanCount(label) >= 2;
        });
        if (whole) chip = *whole;
    }
    return chipLines;
}

bool LocalScreenRecognizer::isUnsureChipRead(const RecognizedLine& chip) {
    return chip.confidence < kSureChipReadConfidence && hanCount(chip.text) >= 1;
}

std::vector<RecognizedLine> LocalScreenRecognizer::surerChipReads(std::vector<RecognizedLine> chipLines,
                                                                  const std::vector<RecognizedLine>& otherReading) {
    for (auto& chip : chipLines) {
        if (!isUnsureChipRead(chip)) continue;
        const RecognizedLine* surer = soleReadingOver(chip, otherReading, [&](const RecognizedLine& other) {
            const std::string label = CategoryLabelNormalizer::removingEmoji(other.text);
            return other.confidence > chip.confidence && characterCount(label) <= 8 && hanCount(label) >= 2;
        });
        if (!surer) continue;
        chip.text = surer->text;
        chip.confidence = surer->confidence;
    }
    return chipLines;
}

CategoryFrameAnalysis LocalScreenRecognizer::analyzeSecondaryCategoryLines(const std::vector<RecognizedLine>& lines,
                                                                           const CapturedFrame& frame,
                                                                           const NormalizedRect& listRegion,
                                                                           const NormalizedRect& chipRegion,
                                                                           bool isProductTabAnchored,
                                                                           std::optional<RecognizedLine>* shortSelectedRead) const {
    std::vector<Triple> candidates;
    // A single Han character names no chip, but it may be a chip's label read short on its
    // highlighted pill (虾 for 虾蟹): it is kept to tell where the highlight is.
    std::vector<RecognizedLine> shortReads;
    for (const auto& line : lines) {
        std::string label = CategoryLabelNormalizer::removingEmoji(line.text);
        std::string identity = identityOf(label);
        if (identity.empty() || characterCount(label) > 8) continue;
        if (!isAllLikeSecondaryLabel(label) && hanCount(label) < 2) {
            if (hanCount(label) == 1 && characterCount(identity) == 1) shortReads.push_back(line);
            continue;
        }
        if (isSecondaryCategoryNoise(label) || hasPriceOrPromotion(label)) continue;
        candidates.push_back({line, std::move(identity), std::move(label)});
    }
    std::vector<double> heights;
    for (const auto& c : candidates) heights.push_back(c.line.box.height);
    std::sort(heights.begin(), heights.end());
    const double h = heights.empty() ? 0.2 * chipRegion.height : heights[heights.size() / 2];
    double top = centerY(chipRegion);
    if (!candidates.empty()) {
        top = centerY(candidates[0].line);
        for (const auto& c : candidates) top = std::min(top, centerY(c.line));
    }
    std::erase_if(candidates, [&](const Triple& t) { return centerY(t.line) > top + std::max(1.75 * h, 0.025); });
    std::erase_if(shortReads, [&](const RecognizedLine& l) {
        const bool onTheRow = std::fabs(centerY(l) - top) <= std::max(0.75 * h, 0.01);
        const bool insideAChip = std::any_of(candidates.begin(), candidates.end(), [&](const Triple& t) {
            return l.box.x < t.line.box.x + t.line.box.width && t.line.box.x < l.box.x + l.box.width;
        });
        return !onTheRow || insideAChip;
    });
    std::stable_sort(candidates.begin(), candidates.end(), [](const Triple& a, const Triple& b) {
        if (std::fabs(a.line.box.x - b.line.box.x) > 1e-9) return a.line.box.x < b.line.box.x;
        return a.line.box.y < b.line.box.y;
    });
    // In window points: the row's scale is its labels' own height.
    const double W = window.frame.width, labelHeight = h * window.frame.height;
    auto atRowStart = [&](const Triple& t) { return (t.line.box.x - chipRegion.x) * W < kChipRowEdgeClearance * labelHeight; };
    // A chip cut at the row's start may read as the chip after it (口罩 for 儿童口罩): that one is the chip.
    if (candidates.size() >= 2 && atRowStart(candidates.front()) &&
        std::any_of(candidates.begin() + 1, candidates.end(), [&](const Triple& t) { return t.identity == candidates.front().identity; }))
        candidates.erase(candidates.begin());
    std::vector<Triple> chips;
    for (auto& t : candidates)
        if (std::none_of(chips.begin(), chips.end(), [&](const Triple& u) { return u.identity == t.identity; }))
            chips.push_back(std::move(t));
    const bool anyAllLike = std::any_of(chips.begin(), chips.end(), [](const Triple& t) { return isAllLikeSecondaryLabel(t.label); });
    if ((!isProductTabAnchored && !anyAllLike) || chips.size() < 2) chips.clear();

    CategoryFrameAnalysis a;
    std::vector<RecognizedLine> chipLines;
    for (const auto& t : chips) {
        a.snapshot.targets.push_back({t.identity, t.label, screenPoint(frame, {centerX(t.line.box), centerY(t.line)})});
        a.visibleIdentities.insert(t.identity);
        chipLines.push_back(t.line);
    }
    std::optional<RecognizedLine> warmShortRead;
    if (!chips.empty() && !shortReads.empty()) {
        std::vector<RecognizedLine> pills = chipLines;
        pills.insert(pills.end(), shortReads.begin(), shortReads.end());
        if (auto warm = conservativeHorizontalSelectedIndex(pills, frame.image, chipRegion); warm && *warm >= chipLines.size())
            warmShortRead = pills[*warm];
    }
    if (shortSelectedRead) *shortSelectedRead = warmShortRead;
    if (warmShortRead) {
        // The highlighted chip was read short: no chip of the row is known selected, least of
        // all the all-like one.
    } else if (auto selected = conservativeHorizontalSelectedIndex(chipLines, frame.image, chipRegion)) {
        a.selectedCategory = ConfirmedCategory{chips[*selected].identity, chips[*selected].label};
    } else {
        for (const auto& t : chips) {
            if (isAllLikeSecondaryLabel(t.label)) {
                a.selectedCategory = ConfirmedCategory{t.identity, t.label};
                break;
            }
        }
    }
    a.snapshot.railCenter = screenPoint(frame, {centerX(chipRegion), centerY(chipRegion)});
    a.snapshot.scrollDelta = forwardScrollDelta(chipRegion.width * window.frame.width);
    if (!chips.empty()) {
        a.snapshot.scrollDelta =
            chipRowLandingDelta(chips.back().line.box.x * W, chipRegion.x * W, labelHeight, chipRegion.width * W);
        a.firstChipAtRowEdge = atRowStart(chips.front());
    }
    a.snapshot.endConfirmed = false;
    a.frameHash = perceptualHash(frame.image, listRegion);
    a.categoryRailHash = perceptualHash(frame.image, chipRegion);
    return a;
}

CategoryFrameAnalysis LocalScreenRecognizer::analyzeExpandedSecondaryCategoryLines(const std::vector<RecognizedLine>& lines,
                                                                                   const CapturedFrame& frame,
                                                                                   const NormalizedRect& listRegion,
                                                                                   const NormalizedRect& panelRegion) const {
    std::optional<RecognizedLine> collapse;
    for (const auto& l : lines) {
        if (isSecondaryCollapseControl(l)) {
            collapse = l;
            break;
        }
    }
    const double cutOff = collapse ? centerY(*collapse) : panelRegion.y + panelRegion.height;
    std::vector<Triple> candidates;
    for (const auto& line : lines) {
        if (!(centerY(line) < cutOff)) continue;
        std::string label = CategoryLabelNormalizer::removingEmoji(line.text);
        std::string identity = identityOf(label);
        if (identity.empty() || characterCount(label) > 8) continue;
        if (!isAllLikeSecondaryLabel(label) && hanCount(label) < 2) continue;
        if (isSecondaryCategoryNoise(label) || isSecondaryExpansionControl(line) || isSecondaryCollapseControl(line) ||
            hasPriceOrPromotion(label))
            continue;
        candidates.push_back({line, std::move(identity), std::move(label)});
    }
    std::vector<double> heights;
    for (const auto& c : candidates) heights.push_back(c.line.box.height);
    std::sort(heights.begin(), heights.end());
    const double h = heights.empty() ? 0.08 * panelRegion.height : heights[heights.size() / 2];
    const double r = std::max(0.8 * h, 0.012);
    std::erase_if(candidates, [](const Triple& t) { return isAllLikeSecondaryLabel(t.label); });
    std::stable_sort(candidates.begin(), candidates.end(), [r](const Triple& a, const Triple& b) {
        const double ya = centerY(a.line), yb = centerY(b.line);
        if (std::fabs(ya - yb) > r) return ya < yb;
        return centerX(a.line.box) < centerX(b.line.box);
    });
    std::vector<Triple> entries;
    for (auto& t : candidates)
        if (std::none_of(entries.begin(), entries.end(), [&](const Triple& u) { return u.identity == t.identity; }))
            entries.push_back(std::move(t));

    CategoryFrameAnalysis a;
    std::vector<RecognizedLine> entryLines;
    for (const auto& t : entries) {
        a.snapshot.targets.push_back({t.identity, t.label, screenPoint(frame, {centerX(t.line.box), centerY(t.line)})});
        a.visibleIdentities.insert(t.identity);
        entryLines.push_back(t.line);
    }
    if (auto selected = conservativeHorizontalSelectedIndex(entryLines, frame.image, panelRegion))
        a.selectedCategory = ConfirmedCategory{entries[*selected].identity, entries[*selected].label};
    a.snapshot.railCenter = screenPoint(frame, {centerX(panelRegion), centerY(panelRegion)});
    a.snapshot.scrollDelta = 0;
    a.snapshot.endConfirmed = true;
    a.frameHash = perceptualHash(frame.image, listRegion);
    a.categoryRailHash = perceptualHash(frame.image, panelRegion);
    a.secondaryPanelExpanded = true;
    if (collapse) a.secondaryPanelCollapseTarget = screenPoint(frame, {centerX(collapse->box), centerY(*collapse)});
    return a;
}

bool LocalScreenRecognizer::showsListBelowEmptyChipBand(const std::vector<RecognizedLine>& panelLines,
                                                        const NormalizedRect& secondaryRegion) {
    static const IcuRegex price("(?:¥|￥)\\s*\\d");
    const double bandBottom = secondaryRegion.y + secondaryRegion.height;
    return std::any_of(panelLines.begin(), panelLines.end(), [&](const RecognizedLine& line) {
        return line.confidence >= 0.5 && line.box.y >= bandBottom && has(price, line.text);
    });
}

std::optional<RepeatedSecondaryCategoryEvidence> LocalScreenRecognizer::repeatedSecondaryCategoryEvidence(
    const std::vector<RecognizedLine>& panelLines, const NormalizedRect& chip, const NormalizedRect& panel) {
    const double B = panel.y + panel.height;
    const double chipBandBottom = std::min(chip.y + std::max(1.35 * chip.height, 0.14), B);
    const double repeatBandBottom = std::min(chip.y + std::max(2.1 * chip.height, 0.22), B);
    const double leftLimit = chip.x + 0.4 * chip.width;

    std::map<std::string, std::vector<Triple>> groups;
    for (const auto& line : panelLines) {
        if (line.confidence < 0.5) continue;
        std::string label = CategoryLabelNormalizer::removingEmoji(line.text);
        std::string identity = identityOf(label);
        if (identity.empty() || characterCount(label) > 8 || isAllLikeSecondaryLabel(label) || hanCount(label) < 2 ||
            isSecondaryCategoryNoise(label) || hasPriceOrPromotion(label))
            continue;
        groups[identity].push_back({line, identity, std::move(label)});
    }
    std::optional<RepeatedSecondaryCategoryEvidence> found;
    int count = 0;
    for (auto& [identity, group] : groups) {
        std::stable_sort(group.begin(), group.end(), [](const Triple& a, const Triple& b) { return centerY(a.line) < centerY(b.line); });
        bool yielded = false;
        for (size_t i = 0; i < group.size() && !yielded; ++i) {
            const auto& u = group[i];
            if (centerY(u.line) > chipBandBottom) continue;
            for (size_t j = i + 1; j < group.size(); ++j) {
                const auto& v = group[j];
                const double gap = std::max(1.2 * std::max(u.line.box.height, v.line.box.height), 0.015);
                if (centerY(v.line) >= centerY(u.line) + gap && centerY(v.line) <= repeatBandBottom && v.line.box.x <= leftLimit) {
                    found = RepeatedSecondaryCategoryEvidence{identity, u.label, u.line};
                    yielded = true;
                    ++count;
                    break;
                }
            }
        }
    }
    if (count != 1) return std::nullopt;
    return found;
}

std::optional<ConfirmedCategory> LocalScreenRecognizer::secondaryCategoryFromVisibleSectionHeading(
    const std::vector<RecognizedLine>& panelLines, const CategoryFrameAnalysis& analysis, const NormalizedRect& chip,
    const NormalizedRect& panel) {
    std::map<std::string, CategoryTarget> indexed;
    for (const auto& t : analysis.snapshot.targets) {
        if (isAllLikeSecondaryLabel(t.label)) continue;
        indexed.emplace(identityOf(t.label), t);
    }
    if (indexed.empty()) return std::nullopt;
    const double chipBottom = chip.y + chip.height;
    const double from = chipBottom - 0.002;
    const double to = std::min(chipBottom + std::max(1.5 * chip.height, 0.1), panel.y + panel.height);
    const RecognizedLine* best = nullptr;
    const CategoryTarget* bestTarget = nullptr;
    for (const auto& line : panelLines) {
        const double c = centerY(line);
        if (c < from || c > to) continue;
        auto it = indexed.find(identityOf(line.text));
        if (it == indexed.end()) continue;
        if (!best || c < centerY(*best)) {
            best = &line;
            bestTarget = &it->second;
        }
    }
    if (!bestTarget) return std::nullopt;
    return ConfirmedCategory{bestTarget->identity, bestTarget->label};
}

std::optional<ConfirmedCategory> LocalScreenRecognizer::secondaryCategoryFromShortChipRead(
    const std::vector<RecognizedLine>& panelLines, const RecognizedLine& shortRead, const NormalizedRect& chip,
    const NormalizedRect& panel) {
    const std::string start = identityOf(CategoryLabelNormalizer::removingEmoji(shortRead.text));
    if (start.empty()) return std::nullopt;
    const double chipBottom = chip.y + chip.height;
    const double from = chipBottom - 0.002;
    const double to = std::min(chipBottom + std::max(1.5 * chip.height, 0.1), panel.y + panel.height);
    // A section heading sits at the list's left edge.
    const double headingRight = chip.x + 0.28 * chip.width;
    const RecognizedLine* best = nullptr;
    std::string bestLabel;
    for (const auto& line : panelLines) {
        const double c = centerY(line);
        if (c < from || c > to || line.box.x > headingRight) continue;
        std::string label = CategoryLabelNormalizer::removingEmoji(line.text);
        const std::string identity = identityOf(label);
        if (identity.size() <= start.size() || identity.rfind(start, 0) != 0) continue;
        if (characterCount(label) > 8 || hanCount(label) < 2 || isAllLikeSecondaryLabel(label) ||
            isSecondaryCategoryNoise(label) || hasPriceOrPromotion(label) || isPlausibleProductLike(label))
            continue;
        if (!best || c < centerY(*best)) {
            best = &line;
            bestLabel = std::move(label);
        }
    }
    if (!best) return std::nullopt;
    return ConfirmedCategory{identityOf(bestLabel), bestLabel};
}

// ---------------------------------------------------------------- category confirmation

namespace {

std::string key(std::string_view label) { return CategoryLabelNormalizer::identity(label); }

std::optional<std::string> withoutOptionalLei(std::string_view x) {
    std::u32string k = text::toUtf32(key(x));
    if (k.find(U'/') == std::u32string::npos || k.empty() || k.back() != U'类') return std::nullopt;
    k.pop_back();
    const std::string rest = text::fromUtf32(k);
    if (characterCount(rest) > 3) return rest;
    return std::nullopt;
}

const IcuRegex& ellipsisSuffix() {
    static const IcuRegex r("(?:…|⋯|\\.{2,})\\s*$");
    return r;
}

std::optional<std::string> truncatedPrefix(std::string_view x) {
    const auto input = IcuRegex::fromUtf8(x);
    auto m = ellipsisSuffix().firstMatch(input);
    if (!m) return std::nullopt;
    const std::string prefix = key(IcuRegex::toUtf8(icu::UnicodeString(input, 0, m->start)));
    if (characterCount(prefix) > 3) return prefix;
    return std::nullopt;
}

bool endsAllLike(std::string_view expectedLabel) {
    std::string_view rest = expectedLabel;
    for (;;) {
        const auto at = rest.find(CategoryPath::separator);
        if (at == std::string_view::npos) break;
        rest = rest.substr(at + CategoryPath::separator.size());
    }
    return LocalScreenRecognizer::isAllLikeSecondaryLabel(rest);
}

bool isPlausibleSecondary(std::string_view label) {
    return hanCount(label) >= 2 && !LocalScreenRecognizer::isSecondaryCategoryNoise(label) &&
           !LocalScreenRecognizer::isPlausibleProductLike(label);
}

ConfirmedCategory path(std::string_view primary, std::string_view secondary) {
    const CategoryPath p(primary, secondary);
    return {p.identity(), p.storageLabel()};
}

}  // namespace

bool LocalScreenRecognizer::categoryLabelsDifferOnlyByLeiSuffix(std::string_view a, std::string_view b) {
    if (auto x = withoutOptionalLei(a); x && *x == key(b)) return true;
    if (auto y = withoutOptionalLei(b); y && *y == key(a)) return true;
    return false;
}

bool LocalScreenRecognizer::categoryLabelsMatch(std::string_view a, std::string_view b) {
    if (key(a) == key(b)) return true;
    if (categoryLabelsDifferOnlyByLeiSuffix(a, b)) return true;
    if (auto p = truncatedPrefix(a); p && key(b).rfind(*p, 0) == 0) return true;
    if (auto p = truncatedPrefix(b); p && key(a).rfind(*p, 0) == 0) return true;
    return false;
}

std::optional<ConfirmedCategory> LocalScreenRecognizer::anchoredSecondaryCategory(
    std::string_view expectedLabel, const std::optional<ConfirmedCategory>& selected) {
    const CategoryPath expected = CategoryPath::fromStorageLabel(expectedLabel);
    if (endsAllLike(expectedLabel)) {
        if (selected && isPlausibleSecondary(selected->label))
            return ConfirmedCategory{CategoryPath(expected.primary, selected->label).identity(), selected->label};
        return std::nullopt;
    }
    if (!expected.secondary.empty()) {
        if (selected && isPlausibleSecondary(selected->label) && key(selected->label) == key(expected.secondary))
            return selected;
        return ConfirmedCategory{CategoryLabelNormalizer::identity(expected.storageLabel()), expected.secondary};
    }
    return std::nullopt;
}

std::optional<ConfirmedCategory> LocalScreenRecognizer::hierarchicalConfirmedCategory(
    const std::optional<ConfirmedCategory>& primary, const std::optional<ConfirmedCategory>& secondary,
    std::string_view expectedLabel, bool allowSecondaryTransition) {
    const CategoryPath expected = CategoryPath::fromStorageLabel(expectedLabel);
    const std::string& P = expected.primary;
    const std::string& S = expected.secondary;
    const bool allLike = endsAllLike(expectedLabel);

    ConfirmedCategory p;
    if (primary) {
        p = *primary;
    } else if (allowSecondaryTransition && secondary && !P.empty()) {
        p = ConfirmedCategory{key(P), P};
    } else {
        return std::nullopt;
    }
    const bool match = key(P) == key(p.label);
    const auto& s = secondary;
    const bool sLabelled = s && !s->label.empty();

    if (allLike && s && isPlausibleSecondary(s->label) && match) return path(p.label, s->label);
    if (!S.empty() && match && sLabelled) {
        if (key(s->label) == key(S) || allowSecondaryTransition) return path(p.label, s->label);
        return path(P, S);
    }
    if (!S.empty() && match) return path(P, S);
    if (S.empty() && allLike && sLabelled && match) return path(p.label, s->label);
    return p;
}

}  // namespace zintaro
