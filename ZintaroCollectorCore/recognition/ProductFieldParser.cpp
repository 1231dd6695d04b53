#include "recognition/ProductFieldParser.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "recognition/IcuRegex.hpp"

namespace zintaro {

const char* ProductFieldParserError::caseName() const {
    switch (case_) {
        case Case::missingName: return "missingName";
        case Case::missingRegularPrice: return "missingRegularPrice";
        case Case::missingActivityPrice: return "missingActivityPrice";
        case Case::invalidPrice: return "invalidPrice";
    }
    return "";
}

namespace {

using icu::UnicodeString;
using Error = ProductFieldParserError;

UnicodeString ustr(std::string_view s) { return IcuRegex::fromUtf8(s); }
std::string utf8(const UnicodeString& s) { return IcuRegex::toUtf8(s); }

constexpr uint32_t kCaseInsensitive = UREGEX_CASE_INSENSITIVE;

[[noreturn]] void invalidPrice() { throw Error(Error::Case::invalidPrice); }

// --- small string helpers (UTF-16) ---

std::vector<UChar32> scalars(const UnicodeString& s) {
    std::vector<UChar32> out;
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(c);
        i += U16_LENGTH(c);
    }
    return out;
}

UnicodeString trimmed(const UnicodeString& s) {
    int32_t begin = 0, end = s.length();
    while (begin < end) {
        UChar32 c = s.char32At(begin);
        if (!u_isUWhiteSpace(c)) break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        UChar32 c = s.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return UnicodeString(s, begin, end - begin);
}

// Grapheme cluster boundaries: offsets[0] = 0 ... offsets.back() = length. The iterator
// rules load once; each call works on its own clone, made under a lock.
std::vector<int32_t> characterBoundaries(const UnicodeString& s) {
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    static std::mutex cloning;
    std::vector<int32_t> offsets;
    std::unique_ptr<icu::BreakIterator> it;
    if (prototype) {
        std::lock_guard lock(cloning);
        it.reset(prototype->clone());
    }
    if (!it) {
        // Without a break iterator fall back to scalars.
        offsets.push_back(0);
        for (int32_t i = 0; i < s.length();) {
            i += U16_LENGTH(s.char32At(i));
            offsets.push_back(i);
        }
        return offsets;
    }
    it->setText(s);
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) offsets.push_back(p);
    if (offsets.empty()) offsets.push_back(0);
    return offsets;
}

int32_t characterCount(const UnicodeString& s) { return static_cast<int32_t>(characterBoundaries(s).size()) - 1; }

// Letters, marks and numbers.
bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

std::vector<UChar32> alphanumericScalars(const UnicodeString& s) {
    std::vector<UChar32> out;
    for (UChar32 c : scalars(s))
        if (isAlphanumeric(c)) out.push_back(c);
    return out;
}

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isDecimalDigit(UChar32 c) { return u_isdigit(c); }

bool allDecimalDigits(const UnicodeString& s) {
    if (s.isEmpty()) return false;
    for (UChar32 c : scalars(s))
        if (!isDecimalDigit(c)) return false;
    return true;
}

std::vector<UnicodeString> splitKeepingEmpty(const UnicodeString& s, UChar separator) {
    std::vector<UnicodeString> chunks;
    int32_t start = 0;
    for (;;) {
        int32_t at = s.indexOf(separator, start);
        if (at < 0) {
            chunks.emplace_back(s, start, s.length() - start);
            return chunks;
        }
        chunks.emplace_back(s, start, at - start);
        start = at + 1;
    }
}

bool contains(const UnicodeString& s, const char* literal) { return s.indexOf(ustr(literal)) >= 0; }

// Reads a plain decimal ("123" or "123.45", ASCII digits only, as the POSIX locale reads it)
// into a whole number after moving the point `shift` places to the right, rounding the rest
// half away from zero. Absent when unreadable or beyond the signed 64-bit range.
std::optional<int64_t> scaledDecimal(const std::string& number, int shift) {
    auto point = number.find('.');
    std::string integer = number.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
    if (integer.empty() || (point != std::string::npos && fraction.empty())) return std::nullopt;
    for (char c : integer + fraction)
        if (c < '0' || c > '9') return std::nullopt;
    while (static_cast<int>(fraction.size()) < shift) fraction.push_back('0');
    std::string whole = integer + fraction.substr(0, static_cast<size_t>(shift));
    std::string rest = fraction.substr(static_cast<size_t>(shift));
    uint64_t value = 0;
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (char c : whole) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (!rest.empty() && rest[0] >= '5') {
        if (value == limit) return std::nullopt;
        ++value;
    }
    return static_cast<int64_t>(value);
}

// A confidence outside 0...1 is treated as its nearest bound and one that is not a number as
// none at all, so that it cannot hide a doubtful card from the low-confidence flag.
double usableConfidence(double confidence) { return std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0); }

// A struck price that is shown but cannot be read leaves the regular price unknown: the card
// counts as doubtful however sure the recogniser was of the characters.
constexpr double kUnreadableStruckPriceConfidence = 0.5;

// --- names ---

constexpr const char* kNameMetadataWords[] = {
    "+", "＋", "十", "➕", "推荐", "神价", "活动", "预售", "全部", "水果乳切", "自有品牌", "严选", "蔬菜豆制品", "肉禽蛋", "零食",
    "酒水饮料", "乳品烘焙", "快手熟食", "冻品面点", "海鲜水产", "个护美妆", "日用百货", "桶装水", "连包装", "网红热销", "含糖", "无糖",
    "低糖", "0糖"};

// Rare characters the recognition networks read as common ones, mended only inside the word
// they belong to: the misread form is no word, the mended one is.
constexpr std::pair<const char*, const char*> kMisreadWords[] = {
    {"鹤鹑", "鹌鹑"},      // 鹌 read as 鹤 in small type
    {"氮化家", "氮化镓"},  // 镓
    {"梗米", "粳米"},      // 粳
    {"菱白", "茭白"},      // 茭
    {"筒蒿", "茼蒿"},      // 茼
    {"荷蒿", "茼蒿"},
    {"茴蒿", "茼蒿"},
    {"酵糟", "醪糟"},      // 醪
};

std::string mendingMisreadWords(std::string name) {
    for (const auto& [misread, word] : kMisreadWords) {
        const std::string_view from(misread);
        for (size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + std::strlen(word)))
            name.replace(at, from.size(), word);
    }
    return name;
}

// The networks read the pack-count sign × as the letter x ("礼盒装x6"): a lowercase x after a
// Chinese character, a digit or a unit, before a count of at most three digits that ends
// there, is the sign. An upper-case X, and an x among letters ("500mlx", "x6x"), stay.
std::string mendingTimesSign(const std::string& name) {
    static const IcuRegex exReadForTimes("(?<=[\\p{Han}\\d]|[mM][lL]|[gG]|L)x(?=\\d{1,3}(?:$|[\\s)）】\\p{Han}]))");
    return utf8(exReadForTimes.replaceAll(ustr(name), ustr("×")));
}

const IcuRegex& whitespaceRun() {
    static const IcuRegex r("\\s+");
    return r;
}

// A pack count alone ("×12"): the card wraps a name so that its trailing count may fill the
// second line by itself.
bool isPackCountOnly(const UnicodeString& compact) {
    static const IcuRegex packCount("^[×xX*＊]\\d+$");
    return packCount.matches(compact);
}

// A model name wrapped onto its own line ("iPhone15", "Pro Max"): Latin words and digits that
// carry a digit or start with a capital. Alone it says nothing; after a name it ends the name.
bool isModelNameContinuation(const UnicodeString& segment) {
    static const IcuRegex modelName("^(?=.*[A-Za-z])(?:(?=.*\\d)[A-Za-z0-9]+(?:[ .+\\-][A-Za-z0-9]+)*|[A-Z][a-z]+(?: [A-Z][a-z]+)*)$");
    return modelName.matches(segment);
}

// A run of Latin letters and digits that the card's wrap cut in two ("PD" / "20W快充充电宝",
// "CR" / "2032纽扣电池"): the name's first line, not a label above it. A line that ends the run
// before Han text ("ABC" / "富士苹果") or continues it without any ("iPhone15" / "Pro") is no
// such line.
bool isRunCutByWrap(const UnicodeString& segment, const UnicodeString* next) {
    static const IcuRegex run("^[A-Za-z0-9][A-Za-z0-9+\\-]*[A-Za-z0-9]$");
    static const IcuRegex continuedRun("^[A-Za-z0-9].*\\p{Han}");
    return next && run.matches(segment) && continuedRun.matches(trimmed(*next));
}

bool isNameMetadata(const UnicodeString& segment, bool continuesName, const UnicodeString* next) {
    static const IcuRegex shortCodes[] = {
        IcuRegex("^[一二三四五六七八九十]\\d$"),
        IcuRegex("^零(?:[飠食信][丫＜〈丷]?[<>＜〉]?|[＜〈])$"),
        IcuRegex("^零[飠食信](?:[A-Za-z丫vV<>＜〉〈丷]{0,4})$"),
        IcuRegex("^零自[<>＜＞〈〉]$"),
        IcuRegex("^心[Tt]心[IiLl]$"),
        IcuRegex("(?:生产日期|生严日期|土厂口期|出厂日期)[:：]"),
    };
    static const IcuRegex han("\\p{Han}");
    static const IcuRegex quantity("\\d+(?:\\.\\d+)?\\s*(?:g|kg|ml|l|克|千克|公斤|毫升|升|瓶|桶|罐|袋|盒|支|片|包|杯|个)", kCaseInsensitive);
    static const IcuRegex flavourOption("(?:味|含糖|无糖|低糖|盒装|组合装|添加蔗糖)");
    static const IcuRegex sellingCopy(
        "^(?:不加防腐剂|完整鱼肉|肉质细嫩|水源地灌装|保质期[:：]|生产日期[:：]|舒适干爽|鲜果榨汁|浓醇奶香|脆嫩爽口|清甜爽口|余味悠长|"
        "内蒙古瓜子|新老包装随机|0糖(?:$|[，,]))");

    const auto compact = whitespaceRun().removeAll(segment);
    for (const char* word : kNameMetadataWords)
        if (compact == ustr(word)) return true;
    for (const auto& r : shortCodes)
        if (r.matches(compact)) return true;
    if (contains(segment, "，") || contains(segment, ",")) return true;
    if (!han.matches(segment) && !quantity.matches(segment) &&
        !(continuesName && (isPackCountOnly(compact) || isModelNameContinuation(segment))) &&
        !(!continuesName && isRunCutByWrap(segment, next)))
        return true;
    if ((contains(compact, "|") || contains(compact, "｜")) && flavourOption.matches(compact)) return true;
    return sellingCopy.matches(compact);
}

// `continuesName`: a segment of the name has come before this one; `next`: the raw segment
// after it, if any.
std::optional<UnicodeString> sanitizedNameSegment(const UnicodeString& raw, double confidence, bool continuesName,
                                                  const UnicodeString* next) {
    static const IcuRegex leadingBullet("^[•·◦①-⑳]\\s*");
    // The recogniser may read a tag's closing 】 as the like-shaped 〗.
    static const IcuRegex leadingTag("^(?:【|〖|\\[|［|（|\\()?\\s*(?:冰品节|时令|冰镇|冷藏)(?:】|〗|\\]|］|）|\\))?\\s*[:：]?\\s*");
    static const IcuRegex leadingOptionLabel("^(?:选规格|网红热销)\\s*[:：]?\\s*");
    static const IcuRegex leadingFreshnessBadge("^(?:\\d+\\s*天\\s*)?锁鲜】\\s*");
    static const IcuRegex leadingBars("^[|｜]+\\s*");
    static const IcuRegex strayLatinLetter("^[iIlL]\\s+(?=\\p{Han})");
    static const IcuRegex leadingPunctuation("^(?:(?:\\]|\\)|）|】|〗|》|〉|:|：|;|；|,|，|\\.|。|·|•|、)+\\s*)+");
    static const IcuRegex misreadPi("茶r蜜桃", UREGEX_LITERAL | UREGEX_CASE_INSENSITIVE);
    // A lone "l" where a pack size starts is the digit 1 ("香菇lkg", "(l.5L)"). Without digits
    // only sizes sold by the one are taken: "lml" or "lg" is likelier letters than 1 ml or 1 g.
    static const IcuRegex ellReadForOne(
        "(?<![^\\s(（/\\p{Han}])l(?=(?:(?:\\d+(?:\\.\\d+)?|\\.\\d+)(?:[kK][gG]|[gG]|[mM][lL]|[lL]|千克|公斤|克|斤|毫升|升)|"
        "(?:[kK][gG]|L|千克|公斤|斤|升))(?![A-Za-z]))");
    static const IcuRegex numeralWithLatin("^[一二三四五六七八九十]\\s*[A-Za-z]{1,3}(?:\\s+[A-Za-z]{1,3})*\\s+(?=\\p{Han})");
    static const IcuRegex coldGoodsTag("^(?:水品(?:节|行\\s*\\d*)?|冰品(?:节|\\s*\\d*)?)\\s*[:：]?\\s*");
    static const IcuRegex trailingPackaging("\\s+连包装$");
    // A name cut at the card's edge ends in "…", which can read with a comma before it.
    static const IcuRegex commaBeforeCutMark("[，,]\\s*(?=(?:\\.*[…⋯·・][…⋯·・.]*|\\.{2,})\\s*$)");

    auto s = trimmed(raw);
    if (s.isEmpty()) return std::nullopt;
    s = leadingBullet.removeAll(s);
    s = leadingTag.removeAll(s);
    s = leadingOptionLabel.removeAll(s);
    s = leadingFreshnessBadge.removeAll(s);
    s = leadingBars.removeAll(s);
    s = strayLatinLetter.removeAll(s);
    s = leadingPunctuation.removeAll(s);
    s = ellReadForOne.replaceAll(s, ustr("1"));
    s = misreadPi.replaceAll(s, ustr("茶π蜜桃"));
    s = numeralWithLatin.removeAll(s);
    s = coldGoodsTag.removeAll(s);
    s = trailingPackaging.removeAll(s);
    s = commaBeforeCutMark.removeAll(s);
    s = trimmed(s);
    if (s.isEmpty()) return std::nullopt;
    auto letters = alphanumericScalars(s);
    if (letters.empty()) return std::nullopt;
    if (letters.size() == 1 && confidence < 0.6) return std::nullopt;
    if (isNameMetadata(s, continuesName, next)) return std::nullopt;
    return s;
}

UnicodeString removingTrailingUnclosedParentheticalFragment(const UnicodeString& text) {
    const auto bounds = characterBoundaries(text);
    std::vector<int32_t> open;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        UnicodeString character(text, bounds[i], bounds[i + 1] - bounds[i]);
        if (character == UnicodeString(u"（") || character == UnicodeString(u"(")) {
            open.push_back(bounds[i]);
        } else if (character == UnicodeString(u"）") || character == UnicodeString(u")")) {
            if (open.empty()) return text;
            open.pop_back();
        }
    }
    if (open.empty()) return text;
    return trimmed(UnicodeString(text, 0, open.front()));
}

bool isStructurallyUsableName(const UnicodeString& joinedName) {
    static const IcuRegex hanWithQuantityOnly(
        "^\\p{Han}\\s*\\d+(?:\\.\\d+)?\\s*(?:g|kg|ml|l|克|千克|公斤|斤|毫升|升|瓶|桶|罐|袋|盒|支|片|包|杯|个)"
        "(?:\\s*[*×xX]\\s*\\d+\\s*(?:瓶|桶|罐|袋|盒|支|片|包|杯|个)?)?\\s*$",
        kCaseInsensitive);
    static const IcuRegex packSizeOnly(
        "^(?:(?:(?:单粒|每(?:袋|盒|瓶|桶|罐|包|杯))?\\s*(?:约|大约)\\s*)|(?:(?:规格|净含量)\\s*[:：]?\\s*))?"
        "\\d+(?:\\.\\d+)?\\s*(?:g|kg|ml|l|克|千克|公斤|斤|毫升|升|瓶|桶|罐|袋|盒|支|片|包|杯|个)"
        "(?:\\s*[*×xX]\\s*\\d+\\s*(?:瓶|桶|罐|袋|盒|支|片|包|杯|个)?)?\\s*$",
        kCaseInsensitive);
    static const IcuRegex leadingJunk("^[+＋）)~～]");
    static const IcuRegex countRange("\\d+\\s*[-—–]\\s*(?:瓶|桶|罐|袋|盒|支|片|包|杯|个)", kCaseInsensitive);
    static const IcuRegex closedUnit("(?:^|\\s)(?:瓶|桶|罐|袋|盒|支|片|包|杯|个)[）)](?:\\s|$)", kCaseInsensitive);
    static const IcuRegex danglingRange("\\d+\\s*[-—–](?:\\s|$)", kCaseInsensitive);

    const auto spaced = whitespaceRun().replaceAll(joinedName, UnicodeString(u" "));
    if (hanWithQuantityOnly.matches(spaced) || packSizeOnly.matches(spaced) || leadingJunk.matches(spaced) ||
        countRange.matches(spaced))
        return false;
    if (closedUnit.matches(spaced) && danglingRange.matches(spaced)) return false;
    auto letters = alphanumericScalars(spaced);
    if (letters.size() >= 3) return true;
    return letters.size() == 2 && letters[0] != letters[1];
}

// --- prices ---

// `followedByItem`: 件 follows the number on its own line, what is left of a per-item price
// whose slash was read as the digit. Without it the number is a plain price ("¥0.95" beside
// "第2件半价") and stays whole.
UnicodeString correctedLostPerItemSlashArtifact(const UnicodeString& number, const UnicodeString& sourceText,
                                                bool followedByItem) {
    static const IcuRegex multiBuy("(?:前|买|第)\\s*\\d+\\s*件");
    static const IcuRegex perItemSlash("[/／]\\s*件");
    static const IcuRegex slashReadAsDigit("^\\d+\\.\\d[15]$");
    // Shortening ¥0.01 or ¥0.05 would leave a price of nothing: those digits are the price.
    static const IcuRegex nothingLeft("^0+\\.0$");
    if (followedByItem && multiBuy.matches(sourceText) && !perItemSlash.matches(sourceText) &&
        slashReadAsDigit.matches(number)) {
        UnicodeString shortened(number, 0, number.length() - 1);
        if (!nothingLeft.matches(shortened)) return shortened;
    }
    return number;
}

UnicodeString normalizedGroupedInteger(const UnicodeString& s) {
    auto chunks = splitKeepingEmpty(s, u',');
    for (const auto& p : chunks)
        if (!allDecimalDigits(p)) invalidPrice();
    if (chunks.size() == 1) return chunks[0];
    UnicodeString out;
    for (size_t i = 0; i < chunks.size(); ++i) {
        int32_t n = chunks[i].countChar32();
        if (i == 0 ? (n < 1 || n > 3) : n != 3) invalidPrice();
        out += chunks[i];
    }
    return out;
}

UnicodeString normalizedPriceNumber(const UnicodeString& raw, const UnicodeString& sourceText, bool followedByItem) {
    UnicodeString number(raw);
    number.findAndReplace(UnicodeString(u"，"), UnicodeString(u","));
    number = correctedLostPerItemSlashArtifact(number, sourceText, followedByItem);
    auto sides = splitKeepingEmpty(number, u'.');
    if (sides.size() > 2 || sides[0].isEmpty()) invalidPrice();
    if (sides.size() == 2) {
        int32_t n = sides[1].countChar32();
        if (n < 1 || n > 2 || !allDecimalDigits(sides[1])) invalidPrice();
        return normalizedGroupedInteger(sides[0]) + UnicodeString(u".") + sides[1];
    }
    auto chunks = splitKeepingEmpty(sides[0], u',');
    for (const auto& p : chunks)
        if (!allDecimalDigits(p)) invalidPrice();
    if (chunks.size() == 2 && chunks[1].countChar32() <= 2) return chunks[0] + UnicodeString(u".") + chunks[1];
    if (chunks.size() == 1) return chunks[0];
    UnicodeString out;
    for (size_t i = 0; i < chunks.size(); ++i) {
        int32_t n = chunks[i].countChar32();
        if (i == 0 ? (n < 1 || n > 3) : n != 3) invalidPrice();
        out += chunks[i];
    }
    return out;
}

int64_t priceCents(const UnicodeString& line, bool allowsStrikeArtifact, const std::optional<UnicodeString>& contextText) {
    static const IcuRegex strikeMinus("((?:¥|￥)\\s*)[-−]\\s*(?=\\d)");
    static const IcuRegex negative("(?:¥|￥)?\\s*[-−]\\s*\\d");
    static const IcuRegex currency("(?:¥|￥)");
    static const IcuRegex numberAfterCurrency("(?:¥|￥)\\s*(\\d+(?:[.,，]\\d+)*)");
    static const IcuRegex bareNumber("(\\d+(?:[.,，]\\d+)*)");
    static const IcuRegex quantityPhrase("(?:前|买|第)?\\s*\\d+\\s*(?:件|份|瓶|盒|组|包|杯)");

    UnicodeString text(line);
    if (allowsStrikeArtifact) text = strikeMinus.replaceAll(text, UnicodeString(u"$1"));
    if (negative.matches(text)) invalidPrice();
    const bool hasCurrency = currency.matches(text);
    const auto matches = (hasCurrency ? numberAfterCurrency : bareNumber).allMatches(text);
    if (matches.empty()) invalidPrice();
    // In a text such as 第2件 followed by a bare price the quantity comes first.
    const bool takeLast = !hasCurrency && quantityPhrase.matches(text);
    const auto& match = takeLast ? matches.back() : matches.front();

    const auto number = match.group(text, 1);
    static const IcuRegex itemAfter("^\\s*件");
    const bool followedByItem = itemAfter.matches(UnicodeString(text, match.end));
    const auto normalized = normalizedPriceNumber(number, contextText ? *contextText : text, followedByItem);
    auto cents = scaledDecimal(utf8(normalized), 2);
    if (!cents) invalidPrice();

    if (match.end < text.length()) {
        UChar32 next = text.char32At(match.end);
        if (next == U'.' || next == U',' || next == U'，' || u_getNumericValue(next) != U_NO_NUMERIC_VALUE) invalidPrice();
    }
    return *cents;
}

// --- sales ---

// Powers of ten of the sales multipliers: 万 = 10^4, 千 = 10^3.
const std::map<UChar32, int>& salesMultipliers() {
    static const std::map<UChar32, int> table{{U'万', 4}, {U'千', 3}};
    return table;
}

std::optional<int64_t> parseSalesCount(const UnicodeString& text, const IcuRegex& pattern) {
    if (!pattern.isValid()) return std::nullopt;
    auto match = pattern.firstMatch(text);
    if (!match) return std::nullopt;
    int shift = 0;
    if (match->groupMatched(2)) {
        auto unit = match->group(text, 2);
        if (!unit.isEmpty()) {
            auto it = salesMultipliers().find(unit.char32At(0));
            if (it != salesMultipliers().end()) shift = it->second;
        }
    }
    return scaledDecimal(utf8(match->group(text, 1)), shift);
}

std::optional<int64_t> salesCount(const UnicodeString& raw) {
    static const IcuRegex wantToBuy("(人想买)");
    static const IcuRegex freeForkNote("(?:\\d+\\s*)?赠叉子\\s*\\d*(?=(?:月售|已售|销量))");
    static const IcuRegex salesFigure("(?:^|[^\\p{L}\\p{N}])(?:月售|已售|销量)\\s*(\\d+(?:\\.\\d+)?)\\s*([万千])?(?!\\d)");
    auto text = trimmed(raw);
    if (wantToBuy.matches(text)) return 0;
    text = freeForkNote.replaceAll(text, UnicodeString(u" "));
    return parseSalesCount(text, salesFigure);
}

bool looksLikeSalesLine(const UnicodeString& text) {
    static const IcuRegex salesWord("(?:^|[^\\p{L}\\p{N}])(?:月售|已售|销量|人想买)");
    static const IcuRegex wantToBuyCount("\\d+\\s*人想买");
    return salesWord.matches(text) || wantToBuyCount.matches(text);
}

UnicodeString headingNormalized(const UnicodeString& s) {
    UnicodeString out(s);
    out.findAndReplace(UnicodeString(u"／"), UnicodeString(u"/"));
    out = whitespaceRun().removeAll(out);
    out.toLower(icu::Locale::getRoot());
    return out;
}

std::optional<std::string> storedNameOf(const std::vector<const RecognizedLine*>& nameLines) {
    // The name's lines as the card shows them, each with its line's confidence.
    std::vector<std::pair<UnicodeString, double>> pieces;
    for (const auto* line : nameLines) {
        const auto text = ustr(line->text);
        int32_t start = 0;
        for (int32_t i = 0; i <= text.length();) {
            UChar32 c = i < text.length() ? text.char32At(i) : 0;
            if (i == text.length() || isLineBreak(c)) {
                pieces.emplace_back(UnicodeString(text, start, i - start), usableConfidence(line->confidence));
                if (i == text.length()) break;
                i += U16_LENGTH(c);
                start = i;
            } else {
                i += U16_LENGTH(c);
            }
        }
    }
    std::vector<UnicodeString> segments;
    for (size_t p = 0; p < pieces.size(); ++p) {
        const UnicodeString* next = p + 1 < pieces.size() ? &pieces[p + 1].first : nullptr;
        if (auto segment = sanitizedNameSegment(pieces[p].first, pieces[p].second, !segments.empty(), next))
            segments.push_back(*segment);
    }
    if (segments.empty()) return std::nullopt;
    UnicodeString joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined += UnicodeString(u"\n");
        joined += segments[i];
    }
    joined = removingTrailingUnclosedParentheticalFragment(joined);
    // A name too long for the card ends in "…", which reads as "…", "··", "·", "·.", a lone
    // full stop or not at all: the name is stored without it, so that every screen gives the
    // card the same name.
    static const IcuRegex trailingCutMark("\\s*(?:\\.*[…⋯·・][…⋯·・.]*|\\.+)\\s*$");
    joined = trailingCutMark.removeAll(joined);
    // On the single line, so that a word the card wraps is mended too.
    auto name = mendingTimesSign(mendingMisreadWords(ProductNameSanitizer::singleLine(utf8(joined))));
    if (name.empty() || !isStructurallyUsableName(joined)) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> ProductFieldParser::storedName(const std::vector<RecognizedLine>& nameLines) {
    std::vector<const RecognizedLine*> pointers;
    for (const auto& line : nameLines)
        if (!trimmed(ustr(line.text)).isEmpty()) pointers.push_back(&line);
    return storedNameOf(pointers);
}

ProductDraft ProductFieldParser::parse(const RecognizedCard& card, const std::string& category,
                                       const StoredProductImage& image) const {
    std::vector<const RecognizedLine*> nameLines;
    for (const auto& line : card.lines)
        if (line.role == RecognizedLineRole::name && !trimmed(ustr(line.text)).isEmpty()) nameLines.push_back(&line);
    const auto stored = storedNameOf(nameLines);
    if (!stored) throw Error(Error::Case::missingName);
    const std::string& name = *stored;

    const RecognizedLine* struckLine = nullptr;
    const RecognizedLine* prominentLine = nullptr;
    for (const auto& line : card.lines) {
        if (line.role == RecognizedLineRole::struckPrice && !struckLine) struckLine = &line;
        if (line.role == RecognizedLineRole::prominentPrice && !prominentLine) prominentLine = &line;
    }
    UnicodeString context;
    for (size_t i = 0; i < card.lines.size(); ++i) {
        if (i > 0) context += UnicodeString(u"\n");
        context += ustr(card.lines[i].text);
    }
    if (!prominentLine) throw Error(Error::Case::missingRegularPrice);

    const int64_t prominent = priceCents(ustr(prominentLine->text), false, context);
    std::optional<int64_t> struck;
    bool struckUnreadable = false;
    if (struckLine) {
        try {
            struck = priceCents(ustr(struckLine->text), true, std::nullopt);
        } catch (const ProductFieldParserError&) {
            // No activity price then, and a card that says so.
            struckUnreadable = true;
        }
    }

    ProductDraft draft;
    draft.rawName = name;
    draft.normalizedName = name;
    draft.category = category;
    std::vector<const RecognizedLine*> linesUsed = nameLines;
    if (struck && *struck >= prominent) {
        draft.regularPriceCents = *struck;
        draft.activityPriceCents = prominent;
        linesUsed.push_back(struckLine);
    } else {
        draft.regularPriceCents = prominent;
    }
    linesUsed.push_back(prominentLine);

    const RecognizedLine* salesLine = nullptr;
    for (const auto& line : card.lines)
        if (line.role == RecognizedLineRole::sales) {
            salesLine = &line;
            break;
        }
    if (!salesLine)
        for (const auto& line : card.lines)
            if (looksLikeSalesLine(ustr(line.text))) {
                salesLine = &line;
                break;
            }
    if (salesLine) {
        draft.salesRaw = salesLine->text;
        draft.salesCount = salesCount(ustr(salesLine->text));
        linesUsed.push_back(salesLine);
    }

    draft.imageFingerprint = image.fingerprint;
    draft.imageRelativePath = image.relativePath;
    draft.sourceCaptureID = image.sourceCaptureID;
    double confidence = 1.0;
    for (const auto* line : linesUsed) confidence = std::min(confidence, usableConfidence(line->confidence));
    if (struckUnreadable)
        confidence = std::min({confidence, usableConfidence(struckLine->confidence), kUnreadableStruckPriceConfidence});
    draft.confidence = confidence;
    return draft;
}

std::string ProductFieldParser::removingConfirmedHeadingPrefix(std::string_view heading, std::string_view text) {
    static const IcuRegex readable("[\\p{Han}\\p{L}\\p{N}]");
    const auto key = headingNormalized(ustr(heading));
    if (key.isEmpty()) return std::string(text);
    const int32_t keyCount = characterCount(key);
    const auto input = ustr(text);
    const auto bounds = characterBoundaries(input);
    UnicodeString accumulated;
    int32_t restStart = 0;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (characterCount(accumulated) >= keyCount) break;
        auto normalized = headingNormalized(UnicodeString(input, bounds[i], bounds[i + 1] - bounds[i]));
        restStart = bounds[i + 1];
        if (normalized.isEmpty()) continue;
        accumulated += normalized;
        if (!key.startsWith(accumulated)) return std::string(text);
    }
    if (accumulated != key) return std::string(text);
    const auto rest = trimmed(UnicodeString(input, restStart, input.length() - restStart));
    if (!rest.isEmpty() && readable.matches(rest)) return utf8(rest);
    return std::string(text);
}

}  // namespace zintaro
