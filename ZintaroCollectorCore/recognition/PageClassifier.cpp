#include "recognition/PageClassifier.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "recognition/IcuRegex.hpp"

namespace zintaro {

PageEvidence::PageEvidence(std::string text, int productCardCount, double loadingCoverage, std::optional<Point> detailCloseTarget,
                           int detailContentSignals)
    : text(std::move(text)),
      productCardCount(std::max(0, productCardCount)),
      loadingCoverage(std::isfinite(loadingCoverage) ? std::clamp(loadingCoverage, 0.0, 1.0) : 0.0),
      detailCloseTarget(detailCloseTarget),
      detailContentSignals(std::max(0, detailContentSignals)) {}

const char* caseName(PageKind::Kind kind) {
    switch (kind) {
        case PageKind::Kind::risk: return "risk";
        case PageKind::Kind::productDetail: return "productDetail";
        case PageKind::Kind::mirrorDisconnected: return "mirrorDisconnected";
        case PageKind::Kind::loading: return "loading";
        case PageKind::Kind::productList: return "productList";
        case PageKind::Kind::unknown: return "unknown";
    }
    return "";
}

namespace {

icu::UnicodeString ustr(std::string_view s) { return IcuRegex::fromUtf8(s); }

struct RiskPhrase {
    const char* keyword;
    const char* reason;
};
// The first keyword found wins, in this order.
constexpr RiskPhrase riskPhrases[] = {
    {"滑块", "滑块验证"},
    {"完成拼图", "滑块验证"},
    {"安全验证", "安全验证"},
    {"操作频繁", "操作频繁"},
};
constexpr const char* mirrorPhrases[] = {"锁定iPhone以连接", "iPhone使用中", "iPhone已断开连接", "无法连接iPhone"};
constexpr const char* categoryWords[] = {"推荐", "神价", "活动", "预售"};

bool contains(const icu::UnicodeString& s, const char* phrase) { return s.indexOf(ustr(phrase)) >= 0; }

// A product list on a screen where the layout analysis found fewer than 2 cards.
bool hasSparseProductListEvidence(const icu::UnicodeString& text) {
    static const IcuRegex price("(?:¥|￥)?\\d+\\.\\d{1,2}");
    static const IcuRegex quantity("\\d+(?:ml|毫升|g|kg|克|千克|瓶|袋|盒|罐|杯|片|支|听)");
    bool hasPrices = price.count(text) >= 2;
    int quantities = quantity.count(text);
    if (!hasPrices) return false;
    for (const char* word : categoryWords)
        if (contains(text, word)) return true;
    return quantities > 0;
}

}  // namespace

PageKind PageClassifier::classify(const PageEvidence& evidence) const {
    static const IcuRegex whitespace("\\s+");
    static const IcuRegex salesFigure("(?:月售|已售|销量)\\s*\\d");
    static const IcuRegex currencyFigure("(?:¥|￥)\\s*\\d");

    const auto compact = whitespace.removeAll(ustr(evidence.text));
    for (const char* phrase : mirrorPhrases)
        if (contains(compact, phrase)) return PageKind::mirrorDisconnected();
    if (evidence.productCardCount <= 1) {
        for (const auto& row : riskPhrases)
            if (contains(compact, row.keyword)) return PageKind::risk(row.reason);
    }
    if (evidence.loadingCoverage > 0.6) return PageKind::loading();
    if (evidence.productCardCount >= 2) return PageKind::productList();
    // A detail page's price is read twice (the list region and the lower half overlap), so with
    // a quantity in the product's name it would pass for a sparse list below. Two or more
    // signals of a detail page say what it is.
    if (evidence.detailCloseTarget && evidence.detailContentSignals >= 2) return PageKind::productDetail(*evidence.detailCloseTarget);
    if (salesFigure.isValid() && currencyFigure.isValid() && salesFigure.count(compact) >= 2 &&
        currencyFigure.count(compact) >= 2)
        return PageKind::productList();
    if (hasSparseProductListEvidence(compact)) return PageKind::productList();
    if (!evidence.detailCloseTarget || evidence.detailContentSignals < 1) return PageKind::unknown();
    return PageKind::productDetail(*evidence.detailCloseTarget);
}

}  // namespace zintaro
