// A sales line read by consensus and proven again by the result validator must come out as the
// standard product parser reads the same line: the stored product is the parser's.
#include <gtest/gtest.h>

#include "ConsensusFixtures.hpp"
#include "recognition/ProductFieldParser.hpp"
#include "turbo/evidence/TurboResultValidator.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

const Uuid kEntryFrame = uuid("EEEEEEEE-1111-4000-8000-000000000001");
const Uuid kEndFrame = uuid("EEEEEEEE-1111-4000-8000-000000000002");

// The two-source card of the fixtures with what the validator needs beside it: placements that
// put each crop where the evidence lies, a picture from the first frame, and the category
// entered before the card's frames and ended after them.
struct StoredCard {
    CardCase card{2};
    TurboCategoryBatch batch;
    std::unordered_map<Uuid, TurboFrameRecord> validatorRecords;
    std::unordered_map<Uuid, TurboFramePlacement> placements;
    StoredProductImage image{"images/card.webp", 77, kFrame1};

    StoredCard() {
        batch.id = kBatch;
        batch.runID = kRun;
        batch.category = CategoryPath("水果", "苹果梨");
        batch.navigationEpoch = 7;
        validatorRecords = card.records;
        for (size_t i = 0; i < 3; ++i)
            placements[frameIDs()[i]] = {frameIDs()[i], kBatch, 390.0 - 150.0 * static_cast<double>(i),
                                         static_cast<double>(kList.height), std::nullopt, std::nullopt};
        card.evidence.image =
            TurboImageEvidence{kFrame1, kBatch, cardCrop(0), TurboStandardCardGeometry::derive(kList, cardCrop(0), std::nullopt)->imageRect,
                               1.0, false};
        card.evidence.categoryProofReference = {kBatch, 7, kEntry, {}};
        card.proof.evidence = {categoryFact(kEntry, TurboCategoryEvidenceKind::entry, kEntryFrame, -5),
                               categoryFact(kEnd, TurboCategoryEvidenceKind::end, kEndFrame, 30)};
    }

    TurboCategoryEvidence categoryFact(const Uuid& id, TurboCategoryEvidenceKind kind, const Uuid& frame, double offset) {
        TurboFrameRecord record = frameRecord(0, captureTime(offset));
        record.id = frame;
        validatorRecords[frame] = record;
        TurboCategoryEvidence e;
        e.id = id;
        e.kind = kind;
        e.batchID = kBatch;
        e.navigationEpoch = 7;
        e.frameID = frame;
        e.capturedAt = record.capturedAt;
        e.cropRect = {0, 0, 200, 40};
        e.primary = "水果";
        e.secondary = "苹果梨";
        e.selectedIdentity = "苹果梨";
        return e;
    }

    // Both frames show the standard card with this sales line ("" for none).
    TurboRecognizedCard recognize(const std::string& sales) {
        auto ocr = std::make_shared<ScriptedRecognizer>();
        ocr->addCard(0, "农夫山泉饮用天然水550ml", "¥12.90", "¥19.90", sales);
        ocr->addCard(1, "农夫山泉饮用天然水550ml", "¥12.90", "¥19.90", sales);
        FakeFrameLoader loader;
        return makeRecognizer(ocr)->recognize(card.evidence, card.records, card.proof, loader);
    }
    ProductDraft validate(const TurboRecognizedCard& recognized) const {
        return TurboResultValidator()
            .validate(recognized, card.evidence, batch, card.proof, validatorRecords, placements, image, nullptr)
            .draft();
    }
};

// The standard engine's reading of a card whose sales line says `sales`.
ProductDraft parsed(const std::string& sales) {
    RecognizedCard card;
    card.lines = {RecognizedLine{"农夫山泉饮用天然水550ml", 0.95, {}, RecognizedLineRole::name},
                  RecognizedLine{"¥12.90", 0.95, {}, RecognizedLineRole::prominentPrice}};
    if (!sales.empty()) card.lines.push_back(RecognizedLine{sales, 0.95, {}, RecognizedLineRole::sales});
    return ProductFieldParser().parse(card, "水果 > 苹果梨", StoredProductImage{"images/card.webp", 77, kFrame1});
}

}  // namespace

TEST(ConsensusSalesTest, TheStoredSalesCountIsTheParsersForEverySalesForm) {
    const std::vector<std::string> forms{
        "月售100",   "月售 1000+", "已售2.5万", "销量3千",   "已售12.5",  "120人想买", "月售",
        "好评月售100", "好评率98%月售5", "赠叉子月售7", "2赠叉子月售9", "月售１００", "月售100万8", "月售12345678901234567890",
        "月售100 已售5", "月售5 120人想买", "月售5.5.5", "近30天月售20", "近30天 月售20", "(月售50)",
    };
    for (const auto& sales : forms) {
        SCOPED_TRACE(sales);
        StoredCard stored;
        const auto recognized = stored.recognize(sales);
        ProductDraft draft;
        try {
            draft = stored.validate(recognized);
        } catch (const TurboValidationError& e) {
            ADD_FAILURE() << "validation failed: " << e.what();
            continue;
        }
        EXPECT_EQ(draft.salesCount, parsed(sales).salesCount);
        EXPECT_EQ(recognized.salesCount, draft.salesCount);
    }
}

// "N人想买" counts 0 whatever N says, yet the catalogue keeps the line as the card shows it.
TEST(ConsensusSalesTest, TheStoredSalesTextIsTheLineAsTheParserKeepsIt) {
    for (const std::string sales : {"88人想买", "120人想买", "月售100"}) {
        SCOPED_TRACE(sales);
        StoredCard stored;
        const auto recognized = stored.recognize(sales);
        EXPECT_EQ(recognized.salesRaw, parsed(sales).salesRaw);
        EXPECT_EQ(recognized.salesCount, parsed(sales).salesCount);
        EXPECT_EQ(stored.validate(recognized).salesRaw, parsed(sales).salesRaw);
    }
}

TEST(ConsensusSalesTest, ACardWithoutASalesLineHasNoSalesInEitherReading) {
    StoredCard stored;
    const auto recognized = stored.recognize("");
    EXPECT_EQ(recognized.salesRaw, std::nullopt);
    EXPECT_EQ(recognized.salesCount, std::nullopt);
    const auto draft = stored.validate(recognized);
    EXPECT_EQ(draft.salesRaw, std::nullopt);
    EXPECT_EQ(draft.salesCount, std::nullopt);
    EXPECT_EQ(parsed("").salesRaw, std::nullopt);
    EXPECT_EQ(parsed("").salesCount, std::nullopt);
}
