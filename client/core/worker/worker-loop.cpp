// The worker's task loop: event intake, context, dispatch, error handling, completion, the
// drop handshake with the control thread and the status snapshot it reads.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "client/core/server/connection-pool.h"
#include "client/core/session/registry.h"
#include "client/core/session/ui-ipc.h"
#include "client/core/worker/flusher.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "lib/safe-path.h"

namespace {

constexpr const char* kComp = "worker_debug";

struct ErrorRow {
    int action;  // -1: the code has no action
    ErrorType report;
};

// Indexed by the negated ErrorCode, ERR_OK to ERR_LOCKED_FILE.
constexpr ErrorRow kErrorTable[] = {
    {ACTION_DONE, ERR_NONE},               // ERR_OK
    {ACTION_RETURN_EVENT, ERR_NONE},       // ERR_INT
    {ACTION_RETRY, ERR_NONE},              // ERR_IO
    {ACTION_RETRY, ERR_NONE},              // ERR_SYS (see the counters)
    {-1, ERR_NONE},                        // ERR_INVAL
    {-1, ERR_NONE},                        // ERR_PROTO
    {ACTION_RETURN_EVENT, ERR_CONNECTION}, // ERR_AUTH
    {ACTION_RETRY, ERR_NONE},              // ERR_SERVER
    {-1, ERR_NONE},                        // ERR_CONFLICT
    {ACTION_RETRY, ERR_NONE},              // ERR_TIMEOUT
    {ACTION_RETURN_EVENT, ERR_CONNECTION}, // ERR_VERSION
    {-1, ERR_NONE},                        // ERR_NOENT
    {-1, ERR_NONE},                        // ERR_USER
    {-1, ERR_NONE},                        // ERR_PASSWORD
    {ACTION_RETURN_EVENT, ERR_SESSION},    // ERR_NAXDISABLE
    {ACTION_RETURN_EVENT, ERR_SESSION},    // ERR_QUOTA
    {ACTION_RETURN_EVENT, ERR_SESSION},    // ERR_DISKFULL
    {-1, ERR_NONE},                        // ERR_SYNCFOLDER_MISS
    {ACTION_RETURN_EVENT, ERR_SESSION},    // ERR_VIEW
    {ACTION_RETURN_EVENT, ERR_SESSION},    // ERR_PERMISS
    {-1, ERR_NONE},                        // ERR_VIEW_PATH
    {ACTION_RETRY, ERR_NONE},              // ERR_CH_CONNECTION_ABORT
    {ACTION_RETURN_EVENT, ERR_SESSION},    // ERR_LOCAL_DISKFULL
    {ACTION_RETURN_EVENT, ERR_FILE},       // ERR_LOCKED_FILE
};
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == static_cast<size_t>(-ERR_MAX));

// ERR_SYS is retried this many times in a row before the event is handed back.
constexpr int kSysErrorRetries = 3;

// By NotifyEventType: the file-status value a completed event leaves, and the event type of
// its "recent_file" report (EV_EMPTY: none).
constexpr int kFileStatusOf[] = {FSTAT_SYNCED, FSTAT_UNSUPPORT, FSTAT_SYNCED,
                                 FSTAT_UNKNOWN, FSTAT_SYNCED,    FSTAT_UNKNOWN};
constexpr Event::Type kReportTypeOf[] = {Event::EV_EMPTY,  Event::EV_EMPTY,  Event::EV_MODIFY,
                                         Event::EV_REMOVE, Event::EV_MODIFY, Event::EV_REMOVE};

const char* const kWorkingFolderName = "/.VellamorWorkingDirectory";
const char* const kSignFolderName = "/db/sign";

}  // namespace

void Worker::EventContext::clear() {
    current_event.clear();
    root_entry.clear();
    database_record = ClientFileEventInfo();
    transfers_noted = true;
    content_place = FileEventDB::ContentPlace();
    content_hash.clear();
    working_directory.clear();
    sign_directory.clear();
    full_path.clear();
}

int Worker::Pause() {
    abort_flag.store(1);
    const int rc = Task::Pause();
    EventManager::getInstance().Wake();  // out of an idle wait
    return rc;
}

int Worker::Resume() {
    last_error = 0;
    abort_flag.store(0);
    return Task::Resume();
}

int Worker::Stop() {
    abort_flag.store(1);
    const int rc = Task::Stop();
    EventManager::getInstance().Wake();  // out of an idle wait
    return rc;
}

void Worker::GetCurrentProcessEventInfo(ProcessEvent_T& e) {
    std::lock_guard<std::mutex> lock(worker_state_lock);
    e = m_current_event;
}

void Worker::SetCurrentProcessEventInfo(uint64_t sess_id, const ustring& path, WorkingType w_type) {
    std::lock_guard<std::mutex> lock(worker_state_lock);
    m_current_event.session_id = sess_id;
    m_current_event.path = path;
    m_current_event.working_type = w_type;
}

void Worker::ClearCurrentProcessEventInfo() { SetCurrentProcessEventInfo(0, ustring(""), W_TYPE_NONE); }

void Worker::AdjustCurrentProcessEventInfo() {
    const Event& ev = context.current_event;
    if (ev.isExpand() || ev.isRescan())
        ClearCurrentProcessEventInfo();
    else
        SetCurrentProcessEventInfo(ev.m_sess_id, ev.m_path, W_TYPE_NONE);
}

void Worker::GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& w_type,
                              uint64_t& sent, uint64_t& total_size) {
    const State state = GetState();
    if (state == PAUSE || state == STOP) {
        session_id = 0;
        path.clear();
        w_type = W_TYPE_NONE;
        sent = 0;
        total_size = 0;
        return;
    }
    ustring key;
    trans_stream.GetStatus(key, sent, total_size);
    if (key != "file.file.data") {
        sent = 0;
        total_size = 0;
    }
    ProcessEvent_T e;
    GetCurrentProcessEventInfo(e);
    session_id = e.session_id;
    path = e.path;
    w_type = e.working_type;
}

int Worker::RunOperation(Operation op) {
    if (operation_script) return operation_script(op);
    switch (op) {
    case Operation::kUploadLocal:
        return UploadLocal();
    case Operation::kDownloadRemote:
        return DownloadRemote();
    case Operation::kRemoveRemote:
        return RemoveRemote();
    case Operation::kRemoveLocal:
        return RemoveLocal();
    case Operation::kExpandDeleteEvent:
        return ExpandDeleteEvent();
    case Operation::kExpand:
        return Expand();
    case Operation::kRescan:
        return Rescan();
    }
    return ERR_INT;
}

int Worker::ProcessEvent() {
    const Event& ev = context.current_event;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): processEvent %s...\n", GetId(),
         ev.m_path.c_str_utf8());
    if (ev.isSubDirRescan()) return RunOperation(Operation::kExpandDeleteEvent);
    if (ev.isLocalEvent())
        return RunOperation(ev.m_type == Event::EV_REMOVE ? Operation::kRemoveRemote : Operation::kUploadLocal);
    return RunOperation(ev.m_type == Event::EV_REMOVE ? Operation::kRemoveLocal : Operation::kDownloadRemote);
}

int Worker::HandleError(int err) {
    const int id = GetId();
    if (err > 0 || err <= ERR_MAX) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] worker(%d): worker: unknown error code [%d].\n", err);
        return -1;
    }
    VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Worker (%d): HandleError: %s.\n", id,
         GetErrorString(err));
    const ErrorRow& row = kErrorTable[-err];
    int action = row.action;
    if (action < 0) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] worker(%d): Worker (%d): unexpected error code [%d].\n",
             id, err);
        return action;
    }
    if (err == ERR_SYS) {
        ClearCache();
        if (++sys_err_count > kSysErrorRetries) {
            sys_err_count = 0;
            action = ACTION_RETURN_EVENT;
        }
        if (patch_err_count == kPatchErrorLimit + 1) {
            // The server's patches keep failing against an unchanged basis. Dropping the event
            // would leave the old version for good while the pull goes past the change: the
            // version is fetched once more, whole, without a basis.
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): Worker (%d): patch error count has reached limit, event "
                 "will be dropped.\n",
                 id);
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Worker (%d): '%s' is fetched once more, whole\n", id,
                 context.full_path.c_str_utf8());
            patch_err_count = kWholeFetch;
        } else if (patch_err_count > kWholeFetch) {
            // The whole content failed its check too: the change is set aside.
            SetAside(failed_attempts + 1, "its patches and its whole content fail their checks");
            patch_err_count = 0;
            action = ACTION_DONE;
        }
    } else {
        sys_err_count = 0;
        patch_err_count = 0;
        if (err == ERR_LOCAL_DISKFULL) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): get disk full\n");
            ClearCache();
        }
    }
    switch (row.report) {
    case ERR_SESSION:
        UI_IPC::ReportSessionErrorToUI(context.root_entry.sess_id, err);
        break;
    case ERR_CONNECTION: {
        ConnectionPool* pool = g_pool.load();
        const int conn_id = pool ? static_cast<int32_t>(pool->getConnectionId()) : 0;
        UI_IPC::ReportConnectionErrorToUI(conn_id, err);
        break;
    }
    case ERR_FILE: {
        Event ev;
        ev.m_path = context.current_event.m_path;
        ev.m_sess_id = context.current_event.m_sess_id;
        ev.m_mode = context.current_event.m_mode;
        UI_IPC::ReportFileLockedEventToUI(ev, err);
        break;
    }
    case ERR_NONE:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): No type for error: %d\n", err);
        break;
    }
    return action;
}

int Worker::NotifyEvent(NotifyEventType type) {
    Event ev;
    const int t = static_cast<int>(type);
    ev.m_type = t >= 0 && t < static_cast<int>(sizeof(kReportTypeOf) / sizeof(kReportTypeOf[0]))
                    ? kReportTypeOf[t]
                    : Event::EV_EMPTY;
    ev.m_path = context.current_event.m_path;
    ev.m_sess_id = context.current_event.m_sess_id;
    ev.m_mode = context.current_event.m_mode;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): event type = %d, path = %s\n",
         static_cast<int>(ev.m_type), ev.m_path.c_str_utf8());
    if (ev.m_type != Event::EV_EMPTY) UI_IPC::ReportFileEventToUI(ev);
    return 0;
}

void Worker::NotifyAbortDone() {
    PauseType_T* p = pause_instance.load();
    if (!p) return;
    const int id = GetId();
    {
        std::lock_guard<std::mutex> lock(p->pause_mutex);
        // Forget the record before the count can reach 0: the control thread frees it then.
        pause_instance.store(nullptr);
        if (p->count > 0) --p->count;
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): worker %d done abort\n", id);
        if (p->count == 0) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): worker %d signal the command thread\n",
                 id);
            p->pause_cond.notify_all();
        }
    }
}

void Worker::LetGoOfEvent() {
    ClearCache();
    context.clear();
    ResetEventState();
}

void Worker::ResetEventState() {
    notify_event_type = NOTIFY_NONE;
    made_folders.clear();
    patch_err_count = 0;
    failed_attempts = 0;
    item_failed_attempts = 0;
    failure_reason = nullptr;
    attempt_aborted = false;
    walk_left.reset();
}

bool Worker::ItemAtFault(int err) {
    switch (err) {
    // The connection or the server as a whole: whatever the item, the next attempt may pass.
    case ERR_IO:
    case ERR_TIMEOUT:
    case ERR_CH_CONNECTION_ABORT:
    case ERR_AUTH:
    case ERR_VERSION:
    // The session's account, view or disks: they pass once the user has seen to them.
    case ERR_NAXDISABLE:
    case ERR_QUOTA:
    case ERR_DISKFULL:
    case ERR_VIEW:
    case ERR_LOCAL_DISKFULL:
    // The server's "access denied": reported as the session's error, and so one of its
    // failures, retried until the user has the right again, never set aside per item.
    case ERR_PERMISS:
        return false;
    default:
        return true;
    }
}

unsigned Worker::RetryDelayMs(unsigned failures) {
    uint64_t delay = kRetryFirstMs;
    for (unsigned i = 1; i < failures && delay < kRetryLongestMs; ++i) delay *= 2;
    return static_cast<unsigned>(std::min<uint64_t>(delay, kRetryLongestMs));
}

bool Worker::NameTooLong() const {
    const std::string path = context.current_event.m_path.c_str_utf8();
    // The held folder knows its file system's limit; an entry without one asks by path.
    const HeldFolder* held = context.root_entry.folder.get();
    long limit = held ? held->name_max()
                      : pathconf(context.root_entry.local_path.c_str_utf8(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start > static_cast<size_t>(limit)) return true;
        start = end + 1;
    }
    return false;
}

namespace {

// The server changes set aside (Worker::WasSetAside): a set for the look-up, a queue for the
// order in which they are forgotten.
struct SetAsideChanges {
    using Key = std::tuple<uint64_t, std::string, uint64_t>;  // session, path, sync id
    std::mutex lock;
    std::set<Key> keys;
    std::deque<Key> order;
};

SetAsideChanges& SetAsideSet() {
    static SetAsideChanges* set = new SetAsideChanges;  // outlives every worker thread
    return *set;
}

// A server change with a version of its own: not a forced download, nor a change without one.
bool SetAsideKey(const Event& ev, SetAsideChanges::Key& key) {
    if (!ev.isServerEvent() || ev.m_sync_id == 0 || ev.m_sync_id == Event::FORCED_SYNC_ID)
        return false;
    key = SetAsideChanges::Key(ev.m_sess_id, ev.m_path.c_str_utf8(), ev.m_sync_id);
    return true;
}

}  // namespace

bool Worker::WasSetAside(const Event& ev) {
    SetAsideChanges::Key key;
    if (!SetAsideKey(ev, key)) return false;
    SetAsideChanges& set = SetAsideSet();
    std::lock_guard<std::mutex> guard(set.lock);
    return set.keys.count(key) != 0;
}

void Worker::ForgetSetAside() {
    SetAsideChanges& set = SetAsideSet();
    std::lock_guard<std::mutex> guard(set.lock);
    set.keys.clear();
    set.order.clear();
}

void Worker::SetAside(unsigned attempts, const char* reason) {
    SetAsideChanges::Key key;
    if (SetAsideKey(context.current_event, key)) {
        SetAsideChanges& set = SetAsideSet();
        std::lock_guard<std::mutex> guard(set.lock);
        if (set.keys.insert(key).second) {
            set.order.push_back(key);
            if (set.order.size() > kSetAsideKept) {
                set.keys.erase(set.order.front());
                set.order.pop_front();
            }
        }
    }
    const char* path = context.full_path.c_str_utf8();
    const std::string ev = context.current_event.toString().c_str_utf8();
    if (attempts == 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): '%s' is set aside at once (%s) until it changes "
             "again: %s\n",
             GetId(), path, reason, ev.c_str());
    } else {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): '%s' is set aside after %u failed attempts (%s) "
             "until it changes again: %s\n",
             GetId(), path, attempts, reason, ev.c_str());
    }
}

void Worker::ConnectionChanged() {
    connection_changes.fetch_add(1);
    EventManager::getInstance().Wake();
}

std::shared_ptr<Worker::Attempts> Worker::LeftOver(bool with_cache) {
    auto left = std::make_shared<Attempts>();
    left->failures = failed_attempts;
    left->item_failures = item_failed_attempts;
    left->patch_errors = patch_err_count;
    if (with_cache) {
        // A retry continues from what the last attempt got (the request with its resume
        // token, the bytes received): the cache rides with the event; a hand-back's cache is
        // cleared with the context.
        left->working_directory = context.working_directory;
        left->cached_request = cached_request;
        left->cached_response = cached_response;
        left->upload_sign_file = upload_sign_file;
        cached_request.clear();
        cached_response.clear();
        upload_sign_file.clear();
    }
    return left;
}

void Worker::FailedAttempt(int err, int action) {
    unsigned delay = 0;
    std::shared_ptr<Attempts> left;
    if (abort_flag.load() != 0 || attempt_aborted || pause_instance.load() != nullptr) {
        // Stopped from outside: the attempt does not count, and the event goes back as it is;
        // a pause of its session keeps its transfer with it, for after the resume.
        if (abort_flag.load() != 0 || pause_instance.load() == nullptr || !cached_request.isMap() ||
            cached_request.asMap().empty()) {
            RedoEvent();
            return;
        }
        left = LeftOver(true);
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): '%s' waits for its session's resume, its transfer "
             "kept\n",
             GetId(), context.current_event.m_path.c_str_utf8());
    } else if (ChannelFailed()) {
        // No connection to try the item with: nothing was learnt about it.
        WaitForConnection(err, action);
        return;
    } else {
        ++failed_attempts;
        if (ItemAtFault(err) && ++item_failed_attempts >= kItemAttempts) {
            SetAside(failed_attempts, failure_reason ? failure_reason : GetErrorString(err));
            DoneEvent();
            return;
        }
        left = LeftOver(action != ACTION_RETURN_EVENT);
        delay = RetryDelayMs(failed_attempts);
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): '%s' is tried again in %u ms (attempt %u)\n",
             GetId(), context.current_event.m_path.c_str_utf8(), delay, failed_attempts + 1);
    }
    if (EventManager::getInstance().DeferEvent(this, context.current_event, delay, std::move(left)) != 0)
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): failed to redo event\n", GetId());
    LetGoOfEvent();
    // A drop that chose this worker meanwhile need not wait for its next pass.
    NotifyAbortDone();
}

void Worker::WaitForConnection(int err, int action) {
    ++connection_failures;
    const unsigned wait = RetryDelayMs(connection_failures);
    VLOG(Logger::L_INFO, kComp,
         "[INFO] worker(%d): Worker (%d): no connection to the server (%s): '%s' waits for it, "
         "the worker %u ms at most\n",
         GetId(), GetErrorString(err), context.current_event.m_path.c_str_utf8(), wait);
    // Due at once: whichever worker next finds a connection takes it.
    EventManager& events = EventManager::getInstance();
    if (events.DeferEvent(this, context.current_event, 0, LeftOver(action != ACTION_RETURN_EVENT)) != 0)
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): failed to redo event\n", GetId());
    LetGoOfEvent();
    NotifyAbortDone();
    // Read before the look at the connection's count: a change after the look also moves the
    // generation (ConnectionChanged wakes every wait), so the wait below ends with it.
    const uint64_t seen = events.WorkGeneration();
    if (connection_changes.load() != attempt_connection) return;
    // Parked items whose flush has ended are to be committed first; while items wait for a
    // flush, the end of its round wakes the wait (it wakes the waits for work alone).
    const bool parked = !pending.empty();
    Flusher::IdleWaiter flush_waiter(parked);
    Flusher& flusher = Flusher::getInstance();
    for (const PendingCommit& item : pending) {
        if (flusher.State(item.flush_ticket) != Flusher::kPending) return;
    }
    events.WaitForWork(*this, seen, wait,
                       parked ? EventManager::Wants::kWork : EventManager::Wants::kDone);
}

void Worker::DoTask() {
    const int id = GetId();
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d) up\n", id);
    // Counted while the loop runs, however it ends.
    struct Running {
        Running() { ++running_workers; }
        ~Running() { --running_workers; }
    } running;
    // Records wait for their flushes in `pending` while the worker goes on (Submit).
    defer_commits = true;
    for (;;) {
        // A stop, a pause and a drop of a session's events find nothing of this worker's
        // still waiting for its commit.
        if (!pending.empty() && (pause_instance.load() != nullptr || GetState() != RUN))
            FinishPending();
        NotifyAbortDone();
        const State state = GetState();
        if (state == STOP) {
            ClearCache();
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d) down\n", id);
            return;
        }
        if (state == PAUSE) {
            std::this_thread::sleep_for(std::chrono::seconds(kPausedSleepSec));
            continue;
        }
        // Read before asking, so that work filed in between still ends the idle wait (the
        // flusher's end of a round counts as work too, while items wait for one).
        Flusher::IdleWaiter flush_waiter(!pending.empty());
        seen_work = EventManager::getInstance().WorkGeneration();
        AdvancePending(false, true);
        if (!context.current_event.isValid() && pending.size() >= kMaxPending) {
            AdvancePending(true, true);
            continue;
        }
        if (GetEvent() < 0) {
            ClearCurrentProcessEventInfo();
            // Nothing else to carry: the ready items need not wait for their round.
            if (HoldsReady()) {
                AdvancePending(false, true, true);
                continue;
            }
            EventManager::getInstance().WaitForWork(*this, seen_work, kIdleWaitSec * 1000);
            continue;
        }
        flush_waiter.Release();
        if (UpdateContext() < 0) continue;
        // An abort meant for an earlier event must not reach this one.
        SetAbort(false);
        if (pause_instance.load() != nullptr) {
            // A drop chose this worker for the event it has just taken, and the abort that came
            // with it was cleared above: give the event back untouched and confirm.
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Worker (%d): session %" PRIu64
                 " is being dropped, process this event (%s) later\n",
                 id, context.current_event.m_sess_id, context.current_event.m_path.c_str_utf8());
            ClearCurrentProcessEventInfo();
            RedoEvent();
            continue;
        }
        if (context.current_event.isRescan()) {
            if (RunOperation(Operation::kRescan) == kWalkLeft) {
                // The walk went back with the rest of it: nothing is done yet.
                LetGoOfEvent();
                continue;
            }
            DoneEvent();
            continue;
        }
        if (context.current_event.isExpand()) {
            RunOperation(Operation::kExpand);
            DoneEvent();
            continue;
        }
        // The same server change pulled again after it was set aside: it waits for the
        // path's next change.
        if (WasSetAside(context.current_event)) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Worker (%d): '%s' was set aside and has not changed since: "
                 "%s\n",
                 id, context.full_path.c_str_utf8(),
                 context.current_event.toString().c_str_utf8());
            DoneEvent();
            continue;
        }
        // No attempt can create a name the file system refuses: it is given up at once.
        if (NameTooLong()) {
            SetAside(0, "a name longer than the file system allows");
            DoneEvent();
            continue;
        }
        failure_reason = nullptr;
        staged = false;
        attempt_aborted = false;
        channel_failed = false;
        attempt_connection = connection_changes.load();
        const int r = ProcessEvent();
        // A request that got its connection ends the series of failed connects.
        if (!ChannelFailed()) connection_failures = 0;
        ClearCurrentProcessEventInfo();
        const int action = HandleError(r);
        if (staged) {
            // The event's record waits for its flush: the event is parked, not done.
            ParkEvent();
            continue;
        }
        if (action == ACTION_DONE) {
            DoneEvent();
            continue;
        }
        // A code without an action is retried as a retry is, under the same bound.
        if (action < 0) VLOG(Logger::L_CRIT, kComp, "[CRIT] worker(%d): abort()\n");
        FailedAttempt(r, action);
    }
}

int Worker::GetEvent() {
    if (context.current_event.isValid()) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): current event is valid: %s\n",
             context.current_event.toString().c_str_utf8());
        AdjustCurrentProcessEventInfo();
        return 0;
    }
    Event ev;
    std::shared_ptr<EventManager::RetryState> left;
    if (EventManager::getInstance().PullEvent(this, ev, &left) < 0 || !ev.isValid()) {
        ClearCache();
        context.clear();
        return -1;
    }
    context.current_event = ev;
    ClearCache();
    ResetEventState();
    if (auto* earlier = dynamic_cast<Attempts*>(left.get())) {
        // An earlier attempt of this very event failed: go on counting, and resume its
        // transfer. The files now belong to this worker's cache.
        failed_attempts = earlier->failures;
        item_failed_attempts = earlier->item_failures;
        patch_err_count = earlier->patch_errors;
        cached_request = earlier->cached_request;
        cached_response = earlier->cached_response;
        upload_sign_file = earlier->upload_sign_file;
        earlier->cached_request.clear();
        earlier->cached_response.clear();
        earlier->upload_sign_file.clear();
    } else {
        walk_left = std::move(left);  // a walk left part way: it goes on from there
    }
    AdjustCurrentProcessEventInfo();
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): current event: %s\n", GetId(),
         ev.toString().c_str_utf8());
    return 0;
}

int Worker::UpdateContext() {
    const int id = GetId();
    const Event& ev = context.current_event;
    Registry::Entry entry;
    if (Registry::getInstance().Find(ev.m_sess_id, entry) != 1) {
        VLOG(Logger::L_NOTICE, kComp,
             "[NOTE] worker(%d): registry entry (with session %" PRIu64 ") is removed\n",
             ev.m_sess_id);
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    // The copy shares the session's stores: they stay alive for this event even when the
    // session is removed meanwhile.
    context.root_entry = entry;
    context.working_directory = entry.local_path + kWorkingFolderName;
    context.sign_directory = entry.config_path + kSignFolderName;
    context.full_path = ev.m_path == "/" ? entry.local_path : entry.local_path + ev.m_path;

    if (!Registry::getInstance().FolderIntact(entry)) {
        // The session's folder was replaced: nothing in it is touched. A walk is dropped (the
        // next set-up rescans), any other event waits with the paused session.
        ClearCurrentProcessEventInfo();
        if (ev.isExpand() || ev.isRescan()) {
            DoneEvent();
        } else {
            RedoEvent();
        }
        return -1;
    }
    if (entry.pause && !ev.isExpand() && !ev.isRescan()) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] worker(%d): Worker (%d): session %" PRIu64
             " is paused, process this event (%s) later\n",
             id, ev.m_sess_id, ev.m_path.c_str_utf8());
        ClearCurrentProcessEventInfo();
        RedoEvent();
        return -1;
    }
    VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Worker (%d): current event: %s\n", id,
         ev.toString().c_str_utf8());
    if (!entry.recursive) {
        bool filtered;
        if (ev.isDir()) {
            filtered = ev.m_path != "/";
        } else {
            const std::string p = ev.m_path.c_str_utf8();
            filtered = std::count(p.begin(), p.end(), '/') >= 2;
        }
        if (filtered) {
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): filter out recursive events (%s, %s)\n",
                 ev.m_path.c_str_utf8(), ev.isDir() ? "dir" : "file");
            ClearCurrentProcessEventInfo();
            DoneEvent();
            return -1;
        }
    }
    LoadRecord();
    context.transfers_noted = true;
    if (!ev.isDir()) SettleTransfers();
    return 0;
}

void Worker::LoadRecord() {
    const Event& ev = context.current_event;
    ClientFileEventInfo rec;
    FileEventDB* db = GetEventDatabase();
    // A server's version of a file may be copied from a local one with its content: where
    // that lies is read with the row, in the same transaction.
    const bool may_copy = ev.isServerEvent() && !ev.isDir() && ev.m_type != Event::EV_REMOVE &&
                          ev.m_sync_id != Event::FORCED_SYNC_ID && !ev.m_data_hash.empty();
    context.content_place = FileEventDB::ContentPlace();
    context.content_hash.clear();
    int found = -1;
    if (db && may_copy) {
        found = db->getEventInfoAndContent(ev.m_path, rec, ev.m_data_hash, ev.m_sync_id,
                                           context.content_place);
        context.content_hash = ev.m_data_hash;
    } else if (db) {
        found = db->getEventInfo(ev.m_path, rec);
    }
    context.database_record = found == 1 ? rec : ClientFileEventInfo();
}

int Worker::DoneEvent() {
    const int id = GetId();
    const int type = static_cast<int>(notify_event_type);
    notify_file_status = type >= 0 && type < static_cast<int>(sizeof(kFileStatusOf) / sizeof(kFileStatusOf[0]))
                             ? kFileStatusOf[type]
                             : -1;
    if (notify_event_type > NOTIFY_FILTERED) NotifyEvent(notify_event_type);
    notify_event_type = NOTIFY_NONE;

    Event ev;
    if (EventManager::getInstance().DoneEvent(this, ev) < 0 && ev.isValid()) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] worker(%d): Worker (%d): processing event '%s' not yet done.\n", id,
             context.current_event.m_path.c_str_utf8());
        context.current_event = ev;
        ClearCache();
        ResetEventState();
        return -1;
    }
    if (notify_file_status != -1 && !context.full_path.empty())
        FileStatusDB::rmFileStatByPath(context.full_path);
    notify_file_status = -1;
    if (context.current_event.isSubDirRescan()) CreateDirSelfEvent();
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): processing event '%s' done\n",
         id, context.current_event.m_path.c_str_utf8());
    LetGoOfEvent();
    return 0;
}

void Worker::ParkEvent() {
    uint64_t ticket = 0;
    const ClientFileEventInfo& record = pending.back().record;
    if (EventManager::getInstance().ParkEvent(this, record.syncID, ticket) == 0)
        pending.back().park_ticket = ticket;
    pending.back().notify = notify_event_type;
    pending.back().failed_attempts = failed_attempts;
    pending.back().item_failed_attempts = item_failed_attempts;
    pending.back().patch_errors = patch_err_count;
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] worker(%d): Worker (%d): event '%s' waits for its commit\n", GetId(),
         context.current_event.m_path.c_str_utf8());
    LetGoOfEvent();
    staged = false;
}

void Worker::RedoEvent() {
    EventManager& events = EventManager::getInstance();
    if (events.RedoEvent(this, context.current_event) != 0)
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): failed to redo event\n",
             GetId());
    LetGoOfEvent();
    // The event is given back: a drop waiting for this worker need not wait out the pause.
    NotifyAbortDone();
    // The event manager holds a paused session's events back: the resume, or any other work,
    // can be taken at once. Read before the pause flag was, so a resume since is not missed.
    // Parked items whose flush has ended are work as well; a round that ends after this look
    // wakes the wait.
    Flusher::IdleWaiter flush_waiter(!pending.empty());
    Flusher& flusher = Flusher::getInstance();
    for (const PendingCommit& item : pending) {
        if (flusher.State(item.flush_ticket) != Flusher::kPending) return;
    }
    events.WaitForWork(*this, seen_work, kHandBackWaitSec * 1000);
}
