#pragma once
// The scripted phone of the coordinator's tests: categories of screens that move when a scroll
// is posted, the frame source that shows them, and the in-memory durable store that survives a
// "kill" of the run.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Task.hpp"
#include "turbo/coordinator/TurboCollectionCoordinator.hpp"
#include "turbo/coordinator/TurboCoordinatorCardWork.hpp"
#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro::scripted {

// Thrown at a scripted point: the process "dies"; the store refuses everything afterwards.
struct Killed : std::runtime_error {
    Killed() : std::runtime_error("killed") {}
};

struct CategoryScript {
    std::string primary;
    int screens = 3;
    int cardsPerScreen = 2;
    // The last card of this screen is cut by the list's lower edge; the next screen shows
    // it whole at its top. Cut on the last screen, only a rescan at rest shows it whole.
    int cutScreen = -1;
    // How many of that screen's last cards are cut so (each its own rescan at the list's end).
    int cutCards = 1;
};

// Polls `condition` until it holds or `seconds` pass; answers whether it held.
inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

inline Uuid cardIdentity(const Uuid& batchID, uint64_t hash) {
    return Uuid::nameBased(batchID, "card-" + std::to_string(hash));
}

// Everything that survives a killed run.
struct DurableStore {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::atomic<bool> killed{false};
    std::vector<CategoryScript> categories;
    Uuid runID = Uuid::random();
    WindowDescriptor window{77, 1234, "com.example.mirror", "Mirror", true, Rect{0, 0, 400, 800}};

    struct Batch {
        TurboCategoryBatch batch;
        int categoryIndex = 0;
        TurboCategoryProof proof;
    };
    std::vector<Batch> batches;

    struct Frame {
        TurboFrameRecord record;
        int categoryIndex = 0;
        int screen = 0;
        std::optional<Uuid> leaseID;
        bool finalizationOpen = false;
        std::optional<Uuid> planTaskID;  // a frame of an exact rescan's proof
    };
    std::map<Uuid, Frame> frames;                              // appended rows
    std::map<Uuid, std::pair<int, int>> capturedScreens;       // frame id -> (category, screen)
    std::map<Uuid, TurboLogicalInterval> planIntervals;        // rescan task id -> its interval
    std::set<Uuid> provenPlans;                                // rescan task ids whose proof is stored
    std::set<std::string> rawFiles;                            // relative paths on "disk"
    std::map<Uuid, TurboFramePlacement> placements;
    std::map<Uuid, TurboPersistedCard> cards;
    std::map<Uuid, int> collectionProducts;                    // card id -> products inserted
    std::map<Uuid, TurboKeptCardReading> keptReadings;         // card id -> reading kept before its commit
    std::vector<ProductIssue> issues;
    double clock = 1000.0;                                     // capture times, 1/8 s apart

    int batchIndex(const Uuid& id) const {
        for (size_t i = 0; i < batches.size(); ++i)
            if (batches[i].batch.id == id) return static_cast<int>(i);
        throw std::logic_error("unknown batch");
    }
    // Incomplete-card rescan tasks not yet completed, with their plans.
    std::vector<std::pair<TurboRescanTask, TurboRescanPlan>> incompleteTasks;
    int expectedCardCount() const {
        int total = 0;
        for (const auto& c : categories) total += c.screens * c.cardsPerScreen;
        return total;
    }
};

class ScriptedPhone;

class ScriptedFrameSource final : public TurboFrameSourcing {
public:
    explicit ScriptedFrameSource(ScriptedPhone& phone) : phone_(phone) {}
    void start(uint32_t windowID, TurboFrameCallback onFrame) override;
    void stop() override;
    void emit(int count);
    // Like a capture without a run-wide sequence, every start numbers its frames from 0.
    int64_t numberInStream() { return streamSequence_++; }
    int64_t emittedInStream() const { return streamSequence_.load(); }
    bool running() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(onFrame_);
    }
    std::atomic<int> starts{0};

private:
    ScriptedPhone& phone_;
    std::mutex mutex_;
    TurboFrameCallback onFrame_;
    std::atomic<int64_t> streamSequence_{0};
};

// The mirrored phone: which category and screen it shows.
class ScriptedPhone {
public:
    explicit ScriptedPhone(std::shared_ptr<DurableStore> store) : store(std::move(store)) {}
    std::shared_ptr<DurableStore> store;
    std::mutex mutex;
    int categoryIndex = 0;
    int screen = 0;
    std::shared_ptr<ScriptedFrameSource> source;

    TurboCapturedFrame capture() {
        int shownCategory, shownScreen;
        {
            std::lock_guard lock(mutex);
            shownCategory = categoryIndex;
            shownScreen = screen;
        }
        std::lock_guard storeLock(store->mutex);
        TurboCapturedFrame frame;
        frame.id = Uuid::random();
        frame.sequence = source->numberInStream();
        store->clock += 0.125;
        frame.capturedAt = store->clock;
        frame.pixelBuffer = BgraImage(4, 4, 16, std::vector<uint8_t>(64, 0));
        frame.windowFrame = store->window.frame;
        frame.contentRect = Rect{0, 0, 4, 4};
        store->capturedScreens[frame.id] = {shownCategory, shownScreen};
        return frame;
    }
    bool atBottom() {
        std::lock_guard lock(mutex);
        return screen + 1 >= store->categories[categoryIndex].screens;
    }
    void scroll() {
        {
            std::lock_guard lock(mutex);
            if (screen + 1 < store->categories[categoryIndex].screens) ++screen;
        }
        source->emit(1);
    }
};

inline void ScriptedFrameSource::start(uint32_t, TurboFrameCallback onFrame) {
    {
        std::lock_guard lock(mutex_);
        onFrame_ = std::move(onFrame);
        streamSequence_ = 0;
    }
    ++starts;
    emit(3);  // the list stands still when capture starts
}

inline void ScriptedFrameSource::stop() {
    std::lock_guard lock(mutex_);
    onFrame_ = nullptr;
}

inline void ScriptedFrameSource::emit(int count) {
    for (int i = 0; i < count; ++i) {
        TurboFrameCallback deliver;
        {
            std::lock_guard lock(mutex_);
            deliver = onFrame_;
        }
        if (!deliver) return;
        deliver(phone_.capture());
    }
}

inline uint64_t screenHash(int category, int screen) { return 0x1000ULL * (category + 1) + screen; }
inline uint64_t cardHash(int category, int screen, int card) {
    return 0x100000ULL * (category + 1) + 0x100ULL * screen + card;
}

}  // namespace zintaro::scripted
