#pragma once
// The thin connection and statement wrapper both stores use. Every failing SQLite call
// becomes a SQLiteDatabaseError carrying SQLite's code, message and, where there is one, the
// statement text.

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zintaro {

class SQLiteDatabaseError : public std::exception {
public:
    enum class Case { open, prepare, bind, step, execute, closed };
    SQLiteDatabaseError(Case c, int code = 0, std::string message = {}, std::string sql = {});

    Case errorCase() const { return case_; }
    int code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& sql() const { return sql_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    const char* caseName() const;
    bool operator==(const SQLiteDatabaseError& o) const {
        return case_ == o.case_ && code_ == o.code_ && message_ == o.message_ && sql_ == o.sql_;
    }

private:
    Case case_;
    int code_;
    std::string message_;
    std::string sql_;
    std::string description_;
};

class SQLiteTransactionError : public std::exception {
public:
    SQLiteTransactionError(std::exception_ptr originalError, std::exception_ptr rollbackError);
    std::exception_ptr originalError() const { return original_; }
    std::exception_ptr rollbackError() const { return rollback_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::exception_ptr original_;
    std::exception_ptr rollback_;
    std::string description_;
};

class SQLiteDatabase;

class SQLiteStatement {
public:
    SQLiteStatement(sqlite3_stmt* statement, SQLiteDatabase* database) : statement_(statement), database_(database) {}
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    sqlite3_stmt* statement() const { return statement_; }

    void bind(const std::string& value, int index);
    void bindInt64(int64_t value, int index);
    void bindDouble(double value, int index);
    void bindNull(int index);
    // Unsigned 64-bit values are stored as the signed integer with the same bits.
    void bindUInt64(uint64_t value, int index) { bindInt64(static_cast<int64_t>(value), index); }
    void bindOptional(const std::optional<int64_t>& value, int index) {
        value ? bindInt64(*value, index) : bindNull(index);
    }
    void bindOptional(const std::optional<std::string>& value, int index) {
        value ? bind(*value, index) : bindNull(index);
    }

    // True when a row is ready, false when the statement has finished.
    bool step();

    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    int64_t columnInt64(int column) const { return sqlite3_column_int64(statement_, column); }
    uint64_t columnUInt64(int column) const { return static_cast<uint64_t>(sqlite3_column_int64(statement_, column)); }
    double columnDouble(int column) const { return sqlite3_column_double(statement_, column); }
    // A NULL text column reads as the empty text.
    std::string columnText(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;
    std::optional<int64_t> columnOptionalInt64(int column) const;

private:
    void checkBind(int rc);
    sqlite3_stmt* statement_;
    SQLiteDatabase* database_;
};

class SQLiteDatabase {
public:
    // Opens or creates the file at `path` (":memory:" for an in-memory database); read-write,
    // create, full mutex; busy timeout 5000 ms.
    explicit SQLiteDatabase(const std::string& path);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    sqlite3* connection() const { return connection_; }
    bool isInMemory() const { return isInMemory_; }

    void execute(const std::string& sql);
    std::unique_ptr<SQLiteStatement> prepare(const std::string& sql);
    int changes() const { return connection_ ? sqlite3_changes(connection_) : 0; }
    int64_t lastInsertRowID() const { return connection_ ? sqlite3_last_insert_rowid(connection_) : 0; }
    // The connection's current message, or "database is closed".
    std::string currentMessage() const;

    // "BEGIN IMMEDIATE", the body, "COMMIT"; on any error "ROLLBACK" while the transaction is
    // still open (SQLite may have ended it already). A rollback that fails too throws
    // SQLiteTransactionError; the connection stays usable.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&>;

private:
    void rollbackAfter(std::exception_ptr first);

    sqlite3* connection_ = nullptr;
    bool isInMemory_ = false;
};

template <class F>
auto SQLiteDatabase::transaction(F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    execute("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<R>) {
            body();
            execute("COMMIT");
            return;
        } else {
            R value = body();
            execute("COMMIT");
            return value;
        }
    } catch (...) {
        rollbackAfter(std::current_exception());
        throw;  // not reached: rollbackAfter always throws
    }
}

}  // namespace zintaro
