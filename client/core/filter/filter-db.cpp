/*
 * Stores sync filters, size limits, resume conditions and withheld local changes per session, plus
 * a few config values, in one SQLite file behind a process-wide object. After initialize() has
 * opened the file, an operation locks m_db_mutex, takes its cached prepared statement through
 * Acquire(), binds values with a Binder, steps the statement and resets it before the lock goes.
 * The table kOps ties an operation code to its SQL and log name, so SQL, bind order and column
 * order must change together. Failures are logged and returned as -1. m_local_events remembers
 * whether any withheld change may exist and spares needless deletes. destroy() finalises the
 * statements and closes the file, after which initialize() may open one again.
 */
#include "client/core/filter/filter-db.h"

#include <sqlite3.h>

#include <climits>
#include <string>

#include "filter/nv-filter.h"
#include "lib/log.h"

// The log component under which the messages of this file are filed.
#define FILTER_DB_COMP "filter_db_debug"

namespace {

// Run on every open; every statement is a no-op on an existing database.
const char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN TRANSACTION;"
    "CREATE TABLE IF NOT EXISTS config_table ("
    "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS filter_table ("
    "sess_id INTEGER NOT NULL, "
    "sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, "
    "filter_desc TEXT NOT NULL, "
    "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_range_table ("
    "sess_id INTEGER NOT NULL, "
    "sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, "
    "filter_desc TEXT NOT NULL, "
    "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_resume_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sess_id INTEGER NOT NULL, "
    "sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, "
    "filter_desc TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS filtered_local_event_table ("
    "sess_id INTEGER NOT NULL, "
    "file_type INTEGER NOT NULL, "
    "is_exist INTEGER NOT NULL, "
    "path TEXT NOT NULL, "
    "sync_id NUMERIC NOT NULL, "
    "file_size NUMERIC NOT NULL, "
    "file_mod_time NUMERIC NOT NULL, "
    "file_checksum TEXT NOT NULL, "
    "base_name TEXT NOT NULL, "
    "win_hash TEXT DEFAULT NULL, "
    "mac_hash TEXT DEFAULT NULL, "
    "linux_hash TEXT DEFAULT NULL, "
    "velm_hash TEXT DEFAULT NULL, "
    "inode INTEGER, "
    "filtered_type NUMERIC NOT NULL, "
    "PRIMARY KEY (sess_id, path));"
    "CREATE INDEX IF NOT EXISTS filter_table_sess_id_idx ON filter_table (sess_id);"
    "CREATE INDEX IF NOT EXISTS filter_table_type_idx ON filter_table (filter_type);"
    "CREATE INDEX IF NOT EXISTS filter_table_desc_idx ON filter_table (filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_sess_id_idx ON filter_range_table (sess_id);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_type_idx ON filter_range_table (filter_type);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_desc_idx ON filter_range_table (filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_resume_table_sess_id_idx ON filter_resume_table (sess_id);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_sess_id_idx "
    "ON filtered_local_event_table (sess_id);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_path_idx "
    "ON filtered_local_event_table (path);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_filtered_type_idx "
    "ON filtered_local_event_table (filtered_type);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_file_size_idx "
    "ON filtered_local_event_table (file_size);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_base_name_idx "
    "ON filtered_local_event_table (base_name);"
    "INSERT or IGNORE into config_table values ('version', 1);"
    "COMMIT;";

// What each operation runs and how its log lines name it.
struct OpInfo {
    const char* name;  // the name in its log lines
    bool query;        // reads rows (else a change)
    // False for the session clean-up, the config write and the overflow check, whose SQL
    // LogQuery() therefore leaves out of the debug log.
    bool log_sql;      // logs the statement before running it
    // Parameters are numbered, and Binder fills ?1, ?2 and so on by number. A call's bind chain
    // must follow these numbers even where the method's own arguments come in another order.
    const char* sql;
};

// Indexed directly by Op, so the rows must stand in the order of that enum; a row in the wrong
// place would run another operation's SQL with these bindings.
const OpInfo kOps[FilterDB::OP_COUNT] = {
    {"setFilter", false, true,
     "INSERT INTO filter_table  (sess_id, sync_id, filter_type, filter_desc) "
     "VALUES (?1, ?2, ?3, ?4)"},
    {"rmFilter", false, true,
     "DELETE FROM filter_table WHERE (sess_id = ?1 AND filter_type = ?2 AND filter_desc = ?3)"},
    {"setSizeFilter", false, true,
     "INSERT INTO filter_range_table  (sess_id, sync_id, filter_type, filter_desc) "
     "VALUES (?1, ?2, ?3, ?4)"},
    {"updateSizeFilter", false, true,
     "UPDATE filter_range_table SET filter_desc = ?1 "
     "WHERE sess_id = ?2 AND filter_type = ?3 AND filter_desc = ?4"},
    {"rmSizeFilter", false, true,
     "DELETE FROM filter_range_table WHERE sess_id = ?1 AND filter_type = ?2 AND filter_desc = ?3;"},
    {"getSizeFilter", true, true,
     "SELECT filter_desc, sync_id FROM filter_range_table WHERE sess_id = ?1 AND filter_type = ?2;"},
    {"ConvertFilterDBToSelectiveSyncInfo", true, true,
     "SELECT filter_type, sync_id, filter_desc FROM filter_table WHERE sess_id = ?1  UNION ALL "
     "SELECT filter_type, sync_id, filter_desc FROM filter_range_table WHERE sess_id = ?1;"},
    {"setResumeCondition", false, true,
     "INSERT INTO filter_resume_table (sess_id, sync_id, filter_type, filter_desc) "
     "VALUES (?1, ?2, ?3, ?4);"},
    {"updateResumeSyncId", false, true, "UPDATE filter_resume_table SET sync_id = ?1 WHERE id = ?2;"},
    {"rmResumeCondition", false, true, "DELETE FROM filter_resume_table WHERE id = ?1;"},
    // Oldest first: the resume queue is filled in this order.
    {"getResumeConditionBySession", true, true,
     "SELECT id, sync_id, filter_type, filter_desc FROM filter_resume_table WHERE sess_id = ?1 "
     "ORDER BY id;"},
    {"getResumeCondition", true, true,
     "SELECT id, sess_id, sync_id, filter_type, filter_desc FROM filter_resume_table "
     "ORDER BY id LIMIT 1;"},
    {"setLocalFilteredEvent", false, true,
     "INSERT OR REPLACE INTO filtered_local_event_table  (sess_id, file_type, is_exist, sync_id, "
     "path, file_size, file_mod_time, file_checksum, base_name, win_hash, mac_hash, linux_hash, "
     "velm_hash, inode, filtered_type) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"},
    {"getLocalFilteredEventByPath", true, true,
     "SELECT file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, win_hash, "
     "mac_hash, linux_hash, velm_hash, inode, filtered_type, is_exist "
     "FROM filtered_local_event_table WHERE sess_id = ?1 AND path = ?2;"},
    {"getLocalFilteredEvent", true, true,
     "SELECT path, file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, "
     "win_hash, mac_hash, linux_hash, velm_hash, inode, filtered_type, is_exist "
     "FROM filtered_local_event_table WHERE sess_id = ?1;"},
    // The path itself and every path below it, compared as plain bytes: "/" sorts just below
    // "0", so [p + "/", p + "0") is exactly the paths that begin with p + "/".
    {"rmLocalFilteredEventByPath", false, true,
     "DELETE FROM filtered_local_event_table WHERE sess_id = ?1 AND "
     "(path = ?2 OR (path >= ?2 || '/' AND path < ?2 || '0'));"},
    {"cleanLocalFilteredEventBySession", false, false,
     "DELETE FROM filtered_local_event_table WHERE sess_id = ?1;"},
    {"setConfigItem", false, false, "INSERT OR REPLACE INTO config_table  (key, value) VALUES(?1, ?2);"},
    {"checkEventOverflow", true, false, "SELECT value FROM config_table WHERE key = 'event_overflow';"},
};

// Resets a statement and drops its bindings when the operation ends, so that no statement
// keeps a read transaction open between operations.
class StmtScope {
public:
    // The statement must not be null; the users check the result of Acquire() or of the prepare
    // before they build a scope.
    explicit StmtScope(sqlite3_stmt* s) : m_s(s) {}
    ~StmtScope() {
        // A reset ends the run but keeps the bindings, hence the second call. Texts are bound by
        // pointer, so clearing them also leaves no pointer to a caller's string behind in the
        // cached statement.
        sqlite3_reset(m_s);
        sqlite3_clear_bindings(m_s);
    }
    // A copy would reset the same statement a second time, perhaps in the middle of a later run.
    StmtScope(const StmtScope&) = delete;
    StmtScope& operator=(const StmtScope&) = delete;

private:
    // Borrowed: the cached statement lives on and is finalised in destroy().
    sqlite3_stmt* m_s;
};

// Binds parameters 1, 2, ... in order; ok() is false once one bind failed. Texts bound from a
// ustring must outlive the statement's run.
class Binder {
public:
    // Starts again at parameter 1, so a statement that is run several times needs a fresh Binder
    // for each run.
    explicit Binder(sqlite3_stmt* s) : m_s(s) {}
    // Unsigned 64-bit values keep their bits in SQLite's signed 64-bit integer.
    Binder& u64(uint64_t v) {
        // After a failed bind the rest of the chain does nothing, so one ok() at its end covers
        // all the binds. The largest value, 2^64-1, is stored as -1 and comes back whole through
        // ColumnU64(). Equality works on such values, but an ordering in SQL would be signed.
        if (m_ok) m_ok = sqlite3_bind_int64(m_s, ++m_i, static_cast<sqlite3_int64>(v)) == SQLITE_OK;
        return *this;
    }
    Binder& i32(int v) {
        if (m_ok) m_ok = sqlite3_bind_int(m_s, ++m_i, v) == SQLITE_OK;
        return *this;
    }
    Binder& text(const ustring& v) {
        if (m_ok) {
            // SQLite takes the length as an int, and a negative one means "up to the first zero
            // byte", so a text too long for an int is refused before the cast. SQLITE_STATIC makes
            // SQLite keep the pointer instead of copying the text.
            m_ok = v.length() <= static_cast<size_t>(INT_MAX) &&
                   sqlite3_bind_text(m_s, ++m_i, v.c_str_utf8(), static_cast<int>(v.length()),
                                     SQLITE_STATIC) == SQLITE_OK;
        }
        return *this;
    }
    // A number as decimal text, copied by SQLite.
    Binder& decimal(uint64_t v) {
        if (m_ok) {
            std::string s = std::to_string(v);
            // SQLITE_TRANSIENT is needed here because s is gone at the end of this block, before
            // the statement runs. The text form keeps sizes from 2^63 up as positive numbers, and
            // equal sizes give equal texts, which the look-ups by filter_desc rely on.
            m_ok = sqlite3_bind_text(m_s, ++m_i, s.c_str(), static_cast<int>(s.size()),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
        }
        return *this;
    }
    bool ok() const { return m_ok; }

private:
    sqlite3_stmt* m_s;
    // Raised before each bind, since SQLite counts parameters from 1.
    int m_i = 0;
    bool m_ok = true;
};

// The reverse of Binder::u64(): a stored -1 reads as 2^64-1. A NULL column reads as 0.
uint64_t ColumnU64(sqlite3_stmt* s, int i) { return static_cast<uint64_t>(sqlite3_column_int64(s, i)); }

// A text column as a ustring; NULL reads as empty.
ustring ColumnText(sqlite3_stmt* s, int i) {
    // The text is fetched before its byte count, because sqlite3_column_text may convert the value
    // and sqlite3_column_bytes then gives the length of the converted form. The pointer holds only
    // until the next step or reset, so the bytes are copied at once.
    const unsigned char* t = sqlite3_column_text(s, i);
    if (!t) return ustring();
    return ustring(std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(s, i))));
}

}  // namespace

// The object is built on the first call, and the language makes that safe when several threads
// arrive together. It is not yet open then; initialize() does that.
FilterDB* FilterDB::getInstance() {
    static FilterDB instance;
    return &instance;
}

FilterDB::FilterDB() { VLOG(Logger::L_DEBUG, FILTER_DB_COMP, "[DEBUG] filter-db(%d): FilterDB constructed\n"); }

// Logs and nothing more; the connection and the statements are released by destroy().
FilterDB::~FilterDB() {
    VLOG(Logger::L_DEBUG, FILTER_DB_COMP, "[DEBUG] filter-db(%d): FilterDB deconstructed\n");
}

// Opens the file and creates whatever tables and indexes it lacks. Neither this method nor
// destroy() takes m_db_mutex, so both must run while no other thread uses the object. When a
// database is already open the call returns 0 and keeps it, even if the path given now is a
// different one.
int FilterDB::initialize(const ustring& path) {
    if (m_db) {
        VLOG(Logger::L_INFO, FILTER_DB_COMP,
             "[INFO] filter-db(%d): FilterDB has been initialized (no-op)\n");
        return 0;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str_utf8(), &db);
    if (rc != SQLITE_OK) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP,
             "[ERROR] filter-db(%d): FilterDB: Failed to open database at '%s'. [%d] %s\n",
             path.c_str_utf8(), rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite usually hands out a handle even when the open fails, and it has to be closed;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return -1;
    }
    // Set before the script, so that an open beside another program's write waits for it.
    sqlite3_busy_timeout(db, 300000);
    char* err = nullptr;
    // The script stops at its first failing statement. The transaction it may have left open is
    // rolled back when the connection is closed below, so the tables and indexes come into being
    // together or not at all.
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP,
             "[ERROR] filter-db(%d): FilterDB: Failed to initialize database at '%s'. [%d] %s\n",
             path.c_str_utf8(), rc, sqlite3_errmsg(db));
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): FilterDB init fail %s\n",
             err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
        return -1;
    }
    // Members are set only once the schema is in place, so a failed call leaves the object closed
    // and initialize() can be tried again.
    m_db = db;
    m_filter_db_path = path;
    // Unknown for the file just opened; the first NoLocalEvents() looks into the table.
    m_local_events = -1;
    VLOG(Logger::L_INFO, FILTER_DB_COMP,
         "[INFO] filter-db(%d): FilterDB has been initialized with location '%s'\n",
         path.c_str_utf8());
    return 0;
}

void FilterDB::destroy() {
    if (!m_db) {
        VLOG(Logger::L_INFO, FILTER_DB_COMP,
             "[INFO] filter-db(%d): FilterDB has been deinitialzed (no-op)\n");
        return;
    }
    // Statements go before the connection: sqlite3_close refuses to close while one is left. The
    // loop variable is a reference, so the slots themselves become null and Acquire() prepares
    // afresh after a reopen. Finalising a slot never used, still null, does nothing.
    for (sqlite3_stmt*& s : m_stmts) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    sqlite3_finalize(m_any_local_event);
    m_any_local_event = nullptr;
    m_local_events = -1;
    sqlite3_close(m_db);
    m_db = nullptr;
    m_filter_db_path.clear();
    VLOG(Logger::L_INFO, FILTER_DB_COMP, "[INFO] filter-db(%d): FilterDB has been deinitialzed\n");
}

// Gives the operation's statement, prepared at its first use and kept until destroy(). The caller
// must hold m_db_mutex, as the statement is shared by all threads, and must see to its reset after
// use, since the next caller gets the same one with no clean-up. Null, already logged, when the
// database is closed or the SQL does not compile.
sqlite3_stmt* FilterDB::Acquire(Op op) {
    const OpInfo& info = kOps[op];
    if (!m_db) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): %s: FilterDB is not open\n",
             info.name);
        return nullptr;
    }
    if (m_stmts[op]) return m_stmts[op];
    // The persistent flag tells SQLite that the statement will be kept and used many times.
    int rc = sqlite3_prepare_v3(m_db, info.sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmts[op], nullptr);
    if (rc == SQLITE_OK) return m_stmts[op];
    // The slot stays null after a failure, so the next call tries to prepare again instead of
    // handing out a bad statement.
    m_stmts[op] = nullptr;
    const char* msg = sqlite3_errmsg(m_db);
    if (!info.query) {
        if (op == OP_SET_CONFIG) {
            VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): setConfigItem fail: %s (%d).\n",
                 msg, rc);
        } else {
            VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): FilterDB %s fail: %s (%d).\n",
                 info.name, msg, rc);
        }
    } else if (op == OP_CONVERT) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP,
             "[ERROR] filter-db(%d): ConvertFilterDBToSelectiveSyncInfo failed1 : %s (%d).\n", msg, rc);
    } else if (op == OP_CHECK_OVERFLOW) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP,
             "[ERROR] filter-db(%d): checkEventOverflow: sqlite3_prepare_v2: %s (%d)\n", msg, rc);
    } else {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): %s failed : %s (%d).\n", info.name,
             msg, rc);
    }
    return nullptr;
}

// Call this after binding, so that the logged SQL shows the real values in place of ?1, ?2.
void FilterDB::LogQuery(Op op, sqlite3_stmt* stmt) {
    const OpInfo& info = kOps[op];
    static const ustring comp(FILTER_DB_COMP);
    if (!info.log_sql || !Logger::IsLogged(Logger::L_DEBUG, comp)) return;  // spares the expansion
    // The expansion is allocated by SQLite and may be null, for instance when memory is short;
    // then the SQL is logged with its bare parameter marks. Freeing null is harmless.
    char* sql = sqlite3_expanded_sql(stmt);
    const char* text = sql ? sql : sqlite3_sql(stmt);
    if (op == OP_DUMP_LOCAL_EVENTS) {
        VLOG(Logger::L_DEBUG, FILTER_DB_COMP,
             "[DEBUG] filter-db(%d): getLocalFilteredEvent query_sql : %s\n", text);
    } else {
        VLOG(Logger::L_DEBUG, FILTER_DB_COMP, "[DEBUG] filter-db(%d): %s sql : %s\n", info.name, text);
    }
    sqlite3_free(sql);
}

// Reads the connection's latest error, so it must come right after the failed call, before another
// SQLite call replaces that error. The batch removal uses it for a failed BEGIN or COMMIT as well.
void FilterDB::LogStepFailure(Op op) {
    int rc = sqlite3_errcode(m_db);
    const char* msg = sqlite3_errmsg(m_db);
    if (op == OP_CHECK_OVERFLOW) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP,
             "[ERROR] filter-db(%d): checkEventOverflow: sqlite3_step: %s (%d)\n", msg, rc);
    } else {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): sqlite3_step: %s (%d)\n", msg, rc);
    }
}

// Called when a bind failed; despite the wording of the log lines, no SQL text is put together at
// run time here.
void FilterDB::LogBuildFailure(Op op) {
    if (op == OP_CLEAN_LOCAL_EVENTS || op == OP_SET_CONFIG) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): FilterDB: sqlite3_mprintf failed.\n");
    } else {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): FilterDB: Failed to sqlite3_mprintf.\n");
    }
}

// Runs a bound change to its end, with m_db_mutex held. The scope resets the statement on both
// ways out, after the error text has been read. 0 means that the statement ran, not that it
// touched a row: removing something absent also gives 0.
int FilterDB::RunChange(Op op, sqlite3_stmt* stmt) {
    StmtScope scope(stmt);
    LogQuery(op, stmt);
    int rc;
    // A change returns no rows, so the loop normally steps once; a row, if one came, would be
    // skipped.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) return 0;
    const char* msg = sqlite3_errmsg(m_db);
    if (op == OP_SET_CONFIG) {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): setConfigItem fail: %s (%d).\n", msg,
             rc);
    } else {
        VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): FilterDB %s fail: %s (%d).\n",
             kOps[op].name, msg, rc);
    }
    return -1;
}

// Tells whether the table of withheld changes is known to be empty, for all sessions together.
// m_local_events is -1 for unknown, 0 for empty and 1 for "may hold some". It stays at 1 after
// removals, which costs a needless DELETE but never skips a needed one. The caller holds
// m_db_mutex.
bool FilterDB::NoLocalEvents() {
    if (m_local_events < 0 && m_db) {
        if (!m_any_local_event &&
            sqlite3_prepare_v3(m_db, "SELECT 1 FROM filtered_local_event_table LIMIT 1;", -1,
                               SQLITE_PREPARE_PERSISTENT, &m_any_local_event,
                               nullptr) != SQLITE_OK) {
            // When in doubt the answer is "not known to be empty", so the caller goes on to the
            // real DELETE and its error report.
            m_any_local_event = nullptr;
            return false;
        }
        StmtScope scope(m_any_local_event);
        // One row is enough to decide. Any other result leaves the state at -1, and the next call
        // asks again.
        const int rc = sqlite3_step(m_any_local_event);
        if (rc == SQLITE_ROW) m_local_events = 1;
        if (rc == SQLITE_DONE) m_local_events = 0;
    }
    return m_local_events == 0;
}

// Binds with `bind` and runs a change; the statement is reset whatever happens. A change that
// may add a withheld local change marks the file as holding some before it runs.
#define FILTER_DB_CHANGE(op, bind)                   \
    do {                                             \
        std::lock_guard<std::mutex> lock(m_db_mutex); \
        sqlite3_stmt* stmt = Acquire(op);            \
        if (!stmt) return -1;                        \
        if (op == OP_SET_LOCAL_EVENT) m_local_events = 1; \
        Binder b(stmt);                              \
        if (!(bind).ok()) {                          \
            StmtScope scope(stmt);                   \
            LogBuildFailure(op);                     \
            return -1;                               \
        }                                            \
        return RunChange(op, stmt);                  \
    } while (0)

// The macro is the whole body: it locks, binds, runs and returns. A filter already there with the
// same session, type and text is kept as it is and the call still returns 0: after a first call
// with sync id 5, a second with 9 leaves 5 stored.
int FilterDB::setFilter(uint64_t sess_id, uint64_t sync_id, int type, const ustring& desc) {
    FILTER_DB_CHANGE(OP_SET_FILTER, b.u64(sess_id).u64(sync_id).i32(type).text(desc));
}

// Matches the text exactly; filters for paths below a removed prefix stay.
int FilterDB::rmFilter(uint64_t sess_id, int type, const ustring& desc) {
    FILTER_DB_CHANGE(OP_RM_FILTER, b.u64(sess_id).i32(type).text(desc));
}

// The key includes the size, so a second, different size adds a row instead of replacing the
// first. Use updateSizeFilter() to change a limit.
int FilterDB::setSizeFilter(uint64_t sess_id, uint64_t sync_id, uint64_t size) {
    FILTER_DB_CHANGE(OP_SET_SIZE_FILTER, b.u64(sess_id).u64(sync_id).i32(FILTER_FILE_SIZE_SELECTIVE_SYNC).decimal(size));
}

int FilterDB::updateSizeFilter(uint64_t sess_id, uint64_t old_size, uint64_t new_size) {
    // The bind order follows the SQL, with the new size as ?1 and the old one as ?4. The row keeps
    // its sync id, and when no row has the old size nothing changes and the result is 0.
    FILTER_DB_CHANGE(OP_UPDATE_SIZE_FILTER,
                     b.decimal(new_size).u64(sess_id).i32(FILTER_FILE_SIZE_SELECTIVE_SYNC).decimal(old_size));
}

int FilterDB::rmSizeFilter(uint64_t sess_id, uint64_t size) {
    FILTER_DB_CHANGE(OP_RM_SIZE_FILTER, b.u64(sess_id).i32(FILTER_FILE_SIZE_SELECTIVE_SYNC).decimal(size));
}

// Adds a condition and gives back the row id by which updateResumeSyncId() and rmResumeCondition()
// find it. The table has no unique key besides the id, so equal conditions are stored twice. id is
// left alone on failure.
int FilterDB::setResumeCondition(const ResumeCondition& cond, uint64_t& id) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* stmt = Acquire(OP_SET_RESUME);
    if (!stmt) return -1;
    Binder b(stmt);
    if (!b.u64(cond.sess_id).u64(cond.sync_id).i32(cond.filter_type).text(cond.filter_desc).ok()) {
        StmtScope scope(stmt);
        LogBuildFailure(OP_SET_RESUME);
        return -1;
    }
    if (RunChange(OP_SET_RESUME, stmt) != 0) return -1;
    // Must be read under the same lock as the insert: the value belongs to the connection, and
    // another thread's insert would replace it.
    id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
    return 0;
}

int FilterDB::updateResumeSyncId(uint64_t id, uint64_t sync_id) {
    // The new sync id is ?1 and the row id ?2, the reverse of the argument order. An unknown id
    // changes nothing and returns 0.
    FILTER_DB_CHANGE(OP_UPDATE_RESUME, b.u64(sync_id).u64(id));
}

// Row ids come from AUTOINCREMENT and are not given out again, so a stale id cannot hit a newer
// condition.
int FilterDB::rmResumeCondition(uint64_t id) { FILTER_DB_CHANGE(OP_RM_RESUME, b.u64(id)); }

// Keeps one row per session and path: a later change of the same path replaces the earlier one
// whole. The chain follows the column list in kOps, where sync_id comes before path, not the order
// in the table definition. event_type is not stored.
int FilterDB::setLocalFilteredEvent(const FilterLocalEvent& ev) {
    FILTER_DB_CHANGE(OP_SET_LOCAL_EVENT, b.u64(ev.sess_id)
                                             .i32(ev.file_type)
                                             .i32(ev.is_exist)
                                             .u64(ev.sync_id)
                                             .text(ev.path)
                                             .u64(ev.file_size)
                                             .u64(ev.file_mod_time)
                                             .text(ev.file_checksum)
                                             .text(ev.base_name)
                                             .text(ev.win_hash)
                                             .text(ev.mac_hash)
                                             .text(ev.linux_hash)
                                             .text(ev.velm_hash)
                                             .u64(ev.inode)
                                             .i32(ev.filtered_type));
}

// Drops the withheld change of the path and those of everything below it: "/a" takes "/a" and
// "/a/b" but leaves "/a.txt" and "/ab".
int FilterDB::rmLocalFilteredEventByPath(uint64_t sess_id, const ustring& path) {
    // An empty path names nothing; the range form would take in every path of the session.
    if (path.empty()) return 0;
    {
        // The inner block ends this lock before the macro takes the mutex again; std::mutex is not
        // recursive, so holding it on would hang the thread. A change added between the two locks
        // is simply covered by the DELETE or, after an early return, counts as coming later.
        std::lock_guard<std::mutex> lock(m_db_mutex);
        if (m_db && NoLocalEvents()) return 0;
    }
    FILTER_DB_CHANGE(OP_RM_LOCAL_EVENT, b.u64(sess_id).text(path));
}

// The same removal for many session and path pairs, in one transaction: either all of them go or
// none, and there is one commit instead of one per path.
int FilterDB::rmLocalFilteredEventsByPaths(const std::vector<std::pair<uint64_t, ustring>>& rows) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    sqlite3_stmt* stmt = Acquire(OP_RM_LOCAL_EVENT);
    if (!stmt) return -1;
    // Tested after Acquire(), so a closed database gives -1 even for an empty list.
    if (rows.empty() || NoLocalEvents()) return 0;
    // IMMEDIATE: wait (busy time-out) for the write lock now rather than fail halfway.
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogStepFailure(OP_RM_LOCAL_EVENT);
        return -1;
    }
    int result = 0;
    for (const auto& [sess_id, path] : rows) {
        // Skipped for the same reason as in the single removal: the range would otherwise cover
        // the whole session.
        if (path.empty()) continue;
        Binder b(stmt);
        if (!b.u64(sess_id).text(path).ok()) {
            StmtScope scope(stmt);
            LogBuildFailure(OP_RM_LOCAL_EVENT);
            result = -1;
            break;
        }
        // RunChange() has reset the statement and cleared its bindings, so the next round can bind
        // again. The first failure ends the loop, and the rows removed so far come back with the
        // rollback.
        if ((result = RunChange(OP_RM_LOCAL_EVENT, stmt)) != 0) break;
    }
    if (result == 0) {
        if (sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
        LogStepFailure(OP_RM_LOCAL_EVENT);
        result = -1;
    }
    // After a failed step or commit the transaction may still be open; end it.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    // Always -1 at this point. SQLite ends the transaction by itself after some errors, which is
    // why the rollback depends on the autocommit state.
    return result;
}

// Runs without asking NoLocalEvents() and leaves m_local_events as it was, since other sessions
// may still have rows.
int FilterDB::cleanLocalFilteredEventBySession(uint64_t sess_id) {
    FILTER_DB_CHANGE(OP_CLEAN_LOCAL_EVENTS, b.u64(sess_id));
}

int FilterDB::setConfigItem(const ustring& key, const ustring& value) {
    // The statement's OR REPLACE overrides the table's own ON CONFLICT IGNORE; with a plain INSERT
    // the second write of a key would be silently dropped.
    FILTER_DB_CHANGE(OP_SET_CONFIG, b.text(key).text(value));
}

#undef FILTER_DB_CHANGE

// Binds with `bind`, logs the statement and leaves `stmt` ready to step, reset at scope end.
#define FILTER_DB_QUERY(op, bind)                     \
    std::lock_guard<std::mutex> lock(m_db_mutex);     \
    sqlite3_stmt* stmt = Acquire(op);                 \
    if (!stmt) return -1;                             \
    StmtScope scope(stmt);                            \
    {                                                 \
        Binder b(stmt);                               \
        if (!(bind).ok()) {                           \
            LogBuildFailure(op);                      \
            return -1;                                \
        }                                             \
    }                                                 \
    LogQuery(op, stmt)

// Reads the session's size limit from the first row found. Without one the result is still 0 and
// info is untouched, so the caller should preset it to tell the two apart. filter_type is not
// filled in.
int FilterDB::getSizeFilter(uint64_t sess_id, FilterInfo& info) {
    // The macro declares the lock before the scope in this method's own block. Both last until the
    // return, and the statement is reset before the mutex is released.
    FILTER_DB_QUERY(OP_GET_SIZE_FILTER, b.u64(sess_id).i32(FILTER_FILE_SIZE_SELECTIVE_SYNC));
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        info.filter_desc = ColumnText(stmt, 0);
        info.sync_id = ColumnU64(stmt, 1);
        return 0;
    }
    if (rc == SQLITE_DONE) return 0;
    LogStepFailure(OP_GET_SIZE_FILTER);
    return -1;
}

// Sorts the session's rows from both filter tables into the lists of out by filter type. out is
// added to, not cleared, and rows read before a failure stay in it.
int FilterDB::ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& out) {
    // One bind serves both halves of the UNION, because both use ?1.
    FILTER_DB_QUERY(OP_CONVERT, b.u64(sess_id));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        int kind = sqlite3_column_int(stmt, 0);
        FilterInfo fi;
        fi.sync_id = ColumnU64(stmt, 1);
        fi.filter_desc = ColumnText(stmt, 2);
        switch (kind) {
            case FILTER_PATH_PREFIX_SELECTIVE_SYNC: out.black_prefix.insert(fi); break;
            case FILTER_NAME_SELECTIVE_SYNC: out.black_name.insert(fi); break;
            case FILTER_EXT_SELECTIVE_SYNC: out.black_ext.insert(fi); break;
            // There is room for one size limit; should the session have several rows, the last one
            // read stays.
            case FILTER_FILE_SIZE_SELECTIVE_SYNC: out.black_size = fi; break;
            default:
                // An unknown type is logged and skipped, so one odd row does not cost the session
                // its other filters.
                VLOG(Logger::L_ERR, FILTER_DB_COMP, "[ERROR] filter-db(%d): Unknow filter_type: %llu\n",
                     static_cast<unsigned long long>(static_cast<long long>(kind)));
                break;
        }
    }
    if (rc == SQLITE_DONE) return 0;
    LogStepFailure(OP_CONVERT);
    return -1;
}

// Appends pairs of row id and condition, oldest first. On -1 the pairs read before the failure are
// already in out.
int FilterDB::getResumeConditionsBySession(uint64_t sess_id, ResumeConditionList& out) {
    FILTER_DB_QUERY(OP_GET_RESUME_BY_SESSION, b.u64(sess_id));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ResumeCondition c;
        c.sess_id = sess_id;
        c.sync_id = ColumnU64(stmt, 1);
        c.filter_type = sqlite3_column_int(stmt, 2);
        c.filter_desc = ColumnText(stmt, 3);
        out.emplace_back(ColumnU64(stmt, 0), c);
    }
    if (rc == SQLITE_DONE) return 0;
    LogStepFailure(OP_GET_RESUME_BY_SESSION);
    return -1;
}

// Gives the oldest condition of all sessions without removing it: 1 when there is one, 0 when the
// table is empty, -1 on failure. Until rmResumeCondition() is called with its id, the next call
// returns the same one.
int FilterDB::getResumeCondition(uint64_t& id, ResumeCondition& cond) {
    // The statement has no parameters, so the bare Binder passes as the bind chain; it is ok from
    // the start.
    FILTER_DB_QUERY(OP_GET_RESUME, b);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        id = ColumnU64(stmt, 0);
        cond.sess_id = ColumnU64(stmt, 1);
        cond.sync_id = ColumnU64(stmt, 2);
        cond.filter_type = sqlite3_column_int(stmt, 3);
        cond.filter_desc = ColumnText(stmt, 4);
        return 1;
    }
    if (rc == SQLITE_DONE) return 0;
    LogStepFailure(OP_GET_RESUME);
    return -1;
}

namespace {

// Columns from file_type on, in the order both look-ups select them.
void ReadLocalEvent(sqlite3_stmt* s, int first, FilterLocalEvent& ev) {
    // first is the column of file_type: 0 for the look-up by path, 1 for the dump, which selects
    // the path before it. Both SELECT lists must keep this order, with is_exist last.
    ev.file_type = sqlite3_column_int(s, first + 0);
    ev.sync_id = ColumnU64(s, first + 1);
    ev.file_size = ColumnU64(s, first + 2);
    // Written as a 64-bit number; the low 32 bits are kept here.
    ev.file_mod_time = static_cast<uint32_t>(sqlite3_column_int64(s, first + 3));
    ev.file_checksum = ColumnText(s, first + 4);
    ev.base_name = ColumnText(s, first + 5);
    ev.win_hash = ColumnText(s, first + 6);
    ev.mac_hash = ColumnText(s, first + 7);
    ev.linux_hash = ColumnText(s, first + 8);
    ev.velm_hash = ColumnText(s, first + 9);
    ev.inode = ColumnU64(s, first + 10);
    ev.filtered_type = sqlite3_column_int(s, first + 11);
    ev.is_exist = sqlite3_column_int(s, first + 12);
    // The table has no column for the event type, so a record read back carries the empty one.
    ev.event_type = Event::EV_EMPTY;
}

}  // namespace

// Looks up one exact path, not the folders above it: 1 with ev filled, 0 when no change of it is
// withheld, -1 on failure. ev is written only when a row was found.
int FilterDB::getLocalFilteredEventByPath(uint64_t sess_id, const ustring& path,
                                          FilterLocalEvent& ev) {
    FILTER_DB_QUERY(OP_GET_LOCAL_EVENT, b.u64(sess_id).text(path));
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        ReadLocalEvent(stmt, 0, ev);
        ev.sess_id = sess_id;
        ev.path = path;
        return 1;
    }
    if (rc == SQLITE_DONE) return 0;
    LogStepFailure(OP_GET_LOCAL_EVENT);
    return -1;
}

int FilterDB::dumpLocalFilteredEvent(uint64_t sess_id, std::set<FilterLocalEvent>& out) {
    FILTER_DB_QUERY(OP_DUMP_LOCAL_EVENTS, b.u64(sess_id));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        FilterLocalEvent ev;
        ev.path = ColumnText(stmt, 0);
        ReadLocalEvent(stmt, 1, ev);
        ev.sess_id = sess_id;
        // The record is complete before it goes in, as the elements of a set can no longer be
        // changed.
        out.insert(std::move(ev));
    }
    if (rc == SQLITE_DONE) return 0;
    LogStepFailure(OP_DUMP_LOCAL_EVENTS);
    return -1;
}

// Reads the stored overflow flag. SQLite turns the text value into a number, so "1" reads as 1 and
// a text that does not begin with a number as 0.
int FilterDB::checkEventOverflow(int& value) {
    FILTER_DB_QUERY(OP_CHECK_OVERFLOW, b);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int(stmt, 0);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        // With no flag stored, as in a new database, the answer is 1, the same as a stored "1"; it
        // becomes 0 only after setConfigItem() has written that.
        value = 1;
        return 0;
    }
    LogStepFailure(OP_CHECK_OVERFLOW);
    return -1;
}

#undef FILTER_DB_QUERY
