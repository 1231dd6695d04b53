// Issues about screens that were never committed.

#include "storage/CategoryPath.hpp"
#include "storage/CollectionRepository.hpp"

namespace zintaro {

bool CollectionRepository::recordScreenIssue(const ProductIssue& issue) {
    {
        std::lock_guard lock(mutex_);
        database_.transaction([&] {
            upsertCategory(issue.runID, issue.category, issue.createdAt);
            // A capture already stored keeps its category: the issue then goes where the store
            // puts any issue, or nowhere.
            auto st = database_.prepare(
                "INSERT INTO captures (run_id, id, category_name, primary_category_name, secondary_category_name, "
                "frame_hash, captured_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id, id) DO NOTHING");
            const auto path = CategoryPath::fromStorageLabel(issue.category);
            st->bind(issue.runID.uppercaseString(), 1);
            st->bind(issue.captureID.uppercaseString(), 2);
            st->bind(issue.category, 3);
            st->bind(path.primary, 4);
            st->bind(path.secondary, 5);
            st->bindUInt64(issue.frameHash, 6);
            st->bindDouble(issue.createdAt, 7);
            st->step();
        });
    }
    return recordProductIssue(issue);
}

}  // namespace zintaro
