
#include "FaultInjectingVfs.hpp"
#include "TurboRepositoryTestSupport.hpp"
#include "storage/CollectionRepository.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

// Every turbo row of a file, as text.
std::string turboRows(const fs::path& path) {
    SQLiteDatabase db(path.string());
    std::string out;
    std::vector<std::string> tables;
    {
        auto s = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'turbo_%' "
                            "AND name <> 'turbo_card_commits' ORDER BY name");
        while (s->step()) tables.push_back(s->columnText(0));
    }
    // Product identifiers and marker times are drawn afresh by each commit.
    for (const char* sql : {"SELECT card_id, category_name FROM turbo_card_commits",
                            "SELECT raw_name, regular_price_cents FROM products"}) {
        bool exists = true;
        try {
            auto rows = db.prepare(sql);
            while (rows->step()) out += std::string(sql) + ": " + rows->columnText(0) + " " + rows->columnText(1) + "\n";
        } catch (const SQLiteDatabaseError&) {
            exists = false;  // a file the collection store never opened
        }
        (void)exists;
    }
    for (const auto& table : tables) {
        auto rows = db.prepare("SELECT * FROM " + table + " ORDER BY 1");
        while (rows->step()) {
            out += table + ":";
            for (int c = 0; c < sqlite3_column_count(rows->statement()); ++c)
                if (table != "turbo_watermarks" || c != 4) out += " " + rows->columnText(c);  // skip updated_at
            out += "\n";
        }
    }
    return out;
}

// The reopened file passes SQLite's own check and every open-time check of the store.
void expectIntact(const fs::path& path, const std::string& where) {
    {
        SQLiteDatabase db(path.string());
        auto s = db.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(s->step());
        EXPECT_EQ(s->columnText(0), "ok") << where;
    }
    TurboFrameRepository store(path, std::make_shared<FixedDiskUsage>());
    EXPECT_NO_THROW(store.migrate()) << where;
}

struct Write {
    const char* name;
    std::function<void(TurboFrameRepository&)> prepare;  // brings the base file to the state before
    std::vector<std::function<void(TurboFrameRepository&, const fs::path&)>> steps;  // each one operation of the store
};

void runSteps(const Write& w, TurboFrameRepository& store, const fs::path& path) {
    for (const auto& step : w.steps) step(store, path);
}

const auto kClock = std::make_shared<ManualClock>(1'800'000'000.0);

// The collection store's side of a card commit: the product with its card marker.
void commitProduct(const fs::path& path) {
    CollectionRepository standard(path.string(), kClock);
    standard.migrate();
    ScreenCommit commit{kRun, "饮料", fixedID(10), 99, 0, {}};
    commit.products.push_back(draft({"商品", 300, {}, {}, 0x1111}, fixedID(10)));
    standard.commitTurboCard(kCard, commit);
}

const Write kWrites[] = {
    {"frame append", [](TurboFrameRepository& s) { s.createBatch(batchRecord()); },
     {[](TurboFrameRepository& s, const fs::path&) { s.appendFrame(frameA()); }}},
    {"placement and coverage",
     [](TurboFrameRepository& s) {
         s.createBatch(batchRecord());
         for (const auto& f : {frameA(), frameB(), frameC()}) s.appendFrame(f);
     },
     {[](TurboFrameRepository& s, const fs::path&) { s.upsertPlacement(placement(kFrameA, 0, std::nullopt)); },
      [](TurboFrameRepository& s, const fs::path&) { s.upsertCoverage(kRun, kBatch, coverage()); }}},
    {"card with its product",
     [](TurboFrameRepository& s) {
         s.createBatch(batchRecord());
         for (const auto& f : {frameA(), frameB(), frameC()}) s.appendFrame(f);
         s.upsertPlacement(placement(kFrameA, 0, std::nullopt));
         s.upsertPlacement(placement(kFrameB, 30, 30));
         s.upsertPlacement(placement(kFrameC, 60, 30));
         s.upsertCoverage(kRun, kBatch, coverage());
         s.upsertCategoryEvidence(entryEvidence());
         s.upsertCard(cardEvidence());
         s.leasePendingCards(kRun, kBatch, 1, kLease, 1);
         CollectionRepository standard(s.dataRootURL() / "base.sqlite3", kClock);
         standard.migrate();
         standard.updateRunMetadata(kRun, "店");
     },
     {[](TurboFrameRepository&, const fs::path& path) { commitProduct(path); },
      [](TurboFrameRepository& s, const fs::path&) { s.markCardCommitted(kCard, kLease, 4, 10); }}},
    {"frame finalisation",
     [](TurboFrameRepository& s) {
         s.createBatch(batchRecord());
         s.appendFrame(frameA());
         s.leasePendingFrames(kRun, 1, kLease, 1);
     },
     {[](TurboFrameRepository& s, const fs::path&) { s.completeFrame(kFrameA, kLease, 2); },
      [](TurboFrameRepository& s, const fs::path&) { s.saveFinalizationWatermark(s.loadPendingFrameFinalizations(kRun, kBatch)[0]); },
      [](TurboFrameRepository& s, const fs::path&) { s.markFrameRawRemoved(kFrameA); }}},
};

class TurboCrashSafety : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const auto& w = kWrites[GetParam()];
        base = folder.path() / "base.sqlite3";
        {
            TurboFrameRepository store(base, disk);
            store.migrate();
            w.prepare(store);
        }
        states.push_back(turboRows(base));
        auto full = folder.path() / "full.sqlite3";
        fs::copy_file(base, full);
        for (const auto& step : w.steps) {
            {
                TurboFrameRepository store(full, disk);
                store.migrate();
                step(store, full);
            }
            states.push_back(turboRows(full));
            ASSERT_NE(states[states.size() - 2], states.back());
        }
        after = states.back();
    }
    // The file after whole operations only: before the first, after each.
    bool isOperationBoundary(const std::string& rows) const {
        return std::find(states.begin(), states.end(), rows) != states.end();
    }
    fs::path freshCopy(int n) {
        auto path = folder.path() / ("try-" + std::to_string(n) + ".sqlite3");
        fs::copy_file(base, path);
        return path;
    }

    TempFolder folder;
    fs::path base;
    std::shared_ptr<FixedDiskUsage> disk = std::make_shared<FixedDiskUsage>();
    std::vector<std::string> states;
    std::string after;
};

}  // namespace

// A write failing anywhere: the reopened file holds exactly the state between two operations
// (never part of one), the whole sequence when nothing threw, and passes every check.
TEST_P(TurboCrashSafety, AFailingWriteLeavesTheFileWholeBeforeOrAfter) {
    const auto& w = kWrites[GetParam()];
    for (int writes = 0;; ++writes) {
        auto path = freshCopy(writes);
        bool threw = false, fired = false;
        {
            FaultInjectingVfs vfs;
            TurboFrameRepository store(path, disk);
            store.migrate();
            vfs.arm(writes, FaultInjectingVfs::Mode::failWrite);
            try {
                runSteps(w, store, path);
            } catch (const std::exception&) {
                threw = true;
            }
            fired = vfs.fired();
            vfs.disarm();
        }
        auto where = std::string(w.name) + ", fault at write " + std::to_string(writes);
        auto reopened = turboRows(path);
        if (!threw) EXPECT_EQ(reopened, after) << where;
        else EXPECT_TRUE(isOperationBoundary(reopened) && reopened != after) << where;
        expectIntact(path, where);
        if (!fired) break;
        ASSERT_LT(writes, 500);
    }
}

TEST_P(TurboCrashSafety, AProcessEndingMidWriteLeavesTheFileWholeBeforeOrAfter) {
    const auto& w = kWrites[GetParam()];
    fs::path path;
    const int crashes = endProcessAtEachWrite(
        [&](int writes) { path = freshCopy(writes); },
        [&](FaultInjectingVfs& vfs, int writes) {
            TurboFrameRepository store(path, disk);
            store.migrate();
            vfs.arm(writes, FaultInjectingVfs::Mode::exitProcess);
            runSteps(w, store, path);
        },
        [&](int writes, bool ended) {
            auto where = std::string(w.name) + ", ended at write " + std::to_string(writes);
            auto reopened = turboRows(path);
            EXPECT_TRUE(isOperationBoundary(reopened)) << where;
            expectIntact(path, where);
            if (!ended) EXPECT_EQ(reopened, after) << where;
        });
    EXPECT_GT(crashes, 0);
}

INSTANTIATE_TEST_SUITE_P(TurboWrites, TurboCrashSafety, ::testing::Range(0, 4),
                         [](const auto& info) {
                             std::string name = kWrites[info.param].name;
                             for (auto& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });
