// The pure rules of the consensus recogniser: input validation, the card vocabulary, field
// values and agreement, as tables of worked examples.
#include <gtest/gtest.h>

#include "ConsensusFixtures.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using R = TurboConsensusRecognizer;
using E = TurboConsensusError;

namespace {

std::optional<E> validationError(const CardCase& c) {
    try {
        R::validate(c.evidence, c.records, c.proof);
        return std::nullopt;
    } catch (const E& e) {
        return e;
    }
}

}  // namespace

TEST(ConsensusValidationTest, FirstDisagreementStopsTheCardWithItsCase) {
    struct Case {
        const char* what;
        std::function<void(CardCase&)> change;
        std::optional<E> expected;
    };
    const std::vector<Case> cases{
        {"valid", [](CardCase&) {}, std::nullopt},
        {"one source", [](CardCase& c) { c.evidence.textSources.resize(1); }, E::invalidCategoryProof()},
        {"four sources",
         [](CardCase& c) {
             auto s = c.evidence.textSources;
             c.evidence.textSources = {s[0], s[1], s[0], s[1]};
         },
         E::invalidCategoryProof()},
        {"incomplete card", [](CardCase& c) { c.evidence.isCompleteCard = false; }, E::invalidCategoryProof()},
        {"proof of another epoch", [](CardCase& c) { c.proof.navigationEpoch = 8; }, E::invalidCategoryProof()},
        {"blank entry label", [](CardCase& c) { c.proof.evidence[0].primary = "  "; }, E::invalidCategoryProof()},
        {"divider listed twice",
         [](CardCase& c) { c.evidence.categoryProofReference.applicableDividerEvidenceIDs = {kDivider, kDivider}; },
         E::invalidCategoryProof()},
        {"end named as divider",
         [](CardCase& c) { c.evidence.categoryProofReference.applicableDividerEvidenceIDs = {kEnd}; },
         E::invalidCategoryProof()},
        {"no dividers", [](CardCase& c) { c.evidence.categoryProofReference.applicableDividerEvidenceIDs = {}; },
         std::nullopt},
        {"coverage repeats a frame",
         [](CardCase& c) {
             c.evidence.coverage.frameIDs.push_back(kFrame1);
             c.evidence.coverage.captureTimes.push_back(captureTime(0));
         },
         E::invalidEvidence()},
        {"same frame twice",
         [](CardCase& c) {
             c.evidence.textSources[1] = c.evidence.textSources[0];
             c.evidence.textSources[1].batchID = kOtherBatch;  // never looked at
         },
         E::insufficientIndependentSources()},
        {"source of another batch", [](CardCase& c) { c.evidence.textSources[1].batchID = kOtherBatch; },
         E::wrongBatch(kBatch, kOtherBatch)},
        {"record missing", [](CardCase& c) { c.records.erase(kFrame2); }, E::missingFrameRecord(kFrame2)},
        {"record under another id", [](CardCase& c) { c.records[kFrame2].id = kFrame3; }, E::missingFrameRecord(kFrame2)},
        {"record of another batch", [](CardCase& c) { c.records[kFrame2].batchID = kOtherBatch; },
         E::wrongBatch(kBatch, kOtherBatch)},
        {"record time differs", [](CardCase& c) { c.records[kFrame2].capturedAt += 1.0 / 1024; },
         E::frameTimestampMismatch(kFrame2)},
        {"frame not in coverage",
         [](CardCase& c) {
             c.evidence.coverage.frameIDs[1] = uuid("99999999-0000-4000-8000-000000000009");
         },
         E::frameTimestampMismatch(kFrame2)},
        {"blank raw path", [](CardCase& c) { c.records[kFrame2].relativePath = "   "; }, E::missingRawFrame(kFrame2)},
        {"ambiguous frame", [](CardCase& c) { c.records[kFrame2].state = TurboFrameState::ambiguous; },
         E::invalidSourceCrop(kFrame2)},
        {"loading frame", [](CardCase& c) { c.records[kFrame2].isLoadingCandidate = true; }, E::invalidSourceCrop(kFrame2)},
        {"card crop touches the list's bottom edge",
         [](CardCase& c) { c.evidence.textSources[1].cardCropRect = {129, 966, 411, 204}, c.evidence.textSources[1].textCropRect = {290, 970, 240, 190}; },
         std::nullopt},
        {"card crop one pixel past the list",
         [](CardCase& c) { c.evidence.textSources[1].cardCropRect = {129, 967, 411, 204}, c.evidence.textSources[1].textCropRect = {290, 970, 240, 190}; },
         E::invalidSourceCrop(kFrame2)},
        {"text crop outside the card", [](CardCase& c) { c.evidence.textSources[1].textCropRect.width = 300; },
         E::invalidSourceCrop(kFrame2)},
    };
    for (const auto& tc : cases) {
        CardCase c;
        tc.change(c);
        EXPECT_EQ(validationError(c), tc.expected) << tc.what;
    }
}

TEST(ConsensusValidationTest, OnlyTheFirstTwoSourcesMustBeIndependent) {
    CardCase close(2, {0, 0.04, 0.5});
    EXPECT_EQ(validationError(close), E::insufficientIndependentSources());
    CardCase thirdClose(3, {0, 0.25, 0.26});
    const auto input = R::validate(thirdClose.evidence, thirdClose.records, thirdClose.proof);
    ASSERT_EQ(input.sources.size(), 3u);
    EXPECT_EQ(input.sources[2].record.id, kFrame3);
    EXPECT_EQ(input.category, CategoryPath("水果", "苹果梨"));  // the entry's path, whatever the dividers
}

TEST(ConsensusValidationTest, ContainmentNeedsTwoValidRectanglesAndAllowsSharedEdges) {
    const TurboPixelRect outer{10, 10, 100, 50};
    EXPECT_TRUE(R::contains(outer, outer));
    EXPECT_TRUE(R::contains(outer, {60, 40, 50, 20}));
    EXPECT_FALSE(R::contains(outer, {61, 40, 50, 20}));
    EXPECT_FALSE(R::contains(outer, {20, 20, 0, 5}));
    EXPECT_FALSE(R::contains({0, 0, 0, 10}, {0, 0, 0, 10}));
    EXPECT_FALSE(R::contains(outer, {-1, 20, 5, 5}));
    EXPECT_FALSE(R::contains({1, 0, std::numeric_limits<int64_t>::max(), 5}, {1, 0, 5, 5}));  // the right edge overflows
}

// ---- Card vocabulary ----

namespace {

std::map<TurboOCRField, std::vector<std::string>> classified(const std::vector<TurboMappedOCRLine>& lines) {
    std::map<TurboOCRField, std::vector<std::string>> out;
    for (const auto& [field, list] : R::classifiedFieldLines(lines))
        for (const auto& l : list) out[field].push_back(l.line.text);
    return out;
}

}  // namespace

TEST(ConsensusCardTextTest, LinesAreSortedIntoFields) {
    using F = TurboOCRField;
    struct Case {
        const char* what;
        std::vector<TurboMappedOCRLine> lines;
        std::map<F, std::vector<std::string>> expected;
    };
    const std::vector<Case> cases{
        {"name, price, keyword regular price",
         {mapped("可乐", {0, 0, 100, 20}), mapped("¥3.5", {0, 50, 40, 20}), mapped("原价¥5", {0, 80, 60, 20})},
         {{F::name, {"可乐"}}, {F::currentPrice, {"¥3.5"}}, {F::regularPrice, {"原价¥5"}}}},
        {"the taller price is current",
         {mapped("¥5", {0, 50, 40, 16}), mapped("¥3.5", {60, 48, 40, 24})},
         {{F::currentPrice, {"¥3.5"}}, {F::regularPrice, {"¥5"}}}},
        {"a struck-through price is regular even with the taller box",
         {mapped("¥18.8", {0, 50, 60, 17}), struck("¥28.9", {80, 50, 40, 18})},
         {{F::currentPrice, {"¥18.8"}}, {F::regularPrice, {"¥28.9"}}}},
        // Small struck type loses its sign to the line: read without the line it is a price still.
        {"a struck-through figure without its sign is the regular price",
         {mapped("¥5.4", {0, 50, 50, 24}), struck("7", {78, 56, 21, 17})},
         {{F::currentPrice, {"¥5.4"}}, {F::regularPrice, {"7"}}}},
        {"a figure without a sign and not struck is no price",
         {mapped("可乐", {0, 0, 100, 20}), mapped("¥5.4", {0, 50, 50, 24}), mapped("7", {78, 56, 21, 17})},
         {{F::name, {"可乐"}}, {F::currentPrice, {"¥5.4"}}}},
        {"every price struck through: the taller is current",
         {struck("¥5", {0, 50, 40, 16}), struck("¥3.5", {60, 48, 40, 24})},
         {{F::currentPrice, {"¥3.5"}}, {F::regularPrice, {"¥5"}}}},
        {"equal prices: the upper one is current",
         {mapped("¥3.5", {0, 40, 40, 20}), mapped("¥5", {0, 70, 40, 20})},
         {{F::currentPrice, {"¥3.5"}}, {F::regularPrice, {"¥5"}}}},
        {"one line with two prices", {mapped("¥3.5 ¥5", {0, 50, 80, 20})},
         {{F::currentPrice, {"¥3.5 ¥5"}}, {F::regularPrice, {"¥3.5 ¥5"}}}},
        {"a single price", {mapped("¥3.5", {0, 50, 40, 20})}, {{F::currentPrice, {"¥3.5"}}}},
        {"unit price is no candidate, quantity offer is", {mapped("¥2.5/100g", {0, 50, 80, 20}), mapped("第2件¥5/件", {0, 80, 80, 20})},
         {{F::currentPrice, {"第2件¥5/件"}}}},
        {"promotion, coupon and a priced offer",
         {mapped("满30减5", {0, 10, 60, 16}), mapped("满30减5 ¥25", {0, 40, 90, 16}), mapped("新人券", {0, 70, 40, 16})},
         {{F::promotion, {"满30减5"}}, {F::currentPrice, {"满30减5 ¥25"}}}},
        {"a name line must sit above sales and price",
         {mapped("可乐", {0, 0, 60, 20}), mapped("月售10", {0, 40, 60, 20}), mapped("冰爽", {0, 40, 30, 20}),
          mapped("¥3", {0, 80, 30, 20})},
         {{F::name, {"可乐"}}, {F::sales, {"月售10"}}, {F::currentPrice, {"¥3"}}}},
    };
    for (const auto& tc : cases) EXPECT_EQ(classified(tc.lines), tc.expected) << tc.what;

    // A line that already has the sales role keeps an other-line out of sales.
    auto withRole = mapped("月售5", {0, 40, 60, 20});
    withRole.line.role = RecognizedLineRole::sales;
    EXPECT_EQ(classified({withRole, mapped("月售1000+", {0, 60, 60, 20})})[F::sales], std::vector<std::string>{"月售5"});
}

TEST(ConsensusCardTextTest, NameLinesAndLeadingBadges) {
    for (const char* t : {"可乐", " 冰镇可乐 ", "330ml"}) EXPECT_TRUE(R::isDirectNameLine(t)) << t;
    for (const char* t : {"", "月售10", "¥3", "活动价", "新人券", "可乐，雪碧", "保质期12月", "..."})
        EXPECT_FALSE(R::isDirectNameLine(t)) << t;
    EXPECT_EQ(R::leadingBadgePrefix("冰镇"), std::nullopt);
    EXPECT_EQ(R::leadingBadgePrefix("冰镇可乐"), "冰镇");
    EXPECT_EQ(R::leadingBadgePrefix("冰品节冰镇可乐"), "冰品节");
    EXPECT_EQ(R::nameContentText("冰镇可乐", true), "可乐");
    EXPECT_EQ(R::nameContentText("冰镇可乐", false), "冰镇可乐");

    // The badge word is proven by a name line right of it, close enough, overlapping, inside the name.
    const TurboPixelRect nameRect{0, 0, 400, 60};
    const auto badge = mapped("冰镇", {10, 10, 30, 10});
    struct Gap {
        int64_t gap, height;
        bool proven;
    };
    for (const Gap g : {Gap{12, 5, true}, Gap{13, 5, false}, Gap{20, 10, true}, Gap{21, 10, false}}) {
        const auto name = mapped("可乐", {40 + g.gap, 12, 60, g.height});
        EXPECT_EQ(R::leadingBadgeGeometryProofs({badge, name}, nameRect).count("冰镇"), g.proven ? 1u : 0u)
            << g.gap << " px to a " << g.height << " px line";
    }
    EXPECT_TRUE(R::leadingBadgeGeometryProofs({badge, mapped("可乐", {35, 10, 60, 10})}, nameRect).empty());
    EXPECT_TRUE(R::leadingBadgeGeometryProofs({badge, mapped("可乐", {45, 10, 60, 10})}, std::nullopt).empty());
}

TEST(ConsensusCardTextTest, SelectionsBoundEachFieldWithItsMarginInsideTheCrops) {
    CardCase c;
    const ValidatedTextSource s = validatedSource(c, 0);
    const TurboPixelRect t = textCrop(0);
    const auto at = [&](int64_t x, int64_t y, int64_t w, int64_t h) { return TurboPixelRect{t.x + x, t.y + y, w, h}; };
    const auto selections = R::fieldSelections(
        {mapped("农夫山泉", at(0, 2, 120, 20)), mapped("月售5", at(1, 80, 60, 18)), mapped("¥3", at(5, 150, 30, 19))}, s);
    EXPECT_EQ(selections.at(TurboOCRField::name), at(0, 0, 122, 26));  // margins clamped to the text crop
    EXPECT_EQ(selections.at(TurboOCRField::sales), at(0, 76, 64, 26));  // read alone, sales come out taller
    EXPECT_EQ(selections.at(TurboOCRField::currentPrice), at(3, 146, 34, 27));  // prices take the name's margin
    const auto low = R::fieldSelections({mapped("农夫山泉", at(10, 10, 120, 19))}, s);
    EXPECT_EQ(low.at(TurboOCRField::name), at(10, 10, 120, 19));  // under 20 px: no margin

    // Read alone, a sales line is detected 3 px taller than within its card (seen on a real
    // store): its crop must still hold the box, or the card is lost to the contact sheet.
    const TurboPixelRect sales = R::fieldSelections({mapped("月售200+", at(1, 80, 76, 19))}, s).at(TurboOCRField::sales);
    const BgraImage frame(static_cast<int>(s.record.width), static_cast<int>(s.record.height),
                          static_cast<size_t>(s.record.width) * 4,
                          std::vector<uint8_t>(static_cast<size_t>(s.record.width * s.record.height) * 4, 255));
    const OCRContactSheetBuilder builder(OCRContactSheetBuilder::productionMaximumHeight, OCRContactSheetBuilder::productionSpacing);
    const auto sheets = builder.build({{c.evidence.id, TurboContactSheetScope::field(TurboOCRField::sales), s.record.id,
                                        frame, sales, t}});
    ASSERT_EQ(sheets.size(), 1u);
    const double w = sheets[0].image.width(), h = sheets[0].image.height();
    const int64_t top = t.y + 80 - sales.y, left = t.x + 1 - sales.x;
    const RecognizedLine taller{"月售200+", 0.9, {left / w, top / h, 76 / w, 22 / h}};
    EXPECT_NO_THROW(builder.map(taller, sheets[0]));

    EXPECT_THROW(R::fieldSelections({mapped("农夫山泉", at(0, 2, 241, 20))}, s), E);
    // A line of no field plays no part in the crop tests.
    EXPECT_NO_THROW(R::fieldSelections({mapped("...", at(0, 2, 300, 20))}, s));
}

// ---- Field values ----

TEST(ConsensusValuesTest, PricesAreIntegerCents) {
    struct Case {
        const char* text;
        std::optional<int64_t> cents;
    };
    for (const Case& c : std::vector<Case>{{"¥12.5", 1250},   {"¥12.50", 1250},  {"¥12.505", std::nullopt},
                                           {"¥1,299", 129900}, {"¥1,299.00", 129900}, {"¥1299", 129900},
                                           {"¥12,5", 1250},    {"￥12，50", 1250}, {"¥1,2345", std::nullopt},
                                           {"¥-5", std::nullopt}, {"¥−5", std::nullopt}, {"到手价 12.5", 1250},
                                           {"价格", std::nullopt}, {"¥99999999999999999999", std::nullopt}})
        EXPECT_EQ(R::priceCents(c.text), c.cents) << c.text;
}

TEST(ConsensusValuesTest, FieldReadingsNormalise) {
    using F = TurboOCRField;
    const auto l = [](std::string t, double y) { return RecognizedLine{std::move(t), 0.9, {0, y, 0.3, 0.05}, RecognizedLineRole::other}; };
    struct Case {
        F field;
        std::vector<RecognizedLine> lines;
        std::string value;
    };
    const std::vector<Case> cases{
        {F::currentPrice, {l("¥18", 0.2), l("¥12.5", 0.1)}, "1250"},
        {F::regularPrice, {l("¥18", 0.2), l("¥12.5", 0.1)}, "1800"},
        {F::currentPrice, {l("价格", 0.1)}, ""},
        {F::sales, {l("月售 1000+", 0.1)}, "月售1000+"},
        {F::sales, {l("120人想买", 0.1)}, "人想买"},
        // Names follow the standard engine's rules: a cold-goods label is no part of the name,
        // and 鹤鹑 (how the networks read 鹌鹑 in small type) is stored as 鹌鹑.
        {F::name, {l("330ml", 0.2), l("冰镇 可乐", 0.1)}, "可乐330ml"},
        {F::name, {l("散装鹤鹑蛋", 0.1), l("24包", 0.2)}, "散装鹌鹑蛋24包"},
        // ... and a pack size read with "l" for its 1 is stored with the digit.
        {F::name, {l("散装香菇lkg", 0.1)}, "散装香菇1kg"},
        {F::name, {l("散装香菇", 0.1), l("lkg", 0.2)}, "散装香菇1kg"},
        {F::name, {l("65W快充氮化", 0.1), l("家充电器", 0.2)}, "65W快充氮化镓充电器"},
        {F::name, {l("东北梗米5kg", 0.1)}, "东北粳米5kg"},
        // A first line of Latin letters and digits cut by the wrap from the rest is the name's.
        {F::name, {l("PD", 0.1), l("20W快充充电宝小巧便", 0.2)}, "PD20W快充充电宝小巧便"},
        {F::name, {l("10000mAh迷你充电宝自", 0.1), l("带线", 0.2)}, "10000mAh迷你充电宝自带线"},
        {F::name, {l("可乐", 0.1), l("可乐，雪碧", 0.2), l("¥3 可乐", 0.3), l("月售9", 0.4)}, "可乐"},
        {F::name, {l("月售9", 0.4)}, ""},
        {F::promotion, {l("满30减5", 0.1), l("满50减10", 0.2)}, "满30减5满50减10"},
    };
    for (const auto& c : cases) EXPECT_EQ(R::normalizedValue(c.field, c.lines), c.value) << rawValue(c.field);

    struct Count {
        const char* text;
        std::optional<int64_t> count;
    };
    for (const Count& c : std::vector<Count>{{"月售1000+", 1000}, {"已售2.5万", 25000}, {"销量3千", 3000}, {"已售12.5", 13},
                                             {"人想买", 0}, {"月售", std::nullopt}, {"好评", std::nullopt}})
        EXPECT_EQ(R::salesCount(c.text), c.count) << c.text;
}

// A name wrapped over two lines keeps both, also where the wrap leaves a delivery word
// ("冷链配送") in one of them; delivery notes of the shop stay out of names.
TEST(ConsensusValuesTest, AWrappedNameKeepsBothLines) {
    using F = TurboOCRField;
    const auto l = [](std::string t, double y) { return RecognizedLine{std::move(t), 0.9, {0, y, 0.6, 0.05}, RecognizedLineRole::other}; };
    struct Case {
        const char* first;
        const char* second;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{{"农家桂花酸梅汤冷链配送", "大颗粒2L", "农家桂花酸梅汤冷链配送大颗粒2L"},
                                           {"禾润丹东草莓礼盒装冷链", "配送约400g", "禾润丹东草莓礼盒装冷链配送约400g"},
                                           {"谷丰茉莉花茶冷链配送加", "量装×6", "谷丰茉莉花茶冷链配送加量装×6"},
                                           {"山野集每日坚果冷链配送", "2kg", "山野集每日坚果冷链配送2kg"},
                                           {"农家进口夏威夷果整箱装", "1kg", "农家进口夏威夷果整箱装1kg"}}) {
        EXPECT_EQ(R::normalizedValue(F::name, {l(c.first, 0.1), l(c.second, 0.16)}), c.name);
        const auto fields = classified({mapped(c.first, {0, 10, 220, 20}), mapped(c.second, {0, 34, 80, 20}),
                                        mapped("月售12", {0, 80, 60, 18}), mapped("¥12.5", {0, 150, 60, 20})});
        EXPECT_EQ(fields.count(F::name) ? fields.at(F::name).size() : 0u, 2u) << c.name;
    }
    for (const char* note : {"商家配送", "满20起送"}) EXPECT_FALSE(R::isDirectNameLine(note)) << note;
}

// ---- Agreement ----

namespace {

TurboFieldAttempt attempt(const Uuid& frame, std::string value) { return {frame, {1, 2, 3, 4}, std::move(value)}; }

}  // namespace

TEST(ConsensusAgreementTest, TwoInitialReadingsAgreeConflictOrAreMissing) {
    using K = InitialResolution::Kind;
    using F = TurboOCRField;
    struct Case {
        F field;
        std::vector<TurboFieldAttempt> attempts;
        K kind;
    };
    const std::vector<Case> cases{
        {F::currentPrice, {attempt(kFrame1, "1290"), attempt(kFrame2, "1290")}, K::agreed},
        {F::currentPrice, {attempt(kFrame1, "1290"), attempt(kFrame2, "")}, K::missing},
        {F::currentPrice, {attempt(kFrame1, "1290"), attempt(kFrame2, "1209")}, K::conflict},
        {F::sales, {attempt(kFrame1, ""), attempt(kFrame2, "")}, K::absent},
        {F::sales, {attempt(kFrame1, "月售1")}, K::absent},
        {F::name, {attempt(kFrame1, "a"), attempt(kFrame2, "a"), attempt(kFrame3, "a")}, K::missing},
    };
    for (const auto& c : cases) EXPECT_EQ(R::resolveInitial(c.field, c.attempts).kind, c.kind);
    const auto agreed = R::resolveInitial(F::currentPrice, cases[0].attempts);
    EXPECT_EQ(agreed.proof, (TurboFieldConsensusProof{F::currentPrice, "1290", {kFrame1, kFrame2}, cases[0].attempts}));
}

TEST(ConsensusAgreementTest, AMajorityNeedsOneValueReadTwiceByIndependentFrames) {
    const std::unordered_map<Uuid, double> times{{kFrame1, captureTime(0)}, {kFrame2, captureTime(0.25)},
                                                 {kFrame3, captureTime(0.29)}};
    struct Case {
        const char* what;
        std::vector<TurboFieldAttempt> attempts;
        std::optional<std::vector<Uuid>> agreeing;
    };
    const std::vector<Case> cases{
        {"third matches first", {attempt(kFrame1, "A"), attempt(kFrame2, "B"), attempt(kFrame3, "A")},
         std::vector<Uuid>{kFrame1, kFrame3}},
        {"third matches second but 0.04 s apart", {attempt(kFrame1, "A"), attempt(kFrame2, "B"), attempt(kFrame3, "B")},
         std::nullopt},
        {"third unreadable", {attempt(kFrame1, "A"), attempt(kFrame2, "B"), attempt(kFrame3, "")}, std::nullopt},
        {"three values", {attempt(kFrame1, "A"), attempt(kFrame2, "B"), attempt(kFrame3, "C")}, std::nullopt},
        {"two values read twice", {attempt(kFrame1, "A"), attempt(kFrame2, "B"), attempt(kFrame1, "B"), attempt(kFrame2, "A")},
         std::nullopt},
        {"one frame twice is no pair", {attempt(kFrame1, "A"), attempt(kFrame1, "A"), attempt(kFrame2, "B")}, std::nullopt},
        {"frame without a time", {attempt(kFrame1, "A"), attempt(uuid("99999999-0000-4000-8000-000000000009"), "A")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = R::majorityProof(TurboOCRField::name, c.attempts, times);
        if (!c.agreeing) {
            EXPECT_FALSE(p.has_value()) << c.what;
            continue;
        }
        ASSERT_TRUE(p.has_value()) << c.what;
        EXPECT_EQ(p->agreeingSourceFrameIDs, *c.agreeing) << c.what;
        EXPECT_EQ(p->attempts, c.attempts) << c.what;
    }
}

TEST(ConsensusAgreementTest, ThirdFrameFailuresCarryTheContexts) {
    const std::vector<TurboConflictContext> contexts{{TurboOCRField::name, {attempt(kFrame1, "A"), attempt(kFrame2, "B")}}};
    using K = TurboConflictResolutionFailureReason::Kind;
    const OCRContactSheetError sheet(OCRContactSheetError::Case::ambiguousRecognition);
    struct Case {
        E error;
        std::optional<TurboConflictResolutionFailureReason> reason;
    };
    for (const auto& c : std::vector<Case>{{E::missingRawFrame(kFrame3), TurboConflictResolutionFailureReason{K::missingRawFrame, {}}},
                                           {E::invalidSourceCrop(kFrame3), TurboConflictResolutionFailureReason{K::invalidSourceCrop, {}}},
                                           {E::contactSheet(sheet), TurboConflictResolutionFailureReason{K::contactSheet, sheet}},
                                           {E::ocrFailed(), TurboConflictResolutionFailureReason{K::ocrFailed, {}}},
                                           {E::batchInvalidated(kBatch), std::nullopt},
                                           {E::invalidEvidence(), std::nullopt}}) {
        const E mappedError = R::conflictResolutionError(c.error, contexts, kFrame3);
        if (c.reason)
            EXPECT_EQ(mappedError, E::conflictResolutionFailed(contexts, kFrame3, *c.reason)) << c.error.what();
        else
            EXPECT_EQ(mappedError, c.error);
    }
}

TEST(ConsensusAgreementTest, OnlyFieldsLocatedInBothInitialSourcesAreRead) {
    CardCase c;
    const std::vector<ValidatedTextSource> sources{validatedSource(c, 0), validatedSource(c, 1)};
    const TurboPixelRect r{300, 500, 10, 10};
    using F = TurboOCRField;
    std::unordered_map<Uuid, TurboFieldSelections> selections{
        {kFrame1, {{F::name, r}, {F::currentPrice, r}, {F::regularPrice, r}, {F::sales, r}}},
        {kFrame2, {{F::name, r}, {F::currentPrice, r}, {F::sales, r}}}};
    EXPECT_EQ(R::selectedInitialFields(sources, selections), (std::vector<F>{F::name, F::currentPrice, F::sales}));
    selections[kFrame2].erase(F::name);
    try {
        R::selectedInitialFields(sources, selections);
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e, E::missingFastField(F::name, kFrame2));
    }
}
