// Section headings inside the product list: found, tied to the card they introduce, removed
// from that card's name, and slash headings read as cards recognised.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "storage/CategoryPath.hpp"

namespace zintaro {

using screentext::centerY;
using screentext::characterCount;
using screentext::has;
using screentext::hanCount;
using screentext::trim;

namespace {

std::string key(std::string_view s) { return CategoryLabelNormalizer::identity(s); }

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find('\n', start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return pieces;
}

std::string joinLines(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += "\n";
        out += pieces[i];
    }
    return out;
}

// Text of the cards (name, sales, prices) only: a heading line may have joined a card's band.
std::optional<std::pair<double, double>> cardTextSpan(const CardLayout& card, const RecognizedLine& heading) {
    std::optional<std::pair<double, double>> span;
    for (const auto& l : card.recognizedCard.lines) {
        if (l.role == RecognizedLineRole::other || l.role == RecognizedLineRole::promotionLabel || l.box == heading.box) continue;
        const double top = l.box.y, bottom = l.box.y + l.box.height;
        if (!span) span = {top, bottom};
        span->first = std::min(span->first, top);
        span->second = std::max(span->second, bottom);
    }
    return span;
}

// A line no chip names is taken for a heading only in the gap between two cards, close above
// the next card's text: text inside a picture overlaps its card's text span.
bool liesBetweenCards(const RecognizedLine& line, const std::vector<CardLayout>& cards, size_t next, double gapLimit) {
    const double top = line.box.y, bottom = line.box.y + line.box.height;
    const auto below = cardTextSpan(cards[next], line);
    if (!below || bottom > below->first + 0.002 || below->first - bottom > gapLimit) return false;
    for (size_t i = 0; i < next; ++i) {
        const auto above = cardTextSpan(cards[i], line);
        if (above && above->second > top + 0.002) return false;
    }
    return true;
}

// A heading shows its whole name, also when its chip is scrolled away or cut off.
bool isHeadingShaped(const std::string& t) {
    return characterCount(t) <= 12 && hanCount(t) >= 2 && !LocalScreenRecognizer::isPlausibleProductLike(t) &&
           !LocalScreenRecognizer::isSecondaryCategoryNoise(t) && t.find_first_of(" \t\n") == std::string::npos;
}

// Where a heading stands: at the list's left edge below the chip band, narrower than a card's text,
// and clear of the list's bottom edge: one cut there reads as another label (江京 for 牙膏).
bool standsWhereHeadingsStand(const RecognizedLine& line, const NormalizedRect& listRegion, const NormalizedRect& secondaryRegion) {
    static const IcuRegex cardText("(?:¥|￥)\\s*\\d|月售|已售|销量|坏必赔|极速开票|优惠");
    const double heading = centerY(line);
    return heading >= secondaryRegion.y + secondaryRegion.height + 0.005 && heading < listRegion.y + listRegion.height &&
           line.box.y + line.box.height < listRegion.y + listRegion.height - 0.002 &&
           line.box.x <= listRegion.x + 0.28 * listRegion.width && line.box.width <= 0.6 * listRegion.width &&
           !has(cardText, line.text);
}

}  // namespace

bool LocalScreenRecognizer::isSectionHeadingText(std::string_view text) {
    const std::string t = trim(CategoryLabelNormalizer::removingEmoji(text));
    return isHeadingShaped(t) && !isAllLikeSecondaryLabel(t);
}

std::vector<std::string> LocalScreenRecognizer::sectionHeadingLabels(const std::vector<RecognizedLine>& listLines,
                                                                     const NormalizedRect& listRegion,
                                                                     const NormalizedRect& secondaryRegion) {
    std::vector<std::string> labels;
    for (const auto& line : listLines) {
        const std::string t = trim(CategoryLabelNormalizer::removingEmoji(line.text));
        if (isHeadingShaped(t) && !isAllLikeSecondaryLabel(t) && standsWhereHeadingsStand(line, listRegion, secondaryRegion))
            labels.push_back(t);
    }
    return labels;
}

std::vector<SecondarySectionDividerEvidence> LocalScreenRecognizer::secondarySectionDividerEvidences(
    const std::vector<RecognizedLine>& listLines, const std::vector<CardLayout>& cards, const CategoryFrameAnalysis& analysis,
    const NormalizedRect& listRegion, const NormalizedRect& secondaryRegion) {
    static const IcuRegex ellipsis("(?:…|⋯|\\.{2,})\\s*$");

    // Known labels in rail order; the first label of an identity stays.
    std::vector<std::pair<std::string, std::string>> known;
    for (const auto& t : analysis.snapshot.targets)
        if (std::none_of(known.begin(), known.end(), [&](const auto& k) { return k.first == t.identity; }))
            known.push_back({t.identity, t.label});
    if (known.empty() || cards.empty()) return {};
    // Longest first; equal lengths keep rail order so the choice does not depend on hashing.
    auto byLength = known;
    std::stable_sort(byLength.begin(), byLength.end(),
                     [](const auto& a, const auto& b) { return characterCount(a.second) > characterCount(b.second); });

    std::vector<SecondarySectionDividerEvidence> found;
    for (const auto& line : listLines) {
        const std::string t = CategoryLabelNormalizer::removingEmoji(line.text);
        std::optional<std::string> L;
        const std::string tKey = key(t);
        for (const auto& [identity, label] : known)
            if (identity == tKey) {
                L = label;
                break;
            }
        bool labelIsPrefix = false;
        if (!L) {
            for (const auto& [identity, label] : byLength) {
                const bool matches = categoryLabelsMatch(label, t);
                if (matches || ProductFieldParser::removingConfirmedHeadingPrefix(label, t) != t) {
                    L = label;
                    labelIsPrefix = !matches;
                    break;
                }
            }
        }
        const int tLength = characterCount(t);
        const bool headingShaped = isHeadingShaped(t);
        const bool listed = L.has_value();
        if (!L && !headingShaped) continue;

        std::string reported = L ? *L : t;
        if (!listed) {
            // kept as read
        } else if (categoryLabelsDifferOnlyByLeiSuffix(*L, t) && tLength <= 12) {
            reported = t;
        } else if (has(ellipsis, *L) && !has(ellipsis, t) && tLength <= 12 && !isPlausibleProductLike(t)) {
            reported = t;
        } else if (labelIsPrefix && headingShaped && key(*L) == known.back().first) {
            // The last chip may be cut off by the band's edge; the heading shows the whole name.
            reported = t;
        }

        const double heading = centerY(line);
        std::optional<size_t> prefixed;
        for (size_t i = 0; i < cards.size() && !prefixed; ++i) {
            for (const auto& l : cards[i].recognizedCard.lines) {
                if (l.role != RecognizedLineRole::name) continue;
                // A card above the heading never starts its section.
                if (centerY(l) < heading - 0.005) continue;
                const std::string name = trim(l.text);
                const std::string rest = ProductFieldParser::removingConfirmedHeadingPrefix(reported, name);
                if (rest != name && !trim(rest).empty()) {
                    prefixed = i;
                    break;
                }
            }
        }
        std::optional<size_t> nearest;
        double nearestTop = 0;
        for (size_t i = 0; i < cards.size(); ++i) {
            double top = INFINITY;
            for (const auto& l : cards[i].recognizedCard.lines) {
                if (l.role != RecognizedLineRole::name && l.role != RecognizedLineRole::prominentPrice &&
                    l.role != RecognizedLineRole::sales)
                    continue;
                if (centerY(l) >= heading - 0.005) top = std::min(top, centerY(l));
            }
            if (!std::isfinite(top)) top = cards[i].cardRegion.y;
            if (top < heading - 0.005) continue;
            if (!nearest || top < nearestTop) {
                nearest = i;
                nearestTop = top;
            }
        }

        // A heading merged into a name stands in front of the card it introduces, the nearest
        // one below it; a card further down whose own name starts with the section's name
        // ("纯牛奶200ml×12" under 纯牛奶) is no such card.
        if (prefixed && nearest && *prefixed != *nearest) prefixed.reset();
        if (isAllLikeSecondaryLabel(reported) || hanCount(reported) < 2) continue;
        if (!standsWhereHeadingsStand(line, listRegion, secondaryRegion)) continue;
        if (!prefixed && !nearest) continue;
        const double reference = prefixed ? cards[*prefixed].cardRegion.y : nearestTop;
        const double distance = std::max(0.0, reference - heading);
        if (distance > std::max(0.28 * listRegion.height, 0.16)) continue;
        const size_t index = prefixed ? *prefixed : *nearest;
        if (!listed && !liesBetweenCards(line, cards, index, std::max(3 * line.box.height, 0.03))) continue;
        found.push_back({ConfirmedCategory{key(reported), reported}, line, static_cast<int64_t>(index), distance, listed});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return centerY(a.line) < centerY(b.line); });
    return found;
}

CardLayout LocalScreenRecognizer::removingSecondarySectionDivider(std::string_view text, const CardLayout& card) {
    const std::string k = key(text);
    CardLayout result = card;
    auto& lines = result.recognizedCard.lines;
    // A heading read as a line of its own leaves the name whole, even one that starts with it.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].role != RecognizedLineRole::name && key(trim(lines[i].text)) == k) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            return result;
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].role != RecognizedLineRole::name) continue;
        auto pieces = splitLines(lines[i].text);
        bool changed = false;
        for (size_t p = 0; p < pieces.size(); ++p) {
            if (key(trim(pieces[p])) == k) {
                pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(p));
                changed = true;
                break;
            }
        }
        if (!changed && !pieces.empty()) {
            const std::string replaced = ProductFieldParser::removingConfirmedHeadingPrefix(text, pieces[0]);
            if (replaced != pieces[0]) {
                pieces[0] = replaced;
                changed = true;
            }
        }
        if (!changed) continue;
        const std::string joined = trim(joinLines(pieces));
        if (joined.empty()) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            lines[i].text = joined;
        }
        break;
    }
    return result;
}

bool LocalScreenRecognizer::isStandaloneSlashSectionHeading(const CardLayout& card) {
    static const IcuRegex slashHeading("^[\\p{Han}]{1,8}/[\\p{Han}]{1,8}$");
    std::vector<std::string> pieces;
    for (const auto& l : card.recognizedCard.lines) {
        if (l.role != RecognizedLineRole::name) continue;
        for (const auto& p : splitLines(l.text)) {
            std::string t = trim(p);
            if (!t.empty()) pieces.push_back(std::move(t));
        }
    }
    return pieces.size() == 1 && has(slashHeading, pieces[0]);
}

}  // namespace zintaro
