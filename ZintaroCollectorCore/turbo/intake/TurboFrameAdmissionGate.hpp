#pragma once
// Lets each distinct screen of a category batch through once. Remembers at most 4096
// screens, forgetting the oldest admitted one first, and forgets a batch's screens when
// the batch ends.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "support/Uuid.hpp"

namespace zintaro {

struct TurboScreenKey {
    uint64_t navigationEpoch = 0;
    uint64_t visualHash = 0;
    Uuid batchID;
    uint32_t windowID = 0;

    bool operator==(const TurboScreenKey&) const = default;
};

}  // namespace zintaro

template <>
struct std::hash<zintaro::TurboScreenKey> {
    size_t operator()(const zintaro::TurboScreenKey& key) const noexcept;
};

namespace zintaro {

class TurboFrameAdmissionGate {
public:
    static constexpr int64_t capacity = 4096;

    TurboFrameAdmissionGate();

    // True the first time a key is seen (it is then remembered), false while remembered.
    bool admit(const TurboScreenKey& key);
    // Forgets the batch's keys; the others keep their admission order.
    void finishBatch(const Uuid& batchID);

private:
    std::mutex mutex_;
    std::unordered_set<TurboScreenKey> admittedKeys_;
    std::vector<std::optional<TurboScreenKey>> insertionRing_;
    int64_t oldestIndex_ = 0;
    int64_t storedCount_ = 0;
};

}  // namespace zintaro
