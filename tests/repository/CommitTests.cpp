#include <gtest/gtest.h>

#include "RepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using RepositoryError = CollectionRepository::RepositoryError;

namespace {
class ScreenCommits : public StoreTest {
protected:
    Uuid run = fixedID(100);
    int64_t products() { return integer("SELECT COUNT(*) FROM products"); }
    std::optional<std::string> nameOf(const std::string& id) {
        return textOf("SELECT normalized_name FROM products WHERE id = ?", id);
    }
};
}  // namespace

TEST_F(ScreenCommits, EmptyScreenStillMovesTheCheckpoint) {
    auto c = screen(run, "饮料 > 碳酸", {}, 3, 0xFFFF'FFFF'FFFF'FFFFull);
    EXPECT_EQ(store->commitScreen(c), (CommitResult{0, 0, 0}));
    auto checkpoint = store->resumeCheckpoint(run);
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(*checkpoint, (Checkpoint{run, "饮料 > 碳酸", c.captureID, 0xFFFF'FFFF'FFFF'FFFFull, 3, clock->now()}));
    EXPECT_EQ(textOf("SELECT display_state FROM collection_runs"), "in_progress");
    EXPECT_EQ(textOf("SELECT store_name FROM collection_runs"), "");
    EXPECT_EQ(textOf("SELECT secondary_category_name FROM categories"), "碳酸");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM captures"), 1);
}

TEST_F(ScreenCommits, TheSameCardTwiceOnOneScreenIsOneProduct) {
    auto c = screen(run, "饮料", {{"可口 可乐", 350, {}, {}, kPicture}, {"可口可乐", 350, {}, {}, kPicture}});
    EXPECT_EQ(store->commitScreen(c), (CommitResult{1, 1, 1}));
    EXPECT_EQ(products(), 1);
    EXPECT_EQ(textOf("SELECT raw_name || '/' || normalized_name FROM products"), "可口可乐/可口可乐");
}

TEST_F(ScreenCommits, ANewCategoryKeepsTheFirstScrollIndex) {
    const DraftSpec cola{"可口可乐", 350, {}, {}, kPicture};
    store->commitScreen(screen(run, "A", {cola}, 1));
    EXPECT_EQ(store->commitScreen(screen(run, "B", {cola}, 4)), (CommitResult{0, 1, 1}));
    EXPECT_EQ(store->commitScreen(screen(run, "B", {cola}, 9)), (CommitResult{0, 1, 0}));
    EXPECT_EQ(integer("SELECT first_scroll_index FROM product_categories WHERE category_name = ?", "B"), 4);
    EXPECT_EQ(products(), 1);
}

TEST_F(ScreenCommits, TrailingSpacesInACategoryAreTrimmedWhereProductsAreFiled) {
    auto c = screen(run, "饮料 ", {{"可口可乐", 350, {}, {}, kPicture, "饮料 "}});
    store->commitScreen(c);
    EXPECT_EQ(textOf("SELECT category_name FROM product_categories"), "饮料");
    EXPECT_EQ(textOf("SELECT category_name FROM captures"), "饮料 ");
    EXPECT_EQ(textOf("SELECT category_name FROM checkpoints"), "饮料 ");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM categories"), 2);
}

TEST_F(ScreenCommits, AForeignSourceCaptureFailsTheWholeScreen) {
    auto c = screen(run, "饮料", {{"甲", 100}, {"乙", 200}, {"丙", 300}});
    const Uuid stray1 = fixedID(7), stray2 = fixedID(8);
    c.products[1].sourceCaptureID = stray1;
    c.products[2].sourceCaptureID = stray2;
    auto e = repositoryError([&] { store->commitScreen(c); });
    EXPECT_EQ(e, RepositoryError::sourceCaptureMismatch(c.captureID, stray1));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM collection_runs"), 0);
    EXPECT_EQ(products(), 0);
}

TEST_F(ScreenCommits, ALostActivityPriceFoundAgainUpgradesTheProduct) {
    store->commitScreen(screen(run, "饮料", {{"可口可乐", 1290, {}, {}, kPicture, "饮料", 0.95, "images/old.webp"}}));
    const double firstSeen = clock->now();
    clock->advance(10);
    auto c = screen(run, "饮料", {{"可口可乐", 1590, 1290, {}, apart(kPicture, 2), "饮料", 0.5, "images/new.webp"}});
    EXPECT_EQ(store->commitScreen(c), (CommitResult{0, 1, 0}));
    auto st = look().prepare(
        "SELECT regular_price_cents, activity_price_cents, image_fingerprint, image_relative_path, source_capture_id, "
        "confidence, first_seen_at, last_confirmed_at, identity_key FROM products");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->columnInt64(0), 1590);
    EXPECT_EQ(st->columnInt64(1), 1290);
    EXPECT_EQ(st->columnUInt64(2), apart(kPicture, 2));
    EXPECT_EQ(st->columnText(3), "images/new.webp");
    EXPECT_EQ(st->columnText(4), c.captureID.uppercaseString());
    EXPECT_DOUBLE_EQ(st->columnDouble(5), 0.95);
    EXPECT_EQ(st->columnDouble(6), firstSeen);
    EXPECT_EQ(st->columnDouble(7), clock->now());
    EXPECT_EQ(st->columnText(8), productIdentityKey(c.products[0], apart(kPicture, 2)));
}

TEST_F(ScreenCommits, AMoreCompleteNameReplacesAStoredNameOfFiveCharacters) {
    struct Case {
        const char* stored;
        const char* seen;
        const char* kept;
    } cases[] = {
        {"可口可乐瓶", "零度可口可乐瓶装饮料", "零度可口可乐瓶装饮料"},
        {"可口可乐瓶", "零度可口可乐瓶装", "可口可乐瓶"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const Uuid r = fixedID(200 + n++);
        // Same picture and prices: the names match through their shared edge.
        store->commitScreen(screen(r, "饮料", {{c.stored, 500, {}, {}, kPicture}}));
        EXPECT_EQ(store->commitScreen(screen(r, "饮料", {{c.seen, 500, {}, {}, kPicture}})).existingProducts, 1) << c.seen;
        EXPECT_EQ(textOf("SELECT normalized_name FROM products WHERE run_id = ?", r.uppercaseString()), c.kept) << c.seen;
    }
}

TEST_F(ScreenCommits, AnUpgradeOntoAnotherProductsKeyConfirmsInsteadOfLosingTheScreen) {
    const std::string shortName = "可口可乐瓶", longName = "零度可口可乐瓶装饮料";
    // Different sales keep the two apart when they are first stored.
    store->commitScreen(screen(run, "饮料", {{longName, 350, {}, 10, kPicture}}));
    store->commitScreen(screen(run, "饮料", {{shortName, 350, {}, 20, apart(kPicture, 3)}}));
    ASSERT_EQ(products(), 2);
    clock->advance(5);
    // The short product sorts first and matches with exact prices; its better name would
    // give it the long product's identity key.
    auto c = screen(run, "零食", {{longName, 350, {}, {}, kPicture}, {"雪碧", 300, {}, {}, ~kPicture}});
    EXPECT_EQ(store->commitScreen(c), (CommitResult{1, 1, 2}));
    EXPECT_EQ(products(), 3);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM products WHERE normalized_name = ?", shortName), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM products WHERE normalized_name = ? AND last_confirmed_at = "
                      "(SELECT MAX(last_confirmed_at) FROM products)", shortName),
              1);
    EXPECT_EQ(store->resumeCheckpoint(run)->captureID, c.captureID);
}

TEST_F(ScreenCommits, AZeroActivityPriceDoesNotBreakTheRatioRule) {
    store->commitScreen(screen(run, "饮料", {{"赠品", 10, 1, {}, kPicture}}));
    // Matched through the price-factor rule; the ratio rule would divide by zero.
    EXPECT_EQ(store->commitScreen(screen(run, "饮料", {{"赠品", 0, 0, {}, apart(kPicture, 1)}})), (CommitResult{0, 1, 0}));
    EXPECT_EQ(integer("SELECT activity_price_cents FROM products"), 1);
}

TEST(UpgradeRules, WhenANewReadingIsBetter) {
    struct Case {
        const char* why;
        DraftSpec seen, stored;
        bool better;
    } cases[] = {
        {"U1: activity price found", {"可乐", 1590, 1290}, {"可乐", 1290, {}}, true},
        {"activity price lost: only a name can improve", {"可乐", 1290, {}}, {"可乐", 1590, 1290}, false},
        {"U2: regular price repaired", {"可乐", 1290, 990}, {"可乐", 5990, 990}, true},
        {"U2 with a zero activity price does not hold", {"可乐", 0, 0}, {"可乐", 10, 1}, false},
        {"U3: activity gains its cents", {"可乐", 1500, 999}, {"可乐", 1500, 990}, true},
        {"U3: activity gains its tenths", {"可乐", 1500, 950}, {"可乐", 1500, 900}, true},
        {"U3 not when the new one is round", {"可乐", 1500, 980}, {"可乐", 1500, 990}, false},
        {"U4: regular gains precision", {"可乐", 1590, 990}, {"可乐", 1500, 990}, true},
        {"U4 needs less than a yuan apart", {"可乐", 1601, 990}, {"可乐", 1500, 990}, false},
        {"U5: name completed", {"零度可口可乐瓶装饮料", 350}, {"可口可乐瓶", 350}, true},
        {"U5 needs five stored characters", {"零度可口可乐瓶装饮料", 350}, {"可口可乐", 350}, false},
        {"U5: too little added", {"零度可口可乐瓶装", 350}, {"可口可乐瓶", 350}, false},
        {"U5: shared ending", {"超大号零度可口可乐", 350}, {"无糖零度可口可乐", 350}, false},
        {"U5: shared ending of a longer name", {"特惠超大号家庭装零度可口可乐", 350}, {"无糖零度可口可乐", 350}, true},
    };
    for (const auto& c : cases) {
        StoredProductSummary s{fixedID(1), c.stored.name, c.stored.regular, c.stored.activity, 0, {}, {}};
        EXPECT_EQ(isBetterObservation(draft(c.seen), s), c.better) << c.why;
    }
}

TEST_F(ScreenCommits, ExportRowsComeByCategoryBytesThenNameThenPrice) {
    store->updateRunMetadata(run, "测试店");
    store->commitScreen(screen(run, "饮料", {{"雪碧", 300, {}, {}, 1}, {"可乐", 350, 300, 12, 2}}));
    store->commitScreen(screen(run, "零食", {{"薯片", 800, {}, {}, 3}, {"可乐", 350, 300, 12, 2}}));
    store->commitScreen(screen(run, "零食 > 全部", {{"饼干", 500, {}, {}, 4}}));
    auto rows = store->exportRows(run);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.category + "/" + r.productName);
    EXPECT_EQ(order, (std::vector<std::string>{"零食/可乐", "零食/薯片", "零食 > 全部/饼干", "饮料/可乐", "饮料/雪碧"}));
    const auto& cola = rows[0];
    EXPECT_EQ(cola.storeName, "测试店");
    EXPECT_EQ(cola.activityPriceCents, 300);
    EXPECT_EQ(cola.salesCount, 12);
    EXPECT_EQ(cola.salesRaw, "月售12");
    EXPECT_EQ(cola.storedPrimaryCategory, "零食");
    EXPECT_EQ(cola.storedSecondaryCategory, "");
    EXPECT_EQ(rows[2].storedSecondaryCategory, "");
    EXPECT_EQ(rows[2].primaryCategory(), "零食");
    EXPECT_EQ(rows[0].productID, rows[3].productID);
    EXPECT_TRUE(store->exportRows(fixedID(999)).empty());
}

TEST_F(ScreenCommits, ResumeAnchorIsTheLastAssociationOfTheCategory) {
    store->commitScreen(screen(run, "饮料", {{"甲 乙", 100, 90, {}, 11}}, 2));
    auto anchor = store->latestResumeAnchor(run, "饮料");
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->productName, "甲乙");
    EXPECT_EQ(anchor->activityPriceCents, 90);
    EXPECT_EQ(anchor->imageFingerprint, 11u);
    clock->advance(1);
    store->commitScreen(screen(run, "饮料", {{"丙", 200, {}, {}, 12}, {"丁", 300, {}, {}, 13}}, 3));
    anchor = store->latestResumeAnchor(run, "饮料");
    ASSERT_TRUE(anchor);
    // One commit stamps its rows alike, so the larger product id text decides.
    EXPECT_EQ(anchor->productID.uppercaseString(),
              textOf("SELECT MAX(product_id) FROM product_categories WHERE first_seen_at = "
                     "(SELECT MAX(first_seen_at) FROM product_categories)"));
    EXPECT_EQ(anchor->scrollIndex, 3);
    EXPECT_EQ(anchor->capturedAt, clock->now());
    EXPECT_FALSE(store->latestResumeAnchor(run, "零食"));
    EXPECT_FALSE(store->latestResumeAnchor(run, "饮料 "));
}
