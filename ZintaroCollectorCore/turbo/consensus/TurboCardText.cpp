// The card vocabulary: which recognised lines are the name, the prices, the sales figure
// and the promotion, where each field lies, and the normalised value of each field that
// readings of different frames are compared by.
#include <unicode/uchar.h>
#include <unicode/regex.h>

#include <algorithm>
#include <map>
#include <cmath>
#include <limits>

#include "recognition/IcuRegex.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "recognition/ProductNameSanitizer.hpp"
#include "recognition/StruckPriceReading.hpp"
#include "support/Text.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"

namespace zintaro {

namespace {

using icu::UnicodeString;

const IcuRegex& salesKeyword() {
    static const IcuRegex r("月售|已售|销量|人想买");
    return r;
}
const IcuRegex& promotionPattern() {
    static const IcuRegex r(
        "活动价|会员价|特价|限时价|到手价|神价|满\\s*(?:¥|￥)?\\d+(?:\\.\\d+)?\\s*(?:减|送)\\s*(?:¥|￥)?\\d+(?:\\.\\d+)?|满\\d+减\\d+");
    return r;
}
const IcuRegex& couponOrBadge() {
    static const IcuRegex r("^\\s*(?:(?:新人|新客|首单)?券|领券|新人|新客|首单|冰品节|冰镇|冷藏|预售|推荐|活动|礼价|袙价)\\s*$");
    return r;
}
const IcuRegex& nameLike() {
    static const IcuRegex r("[\\p{Han}\\p{L}\\p{N}]");
    return r;
}
const IcuRegex& currencyDigit() {
    static const IcuRegex r("(?:¥|￥)\\s*\\d");
    return r;
}
const IcuRegex& noise() {
    static const IcuRegex r("生产日期|不参加.{0,10}优惠|坏必赔|极速开票|WBA|银奖|双倍干投|净含量|保质期|商家|起送",
                            UREGEX_CASE_INSENSITIVE);
    return r;
}
const IcuRegex& unitPrice() {
    static const IcuRegex r(
        "(?:每\\s*(?:瓶|件|盒|包|杯|罐|袋|份|组|支|听|g|kg|ml|l|克|千克|公斤|毫升|升)|折合|单价|(?:¥|￥)\\s*\\d+(?:[.,]\\d{1,2})?\\s*/\\s*\\S+)",
        UREGEX_CASE_INSENSITIVE);
    return r;
}
const IcuRegex& quantityOffer() {
    static const IcuRegex r("前\\s*\\d+\\s*件|第\\s*\\d+\\s*件");
    return r;
}
const IcuRegex& regularPriceKeyword() {
    static const IcuRegex r("原价|划线价|门市价|参考价");
    return r;
}
const IcuRegex& twoPrice() {
    static const IcuRegex r("(?:¥|￥)\\s*\\d+(?:[.,，]\\d{1,2})?");
    return r;
}
// The sales figure as the product parser finds it: the keyword starts a word (so "好评月售100"
// is no figure), and a unit followed by a digit is not the figure's unit.
const IcuRegex& salesValue() {
    static const IcuRegex r("(?:^|(?<=[^\\p{L}\\p{N}]))(?:月售|已售|销量)\\s*\\d+(?:\\.\\d+)?\\s*(?:[万千])?(?!\\d)\\+?");
    return r;
}
const IcuRegex& currencyToken() {
    static const IcuRegex r("(?:¥|￥)\\s*\\d[\\d.,，]*");
    return r;
}
const IcuRegex& negativePrice() {
    static const IcuRegex r("(?:¥|￥)\\s*[-−]");
    return r;
}
const IcuRegex& priceNumberMarked() {
    static const IcuRegex r("(?:¥|￥)\\s*(\\d[\\d.,，]*)");
    return r;
}
const IcuRegex& priceNumberPlain() {
    static const IcuRegex r("(?<![-−\\d])(\\d[\\d.,，]*)");
    return r;
}
const IcuRegex& salesCountPattern() {
    static const IcuRegex r("(?:^|(?<=[^\\p{L}\\p{N}]))(?:月售|已售|销量)\\s*(\\d+(?:\\.\\d+)?)\\s*([万千])?(?!\\d)");
    return r;
}
// A free-fork note in front of the figure ("2赠叉子月售9") is not part of it.
const IcuRegex& freeForkNote() {
    static const IcuRegex r("(?:\\d+\\s*)?赠叉子\\s*\\d*(?=(?:月售|已售|销量))");
    return r;
}

bool matches(const IcuRegex& r, const std::string& s) { return r.matches(IcuRegex::fromUtf8(s)); }

const std::vector<std::string>& badgeWords() {
    static const std::vector<std::string> words{"冰品节", "冰镇", "冷藏", "预售", "推荐", "活动"};
    return words;
}

size_t characterCount(const std::string& s) { return text::graphemes(s).size(); }

double centreY(const TurboMappedOCRLine& l) { return l.line.box.y + l.line.box.height * 0.5; }

bool readsBefore(const NormalizedRect& a, const NormalizedRect& b) {
    if (std::abs(a.y - b.y) <= 1e-9) return a.x < b.x;
    return a.y < b.y;
}

// The most prominent line: tallest, then largest; the earlier wins a tie.
const TurboMappedOCRLine* mostProminent(const std::vector<const TurboMappedOCRLine*>& candidates) {
    const TurboMappedOCRLine* best = nullptr;
    for (const TurboMappedOCRLine* c : candidates) {
        if (!best) {
            best = c;
            continue;
        }
        const double dh = c->line.box.height - best->line.box.height;
        const double area = c->line.box.width * c->line.box.height;
        const double bestArea = best->line.box.width * best->line.box.height;
        if (dh > 1e-9 || (std::abs(dh) <= 1e-9 && area - bestArea > 1e-9)) best = c;
    }
    return best;
}

// Unicode decimal digits as ASCII, everything else unchanged.
std::string asciiDigits(const UnicodeString& s) {
    std::string out;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        const int32_t d = u_charDigitValue(c);
        if (d >= 0 && d <= 9 && u_isdigit(c)) {
            out.push_back(static_cast<char>('0' + d));
        } else {
            UnicodeString one(c);
            std::string piece;
            one.toUTF8String(piece);
            out += piece;
        }
        i += U16_LENGTH(c);
    }
    return out;
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split(const std::string& s, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// A non-negative decimal "digits[.digits]" times `multiplier`, rounded half away from zero;
// nothing when it does not fit a signed 64-bit integer.
std::optional<int64_t> scaledDecimal(const std::string& number, int64_t multiplier) {
    const size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    if (!allDigits(whole) || (point != std::string::npos && !allDigits(fraction))) return std::nullopt;
    if (fraction.size() > 18) fraction.resize(18);
    __int128 value = 0;
    for (char c : whole) {
        value = value * 10 + (c - '0');
        if (value > static_cast<__int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    }
    __int128 scale = 1, frac = 0;
    for (char c : fraction) {
        frac = frac * 10 + (c - '0');
        scale *= 10;
    }
    const __int128 scaledWhole = value * multiplier;
    const __int128 scaledFraction = frac * multiplier;
    __int128 result = scaledWhole + scaledFraction / scale;
    if ((scaledFraction % scale) * 2 >= scale) result += 1;
    if (result > static_cast<__int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(result);
}

}  // namespace

// ---- Tests of single texts ----

bool TurboConsensusRecognizer::isSalesText(const std::string& t) { return matches(salesKeyword(), t); }
bool TurboConsensusRecognizer::isPromotionText(const std::string& t) { return matches(promotionPattern(), t); }
bool TurboConsensusRecognizer::isCouponOrBadgeText(const std::string& t) { return matches(couponOrBadge(), t); }
bool TurboConsensusRecognizer::isNameLikeText(const std::string& t) { return !t.empty() && matches(nameLike(), t); }

bool TurboConsensusRecognizer::isDirectNameLine(const std::string& raw) {
    const std::string t = text::trimmed(raw);
    if (!isNameLikeText(t)) return false;
    if (isSalesText(t)) return false;
    if (matches(currencyDigit(), t)) return false;
    if (isPromotionText(t)) return false;
    if (isCouponOrBadgeText(t)) return false;
    if (t.find("，") != std::string::npos || t.find(',') != std::string::npos) return false;
    return !matches(noise(), t);
}

bool TurboConsensusRecognizer::allDirectNameLines(const std::vector<RecognizedLine>& lines) {
    return std::all_of(lines.begin(), lines.end(), [](const RecognizedLine& l) { return isDirectNameLine(l.text); });
}

std::optional<std::string> TurboConsensusRecognizer::leadingBadgePrefix(const std::string& t) {
    const size_t length = characterCount(t);
    for (const std::string& word : badgeWords())
        if (t.rfind(word, 0) == 0 && characterCount(word) < length) return word;
    return std::nullopt;
}

std::string TurboConsensusRecognizer::nameContentText(const std::string& raw, bool proof) {
    const std::string t = text::trimmed(raw);
    if (!proof) return t;
    const auto prefix = leadingBadgePrefix(t);
    if (!prefix) return t;
    return text::trimmed(t.substr(prefix->size()));
}

void TurboConsensusRecognizer::sortInReadingOrder(std::vector<RecognizedLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const RecognizedLine& a, const RecognizedLine& b) { return readsBefore(a.box, b.box); });
}

void TurboConsensusRecognizer::sortInReadingOrder(std::vector<TurboMappedOCRLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TurboMappedOCRLine& a, const TurboMappedOCRLine& b) {
        return readsBefore(a.line.box, b.line.box);
    });
}

// ---- Field lines and selections ----

TurboFieldLines TurboConsensusRecognizer::classifiedFieldLines(const std::vector<TurboMappedOCRLine>& input) {
    std::vector<TurboMappedOCRLine> lines = input;
    sortInReadingOrder(lines);
    TurboFieldLines fields;
    std::vector<const TurboMappedOCRLine*> others;
    for (const auto& l : lines) {
        switch (l.line.role) {
            case RecognizedLineRole::name: fields[TurboOCRField::name].push_back(l); break;
            case RecognizedLineRole::struckPrice: fields[TurboOCRField::regularPrice].push_back(l); break;
            case RecognizedLineRole::prominentPrice: fields[TurboOCRField::currentPrice].push_back(l); break;
            case RecognizedLineRole::promotionLabel: fields[TurboOCRField::promotion].push_back(l); break;
            case RecognizedLineRole::sales: fields[TurboOCRField::sales].push_back(l); break;
            case RecognizedLineRole::other: others.push_back(&l); break;
        }
    }
    const auto has = [&](TurboOCRField f) { return fields.count(f) > 0; };
    if (!has(TurboOCRField::sales)) {
        for (const auto* l : others)
            if (isSalesText(l->line.text)) fields[TurboOCRField::sales].push_back(*l);
    }
    if (!has(TurboOCRField::promotion)) {
        for (const auto* l : others)
            if (isPromotionText(l->line.text) && !isCouponOrBadgeText(l->line.text) && !matches(currencyDigit(), l->line.text))
                fields[TurboOCRField::promotion].push_back(*l);
    }
    std::vector<const TurboMappedOCRLine*> candidates, keyword, plain;
    for (const auto* l : others) {
        const std::string& t = l->line.text;
        // A struck price in small type can lose its sign to the strike line: the run read
        // without the line still makes a price.
        const bool price = matches(currencyDigit(), t) || (l->line.struckThrough && isStruckPriceText(t));
        if (price && (!matches(unitPrice(), t) || matches(quantityOffer(), t))) {
            candidates.push_back(l);
            (matches(regularPriceKeyword(), t) ? keyword : plain).push_back(l);
        }
    }
    const TurboMappedOCRLine* chosenCurrent = nullptr;
    if (!has(TurboOCRField::currentPrice) && !plain.empty()) {
        // A run read with a strike through it is the regular price, whichever box is taller.
        std::vector<const TurboMappedOCRLine*> unstruck;
        for (const auto* l : plain)
            if (!l->line.struckThrough) unstruck.push_back(l);
        chosenCurrent = mostProminent(unstruck.empty() ? plain : unstruck);
        fields[TurboOCRField::currentPrice] = {*chosenCurrent};
    }
    if (!has(TurboOCRField::regularPrice)) {
        std::vector<const TurboMappedOCRLine*> rest;
        for (const auto* c : candidates)
            if (c != chosenCurrent) rest.push_back(c);
        if (!keyword.empty()) {
            fields[TurboOCRField::regularPrice] = {*mostProminent(keyword)};
        } else if (!rest.empty()) {
            fields[TurboOCRField::regularPrice] = {*mostProminent(rest)};
        } else if (has(TurboOCRField::currentPrice)) {
            const TurboMappedOCRLine& first = fields[TurboOCRField::currentPrice].front();
            if (twoPrice().count(IcuRegex::fromUtf8(first.line.text)) >= 2) fields[TurboOCRField::regularPrice] = {first};
        }
    }
    if (!has(TurboOCRField::name)) {
        std::optional<double> anchor;
        for (TurboOCRField f : {TurboOCRField::sales, TurboOCRField::currentPrice}) {
            const auto found = fields.find(f);
            if (found == fields.end()) continue;
            for (const auto& l : found->second) anchor = anchor ? std::min(*anchor, centreY(l)) : centreY(l);
        }
        std::vector<TurboMappedOCRLine> names;
        for (const auto* l : others) {
            const std::string t = text::trimmed(l->line.text);
            if (isDirectNameLine(t) && !matches(unitPrice(), t) && (!anchor || centreY(*l) < *anchor)) names.push_back(*l);
        }
        if (!names.empty()) fields[TurboOCRField::name] = std::move(names);
    }
    return fields;
}

std::optional<TurboPixelRect> TurboConsensusRecognizer::unionRect(const std::vector<TurboPixelRect>& rects) {
    if (rects.empty()) return std::nullopt;
    __int128 left = rects[0].x, top = rects[0].y;
    __int128 right = static_cast<__int128>(rects[0].x) + rects[0].width;
    __int128 bottom = static_cast<__int128>(rects[0].y) + rects[0].height;
    for (size_t i = 1; i < rects.size(); ++i) {
        if (!validRect(rects[i])) return std::nullopt;
        left = std::min<__int128>(left, rects[i].x);
        top = std::min<__int128>(top, rects[i].y);
        right = std::max<__int128>(right, static_cast<__int128>(rects[i].x) + rects[i].width);
        bottom = std::max<__int128>(bottom, static_cast<__int128>(rects[i].y) + rects[i].height);
    }
    const __int128 max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    const __int128 width = right - left, height = bottom - top;
    if (right > max || bottom > max || width > max || height > max || width < min || height < min) return std::nullopt;
    return TurboPixelRect{static_cast<int64_t>(left), static_cast<int64_t>(top), static_cast<int64_t>(width),
                          static_cast<int64_t>(height)};
}

TurboFieldSelections TurboConsensusRecognizer::fieldSelections(const std::vector<TurboMappedOCRLine>& lines,
                                                               const ValidatedTextSource& source) {
    const TurboPixelRect& textCrop = source.evidence.textCropRect;
    const TurboPixelRect& cardCrop = source.evidence.cardCropRect;
    const TurboPixelRect& list = source.record.sourceListRect;
    const auto fail = [&] { return TurboConsensusError::invalidSourceCrop(source.record.id); };
    const auto inside = [&](const TurboPixelRect& r) {
        return validRect(textCrop) && validRect(cardCrop) && validRect(list) && contains(textCrop, r) &&
               contains(cardCrop, r) && contains(list, r);
    };
    TurboFieldSelections selections;
    for (const auto& [field, fieldLines] : classifiedFieldLines(lines)) {
        std::vector<TurboPixelRect> rects;
        for (const auto& l : fieldLines) {
            if (!inside(l.sourcePixelRect)) throw fail();
            rects.push_back(l.sourcePixelRect);
        }
        const auto u = unionRect(rects);
        if (!u || !inside(*u)) throw fail();
        TurboPixelRect r = *u;
        // Names of 20 px or more, prices and sales keep 4 px above and below: the accurate pass
        // and a crop read alone detect them (struck prices above all) a few pixels taller than
        // the fast card text did, and a box that spills out of its crop cannot be mapped back.
        // Sideways, sales keep 3 px, the others 2.
        const bool price = field == TurboOCRField::currentPrice || field == TurboOCRField::regularPrice;
        const bool sales = field == TurboOCRField::sales;
        if ((field == TurboOCRField::name && r.height >= 20) || price || sales) {
            const int64_t side = sales ? 3 : 2;
            const int64_t cropRight = textCrop.x + textCrop.width, cropBottom = textCrop.y + textCrop.height;
            const int64_t left = std::max(r.x - side, textCrop.x), top = std::max(r.y - 4, textCrop.y);
            const int64_t right = std::min(r.x + r.width + side, cropRight), bottom = std::min(r.y + r.height + 4, cropBottom);
            r = TurboPixelRect{left, top, right - left, bottom - top};
        }
        selections[field] = r;
    }
    return selections;
}

std::set<std::string> TurboConsensusRecognizer::leadingBadgeGeometryProofs(const std::vector<TurboMappedOCRLine>& lines,
                                                                         const std::optional<TurboPixelRect>& nameRect) {
    std::set<std::string> proven;
    if (!nameRect) return proven;
    const auto& words = badgeWords();
    for (const auto& badge : lines) {
        const std::string word = text::trimmed(badge.line.text);
        if (std::find(words.begin(), words.end(), word) == words.end()) continue;
        const TurboPixelRect& b = badge.sourcePixelRect;
        for (const auto& name : lines) {
            const TurboPixelRect& m = name.sourcePixelRect;
            if (m == b) continue;
            if (!isDirectNameLine(name.line.text)) continue;
            const int64_t gap = m.x - (b.x + b.width);
            if (m.x < b.x || gap < 0) continue;
            if (gap > (m.height <= 5 ? 12 : 2 * m.height)) continue;
            const int64_t overlap = std::max<int64_t>(
                0, std::min(b.y + b.height, m.y + m.height) - std::max(b.y, m.y));
            if (2 * overlap < std::min(b.height, m.height)) continue;
            if (!contains(*nameRect, m)) continue;
            proven.insert(word);
            break;
        }
    }
    return proven;
}

// ---- Field values ----

RecognizedLineRole TurboConsensusRecognizer::role(TurboOCRField field) {
    switch (field) {
        case TurboOCRField::name: return RecognizedLineRole::name;
        case TurboOCRField::currentPrice: return RecognizedLineRole::prominentPrice;
        case TurboOCRField::regularPrice: return RecognizedLineRole::struckPrice;
        case TurboOCRField::sales: return RecognizedLineRole::sales;
        case TurboOCRField::promotion: return RecognizedLineRole::promotionLabel;
    }
    return RecognizedLineRole::other;
}

std::string TurboConsensusRecognizer::normalizedValue(TurboOCRField field, std::vector<RecognizedLine> lines) {
    sortInReadingOrder(lines);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? " " : "") + lines[i].text;
    joined = text::trimmed(joined);
    const auto cents = [](std::optional<int64_t> c) { return c ? std::to_string(*c) : std::string(); };
    switch (field) {
        case TurboOCRField::name: {
            // The name the standard engine would store for these lines: one set of name rules.
            std::vector<RecognizedLine> names;
            for (const auto& l : lines)
                if (isDirectNameLine(l.text)) names.push_back(l);
            return ProductFieldParser::storedName(names).value_or("");
        }
        case TurboOCRField::currentPrice: return cents(priceCents(joined));
        case TurboOCRField::regularPrice: {
            const auto tokens = allPriceTokens(joined);
            return cents(priceCents(tokens.empty() ? joined : tokens.back()));
        }
        case TurboOCRField::sales: {
            // Any "人想买" makes the parser count 0, whatever else the line says.
            if (joined.find("人想买") != std::string::npos) return "人想买";
            const UnicodeString u = IcuRegex::fromUtf8(joined);
            if (const auto m = salesValue().firstMatch(u))
                return ProductNameSanitizer::singleLine(IcuRegex::toUtf8(u.tempSubStringBetween(m->start, m->end)));
            return ProductNameSanitizer::singleLine(joined);
        }
        case TurboOCRField::promotion: return ProductNameSanitizer::singleLine(joined);
    }
    return {};
}

std::string TurboConsensusRecognizer::storedSalesText(const std::string& agreed, const std::vector<RecognizedLine>& lines) {
    // Every other sales form agrees on the text the parser keeps.
    if (agreed != "人想买") return agreed;
    std::map<std::string, int> readings;
    for (const auto& l : lines)
        if (l.role == RecognizedLineRole::sales) ++readings[ProductNameSanitizer::singleLine(text::trimmed(l.text))];
    std::optional<std::string> read;
    for (const auto& [text, count] : readings) {
        if (count < 2) continue;
        RecognizedLine line;
        line.text = text;
        if (normalizedValue(TurboOCRField::sales, {line}) != agreed) continue;
        if (read) return agreed;  // two texts read twice each: nothing to choose by
        read = text;
    }
    return read.value_or(agreed);
}

std::vector<std::string> TurboConsensusRecognizer::allPriceTokens(const std::string& t) {
    const UnicodeString u = IcuRegex::fromUtf8(t);
    std::vector<std::string> tokens;
    for (const auto& m : currencyToken().allMatches(u)) tokens.push_back(IcuRegex::toUtf8(u.tempSubStringBetween(m.start, m.end)));
    return tokens;
}

std::optional<std::string> TurboConsensusRecognizer::normalizedGroupedInteger(const std::string& s) {
    const auto pieces = split(s, ',');
    for (const auto& p : pieces)
        if (!allDigits(p)) return std::nullopt;
    if (pieces.size() == 1) return pieces[0];
    if (pieces[0].size() > 3) return std::nullopt;
    std::string out = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].size() != 3) return std::nullopt;
        out += pieces[i];
    }
    return out;
}

std::optional<std::string> TurboConsensusRecognizer::normalizedPriceToken(const std::string& raw) {
    const std::string s = text::replaceAll(raw, "，", ",");
    if (s.empty()) return std::nullopt;
    const auto byPoint = split(s, '.');
    if (byPoint.size() > 2) return std::nullopt;
    if (byPoint.size() == 2) {
        const std::string& fraction = byPoint[1];
        if (fraction.empty() || fraction.size() > 2 || !allDigits(fraction)) return std::nullopt;
        const auto whole = normalizedGroupedInteger(byPoint[0]);
        if (!whole) return std::nullopt;
        return *whole + "." + fraction;
    }
    const auto byComma = split(s, ',');
    for (const auto& p : byComma)
        if (!allDigits(p)) return std::nullopt;
    if (byComma.size() == 2 && (byComma[1].size() == 1 || byComma[1].size() == 2)) return byComma[0] + "." + byComma[1];
    if (byComma.size() == 1) return byComma[0];
    return normalizedGroupedInteger(s);
}

std::optional<int64_t> TurboConsensusRecognizer::priceCents(const std::string& t) {
    const UnicodeString u = IcuRegex::fromUtf8(t);
    if (negativePrice().matches(u)) return std::nullopt;
    std::optional<IcuRegex::Match> m = priceNumberMarked().firstMatch(u);
    if (!m) m = priceNumberPlain().firstMatch(u);
    if (!m || !m->groupMatched(1)) return std::nullopt;
    const auto token = normalizedPriceToken(asciiDigits(m->group(u, 1)));
    if (!token) return std::nullopt;
    return scaledDecimal(*token, 100);
}

// The product parser's count, since the stored product is what the parser reads: "人想买"
// anywhere counts 0; otherwise the first figure, in ASCII digits only, else none.
std::optional<int64_t> TurboConsensusRecognizer::salesCount(const std::string& t) {
    if (t.find("人想买") != std::string::npos) return 0;
    const UnicodeString u = freeForkNote().replaceAll(IcuRegex::fromUtf8(t), UnicodeString(u" "));
    const auto m = salesCountPattern().firstMatch(u);
    if (!m || !m->groupMatched(1)) return std::nullopt;
    int64_t multiplier = 1;
    if (m->groupMatched(2)) multiplier = IcuRegex::toUtf8(m->group(u, 2)) == "万" ? 10000 : 1000;
    return scaledDecimal(IcuRegex::toUtf8(m->group(u, 1)), multiplier);
}

std::optional<int64_t> TurboConsensusRecognizer::parseCents(const std::string& value) {
    size_t i = 0;
    bool negative = false;
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        negative = value[0] == '-';
        i = 1;
    }
    if (i >= value.size()) return std::nullopt;
    __int128 n = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
        n = n * 10 + (value[i] - '0');
        if (n > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    }
    if (negative) n = -n;
    if (n > std::numeric_limits<int64_t>::max() || n < std::numeric_limits<int64_t>::min()) return std::nullopt;
    return static_cast<int64_t>(n);
}

}  // namespace zintaro
