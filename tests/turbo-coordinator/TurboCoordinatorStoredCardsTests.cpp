// Cards sealed while their list is still scanned are stored at once and committed only once
// the list's end is proven, in list order; meanwhile only the frames their evidence reads are
// kept, so a long list does not keep its whole length on disk. A run killed in between
// resumes without committing early and without losing a frame a stored card reads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "ScriptedTurboWorld.hpp"

namespace zintaro {
namespace {

using namespace scripted;

void expectEveryCardCommittedOnce(DurableStore& store) {
    std::lock_guard lock(store.mutex);
    EXPECT_EQ(static_cast<int>(store.collectionProducts.size()), store.expectedCardCount());
    for (const auto& [id, card] : store.cards)
        EXPECT_EQ(card.state, TurboPersistedCardState::committed) << card.lastError.value_or("") << " at " << card.evidence.logicalRect.minY();
    EXPECT_TRUE(store.rawFiles.empty()) << store.rawFiles.size() << " raw frame files left";
}

// Whether the first category's end is proven; the store's lock is held by the caller.
bool firstCategoryEndedLocked(const DurableStore& store) {
    const auto& evidence = store.batches.front().proof.evidence;
    return std::any_of(evidence.begin(), evidence.end(),
                       [](const auto& e) { return e.kind == TurboCategoryEvidenceKind::end; });
}

bool firstCategoryEnded(DurableStore& store) {
    std::lock_guard lock(store.mutex);
    return firstCategoryEndedLocked(store);
}

// Readings that take a while, counted while they run: the most at once shows whether two
// readers were at it together.
struct ReadingsAtOnce {
    std::atomic<int> now = 0, most = 0;
    void take(std::chrono::milliseconds duration) {
        const int running = ++now;
        int seen = most.load();
        while (running > seen && !most.compare_exchange_weak(seen, running)) {
        }
        std::this_thread::sleep_for(duration);
        --now;
    }
};

// What the store holds when a card is leased for its commit.
struct AtCardLease {
    int leases = 0;
    int beforeTheEnd = 0;  // leases while the card's batch had no end evidence
    bool first = true;
    bool cutScreenFrameKept = true;
    std::vector<double> committedTops;  // logical tops of the committed cards, in commit order
};

// Watches every card lease of the first category; the frame of screen `cutScreen` shows only
// a card cut by the list's edge, which other frames show whole.
std::function<void(const std::string&, const Uuid&)> watchCardLeases(DurableStore& store, AtCardLease& seen,
                                                                     std::mutex& mutex, int cutScreen) {
    return [&store, &seen, &mutex, cutScreen](const std::string& point, const Uuid& cardID) {
        if (point != "leasePendingCardWork") return;
        std::lock_guard storeLock(store.mutex);
        std::lock_guard lock(mutex);
        const auto& card = store.cards.at(cardID);
        const auto& batch = store.batches.front();
        if (card.batchID != batch.batch.id) return;
        ++seen.leases;
        if (!firstCategoryEndedLocked(store)) ++seen.beforeTheEnd;
        if (std::exchange(seen.first, false)) {
            for (const auto& [id, frame] : store.frames)
                if (frame.record.batchID == batch.batch.id && frame.screen == cutScreen && !frame.planTaskID)
                    seen.cutScreenFrameKept = store.rawFiles.count(frame.record.relativePath) > 0;
        }
        seen.committedTops.push_back(card.evidence.logicalRect.minY());
    };
}

// The run started again after a kill: no card is leased before the end is proven, and every
// card is committed once, in list order.
struct ResumedRunWatch {
    std::function<void(ScriptedRun&)> arrange;
};

void expectTheResumedRunCommitsEveryCardOnceAfterTheEnd(const std::shared_ptr<DurableStore>& store,
                                                        const ResumedRunWatch& watch = {}) {
    store->killed = false;
    ScriptedRun second(store);
    if (watch.arrange) watch.arrange(second);
    second.ports->coveredOnlyAboveEachFrame = true;
    AtCardLease seen;
    std::mutex mutex;
    second.ports->hook = watchCardLeases(*store, seen, mutex, 2);
    second.run();
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.beforeTheEnd, 0);
    EXPECT_TRUE(std::is_sorted(seen.committedTops.begin(), seen.committedTops.end()));
}

// A frame is let go once no card reads it and the axis is covered past it: at once where its
// own analysis resolves it, or once later frames cover it, as a scanned frame's never does.
TEST(TurboCoordinatorStoredCards, CardsSealedDuringTheScanAreStoredAtOnceAndCommittedInListOrderAfterTheEnd) {
    for (const bool coveredLater : {false, true}) {
        SCOPED_TRACE(coveredLater ? "frames covered by later frames" : "frames resolved by their own analysis");
        auto store = storeWith({{"Fruit", 8, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
        ScriptedRun run(store);
        run.ports->coveredOnlyAboveEachFrame = coveredLater;
        AtCardLease seen;
        std::mutex mutex;
        run.ports->hook = watchCardLeases(*store, seen, mutex, 2);
        run.run();
        expectEveryCardCommittedOnce(*store);
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.beforeTheEnd, 0);
        EXPECT_FALSE(seen.cutScreenFrameKept) << "a frame no stored card reads is let go before the end";
        EXPECT_TRUE(std::is_sorted(seen.committedTops.begin(), seen.committedTops.end()));
    }
}

// Killed while the list is scanned, with cards stored and none committed: the resumed run
// keeps the frames those cards read, commits them only once the end is proven, each once.
TEST(TurboCoordinatorStoredCards, ARunKilledWithCardsStoredBeforeTheEndCommitsThemOnlyAfterItWhenResumed) {
    auto store = storeWith({{"Fruit", 10, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    {
        ScriptedRun first(store);
        first.ports->framesDuringSelection = 1;
        first.ports->coveredOnlyAboveEachFrame = true;
        first.ports->hook = [&store](const std::string& point, const Uuid&) {
            if (point != "leasePendingFrame") return;
            std::lock_guard lock(store->mutex);
            if (store->cards.size() >= 5) throw Killed();
        };
        EXPECT_THROW(first.run(), Killed);
        std::lock_guard lock(store->mutex);
        ASSERT_GE(store->cards.size(), 5u);
        EXPECT_TRUE(store->collectionProducts.empty());
    }
    expectTheResumedRunCommitsEveryCardOnceAfterTheEnd(store);
}

// Which cards of the first category were read while its end was not yet proven, and how
// often each card of the run was read.
struct Readings {
    std::mutex mutex;
    std::set<Uuid> beforeTheEnd;
    std::map<Uuid, int> reads;
};

void watchReadings(ScriptedRun& run, DurableStore& store, Readings& readings) {
    run.recognizer->before = [&store, &readings](const TurboCardEvidence& evidence) {
        bool firstBeforeItsEnd;
        {
            std::lock_guard storeLock(store.mutex);
            firstBeforeItsEnd =
                evidence.batchID == store.batches.front().batch.id && !firstCategoryEndedLocked(store);
        }
        std::lock_guard lock(readings.mutex);
        ++readings.reads[evidence.id];
        if (firstBeforeItsEnd) readings.beforeTheEnd.insert(evidence.id);
    };
}

// Whether every card stored so far has been read and its reading kept; the capture waits for
// it before it takes its next frame, so that whether a card is read ahead does not depend on
// the timing. A reading that has begun is not enough: the kill that follows would then find
// it not yet kept.
bool everyStoredCardRead(DurableStore& store) {
    std::lock_guard storeLock(store.mutex);
    return std::all_of(store.cards.begin(), store.cards.end(), [&](const auto& entry) {
        return entry.second.state == TurboPersistedCardState::committed || store.keptReadings.count(entry.first);
    });
}

// Idle recognition workers read the stored cards while the list is still scanned; the commits
// still wait for the end proof and follow the list's order, each card committed once.
TEST(TurboCoordinatorStoredCards, StoredCardsAreReadWhileTheListIsScannedAndCommittedOnlyAfterTheEnd) {
    for (const bool coveredLater : {false, true}) {
        SCOPED_TRACE(coveredLater ? "frames covered by later frames" : "frames resolved by their own analysis");
        auto store = storeWith({{"Fruit", 8, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
        ScriptedRun run(store);
        run.ports->coveredOnlyAboveEachFrame = coveredLater;
        Readings readings;
        watchReadings(run, *store, readings);
        AtCardLease seen;
        std::mutex mutex;
        const auto leases = watchCardLeases(*store, seen, mutex, 2);
        std::atomic<bool> waitedInVain = false;
        run.ports->hook = [&](const std::string& point, const Uuid& id) {
            if (point == "selectFrame" && !waitedInVain &&
                !eventually([&] { return everyStoredCardRead(*store); }, 2.0))
                waitedInVain = true;
            leases(point, id);
        };
        run.run();
        expectEveryCardCommittedOnce(*store);
        EXPECT_FALSE(waitedInVain) << "a stored card was not read while the list was scanned";
        int firstCategoryCards = 0;
        {
            std::lock_guard storeLock(store->mutex);
            for (const auto& [id, card] : store->cards) firstCategoryCards += card.batchID == store->batches.front().batch.id;
        }
        std::lock_guard lock(mutex);
        std::lock_guard readingsLock(readings.mutex);
        EXPECT_GE(static_cast<int>(readings.beforeTheEnd.size()), firstCategoryCards - 1);
        EXPECT_EQ(seen.beforeTheEnd, 0);
        EXPECT_EQ(seen.leases, firstCategoryCards);
        EXPECT_TRUE(std::is_sorted(seen.committedTops.begin(), seen.committedTops.end()));
    }
}

// A long list's cards come faster than one reader reads them: then both workers read while
// no frame waits, so that the cards are not all left for after the end.
TEST(TurboCoordinatorStoredCards, ABacklogOfStoredCardsIsReadByBothWorkersDuringTheScan) {
    auto store = storeWith({{"Fruit", 6, 4}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    ReadingsAtOnce beforeTheEnd;
    run.recognizer->before = [&](const TurboCardEvidence& evidence) {
        if (evidence.batchID != store->batches.front().batch.id || firstCategoryEnded(*store)) return;
        beforeTheEnd.take(std::chrono::milliseconds(100));
    };
    AtCardLease seen;
    std::mutex leaseMutex;
    run.ports->hook = watchCardLeases(*store, seen, leaseMutex, -1);
    run.run();
    expectEveryCardCommittedOnce(*store);
    EXPECT_GE(beforeTheEnd.most.load(), 2) << "the backlog was read by one worker while the list was scanned";
    std::lock_guard lock(leaseMutex);
    EXPECT_EQ(seen.beforeTheEnd, 0);
    EXPECT_TRUE(std::is_sorted(seen.committedTops.begin(), seen.committedTops.end()));
}

// Cards still unread when the end is proven are read by a second reader beside the commits:
// two readings at once, each card read once, the commits still in list order. So are the
// cards of the last screen, which are sealed only by the end itself.
TEST(TurboCoordinatorStoredCards, CardsUnreadAtTheEndAreReadTwoAtATimeWhileTheCommitsKeepTheListsOrder) {
    const struct {
        const char* name;
        CategoryScript fruit;
        int sealAfter;
    } cases[] = {
        {"cards stored during the scan", {"Fruit", 8, 1, /*cutScreen=*/2}, 1},
        {"cards sealed by the end itself", {"Fruit", 2, 3}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = storeWith({c.fruit, {"Drinks", 2, 1}});
        ScriptedRun run(store, c.sealAfter);
        auto ended = [&store] { return firstCategoryEnded(*store); };
        std::mutex mutex;
        std::map<Uuid, int> reads;
        ReadingsAtOnce afterTheEnd;
        std::atomic<bool> oneHeld = false;
        run.recognizer->before = [&](const TurboCardEvidence& evidence) {
            {
                std::lock_guard lock(mutex);
                ++reads[evidence.id];
            }
            if (evidence.batchID != store->batches.front().batch.id) return;
            // The first card read during the scan holds one reader until the end, so that
            // the list's last cards are still unread then.
            if (!ended()) {
                if (!oneHeld.exchange(true)) eventually(ended, 5.0);
                return;
            }
            afterTheEnd.take(std::chrono::milliseconds(30));
        };
        AtCardLease seen;
        std::mutex leaseMutex;
        run.ports->hook = watchCardLeases(*store, seen, leaseMutex, 2);
        run.run();
        expectEveryCardCommittedOnce(*store);
        EXPECT_GE(afterTheEnd.most.load(), 2) << "the cards left at the end were read one after another";
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, count] : reads) EXPECT_EQ(count, 1) << "a card was read twice";
        }
        std::lock_guard lock(leaseMutex);
        EXPECT_EQ(seen.beforeTheEnd, 0);
        EXPECT_TRUE(std::is_sorted(seen.committedTops.begin(), seen.committedTops.end()));
    }
}

// Killed after cards were read ahead and before the end was proven: the resumed run commits
// them from their kept readings, without reading them again at the commit, each once, after
// the end, in list order.
TEST(TurboCoordinatorStoredCards, ARunKilledAfterCardsWereReadAheadLosesNoneOfThemWhenResumed) {
    // Killed after a few cards were read, and after every card of the list was: then no frame
    // is held for any of them when the run resumes, and nothing sealed afterwards is left to
    // commit them with.
    for (const std::size_t readBeforeTheKill : {std::size_t{3}, std::size_t{10}}) {
        SCOPED_TRACE(std::to_string(readBeforeTheKill) + " cards read before the kill");
        std::set<Uuid> keptBeforeTheKill;
        auto store = storeWith({{"Fruit", 10, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
        {
            ScriptedRun first(store);
            first.ports->framesDuringSelection = 1;
            first.ports->coveredOnlyAboveEachFrame = true;
            Readings readings;
            watchReadings(first, *store, readings);
            first.ports->hook = [&](const std::string& point, const Uuid&) {
                if (point != "selectFrame") return;
                eventually([&] { return everyStoredCardRead(*store); }, 2.0);
                std::lock_guard lock(readings.mutex);
                if (readings.beforeTheEnd.size() >= readBeforeTheKill) throw Killed();
            };
            EXPECT_THROW(first.run(), Killed);
            std::lock_guard lock(store->mutex);
            EXPECT_TRUE(store->collectionProducts.empty());
            EXPECT_GE(store->keptReadings.size(), readBeforeTheKill);
            for (const auto& [id, reading] : store->keptReadings) keptBeforeTheKill.insert(id);
        }
        std::set<Uuid> readAgain;
        std::mutex mutex;
        ResumedRunWatch watch{[&](ScriptedRun& second) {
            second.recognizer->before = [&, store = second.store](const TurboCardEvidence& evidence) {
                const bool ended = firstCategoryEnded(*store);
                std::lock_guard lock(mutex);
                if (ended && keptBeforeTheKill.count(evidence.id)) readAgain.insert(evidence.id);
            };
        }};
        expectTheResumedRunCommitsEveryCardOnceAfterTheEnd(store, watch);
        std::lock_guard lock(mutex);
        EXPECT_TRUE(readAgain.empty()) << readAgain.size() << " cards with kept readings were read again at their commits";
    }
}

// The frames of the first category's stored cards when the first of them is leased for its
// commit: those read only by cards whose readings are kept (the last screen's aside), how
// many of them are still on disk, and how many frames of cards without a kept reading are
// missing.
struct FramesAtFirstLease {
    bool seen = false;
    int keptOnly = 0;
    int keptOnlyOnDisk = 0;
    int unkeptMissing = 0;
};

void watchFramesAtFirstLease(ScriptedRun& run, DurableStore& store, FramesAtFirstLease& frames) {
    run.ports->hook = [&store, &frames](const std::string& point, const Uuid&) {
        if (point != "leasePendingCardWork" || frames.seen) return;
        std::lock_guard lock(store.mutex);
        frames.seen = true;
        const auto batchID = store.batches.front().batch.id;
        std::set<Uuid> kept, unkept;
        for (const auto& [id, card] : store.cards) {
            if (card.batchID != batchID) continue;
            for (const auto& frame : cardSourceFrameIDs(card.evidence))
                (store.keptReadings.count(id) ? kept : unkept).insert(frame);
        }
        const int lastScreen = store.categories.front().screens - 1;
        for (const auto& id : kept) {
            // A frame of the last screen waits for the end whatever reads it: nothing below covers it.
            if (unkept.count(id) || store.frames.at(id).screen == lastScreen) continue;
            ++frames.keptOnly;
            frames.keptOnlyOnDisk += store.rawFiles.count(store.frames.at(id).record.relativePath) > 0;
        }
        for (const auto& id : unkept) frames.unkeptMissing += store.rawFiles.count(store.frames.at(id).record.relativePath) == 0;
    };
}

// A card read ahead keeps its reading in the store and lets go of the frames only it reads
// before the end is proven; a card whose reading is not kept keeps its frames. Each is
// committed once, the kept one from its reading without reading it again.
TEST(TurboCoordinatorStoredCards, AReadAheadCardsReadingIsKeptItsFramesGoBeforeTheEndAndItIsCommittedFromIt) {
    auto store = storeWith({{"Fruit", 8, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    Readings readings;
    watchReadings(run, *store, readings);
    std::optional<Uuid> refused;  // under the store's lock
    run.ports->refusesToKeep = [&refused](const Uuid& card) {
        if (!refused) refused = card;
        return *refused == card;
    };
    FramesAtFirstLease frames;
    watchFramesAtFirstLease(run, *store, frames);
    run.run();
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(store->keptReadings.empty()) << "a committed card left its reading";
    ASSERT_TRUE(frames.seen);
    ASSERT_TRUE(refused);
    EXPECT_GT(frames.keptOnly, 0);
    EXPECT_EQ(frames.keptOnlyOnDisk, 0) << "frames only kept cards read stayed until the end";
    EXPECT_EQ(frames.unkeptMissing, 0);
    std::lock_guard readingsLock(readings.mutex);
    EXPECT_EQ(readings.reads[*refused], 2) << "a card without a kept reading is read again at its commit";
    int readOnce = 0;
    for (const auto& id : readings.beforeTheEnd) readOnce += id != *refused && readings.reads[id] == 1;
    EXPECT_EQ(readOnce, static_cast<int>(readings.beforeTheEnd.size()) - 1);
}

// A kept reading is checked at the commit like a fresh one: one altered in the store is
// rejected and the card given up, not stored; the other cards are committed.
TEST(TurboCoordinatorStoredCards, AnAlteredKeptReadingIsRejectedAtItsCommitAndNotStored) {
    auto store = storeWith({{"Fruit", 8, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    run.validator->rejects = [](const TurboRecognizedCard& card) { return card.name == "altered"; };
    std::optional<Uuid> altered;
    run.ports->hook = [&](const std::string& point, const Uuid& cardID) {
        if (point != "leasePendingCardWork" || altered) return;
        std::lock_guard lock(store->mutex);
        if (auto found = store->keptReadings.find(cardID); found != store->keptReadings.end()) {
            found->second.recognized.name = "altered";
            altered = cardID;
        }
    };
    run.run();
    std::lock_guard lock(store->mutex);
    ASSERT_TRUE(altered) << "no card was committed from a kept reading";
    EXPECT_EQ(store->collectionProducts.count(*altered), 0u);
    EXPECT_EQ(static_cast<int>(store->collectionProducts.size()), store->expectedCardCount() - 1);
    EXPECT_EQ(store->cards.at(*altered).state, TurboPersistedCardState::needsHuman);
    ASSERT_EQ(store->issues.size(), 1u);
    // The operator reads why in Chinese; a validation failure has no sentence of its own.
    EXPECT_EQ(store->issues[0].reason, "商品卡片多次识别失败");
}

// Killed between a card's product and its committed marker, with its reading kept: the
// resumed run finds the product, marks the card and drops the reading; one product each.
TEST(TurboCoordinatorStoredCards, ARunKilledBetweenAKeptCardsProductAndItsMarkerStoresItOnce) {
    auto store = storeWith({{"Fruit", 8, 1, /*cutScreen=*/2}, {"Drinks", 2, 1}});
    std::optional<Uuid> killedAt;
    {
        ScriptedRun first(store);
        first.ports->hook = [&](const std::string& point, const Uuid& cardID) {
            if (point != "leasePendingCardWork" || killedAt) return;
            std::lock_guard lock(store->mutex);
            if (!store->keptReadings.count(cardID)) return;
            killedAt = cardID;
            store->collectionProducts[cardID] = 1;  // the product is in, the marker is not
            throw Killed();
        };
        EXPECT_THROW(first.run(), Killed);
    }
    ASSERT_TRUE(killedAt);
    store->killed = false;
    ScriptedRun second(store);
    second.run();
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(store->keptReadings.empty());
}

}  // namespace
}  // namespace zintaro
