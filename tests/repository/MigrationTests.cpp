#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "FaultInjectingVfs.hpp"
#include "RepositoryTestSupport.hpp"
#include "support/AtomicFile.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using RepositoryError = CollectionRepository::RepositoryError;

namespace {

const char* const kTables[] = {"collection_runs", "active_collection_run", "collection_repository_metadata",
                               "categories", "captures", "products", "product_categories", "checkpoints",
                               "turbo_card_commits", "collection_events", "product_issues"};

// Every table's definition and rows, as text, to compare two states of a file.
std::string dump(const std::string& path) {
    SQLiteDatabase db(path);
    std::ostringstream out;
    std::vector<std::string> tables;
    auto list = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (list->step()) {
        tables.push_back(list->columnText(0));
        out << list->columnText(1) << "\n";
    }
    for (const auto& table : tables) {
        if (table == "sqlite_sequence") continue;
        auto rows = db.prepare("SELECT * FROM " + table + " ORDER BY 1, 2");
        while (rows->step()) {
            out << table << ":";
            for (int i = 0; i < sqlite3_column_count(rows->statement()); ++i) {
                if (rows->isNull(i)) out << "|NULL";
                else out << "|" << rows->columnText(i);
            }
            out << "\n";
        }
    }
    return out.str();
}

std::string olderSchemaScript() {
    std::ifstream in(std::string(ZINTARO_FIXTURES_DIR) + "/collection-store-older-schema.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string R1 = "00000000-0000-4000-8000-000000000001";

class Migration : public ::testing::Test {
protected:
    void SetUp() override { path = (folder.path() / "collection.sqlite3").string(); }
    void writeOlderFile(const std::string& extraSQL = {}) {
        SQLiteDatabase db(path);
        db.execute(olderSchemaScript());
        if (!extraSQL.empty()) db.execute(extraSQL);
    }
    std::unique_ptr<CollectionRepository> open() { return std::make_unique<CollectionRepository>(path, clock); }
    int64_t integer(const std::string& sql) {
        SQLiteDatabase db(path);
        auto st = db.prepare(sql);
        return st->step() ? st->columnInt64(0) : -1;
    }
    std::string text(const std::string& sql) {
        SQLiteDatabase db(path);
        auto st = db.prepare(sql);
        return st->step() ? st->columnText(0) : "<none>";
    }

    TempFolder folder;
    std::string path;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
};

}  // namespace

TEST_F(Migration, ANewFileGetsElevenTablesAndASecondRunChangesNothing) {
    auto store = open();
    store->migrate();
    for (const char* table : kTables)
        EXPECT_EQ(integer(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'"), 1)
            << table;
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    store->updateRunMetadata(fixedID(1), "店");
    store->commitScreen({fixedID(1), "饮料", fixedID(2), 1, 0, {}});
    const auto before = dump(path);
    store->migrate();
    open()->migrate();
    EXPECT_EQ(dump(path), before);
}

TEST_F(Migration, InMemoryStoresSkipTheJournalSettings) {
    CollectionRepository store(":memory:", clock);
    store.migrate();
    store.migrate();
    EXPECT_TRUE(store.collectionRunHistory({}).empty());
}

TEST_F(Migration, AnOlderFileGainsColumnsStatesAndItsActiveRun) {
    writeOlderFile();
    open()->migrate();
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
             {"collection_events", "run_id"}, {"collection_runs", "updated_at"}, {"collection_runs", "display_state"},
             {"collection_runs", "active_duration_seconds"}, {"turbo_card_commits", "category_name"},
             {"captures", "secondary_category_name"}, {"checkpoints", "primary_category_name"}})
        EXPECT_EQ(integer("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'"), 1)
            << table << "." << column;
    EXPECT_EQ(text("SELECT group_concat(id || '=' || display_state, ' ') FROM (SELECT * FROM collection_runs ORDER BY id)"),
              R1 + "=in_progress 00000000-0000-4000-8000-000000000002=completed "
                   "00000000-0000-4000-8000-000000000003=user_stopped 00000000-0000-4000-8000-000000000004=failed");
    EXPECT_EQ(text("SELECT run_id FROM active_collection_run"), R1);
    EXPECT_EQ(text("SELECT primary_category_name || '|' || secondary_category_name FROM categories WHERE name = 'A > B > C'"),
              "A|B > C");
    EXPECT_EQ(text("SELECT primary_category_name || '|' || secondary_category_name FROM product_categories WHERE run_id = "
                    "'00000000-0000-4000-8000-000000000002'"),
              "饮料|");
    EXPECT_EQ(text("SELECT secondary_category_name FROM checkpoints"), "B > C");

    auto store = open();
    auto resumable = store->latestResumableRun();
    ASSERT_TRUE(resumable);
    EXPECT_EQ(resumable->storeName, "老店");
    EXPECT_EQ(resumable->checkpoint.frameHash, ~uint64_t{0});
    EXPECT_EQ(resumable->anchor->imageFingerprint, ~uint64_t{0});
    EXPECT_EQ(store->exportRows(*Uuid::parse(R1)).at(0).secondaryCategory(), "B > C");
    EXPECT_EQ(store->collectionRunHistory({}).size(), 4u);
    const auto after = dump(path);
    store->migrate();
    EXPECT_EQ(dump(path), after);
}

TEST_F(Migration, TheActiveRunIsSeededOnlyOnce) {
    writeOlderFile();
    open()->migrate();
    integer("DELETE FROM active_collection_run");
    open()->migrate();
    EXPECT_EQ(integer("SELECT COUNT(*) FROM active_collection_run"), 0);
}

TEST_F(Migration, AnExistingPointerWithoutTheSeedMarkIsKept) {
    writeOlderFile(
        "INSERT INTO active_collection_run VALUES (1, '00000000-0000-4000-8000-000000000004', 9);");
    for (int launch = 0; launch < 2; ++launch) ASSERT_NO_THROW(open()->migrate()) << launch;
    EXPECT_EQ(text("SELECT run_id FROM active_collection_run"), "00000000-0000-4000-8000-000000000004");
    EXPECT_EQ(text("SELECT value FROM collection_repository_metadata WHERE key = 'active_collection_run_seeded_v1'"), "1");
    EXPECT_EQ(text("SELECT display_state FROM collection_runs WHERE id = '00000000-0000-4000-8000-000000000004'"),
              "in_progress");
}

TEST_F(Migration, LegacyMarkerRowsStopMigration) {
    writeOlderFile();
    {
        SQLiteDatabase db(path);
        db.execute("INSERT INTO turbo_card_commits VALUES ('00000000-0000-4000-8000-0000000000D1', '" + R1 +
                   "', '00000000-0000-4000-8000-0000000000C1', '00000000-0000-4000-8000-0000000000B1', 5)");
    }
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(repositoryError([&] { open()->migrate(); }),
                  RepositoryError::invalidTurboCardCommit(CollectionRepository::kLegacyMarkerReason));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM turbo_card_commits"), 1);
}

TEST_F(Migration, MarkersWithoutTheirProductStopMigration) {
    open()->migrate();
    {
        auto store = open();
        store->migrate();
        ScreenCommit c{fixedID(1), "饮料", fixedID(2), 0, 0, {draft({"可乐", 350, {}, {}, 1}, fixedID(2))}};
        store->commitTurboCard(fixedID(3), c);
    }
    {
        SQLiteDatabase db(path);  // foreign keys are off on a plain connection
        db.execute("DELETE FROM products");
    }
    EXPECT_EQ(repositoryError([&] { open()->migrate(); }),
              RepositoryError::invalidTurboCardCommit(CollectionRepository::kMissingEvidenceReason));
}

TEST_F(Migration, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
    std::string content;
    for (int i = 0; i < 200; ++i) content += "这不是数据库 line " + std::to_string(i) + "\n";
    writeFileAtomically(path, content);
    auto store = open();
    auto e = repositoryError([&] { store->migrate(); });
    EXPECT_EQ(e, RepositoryError::notADatabase(path));
    EXPECT_EQ(std::string(e.what()), "采集数据库文件已损坏或不是数据库文件：" + path);
    EXPECT_EQ(repositoryError([&] { store->exportRows(fixedID(1)); }), RepositoryError::notADatabase(path));
    EXPECT_EQ(readWholeFile(path), content);
}

TEST_F(Migration, AReadOnlyFileIsReportedAndStillReadable) {
    {
        auto store = open();
        store->migrate();
        store->updateRunMetadata(fixedID(1), "店");
        store->commitScreen({fixedID(1), "饮料", fixedID(2), 0, 0, {draft({"可乐", 350}, fixedID(2))}});
    }
    const auto before = dump(path);
    FaultInjectingVfs vfs;
    vfs.setOpensReadOnly(true);
    auto store = open();
    EXPECT_EQ(repositoryError([&] { store->migrate(); }), RepositoryError::readOnlyDatabase(path));
    EXPECT_EQ(repositoryError([&] { store->commitScreen({fixedID(1), "饮料", fixedID(3), 0, 0, {}}); }),
              RepositoryError::readOnlyDatabase(path));
    EXPECT_EQ(store->exportRows(fixedID(1)).size(), 1u);
    store.reset();
    vfs.setOpensReadOnly(false);
    EXPECT_EQ(dump(path), before);
}

TEST_F(Migration, ATruncatedFileIsReportedAsDamagedNamingIt) {
    {
        auto store = open();
        store->migrate();
        store->updateRunMetadata(fixedID(1), "店");
        for (int screen = 0; screen < 20; ++screen) {
            ScreenCommit c{fixedID(1), "饮料", fixedID(100 + screen), 0, screen, {}};
            for (int i = 0; i < 10; ++i)
                c.products.push_back(draft({"商品" + std::to_string(screen * 10 + i), 100 + i, {}, {},
                                            uint64_t(screen * 10 + i + 1) * 0x9E3779B97F4A7C15ull},
                                           fixedID(100 + screen)));
            store->commitScreen(c);
        }
    }
    const auto size = std::filesystem::file_size(path);
    ASSERT_GT(size, 8 * 4096u);
    std::filesystem::resize_file(path, size / 2);
    const auto truncated = readWholeFile(path);
    auto store = open();
    auto e = repositoryError([&] { store->migrate(); });
    EXPECT_EQ(e, RepositoryError::notADatabase(path));
    EXPECT_EQ(std::string(e.what()), "采集数据库文件已损坏或不是数据库文件：" + path);
    store.reset();
    EXPECT_EQ(readWholeFile(path), truncated);
}

TEST_F(Migration, APathThatCannotBeOpenedIsReportedNamingIt) {
    writeFileAtomically(folder.path() / "plain-file", "x");
    for (const auto& where : {folder.path() / "a-folder", folder.path() / "plain-file" / "collection.sqlite3"}) {
        std::filesystem::create_directories(folder.path() / "a-folder");
        auto e = repositoryError([&] { CollectionRepository(where.string(), clock); });
        EXPECT_EQ(e, RepositoryError::cannotOpenDatabase(where.string()));
        EXPECT_EQ(std::string(e.what()), "无法打开采集数据库文件，请确认它是可读写的文件：" + where.string());
    }
}

// A newer version's file is refused before anything is written to it; the other store's
// tables and extra marker columns are not signs of a newer version.
TEST_F(Migration, AFileFromANewerVersionIsRefusedAtOpenAndLeftUntouched) {
    struct Case {
        const char* change;
        bool newer;
    };
    const Case cases[] = {
        {"PRAGMA user_version = 3", true},
        {"ALTER TABLE products ADD COLUMN barcode TEXT NOT NULL DEFAULT ''", true},
        {"CREATE TABLE product_notes (product_id TEXT NOT NULL REFERENCES products(id), note TEXT)", true},
        {"CREATE TABLE turbo_frames (id TEXT PRIMARY KEY, run_id TEXT NOT NULL)", false},
        {"ALTER TABLE turbo_card_commits ADD COLUMN note TEXT", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        {
            auto store = open();
            store->migrate();
            store->updateRunMetadata(fixedID(1), "店");
            store->commitScreen({fixedID(1), "饮料", fixedID(2), 0, 0, {draft({"可乐", 350}, fixedID(2))}});
        }
        {
            SQLiteDatabase db(path);
            db.execute(c.change);
        }
        const auto before = readWholeFile(path);
        if (!c.newer) {
            EXPECT_NO_THROW(open()->migrate()) << c.change;
            continue;
        }
        auto e = repositoryError([&] { open(); });
        EXPECT_EQ(e, RepositoryError::newerDatabase(path)) << c.change;
        EXPECT_EQ(std::string(e.what()), "采集数据库文件由更新版本的采集器写入，当前版本不能使用，文件未作改动：" + path);
        EXPECT_EQ(readWholeFile(path), before) << c.change;
        EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << c.change;
    }
}
