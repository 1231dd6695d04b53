#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "pipeline/CollectionState.hpp"
#include "storage/CategoryPath.hpp"
#include "storage/CollectionModels.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"

using namespace zintaro;

TEST(NormalizedRect, DenormalizesIntoAStandardisedRectangle) {
    Rect r{100, 200, 400, 800};
    EXPECT_EQ((NormalizedRect{0, 0, 1, 1}.denormalized(r)), r);
    EXPECT_EQ((NormalizedRect{0.5, 0.25, 0.5, 0.5}.denormalized(r)), (Rect{300, 400, 200, 400}));
    Rect flipped{500, 200, -400, 800};
    EXPECT_EQ((NormalizedRect{0.5, 0.25, 0.5, 0.5}.denormalized(flipped)), (Rect{300, 400, 200, 400}));
}

TEST(NormalizedRect, JsonNeedsAllFourMembersAndIgnoresOthers) {
    EXPECT_THROW(NormalizedRect::fromJson(Json{{"x", 0}, {"y", 0}, {"width", 1}}), JsonError);
    EXPECT_THROW(NormalizedRect::fromJson(Json{{"x", "0"}, {"y", 0}, {"width", 1}, {"height", 1}}), JsonError);
    auto r = NormalizedRect::fromJson(Json{{"x", 0.1}, {"y", 0.2}, {"width", 0.3}, {"height", 0.4}, {"extra", 9}});
    EXPECT_EQ(r, (NormalizedRect{0.1, 0.2, 0.3, 0.4}));
    NormalizedRect nan{NAN, 0, 1, 1};
    EXPECT_FALSE(nan == nan);
}

TEST(Records, EqualityCoversEveryField) {
    RecognizedLine a{"可乐", 0.9, {0, 0, 1, 1}, RecognizedLineRole::name};
    auto b = a;
    b.role = RecognizedLineRole::other;
    EXPECT_NE(a, b);
    ProductDraft p;
    auto q = p;
    q.activityPriceCents = 0;
    EXPECT_NE(p, q);
    EXPECT_NE(CollectionState::failed("A"), CollectionState::failed("B"));
    EXPECT_NE(CollectionState::failed("A"), CollectionState::completed());
    EXPECT_EQ(CollectionState::paused(), CollectionState::paused());
    EXPECT_NE(CollectionState::waitingForUser(), CollectionState::waitingForMirror());
}

TEST(Records, KeyHashedContainersByTheirEquality) {
    // Equal values share one key (0 and -0 are equal), a difference in any field keeps two.
    std::unordered_set<NormalizedRect> rects{{0, 0.5, 1, 1}, {-0.0, 0.5, 1, 1}, {0, 0.5, 1, 0.25}};
    EXPECT_EQ(rects.size(), 2u);
    EXPECT_EQ(std::hash<NormalizedRect>{}({0, 0.5, 1, 1}), std::hash<NormalizedRect>{}({-0.0, 0.5, 1, 1}));

    const RecognizedLine line{"可乐", 0.9, {0, 0, 1, 1}, RecognizedLineRole::name};
    RecognizedLine otherRole = line;
    otherRole.role = RecognizedLineRole::other;
    RecognizedLine otherBox = line;
    otherBox.box.y = 0.5;
    std::unordered_set<RecognizedLine> lines{line, line, otherRole, otherBox};
    EXPECT_EQ(lines.size(), 3u);

    const RecognizedCard card{{line, otherRole}};
    std::unordered_set<RecognizedCard> cards{card, card, RecognizedCard{{otherRole, line}}, RecognizedCard{{line}}};
    EXPECT_EQ(cards.size(), 3u);

    // Paths are keyed by their labels: the same identity with other spelling is another key.
    std::unordered_set<CategoryPath> paths{CategoryPath(" 水果 ", "全部"), CategoryPath("水果", ""),
                                           CategoryPath("水果 ", "香蕉"), CategoryPath("🍎水果", "")};
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_TRUE(paths.count(CategoryPath::fromStorageLabel("水果 > 香蕉")));
}

struct PathCase {
    const char* primary;
    const char* secondary;
    const char* expectedPrimary;
    const char* expectedSecondary;
    const char* storage;
};

TEST(CategoryPath, ConstructionTrimsAndDropsAllLikeSecondaries) {
    const PathCase cases[] = {
        {" 热销 ", " 全部 ", "热销", "", "热销"},
        {"饮料", "全部商品 ", "饮料", "", "饮料"},
        {"饮料", "全 部", "饮料", "全 部", "饮料 > 全 部"},
        {"饮料", "所有商品", "饮料", "", "饮料"},
        {"饮料", "全部分類", "饮料", "", "饮料"},
        {"饮料", "ALL", "饮料", "ALL", "饮料 > ALL"},
        {"饮料", "可乐", "饮料", "可乐", "饮料 > 可乐"},
    };
    for (const auto& c : cases) {
        CategoryPath p(c.primary, c.secondary);
        EXPECT_EQ(p.primary, c.expectedPrimary) << c.primary << "|" << c.secondary;
        EXPECT_EQ(p.secondary, c.expectedSecondary) << c.primary << "|" << c.secondary;
        EXPECT_EQ(p.storageLabel(), c.storage);
    }
}

TEST(CategoryPath, ParsingSplitsAtTheFirstSeparatorOnly) {
    const std::pair<const char*, CategoryPath> cases[] = {
        {"饮料 > 可乐 > 罐装", CategoryPath("饮料", "可乐 > 罐装")},
        {"饮料>可乐", CategoryPath("饮料>可乐", "")},
        {" > 可乐", CategoryPath("> 可乐", "")},
        {"饮料 > 全部", CategoryPath("饮料", "")},
        {"  饮料  ", CategoryPath("饮料", "")},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(CategoryPath::fromStorageLabel(label), expected) << label;
    EXPECT_EQ(CategoryPath::fromStorageLabel("饮料 > 全部").storageLabel(), "饮料");
}

TEST(CategoryLabelNormalizer, RemovesEmojiByGraphemeCluster) {
    const std::pair<std::string, std::string> cases[] = {
        {"\U0001F525 热销  推荐", "热销 推荐"},
        {"\U0001F1E8\U0001F1F3中国", "中国"},                                        // flag
        {"家\U0001F468\u200D\U0001F469\u200D\U0001F467庭", "家庭"},                   // ZWJ family
        {"赞\U0001F44D\U0001F3FD", "赞"},                                            // skin tone
        {"1\uFE0F\u20E3号", "号"},                                                   // keycap with VS16
        {"1\u20E3号", "1号"},                                                        // keycap without VS16
        {"\u00A9版权", "\u00A9版权"},                                                // Emoji but not presentation
        {"\u00A9\uFE0F版权", "版权"},
        {"热\u200D销", "热销"},
        {"热\uFE0F销", "热销"},
        {"热\U0001F3FB销", "热销"},
        {"  a \n b  ", "a b"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(CategoryLabelNormalizer::removingEmoji(input), expected) << input;
}

TEST(CategoryLabelNormalizer, IdentityIgnoresEmojiSpacingAndCase) {
    EXPECT_EQ(CategoryLabelNormalizer::identity(" Hot  Sale \U0001F525"), "hotsale");
    EXPECT_EQ(CategoryPath("饮料", "可乐").identity(), "饮料>可乐");
    // Root-locale lower-casing: the Turkish dotted capital I does not depend on the process locale.
    EXPECT_EQ(CategoryLabelNormalizer::identity("I\u0130"), "ii\u0307");
    CategoryPath a("\U0001F525热销", "Cola"), b("热销", "cola");
    EXPECT_EQ(a.identity(), b.identity());
    EXPECT_NE(a, b);
}

TEST(ExportRow, CategoriesComeFromStoredValuesOrTheLabel) {
    ExportRow row;
    row.category = "P > S";
    EXPECT_EQ(row.primaryCategory(), "P");
    EXPECT_EQ(row.secondaryCategory(), "S");
    row.category = "P > 全部";
    EXPECT_EQ(row.secondaryCategory(), "");
    row.category = "P > S > T";
    EXPECT_EQ(row.secondaryCategory(), "S > T");
    row.storedPrimaryCategory = "X";
    EXPECT_EQ(row.primaryCategory(), "X");
}

TEST(CollectionRunHistoryItem, DefaultExportFileName) {
    CollectionRunHistoryItem item;
    item.storeName = " A/B:C* ";
    item.startedAt = 1767344700;  // 2026-01-02 09:05 UTC
    EXPECT_EQ(item.defaultExportFileName("UTC"), "A-B-C-_20260102-0905.xlsx");
    item.storeName = "   ";
    EXPECT_EQ(item.defaultExportFileName("UTC"), "未命名门店_20260102-0905.xlsx");
    EXPECT_EQ(item.defaultExportFileName("Asia/Shanghai"), "未命名门店_20260102-1705.xlsx");
}

TEST(CollectionRunHistoryItem, Permissions) {
    CollectionRunHistoryItem item;
    EXPECT_FALSE(item.canExport());
    EXPECT_TRUE(item.canContinueCollection());
    EXPECT_FALSE(item.canDelete());
    item.displayState = CollectionRunDisplayState::failed;
    item.productCount = 1;
    EXPECT_TRUE(item.canExport());
    EXPECT_TRUE(item.canDelete());
    EXPECT_FALSE(item.canContinueCollection());
}
