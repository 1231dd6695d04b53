#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "FaultInjectingVfs.hpp"
#include "RepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

// What a reopened file shows of the run.
struct Snapshot {
    std::vector<ExportRow> rows;
    std::optional<Checkpoint> checkpoint;
    bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* out) {
    *out << s.rows.size() << " rows:";
    for (const auto& r : s.rows)
        *out << " " << r.productName << "/" << r.regularPriceCents << "/" << r.capturedAt << "/" << r.confidence << "/"
             << r.imageRelativePath << "/" << r.salesRaw.value_or("-");
    if (s.checkpoint) *out << " checkpoint " << s.checkpoint->captureID.uppercaseString() << " " << s.checkpoint->scrollIndex;
}

const Uuid kRun = fixedID(1);

Snapshot snapshot(const std::string& path, const std::shared_ptr<ManualClock>& clock) {
    CollectionRepository store(path, clock);
    store.migrate();
    auto rows = store.exportRows(kRun);
    for (auto& row : rows) row.productID = Uuid{};  // drawn at random by each commit
    return {rows, store.resumeCheckpoint(kRun)};
}

ScreenCommit screenOf(const Uuid& capture, int first, int count, int scrollIndex) {
    ScreenCommit c{kRun, "饮料", capture, 99, scrollIndex, {}};
    for (int i = first; i < first + count; ++i)
        c.products.push_back(draft({"商品" + std::to_string(i), 100 + i, {}, {}, uint64_t(0x1111) << (i % 40)}, capture));
    return c;
}

class FailedCommits : public ::testing::Test {
protected:
    void SetUp() override {
        base = (folder.path() / "base.sqlite3").string();
        {
            CollectionRepository store(base, clock);
            store.migrate();
            store.updateRunMetadata(kRun, "店");
            store.commitScreen(screenOf(fixedID(10), 0, 8, 0));
        }  // closing folds the journal into the file, so copies of it are complete
        ASSERT_FALSE(std::filesystem::exists(base + "-wal"));
        before = snapshot(base, clock);
        // The second screen: four products seen again, four new ones.
        second = screenOf(fixedID(11), 4, 8, 1);
        const std::string full = (folder.path() / "full.sqlite3").string();
        std::filesystem::copy_file(base, full);
        {
            CollectionRepository store(full, clock);
            store.migrate();
            store.commitScreen(second);
        }
        after = snapshot(full, clock);
        ASSERT_NE(before, after);
    }
    std::string freshCopy(int n) {
        auto path = (folder.path() / ("try-" + std::to_string(n) + ".sqlite3")).string();
        std::filesystem::copy_file(base, path);
        return path;
    }

    // Commits the second screen into the file at `path` with the `writes` + 1-th write failing;
    // answers whether the commit threw and whether the fault fired. `afterFailure` gets the
    // same store, fault gone, when the commit threw.
    std::pair<bool, bool> commitWithFault(const std::string& path, int writes, FaultInjectingVfs::Mode mode,
                                          const std::function<void(CollectionRepository&)>& afterFailure = {}) {
        FaultInjectingVfs vfs;
        CollectionRepository store(path, clock);
        store.migrate();
        vfs.arm(writes, mode);
        bool threw = false;
        try {
            store.commitScreen(second);
        } catch (const std::exception&) {
            threw = true;
        }
        const bool fired = vfs.fired();
        vfs.disarm();
        if (threw && afterFailure) afterFailure(store);
        return {threw, fired};
    }

    TempFolder folder;
    std::string base;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
    Snapshot before, after;
    ScreenCommit second;
};

}  // namespace

TEST_F(FailedCommits, AWriteFailingAnywhereInACommitLosesNothingStored) {
    int faultsSeen = 0;
    for (int writes = 0;; ++writes) {
        const auto path = freshCopy(writes);
        const auto [threw, fired] = commitWithFault(path, writes, FaultInjectingVfs::Mode::failWrite);
        const auto reopened = snapshot(path, clock);
        if (threw) EXPECT_EQ(reopened, before) << "fault at write " << writes;
        else EXPECT_EQ(reopened, after) << "fault at write " << writes;
        if (!fired) break;
        ++faultsSeen;
        ASSERT_LT(writes, 500);
    }
    EXPECT_GT(faultsSeen, 0);
}

// A full disk or a failing write at any point of a commit: once the fault is gone, the same
// store (no restart) commits the screen.
TEST_F(FailedCommits, TheStoreCommitsAgainOnceAWriteFaultHasGone) {
    for (const auto mode : {FaultInjectingVfs::Mode::diskFull, FaultInjectingVfs::Mode::failWrite}) {
        for (int writes = 0;; ++writes) {
            const auto path = freshCopy(1000 * (1 + static_cast<int>(mode)) + writes);
            const auto [threw, fired] = commitWithFault(path, writes, mode, [&](CollectionRepository& store) {
                try {
                    store.commitScreen(second);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "fault at write " << writes << ": " << e.what();
                }
            });
            if (!fired) break;
            EXPECT_EQ(snapshot(path, clock), after) << "fault at write " << writes;
            ASSERT_LT(writes, 500);
        }
    }
}

TEST_F(FailedCommits, AProcessEndingAnywhereInACommitLosesNothingStored) {
    std::string path;
    const int crashes = endProcessAtEachWrite(
        [&](int writes) { path = freshCopy(writes); },
        [&](FaultInjectingVfs& vfs, int writes) {
            CollectionRepository store(path, clock);
            store.migrate();
            vfs.arm(writes, FaultInjectingVfs::Mode::exitProcess);
            store.commitScreen(second);
        },
        [&](int writes, bool ended) {
            const auto reopened = snapshot(path, clock);
            // Ended before the commit record reached the file: the screen is absent; after it:
            // the whole screen is there. Never anything in between.
            EXPECT_TRUE(reopened == before || reopened == after) << "ended at write " << writes;
            if (!ended) EXPECT_EQ(reopened, after);
        });
    EXPECT_GT(crashes, 0);
}
