// The shared text recognition of one batch: merged requests, the cache, joined flights,
// generations, and the flight's frames, sheets and failures.
#include <gtest/gtest.h>

#include <thread>

#include "ConsensusFixtures.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using R = TurboConsensusRecognizer;
using E = TurboConsensusError;
using Level = OCRRecognitionLevel;

namespace {

struct Rig {
    CardCase card{3};
    std::shared_ptr<ScriptedRecognizer> ocr = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<TurboProcessingMetrics> metrics = std::make_shared<TurboProcessingMetrics>();
    std::shared_ptr<R> recognizer;
    FakeFrameLoader loader;
    TurboOCRBatchGeneration generation;

    explicit Rig(int64_t maximumHeight = 8192) : recognizer(makeRecognizer(ocr, maximumHeight, metrics)) {
        for (size_t i = 0; i < 3; ++i) ocr->addCard(i);
        generation = recognizer->activate(kBatch);
    }
    TurboOCRResults read(const std::vector<PendingOCRRequest>& requests, Level level) {
        return recognizer->recognize(requests, level, loader, generation);
    }
};

template <class F>
std::optional<E> consensusError(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST(ConsensusRequestLookupTest, MergesRequestsAndServesRepeatsFromTheCache) {
    Rig rig;
    const auto a = cardTextFor(rig.card, 0);
    auto sameKey = a;
    sameKey.cardID = uuid("99999999-0000-4000-8000-000000000009");
    const auto results = rig.read({a, sameKey, cardTextFor(rig.card, 1)}, Level::fast);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(R::key(a, Level::fast)).size(), 4u);  // name, sales, two prices
    EXPECT_EQ(rig.ocr->calls(), 1);                           // both crops on one sheet
    EXPECT_EQ(rig.loader.loads(kFrame1), 1);

    EXPECT_EQ(rig.read({a}, Level::fast), (TurboOCRResults{{R::key(a, Level::fast), results.at(R::key(a, Level::fast))}}));
    EXPECT_EQ(rig.ocr->calls(), 1);
    rig.read({a}, Level::accurate);  // another level is another reading
    EXPECT_EQ(rig.ocr->calls(Level::accurate), 1);
    EXPECT_TRUE(rig.read({}, Level::fast).empty());
    EXPECT_EQ(rig.ocr->calls(), 2);

    rig.recognizer->removeCachedAccurateResults({a});
    EXPECT_FALSE(rig.recognizer->cachedEntry(R::key(a, Level::accurate)).has_value());
    EXPECT_TRUE(rig.recognizer->cachedEntry(R::key(a, Level::fast)).has_value());
}

// The dashboard counts recognition work by flight: a flight is one request however many crops
// and sheets it holds; cached and joined readings start none.
TEST(ConsensusRequestLookupTest, EachStartedFlightIsCountedOnceAtItsLevel) {
    const auto counts = [](Rig& rig) {
        const auto d = rig.metrics->diagnostics();
        return std::pair{d.fastOCRRequestCount, d.accurateOCRRequestCount};
    };
    Rig rig;
    const auto a = cardTextFor(rig.card, 0), b = cardTextFor(rig.card, 1), c = cardTextFor(rig.card, 2);
    EXPECT_TRUE(rig.read({}, Level::fast).empty());
    EXPECT_EQ(counts(rig), std::pair(int64_t{0}, int64_t{0}));
    rig.read({a, b}, Level::fast);
    rig.read({a, b}, Level::fast);  // served from the cache
    rig.read({a, c}, Level::accurate);
    EXPECT_EQ(counts(rig), std::pair(int64_t{1}, int64_t{1}));

    // A failed flight was still a request.
    rig.ocr->beforeRead = [](Level, int) { throw std::runtime_error("request timed out"); };
    EXPECT_EQ(consensusError([&] { rig.read({c}, Level::fast); }), E::ocrFailed());
    EXPECT_EQ(counts(rig), std::pair(int64_t{2}, int64_t{1}));

    // Crops too tall for one sheet: two sheets, one flight.
    Rig small(200);
    small.read({a, b}, Level::fast);
    EXPECT_EQ(small.ocr->calls(), 2);
    EXPECT_EQ(counts(small), std::pair(int64_t{1}, int64_t{0}));
}

TEST(ConsensusRequestLookupTest, AFailedReadingIsNotKeptAndALaterAttemptReadsAgain) {
    Rig rig;
    rig.ocr->beforeRead = [](Level, int call) {
        if (call == 0) throw std::runtime_error("request timed out");
    };
    const auto a = cardTextFor(rig.card, 0);
    EXPECT_EQ(consensusError([&] { rig.read({a}, Level::fast); }), E::ocrFailed());
    EXPECT_FALSE(rig.recognizer->cachedEntry(R::key(a, Level::fast)).has_value());
    EXPECT_FALSE(rig.recognizer->isInFlight(R::key(a, Level::fast)));
    EXPECT_EQ(rig.read({a}, Level::fast).at(R::key(a, Level::fast)).size(), 4u);
    EXPECT_EQ(rig.ocr->calls(), 2);

    rig.loader.missing = {kFrame2};
    const auto b = cardTextFor(rig.card, 1);
    EXPECT_EQ(consensusError([&] { rig.read({b}, Level::fast); }), E::missingRawFrame(kFrame2));
    rig.loader.missing.clear();
    EXPECT_EQ(rig.read({b}, Level::fast).size(), 1u);
}

TEST(ConsensusRequestLookupTest, ACancelledReadingLeavesNothingBehindForTheNextCaller) {
    Rig rig;
    rig.loader.cancelling = {kFrame1};
    const auto a = cardTextFor(rig.card, 0);
    EXPECT_THROW(rig.read({a}, Level::fast), CancellationError);
    EXPECT_FALSE(rig.recognizer->isInFlight(R::key(a, Level::fast)));
    EXPECT_FALSE(rig.recognizer->cachedEntry(R::key(a, Level::fast)).has_value());
    rig.loader.cancelling.clear();
    EXPECT_EQ(rig.read({a}, Level::fast).at(R::key(a, Level::fast)).size(), 4u);
}

TEST(ConsensusRequestLookupTest, AWaiterOfACancelledFlightReadsTheCropItself) {
    Rig rig;
    const auto a = cardTextFor(rig.card, 0);
    std::mutex m;
    std::condition_variable cv;
    bool ownerReading = false, waiterJoined = false;
    rig.ocr->beforeRead = [&](Level, int call) {
        if (call != 0) return;
        std::unique_lock lock(m);
        ownerReading = true;
        cv.notify_all();
        cv.wait(lock, [&] { return waiterJoined; });
        throw CancellationError();  // the owner's task was cancelled mid-request
    };
    std::optional<size_t> waiterLines;
    std::thread owner([&] { EXPECT_THROW(rig.read({a}, Level::fast), CancellationError); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ownerReading; });
    }
    std::thread waiter([&] { waiterLines = rig.read({a}, Level::fast).at(R::key(a, Level::fast)).size(); });
    while (!rig.recognizer->isInFlight(R::key(a, Level::fast))) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter joins the running flight
    {
        std::lock_guard lock(m);
        waiterJoined = true;
    }
    cv.notify_all();
    owner.join();
    waiter.join();
    EXPECT_EQ(waiterLines, 4u);
    EXPECT_EQ(rig.ocr->calls(), 2);
}

TEST(ConsensusRequestLookupTest, ConcurrentCallersShareACropAndReadTheRestThemselves) {
    Rig rig;
    const auto shared = cardTextFor(rig.card, 0);
    const auto other = cardTextFor(rig.card, 1);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    rig.ocr->beforeRead = [&](Level, int call) {
        if (call != 0) return;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    };
    TurboOCRResults first, second;
    std::thread a([&] { first = rig.read({shared}, Level::fast); });
    while (!rig.recognizer->isInFlight(R::key(shared, Level::fast))) std::this_thread::yield();
    std::thread b([&] { second = rig.read({shared, other}, Level::fast); });
    while (rig.ocr->calls() < 2) std::this_thread::yield();  // b reads its own crop while a's flight runs
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first.at(R::key(shared, Level::fast)), second.at(R::key(shared, Level::fast)));
    EXPECT_EQ(rig.ocr->calls(), 2);  // the shared crop once, the other crop once
    EXPECT_EQ(rig.metrics->diagnostics().fastOCRRequestCount, 2);  // joining starts no flight
    EXPECT_EQ(rig.loader.loads(kFrame1), 1);
}

TEST(ConsensusRequestLookupTest, AnotherBatchEndsTheOldGeneration) {
    Rig rig;
    const auto a = cardTextFor(rig.card, 0);
    rig.read({a}, Level::fast);
    EXPECT_EQ(rig.recognizer->activate(kBatch), rig.generation);
    const auto next = rig.recognizer->activate(kOtherBatch);
    EXPECT_NE(next.token, rig.generation.token);
    EXPECT_FALSE(rig.recognizer->cachedEntry(R::key(a, Level::fast)).has_value());
    EXPECT_EQ(consensusError([&] { rig.read({a}, Level::fast); }), E::batchInvalidated(kBatch));
    EXPECT_EQ(consensusError([&] { rig.recognizer->validateActive({kOtherBatch, Uuid::random()}); }),
              E::batchInvalidated(kOtherBatch));

    // A caller waiting on a flight when the generation ends gets batchInvalidated, and the
    // late result is not cached.
    rig.generation = next;
    std::atomic<bool> reading{false}, release{false};
    rig.ocr->beforeRead = [&](Level, int) {
        reading = true;
        while (!release) std::this_thread::yield();
    };
    std::optional<E> error;
    std::thread t([&] { error = consensusError([&] { rig.read({a}, Level::fast); }); });
    while (!reading) std::this_thread::yield();
    rig.recognizer->endBatch(kBatch);  // not the active batch: nothing happens
    EXPECT_TRUE(rig.recognizer->activeGeneration().has_value());
    rig.recognizer->endBatch(kOtherBatch);
    release = true;
    t.join();
    EXPECT_EQ(error, E::batchInvalidated(kOtherBatch));
    EXPECT_FALSE(rig.recognizer->cachedEntry(R::key(a, Level::fast)).has_value());
}

TEST(ConsensusRequestLookupTest, PublicationTouchesOnlyTheFlightsOwnRegistrations) {
    Rig rig;
    const auto a = cardTextFor(rig.card, 0);
    const auto k = R::key(a, Level::fast);
    TurboOCRInFlight flight{Uuid::random(), rig.generation, {k}, std::make_shared<TurboOCRFlightState>()};
    TurboOCRFlightResult result;
    result.entries[k] = TurboOCRCacheEntry::success({});
    rig.recognizer->publish(result, flight, rig.generation);  // not registered: nothing
    EXPECT_FALSE(rig.recognizer->cachedEntry(k).has_value());
    rig.recognizer->publish(result, flight, {kBatch, Uuid::random()});
    EXPECT_FALSE(rig.recognizer->cachedEntry(k).has_value());

    const auto failed = R::flightFailure(E::ocrFailed(), {k}, {{k, TurboOCRCacheEntry::success({})}});
    EXPECT_FALSE(failed.entries.at(k).isSuccess());
    EXPECT_EQ(failed.failureKeys, (std::unordered_set<TurboOCRCacheKey>{k}));
    const auto none = R::flightFailure(E::ocrFailed(), {}, {{k, TurboOCRCacheEntry::success({})}});
    EXPECT_TRUE(none.entries.at(k).isSuccess());
    EXPECT_TRUE(none.failureKeys.empty());

    TurboOCRFlightState state;
    state.resolve(TurboOCRFlightCompletion::cancellation());
    state.resolve(TurboOCRFlightCompletion::completed({}));
    EXPECT_TRUE(state.value().cancelled);
}

// ---- The flight ----

namespace {

TurboOCRFlightResult fly(Rig& rig, const std::vector<PendingOCRRequest>& requests, Level level,
                         const OCRContactSheetBuilder& builder) {
    std::vector<TurboOCRCacheKey> keys;
    std::unordered_map<TurboOCRCacheKey, PendingOCRRequest> table;
    for (const auto& r : requests) {
        keys.push_back(R::key(r, level));
        table.emplace(keys.back(), r);
    }
    TurboOCRFlightState state;
    return R::executeFlight(keys, table, level, rig.loader, *rig.ocr, builder, {}, state);
}

}  // namespace

TEST(ConsensusFlightTest, FailuresAreChargedToTheKeysTheyConcern) {
    const OCRContactSheetBuilder oneCropPerSheet(200, 16);
    {
        Rig rig;
        rig.loader.narrow = {kFrame2};
        const auto r = fly(rig, {cardTextFor(rig.card, 0), cardTextFor(rig.card, 1), requestFor(rig.card, 1, {0, 80, 90, 18})},
                           Level::fast, oneCropPerSheet);
        EXPECT_EQ(r.failure, E::invalidRawFrame(kFrame2));
        EXPECT_EQ(r.failureKeys.size(), 2u);
        EXPECT_EQ(r.entries.size(), 2u);  // nothing of frame 1 was read: no sheet was built
        EXPECT_EQ(rig.ocr->calls(), 0);
    }
    {
        Rig rig;
        rig.ocr->beforeRead = [](Level, int call) {
            if (call == 1) throw std::runtime_error("engine failure");
        };
        const auto r = fly(rig, {cardTextFor(rig.card, 0), cardTextFor(rig.card, 1), cardTextFor(rig.card, 2)}, Level::fast,
                           oneCropPerSheet);
        EXPECT_EQ(r.failure, E::ocrFailed());
        EXPECT_TRUE(r.entries.at(R::key(cardTextFor(rig.card, 0), Level::fast)).isSuccess());
        EXPECT_FALSE(r.entries.at(R::key(cardTextFor(rig.card, 1), Level::fast)).isSuccess());
        EXPECT_EQ(r.entries.count(R::key(cardTextFor(rig.card, 2), Level::fast)), 0u);
        EXPECT_EQ(rig.loader.loads(kFrame1), 1);
    }
    {
        Rig rig;
        auto outside = requestFor(rig.card, 0, {0, 0, 240, 190});
        outside.allowedBounds = {0, 0, 10, 10};
        const auto r = fly(rig, {cardTextFor(rig.card, 1), outside}, Level::fast, OCRContactSheetBuilder(8192, 16));
        EXPECT_EQ(r.failureKeys, (std::unordered_set<TurboOCRCacheKey>{R::key(outside, Level::fast)}));
        ASSERT_TRUE(r.failure.has_value());
        EXPECT_EQ(r.failure->kind(), E::Case::contactSheet);
    }
    {
        Rig rig;
        EXPECT_TRUE(fly(rig, {}, Level::fast, oneCropPerSheet).entries.empty());
        std::vector<TurboOCRCacheKey> keys{R::key(cardTextFor(rig.card, 0), Level::fast)};
        TurboOCRFlightState state;
        const auto r = R::executeFlight(keys, {}, Level::fast, rig.loader, *rig.ocr, oneCropPerSheet, {}, state);
        EXPECT_EQ(r.failure, E::invalidEvidence());
        state.resolve(TurboOCRFlightCompletion::cancellation());
        EXPECT_THROW(R::executeFlight(keys, {}, Level::fast, rig.loader, *rig.ocr, oneCropPerSheet, {}, state), CancellationError);
    }
}

TEST(ConsensusFlightTest, LinesComeBackInReadingOrderPerCrop) {
    Rig rig;
    rig.ocr->script.clear();
    rig.ocr->add(0, {100, 40, 30, 20}, "右");
    rig.ocr->add(0, {10, 40, 30, 20}, "左");
    rig.ocr->add(0, {10, 10, 30, 20}, "上");
    const auto r = fly(rig, {cardTextFor(rig.card, 0)}, Level::accurate, OCRContactSheetBuilder(8192, 16));
    std::vector<std::string> texts;
    for (const auto& l : *r.entries.begin()->second.lines) texts.push_back(l.line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"上", "左", "右"}));
    EXPECT_EQ(r.entries.begin()->second.lines->front().sourcePixelRect,
              (TurboPixelRect{textCrop(0).x + 10, textCrop(0).y + 10, 30, 20}));
}

// A card the list moved by whole pixels between two frames shows the same pixels in both:
// they are read once, and each frame gets the lines at its own place.
TEST(ConsensusFlightTest, TheSamePixelsInTwoFramesAreReadOnce) {
    struct Case {
        const char* what;
        std::optional<int64_t> movedDown;  // the second frame shows the first one's pixels so far down
        std::vector<int> sheetHeights;
    };
    const int64_t step = cardTop(1) - cardTop(0);
    for (const Case& c : {Case{"moved by whole pixels", step, {190}}, Case{"other pixels", std::nullopt, {190 + 16 + 190}}}) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.movedDown) rig.loader.firstFrameMovedDown[kFrame2] = *c.movedDown;
        const auto first = cardTextFor(rig.card, 0), second = cardTextFor(rig.card, 1);
        const auto r = fly(rig, {first, second}, Level::fast, OCRContactSheetBuilder(8192, 16));
        ASSERT_FALSE(r.failure.has_value());
        EXPECT_EQ(rig.ocr->sheetHeights(), c.sheetHeights);
        const auto& a = *r.entries.at(R::key(first, Level::fast)).lines;
        const auto& b = *r.entries.at(R::key(second, Level::fast)).lines;
        ASSERT_EQ(a.size(), 4u);
        ASSERT_EQ(b.size(), a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(b[i].line, a[i].line);
            EXPECT_EQ(b[i].sourcePixelRect, (TurboPixelRect{a[i].sourcePixelRect.x, a[i].sourcePixelRect.y + step,
                                                            a[i].sourcePixelRect.width, a[i].sourcePixelRect.height}));
        }
    }
}
