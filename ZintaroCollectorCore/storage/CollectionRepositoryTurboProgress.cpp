// What a turbo run has stored ahead of its products.

#include "storage/CollectionRepository.hpp"

namespace zintaro {

int64_t CollectionRepository::pendingTurboCardCount(const Uuid& runID) {
    std::lock_guard lock(mutex_);
    // The turbo tables come with the first turbo run: a store without them has no such cards.
    auto table = database_.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'turbo_cards'");
    if (!table->step()) return 0;
    auto count = database_.prepare("SELECT COUNT(*) FROM turbo_cards WHERE run_id = ? AND state <> 'committed'");
    count->bind(runID.uppercaseString(), 1);
    return count->step() ? count->columnInt64(0) : 0;
}

}  // namespace zintaro
