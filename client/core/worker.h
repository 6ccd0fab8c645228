// Worker: one of the daemon's tasks that carry out change events, one at a time. This header
// holds the whole class; its members are defined in several sources of client/core, one per
// concern:
//   worker.cpp           server requests and the request cache
//   worker-loop.cpp      the task loop, intake, dispatch, error handling, completion, the drop
//                        handshake and the status the control thread reads
//   worker-commit.cpp    the local item against its record, and the database commits
//   worker-filter.cpp    the filter tests
//   worker-upload.cpp    UploadLocal
//   worker-download.cpp  DownloadRemote
//   worker-remove.cpp    RemoveLocal, RemoveRemote and the moves into the recycle folder
//   worker-expand.cpp    ExpandDeleteEvent, Expand, Rescan, CreateDirSelfEvent,
//                        ExpandServerDeleteEvent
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
// - It returns 0 or a negative ErrorCode; HandleError turns that into done, retry after
//   kRetryWaitSec (the cache and context kept), or hand-back (both cleared). It sets
//   notify_event_type for the "recent_file" report, or leaves the NOTIFY_NONE that the filter
//   test set; a filtered event ends with 0.
// - Long walks test abort_flag between items and return -1 when it is set. The abort flag is
//   cleared before every event; a transfer sees it through the request runner.
// - A failed patch raises patch_err_count and returns ERR_SYS; once HandleError has answered
//   the limit, download_without_basis is set and the retry must ask for the whole content.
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
//   shared runner (client/core/server-runner.h: header, keep-alive maps, 90 s reply wait,
//   abort flag, masked DEBUG lines). A reply with "error" is success (0); map it with
//   ReplyError (ERR_SERVER for numbers ProtoResp2ErrorCode leaves at 0). A failed send or
//   receive gives streamErr2DaemonErr: ERR_IO keeps the request cache (a retry resumes),
//   the others clear it; an abort gives ERR_INT, or ERR_CH_CONNECTION_ABORT while paused.
// - Binary values of replies are received into the working folder (working_directory); a
//   binary the response already names (a partly received download) is resumed in place.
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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "client/core/registry.h"
#include "client/core/server-runner.h"
#include "client/event-db.h"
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
class WhiteListCpp;
struct FilterLocalEvent;

// A server error number as the daemon's ErrorCode; 0 (after a CRIT line) for internal
// server errors and numbers of no handled family.
int ProtoResp2ErrorCode(uint32_t perr);

// What HandleError makes of an operation's result; -1 stands for the codes without an action.
enum {
    ACTION_DONE = 0,          // the event is finished
    ACTION_RETRY = 1,         // keep the event and run it again after the retry wait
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

    // The waits of the loop, in seconds; tests shorten them.
    static inline unsigned kIdleWaitSec = 1;
    static inline unsigned kHandBackWaitSec = 2;
    static inline unsigned kRetryWaitSec = 3;
    static inline unsigned kPausedSleepSec = 1;

    explicit Worker(TaskManager* owner = nullptr, TaskContext* ctx = nullptr);
    ~Worker() override;

    // ---- task operations (worker-loop.cpp) ----
    int Pause() override;
    int Resume() override;
    int Stop() override;
    int SetAbort(bool abort) override;

    // ---- control-thread interface (worker-loop.cpp) ----
    void setPauseInstance(PauseType_T* p) { pause_instance.store(p); }
    void GetCurrentProcessEventInfo(ProcessEvent_T& e);
    // The "get_status" snapshot: what the worker transfers and how far; zeros when the task
    // is paused or stopped, and byte counts only while a file's data is moving.
    void GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& w_type,
                          uint64_t& sent, uint64_t& total_size);

    // ---- what the worker is working on (worker-loop.cpp) ----
    void SetCurrentProcessEventInfo(uint64_t sess_id, const ustring& path, WorkingType w_type);
    void ClearCurrentProcessEventInfo();
    void AdjustCurrentProcessEventInfo();

    // ---- intake, dispatch and completion (worker-loop.cpp; worker thread only) ----
    int ProcessEvent();   // the operation's result
    int HandleError(int err);  // an action, or -1 for a code without one
    int NotifyEvent(NotifyEventType type);
    void NotifyAbortDone();

    // ---- accessors ----
    ustring GetPath() const { return context.current_event.m_path; }
    ustring GetFullPath() const { return context.full_path; }
    ustring GetWorkingDirectory() const { return context.working_directory; }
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
    int UpdateDatabaseInfo(const ClientFileEventInfo& record);
    int RemoveDatabaseInfo();
    int CommitDatabaseUpload(const PObject& request, const PObject& reply,
                             const ClientFileEventInfo& base, const ustring& sign_path);
    int CommitDatabaseDownload(const PObject& reply, const ClientFileEventInfo& base,
                               const ustring& sign_path);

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
    int Rescan();
    void CreateDirSelfEvent();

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

    // ---- expansion (worker-expand.cpp) ----
    // Queues a server remove of each existing direct child of folder `path` whose sync id is
    // not above sync_id (sess_id is not used). 0, or -1 when aborted or the listing fails.
    int ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id);

    // ---- server requests (worker.cpp) ----
    // Borrow, greet, run `exchange`, renew or drop, give back (see the header comment).
    int ServerRequest(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                      const PObject& reply);
    int RequestChannel(Connection* conn, uint64_t view_id);
    int EstablishConnection(Connection* conn);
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

    // The request of the event in work, kept across its retries (resume token included),
    // and the reply a retry resumes from.
    PObject cached_request;
    PObject cached_response;
    ustring upload_sign_file;  // the new signature of a resumable upload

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
    int Run(Operation op);

    void Log(Note note, const NoteArgs& args) override;
    int StreamFailure(int stream_code) override { return streamErr2DaemonErr(stream_code); }
    int MapServerError(uint32_t code) override { return ProtoResp2ErrorCode(code); }

    int ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadFile(Channel& ch, const PObject& request, PObject& response);
    // Fetches a resume token into request and cached_request; 0 with the server's "error"
    // reply copied into response, or a negative code.
    int FetchResumeToken(Channel& ch, PObject& request, PObject& response);
    // Forgets the token when the reply says the server no longer knows it.
    void ForgetStaleToken(const PObject& reply, PObject& request);
    // The common steps of both commits; `fill` sets the content and attribute fields.
    int CommitRecord(const PObject& reply, const std::function<void(ClientFileEventInfo&)>& fill);
    // Forgets the event: counters and flags that live as long as one event.
    void ResetEventState();

    std::atomic<int> abort_flag{0};
    int last_error = 0;
    int sys_err_count = 0;
    time_t last_err_io_time = 0;
    size_t patch_err_count = 0;
    // Set when the patch-error limit was met: the download's next attempt asks for the whole
    // content, without a basis. Lives as long as the event.
    bool download_without_basis = false;
    NotifyEventType notify_event_type = NOTIFY_NONE;
    int notify_file_status = -1;
    std::mutex worker_state_lock;
    ProcessEvent_T m_current_event;  // guarded by worker_state_lock
    EventContext context;
    PStream trans_stream;
    std::atomic<PauseType_T*> pause_instance{nullptr};
    OperationScript operation_script;
};
