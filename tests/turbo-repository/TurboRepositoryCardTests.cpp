#include "TurboRepositoryTestSupport.hpp"
using namespace zintaro;
using namespace zintaro::testing;

TEST_F(TurboStoreTest, SmokeCardStoredAndLoaded) {
    storeBatch();
    store->upsertCard(cardEvidence());
    auto cards = store->loadCards(kRun, kBatch);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].evidence, cardEvidence());
    reopen();
    store->migrate();
}
