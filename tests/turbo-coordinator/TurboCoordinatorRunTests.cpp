#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "CoordinatorRunChecks.hpp"
#include "ScriptedTurboWorld.hpp"
#include "turbo/consensus/TurboConsensusError.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"

namespace zintaro {
namespace {

using namespace scripted;

TEST(TurboCoordinatorRun, ThreeCategoriesAreCollectedAndEveryCardIsCommittedOnce) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store);
    run.run();
    expectEveryCardCommittedOnce(*store);
    EXPECT_EQ(run.coordinator->stage(), TurboStage::completed);
    EXPECT_FALSE(run.coordinator->flags().runActive);
    EXPECT_EQ(run.coordinator->deferredFinalizationCount(), 0u);
}

// The capture outruns the loop: frames that waited in the ring when a scroll was requested
// show the screen just handled and are dropped without being selected, so each step waits
// for one fresh frame instead of the whole backlog.
TEST(TurboCoordinatorRun, FramesWaitingWhenAScrollIsRequestedAreDroppedUnselected) {
    auto store = storeWith({{"Fruit", 6, 2}});
    ScriptedRun run(store);
    run.ports->framesDuringSelection = 2;
    run.run();
    expectEveryCardCommittedOnce(*store);
    EXPECT_EQ(run.ports->selectedFromBeforeLatestScroll.load(), 0);
}

// At the list's end the gate skips every frame after the one stored, and those frames
// confirm the bottom; they were never stored, so the status must read the stored frame of
// their screen, not a file that was never written.
TEST(TurboCoordinatorRun, SkippedFramesConfirmTheBottomThroughTheStoredFrameOfTheirScreen) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store);
    run.ports->statusReadsFrame = true;
    run.ports->bottomConfirmedAtCall = 3;
    run.run();
    expectEveryCardCommittedOnce(*store);
}

TEST(TurboCoordinatorRun, CardsSealedOverSeveralFramesAreCommittedAtTheProvenEnd) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store, /*sealAfter=*/2);
    run.run();
    expectEveryCardCommittedOnce(*store);
}

// Once a category's end is proven and nothing of it needs its list on the screen, the walk to
// the next category runs beside the commits of its last cards, and the next batch is made only
// after the category completed. Manual mode, and a card only a rescan of the list completes,
// keep the walk after the completion.
TEST(TurboCoordinatorRun, TheWalkToTheNextCategoryRunsBesideTheLastCommitsWhenNothingNeedsTheList) {
    struct Case {
        const char* name;
        CollectionInteractionMode mode;
        int cutScreen;
        bool walksBesideTheCommits;
    };
    for (const Case& c : {Case{"automatic", CollectionInteractionMode::automatic, -1, true},
                          Case{"manual", CollectionInteractionMode::manual, -1, false},
                          Case{"a card cut at the list's end", CollectionInteractionMode::automatic, 2, false}}) {
        SCOPED_TRACE(c.name);
        auto store = storeWith({{"Fruit", 3, 2, c.cutScreen}, {"Drinks", 2, 3}});
        ScriptedRun run(store);
        run.coordinator->setInteractionMode(c.mode);
        std::mutex walksMutex;
        std::map<Uuid, TurboBatchState> stateWhenTheWalkBegan;  // by the batch walked away from
        run.ports->hook = [&](const std::string& point, const Uuid& id) {
            if (point == "walkToNextCategory") {
                TurboBatchState state;
                {
                    std::lock_guard lock(store->mutex);
                    state = store->batches[store->batchIndex(id)].batch.state;
                }
                std::lock_guard lock(walksMutex);
                stateWhenTheWalkBegan[id] = state;
                return;
            }
            if (point != "leasePendingCardWork" || !c.walksBesideTheCommits) return;
            // The commits wait for the walk: it must not need them to end before it begins.
            Uuid batch;
            {
                std::lock_guard lock(store->mutex);
                batch = store->cards.at(id).batchID;
                // The last category has none after it.
                if (store->batches[store->batchIndex(batch)].categoryIndex + 1 == static_cast<int>(store->categories.size()))
                    return;
            }
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(walksMutex);
                return stateWhenTheWalkBegan.count(batch) > 0;
            })) << "no walk began beside the commits";
        };
        run.run();
        expectEveryCardCommittedOnce(*store);
        ASSERT_EQ(store->batches.size(), 2u);
        std::lock_guard lock(walksMutex);
        ASSERT_EQ(stateWhenTheWalkBegan.count(store->batches[0].batch.id), 1u);
        EXPECT_EQ(stateWhenTheWalkBegan[store->batches[0].batch.id] == TurboBatchState::completed,
                  !c.walksBesideTheCommits);
        // The next batch is made only once the one walked away from is complete.
        EXPECT_EQ(run.ports->stateOfTheBatchLeft, std::vector<TurboBatchState>{TurboBatchState::completed});
    }
}

struct KillCase {
    const char* name;
    const char* point;
    int occurrence;  // the n-th time the point is reached
};

class KilledRun : public testing::TestWithParam<KillCase> {};

TEST_P(KilledRun, IsRecoveredFromTheSameStoreWithEveryCardCommittedOnce) {
    auto store = storeWith(threeCategories());
    {
        ScriptedRun first(store);
        auto reached = std::make_shared<std::atomic<int>>(0);
        first.ports->hook = [&, reached](const std::string& point, const Uuid&) {
            if (point == GetParam().point && ++*reached == GetParam().occurrence) throw Killed();
        };
        EXPECT_THROW(first.run(), Killed);
        EXPECT_FALSE(first.coordinator->flags().runActive);
    }
    store->killed = false;
    ScriptedRun second(store);
    second.run();
    expectEveryCardCommittedOnce(*store);
}

INSTANTIATE_TEST_SUITE_P(Points, KilledRun,
                         testing::Values(KillCase{"AfterAFrameRow", "appendFrame", 5},
                                         KillCase{"AfterARawFileBeforeItsRow", "storeRawFrame", 9},
                                         KillCase{"AfterACardLease", "leasePendingCardWork", 3},
                                         KillCase{"MidFinalisation", "saveWatermark", 4},
                                         KillCase{"InTheSecondCategory", "appendFrame", 14},
                                         KillCase{"WhileWalkingToTheNextCategory", "walkToNextCategory", 1}),
                         [](const testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// Killed after the second category's entry frames were stored but before its entry evidence:
// those frames precede the entry the next start proves, so no card may be read from them. They
// are let go, the category is entered again, and every card is committed once.
TEST(TurboCoordinatorRun, FramesStoredBeforeAnEntryThatWasNeverStoredAreLetGo) {
    auto store = storeWith(threeCategories());
    {
        ScriptedRun first(store);
        auto reached = std::make_shared<std::atomic<int>>(0);
        // The first category's entry and end, then the second category's entry.
        first.ports->hook = [reached](const std::string& point, const Uuid&) {
            if (point == "upsertCategoryEvidence" && ++*reached == 3) throw Killed();
        };
        EXPECT_THROW(first.run(), Killed);
    }
    std::set<Uuid> beforeEntry;
    {
        std::lock_guard lock(store->mutex);
        ASSERT_EQ(store->batches.size(), 2u);
        ASSERT_FALSE(store->batches.back().proof.holds(TurboCategoryEvidenceKind::entry));
        for (const auto& [id, frame] : store->frames)
            if (frame.record.batchID == store->batches.back().batch.id) beforeEntry.insert(id);
    }
    ASSERT_FALSE(beforeEntry.empty());
    store->killed = false;
    ScriptedRun second(store);
    second.run();
    expectEveryCardCommittedOnce(*store);
    std::lock_guard lock(store->mutex);
    for (const auto& id : beforeEntry) EXPECT_EQ(store->frames.at(id).record.state, TurboFrameState::ambiguous);
    for (const auto& [id, card] : store->cards)
        for (const auto& frame : cardSourceFrameIDs(card.evidence))
            EXPECT_FALSE(beforeEntry.count(frame)) << "a card read from a frame taken before its entry";
}

// A card that fails its third attempt is given up: a product issue under its category and a
// line of the run's log the operator reads. In automatic mode the run goes on; in manual mode
// the category waits for the operator before it completes, and the next start completes it
// without trying the card again.
TEST(TurboCoordinatorRun, AnUnreadableCardIsGivenUpAsAProductIssueAndItsCategoryCompletes) {
    struct Case {
        const char* name;
        CollectionInteractionMode mode;
        bool waitsForOperator;
    };
    for (const Case& c : {Case{"automatic", CollectionInteractionMode::automatic, false},
                          Case{"manual", CollectionInteractionMode::manual, true}}) {
        SCOPED_TRACE(c.name);
        auto store = storeWith(threeCategories());
        const uint64_t unreadableHash = cardHash(1, 1, 2);
        const auto unreadable = [&](const TurboCardEvidence& evidence) {
            return evidence.id == cardIdentity(evidence.batchID, unreadableHash);
        };
        {
            ScriptedRun run(store);
            run.recognizer->unreadable = unreadable;
            run.coordinator->setInteractionMode(c.mode);
            if (c.waitsForOperator) {
                try {
                    run.run();
                    ADD_FAILURE() << "the run did not wait for the operator";
                } catch (const TurboCollectionError& error) {
                    EXPECT_EQ(error.kind(), TurboCollectionError::Case::cardNeedsHuman);
                }
                EXPECT_EQ(run.coordinator->stage(), TurboStage::waitingForUser);
                std::lock_guard lock(store->mutex);
                ASSERT_EQ(store->batches.size(), 2u);  // nothing after the card's category
                EXPECT_NE(store->batches[1].batch.state, TurboBatchState::completed);
            } else {
                run.run();
            }
            std::lock_guard lock(run.eventsMutex);
            EXPECT_TRUE(std::any_of(run.events.begin(), run.events.end(), [](const CollectionLogEvent& e) {
                return e.kind == CollectionLogEvent::Kind::warning && e.message.find("Drinks") != std::string::npos;
            })) << "no warning names the category";
        }
        if (c.waitsForOperator) {
            ScriptedRun again(store);
            again.recognizer->unreadable = unreadable;
            again.coordinator->setInteractionMode(c.mode);
            again.run();
        }
        std::lock_guard lock(store->mutex);
        EXPECT_EQ(static_cast<int>(store->collectionProducts.size()), store->expectedCardCount() - 1);
        ASSERT_EQ(store->issues.size(), 1u);
        EXPECT_EQ(store->issues[0].category, "Drinks");
        EXPECT_EQ(store->issues[0].reason, "商品卡片多次识别失败");
        int needsHuman = 0;
        for (const auto& [id, card] : store->cards)
            if (card.state == TurboPersistedCardState::needsHuman) {
                ++needsHuman;
                EXPECT_EQ(card.attemptCount, 3);
            }
        EXPECT_EQ(needsHuman, 1);
        for (const auto& batch : store->batches) EXPECT_EQ(batch.batch.state, TurboBatchState::completed);
        EXPECT_TRUE(store->rawFiles.empty());
    }
}

// A given-up card's reason is what the operator reads among the product issues: a Chinese
// sentence, never the case of the error its last reading failed with. The run's log names the
// case of each failed reading.
TEST(TurboCoordinatorRun, AGivenUpCardsReasonIsChineseAndTheLogNamesEachFailedReading) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* reason;
        const char* logged;
    };
    using E = TurboConsensusError;
    const std::vector<Case> cases = {
        {"names that disagree", std::make_exception_ptr(E::fieldConflict(TurboOCRField::name, {})),
         "商品卡片的名称多次识别结果不一致", "fieldConflict"},
        {"prices that disagree", std::make_exception_ptr(E::fieldConflict(TurboOCRField::currentPrice, {})),
         "商品卡片的价格多次识别结果不一致", "fieldConflict"},
        {"no price read", std::make_exception_ptr(E::missingRequiredField(TurboOCRField::currentPrice, {})),
         "商品卡片上未能识别出价格", "missingRequiredField"},
        {"text recognition failed", std::make_exception_ptr(E::ocrFailed()), "商品卡片的文字识别失败", "ocrFailed"},
        {"a consensus error without its own sentence", std::make_exception_ptr(E::invalidEvidence()),
         "商品卡片多次识别失败", "invalidEvidence"},
        {"another error", std::make_exception_ptr(std::runtime_error("no agreement on the name")),
         "商品卡片多次识别失败", "no agreement on the name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = storeWith(threeCategories());
        const uint64_t unreadableHash = cardHash(1, 1, 2);
        ScriptedRun run(store);
        run.recognizer->unreadable = [&](const TurboCardEvidence& evidence) {
            return evidence.id == cardIdentity(evidence.batchID, unreadableHash);
        };
        run.recognizer->unreadableError = c.error;
        run.run();
        {
            std::lock_guard lock(store->mutex);
            ASSERT_EQ(store->issues.size(), 1u);
            EXPECT_EQ(store->issues[0].reason, c.reason);
        }
        const auto failed = eventsNamed(run, "turbo_card_reading_failed");
        ASSERT_EQ(failed.size(), 3u);
        for (size_t i = 0; i < failed.size(); ++i) {
            EXPECT_EQ(failed[i].details.at("attempt"), std::to_string(i + 1));
            EXPECT_EQ(failed[i].details.at("error"), c.logged);
        }
        const auto givenUp = eventsNamed(run, "turbo_card_needs_human");
        ASSERT_EQ(givenUp.size(), 1u);
        EXPECT_EQ(givenUp[0].details.at("error"), c.logged);
    }
}

TEST(TurboCoordinatorRun, AFrameRowThatCannotBeAppendedLeavesNoRawFile) {
    auto store = storeWith({{"Fruit", 2, 1}});
    ScriptedRun run(store);
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "storeRawFrame" && store->frames.size() == 4) run.ports->failNextAppend = true;
    };
    EXPECT_THROW(run.run(), std::runtime_error);
    std::lock_guard lock(store->mutex);
    for (const auto& path : store->rawFiles) {
        const bool named = std::any_of(store->frames.begin(), store->frames.end(),
                                       [&](const auto& f) { return f.second.record.relativePath == path; });
        EXPECT_TRUE(named) << path << " has no frame row";
    }
}

// A risk page or a dialog over the list when a batch's entry or end is proven: the run waits
// for the operator instead of failing, says why in its log, and the next start collects the
// store with nothing lost or doubled; the refused frames are never taken for list screens, not
// even those a recognition worker already held when they were refused.
TEST(TurboCoordinatorRun, AProofWhoseFramesDoNotShowTheCategoryHandsTheRunToTheOperator) {
    struct Row {
        TurboStationaryProofPhase::Kind phase;
        std::string logged;
    };
    for (const auto& row : {Row{TurboStationaryProofPhase::Kind::entry, "turbo_category_entry_not_shown"},
                            Row{TurboStationaryProofPhase::Kind::end, "turbo_category_end_not_shown"}}) {
        SCOPED_TRACE(row.logged);
        auto store = storeWith(threeCategories());
        std::vector<Uuid> unproven;
        {
            ScriptedRun first(store);
            first.ports->categoryNotShown = [&](const TurboStationaryProofRequest& request) {
                if (request.phase.kind != row.phase || request.context.batch.category.primary != "Drinks") return false;
                for (const auto& frame : request.frames) unproven.push_back(frame.record.id);
                return true;
            };
            try {
                first.run();
                ADD_FAILURE() << "the run completed";
            } catch (const TurboCollectionError& error) {
                EXPECT_EQ(error.kind(), TurboCollectionError::Case::invalidLifecycleBinding);
            }
            EXPECT_EQ(first.coordinator->stage(), TurboStage::waitingForUser);
            EXPECT_TRUE(first.coordinator->flags().waitingForHuman);
            EXPECT_FALSE(first.coordinator->flags().runActive);
            std::map<std::string, CollectionLogEvent> logged;
            {
                std::lock_guard lock(first.eventsMutex);
                for (const auto& event : first.events) logged.emplace(event.message, event);
            }
            ASSERT_TRUE(logged.count(row.logged));
            EXPECT_EQ(logged.at(row.logged).details.at("category"), "Drinks");
            ASSERT_TRUE(logged.count("turbo_waiting_for_user"));
            EXPECT_EQ(logged.at("turbo_waiting_for_user").details.at("error"), "invalidLifecycleBinding");
            EXPECT_FALSE(logged.count("turbo_run_failed"));
        }
        ScriptedRun second(store);
        second.run();
        expectEveryCardCommittedOnce(*store);
        ASSERT_EQ(unproven.size(), 3u);
        std::lock_guard lock(store->mutex);
        for (const auto& id : unproven) {
            const auto& record = store->frames.at(id).record;
            EXPECT_EQ(record.state, TurboFrameState::ambiguous);
            EXPECT_FALSE(store->placements.count(id));
            EXPECT_FALSE(store->rawFiles.count(record.relativePath));
        }
    }
}

// A scanned frame that cannot be aligned with the one before it (a risk page over the list)
// stops the run for the operator rather than failing it, and the next start finishes the store.
TEST(TurboCoordinatorRun, AScannedFrameThatCannotBeRegisteredHandsTheRunToTheOperator) {
    auto store = storeWith(threeCategories());
    {
        ScriptedRun first(store);
        std::atomic<int> analyses{0};
        first.ports->hook = [&](const std::string& point, const Uuid&) {
            if (point == "analyzeFrame" && ++analyses == 4)
                throw FrameRegistrationError(FrameRegistrationError::Case::ambiguousReprojection);
        };
        EXPECT_THROW(first.run(), FrameRegistrationError);
        EXPECT_EQ(first.coordinator->stage(), TurboStage::waitingForUser);
        EXPECT_TRUE(first.coordinator->flags().waitingForHuman);
        EXPECT_FALSE(first.coordinator->flags().runActive);
        EXPECT_EQ(eventsNamed(first, "turbo_frame_not_registered").size(), 1u);
        const auto waiting = eventsNamed(first, "turbo_waiting_for_user");
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].details.at("error"), "ambiguousReprojection");
        EXPECT_TRUE(eventsNamed(first, "turbo_run_failed").empty());
    }
    ScriptedRun second(store);
    second.run();
    expectEveryCardCommittedOnce(*store);
}

// A run that fails names its error in the log, where its last steps are.
TEST(TurboCoordinatorRun, AFailedRunLogsTheErrorThatEndedIt) {
    auto store = storeWith(threeCategories());
    ScriptedRun run(store);
    run.ports->hook = [](const std::string& point, const Uuid&) {
        if (point == "appendFrame") throw std::runtime_error("disk I/O error");
    };
    EXPECT_THROW(run.run(), std::runtime_error);
    const auto failed = eventsNamed(run, "turbo_run_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].details.at("error_kind"), "runtime_error");
    EXPECT_EQ(failed[0].details.at("error"), "disk I/O error");
}

// ---------------------------------------------------------------------------------------
// Lifecycle.

TEST(TurboCoordinatorLifecycle, FreeSpaceDecidesWhetherTheRunStarts) {
    struct Case {
        uint64_t bytes;
        bool starts;
        TurboCollectionCoordinator::DiskThresholds thresholds{};
    };
    const TurboCollectionCoordinator::DiskThresholds small{1'000'000'000ULL, 500'000'000ULL};
    for (const auto& c : {Case{19'999'999'999ULL, false}, Case{20'000'000'000ULL, true}, Case{999'999'999ULL, false, small},
                          Case{1'000'000'000ULL, true, small}}) {
        auto store = storeWith({{"Fruit", 1, 1}});
        ScriptedRun run(store, 1, c.thresholds);
        run.disk->bytes = c.bytes;
        if (c.starts) {
            EXPECT_NO_THROW(run.run());
            continue;
        }
        try {
            run.run();
            ADD_FAILURE() << "started";
        } catch (const TurboCollectionError& error) {
            EXPECT_EQ(error, TurboCollectionError::insufficientDisk(c.thresholds.startupMinimumBytes, c.bytes));
        }
        EXPECT_FALSE(run.coordinator->flags().runActive);
        std::lock_guard lock(store->mutex);
        EXPECT_TRUE(store->batches.empty());
    }
}

TEST(TurboCoordinatorLifecycle, ASecondRunWhileTheFirstMeasuresFreeSpaceIsRefused) {
    auto store = storeWith({{"Fruit", 2, 1}});
    ScriptedRun run(store);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    run.disk->before = [&] {
        if (++calls == 1) {
            entered.set_value();
            released.wait();
        }
    };
    auto first = std::async(std::launch::async, [&] { run.run(); });
    entered.get_future().wait();
    try {
        run.run();
        ADD_FAILURE() << "second run entered";
    } catch (const TurboCollectionError& error) {
        EXPECT_EQ(error.kind(), TurboCollectionError::Case::invalidLifecycleBinding);
    }
    release.set_value();
    first.get();
    EXPECT_EQ(calls.load(), 1);
}

TEST(TurboCoordinatorLifecycle, CancelStopsTheRunAndWaitsUntilItHasEnded) {
    auto store = storeWith({{"Fruit", 6, 2}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    std::promise<void> scanning;
    std::atomic<bool> signalled{false};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus" && !signalled.exchange(true)) scanning.set_value();
    };
    auto running = std::async(std::launch::async, [&] {
        try {
            run.run();
        } catch (const TurboCollectionError& error) {
            return error.kind();
        }
        return TurboCollectionError::Case::invalidLifecycleBinding;
    });
    scanning.get_future().wait();
    run.coordinator->cancel();
    EXPECT_FALSE(run.coordinator->flags().runActive);
    EXPECT_EQ(running.get(), TurboCollectionError::Case::cancelled);
    run.coordinator->cancel();  // no run: returns at once
    std::lock_guard lock(run.eventsMutex);
    for (const auto& event : run.events) EXPECT_NE(event.message, "turbo_run_failed") << "a stop is no failure";
}

TEST(TurboCoordinatorLifecycle, PauseHoldsTheRunAndResumeLetsItFinish) {
    auto store = storeWith({{"Fruit", 3, 1}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    std::promise<void> paused;
    std::atomic<bool> once{false};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus" && !once.exchange(true)) {
            run.coordinator->pause();
            paused.set_value();
        }
    };
    auto running = std::async(std::launch::async, [&] { run.run(); });
    paused.get_future().wait();
    EXPECT_TRUE(run.coordinator->flags().paused);
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    run.coordinator->resume();
    running.get();
    expectEveryCardCommittedOnce(*store);
}

// ---------------------------------------------------------------------------------------
// Faults of the run's concurrency.

// Worker A holds the lower lease and reaches the end-proof gate only after it went up,
// while worker B's analysis of the next frame already waits in the port for A's turn.
TEST(TurboCoordinatorConcurrency, TheEndProofWaitsForFramesStoredBeforeItNotForItsSuccessor) {
    auto store = storeWith({{"Fruit", 2, 1}});
    ScriptedRun run(store);
    std::atomic<int64_t> lowerSequence{-1};
    run.ports->hook = [&](const std::string& point, const Uuid& id) {
        if (point != "leasePendingFrame" && point != "scanStatus") return;
        int64_t sequence;
        {
            std::lock_guard lock(store->mutex);
            auto frame = store->frames.find(id);
            if (frame == store->frames.end()) return;
            sequence = frame->second.record.sequence;
        }
        // Frames 0-2 prove the entry, frame 3 is the bottom screen.
        if (point == "leasePendingFrame" && sequence == 2)
            eventually([&] { return run.coordinator->flags().endProofAnalysisPending; });
        if (point == "scanStatus" && sequence == 3)
            eventually([&] { return run.ports->waitingForTurn(3); });
    };
    run.run();
    EXPECT_FALSE(run.ports->orderWaitTimedOut);
    expectEveryCardCommittedOnce(*store);
}

// The bottom card reaches its seal count with the second end-proof frame, whose analysis is
// stored and ingested before the first one's ingest: that ingest seals a track naming a frame
// its own analysis never saw, after the end proof is stored.
TEST(TurboCoordinatorConcurrency, ACardSealedByAnEarlierFramesLateIngestIsCommittedOnce) {
    auto store = storeWith({{"Fruit", 2, 1}});
    // Frames 0-2 prove the entry, frame 3 is the bottom screen, frames 4-6 prove the end.
    ScriptedRun run(store, /*sealAfter=*/3);
    std::atomic<bool> secondIngested{false}, firstIngested{false};
    auto sequenceOf = [&](const std::vector<TurboCardObservation>& observations) -> int64_t {
        if (observations.empty()) return -1;
        std::lock_guard lock(store->mutex);
        return store->frames.at(observations.front().frameID).record.sequence;
    };
    run.assembler->beforeIngest = [&](const std::vector<TurboCardObservation>& observations) {
        const auto sequence = sequenceOf(observations);
        if (sequence == 4)
            eventually([&] { return secondIngested && run.coordinator->flags().endProofPersisted; });
        if (sequence == 6) eventually([&] { return firstIngested.load(); });
    };
    run.assembler->afterIngest = [&](const std::vector<TurboCardObservation>& observations) {
        const auto sequence = sequenceOf(observations);
        if (sequence == 5) secondIngested = true;
        if (sequence == 4) firstIngested = true;
    };
    run.run();
    EXPECT_TRUE(secondIngested && firstIngested);
    expectEveryCardCommittedOnce(*store);
}

// The worker with the lowest lease ends before its analysis starts (cancel arrived); the
// other worker waits in the port for that turn. cancel() must still return.
TEST(TurboCoordinatorConcurrency, CancelReturnsWhenTheLowestLeaseEndsBeforeItsAnalysis) {
    auto store = storeWith({{"Fruit", 4, 1}});
    ScriptedRun run(store);
    std::future<void> cancelling;
    std::atomic<bool> done{false};
    run.ports->hook = [&](const std::string& point, const Uuid& id) {
        if (point != "leasePendingFrame" || done) return;
        int64_t sequence;
        {
            std::lock_guard lock(store->mutex);
            sequence = store->frames.at(id).record.sequence;
        }
        if (sequence != 1) return;
        done = true;
        // Let the other worker lease frame 2 and wait in the port for frame 1's turn.
        eventually([&] { return run.ports->waitingForTurn(2); });
        cancelling = std::async(std::launch::async, [&] { run.coordinator->cancel(); });
        eventually([&] { return run.coordinator->flags().cancellationRequested; });
    };
    EXPECT_THROW(run.run(), TurboCollectionError);
    ASSERT_TRUE(cancelling.valid());
    EXPECT_EQ(cancelling.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(run.ports->orderWaitTimedOut) << "a worker waited for a turn that never came";
}

// A card sealed from the bottom frame and an end-proof frame is being recognised while the
// other worker finalises: the frames the card reads keep their raw files until it is committed.
TEST(TurboCoordinatorConcurrency, FinalisationKeepsTheRawFramesOfASealedCardUntilItIsCommitted) {
    auto store = storeWith({{"Fruit", 2, 1}});
    ScriptedRun run(store, /*sealAfter=*/2);
    std::atomic<bool> waited{false};
    run.recognizer->before = [&](const TurboCardEvidence&) {
        if (waited.exchange(true)) return;
        const int before = run.ports->rawRemovals;
        // Give the other worker time to finalise what it may.
        eventually([&] { return run.ports->rawRemovals.load() > before + 1; }, 1.0);
    };
    run.run();
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(store->issues.empty()) << store->issues.front().reason;
    EXPECT_EQ(static_cast<int>(store->collectionProducts.size()), store->expectedCardCount());
}

// The entry frames are analysed as still loading, so the list is held. Once every stored
// frame has been analysed no healthy report can come any more: the hold must give way to
// recovery probes instead of waiting for ever.
TEST(TurboCoordinatorConcurrency, ALoadingHoldEndsOnceNothingIsLeftToAnalyse) {
    auto store = storeWith({{"Fruit", 5, 1}});
    ScriptedRun run(store);
    run.ports->loadingScreens = {{0, 0}};
    std::atomic<bool> once{false};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus" && !once.exchange(true))
            eventually([&] { return run.coordinator->flags().loadingBackpressured; });
    };
    auto running = std::async(std::launch::async, [&] { run.run(); });
    EXPECT_NO_THROW(awaitRun(running, *run.coordinator, 20).get());
    expectEveryCardCommittedOnce(*store);
}

// The frame source numbers each of its starts from 0; a pause and a rescan restart it
// within one batch. Every frame must still be stored under a sequence of its own.
TEST(TurboCoordinatorRun, CaptureSequencesStayUniqueWhenTheFrameSourceRestarts) {
    auto store = storeWith({{"Fruit", 4, 1}, {"Drinks", 2, 1}});
    ScriptedRun run(store);
    run.ports->plansToOffer = {gapPlan(CategoryPath("Fruit", ""))};
    std::promise<void> paused;
    std::atomic<int> scans{0};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus" && ++scans == 2) {
            run.coordinator->pause();
            paused.set_value();
        }
    };
    auto running = std::async(std::launch::async, [&] { run.run(); });
    auto pausing = paused.get_future();
    if (pausing.wait_for(std::chrono::seconds(10)) == std::future_status::ready) run.coordinator->resume();
    EXPECT_NO_THROW(awaitRun(running, *run.coordinator, 20).get());
    EXPECT_GE(run.phone.source->starts.load(), 4);  // entry, resume, rescan, second category
    EXPECT_EQ(run.ports->completedRescans, 1);
    expectEveryCardCommittedOnce(*store);
}

// The processor keeps refusing the frames it is shown (a blurred or loading screen) while
// frames keep coming: the entry proof gives up at its deadline instead of going on for ever.
TEST(TurboCoordinatorRun, AnEntryProofWithoutASelectableFrameEndsAtItsDeadline) {
    auto store = storeWith({{"Fruit", 2, 1}});
    ScriptedRun run(store);
    run.ports->selectNothing = true;
    const auto started = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] {
        try {
            run.run();
        } catch (const TurboCollectionError& error) {
            return error.kind();
        }
        return TurboCollectionError::Case::cardNeedsHuman;
    });
    EXPECT_EQ(awaitRun(running, *run.coordinator, 45).get(), TurboCollectionError::Case::insufficientStationaryEvidence);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(store->frames.empty());
}

// Free space falls below the running minimum while the list scrolls: capture stops before
// the run reports the nearly full disk, with what is free and what it needs to go on, and
// nothing further is stored.
TEST(TurboCoordinatorRun, TooLittleFreeSpaceWhileScanningStopsCaptureFirst) {
    auto store = storeWith({{"Fruit", 6, 1}});
    ScriptedRun run(store);
    std::atomic<int> scans{0};
    run.ports->hook = [&](const std::string& point, const Uuid&) {
        if (point == "scanStatus" && ++scans == 2) run.ports->freeBytes = 9'999'999'999ULL;
    };
    try {
        run.run();
        ADD_FAILURE() << "the run completed";
    } catch (const TurboCollectionError& error) {
        EXPECT_EQ(error, TurboCollectionError::insufficientDisk(TurboCollectionCoordinator::startupMinimumBytes,
                                                                9'999'999'999ULL));
        EXPECT_STREQ(error.what(), "磁盘空间即将用尽：当前可用 9.9 GB，继续极速采集需要 20.0 GB。"
                                   "已保存的商品都已保留，清理磁盘后点击开始即可继续本次采集");
    }
    EXPECT_FALSE(run.phone.source->running());
    EXPECT_TRUE(run.coordinator->flags().diskBackpressured);
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->frames.size(), 5u);  // three entry frames and two scanned screens
}

}  // namespace
}  // namespace zintaro
