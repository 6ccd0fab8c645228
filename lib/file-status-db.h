// FileStatusDB: the small SQLite database in which the daemon publishes which local paths it is
// synchronising, for other programs on the machine to show. One table, fstatinfo, one row per
// full local path (native, '/'-separated): rows appear when the event manager queues an event
// and go when the event tree or a worker finishes or drops it; each link empties the table. The
// daemon never reads it back; the readers serve programs that read the same file.
//
// Connections: the writers share one connection, opened by initialize and closed by destroy,
// behind m_mutex (a leaf lock but for the logger's and the queue's); the write-ahead journal
// lets other programs read meanwhile. The readers open a connection of their own per call.
// Before initialize, after a failed one and after destroy every call fails at its open (no
// connection, no path), so a write never lands in a private temporary database while
// reporting success.
//
// Paths go into SQL only as bound parameters and match literally, byte for byte: "=" for one
// path, and for "a path and everything below it" the byte range [path + "/", path + "0"), so
// '*', '?', '[', '%', '_' and letter case mean nothing special and /A never takes /AB.
//
// Batches: while a Batch is alive anywhere in the process, the writes share one transaction,
// committed once the last Batch ends, after 256 writes or once it is 50 ms old (looked at on
// each write, and by a thread of this class's own when no write comes): a burst of queued
// events costs one commit instead of one each, and its rows show up together, up to 50 ms
// later. Whoever holds a Batch across a wait commits first (CommitBatch). Outside a Batch every
// write commits on its own. A write in a batch returns 0 before it is committed; when the
// commit fails (a full disk, an I/O error) and takes the batch's writes back, each of them is
// written again on its own, and one that fails then too is logged with its path as lost.
//
// Results: 0 for success and SQLite's non-zero code (or -1) for failure, except where a
// function says otherwise; every failure is logged at ERROR on "fstat_db_debug".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ustring/ustring.h"

struct sqlite3;
struct sqlite3_stmt;

// fileType of a row.
enum _SYNC_FILE_TYPE_tag1 { SFT_FILE1 = 0, SFT_DIR1 = 1 };

// syncStatus of a row.
enum __tag_FStatus_Info_Type {
    FSTAT_UNKNOWN = 0,
    FSTAT_SYNCED = 1,
    FSTAT_SYNCING = 2,
    FSTAT_UNSUPPORT = 3,
    FSTAT_NUM_OF_TYPE = 4,
};

// One fstatinfo row in memory.
struct FileStatusInfo {
    int fileType = SFT_FILE1;        // _SYNC_FILE_TYPE_tag1
    int syncStatus = FSTAT_UNKNOWN;  // __tag_FStatus_Info_Type
    velmstring path;                 // full local path
};

class FileStatusDB {
public:
    // Does the work of initialize; the result is only logged.
    explicit FileStatusDB(const ustring& db_path);
    ~FileStatusDB();

    // Opens (creating when missing) the database at db_path as the writers' connection and
    // creates the table and its index: 0, or -1 (nothing stays open then). A connection that
    // was open is closed first.
    static int initialize(const ustring& db_path);
    // Closes the writers' connection and forgets the path.
    static void destroy();

    // Deletes every row and compacts the file: 0 or -1.
    static int removeAllEntry();
    // Every syncing row becomes synced: 0 or -1.
    static int updateAllSyncingEntry();

    // Inserts or replaces the path's row.
    static int setFileSyncStat(const FileStatusInfo& info);
    // The writers' lock, taken ahead by a caller whose write must come before any other
    // writer's that its own lock orders after it: it takes this under its lock, lets go of its
    // lock, and writes with the second form.
    static std::unique_lock<std::mutex> HoldWriters();
    static int setFileSyncStat(const FileStatusInfo& info,
                               const std::unique_lock<std::mutex>& held);
    // Queues the path's row (inserted or replaced) without waiting for the writers' lock: a
    // caller that holds a lock of its own orders its row by that lock, and writes it once the
    // lock is let go (WriteQueued). Every writer writes what is queued before its own write,
    // so a row queued before a removal of its path is never written after it.
    static void QueueSyncStat(FileStatusInfo info);
    // Writes what is queued: 0, or the first write's failure.
    static int WriteQueued();
    // Deletes the row of exactly this path; no such row is success.
    static int rmFileStatByPath(const ustring& path);
    // Deletes the rows of many paths in one transaction (all or none); an empty list is success.
    static int rmFileStatByPaths(const std::vector<ustring>& paths);
    // Deletes the row of info.path and the rows of every path below it.
    static int rmFileSyncStat(const FileStatusInfo& info);

    // Shares one transaction among the writes while alive (see Batches above).
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    };
    // Commits the shared transaction now, when one is open.
    static void CommitBatch();
    // How old a batch's transaction may grow before it commits (50 ms unless a test says).
    static void SetBatchAgeForTest(std::chrono::milliseconds age);

    // Readers. getFileSyncStat: 1 found (info filled), 0 not found (info cleared), -1 failure.
    static int getFileSyncStat(const ustring& path, FileStatusInfo* info);
    // The rows directly inside a folder (one level deep), in path order from offset, at most
    // limit of them: a new[] array the caller deletes with delete[], count set to its length;
    // null with count 0 when there is none or on failure.
    static FileStatusInfo* getFileSyncStats(const ustring& dir_path, int offset, int limit,
                                            int& count);
    static bool isAnyFileSyncing();
    // Whether a path below the folder (not the folder itself) is syncing.
    static bool isAnySubFileDirSyncing(const ustring& dir_path);

private:
    struct Writer;     // the writers' connection and its prepared statements
    struct Write;      // one write, as a batch keeps it until it has committed
    struct Committer;  // the thread that commits a batch once it is due

    static void closeWriter();  // m_mutex held
    // With m_mutex held, as the rest below: the write's statement with its values bound, or
    // null after the ERROR line.
    static sqlite3_stmt* Bound(const Write& w);
    // Runs one write, inside the shared transaction while a Batch is alive (opening it, and
    // committing it when the batch is due): 0, or the logged failure.
    static int RunWrite(const Write& w);
    // Commits the shared transaction when open; when the commit fails, Redo.
    static void EndShared();
    // Writes each write of a transaction that did not commit again on its own, logging each
    // one that fails as lost.
    static void Redo();
    // Writes the queued rows, in one transaction when there are several.
    static int DrainQueued();
    static int WriteRow(const FileStatusInfo& info);
    static Committer& TheCommitter();
    static void CommitWhenDue();  // the committer's loop

    static int m_batches;                          // guarded by m_mutex: Batch objects alive
    static std::chrono::milliseconds m_batch_age;  // guarded by m_mutex
    static std::condition_variable m_due;          // a batch opened, the age or a stop changed

    static std::mutex m_mutex;
    // The rows queued by QueueSyncStat, in order; a leaf lock, also taken under m_mutex.
    static std::mutex m_queueMutex;
    static std::vector<FileStatusInfo> m_queued;  // guarded by m_queueMutex
    static std::string m_fstatDBPath;  // guarded by m_mutex; empty unless initialized
    static Writer* m_writer;           // guarded by m_mutex; null unless initialized
};

// The SQL text builder with typed placeholders. No statement of the daemon uses it (they bind
// their values); it stays for programs that compose reader statements as text.
enum __VELM_PARAM_ID_tag {
    VPID_INVALID = -1,
    VPID_VAR = 0,    // "@VELM:VAR": const char*, single quotes doubled
    VPID_LVAR = 1,   // "@VELM:LVAR": as VAR, then '\', '%', '_' escaped by '\' for LIKE
    VPID_INT = 2,    // "@VELM:INT": int
    VPID_LLINT = 3,  // "@VELM:LLINT": long long
    VPID_NEVAR = 4,  // "@VELM:NEVAR": const char* unchanged; never for outside text
    VPID_NUM_OF_PARAM = 5,
};
typedef enum __VELM_PARAM_ID_tag VELM_PARAM_ID;

extern const char* const grgVelmParamList[VPID_NUM_OF_PARAM];

// Builds the SQL text of fmt with one argument per placeholder: a malloc'd NUL-terminated text
// the caller frees with free(), or null (null fmt, or no memory). A closing quote after an
// "@VELM:LVAR" substitution is followed by " escape '\'".
char* VELMDBEscapeStringEX3(const char* fmt, ...);
char* SQLITEEscapeStringEX3(const char* fmt, va_list args);
// Grows *buf (malloc'd, cur_size bytes) to twice need_size when need_size does not fit, keeping
// the contents when keep is set: the buffer's size afterwards, 0 when memory ran out (*buf is
// then unchanged) or -1 for a null buffer pointer.
long ExpendBufSize(char** buf, size_t cur_size, size_t need_size, bool keep);
