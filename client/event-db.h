// One session's store of the last state agreed with the server for every synchronised path, the
// session's server cursor (sync id) and its recycle-folder records, in "event-db.sqlite" under
// the session's "db" folder, with one signature file per synchronised file in "sign" beside it.
//
// Ownership: the session's registry entry owns the object from set-up to removal; the signature
// files it names are its own (a trigger deletes a row's file with the row, whatever statement
// deletes it). Callers pass records and snapshots by reference and keep them.
// Connections: writes go through m_db under m_dbMutex. A call that changes the event database
// itself (not only the transfer file) holds m_rowsMutex around it as well, and keeps it after
// its commit while it renames the signatures in, so that a note of a transfer, which touches
// only the transfer file, waits for neither those renames nor a checkpoint of the database.
// Reads that stand alone (a row, the listings, the sync id, the recycle look-ups, the look-ups
// by content, the noted transfers) go through a small set of reading connections, each under a
// mutex of its own, so that they never wait behind a writer nor queue behind one another while
// a connection is free: the write-ahead journal lets each read the last committed state beside
// one writer.
// Checkpoints: a commit does not copy its journal back into the database (that writes and
// flushes the file while every other writer waits); once a commit has left a journal long, the
// committing thread copies it after it has let go of m_dbMutex, on a connection of its own
// under m_checkpointMutex, while the other writers go on, and then, under m_rowsMutex, the few
// pages they added meanwhile, so that the journal can start over. No connection of the object
// waits for another's lock in SQLite's busy handler: the writer is the only one that writes,
// and a checkpoint that finds another at work leaves it to that one.
// Thread-safe: every public call takes one of the mutexes for its whole database work;
// initialize and destroy take them all, m_rowsMutex first and m_dbMutex next. Otherwise only
// these pairs are held at once, in this order: m_rowsMutex then m_dbMutex (a change of rows),
// m_rowsMutex then m_checkpointMutex (the last step of a checkpoint), m_dbMutex then the set of
// noted paths (whose mutex is otherwise taken alone: a look-up of transfers for a path never
// noted answers from it without reading the file). All are innermost: under them only the
// logger's lock is taken (signature files are renamed and removed with plain system calls, and
// no folder is flushed under them), so callers may hold their own locks when they call in.
// Results: 0, 1 (found) or a count on success; -1 on failure, also on a closed object. Failures
// are logged here under "event_db_debug".
//
// Atomicity: each logical change is one SQLite transaction (a store with its ancestor folders,
// a delete with everything below, a move into the recycle records). A signature file either
// describes its row's current version or is absent; an absent one only costs a whole upload.
// Paths reach SQL only as bound parameters; prefix matches are literal and case-sensitive.
//
// Transfers ("transfers.sqlite" beside the database, attached to its connection): what a
// crash between a transfer's point of no return and its commit would otherwise leave unknown.
// An upload is noted just before it is sent (the server may store it and the reply never
// arrive), a download just before its content is renamed to the user's path (the record may
// never be written); the commit of the path forgets them, in the record's own transaction.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ustring/ustring.h"

class FileList;

// Column indexes of table eventinfo, in table order.
enum __tag_EVENT_INFO_SQL_TYPE {
    EVINFO_ID = 0,
    EVINFO_FILETYPE,
    EVINFO_ISEXIST,
    EVINFO_SYNCID,
    EVINFO_MAX_SYNCID,
    EVINFO_PDIRID,
    EVINFO_FILESIZE,
    EVINFO_FILEMODTIME,
    EVINFO_FILECHECKSUM,
    EVINFO_BASENAME,
    EVINFO_PATH,
    EVINFO_FILEPRIVILEGE,
    EVINFO_UPDATECLIEN,
    EVINFO_SIGNPATH,
    EVINFO_MACHASH,
    EVINFO_WINDOWSHASH,
    EVINFO_LINUXHASH,
    EVINFO_VELMHASH,
    EVINFO_INODE,
    EVINFO_EXECBIT,
    EVINFO_NUM_OF_TYPE  // 20
};

struct FILE_EVENT_DB_FIELD {
    const char* pFieldName;
    bool blIsNumber;
};

// One entry per eventinfo column, in table order.
extern const FILE_EVENT_DB_FIELD g_FEventInfoFields[EVINFO_NUM_OF_TYPE];

// The last synchronised state of one path. `path` carries the leading '/' (the table stores the
// path without it). `signaturePath` is filled by getEventInfo for a file; given to setEventInfo
// it names a freshly written signature file to move into the signature folder (empty: none).
struct ClientFileEventInfo {
    int fileType = 0;  // 0 file, 1 folder
    int isExist = 0;
    uint32_t fileModTime = 0;  // Unix seconds
    uint32_t execBit = 0;
    uint64_t syncID = 0;
    uint64_t maxSyncID = 0;  // for a folder: the highest sync id applied to it or below it
    uint64_t pDirID = 0;
    uint64_t fileSize = 0;
    ustring fileCheckSum;
    ustring baseName;
    ustring path;
    ustring filePrivilege;
    ustring updateClient;
    ustring signaturePath;
    ustring macHash;
    ustring windowsHash;
    ustring linuxHash;
    ustring velmHash;

    void Clear();
};
typedef ClientFileEventInfo EVENTINFO;
typedef ClientFileEventInfo DBFileInfo;

void initEventInfo(ClientFileEventInfo& info);
void copyEventInfo(const ClientFileEventInfo& from, ClientFileEventInfo& to);

// The signature file's path of row id `id`, relative to the signature folder: "." and the
// lowest byte in hex, below one folder per higher byte up to the highest non-zero one, most
// significant outermost (1 → ".01", 256 → "01/.00", 65588 → "01/00/.34"). `out` holds at least
// 25 bytes; the result is the length written, without the NUL.
int path_convert(unsigned long long id, char* out);

class FileEventDB {
public:
    struct EventInfo {
        uint64_t row_id = 0;
        uint64_t sync_id = 0;
    };
    struct Transfer;  // below, with the transfer notes

    FileEventDB();
    ~FileEventDB();
    FileEventDB(const FileEventDB&) = delete;
    FileEventDB& operator=(const FileEventDB&) = delete;

    // Opens (creating when missing) the database file and runs the schema; the signature
    // folder becomes the file's folder + "/sign". 0 (also when already open), or -1 with the
    // object left closed.
    int initialize(const ustring& dbPath);
    // Closes the connection and empties both paths; a closed object only logs.
    void destroy();

    // 1 with `info` filled, 0 when the path has no row (info.path emptied, the rest kept),
    // -1 for an empty path or a failure.
    int getEventInfo(const ustring& path, ClientFileEventInfo& info);
    // Stores the record: a new row, or an update of the existing row when its stored syncID is
    // at most the record's; raises the ancestors' maxSyncID (creating missing folder rows), all
    // in one transaction. A file record's non-empty signaturePath other than the row's own file
    // is moved into place only when the row was inserted or changed; else it stays where it is,
    // with its owner. 0; -1 with the rows unchanged (an updated row may have lost its old
    // signature file), or -1 after the commit when the new signature could not be renamed in.
    int setEventInfo(const ClientFileEventInfo& info);
    // Stores several records as setEventInfo does, all in one transaction (when one fails,
    // each in one of its own): results[i] is 0 or -1 for infos[i]. The result is 0 when every
    // record was stored, else -1. `notes` (path, transfer) are noted as addTransfers notes
    // them, in the batch's transaction (when that fails, in one of their own); *noted tells
    // whether they were. (*moved)[i], when asked for, tells whether infos[i]'s signature file
    // was renamed into place (it is no longer at its own path).
    int setEventInfos(const std::vector<ClientFileEventInfo>& infos, std::vector<int>& results,
                      const std::vector<std::pair<ustring, Transfer>>& notes = {},
                      bool* noted = nullptr, std::vector<char>* moved = nullptr);
    // Raises maxSyncID of the rows of `folders` (session paths) to syncId where it is lower;
    // a folder without a row gets none. One transaction. `raised`, when given, receives those
    // of `folders` whose rows it changed, in their order. 0, or -1 with no row changed.
    int raiseFolders(const std::vector<ustring>& folders, unsigned long long syncId,
                     std::vector<ustring>* raised = nullptr);
    // Delete the path's row and every row below it (literal prefix, with case). 0, or -1.
    int rmEventInfoV3(const ustring& path);
    int rmEventInfo(const ustring& path);
    // rmTransfers and rmEventInfoV3 of the path in one transaction: both, 0, or neither, -1.
    int rmEventInfoAndTransfers(const ustring& path);
    // Deletes every folder row and every row below the top level. 0, or -1.
    int rmAllFolders();
    int getSyncId(unsigned long long& syncId);
    int setSyncId(unsigned long long syncId);

    // Direct children of `folder` with isExist 1 ("/" the top level), by name under the
    // snapshot's root; the first form only those whose syncID is at most maxSyncId. An empty
    // folder lists nothing. 0, or -1 (entries added so far stay).
    int getFileListWithoutRecursive(FileList* flist, const ustring& folder,
                                    unsigned long long maxSyncId);
    int getFileListWithoutRecursive(FileList* flist, const ustring& folder);
    // Every row with isExist 1 below `folder` (empty or "/": the whole table), by its path
    // relative to the folder. 0, or -1 (entries added so far stay).
    // This form and the second one above are what rescans compare the disk with: a file's
    // entry also gives the second its content was last seen (FileList::FileNode::seen), the
    // time of its signature file, which the worker keeps at that moment.
    int getFileList(FileList* flist, const ustring& folder);

    // Recycle-folder records; their paths begin with '/'.
    int resetRecycleBin();
    int addFileToRecycleBin(const ustring& path, unsigned long long size, const ustring& hash,
                            const ustring& macHash);
    int rmRecycleByPath(const ustring& path);
    // Moves the file row of sessionPath into the records under recyclePath; no row: 0.
    int dumpFileToRecycleBin(const ustring& recyclePath, const ustring& sessionPath);
    // Records the folder (size 0) and every file row below it under recyclePath, and deletes
    // the folder's rows, in one transaction.
    int dumpDirToRecycleBin(const ustring& recyclePath, const ustring& sessionPath);
    int getOldestRecyleTime(unsigned int& time);
    // Top-level records (no second '/') stamped at or before `time`.
    int getRotateList(unsigned int time, std::set<ustring>& paths);
    // Every record stamped at or before `time`, at any depth.
    int rmRotateRecords(unsigned int time);
    // The same, except the records of the top-level items in `keep` and every record below
    // them, in one transaction.
    int rmRotateRecords(unsigned int time, const std::set<ustring>& keep);

    // The path of the first (lowest id) row with that content hash: eventinfo rows that exist
    // (path without '/'), or recycle records (path with '/'). 1 found, 0 none, -1 failure.
    // macHash takes no part.
    int getFilePathByHash(const ustring& hash, const ustring& macHash, ustring& path);
    int getFilePathByHashFromRecycle(const ustring& hash, const ustring& macHash,
                                     ustring& path);
    // Both in one read: the recycle record when there is one (inRecycle set), else the
    // eventinfo row. 1 found, 0 none, -1 failure.
    int getFilePathByHashAnywhere(const ustring& hash, const ustring& macHash, ustring& path,
                                  bool& inRecycle);
    // Where a copy of some content lies, as getFilePathByHashAnywhere finds it: found is 1, 0
    // or -1 as its result.
    struct ContentPlace {
        int found = -1;
        ustring path;
        bool inRecycle = false;
    };
    // The path's row as getEventInfo reads it (its result) and, when the path has no row or
    // one older than syncId, where the content `hash` lies (place): both in one read
    // transaction. Without that look-up place.found stays -1.
    int getEventInfoAndContent(const ustring& path, ClientFileEventInfo& info,
                               const ustring& hash, uint64_t syncId, ContentPlace& place);

    // A transfer noted for a path: an upload of content `hash` (syncID: the record's version
    // it was based on), or a download of version syncID moved into place.
    struct Transfer {
        bool download = false;
        uint64_t syncID = 0;
        uint64_t fileSize = 0;
        uint32_t fileModTime = 0;
        ustring fileCheckSum;
    };
    // Notes a transfer of a path; one per direction and content, the newer replacing.
    int addTransfer(const ustring& path, const Transfer& t);
    // Notes several (path, transfer) pairs in one transaction: all of them, 0, or none, -1.
    int addTransfers(const std::vector<std::pair<ustring, Transfer>>& noted);
    // The path's transfers, oldest first. 0, or -1.
    int getTransfers(const ustring& path, std::vector<Transfer>& out);
    // Forgets one transfer of a path (by direction and content), or all of them. 0, or -1.
    int rmTransfer(const ustring& path, const Transfer& t);
    int rmTransfers(const ustring& path);

    // A process-wide object, built on first use; the daemon keeps one object per session.
    static FileEventDB* getInstance();
    // Inode look-ups are not kept: both always give -1.
    int getPathByInode(unsigned long long inode, ustring& path);
    int setPathInode(const ustring& path, unsigned long long inode);

    // The body of the SQL function remove_signature(id): deletes the signature file of a row.
    static void SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);

private:
    enum Stmt {
        ST_CONTAINS,
        ST_STORE_ROW,
        ST_RAISE_PARENT,
        ST_INSERT_PARENT,
        ST_DELETE_TREE,
        ST_BEGIN,
        ST_COMMIT,
        ST_ROLLBACK,
        ST_RM_TRANSFERS,
        ST_ADD_TRANSFER,
        ST_RM_TRANSFER,
        ST_GET_TRANSFERS,
        ST_COUNT
    };

    // The statements of a reading connection, kept between calls.
    enum ReadStmt {
        RS_SELECT_ROW,
        RS_HASH_ROW,
        RS_HASH_RECYCLE,
        RS_BEGIN,
        RS_COMMIT,
        RS_COUNT
    };

    // One reading connection with its statements, used by one call at a time.
    struct Reader {
        std::mutex mutex;
        sqlite3* db = nullptr;               // guarded by mutex; null while closed
        sqlite3_stmt* stmts[RS_COUNT] = {};  // guarded by mutex
        ustring signPath;                    // guarded by mutex: m_signPath's copy
    };
    // A reading connection held for one call: the first free one, else the next in turn
    // (waiting for it).
    class ReadLease {
    public:
        explicit ReadLease(FileEventDB& owner);
        Reader* operator->() const { return m_reader; }
        Reader& operator*() const { return *m_reader; }

    private:
        Reader* m_reader;
        std::unique_lock<std::mutex> m_lock;
    };
    static constexpr size_t kReaders = 4;

    // m_rowsMutex (unless the call touches only the transfer file) and m_dbMutex for one
    // writing call; once both are let go, a journal the call left long is copied back
    // (CheckpointIfDue).
    class WriteLock {
    public:
        enum Scope { kRows, kTransfersOnly };
        explicit WriteLock(FileEventDB& owner, Scope scope = kRows)
            : m_owner(owner),
              m_rows(owner.m_rowsMutex, std::defer_lock),
              m_db(owner.m_dbMutex, std::defer_lock) {
            if (scope == kRows) m_rows.lock();
            m_db.lock();
        }
        ~WriteLock() {
            if (m_db.owns_lock()) m_db.unlock();
            if (m_rows.owns_lock()) m_rows.unlock();
            m_owner.CheckpointIfDue();
        }
        // Lets go of m_dbMutex once the call's transaction is over; m_rowsMutex stays held.
        void EndTransaction() { m_db.unlock(); }
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        FileEventDB& m_owner;
        std::unique_lock<std::mutex> m_rows;
        std::unique_lock<std::mutex> m_db;
    };

    // A signature file to move into place once its row is committed.
    struct SignatureMove {
        ustring from;
        ustring to;
        size_t record = 0;  // the record's index in a batch
    };

    // All private helpers but the reading ones run with m_dbMutex held.
    int contains(const char* path, EventInfo& info);
    sqlite3_stmt* Prepared(Stmt which);
    bool IsOpen(const char* op);
    // The reading ones run with the reader's mutex held.
    static bool IsReadable(const Reader& r, const char* op);
    static sqlite3_stmt* PreparedRead(Reader& r, ReadStmt which);
    // getEventInfo on a leased reader.
    static int ReadRow(Reader& r, const ustring& path, ClientFileEventInfo& info);
    // getFilePathByHashAnywhere on a leased reader: the recycle records first, then the rows
    // that exist, one indexed look-up each (one statement with both would sort them in temporary
    // trees). The caller holds the snapshot that makes the two one read.
    static int FindContent(Reader& r, const ustring& hash, ustring& path, bool& inRecycle);
    // Runs read (a callable giving an int) in one snapshot of the reader's connection: its
    // statements then see one state of the database. Without the snapshot (it could not be
    // taken) they each see their own. The result is read's.
    template <typename F>
    static int InSnapshot(Reader& r, const char* op, F&& read);
    // With the path of the transfer file's journal (empty: none), which checkpoints flush.
    int OpenReaders(const ustring& dbPath, const ustring& transferJournal);  // m_dbMutex held
    void CloseReaders();
    // Every reader's mutex, in order (opening and closing change them all at once).
    std::array<std::unique_lock<std::mutex>, kReaders> LockReaders();
    // After a commit, with m_dbMutex released: copies a long journal back into its database.
    void CheckpointIfDue();
    // Stores one record inside an open transaction; a signature to move after the commit is
    // appended to moves.
    int StoreRecord(const ClientFileEventInfo& info, std::vector<SignatureMove>& moves);
    // After the commit, still under m_rowsMutex (a row id freed and taken again must not
    // receive an older row's file, nor a newer record's file an older one's): the renames, each
    // result in results (when given). 0, or -1.
    int MoveSignatures(const std::vector<SignatureMove>& moves, std::vector<int>* results,
                       std::vector<char>* moved = nullptr);  // m_rowsMutex held
    int Begin();
    // The commit; once it holds, the paths it took every note of are forgotten.
    int Commit();
    void LoadNotedPaths(sqlite3* db);
    // False only for a path known to have no note (no lock but m_notedMutex).
    bool MayBeNoted(const ustring& path);
    void ForgetCleared();
    int StepTransaction(Stmt which);
    void Rollback();
    int DeleteTree(const char* path);
    template <typename Bind>
    int RunTransferStatement(Stmt which, const ustring& path, Bind bind, const char* op);
    int AddTransferRow(const ustring& path, const Transfer& t);
    // Every note in one transaction of its own: 0, or -1 with none.
    int NoteAll(const std::vector<std::pair<ustring, Transfer>>& noted);
    int StoreRow(const ClientFileEventInfo& info, const ustring& path, uint64_t& rowId,
                 bool& changed);
    int RaiseAncestors(const ClientFileEventInfo& info, const ustring& path);
    int RaiseFolder(const std::string& folder, uint64_t high, uint64_t first, uint32_t firstTime);
    // The folders a batch noted (all, or only the one at *path): 0, or -1.
    int RaiseNoted(const std::string* path);
    // Runs on the reading connection.
    static int ListRows(Reader& r, FileList* flist, const char* sql, const ustring& prefix,
                        bool hasMaxSyncId, unsigned long long maxSyncId, bool direct,
                        bool seen);
    int ExecUnderLock(const char* sql, std::string& errmsg);
    void FinalizeAll();

    ustring m_eventDBPath;  // guarded by m_dbMutex; empty while closed
    ustring m_signPath;     // guarded by m_dbMutex; empty while closed
    std::mutex m_rowsMutex;
    std::mutex m_dbMutex;
    sqlite3* m_db = nullptr;                 // guarded by m_dbMutex; null while closed
    sqlite3_stmt* m_stmts[ST_COUNT] = {};    // guarded by m_dbMutex; kept between calls
    bool m_hasTransfers = false;  // guarded by m_dbMutex: the transfer file is attached
    // While a batch is stored: the folders above its records, each to be raised once to the
    // highest sync id below it (or added with the sync id and time of the first record).
    struct RaisedFolder {
        std::string path;
        uint64_t high = 0;
        uint64_t first = 0;
        uint32_t firstTime = 0;
        bool done = false;
    };
    struct RaisedFolders {
        std::vector<RaisedFolder> folders;                  // in the order first noted
        std::unordered_map<std::string, size_t> index;      // not yet raised, by path
    };
    RaisedFolders* m_raised = nullptr;  // guarded by m_dbMutex

    // Paths whose notes the open transaction has deleted (all of them), to forget once it
    // commits.
    std::vector<std::string> m_cleared;  // guarded by m_dbMutex
    // The folders of the signature folder made or seen so far.
    std::unordered_set<std::string> m_signFolders;  // guarded by m_rowsMutex

    // Innermost, taken under m_dbMutex or alone.
    std::mutex m_notedMutex;
    std::unordered_set<std::string> m_noted;  // guarded by m_notedMutex
    bool m_notedKnown = false;                // guarded by m_notedMutex

    Reader m_readers[kReaders];
    std::atomic<size_t> m_nextReader{0};

    // The checkpointing connection (null while closed) and the journals a commit left long,
    // a bit per database: 1 the event database, 2 the transfer file.
    std::mutex m_checkpointMutex;
    sqlite3* m_checkpointDb = nullptr;  // guarded by m_checkpointMutex
    std::string m_transferJournal;      // guarded by m_checkpointMutex; empty without the file
    std::atomic<unsigned> m_checkpointDue{0};
    // The pages each journal held after its last commit (0 the event database, 1 the transfer
    // file; a journal's bit in m_checkpointDue is 1 << its number), and whether one is long.
    std::atomic<int> m_journalPages[2] = {0, 0};
    static int JournalOf(const char* name);  // the number of the journal of a schema name
    bool JournalLong(int journal) const;
    static int WalHook(void* self, sqlite3* db, const char* name, int pages);
};
