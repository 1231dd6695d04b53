#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "WalkFixture.hpp"

using namespace zintaro;
using namespace zintaro::testing;

TEST(HierarchicalCategoryTraversal, WalksEveryLeafInOrderSkippingSpecialPrimariesAndNonRealChips) {
    FakeStore store(Primaries{
        {"推荐", {"今日"}},
        {"水果", {"全部", "苹果", "预售 樱桃", "香蕉"}},
        {"蔬菜", {}},
        {"活动专区", {"满减"}},
        {"饮料", {"All drinks", "茶", "咖啡", "果汁"}, true, 2},
        {"零食", {"全部商品", "饼干"}},
    });
    Walk w(std::move(store), "水果", "全部");
    EXPECT_EQ(w.walkFrom("水果"), (Strings{"水果 > 苹果", "水果 > 香蕉", "蔬菜", "饮料 > 茶", "饮料 > 咖啡",
                                         "饮料 > 果汁", "零食 > 饼干", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"水果 > 苹果", "水果 > 香蕉", "蔬菜", "饮料", "饮料 > 茶", "饮料 > 咖啡",
                                    "饮料 > 果汁", "零食", "零食 > 饼干"}));
    EXPECT_EQ(w.scrolls(PostedEvent::Kind::horizontalScroll), 2);
    EXPECT_EQ(w.scrolls(PostedEvent::Kind::scroll), 0);
}

TEST(HierarchicalCategoryTraversal, CasesOfTheWalk) {
    PrimaryCategoryFilterPolicy recommendedKept;
    recommendedKept.skipRecommended = false;
    PrimaryCategoryFilterPolicy activityKept;
    activityKept.skipActivity = false;
    struct Step {
        bool skip;
        std::string after, expected;
    };
    const struct {
        const char* name;
        Primaries primaries;
        std::string startPrimary;
        std::optional<std::string> startChip;
        PrimaryCategoryFilterPolicy policy;
        std::map<std::string, int> failing;
        std::vector<Step> steps;
        Strings log;
    } cases[] = {
        {"third chip shown selected",
         {{"P", {"a", "b", "c", "d"}}},
         "P",
         "c",
         {},
         {},
         {{false, "P > c", "P > d"}, {false, "P > d", "complete"}},
         {"P > d"}},
        {"all-like chip shown selected at the left end",
         {{"P", {"全部", "x", "y"}}},
         "P",
         "全部",
         {},
         {},
         {{false, "P", "P > x"}},
         {"P > x"}},
        {"only the ordinary chip is ever selected",
         {{"P", {"全部", "All fresh", "预售 新品", "普通"}}},
         "P",
         "全部",
         {},
         {},
         {{false, "P", "P > 普通"}, {false, "P > 普通", "complete"}},
         {"P > 普通"}},
        {"recommended kept is a primary-only leaf",
         {{"A", {"a"}}, {"推荐", {"今日"}}, {"B", {"b"}}},
         "A",
         "a",
         recommendedKept,
         {},
         {{false, "A > a", "推荐"}, {false, "推荐", "B > b"}},
         {"推荐", "B", "B > b"}},
        {"recommended skipped by default",
         {{"A", {"a"}}, {"推荐", {"今日"}}, {"B", {"b"}}},
         "A",
         "a",
         {},
         {},
         {{false, "A > a", "B > b"}},
         {"B", "B > b"}},
        {"unchanged chip rail four times ends it and the next primary follows",
         {{"P", {"a", "b"}, false}, {"Q", {"q"}}},
         "P",
         "a",
         {},
         {},
         {{false, "P > a", "P > b"}, {false, "P > b", "Q > q"}},
         {"P > b", "Q", "Q > q"}},
        {"failed chip pauses, skip passes over it",
         {{"P", {"a", "b", "c"}}},
         "P",
         "a",
         {},
         {{"P > b", 1}},
         {{false, "P > a", "paused"}, {false, "P > a", "automationPaused"}, {true, "P > a", "P > c"}},
         {"P > b", "P > c"}},
        {"skip at the end of a finished chip rail passes over the next primary",
         {{"P", {"a"}}, {"Q", {"q"}}, {"R", {"r"}}},
         "P",
         "a",
         {},
         {{"Q", 1}},
         {{false, "P > a", "paused"}, {true, "P > a", "R > r"}},
         {"Q", "R", "R > r"}},
        {"skip after a special primary passes over the next primary, not a stale chip",
         {{"A", {"a1", "a2"}}, {"活动", {}}, {"B", {"b"}}, {"C", {"c"}}},
         "A",
         "a1",
         activityKept,
         {{"B", 1}},
         {{false, "A > a1", "A > a2"}, {false, "A > a2", "活动"}, {false, "活动", "paused"}, {true, "活动", "C > c"}},
         {"A > a2", "活动", "B", "C", "C > c"}},
        {"primary without chips and a confirmed end is one leaf",
         {{"P", {"a"}}, {"Q", {}}, {"R", {"r"}}},
         "P",
         "a",
         {},
         {},
         {{false, "P > a", "Q"}, {false, "Q", "R > r"}},
         {"Q", "R", "R > r"}},
        {"primary without chips and no end pauses",
         {{"P", {"a"}}, {"Q", {}, false}},
         "P",
         "a",
         {},
         {},
         {{false, "P > a", "paused"}},
         {"Q"}},
    };
    for (const auto& c : cases) {
        FakeStore store(c.primaries);
        store.failingConfirmations = c.failing;
        Walk w(std::move(store), c.startPrimary, c.startChip, c.policy);
        for (const auto& step : c.steps)
            EXPECT_EQ(step.skip ? w.skip(step.after) : w.advance(step.after), step.expected) << c.name;
        EXPECT_EQ(w.store.log, c.log) << c.name;
    }
}

TEST(HierarchicalCategoryTraversal, SkipTellsWhatItPassedOver) {
    FakeStore store(Primaries{{"P", {"a", "b", "c"}}, {"Q", {"q"}}, {"R", {"r"}}});
    store.failingConfirmations = {{"P > b", 1}, {"Q", 1}};
    Walk w(std::move(store), "P", "a");
    EXPECT_EQ(w.advance("P > a"), "paused");
    auto skipped = w.traversal->skip("P > a", kPID, w.permit());
    EXPECT_EQ(skipped.target.label, "P > c");
    EXPECT_EQ(skipped.passedOver, "P > b");
    EXPECT_EQ(w.advance("P > c"), "paused");
    skipped = w.traversal->skip("P > c", kPID, w.permit());
    EXPECT_EQ(skipped.target.label, "R > r");
    EXPECT_EQ(skipped.passedOver, "Q");
    EXPECT_EQ(w.advance("R > r"), "complete");
    EXPECT_EQ(w.store.log, (Strings{"P > b", "P > c", "Q", "R", "R > r"}));
}

TEST(HierarchicalCategoryTraversal, ChipsPassedWithoutAClickAreNotWalkedAgain) {
    // The walk clicks b; the list runs on through c into d and the walk hears of none of it.
    Walk w(FakeStore(Primaries{{"P", {"全部", "a", "b", "c", "d", "e"}}, {"Q", {"q"}}}), "P", "a");
    EXPECT_EQ(w.advance("P > a"), "P > b");
    w.store.show("P", "d");
    EXPECT_EQ(w.advance("P > d"), "P > e");
    EXPECT_EQ(w.store.log, (Strings{"P > b", "P > e"}));

    // From the chip shown at the start through to the last one: on to the next primary.
    Walk last(FakeStore(Primaries{{"P", {"全部", "a", "b", "c"}}, {"Q", {"q"}}}), "P", "a");
    last.store.show("P", "c");
    EXPECT_EQ(last.advance("P > c"), "Q > q");
    EXPECT_EQ(last.store.log, (Strings{"Q", "Q > q"}));

    // A leaf of another primary passes nothing here.
    Walk other(FakeStore(Primaries{{"P", {"a", "b", "c"}}, {"Q", {"c"}}}), "P", "a");
    EXPECT_EQ(other.advance("Q > c"), "P > a");

    // The list ran on into d, whose chip is beyond the shown part of the row: the shown chips
    // after the entered one were passed, and the row is moved on to find what follows d.
    Walk beyond(FakeStore(Primaries{{"P", {"全部", "a", "b", "c", "d", "e"}, true, 4}, {"Q", {"q"}}}), "P", "a");
    beyond.store.show("P", "d");
    EXPECT_EQ(beyond.advance("P > d"), "P > e");
    EXPECT_EQ(beyond.store.log, (Strings{"P > e"}));

    // The list ran on to the last chip, more than a row beyond the shown part: the chips the
    // row shows on its way there were passed too, and the walk goes on to the next primary.
    Walk farBeyond(FakeStore(Primaries{{"P", {"全部", "a", "b", "c", "d", "e", "f", "g"}, true, 4}, {"Q", {"q"}}}), "P",
                   "a");
    farBeyond.store.show("P", "g");
    EXPECT_EQ(farBeyond.advance("P > g"), "Q > q");
    EXPECT_EQ(farBeyond.store.log, (Strings{"Q", "Q > q"}));

    // Resumed with the phone on e and the row scrolled past its start, the run read b again
    // from its checkpoint: b's chip lies before the shown part, so e and f are still to come.
    Walk resumed(FakeStore(Primaries{{"P", {"全部", "a", "b", "c", "d", "e", "f"}, true, 3}, {"Q", {"q"}}}), "P", "e",
                 PrimaryCategoryFilterPolicy::defaultPolicy(), 4);
    EXPECT_EQ(resumed.advance("P > b"), "P > e");
    EXPECT_EQ(resumed.advance("P > e"), "P > f");
}

// Resumed in the last sections of a primary whose chips lie beyond the row shown from its
// start: preparation clicked the first chip and goes on in the checkpoint's section. The
// sections before it were collected before the interruption, whether the row shows their chips
// or shows them only on its way to the resumed one; the walk goes on after the resumed section.
TEST(HierarchicalCategoryTraversal, AResumedSectionBeyondTheShownRowPassesTheChipsBeforeIt) {
    struct Case {
        const char* name;
        const char* resumed;
        Strings walk;
    };
    for (const Case& c : {Case{"the next chip beyond the row", "e", {"P > f", "Q > q", "complete"}},
                          Case{"the last chip", "f", {"Q > q", "complete"}}}) {
        SCOPED_TRACE(c.name);
        FakeStore store(Primaries{{"P", {"全部", "a", "b", "c", "d", "e", "f"}, true, 4}, {"Q", {"q"}}});
        auto poster = std::make_shared<RecordingPoster>();
        store.attach(*poster);
        store.show("P", "a");
        auto navigation = std::make_shared<NavigationController>(mirroringWindow(), poster);
        auto authorization = NavigationAuthorization::make(kPID);
        auto rail = store.primaryRail();
        CategoryTarget primary = rail.targets.front();
        for (const auto& t : rail.targets)
            if (t.label == "P") primary = t;
        auto reading = store.secondaryReading();
        reading.selectedCategory = ConfirmedCategory{CategoryTraversalPolicy::normalized(c.resumed), c.resumed};
        HierarchicalCategoryTraversalController traversal(
            rail, primary, reading, PrimaryCategoryFilterPolicy::defaultPolicy(), navigation,
            [&] { return store.primaryRail(); }, [&] { return store.secondaryReading(); }, store.confirmation());
        store.show("P", c.resumed);
        Strings walked;
        std::string after = std::string("P > ") + c.resumed;
        for (int i = 0; i < 10; ++i) {
            const auto r = traversal.advance(after, kPID, authorization->makePermit());
            if (r.kind != CategoryAdvance::Kind::selected) {
                walked.push_back(r.kind == CategoryAdvance::Kind::complete ? "complete" : "paused");
                break;
            }
            walked.push_back(after = r.target.label);
        }
        EXPECT_EQ(walked, c.walk);
        for (const auto& clicked : store.log)
            if (clicked.rfind("P > ", 0) == 0) EXPECT_NE(std::find(walked.begin(), walked.end(), clicked), walked.end()) << clicked;
    }
}

TEST(HierarchicalCategoryTraversal, EmptyChipRailIsReadFiveTimes) {
    Walk w(FakeStore(Primaries{{"P", {"a"}}, {"Q", {}, false}}), "P", "a");
    EXPECT_EQ(w.advance("P > a"), "paused");
    EXPECT_EQ(w.store.secondaryReadings, 5);

    // A reading that already confirms the primary has no chips ends the wait at once.
    Walk flat(FakeStore(Primaries{{"P", {"a"}}, {"Q", {}}}), "P", "a");
    EXPECT_EQ(flat.advance("P > a"), "Q");
    EXPECT_EQ(flat.store.secondaryReadings, 1);
}

TEST(HierarchicalCategoryTraversal, ChipIsReadAgainBeforeItsClick) {
    Walk w(FakeStore(Primaries{{"P", {"a", "b", "c", "d"}, true, 4}}), "P", "a");
    w.store.chipOffset = 1;  // the app shifted the chip row: b now sits where a was
    EXPECT_EQ(w.advance("P > a"), "P > b");
    ASSERT_FALSE(w.poster->posted().empty());
    EXPECT_EQ(w.poster->posted().back().at, (Point{200, FakeStore::kChipRailCenter.y}));

}

TEST(HierarchicalCategoryTraversal, ChipCutAtTheEndOfARowThatGoesOnIsChosenOnceTheRowMoved) {
    FakeStore store(Primaries{{"零食", {"全部", "膨化食品", "糖果巧克力", "饼干糕点", "坚果炒货"}, true, 4, true},
                              {"水果", {"全部", "莓果"}}});
    Walk w(std::move(store), "零食", "糖果巧克力");
    EXPECT_EQ(w.walkFrom("零食 > 糖果巧克力"), (Strings{"零食 > 饼干糕点", "零食 > 坚果炒货", "水果 > 莓果", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"零食 > 饼干糕点", "零食 > 坚果炒货", "水果", "水果 > 莓果"}));
    EXPECT_EQ(w.scrolls(PostedEvent::Kind::horizontalScroll), 1);

    // The list ran on into the cut chip's section, which now reads 饼干糕 where the walk knew 饼干.
    FakeStore ranOn(Primaries{{"零食", {"全部", "膨化食品", "糖果巧克力", "饼干糕点", "坚果炒货"}, true, 4, true}});
    Walk r(std::move(ranOn), "零食", "糖果巧克力");
    r.store.shownChip = "饼干糕点";
    EXPECT_EQ(r.advance("零食 > 糖果巧克力"), "零食 > 饼干糕点");
}

// A run resumed in a section whose end was already proven advances with the list still on that
// section: the next chip is the cut last one of the row, which is moved on first, and then shows
// the resumed section's chip cut at its start (提子 for 葡萄提子). That is no new section.
TEST(HierarchicalCategoryTraversal, AChipCutAtTheStartOfAMovedRowIsTheLeafItIsCutFrom) {
    FakeStore store(Primaries{{"水果", {"全部", "葡萄提子", "热带水果", "柑橘橙柚", "苹果梨"}, true, 3, true, true},
                              {"乳品", {"全部", "酸奶"}}});
    Walk w(std::move(store), "水果", "葡萄提子");
    EXPECT_EQ(w.walkFrom("水果 > 葡萄提子"),
              (Strings{"水果 > 热带水果", "水果 > 柑橘橙柚", "水果 > 苹果梨", "乳品 > 酸奶", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"水果 > 热带水果", "水果 > 柑橘橙柚", "水果 > 苹果梨", "乳品", "乳品 > 酸奶"}));

    // Cut through its first character, which then reads as another: 诸肉 for the walked 猪肉.
    FakeStore misread(Primaries{{"肉禽蛋", {"全部", "猪肉", "牛羊肉", "鸡鸭", "蛋类"}, true, 4, true, true, {{"猪肉", "诸肉"}}},
                                {"乳品", {"全部", "酸奶"}}});
    Walk m(std::move(misread), "肉禽蛋", "猪肉");
    EXPECT_EQ(m.walkFrom("肉禽蛋 > 猪肉"),
              (Strings{"肉禽蛋 > 牛羊肉", "肉禽蛋 > 鸡鸭", "肉禽蛋 > 蛋类", "乳品 > 酸奶", "complete"}));
}

// The row moves on by three chips: 面部护理, its last chip and not chosen there, is then cut at
// the row's start and reads 部护理. Clicked, that selects 面部护理, which no confirmation of
// 部护理 accepts. The chip is walked from the panel, which shows it whole.
TEST(HierarchicalCategoryTraversal, AChipCutAtTheStartOfAMovedRowIsNeverClickedByWhatShowsOfIt) {
    FakeStore store(Primaries{{"洗护美妆", {"全部", "香皂", "个护好物", "面部护理", "洗护美妆套装", "防晒", "口罩"}, true, 4, false,
                               true, {{"面部护理", "部护理"}}},
                              {"水果", {"全部", "莓果"}}});
    store.chipsPerScroll = 3;
    store.hasPanel = true;
    Walk w(std::move(store), "洗护美妆", "香皂");
    EXPECT_EQ(w.walkFrom("洗护美妆 > 香皂"), (Strings{"洗护美妆 > 个护好物", "洗护美妆 > 洗护美妆套装", "洗护美妆 > 防晒",
                                                    "洗护美妆 > 口罩", "洗护美妆 > 面部护理", "水果 > 莓果", "complete"}));
    EXPECT_EQ(w.store.panelOpenings, 1);
    EXPECT_TRUE(w.leftOut.empty());

    // One inside another: 儿童口罩, cut at the start, reads 口罩, a chip of its own still to walk.
    FakeStore nested(Primaries{{"洗护美妆", {"全部", "香皂", "防晒", "儿童口罩", "口罩", "牙刷", "牙膏"}, true, 4, false, true,
                                {{"儿童口罩", "口罩"}}},
                               {"水果", {"全部", "莓果"}}});
    nested.chipsPerScroll = 3;
    nested.hasPanel = true;
    Walk n(std::move(nested), "洗护美妆", "香皂");
    const Strings walked{"洗护美妆 > 防晒", "洗护美妆 > 口罩", "洗护美妆 > 牙刷", "洗护美妆 > 牙膏", "洗护美妆 > 儿童口罩"};
    Strings then = walked;
    then.insert(then.end(), {"水果 > 莓果", "complete"});
    EXPECT_EQ(n.walkFrom("洗护美妆 > 香皂"), then);
    then = walked;
    then.insert(then.end(), {"水果", "水果 > 莓果"});
    EXPECT_EQ(n.store.log, then);
}

// 鸡精, last of the row as read, is not chosen there; the row then moves past it and never shows
// it again (the 9th chip of 13 walked from the 8th to the 10th). The panel, which shows every chip, has it walked before the primary
// is left.
TEST(HierarchicalCategoryTraversal, AChipTheRowMovesPastIsWalkedFromThePanel) {
    FakeStore store(Primaries{{"调味酱料", {"全部", "老抽", "火锅底料", "鸡精", "味精", "陈醋", "香醋", "料酒", "辣椒"}, true, 4},
                              {"水果", {"全部", "莓果"}}});
    store.chipsPerScroll = 4;
    store.hasPanel = true;
    Walk w(std::move(store), "调味酱料", "老抽");
    EXPECT_EQ(w.walkFrom("调味酱料 > 老抽"), (Strings{"调味酱料 > 火锅底料", "调味酱料 > 味精", "调味酱料 > 陈醋", "调味酱料 > 香醋",
                                                    "调味酱料 > 料酒", "调味酱料 > 辣椒", "调味酱料 > 鸡精", "水果 > 莓果",
                                                    "complete"}));
    EXPECT_TRUE(w.leftOut.empty());

    // A row moved on as it should, its last chip landing whole at its start, needs no panel.
    FakeStore landed(Primaries{{"调味酱料", {"全部", "老抽", "火锅底料", "鸡精", "味精", "陈醋", "香醋"}, true, 4},
                               {"水果", {"全部", "莓果"}}});
    landed.chipsPerScroll = 3;
    landed.hasPanel = true;
    Walk l(std::move(landed), "调味酱料", "老抽");
    EXPECT_EQ(l.walkFrom("调味酱料 > 老抽"), (Strings{"调味酱料 > 火锅底料", "调味酱料 > 鸡精", "调味酱料 > 味精", "调味酱料 > 陈醋",
                                                    "调味酱料 > 香醋", "水果 > 莓果", "complete"}));
    EXPECT_EQ(l.store.panelOpenings, 0);

    // A row shown whole from its start needs no panel.
    FakeStore whole(Primaries{{"调味酱料", {"全部", "老抽", "火锅底料", "鸡精"}}, {"水果", {"全部", "莓果"}}});
    whole.hasPanel = true;
    Walk s(std::move(whole), "调味酱料", "老抽");
    EXPECT_EQ(s.walkFrom("调味酱料 > 老抽"), (Strings{"调味酱料 > 火锅底料", "调味酱料 > 鸡精", "水果 > 莓果", "complete"}));
    EXPECT_EQ(s.store.panelOpenings, 0);
}

// What the walk saw and leaves without collecting is reported once, as it leaves the primary:
// a chip passed over by a skip, or left of the selection a primary opened on. The all-like and
// presale chips are passed over by design and not reported.
TEST(HierarchicalCategoryTraversal, CategoriesSeenAndNotCollectedAreReported) {
    struct Step {
        bool skip;
        std::string after, answer;
    };
    struct Case {
        const char* what;
        std::function<void(FakeStore&)> arrange;
        std::vector<Step> steps;
        Strings leftOut;
    };
    const std::vector<Case> cases = {
        {"nothing left out", [](FakeStore&) {},
         {{false, "水果 > 苹果", "水果 > 香蕉"}, {false, "水果 > 香蕉", "水果 > 葡萄"}, {false, "水果 > 葡萄", "蔬菜 > 叶菜"},
          {false, "蔬菜 > 叶菜", "蔬菜 > 根茎"}, {false, "蔬菜 > 根茎", "complete"}},
         {}},
        {"a chip passed over by a skip", [](FakeStore& s) { s.failingConfirmations["水果 > 香蕉"] = 1; },
         {{false, "水果 > 苹果", "paused"}, {true, "水果 > 苹果", "水果 > 葡萄"}, {false, "水果 > 葡萄", "蔬菜 > 叶菜"},
          {false, "蔬菜 > 叶菜", "蔬菜 > 根茎"}, {false, "蔬菜 > 根茎", "complete"}},
         {"水果 > 香蕉"}},
        {"a primary opened on its second chip", [](FakeStore& s) { s.openedOn["蔬菜"] = "根茎"; },
         {{false, "水果 > 苹果", "水果 > 香蕉"}, {false, "水果 > 香蕉", "水果 > 葡萄"}, {false, "水果 > 葡萄", "蔬菜 > 根茎"},
          {false, "蔬菜 > 根茎", "complete"}},
         {"蔬菜 > 叶菜"}},
    };
    for (const auto& c : cases) {
        FakeStore store(Primaries{{"水果", {"全部", "苹果", "预售", "香蕉", "葡萄"}}, {"蔬菜", {"全部", "叶菜", "根茎"}}});
        c.arrange(store);
        Walk w(std::move(store), "水果", "苹果");
        for (const auto& step : c.steps)
            EXPECT_EQ(step.skip ? w.skip(step.after) : w.advance(step.after), step.answer) << c.what << ", after " << step.after;
        EXPECT_EQ(w.leftOut, c.leftOut) << c.what;
        EXPECT_EQ(w.traversal->leftOutCategoryCount(), c.leftOut.size()) << c.what;
    }
}

TEST(HierarchicalCategoryTraversal, ChipCutAtTheEndOfARowIsNotChosenFromAReadingTakenBeforeTheScrollLanded) {
    // The reading after the scroll still shows the row where it was; the scroll lands before the
    // click, which then hits the chip after the cut one.
    FakeStore store(Primaries{{"零食", {"全部", "膨化食品", "糖果巧克力", "饼干糕点", "坚果炒货"}, true, 4, true},
                              {"水果", {"全部", "莓果"}}});
    store.chipScrollsLandLate = true;
    Walk w(std::move(store), "零食", "糖果巧克力");
    EXPECT_EQ(w.walkFrom("零食 > 糖果巧克力"), (Strings{"零食 > 饼干糕点", "零食 > 坚果炒货", "水果 > 莓果", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"零食 > 饼干糕点", "零食 > 坚果炒货", "水果", "水果 > 莓果"}));
}

TEST(HierarchicalCategoryTraversal, AChipRowScrollShownOnlyAfterSomeReadingsPassesNoChip) {
    // A scroll moves the row by nearly its width; while the phone is busy, the next two readings
    // still show the row where it was. A second scroll posted then would land with the first.
    FakeStore store(Primaries{{"酒水", {"全部", "啤酒", "白酒", "红酒", "洋酒", "黄酒", "果酒", "清酒", "预调酒", "米酒"}, true, 4, true},
                              {"水果", {"全部", "莓果"}}});
    store.chipsPerScroll = 3;
    store.chipRowReadingsBeforeScrollShows = 2;
    Walk w(std::move(store), "酒水", "啤酒");
    EXPECT_EQ(w.walkFrom("酒水 > 啤酒"), (Strings{"酒水 > 白酒", "酒水 > 红酒", "酒水 > 洋酒", "酒水 > 黄酒", "酒水 > 果酒",
                                                  "酒水 > 清酒", "酒水 > 预调酒", "酒水 > 米酒", "水果 > 莓果", "complete"}));
}

TEST(HierarchicalCategoryTraversal, AChipRowWhosePixelsChangedBeforeItsChipsMovedIsNotClickedWhereItStood) {
    // The phone is still taking the scroll's wheel steps: two readings show the row's pixels
    // changed and its chips where they stood. A click on one of them would land on the chip the
    // rest of the steps bring there.
    FakeStore store(Primaries{{"酒水", {"全部", "啤酒", "白酒", "红酒", "洋酒", "黄酒", "果酒", "清酒", "起泡酒", "米酒"}, true, 4, true},
                              {"水果", {"全部", "莓果"}}});
    store.chipsPerScroll = 3;
    store.chipRowReadingsBeforeScrollShows = 2;
    store.chipRowPixelsChangeBeforeScrollShows = true;
    Walk w(std::move(store), "酒水", "啤酒");
    const Strings walked{"酒水 > 白酒", "酒水 > 红酒", "酒水 > 洋酒", "酒水 > 黄酒", "酒水 > 果酒",
                         "酒水 > 清酒", "酒水 > 起泡酒", "酒水 > 米酒"};
    Strings expected = walked;
    expected.insert(expected.end(), {"水果 > 莓果", "complete"});
    EXPECT_EQ(w.walkFrom("酒水 > 啤酒"), expected);
    Strings clicked = walked;
    clicked.insert(clicked.end(), {"水果", "水果 > 莓果"});
    EXPECT_EQ(w.store.log, clicked);
}

TEST(HierarchicalCategoryTraversal, TheHighlightedChipOfTheLeafCollectedReadACharacterOffIsThatLeaf) {
    // Once clicked, 虾蟹's warm pill reads as 虾璧: the walk must neither stop on it, click it as
    // another section nor leave 鱼类 after it.
    FakeStore store(Primaries{{"海鲜", {"全部", "虾蟹", "鱼类"}}, {"蔬菜", {"全部", "根茎"}}});
    store.highlightedChipReadsAs["虾蟹"] = "虾璧";
    Walk w(std::move(store), "海鲜", "虾蟹");
    EXPECT_EQ(w.walkFrom("海鲜 > 虾蟹"), (Strings{"海鲜 > 鱼类", "蔬菜 > 根茎", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"海鲜 > 鱼类", "蔬菜", "蔬菜 > 根茎"}));
    EXPECT_EQ(w.traversal->leftOutCategoryCount(), 0u);
}

TEST(HierarchicalCategoryTraversal, AMisreadSelectedChipIsAdoptedOnlyWhenItReadsOneCharacterOffAndTheRowLacksTheLeaf) {
    auto reading = [](std::vector<std::string> chips, std::string selected) {
        CategoryFrameAnalysis a;
        double x = 100;
        for (const auto& c : chips) a.snapshot.targets.push_back({CategoryTraversalPolicy::normalized(c), c, {x += 80, 300}});
        a.selectedCategory = ConfirmedCategory{CategoryTraversalPolicy::normalized(selected), selected};
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::string> chips;
        std::string selected, meant;
        bool adopted;
    };
    const Case cases[] = {
        {"one character off", {"全部", "虾璧", "鱼类"}, "虾璧", "虾蟹", true},
        {"the leaf is on the row", {"全部", "虾璧", "虾蟹"}, "虾璧", "虾蟹", false},
        {"two characters off", {"全部", "鱼干", "鱼类"}, "鱼干", "虾蟹", false},
        {"another length", {"全部", "儿童口罩", "鱼类"}, "儿童口罩", "口罩", false},
        {"one character only", {"全部", "茶", "鱼类"}, "茶", "酒", false},
    };
    for (const auto& c : cases) {
        CategoryFrameAnalysis a = reading(c.chips, c.selected);
        const ConfirmedCategory meant{CategoryTraversalPolicy::normalized(c.meant), c.meant};
        EXPECT_EQ(HierarchicalCategoryTraversalController::adoptMisreadSelectedChip(a, meant), c.adopted) << c.what;
        const bool shown = std::any_of(a.snapshot.targets.begin(), a.snapshot.targets.end(),
                                       [&](const CategoryTarget& t) { return t.label == c.meant; });
        EXPECT_EQ(shown, c.adopted || std::count(c.chips.begin(), c.chips.end(), c.meant) > 0) << c.what;
        if (c.adopted) EXPECT_EQ(a.selectedCategory->label, c.meant) << c.what;
    }
}

TEST(HierarchicalCategoryTraversal, ChipIsNotChosenFromAReadingTakenWhileTheRowStillMoved) {
    // The reading after the scroll shows the row one chip on and still moving; by the click it
    // has moved one more, and the chip read there is the next one.
    FakeStore store(Primaries{{"零食", {"全部", "膨化食品", "糖果巧克力", "饼干糕点", "坚果炒货", "果冻布丁"}, true, 4, true},
                              {"水果", {"全部", "莓果"}}});
    store.chipScrollsShownMidway = true;
    Walk w(std::move(store), "零食", "糖果巧克力");
    EXPECT_EQ(w.walkFrom("零食 > 糖果巧克力"),
              (Strings{"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 果冻布丁", "水果 > 莓果", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 果冻布丁", "水果", "水果 > 莓果"}));
}

TEST(HierarchicalCategoryTraversal, ChosenChipMissingFromTheFreshReadingPauses) {
    Walk w(FakeStore(Primaries{{"P", {"a", "b", "c"}}}), "P", "a");
    // The reading taken at the start lists b; by the click the rail shows only a and c.
    w.store.primaries[0].chips = {"a", "c"};
    EXPECT_EQ(w.advance("P > a"), "paused");
    EXPECT_TRUE(w.store.log.empty());
}

TEST(HierarchicalCategoryTraversal, LeafConfirmedEarlierThroughNavigationIsNotClickedAgain) {
    Walk w(FakeStore(Primaries{{"P", {"a", "b", "c"}}}), "P", "a");
    w.navigation->restoreVisitedCategory("P > b");
    EXPECT_EQ(w.advance("P > a"), "P > c");
    EXPECT_EQ(w.store.log, (Strings{"P > c"}));
}

TEST(HierarchicalCategoryTraversal, CurrentPrimaryMissingFromTheRailSearchesFromTheTop) {
    Walk w(FakeStore(Primaries{{"推荐", {"x"}}, {"A", {"a"}}, {"B", {"b"}}}), "Z", std::nullopt);
    w.navigation->restoreVisitedCategory("A");
    EXPECT_EQ(w.advance("Z"), "B > b");
    EXPECT_EQ(w.store.log, (Strings{"B", "B > b"}));
}

TEST(HierarchicalCategoryTraversal, PrimaryRailIsScrolledForwardAndAStillRailIsItsEnd) {
    FakeStore store(Primaries{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}});
    store.primariesVisible = 2;
    Walk w(std::move(store), "A", "a");
    EXPECT_EQ(w.advance("A > a"), "B > b");
    EXPECT_EQ(w.advance("B > b"), "C > c");
    EXPECT_EQ(w.scrolls(PostedEvent::Kind::scroll), 1);
    for (const auto& e : w.poster->posted())
        if (e.kind == PostedEvent::Kind::scroll) {
            EXPECT_EQ(e.at, FakeStore::kPrimaryRailCenter);
        }

    // Scrolled twice without moving: the rail shows all it has.
    w.store.primaryRailMoves = false;
    EXPECT_EQ(w.advance("C > c"), "complete");
    EXPECT_EQ(w.scrolls(PostedEvent::Kind::scroll), 3);
    EXPECT_EQ(w.traversal->primarySnapshot().targets.size(), 2u);
    EXPECT_TRUE(w.traversal->primarySnapshot().endConfirmed);
}

TEST(HierarchicalCategoryTraversal, RailWhoseEndIsNeverReadEndsTheWalkWhenItStopsMoving) {
    // Four rows, three visible at a time; the rail's reading never confirms its end.
    FakeStore store(Primaries{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}});
    store.primariesVisible = 3;
    store.endPhraseRead = false;
    Walk w(std::move(store), "A", "a");
    EXPECT_EQ(w.walkFrom("A > a"), (Strings{"B > b", "C > c", "D > d", "complete"}));
    // One scroll brought D into view; two more changed nothing.
    EXPECT_EQ(w.scrolls(PostedEvent::Kind::scroll), 3);

    // A rail that moves again after a dropped scroll goes on.
    FakeStore dropping(Primaries{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}});
    dropping.primariesVisible = 2;
    dropping.endPhraseRead = false;
    dropping.droppedScrolls = 1;
    Walk d(std::move(dropping), "A", "a");
    EXPECT_EQ(d.walkFrom("A > a"), (Strings{"B > b", "C > c", "complete"}));
}

TEST(HierarchicalCategoryTraversal, RailScrollShownOnlyAfterSomeReadingsIsNotTheRailsEnd) {
    // A busy phone shows a rail scroll only after the readings taken right after it: those still
    // show the rail unmoved, and the last primary lies beyond them.
    const struct {
        const char* name;
        size_t visible;
        int staleReadings;
        bool endPhraseRead;
    } cases[] = {
        {"one stale reading, end phrase never read", 2, 1, false},
        {"one stale reading, end phrase read", 2, 1, true},
        {"two stale readings, one row visible", 1, 2, false},
        {"four stale readings", 3, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store(Primaries{{"A", {"a"}}, {"B", {"b1", "b2"}}, {"C", {"c"}}, {"D", {"d"}}});
        store.primariesVisible = c.visible;
        store.endPhraseRead = c.endPhraseRead;
        store.railReadingsBeforeScrollShows = c.staleReadings;
        Walk w(std::move(store), "A", "a");
        const Strings expected{"B > b1", "B > b2", "C > c", "D > d", "complete"};
        EXPECT_EQ(w.walkFrom("A > a"), expected);
    }
}

TEST(HierarchicalCategoryTraversal, APrimaryIsNotChosenFromAReadingTakenWhileTheRailStillMoved) {
    // The reading after a scroll shows the rail one row on and still moving; by the click it has
    // moved one more, and the row read there is the next primary's.
    FakeStore store(Primaries{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}, {"E", {"e"}}, {"F", {"f"}}});
    store.primariesVisible = 2;
    store.railScrollsShownMidway = true;
    Walk w(std::move(store), "A", "a");
    EXPECT_EQ(w.walkFrom("A > a"), (Strings{"B > b", "C > c", "D > d", "E > e", "F > f", "complete"}));
    EXPECT_EQ(w.store.log, (Strings{"B", "B > b", "C", "C > c", "D", "D > d", "E", "E > e", "F", "F > f"}));
}

TEST(HierarchicalCategoryTraversal, AllLikeChipLabels) {
    for (const char* label : {"全部", " 全部商品 ", "全部分類", "全部分类", "所有", "所有商品", "All", "ALLGOODS",
                              "allproducts", "allproduct", "allitems", "All-fresh", "all fruit"})
        EXPECT_TRUE(HierarchicalCategoryTraversalController::isAllCategory(label)) << label;
    for (const char* label : {"", "  ", "allure", "全部水果", "Alls", "水果"})
        EXPECT_FALSE(HierarchicalCategoryTraversalController::isAllCategory(label)) << label;

    const auto leaf = HierarchicalCategoryTraversalController::leafTarget(" 水果 ", {"x", " 苹果 ", {3, 4}});
    EXPECT_EQ(leaf, (CategoryTarget{"水果>苹果", "水果 > 苹果", {3, 4}}));
    EXPECT_EQ(HierarchicalCategoryTraversalController::leafTarget("水果", {"x", "全部", {3, 4}}).label, "水果");
}
