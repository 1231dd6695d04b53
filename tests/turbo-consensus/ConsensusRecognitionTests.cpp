// Whole cards read by the recogniser from scripted frames: the fast card texts, the direct
// card, field-by-field agreement and the third frame.
#include <gtest/gtest.h>

#include <thread>

#include "ConsensusFixtures.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using R = TurboConsensusRecognizer;
using E = TurboConsensusError;
using F = TurboOCRField;
using Level = OCRRecognitionLevel;

namespace {

// Line places relative to a text crop, as the standard card lays them out.
const TurboPixelRect kName{0, 10, 200, 24}, kSales{0, 80, 90, 18}, kPrice{0, 145, 80, 28}, kRegular{110, 150, 60, 18};
// A fast reading below the standard engine's retry threshold: the field is read again.
constexpr double kUnsure = 0.7;

struct Reading {
    CardCase card;
    std::shared_ptr<ScriptedRecognizer> ocr = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<R> recognizer = makeRecognizer(ocr);
    FakeFrameLoader loader;

    explicit Reading(size_t sources = 2) : card(sources) {}
    TurboRecognizedCard run() { return recognizer->recognize(card.evidence, card.records, card.proof, loader); }
    std::variant<TurboRecognizedCard, E> outcome() {
        try {
            return run();
        } catch (const E& e) {
            return e;
        }
    }
};

TurboPixelRect inFrame(size_t i, TurboPixelRect r) {
    return {textCrop(i).x + r.x, textCrop(i).y + r.y, r.width, r.height};
}
// The crop a field is read from: its lines' bounds plus the field's margin.
TurboPixelRect fieldCrop(size_t i, F field) {
    switch (field) {
        case F::name: return inFrame(i, {0, 6, 202, 32});
        case F::sales: return inFrame(i, {0, 76, 93, 26});
        case F::currentPrice: return inFrame(i, {0, 141, 82, 36});
        default: return inFrame(i, {108, 146, 64, 26});
    }
}
TurboFieldAttempt attempt(size_t i, F field, std::string value) { return {frameIDs()[i], fieldCrop(i, field), std::move(value)}; }

std::vector<F> provenFields(const TurboRecognizedCard& card) {
    std::vector<F> fields;
    for (const auto& p : card.fieldProofs) fields.push_back(p.field);
    return fields;
}

}  // namespace

TEST(ConsensusRecognitionTest, TwoAgreeingFastCardTextsAreReadFieldByField) {
    Reading r;
    r.ocr->addCard(0);
    r.ocr->addCard(1);
    for (auto& line : r.ocr->script) line.confidence = kUnsure;
    const auto card = r.run();
    EXPECT_EQ(card.cardID, kCard);
    EXPECT_EQ(card.name, "农夫山泉饮用天然水550ml");
    EXPECT_EQ(card.currentPriceCents, 1290);
    EXPECT_EQ(card.regularPriceCents, 1990);
    EXPECT_EQ(card.salesRaw, "月售123");
    EXPECT_EQ(card.salesCount, 123);
    EXPECT_EQ(card.category, CategoryPath("水果", "苹果梨"));
    EXPECT_EQ(card.agreeingSourceFrameIDs, (std::vector<Uuid>{kFrame1, kFrame2}));
    EXPECT_EQ(provenFields(card), (std::vector<F>{F::name, F::currentPrice, F::regularPrice, F::sales}));
    EXPECT_EQ(card.fieldProofs[1], (TurboFieldConsensusProof{F::currentPrice, "1290", {kFrame1, kFrame2},
                                                             {attempt(0, F::currentPrice, "1290"),
                                                              attempt(1, F::currentPrice, "1290")}}));
    EXPECT_EQ(card.lines.size(), 8u);
    // One sheet for both card texts, one for every field crop of both frames.
    EXPECT_EQ(r.ocr->calls(Level::fast), 1);
    EXPECT_EQ(r.ocr->calls(Level::accurate), 1);
    EXPECT_EQ(r.loader.loads(kFrame1), 2);

    // The same card again in the same batch is served from the cache.
    r.run();
    EXPECT_EQ(r.ocr->calls(), 2);
}

TEST(ConsensusRecognitionTest, FieldsBothFastCardTextsReadSurelyAndAlikeAreNotReadAgain) {
    struct Case {
        const char* what;
        std::function<void(ScriptedRecognizer&)> script;
        std::vector<F> readAgain;  // the fields whose crops go to the accurate pass
        std::string name;
        int64_t current;
        std::optional<int64_t> regular;
    };
    const std::vector<Case> cases{
        {"every line sure", [](ScriptedRecognizer&) {}, {}, "农夫山泉饮用天然水550ml", 1290, 1990},
        {"one unsure price line",
         [](ScriptedRecognizer& o) {
             o.script[2].confidence = kUnsure;  // frame 0's current price
             o.script[2].reads = o.script[6].reads = Reads::cardTextOnly;
             o.add(0, kPrice, "¥12.80", 0.95, Reads::fieldCropOnly);
             o.add(1, kPrice, "¥12.80", 0.95, Reads::fieldCropOnly);
         },
         // the regular price goes with it: it stands only above an agreed current price
         {F::currentPrice, F::regularPrice}, "农夫山泉饮用天然水550ml", 1280, 1990},
        {"a traditional character in a name",
         [](ScriptedRecognizer& o) {
             for (auto& line : o.script)
                 if (line.rect == kName) {
                     line.text = "農夫山泉饮用天然水550ml";
                     line.reads = Reads::cardTextOnly;
                 }
             o.add(0, kName, "农夫山泉饮用天然水550ml", 0.95, Reads::fieldCropOnly);
             o.add(1, kName, "农夫山泉饮用天然水550ml", 0.95, Reads::fieldCropOnly);
         },
         {F::name}, "农夫山泉饮用天然水550ml", 1290, 1990},
        {"the fast name lines differ",
         [](ScriptedRecognizer& o) {
             o.script[4].text = "农夫山泉饮用天然水500ml";  // frame 1's name
             o.script[0].reads = o.script[4].reads = Reads::cardTextOnly;
             o.add(0, kName, "农夫山泉饮用天然水550ml", 0.95, Reads::fieldCropOnly);
             o.add(1, kName, "农夫山泉饮用天然水550ml", 0.95, Reads::fieldCropOnly);
         },
         {F::name}, "农夫山泉饮用天然水550ml", 1290, 1990},
    };
    for (const auto& c : cases) {
        Reading r;
        r.ocr->addCard(0);
        r.ocr->addCard(1);
        c.script(*r.ocr);
        const auto card = r.run();
        EXPECT_EQ(card.name, c.name) << c.what;
        EXPECT_EQ(card.currentPriceCents, c.current) << c.what;
        EXPECT_EQ(card.regularPriceCents, c.regular) << c.what;
        EXPECT_EQ(r.ocr->calls(Level::fast), 1) << c.what;
        EXPECT_EQ(r.ocr->calls(Level::accurate), c.readAgain.empty() ? 0 : 1) << c.what;
        for (const auto& p : card.fieldProofs) {
            ASSERT_EQ(p.attempts.size(), 2u) << c.what;
            // Every proof names the field's crop in both frames, whichever pass read it.
            if (p.field != F::regularPrice) EXPECT_EQ(p.attempts[1].pixelRect, fieldCrop(1, p.field)) << c.what;
            EXPECT_EQ(p.agreeingSourceFrameIDs, (std::vector<Uuid>{kFrame1, kFrame2})) << c.what;
            const bool again = std::find(c.readAgain.begin(), c.readAgain.end(), p.field) != c.readAgain.end();
            EXPECT_EQ(r.recognizer->cachedEntry({kFrame2, fieldCrop(1, p.field), Level::accurate}).has_value(), again)
                << c.what << " " << rawValue(p.field);
        }
    }
}

TEST(ConsensusRecognitionTest, TwoSourceOutcomes) {
    struct Case {
        const char* what;
        std::function<void(ScriptedRecognizer&)> script;
        std::variant<std::vector<F>, E> expected;  // proven fields, or the error
    };
    const auto card = [](ScriptedRecognizer& o, size_t i) { o.addCard(i); };
    const std::vector<Case> cases{
        {"sales in one frame only is not read",
         [&](ScriptedRecognizer& o) {
             card(o, 0);
             o.addCard(1, "农夫山泉饮用天然水550ml", "¥12.90", "¥19.90", "");
         },
         std::vector<F>{F::name, F::currentPrice, F::regularPrice}},
        {"current prices disagree",
         [&](ScriptedRecognizer& o) {
             card(o, 0);
             o.addCard(1, "农夫山泉饮用天然水550ml", "");
             o.add(1, kPrice, "¥12.90", kUnsure, Reads::cardTextOnly);
             o.add(1, kPrice, "¥12.09", 0.95, Reads::fieldCropOnly);
         },
         E::fieldConflict(F::currentPrice, {attempt(0, F::currentPrice, "1290"), attempt(1, F::currentPrice, "1209")})},
        {"current price unreadable in one frame",
         [&](ScriptedRecognizer& o) {
             card(o, 0);
             o.addCard(1, "农夫山泉饮用天然水550ml", "");
             o.add(1, kPrice, "¥12.90", kUnsure, Reads::cardTextOnly);
         },
         E::missingRequiredField(F::currentPrice, {attempt(0, F::currentPrice, "1290"), attempt(1, F::currentPrice, "")})},
        {"regular prices disagree: left out",
         [&](ScriptedRecognizer& o) {
             card(o, 0);
             o.addCard(1, "农夫山泉饮用天然水550ml", "¥12.90", "");
             o.add(1, kRegular, "¥19.90", kUnsure, Reads::cardTextOnly);
             o.add(1, kRegular, "¥18.90", 0.95, Reads::fieldCropOnly);
         },
         std::vector<F>{F::name, F::currentPrice, F::sales}},
        {"name and price both disagree: the name is named",
         [&](ScriptedRecognizer& o) {
             card(o, 0);
             o.addCard(1, "", "");
             o.add(1, kName, "农夫山泉饮用天然水550ml", kUnsure, Reads::cardTextOnly);
             o.add(1, kName, "农夫山泉饮用天然水500ml", 0.95, Reads::fieldCropOnly);
             o.add(1, kPrice, "¥12.90", kUnsure, Reads::cardTextOnly);
             o.add(1, kPrice, "¥12.09", 0.95, Reads::fieldCropOnly);
         },
         E::fieldConflict(F::name, {attempt(0, F::name, "农夫山泉饮用天然水550ml"), attempt(1, F::name, "农夫山泉饮用天然水500ml")})},
    };
    for (const auto& c : cases) {
        Reading r;
        c.script(*r.ocr);
        const auto out = r.outcome();
        if (const auto* fields = std::get_if<std::vector<F>>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<TurboRecognizedCard>(out)) << c.what << ": " << std::get<E>(out).what();
            const auto& got = std::get<TurboRecognizedCard>(out);
            EXPECT_EQ(provenFields(got), *fields) << c.what;
            if (std::find(fields->begin(), fields->end(), F::sales) == fields->end()) {
                EXPECT_EQ(got.salesRaw, std::nullopt) << c.what;
                EXPECT_EQ(got.salesCount, std::nullopt) << c.what;
            }
            if (std::find(fields->begin(), fields->end(), F::regularPrice) == fields->end()) {
                EXPECT_EQ(got.regularPriceCents, std::nullopt) << c.what;
            }
        } else {
            ASSERT_TRUE(std::holds_alternative<E>(out)) << c.what;
            EXPECT_EQ(std::get<E>(out), std::get<E>(c.expected)) << c.what;
        }
    }
}

TEST(ConsensusRecognitionTest, AnAccurateCardTextPairIsTakenDirectly) {
    for (const double confidence : {0.95, 0.59}) {
        Reading r;
        for (size_t i = 0; i < 2; ++i) {
            r.ocr->addCard(i, "百事可乐330ml", "", "");
            r.ocr->add(i, kPrice, "¥3.50", 0.95, Reads::accurateOnly);  // the fast pass misses the price
        }
        for (auto& line : r.ocr->script)
            if (line.text == "百事可乐330ml") line.confidence = confidence;
        const auto card = r.run();
        EXPECT_EQ(card.name, "百事可乐330ml");
        EXPECT_EQ(card.currentPriceCents, 350);
        EXPECT_EQ(card.salesCount, 123);
        EXPECT_EQ(provenFields(card), (std::vector<F>{F::name, F::currentPrice, F::sales}));
        EXPECT_EQ(card.fieldProofs[1].attempts[1].pixelRect, inFrame(1, kPrice));
        // Card texts fast, both again accurate; a doubtful name is read once more.
        EXPECT_EQ(r.ocr->calls(Level::accurate), confidence < 0.6 ? 2 : 1) << confidence;
    }
}

TEST(ConsensusRecognitionTest, AThirdFrameSettlesConflicts) {
    Reading r(3);
    for (size_t i = 0; i < 3; ++i) r.ocr->addCard(i, "农夫山泉饮用天然水550ml", i == 1 ? "" : "¥12.90");
    r.ocr->add(1, kPrice, "¥12.90", kUnsure, Reads::cardTextOnly);
    r.ocr->add(1, kPrice, "¥12.09", 0.95, Reads::fieldCropOnly);
    const auto card = r.run();
    EXPECT_EQ(card.currentPriceCents, 1290);
    EXPECT_EQ(card.fieldProofs[1].agreeingSourceFrameIDs, (std::vector<Uuid>{kFrame1, kFrame3}));
    EXPECT_EQ(card.fieldProofs[1].attempts.size(), 3u);
    EXPECT_EQ(card.agreeingSourceFrameIDs, (std::vector<Uuid>{kFrame1, kFrame2, kFrame3}));

    Reading missing(3);
    missing.ocr->script = r.ocr->script;
    missing.loader.missing = {kFrame3};
    const auto out = missing.outcome();
    ASSERT_TRUE(std::holds_alternative<E>(out));
    EXPECT_EQ(std::get<E>(out),
              E::conflictResolutionFailed({{F::currentPrice, {attempt(0, F::currentPrice, "1290"), attempt(1, F::currentPrice, "1209")}}},
                                          kFrame3, {TurboConflictResolutionFailureReason::Kind::missingRawFrame, {}}));
}

TEST(ConsensusRecognitionTest, AnOptionalFieldNeedsTwoIndependentReadingsWhicheverFrameSuppliesIt) {
    // The price conflict brings in the third frame; sales disagree in the first two.
    const auto conflicted = [](Reading& r) {
        for (size_t i = 0; i < 2; ++i) r.ocr->addCard(i, "农夫山泉饮用天然水550ml", i == 1 ? "" : "¥12.90", "¥19.90", "");
        r.ocr->add(1, kPrice, "¥12.90", 0.95, Reads::cardTextOnly);
        r.ocr->add(1, kPrice, "¥12.09", 0.95, Reads::fieldCropOnly);
        r.ocr->add(0, kSales, "月售123");
        r.ocr->add(1, kSales, "月售128");
    };
    struct Case {
        const char* what;
        std::string thirdSales;  // empty: the third frame shows no sales
        std::optional<std::string> sales;
    };
    for (const Case& c : std::vector<Case>{{"third agrees with the first", "月售123", "月售123"},
                                           {"third agrees with the second", "月售128", "月售128"},
                                           {"third agrees with neither", "月售100", std::nullopt},
                                           {"third shows no sales", "", std::nullopt}}) {
        Reading r(3);
        conflicted(r);
        r.ocr->addCard(2, "农夫山泉饮用天然水550ml", "¥12.90", "¥19.90", c.thirdSales);
        const auto out = r.outcome();
        ASSERT_TRUE(std::holds_alternative<TurboRecognizedCard>(out)) << c.what << ": " << std::get<E>(out).what();
        const auto& card = std::get<TurboRecognizedCard>(out);
        EXPECT_EQ(card.salesRaw, c.sales) << c.what;
        EXPECT_EQ(card.currentPriceCents, 1290) << c.what;
    }

    // Sales found by one initial frame only are never read, even when the third frame agrees.
    for (size_t withSales : {0, 1}) {
        Reading r(3);
        for (size_t i = 0; i < 2; ++i)
            r.ocr->addCard(i, "农夫山泉饮用天然水550ml", i == 1 ? "" : "¥12.90", "¥19.90", i == withSales ? "月售123" : "");
        r.ocr->add(1, kPrice, "¥12.90", 0.95, Reads::cardTextOnly);
        r.ocr->add(1, kPrice, "¥12.09", 0.95, Reads::fieldCropOnly);
        r.ocr->addCard(2);
        const auto card = r.run();
        EXPECT_EQ(card.salesRaw, std::nullopt) << "sales only in initial frame " << withSales;
    }
}

// Two name readings that differ in one Han character, doubtful in one and surer in the
// other, agree on the surer one; the proof names the outvoted reading. In a name written in
// traditional script, a traditional character read beside its simplified form is kept, however
// sure the simpler reading. Anything else conflicts.
TEST(ConsensusRecognitionTest, ANameDoubtfulInOneHanCharacterAgreesOnTheSurerReading) {
    const std::string sure = "冰鲜鲳鱼500g", doubtful = "冰鲜倡鱼500g";
    const std::string traditional = "雲吞麵2500g", simplified = "雲吞面2500g";
    struct Case {
        const char* what;
        std::string first;  // each frame's reading of its name crop, and how sure it is
        double firstConfidence;
        std::string second;
        double secondConfidence;
        std::optional<TurboOutvotedCharacter> outvoted;  // none: a conflict
        std::string kept = "冰鲜鲳鱼500g";
    };
    const std::vector<Case> cases{
        {"doubtful in the second", sure, 0.95, doubtful, 0.6, TurboOutvotedCharacter{kFrame2, 0.6, 0.95}},
        {"doubtful in the first", doubtful, 0.7, sure, 0.75, TurboOutvotedCharacter{kFrame1, 0.7, 0.75}},
        {"a doubtful traditional character beside its surer simplified form", traditional, 0.75, simplified, 0.9,
         TurboOutvotedCharacter{kFrame2, 0.9, 0.75}, traditional},
        {"a surer traditional character beside its doubtful simplified form", simplified, 0.6, traditional, 0.9,
         TurboOutvotedCharacter{kFrame1, 0.6, 0.9}, traditional},
        {"a traditional character and its simplified form, neither doubtful", traditional, 0.85, simplified, 0.95,
         std::nullopt},
        // In a name of simplified characters the doubtful traditional form is the misreading.
        {"a doubtful traditional character in a simplified name", "牛肉麵2500g", 0.75, "牛肉面2500g", 0.9,
         TurboOutvotedCharacter{kFrame1, 0.75, 0.9}, "牛肉面2500g"},
        {"equally sure", sure, 0.6, doubtful, 0.6, std::nullopt},
        {"neither doubtful", sure, 0.95, doubtful, 0.8, std::nullopt},
        {"two Han characters", sure, 0.95, "冰鲜倡色500g", 0.6, std::nullopt},
        {"a digit", sure, 0.95, "冰鲜鲳鱼600g", 0.6, std::nullopt},
        {"a Latin letter", sure, 0.95, "冰鲜鲳鱼500k", 0.6, std::nullopt},
        {"a Han character for a digit", sure, 0.95, "冰鲜鲳鱼五00g", 0.6, std::nullopt},
        {"a character missing", sure, 0.95, "冰鲜鱼500g", 0.6, std::nullopt},
    };
    for (const auto& c : cases) {
        Reading r;
        const std::pair<const std::string*, double> readings[] = {{&c.first, c.firstConfidence}, {&c.second, c.secondConfidence}};
        for (size_t i = 0; i < 2; ++i) {
            r.ocr->addCard(i, "");
            r.ocr->add(i, kName, sure, kUnsure, Reads::cardTextOnly);
            r.ocr->add(i, kName, *readings[i].first, readings[i].second, Reads::fieldCropOnly);
        }
        const std::vector<TurboFieldAttempt> attempts{attempt(0, F::name, c.first), attempt(1, F::name, c.second)};
        const auto out = r.outcome();
        if (!c.outvoted) {
            ASSERT_TRUE(std::holds_alternative<E>(out)) << c.what;
            EXPECT_EQ(std::get<E>(out), E::fieldConflict(F::name, attempts)) << c.what;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TurboRecognizedCard>(out)) << c.what << ": " << std::get<E>(out).what();
        const auto& card = std::get<TurboRecognizedCard>(out);
        EXPECT_EQ(card.name, c.kept) << c.what;
        EXPECT_EQ(card.fieldProofs[0], (TurboFieldConsensusProof{F::name, c.kept, {kFrame1, kFrame2}, attempts, c.outvoted}))
            << c.what;
        EXPECT_EQ(card.agreeingSourceFrameIDs, (std::vector<Uuid>{kFrame1, kFrame2})) << c.what;
    }
}

TEST(ConsensusRecognitionTest, ACardOfAnEndedBatchIsNeverReturned) {
    Reading r;
    r.ocr->addCard(0);
    r.ocr->addCard(1);
    std::atomic<bool> reading{false}, release{false};
    // The first read, whichever level, is held until the batch has changed.
    r.ocr->beforeRead = [&](Level, int) {
        if (reading.exchange(true)) return;
        while (!release) std::this_thread::yield();
    };
    std::variant<TurboRecognizedCard, E> out;
    std::thread t([&] { out = r.outcome(); });
    while (!reading) std::this_thread::yield();
    r.recognizer->activate(kOtherBatch);
    release = true;
    t.join();
    ASSERT_TRUE(std::holds_alternative<E>(out));
    EXPECT_EQ(std::get<E>(out), E::batchInvalidated(kBatch));
}

// A list moved by whole pixels shows a card in the very same pixels in both frames: its text is
// read once, and a field read again is framed a little wider in the second frame, so that it
// still has two readings that may differ.
TEST(ConsensusRecognitionTest, ACardInTheSamePixelsOfTwoFramesIsReadOnceAndADoubtfulFieldTwice) {
    Reading r;
    r.loader.firstFrameMovedDown[kFrame2] = cardTop(1) - cardTop(0);
    r.ocr->addCard(0);
    r.ocr->script[2].confidence = kUnsure;  // the current price
    r.ocr->script[2].reads = Reads::cardTextOnly;
    r.ocr->add(0, kPrice, "¥12.80", 0.95, Reads::fieldCropOnly);
    const auto card = r.run();
    EXPECT_EQ(card.name, "农夫山泉饮用天然水550ml");
    EXPECT_EQ(card.currentPriceCents, 1280);
    EXPECT_EQ(card.regularPriceCents, 1990);

    // One fast sheet of one text crop, then one accurate sheet of the two prices in both frames,
    // those of the second frame two pixels wider on each side but the text crop's edge.
    const auto heights = r.ocr->sheetHeights();
    ASSERT_EQ(heights.size(), 2u);
    EXPECT_EQ(heights[0], 190);
    const auto widened = [](TurboPixelRect c) {
        const int64_t left = std::max(c.x - 2, textCrop(1).x);
        return TurboPixelRect{left, c.y - 2, c.x + c.width + 2 - left, c.height + 4};
    };
    int64_t cropRows = 0;
    std::vector<F> readTwice;
    for (const auto& proof : card.fieldProofs) {
        if (proof.field != F::currentPrice && proof.field != F::regularPrice) continue;
        readTwice.push_back(proof.field);
        ASSERT_EQ(proof.attempts.size(), 2u);
        EXPECT_EQ(proof.attempts[0].pixelRect, fieldCrop(0, proof.field)) << rawValue(proof.field);
        EXPECT_EQ(proof.attempts[1].pixelRect, widened(fieldCrop(1, proof.field))) << rawValue(proof.field);
        cropRows += proof.attempts[0].pixelRect.height + proof.attempts[1].pixelRect.height;
    }
    EXPECT_EQ(readTwice, (std::vector<F>{F::currentPrice, F::regularPrice}));
    EXPECT_EQ(heights[1], cropRows + 3 * 16);
}
