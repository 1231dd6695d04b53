#pragma once
// A scripted coordinator and a metrics reader for the turbo pipeline adapter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "turbo/coordinator/TurboCollectionPipeline.hpp"

namespace zintaro::testing {

// Each run() blocks until the test ends it with finishRun(index, error); cancel() returns
// at once unless `cancelEndsRuns` is set, in which case it ends every open run with
// `cancelled` first, as the real coordinator does once its run has quiesced.
class FakeCoordinator final : public TurboCollectionCoordinating {
public:
    mutable std::mutex mutex;
    std::condition_variable changed;
    TurboStage currentStage = TurboStage::scanning;
    std::optional<std::string> category;
    std::map<int, std::exception_ptr> endings;  // run index -> error (null: returns)
    std::shared_ptr<TurboCoordinatorStateUpdates> stream;
    std::function<void()> onStateUpdates;
    bool cancelEndsRuns = false;
    std::atomic<int> runCalls{0}, runsEntered{0}, pauseCalls{0}, resumeCalls{0}, cancelCalls{0};

    TurboStage stage() const override {
        std::lock_guard lock(mutex);
        return currentStage;
    }
    std::optional<std::string> currentCategory() const override {
        std::lock_guard lock(mutex);
        return category;
    }
    void run(const Uuid&, const WindowDescriptor&) override {
        const int index = runCalls++;
        std::unique_lock lock(mutex);
        ++runsEntered;
        changed.notify_all();
        changed.wait(lock, [&] { return endings.count(index) > 0; });
        if (auto error = endings[index]) std::rethrow_exception(error);
    }
    std::shared_ptr<TurboCoordinatorStateUpdates> stateUpdates() override {
        if (onStateUpdates) onStateUpdates();
        std::lock_guard lock(mutex);
        stream = std::make_shared<TurboCoordinatorStateUpdates>();
        return stream;
    }
    void pause() override { ++pauseCalls; }
    void resume() override { ++resumeCalls; }
    void setInteractionMode(CollectionInteractionMode mode) override {
        std::lock_guard lock(mutex);
        modes.push_back(mode);
    }
    std::vector<CollectionInteractionMode> modes;
    void cancel() override {
        ++cancelCalls;
        if (!cancelEndsRuns) return;
        std::lock_guard lock(mutex);
        for (int i = 0; i < runCalls; ++i) {
            endings.emplace(i, std::make_exception_ptr(TurboCollectionError(TurboCollectionError::Case::cancelled)));
        }
        changed.notify_all();
    }

    void setStage(TurboStage stage) {
        std::lock_guard lock(mutex);
        currentStage = stage;
    }
    void finishRun(int index, std::exception_ptr error = nullptr) {
        std::lock_guard lock(mutex);
        endings[index] = error;
        changed.notify_all();
    }
    bool waitForRuns(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return runsEntered >= count; });
    }
    void publishHumanInput() {
        std::shared_ptr<TurboCoordinatorStateUpdates> s;
        {
            std::lock_guard lock(mutex);
            s = stream;
        }
        if (s) s->yield(TurboCoordinatorStateUpdate::humanInput);
    }
};

class FakeTurboMetrics final : public TurboProgressReading {
public:
    std::mutex mutex;
    TurboProgressSnapshot progress;
    TurboDiagnosticsSnapshot figures;

    TurboProgressSnapshot snapshot() override {
        std::lock_guard lock(mutex);
        return progress;
    }
    TurboDiagnosticsSnapshot diagnostics() override {
        std::lock_guard lock(mutex);
        return figures;
    }
    void set(TurboProgressSnapshot p, TurboDiagnosticsSnapshot d) {
        std::lock_guard lock(mutex);
        progress = p;
        figures = d;
    }
};

}  // namespace zintaro::testing
