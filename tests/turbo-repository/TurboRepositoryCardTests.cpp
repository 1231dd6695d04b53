#include <cmath>

#include "TurboRepositoryTestSupport.hpp"
#include "storage/CollectionRepository.hpp"

using namespace zintaro;
using namespace zintaro::testing;

using E = TurboRepositoryError;

namespace {

const Uuid kCard2 = uuid("CA4D0000-0000-4000-8000-000000000002");
const Uuid kCard3 = uuid("CA4D0000-0000-4000-8000-000000000003");

std::vector<double> tops(const std::vector<TurboPersistedCard>& cards) {
    std::vector<double> out;
    for (const auto& c : cards) out.push_back(c.evidence.logicalRect.y);
    return out;
}

}  // namespace

TEST_F(TurboStoreTest, CardsAreStoredOnceAndAnEqualSecondWriteChangesNothing) {
    storeBatch();
    store->upsertCard(cardEvidence());
    store->upsertCard(cardEvidence());
    EXPECT_EQ(count("SELECT COUNT(*) FROM turbo_cards"), 1);
    auto other = cardEvidence();
    other.textSources[0].sharpnessRatio = 0.91;
    EXPECT_EQ(turboError([&] { store->upsertCard(other); }), E::evidenceMismatch("TurboCardEvidence", "payload"));

    // Stored JSON is compared after decoding: another key order is the same evidence.
    raw("UPDATE turbo_cards SET evidence_json = json_set(json_remove(evidence_json, '$.id'), '$.id', json_extract("
        "evidence_json, '$.id'))",
        true);
    store->upsertCard(cardEvidence());
    store->markCardCommitted(kCard, 3, 50);
    store->upsertCard(cardEvidence());
    EXPECT_EQ(store->loadCards(kRun, kBatch)[0].state, TurboPersistedCardState::committed);
}

TEST_F(TurboStoreTest, CardsAreLeasedTopDownAtMostThreeTimes) {
    storeBatch();
    store->upsertCard(cardEvidence(kCard, 120));
    store->upsertCard(cardEvidence(kCard2, 100));
    store->upsertCard(cardEvidence(kCard3, 110));
    EXPECT_TRUE(store->leasePendingCards(kRun, kBatch, 0, kLease, 10).empty());
    EXPECT_TRUE(store->leasePendingCards(kRun, kBatch, 2, kLease, std::nan("")).empty());
    auto leased = store->leasePendingCards(kRun, kBatch, 2, kLease, 10);
    EXPECT_EQ(tops(leased), (std::vector<double>{100, 110}));
    for (const auto& card : leased) {
        EXPECT_EQ(card.state, TurboPersistedCardState::processing);
        EXPECT_EQ(card.leaseID, kLease);
        EXPECT_EQ(card.leasedAt, 10);
        EXPECT_EQ(card.attemptCount, 1);
    }
    EXPECT_EQ(turboError([&] { store->leasePendingCards(kOtherRun, kBatch, 2, kLease, 10); }),
              E::relationshipMismatch("TurboPersistedCard", "runID", kRun, kOtherRun));

    // Given back three times, the card waits for a person with the last error.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto lease = Uuid::random();
        auto card = attempt == 1 ? leased[0] : store->leasePendingCards(kRun, kBatch, 1, lease, 20 + attempt)[0];
        if (attempt == 1) lease = kLease;
        EXPECT_EQ(card.evidence.id, kCard2);
        EXPECT_EQ(turboError([&] { store->markCardRetryable(kCard2, kOtherLease, "x"); }), E::leaseMismatch());
        store->markCardRetryable(kCard2, lease, "  read failed " + std::to_string(attempt) + "\n");
    }
    EXPECT_TRUE(store->hasCardsNeedingHuman(kRun, kBatch));
    auto cards = store->loadCards(kRun, kBatch);
    EXPECT_EQ(cards[0].state, TurboPersistedCardState::needsHuman);
    EXPECT_EQ(cards[0].lastError, "read failed 3");
    EXPECT_EQ(tops(store->leasePendingCards(kRun, kBatch, 5, kOtherLease, 30)), (std::vector<double>{120}));
}

TEST_F(TurboStoreTest, RetryMessagesAreTrimmedCutAndNeverBlank) {
    storeBatch();
    store->upsertCard(cardEvidence());
    struct Case {
        std::string error, stored;
    } cases[] = {{" \n\t \r\n", "card processing failed without details"},
                 {std::string(3000, 'x'), std::string(2000, 'x')},
                 {std::string(2500, 'x').replace(0, 3, "品"), "品" + std::string(1999, 'x')}};
    for (const auto& c : cases) {
        store->leasePendingCards(kRun, kBatch, 1, kLease, 1);
        store->markCardRetryable(kCard, kLease, c.error);
        EXPECT_EQ(store->loadCards(kRun, kBatch)[0].lastError, c.stored);
    }
}

TEST_F(TurboStoreTest, ExpiredCardLeasesReturnWorkOrSetItAside) {
    storeBatch();
    store->upsertCard(cardEvidence(kCard, 100));
    store->upsertCard(cardEvidence(kCard2, 110));
    // kCard reaches its third lease with a blank error; kCard2 has one lease and an error.
    for (int i = 0; i < 2; ++i) {
        store->leasePendingCards(kRun, kBatch, 1, kLease, 1);
        store->markCardRetryable(kCard, kLease, "");
    }
    raw("UPDATE turbo_cards SET last_error = '   ' WHERE id = '" + kCard.uppercaseString() + "'", true);
    store->leasePendingCards(kRun, kBatch, 2, kLease, 100);
    raw("UPDATE turbo_cards SET last_error = ' kept ' WHERE id = '" + kCard2.uppercaseString() + "'", true);
    store->restoreExpiredCardLeases(kRun, 100);  // leased exactly at the cut-off: kept
    EXPECT_EQ(store->loadCards(kRun, kBatch)[0].state, TurboPersistedCardState::processing);
    store->restoreExpiredCardLeases(kRun, std::nan(""));
    store->restoreExpiredCardLeases(kRun, 130.5 - 30);
    auto cards = store->loadCards(kRun, kBatch);
    EXPECT_EQ(cards[0].state, TurboPersistedCardState::needsHuman);
    EXPECT_EQ(cards[0].lastError, "processing lease expired after maximum attempts");
    EXPECT_EQ(cards[1].state, TurboPersistedCardState::discovered);
    EXPECT_EQ(cards[1].lastError, " kept ");
    EXPECT_EQ(cards[1].leaseID, std::nullopt);
}

TEST_F(TurboStoreTest, CommitsUnderALeaseAndOutsideOneAreRecordedOnce) {
    storeBatch();
    store->upsertCard(cardEvidence(kCard, 100));
    store->upsertCard(cardEvidence(kCard2, 110));
    store->leasePendingCards(kRun, kBatch, 1, kLease, 1);
    EXPECT_EQ(turboError([&] { store->markCardCommitted(kCard, kLease, -1, 5); }),
              E::invalidTransition("TurboPersistedCard", kCard));
    EXPECT_FALSE(store->reconcileCommittedMarker(kCard, 4, 5));  // under a lease: untouched
    EXPECT_EQ(turboError([&] { store->markCardCommitted(kCard, 4, 5); }),
              E::invalidTransition("TurboPersistedCard", kCard));
    store->markCardCommitted(kCard, kLease, 4, 5);
    store->markCardCommitted(kCard, kLease, 4, 6);  // repeated: harmless
    EXPECT_EQ(turboError([&] { store->markCardCommitted(kCard, kLease, 5, 6); }), E::leaseMismatch());
    auto cards = store->loadCards(kRun, kBatch);
    EXPECT_EQ(cards[0].committedSegment, 4);
    EXPECT_EQ(cards[0].committedAt, 5);

    EXPECT_TRUE(store->reconcileCommittedMarker(kCard2, 7, 8));
    EXPECT_TRUE(store->reconcileCommittedMarker(kCard2, 7, 9));
    EXPECT_FALSE(store->reconcileCommittedMarker(kCard2, 6, 9));
    auto unknown = Uuid::random();
    EXPECT_EQ(turboError([&] { store->reconcileCommittedMarker(unknown, 1, 1); }),
              E::missingRecord("TurboPersistedCard", unknown));
}

// What the collection watchdog counts as a turbo run's progress before its products.
TEST_F(TurboStoreTest, TheCollectionStoreCountsARunsCardsNotYetCommitted) {
    auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
    TempFolder standardOnly;
    CollectionRepository withoutTurboTables((standardOnly.path() / "collection.sqlite3").string(), clock);
    withoutTurboTables.migrate();
    EXPECT_EQ(withoutTurboTables.pendingTurboCardCount(kRun), 0);

    CollectionRepository collection(path.string(), clock);
    collection.migrate();
    storeBatch();
    for (const auto& [card, y] : {std::pair{kCard, 100.0}, {kCard2, 110.0}, {kCard3, 120.0}})
        store->upsertCard(cardEvidence(card, y));
    EXPECT_EQ(collection.pendingTurboCardCount(kRun), 3);
    store->leasePendingCards(kRun, kBatch, 1, kLease, 1);
    store->markCardCommitted(kCard, kLease, 4, 5);
    EXPECT_EQ(collection.pendingTurboCardCount(kRun), 2);
    EXPECT_EQ(collection.pendingTurboCardCount(Uuid::random()), 0);
}

namespace {

TurboKeptCardReading keptReading(const Uuid& card) {
    TurboKeptCardReading reading;
    auto& r = reading.recognized;
    r.cardID = card;
    r.name = "鲜牛奶 250ml";
    r.currentPriceCents = 1290;
    r.regularPriceCents = 1590;
    r.salesRaw = "月售 120";
    r.salesCount = 120;
    r.category.primary = "乳品";
    r.category.secondary = "鲜奶";
    r.lines = {{"鲜牛奶 250ml", 0.987654321, {0.1, 0.2, 0.5, 0.05}, RecognizedLineRole::name},
               {"¥12.90", 0.9, {0.1, 0.6, 0.2, 0.05}, RecognizedLineRole::prominentPrice},
               {"¥15.90", 0.9, {0.4, 0.6, 0.15, 0.05}, RecognizedLineRole::struckPrice, true}};
    r.agreeingSourceFrameIDs = {kFrameA, kFrameB};
    r.fieldProofs = {{TurboOCRField::currentPrice, "1290", {kFrameA, kFrameB},
                      {{kFrameA, {1, 2, 30, 10}, "1290"}, {kFrameB, {1, 32, 30, 10}, "1290"}}}};
    reading.image = {"images/ab/abcdef.png", 18446744073709551557ull, kFrameA};
    return reading;
}

}  // namespace

TEST_F(TurboStoreTest, AKeptReadingOutlivesTheStoreAndGoesWithItsCardsCommit) {
    storeBatch();
    store->upsertCard(cardEvidence(kCard, 100));
    store->upsertCard(cardEvidence(kCard2, 110));
    EXPECT_EQ(store->keptCardReading(kCard), std::nullopt);
    EXPECT_TRUE(store->keepCardReading(kCard, keptReading(kCard), 5));
    EXPECT_TRUE(store->keepCardReading(kCard, keptReading(kCard), 6));  // repeated: the first stays
    // A name settled on the surer of two readings keeps what its validation needs.
    auto settled = keptReading(kCard2);
    settled.recognized.fieldProofs.push_back({TurboOCRField::name, "鲜牛奶250ml", {kFrameA, kFrameB},
                                              {{kFrameA, {1, 2, 30, 10}, "鲜牛奶250ml"},
                                               {kFrameB, {1, 32, 30, 10}, "鲜牛如250ml"}},
                                              TurboOutvotedCharacter{kFrameB, 0.61, 0.93}});
    EXPECT_TRUE(store->keepCardReading(kCard2, settled, 5));
    reopen();
    EXPECT_EQ(store->keptCardReading(kCard), keptReading(kCard));
    EXPECT_EQ(store->keptCardReading(kCard2), settled);

    // Committed under a lease or outside one, the card's reading goes in the same transaction.
    store->leasePendingCards(kRun, kBatch, 1, kLease, 1);
    store->markCardCommitted(kCard, kLease, 4, 5);
    EXPECT_EQ(store->keptCardReading(kCard), std::nullopt);
    EXPECT_TRUE(store->reconcileCommittedMarker(kCard2, 7, 8));
    EXPECT_EQ(count("SELECT COUNT(*) FROM turbo_card_readings"), 0);

    // A committed or unknown card keeps nothing.
    EXPECT_FALSE(store->keepCardReading(kCard, keptReading(kCard), 9));
    EXPECT_FALSE(store->keepCardReading(kCard3, keptReading(kCard3), 9));
    EXPECT_EQ(count("SELECT COUNT(*) FROM turbo_card_readings"), 0);
}
