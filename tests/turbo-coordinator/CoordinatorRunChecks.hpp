#pragma once
// What every whole run of the scripted world must leave behind, and the runs the tests share.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>

#include "ScriptedTurboWorld.hpp"

namespace zintaro::scripted {

// The run's error, or none when it ended normally; a run still going after `seconds` is
// cancelled so that a hang fails the test instead of blocking it.
inline std::optional<TurboCollectionError::Case> runOutcome(ScriptedRun& run, double seconds) {
    auto running = std::async(std::launch::async, [&]() -> std::optional<TurboCollectionError::Case> {
        try {
            run.run();
        } catch (const TurboCollectionError& error) {
            return error.kind();
        }
        return std::nullopt;
    });
    if (running.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end within " << seconds << " s";
        run.coordinator->cancel();
    }
    return running.get();
}

inline void expectEveryCardCommittedOnce(DurableStore& store) {
    std::lock_guard lock(store.mutex);
    EXPECT_EQ(static_cast<int>(store.collectionProducts.size()), store.expectedCardCount());
    for (const auto& [id, count] : store.collectionProducts) EXPECT_EQ(count, 1);
    for (const auto& [id, card] : store.cards) EXPECT_EQ(card.state, TurboPersistedCardState::committed) << card.lastError.value_or("");
    EXPECT_TRUE(store.rawFiles.empty()) << store.rawFiles.size() << " raw frame files left";
    for (const auto& batch : store.batches) EXPECT_EQ(batch.batch.state, TurboBatchState::completed);
    // Within a batch, capture sequences follow capture times, whatever restarted the capture.
    std::map<Uuid, std::map<double, int64_t>> sequencesByTime;
    for (const auto& [id, frame] : store.frames)
        sequencesByTime[frame.record.batchID][frame.record.capturedAt] = frame.record.sequence;
    for (const auto& [batch, sequences] : sequencesByTime) {
        int64_t previous = -1;
        for (const auto& [time, sequence] : sequences) {
            EXPECT_GT(sequence, previous) << "captured at " << time;
            previous = sequence;
        }
    }
}

// Waits for a run started on its own thread; one that has not ended within `seconds` is
// cancelled, so a hang fails the test instead of blocking it.
template <typename T>
inline std::future<T>& awaitRun(std::future<T>& running, TurboCollectionCoordinator& coordinator, double seconds) {
    if (running.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end within " << seconds << " s";
        coordinator.cancel();
    }
    return running;
}

inline std::vector<CategoryScript> threeCategories() {
    return {{"Fruit", 3, 2}, {"Drinks", 2, 3}, {"Snacks", 4, 1}};
}

// A coverage-gap rescan of the first category's second screen.
inline TurboRescanPlan gapPlan(const CategoryPath& category) {
    const Uuid task = Uuid::random();
    return TurboRescanPlan(task, std::nullopt, category, {100, 200}, {screenHash(0, 1)}, 3);
}

}  // namespace zintaro::scripted
