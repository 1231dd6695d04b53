#include "storage/CollectionRepository.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <iostream>
#include <map>
#include <unordered_map>

#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS collection_runs (
    id TEXT PRIMARY KEY,
    store_name TEXT NOT NULL DEFAULT '',
    started_at REAL NOT NULL,
    terminal_state TEXT,
    display_state TEXT,
    active_duration_seconds REAL NOT NULL DEFAULT 0,
    updated_at REAL
);
CREATE TABLE IF NOT EXISTS active_collection_run (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    run_id TEXT NOT NULL REFERENCES collection_runs(id) ON DELETE CASCADE,
    activated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS collection_repository_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS categories (
    run_id TEXT NOT NULL REFERENCES collection_runs(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    primary_category_name TEXT,
    secondary_category_name TEXT,
    first_seen_at REAL NOT NULL,
    PRIMARY KEY (run_id, name)
);
CREATE TABLE IF NOT EXISTS captures (
    run_id TEXT NOT NULL REFERENCES collection_runs(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    category_name TEXT NOT NULL,
    primary_category_name TEXT,
    secondary_category_name TEXT,
    frame_hash INTEGER NOT NULL,
    captured_at REAL NOT NULL,
    PRIMARY KEY (run_id, id),
    FOREIGN KEY (run_id, category_name) REFERENCES categories(run_id, name)
);
CREATE TABLE IF NOT EXISTS products (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES collection_runs(id) ON DELETE CASCADE,
    identity_key TEXT NOT NULL,
    raw_name TEXT NOT NULL,
    normalized_name TEXT NOT NULL,
    regular_price_cents INTEGER NOT NULL,
    activity_price_cents INTEGER,
    sales_raw TEXT,
    sales_count INTEGER,
    image_fingerprint INTEGER NOT NULL,
    image_relative_path TEXT NOT NULL,
    source_capture_id TEXT NOT NULL,
    confidence REAL NOT NULL,
    first_seen_at REAL NOT NULL,
    last_confirmed_at REAL NOT NULL,
    UNIQUE (run_id, id),
    UNIQUE (run_id, identity_key),
    FOREIGN KEY (run_id, source_capture_id) REFERENCES captures(run_id, id)
);
CREATE TABLE IF NOT EXISTS product_categories (
    run_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    category_name TEXT NOT NULL,
    primary_category_name TEXT,
    secondary_category_name TEXT,
    first_scroll_index INTEGER NOT NULL,
    first_seen_at REAL NOT NULL,
    PRIMARY KEY (run_id, product_id, category_name),
    FOREIGN KEY (run_id, product_id) REFERENCES products(run_id, id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, category_name) REFERENCES categories(run_id, name)
);
CREATE TABLE IF NOT EXISTS checkpoints (
    run_id TEXT PRIMARY KEY REFERENCES collection_runs(id) ON DELETE CASCADE,
    category_name TEXT NOT NULL,
    primary_category_name TEXT,
    secondary_category_name TEXT,
    capture_id TEXT NOT NULL,
    frame_hash INTEGER NOT NULL,
    scroll_index INTEGER NOT NULL,
    committed_at REAL NOT NULL,
    FOREIGN KEY (run_id, category_name) REFERENCES categories(run_id, name),
    FOREIGN KEY (run_id, capture_id) REFERENCES captures(run_id, id)
);
)SQL";

// Turbo marker rows are only trusted with all of these columns. The one definition of the
// table: the schema creates it and the rebuild of an older marker table uses it again.
constexpr const char* kTurboMarkerTableBody = R"SQL(turbo_card_commits (
    card_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES collection_runs(id) ON DELETE CASCADE,
    capture_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    category_name TEXT NOT NULL,
    committed_at REAL NOT NULL,
    FOREIGN KEY (run_id, capture_id) REFERENCES captures(run_id, id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, product_id) REFERENCES products(run_id, id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, product_id, category_name)
        REFERENCES product_categories(run_id, product_id, category_name) ON DELETE CASCADE
);
)SQL";

constexpr const char* kSchemaAfterMarkers = R"SQL(
CREATE TABLE IF NOT EXISTS collection_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS product_issues (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL REFERENCES collection_runs(id) ON DELETE CASCADE,
    category_name TEXT NOT NULL,
    capture_id TEXT NOT NULL,
    frame_hash INTEGER NOT NULL,
    scroll_index INTEGER NOT NULL,
    card_index INTEGER NOT NULL,
    reason TEXT NOT NULL,
    created_at REAL NOT NULL,
    FOREIGN KEY (run_id, category_name) REFERENCES categories(run_id, name),
    FOREIGN KEY (run_id, capture_id) REFERENCES captures(run_id, id)
);
)SQL";

std::string schemaScript() {
    return std::string(kSchema) + "CREATE TABLE IF NOT EXISTS " + kTurboMarkerTableBody + kSchemaAfterMarkers;
}

constexpr const char* kSeedKey = "active_collection_run_seeded_v1";

// Columns that files of earlier versions lack, added by migrate() in this order.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {{"collection_events", "run_id", "TEXT"},
                                         {"collection_runs", "terminal_state", "TEXT"},
                                         {"collection_runs", "updated_at", "REAL"},
                                         {"collection_runs", "active_duration_seconds", "REAL NOT NULL DEFAULT 0"},
                                         {"collection_runs", "display_state", "TEXT"}};

std::string idText(const Uuid& id) { return id.uppercaseString(); }

// What screen reading calls a single-line name: the name without any whitespace.
std::string singleLine(std::string_view name) { return text::removingWhitespace(name); }

bool isUsableDuration(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

// LIKE treats %, _ and (with ESCAPE) backslash specially; the operator's text is literal.
std::string escapedForLike(const std::string& query) {
    std::string out;
    for (char c : query) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "\\%";
        else if (c == '_') out += "\\_";
        else out.push_back(c);
    }
    return out;
}

void bindCategoryParts(SQLiteStatement& st, const std::string& label, int primaryIndex) {
    const auto path = CategoryPath::fromStorageLabel(label);
    st.bind(path.primary, primaryIndex);
    st.bind(path.secondary, primaryIndex + 1);
}

}  // namespace

// MARK: errors

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::sourceCaptureMismatch(const Uuid& expected,
                                                                                                   const Uuid& actual) {
    RepositoryError e(Case::sourceCaptureMismatch);
    e.expected_ = expected;
    e.actual_ = actual;
    e.describe();
    return e;
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::invalidTurboCardCommit(std::string reason) {
    RepositoryError e(Case::invalidTurboCardCommit);
    e.reason_ = std::move(reason);
    e.describe();
    return e;
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::runNotFound(const Uuid& runID) {
    RepositoryError e(Case::runNotFound);
    e.runID_ = runID;
    e.describe();
    return e;
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::runIsActive(const Uuid& runID) {
    RepositoryError e(Case::runIsActive);
    e.runID_ = runID;
    e.describe();
    return e;
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::invalidStoreName() {
    RepositoryError e(Case::invalidStoreName);
    e.describe();
    return e;
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::aboutFile(Case c, std::string path) {
    RepositoryError e(c);
    e.path_ = std::move(path);
    e.describe();
    return e;
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::notADatabase(std::string path) {
    return aboutFile(Case::notADatabase, std::move(path));
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::readOnlyDatabase(std::string path) {
    return aboutFile(Case::readOnlyDatabase, std::move(path));
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::cannotOpenDatabase(std::string path) {
    return aboutFile(Case::cannotOpenDatabase, std::move(path));
}

CollectionRepository::RepositoryError CollectionRepository::RepositoryError::newerDatabase(std::string path) {
    return aboutFile(Case::newerDatabase, std::move(path));
}

const char* CollectionRepository::RepositoryError::caseName() const {
    switch (case_) {
        case Case::sourceCaptureMismatch: return "sourceCaptureMismatch";
        case Case::invalidTurboCardCommit: return "invalidTurboCardCommit";
        case Case::runNotFound: return "runNotFound";
        case Case::runIsActive: return "runIsActive";
        case Case::invalidStoreName: return "invalidStoreName";
        case Case::notADatabase: return "notADatabase";
        case Case::readOnlyDatabase: return "readOnlyDatabase";
        case Case::cannotOpenDatabase: return "cannotOpenDatabase";
        case Case::newerDatabase: return "newerDatabase";
    }
    return "";
}

void CollectionRepository::RepositoryError::describe() {
    switch (case_) {
        case Case::sourceCaptureMismatch:
            description_ = std::string(caseName()) + "(expected: " + idText(expected_) + ", actual: " + idText(actual_) + ")";
            break;
        case Case::invalidTurboCardCommit: description_ = std::string(caseName()) + "(" + reason_ + ")"; break;
        case Case::runNotFound:
        case Case::runIsActive: description_ = std::string(caseName()) + "(" + idText(runID_) + ")"; break;
        case Case::invalidStoreName: description_ = caseName(); break;
        case Case::notADatabase: description_ = "采集数据库文件已损坏或不是数据库文件：" + path_; break;
        case Case::readOnlyDatabase: description_ = "采集数据库文件只读，无法写入：" + path_; break;
        case Case::cannotOpenDatabase: description_ = "无法打开采集数据库文件，请确认它是可读写的文件：" + path_; break;
        case Case::newerDatabase:
            description_ = "采集数据库文件由更新版本的采集器写入，当前版本不能使用，文件未作改动：" + path_;
            break;
    }
}

// MARK: set-up

namespace {
// The operator sees which file is at fault; SQLite's own words go to the process log.
void logDatabaseFailure(const std::string& path, const std::exception& e) {
    std::cerr << "collection database " << path << ": " << e.what() << "\n";
}
}  // namespace

CollectionRepository::CollectionRepository(const std::string& databasePath, std::shared_ptr<const Clock> clock) try
    : path_(databasePath), database_(databasePath), clock_(std::move(clock)) {
    bool newer = false;
    try {
        newer = isFromNewerVersion();
    } catch (const SQLiteDatabaseError&) {
        // A file that cannot be read is reported by the first operation, migrate() included.
    }
    if (newer) throw RepositoryError::newerDatabase(path_);
} catch (const SQLiteDatabaseError& e) {
    logDatabaseFailure(databasePath, e);
    throw RepositoryError::cannotOpenDatabase(databasePath);
}

// One operation at a time; a file that is damaged, not a database, cannot be opened or cannot
// be written is reported as such, naming the file, rather than as a bare SQLite code.
template <class F>
auto CollectionRepository::guarded(F&& body) -> decltype(body()) {
    std::lock_guard lock(mutex_);
    try {
        return body();
    } catch (const SQLiteDatabaseError& e) {
        const int primary = e.code() & 0xff;
        if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT && primary != SQLITE_READONLY &&
            primary != SQLITE_CANTOPEN)
            throw;
        logDatabaseFailure(path_, e);
        if (primary == SQLITE_READONLY) throw RepositoryError::readOnlyDatabase(path_);
        if (primary == SQLITE_CANTOPEN) throw RepositoryError::cannotOpenDatabase(path_);
        throw RepositoryError::notADatabase(path_);
    }
}

std::vector<std::string> CollectionRepository::columnNames(const std::string& table) {
    auto st = database_.prepare("PRAGMA table_info(" + table + ")");  // table names are our own constants
    std::vector<std::string> names;
    while (st->step()) names.push_back(st->columnText(1));
    return names;
}

void CollectionRepository::addColumnIfMissing(const std::string& table, const std::string& column,
                                              const std::string& definition) {
    auto names = columnNames(table);
    if (std::find(names.begin(), names.end(), column) != names.end()) return;
    database_.execute("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

// This version never sets user_version, and knows every table and column it created; the
// turbo store's tables are its own, and marker rows may carry extra columns.
bool CollectionRepository::isFromNewerVersion() {
    static const auto known = [] {
        SQLiteDatabase schema(":memory:");
        schema.execute(schemaScript());
        std::map<std::string, std::vector<std::string>> columns;
        auto tables = schema.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        while (tables->step()) {
            auto info = schema.prepare("PRAGMA table_info(" + tables->columnText(0) + ")");
            auto& names = columns[tables->columnText(0)];
            while (info->step()) names.push_back(info->columnText(1));
        }
        for (const auto& added : kAddedColumns) columns[added.table].push_back(added.column);
        return columns;
    }();
    auto version = database_.prepare("PRAGMA user_version");
    if (version->step() && version->columnInt64(0) > 0) return true;
    version.reset();
    std::vector<std::string> tables;
    auto list = database_.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (list->step()) tables.push_back(list->columnText(0));
    list.reset();
    for (const auto& table : tables) {
        if (table.starts_with("sqlite_") || table == "turbo_card_commits") continue;
        const auto ours = known.find(table);
        if (ours == known.end()) {
            if (table.starts_with("turbo_")) continue;
            return true;
        }
        for (const auto& column : columnNames(table))  // one of our own table names
            if (std::find(ours->second.begin(), ours->second.end(), column) == ours->second.end()) return true;
    }
    return false;
}

void CollectionRepository::migrate() {
    guarded([&] {
        // Before anything is written: a newer file stays exactly as it is.
        if (isFromNewerVersion()) throw RepositoryError::newerDatabase(path_);
        if (database_.connection() && sqlite3_db_readonly(database_.connection(), "main") == 1)
            throw RepositoryError::readOnlyDatabase(path_);
        database_.execute("PRAGMA foreign_keys = ON");
        if (!database_.isInMemory()) {
            database_.execute("PRAGMA journal_mode = WAL");
            database_.execute("PRAGMA synchronous = NORMAL");
        }
        database_.execute(schemaScript());

        // Marker rows from before markers named their category cannot be trusted.
        static const char* const markerColumns[] = {"card_id", "run_id", "capture_id", "product_id", "category_name",
                                                    "committed_at"};
        auto names = columnNames("turbo_card_commits");
        bool complete = true;
        for (const char* column : markerColumns)
            if (std::find(names.begin(), names.end(), column) == names.end()) complete = false;
        if (!complete) {
            auto count = database_.prepare("SELECT COUNT(*) FROM turbo_card_commits");
            count->step();
            if (count->columnInt64(0) > 0) throw RepositoryError::invalidTurboCardCommit(kLegacyMarkerReason);
            count.reset();
            database_.execute("DROP TABLE turbo_card_commits");
            database_.execute(std::string("CREATE TABLE ") + kTurboMarkerTableBody);
        }
        {
            auto orphan = database_.prepare(
                "SELECT 1 FROM turbo_card_commits AS marker "
                "LEFT JOIN captures AS capture ON capture.run_id = marker.run_id AND capture.id = marker.capture_id "
                "LEFT JOIN products AS product ON product.run_id = marker.run_id AND product.id = marker.product_id "
                "LEFT JOIN product_categories AS relationship ON relationship.run_id = marker.run_id "
                "AND relationship.product_id = marker.product_id AND relationship.category_name = marker.category_name "
                "WHERE capture.id IS NULL OR product.id IS NULL OR relationship.product_id IS NULL LIMIT 1");
            if (orphan->step()) throw RepositoryError::invalidTurboCardCommit(kMissingEvidenceReason);
        }

        for (const auto& added : kAddedColumns) addColumnIfMissing(added.table, added.column, added.definition);

        database_.transaction([&] {
            static const char* const labelled[][2] = {{"categories", "name"},
                                                      {"captures", "category_name"},
                                                      {"product_categories", "category_name"},
                                                      {"checkpoints", "category_name"}};
            for (const auto& pair : labelled) {
                addColumnIfMissing(pair[0], "primary_category_name", "TEXT");
                addColumnIfMissing(pair[0], "secondary_category_name", "TEXT");
            }
            for (const auto& pair : labelled) {
                const std::string table = pair[0], label = pair[1];
                database_.execute(
                    "UPDATE " + table + " SET "
                    "primary_category_name = CASE WHEN instr(" + label + ", ' > ') > 0 "
                    "THEN substr(" + label + ", 1, instr(" + label + ", ' > ') - 1) ELSE " + label + " END, "
                    "secondary_category_name = CASE WHEN instr(" + label + ", ' > ') > 0 "
                    "THEN substr(" + label + ", instr(" + label + ", ' > ') + 3) ELSE '' END "
                    "WHERE primary_category_name IS NULL OR secondary_category_name IS NULL");
            }
        });

        database_.transaction([&] {
            auto seeded = database_.prepare("SELECT 1 FROM collection_repository_metadata WHERE key = ?");
            seeded->bind(kSeedKey, 1);
            if (seeded->step()) return;
            // A pointer that already exists is kept: seeding again would collide with it on
            // every launch.
            auto pointer = database_.prepare("SELECT 1 FROM active_collection_run LIMIT 1");
            if (!pointer->step()) {
                auto candidate = database_.prepare(
                    "SELECT r.id FROM collection_runs AS r JOIN checkpoints AS c ON c.run_id = r.id "
                    "WHERE r.terminal_state IS NULL AND TRIM(r.store_name) <> '' "
                    "ORDER BY COALESCE(r.updated_at, c.committed_at, r.started_at) DESC LIMIT 1");
                if (candidate->step()) {
                    auto insert = database_.prepare(
                        "INSERT INTO active_collection_run (singleton, run_id, activated_at) VALUES (1, ?, ?)");
                    insert->bind(candidate->columnText(0), 1);
                    insert->bindDouble(clock_->now(), 2);
                    insert->step();
                }
            }
            auto mark = database_.prepare("INSERT INTO collection_repository_metadata (key, value) VALUES (?, '1')");
            mark->bind(kSeedKey, 1);
            mark->step();
        });

        database_.execute(
            "UPDATE collection_runs SET display_state = CASE "
            "WHEN terminal_state = 'completed' THEN 'completed' "
            "WHEN terminal_state = 'user_stopped' THEN 'user_stopped' "
            "WHEN id IN (SELECT run_id FROM active_collection_run) THEN 'in_progress' "
            "ELSE 'failed' END WHERE display_state IS NULL");

        deleteEmptyInactiveRuns();
    });
}

// MARK: run lifecycle

void CollectionRepository::updateRunMetadata(const Uuid& runID, const std::string& storeName) {
    guarded([&] {
        const std::string name = text::trimmed(storeName);
        if (name.empty()) throw RepositoryError::invalidStoreName();
        auto st = database_.prepare(
            "INSERT INTO collection_runs (id, store_name, started_at, updated_at, display_state) "
            "VALUES (?, ?, ?, ?, 'in_progress') ON CONFLICT(id) DO UPDATE SET "
            "store_name = excluded.store_name, updated_at = excluded.updated_at, display_state = 'in_progress'");
        st->bind(idText(runID), 1);
        st->bind(name, 2);
        st->bindDouble(clock_->now(), 3);
        st->bindDouble(clock_->now(), 4);
        st->step();
    });
}

void CollectionRepository::upsertRun(const Uuid& runID, double timestamp) {
    auto st = database_.prepare(
        "INSERT INTO collection_runs (id, store_name, started_at, updated_at, display_state) "
        "VALUES (?, '', ?, ?, 'in_progress') ON CONFLICT(id) DO UPDATE SET "
        "updated_at = excluded.updated_at, display_state = 'in_progress'");
    st->bind(idText(runID), 1);
    st->bindDouble(timestamp, 2);
    st->bindDouble(timestamp, 3);
    st->step();
}

double CollectionRepository::activeCollectionDuration(const Uuid& runID) {
    return guarded([&] {
        auto st = database_.prepare("SELECT active_duration_seconds FROM collection_runs WHERE id = ?");
        st->bind(idText(runID), 1);
        if (!st->step()) return 0.0;
        const double seconds = st->columnDouble(0);
        return isUsableDuration(seconds) ? seconds : 0.0;
    });
}

void CollectionRepository::saveActiveCollectionDuration(const Uuid& runID, double seconds) {
    guarded([&] {
        auto st = database_.prepare(
            "UPDATE collection_runs SET active_duration_seconds = MAX(active_duration_seconds, ?), updated_at = ? "
            "WHERE id = ?");
        st->bindDouble(isUsableDuration(seconds) ? seconds : 0.0, 1);
        st->bindDouble(clock_->now(), 2);
        st->bind(idText(runID), 3);
        st->step();
    });
}

void CollectionRepository::upsertActivePointer(const Uuid& runID, double timestamp) {
    auto st = database_.prepare(
        "INSERT INTO active_collection_run (singleton, run_id, activated_at) VALUES (1, ?, ?) "
        "ON CONFLICT(singleton) DO UPDATE SET run_id = excluded.run_id, activated_at = excluded.activated_at");
    st->bind(idText(runID), 1);
    st->bindDouble(timestamp, 2);
    st->step();
}

void CollectionRepository::activateRun(const Uuid& runID) {
    guarded([&] {
        database_.transaction([&] {
            const double now = clock_->now();
            upsertActivePointer(runID, now);
            auto st = database_.prepare("UPDATE collection_runs SET display_state = 'in_progress', updated_at = ? WHERE id = ?");
            st->bindDouble(now, 1);
            st->bind(idText(runID), 2);
            st->step();
        });
    });
}

void CollectionRepository::reactivateRun(const Uuid& runID) {
    guarded([&] {
        database_.transaction([&] {
            const double now = clock_->now();
            auto st = database_.prepare(
                "UPDATE collection_runs SET terminal_state = NULL, display_state = 'in_progress', updated_at = ? "
                "WHERE id = ?");
            st->bindDouble(now, 1);
            st->bind(idText(runID), 2);
            st->step();
            if (database_.changes() != 1) throw RepositoryError::runNotFound(runID);
            upsertActivePointer(runID, now);
        });
    });
}

void CollectionRepository::abandonResumableRun(const Uuid& runID) {
    guarded([&] {
        auto st = database_.prepare("DELETE FROM active_collection_run WHERE run_id = ?");
        st->bind(idText(runID), 1);
        st->step();
    });
}

void CollectionRepository::markRunTerminal(const Uuid& runID, CollectionRunTerminalState state) {
    guarded([&] {
        database_.transaction([&] {
            const std::string id = idText(runID);
            const std::string raw(rawValue(state));
            auto update = database_.prepare(
                "UPDATE collection_runs SET terminal_state = ?, display_state = ?, updated_at = ? WHERE id = ?");
            update->bind(raw, 1);
            update->bind(raw, 2);
            update->bindDouble(clock_->now(), 3);
            update->bind(id, 4);
            update->step();
            for (const char* sql :
                 {"DELETE FROM active_collection_run WHERE run_id = ?1",
                  "DELETE FROM collection_events WHERE run_id = ?1 "
                  "AND NOT EXISTS (SELECT 1 FROM product_categories WHERE run_id = ?1)",
                  "DELETE FROM collection_runs WHERE id = ?1 "
                  "AND NOT EXISTS (SELECT 1 FROM product_categories WHERE run_id = ?1)"}) {
                auto st = database_.prepare(sql);
                st->bind(id, 1);
                st->step();
            }
        });
    });
}

void CollectionRepository::deleteEmptyInactiveRuns() {
    database_.transaction([&] {
        std::vector<std::string> empty;
        {
            auto select = database_.prepare(
                "SELECT r.id FROM collection_runs AS r "
                "WHERE COALESCE(r.display_state, 'in_progress') <> 'in_progress' "
                "AND r.id NOT IN (SELECT run_id FROM active_collection_run) "
                "AND NOT EXISTS (SELECT 1 FROM product_categories AS pc WHERE pc.run_id = r.id)");
            while (select->step()) empty.push_back(select->columnText(0));
        }
        for (const auto& id : empty) {
            for (const char* sql : {"DELETE FROM collection_events WHERE run_id = ?", "DELETE FROM collection_runs WHERE id = ?"}) {
                auto st = database_.prepare(sql);
                st->bind(id, 1);
                st->step();
            }
        }
    });
}

void CollectionRepository::markRunDisplayState(const Uuid& runID, CollectionRunDisplayState state) {
    guarded([&] {
        auto st = database_.prepare("UPDATE collection_runs SET display_state = ?, updated_at = ? WHERE id = ?");
        st->bind(std::string(rawValue(state)), 1);
        st->bindDouble(clock_->now(), 2);
        st->bind(idText(runID), 3);
        st->step();
    });
}

std::vector<CollectionRunHistoryItem> CollectionRepository::collectionRunHistory(
    const std::optional<std::string>& storeQuery) {
    return guarded([&] {
        const std::string filter = escapedForLike(text::trimmed(storeQuery.value_or("")));
        auto st = database_.prepare(
            "SELECT r.id, r.store_name, r.started_at, COALESCE(r.updated_at, r.started_at), "
            "COALESCE(r.display_state, CASE WHEN active.run_id IS NOT NULL THEN 'in_progress' "
            "WHEN r.terminal_state = 'completed' THEN 'completed' "
            "WHEN r.terminal_state = 'user_stopped' THEN 'user_stopped' ELSE 'failed' END), "
            "COUNT(pc.product_id), COUNT(DISTINCT pc.category_name), r.active_duration_seconds "
            "FROM collection_runs AS r "
            "LEFT JOIN active_collection_run AS active ON active.run_id = r.id AND active.singleton = 1 "
            "LEFT JOIN product_categories AS pc ON pc.run_id = r.id "
            "WHERE ? = '' OR LOWER(r.store_name) LIKE '%' || LOWER(?) || '%' ESCAPE '\\' "
            "GROUP BY r.id "
            "ORDER BY COALESCE(r.updated_at, r.started_at) DESC, r.id DESC");
        st->bind(filter, 1);
        st->bind(filter, 2);
        std::vector<CollectionRunHistoryItem> items;
        while (st->step()) {
            auto id = Uuid::parse(st->columnText(0));
            auto state = collectionRunDisplayStateFromRaw(st->columnText(4));
            if (!id || !state) continue;
            const double seconds = st->columnDouble(7);
            items.push_back({*id, st->columnText(1), st->columnDouble(2), st->columnDouble(3), *state,
                             static_cast<int>(st->columnInt64(5)), static_cast<int>(st->columnInt64(6)),
                             isUsableDuration(seconds) ? seconds : 0.0});
        }
        return items;
    });
}

ProductDeletionResult CollectionRepository::deleteProducts(const Uuid& runID, const std::optional<Uuid>& productID) {
    return database_.transaction([&] {
        const std::string run = idText(runID);
        const std::string product = productID ? idText(*productID) : std::string();
        std::set<std::string> paths;
        {
            auto select = database_.prepare(productID ? "SELECT DISTINCT image_relative_path FROM products WHERE run_id = ? AND id = ?"
                                                      : "SELECT DISTINCT image_relative_path FROM products WHERE run_id = ?");
            select->bind(run, 1);
            if (productID) select->bind(product, 2);
            while (select->step()) paths.insert(select->columnText(0));
        }
        ProductDeletionResult result;
        if (paths.empty()) return result;
        auto remove = database_.prepare(productID ? "DELETE FROM products WHERE run_id = ? AND id = ?"
                                                  : "DELETE FROM products WHERE run_id = ?");
        remove->bind(run, 1);
        if (productID) remove->bind(product, 2);
        remove->step();
        result.deletedProductCount = database_.changes();
        for (const auto& path : paths) {
            auto still = database_.prepare("SELECT 1 FROM products WHERE image_relative_path = ? LIMIT 1");
            still->bind(path, 1);
            if (!still->step()) result.unreferencedImagePaths.insert(path);
        }
        return result;
    });
}

ProductDeletionResult CollectionRepository::deleteProduct(const Uuid& runID, const Uuid& productID) {
    return guarded([&] { return deleteProducts(runID, productID); });
}

ProductDeletionResult CollectionRepository::deleteAllProducts(const Uuid& runID) {
    return guarded([&] { return deleteProducts(runID, std::nullopt); });
}

CollectionRunDeletionResult CollectionRepository::deleteCollectionRun(const Uuid& runID) {
    return guarded([&] {
        return database_.transaction([&] {
            const std::string id = idText(runID);
            auto run = database_.prepare(
                "SELECT COALESCE(display_state, 'in_progress'), "
                "EXISTS (SELECT 1 FROM active_collection_run WHERE run_id = r.id) "
                "FROM collection_runs AS r WHERE id = ?");
            run->bind(id, 1);
            if (!run->step()) throw RepositoryError::runNotFound(runID);
            auto state = collectionRunDisplayStateFromRaw(run->columnText(0));
            if (!state || *state == CollectionRunDisplayState::inProgress || run->columnInt64(1) != 0)
                throw RepositoryError::runIsActive(runID);
            auto count = database_.prepare("SELECT COUNT(*) FROM product_categories WHERE run_id = ?");
            count->bind(id, 1);
            count->step();
            CollectionRunDeletionResult result{runID, static_cast<int>(count->columnInt64(0))};
            for (const char* sql : {"DELETE FROM collection_events WHERE run_id = ?", "DELETE FROM collection_runs WHERE id = ?"}) {
                auto st = database_.prepare(sql);
                st->bind(id, 1);
                st->step();
            }
            return result;
        });
    });
}

// MARK: events and issues

void CollectionRepository::recordEvent(const CollectionLogEvent& event, const std::optional<Uuid>& run) {
    guarded([&] {
        std::optional<std::string> runID;
        if (run) runID = idText(*run);
        std::string message = event.message;
        if (event.kind == CollectionLogEvent::Kind::debug) {
            message = CollectionLogEvent::messageWithDetails(event.message, event.details);
            if (auto it = event.details.find("run_id"); it != event.details.end()) runID = it->second;
        }
        const bool trimmed = database_.transaction([&] {
            auto insert =
                database_.prepare("INSERT INTO collection_events (level, message, created_at, run_id) VALUES (?, ?, ?, ?)");
            insert->bind(std::string(levelText(event.kind)), 1);
            insert->bind(message, 2);
            insert->bindDouble(clock_->now(), 3);
            insert->bindOptional(runID, 4);
            insert->step();
            auto count = database_.prepare("SELECT COUNT(*) FROM collection_events");
            count->step();
            const int64_t highWater = hasCrossedEventHighWater_ ? 500 : 700;
            if (count->columnInt64(0) <= highWater) return false;
            // The newest 500 stay, and so do the newest warnings and errors, so that a stream
            // of debug events never pushes what the operator must see out of the journal.
            database_.execute(
                "DELETE FROM collection_events WHERE id NOT IN "
                "(SELECT id FROM collection_events ORDER BY id DESC LIMIT 500) AND id NOT IN "
                "(SELECT id FROM collection_events WHERE level IN ('warning', 'error') ORDER BY id DESC LIMIT " +
                std::to_string(kKeptAlerts) + ")");
            return true;
        });
        if (trimmed) hasCrossedEventHighWater_ = true;
    });
}

std::vector<CollectionLogEntry> CollectionRepository::logEntries(const std::optional<Uuid>& runID, int limit) {
    return guarded([&] {
        const size_t wanted = static_cast<size_t>(std::min(std::max(limit, 1), 500));
        const std::string wantedRun = runID ? idText(*runID) : std::string();
        // The newest 500 rows and the warnings and errors the trimming keeps beside them.
        auto st = database_.prepare(
            "SELECT id, level, message, created_at, run_id FROM collection_events WHERE id IN "
            "(SELECT id FROM collection_events ORDER BY id DESC LIMIT 500) OR id IN "
            "(SELECT id FROM collection_events WHERE level IN ('warning', 'error') ORDER BY id DESC LIMIT " +
            std::to_string(kKeptAlerts) + ") ORDER BY id DESC");
        std::vector<CollectionLogEntry> alerts, others;
        while (alerts.size() < wanted && st->step()) {
            CollectionLogEntry entry{st->columnInt64(0), st->columnText(1), st->columnText(2), st->columnDouble(3)};
            if (runID && st->columnText(4) != wantedRun) {
                auto details = entry.details();
                auto it = details.find("run_id");
                if (it == details.end() || it->second != wantedRun) continue;
            }
            const bool alert = entry.level == "warning" || entry.level == "error";
            if (alert) alerts.push_back(std::move(entry));
            else if (alerts.size() + others.size() < wanted) others.push_back(std::move(entry));
        }
        // Warnings and errors first when the limit cuts, then the newest of the rest; newest first.
        others.resize(std::min(others.size(), wanted - alerts.size()));
        std::vector<CollectionLogEntry> entries = std::move(alerts);
        entries.insert(entries.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
        return entries;
    });
}

bool CollectionRepository::recordProductIssue(const ProductIssue& issue) {
    return guarded([&] {
        auto st = database_.prepare(
            "INSERT INTO product_issues (run_id, category_name, capture_id, frame_hash, scroll_index, card_index, "
            "reason, created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 "
            "WHERE EXISTS (SELECT 1 FROM captures WHERE run_id = ?1 AND id = ?3 AND category_name = ?2)");
        st->bind(idText(issue.runID), 1);
        st->bind(issue.category, 2);
        st->bind(idText(issue.captureID), 3);
        st->bindUInt64(issue.frameHash, 4);
        st->bindInt64(issue.scrollIndex, 5);
        st->bindInt64(issue.cardIndex, 6);
        st->bind(issue.reason, 7);
        st->bindDouble(issue.createdAt, 8);
        st->step();
        return database_.changes() == 1;
    });
}

std::vector<ProductIssue> CollectionRepository::productIssues(const Uuid& runID) {
    return guarded([&] {
        auto st = database_.prepare(
            "SELECT category_name, capture_id, frame_hash, scroll_index, card_index, reason, created_at "
            "FROM product_issues WHERE run_id = ? ORDER BY id");
        st->bind(idText(runID), 1);
        std::vector<ProductIssue> issues;
        while (st->step()) {
            auto capture = Uuid::parse(st->columnText(1));
            if (!capture) continue;
            issues.push_back({runID, st->columnText(0), *capture, st->columnUInt64(2), static_cast<int>(st->columnInt64(3)),
                              static_cast<int>(st->columnInt64(4)), st->columnText(5), st->columnDouble(6)});
        }
        return issues;
    });
}

// MARK: screen commits

CommitResult CollectionRepository::commitScreen(const ScreenCommit& commit) {
    return guarded([&] { return database_.transaction([&] { return commitScreenTransactionBody(commit).counts; }); });
}

void CollectionRepository::upsertCategory(const Uuid& runID, const std::string& name, double timestamp) {
    auto st = database_.prepare(
        "INSERT INTO categories (run_id, name, primary_category_name, secondary_category_name, first_seen_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(run_id, name) DO UPDATE SET "
        "primary_category_name = excluded.primary_category_name, "
        "secondary_category_name = excluded.secondary_category_name");
    st->bind(idText(runID), 1);
    st->bind(name, 2);
    bindCategoryParts(*st, name, 3);
    st->bindDouble(timestamp, 5);
    st->step();
}

void CollectionRepository::upsertCapture(const ScreenCommit& commit, double timestamp) {
    auto st = database_.prepare(
        "INSERT INTO captures (run_id, id, category_name, primary_category_name, secondary_category_name, frame_hash, "
        "captured_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id, id) DO UPDATE SET "
        "category_name = excluded.category_name, primary_category_name = excluded.primary_category_name, "
        "secondary_category_name = excluded.secondary_category_name, frame_hash = excluded.frame_hash, "
        "captured_at = excluded.captured_at");
    st->bind(idText(commit.runID), 1);
    st->bind(idText(commit.captureID), 2);
    st->bind(commit.category, 3);
    bindCategoryParts(*st, commit.category, 4);
    st->bindUInt64(commit.frameHash, 6);
    st->bindDouble(timestamp, 7);
    st->step();
}

std::vector<StoredProductSummary> CollectionRepository::loadProductSummaries(const Uuid& runID) {
    auto st = database_.prepare(
        "SELECT p.id, p.normalized_name, p.regular_price_cents, p.activity_price_cents, p.image_fingerprint, "
        "p.sales_count, pc.category_name FROM products AS p "
        "LEFT JOIN product_categories AS pc ON pc.run_id = p.run_id AND pc.product_id = p.id "
        "WHERE p.run_id = ? "
        "ORDER BY p.normalized_name COLLATE BINARY, p.regular_price_cents, p.activity_price_cents, "
        "p.image_fingerprint, p.id, pc.category_name COLLATE BINARY");
    st->bind(idText(runID), 1);
    std::vector<StoredProductSummary> summaries;
    std::unordered_map<Uuid, size_t> indexOf;
    while (st->step()) {
        auto id = Uuid::parse(st->columnText(0));
        if (!id) continue;
        auto [it, isNew] = indexOf.try_emplace(*id, summaries.size());
        if (isNew) {
            summaries.push_back({*id, st->columnText(1), st->columnInt64(2), st->columnOptionalInt64(3),
                                 st->columnUInt64(4), st->columnOptionalInt64(5), {}});
        }
        if (!st->isNull(6)) summaries[it->second].categories.insert(st->columnText(6));
    }
    return summaries;
}

std::optional<Uuid> CollectionRepository::findProductID(const Uuid& runID, const std::string& identityKey) {
    auto st = database_.prepare("SELECT id FROM products WHERE run_id = ? AND identity_key = ? LIMIT 1");
    st->bind(idText(runID), 1);
    st->bind(identityKey, 2);
    if (!st->step()) return std::nullopt;
    return Uuid::parse(st->columnText(0));
}

void CollectionRepository::insertProduct(const Uuid& id, const Uuid& runID, const ProductDraft& draft, double timestamp) {
    auto st = database_.prepare(
        "INSERT INTO products (id, run_id, identity_key, raw_name, normalized_name, regular_price_cents, "
        "activity_price_cents, sales_raw, sales_count, image_fingerprint, image_relative_path, source_capture_id, "
        "confidence, first_seen_at, last_confirmed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st->bind(idText(id), 1);
    st->bind(idText(runID), 2);
    st->bind(productIdentityKey(draft, draft.imageFingerprint), 3);
    st->bind(draft.rawName, 4);
    st->bind(draft.normalizedName, 5);
    st->bindInt64(draft.regularPriceCents, 6);
    st->bindOptional(draft.activityPriceCents, 7);
    st->bindOptional(draft.salesRaw, 8);
    st->bindOptional(draft.salesCount, 9);
    st->bindUInt64(draft.imageFingerprint, 10);
    st->bind(draft.imageRelativePath, 11);
    st->bind(idText(draft.sourceCaptureID), 12);
    st->bindDouble(draft.confidence, 13);
    st->bindDouble(timestamp, 14);
    st->bindDouble(timestamp, 15);
    st->step();
}

void CollectionRepository::touchProduct(const Uuid& id, const Uuid& runID, double timestamp) {
    auto st = database_.prepare("UPDATE products SET last_confirmed_at = ? WHERE run_id = ? AND id = ?");
    st->bindDouble(timestamp, 1);
    st->bind(idText(runID), 2);
    st->bind(idText(id), 3);
    st->step();
}

namespace {
std::string overlapForm(std::string_view name) {
    return text::replaceAll(foldedForIdentity(name), "[^\\p{L}\\p{N}]", "");
}
}  // namespace

bool isMoreCompleteOverlapName(std::string_view candidate, std::string_view stored) {
    const auto c = text::graphemes(overlapForm(candidate));
    const auto s = text::graphemes(overlapForm(stored));
    if (s.size() < 5 || c.size() < s.size() + 5) return false;
    if (std::search(c.begin(), c.end(), s.begin(), s.end()) != c.end()) return true;
    size_t suffix = 0;
    while (suffix < s.size() && c[c.size() - 1 - suffix] == s[s.size() - 1 - suffix]) ++suffix;
    return suffix >= 5;
}

bool isBetterObservation(const ProductDraft& d, const StoredProductSummary& s) {
    const auto& da = d.activityPriceCents;
    const auto& sa = s.activityPriceCents;
    auto diff = [](int64_t a, int64_t b) { return a > b ? static_cast<__int128>(a) - b : static_cast<__int128>(b) - a; };
    if (!sa && da) return true;  // U1
    if (sa && da) {
        const auto activityDifference = diff(*da, *sa);
        // U2; a zero activity price gives no ratio, so the rule cannot hold.
        if (activityDifference <= 1 && *sa >= 1 && *da != 0 && d.regularPriceCents >= *da &&
            s.regularPriceCents / *sa > 3 && d.regularPriceCents / *da < 4)
            return true;
        if (d.regularPriceCents == s.regularPriceCents &&
            ((*sa % 10 == 0 && *da % 10 != 0 && activityDifference < 10) ||
             (*sa % 100 == 0 && *da % 100 != 0 && activityDifference < 100)))
            return true;  // U3
        if (d.normalizedName == s.normalizedName && activityDifference <= 1 && s.regularPriceCents % 100 == 0 &&
            d.regularPriceCents % 100 != 0 && s.regularPriceCents >= *sa && d.regularPriceCents >= *da &&
            diff(d.regularPriceCents, s.regularPriceCents) < 100)
            return true;  // U4
    }
    return isMoreCompleteOverlapName(d.normalizedName, s.normalizedName);  // U5
}

bool CollectionRepository::upgradeObservationIfNeeded(const Uuid& id, const Uuid& runID, const ProductDraft& draft,
                                                       const StoredProductSummary& existing, double timestamp) {
    if (!isBetterObservation(draft, existing)) return false;
    const std::string key = productIdentityKey(draft, draft.imageFingerprint);
    // The better reading may already be stored as a product of its own; rewriting this one
    // to the same key would break the run's unique key and lose the whole screen, so this
    // product is only confirmed.
    auto taken = database_.prepare("SELECT 1 FROM products WHERE run_id = ? AND identity_key = ? AND id <> ? LIMIT 1");
    taken->bind(idText(runID), 1);
    taken->bind(key, 2);
    taken->bind(idText(id), 3);
    if (taken->step()) return false;
    auto st = database_.prepare(
        "UPDATE products SET identity_key = ?, raw_name = ?, normalized_name = ?, regular_price_cents = ?, "
        "activity_price_cents = ?, sales_raw = ?, sales_count = ?, image_fingerprint = ?, image_relative_path = ?, "
        "source_capture_id = ?, confidence = MAX(confidence, ?), last_confirmed_at = ? WHERE run_id = ? AND id = ?");
    st->bind(key, 1);
    st->bind(draft.rawName, 2);
    st->bind(draft.normalizedName, 3);
    st->bindInt64(draft.regularPriceCents, 4);
    st->bindOptional(draft.activityPriceCents, 5);
    st->bindOptional(draft.salesRaw, 6);
    st->bindOptional(draft.salesCount, 7);
    st->bindUInt64(draft.imageFingerprint, 8);
    st->bind(draft.imageRelativePath, 9);
    st->bind(idText(draft.sourceCaptureID), 10);
    st->bindDouble(draft.confidence, 11);
    st->bindDouble(timestamp, 12);
    st->bind(idText(runID), 13);
    st->bind(idText(id), 14);
    st->step();
    return database_.changes() == 1;
}

bool CollectionRepository::insertCategoryRelationship(const Uuid& runID, const Uuid& productID,
                                                      const std::string& category, int scrollIndex, double timestamp) {
    auto st = database_.prepare(
        "INSERT OR IGNORE INTO product_categories (run_id, product_id, category_name, primary_category_name, "
        "secondary_category_name, first_scroll_index, first_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    st->bind(idText(runID), 1);
    st->bind(idText(productID), 2);
    st->bind(category, 3);
    bindCategoryParts(*st, category, 4);
    st->bindInt64(scrollIndex, 6);
    st->bindDouble(timestamp, 7);
    st->step();
    return database_.changes() == 1;
}

void CollectionRepository::upsertCheckpoint(const ScreenCommit& commit, double timestamp) {
    auto st = database_.prepare(
        "INSERT INTO checkpoints (run_id, category_name, primary_category_name, secondary_category_name, capture_id, "
        "frame_hash, scroll_index, committed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id) DO UPDATE SET "
        "category_name = excluded.category_name, primary_category_name = excluded.primary_category_name, "
        "secondary_category_name = excluded.secondary_category_name, capture_id = excluded.capture_id, "
        "frame_hash = excluded.frame_hash, scroll_index = excluded.scroll_index, committed_at = excluded.committed_at");
    st->bind(idText(commit.runID), 1);
    st->bind(commit.category, 2);
    bindCategoryParts(*st, commit.category, 3);
    st->bind(idText(commit.captureID), 5);
    st->bindUInt64(commit.frameHash, 6);
    st->bindInt64(commit.scrollIndex, 7);
    st->bindDouble(timestamp, 8);
    st->step();
}

CollectionRepository::CommitOutcome CollectionRepository::commitScreenTransactionBody(const ScreenCommit& commit) {
    for (const auto& product : commit.products)
        if (product.sourceCaptureID != commit.captureID)
            throw RepositoryError::sourceCaptureMismatch(commit.captureID, product.sourceCaptureID);

    const double timestamp = clock_->now();
    upsertRun(commit.runID, timestamp);
    upsertCategory(commit.runID, commit.category, timestamp);
    upsertCapture(commit, timestamp);
    auto summaries = loadProductSummaries(commit.runID);
    auto summaryWithID = [&](const Uuid& id) -> StoredProductSummary* {
        for (auto& summary : summaries)
            if (summary.id == id) return &summary;
        return nullptr;
    };

    CommitOutcome outcome;
    for (const auto& product : commit.products) {
        ProductDraft draft = product;
        draft.rawName = singleLine(product.rawName);
        draft.normalizedName = draft.rawName;
        const std::string category = text::trimmed(draft.category);
        upsertCategory(commit.runID, category, timestamp);

        const auto decision = deduplicationService_.decide(draft, summaries);
        Uuid productID;
        if (decision.kind == DeduplicationDecision::Kind::newProduct) {
            if (auto found = findProductID(commit.runID, productIdentityKey(draft, draft.imageFingerprint))) {
                productID = *found;
                ++outcome.counts.existingProducts;
                touchProduct(productID, commit.runID, timestamp);
            } else {
                productID = Uuid::random();
                insertProduct(productID, commit.runID, draft, timestamp);
                ++outcome.counts.insertedProducts;
                summaries.push_back({productID, draft.normalizedName, draft.regularPriceCents, draft.activityPriceCents,
                                     draft.imageFingerprint, draft.salesCount, {}});
            }
        } else {
            productID = decision.productID;
            ++outcome.counts.existingProducts;
            auto* summary = summaryWithID(productID);
            if (summary && upgradeObservationIfNeeded(productID, commit.runID, draft, *summary, timestamp)) {
                summary->normalizedName = draft.normalizedName;
                summary->regularPriceCents = draft.regularPriceCents;
                summary->activityPriceCents = draft.activityPriceCents;
                summary->imageFingerprint = draft.imageFingerprint;
                summary->salesCount = draft.salesCount;
            } else {
                touchProduct(productID, commit.runID, timestamp);
            }
        }

        if (insertCategoryRelationship(commit.runID, productID, category, commit.scrollIndex, timestamp)) {
            ++outcome.counts.insertedCategoryRelationships;
            if (auto* summary = summaryWithID(productID)) summary->categories.insert(category);
        }
        outcome.associations.push_back({productID, category});
    }

    upsertCheckpoint(commit, timestamp);
    return outcome;
}

// MARK: turbo card commits

bool CollectionRepository::turboCardCommitExists(const Uuid& cardID, const Uuid& runID) {
    auto st = database_.prepare(
        "SELECT 1 FROM turbo_card_commits AS marker "
        "JOIN captures AS capture ON capture.run_id = marker.run_id AND capture.id = marker.capture_id "
        "JOIN products AS product ON product.run_id = marker.run_id AND product.id = marker.product_id "
        "JOIN product_categories AS relationship ON relationship.run_id = marker.run_id "
        "AND relationship.product_id = marker.product_id AND relationship.category_name = marker.category_name "
        "WHERE marker.card_id = ? AND marker.run_id = ?");
    st->bind(idText(cardID), 1);
    st->bind(idText(runID), 2);
    return st->step();
}

CommitResult CollectionRepository::commitTurboCard(const Uuid& cardID, const ScreenCommit& commit) {
    return guarded([&] {
        return database_.transaction([&] {
            if (turboCardCommitExists(cardID, commit.runID)) return CommitResult{};
            auto outcome = commitScreenTransactionBody(commit);
            if (outcome.associations.size() != 1) throw RepositoryError::invalidTurboCardCommit(kSingleAssociationReason);
            const auto& association = outcome.associations.front();
            auto st = database_.prepare(
                "INSERT INTO turbo_card_commits (card_id, run_id, capture_id, product_id, category_name, committed_at) "
                "VALUES (?, ?, ?, ?, ?, ?)");
            st->bind(idText(cardID), 1);
            st->bind(idText(commit.runID), 2);
            st->bind(idText(commit.captureID), 3);
            st->bind(idText(association.productID), 4);
            st->bind(association.category, 5);
            st->bindDouble(clock_->now(), 6);
            st->step();
            return outcome.counts;
        });
    });
}

bool CollectionRepository::hasCommittedTurboCard(const Uuid& cardID, const Uuid& runID) {
    return guarded([&] { return turboCardCommitExists(cardID, runID); });
}

// MARK: resume queries and export rows

std::optional<Checkpoint> CollectionRepository::resumeCheckpoint(const Uuid& runID) {
    return guarded([&]() -> std::optional<Checkpoint> {
        auto st = database_.prepare(
            "SELECT category_name, capture_id, frame_hash, scroll_index, committed_at FROM checkpoints WHERE run_id = ?");
        st->bind(idText(runID), 1);
        if (!st->step()) return std::nullopt;
        auto capture = Uuid::parse(st->columnText(1));
        if (!capture) return std::nullopt;
        return Checkpoint{runID, st->columnText(0), *capture, st->columnUInt64(2), static_cast<int>(st->columnInt64(3)),
                          st->columnDouble(4)};
    });
}

std::optional<ResumeProductAnchor> CollectionRepository::latestResumeAnchorLocked(const Uuid& runID,
                                                                                  const std::string& category) {
    auto st = database_.prepare(
        "SELECT p.id, pc.category_name, p.raw_name, p.regular_price_cents, p.activity_price_cents, "
        "p.image_fingerprint, pc.first_scroll_index, pc.first_seen_at FROM product_categories AS pc "
        "JOIN products AS p ON p.run_id = pc.run_id AND p.id = pc.product_id "
        "WHERE pc.run_id = ? AND pc.category_name = ? "
        "ORDER BY pc.first_seen_at DESC, pc.first_scroll_index DESC, p.id DESC LIMIT 1");
    st->bind(idText(runID), 1);
    st->bind(category, 2);
    if (!st->step()) return std::nullopt;
    auto id = Uuid::parse(st->columnText(0));
    if (!id) return std::nullopt;
    return ResumeProductAnchor{*id,
                               st->columnText(1),
                               singleLine(st->columnText(2)),
                               st->columnInt64(3),
                               st->columnOptionalInt64(4),
                               st->columnUInt64(5),
                               static_cast<int>(st->columnInt64(6)),
                               st->columnDouble(7)};
}

std::optional<ResumeProductAnchor> CollectionRepository::latestResumeAnchor(const Uuid& runID,
                                                                            const std::string& category) {
    return guarded([&] { return latestResumeAnchorLocked(runID, category); });
}

std::optional<ResumableRun> CollectionRepository::resumableRunRow(const std::optional<Uuid>& runID,
                                                                  bool requireVisibleName) {
    const std::string select =
        "SELECT r.id, r.store_name, c.category_name, c.capture_id, c.frame_hash, c.scroll_index, c.committed_at ";
    const std::string conditions = "r.terminal_state IS NULL AND TRIM(r.store_name) <> '' ";
    auto st = runID ? database_.prepare(select +
                                        "FROM collection_runs AS r JOIN checkpoints AS c ON c.run_id = r.id "
                                        "WHERE r.id = ? AND " + conditions + "LIMIT 1")
                    : database_.prepare(select +
                                        "FROM active_collection_run AS active "
                                        "JOIN collection_runs AS r ON r.id = active.run_id "
                                        "JOIN checkpoints AS c ON c.run_id = r.id WHERE " + conditions + "LIMIT 1");
    if (runID) st->bind(idText(*runID), 1);
    if (!st->step()) return std::nullopt;
    const std::string storeName = st->columnText(1);
    if (requireVisibleName && text::trimmed(storeName).empty()) return std::nullopt;
    auto id = Uuid::parse(st->columnText(0));
    auto capture = Uuid::parse(st->columnText(3));
    if (!id || !capture) return std::nullopt;
    Checkpoint checkpoint{*id, st->columnText(2), *capture, st->columnUInt64(4), static_cast<int>(st->columnInt64(5)),
                          st->columnDouble(6)};
    st.reset();
    auto anchor = latestResumeAnchorLocked(*id, checkpoint.category);
    return ResumableRun{*id, storeName, checkpoint, anchor};
}

std::optional<ResumableRun> CollectionRepository::latestResumableRun() {
    return guarded([&] { return resumableRunRow(std::nullopt, true); });
}

std::optional<ResumableRun> CollectionRepository::resumableRun(const Uuid& runID) {
    return guarded([&] { return resumableRunRow(runID, false); });
}

std::optional<Uuid> CollectionRepository::unsavedActiveRun() {
    return guarded([&]() -> std::optional<Uuid> {
        auto st = database_.prepare(
            "SELECT r.id FROM active_collection_run AS active JOIN collection_runs AS r ON r.id = active.run_id "
            "WHERE r.terminal_state IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM checkpoints WHERE run_id = r.id) "
            "AND NOT EXISTS (SELECT 1 FROM product_categories WHERE run_id = r.id) LIMIT 1");
        if (!st->step()) return std::nullopt;
        return Uuid::parse(st->columnText(0));
    });
}

std::vector<ExportRow> CollectionRepository::exportRows(const Uuid& runID) {
    return guarded([&] {
        auto st = database_.prepare(
            "SELECT p.id, r.store_name, pc.category_name, pc.primary_category_name, pc.secondary_category_name, "
            "p.raw_name, p.regular_price_cents, p.activity_price_cents, p.sales_count, p.sales_raw, "
            "p.image_relative_path, pc.first_seen_at, p.confidence FROM products AS p "
            "JOIN collection_runs AS r ON r.id = p.run_id "
            "JOIN product_categories AS pc ON pc.run_id = p.run_id AND pc.product_id = p.id "
            "WHERE p.run_id = ? "
            "ORDER BY pc.category_name COLLATE BINARY, p.normalized_name COLLATE BINARY, p.regular_price_cents, p.id");
        st->bind(idText(runID), 1);
        std::vector<ExportRow> rows;
        while (st->step()) {
            auto id = Uuid::parse(st->columnText(0));
            if (!id) continue;
            ExportRow row;
            row.runID = runID;
            row.productID = *id;
            row.storeName = st->columnText(1);
            row.category = st->columnText(2);
            row.storedPrimaryCategory = st->columnOptionalText(3);
            row.storedSecondaryCategory = st->columnOptionalText(4);
            row.productName = singleLine(st->columnText(5));
            row.regularPriceCents = st->columnInt64(6);
            row.activityPriceCents = st->columnOptionalInt64(7);
            row.salesCount = st->columnOptionalInt64(8);
            row.salesRaw = st->columnOptionalText(9);
            row.imageRelativePath = st->columnText(10);
            row.capturedAt = st->columnDouble(11);
            row.confidence = st->columnDouble(12);
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

}  // namespace zintaro
