#include "storage/SQLiteDatabase.hpp"

#include "support/ErrorDescription.hpp"

namespace zintaro {

namespace {
std::string describeCase(SQLiteDatabaseError::Case c, int code, const std::string& message, const std::string& sql) {
    using C = SQLiteDatabaseError::Case;
    const std::string codeText = std::to_string(code);
    switch (c) {
        case C::open: return "SQLite open failed (" + codeText + "): " + message;
        case C::prepare: return "SQLite prepare failed (" + codeText + "): " + message + "; SQL: " + sql;
        case C::bind: return "SQLite bind failed (" + codeText + "): " + message;
        case C::step: return "SQLite step failed (" + codeText + "): " + message;
        case C::execute: return "SQLite execute failed (" + codeText + "): " + message + "; SQL: " + sql;
        case C::closed: return "SQLite database is closed";
    }
    return {};
}
}  // namespace

SQLiteDatabaseError::SQLiteDatabaseError(Case c, int code, std::string message, std::string sql)
    : case_(c), code_(code), message_(std::move(message)), sql_(std::move(sql)) {
    description_ = describeCase(case_, code_, message_, sql_);
}

const char* SQLiteDatabaseError::caseName() const {
    switch (case_) {
        case Case::open: return "open";
        case Case::prepare: return "prepare";
        case Case::bind: return "bind";
        case Case::step: return "step";
        case Case::execute: return "execute";
        case Case::closed: return "closed";
    }
    return "";
}

SQLiteTransactionError::SQLiteTransactionError(std::exception_ptr originalError, std::exception_ptr rollbackError)
    : original_(std::move(originalError)), rollback_(std::move(rollbackError)) {
    description_ = "SQLite transaction failed: " + describe(original_) +
                   "; rollback also failed: " + describe(rollback_);
}

SQLiteStatement::~SQLiteStatement() {
    if (statement_) sqlite3_finalize(statement_);
}

void SQLiteStatement::checkBind(int rc) {
    if (rc != SQLITE_OK) throw SQLiteDatabaseError(SQLiteDatabaseError::Case::bind, rc, database_->currentMessage());
}

void SQLiteStatement::bind(const std::string& value, int index) {
    checkBind(sqlite3_bind_text(statement_, index, value.c_str(), -1, SQLITE_TRANSIENT));
}

void SQLiteStatement::bindInt64(int64_t value, int index) { checkBind(sqlite3_bind_int64(statement_, index, value)); }
void SQLiteStatement::bindDouble(double value, int index) { checkBind(sqlite3_bind_double(statement_, index, value)); }
void SQLiteStatement::bindNull(int index) { checkBind(sqlite3_bind_null(statement_, index)); }

bool SQLiteStatement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLiteDatabaseError(SQLiteDatabaseError::Case::step, rc, database_->currentMessage());
}

std::string SQLiteStatement::columnText(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> SQLiteStatement::columnOptionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return columnText(column);
}

std::optional<int64_t> SQLiteStatement::columnOptionalInt64(int column) const {
    if (isNull(column)) return std::nullopt;
    return columnInt64(column);
}

SQLiteDatabase::SQLiteDatabase(const std::string& path) : isInMemory_(path == ":memory:") {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string message = handle ? sqlite3_errmsg(handle) : "unknown error";
        if (handle) sqlite3_close_v2(handle);
        throw SQLiteDatabaseError(SQLiteDatabaseError::Case::open, rc, message);
    }
    connection_ = handle;
    sqlite3_busy_timeout(connection_, 5000);
}

SQLiteDatabase::~SQLiteDatabase() {
    if (connection_) sqlite3_close_v2(connection_);
}

std::string SQLiteDatabase::currentMessage() const {
    return connection_ ? sqlite3_errmsg(connection_) : "database is closed";
}

void SQLiteDatabase::execute(const std::string& sql) {
    if (!connection_) throw SQLiteDatabaseError(SQLiteDatabaseError::Case::closed);
    char* errorText = nullptr;
    int rc = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &errorText);
    if (rc != SQLITE_OK) {
        std::string message = errorText ? errorText : currentMessage();
        sqlite3_free(errorText);
        throw SQLiteDatabaseError(SQLiteDatabaseError::Case::execute, rc, message, sql);
    }
}

std::unique_ptr<SQLiteStatement> SQLiteDatabase::prepare(const std::string& sql) {
    if (!connection_) throw SQLiteDatabaseError(SQLiteDatabaseError::Case::closed);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK && statement) return std::make_unique<SQLiteStatement>(statement, this);
    if (statement) sqlite3_finalize(statement);
    throw SQLiteDatabaseError(SQLiteDatabaseError::Case::prepare, rc, currentMessage(), sql);
}

void SQLiteDatabase::rollbackAfter(std::exception_ptr first) {
    // SQLite ends the transaction itself after some failures (a full disk, an I/O error
    // during COMMIT); a ROLLBACK then has nothing to undo and would only fail.
    if (!connection_ || sqlite3_get_autocommit(connection_)) std::rethrow_exception(first);
    try {
        execute("ROLLBACK");
    } catch (...) {
        // The connection stays open: the next operation may well succeed once the cause
        // (a full disk, a busy file) has gone.
        throw SQLiteTransactionError(first, std::current_exception());
    }
    std::rethrow_exception(first);
}

}  // namespace zintaro
