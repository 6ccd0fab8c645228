/*
 * Keeps one row per path in an SQLite table, with its file type and sync status. Writes share one
 * long-lived connection under m_mutex; while a Batch is open they gather in one transaction, with
 * a journal from which a failed commit is replayed. Rows queued under a second lock are written by
 * the next call that drains them. Readers open their own connection, so they see only committed
 * rows. All this state is static: initialize must succeed before anything can be stored, and
 * destroy ends connection and thread. The closing part stands apart and builds SQL text from @VELM
 * markers.
 */
#include "lib/file-status-db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/log.h"

// __VA_OPT__ drops the comma when a message has no arguments.
#define FSLOG(fmt, ...) VLOG(Logger::L_ERR, "fstat_db_debug", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Five minutes. Writers wait this long for SQLite's lock with m_mutex held, so other writers, and
// readers fetching the path, wait along with them.
constexpr int kBusyTimeoutMs = 300000;
// How many writes, and for how long, a batch's transaction gathers before it commits.
constexpr int kBatchRows = 256;
// Starting value of m_batch_age. The age is checked after a successful write in RunWrite and by
// the committer thread.
constexpr auto kBatchAge = std::chrono::milliseconds(50);

// The WAL mode is stored in the database file, but synchronous belongs to a connection and has to
// be set again on a new one.
const char kPragmas[] = "PRAGMA journal_mode = WAL;PRAGMA synchronous = OFF;";
// The unique path is what lets kInsert replace a row. FillFromRow relies on this column order,
// because the readers use "select *".
const char kSchema[] =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = OFF;"
    "CREATE TABLE IF NOT EXISTS fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path text unique NOT NULL, fileType integer NOT NULL, syncStatus integer NOT NULL);";
const char kIndex[] = "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";
// The statement journals of a batch's writes (each write may replace a row that an earlier one
// of the same transaction wrote) stay in memory instead of spilling into temporary files.
const char kWriterPragmas[] = "PRAGMA temp_store = MEMORY;";

// A conflict on the unique path deletes the old row first, and the NULL id draws a new one, so an
// id does not survive an update and must not be kept as a reference.
const char kInsert[] =
    "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, ?1, ?2, ?3);";
const char kDeleteOne[] = "delete from fstatinfo where path = ?1;";
// The path itself and the byte range of everything below it, [?2, ?3) (see SubtreeBounds).
const char kDeleteTree[] =
    "delete from fstatinfo where path = ?1 OR (path >= ?2 AND path < ?3);";

// Paths below `dir` are exactly those that begin with dir + "/": as bytes, the range from
// dir + "/" up to, not including, dir + "0" ('0' follows '/'). A folder given with its trailing
// '/' (the root "/") is taken as it is.
void SubtreeBounds(const char* dir, std::string& lo, std::string& hi) {
    // "/a" gives ["/a/", "/a0"): "/a/b" lies inside, "/ab" and "/a" itself outside. "/" gives
    // ["/", "0"), which holds every path that begins with a slash. The comparison is bytewise, as
    // the path column has the default collation.
    lo = dir;
    if (lo.empty() || lo.back() != '/') lo += '/';
    hi = lo;
    hi.back() = '0';
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary that dies
// before the statement is stepped.
bool BindText(sqlite3_stmt* st, int index, const std::string& text) {
    return sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

bool BindText(sqlite3_stmt* st, int index, const char* text) {
    return sqlite3_bind_text(st, index, text, -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

// Steps a statement without rows to its end and resets it: SQLITE_OK or the failing code.
int RunToEnd(sqlite3_stmt* st) {
    // The code of the step is kept, since the reset that follows is needed whatever the outcome: a
    // statement that was not reset refuses new bindings.
    int rc = sqlite3_step(st);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
    sqlite3_reset(st);
    // The prepared statements are reused, so no value of one write may linger into the next. A
    // caller that wants to run the same write again must bind it again.
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A reader's own connection, closed on every path.
class ReaderConnection {
public:
    // The statement goes first: sqlite3_close refuses a connection that still has an unfinalized
    // statement. A failed open can leave a handle too, and it is closed here as well.
    ~ReaderConnection() {
        if (m_st) sqlite3_finalize(m_st);
        if (m_db) sqlite3_close(m_db);
    }
    // Opens the database at path (nothing when the path is empty), with the busy time-out and,
    // when asked, the writers' pragmas. 0, or the open's non-zero result after its ERROR line.
    int Open(const std::string& path, bool pragmas) {
        // The code that an empty path yields, as it is while no database is initialized; without
        // this check SQLite would open a temporary database instead.
        int rc = SQLITE_CANTOPEN;
        if (!path.empty())
            rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        if (rc != SQLITE_OK) {
            FSLOG("[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] "
                  "errmsg:[%s]\n",
                  path.c_str(), rc, m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
            return rc;
        }
        if (pragmas) sqlite3_exec(m_db, kPragmas, nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        return 0;
    }
    // For one statement per object: a second call would overwrite m_st without finalizing the
    // first.
    int Prepare(const char* sql) { return sqlite3_prepare_v2(m_db, sql, -1, &m_st, nullptr); }
    sqlite3* db() const { return m_db; }
    sqlite3_stmt* st() const { return m_st; }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
};

// Fills info from one "select *" row: 0, or -1 after the ERROR line for a column past the four
// of the table.
int FillFromRow(sqlite3_stmt* st, int row, FileStatusInfo& info) {
    // The position decides the meaning: 0 is the id, which is skipped, then path, fileType and
    // syncStatus. A NULL path becomes an empty one.
    const int columns = sqlite3_column_count(st);
    for (int col = 0; col < columns; ++col) {
        switch (col) {
        case 0:
            break;
        case 1: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
            info.path = text ? text : "";
            break;
        }
        case 2:
            info.fileType = sqlite3_column_int(st, col);
            break;
        case 3:
            info.syncStatus = sqlite3_column_int(st, col);
            break;
        default:
            FSLOG("[ERROR] file-status-db(%d): mismatched db output index. row-idx:[%d] "
                  "col-idx:[%d]\n",
                  row, col);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// One write as a batch keeps it until its transaction has committed: a transaction that does
// not commit takes its writes back, and each is then written again on its own.
struct FileStatusDB::Write {
    enum Kind { kSet, kRemove, kRemoveTree } kind = kSet;
    std::string path;
    // This and sync_status matter for kSet alone; removals go by the path.
    int file_type = 0;
    int sync_status = 0;
};

// Owned through m_writer and used with m_mutex held. The statements belong to db and live as long
// as it does, so a write costs no new parsing of SQL.
struct FileStatusDB::Writer {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* remove_one = nullptr;
    sqlite3_stmt* remove_tree = nullptr;
    bool shared = false;  // the batches' transaction is open
    std::vector<Write> journal;  // the writes in it, in order
    // Taken right after BEGIN, from the steady clock, so that a change of the system time neither
    // hastens nor delays the commit.
    std::chrono::steady_clock::time_point opened;
};

// The thread that commits a batch's transaction once it is due by its age, when no write comes
// to find it due: no row waits longer than that for another write or the end of its batch.
// A child of fork() has no such thread, whatever its copy of this object says: it starts one
// of its own, and never joins its parent's.
struct FileStatusDB::Committer {
    std::thread* thread = nullptr;  // guarded by m_mutex, as the rest
    pid_t owner = 0;                // the process that started it
    bool stop = false;
    ~Committer() { Stop(); }
    void Start() {  // m_mutex held
        // After a fork the child's copy still has a non-null thread, but owner holds the parent's
        // process id, so the test fails and the child starts its own.
        if (thread && owner == getpid()) return;
        // The old pointer is overwritten, not deleted: destroying a std::thread that is still
        // joinable terminates the process.
        thread = new std::thread(CommitWhenDue);  // a parent's is left alone
        owner = getpid();
    }
    // Call without m_mutex: it is locked here, and the thread needs it as well to wake up, see the
    // flag and leave its loop. Does nothing when no thread was started by this process.
    void Stop() {
        std::thread* joined = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!thread || owner != getpid()) return;
            stop = true;
            joined = thread;
        }
        m_due.notify_all();
        joined->join();
        delete joined;
        // Reset only after the join, when the old loop can no longer read the flag; a later Start
        // then gets a thread that keeps running.
        std::lock_guard<std::mutex> lock(m_mutex);
        thread = nullptr;
        stop = false;
    }
};

std::mutex FileStatusDB::m_mutex;
// Guards m_queued alone, so queueing a row need not wait for a slow write. Where both locks are
// needed, m_mutex is taken first.
std::mutex FileStatusDB::m_queueMutex;
std::vector<FileStatusInfo> FileStatusDB::m_queued;
std::condition_variable FileStatusDB::m_due;
// Number of open Batch objects in all threads, plus one while DrainQueued writes several rows.
// Above zero, writes share a transaction.
int FileStatusDB::m_batches = 0;
std::chrono::milliseconds FileStatusDB::m_batch_age = kBatchAge;
// Empty while no writer is open, which makes the readers' Open fail with SQLITE_CANTOPEN.
std::string FileStatusDB::m_fstatDBPath;
FileStatusDB::Writer* FileStatusDB::m_writer = nullptr;

// The result is dropped here; after a failure m_writer stays null and later writes return
// NotOpen's code.
FileStatusDB::FileStatusDB(const ustring& db_path) { initialize(db_path); }

// Closes nothing, because the connection is shared by all instances; destroy() does that.
FileStatusDB::~FileStatusDB() = default;

// m_mutex held. The order matters: queued rows need the statements, the commit needs the
// connection, and the statements are finalized before the connection they belong to is closed.
void FileStatusDB::closeWriter() {
    DrainQueued();
    EndShared();
    if (m_writer) {
        sqlite3_finalize(m_writer->insert);
        sqlite3_finalize(m_writer->remove_one);
        sqlite3_finalize(m_writer->remove_tree);
        sqlite3_close_v2(m_writer->db);
        delete m_writer;
        m_writer = nullptr;
    }
    m_fstatDBPath.clear();
}

// Replaces the current database. The old connection is closed before the new path is even checked,
// so after a failure no database is open, not the previous one.
int FileStatusDB::initialize(const ustring& db_path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    closeWriter();
    if (db_path.empty()) {
        FSLOG("[ERROR] file-status-db(%d): fstat-db path is empty.\n");
        return -1;
    }
    const std::string path = db_path.c_str_utf8();
    auto* w = new Writer;
    int rc = sqlite3_open_v2(path.c_str(), &w->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
        FSLOG("[ERROR] file-status-db(%d): open db failed. db-path:[%s] errmsg:[%s]\n",
              path.c_str(), w->db ? sqlite3_errmsg(w->db) : sqlite3_errstr(rc));
        // A failed open may still have handed out a handle, which has to be closed; a null one is
        // accepted.
        sqlite3_close(w->db);
        delete w;
        return -1;
    }
    sqlite3_busy_timeout(w->db, kBusyTimeoutMs);
    struct Step {
        const char* sql;
        sqlite3_stmt** stmt;  // null: run as a script
    };
    // The order counts: the table must exist before the index can be created and before the
    // statements that name it can be prepared.
    const Step steps[] = {{kSchema, nullptr},
                          {kIndex, nullptr},
                          {kWriterPragmas, nullptr},
                          {kInsert, &w->insert},
                          {kDeleteOne, &w->remove_one},
                          {kDeleteTree, &w->remove_tree}};
    for (const Step& s : steps) {
        // PERSISTENT tells SQLite that these statements will be kept for long and reused.
        rc = s.stmt ? sqlite3_prepare_v3(w->db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt,
                                         nullptr)
                    : sqlite3_exec(w->db, s.sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            FSLOG("[ERROR] file-status-db(%d): sqlite3_exec error. cmd:(%s)  error:(%s)\n", s.sql,
                  sqlite3_errmsg(w->db));
            // Installed only so that closeWriter can free it. Statements not prepared yet are
            // still null, which sqlite3_finalize ignores.
            m_writer = w;
            closeWriter();
            return -1;
        }
    }
    m_writer = w;
    m_fstatDBPath = path;
    // Changes nothing when this process already has its thread, so initialize may be called again
    // for another path.
    TheCommitter().Start();
    return 0;
}

void FileStatusDB::destroy() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closeWriter();
    }
    // After the block above, not inside it: Stop locks m_mutex itself, and the mutex is not
    // recursive.
    TheCommitter().Stop();
}

FileStatusDB::Committer& FileStatusDB::TheCommitter() {
    // Built on first use; its destructor stops the thread at process exit if destroy() was not
    // called.
    static Committer committer;
    return committer;
}

// Body of the committer thread. It holds m_mutex except while waiting, and checks everything
// afresh after a wake-up, so a spurious or late one does no harm.
void FileStatusDB::CommitWhenDue() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const Committer& committer = TheCommitter();
    while (!committer.stop) {
        if (!m_writer || !m_writer->shared) {
            // Nothing to commit, hence no deadline: RunWrite notifies when it opens a transaction,
            // Stop when the thread has to end.
            m_due.wait(lock);
            continue;
        }
        // Computed anew in each round, since during the wait the transaction may have been
        // committed by a writer and a younger one opened.
        const auto due = m_writer->opened + m_batch_age;
        if (std::chrono::steady_clock::now() >= due) {
            EndShared();
        } else {
            m_due.wait_until(lock, due);
        }
    }
}

void FileStatusDB::SetBatchAgeForTest(std::chrono::milliseconds age) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_batch_age = age;
    }
    // The thread may be sleeping towards a deadline computed from the old age; this makes it
    // compute a new one.
    m_due.notify_all();
}

namespace {

// The ERROR line of a writer called with no connection, and its non-zero result.
int NotOpen(bool capital) {
    const int rc = SQLITE_CANTOPEN;
    if (capital)
        FSLOG("[ERROR] file-status-db(%d): Open db failed. db-path:[%s] errCode:[%d] "
              "errmsg:[%s]\n",
              "", rc, sqlite3_errstr(rc));
    else
        FSLOG("[ERROR] file-status-db(%d): open db failed. db-path:[%s] errCode:[%d] "
              "errmsg:[%s]\n",
              "", rc, sqlite3_errstr(rc));
    return rc;
}

// Hands rc back unchanged, so callers can log and return in one step. Call it before anything else
// uses db, or the message will be that of the later call.
int StepFailed(sqlite3* db, int rc) {
    FSLOG("[ERROR] file-status-db(%d): sqlite3_exec error. errCode:(%d) error:[%s]\n", rc,
          sqlite3_errmsg(db));
    return rc;
}

int BindFailed(const char* path) {
    FSLOG("[ERROR] file-status-db(%d): sqlite3_mprintf error. filename:(%s)\n", path);
    return -1;
}

// Runs a whole-table script on the writers' connection: 0, or -1 after its ERROR line.
int RunScript(sqlite3* db, const std::string& path, const char* sql) {
    if (!db) {
        FSLOG("[ERROR] file-status-db(%d): FileStatusDB: failed to open database (%s)\n",
              path.c_str());
        return -1;
    }
    char* err = nullptr;
    // The script stops at its first failing statement. Outside a transaction the statements before
    // it have already committed, so -1 does not mean that nothing changed.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        FSLOG("[ERROR] file-status-db(%d): FileStatusDB: sqlite3_exec: %s  (%d)\n",
              err ? err : sqlite3_errstr(rc), rc);
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

}  // namespace

// Opens no transaction yet; the first write in RunWrite does. Writes of other threads join it too,
// since the count is shared.
FileStatusDB::Batch::Batch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_batches;
}

FileStatusDB::Batch::~Batch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before the count drops, so that the queued rows still go into the shared transaction.
    DrainQueued();
    // Only the last of nested or overlapping batches commits: from 2 to 1 the transaction stays
    // open, from 1 to 0 it ends.
    if (--m_batches == 0) EndShared();
}

// Commits in the middle of a batch, for instance to let readers see its rows. The Batch objects
// stay in force, and the next write opens a new transaction.
void FileStatusDB::CommitBatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrainQueued();
    EndShared();
}

// Writes nothing and wakes nobody. The committer thread does not look at the queue, so the row
// waits for the next call that drains it.
void FileStatusDB::QueueSyncStat(FileStatusInfo info) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queued.push_back(std::move(info));
}

int FileStatusDB::WriteQueued() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return DrainQueued();
}

// m_mutex held. Rows are written in the order they were queued, so for a path queued twice the
// later status remains. They leave the queue whatever the outcome; the result is that of the first
// row that failed, or 0.
int FileStatusDB::DrainQueued() {
    std::vector<FileStatusInfo> rows;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Swapped out so that the queue's lock is free again while the rows are written.
        rows.swap(m_queued);
    }
    if (rows.empty()) return 0;
    // Several rows share a transaction, as a Batch's writes do.
    const bool share = rows.size() > 1;
    // Three rows and no Batch: the count goes from 0 to 1, the rows share one transaction, and the
    // return to 0 commits it. Inside a Batch it goes 1, 2, 1 and the commit is left to that Batch.
    if (share) ++m_batches;
    int result = 0;
    for (const FileStatusInfo& info : rows) {
        const int r = WriteRow(info);
        if (result == 0) result = r;
    }
    if (share && --m_batches == 0) EndShared();
    return result;
}

// Returns the writer's own statement, filled in, or null after the ERROR line. It must go through
// RunToEnd before the next write of the same kind is bound.
sqlite3_stmt* FileStatusDB::Bound(const Write& w) {
    sqlite3_stmt* st = nullptr;
    bool ok = false;
    switch (w.kind) {
    case Write::kSet:
        st = m_writer->insert;
        ok = BindText(st, 1, w.path) && sqlite3_bind_int(st, 2, w.file_type) == SQLITE_OK &&
             sqlite3_bind_int(st, 3, w.sync_status) == SQLITE_OK;
        break;
    case Write::kRemove:
        st = m_writer->remove_one;
        ok = BindText(st, 1, w.path);
        break;
    case Write::kRemoveTree: {
        st = m_writer->remove_tree;
        std::string lo, hi;
        SubtreeBounds(w.path.c_str(), lo, hi);
        ok = BindText(st, 1, w.path) && BindText(st, 2, lo) && BindText(st, 3, hi);
        break;
    }
    }
    if (ok) return st;
    // Some parameters may already be set; the statement is left empty for its next use.
    sqlite3_clear_bindings(st);
    BindFailed(w.path.c_str());
    return nullptr;
}

// IMMEDIATE: wait (busy time-out) for the write lock now rather than fail halfway. When the
// transaction cannot open, the write commits on its own.
int FileStatusDB::RunWrite(const Write& w) {
    sqlite3* db = m_writer->db;
    if (m_batches > 0 && !m_writer->shared) {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK) {
            m_writer->shared = true;
            m_writer->journal.clear();
            m_writer->opened = std::chrono::steady_clock::now();
            // The committer may be waiting without a deadline; now there is one.
            m_due.notify_all();
        } else {
            StepFailed(db, sqlite3_errcode(db));
        }
    }
    sqlite3_stmt* st = Bound(w);
    if (!st) return -1;
    int rc = RunToEnd(st);
    if (m_writer->shared) {
        // Autocommit is on again although shared says a transaction is open: SQLite has rolled it
        // back by itself. If a write fails and the transaction survives, neither branch applies:
        // only that write is undone, it is not journaled, and its caller gets the error.
        if (sqlite3_get_autocommit(db)) {
            // The failure (a full disk, an I/O error) ended the transaction and took the
            // batch's earlier writes back, which their callers were told were done: they are
            // written again one by one, and so is this one, whose caller learns its outcome.
            m_writer->shared = false;
            StepFailed(db, rc);
            // The earlier writes come first to keep the order: if one of them concerns the same
            // path, this write must still have the last word.
            Redo();
            // RunToEnd cleared the bindings, and Redo may have used the same statement, so the
            // write is bound again.
            sqlite3_stmt* again = Bound(w);
            if (!again) return -1;
            rc = RunToEnd(again);
        } else if (rc == SQLITE_OK) {
            m_writer->journal.push_back(w);
            // The 256th write in the journal triggers the commit, as does any write that finds the
            // transaction too old. A failed commit does not alter this caller's result, because
            // EndShared then repeats the journal, this write included.
            if (m_writer->journal.size() >= static_cast<size_t>(kBatchRows) ||
                std::chrono::steady_clock::now() - m_writer->opened >= m_batch_age)
                EndShared();
        }
    }
    return rc == SQLITE_OK ? 0 : StepFailed(db, rc);
}

// m_mutex held. Does nothing without an open shared transaction, so callers need not check.
void FileStatusDB::EndShared() {
    if (!m_writer || !m_writer->shared) return;
    m_writer->shared = false;
    sqlite3* db = m_writer->db;
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_writer->journal.clear();
        return;
    }
    StepFailed(db, sqlite3_errcode(db));
    // Some failed commits leave the transaction open, others have already ended it. It must be
    // gone before Redo, whose writes would otherwise land in it again.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    Redo();
}

// Needs autocommit on, so that each write commits alone and one failure does not take the others
// back.
void FileStatusDB::Redo() {
    std::vector<Write> writes;
    // Empties the journal at the start, so the same writes cannot be replayed a second time.
    writes.swap(m_writer->journal);
    if (writes.empty()) return;
    sqlite3* db = m_writer->db;
    FSLOG("[ERROR] file-status-db(%d): a batch of %zu writes did not commit; each is written "
          "again on its own\n",
          writes.size());
    for (const Write& w : writes) {
        sqlite3_stmt* st = Bound(w);
        // A failed bind has no code of its own here; this one sends it on to the report below.
        const int rc = st ? RunToEnd(st) : SQLITE_MISUSE;
        if (rc == SQLITE_OK) continue;
        // The callers were already told that these writes succeeded, so the log line is the only
        // trace of one that fails again. It names the kind of write, the path and, for a row, the
        // status.
        std::string what = w.kind == Write::kSet      ? "the row of '"
                           : w.kind == Write::kRemove ? "the removal of '"
                                                      : "the removal of the tree at '";
        what += w.path + "'";
        if (w.kind == Write::kSet) what += " (status " + std::to_string(w.sync_status) + ")";
        FSLOG("[ERROR] file-status-db(%d): lost write: %s. errCode:(%d) error:[%s]\n",
              what.c_str(), rc, sqlite3_errmsg(db));
    }
}

int FileStatusDB::removeAllEntry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued rows are written first so that they are deleted with the rest instead of turning up
    // in the emptied table later.
    DrainQueued();
    // VACUUM cannot run inside a transaction.
    EndShared();
    return RunScript(m_writer ? m_writer->db : nullptr, m_fstatDBPath,
                     "DELETE FROM fstatinfo;ANALYZE;VACUUM;");
}

int FileStatusDB::updateAllSyncingEntry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also brings queued rows with status 2 into the table, so that the update covers them.
    DrainQueued();
    EndShared();
    return RunScript(m_writer ? m_writer->db : nullptr, m_fstatDBPath,
                     "UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2");
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
    // The temporary lock lives until the end of this full expression, and so covers the whole
    // call.
    return setFileSyncStat(info, HoldWriters());
}

// Lets a caller keep the writers' lock over several setFileSyncStat calls. While holding it, use
// only the overload that takes the lock: the other writers, and the readers too, lock m_mutex
// themselves and would deadlock.
std::unique_lock<std::mutex> FileStatusDB::HoldWriters() {
    return std::unique_lock<std::mutex>(m_mutex);
}

// The unnamed parameter stands for the caller's promise that it holds m_mutex; it is not checked.
int FileStatusDB::setFileSyncStat(const FileStatusInfo& info,
                                  const std::unique_lock<std::mutex>&) {
    // Older queued rows go first, or one for the same path would later overwrite this newer
    // status. Their result does not affect the one returned.
    DrainQueued();
    return WriteRow(info);
}

// m_mutex held. Must not drain the queue, since DrainQueued itself calls it.
int FileStatusDB::WriteRow(const FileStatusInfo& info) {
    if (!m_writer) return NotOpen(false);
    Write w;
    w.kind = Write::kSet;
    w.path = info.path.c_str_utf8();
    w.file_type = info.fileType;
    w.sync_status = info.syncStatus;
    return RunWrite(w);
}

// Removes the row of exactly this path and leaves those below it. A path without a row counts as
// success.
int FileStatusDB::rmFileStatByPath(const ustring& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrainQueued();
    if (!m_writer) return NotOpen(true);
    Write w;
    w.kind = Write::kRemove;
    w.path = path.c_str_utf8();
    return RunWrite(w);
}

int FileStatusDB::rmFileStatByPaths(const std::vector<ustring>& paths) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrainQueued();
    if (!m_writer) return NotOpen(true);
    if (paths.empty()) return 0;
    // All or none: the shared transaction, whose other writes these must not take back,
    // commits first.
    EndShared();
    sqlite3* db = m_writer->db;
    // IMMEDIATE: wait (busy time-out) for the write lock now rather than fail halfway.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return StepFailed(db, rc);
    sqlite3_stmt* st = m_writer->remove_one;
    int result = 0;
    for (const ustring& path : paths) {
        if (!BindText(st, 1, path.c_str_utf8())) {
            // RunToEnd, which normally clears the bindings, is not reached on this way out.
            sqlite3_clear_bindings(st);
            result = BindFailed(path.c_str_utf8());
            break;
        }
        rc = RunToEnd(st);
        if (rc != SQLITE_OK) {
            result = StepFailed(db, rc);
            break;
        }
    }
    // Commits only if every delete succeeded; otherwise the rollback below brings back the rows
    // already deleted.
    if (result == 0) {
        rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return 0;
        result = StepFailed(db, rc);
    }
    // After a failed step or commit the transaction may still be open; end it, keep the cause.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return result;
}

// Removes the path and everything below it: for "/a" also "/a/b", but not "/ab". Of info only the
// path is used.
int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrainQueued();
    if (!m_writer) return NotOpen(false);
    Write w;
    w.kind = Write::kRemoveTree;
    w.path = info.path.c_str_utf8();
    return RunWrite(w);
}

namespace {

// Copies the path under the lock, because initialize and destroy may change it at any time. The
// query itself then runs without m_mutex and does not hold up the writers.
std::string CurrentPath(std::mutex& mutex, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return path;
}

}  // namespace

// Returns 1 when the path has a row, 0 when it has none, -1 on failure. Rows still queued or in an
// uncommitted batch are not found, or show their earlier state.
int FileStatusDB::getFileSyncStat(const ustring& path, FileStatusInfo* info) {
    if (path.empty()) {
        FSLOG("[ERROR] file-status-db(%d): filepath is empty.\n");
        return -1;
    }
    if (!info) {
        FSLOG("[ERROR] file-status-db(%d): FileStatusInfo  is NULL.\n");
        return -1;
    }
    *info = FileStatusInfo();
    const std::string db_path = CurrentPath(m_mutex, m_fstatDBPath);
    ReaderConnection c;
    if (c.Open(db_path, true) != 0) return -1;
    int rc = c.Prepare("select * from fstatinfo where path = ?1");
    if (rc == SQLITE_OK && !BindText(c.st(), 1, path.c_str_utf8())) {
        FSLOG("[ERROR] file-status-db(%d): sqlite3_mprintf error. path:[%s]\n", path.c_str_utf8());
        return -1;
    }
    int rows = 0;
    // rc goes back to SQLITE_OK after a row, so the loop ends with SQLITE_DONE or an error. A
    // failed Prepare skips it and is reported below.
    while (rc == SQLITE_OK && (rc = sqlite3_step(c.st())) == SQLITE_ROW) {
        if (FillFromRow(c.st(), rows, *info) != 0) return -1;
        ++rows;
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        FSLOG("[ERROR] file-status-db(%d): get fstat info failed. file-path:[%s] errCode:[%d] "
              "errmsg:[%s]\n",
              db_path.c_str(), rc, sqlite3_errmsg(c.db()));
        return -1;
    }
    return rows > 0 ? 1 : 0;
}

// Lists the direct children of a folder in path order. The caller owns the array and frees it with
// delete[]. Null with count 0 stands both for "no rows" and for a failure.
FileStatusInfo* FileStatusDB::getFileSyncStats(const ustring& dir_path, int offset, int limit,
                                               int& count) {
    count = 0;
    if (dir_path.empty()) {
        FSLOG("[ERROR] file-status-db(%d): dirpath is empty.\n");
        return nullptr;
    }
    const std::string db_path = CurrentPath(m_mutex, m_fstatDBPath);
    ReaderConnection c;
    if (c.Open(db_path, true) != 0) return nullptr;
    std::string lo, hi;
    SubtreeBounds(dir_path.c_str_utf8(), lo, hi);
    // Inside the folder's range, longer than its prefix, and no '/' after the prefix: the
    // bytes are counted on the BLOB form, since length() of text counts characters.
    int rc = c.Prepare(
        "select * from fstatinfo where path > ?1 and path < ?2 and "
        "instr(substr(CAST(path AS BLOB), ?3), X'2F') = 0 order by path limit ?4, ?5");
    // substr counts from 1, hence the size plus one: for "/a" the prefix "/a/" has 3 bytes and the
    // rest starts at byte 4. "/a/b" leaves "b" and is kept; "/a/b/c" leaves "b/c", has a slash and
    // is dropped. The integer binds are tested without a negation because SQLITE_OK is 0. A
    // negative limit means no limit to SQLite.
    if (rc == SQLITE_OK &&
        (!BindText(c.st(), 1, lo) || !BindText(c.st(), 2, hi) ||
         sqlite3_bind_int64(c.st(), 3, static_cast<sqlite3_int64>(lo.size()) + 1) ||
         sqlite3_bind_int(c.st(), 4, offset) || sqlite3_bind_int(c.st(), 5, limit))) {
        FSLOG("[ERROR] file-status-db(%d): sqlite3_mprintf error. path:[%s]\n",
              dir_path.c_str_utf8());
        return nullptr;
    }
    // Collected first because the number of rows is unknown; if a step fails, the partial list is
    // dropped and count stays 0.
    std::vector<FileStatusInfo> rows;
    while (rc == SQLITE_OK && (rc = sqlite3_step(c.st())) == SQLITE_ROW) {
        rows.emplace_back();
        if (FillFromRow(c.st(), static_cast<int>(rows.size()) - 1, rows.back()) != 0)
            return nullptr;
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        FSLOG("[ERROR] file-status-db(%d): get fstat info failed. file-path:[%s] errCode:[%d] "
              "errmsg:[%s]\n",
              db_path.c_str(), rc, sqlite3_errmsg(c.db()));
        return nullptr;
    }
    if (rows.empty()) return nullptr;
    auto* out = new FileStatusInfo[rows.size()];
    for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i];
    count = static_cast<int>(rows.size());
    return out;
}

namespace {

// Whether the reader statement gives at least one row; false on any failure, after its line.
bool AnyRow(ReaderConnection& c, const char* sql) {
    int rc = c.Prepare(sql);
    if (rc == SQLITE_OK) rc = sqlite3_step(c.st());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE)
        FSLOG("[ERROR] file-status-db(%d): get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n",
              sql, rc, sqlite3_errmsg(c.db()));
    return false;
}

}  // namespace

// A false can also mean that the database could not be opened or read.
bool FileStatusDB::isAnyFileSyncing() {
    ReaderConnection c;
    if (c.Open(CurrentPath(m_mutex, m_fstatDBPath), false) != 0) return false;
    return AnyRow(c, "select * from fstatinfo where syncStatus = 2 limit 2;");
}

bool FileStatusDB::isAnySubFileDirSyncing(const ustring& dir_path) {
    if (dir_path.empty()) {
        FSLOG("[ERROR] file-status-db(%d): prefix dirpath is empty.\n");
        return false;
    }
    ReaderConnection c;
    if (c.Open(CurrentPath(m_mutex, m_fstatDBPath), false) != 0) return false;
    // The range starts at the folder's prefix, so for "/a" the row of "/a" itself does not count,
    // only those below it, at any depth.
    const char* sql = "select * from fstatinfo where path >= ?1 and path < ?2 and syncStatus = ?3 "
                      "limit 2";
    std::string lo, hi;
    SubtreeBounds(dir_path.c_str_utf8(), lo, hi);
    int rc = c.Prepare(sql);
    if (rc != SQLITE_OK) {
        FSLOG("[ERROR] file-status-db(%d): get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n",
              sql, rc, sqlite3_errmsg(c.db()));
        return false;
    }
    if (!BindText(c.st(), 1, lo) || !BindText(c.st(), 2, hi) ||
        sqlite3_bind_int(c.st(), 3, FSTAT_SYNCING)) {
        FSLOG("[ERROR] file-status-db(%d): sqlite3_mprintf error.\n");
        return false;
    }
    rc = sqlite3_step(c.st());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE)
        FSLOG("[ERROR] file-status-db(%d): get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n",
              sql, rc, sqlite3_errmsg(c.db()));
    return false;
}

// ---- The SQL text builder ----

const char* const grgVelmParamList[VPID_NUM_OF_PARAM] = {"@VELM:VAR", "@VELM:LVAR", "@VELM:INT",
                                                         "@VELM:LLINT", "@VELM:NEVAR"};

// Returns the buffer's size, 0 when it cannot grow, -1 without a buffer pointer. After 0 the old
// buffer is untouched and still the caller's. Growth is to twice the need: 5000 bytes wanted in a
// buffer of 4096 give 10000.
long ExpendBufSize(char** buf, size_t cur_size, size_t need_size, bool keep) {
    if (!buf) return -1;
    if (*buf && need_size <= cur_size) return static_cast<long>(cur_size);
    // Keeps the doubled size within the long that is returned.
    if (need_size > static_cast<size_t>(LONG_MAX) / 2) return 0;
    const size_t new_size = need_size * 2;
    char* grown;
    if (keep) {
        grown = static_cast<char*>(std::realloc(*buf, new_size));
    } else {
        // The old buffer is freed only once the new one exists, so a failure leaves the caller
        // with a valid one. Its contents are not carried over.
        grown = static_cast<char*>(std::malloc(new_size));
        if (grown) std::free(*buf);
    }
    if (!grown) return 0;
    *buf = grown;
    return static_cast<long>(new_size);
}

namespace {

// Growing text buffer. Init must succeed before the first Append, and nothing may be appended
// after Release.
class TextOut {
public:
    bool Init() {
        m_size = 4096;
        m_buf = static_cast<char*>(std::malloc(m_size));
        return m_buf != nullptr;
    }
    ~TextOut() { std::free(m_buf); }
    bool Append(const char* p, size_t n) {
        // The extra byte keeps room for the terminator, which Release writes without checking the
        // size.
        if (m_len + n + 1 > m_size) {
            long got = ExpendBufSize(&m_buf, m_size, m_len + n + 1, true);
            if (got <= 0) return false;
            m_size = static_cast<size_t>(got);
        }
        std::memcpy(m_buf + m_len, p, n);
        m_len += n;
        return true;
    }
    bool Append(const char* s) { return Append(s, std::strlen(s)); }
    char* Release() {
        m_buf[m_len] = '\0';
        char* out = m_buf;
        // Ownership passes to the caller, who uses free(); the destructor then has nothing left to
        // release.
        m_buf = nullptr;
        return out;
    }

private:
    char* m_buf = nullptr;
    size_t m_size = 0;
    size_t m_len = 0;
};

// Every single quote doubled; for a LIKE pattern also '\' doubled and '%', '_' escaped by '\'.
std::string Escape(const char* s, bool like) {
    // "it's" becomes "it''s"; with like set, "50%_a" becomes "50\%\_a". Null gives an empty text.
    std::string out;
    if (!s) return out;
    for (; *s; ++s) {
        if (*s == '\'') out += '\'';
        if (like && (*s == '\\' || *s == '%' || *s == '_')) out += '\\';
        out += *s;
    }
    return out;
}

}  // namespace

// Copies fmt and replaces its markers with the arguments, which must match them in order and type.
// Returns a buffer to be released with free(), or null for a null fmt or when memory runs out.
char* SQLITEEscapeStringEX3(const char* fmt, va_list args) {
    if (!fmt) return nullptr;
    TextOut out;
    if (!out.Init()) return nullptr;
    // Set at the first quote of fmt and kept from then on. Quotes that come from arguments do not
    // count, as those are appended without passing the check below.
    bool quote_seen = false;
    bool like_armed = false;
    for (const char* p = fmt; *p;) {
        if (*p == '@') {
            int id = VPID_INVALID;
            // The index in the table serves as the VPID_ value in the switch, so table and enum
            // must keep the same order. No marker is the beginning of another, so the order of the
            // tests does not matter.
            for (int i = 0; i < VPID_NUM_OF_PARAM; ++i) {
                if (std::strncmp(p, grgVelmParamList[i], std::strlen(grgVelmParamList[i])) == 0) {
                    id = i;
                    break;
                }
            }
            // An '@' that starts no marker is ordinary text.
            if (id == VPID_INVALID) {
                if (!out.Append(p, 1)) return nullptr;
                ++p;
                continue;
            }
            p += std::strlen(grgVelmParamList[id]);
            char number[256];
            bool ok = true;
            switch (id) {
            case VPID_VAR:
                ok = out.Append(Escape(va_arg(args, const char*), false).c_str());
                break;
            case VPID_LVAR:
                ok = out.Append(Escape(va_arg(args, const char*), true).c_str());
                // The escaped pattern needs an ESCAPE clause, which can only follow its closing
                // quote; the flag carries that to the quote check below.
                like_armed = true;
                break;
            case VPID_INT:
                std::snprintf(number, sizeof number, "%d", va_arg(args, int));
                ok = out.Append(number);
                break;
            case VPID_LLINT:
                std::snprintf(number, sizeof number, "%lld", va_arg(args, long long));
                ok = out.Append(number);
                break;
            case VPID_NEVAR: {
                // Inserted as it stands, without doubling quotes, so it has to be valid SQL text
                // already.
                const char* s = va_arg(args, const char*);
                ok = out.Append(s ? s : "");
                break;
            }
            }
            if (!ok) return nullptr;
            continue;
        }
        if (!out.Append(p, 1)) return nullptr;
        if (*p == '\'') {
            if (!quote_seen) {
                quote_seen = true;
            } else if (like_armed) {
                // "path LIKE '@VELM:LVAR%'" with "a_b" becomes "path LIKE 'a\_b%' escape '\'". The
                // opening quote set quote_seen, the marker armed the flag, and this closing quote
                // adds the clause once.
                if (!out.Append(" escape '\\'")) return nullptr;
                like_armed = false;
            }
        }
        ++p;
    }
    return out.Release();
}

// Variadic front end; the result is released with free() here too.
char* VELMDBEscapeStringEX3(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* out = SQLITEEscapeStringEX3(fmt, args);
    va_end(args);
    return out;
}
