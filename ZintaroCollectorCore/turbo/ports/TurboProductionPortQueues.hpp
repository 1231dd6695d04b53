#pragma once
// The two orderings the production ports keep: at most 12 raw-frame writes that have not
// yet become frame rows, and normal frames of a batch analysed strictly in capture order,
// each only after the analysis before it has been stored.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "support/Uuid.hpp"

namespace zintaro {

class TurboBoundedWriterQueue {
public:
    static constexpr size_t defaultCapacity = 12;
    explicit TurboBoundedWriterQueue(size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // False when full, or when the identifier is already held; nothing changes then.
    bool begin(const Uuid& frameID);
    void finish(const Uuid& frameID);
    size_t depth() const;

private:
    mutable std::mutex lock_;
    const size_t capacity_;
    std::set<Uuid> frameIDs_;
};

// A normal frame enters when it is leased and leaves when its analysis fails or is
// abandoned, or once its analysis has been persisted: the placement the next frame registers
// against is then durable before that frame is analysed.
class TurboAnalysisOrderGate {
public:
    void enter(const Uuid& batchID, const Uuid& frameID, int64_t sequence);
    // Waits until no lower sequence of the batch is still in the gate. Throws
    // TurboCollectionError(invalidLifecycleBinding) for a frame not leased, or one whose
    // analysis already ran; a cancelled wait leaves the gate and throws CancellationError.
    void waitForTurn(const Uuid& batchID, const Uuid& frameID, int64_t sequence);
    // The analysis returned: the frame stays in the gate until it is persisted.
    void markAnalysed(const Uuid& batchID, const Uuid& frameID);
    // Failed, abandoned or persisted: the next frame may go.
    void leave(const Uuid& batchID, const Uuid& frameID);

    size_t count(const Uuid& batchID) const;

private:
    struct Entry {
        int64_t sequence = 0;
        bool analysed = false;
    };
    void leaveLocked(const Uuid& batchID, const Uuid& frameID);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::unordered_map<Uuid, std::unordered_map<Uuid, Entry>> framesByBatch_;
};

}  // namespace zintaro
