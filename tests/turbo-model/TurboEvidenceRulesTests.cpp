// The rules the records carry: independent captures, complete coverage, proof order and the
// applicable divider, rescan plans, progress figures and run-wide capture numbering.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <unordered_set>

#include "TurboModelFixtures.hpp"
#include "recognition/OCRService.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

constexpr double k2001 = 978'307'200.0;

TurboCategoryEvidence divider(const char* id, double y, const char* secondary, double capturedAt = 0) {
    TurboCategoryEvidence e;
    e.id = uuid(id);
    e.kind = TurboCategoryEvidenceKind::divider;
    e.batchID = kBatch;
    e.navigationEpoch = 4;
    e.frameID = kFrameA;
    e.capturedAt = capturedAt;
    e.cropRect = {0, 10, 334, 30};
    e.primary = "饮料";
    e.secondary = secondary;
    e.selectedIdentity = std::string("饮料>") + secondary;
    e.logicalY = y;
    return e;
}

}  // namespace

TEST(TurboEvidenceTiming, IndependentCapturesAreAtLeastFiftyMillisecondsApartAsStored) {
    const double present = k2001 + 8.2e8;
    struct Case {
        const char* name;
        double a, b;
        bool independent;
    };
    const std::vector<Case> cases = {
        {"0.05 s apart at the present day", present, present + 0.05, true},
        {"0.0499 s apart at the present day", present, present + 0.0499, false},
        {"order does not matter", present + 0.05, present, true},
        {"0 and 0.05 s after 2001", k2001, k2001 + 0.05, true},
        {"0 and 0.04999 s after 2001", k2001, k2001 + 0.04999, false},
        {"0 and 0.05 s after 1970", 0, 0.05, true},
        {"grid times 52429 units apart", roundCaptureTime(present), roundCaptureTime(present) + 52429.0 / 1048576,
         true},
        {"grid times 52428 units apart", roundCaptureTime(present), roundCaptureTime(present) + 52428.0 / 1048576,
         false},
        {"NaN", present, std::nan(""), false},
        {"infinity", -INFINITY, present, false},
        {"difference overflows", -1.7e308, 1.7e308, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TurboEvidenceTiming::hasMinimumSeparation(c.a, c.b), c.independent);
    }
    EXPECT_FALSE(TurboEvidenceTiming::hasMinimumSpan({}));
    EXPECT_FALSE(TurboEvidenceTiming::hasMinimumSpan({present}));
    EXPECT_FALSE(TurboEvidenceTiming::hasMinimumSpan({present, present + 1, std::nan("")}));
    EXPECT_TRUE(TurboEvidenceTiming::hasMinimumSpan({present + 0.02, present + 0.06, present + 0.01}));
}

TEST(TurboCoverageEvidence, CompletenessNeedsThreeFramesASpanExactGeometryAndNoLoadingFrame) {
    const double t0 = captureTime(0);
    struct Case {
        const char* name;
        std::function<void(TurboCoverageEvidence&)> change;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"as built", [](auto&) {}, true},
        {"A, A, B 0.1 s apart", [](auto& c) { c.frameIDs = {kFrameA, kFrameA, kFrameB}; }, false},
        {"span 0.04 s", [&](auto& c) { c.captureTimes = {t0, t0 + 0.02, t0 + 0.04}; }, false},
        {"span exactly 0.05 s", [&](auto& c) { c.captureTimes = {t0, t0 + 0.02, t0 + 0.05}; }, true},
        {"three frames, two times", [&](auto& c) { c.captureTimes = {t0, t0 + 1}; }, false},
        {"a NaN time", [&](auto& c) { c.captureTimes[1] = std::nan(""); }, false},
        {"empty interval", [](auto& c) { c.interval = {10, 10}; }, true},
        {"inverted interval", [](auto& c) { c.interval = {10, 4}; }, false},
        {"starts at -0.5", [](auto& c) { c.interval.startY = -0.5; }, false},
        {"reaches infinity", [](auto& c) { c.interval.endY = INFINITY; }, false},
        {"error exactly 2.0", [](auto& c) { c.maximumRegistrationErrorPixels = 2.0; }, true},
        {"error 2.0000001", [](auto& c) { c.maximumRegistrationErrorPixels = 2.0000001; }, false},
        {"error negative zero", [](auto& c) { c.maximumRegistrationErrorPixels = -0.0; }, true},
        {"error negative", [](auto& c) { c.maximumRegistrationErrorPixels = -0.001; }, false},
        {"error NaN", [](auto& c) { c.maximumRegistrationErrorPixels = std::nan(""); }, false},
        {"error infinite", [](auto& c) { c.maximumRegistrationErrorPixels = INFINITY; }, false},
        {"a loading frame", [](auto& c) { c.containsLoadingCandidate = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurboCoverageEvidence coverage = completeCoverage();
        c.change(coverage);
        EXPECT_EQ(coverage.isComplete(), c.complete);
    }
    EXPECT_EQ((TurboLogicalInterval{10, 4}.length()), 0);
    EXPECT_EQ((TurboLogicalInterval{4, 10}.length()), 6);
    EXPECT_EQ((TurboLogicalInterval{0, std::nan("")}.length()), 0);
    EXPECT_FALSE((TurboLogicalInterval{std::nan(""), 1} == TurboLogicalInterval{std::nan(""), 1}));
}

TEST(TurboCategoryProof, EvidenceIsOrderedEntryDividersByPositionThenEnd) {
    TurboCategoryEvidence entry = divider("00000000-0000-4000-8000-0000000000E1", 0, "");
    entry.kind = TurboCategoryEvidenceKind::entry;
    entry.logicalY.reset();
    TurboCategoryEvidence end = entry;
    end.id = uuid("00000000-0000-4000-8000-0000000000F1");
    end.kind = TurboCategoryEvidenceKind::end;
    auto at900 = divider("00000000-0000-4000-8000-000000000001", 900, "果汁");
    auto at300 = divider("00000000-0000-4000-8000-000000000002", 300, "茶");
    auto at300Later = divider("00000000-0000-4000-8000-000000000000", 300, "茶", 5);
    auto at300SameTimeB = divider("00000000-0000-4000-8000-00000000000B", 300, "茶", 5);

    auto ordered = TurboCategoryProof::inProofOrder({end, at300SameTimeB, at900, at300Later, entry, at300});
    std::vector<Uuid> ids;
    for (const auto& e : ordered) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<Uuid>{entry.id, at300.id, at300Later.id, at300SameTimeB.id, at900.id, end.id}));
}

TEST(TurboCategoryProof, TheSameBoundaryReadTwiceCountsAsOneDivider) {
    auto at100 = divider("00000000-0000-4000-8000-000000000100", 100, "茶");
    auto at300 = divider("00000000-0000-4000-8000-000000000302", 300, "果汁");
    auto at300Again = divider("00000000-0000-4000-8000-000000000301", 300, "果汁", 1);
    at300Again.frameID = kFrameB;
    at300Again.cropRect = {0, 200, 334, 30};
    TurboCategoryProof proof{kBatch, 4, {at300, at100, at300Again}};

    auto distinct = proof.distinctDividers();
    ASSERT_TRUE(distinct.has_value());
    ASSERT_EQ(distinct->size(), 2u);
    EXPECT_EQ((*distinct)[1].id, at300Again.id);  // first by identifier text

    struct Case {
        double middle;
        std::vector<Uuid> expected;
    };
    for (const auto& c : std::vector<Case>{{300, {at300Again.id}}, {299.9, {at100.id}}, {99, {}}, {5000, {at300Again.id}}}) {
        SCOPED_TRACE(c.middle);
        EXPECT_EQ(proof.applicableDividerEvidenceIDs(c.middle), c.expected);
    }
}

TEST(TurboCategoryProof, TwoCategoriesAtOnePositionOrADividerWithoutPositionStayAConflict) {
    auto juice = divider("00000000-0000-4000-8000-000000000001", 300, "果汁");
    auto tea = divider("00000000-0000-4000-8000-000000000002", 300, "茶");
    EXPECT_EQ((TurboCategoryProof{kBatch, 4, {juice, tea}}.distinctDividers()), std::nullopt);
    EXPECT_EQ((TurboCategoryProof{kBatch, 4, {juice, tea}}.applicableDividerEvidenceIDs(500)), std::nullopt);
    auto otherEpoch = juice;
    otherEpoch.id = tea.id;
    otherEpoch.navigationEpoch = 5;
    EXPECT_EQ((TurboCategoryProof{kBatch, 4, {juice, otherEpoch}}.distinctDividers()), std::nullopt);
    auto unplaced = juice;
    unplaced.logicalY.reset();
    EXPECT_EQ((TurboCategoryProof{kBatch, 4, {unplaced}}.distinctDividers()), std::nullopt);
    auto nan = juice;
    nan.logicalY = std::nan("");
    EXPECT_EQ((TurboCategoryProof{kBatch, 4, {nan}}.distinctDividers()), std::nullopt);
}

TEST(TurboRescanRecords, PlansDropRepeatedTasksAndIncompleteCardTasksNeedThreeFrames) {
    Uuid a = kFrameA, b = kFrameB;
    EXPECT_EQ((TurboRescanPlan(a, std::vector<Uuid>{b, a, b}, {}, {0, 1}, {}, 3).taskIDs), (std::vector<Uuid>{b, a}));
    EXPECT_EQ((TurboRescanPlan(a, std::nullopt, {}, {0, 1}, {}, 3).taskIDs), (std::vector<Uuid>{a}));
    EXPECT_EQ((TurboRescanPlan(a, std::vector<Uuid>{b}, {}, {0, 1}, {}, 3).taskIDs), (std::vector<Uuid>{b}));

    for (int64_t frames : {2, 4}) {
        EXPECT_THROW(TurboRescanTask(kCard, kRun, kBatch, {0, 1}, TurboRescanReason::incompleteCardEvidence, {}, {},
                                     {}, frames, 0),
                     std::invalid_argument);
        EXPECT_NO_THROW(
            TurboRescanTask(kCard, kRun, kBatch, {0, 1}, TurboRescanReason::coverageGap, {}, {}, {}, frames, 0));
    }
}

TEST(TurboProgressSnapshot, FractionsAndCountsAreNormalisedAndShownAsPercentages) {
    auto snapshot = [](double scan, double recognition, int64_t count) {
        return TurboProgressSnapshot(TurboStage::scanning, scan, recognition, count, count, count, count, 7, count,
                                     count, count);
    };
    EXPECT_EQ(snapshot(std::nan(""), 0, 0).scanFraction, 0);
    EXPECT_EQ(snapshot(-0.3, 0, 0).scanFraction, 0);
    EXPECT_EQ(snapshot(1.7, 0, 0).scanFraction, 1);
    EXPECT_EQ(snapshot(0, INFINITY, 0).recognitionFraction, 0);
    auto negative = snapshot(0, 0, -5);
    EXPECT_EQ(negative, snapshot(0, 0, 0));
    EXPECT_EQ(negative.temporaryDiskBytes, 7u);

    EXPECT_EQ(snapshot(0.999, 0, 0).scanPercentText(), "采集中");
    EXPECT_EQ(snapshot(1, 0, 0).scanPercentText(), "100%");
    const std::vector<std::pair<double, std::string>> recognition = {
        {0.004, "0%"}, {0.005, "1%"}, {0.5, "50%"}, {1, "100%"}, {0.995, "100%"}};
    for (const auto& [fraction, text] : recognition) {
        SCOPED_TRACE(fraction);
        EXPECT_EQ(snapshot(0, fraction, 0).recognitionPercentText(), text);
    }
}

TEST(TurboCaptureSequence, NumbersGrowAcrossCaptureRestartsAndContinueAfterTheStoredOnes) {
    // One counter per run: a restarted capture keeps drawing from it instead of starting at 0.
    TurboCaptureSequence fresh;
    EXPECT_EQ(fresh.next(), 0);
    EXPECT_EQ(fresh.next(), 1);

    TurboCaptureSequence resumed(41);
    EXPECT_EQ(resumed.next(), 42);
    EXPECT_THROW(TurboCaptureSequence(std::numeric_limits<int64_t>::max()).next(), std::overflow_error);
    TurboCaptureSequence last(std::numeric_limits<int64_t>::max() - 1);
    EXPECT_EQ(last.next(), std::numeric_limits<int64_t>::max());
    EXPECT_THROW(last.next(), std::overflow_error);

    TurboCaptureSequence shared(9);
    std::vector<std::vector<int64_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& mine : drawn)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) mine.push_back(shared.next());
        });
    for (auto& t : threads) t.join();
    std::set<int64_t> all;
    for (const auto& mine : drawn) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 10);
    EXPECT_EQ(*all.rbegin(), 4009);
}

TEST(TurboRecognitionRecords, KeysAndScopesCompareByEveryPart) {
    TurboOCRCacheKey key{kFrameA, {1, 2, 3, 4}, OCRRecognitionLevel::fast};
    TurboOCRCacheKey otherLevel{kFrameA, {1, 2, 3, 4}, OCRRecognitionLevel::accurate};
    TurboOCRCacheKey otherRect{kFrameA, {1, 2, 3, 5}, OCRRecognitionLevel::fast};
    std::unordered_set<TurboOCRCacheKey> keys{key, otherLevel, otherRect, key};
    EXPECT_EQ(keys.size(), 3u);
    std::unordered_set<TurboPixelRect> rects{{1, 2, 3, 4}, {1, 2, 3, 4}};
    EXPECT_EQ(rects.size(), 1u);

    EXPECT_NE(TurboContactSheetScope::field(TurboOCRField::name), TurboContactSheetScope::cardText());
    EXPECT_NE(TurboContactSheetScope::field(TurboOCRField::name),
              TurboContactSheetScope::field(TurboOCRField::sales));
    EXPECT_EQ(TurboContactSheetScope::field(TurboOCRField::sales),
              TurboContactSheetScope::field(TurboOCRField::sales));

    TurboRecognizedCard plain{kCard, "可乐", 350, {}, {}, {}, CategoryPath("饮料", ""), {}, {kFrameA}, {}};
    TurboRecognizedCard withSales = plain;
    withSales.salesCount = 0;
    EXPECT_NE(plain, withSales);
}

namespace {

struct MinimalAssembler final : TurboCardEvidenceAssembling {
    TurboCardIngestResult ingest(const std::vector<TurboCardObservation>&, double, const Uuid&) override { return {}; }
    TurboCardIngestResult sealConfirmedEnd(const Uuid&, std::optional<double>) override { return {}; }
    TurboCardEvidence assemble(const TurboCardTrack&, const std::unordered_map<Uuid, TurboFrameRecord>&,
                               const TurboCoverageEvidence&, const TurboCategoryProof&, TurboFrameLoading&) override {
        return {};
    }
};

}  // namespace

TEST(TurboCardEvidenceAssembling, DefaultsFailIncompleteCardsAndHoldNoFrames) {
    MinimalAssembler assembler;
    EXPECT_TRUE(assembler.unresolvedFrameIDs(kBatch).empty());
    EXPECT_NO_THROW(assembler.finishBatch(kBatch));
    TurboRescanTask task(kCard, kRun, kBatch, {0, 1}, TurboRescanReason::incompleteCardEvidence, {}, {}, {}, 3, 0);
    try {
        assembler.sealIncompleteCardEvidence(task, {kFrameA}, kBatch);
        ADD_FAILURE() << "sealed";
    } catch (const TurboEvidenceError& e) {
        EXPECT_EQ(e, TurboEvidenceError(TurboEvidenceError::Case::incompleteCard, kCard));
    }
}
