// The result validator: a recognised card proven again from its stored evidence, frames,
// placements, category proof and picture, and re-parsed by the standard product parser.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "TurboEvidenceFixtures.hpp"
#include "support/Clock.hpp"
#include "turbo/evidence/TurboResultValidator.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Case = TurboValidationError::Case;
using Field = TurboOCRField;

namespace {

double at(double seconds) { return roundCaptureTime(1'765'000'000.0 + seconds); }

const TurboPixelRect kList{0, 100, 540, 1000};
const Rect kCardLogical{0, 2100, 540, 300};
const Uuid kEntryID = uuid("EEEEEEEE-0000-4000-8000-000000000001");
const Uuid kEndID = uuid("EEEEEEEE-0000-4000-8000-000000000002");
const Uuid kCardID = uuid("CA4D0000-0000-4000-8000-000000000001");

// The list has scrolled 50 px further in each frame: the card's crop in frame f.
TurboPixelRect cardCrop(int f) { return {0, 300 - 50 * f, 540, 300}; }
TurboStandardCardGeometry geometry(int f) { return *TurboStandardCardGeometry::derive(kList, cardCrop(f), std::nullopt); }
TurboPixelRect nameCrop(int f) {
    auto t = geometry(f).textRect;
    return {t.x, t.y, t.width, t.height / 3};
}
TurboPixelRect priceCrop(int f) {
    auto t = geometry(f).textRect;
    return {t.x, t.y + t.height / 2, t.width, t.height / 4};
}
TurboPixelRect salesCrop(int f) {
    auto t = geometry(f).textRect;
    return {t.x, t.y + t.height * 3 / 4, t.width / 2, t.height / 4};
}

TurboFieldConsensusProof proof(Field field, std::string value, std::function<TurboPixelRect(int)> crop,
                               std::vector<int> frames = {1, 2}) {
    TurboFieldConsensusProof p;
    p.field = field;
    p.normalizedValue = value;
    for (int f : frames) {
        p.attempts.push_back({frameID(f), crop(f), value});
        p.agreeingSourceFrameIDs.push_back(frameID(f));
    }
    return p;
}

// A card seen in frames 1-3 (0.1 s apart), pictured from frame 1, read from frames 1 and 2;
// the category entered in frame 4 and its end proven in frame 5.
struct ValidationScene {
    TurboRecognizedCard recognized;
    TurboCardEvidence evidence;
    TurboCategoryBatch batch;
    TurboCategoryProof categoryProof;
    std::unordered_map<Uuid, TurboFrameRecord> records;
    std::unordered_map<Uuid, TurboFramePlacement> placements;
    StoredProductImage storedImage;
    std::optional<TurboCoverageEvidence> rescanProof;
    TurboResultValidator validator;

    ValidationScene() {
        batch.id = kBatch;
        batch.runID = kRun;
        batch.category = CategoryPath("饮料", "果汁");
        batch.navigationEpoch = 3;
        for (int f = 1; f <= 5; ++f) addFrame(f, f <= 3 ? at(0.1 * f) : f == 4 ? at(-5) : at(30));

        evidence.id = kCardID;
        evidence.batchID = kBatch;
        evidence.logicalRect = kCardLogical;
        evidence.isCompleteCard = true;
        for (int f = 1; f <= 3; ++f)
            evidence.textSources.push_back({frameID(f), kBatch, at(0.1 * f), cardCrop(f), geometry(f).textRect, 0.9});
        evidence.image = TurboImageEvidence{frameID(1), kBatch, cardCrop(1), geometry(1).imageRect, 0.9, false};
        evidence.categoryProofReference = {kBatch, 3, kEntryID, {}};
        evidence.coverage.interval = {2000, 2500};
        for (int f = 1; f <= 3; ++f) {
            evidence.coverage.frameIDs.push_back(frameID(f));
            evidence.coverage.captureTimes.push_back(at(0.1 * f));
        }
        evidence.coverage.maximumRegistrationErrorPixels = 0.5;

        categoryProof.batchID = kBatch;
        categoryProof.navigationEpoch = 3;
        categoryProof.evidence = {categoryFact(kEntryID, TurboCategoryEvidenceKind::entry, 4),
                                  categoryFact(kEndID, TurboCategoryEvidenceKind::end, 5)};

        recognized.cardID = kCardID;
        recognized.name = "农夫山泉 饮用天然水550ml";
        recognized.currentPriceCents = 1205;
        recognized.category = CategoryPath("饮料", " 果汁 ");
        recognized.lines = {RecognizedLine{"农夫山泉饮用天然水550ml", 0.8, {}, RecognizedLineRole::name},
                            RecognizedLine{"¥12.05", 0.95, {}, RecognizedLineRole::prominentPrice}};
        recognized.agreeingSourceFrameIDs = {frameID(1), frameID(2)};
        recognized.fieldProofs = {proof(Field::name, "农夫山泉饮用天然水550ml", nameCrop),
                                  proof(Field::currentPrice, "1205", priceCrop)};
        storedImage = {"images/card.webp", 77, frameID(1)};
    }

    void addFrame(int f, double time) {
        TurboFrameRecord r;
        r.id = frameID(f);
        r.runID = kRun;
        r.batchID = kBatch;
        r.sequence = f;
        r.capturedAt = time;
        r.width = 540;
        r.height = 1170;
        r.bytesPerRow = 2160;
        r.contentRect = {0, 0, 540, 1170};
        r.sourceListRect = kList;
        r.sharpnessRatio = 0.9;
        r.relativePath = "frames/" + std::to_string(f) + ".raw";
        r.state = TurboFrameState::processed;
        records[r.id] = r;
        placements[r.id] = {r.id, kBatch, 1900.0 + 50 * f, 1000, std::nullopt, std::nullopt};
    }

    TurboCategoryEvidence categoryFact(Uuid id, TurboCategoryEvidenceKind kind, int frame) {
        TurboCategoryEvidence e;
        e.id = id;
        e.kind = kind;
        e.batchID = kBatch;
        e.navigationEpoch = 3;
        e.frameID = frameID(frame);
        e.capturedAt = records[frameID(frame)].capturedAt;
        e.cropRect = {0, 0, 200, 40};
        e.primary = "饮料";
        e.secondary = "果汁";
        e.selectedIdentity = "果汁";
        return e;
    }

    TurboValidatedProduct validate() const {
        return validator.validate(recognized, evidence, batch, categoryProof, records, placements, storedImage,
                                  rescanProof ? &*rescanProof : nullptr);
    }
    std::optional<TurboValidationError> error() const {
        try {
            validate();
        } catch (const TurboValidationError& e) {
            return e;
        }
        return std::nullopt;
    }
};

TEST(TurboResultValidatorTest, AProvenCardBecomesTheDraft) {
    ValidationScene scene;
    const auto product = scene.validate();
    EXPECT_EQ(product.draft().normalizedName, "农夫山泉饮用天然水550ml");
    EXPECT_EQ(product.draft().regularPriceCents, 1205);
    EXPECT_EQ(product.draft().activityPriceCents, std::nullopt);
    EXPECT_EQ(product.draft().salesRaw, std::nullopt);
    EXPECT_EQ(product.draft().salesCount, std::nullopt);
    EXPECT_EQ(product.draft().category, "饮料 > 果汁");
    EXPECT_EQ(product.draft().imageRelativePath, "images/card.webp");
    EXPECT_EQ(product.draft().sourceCaptureID, frameID(1));
    EXPECT_EQ(product.sourceFrameIDs(), (std::vector<Uuid>{frameID(1), frameID(2), frameID(3)}));
    EXPECT_EQ(product.coverage(), scene.evidence.coverage);
    // The port's scan form is the same call without a rescan proof.
    const TurboResultValidating& port = scene.validator;
    EXPECT_EQ(port.validate(scene.recognized, scene.evidence, scene.batch, scene.categoryProof, scene.records,
                            scene.placements, scene.storedImage),
              product);
}

TEST(TurboResultValidatorTest, OptionalFieldsThatAgreePass) {
    ValidationScene scene;
    scene.recognized.regularPriceCents = 1500;
    scene.recognized.salesRaw = "月售100";
    scene.recognized.salesCount = 100;
    scene.recognized.fieldProofs.push_back(proof(Field::regularPrice, "1500", salesCrop));
    scene.recognized.fieldProofs.push_back(proof(Field::sales, "月售100", salesCrop));
    const auto draft = scene.validate().draft();
    EXPECT_EQ(draft.regularPriceCents, 1500);
    EXPECT_EQ(draft.activityPriceCents, 1205);
    EXPECT_EQ(draft.salesRaw, "月售100");
    EXPECT_EQ(draft.salesCount, 100);
}

// A multi-buy promotion beside a price whose cents end in 1 or 5 looks to the parser like a
// per-item slash read as a digit; the proven price must not be mended by it.
TEST(TurboResultValidatorTest, APromotionDoesNotChangeTheProvenPrice) {
    for (const char* promotion : {"第2件半价", "第2件¥5/件", "买2件送1"}) {
        ValidationScene scene;
        scene.recognized.fieldProofs.push_back(proof(Field::promotion, promotion, salesCrop));
        EXPECT_EQ(scene.validate().draft().regularPriceCents, 1205) << promotion;
    }
}

TEST(TurboResultValidatorTest, RescanCardsAreHeldToTheirOwnStationaryProof) {
    // The card's frames were taken by a rescan after the end of the category was proven.
    auto rescanScene = [] {
        ValidationScene scene;
        for (int f = 1; f <= 3; ++f) {
            scene.records[frameID(f)].capturedAt = at(60 + 0.1 * f);
            scene.evidence.coverage.captureTimes[static_cast<size_t>(f - 1)] = at(60 + 0.1 * f);
            scene.evidence.textSources[static_cast<size_t>(f - 1)].capturedAt = at(60 + 0.1 * f);
        }
        return scene;
    };
    {
        auto scene = rescanScene();
        EXPECT_EQ(scene.error(), TurboValidationError(Case::invalidCategoryReference));
        scene.rescanProof = scene.evidence.coverage;
        EXPECT_EQ(scene.error(), std::nullopt);
        // Its category proof may lack the end.
        scene.categoryProof.evidence.pop_back();
        EXPECT_EQ(scene.error(), std::nullopt);
    }
    {
        // Still never before the category was entered.
        auto scene = rescanScene();
        scene.rescanProof = scene.evidence.coverage;
        scene.categoryProof.evidence[0].frameID = frameID(5);
        scene.categoryProof.evidence[0].capturedAt = at(30);
        scene.categoryProof.evidence[1].frameID = frameID(5);
        scene.records[frameID(5)].capturedAt = at(70);
        scene.categoryProof.evidence[0].capturedAt = at(70);
        scene.categoryProof.evidence[1].capturedAt = at(70);
        EXPECT_EQ(scene.error(), TurboValidationError(Case::invalidCategoryReference));
    }
    {
        // The rescan proof's frames must be stored with the times it claims.
        auto scene = rescanScene();
        scene.rescanProof = scene.evidence.coverage;
        scene.rescanProof->captureTimes[1] += 0.001;
        EXPECT_EQ(scene.error(), TurboValidationError(Case::timestampMismatch, frameID(2)));
        // Without the rescan proof, a scan card still needs the end evidence.
        ValidationScene plain;
        plain.categoryProof.evidence.pop_back();
        EXPECT_EQ(plain.error(), TurboValidationError(Case::missingCategoryEnd));
    }
}

using Spoil = std::function<void(ValidationScene&)>;
struct Bad {
    const char* name;
    Spoil spoil;
    TurboValidationError error;
};

void expectFailures(const std::vector<Bad>& cases) {
    for (const auto& c : cases) {
        ValidationScene scene;
        c.spoil(scene);
        EXPECT_EQ(scene.error(), c.error) << c.name;
    }
}

void expectPasses(const std::vector<std::pair<const char*, Spoil>>& cases) {
    for (const auto& [name, spoil] : cases) {
        ValidationScene scene;
        spoil(scene);
        const auto error = scene.error();
        EXPECT_EQ(error, std::nullopt) << name << ": " << (error ? error->what() : "");
    }
}

TEST(TurboResultValidatorTest, FramesCoverageAndSources) {
    const Uuid f1 = frameID(1), f2 = frameID(2), f3 = frameID(3);
    expectFailures({
        {"loading frame in the coverage", [f2](auto& s) { s.records[f2].isLoadingCandidate = true; },
         TurboValidationError(Case::incompleteCoverage)},
        {"infinite coverage time", [](auto& s) { s.evidence.coverage.captureTimes[0] = INFINITY; },
         TurboValidationError(Case::incompleteCoverage)},
        {"coverage frame without record", [f3](auto& s) { s.records.erase(f3); },
         TurboValidationError(Case::missingFrameRecord, f3)},
        {"coverage time differs", [f2](auto& s) { s.records[f2].capturedAt += 0.000001; },
         TurboValidationError(Case::timestampMismatch, f2)},
        {"interval short of the card", [](auto& s) { s.evidence.coverage.interval.endY = 2399; },
         TurboValidationError(Case::incompleteCoverage)},
        {"not a complete card", [](auto& s) { s.evidence.isCompleteCard = false; }, TurboValidationError(Case::incompleteCard)},
        {"another card", [](auto& s) { s.recognized.cardID = frameID(77); }, TurboValidationError(Case::invalidCardIdentity)},
        {"one text source", [](auto& s) { s.evidence.textSources.resize(1); },
         TurboValidationError(Case::insufficientTextSources)},
        {"four text sources", [](auto& s) { s.evidence.textSources.push_back(s.evidence.textSources[0]); },
         TurboValidationError(Case::insufficientTextSources)},
        {"two sources of one frame", [](auto& s) { s.evidence.textSources[2] = s.evidence.textSources[1]; },
         TurboValidationError(Case::insufficientTextSources)},
        {"source of another batch", [f1](auto& s) { s.evidence.textSources[0].batchID = kOtherBatch; },
         TurboValidationError(Case::wrongBatch, f1)},
        {"source time differs", [f1](auto& s) { s.evidence.textSources[0].capturedAt += 0.001; },
         TurboValidationError(Case::timestampMismatch, f1)},
        {"text crop a pixel outside the card", [f1](auto& s) {
             s.evidence.textSources[0].textCropRect = cardCrop(1);
             s.evidence.textSources[0].textCropRect.width += 1;
         }, TurboValidationError(Case::invalidSourceCrop, f1)},
        {"no placement", [f2](auto& s) { s.placements.erase(f2); }, TurboValidationError(Case::missingFramePlacement, f2)},
        {"placement height off by 0.5", [f2](auto& s) { s.placements[f2].height = 1000.5; },
         TurboValidationError(Case::invalidFramePlacement, f2)},
        {"offset without error", [f2](auto& s) { s.placements[f2].registrationOffset = 3; },
         TurboValidationError(Case::invalidFramePlacement, f2)},
        {"registration error above 2", [f2](auto& s) {
             s.placements[f2].registrationOffset = 3;
             s.placements[f2].registrationErrorPixels = 2.01;
         }, TurboValidationError(Case::invalidFramePlacement, f2)},
        {"mapped card 2.01 off", [f2](auto& s) { s.placements[f2].originY += 2.01; },
         TurboValidationError(Case::invalidSourceCrop, f2)},
        {"no image", [](auto& s) { s.evidence.image.reset(); }, TurboValidationError(Case::missingImageEvidence)},
        {"placeholder before batch", [](auto& s) {
             s.evidence.image->isPlaceholder = true;
             s.evidence.image->batchID = kOtherBatch;
         }, TurboValidationError(Case::placeholderImage)},
        {"image frame outside the coverage", [](auto& s) {
             s.evidence.image->frameID = frameID(4);
             s.storedImage.sourceCaptureID = frameID(4);
         }, TurboValidationError(Case::frameNotCovered, frameID(4))},
        {"image crop a pixel off the standard picture", [f1](auto& s) { s.evidence.image->cropRect.y += 1; },
         TurboValidationError(Case::invalidSourceCrop, f1)},
        {"picture from a text frame, not the image frame", [f2](auto& s) { s.storedImage.sourceCaptureID = f2; },
         TurboValidationError(Case::storedImageSourceMismatch)},
        {"blank picture path", [](auto& s) { s.storedImage.relativePath = "  "; },
         TurboValidationError(Case::invalidStoredImage)},
    });
    expectPasses({
        {"text crop equal to the card crop", [](auto& s) {
             for (int f = 1; f <= 3; ++f) s.evidence.textSources[static_cast<size_t>(f - 1)].textCropRect = cardCrop(f);
         }},
        {"registration error exactly 2", [](auto& s) {
             s.placements[frameID(2)].registrationOffset = 3;
             s.placements[frameID(2)].registrationErrorPixels = 2.0;
         }},
        {"mapped card 2 off", [](auto& s) { s.placements[frameID(2)].originY += 2; }},
        {"two of three sources 0.02 s apart", [](auto& s) {
             // The proofs read the first and the third.
             s.records[frameID(2)].capturedAt = at(0.12);
             s.evidence.coverage.captureTimes[1] = at(0.12);
             s.evidence.textSources[1].capturedAt = at(0.12);
             std::swap(s.evidence.textSources[1], s.evidence.textSources[2]);
             s.recognized.agreeingSourceFrameIDs = {frameID(1), frameID(3)};
             s.recognized.fieldProofs = {proof(Field::name, "农夫山泉饮用天然水550ml", nameCrop, {1, 3}),
                                         proof(Field::currentPrice, "1205", priceCrop, {1, 3})};
         }},
    });
}

TEST(TurboResultValidatorTest, FrameRecordCheck) {
    const Uuid f1 = frameID(1);
    expectFailures({
        {"record under another key", [f1](auto& s) { s.records[f1].id = frameID(2); }, TurboValidationError(Case::invalidFrameRecord, f1)},
        {"another run", [f1](auto& s) { s.records[f1].runID = kOtherBatch; }, TurboValidationError(Case::wrongBatch, f1)},
        {"negative sharpness", [f1](auto& s) { s.records[f1].sharpnessRatio = -1; }, TurboValidationError(Case::invalidFrameRecord, f1)},
        {"ambiguous frame", [f1](auto& s) { s.records[f1].state = TurboFrameState::ambiguous; },
         TurboValidationError(Case::invalidFrameRecord, f1)},
        {"list a pixel below the frame", [f1](auto& s) { s.records[f1].height = 1099; },
         TurboValidationError(Case::invalidFrameRecord, f1)},
        {"row stride a byte short", [f1](auto& s) { s.records[f1].bytesPerRow = 2159; },
         TurboValidationError(Case::invalidFrameRecord, f1)},
        {"blank path", [f1](auto& s) { s.records[f1].relativePath = "\n"; }, TurboValidationError(Case::invalidFrameRecord, f1)},
    });
    expectPasses({{"sharpness 0", [](auto& s) { s.records[frameID(1)].sharpnessRatio = 0; }},
                  {"list ending at the frame's bottom", [](auto& s) {
                       s.records[frameID(1)].height = 1100;
                       s.records[frameID(1)].contentRect.height = 1100;
                   }}});
    EXPECT_TRUE(TurboResultValidator::contains({0, 0, 5, 5}, {0, 0, 5, 5}));
    EXPECT_FALSE(TurboResultValidator::contains({0, 0, 5, 5}, {1, 1, 0, 2}));
    EXPECT_FALSE(TurboResultValidator::contains({-1, 0, 5, 5}, {0, 0, 1, 1}));
}

TEST(TurboResultValidatorTest, FieldProofs) {
    const auto name = [] { return proof(Field::name, "农夫山泉饮用天然水550ml", nameCrop); };
    expectFailures({
        {"two name proofs", [&](auto& s) { s.recognized.fieldProofs.push_back(name()); },
         TurboValidationError(Case::duplicateFieldProof, Field::name)},
        {"price read from the name crop", [&](auto& s) { s.recognized.fieldProofs[1] = proof(Field::currentPrice, "1205", nameCrop); },
         TurboValidationError(Case::invalidFieldProof, Field::name)},
        {"no price proof", [](auto& s) { s.recognized.fieldProofs.pop_back(); },
         TurboValidationError(Case::missingRequiredFieldProof, Field::currentPrice)},
        {"no proofs at all", [](auto& s) { s.recognized.fieldProofs.clear(); },
         TurboValidationError(Case::missingRequiredFieldProof, Field::name)},
        {"name differing in case", [](auto& s) { s.recognized.name = "农夫山泉饮用天然水550ML"; },
         TurboValidationError(Case::invalidFieldProof, Field::name)},
        {"price proof in units", [](auto& s) {
             s.recognized.fieldProofs[1] = proof(Field::currentPrice, "12.05", priceCrop);
         }, TurboValidationError(Case::invalidFieldProof, Field::currentPrice)},
        {"regular price without proof", [](auto& s) { s.recognized.regularPriceCents = 1500; },
         TurboValidationError(Case::invalidFieldProof, Field::regularPrice)},
        {"sales proof without sales", [](auto& s) { s.recognized.fieldProofs.push_back(proof(Field::sales, "月售9", salesCrop)); },
         TurboValidationError(Case::invalidFieldProof, Field::sales)},
        {"one attempt", [](auto& s) { s.recognized.fieldProofs[1] = proof(Field::currentPrice, "1205", priceCrop, {1}); },
         TurboValidationError(Case::invalidFieldProof, Field::currentPrice)},
        {"attempts out of source order", [](auto& s) {
             s.recognized.fieldProofs[1] = proof(Field::currentPrice, "1205", priceCrop, {2, 1});
             s.recognized.agreeingSourceFrameIDs = {frameID(1), frameID(2)};
         }, TurboValidationError(Case::invalidFieldProof, Field::currentPrice)},
        {"attempt a pixel outside the text crop", [](auto& s) {
             s.recognized.fieldProofs[1].attempts[0].pixelRect = geometry(1).textRect;
             s.recognized.fieldProofs[1].attempts[0].pixelRect.height += 1;
         }, TurboValidationError(Case::invalidFieldProof, Field::currentPrice)},
        {"agreeing frames reversed", [](auto& s) {
             auto& p = s.recognized.fieldProofs[1];
             p.agreeingSourceFrameIDs = {frameID(2), frameID(1)};
         }, TurboValidationError(Case::invalidFieldProof, Field::currentPrice)},
        {"card's agreeing frames in another order", [](auto& s) {
             s.recognized.agreeingSourceFrameIDs = {frameID(2), frameID(1)};
         }, TurboValidationError(Case::invalidFieldProof, Field::name)},
        {"agreeing readings 0.04 s apart", [](auto& s) {
             s.records[frameID(2)].capturedAt = at(0.14);
             s.evidence.coverage.captureTimes[1] = at(0.14);
             s.evidence.textSources[1].capturedAt = at(0.14);
         }, TurboValidationError(Case::insufficientIndependentFieldEvidence, Field::name)},
    });
    expectPasses({
        {"three readings, two agreeing", [](auto& s) {
             auto& p = s.recognized.fieldProofs[1];
             p = proof(Field::currentPrice, "1205", priceCrop, {1, 2, 3});
             p.attempts[2].normalizedValue = "1206";
             p.agreeingSourceFrameIDs = {frameID(1), frameID(2)};
         }},
        {"attempt equal to the text crop", [](auto& s) {
             s.recognized.fieldProofs.push_back(proof(Field::promotion, "满30减5", [](int f) { return geometry(f).textRect; }));
         }},
        {"sales and promotion sharing a crop", [](auto& s) {
             s.recognized.salesRaw = "月售100";
             s.recognized.salesCount = 100;
             s.recognized.fieldProofs.push_back(proof(Field::sales, "月售100", salesCrop));
             s.recognized.fieldProofs.push_back(proof(Field::promotion, "满30减5", salesCrop));
         }},
    });
}

// A name settled on the surer of two readings that differ in one doubtful Han character is
// kept and stored no surer than 0.5, so that it is flagged; the proof must show exactly that.
TEST(TurboResultValidatorTest, ANameSettledOnTheSurerReadingIsKeptFlagged) {
    const std::string sure = "冰鲜鲳鱼500g", doubtful = "冰鲜倡鱼500g";
    // Frame 2 read one character doubtfully; frame 1's surer reading stands.
    const auto settle = [=](ValidationScene& s) {
        s.recognized.name = sure;
        auto& p = s.recognized.fieldProofs[0];
        p = proof(Field::name, sure, nameCrop);
        p.attempts[1].normalizedValue = doubtful;
        p.outvotedCharacter = TurboOutvotedCharacter{frameID(2), 0.6, 0.95};
    };
    ValidationScene scene;
    settle(scene);
    const auto draft = scene.validate().draft();
    EXPECT_EQ(draft.normalizedName, sure);
    EXPECT_EQ(draft.confidence, 0.5);  // the card's lines alone say 0.8

    const auto settled = [=](Spoil spoil) -> Spoil {
        return [=](ValidationScene& s) {
            settle(s);
            spoil(s);
        };
    };
    const auto outvoted = [](ValidationScene& s) -> TurboOutvotedCharacter& { return *s.recognized.fieldProofs[0].outvotedCharacter; };
    const auto other = [](ValidationScene& s) -> std::string& { return s.recognized.fieldProofs[0].attempts[1].normalizedValue; };
    const TurboValidationError invalid(Case::invalidFieldProof, Field::name);
    expectFailures({
        {"no claim", settled([](auto& s) { s.recognized.fieldProofs[0].outvotedCharacter.reset(); }), invalid},
        {"outvoted reading not doubtful", settled([=](auto& s) { outvoted(s).confidence = 0.8; }), invalid},
        {"equally sure", settled([=](auto& s) { outvoted(s).surerConfidence = 0.6; }), invalid},
        {"surer than sure", settled([=](auto& s) { outvoted(s).surerConfidence = 1.5; }), invalid},
        {"doubt not a number", settled([=](auto& s) { outvoted(s).confidence = NAN; }), invalid},
        {"the surer reading named as outvoted", settled([=](auto& s) { outvoted(s).sourceFrameID = frameID(1); }), invalid},
        {"a frame that read nothing named", settled([=](auto& s) { outvoted(s).sourceFrameID = frameID(3); }), invalid},
        {"the doubtful reading as the value", settled([=](auto& s) {
             s.recognized.name = doubtful;
             s.recognized.fieldProofs[0].normalizedValue = doubtful;
             s.recognized.fieldProofs[0].attempts[0].normalizedValue = sure;
         }), invalid},
        {"readings alike", settled([=](auto& s) { other(s) = sure; }), invalid},
        {"two characters differ", settled([=](auto& s) { other(s) = "冰鲜倡色500g"; }), invalid},
        {"a digit differs", settled([=](auto& s) { other(s) = "冰鲜鲳鱼600g"; }), invalid},
        {"a Latin letter differs", settled([=](auto& s) { other(s) = "冰鲜鲳鱼500k"; }), invalid},
        {"three readings", settled([=](auto& s) {
             auto& p = s.recognized.fieldProofs[0];
             const auto claim = p.outvotedCharacter;
             p = proof(Field::name, sure, nameCrop, {1, 2, 3});
             p.attempts[1].normalizedValue = doubtful;
             p.outvotedCharacter = claim;
         }), invalid},
        {"a price settled so", [](auto& s) {
             s.recognized.fieldProofs[1].outvotedCharacter = TurboOutvotedCharacter{frameID(2), 0.6, 0.95};
         }, TurboValidationError(Case::invalidFieldProof, Field::currentPrice)},
    });

    // A doubtful traditional character is kept beside its surer simplified form, flagged; the
    // simplified form never outvotes it.
    const auto variant = [](const std::string& value, const std::string& other, TurboOutvotedCharacter claim) {
        ValidationScene s;
        s.recognized.name = value;
        auto& p = s.recognized.fieldProofs[0];
        p = proof(Field::name, value, nameCrop);
        p.attempts[1].normalizedValue = other;
        p.outvotedCharacter = claim;
        return s;
    };
    auto traditional = variant("雲吞麵2500g", "雲吞面2500g", TurboOutvotedCharacter{frameID(2), 0.9, 0.75});
    const auto kept = traditional.validate().draft();
    EXPECT_EQ(kept.normalizedName, "雲吞麵2500g");
    EXPECT_EQ(kept.confidence, 0.5);
    auto simplified = variant("雲吞面2500g", "雲吞麵2500g", TurboOutvotedCharacter{frameID(2), 0.75, 0.9});
    EXPECT_THROW(simplified.validate(), TurboValidationError);
}

TEST(TurboResultValidatorTest, CategoryProof) {
    auto divider = [](ValidationScene& s, int n, double y, int frame = 4) {
        auto d = s.categoryFact(frameID(0xD00 + n), TurboCategoryEvidenceKind::divider, frame);
        d.logicalY = y;
        d.cropRect = {0, 200, 540, 40};
        s.categoryProof.evidence.push_back(d);
        return d.id;
    };
    expectFailures({
        {"batch without primary label", [](auto& s) {
             s.batch.category = CategoryPath("", "果汁");
         }, TurboValidationError(Case::categoryConflict)},
        {"recognised under another secondary label", [](auto& s) { s.recognized.category = CategoryPath("饮料", "茶"); },
         TurboValidationError(Case::categoryConflict)},
        {"no end", [](auto& s) { s.categoryProof.evidence.pop_back(); }, TurboValidationError(Case::missingCategoryEnd)},
        {"no entry", [](auto& s) { s.categoryProof.evidence.erase(s.categoryProof.evidence.begin()); },
         TurboValidationError(Case::missingCategoryEntry)},
        {"two entries", [](auto& s) {
             auto again = s.categoryProof.evidence[0];
             again.id = frameID(0xE99);
             s.categoryProof.evidence.push_back(again);
         }, TurboValidationError(Case::categoryConflict)},
        {"entry selecting another label", [](auto& s) {
             for (auto& e : s.categoryProof.evidence) e.selectedIdentity = "茶";
         }, TurboValidationError(Case::invalidCategoryReference)},
        {"end selecting otherwise than the entry", [](auto& s) { s.categoryProof.evidence[1].selectedIdentity = "饮料"; },
         TurboValidationError(Case::invalidCategoryReference)},
        {"coverage a millisecond before the entry", [](auto& s) {
             s.records[frameID(4)].capturedAt = at(0.101);
             s.categoryProof.evidence[0].capturedAt = at(0.101);
         }, TurboValidationError(Case::invalidCategoryReference)},
        {"two dividers at one position", [&](auto& s) {
             divider(s, 1, 1200);
             divider(s, 2, 1200);
         }, TurboValidationError(Case::invalidCategoryScope)},
        {"divider above the card not referenced", [&](auto& s) { divider(s, 1, 800); },
         TurboValidationError(Case::invalidCategoryReference)},
        {"divider without position", [&](auto& s) {
             divider(s, 1, 800);
             s.categoryProof.evidence.back().logicalY.reset();
         }, TurboValidationError(Case::invalidCategoryEvidence, frameID(0xD01))},
        {"entry with a position", [](auto& s) { s.categoryProof.evidence[0].logicalY = 5; },
         TurboValidationError(Case::invalidCategoryEvidence, kEntryID)},
        {"category frame without record", [](auto& s) { s.records.erase(frameID(5)); },
         TurboValidationError(Case::invalidCategoryEvidence, kEndID)},
        // A divider is placed by its frame's position in the list: a frame set aside has none.
        {"divider in a frame set aside", [&](auto& s) {
             s.evidence.categoryProofReference.applicableDividerEvidenceIDs = {divider(s, 1, 800, 5)};
             s.records[frameID(5)].state = TurboFrameState::ambiguous;
         }, TurboValidationError(Case::invalidFrameRecord, frameID(5))},
    });
    expectPasses({
        {"entry selecting the primary label", [](auto& s) {
             for (auto& e : s.categoryProof.evidence) e.selectedIdentity = "饮料";
         }},
        {"entry selecting the storage label", [](auto& s) {
             s.categoryProof.evidence[0].selectedIdentity = "饮料 > 果汁";
             s.categoryProof.evidence[1].selectedIdentity = "饮料>果汁";
         }},
        {"coverage exactly at the entry", [](auto& s) {
             s.records[frameID(4)].capturedAt = at(0.1);
             s.categoryProof.evidence[0].capturedAt = at(0.1);
         }},
        // A resumed run sets aside the frames that show a list's end it could not place; they
        // still show which category was selected at entry and at the end.
        {"entry and end frames set aside", [](auto& s) {
             s.records[frameID(4)].state = TurboFrameState::ambiguous;
             s.records[frameID(5)].state = TurboFrameState::ambiguous;
         }},
        {"referenced divider above the card's middle", [&](auto& s) {
             // The card's middle lies at 2250.
             s.evidence.categoryProofReference.applicableDividerEvidenceIDs = {divider(s, 1, 800)};
             divider(s, 2, 2300);
         }},
    });
    // A card whose middle lies above every divider names none.
    ValidationScene scene;
    scene.evidence.categoryProofReference.applicableDividerEvidenceIDs = {divider(scene, 1, 2300)};
    EXPECT_EQ(scene.error(), TurboValidationError(Case::invalidCategoryReference));
}

TEST(TurboResultValidatorTest, ReParse) {
    EXPECT_EQ(TurboResultValidator::priceText(5), "¥0.05");
    EXPECT_EQ(TurboResultValidator::priceText(1200), "¥12.00");
    EXPECT_EQ(TurboResultValidator::priceText(1205), "¥12.05");

    // A parser that drops a trailing fragment of the name.
    class TrimmingParser : public ProductDraftParsing {
    public:
        ProductDraft parse(const RecognizedCard& card, const std::string& category,
                           const StoredProductImage& image) const override {
            auto draft = ProductFieldParser().parse(card, category, image);
            draft.normalizedName.resize(draft.normalizedName.size() - 1);
            return draft;
        }
    };
    ValidationScene trimmed;
    trimmed.validator = TurboResultValidator(std::make_shared<TrimmingParser>());
    EXPECT_EQ(trimmed.error(), TurboValidationError(Case::finalNameMismatch));

    expectFailures({
        // A struck price below the current one is no regular price to the parser.
        {"struck price below the current price", [](auto& s) {
             s.recognized.regularPriceCents = 1000;
             s.recognized.fieldProofs.push_back(proof(Field::regularPrice, "1000", salesCrop));
         }, TurboValidationError(Case::finalOptionalFieldMismatch, Field::regularPrice)},
        {"sales count the parser does not read", [](auto& s) {
             s.recognized.salesRaw = "月售100";
             s.recognized.salesCount = 99;
             s.recognized.fieldProofs.push_back(proof(Field::sales, "月售100", salesCrop));
         }, TurboValidationError(Case::finalOptionalFieldMismatch, Field::sales)},
        {"a sales count without sales text", [](auto& s) { s.recognized.salesCount = 0; },
         TurboValidationError(Case::finalOptionalFieldMismatch, Field::sales)},
        {"name the parser cannot use", [](auto& s) {
             s.recognized.name = "500ml";
             s.recognized.fieldProofs[0] = proof(Field::name, "500ml", nameCrop);
         }, TurboValidationError::parserError(ProductFieldParserError::Case::missingName)},
    });
}

}  // namespace
