#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recognition/PageClassifier.hpp"

using namespace zintaro;

namespace {

struct ClassifierCase {
    const char* what;
    const char* text;
    int cards;
    double coverage;
    std::optional<Point> closeTarget;
    int signals;
    PageKind expected;
};

TEST(PageClassifier, ClassifiesScreensByTextAndCounts) {
    const ClassifierCase cases[] = {
        {"empty evidence", "", 0, 0, std::nullopt, 0, PageKind::unknown()},
        {"mirror phrase split over lines", "无法 连接\niPhone", 0, 0, std::nullopt, 0, PageKind::mirrorDisconnected()},
        {"mirror phrase beats cards, risk and loading", "iPhone使用中\n滑块\n月售1 ¥2", 10, 1, Point{1, 2}, 3,
         PageKind::mirrorDisconnected()},
        {"locked phone", "锁定 iPhone 以连接", 0, 0, std::nullopt, 0, PageKind::mirrorDisconnected()},
        {"puzzle on one card", "请完成拼图", 1, 0, std::nullopt, 0, PageKind::risk("滑块验证")},
        {"puzzle ignored with two cards", "请完成拼图", 2, 0, std::nullopt, 0, PageKind::productList()},
        {"puzzle ignored with two cards, loading", "请完成拼图", 2, 0.7, std::nullopt, 0, PageKind::loading()},
        {"table order, not text order", "操作频繁，请拖动滑块", 0, 0, std::nullopt, 0, PageKind::risk("滑块验证")},
        {"security check", "安全 验证", 0, 0, std::nullopt, 0, PageKind::risk("安全验证")},
        {"rate limit", "操作频繁", 1, 0, std::nullopt, 0, PageKind::risk("操作频繁")},
        {"risk wins over loading", "安全验证", 0, 1, std::nullopt, 0, PageKind::risk("安全验证")},
        {"coverage 0.6 is not loading", "", 3, 0.6, std::nullopt, 0, PageKind::productList()},
        {"coverage 0.61 is loading", "", 3, 0.61, std::nullopt, 0, PageKind::loading()},
        {"two sales and two prices on one card", "月售12\n已售30\n¥9.9\n￥12", 1, 0, std::nullopt, 0, PageKind::productList()},
        {"one currency sign falls through", "月售12\n已售30\n¥9.9\n12", 1, 0, std::nullopt, 0, PageKind::unknown()},
        {"two bare prices alone", "12.50\n8.00", 0, 0, std::nullopt, 0, PageKind::unknown()},
        {"two prices and a quantity", "12.50\n8.00\n500ml", 0, 0, std::nullopt, 0, PageKind::productList()},
        {"two prices and a category word", "推荐\n12.50\n8.00", 0, 0, std::nullopt, 0, PageKind::productList()},
        {"one price with a category word", "推荐\n12.50", 0, 0, std::nullopt, 0, PageKind::unknown()},
        {"detail with a signal", "商品详情", 0, 0, Point{40, 120}, 1, PageKind::productDetail({40, 120})},
        // A detail page as the screen reader sees it: its price read in the list region and
        // again in the lower half, a quantity in its name.
        {"detail page with its price read twice", "¥11.63\n谷丰精选阿克苏苹果2500g\n规格\n商品详情\n加入购物车\n¥11.63", 0, 0,
         Point{48, 154}, 4, PageKind::productDetail({48, 154})},
        {"detail page with its price read twice, one card", "¥11.63\n苹果2500g\n规格\n加入购物车\n¥11.63", 1, 0,
         Point{48, 154}, 2, PageKind::productDetail({48, 154})},
        {"one detail signal does not outweigh a sparse list", "推荐\n¥9.9\n规格500g\n¥9.9", 1, 0, Point{48, 154}, 1,
         PageKind::productList()},
        {"two cards outweigh detail signals", "规格\n加入购物车", 2, 0, Point{48, 154}, 2, PageKind::productList()},
        {"detail target without signals", "商品详情", 0, 0, Point{40, 120}, 0, PageKind::unknown()},
        {"signals without a target", "商品详情", 0, 0, std::nullopt, 2, PageKind::unknown()},
    };
    const PageClassifier classifier;
    for (const auto& c : cases) {
        auto kind = classifier.classify(PageEvidence(c.text, c.cards, c.coverage, c.closeTarget, c.signals));
        EXPECT_EQ(kind, c.expected) << c.what << ": got " << caseName(kind.kind) << " " << kind.reason;
    }
}

TEST(PageClassifier, PayloadsTakePartInEquality) {
    EXPECT_NE(PageKind::risk("滑块验证"), PageKind::risk("安全验证"));
    EXPECT_NE(PageKind::productDetail({1, 2}), PageKind::productDetail({1, 3}));
    EXPECT_EQ(PageKind::loading(), PageKind::loading());
}

TEST(PageEvidence, NormalisesCountsAndCoverage) {
    struct Case {
        int cards, signals;
        double coverage;
        int expectedCards, expectedSignals;
        double expectedCoverage;
    } cases[] = {
        {-3, -1, 0.5, 0, 0, 0.5},
        {2, 4, 7, 2, 4, 1},
        {0, 0, -0.5, 0, 0, 0},
        {0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
        {0, 0, std::numeric_limits<double>::infinity(), 0, 0, 0},
    };
    for (const auto& c : cases) {
        PageEvidence e("", c.cards, c.coverage, std::nullopt, c.signals);
        EXPECT_EQ(e.productCardCount, c.expectedCards);
        EXPECT_EQ(e.detailContentSignals, c.expectedSignals);
        EXPECT_EQ(e.loadingCoverage, c.expectedCoverage) << c.coverage;
    }
}

}  // namespace
