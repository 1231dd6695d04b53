// Store identity readings of the screen recogniser: the store title, the merchant-information
// page and the review overlay, with the text-shape rules for store names.
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "support/Text.hpp"

namespace zintaro {

using screentext::centerX;
using screentext::centerY;
using screentext::characterCount;
using screentext::compact;
using screentext::has;

namespace {

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool isAlphanumeric(char32_t c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    switch (type) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Every scalar alphanumeric or one of `extra`, and at least one letter.
bool lettersAndDigitsOnly(std::string_view text, std::u32string_view extra) {
    bool letter = false;
    for (char32_t c : text::toUtf32(text)) {
        if (!isAlphanumeric(c) && extra.find(c) == std::u32string_view::npos) return false;
        letter = letter || isLetter(c);
    }
    return letter;
}

}  // namespace

std::string LocalScreenRecognizer::normalizedStoreTitle(std::string_view text) {
    static const IcuRegex marker("^(?:Zintaro(?:自|目)营|品牌自营|官方自营)\\s*");
    return IcuRegex::toUtf8(marker.removeAll(IcuRegex::fromUtf8(screentext::trim(text))));
}

bool LocalScreenRecognizer::isTitleChrome(std::string_view text) {
    static const IcuRegex strip("[\\s<>‹›←→·•]+");
    static const IcuRegex offers(
        "搜索.*(?:商品|门店|店内)|请输入.*(?:商品|门店)|全店满\\d+.*(?:减|可用)|(?:本店|全店).*(?:新客|专享|优惠|立减|满减|券)|"
        "(?:新客|会员).*(?:专享|立减|优惠)|优惠券|领券");
    static const IcuRegex statusBar("^(?:\\d{1,2}:\\d{2}|\\d{1,3}%|5G|4G|WiFi)$", UREGEX_CASE_INSENSITIVE);
    static const IcuRegex address("收货地址|选择地址|配送地址|当前位置|重新定位|配送至|导航|切换门店");
    const std::string c = IcuRegex::toUtf8(strip.removeAll(IcuRegex::fromUtf8(text)));
    for (const char* word : {"返回", "Zintaro", "搜索", "收藏", "更多", "分享", "扫一扫", "地址", "定位", "首页", "购物车", "订单",
                             "我的", "外卖"})
        if (c == word) return true;
    return has(offers, c) || has(statusBar, c) || has(address, c);
}

bool LocalScreenRecognizer::hasIndependentStorePrefix(std::string_view text) {
    static const IcuRegex storeType("(?:超市|便利(?:店)?|商行|生鲜|旗舰(?:店)?|食品|百货|药房|餐厅|小铺|专营(?:店)?|门店|买菜|店)$");
    const int n = characterCount(text);
    if (n < 2 || n > 24) return false;
    if (!lettersAndDigitsOnly(text, U"·&＋+-")) return false;
    if (has(storeType, text) || text == "喜茶") return true;
    const auto chars = text::graphemes(text);
    if (chars.size() == 2 && chars[0] == chars[1]) {
        const auto scalars = text::toUtf32(text);
        return std::all_of(scalars.begin(), scalars.end(), isLetter);
    }
    return false;
}

bool LocalScreenRecognizer::hasLocationQualifierShape(std::string_view text) {
    static const IcuRegex promotion("^(?:仅限|限时|截止|有效|可用|优惠|活动|专享|福利|新客|会员|首单)");
    static const IcuRegex dayWord("^(?:今天|今日|明天|明日|当天|本周|周末|本月)$");
    static const IcuRegex date("^(?:\\d{1,2}[./月-])+\\d{1,2}日?$");
    static const IcuRegex placeWord("(?:店|馆|站|城|场|园|苑|里|堡|庄|路|街|巷|区|县|市|镇|村|社区|大厦|中心|广场|天地|号|层)$");
    const int n = characterCount(text);
    if (n < 2 || n > 12 || !lettersAndDigitsOnly(text, U"·-")) return false;
    if (has(promotion, text) || has(dayWord, text) || has(date, text)) return false;
    if (has(placeWord, text)) return true;
    return n <= 4;
}

bool LocalScreenRecognizer::hasTruncatedLocationQualifierShape(std::string_view text) {
    const int n = characterCount(text);
    return n >= 1 && n <= 12 && lettersAndDigitsOnly(text, U"·-");
}

bool LocalScreenRecognizer::isIndependentStorePrefixWithParenthesizedLocation(std::string_view text) {
    const std::u32string s = text::toUtf32(text);
    const size_t open = s.find_first_of(U"（(");
    if (open == std::u32string::npos) return false;
    if (!hasIndependentStorePrefix(text::fromUtf32(s.substr(0, open)))) return false;
    const char32_t close = s[open] == U'（' ? U'）' : U')';
    const std::u32string rest = s.substr(open + 1);
    static const std::u32string brackets = U"（()）";
    if (!rest.empty() && rest.back() == close) {
        const std::u32string inner = rest.substr(0, rest.size() - 1);
        if (inner.find_first_of(brackets) != std::u32string::npos) return false;
        return hasLocationQualifierShape(text::fromUtf32(inner));
    }
    static const IcuRegex dots("[⋯…\\.]+$");
    const std::string restText = text::fromUtf32(rest);
    if (rest.find_first_of(brackets) == std::u32string::npos && has(dots, restText))
        return hasTruncatedLocationQualifierShape(IcuRegex::toUtf8(dots.removeAll(IcuRegex::fromUtf8(restText))));
    return false;
}

bool LocalScreenRecognizer::hasStoreTitleEvidence(std::string_view text) {
    static const IcuRegex visitLine("(?:到|进)店(?:[（(][^）)]{0,16}[）)])?(?:[⋯…\\.]+)*$");
    static const IcuRegex trailing("[）)⋯…\\.]+$");
    const std::string c = compact(text);
    if (has(visitLine, c)) return false;
    if (c.find("（") != std::string::npos || c.find("(") != std::string::npos)
        return isIndependentStorePrefixWithParenthesizedLocation(c);
    return hasIndependentStorePrefix(IcuRegex::toUtf8(trailing.removeAll(IcuRegex::fromUtf8(c))));
}

bool LocalScreenRecognizer::isReviewOverlayText(std::string_view text) {
    static const IcuRegex overlay("(?:点评到店评价|到店评价|好评商品|评价\\s*[★星])");
    const std::string c = compact(text);
    if (!has(overlay, c)) return false;
    for (const char* word : {"好评", "差评", "味道赞", "质量好", "性价比高"})
        if (c.find(word) != std::string::npos) return true;
    return false;
}

std::optional<LocalScreenRecognizer::TitleCandidate> LocalScreenRecognizer::strongestStoreTitle(
    const std::vector<RecognizedLine>& lines, const NormalizedRect& region) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double rx = region.x, ry = region.y;
    const double rw = region.width > 0 ? region.width : tiny, rh = region.height > 0 ? region.height : tiny;
    (void)ry;
    std::vector<TitleCandidate> candidates;
    for (const auto& line : lines) {
        const auto& b = line.box;
        const std::string name = normalizedStoreTitle(line.text);
        const double offset = std::fabs(b.x + b.width / 2 - (rx + rw / 2)) / rw;
        const int n = characterCount(name);
        if (line.confidence < 0.3 || n < 3 || n > 40) continue;
        if (b.height / rh < 0.12 && b.height < 0.012) continue;
        if (b.width / rw < 0.2 || offset > 0.35) continue;
        if (!hasStoreTitleEvidence(name) || isTitleChrome(name)) continue;
        const double score = 0.45 * line.confidence + 0.25 * std::min(b.height / 0.04, 1.0) +
                             0.2 * std::min((b.width / rw) / 0.65, 1.0) + 0.1 * (1 - std::min(offset / 0.35, 1.0));
        candidates.push_back({name, b, score});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TitleCandidate& a, const TitleCandidate& b) { return a.score > b.score; });
    if (candidates.empty() || candidates[0].score < 0.4) return std::nullopt;
    if (candidates.size() >= 2 && candidates[0].score - candidates[1].score < 0.08) return std::nullopt;
    return candidates[0];
}

std::optional<LocalScreenRecognizer::TitleCandidate> LocalScreenRecognizer::strongestStoreTitle(
    const NormalizedRect& region, const CapturedFrame& frame) const {
    return strongestStoreTitle(recognizeRegion(frame, region, OCRRecognitionLevel::accurate), region);
}

std::optional<StoreTitleRecognition> LocalScreenRecognizer::locateStoreTitleLocked(const CapturedFrame& frame) const {
    const auto& c = profile.categoryRegion;
    const auto& l = profile.listRegion;
    const double upperTop = std::min(c.y, l.y), lowerTop = std::max(c.y, l.y);
    const double span = std::max(lowerTop - upperTop, 0.08);
    const double left = std::min(c.x, l.x);
    const double width = std::max(c.x + c.width, l.x + l.width) - left;

    std::optional<TitleCandidate> title;
    if (selectedProductTab({left, lowerTop, width, std::min(0.8 * span, 1 - lowerTop)}, frame)) {
        const double titleTop = std::max(upperTop - 0.3 * span, 0.0);
        title = strongestStoreTitle({left, titleTop, width, std::min(std::max(lowerTop - titleTop, 0.08), 1 - titleTop)}, frame);
    }
    if (!title) {
        auto tab = selectedProductTab({0.02, 0.06, 0.96, 0.72}, frame);
        if (!tab) return std::nullopt;
        const double r = tab->y - std::max(0.75 * tab->height, 0.012);
        const double height = r >= 0.14 ? std::min(r - 0.06, 0.94) : 0.14 - 0.06;
        title = strongestStoreTitle({0.02, 0.06, 0.96, height}, frame);
        if (!title) return std::nullopt;
    }
    const Point tap = screenPoint(frame, {centerX(title->box), centerY(title->box)});
    if (!window.frame.contains(tap)) return std::nullopt;
    return StoreTitleRecognition{title->name, tap};
}

std::optional<std::string> LocalScreenRecognizer::merchantStoreName(const std::vector<RecognizedLine>& lines,
                                                                    const RecognizedLine& header) {
    const double hb = header.box.y + header.box.height;
    const double limit = std::min(hb + 0.16, 1.0);
    std::vector<std::pair<std::string, double>> candidates;
    for (const auto& line : lines) {
        const auto& b = line.box;
        const double mid = b.y + b.height / 2;
        const std::string name = normalizedStoreTitle(line.text);
        const int n = characterCount(name);
        if (line.confidence < 0.3 || !(hb < mid && mid < limit) || b.height < 0.012 || b.width < 0.18 || n < 3 || n > 40)
            continue;
        if (!hasStoreTitleEvidence(name) || isTitleChrome(name)) continue;
        const double d = std::min((mid - hb) / 0.16, 1.0);
        candidates.push_back({name, 0.55 * line.confidence + 0.25 * (1 - d) + 0.2 * std::min(b.height / 0.04, 1.0)});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (candidates.empty() || candidates[0].second < 0.45) return std::nullopt;
    if (candidates.size() >= 2 && candidates[0].second - candidates[1].second < 0.08) return std::nullopt;
    return candidates[0].first;
}

std::optional<MerchantInfoRecognition> LocalScreenRecognizer::recognizeMerchantInfo(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    static const IcuRegex headerWithReviews("^商家信息(?:评价|评论)\\d*$");
    const auto lines = recognizeRegion(frame, {0.02, 0.1, 0.96, 0.45}, OCRRecognitionLevel::accurate);
    const RecognizedLine* header = nullptr;
    for (const auto& line : lines) {
        if (line.confidence < 0.35) continue;
        const std::string c = compact(line.text);
        if (c == "商家信息" || has(headerWithReviews, c)) {
            header = &line;
            break;
        }
    }
    if (!header) return std::nullopt;
    const Point close = screenPoint(frame, {0.92, header->box.y + header->box.height / 2});
    if (!window.frame.contains(close)) return std::nullopt;
    return MerchantInfoRecognition{merchantStoreName(lines, *header), close};
}

bool LocalScreenRecognizer::hasReviewOverlay(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    const auto lines = recognizeRegion(frame, {0, 0.08, 1, 0.82}, OCRRecognitionLevel::fast);
    return isReviewOverlayText(compact(screentext::joinedText(lines, " ")));
}

}  // namespace zintaro
