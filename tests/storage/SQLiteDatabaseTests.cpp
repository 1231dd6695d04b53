#include <gtest/gtest.h>

#include <filesystem>

#include "storage/SQLiteDatabase.hpp"
#include "support/Uuid.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {
int64_t count(SQLiteDatabase& db, const std::string& table) {
    auto st = db.prepare("SELECT COUNT(*) FROM " + table);
    st->step();
    return st->columnInt64(0);
}

template <class F>
SQLiteDatabaseError catchDatabaseError(F&& f) {
    try {
        f();
    } catch (const SQLiteDatabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no SQLiteDatabaseError";
    return SQLiteDatabaseError(SQLiteDatabaseError::Case::closed);
}
}  // namespace

TEST(SQLiteDatabase, OpensInMemoryOrFiles) {
    EXPECT_TRUE(SQLiteDatabase(":memory:").isInMemory());
    auto dir = fs::temp_directory_path() / ("zintaro-sql-" + Uuid::random().uppercaseString());
    fs::create_directories(dir);
    EXPECT_FALSE(SQLiteDatabase((dir / ":memory:").string()).isInMemory());
    auto e = catchDatabaseError([&] { SQLiteDatabase((dir / "missing" / "x.sqlite3").string()); });
    EXPECT_EQ(e.errorCase(), SQLiteDatabaseError::Case::open);
    EXPECT_EQ(e.code(), 14);
    EXPECT_EQ(e.description().rfind("SQLite open failed (14): ", 0), 0u);
    fs::remove_all(dir);
}

TEST(SQLiteDatabase, ExecuteStopsAtTheFailingStatement) {
    SQLiteDatabase db(":memory:");
    const std::string sql = "CREATE TABLE t(a); INSERT INTO nope VALUES (1); INSERT INTO t VALUES (2);";
    auto e = catchDatabaseError([&] { db.execute(sql); });
    EXPECT_EQ(e.errorCase(), SQLiteDatabaseError::Case::execute);
    EXPECT_EQ(e.sql(), sql);
    EXPECT_EQ(e.description(), "SQLite execute failed (1): no such table: nope; SQL: " + sql);
    EXPECT_EQ(count(db, "t"), 0);
}

TEST(SQLiteDatabase, PrepareCompilesTheFirstStatementOnly) {
    SQLiteDatabase db(":memory:");
    auto st = db.prepare("SELECT 1; SELECT 2");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->columnInt64(0), 1);
    EXPECT_FALSE(st->step());
    for (const char* empty : {"", "-- only a comment"}) {
        auto e = catchDatabaseError([&] { db.prepare(empty); });
        EXPECT_EQ(e.errorCase(), SQLiteDatabaseError::Case::prepare);
        EXPECT_EQ(e.code(), 0);
    }
}

TEST(SQLiteDatabase, StepReportsConstraintViolations) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(a TEXT UNIQUE)");
    auto insert = [&] {
        auto st = db.prepare("INSERT INTO t VALUES (?)");
        st->bind("x", 1);
        st->step();
    };
    insert();
    auto e = catchDatabaseError(insert);
    EXPECT_EQ(e.errorCase(), SQLiteDatabaseError::Case::step);
    EXPECT_EQ(e.code(), 19);
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.a");
    auto bad = db.prepare("SELECT ?");
    auto b = catchDatabaseError([&] { bad->bind("x", 5); });
    EXPECT_EQ(b.errorCase(), SQLiteDatabaseError::Case::bind);
    EXPECT_EQ(b.code(), 25);
}

TEST(SQLiteDatabase, ValuesRoundTripWithTheirTypes) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(h INTEGER, d REAL, s TEXT, n TEXT)");
    auto st = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    st->bindUInt64(0xFFFF'FFFF'FFFF'FFFEull, 1);
    st->bindDouble(1800000000.0000009537, 2);
    st->bind("饮料 > 可乐", 3);
    st->bindNull(4);
    st->step();
    auto q = db.prepare("SELECT h, d, s, n FROM t");
    ASSERT_TRUE(q->step());
    EXPECT_EQ(q->columnUInt64(0), 0xFFFF'FFFF'FFFF'FFFEull);
    EXPECT_EQ(q->columnDouble(1), 1800000000.0000009537);
    EXPECT_EQ(q->columnText(2), "饮料 > 可乐");
    EXPECT_EQ(q->columnText(3), "");
    EXPECT_EQ(q->columnOptionalText(3), std::nullopt);
}

TEST(SQLiteDatabase, TransactionRollsBackTheBodyAndRethrowsItsError) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(a)");
    EXPECT_THROW(db.transaction([&] {
        db.execute("INSERT INTO t VALUES (1)");
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(count(db, "t"), 0);
    int value = db.transaction([&] {
        db.execute("INSERT INTO t VALUES (1)");
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(count(db, "t"), 1);
}

TEST(SQLiteDatabase, FailingCommitIsRolledBack) {
    SQLiteDatabase db(":memory:");
    db.execute("PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
               "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
    auto e = catchDatabaseError([&] { db.transaction([&] { db.execute("INSERT INTO c VALUES (5)"); }); });
    EXPECT_EQ(e.errorCase(), SQLiteDatabaseError::Case::execute);
    EXPECT_EQ(e.sql(), "COMMIT");
    EXPECT_EQ(count(db, "c"), 0);
}

TEST(SQLiteDatabase, ATransactionSQLiteAlreadyEndedIsNotRolledBackAndTheConnectionStaysUsable) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(a)");
    try {
        db.transaction([&] {
            db.execute("INSERT INTO t VALUES (1)");
            db.execute("COMMIT");  // ends the transaction early, as SQLite does after a full disk
            throw std::runtime_error("body failed");
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    ASSERT_NE(db.connection(), nullptr);
    EXPECT_EQ(count(db, "t"), 1);
    db.transaction([&] { db.execute("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(count(db, "t"), 2);
}
