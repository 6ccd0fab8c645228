// Worker: one of the daemon's tasks that carry out change events, one at a time. This header
// holds the whole class; its members are defined in several sources of client/core/worker, one per
// concern:
//   worker.cpp           server requests and the request cache
//   worker-loop.cpp      the task loop, intake, dispatch, error handling, completion, the drop
//                        handshake and the status the control thread reads
//   worker-commit.cpp    the local item against its record, and the database commits
//   worker-filter.cpp    the filter tests
//   worker-upload.cpp    UploadLocal and its steps
//   worker-download.cpp  DownloadRemote and the steps of a download
//   worker-conflict.cpp  the download's conflict test and patch errors
//   worker-merge.cpp     a download without transfer: merge, local copies
//   worker-recycle.cpp   the recycle folder, folder removal, the subtree check
//   worker-remove.cpp    RemoveLocal, RemoveRemote and the moves into the recycle folder
//   worker-expand.cpp    ExpandDeleteEvent, Expand, Rescan, CreateDirSelfEvent, the folder
//                        walks and the snapshot comparison, PushRemoveEvent,
//                        ExpandServerDeleteEvent
//   worker-durable.cpp   the records that wait for their content to be on disk: flushes,
//                        the final rename of a download, the commits in batches
// A new concern adds its members here and its own source file; it calls the request runner
// and the loop's services and never changes them.
//
// What an operation may assume (UploadLocal, DownloadRemote, RemoveLocal, RemoveRemote,
// ExpandDeleteEvent, Expand, Rescan):
// - It runs on the worker's thread with `context` prepared: current_event is the event,
//   root_entry a copy of the session's registry entry whose three stores (black list, white
//   list, event database) the copy keeps alive until the event ends, even when the session is
//   removed meanwhile (a removed session's event database then fails every call with -1);
//   database_record the path's row (syncID 0: none); working_directory, sign_directory and
//   full_path set. The event's path has been checked where the event was built; "/" is the
//   session root, which RenameAside refuses to move.
// - It holds no lock when it is called and must return holding none; it may take the stores'
//   own locks, the event manager's (by its calls) and worker_state_lock (through the
//   Set/ClearCurrentProcessEventInfo calls) one at a time.
// - It returns 0 or a negative ErrorCode; HandleError turns that into done, retry (the cache
//   kept) or hand-back (the cache cleared), and a failed attempt then follows the retry rule
//   below. It sets notify_event_type for the "recent_file" report, or leaves the NOTIFY_NONE
//   that the filter test set; a filtered event ends with 0. It may set failure_reason to say
//   why an item keeps failing, for the line that sets the item aside.
// - Long walks test abort_flag between items and return -1 when it is set. The abort flag is
//   cleared before every event; a transfer sees it through the request runner.
// - A failed patch raises patch_err_count and returns ERR_SYS; the count lives as long as
//   the event, across its attempts. Past kPatchErrorLimit HandleError has the version fetched
//   once more, whole, without a basis (patch_err_count is kWholeFetch for that attempt); when
//   that content fails its check too, the change is set aside.
//
// The retry rule: a failed attempt never waits in the worker. The event goes back to the
// event manager (DeferEvent) and is not handed out again before a delay that doubles with
// each failure (kRetryFirstMs up to kRetryLongestMs), so the worker takes other events in the
// meantime and the item occupies no worker while it waits. What the next attempt needs (the
// counts, the request cache of a retry) rides with the event, for whichever worker takes it.
// Failures that are no fault of the item (the connection, the server or the session as a
// whole: ItemAtFault) are retried for as long as they last. The item's own failures are
// bounded: the kItemAttempts-th sets the item aside (one ERROR naming it and the reason) and
// finishes its event without a commit, so a newer change of the path, or a rescan after a
// restart, takes it up again; the counts belong to the one change they were made for (the
// event manager drops them when a newer event of the path is merged in, or the node is
// completed or purged). A name longer than the file system allows is set aside at once.
// An attempt stopped by an abort (a drop, a newer local remove, a stop) is handed back as it
// is, without counting, also when the request runner has already reset the flag
// (attempt_aborted).
// A request that could not even get its connection (no pool yet, a connection that cannot be
// opened or greeted: ChannelFailed) is the connection's failure: the event goes back at once
// with its counts unchanged, and the worker waits before its next event, 1 s doubling up to
// kRetryLongestMs while such failures go on, or until the connection is changed
// (ConnectionChanged: a "link_connection" or "reload_connection"; records parked for their
// flush are committed meanwhile, as after a hand-back). So a pool that is missing
// or points nowhere costs each worker one attempt per wait, however many events wait, and
// the events go out the moment the user interface mends it.
//
// Durability: a record that claims content (a download's, an upload's, a merge's) is never
// written directly. The operation hands it to Submit with what must reach the disk first;
// Submit asks the Flusher for a flush and, in the task loop, leaves the rest to the loop
// (the event is parked with the event manager until its record is committed), or else
// waits for the flush and commits at once. A download's content takes the user's path only
// once it is on disk itself, and its record only once that rename is.
//
// Server requests (worker.cpp), the contract every operation relies on:
// - Borrowing: ServerRequest(view_id, exchange, reply) borrows one connection of g_pool
//   (ERR_INT when there is no pool), greets it with RequestChannel unless it is within its
//   keep-alive, runs `exchange` on its channel, then drops the connection on a negative
//   result or renews it with reply["alive"] (absent: closed), and gives it back on every
//   path, before the caller looks at the reply. Fill the record-dependent members
//   ("sync_id", "max_id": see g_server_version) inside `exchange`: the greeting of the
//   first request decides the server's form.
// - RunProtocol(ch, cmd, request, response): one framed request and its reply through the
//   shared runner (client/core/server/server-runner.h: header, keep-alive maps, 90 s reply wait,
//   abort flag, masked DEBUG lines). A reply with "error" is success (0); map it with
//   ReplyError (ERR_SERVER for numbers ProtoResp2ErrorCode leaves at 0). A failed send or
//   receive gives streamErr2DaemonErr: ERR_IO keeps the request cache (a retry resumes),
//   the others clear it; an abort gives ERR_INT, or ERR_CH_CONNECTION_ABORT while the worker
//   or the event's session is paused (the cache then rides with the event: FailedAttempt).
// - Binary values of replies are received into the receive folder of the working folder
//   (GetReceiveDirectory); a binary the response already names (a partly received download)
//   is resumed in place.
// - The abort flag ends a send, a connect or a download receive within about a second; the
//   reply to "upload" and "resume_upload" is awaited whatever the flag says.
// - Resumable transfers keep their token in cached_request["_resume_token"]; a retry rebuilt
//   from the cache resumes with it. A token the server no longer knows (error family 0xB000)
//   is forgotten, so the next attempt fetches a new one and starts over.
// - Paths: "path" is ServerPath(remote_path, event path); server paths are checked where
//   events are built, and local operations on them use lib/safe-path.h's *Beneath calls.
//
// Threads and locks: every member runs on the worker's thread except Pause, Resume, Stop,
// SetAbort, setPauseInstance, GetCurrentProcessEventInfo and GetWorkingStatus, which the
// control thread (and for SetAbort the event manager) calls. abort_flag and pause_instance
// are atomic; m_current_event is guarded by worker_state_lock, a leaf lock; GetWorkingStatus
// reads the stream's counters before it takes worker_state_lock, never both at once. The
// worker takes a drop record's pause_mutex only in NotifyAbortDone, holding nothing else.
// Everything else (context, cache, counters, notify fields) belongs to the worker's thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "client/core/server/server-runner.h"
#include "client/core/session/registry.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/event.h"
#include "client/task.h"
#include "lib/file-op.h"
#include "protocol/object.h"
#include "protocol/stream.h"
#include "ustring/ustring.h"

class BlackList2;
class Channel;
class Connection;
class FileEventDB;
class TempFile;
class WhiteListCpp;
struct FilterLocalEvent;

// A server error number as the daemon's ErrorCode; 0 (after a CRIT line) for internal
// server errors and numbers of no handled family.
int ProtoResp2ErrorCode(uint32_t perr);

// What HandleError makes of an operation's result; -1 stands for the codes without an action.
enum {
    ACTION_DONE = 0,          // the event is finished
    ACTION_RETRY = 1,         // run the event again after a delay, its request cache kept
    ACTION_RETURN_EVENT = 2,  // give the event back to the event manager
};

// How an error is reported to the user interface.
enum ErrorType {
    ERR_NONE = 0,
    ERR_SESSION = 1,
    ERR_CONNECTION = 2,
    ERR_FILE = 3,
};

// Answers of the download's conflict test.
enum {
    CONFLICT_NONE = 0,
    CONFLICT_RETRY = 1,
    CONFLICT_IGNORE = 2,
    CONFLICT_REMOVED = 3,
};

// Empties a record for a commit; maxSyncID and execBit are left for the caller to set.
void ClearCommitInfo(ClientFileEventInfo& info);

class Worker : public Task, protected ServerRunner {
public:
    enum WorkingType { W_TYPE_NONE = 0, W_TYPE_UPLOAD = 1, W_TYPE_DOWNLOAD = 2 };

    enum NotifyEventType {
        NOTIFY_NONE = 0,
        NOTIFY_FILTERED = 1,
        NOTIFY_SERVER_MODIFY = 2,
        NOTIFY_SERVER_REMOVE = 3,
        NOTIFY_CLIENT_MODIFY = 4,
        NOTIFY_CLIENT_REMOVE = 5,
    };

    // What the worker is working on, for the control thread; session_id 0 = nothing.
    struct ProcessEvent_T {
        uint64_t session_id = 0;
        ustring path;
        WorkingType working_type = W_TYPE_NONE;
    };

    // The drop handshake record, made by the control thread: count is the number of workers
    // that still have to confirm, under pause_mutex.
    struct PauseType_T {
        std::mutex pause_mutex;
        std::condition_variable pause_cond;
        uint32_t count = 0;
    };

    // The event in work and its session data.
    struct EventContext {
        Event current_event;           // EV_EMPTY when the worker holds none
        Registry::Entry root_entry;    // the session's entry; its copy keeps the stores alive
        ClientFileEventInfo database_record;  // the path's row; syncID 0 when there is none
        // False once the event's start found no transfer noted for the path (none is noted
        // before the event notes one itself).
        bool transfers_noted = true;
        // Where a copy of the download's content lay when the row was read (content_hash: the
        // content looked for; place.found -1 when it was not looked up).
        FileEventDB::ContentPlace content_place;
        ustring content_hash;
        ustring working_directory;     // local_path + "/.VellamorWorkingDirectory"
        ustring sign_directory;        // config_path + "/db/sign"
        ustring full_path;             // local_path, + the event's path unless it is "/"
        std::mutex mutex;              // lock/unlock only; nothing of the daemon takes it

        EventContext() = default;
        EventContext(const EventContext&) = delete;
        EventContext& operator=(const EventContext&) = delete;
        void clear();
        void lock() { mutex.lock(); }
        void unlock() { mutex.unlock(); }
    };

    // The waits of the loop, in seconds; tests shorten them. An idle worker, and one that gave
    // an event back (its session paused, or its work stopped from outside), is woken early
    // when work is filed or done or a session is resumed: the event manager holds a paused
    // session's events back, so the worker can take whatever else comes.
    static inline unsigned kIdleWaitSec = 1;
    static inline unsigned kHandBackWaitSec = 2;
    static inline unsigned kPausedSleepSec = 1;
    // The events a walk leaves waiting before it waits for room (WaitForRoom): about 1 KiB
    // each. A walk that waits holds its worker, so the bound is large enough that a folder of
    // some thousand files is queued whole and every worker takes its uploads.
    static inline size_t kWalkQueueBound = 16000;
    // The retry rule (see the file comment): the delay after the first failure, the longest
    // delay, and the failure of the item itself that sets it aside.
    static inline unsigned kRetryFirstMs = 1000;
    static inline unsigned kRetryLongestMs = 16000;
    static inline unsigned kItemAttempts = 5;
    // Failed patches of one event before its version is fetched whole, and the count that
    // marks that whole fetch.
    static constexpr size_t kPatchErrorLimit = 2;
    static constexpr size_t kWholeFetch = kPatchErrorLimit + 2;

    // What a failed attempt leaves with its deferred event for the next attempt, on whichever
    // worker takes it: the counts of the retry rule and, after a retry, the request cache.
    // Destroyed without a taker (the path's next event differs, the session's pool is
    // cleared), it deletes the cache's files of the working folder.
    struct Attempts : EventManager::RetryState {
        unsigned failures = 0;       // failed attempts so far
        unsigned item_failures = 0;  // of them, the item's own
        size_t patch_errors = 0;     // patch_err_count after the last attempt
        PObject cached_request;
        PObject cached_response;
        ustring upload_sign_file;
        ustring working_directory;   // where the cache's temporaries lie
        ~Attempts() override;
    };

    explicit Worker(TaskManager* owner = nullptr, TaskContext* ctx = nullptr);
    ~Worker() override;

    // ---- task operations (worker-loop.cpp) ----
    int Pause() override;
    int Resume() override;
    int Stop() override;
    int SetAbort(bool abort) override;
    void DoTask() override;

    // ---- control-thread interface (worker-loop.cpp) ----
    void setPauseInstance(PauseType_T* p) { pause_instance.store(p); }
    // Whether an event of the session (0: of any) waits here for its commit (worker-durable.cpp).
    bool HasPendingOf(uint64_t sess_id);
    void GetCurrentProcessEventInfo(ProcessEvent_T& e);
    // The "get_status" snapshot: what the worker transfers and how far; zeros when the task
    // is paused or stopped, and byte counts only while a file's data is moving.
    void GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& w_type,
                          uint64_t& sent, uint64_t& total_size);

    // Server changes set aside, by session, path and sync id. A batch that is pulled again (its
    // wait for the workers was cut short by a pause or by its time limit) brings such a change
    // back unchanged; it is not tried again. A later change of the path has a sync id of its
    // own. The most recent kSetAsideKept are kept, in memory only.
    static constexpr size_t kSetAsideKept = 4096;
    static bool WasSetAside(const Event& ev);
    static void ForgetSetAside();  // tests

    // The control thread, after a "link_connection" or "reload_connection" took effect:
    // workers waiting after a failed connect try again at once.
    static void ConnectionChanged();

    // ---- what the worker is working on (worker-loop.cpp) ----
    void SetCurrentProcessEventInfo(uint64_t sess_id, const ustring& path, WorkingType w_type);
    void ClearCurrentProcessEventInfo();
    void AdjustCurrentProcessEventInfo();

    // ---- intake, dispatch and completion (worker-loop.cpp; worker thread only) ----
    int GetEvent();       // 0: the context holds an event to run; -1: none is ready
    int UpdateContext();  // 0: ready; -1: the event was completed or handed back here
    // The event's row into database_record and, for a download, where a copy of its content
    // lies (content_place), in one read.
    void LoadRecord();
    int ProcessEvent();   // the operation's result
    int HandleError(int err);  // an action, or -1 for a code without one
    int DoneEvent();      // 0; -1 when a follow-up event is now in the context
    void RedoEvent();
    void ParkEvent();     // the event in work waits for its commit (the last pending item)
    int NotifyEvent(NotifyEventType type);
    void NotifyAbortDone();

    // ---- accessors ----
    ustring GetPath() const { return context.current_event.m_path; }
    ustring GetFullPath() const { return context.full_path; }
    ustring GetWorkingDirectory() const { return context.working_directory; }
    // working_directory + "/#VelmReceive": the folder watcher watches the working folder one
    // level deep (its own names only), so a file created and renamed away in here queues no
    // event for it. The stream makes the folder when it is missing.
    ustring GetReceiveDirectory() const { return context.working_directory + "/#VelmReceive"; }
    ustring GetSignDirectory() const { return context.sign_directory; }
    ustring GetLocalWatch() const { return context.root_entry.local_path; }
    ustring GetRemoteWatch() const { return context.root_entry.remote_path; }
    uint64_t GetViewId() const { return context.root_entry.view_id; }
    FileEventDB* GetEventDatabase() const { return context.root_entry.event_db.get(); }
    BlackList2* GetBlackList() const { return context.root_entry.black_list.get(); }
    WhiteListCpp* GetWhiteList() const { return context.root_entry.white_list.get(); }

    // ---- the local item and the database (worker-commit.cpp) ----
    int GetFilesystemInfo(FILE_INFO& info) const;  // 0, or -1 when the stat fails
    bool LocallyModified(const FILE_INFO& info, const ClientFileEventInfo& record,
                         const ustring& hash) const;
    // Whether a file of the record's size and time (`mtime` the file's, in seconds) may still
    // hold another content than the record's: its content was last seen (the time of the
    // record's signature file) before the second of those times was over, or that moment is
    // unknown. Then the content decides. An empty file has one content: never.
    bool RecordMayHideChange(const ClientFileEventInfo& record, uint32_t mtime) const;
    // 1 when the upload's item holds the record's content by MD4, 0 when not, -1 when it
    // cannot be read (worker-upload.cpp).
    int HoldsRecordContent(const ClientFileEventInfo& record);
    // The same for the file at `full_path` (of time `mtime`), read by its path: 1 the record's
    // content, which NoteRecordSeen then notes; 0 another; -1 unreadable.
    int MatchesRecordContent(const ustring& full_path, const ClientFileEventInfo& record,
                             uint32_t mtime);
    bool ChangedWithinSecond(const ustring& path, uint32_t mtime);  // worker-expand.cpp
    // The file was found to hold the record's content by a look that began at `at`: the
    // record's signature file takes that time, so that size and time decide again once the
    // look came after the file's second.
    void NoteRecordSeen(const ClientFileEventInfo& record, uint32_t mtime,
                        const struct timespec& at) const;
    // Stores records in the session's event database db, all in one transaction (see
    // FileEventDB::setEventInfos), with the transfer notes `notes` (*noted tells whether they
    // went in). Every record a commit claims goes through here. stored[k] is 0 for each record
    // stored, else its error (logged); moved[k] whether record k's new signature took its
    // place. 0 when every record was stored, else -1 (also without a database: logged).
    int UpdateDatabaseInfo(FileEventDB* db, const std::vector<ClientFileEventInfo>& records,
                           std::vector<int>& stored, std::vector<char>& moved,
                           const std::vector<std::pair<ustring, FileEventDB::Transfer>>& notes = {},
                           bool* noted = nullptr);
    int RemoveDatabaseInfo();
    // Its last step alone: the path's withheld local change goes from the filter database.
    int ForgetFilteredChange();
    // Commit the record an upload or a download agreed with the server, once the content it
    // claims is on disk (in the task loop: queued, see Submit). The upload's: 0, or -1.
    int CommitDatabaseUpload(const PObject& request, const PObject& reply,
                             const ClientFileEventInfo& base, const ustring& sign_path);
    // A download's verified content that is to take the user's path before its record is
    // committed: a file of the working folder, and the time it is to get (set_mtime).
    struct DownloadedContent {
        ustring prepared;
        bool set_mtime = false;
        uint32_t mtime = 0;
    };
    // The download's (content null: the local item already is the new version): 0 once
    // committed or queued, 1 when the event is finished without a commit (the path too long
    // for the rename), else the failure's code (ERR_INT: the user's path changed meanwhile).
    // The reply's received file becomes the commit's when it is the content.
    int CommitDatabaseDownload(PObject& reply, const ClientFileEventInfo& base,
                               const ustring& sign_path,
                               const DownloadedContent* content = nullptr);
    // The records both commits store: content and attributes by the field table, sign_path
    // (empty: the base record's) as the new signature.
    ClientFileEventInfo UploadRecord(const PObject& request, const PObject& reply,
                                     const ClientFileEventInfo& base, const ustring& sign_path);
    ClientFileEventInfo DownloadRecord(const PObject& reply, const ClientFileEventInfo& base,
                                       const ustring& sign_path);
    // Transfers of the path noted beside the event database for a restart after a crash (see
    // client/event-db.h): noted at the point of no return, forgotten by the commit. Failures
    // are logged; the transfer goes on without its note.
    // with_ready (only between the loop's rounds, never inside one): the note goes in the
    // transaction that commits the worker's ready records of the session, if any.
    void NoteTransfer(const FileEventDB::Transfer& t, bool with_ready = false);
    void ForgetTransfer(const FileEventDB::Transfer& t);
    void ForgetTransfers();
    // Settles what a crash left of the path's transfers before the event runs, so that a
    // change of one side is not taken for a conflict: a download whose content is at the path
    // is committed; a server version whose content this daemon had uploaded (the reply or the
    // commit lost) is committed as that upload's (the record without a signature: the next
    // upload sends the whole file). The record in the context is read again after a commit.
    void SettleTransfers();
    // The second case for a server version of the path (a file): whether it was committed so.
    // `noted`: the path's notes as just read (null: read them here).
    bool SettleOwnUpload(const Event& version,
                         const std::vector<FileEventDB::Transfer>* noted = nullptr);

    // ---- filter tests (worker-filter.cpp): 1 go on, 0 filtered (done), negative error ----
    int TestDirectory(const ustring& path, const ustring& full_path);
    int TestFilePath(const ustring& path, const ustring& full_path);
    int TestBlackListPath();
    int TestWhiteList();
    int TestCommonFilter();
    int TestRemoveLocalFilter();
    int TestDownloadRemoteFilter();
    int TestUploadLocalFilter();
    int TestRemoveRemoteFilter();
    int TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool is_dir);
    int TestBaseNameConflict(const ustring& name);
    int AddFilteredEventToDB(const Event& ev, int filter_result);
    int ConvertToFilteredEvent(const Event& ev, int filter_result, FilterLocalEvent& out);
    // Moves the event's local item aside under a conflict name for `reason`: 0 moved, 1 the
    // item is the session root, which is never moved (WARNING; the caller ends the event as
    // done and touches nothing), negative when the move failed.
    int RenameAside(const ustring& reason);

    // ---- operations behind the dispatch (one source each, see the file comment) ----
    int UploadLocal();
    int DownloadRemote();
    int RemoveRemote();
    int RemoveLocal();
    int ExpandDeleteEvent();
    int Expand();
    // 0, -1 when stopped, or kWalkLeft: the session's queue was full, and the walk went back
    // to the expand list with the rest of its comparison (EventManager::LeaveWalk), to go on
    // from there on whichever worker takes it next.
    int Rescan();
    static constexpr int kWalkLeft = 1;
    void CreateDirSelfEvent();

    // ---- upload steps (worker-upload.cpp); upload_item holds the attempt's item ----
    // Fills request["file"]: the content's size and MD4, and either "refer" (unchanged) or
    // the data (the whole file, or a delta against the record's signature); writes the new
    // signature into sign_temp. 0, ERR_INT when the file changed while it was read, or ERR_SYS.
    int PrepareFileBlock(PObject& request, TempFile& sign_temp);
    int PrepareMtime(const FILE_INFO& item, const ClientFileEventInfo& base, PObject& request);
    int PrepareMacAttrFile(const ClientFileEventInfo& base, PObject& request);
    int PrepareExecBit(const ClientFileEventInfo& base, PObject& request);
    // True when the item cannot be uploaded at all (gone, or neither a file nor a folder).
    bool IsUploadLocalFakeEvent(const FILE_INFO& item, const ClientFileEventInfo& record);
    // True when the request would change nothing on the server.
    bool IsUploadLocalFakeRequest(const PObject& request) const;
    // After a committed upload: queues a remove when the item is gone, an upload when it
    // changed while it was sent. 0, or -1 when the item cannot be looked at.
    int CheckLocalModification(const PObject& request, const PObject& reply);
    // A file's upload refused as a conflict, or because its delta's basis changed on the
    // server: files the server's current version of the path as a server event and renames
    // the local file aside unless its MD4 is local_hash. 0 (the same content: that version's
    // download merges it), ERR_INT (renamed: the event goes back), or the code of a failed
    // request or rename.
    int ResolveUploadConflict(const ustring& local_hash);
    // The server's current version of the event's path, without its content; the request's
    // result, the reply in `version`.
    int GetServerVersion(PObject& version);
    // Files the server's current version of the event's path as a server event, so that it
    // is downloaded (or merged) whatever became of its announcement: 0 with that event in
    // `e`, 1 when the server holds nothing at the path, or the code of a failed request or
    // of an error reply (then *refused, when given, is set).
    int FileServerVersion(Event& e, bool* refused = nullptr);
    // A "resume_download" request for the event's path (worker-download.cpp): the version
    // target_sync_id names with its content, or without it (content false) the server's
    // current one. "sync_id" and "max_id" are left to the exchange.
    void DownloadRequest(PObject& request, uint64_t target_sync_id, bool content);

    // ---- follow-up events of the path in work (worker-expand.cpp) ----
    void PushRemoveEvent(const ustring& path, bool is_dir);

    // ---- download (worker-download.cpp, worker-conflict.cpp, worker-merge.cpp) ----
    // DownloadRemote tries, in order, to do without a transfer (a forced download of an
    // unchanged item, a server echo, MergeEvent, then for files PrepareFileFromLocal) and only
    // then asks once with "resume_download". Received and rebuilt content stays in the working
    // folder (same file system, unseen by the watcher) until it is verified by its MD4, then
    // takes the user's path with one rename, after HandleDownloadConflict moved a changed local
    // item aside. The user's path is checked again just before that rename (size, nanosecond
    // mtime, ctime, inode): a change since the conflict test hands the event back (ERR_INT)
    // with the new content parked in the recycle folder. Paths are used only beneath the
    // session folder (lib/safe-path.h) and the root "/" is never replaced nor renamed aside.
    // A retry continues a cut transfer from the bytes already held (cached_response).
    // prepared := the verified content to move into place (a file of the working folder), or
    // empty when the local file already is the new version. The move is left to Submit, and
    // so is the prepared file's time: *set_mtime tells whether it is to get `mtime`.
    int ProcessDownloadFile(const PObject& response, TempFile& sign_file, ustring& prepared,
                            bool* set_mtime = nullptr, uint32_t* mtime = nullptr);
    // new_file := the verified content's path: a file of the working folder, or the full path
    // itself when nothing has to move. 0 or a negative code.
    int PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file);
    int ProcessDownloadDirectory(const PObject& response);
    // Sets the time the reply gives ("mtime", else "common_attribute"); always 0.
    int UpdateAttribute(const ustring& full_path, const PObject& response);
    // The time the reply gives, if it gives one to set: true with mtime.
    bool ReplyMtime(const PObject& response, uint32_t& mtime);
    // Rounds the reply's time down to an even second.
    void AdjustMtimeForMSDOS(PObject& response);
    // CONFLICT_* for the local item against its record and the server's version (the reply's
    // "is_dir", "file"."size", "file"."hash"); -3 when the local file cannot be hashed, ERR_INT
    // when the hash was aborted. Only regular files are ever hashed.
    int TestDownloadConflict(const FILE_INFO& local_info, const ClientFileEventInfo& db_info,
                             const PObject& response);
    // Before new content takes the path: a changed item is renamed aside, an unchanged one of
    // the other type removed (a folder only when every item in it matches its records, else it
    // is renamed aside too). Remembers the path's state for the check before the rename.
    int HandleDownloadConflict(const PObject& response);
    // After a failed rebuild or a hash mismatch: 0 when the local file already is the new
    // version, -3 (one more patch error) when the basis is unchanged, -1 after a changed basis
    // was renamed aside (the event is handed back and asked again without a basis).
    int HandleDownloadPatchError(const PObject& response);
    // 0 with the file's MD4 as 32 lower-case hex digits; -1 (ERR_INT) on failure or abort.
    int CalculateMD4(const ustring& full_path, ustring& hash);
    // Accepts the server event without transfer when the local item already matches it; 0 or -1.
    int MergeEvent();
    // The same for a version of the path given as an event.
    int MergeVersion(const Event& ev);
    // Takes the content from an identical file of the recycle folder (moved out, its record
    // deleted) or of the synchronised folder (copied); 0 or -1.
    int PrepareFileFromLocal();

    // ---- recycle folder and local removals (worker-recycle.cpp; shared with the removal) ----
    // working_directory + "/#VelmRecycle"; record names are "/" + 8 characters below it.
    ustring GetRecycleBinDir() const;
    // Parks a file of the working folder in the recycle folder with a record (size, hash,
    // mac_hash), under a name that never replaces another item, and notes the session's
    // recycle time so the cleaner removes it in time. 0; -1 after deleting the file when it
    // cannot be moved, or -1 when only its record failed (the file stays, unrecorded).
    int moveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                             const ustring& mac_hash);
    // Moves a folder beneath the session folder into the working folder by one rename (no
    // watcher events for its contents), then deletes it there. 0, or -1 when it cannot move;
    // the session root is never moved.
    int RemoveDirectoryW(const ustring& path);
    // The subtree check: whether the local folder at session path `path` holds only what its
    // records say (every item known, of the same kind, files of the same size and time; FAT
    // allows one second). 1 it does, 0 it does not (something unknown, changed, a link or a
    // special file), -1 aborted (abort_flag) or unreadable. Records without a local item do
    // not count: nothing of the user's is lost by them. With by_content, a file must also
    // have its recorded MD4 (an edit that kept size and time counts as a change).
    int MatchesRecords(const ustring& path, bool by_content = false);

    // ---- removals (worker-remove.cpp) ----
    // Moves the event's local item into the recycle folder with its records (a folder when
    // info.type is FT_DIR, else a file) and offers the session the recycle time taken before
    // the move: 0, or ERR_SYS.
    int ProcessRenameRemoveLocal(const FILE_INFO& info);
    // The two moves: a fresh recycle name that never replaces another item, one rename, the
    // records in one transaction, the record in the context cleared, the path's withheld
    // changes forgotten. 0 or -1.
    int RenameRemoveDirectory();
    int RenameRemoveFile();
    // The procedure both moves share; folder picks the records of a folder.
    int RecycleEventItem(bool folder);

    // ---- expansion (worker-expand.cpp) ----
    // Queues a server remove of each existing direct child of folder `path` whose sync id is
    // not above sync_id (sess_id is not used). 0, or -1 when aborted or the listing fails.
    int ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id);

    // ---- folder walks and snapshot comparison (worker-expand.cpp) ----
    // Queue one event per difference between the local snapshot and the database snapshot of
    // folder `base` (both relative to it): on disk only, an upload; in the database only, a
    // remove on the server, or with `merge` a forced download (unless a filter keeps the
    // delete back); a file of another size or time (FAT: more than a second apart), an
    // upload; a file against a folder, an upload and with `merge` a forced download. Nothing
    // below a folder of `unlisted` (paths relative to base, "/" for base itself) takes part.
    // 0, or -1 when abort_flag stopped it (the events queued so far stay).
    int CompareFileList(const ustring& base, const FileList& local, const FileList& db,
                        bool merge, const std::vector<ustring>* unlisted = nullptr);
    // Two snapshots and how far their comparison has gone, and a rescan's snapshots kept for
    // the rest of it (worker-expand.cpp).
    struct ListWalk;
    struct RescanLeft;
    // CompareFileList from where `at` stands, moving it on; kWalkLeft when WaitForRoom asked
    // the walk to leave the rest for later (at then stands at the first item not compared).
    int CompareFrom(const ustring& base, ListWalk& at, bool merge,
                    const std::vector<ustring>* unlisted);
    // The direct children of folder `path` against their rows: uploads and server removes.
    // 0, or -1 when stopped.
    int ExpandLocalDeleteEvent(const ustring& path);
    // The direct files and folders of local folder `dir` into `list` (the working folder at
    // the session root left out). 0, or -1 when stopped. *unlisted (when given) is set when
    // the folder exists but cannot be listed.
    int BuildLocalFileListWithoutResursive(const ustring& dir, FileList& list,
                                           bool* unlisted = nullptr);
    // A local upload of the path (F_DIR for a folder) through the event builders.
    void PushUploadEvent(const ustring& path, bool is_dir);
    // Called by the walks (Expand, Rescan, the delete expansions) after each event they file,
    // never by other operations: once the session has more than kWalkQueueBound events
    // waiting or in work, the walk waits until the workers have taken half of them, so that
    // a large tree never stands in the event tree whole. A rescan does not wait: it is asked
    // to leave the rest for later (walk_leave), so that its worker takes the events too. A
    // paused session's walk waits, until the resume lets the workers take its events (and a
    // rescan then leaves the rest). It does not wait when every other worker waits in a walk
    // too (nobody would take them), nor in a delete expansion (its events wait below the
    // folder event it holds), and the wait ends when the walk is aborted, its session is
    // removed or the task leaves RUN; the walk then looks at its abort flag as before.
    void WaitForRoom();
    // A walk's test before its next item: abort_flag is set, or the session of the event in
    // work is no longer registered (then abort_flag is raised after one NOTE line).
    bool WalkStopped();

    // ---- server requests (worker.cpp) ----
    // Borrow, greet, run `exchange`, renew or drop, give back (see the header comment).
    int ServerRequest(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                      const PObject& reply);
    // The connection's greeting and TCP connect are the runner's RequestChannel and
    // EstablishConnection (client/core/server/server-runner.h), which every request goes
    // through.
    int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response);
    int ProtoUploadObject(Channel& ch, const PObject& request, PObject& response);
    int ProtoRemoveObject(Channel& ch, const PObject& request, PObject& response);
    int ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& response);
    int ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& response);
    int streamErr2DaemonErr(int err);
    using ServerRunner::ReplyError;

    // ---- request cache ----
    // Deletes the temporary files the cached request and reply refer to and the signature a
    // resumable upload produced, then empties all three.
    void ClearCache();
    // Deletes the files of p's "file"."data" and "mac_attribute"."data" when they lie inside
    // the working folder (deltas, temporaries, partly received files; never a user's file),
    // then empties p.
    void ClearPObject(PObject& p);
    // The same for the working folder `working_directory` (empty: nothing is deleted).
    static void ClearPObjectIn(PObject& p, const ustring& working_directory);
    // Whether `path` lies strictly inside `folder` (never for an empty folder): the test
    // before the daemon deletes one of its own files.
    static bool InFolder(const ustring& path, const ustring& folder);

    // The request of the event in work, kept across its retries (resume token included),
    // and the reply a retry resumes from.
    PObject cached_request;
    PObject cached_response;
    ustring upload_sign_file;  // the new signature of a resumable upload
    // The next download's resume token, asked for behind the last download (worker thread).
    static constexpr time_t kSpareTokenSec = 30;
    static constexpr uint64_t kPipelinedMax = 1 << 20;
    PObject spare_token;
    uint64_t spare_token_view = 0;
    time_t spare_token_time = 0;

protected:
    // Which operation the dispatch runs; tests replace them through ScriptOperations.
    enum class Operation {
        kUploadLocal,
        kDownloadRemote,
        kRemoveRemote,
        kRemoveLocal,
        kExpandDeleteEvent,
        kExpand,
        kRescan,
    };
    using OperationScript = std::function<int(Operation)>;
    // Tests run a script in place of the operations (null: the operations themselves).
    void ScriptOperations(OperationScript script) { operation_script = std::move(script); }
    int RunOperation(Operation op);

    void Log(Note note, const NoteArgs& args) override;
    bool TracesExchanges() const override;
    int StreamFailure(int stream_code) override { return streamErr2DaemonErr(stream_code); }
    int MapServerError(uint32_t code) override { return ProtoResp2ErrorCode(code); }

    int ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadFile(Channel& ch, const PObject& request, PObject& response);
    // Fetches a resume token into request and cached_request; 0 with the server's "error"
    // reply copied into response, or a negative code.
    int FetchResumeToken(Channel& ch, PObject& request, PObject& response);
    // Forgets the token when the reply says the server no longer knows it.
    void ForgetStaleToken(const PObject& reply, PObject& request);
    // The common fields of both commits' records; `fill` sets the content and attributes.
    ClientFileEventInfo RecordFrom(const PObject& reply,
                                   const std::function<void(ClientFileEventInfo&)>& fill);
    // TestDirectory and TestFilePath: the system list's path rules, then the session's.
    int TestPathRules(const ustring& path, const ustring& full_path, bool is_dir);
    // Forgets the event: counters and flags that live as long as one event.
    void ResetEventState();
    // Once the worker is through with its event (done, parked, handed back, deferred, or a
    // walk left part way): its cache, its context and its state forgotten.
    void LetGoOfEvent();
    // After a settled transfer: the path's notes forgotten, its record read again.
    void AfterSettling();
    // The retry rule (worker-loop.cpp). After an attempt that did not finish its event: hands
    // it back, defers it, or sets it aside and finishes it.
    void FailedAttempt(int err, int action);
    // An attempt that failed for want of a connection: its event goes back, due at once and
    // with its counts as they were, and the worker waits (see the file comment).
    void WaitForConnection(int err, int action);
    // What the event in work leaves for its next attempt: the counts and, with `with_cache`
    // (not for a hand-back), the request cache (taken out of the worker's).
    std::shared_ptr<Attempts> LeftOver(bool with_cache);
    // Whether a failure with this code is the item's own (bounded) rather than the
    // connection's, the server's or the session's.
    static bool ItemAtFault(int err);
    // The delay before the attempt after `failures` failed ones.
    static unsigned RetryDelayMs(unsigned failures);
    // One ERROR naming the event and why it is given up, after `attempts` failed attempts
    // (0: before any).
    void SetAside(unsigned attempts, const char* reason);
    // Whether a component of the event's path is longer than the session's file system allows.
    bool NameTooLong() const;

    // The state of the user's path a download expects just before its final rename.
    struct LocalSnapshot {
        bool exists = false;
        uint64_t dev = 0, ino = 0, size = 0;
        uint32_t mode = 0;
        int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
        bool operator==(const LocalSnapshot& o) const = default;
    };

    // ---- records that wait for their content to be on disk (worker-durable.cpp) ----
    // One event's record and what must be durable before it is committed: with kPlace first
    // a download's verified content, to move into place once it is on disk itself.
    struct PendingCommit {
        // kCommitted: committed ahead of the loop (with a transfer note), `committed` its
        // result; the loop only finishes it.
        enum Stage { kPlace, kCommit, kCommitted };
        Stage stage = kCommit;
        int committed = 0;
        uint64_t flush_ticket = 0;  // the flush this stage waits for
        // When the loop first saw this stage's flush ended (zero: not yet).
        std::chrono::steady_clock::time_point due_since{};
        uint64_t park_ticket = 0;   // the event manager's key of the parked event
        Event event;
        Registry::Entry entry;      // the session; keeps its stores alive
        ustring working_directory, sign_directory, full_path;
        ustring prepared;           // kPlace: the content, a file of the working folder
        LocalSnapshot expected;     // kPlace: the user's path as it must be at the rename
        LocalSnapshot content;      // kPlace: the prepared file once Submit gave it its mode
        bool set_mtime = false;     // kPlace: Submit gives the prepared file `mtime` too
        uint32_t mtime = 0;
        // A descriptor of the content the record claims, or -1: kPlace, the prepared file's as
        // its receive wrote it (else GiveFileMode opens it by its path); kCommit, the file at
        // the user's path. Submit hands it to the flusher, which flushes through it.
        int content_fd = -1;
        bool mod_time_of_content = false;  // transfer.fileModTime is the content's, as given
        ustring recycle_record;     // a recycle record to drop once the content left it
        bool keep_content = false;  // content that cannot move into place waits in the
                                    // recycle folder for a later attempt
        std::vector<ustring> commit_flush;  // what must be on disk before the commit
        FileEventDB::Transfer transfer;     // kPlace: noted just before the rename
        bool note_transfer = false;
        bool transfer_noted = false;        // noted already, with others of its round
        // The event's attempts so far, for the retry rule when its commit fails.
        unsigned failed_attempts = 0, item_failed_attempts = 0;
        size_t patch_errors = 0;
        ClientFileEventInfo record;
        bool owns_signature = false;  // record.signaturePath is this commit's temporary
        NotifyEventType notify = NOTIFY_NONE;
    };
    // The most events a worker keeps parked; it waits for the flusher before it takes more.
    static constexpr size_t kMaxPending = 256;
    // Hands the record over: 0 once it is committed, or once it is queued for the loop (only
    // with may_defer: callers that read the record back right away commit at once); 1 when the
    // event is finished without a commit (a download's path is too long); else the code the
    // operation returns (the record is not committed).
    int Submit(PendingCommit&& item, bool may_defer = true);
    // Gives a prepared file (a temporary, mode 0600) the mode it is to have at the user's
    // path: a replaced file's, or that of any new file under the user's umask; and the time
    // item.mtime when item.set_mtime. item.content := the file as it is then, and
    // item.content_fd its descriptor (for its flush). 0 or -1 (the descriptor closed).
    int GiveFileMode(PendingCommit& item);
    // A PendingCommit for the event in work, its record to be `record`.
    PendingCommit PendingFor(const ClientFileEventInfo& record, bool owns_signature);
    // Moves ready items on; completes or hands back the finished ones (a follow-up event of a
    // completed one becomes the event in work when the worker holds none and take is set).
    // With block it first waits for the oldest item's flush, at most a second. Items whose
    // flushes have ended gather for one transaction while the worker has other events to
    // carry: unless block or now is set, they wait until their round is due (a few ms, see
    // worker-durable.cpp).
    void AdvancePending(bool block, bool take, bool now = false);
    // Whether items that are ready wait for their round (AdvancePending with now moves them).
    bool HoldsReady() const;
    // Advances until nothing is pending (a stop, a drop of a session's events).
    void FinishPending();
    // The steps of one item, with the item's event loaded as the context.
    int PlacePending(PendingCommit& item);
    // Transfer notes to commit with a session database's records: `noted` tells afterwards
    // whether they were.
    struct NoteBatch {
        std::vector<std::pair<ustring, FileEventDB::Transfer>> notes;
        bool noted = false;
    };
    using NotesByDatabase = std::map<FileEventDB*, NoteBatch>;
    void CommitPending(std::vector<PendingCommit*>& items, std::vector<int>& results,
                       NotesByDatabase* notes = nullptr);
    // Notes the event's transfer in the transaction that commits the worker's ready records
    // of its session: false when none is ready, or the note did not go with them.
    bool NoteWithReadyRecords(FileEventDB* db, const FileEventDB::Transfer& t);
    // The end of an item that waited in the loop: its event completed (result 0), finished
    // without commit (1) or handed back. The paths whose file state is to go (a completed
    // event with no follow-up) are added to `synced`.
    void FinishParked(PendingCommit& item, int result, bool take, std::vector<ustring>& synced);
    void DropPendingFiles(PendingCommit& item);
    // Runs step() with the item's event, session and folders as the context.
    template <class F>
    int WithContextOf(PendingCommit& item, F&& step);
    // The state of the event's path, read beneath the session folder (in an upload attempt,
    // in the item's folder as the attempt opened it); 0 or -1.
    int SnapshotLocal(LocalSnapshot& snap) const;
    // The state of `name` in the open folder `dir`, a link not followed: 0 (absent: a snapshot
    // that does not exist), or -1 (a link there gives errno ELOOP).
    static int SnapshotAt(int dir, const char* name, LocalSnapshot& snap);
    // The event's path, stat'ed beneath the session folder without following a link (`st`,
    // when given, gets the stat itself while info.isExist); 0 or -1.
    int StatLocal(FILE_INFO& info, struct stat* st = nullptr) const;
    static LocalSnapshot SnapshotOf(const struct stat& st);
    // `path` (inside the session folder) relative to it, with its leading '/'.
    ustring SessionRelative(const ustring& path) const;
    // Renames `prepared` (a file of the working folder, already on disk) to the event's path,
    // when that is still as download_expected says (an absent path is never replaced), looked
    // at through the folder the rename goes into. The rename is not flushed: the caller has it
    // made durable before it commits the record.
    // 0, -100 (name too long), ERR_INT (the user's path changed meanwhile; nothing moved),
    // or ERR_SYS. `content`, when given, is the prepared file as last stat'ed (it is noted as
    // the daemon's own by it instead of a new look).
    int MoveIntoPlace(const ustring& prepared, const LocalSnapshot* content = nullptr);
    // Creates the missing folders above the event's path; 0 or -1 (logged).
    int MakeParents();
    // Sets the last-write time of the item at session path `rel` without following a link
    // on the way; 0 or -1.
    int SetTimeBeneath(const ustring& rel, uint32_t mtime) const;
    // The server's version as a download reply, for the conflict test of a local copy.
    void EventAsReply(PObject& reply) const;
    LocalSnapshot download_expected;
    // The content hash and signature of the file that a whole download stored, computed as it
    // arrived; `sign` is null unless the stream saw all of that file. Set by DownloadRemote
    // (which owns the signature file), taken by PrepareDownloadFile.
    struct ReceivedContent {
        ustring path;
        uint64_t length = 0;
        ustring md4;
        const TempFile* sign = nullptr;
        int* fd = nullptr;  // the file's descriptor while the receive's observer keeps it
    };
    ReceivedContent received_content;
    // The local file's content hash as the patch pass read it, whole, while it rebuilt the
    // download from it (the basis: md4 empty when the pass could not tell it), and the file's
    // state when that pass opened it. The conflict test takes the hash instead of reading the
    // file again only while the file it looks at is in that very state (basis_usable).
    struct BasisSeen {
        LocalSnapshot opened;
        ustring md4;
    };
    BasisSeen basis_seen;
    bool basis_usable = false;

    std::atomic<int> abort_flag{0};
    int last_error = 0;
    int sys_err_count = 0;
    time_t last_err_io_time = 0;
    size_t patch_err_count = 0;
    // The counts of the retry rule for the event in work (from the Attempts it came with).
    unsigned failed_attempts = 0;
    unsigned item_failed_attempts = 0;
    // Set when the request runner met the abort flag (and reset it) during the attempt in
    // work: the attempt was stopped, it did not fail.
    bool attempt_aborted = false;
    // Attempts in a row, of any event, that failed for want of a connection (the wait after
    // the next one), and ConnectionChanged's count as the attempt in work began.
    unsigned connection_failures = 0;
    uint64_t attempt_connection = 0;
    static inline std::atomic<uint64_t> connection_changes{0};
    // Why the attempt in work failed, when an operation knows better than its code; reset
    // before each attempt.
    const char* failure_reason = nullptr;
    NotifyEventType notify_event_type = NOTIFY_NONE;
    int notify_file_status = -1;
    size_t walk_pushes = 0;  // events the walk in work has filed, for WaitForRoom's pace
    // What the walk taken had left when a worker handed it back part way (else null).
    std::shared_ptr<EventManager::RetryState> walk_left;
    // While a rescan compares: whether WaitForRoom may ask it to leave the rest for later
    // instead of waiting, and whether it has.
    bool walk_may_leave = false;
    bool walk_leave = false;
    // Workers whose loop runs, and those of them waiting in WaitForRoom.
    static inline std::atomic<int> running_workers{0};
    static inline std::atomic<int> waiting_walkers{0};
    // The event manager's wake-up generation as the loop pass read it before it looked for
    // work: a hand-back's wait ends on any change since, so a resume that came after the
    // pause flag was read is not missed.
    uint64_t seen_work = 0;
    std::mutex worker_state_lock;
    ProcessEvent_T m_current_event;  // guarded by worker_state_lock
    EventContext context;
    PStream trans_stream;
    std::atomic<PauseType_T*> pause_instance{nullptr};
    OperationScript operation_script;
    // The item of an upload attempt: its folder opened beneath the session folder, and the
    // one stat the attempt works from (the threshold, "file"."size" and the change test).
    struct UploadItem {
        int dir_fd = -1;      // the item's folder; -1 between attempts
        ustring name;         // the item's name in that folder
        ustring reach;        // "/proc/self/fd/<dir_fd>/<name>": the item, with no link followed
        FILE_INFO info;       // the first stat
        LocalSnapshot stamp;  // the same stat's size, nanosecond times and inode
        struct stat seen {};  // the same stat as taken
        int content_fd = -1;  // the lock probe's read-only descriptor of the file, or -1
        // The file-time clock just before the first stat: the content read is the content the
        // file had then or later, so any write after it is a newer time.
        struct timespec looked_at {};
        bool content_read = false;  // the hash-and-signature pass read the file through it
    };
    UploadItem upload_item;  // worker thread only

    // The items waiting for their flushes, oldest first (worker thread only), and their
    // sessions for the control thread's drop (under worker_state_lock).
    std::vector<PendingCommit> pending;
    std::multiset<uint64_t> pending_sessions;  // guarded by worker_state_lock
    // Set by the loop: Submit queues instead of waiting. And set by Submit when it did.
    bool defer_commits = false;
    bool staged = false;
    // The folders MakeParents made for the event in work (their entries must reach the disk
    // before its record is committed).
    std::vector<ustring> made_folders;
    // A copy of the descriptor the event in work's new signature file was created with, for
    // its flush (Submit hands it to the flusher when the record names that file), or -1.
    ustring signature_copy_path;
    int signature_copy = -1;
    void KeepSignatureCopy(const ustring& path, int fd);
    void DropSignatureCopy();
};
