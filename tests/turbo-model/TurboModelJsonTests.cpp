// The JSON forms of the turbo records: exact keys and values, round trips over the full
// value ranges, and typed failures for malformed input.
#include <gtest/gtest.h>

#include <functional>

#include "TurboModelFixtures.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

// Through text and back, as stored JSON travels.
template <typename T>
T throughText(const T& value) {
    return T::fromJson(parseJson(dumpCompact(value.toJson())));
}

template <typename T>
void expectRoundTrip(const T& value) {
    T decoded = throughText(value);
    EXPECT_TRUE(decoded == value) << dumpCompact(value.toJson()) << "\n" << dumpCompact(decoded.toJson());
}

TurboCategoryEvidence dividerEvidence() {
    return {kDivider, TurboCategoryEvidenceKind::divider, kBatch, kMaxU64, kFrameB, captureTime(0.05),
            {0, 300, 334, 40}, "饮料", "果汁", "饮料>果汁", 2048.75};
}

TurboRescanTask rescanTask(std::optional<uint64_t> structuralHash) {
    return TurboRescanTask(kCard, kRun, kBatch, {100, 266}, TurboRescanReason::incompleteCardEvidence,
                           {kMaxU64, 0, 42}, structuralHash, {kFrameA, kFrameB}, 3, captureTime(2));
}

}  // namespace

TEST(TurboModelJson, EveryRecordRoundTripsOverItsFullValueRange) {
    TurboCardEvidence withoutImage = cardEvidence();
    withoutImage.image.reset();
    withoutImage.categoryProofReference.applicableDividerEvidenceIDs.clear();
    TurboCategoryEvidence entry = dividerEvidence();
    entry.id = kEntry;
    entry.kind = TurboCategoryEvidenceKind::entry;
    entry.logicalY.reset();
    entry.secondary = "";
    entry.navigationEpoch = 0;

    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"interval", [] { expectRoundTrip(TurboLogicalInterval{-0.5, 4194304.000000001}); }},
        {"pixel rect, signed extremes",
         [] {
             expectRoundTrip(TurboPixelRect{std::numeric_limits<int64_t>::min(), -1, 0,
                                            std::numeric_limits<int64_t>::max()});
         }},
        {"coverage on the capture grid", [] { expectRoundTrip(completeCoverage()); }},
        {"coverage, times before 2001", [] {
             TurboCoverageEvidence c = completeCoverage();
             c.captureTimes = {0, roundCaptureTime(978'307'199.999999), 1.0 / 1048576};
             expectRoundTrip(c);
         }},
        {"first placement", [] { expectRoundTrip(TurboFramePlacement{kFrameA, kBatch, 0, 1000, {}, {}}); }},
        {"later placement",
         [] { expectRoundTrip(TurboFramePlacement{kFrameB, kBatch, 412.25, 1000, 412.25, 0.1}); }},
        {"divider evidence, largest epoch", [] { expectRoundTrip(dividerEvidence()); }},
        {"entry evidence", [&] { expectRoundTrip(entry); }},
        {"proof", [&] { expectRoundTrip(TurboCategoryProof{kBatch, kMaxU64, {entry, dividerEvidence()}}); }},
        {"proof reference", [] { expectRoundTrip(cardEvidence().categoryProofReference); }},
        {"coverage gap", [] { expectRoundTrip(TurboCoverageGap{kCard, kBatch, {10, 20}, {kFrameA}}); }},
        {"observation, largest hash",
         [] {
             expectRoundTrip(TurboCardObservation{kFrameA, kBatch, {0.5, 3400.125, 334, 166}, {0, 1, 2, 3},
                                                  {4, 5, 6, 7}, {8, 9, 10, 11}, true, false, kMaxU64});
         }},
        {"rescan requirement",
         [] { expectRoundTrip(TurboCardRescanRequirement{kBatch, {1, 2}, {kFrameA, kFrameC}, kMaxU64}); }},
        {"text source", [] { expectRoundTrip(cardEvidence().textSources[0]); }},
        {"image", [] { expectRoundTrip(*cardEvidence().image); }},
        {"card evidence", [] { expectRoundTrip(cardEvidence()); }},
        {"card evidence without image or divider", [&] { expectRoundTrip(withoutImage); }},
        {"rescan task with hash", [] { expectRoundTrip(rescanTask(kMaxU64)); }},
        {"rescan task without hash", [] { expectRoundTrip(rescanTask(std::nullopt)); }},
    };
    for (const auto& [name, check] : cases) {
        SCOPED_TRACE(name);
        check();
    }
}

TEST(TurboModelJson, CardEvidenceIsWrittenInItsStoredForm) {
    TurboCardEvidence evidence = cardEvidence();
    evidence.image.reset();
    Json json = evidence.toJson();

    EXPECT_EQ(json["id"], "CA4D0000-0000-4000-8000-000000000001");
    EXPECT_EQ(json["logicalRect"], parseJson("[[12.5, 3400], [334, 166]]"));
    EXPECT_FALSE(json.contains("image"));
    EXPECT_EQ(json["categoryProofReference"]["navigationEpoch"].get<uint64_t>(), kMaxU64);
    EXPECT_EQ(json["coverage"]["interval"], parseJson(R"({"startY": 3390, "endY": 3580})"));
    // Times are seconds since 2001-01-01; the frame keys the store queries are fixed.
    EXPECT_EQ(json["textSources"][1]["capturedAt"].get<double>(), captureTime(0.1) - 978'307'200.0);
    EXPECT_EQ(json["textSources"][1]["frameID"], kFrameC.uppercaseString());
    EXPECT_EQ(json["coverage"]["frameIDs"][0], kFrameA.uppercaseString());

    TurboCategoryProofReference noDividers{kBatch, 7, kEntry, {}};
    EXPECT_EQ(noDividers.toJson()["applicableDividerEvidenceIDs"], Json::array());
    EXPECT_EQ(TurboCategoryEvidence{}.toJson().count("logicalY"), 0u);
    Json placement = TurboFramePlacement{kFrameA, kBatch, 0, 1000, {}, {}}.toJson();
    EXPECT_FALSE(placement.contains("registrationOffset"));
    EXPECT_FALSE(placement.contains("registrationErrorPixels"));
    EXPECT_FALSE(rescanTask(std::nullopt).toJson().contains("structuralHash"));
    EXPECT_EQ(TurboCategoryEvidence{}.toJson()["capturedAt"].get<double>(), -978'307'200.0);
}

TEST(TurboModelJson, ReadersIgnoreUnknownKeysAcceptLowerCaseIdentifiersAndReadNullAsAbsent) {
    Json json = cardEvidence().toJson();
    json["image"] = nullptr;
    json["futureKey"] = {{"nested", 1}};
    json["id"] = kCard.lowercaseString();
    json["coverage"]["extra"] = "ignored";
    TurboCardEvidence expected = cardEvidence();
    expected.image.reset();
    EXPECT_EQ(TurboCardEvidence::fromJson(json), expected);

    Json placement = parseJson(R"({"frameID": "aaaaaaaa-0000-4000-8000-00000000000a",
        "batchID": "22222222-2222-4222-8222-222222222222", "originY": 0, "height": 1000,
        "registrationOffset": null, "registrationErrorPixels": null})");
    EXPECT_EQ(TurboFramePlacement::fromJson(placement), (TurboFramePlacement{kFrameA, kBatch, 0, 1000, {}, {}}));

    Json task = rescanTask(7).toJson();
    task.erase("observedFrameIDs");
    task.erase("minimumCompleteFrames");
    TurboRescanTask decoded = TurboRescanTask::fromJson(task);
    EXPECT_TRUE(decoded.observedFrameIDs.empty());
    EXPECT_EQ(decoded.minimumCompleteFrames, 3);
}

TEST(TurboModelJson, MalformedInputFailsWithTypedErrors) {
    using C = TurboDecodingError::Case;
    auto without = [](Json json, const char* key) {
        json.erase(key);
        return json;
    };
    auto with = [](Json json, const std::string& pointer, Json value) {
        json[Json::json_pointer(pointer)] = std::move(value);
        return json;
    };
    const Json card = cardEvidence().toJson();
    const Json rect = TurboPixelRect{1, 2, 3, 4}.toJson();
    const Json placement = TurboFramePlacement{kFrameA, kBatch, 0, 1000, {}, {}}.toJson();
    const Json task = rescanTask(std::nullopt).toJson();
    auto decodeCard = [](const Json& j) { TurboCardEvidence::fromJson(j); };
    auto decodeRect = [](const Json& j) { TurboPixelRect::fromJson(j); };
    auto decodeTask = [](const Json& j) { TurboRescanTask::fromJson(j); };

    struct Case {
        const char* name;
        Json input;
        std::function<void(const Json&)> decode;
        C expected;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"placement without height", without(placement, "height"),
         [](const Json& j) { TurboFramePlacement::fromJson(j); }, C::keyNotFound, "height"},
        {"evidence without coverage", without(card, "coverage"), decodeCard, C::keyNotFound, "coverage"},
        {"evidence without proof reference", without(card, "categoryProofReference"), decodeCard, C::keyNotFound,
         "categoryProofReference"},
        {"reference without divider list", with(card, "/categoryProofReference", without(card["categoryProofReference"], "applicableDividerEvidenceIDs")),
         decodeCard, C::keyNotFound, "categoryProofReference.applicableDividerEvidenceIDs"},
        {"required Boolean null", with(card, "/coverage/containsLoadingCandidate", nullptr), decodeCard,
         C::valueNotFound, "coverage.containsLoadingCandidate"},
        {"malformed UUID", with(card, "/textSources/0/frameID", "AAAAAAAA-0000-4000-8000"), decodeCard,
         C::dataCorrupted, "textSources[0].frameID"},
        {"UUID as number", with(card, "/batchID", 5), decodeCard, C::typeMismatch, "batchID"},
        {"rectangle missing its height", with(card, "/logicalRect", parseJson("[[1, 2], [3]]")), decodeCard,
         C::typeMismatch, "logicalRect[1]"},
        {"time as text", with(card, "/coverage/captureTimes/1", "0.5"), decodeCard, C::typeMismatch,
         "coverage.captureTimes[1]"},
        {"negative unsigned", with(card, "/categoryProofReference/navigationEpoch", -1), decodeCard,
         C::dataCorrupted, "categoryProofReference.navigationEpoch"},
        {"unsigned beyond 64 bits", with(card, "/categoryProofReference/navigationEpoch", parseJson("18446744073709551616")),
         decodeCard, C::typeMismatch, "categoryProofReference.navigationEpoch"},
        {"fractional integer", with(rect, "/x", 1.5), decodeRect, C::typeMismatch, "x"},
        {"integer as text", with(rect, "/y", "2"), decodeRect, C::typeMismatch, "y"},
        {"signed beyond 64 bits", with(rect, "/width", parseJson("9223372036854775808")), decodeRect,
         C::dataCorrupted, "width"},
        {"not an object", parseJson("[1, 2, 3, 4]"), decodeRect, C::typeMismatch, ""},
        {"kind with a capital letter", with(dividerEvidence().toJson(), "/kind", "Divider"),
         [](const Json& j) { TurboCategoryEvidence::fromJson(j); }, C::dataCorrupted, "kind"},
        {"unknown rescan reason", with(task, "/reason", "done"), decodeTask, C::dataCorrupted, "reason"},
        {"incomplete-card task with 2 frames", with(task, "/minimumCompleteFrames", 2), decodeTask,
         C::dataCorrupted, "minimumCompleteFrames"},
        {"incomplete-card task with 4 frames", with(task, "/minimumCompleteFrames", 4), decodeTask,
         C::dataCorrupted, "minimumCompleteFrames"},
        {"task without creation time", without(task, "createdAt"), decodeTask, C::keyNotFound, "createdAt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.decode(c.input);
            ADD_FAILURE() << "decoded";
        } catch (const TurboDecodingError& e) {
            EXPECT_EQ(e.kind(), c.expected) << e.what();
            EXPECT_EQ(e.codingPath(), c.path);
        }
    }
    try {
        decodeTask(with(task, "/minimumCompleteFrames", 2));
    } catch (const TurboDecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("Incomplete-card rescans require exactly three complete frames"),
                  std::string::npos);
    }
    EXPECT_EQ(TurboRescanTask::fromJson(with(task, "/minimumCompleteFrames", 3)), rescanTask(std::nullopt));
}

TEST(TurboModelJson, NonFiniteNumbersAreRefusedWhenWriting) {
    TurboCoverageEvidence coverage = completeCoverage();
    coverage.maximumRegistrationErrorPixels = std::nan("");
    EXPECT_THROW(coverage.toJson(), TurboEncodingError);
    TurboCardEvidence evidence = cardEvidence();
    evidence.logicalRect.height = INFINITY;
    EXPECT_THROW(evidence.toJson(), TurboEncodingError);
}

TEST(TurboModelJson, StateTextsConvertOnlyOnExactMatch) {
    EXPECT_EQ(fromRawValue<TurboFrameState>("ambiguous"), TurboFrameState::ambiguous);
    EXPECT_EQ(fromRawValue<TurboFrameState>("Pending"), std::nullopt);
    EXPECT_EQ(fromRawValue<TurboFrameState>("done"), std::nullopt);
    EXPECT_EQ(fromRawValue<TurboBatchState>("recognizing"), TurboBatchState::recognizing);
    EXPECT_EQ(fromRawValue<TurboStage>("waitingForUser"), TurboStage::waitingForUser);
    EXPECT_EQ(fromRawValue<TurboOCRField>("Name"), std::nullopt);
    EXPECT_EQ(fromRawValue<TurboRescanReason>("imagePlaceholder"), TurboRescanReason::imagePlaceholder);
    EXPECT_STREQ(rawValue(TurboRescanReason::incompleteCardEvidence), "incompleteCardEvidence");
    EXPECT_EQ(allTurboOCRFields(),
              (std::vector<TurboOCRField>{TurboOCRField::name, TurboOCRField::currentPrice,
                                          TurboOCRField::regularPrice, TurboOCRField::sales,
                                          TurboOCRField::promotion}));
    EXPECT_STREQ(displayName(TurboStage::recognizing), "扫描完成，识别中");
}
