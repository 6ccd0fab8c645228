#include "client/event-db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/flist.h"
#include "lib/file-op.h"
#include "lib/log.h"

namespace {

const ustring& Comp() {
    static const ustring comp("event_db_debug");
    return comp;
}

#define EVLOG(level, fmt, ...) VLOG(level, Comp(), fmt __VA_OPT__(, ) __VA_ARGS__)

// One text, one sqlite3_exec. Every eventinfo deletion, by any statement, runs the trigger,
// whose function deletes the row's signature file; no config_table row has the rowid 0, so the
// UPDATE itself never changes anything.
const char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS eventinfo (id integer primary key, fileType integer NOT NULL, "
    "isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, "
    "pDirID NUMERIC default NULL, fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, "
    "fileCheckSum text NOT NULL, baseName text NOT NULL, path text unique NOT NULL, "
    "filePrivilege text default NULL, updateClient text NOT NULL, signPath text default NULL, "
    "macHash text default NULL, windowsHash text default NULL, linuxHash text default NULL, "
    "velmHash text default NULL, inode INTEGER, execBit INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS recycle_bin_table (id integer primary key, "
    "path text unique NOT NULL, fileSize NUMERIC NOT NULL, fileCheckSum text NOT NULL, "
    "macHash text default NULL, time NUMERIC NOT NULL);"
    "CREATE INDEX IF NOT EXISTS eventinfo_syncID_idx ON eventinfo (syncID);"
    "CREATE INDEX IF NOT EXISTS eventinfo_maxSyncID_idx ON eventinfo (maxSyncID);"
    "CREATE INDEX IF NOT EXISTS eventinfo_baseName_idx ON eventinfo (baseName);"
    "CREATE INDEX IF NOT EXISTS eventinfo_path_idx ON eventinfo (path);"
    "CREATE INDEX IF NOT EXISTS eventinfo_updateClient_idx ON eventinfo (updateClient);"
    "CREATE INDEX IF NOT EXISTS eventinfo_fileCheckSum_idx ON eventinfo (fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS eventinfo_macHash_idx ON eventinfo (macHash);"
    "CREATE INDEX IF NOT EXISTS eventinfo_isExist_idx ON eventinfo (isExist);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_fileCheckSum_idx ON recycle_bin_table "
    "(fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_macHash_idx ON recycle_bin_table (macHash);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_time_idx ON recycle_bin_table (time);"
    "INSERT or IGNORE into config_table VALUES ('sync_id', '0');"
    "INSERT or IGNORE into config_table VALUES ('version', 7);"
    "CREATE TRIGGER IF NOT EXISTS eventinfo_delete_trigger AFTER DELETE ON eventinfo BEGIN "
    "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"
    "COMMIT;";

// The transfers live in a file of their own beside the event database, attached to its
// connection as "pending": the event database keeps its schema as other programs read it.
// Only the writing connection opens it, and keeps it locked: a note is committed before each
// upload is sent, and without the shared locks a commit costs only its journal writes.
const char kTransferFile[] = "transfers.sqlite";
const char kTransferSchema[] =
    "PRAGMA pending.locking_mode = EXCLUSIVE;"
    "PRAGMA pending.journal_mode = WAL;"
    "PRAGMA pending.synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS pending.transfer_table (path text NOT NULL, "
    "download integer NOT NULL, fileCheckSum text NOT NULL, syncID NUMERIC NOT NULL, "
    "fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, "
    "PRIMARY KEY (path, download, fileCheckSum));";

// A row and everything below it, the prefix taken literally and with case: under BINARY
// collation the paths below "D" are exactly those in ["D/", "D0"), '0' following '/'.
#define TREE_MATCH "(path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0'))"
#define BELOW_MATCH "(path >= ?1 || '/' AND path < ?1 || '0')"

const char* const kStmtSql[] = {
    /* ST_CONTAINS */ "SELECT id, syncID FROM eventinfo WHERE path = ?;",
    /* ST_STORE_ROW: built from g_FEventInfoFields */ nullptr,
    /* ST_RAISE_PARENT */
    "UPDATE eventinfo SET maxSyncID = ?1 WHERE path = ?2 AND maxSyncID < ?1;",
    /* ST_INSERT_PARENT */
    "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, pDirID, fileSize, "
    "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, "
    "windowsHash, linuxHash, velmHash, inode, execBit) VALUES (1, 1, ?1, ?1, 0, 0, ?2, '', '', "
    "?3, '', '', '', '', '', '', '', 0, 1);",
    /* ST_DELETE_TREE */ "DELETE FROM eventinfo WHERE " TREE_MATCH ";",
    // Deferred: a transaction locks only the files it touches (IMMEDIATE would take the write
    // lock of the transfer file too, for every record). This connection is the only writer of
    // both files, so the upgrade from reading to writing never meets another writer's commit.
    /* ST_BEGIN */ "BEGIN;",
    /* ST_COMMIT */ "COMMIT;",
    /* ST_ROLLBACK */ "ROLLBACK;",
    /* ST_RM_TRANSFERS */ "DELETE FROM pending.transfer_table WHERE path = ?1;",
    /* ST_ADD_TRANSFER */
    "INSERT OR REPLACE INTO pending.transfer_table (path, download, fileCheckSum, syncID, "
    "fileSize, fileModTime) VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
    /* ST_RM_TRANSFER */
    "DELETE FROM pending.transfer_table WHERE path = ?1 AND download = ?2 AND fileCheckSum = ?3;",
    /* ST_GET_TRANSFERS */
    "SELECT download, fileCheckSum, syncID, fileSize, fileModTime "
    "FROM pending.transfer_table WHERE path = ?1 ORDER BY rowid;",
};
static_assert(sizeof kStmtSql / sizeof kStmtSql[0] == 12);

// The store of a record, one statement whether the path has a row or not: a new row takes
// every column but inode, in table order; an existing row takes the record's version columns
// only, and only when its own syncID is not newer. The row id comes back when the table now
// holds the record, nothing when the stored row was newer.
std::string StoreRowSql() {
    std::string cols, vals;
    int n = 0;
    for (int i = 0; i < EVINFO_NUM_OF_TYPE; ++i) {
        if (i == EVINFO_INODE) continue;
        if (!cols.empty()) {
            cols += ", ";
            vals += ", ";
        }
        cols += g_FEventInfoFields[i].pFieldName;
        if (i == EVINFO_ID) {
            vals += "NULL";
        } else {
            vals += '?';
            vals += std::to_string(++n);
        }
    }
    return "insert into eventinfo (" + cols + ") values(" + vals +
           ") ON CONFLICT (path) DO UPDATE SET fileType = excluded.fileType, "
           "syncID = excluded.syncID, maxSyncID = excluded.maxSyncID, "
           "fileSize = excluded.fileSize, fileModTime = excluded.fileModTime, "
           "fileCheckSum = excluded.fileCheckSum, macHash = excluded.macHash, "
           "execBit = excluded.execBit WHERE +syncID <= excluded.syncID;";
}

// Unsigned 64-bit values keep the storage SQLite gives their decimal text: an integer below
// 2^63, a real above (as "%llu" formatted into the statement would).
int BindU64(sqlite3_stmt* st, int idx, uint64_t v) {
    if (v <= static_cast<uint64_t>(INT64_MAX)) return sqlite3_bind_int64(st, idx, static_cast<int64_t>(v));
    return sqlite3_bind_double(st, idx, static_cast<double>(v));
}

uint64_t ColumnU64(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_FLOAT) {
        double d = sqlite3_column_double(st, col);
        if (!(d > 0)) return 0;
        if (d >= 18446744073709551615.0) return UINT64_MAX;
        return static_cast<uint64_t>(d);
    }
    return static_cast<uint64_t>(sqlite3_column_int64(st, col));
}

ustring ColumnText(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? ustring(reinterpret_cast<const char*>(t)) : ustring();
}

int BindText(sqlite3_stmt* st, int idx, const char* s) {
    return sqlite3_bind_text(st, idx, s, -1, SQLITE_TRANSIENT);
}

int BindText(sqlite3_stmt* st, int idx, const ustring& s) { return BindText(st, idx, s.c_str_utf8()); }

// Binds the text without a copy of SQLite's own: only for a statement that is stepped and
// reset (StmtReset, which clears its bindings) while s lives and stays unchanged.
int BindTextInPlace(sqlite3_stmt* st, int idx, const ustring& s) {
    return sqlite3_bind_text(st, idx, s.c_str_utf8(), -1, SQLITE_STATIC);
}

// Resets a kept statement when the scope ends, so that no read stays open on the connection.
struct StmtReset {
    sqlite3_stmt* st;
    ~StmtReset() {
        if (st) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
};

// A statement prepared for one call.
struct StmtOnce {
    sqlite3_stmt* st = nullptr;
    ~StmtOnce() { sqlite3_finalize(st); }
};

// Session paths are stored without their leading '/'; a path without one is used unchanged.
const char* StoredPath(const ustring& path) {
    const char* p = path.c_str_utf8();
    return *p == '/' ? p + 1 : p;
}

ustring SignatureFile(const ustring& signPath, uint64_t id) {
    char name[32];
    path_convert(id, name);
    return signPath + "/" + name;
}

uint32_t NowSeconds() { return static_cast<uint32_t>(::time(nullptr)); }

// The time of row `id`'s signature file in seconds, 0 without one.
uint32_t SeenSecond(const ustring& signPath, uint64_t id) {
    struct stat st;
    if (id == 0 || ::stat(SignatureFile(signPath, id).c_str_utf8(), &st) != 0) return 0;
    return st.st_mtim.tv_sec > 0 ? static_cast<uint32_t>(st.st_mtim.tv_sec) : 0;
}

// Opens a connection to the file (read-write, plus `flags`) and runs `setup` on it (when
// given): the connection, or null after the ERROR line.
sqlite3* OpenConnection(const ustring& path, int flags, int (*setup)(sqlite3*)) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str_utf8(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | flags, nullptr);
    if (rc == SQLITE_OK && setup) rc = setup(db);
    if (rc == SQLITE_OK) return db;
    EVLOG(Logger::L_ERR,
          "[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. [%d] %s\n",
          path.c_str_utf8(), rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
}

// How long the reading connection waits for a checkpoint or a recovery to let it in.
constexpr int kReaderBusyMs = 10000;

const char* const kReadSql[] = {
    /* RS_SELECT_ROW */ "SELECT * FROM eventinfo WHERE path = ?;",
    /* RS_HASH_ROW */
    "SELECT path FROM eventinfo WHERE fileCheckSum = ?1 AND +isExist = 1 ORDER BY id LIMIT 1;",
    /* RS_HASH_RECYCLE */
    "SELECT path FROM recycle_bin_table WHERE fileCheckSum = ?1 ORDER BY id LIMIT 1;",
    /* RS_BEGIN */ "BEGIN;",
    /* RS_COMMIT */ "COMMIT;",
};
static_assert(sizeof kReadSql / sizeof kReadSql[0] == 5);

// Journal pages after a commit from which the journal is copied back into its database (what
// SQLite would do by itself, on the committing connection).
constexpr int kCheckpointPages = 1000;

// Attaches the transfer file to a connection as "pending": SQLite's result code.
int AttachTransfers(sqlite3* db, const ustring& transferPath, char** err) {
    char* attach = sqlite3_mprintf("ATTACH DATABASE %Q AS pending;", transferPath.c_str_utf8());
    const int rc = attach ? sqlite3_exec(db, attach, nullptr, nullptr, err) : SQLITE_NOMEM;
    sqlite3_free(attach);
    return rc;
}

}  // namespace

const FILE_EVENT_DB_FIELD g_FEventInfoFields[EVINFO_NUM_OF_TYPE] = {
    {"id", true},           {"fileType", true},       {"isExist", true},
    {"syncID", true},       {"maxSyncID", true},      {"pDirID", true},
    {"fileSize", true},     {"fileModTime", true},    {"fileCheckSum", false},
    {"baseName", false},    {"path", false},          {"filePrivilege", false},
    {"updateClient", false}, {"signPath", false},     {"macHash", false},
    {"windowsHash", false}, {"linuxHash", false},     {"velmHash", false},
    {"inode", true},        {"execBit", true},
};

void ClientFileEventInfo::Clear() {
    fileType = 0;
    isExist = 0;
    fileModTime = 0;
    execBit = 0;
    syncID = 0;
    maxSyncID = 0;
    pDirID = 0;
    fileSize = 0;
    fileCheckSum.clear();
    baseName.clear();
    path.clear();
    filePrivilege.clear();
    updateClient.clear();
    signaturePath.clear();
    macHash.clear();
    windowsHash.clear();
    linuxHash.clear();
    velmHash.clear();
}

void initEventInfo(ClientFileEventInfo& info) { info.Clear(); }

void copyEventInfo(const ClientFileEventInfo& from, ClientFileEventInfo& to) { to = from; }

int path_convert(unsigned long long id, char* out) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char bytes[8];
    int n = 0;
    do {
        bytes[n++] = static_cast<unsigned char>(id & 0xff);
        id >>= 8;
    } while (id != 0);
    int len = 0;
    for (int i = n - 1; i >= 1; --i) {
        out[len++] = kHex[bytes[i] >> 4];
        out[len++] = kHex[bytes[i] & 0xf];
        out[len++] = '/';
    }
    out[len++] = '.';
    out[len++] = kHex[bytes[0] >> 4];
    out[len++] = kHex[bytes[0] & 0xf];
    out[len] = '\0';
    return len;
}

FileEventDB::FileEventDB() = default;

FileEventDB::~FileEventDB() { destroy(); }

FileEventDB* FileEventDB::getInstance() {
    static FileEventDB instance;
    return &instance;
}

int FileEventDB::getPathByInode(unsigned long long, ustring&) { return -1; }

int FileEventDB::setPathInode(const ustring&, unsigned long long) { return -1; }

void FileEventDB::SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const ustring* signPath = static_cast<const ustring*>(sqlite3_user_data(ctx));
    if (argc == 1 && signPath) {
        uint64_t id = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
        // A missing file, or one that cannot be removed, does not fail the delete.
        if (id != 0) FSRemove(SignatureFile(*signPath, id), false);
    }
    sqlite3_result_int(ctx, 0);
}

int FileEventDB::initialize(const ustring& dbPath) {
    std::lock_guard<std::mutex> rows(m_rowsMutex);
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (m_db) {
        EVLOG(Logger::L_INFO, "[INFO] event-db(%d): FileEventDB has been initialized (no-op)\n");
        return 0;
    }
    sqlite3* db = OpenConnection(dbPath, SQLITE_OPEN_CREATE, nullptr);
    if (!db) return -1;
    char* err = nullptr;
    int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR,
              "[ERROR] event-db(%d): FileEventDB: Failed to initialize database at '%s'. [%d] %s\n",
              dbPath.c_str_utf8(), rc, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        sqlite3_close(db);
        return -1;
    }
    size_t slash = dbPath.rfind('/');
    const ustring folder = slash == ustring::npos ? ustring(".") : dbPath.substr(0, slash);
    ustring signPath = folder;
    signPath += "/sign";
    m_signPath = signPath;
    rc = sqlite3_create_function(db, "remove_signature", 1, SQLITE_UTF8, &m_signPath,
                                 &FileEventDB::SQLRemoveSignatureFunction, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to create function. %s (%d)\n",
              sqlite3_errmsg(db), rc);
        m_signPath.clear();
        sqlite3_close(db);
        return -1;
    }
    // A batch's statements change pages that earlier ones changed, which SQLite keeps a copy
    // of in a statement journal until the statement ends: in memory, not in a temporary file.
    rc = sqlite3_exec(db, "PRAGMA recursive_triggers = true; PRAGMA temp_store = MEMORY;",
                      nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR,
              "[ERROR] event-db(%d): FileEventDB: Failed to enable recursive triggers. %s (%d)\n",
              err ? err : sqlite3_errstr(rc), rc);
        sqlite3_free(err);
        m_signPath.clear();
        sqlite3_close(db);
        return -1;
    }
    // Without the transfer file the database works as before; only a crash's transfers are
    // not known afterwards.
    const ustring transferPath = folder + "/" + kTransferFile;
    rc = AttachTransfers(db, transferPath, &err);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kTransferSchema, nullptr, nullptr, &err);
    m_hasTransfers = rc == SQLITE_OK;
    if (m_hasTransfers) LoadNotedPaths(db);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to open the transfer file. %s (%d)\n",
              err ? err : sqlite3_errstr(rc), rc);
        sqlite3_free(err);
        err = nullptr;
    }
    // The journals are copied back by CheckpointIfDue, not by the committing writer.
    sqlite3_wal_hook(db, &FileEventDB::WalHook, this);
    m_db = db;
    if (OpenReaders(dbPath, m_hasTransfers ? transferPath + "-wal" : ustring()) != 0) {
        CloseReaders();
        FinalizeAll();
        sqlite3_close(m_db);
        m_db = nullptr;
        m_signPath.clear();
        return -1;
    }
    m_eventDBPath = dbPath;
    EVLOG(Logger::L_INFO, "[INFO] event-db(%d): FileEventDB has been initialized with location '%s'\n",
          m_eventDBPath.c_str_utf8());
    EVLOG(Logger::L_INFO,
          "[INFO] event-db(%d): FileEventDB::m_signPath has been initialized with location '%s'\n",
          m_signPath.c_str_utf8());
    return 0;
}

// The reading connections and the checkpointing one: the same file (the transfer file is the
// writer's alone), the readers for queries only. A reader never waits for the writer, but a
// checkpoint's last step or the journal's recovery can keep it out for a moment: it waits for
// that. 0, or -1 with what was opened left for CloseReaders.
int FileEventDB::OpenReaders(const ustring& dbPath, const ustring& transferJournal) {
    const auto held = LockReaders();  // all at once, as CloseReaders
    for (Reader& r : m_readers) {
        sqlite3* db = OpenConnection(dbPath, 0, [](sqlite3* c) {
            return sqlite3_busy_timeout(c, kReaderBusyMs);
        });
        if (!db) return -1;
        r.db = db;
        r.signPath = m_signPath;
        if (sqlite3_exec(db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            EVLOG(Logger::L_ERR,
                  "[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. %s\n",
                  dbPath.c_str_utf8(), sqlite3_errmsg(db));
            return -1;
        }
    }
    sqlite3* cp = OpenConnection(dbPath, 0, nullptr);
    if (!cp) return -1;
    // A connection learns that the file keeps a journal beside it when it first reads it; until
    // then a checkpoint on it copies nothing.
    if (sqlite3_exec(cp, "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        EVLOG(Logger::L_ERR,
              "[ERROR] event-db(%d): FileEventDB: Failed to open database at '%s'. %s\n",
              dbPath.c_str_utf8(), sqlite3_errmsg(cp));
        sqlite3_close(cp);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_checkpointMutex);
    m_checkpointDb = cp;
    m_transferJournal = transferJournal.c_str_utf8();
    m_checkpointDue.store(0);
    for (std::atomic<int>& pages : m_journalPages) pages.store(0);
    return 0;
}

std::array<std::unique_lock<std::mutex>, FileEventDB::kReaders> FileEventDB::LockReaders() {
    std::array<std::unique_lock<std::mutex>, kReaders> held;
    for (size_t i = 0; i < kReaders; ++i) held[i] = std::unique_lock<std::mutex>(m_readers[i].mutex);
    return held;
}

// All at once: a call that found one reader closed must not find another still open.
void FileEventDB::CloseReaders() {
    const auto held = LockReaders();
    for (Reader& r : m_readers) {
        for (sqlite3_stmt*& st : r.stmts) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        if (r.db) sqlite3_close(r.db);
        r.db = nullptr;
        r.signPath.clear();
    }
    std::lock_guard<std::mutex> lock(m_checkpointMutex);
    if (m_checkpointDb) sqlite3_close(m_checkpointDb);
    m_checkpointDb = nullptr;
    m_transferJournal.clear();
}

FileEventDB::ReadLease::ReadLease(FileEventDB& owner) {
    const size_t first = owner.m_nextReader.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < kReaders; ++i) {
        Reader& r = owner.m_readers[(first + i) % kReaders];
        std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            m_reader = &r;
            m_lock = std::move(lock);
            return;
        }
    }
    m_reader = &owner.m_readers[first % kReaders];
    m_lock = std::unique_lock<std::mutex>(m_reader->mutex);
}

// Runs on the writer's connection after each commit, m_dbMutex held: only notes the journal.
int FileEventDB::WalHook(void* self, sqlite3*, const char* name, int pages) {
    FileEventDB& owner = *static_cast<FileEventDB*>(self);
    const int journal = JournalOf(name);
    owner.m_journalPages[journal].store(pages, std::memory_order_relaxed);
    if (pages >= kCheckpointPages) owner.m_checkpointDue.fetch_or(1u << journal);
    return SQLITE_OK;
}

int FileEventDB::JournalOf(const char* name) { return std::strcmp(name, "pending") == 0 ? 1 : 0; }

bool FileEventDB::JournalLong(int journal) const {
    return m_journalPages[journal].load(std::memory_order_relaxed) >= kCheckpointPages;
}

// A passive checkpoint waits for nobody: it copies what no reader still needs. The journal
// starts over only when a writer begins with all of it copied, which writers that went on
// meanwhile prevent: what they added is copied with the writers of rows held (m_rowsMutex, not
// m_dbMutex: the notes of transfers go on), a few pages, so that the next one can. A thread
// that finds another copying leaves the work to it or to the next commit. The transfer file
// has no other reader: its few pages are copied by the writer, under m_dbMutex; its journal,
// which the checkpoint flushes before it copies, is flushed first with no lock held, so that
// the notes wait only for what was written since.
void FileEventDB::CheckpointIfDue() {
    if (m_checkpointDue.load(std::memory_order_relaxed) == 0) return;
    // 1 once it copied all of the journal, 0 once it copied part of it, -1 when it could not;
    // with the writers held, a journal copied whole is no longer long.
    const auto checkpoint = [this](sqlite3* db, const char* name, bool held) {
        int pages = -1;
        int copied = -1;
        const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &pages,
                                                 &copied);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            EVLOG(Logger::L_ERR,
                  "[ERROR] event-db(%d): FileEventDB: checkpoint of %s failed: %s (%d)\n", name,
                  sqlite3_errmsg(db), rc);
        }
        if (rc != SQLITE_OK) return -1;
        if (copied != pages) return 0;
        if (held) m_journalPages[JournalOf(name)].store(0);
        return 1;
    };
    // Whether the writers added pages while the first copy ran; not when it copied them all.
    bool added = false;
    bool transfers = false;
    std::string journal;
    {
        std::unique_lock<std::mutex> lock(m_checkpointMutex, std::try_to_lock);
        if (!lock.owns_lock() || !m_checkpointDb) return;
        // A journal that started over since its commit asked needs no copy.
        const unsigned due = m_checkpointDue.exchange(0);
        if ((due & 1u) != 0 && JournalLong(0))
            added = checkpoint(m_checkpointDb, "main", false) == 0;
        transfers = (due & 2u) != 0 && JournalLong(1);
        if (transfers) journal = m_transferJournal;
    }
    if (added) {
        std::lock_guard<std::mutex> rows(m_rowsMutex);
        std::unique_lock<std::mutex> lock(m_checkpointMutex, std::try_to_lock);
        if (lock.owns_lock() && m_checkpointDb) checkpoint(m_checkpointDb, "main", true);
    }
    if (!transfers) return;
    if (!journal.empty()) {
        const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
    }
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (m_db && m_hasTransfers) checkpoint(m_db, "pending", true);
}

void FileEventDB::destroy() {
    std::lock_guard<std::mutex> rows(m_rowsMutex);
    std::lock_guard<std::mutex> lock(m_dbMutex);
    CloseReaders();
    m_signPath.clear();
    m_eventDBPath.clear();
    if (!m_db) {
        EVLOG(Logger::L_INFO, "[INFO] event-db(%d): FileEventDB has been deinitialzed (no-op)\n");
        return;
    }
    FinalizeAll();
    sqlite3_close(m_db);
    m_db = nullptr;
    m_hasTransfers = false;
    m_cleared.clear();
    m_signFolders.clear();
    {
        std::lock_guard<std::mutex> noted(m_notedMutex);
        m_noted.clear();
        m_notedKnown = false;
    }
    EVLOG(Logger::L_INFO, "[INFO] event-db(%d): FileEventDB has been deinitialzed\n");
}

void FileEventDB::FinalizeAll() {
    for (sqlite3_stmt*& st : m_stmts) {
        sqlite3_finalize(st);
        st = nullptr;
    }
}

bool FileEventDB::IsOpen(const char* op) {
    if (m_db) return true;
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): %s: FileEventDB is not initialized\n", op);
    return false;
}

bool FileEventDB::IsReadable(const Reader& r, const char* op) {
    if (r.db) return true;
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): %s: FileEventDB is not initialized\n", op);
    return false;
}

sqlite3_stmt* FileEventDB::PreparedRead(Reader& r, ReadStmt which) {
    sqlite3_stmt*& st = r.stmts[which];
    if (!st) {
        int rc = sqlite3_prepare_v3(r.db, kReadSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
        if (rc != SQLITE_OK) {
            EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", rc,
                  sqlite3_errmsg(r.db));
            st = nullptr;
        }
    }
    return st;
}

sqlite3_stmt* FileEventDB::Prepared(Stmt which) {
    sqlite3_stmt*& st = m_stmts[which];
    if (!st) {
        static const std::string storeRow = StoreRowSql();
        const char* sql = which == ST_STORE_ROW ? storeRow.c_str() : kStmtSql[which];
        int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK) {
            EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", rc,
                  sqlite3_errmsg(m_db));
            st = nullptr;
        }
    }
    return st;
}

// Runs one of the two transaction statements (ST_BEGIN or ST_COMMIT): 0 or -1.
int FileEventDB::StepTransaction(Stmt which) {
    sqlite3_stmt* st = Prepared(which);
    if (!st) return -1;
    StmtReset reset{st};
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", rc,
              sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int FileEventDB::Begin() {
    m_cleared.clear();
    return StepTransaction(ST_BEGIN);
}

int FileEventDB::Commit() {
    if (StepTransaction(ST_COMMIT) != 0) {
        m_cleared.clear();
        return -1;
    }
    ForgetCleared();
    return 0;
}

// Every path whose notes the table may hold (each noted path is added before its row is
// written, and leaves only once a committed change has deleted all of its rows), so that the
// look-up of a path never noted needs no read of the file. Unknown when the file could not be
// listed: then every look-up reads it.
void FileEventDB::LoadNotedPaths(sqlite3* db) {
    StmtOnce st;
    std::unordered_set<std::string> paths;
    int rc = sqlite3_prepare_v2(db, "SELECT DISTINCT path FROM pending.transfer_table;", -1,
                                &st.st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st.st)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st.st, 0);
        if (t) paths.emplace(reinterpret_cast<const char*>(t));
        rc = SQLITE_OK;
    }
    std::lock_guard<std::mutex> noted(m_notedMutex);
    m_notedKnown = rc == SQLITE_DONE;
    m_noted = m_notedKnown ? std::move(paths) : std::unordered_set<std::string>();
}

bool FileEventDB::MayBeNoted(const ustring& path) {
    std::lock_guard<std::mutex> noted(m_notedMutex);
    return !m_notedKnown || m_noted.count(path.c_str_utf8()) != 0;
}

// The paths the committed change has taken every note of, unless noted again after that.
void FileEventDB::ForgetCleared() {
    if (m_cleared.empty()) return;
    std::lock_guard<std::mutex> noted(m_notedMutex);
    for (const std::string& path : m_cleared) m_noted.erase(path);
    m_cleared.clear();
}

// Ends a failed transaction; SQLite may have rolled it back itself already.
void FileEventDB::Rollback() {
    m_cleared.clear();
    if (sqlite3_get_autocommit(m_db)) return;
    sqlite3_stmt* st = Prepared(ST_ROLLBACK);
    if (st) {
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

int FileEventDB::contains(const char* path, EventInfo& info) {
    sqlite3_stmt* st = Prepared(ST_CONTAINS);
    if (!st) return -1;
    StmtReset reset{st};
    int rc = BindText(st, 1, path);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_bind_text: [%d] %s\n", rc,
              sqlite3_errmsg(m_db));
        return -1;
    }
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        info.row_id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        info.sync_id = ColumnU64(st, 1);
        return 1;
    }
    if (rc == SQLITE_DONE) return 0;
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
}

int FileEventDB::getEventInfo(const ustring& path, ClientFileEventInfo& info) {
    const ReadLease r(*this);
    return ReadRow(*r, path, info);
}

int FileEventDB::ReadRow(Reader& r, const ustring& path, ClientFileEventInfo& info) {
    info.path.clear();
    if (path.empty()) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): The strpath is empty.\n");
        return -1;
    }
    if (!IsReadable(r, "getEventInfo")) return -1;
    sqlite3_stmt* st = r.stmts[RS_SELECT_ROW];
    if (!st) {
        int rc = sqlite3_prepare_v3(r.db, kReadSql[RS_SELECT_ROW], -1,
                                    SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK) {
            EVLOG(Logger::L_ERR,
                  "[ERROR] event-db(%d): sqlite3_prepare_v2 error. event-path: [%s], errmsg: [%s]\n",
                  path.c_str_utf8(), sqlite3_errmsg(r.db));
            return -1;
        }
        r.stmts[RS_SELECT_ROW] = st;
    }
    StmtReset reset{st};
    BindText(st, 1, StoredPath(path));
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        EVLOG(Logger::L_INFO, "[INFO] event-db(%d): No record for event-path: [%s]\n",
              path.c_str_utf8());
        return 0;
    }
    if (rc != SQLITE_ROW) {
        EVLOG(Logger::L_ERR,
              "[ERROR] event-db(%d): sqlite3_step error. event-path: [%s], errmsg: [%s]\n",
              path.c_str_utf8(), sqlite3_errmsg(r.db));
        return -1;
    }
    info.fileType = sqlite3_column_int(st, EVINFO_FILETYPE);
    info.isExist = sqlite3_column_int(st, EVINFO_ISEXIST);
    info.syncID = ColumnU64(st, EVINFO_SYNCID);
    info.maxSyncID = ColumnU64(st, EVINFO_MAX_SYNCID);
    info.pDirID = ColumnU64(st, EVINFO_PDIRID);
    info.execBit = static_cast<uint32_t>(sqlite3_column_int64(st, EVINFO_EXECBIT));
    info.fileSize = ColumnU64(st, EVINFO_FILESIZE);
    info.fileModTime = static_cast<uint32_t>(sqlite3_column_int64(st, EVINFO_FILEMODTIME));
    info.fileCheckSum = ColumnText(st, EVINFO_FILECHECKSUM);
    info.baseName = ColumnText(st, EVINFO_BASENAME);
    info.filePrivilege = ColumnText(st, EVINFO_FILEPRIVILEGE);
    info.updateClient = ColumnText(st, EVINFO_UPDATECLIEN);
    info.macHash = ColumnText(st, EVINFO_MACHASH);
    info.windowsHash = ColumnText(st, EVINFO_WINDOWSHASH);
    info.linuxHash = ColumnText(st, EVINFO_LINUXHASH);
    info.velmHash = ColumnText(st, EVINFO_VELMHASH);
    info.path = "/";
    info.path += ColumnText(st, EVINFO_PATH);
    if (info.fileType == 0) {
        info.signaturePath = SignatureFile(
            r.signPath, static_cast<uint64_t>(sqlite3_column_int64(st, EVINFO_ID)));
    } else {
        info.signaturePath.clear();
    }
    EVLOG(Logger::L_DEBUG, "[DEBUG] event-db(%d): file type = [%d], signaturePath = [%s]",
          info.fileType, info.signaturePath.c_str_utf8());
    return 1;
}

// The row itself: an update when the stored row is not newer, else an insert. `changed` tells
// whether the table now holds this record.
int FileEventDB::StoreRow(const ClientFileEventInfo& info, const ustring& path, uint64_t& rowId,
                          bool& changed) {
    sqlite3_stmt* st = Prepared(ST_STORE_ROW);
    if (!st) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): insert/replace sqlite3_mprintf failed.\n");
        return -1;
    }
    StmtReset reset{st};
    sqlite3_bind_int(st, 1, info.fileType);
    sqlite3_bind_int(st, 2, info.isExist);
    BindU64(st, 3, info.syncID);
    BindU64(st, 4, info.maxSyncID);
    BindU64(st, 5, info.pDirID);
    BindU64(st, 6, info.fileSize);
    sqlite3_bind_int64(st, 7, info.fileModTime);
    BindTextInPlace(st, 8, info.fileCheckSum);
    BindTextInPlace(st, 9, info.baseName);
    BindTextInPlace(st, 10, path);
    BindTextInPlace(st, 11, info.filePrivilege);
    BindTextInPlace(st, 12, info.updateClient);
    BindText(st, 13, "");
    BindTextInPlace(st, 14, info.macHash);
    BindTextInPlace(st, 15, info.windowsHash);
    BindTextInPlace(st, 16, info.linuxHash);
    BindTextInPlace(st, 17, info.velmHash);
    sqlite3_bind_int64(st, 18, info.execBit);
    const int step = sqlite3_step(st);
    if (step != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): set event info ('%s') failed. Error code: %d.\n",
              path.c_str_utf8(), step);
        return -1;
    }
    // The row's id is read back by its path, an indexed look-up: a RETURNING clause would
    // build a temporary table for the one id at every store.
    changed = sqlite3_changes(m_db) > 0;
    if (!changed) return 0;
    EventInfo stored;
    if (contains(path.c_str_utf8(), stored) != 1) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): set event info ('%s') failed. Error code: %d.\n",
              path.c_str_utf8(), SQLITE_ERROR);
        return -1;
    }
    rowId = stored.row_id;
    return 0;
}

// One folder above a stored record: raise its maxSyncID to `high` (never lower it), or add
// its missing row with the sync id and time of the record that first needed it, raised to
// `high` as well.
int FileEventDB::RaiseFolder(const std::string& folder, uint64_t high, uint64_t first,
                             uint32_t firstTime) {
    EVLOG(Logger::L_DEBUG, "[DEBUG] event-db(%d): updating '%s' max sync_id to (%" PRIu64 ")\n",
          folder.c_str(), high);
    auto raise = [&](uint64_t to) {
        sqlite3_stmt* st = Prepared(ST_RAISE_PARENT);
        if (!st) {
            EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite_mprintf: failed\n");
            return -1;
        }
        StmtReset reset{st};
        BindU64(st, 1, to);
        BindText(st, 2, folder.c_str());
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) {
            EVLOG(Logger::L_ERR,
                  "[ERROR] event-db(%d): update parent info ('%s') failed. Error code: %d.\n",
                  folder.c_str(), rc);
            return -1;
        }
        return sqlite3_changes(m_db) > 0 ? 1 : 0;
    };
    const int raised = raise(high);
    if (raised != 0) return raised < 0 ? -1 : 0;
    EventInfo found;
    const int has = contains(folder.c_str(), found);
    if (has < 0) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): error occurs while getting info of '%s'\n",
              folder.c_str());
        return -1;
    }
    if (has == 1) return 0;  // present, its maxSyncID already as high
    sqlite3_stmt* insert = Prepared(ST_INSERT_PARENT);
    if (!insert) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite_mprintf: failed\n");
        return -1;
    }
    {
        StmtReset reset{insert};
        BindU64(insert, 1, first);
        sqlite3_bind_int64(insert, 2, firstTime);
        BindText(insert, 3, folder.c_str());
        const int rc = sqlite3_step(insert);
        if (rc != SQLITE_DONE) {
            EVLOG(Logger::L_ERR,
                  "[ERROR] event-db(%d): update parent info ('%s') failed. Error code: %d.\n",
                  folder.c_str(), rc);
            return -1;
        }
    }
    return high > first && raise(high) < 0 ? -1 : 0;
}

// From the nearest parent folder up to the top-level one: raise maxSyncID to the record's
// syncID (never lower it), or add the missing folder row. In a batch the folders are only
// noted (m_raised), to be raised once each with the batch's highest sync id below them.
int FileEventDB::RaiseAncestors(const ClientFileEventInfo& info, const ustring& path) {
    const std::string full = path.c_str_utf8();
    size_t pos = full.size();
    while (pos > 0 && (pos = full.rfind('/', pos - 1)) != std::string::npos) {
        if (pos == 0) break;
        std::string ancestor = full.substr(0, pos);
        if (!m_raised) {
            if (RaiseFolder(ancestor, info.syncID, info.syncID, info.fileModTime) != 0) return -1;
            continue;
        }
        auto known = m_raised->index.find(ancestor);
        if (known != m_raised->index.end()) {
            RaisedFolder& f = m_raised->folders[known->second];
            f.high = std::max(f.high, info.syncID);
            continue;
        }
        m_raised->index.emplace(ancestor, m_raised->folders.size());
        m_raised->folders.push_back({std::move(ancestor), info.syncID, info.syncID,
                                     info.fileModTime, false});
    }
    return 0;
}

// The folders a batch has noted so far, in the order they were first noted, or only the one
// at `path` (a record of the batch about to store that folder's own row finds it as the
// records before it left it).
int FileEventDB::RaiseNoted(const std::string* path) {
    if (!m_raised) return 0;
    if (path) {
        auto known = m_raised->index.find(*path);
        if (known == m_raised->index.end()) return 0;
        RaisedFolder& f = m_raised->folders[known->second];
        m_raised->index.erase(known);
        f.done = true;
        return RaiseFolder(f.path, f.high, f.first, f.firstTime);
    }
    for (RaisedFolder& f : m_raised->folders) {
        if (f.done) continue;
        f.done = true;
        if (RaiseFolder(f.path, f.high, f.first, f.firstTime) != 0) return -1;
    }
    m_raised->index.clear();
    return 0;
}

// One transaction holds the row and its ancestors. A new signature moves in only when the
// record is now the row's state: an older record's signature would otherwise replace the
// newer one and give later deltas a wrong basis. The row's old signature file goes before the
// commit and the new one is renamed in after it, so a file never describes another version
// than its row's; a crash in between leaves the row without one.
int FileEventDB::StoreRecord(const ClientFileEventInfo& info, std::vector<SignatureMove>& moves) {
    const ustring path(StoredPath(info.path));
    if (path.empty()) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): The strpath is empty.\n");
        return -1;
    }
    uint64_t rowId = 0;
    bool changed = false;
    const std::string own = path.c_str_utf8();
    if (RaiseNoted(&own) != 0 || StoreRow(info, path, rowId, changed) != 0 ||
        RaiseAncestors(info, path) != 0)
        return -1;
    // The path's noted transfers go in the same transaction: the record now says what they
    // were noted for.
    if (m_hasTransfers)
        RunTransferStatement(ST_RM_TRANSFERS, info.path, [](sqlite3_stmt*) {}, "rmTransfers");
    if (info.fileType != 0 || info.signaturePath.empty()) return 0;
    const ustring target = SignatureFile(m_signPath, rowId);
    EVLOG(Logger::L_DEBUG, "[DEBUG] event-db(%d): signPath = [%s]\n", target.c_str_utf8());
    if (!changed) {
        EVLOG(Logger::L_DEBUG,
              "[DEBUG] event-db(%d): stored row of '%s' is newer; [%s] is not taken\n",
              path.c_str_utf8(), info.signaturePath.c_str_utf8());
        return 0;
    }
    if (info.signaturePath == target) return 0;
    const ustring folder = target.substr(0, target.rfind('/'));
    if (!m_signFolders.count(folder.c_str_utf8())) {
        if (FSMKDir(folder, true) != 0) {
            EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): Failed to Create folder at [%s].\n",
                  folder.c_str_utf8());
            return -1;
        }
        m_signFolders.emplace(folder.c_str_utf8());
    }
    if (FSRemove(target, false) != 0) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): Failed to remove [%s]\n", target.c_str_utf8());
        return -1;
    }
    moves.push_back({info.signaturePath, target, 0});
    return 0;
}

// The signature folder is the daemon's own: a plain rename, and no flush of the folder, which
// would hold the mutex for a disk write. A name lost in a crash only costs a whole upload. A
// folder that went since it was seen is made again.
int FileEventDB::MoveSignatures(const std::vector<SignatureMove>& moves,
                                std::vector<int>* results, std::vector<char>* moved) {
    int result = 0;
    for (const SignatureMove& m : moves) {
        bool done = ::rename(m.from.c_str_utf8(), m.to.c_str_utf8()) == 0;
        if (!done && errno == ENOENT) {
            const ustring folder = m.to.substr(0, m.to.rfind('/'));
            m_signFolders.erase(folder.c_str_utf8());
            done = FSMKDir(folder, true) == 0 && ::rename(m.from.c_str_utf8(), m.to.c_str_utf8()) == 0;
            if (done) m_signFolders.emplace(folder.c_str_utf8());
        }
        if (done) {
            if (moved) (*moved)[m.record] = 1;
            continue;
        }
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): Failed to rename from [%s] to [%s]\n.",
              m.from.c_str_utf8(), m.to.c_str_utf8());
        if (results) (*results)[m.record] = -1;
        result = -1;
    }
    return result;
}

int FileEventDB::setEventInfo(const ClientFileEventInfo& info) {
    WriteLock lock(*this);
    if (!IsOpen("setEventInfo")) return -1;
    if (Begin() != 0) return -1;
    std::vector<SignatureMove> moves;
    if (StoreRecord(info, moves) != 0 || Commit() != 0) {
        Rollback();
        return -1;
    }
    lock.EndTransaction();
    return MoveSignatures(moves, nullptr);
}

// One transaction for the whole batch; the folders above are raised once per batch where
// the records share them. When a record fails, the batch is rolled back and each record stored
// in a transaction of its own, so that one that fails leaves the others to commit.
int FileEventDB::setEventInfos(const std::vector<ClientFileEventInfo>& infos,
                               std::vector<int>& results,
                               const std::vector<std::pair<ustring, Transfer>>& notes,
                               bool* noted, std::vector<char>* moved) {
    results.assign(infos.size(), -1);
    if (moved) moved->assign(infos.size(), 0);
    if (noted) *noted = false;
    if (infos.empty()) {
        const bool ok = addTransfers(notes) == 0;
        if (noted) *noted = ok && !notes.empty();
        return 0;
    }
    WriteLock lock(*this);
    if (!IsOpen("setEventInfos")) return -1;
    std::vector<SignatureMove> moves;
    if (Begin() != 0) return -1;
    RaisedFolders raised;
    m_raised = &raised;
    bool whole = true;
    for (size_t i = 0; i < infos.size() && whole; ++i) {
        const size_t kept = moves.size();
        whole = StoreRecord(infos[i], moves) == 0;
        for (size_t m = kept; m < moves.size(); ++m) moves[m].record = i;
    }
    whole = whole && RaiseNoted(nullptr) == 0;
    m_raised = nullptr;
    // The notes after the records: a record forgets its own path's notes. Without the
    // transfer file none is noted (nor does the batch fail for them).
    const bool noting = m_hasTransfers && !notes.empty();
    for (size_t i = 0; noting && i < notes.size() && whole; ++i)
        whole = AddTransferRow(notes[i].first, notes[i].second) == 0;
    if (whole && Commit() == 0) {
        results.assign(infos.size(), 0);
        if (noted) *noted = noting;
    } else {
        Rollback();
        moves.clear();
        for (size_t i = 0; i < infos.size(); ++i) {
            const size_t kept = moves.size();
            if (Begin() != 0) continue;
            if (StoreRecord(infos[i], moves) == 0 && Commit() == 0) {
                results[i] = 0;
                for (size_t m = kept; m < moves.size(); ++m) moves[m].record = i;
            } else {
                moves.resize(kept);
                Rollback();
            }
        }
        if (noting && NoteAll(notes) == 0 && noted) *noted = true;
    }
    lock.EndTransaction();
    MoveSignatures(moves, &results, moved);
    for (int r : results) {
        if (r != 0) return -1;
    }
    return 0;
}

int FileEventDB::DeleteTree(const char* path) {
    sqlite3_stmt* st = Prepared(ST_DELETE_TREE);
    if (!st) return -1;
    StmtReset reset{st};
    BindText(st, 1, path);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", rc,
              sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int FileEventDB::raiseFolders(const std::vector<ustring>& folders, unsigned long long syncId,
                              std::vector<ustring>* raised) {
    if (folders.empty()) return 0;
    const WriteLock lock(*this);
    if (!IsOpen("raiseFolders")) return -1;
    std::vector<ustring> changed;
    if (Begin() != 0) return -1;
    for (const ustring& path : folders) {
        const char* folder = StoredPath(path);
        if (*folder == '\0') continue;  // the root has no row
        sqlite3_stmt* st = Prepared(ST_RAISE_PARENT);
        if (!st) {
            Rollback();
            return -1;
        }
        StmtReset reset{st};
        BindU64(st, 1, syncId);
        BindText(st, 2, folder);
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) {
            EVLOG(Logger::L_ERR,
                  "[ERROR] event-db(%d): update parent info ('%s') failed. Error code: %d.\n",
                  folder, rc);
            Rollback();
            return -1;
        }
        if (sqlite3_changes(m_db) > 0) changed.push_back(path);
    }
    if (Commit() != 0) {
        Rollback();
        return -1;
    }
    if (raised) *raised = std::move(changed);
    return 0;
}

int FileEventDB::rmEventInfo(const ustring& path) {
    const WriteLock lock(*this);
    if (path.empty()) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n");
        return -1;
    }
    if (!IsOpen("rmEventInfo")) return -1;
    const char* stored = StoredPath(path);
    if (*stored == '\0') return 0;  // "/": the root has no row, and nothing is below ""
    return DeleteTree(stored);
}

int FileEventDB::rmEventInfoV3(const ustring& path) {
    const char* stored = StoredPath(path);
    if (std::strchr(stored, '/') == nullptr) return rmEventInfo(path);
    const WriteLock lock(*this);
    if (!IsOpen("rmEventInfoV3")) return -1;
    return DeleteTree(stored);
}

int FileEventDB::rmEventInfoAndTransfers(const ustring& path) {
    if (path.empty()) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): The input strPath for rmEventInfo is empty.\n");
        return -1;
    }
    const WriteLock lock(*this);
    if (!IsOpen("rmEventInfoAndTransfers")) return -1;
    const char* stored = StoredPath(path);
    if (Begin() != 0) return -1;
    if ((m_hasTransfers &&
         RunTransferStatement(ST_RM_TRANSFERS, path, [](sqlite3_stmt*) {}, "rmTransfers") != 0) ||
        (*stored != '\0' && DeleteTree(stored) != 0) || Commit() != 0) {
        Rollback();
        return -1;
    }
    return 0;
}

// Runs a constant statement: SQLite's result code, with its message in `errmsg` on failure.
int FileEventDB::ExecUnderLock(const char* sql, std::string& errmsg) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) errmsg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return rc;
}

int FileEventDB::rmAllFolders() {
    const WriteLock lock(*this);
    if (!IsOpen("rmAllFolders")) return -1;
    std::string err;
    int rc = ExecUnderLock("DELETE FROM eventinfo WHERE fileType = 1 OR path like '%%/%%';", err);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", rc, err.c_str());
        return -1;
    }
    return 0;
}

int FileEventDB::getSyncId(unsigned long long& syncId) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getSyncId")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(r->db, "SELECT value FROM config_table WHERE key = 'sync_id';",
                                -1, &q.st, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", rc,
              sqlite3_errmsg(r->db));
        return -1;
    }
    rc = sqlite3_step(q.st);
    if (rc != SQLITE_ROW) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", rc,
              sqlite3_errmsg(r->db));
        return -1;
    }
    // The value is decimal text; read it whole, so that ids at or above 2^63 come back exact.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(q.st, 0));
    unsigned long long value = 0;
    if (text) {
        auto res = std::from_chars(text, text + std::strlen(text), value);
        if (res.ec != std::errc() || *res.ptr != '\0') value = ColumnU64(q.st, 0);
    }
    syncId = value;
    return 0;
}

int FileEventDB::setSyncId(unsigned long long syncId) {
    const WriteLock lock(*this);
    if (!IsOpen("setSyncId")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(m_db, "UPDATE config_table SET value = ?1 WHERE key = 'sync_id';",
                                -1, &q.st, nullptr);
    if (rc == SQLITE_OK) {
        char value[32];
        std::snprintf(value, sizeof value, "%llu", syncId);
        BindText(q.st, 1, value);
        rc = sqlite3_step(q.st);
        if (rc == SQLITE_DONE) return 0;
    }
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
}

// Steps a listing's rows into the snapshot. With `prefix` empty the rows' paths are the
// names; else each row lies below the prefix and its name is what follows "prefix/", cut by
// bytes; `direct` keeps only names without a further '/'; `seen` gives each non-empty file the
// time of its signature file (FileList::FileNode::seen).
int FileEventDB::ListRows(Reader& r, FileList* flist, const char* sql, const ustring& prefix,
                          bool hasMaxSyncId, unsigned long long maxSyncId, bool direct,
                          bool seen) {
    StmtOnce q;
    int rc = sqlite3_prepare_v2(r.db, sql, -1, &q.st, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_prepare_v2: [%d] %s\n", rc,
              sqlite3_errmsg(r.db));
        return -1;
    }
    if (!prefix.empty()) BindText(q.st, 1, prefix);
    if (hasMaxSyncId) BindU64(q.st, 2, maxSyncId);
    const size_t cut = prefix.empty() ? 0 : prefix.length() + 1;
    while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
        const char* path = reinterpret_cast<const char*>(sqlite3_column_text(q.st, 3));
        int bytes = sqlite3_column_bytes(q.st, 3);
        if (!path || static_cast<size_t>(bytes) < cut) continue;
        const char* name = path + cut;
        if (*name == '\0') continue;
        if (direct && cut > 0 && std::strchr(name, '/') != nullptr) continue;
        int type = sqlite3_column_int(q.st, 0);
        uint32_t mtime = static_cast<uint32_t>(sqlite3_column_int64(q.st, 1));
        if (type == 0) {
            EVLOG(Logger::L_DEBUG, "[DEBUG] event-db(%d): getFileList: AddFile '%s'\n", name);
            uint64_t size = ColumnU64(q.st, 2);
            // An empty file has one content: nothing to look up.
            const uint32_t at = seen && size != 0 ? SeenSecond(r.signPath, ColumnU64(q.st, 4)) : 0;
            if (direct) {
                flist->AddFile(0, name, mtime, size, at);
            } else {
                flist->AddFile(name, mtime, size, at);
            }
        } else {
            EVLOG(Logger::L_DEBUG, "[DEBUG] event-db(%d): getFileList: AddDirectory '%s'\n", name);
            if (direct) {
                flist->AddDirectory(0, name, mtime);
            } else {
                flist->AddDirectory(name, mtime);
            }
        }
    }
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_step: [%d] %s\n", rc,
              sqlite3_errmsg(r.db));
        return -1;
    }
    return 0;
}

// The unary '+' keeps the planner on the path index: without statistics it would rather scan
// every row with isExist 1 through that column's index. A listing is read in path order (the
// path index's own order, so no sort): each folder's names then come in name order and go on
// the end of the snapshot's sorted array of files. A whole-table scan would hand them over in
// the order the rows were made, often the reverse, and each would move all the others up.
#define LIST_COLUMNS \
    "SELECT fileType, fileModTime, fileSize, path, id FROM eventinfo WHERE +isExist = 1"
#define LIST_ORDER " ORDER BY path;"

int FileEventDB::getFileListWithoutRecursive(FileList* flist, const ustring& folder,
                                             unsigned long long maxSyncId) {
    if (folder.empty()) return 0;
    const ReadLease r(*this);
    if (!IsReadable(*r, "getFileListWithoutRecursive")) return -1;
    const ustring prefix(StoredPath(folder));
    if (prefix.empty()) {
        return ListRows(*r, flist,
                        LIST_COLUMNS " AND instr(path, '/') = 0 AND +syncID <= ?2" LIST_ORDER,
                        prefix, true, maxSyncId, true, false);
    }
    return ListRows(*r, flist, LIST_COLUMNS " AND " BELOW_MATCH " AND +syncID <= ?2" LIST_ORDER,
                    prefix, true, maxSyncId, true, false);
}

int FileEventDB::getFileListWithoutRecursive(FileList* flist, const ustring& folder) {
    if (folder.empty()) return 0;
    const ReadLease r(*this);
    if (!IsReadable(*r, "getFileListWithoutRecursive")) return -1;
    const ustring prefix(StoredPath(folder));
    if (prefix.empty()) {
        return ListRows(*r, flist, LIST_COLUMNS " AND instr(path, '/') = 0" LIST_ORDER, prefix,
                        false, 0, true, true);
    }
    return ListRows(*r, flist, LIST_COLUMNS " AND " BELOW_MATCH LIST_ORDER, prefix, false, 0, true,
                    true);
}

int FileEventDB::getFileList(FileList* flist, const ustring& folder) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getFileList")) return -1;
    const ustring prefix(StoredPath(folder));
    if (prefix.empty())
        return ListRows(*r, flist, LIST_COLUMNS LIST_ORDER, prefix, false, 0, false, true);
    return ListRows(*r, flist, LIST_COLUMNS " AND " BELOW_MATCH LIST_ORDER, prefix, false, 0,
                    false, true);
}

int FileEventDB::resetRecycleBin() {
    const WriteLock lock(*this);
    if (!IsOpen("resetRecycleBin")) return -1;
    std::string err;
    int rc = ExecUnderLock("DELETE FROM recycle_bin_table;", err);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB resetRecycleBin fail: %s (%d).\n",
              err.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::addFileToRecycleBin(const ustring& path, unsigned long long size,
                                     const ustring& hash, const ustring& macHash) {
    const WriteLock lock(*this);
    if (!IsOpen("addFileToRecycleBin")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(m_db,
                                "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, "
                                "macHash, time) VALUES (?1, ?2, ?3, ?4, ?5);",
                                -1, &q.st, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    BindText(q.st, 1, path);
    BindU64(q.st, 2, size);
    BindText(q.st, 3, hash);
    BindText(q.st, 4, macHash);
    sqlite3_bind_int64(q.st, 5, NowSeconds());
    rc = sqlite3_step(q.st);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB addFileToRecycleBin fail: %s (%d).\n",
              sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRecycleByPath(const ustring& path) {
    const WriteLock lock(*this);
    if (!IsOpen("rmRecycleByPath")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(m_db, "DELETE FROM recycle_bin_table WHERE path = ?1;", -1, &q.st,
                                nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FilterDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    BindText(q.st, 1, path);
    char* sql = sqlite3_expanded_sql(q.st);
    EVLOG(Logger::L_DEBUG, "[DEBUG] event-db(%d): rmRecycleByPath sql : %s\n", sql ? sql : "");
    sqlite3_free(sql);
    rc = sqlite3_step(q.st);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FilterDB rmRecycleByPath fail: %s (%d).\n",
              sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

// Runs the prepared statements of one move into the recycle records; on a failure the whole
// transaction is rolled back, so no transaction stays open on the connection.
int FileEventDB::dumpFileToRecycleBin(const ustring& recyclePath, const ustring& sessionPath) {
    const WriteLock lock(*this);
    if (!IsOpen("dumpFileToRecycleBin")) return -1;
    const char* stored = StoredPath(sessionPath);
    StmtOnce ins, del;
    int rc = sqlite3_prepare_v2(m_db,
                                "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, "
                                "macHash, time) SELECT ?1, fileSize, fileCheckSum, macHash, "
                                "?3 FROM eventinfo WHERE path = ?2;",
                                -1, &ins.st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(m_db, "DELETE FROM eventinfo WHERE path = ?1;", -1, &del.st, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    BindText(ins.st, 1, recyclePath);
    BindText(ins.st, 2, stored);
    // The clock of every other recycle record and of the cleaner: SQLite's own reads a finer
    // clock, which can stamp a row a second later than time() still reads just after it.
    sqlite3_bind_int64(ins.st, 3, NowSeconds());
    BindText(del.st, 1, stored);
    if (Begin() != 0) return -1;
    rc = sqlite3_step(ins.st);
    if (rc == SQLITE_DONE) rc = sqlite3_step(del.st);
    if (rc == SQLITE_DONE) rc = Commit() == 0 ? SQLITE_DONE : sqlite3_errcode(m_db);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB dumpFileToRecycleBin fail: %s (%d).\n",
              sqlite3_errmsg(m_db), rc);
        sqlite3_reset(ins.st);
        sqlite3_reset(del.st);
        Rollback();
        return -1;
    }
    return 0;
}

int FileEventDB::dumpDirToRecycleBin(const ustring& recyclePath, const ustring& sessionPath) {
    const WriteLock lock(*this);
    if (!IsOpen("dumpDirToRecycleBin")) return -1;
    const ustring stored(StoredPath(sessionPath));
    const uint32_t now = NowSeconds();
    StmtOnce ins, sel;
    int rc = sqlite3_prepare_v2(m_db,
                                "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, "
                                "macHash, time) VALUES (?1, ?2, ?3, ?4, ?5);",
                                -1, &ins.st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(m_db,
                                "SELECT path, fileSize, fileCheckSum, macHash FROM eventinfo "
                                "WHERE fileType = 0 AND " BELOW_MATCH " ORDER BY path;",
                                -1, &sel.st, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    if (Begin() != 0) return -1;
    auto insert = [&](const ustring& path, uint64_t size, const char* hash, const char* mac) {
        sqlite3_reset(ins.st);
        BindText(ins.st, 1, path);
        BindU64(ins.st, 2, size);
        BindText(ins.st, 3, hash);
        if (mac) {
            BindText(ins.st, 4, mac);
        } else {
            sqlite3_bind_null(ins.st, 4);
        }
        sqlite3_bind_int64(ins.st, 5, now);
        return sqlite3_step(ins.st);
    };
    rc = insert(recyclePath, 0, "", "");
    if (rc == SQLITE_DONE && !stored.empty()) {
        // Gather the file rows first; the record path is cut by bytes, never by characters.
        struct Row {
            ustring path;
            uint64_t size;
            ustring hash;
            ustring mac;
            bool macNull;
        };
        std::vector<Row> rows;
        BindText(sel.st, 1, stored);
        while ((rc = sqlite3_step(sel.st)) == SQLITE_ROW) {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(sel.st, 0));
            rows.push_back({recyclePath + (p + stored.length()), ColumnU64(sel.st, 1),
                            ColumnText(sel.st, 2), ColumnText(sel.st, 3),
                            sqlite3_column_type(sel.st, 3) == SQLITE_NULL});
        }
        if (rc == SQLITE_DONE) {
            for (const Row& r : rows) {
                rc = insert(r.path, r.size, r.hash.c_str_utf8(),
                            r.macNull ? nullptr : r.mac.c_str_utf8());
                if (rc != SQLITE_DONE) break;
            }
        }
    }
    if (rc == SQLITE_DONE) {
        sqlite3_reset(ins.st);
        sqlite3_reset(sel.st);
        rc = stored.empty() ? SQLITE_DONE : (DeleteTree(stored.c_str_utf8()) == 0
                                                ? SQLITE_DONE : sqlite3_errcode(m_db));
    }
    if (rc == SQLITE_DONE) rc = Commit() == 0 ? SQLITE_DONE : sqlite3_errcode(m_db);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB dumpDirToRecycleBin fail: %s (%d).\n",
              sqlite3_errmsg(m_db), rc);
        sqlite3_reset(ins.st);
        sqlite3_reset(sel.st);
        Rollback();
        return -1;
    }
    return 0;
}

int FileEventDB::getOldestRecyleTime(unsigned int& time) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getOldestRecyleTime")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(r->db, "SELECT MIN(time) FROM recycle_bin_table;", -1, &q.st,
                                nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): rotateRecycleBin failed : %s (%d).\n",
              sqlite3_errmsg(r->db), rc);
        return -1;
    }
    rc = sqlite3_step(q.st);
    if (rc == SQLITE_ROW) {
        time = static_cast<unsigned int>(sqlite3_column_int64(q.st, 0));
        return 0;
    }
    if (rc == SQLITE_DONE) {
        time = 0;
        return 0;
    }
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n", sqlite3_errmsg(r->db),
          rc);
    return -1;
}

int FileEventDB::getRotateList(unsigned int time, std::set<ustring>& paths) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getRotateList")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(
        r->db, "SELECT path FROM recycle_bin_table WHERE path NOT LIKE '/%/%' AND time <= ?1;",
        -1, &q.st, nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): rotateRecycleBin failed : %s (%d).\n",
              sqlite3_errmsg(r->db), rc);
        return -1;
    }
    sqlite3_bind_int64(q.st, 1, time);
    while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) paths.insert(ColumnText(q.st, 0));
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n",
              sqlite3_errmsg(r->db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRotateRecords(unsigned int time) {
    const WriteLock lock(*this);
    if (!IsOpen("rmRotateRecords")) return -1;
    StmtOnce q;
    int rc = sqlite3_prepare_v2(m_db, "DELETE FROM recycle_bin_table WHERE time <= ?1;", -1, &q.st,
                                nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    sqlite3_bind_int64(q.st, 1, time);
    rc = sqlite3_step(q.st);
    if (rc != SQLITE_DONE) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB : rmRotateRecords fail: %s (%d).\n",
              sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRotateRecords(unsigned int time, const std::set<ustring>& keep) {
    if (keep.empty()) return rmRotateRecords(time);
    const WriteLock lock(*this);
    if (!IsOpen("rmRotateRecords")) return -1;
    StmtOnce sel, del;
    int rc = sqlite3_prepare_v2(m_db, "SELECT id, path FROM recycle_bin_table WHERE time <= ?1;",
                                -1, &sel.st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(m_db, "DELETE FROM recycle_bin_table WHERE id = ?1;", -1, &del.st,
                                nullptr);
    if (rc != SQLITE_OK) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    if (Begin() != 0) return -1;
    sqlite3_bind_int64(sel.st, 1, time);
    while ((rc = sqlite3_step(sel.st)) == SQLITE_ROW) {
        // A record's top-level item: its path up to the second '/'.
        const ustring path = ColumnText(sel.st, 1);
        const size_t second = path.find('/', 1);
        if (keep.count(second == ustring::npos ? path : path.substr(0, second)) != 0) continue;
        sqlite3_reset(del.st);
        sqlite3_bind_int64(del.st, 1, sqlite3_column_int64(sel.st, 0));
        if (sqlite3_step(del.st) != SQLITE_DONE) {
            rc = SQLITE_ERROR;
            break;
        }
    }
    if (rc != SQLITE_DONE || Commit() != 0) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB : rmRotateRecords fail: %s (%d).\n",
              sqlite3_errmsg(m_db), rc);
        Rollback();
        return -1;
    }
    return 0;
}

namespace {

// Steps a look-up by content hash and takes the path from its first column: 1 with the path,
// 0 when nothing has it, -1 on an error.
int LookUpPath(sqlite3* db, sqlite3_stmt* st, const ustring& hash, ustring& path) {
    if (!st) {
        EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): getFilePathByHash failed : %s (%d).\n",
              sqlite3_errmsg(db), sqlite3_errcode(db));
        return -1;
    }
    StmtReset reset{st};
    BindText(st, 1, hash);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        path = ColumnText(st, 0);
        return 1;
    }
    if (rc == SQLITE_DONE) return 0;
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): sqlite3_step: %s (%d)\n", sqlite3_errmsg(db), rc);
    return -1;
}

}  // namespace

int FileEventDB::getFilePathByHash(const ustring& hash, const ustring&, ustring& path) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getFilePathByHash")) return -1;
    return LookUpPath(r->db, PreparedRead(*r, RS_HASH_ROW), hash, path);
}

int FileEventDB::getFilePathByHashFromRecycle(const ustring& hash, const ustring&, ustring& path) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getFilePathByHashFromRecycle")) return -1;
    return LookUpPath(r->db, PreparedRead(*r, RS_HASH_RECYCLE), hash, path);
}

int FileEventDB::FindContent(Reader& r, const ustring& hash, ustring& path, bool& inRecycle) {
    const int recycled = LookUpPath(r.db, PreparedRead(r, RS_HASH_RECYCLE), hash, path);
    if (recycled != 0) {
        inRecycle = recycled == 1;
        return recycled;
    }
    inRecycle = false;
    return LookUpPath(r.db, PreparedRead(r, RS_HASH_ROW), hash, path);
}

template <typename F>
int FileEventDB::InSnapshot(Reader& r, const char* op, F&& read) {
    // The reader's lock is taken and let go once for all of read's statements.
    sqlite3_stmt* begin = PreparedRead(r, RS_BEGIN);
    sqlite3_stmt* commit = PreparedRead(r, RS_COMMIT);
    const bool held = begin && commit && sqlite3_step(begin) == SQLITE_DONE;
    if (begin) sqlite3_reset(begin);
    const int result = read();
    if (held) {
        const int rc = sqlite3_step(commit);
        sqlite3_reset(commit);
        // A snapshot left open would hide every later commit from this reader.
        if (rc != SQLITE_DONE) {
            EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): %s: [%d] %s\n", op, rc,
                  sqlite3_errmsg(r.db));
            if (!sqlite3_get_autocommit(r.db))
                sqlite3_exec(r.db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
    }
    return result;
}

int FileEventDB::getFilePathByHashAnywhere(const ustring& hash, const ustring&, ustring& path,
                                           bool& inRecycle) {
    const ReadLease r(*this);
    if (!IsReadable(*r, "getFilePathByHashAnywhere")) return -1;
    return InSnapshot(*r, "getFilePathByHashAnywhere",
                      [&] { return FindContent(*r, hash, path, inRecycle); });
}

int FileEventDB::getEventInfoAndContent(const ustring& path, ClientFileEventInfo& info,
                                        const ustring& hash, uint64_t syncId,
                                        ContentPlace& place) {
    place = ContentPlace();
    const ReadLease r(*this);
    // Without a hash, or closed (ReadRow then tells so), only the row is read.
    if (hash.empty() || !r->db) return ReadRow(*r, path, info);
    return InSnapshot(*r, "getEventInfoAndContent", [&] {
        const int found = ReadRow(*r, path, info);
        if (found == 0 || (found == 1 && info.syncID < syncId))
            place.found = FindContent(*r, hash, place.path, place.inRecycle);
        return found;
    });
}

// ---- transfers ----

// Runs one kept statement of the transfer table: binds the path, then `bind` the rest.
template <typename Bind>
int FileEventDB::RunTransferStatement(Stmt which, const ustring& path, Bind bind,
                                      const char* op) {
    if (which == ST_RM_TRANSFERS && !MayBeNoted(path)) return 0;
    if (which == ST_ADD_TRANSFER) {
        const std::string key = path.c_str_utf8();
        m_cleared.erase(std::remove(m_cleared.begin(), m_cleared.end(), key), m_cleared.end());
        std::lock_guard<std::mutex> noted(m_notedMutex);
        m_noted.insert(key);
    }
    sqlite3_stmt* st = Prepared(which);
    int rc = SQLITE_ERROR;
    if (st) {
        StmtReset reset{st};
        BindText(st, 1, path);
        bind(st);
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) {
            if (which == ST_RM_TRANSFERS) {
                m_cleared.emplace_back(path.c_str_utf8());
                if (sqlite3_get_autocommit(m_db)) ForgetCleared();
            }
            return 0;
        }
    }
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB %s of '%s' failed: %s (%d).\n", op,
          path.c_str_utf8(), sqlite3_errmsg(m_db), rc);
    return -1;
}

int FileEventDB::AddTransferRow(const ustring& path, const Transfer& t) {
    return RunTransferStatement(
        ST_ADD_TRANSFER, path,
        [&](sqlite3_stmt* st) {
            sqlite3_bind_int(st, 2, t.download ? 1 : 0);
            BindText(st, 3, t.fileCheckSum);
            BindU64(st, 4, t.syncID);
            BindU64(st, 5, t.fileSize);
            sqlite3_bind_int64(st, 6, t.fileModTime);
        },
        "addTransfer");
}

int FileEventDB::addTransfer(const ustring& path, const Transfer& t) {
    const WriteLock lock(*this, WriteLock::kTransfersOnly);
    if (!IsOpen("addTransfer")) return -1;
    return AddTransferRow(path, t);
}

int FileEventDB::addTransfers(const std::vector<std::pair<ustring, Transfer>>& noted) {
    if (noted.empty()) return 0;
    const WriteLock lock(*this, WriteLock::kTransfersOnly);
    if (!IsOpen("addTransfers")) return -1;
    return NoteAll(noted);
}

int FileEventDB::NoteAll(const std::vector<std::pair<ustring, Transfer>>& noted) {
    if (Begin() != 0) return -1;
    for (const auto& [path, t] : noted) {
        if (AddTransferRow(path, t) != 0) {
            Rollback();
            return -1;
        }
    }
    if (Commit() == 0) return 0;
    Rollback();
    return -1;
}

// On the writing connection, the only one that opens the transfer file.
int FileEventDB::getTransfers(const ustring& path, std::vector<Transfer>& out) {
    if (!MayBeNoted(path)) return 0;
    const WriteLock lock(*this, WriteLock::kTransfersOnly);
    if (!IsOpen("getTransfers")) return -1;
    sqlite3_stmt* st = m_hasTransfers ? Prepared(ST_GET_TRANSFERS) : nullptr;
    int rc = SQLITE_ERROR;
    if (st) {
        StmtReset reset{st};
        BindText(st, 1, path);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Transfer t;
            t.download = sqlite3_column_int(st, 0) != 0;
            t.fileCheckSum = ColumnText(st, 1);
            t.syncID = ColumnU64(st, 2);
            t.fileSize = ColumnU64(st, 3);
            t.fileModTime = static_cast<uint32_t>(sqlite3_column_int64(st, 4));
            out.push_back(t);
        }
        if (rc == SQLITE_DONE) return 0;
    }
    EVLOG(Logger::L_ERR, "[ERROR] event-db(%d): FileEventDB getTransfers of '%s' failed: %s (%d).\n",
          path.c_str_utf8(), sqlite3_errmsg(m_db), rc);
    return -1;
}

int FileEventDB::rmTransfer(const ustring& path, const Transfer& t) {
    const WriteLock lock(*this, WriteLock::kTransfersOnly);
    if (!IsOpen("rmTransfer")) return -1;
    return RunTransferStatement(
        ST_RM_TRANSFER, path,
        [&](sqlite3_stmt* st) {
            sqlite3_bind_int(st, 2, t.download ? 1 : 0);
            BindText(st, 3, t.fileCheckSum);
        },
        "rmTransfer");
}

int FileEventDB::rmTransfers(const ustring& path) {
    const WriteLock lock(*this, WriteLock::kTransfersOnly);
    if (!IsOpen("rmTransfers")) return -1;
    return RunTransferStatement(ST_RM_TRANSFERS, path, [](sqlite3_stmt*) {}, "rmTransfers");
}
