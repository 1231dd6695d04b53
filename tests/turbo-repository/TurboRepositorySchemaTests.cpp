#include <set>

#include "TurboRepositoryTestSupport.hpp"
#include "storage/CollectionRepository.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

std::vector<std::string> names(SQLiteDatabase& db, const std::string& type) {
    auto s = db.prepare("SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name LIKE '%turbo%' ORDER BY name");
    std::vector<std::string> out;
    while (s->step()) out.push_back(s->columnText(0));
    return out;
}

// Every turbo row and schema entry as text, to compare a file before and after.
std::string dump(const fs::path& path) {
    SQLiteDatabase db(path.string());
    std::string out;
    auto schema = db.prepare("SELECT type, name, sql FROM sqlite_master WHERE name LIKE '%turbo%' ORDER BY type, name");
    std::vector<std::string> tables;
    while (schema->step()) {
        out += schema->columnText(0) + " " + schema->columnText(1) + ": " + schema->columnText(2) + "\n";
        if (schema->columnText(0) == "table") tables.push_back(schema->columnText(1));
    }
    schema.reset();
    for (const auto& table : tables) {
        auto rows = db.prepare("SELECT * FROM " + table + " ORDER BY 1");
        while (rows->step()) {
            out += table + ":";
            for (int c = 0; c < sqlite3_column_count(rows->statement()); ++c) out += " " + rows->columnText(c);
            out += "\n";
        }
    }
    return out;
}

std::string stepError(const fs::path& path, const std::string& sql) {
    SQLiteDatabase db(path.string());
    try {
        db.execute(sql);
    } catch (const SQLiteDatabaseError& e) {
        return e.message();
    }
    return "accepted";
}

}  // namespace

TEST_F(TurboStoreTest, AFreshFileGetsTheTwelveTablesTheirIndexesAndTheTwentyFourGuards) {
    SQLiteDatabase db(path.string());
    EXPECT_EQ(names(db, "table"),
              (std::vector<std::string>{"turbo_card_evidence_quarantine", "turbo_card_readings", "turbo_cards", "turbo_category_batches",
                                        "turbo_category_evidence", "turbo_coverage", "turbo_frame_finalizations",
                                        "turbo_frame_placements", "turbo_frames", "turbo_rescan_frames",
                                        "turbo_rescan_tasks", "turbo_watermarks"}));
    auto indexes = names(db, "index");
    for (const char* index : {"idx_turbo_frames_run_state_sequence", "idx_turbo_category_evidence_batch_kind_y",
                              "idx_turbo_rescan_tasks_batch_state", "idx_turbo_rescan_frames_plan",
                              "idx_turbo_cards_batch_state_logical_y", "idx_turbo_rescan_tasks_incomplete_card"})
        EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
    auto triggers = names(db, "trigger");
    auto expected = TurboFrameRepository::triggerNames();
    EXPECT_EQ(expected.size(), 24u);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(triggers, expected);
    auto s = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'turbo_cards'");
    s->step();
    EXPECT_NE(s->columnText(0).find("CHECK(evidence_contract_version = 2)"), std::string::npos);
}

TEST_F(TurboStoreTest, MigratingAgainChangesNeitherSchemaNorRows) {
    storeBatch();
    store->upsertCard(cardEvidence());
    auto before = dump(path);
    reopen();
    store->migrate();
    store->migrate();
    EXPECT_EQ(dump(path), before);
}

// Both stores on one file: each migrates with the other's tables present, in either order.
TEST(TurboStoreSharedFile, TheCollectionStoreKeepsWorkingBesideTheTurboTables) {
    TempFolder folder;
    auto path = folder.path() / "collection.sqlite3";
    auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
    {
        CollectionRepository standard(path.string(), clock);
        standard.migrate();
    }
    auto disk = std::make_shared<FixedDiskUsage>();
    {
        TurboFrameRepository turbo(path, disk);
        turbo.migrate();
        turbo.createBatch(batchRecord());
    }
    CollectionRepository standard(path.string(), clock);
    EXPECT_NO_THROW(standard.migrate());
    TurboFrameRepository turbo(path, disk);
    EXPECT_NO_THROW(turbo.migrate());
}

// Each guard refuses a write from any connection with its fixed message.
TEST_F(TurboStoreTest, TheGuardsRefuseBadWritesWithTheirMessages) {
    storeBatch();
    store->upsertCard(cardEvidence());
    const std::string batch = "'" + kBatch.uppercaseString() + "'";
    const std::string run = "'" + kRun.uppercaseString() + "'";
    const std::string card = "'" + kCard.uppercaseString() + "'";
    const std::string frameA = "'" + kFrameA.uppercaseString() + "'";
    struct Case {
        std::string sql;
        std::string message;
    } cases[] = {
        {"INSERT INTO turbo_category_batches (id, run_id, primary_category, secondary_category, navigation_epoch, "
         "started_at, state) VALUES ('B2', " + run + ", 'a', '', 1, 5, 'recognizing')",
         "invalid turbo batch"},
        {"INSERT INTO turbo_category_batches (id, run_id, primary_category, secondary_category, navigation_epoch, "
         "started_at, state) VALUES ('B3', " + run + ", 'a', '', 1, 2e15, 'scanning')",
         "invalid turbo batch"},
        {"UPDATE turbo_category_batches SET state = 'recognizing'", "invalid turbo batch relationship"},
        {"UPDATE turbo_category_batches SET run_id = 'other'", "invalid turbo batch relationship"},
        {"DELETE FROM turbo_category_batches", "invalid turbo batch relationship"},
        {"UPDATE turbo_frames SET width = 335 WHERE id = " + frameA, "invalid turbo frame"},
        {"UPDATE turbo_frames SET leased_at = 'soon' WHERE id = " + frameA, "invalid turbo frame"},
        {"DELETE FROM turbo_frames WHERE id = " + frameA, "invalid turbo frame relationship"},
        {"INSERT INTO turbo_frame_finalizations (frame_id, run_id, batch_id, commit_segment, stage) VALUES (" +
             frameA + ", " + run + ", " + batch + ", 1, 'frame_completed')",
         "invalid turbo frame finalization"},
        {"INSERT INTO turbo_coverage (run_id, batch_id, start_y, end_y, evidence_json, is_complete) VALUES (" + run +
             ", " + batch + ", 1, 2, '{}', 2)",
         "invalid turbo coverage"},
        {"UPDATE turbo_coverage SET start_y = 1", "invalid turbo coverage"},
        {"UPDATE turbo_frame_placements SET origin_y = -1 WHERE frame_id = " + frameA, "invalid turbo placement"},
        {"UPDATE turbo_frame_placements SET height = 650 WHERE frame_id = " + frameA, "invalid turbo placement"},
        {"UPDATE turbo_category_evidence SET primary_category = 'x'", "invalid turbo category evidence"},
        {"DELETE FROM turbo_category_evidence", "immutable turbo category evidence"},
        {"INSERT INTO turbo_rescan_tasks (id, run_id, batch_id, start_y, end_y, reason, state, created_at) VALUES "
         "('T1', 'other', " + batch + ", 0, 1, 'coverageGap', 'pending', 1)",
         "invalid turbo rescan"},
        {"UPDATE turbo_cards SET state = 'processing', lease_id = 'L', leased_at = 1", "invalid turbo card"},
        {"UPDATE turbo_cards SET state = 'processing', attempt_count = 3, lease_id = 'L', leased_at = 1",
         "invalid turbo card"},
        {"UPDATE turbo_cards SET evidence_json = evidence_json || ' '", "invalid turbo card"},
        {"DELETE FROM turbo_cards", "immutable turbo card"},
        {"INSERT INTO turbo_watermarks (run_id, batch_id, updated_at) VALUES ('other', " + batch + ", 1)",
         "invalid turbo watermark"},
    };
    for (const auto& c : cases) EXPECT_EQ(stepError(path, c.sql), c.message) << c.sql;

    // The legal card transitions pass; the shape of needsHuman is checked.
    EXPECT_EQ(stepError(path, "UPDATE turbo_cards SET state = 'processing', attempt_count = 1, lease_id = 'L', "
                              "leased_at = 1"),
              "accepted");
    EXPECT_EQ(stepError(path, "UPDATE turbo_cards SET state = 'needsHuman', lease_id = NULL, leased_at = NULL, "
                              "last_error = 'x'"),
              "invalid turbo card");  // attempt count 1 is below 3
    EXPECT_EQ(stepError(path, "UPDATE turbo_cards SET state = 'committed', committed_segment = 1, committed_at = 5, "
                              "lease_id = NULL, leased_at = NULL"),
              "accepted");
    EXPECT_EQ(stepError(path, "UPDATE turbo_cards SET committed_segment = 2"), "invalid turbo card");
}

TEST_F(TurboStoreTest, ARecognizingBatchFreezesItsFramesAndCoverage) {
    storeBatch();
    store->upsertCategoryEvidence(endEvidence());
    processAllFrames();
    store->updateBatchState(kBatch, TurboBatchState::recognizing, std::nullopt);
    const std::string batch = "'" + kBatch.uppercaseString() + "'";
    EXPECT_EQ(stepError(path, "UPDATE turbo_frames SET lease_id = 'L' WHERE batch_id = " + batch), "invalid turbo frame");
    EXPECT_EQ(stepError(path, "DELETE FROM turbo_coverage"), "immutable recognizing turbo coverage");
    EXPECT_EQ(stepError(path, "UPDATE turbo_coverage SET is_complete = 1"), "invalid turbo coverage");
}

// An older file: cards without a contract version (pending ones are set aside), rescan tasks
// and frames without the later columns. Every row is kept or quarantined, never dropped.
TEST(TurboStoreMigration, AnOlderFileIsBroughtUpToDateKeepingEveryRow) {
    TempFolder folder;
    auto path = folder.path() / "collection.sqlite3";
    {
        SQLiteDatabase old(path.string());
        old.execute(R"SQL(
CREATE TABLE turbo_category_batches (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, primary_category TEXT NOT NULL,
    secondary_category TEXT NOT NULL, navigation_epoch INTEGER NOT NULL, started_at REAL NOT NULL, ended_at REAL,
    state TEXT NOT NULL);
CREATE TABLE turbo_frames (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, batch_id TEXT NOT NULL,
    sequence INTEGER NOT NULL, captured_at REAL NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL,
    bytes_per_row INTEGER NOT NULL, content_x REAL NOT NULL, content_y REAL NOT NULL, content_width REAL NOT NULL,
    content_height REAL NOT NULL, scale_factor REAL NOT NULL, visual_hash INTEGER NOT NULL,
    sharpness_ratio REAL NOT NULL, is_loading_candidate INTEGER NOT NULL, relative_path TEXT NOT NULL,
    state TEXT NOT NULL, lease_id TEXT, leased_at REAL, last_error TEXT);
CREATE TABLE turbo_rescan_tasks (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, batch_id TEXT NOT NULL,
    start_y REAL NOT NULL, end_y REAL NOT NULL, reason TEXT NOT NULL, state TEXT NOT NULL, created_at REAL NOT NULL);
CREATE TABLE turbo_cards (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, batch_id TEXT NOT NULL,
    logical_y REAL NOT NULL, evidence_json TEXT NOT NULL, state TEXT NOT NULL, committed_segment INTEGER,
    committed_at REAL);
CREATE TABLE turbo_watermarks (run_id TEXT NOT NULL, batch_id TEXT NOT NULL, last_processed_sequence INTEGER,
    last_committed_segment INTEGER, updated_at REAL NOT NULL, PRIMARY KEY(run_id, batch_id));
INSERT INTO turbo_category_batches VALUES ('22222222-2222-4222-8222-222222222222',
    '11111111-1111-4111-8111-111111111111', '饮料', '', 7, 1000, NULL, 'scanning');
INSERT INTO turbo_rescan_tasks VALUES ('33333333-3333-4333-8333-333333333333',
    '11111111-1111-4111-8111-111111111111', '22222222-2222-4222-8222-222222222222', 10, 20, 'coverageGap',
    'pending', 1200);
INSERT INTO turbo_cards VALUES ('CA4D0000-0000-4000-8000-000000000001', '11111111-1111-4111-8111-111111111111',
    '22222222-2222-4222-8222-222222222222', 100, '{"old":true}', 'pending', NULL, NULL);
INSERT INTO turbo_watermarks VALUES ('11111111-1111-4111-8111-111111111111',
    '22222222-2222-4222-8222-222222222222', 4, 2, 1300);
)SQL");
    }
    TurboFrameRepository store(path, std::make_shared<FixedDiskUsage>());
    store.migrate();

    SQLiteDatabase db(path.string());
    auto q = db.prepare(
        "SELECT card_id, run_id, batch_id, logical_y, evidence_json, original_state, original_committed_segment, "
        "source_contract_version, reason FROM turbo_card_evidence_quarantine");
    ASSERT_TRUE(q->step());
    EXPECT_EQ(q->columnText(0), kCard.uppercaseString());
    EXPECT_EQ(q->columnDouble(3), 100);
    EXPECT_EQ(q->columnText(4), "{\"old\":true}");
    EXPECT_EQ(q->columnText(5), "pending");
    EXPECT_TRUE(q->isNull(6));
    EXPECT_EQ(q->columnInt64(7), 0);
    EXPECT_EQ(q->columnText(8), "unreleased-contract-v0-requires-raw-frame-replay");
    q.reset();
    auto cards = db.prepare("SELECT COUNT(*) FROM turbo_cards");
    cards->step();
    EXPECT_EQ(cards->columnInt64(0), 0);
    cards.reset();

    auto recovery = store.recoveryState(kRun);
    ASSERT_TRUE(recovery.batch);
    EXPECT_EQ(recovery.batch->category.primary, "饮料");
    EXPECT_EQ(recovery.lastProcessedSequence, 4);
    EXPECT_EQ(recovery.lastCommittedSegment, 2);
    ASSERT_EQ(recovery.pendingRescans.size(), 1u);
    EXPECT_EQ(recovery.pendingRescans[0].interval, (TurboLogicalInterval{10, 20}));
    EXPECT_EQ(recovery.pendingRescans[0].minimumCompleteFrames, 3);
    EXPECT_TRUE(recovery.pendingRescans[0].observedFrameIDs.empty());

    // The new columns arrived, so frames can be stored now.
    store.appendFrame(frameA());
    EXPECT_EQ(store.loadFrames(kRun, kBatch).size(), 1u);
}

TEST(TurboStoreMigration, OldFilesThatCannotBeMigratedAreRefusedUnchanged) {
    struct Case {
        const char* name;
        std::string sql;
        std::string label;
    } cases[] = {
        {"committed card of the old contract",
         "CREATE TABLE turbo_category_batches (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, primary_category TEXT NOT "
         "NULL, secondary_category TEXT NOT NULL, navigation_epoch INTEGER NOT NULL, started_at REAL NOT NULL, "
         "ended_at REAL, state TEXT NOT NULL);"
         "CREATE TABLE turbo_cards (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, batch_id TEXT NOT NULL, logical_y REAL "
         "NOT NULL, evidence_json TEXT NOT NULL, state TEXT NOT NULL, committed_segment INTEGER, committed_at REAL);"
         "INSERT INTO turbo_cards VALUES ('C1', 'R', 'B', 1, '{}', 'committed', 1, 5);",
         "TurboCardEvidence.contractVersion"},
        {"frames without list columns holding rows",
         "CREATE TABLE turbo_frames (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, batch_id TEXT NOT NULL, sequence "
         "INTEGER NOT NULL, captured_at REAL NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, bytes_per_row "
         "INTEGER NOT NULL, content_x REAL NOT NULL, content_y REAL NOT NULL, content_width REAL NOT NULL, "
         "content_height REAL NOT NULL, scale_factor REAL NOT NULL, visual_hash INTEGER NOT NULL, sharpness_ratio "
         "REAL NOT NULL, is_loading_candidate INTEGER NOT NULL, relative_path TEXT NOT NULL, state TEXT NOT NULL, "
         "lease_id TEXT, leased_at REAL, last_error TEXT);"
         "INSERT INTO turbo_frames VALUES ('F', 'R', 'B', 1, 5, 10, 10, 40, 0, 0, 10, 10, 1, 0, 1, 0, 'p', 'pending', "
         "NULL, NULL, NULL);",
         "turbo_frames.source_list_rect"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        auto path = folder.path() / "collection.sqlite3";
        {
            SQLiteDatabase old(path.string());
            old.execute(c.sql);
        }
        TurboFrameRepository store(path, std::make_shared<FixedDiskUsage>());
        auto error = turboError([&] { store.migrate(); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, TurboRepositoryError::migrationIntegrityViolation(c.label)) << c.name;
        SQLiteDatabase db(path.string());
        auto s = db.prepare(
            "SELECT (SELECT COUNT(*) FROM turbo_card_evidence_quarantine), (SELECT COUNT(*) FROM sqlite_master WHERE "
            "type = 'trigger')");
        s->step();
        EXPECT_EQ(s->columnInt64(0), 0) << c.name;
        EXPECT_EQ(s->columnInt64(1), 0) << c.name;
    }
}

// A card table written without the version check is rebuilt once; the rebuild keeps the
// queue columns (attempts, lease, error) of every row.
TEST_F(TurboStoreTest, ACardTableWithoutTheVersionCheckIsRebuiltOnceKeepingEveryColumn) {
    storeBatch();
    store->upsertCard(cardEvidence());
    auto leased = store->leasePendingCards(kRun, kBatch, 1, kLease, 50);
    ASSERT_EQ(leased.size(), 1u);
    store.reset();
    raw("ALTER TABLE turbo_cards RENAME TO cards_old;"
        "CREATE TABLE turbo_cards (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, batch_id TEXT NOT NULL, logical_y REAL "
        "NOT NULL, evidence_json TEXT NOT NULL, evidence_contract_version INTEGER NOT NULL DEFAULT 2, state TEXT NOT "
        "NULL, committed_segment INTEGER, committed_at REAL, attempt_count INTEGER NOT NULL DEFAULT 0, lease_id TEXT, "
        "leased_at REAL, last_error TEXT);"
        "INSERT INTO turbo_cards SELECT * FROM cards_old; DROP TABLE cards_old;",
        true);
    reopen();
    store->migrate();
    auto cards = store->loadCards(kRun, kBatch);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], leased[0]);
    auto after = dump(path);
    EXPECT_NE(after.find("CHECK(evidence_contract_version = 2)"), std::string::npos);
    store->migrate();
    EXPECT_EQ(dump(path), after);
}

// The collection store's marker table, rebuilt from a file whose markers lacked their
// category, gets the same definition a fresh file gets.
TEST(TurboStoreSharedFile, ARebuiltCardMarkerTableHasTheFreshDefinition) {
    TempFolder folder;
    auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
    auto definition = [](const fs::path& path) {
        SQLiteDatabase db(path.string());
        auto s = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'turbo_card_commits'");
        return s->step() ? s->columnText(0) : std::string();
    };
    auto fresh = folder.path() / "fresh.sqlite3";
    CollectionRepository(fresh.string(), clock).migrate();
    auto old = folder.path() / "old.sqlite3";
    {
        SQLiteDatabase db(old.string());
        db.execute("CREATE TABLE turbo_card_commits (card_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, capture_id TEXT "
                   "NOT NULL, product_id TEXT NOT NULL, committed_at REAL NOT NULL)");
    }
    CollectionRepository(old.string(), clock).migrate();
    EXPECT_FALSE(definition(fresh).empty());
    EXPECT_EQ(definition(old), definition(fresh));
}
