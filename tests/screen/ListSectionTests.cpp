#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ListScreenFixtures.hpp"
#include "ScreenFixtures.hpp"

using namespace zintaro;
using namespace zintaro::testing;

// Which section the cards of a list screen go to: dividers, section headings and the chip row.

TEST(ListScreen, SecondaryDividerMovesLaterCardsIntoTheNextSecondary) {
    auto rig = spritePage().rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料 > 可乐");
    EXPECT_TRUE(screen.confirmedCategoryTransition);
    EXPECT_EQ(categories(screen), (std::vector<std::string>{"饮料 > 可乐", "饮料 > 雪碧", "饮料 > 雪碧"}));
    ASSERT_TRUE(screen.confirmedCategory);
    EXPECT_EQ(screen.confirmedCategory->label, "饮料 > 雪碧");
}

TEST(ListScreen, PrimaryHeadingMovesLaterCardsIntoTheNextPrimary) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "零食");
    page.card("可口可乐330ml", 0.40);
    page.text("零食", 0.26, 0.525, 0.08);
    page.card("薯片", 0.55);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_TRUE(screen.confirmedCategoryTransition);
    EXPECT_EQ(categories(screen), (std::vector<std::string>{"饮料", "零食"}));
    EXPECT_EQ(screen.confirmedCategory, (ConfirmedCategory{"零食", "零食"}));
}

// A heading whose chip is not in view is believed on its second reading only (a frame caught
// mid-repaint can garble one): the first reading says so, the same screen read again does not.
TEST(ListScreen, CardsBelowAHeadingTakeItsSectionWhereverItsChipIs) {
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        std::string heading;
        std::vector<std::string> categories;
        bool readOnce;
    };
    const std::vector<Case> cases = {
        {"chip in view", {"全部", "饼干糕点", "坚果炒货"}, "坚果炒货",
         {"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 坚果炒货"}, false},
        {"chip scrolled out of the row", {"全部", "糖果巧克力", "饼干糕点"}, "坚果炒货",
         {"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 坚果炒货"}, true},
        {"chip cut off at the band's edge", {"全部", "饼干糕点", "坚果"}, "坚果炒货",
         {"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 坚果炒货"}, false},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "零食", "水果"}, "零食");
        page.chips(c.chips, "饼干糕点");
        page.card("苏打饼干250g", 0.40);
        page.text(c.heading, 0.26, 0.525, 0.1);
        page.card("坚果炒货礼盒1kg", 0.55);
        page.card("冷鲜开心果1500g", 0.70);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "零食 > 饼干糕点");
        EXPECT_EQ(categories(screen), c.categories) << c.name;
        // A name that starts with the heading stays whole.
        EXPECT_EQ(names(screen), (std::vector<std::string>{"苏打饼干250g", "坚果炒货礼盒1kg", "冷鲜开心果1500g"})) << c.name;
        ASSERT_TRUE(screen.confirmedCategory) << c.name;
        EXPECT_EQ(screen.confirmedCategory->label, "零食 > 坚果炒货") << c.name;
        EXPECT_EQ(screen.headingReadOnce, c.readOnce) << c.name;
        const auto again = rig->recognizer->recognize(rig->frame, "零食 > 饼干糕点");
        EXPECT_FALSE(again.headingReadOnce) << c.name;
        EXPECT_EQ(categories(again), c.categories) << c.name;
        // What one primary's screens showed vouches for no heading of another.
        EXPECT_EQ(rig->recognizer->recognize(rig->frame, "饮料").headingReadOnce, c.readOnce) << c.name;
        EXPECT_EQ(rig->recognizer->recognize(rig->frame, "零食 > 饼干糕点").headingReadOnce, c.readOnce) << c.name;
    }
}

// A heading that begins with the primary's own label is a section of that primary, not its heading.
TEST(ListScreen, AHeadingThatBeginsWithThePrimarysLabelStartsASectionOfIt) {
    for (const auto& chips : {std::vector<std::string>{"全部", "火锅底料", "调味酱料组合"},
                              std::vector<std::string>{"全部", "老抽", "火锅底料"}}) {
        StorePage page;
        page.rail({"饮料", "调味酱料", "水果"}, "调味酱料");
        page.chips(chips, "火锅底料");
        page.card("牛油火锅底料500g", 0.40);
        page.text("调味酱料组合", 0.26, 0.525, 0.15);
        page.card("调味组合装3包", 0.55);
        page.card("厨房调料套装1盒", 0.70);
        auto rig = page.rig();
        auto screen = rig->recognizer->recognize(rig->frame, "调味酱料 > 火锅底料");
        screen = rig->recognizer->recognize(rig->frame, "调味酱料 > 火锅底料");  // a heading no chip names, read twice
        EXPECT_EQ(categories(screen),
                  (std::vector<std::string>{"调味酱料 > 火锅底料", "调味酱料 > 调味酱料组合", "调味酱料 > 调味酱料组合"}))
            << chips.back();
    }
}

TEST(ListScreen, CardsAboveEveryHeadingTakeTheHighlightedSection) {
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        std::string highlighted;
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"the list has run into the next section", {"全部", "菌菇", "叶菜", "根茎"}, "叶菜",
         {"蔬菜 > 叶菜", "蔬菜 > 叶菜"}},
        {"the engine's own section", {"全部", "菌菇", "叶菜", "根茎"}, "菌菇", {"蔬菜 > 菌菇", "蔬菜 > 菌菇"}},
        {"the highlighted chip may be cut at the row's end", {"全部", "菌菇", "根茎", "豆制品", "叶菜"}, "叶菜",
         {"蔬菜 > 菌菇", "蔬菜 > 菌菇"}},
        {"the row's last chip ends well before the row's end", {"全部", "菌菇", "叶菜"}, "叶菜",
         {"蔬菜 > 叶菜", "蔬菜 > 叶菜"}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"水果", "蔬菜", "饮料"}, "蔬菜");
        page.chips(c.chips, c.highlighted);
        page.card("青禾有机油麦菜500g", 0.40);
        page.card("国产小白菜约400g", 0.55);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "蔬菜 > 菌菇");
        EXPECT_EQ(categories(screen), c.categories) << c.name;
    }
}

TEST(ListScreen, ANameHalfHiddenUnderTheChipsIsNotReadAsAProduct) {
    StorePage page;
    page.rail({"饮料", "速食", "水果"}, "速食");
    page.chips({"全部", "方便面", "速冻食品"}, "速冻食品");
    page.card("远口四15UUg", 0.343);  // its name line reaches up under the chip band
    page.card("进口汤圆1500g", 0.50);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "速食 > 速冻食品");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"进口汤圆1500g"}));
}

TEST(ListScreen, ACardWhoseFirstNameLineIsUnderTheChipsIsNotReadFromThatScreen) {
    struct Case {
        const char* name;
        std::optional<RecognizedLine> cut;  // a line cut by the chip band's edge
        double top;                         // of the first card's lines in view: a name line, sales and price
        double salesBelow;                  // from that name line down to the sales line
        bool read;
    };
    const Case cases[] = {
        {"first name line mostly under the band", line("四15UUg", 0.55, 0.335, 0.3, 0.021), 0.365, 0.035, false},
        {"first name line cut by the band's edge", line("远口四15UUg", 0.55, 0.345, 0.3, 0.02), 0.372, 0.035, false},
        {"the card above ends with a cut price", line("¥9.9", 0.55, 0.345, 0.15, 0.02), 0.372, 0.035, true},
        {"a cut heading above the card", line("速冻食品", 0.26, 0.345, 0.1, 0.02), 0.372, 0.035, true},
        // Nothing of the first line is left to read: the name in view starts a line lower above
        // the sales line than the other card's does.
        {"first name line wholly under the band", std::nullopt, 0.37, 0.015, false},
        {"a whole first card right under the band", std::nullopt, 0.362, 0.04, true},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "速食", "水果"}, "速食");
        page.chips({"全部", "方便面", "速冻食品"}, "速冻食品");
        if (c.cut) page.lines.push_back(*c.cut);
        page.lines.insert(page.lines.end(), {line("10个装", 0.55, c.top, 0.2, 0.02), line("月售12", 0.55, c.top + c.salesBelow, 0.2, 0.018),
                                             line("¥12.9", 0.55, c.top + c.salesBelow + 0.035, 0.15, 0.025)});
        page.card("进口汤圆1500g", 0.47);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "速食 > 速冻食品");
        if (c.read) {
            EXPECT_EQ(names(screen), (std::vector<std::string>{"10个装", "进口汤圆1500g"})) << c.name;
            EXPECT_TRUE(screen.parseFailures.empty()) << c.name;
        } else {
            EXPECT_EQ(names(screen), (std::vector<std::string>{"进口汤圆1500g"})) << c.name;
            // Left out on purpose: the collection does not stop for it.
            EXPECT_EQ(screen.parseFailures, (std::vector<ProductParseFailure>{
                                                 {0, "partlyHiddenUnderChips", ProductParseFailureDisposition::intentionallyIgnored}}))
                << c.name;
        }
    }
}

TEST(ListScreen, CardsAboveAHeadingBelongToTheSectionBeforeIt) {
    struct Case {
        const char* name;
        std::string highlighted;
        std::vector<std::pair<std::string, double>> headings;  // label, centre
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"the last chip clicked leaves its heading part-way down", "根茎", {{"根茎", 0.525}},
         {"蔬菜 > 叶菜", "蔬菜 > 根茎", "蔬菜 > 根茎"}},
        {"a section of one product", "叶菜", {{"叶菜", 0.525}, {"根茎", 0.675}},
         {"蔬菜 > 菌菇", "蔬菜 > 叶菜", "蔬菜 > 根茎"}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"水果", "蔬菜", "饮料"}, "蔬菜");
        page.chips({"全部", "菌菇", "叶菜", "根茎"}, c.highlighted);
        page.card("青禾有机油麦菜500g", 0.40);
        page.card("国产小白菜约400g", 0.55);
        page.card("山东土豆2.5kg", 0.70);
        for (const auto& [label, y] : c.headings) page.text(label, 0.26, y, 0.08);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "蔬菜 > " + c.highlighted);
        EXPECT_EQ(categories(screen), c.categories) << c.name;
    }
}

TEST(ListScreen, CardsAboveTheHeadingOfTheSectionTheRunIsInAreLeftWithoutAWholeLabel) {
    // The run followed the list into 坚果炒货; at the list's end the cards of 饼干糕点 sit above
    // its heading, while the chip row still shows its start with 饼干糕点 cut at the row's end.
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        std::string highlighted;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"the chip before is cut", {"全部", "膨化食品", "糖果巧克力", "果冻布丁", "饼干"}, "饼干", {"禾润有机开心果500g"}},
        {"the heading's chip is shown after a whole chip", {"全部", "饼干糕点", "坚果炒货"}, "坚果炒货",
         {"特级夹心饼干2kg", "禾润有机开心果500g"}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "零食", "水果"}, "零食");
        page.chips(c.chips, c.highlighted);
        page.card("特级夹心饼干2kg", 0.40);
        page.text("坚果炒货", 0.26, 0.525, 0.08);
        page.card("禾润有机开心果500g", 0.55);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "零食 > 坚果炒货");
        EXPECT_EQ(names(screen), c.names) << c.name;
    }
}

// Reads each of several screens (their frames) with its own canned lines, through one recogniser.
class ScreenSequence final : public OCRRequestPerforming {
public:
    void add(std::shared_ptr<CannedScreen> screen, BgraImage frame) { screens_.push_back({std::move(screen), std::move(frame)}); }
    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        for (const auto& [screen, frame] : screens_) {
            const uint8_t* begin = frame.data();
            const uint8_t* end = begin + frame.bytesPerRow() * static_cast<size_t>(frame.height());
            if (image.data() >= begin && image.data() < end) return screen->perform(image, parameters);
        }
        return {};
    }

private:
    std::vector<std::pair<std::shared_ptr<CannedScreen>, BgraImage>> screens_;
};

// The categories of the cards of the screen `after`, read through one recogniser right after `before`.
std::vector<std::string> categoriesReadAfter(const StorePage& before, const StorePage& after, const std::string& category) {
    auto sequence = std::make_shared<ScreenSequence>();
    std::vector<CapturedFrame> frames;
    for (const StorePage* page : {&before, &after}) {
        frames.push_back(frameOf(page->canvas.image()));
        auto canned = std::make_shared<CannedScreen>(frames.back().image);
        canned->add(page->lines);
        for (const auto& [l, levels] : page->levelled) canned->add(l, levels);
        sequence->add(canned, frames.back().image);
    }
    WindowDescriptor window{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
    LocalScreenRecognizer recognizer(kProfile, window, OCRService(OCRConfiguration::production(), sequence, 5.0), LayoutAnalyzer{0.99},
                                     std::make_shared<FakeImageStore>(), std::make_shared<FakeParser>());
    recognizer.recognize(frames[0], category);
    return categories(recognizer.recognize(frames[1], category));
}

TEST(ListScreen, CardsUnderAChipCutAtTheRowsEndTakeTheSectionWhoseHeadingWasReadBefore) {
    // The run is in 河海鲜; the list has gone on into the next section, whose chip is cut at the
    // chip row's end ("特色"). Its heading went by on the screen before.
    struct Case {
        const char* name;
        std::vector<std::string> headingsBefore;
        std::string cutChip;
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"the heading read before", {"特色速食"}, "特色", {"特色食材 > 特色速食", "特色食材 > 特色速食"}},
        {"the chip shows the whole name", {"特色速食"}, "特色速食", {"特色食材 > 特色速食", "特色食材 > 特色速食"}},
        {"two headings begin alike", {"特色速食", "特色小吃"}, "特色", {"特色食材 > 河海鲜", "特色食材 > 河海鲜"}},
        {"no such heading", {"禽蛋"}, "特色", {"特色食材 > 河海鲜", "特色食材 > 河海鲜"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> chips{"全部", "杂粮", "鲜蔬", "河海鲜", c.cutChip};
        StorePage before;
        before.rail({"水果", "特色食材", "数码电器"}, "特色食材");
        before.chips(chips, "河海鲜");
        before.card("花蛤蛤蜊500g", 0.40);
        double y = 0.52;
        for (const auto& heading : c.headingsBefore) {
            before.text(heading, 0.26, y, 0.1);
            y += 0.03;
        }
        StorePage after;
        after.rail({"水果", "特色食材", "数码电器"}, "特色食材");
        after.chips(chips, c.cutChip);
        after.card("红糖糍粑300g", 0.40);
        after.card("柳州螺蛳粉3包", 0.55);
        EXPECT_EQ(categoriesReadAfter(before, after, "特色食材 > 河海鲜"), c.categories) << c.name;
    }
}

// The next section's heading cut by the list's bottom edge reads as another label (江京 for 牙膏):
// taken for a heading seen, it stood between the run's section and the next, and the cards at
// the top of the next screen were filed under it.
TEST(ListScreen, AHeadingCutByTheListsBottomEdgeIsNoHeadingSeen) {
    const std::vector<std::string> chips{"全部", "洗发水", "洗发露"};
    StorePage before;
    before.rail({"推荐", "洗护美妆", "水果"}, "洗护美妆");
    before.chips(chips, "");
    before.text("电动牙刷", 0.26, 0.36, 0.1);
    before.card("田园鲜进口声波电动牙刷10卷", 0.40);
    before.card("声波电动牙刷20枚", 0.55);
    before.text("江京", 0.26, 0.982, 0.06);  // its box runs to the list's bottom edge
    StorePage after;
    after.rail({"推荐", "洗护美妆", "水果"}, "洗护美妆");
    after.chips(chips, "");
    after.card("声波电动牙刷20枚", 0.40);
    after.text("牙膏", 0.26, 0.525, 0.06);
    after.card("悦享进口美白牙膏6枚", 0.55);
    EXPECT_EQ(categoriesReadAfter(before, after, "洗护美妆 > 电动牙刷"),
              (std::vector<std::string>{"洗护美妆 > 电动牙刷", "洗护美妆 > 牙膏"}));
}

TEST(ListScreen, CardsAtTheTopTakeTheSectionWhoseHeadingWentByOnTheScreenBefore) {
    // The run is in the one-product section 数据线; the screen before showed the heading of
    // 耳机音箱 under its card. One scroll on, the highlighted chip is beyond the row's end, so no
    // chip names the section at the top of the list.
    struct Case {
        const char* name;
        std::vector<std::string> headingsBefore;
        std::string highlighted;                                // chip highlighted after the scroll
        std::optional<std::string> atTop;                       // a line just under the chip band
        std::optional<std::string> below;                       // a heading under the two cards
        bool cardUnderIt;                                       // that heading's first card is in view
        std::vector<std::string> categories;
    };
    const std::string cable = "数码电器 > 数据线", audio = "数码电器 > 耳机音箱", battery = "数码电器 > 电池";
    const std::vector<Case> cases = {
        // The heading starts where cut lines start, yet reads whole.
        {"the heading just under the band", {"耳机音箱", "电池"}, "", "耳机音箱", std::nullopt, false, {audio, audio}},
        {"the heading gone, the next one below", {"耳机音箱"}, "", std::nullopt, "电池", true, {audio, audio, battery}},
        {"the next heading at the screen's foot", {"耳机音箱"}, "", std::nullopt, "电池", false, {audio, audio}},
        {"the heading read garbled under the band", {"耳机音箱"}, "", "年机目相", "电池", true, {audio, audio, battery}},
        {"no heading on screen", {"耳机音箱"}, "", std::nullopt, std::nullopt, false, {audio, audio}},
        // Not known: which of two sections the list is in, or the chip says the run's own.
        {"two headings went by", {"耳机音箱", "电池"}, "", std::nullopt, std::nullopt, false, {cable, cable}},
        {"the run's own chip is highlighted", {"耳机音箱"}, "数据线", std::nullopt, std::nullopt, false, {cable, cable}},
        {"a cut line no heading matches", {"耳机音箱", "电池"}, "", "耳机", std::nullopt, false, {cable, cable}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> chips{"全部", "充电宝", "充电器", "数据线"};
        StorePage before;
        before.rail({"推荐", "数码电器", "水果"}, "数码电器");
        before.chips(chips, "数据线");
        before.text("数据线", 0.26, 0.36, 0.08);
        before.card("Type-C快充数据线1米", 0.40);
        double y = 0.52;
        for (const auto& heading : c.headingsBefore) {
            before.text(heading, 0.26, y, 0.1);
            y += 0.03;
        }
        before.card("蓝牙音箱小巧便携", 0.60);
        StorePage after;
        after.rail({"推荐", "数码电器", "水果"}, "数码电器");
        after.chips(chips, c.highlighted);
        if (c.atTop) after.text(*c.atTop, 0.26, 0.353, 0.1);
        after.card("蓝牙音箱小巧便携", 0.40);
        after.card("有线耳机带麦克风", 0.55);
        if (c.below) {
            after.text(*c.below, 0.26, 0.675, 0.08);
            if (c.cardUnderIt) after.card("纽扣电池4粒", 0.70);
        }
        EXPECT_EQ(categoriesReadAfter(before, after, cable), c.categories) << c.name;
    }
}

TEST(ListScreen, APresaleHeadingWhoseChipIsNotShownStartsItsSection) {
    // The rail has a presale row too; the presale heading is still this primary's last section,
    // while a heading naming another rail row introduces that primary. Once the run has gone on
    // into the presale section (the list's end shows both), the card above its heading is left
    // to the screen that read it before: the last chip shown may be cut, so it names no section.
    const std::tuple<std::string, std::string, std::vector<std::string>> cases[] = {
        {"预售", "水果 > 柑橘橙柚", {"水果 > 柑橘橙柚", "水果 > 预售", "水果 > 预售"}},
        {"预售", "水果 > 预售", {"水果 > 预售", "水果 > 预售"}},
        {"饮料", "水果 > 柑橘橙柚", {"水果 > 柑橘橙柚", "水果 > 柑橘橙柚", "水果 > 柑橘橙柚"}},
    };
    for (const auto& [heading, current, expected] : cases) {
        StorePage page;
        page.rail({"水果", "预售", "饮料"}, "水果");
        page.chips({"全部", "苹果梨", "热带水果", "浆果", "柑橘橙柚"}, "柑橘橙柚");
        page.card("赣南脐橙5斤装", 0.40);
        page.text(heading, 0.26, 0.525, 0.08);
        page.card("阳光玫瑰葡萄1kg", 0.55);
        page.card("智利车厘子2kg", 0.70);
        auto rig = page.rig();
        EXPECT_EQ(categories(rig->recognizer->recognize(rig->frame, current)), expected) << heading << " in " << current;
    }
}
