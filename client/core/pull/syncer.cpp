// The server-event puller, and the task loop, request runner hooks and worker wait that it
// shares with the resume puller.
#include "client/core/pull/syncer.h"

#include <time.h>

#include <chrono>
#include <cinttypes>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/core/events/event-generator.h"
#include "client/core/filter/progress-cache.h"
#include "client/core/server/connection-pool.h"
#include "client/core/session/ui-ipc.h"
#include "client/core/worker/worker.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "lib/channel.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "protocol/proto-common.h"

namespace {

constexpr const char* kComp = "syncer_debug";

// The server's error families (the number's bits 12 to 15).
constexpr uint32_t kFamilyMask = 0xF000;
constexpr uint32_t kInternalFamily = 0x7000;

struct SyncerErrorRow {
    int action;
    ErrorType err_type;  // who hears of it: nobody, the session, the connection
};

// Indexed by the negated daemon code, 0 to -20.
constexpr SyncerErrorRow kSyncerErrors[] = {
    {Puller::ACTION_DONE, ERR_NONE},         // ERR_OK
    {Puller::ACTION_RETRY, ERR_NONE},        // ERR_INT
    {Puller::ACTION_RETRY, ERR_NONE},        // ERR_IO
    {Puller::ACTION_RETRY, ERR_NONE},        // ERR_SYS
    {-1, ERR_NONE},                          // ERR_INVAL
    {-1, ERR_NONE},                          // ERR_PROTO
    {Puller::ACTION_RETRY, ERR_CONNECTION},  // ERR_AUTH
    {Puller::ACTION_RETRY, ERR_NONE},        // ERR_SERVER
    {-1, ERR_NONE},                          // ERR_CONFLICT
    {Puller::ACTION_RETRY, ERR_NONE},        // ERR_TIMEOUT
    {Puller::ACTION_RETRY, ERR_CONNECTION},  // ERR_VERSION
    {-1, ERR_NONE},                          // ERR_NOENT
    {-1, ERR_NONE},                          // ERR_USER
    {-1, ERR_NONE},                          // ERR_PASSWORD
    {Puller::ACTION_RETRY, ERR_SESSION},     // ERR_NAXDISABLE
    {-1, ERR_NONE},                          // ERR_QUOTA
    {-1, ERR_NONE},                          // ERR_DISKFULL
    {-1, ERR_NONE},                          // ERR_SYNCFOLDER_MISS
    {Puller::ACTION_RETRY, ERR_SESSION},     // ERR_VIEW
    {Puller::ACTION_RETRY, ERR_SESSION},     // ERR_PERMISS
    {Puller::ACTION_RETRY, ERR_NONE},        // ERR_VIEW_PATH
};
static_assert(sizeof(kSyncerErrors) / sizeof(kSyncerErrors[0]) == 21, "rows 0 to -20");

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------------------
// Puller

Puller::Puller(TaskManager* owner, const char* comp)
    : Task(owner, nullptr), ServerRunner(&abort_flag, &trans_stream), comp(comp) {}

Puller::~Puller() = default;

int Puller::Pause() {
    abort_flag.store(1);
    SetState(PAUSE);
    EventManager::getInstance().Wake();  // out of an idle wait
    return 0;
}

int Puller::Resume() {
    abort_flag.store(0);
    SetState(RUN);
    return 0;
}

int Puller::Stop() {
    abort_flag.store(1);
    SetState(STOP);
    EventManager::getInstance().Wake();  // out of an idle wait
    return 0;
}

void Puller::DoTask() {
    LogStart();
    for (;;) {
        const State state = GetState();
        if (state == STOP) {
            LogStop();
            return;
        }
        if (state == PAUSE) {
            WaitWhilePaused(waits.idle_ms);
            continue;
        }
        // Without a pool (no connection linked yet) there is nobody to ask. The generation is
        // read before looking, so that a session resumed in between still ends the wait.
        const uint64_t seen = EventManager::getInstance().WorkGeneration();
        if (g_pool.load(std::memory_order_acquire) == nullptr || UpdateContext() != 0 ||
            !IsSessionReady()) {
            if (WorkMayFollowEvents()) {
                EventManager::getInstance().WaitForWork(*this, seen, waits.idle_ms,
                                                        EventManager::Wants::kDone);
            } else {
                WaitMs(waits.idle_ms);
            }
            continue;
        }
        WaitAfter(HandleError(PullEvent()));
    }
}

void Puller::WaitAfter(int action) {
    if (action < 0 || action > ACTION_RETRY_LONG_WAIT) {
        VLOG(Logger::L_CRIT, comp, "[CRIT] syncer(%d): abort()\n");
        action = ACTION_RETRY;
    }
    WaitMs(waits.action_ms[action]);
}

int Puller::QueueChange(Registry::Entry& entry, const PObject& change) {
    return PushEvent(entry, change, removed_is_echo);
}

int Puller::PendingServerEvents(uint64_t sess_id) {
    return EventManager::getInstance().GetPendingServerEvent(sess_id);
}

int Puller::WorkThrough(Registry::Entry& entry, uint64_t base,
                        const std::function<void(uint64_t)>& advance) {
    const unsigned long long id = entry.sess_id;
    // A version that the same list later removes, by the path's own removal or by that of a
    // folder above it, is no longer on the server: its path's state is the removal. Queued,
    // its download could be served from an identical local copy and bring back a file the
    // server no longer holds, while the removal of a path without a record (or of a folder
    // above it) is dropped as an echo, so nothing would take the file away again.
    // Likewise a file's version that a later one of the same list replaces: only the last is
    // fetched (a file put twice while the daemon was away is downloaded once). The session
    // root is never removed, and a path that names no place in the folder is refused by the
    // builders whatever follows it: neither is skipped (the spool's rule).
    PObject change;
    int r = changes.Rewind() == 0 ? changes.Next(change) : -1;
    const size_t limit = batch_limit == 0 ? 1 : batch_limit;
    size_t index = 0;
    uint64_t cursor = base;
    std::vector<uint64_t> done_ids;
    for (;;) {
        done_ids.clear();
        // The batch's file states commit together, before the wait below.
        std::optional<FileStatusDB::Batch> states(std::in_place);
        for (size_t n = 0; r == 1 && n < limit; ++n, ++index) {
            if (!Registry::getInstance().IsRegistered(entry)) {
                // Removed while its batch is filed: the rest would find no session, one line
                // each.
                VLOG(Logger::L_NOTICE, comp,
                     "[NOTE] syncer(%d): session %llu is removed, %zu changes of its batch "
                     "dropped\n",
                     id, changes.Count() - index);
                return -1;
            }
            done_ids.push_back(change["sync_id"].asUInt64());
            if (!change["is_removed"].asBool() && changes.RemovedLater(change["path"].asString(), index)) {
                VLOG(Logger::L_DEBUG, comp,
                     "[DEBUG] syncer(%d): '%s' at %llu is removed later in the same list; "
                     "skipped.\n",
                     change["path"].asString().c_str_utf8(),
                     static_cast<unsigned long long>(change["sync_id"].asUInt64()));
            } else if (!change["is_removed"].asBool() && !change["is_dir"].asBool() &&
                       changes.ReplacedLater(change["path"].asString(), index)) {
                VLOG(Logger::L_DEBUG, comp,
                     "[DEBUG] syncer(%d): '%s' at %llu is replaced later in the same list; "
                     "skipped.\n",
                     change["path"].asString().c_str_utf8(),
                     static_cast<unsigned long long>(change["sync_id"].asUInt64()));
            } else {
                QueueChange(entry, change);
            }
            r = changes.Next(change);
        }
        states.reset();
        if (WaitForWorkers(entry.sess_id) != 0) return -1;
        if (r != 1) break;
        // Every change still to come has a sync id of at least the next one's, when the list
        // never goes down: the cursor may pass every done change below it.
        if (!changes.Ordered()) continue;
        const uint64_t next_id = change["sync_id"].asUInt64();
        uint64_t moved = cursor;
        for (uint64_t done : done_ids) {
            if (done < next_id && done > moved) moved = done;
        }
        if (moved == cursor) continue;
        cursor = moved;
        VLOG(Logger::L_DEBUG, comp,
             "[DEBUG] syncer(%d): session %llu: %zu of %zu changes done, cursor %llu\n", id,
             index, changes.Count(), static_cast<unsigned long long>(cursor));
        advance(cursor);
    }
    if (r < 0) {
        VLOG(Logger::L_ERR, comp,
             "[ERROR] syncer(%d): session %llu: the change list could not be read back after "
             "%zu of %zu changes\n",
             id, index, changes.Count());
        return -2;
    }
    return 0;
}

int Puller::WaitForWorkers(uint64_t sess_id) {
    const unsigned long long id = sess_id;
    const Clock::time_point start = Clock::now();
    bool woken = false;  // the last wait ended early: no new DEBUG line for each done event
    for (;;) {
        const uint64_t seen = EventManager::getInstance().WorkGeneration();
        const int n = PendingServerEvents(sess_id);
        Registry::Entry entry;
        if (n < 1) {
            if (Registry::getInstance().Find(sess_id, entry)) return 0;
            VLOG(Logger::L_WARNING, comp,
                 "[WARNING] syncer(%d): session %llu is removed, events might be dropped\n", id);
            return -1;
        }
        const State state = GetState();
        if (state == STOP) {
            VLOG(Logger::L_WARNING, comp,
                 "[WARNING] syncer(%d): Program stopped while syncing files ...\n");
            return -1;
        }
        if (state == PAUSE) WaitWhilePaused(waits.poll_ms);
        if (!Registry::getInstance().Find(sess_id, entry)) {
            VLOG(Logger::L_WARNING, comp,
                 "[WARNING] syncer(%d): session %llu is removed while there are events\n", id);
            return -1;
        }
        if (entry.pause) {
            VLOG(Logger::L_NOTICE, comp,
                 "[NOTE] syncer(%d): session %llu is paused while there are events\n", id);
            return -1;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                Clock::now() - start)
                                .count();
        if (waited >= static_cast<long long>(waits.workers_ms)) {
            // One event that keeps coming back must not hold up every other session: the
            // batch is pulled again later, its applied changes dropping as echoes.
            VLOG(Logger::L_WARNING, comp,
                 "[WARNING] syncer(%d): session %llu still has %d pending server events after "
                 "%lld ms, batch left for a later pull\n",
                 id, n, static_cast<long long>(waited));
            return -1;
        }
        if (!woken) {
            VLOG(Logger::L_DEBUG, comp,
                 "[DEBUG] syncer(%d): Wait for workers (still %d pending server events).\n", n);
        }
        woken = EventManager::getInstance().WaitForWork(*this, seen, waits.poll_ms,
                                                        EventManager::Wants::kDone);
    }
}

void Puller::BaseRequest(const Registry::Entry& entry, uint64_t sync_id, PObject& request) {
    request["_action"] = "pull_event";
    ConnectionPool* pool = g_pool.load(std::memory_order_acquire);
    request["session"] = pool != nullptr ? pool->getSession() : ustring();
    request["sync_id"] = sync_id;
    request["path"] = entry.remote_path;
    request["view_id"] = entry.view_id;
    request["node_id"] = entry.node_id;
    request["recursive"] = static_cast<uint64_t>(entry.recursive ? 1 : 0);
    AppendAgent(request);
}

int Puller::ProtoPullEvent(Channel& ch, const PObject& request, PObject& reply) {
    return RunProtocol(ch, SCMD_EVT_PULL, request, reply);
}

int Puller::Pull(const Registry::Entry& entry, const PObject& request, PObject& reply) {
    // The spool's file goes beside the session's event database.
    changes.Reset({entry.config_path + "/db", entry.config_path});
    trans_stream.SetElementSink("event_list",
                                [this](const PObject& change) { return changes.Append(change); });
    const int rc = Transact(
        entry.view_id, [&](Channel& ch) { return ProtoPullEvent(ch, request, reply); }, reply);
    trans_stream.ClearElementSink();
    if (rc >= 0) return rc;
    if (ChannelFailed()) {
        VLOG(Logger::L_ERR, comp,
             "[ERROR] syncer(%d): PullEvent: fail to establish communication channel\n");
    } else {
        VLOG(Logger::L_ERR, comp, "[ERROR] syncer(%d): PullEvent: fail to pull events. %d.\n", rc);
    }
    return rc;
}

int Puller::MapServerError(uint32_t code) {
    const unsigned long number = code;
    switch (code) {
    case SPROTO_ERR_ACCESS_DENY:
        return ERR_PERMISS;
    case SPROTO_ERR_QUOTA:
        return ERR_QUOTA;
    case SPROTO_ERR_DISKFULL:
        return ERR_DISKFULL;
    case SPROTO_ERR_VIEW_INVALID_PATH:
        if (log_invalid_path)
            VLOG(Logger::L_CRIT, comp, "[CRIT] syncer(%d): Server error(invalid path in view): %lu\n",
                 number);
        return ERR_VIEW_PATH;
    default:
        break;
    }
    switch ((code & kFamilyMask) >> 12) {
    case 1:  // user
    case 2:  // session
        return ERR_AUTH;
    case 3:
        return ERR_VIEW;
    case 5:
        return ERR_VERSION;
    case kInternalFamily >> 12:
        VLOG(Logger::L_CRIT, comp, "[CRIT] syncer(%d): server error: %lu\n", number);
        return 0;
    default:
        VLOG(Logger::L_CRIT, comp, "[CRIT] syncer(%d): unhandled error code: %lu\n", number);
        return 0;
    }
}

void Puller::Log(Note note, const NoteArgs& a) {
    switch (note) {
    case Note::kRequest:
        VLOG(Logger::L_DEBUG, comp, "[DEBUG] syncer(%d): Syncer >>>: %s\n", a.text);
        break;
    case Note::kReply:
        VLOG(Logger::L_DEBUG, comp, "[DEBUG] syncer(%d): Syncer <<<: %s\n", a.text);
        break;
    case Note::kKeepAlive:
        break;
    case Note::kHeaderFailed:
        VLOG(Logger::L_ERR, comp,
             "[ERROR] syncer(%d): Syncer: RunProtocol(%s): failed to send header (%d)\n", a.text,
             a.code);
        break;
    case Note::kSendFailed:
        VLOG(Logger::L_ERR, comp,
             "[ERROR] syncer(%d): Syncer: RunProtocol(%s): failed to send request (%d)\n", a.text,
             a.code);
        break;
    case Note::kRecvFailed:
        VLOG(Logger::L_ERR, comp,
             "[ERROR] syncer(%d): Syncer: RunProtocol(%s): failed to recv response (%d)\n",
             a.text, a.code);
        break;
    case Note::kTcpConnect:
        VLOG(Logger::L_DEBUG, comp, "[DEBUG] syncer(%d): Syncer: Connect to server (%s:%d).\n",
             a.text, a.code);
        break;
    case Note::kTcpFailed:
        VLOG(Logger::L_ERR, comp,
             "[ERROR] syncer(%d): Syncer: Failed to establish TCP connection to server (%s:%d). "
             "%s\n",
             a.text, a.port, GetErrorString(a.code));
        break;
    case Note::kConnectFailed:
        VLOG(Logger::L_ERR, comp, "[ERROR] syncer(%d): Syncer: failed to connect to server.\n");
        break;
    case Note::kRequestSsl:
        VLOG(Logger::L_INFO, comp, "[INFO] syncer(%d): Syncer: request ssl channel\n");
        break;
    case Note::kSslRefused:
        VLOG(Logger::L_ERR, comp, "[ERROR] syncer(%d): Syncer: request SSL: %s\n", a.text);
        break;
    case Note::kSslConvert:
        VLOG(Logger::L_DEBUG, comp, "[DEBUG] syncer(%d): Syncer: convert to SSL channel\n");
        break;
    case Note::kSslFailed:
        VLOG(Logger::L_ERR, comp, "[ERROR] syncer(%d): Syncer: Convert to SSL channel failed (%d)\n",
             a.code);
        break;
    case Note::kSslDone:
        VLOG(Logger::L_INFO, comp,
             "[INFO] syncer(%d): Syncer: channel is now encrypted using SSL\n");
        break;
    case Note::kGreetingError:
        VLOG(Logger::L_ERR, comp, "[ERROR] syncer(%d): Syncer: request channel: %s\n", a.text);
        break;
    case Note::kServerBuild:
        VLOG(Logger::L_INFO, comp, "[INFO] syncer(%d): Connect with Nerovane server build %lu\n",
             static_cast<unsigned long>(static_cast<uint32_t>(a.code)));
        break;
    case Note::kRefused:
        VLOG(Logger::L_INFO, comp, "[INFO] syncer(%d): Syncer: connection refused by server.\n");
        break;
    case Note::kNoPool:
        VLOG(Logger::L_ERR, comp, "[ERROR] syncer(%d): Syncer: no server connection pool\n");
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Syncer

Syncer::Syncer(TaskManager* owner) : Puller(owner, kComp) {}

Syncer::~Syncer() = default;

void Syncer::LogStop() {
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] syncer(%d): Syncer: stop working, now on view_id %llu, sync_id %llu.\n",
         static_cast<unsigned long long>(context.entry.view_id),
         static_cast<unsigned long long>(context.sync_id));
}

int Syncer::UpdateContext() {
    if (!Registry::getInstance().FindNext(context.entry.sess_id, context.entry)) {
        context.clear();
        return -1;
    }
    context.sync_id = 0;
    return 0;
}

bool Syncer::IsSessionReady() {
    if (ProgressCache::getInstance()->isInProgrssCache(context.entry.sess_id)) {
        VLOG(Logger::L_INFO, kComp, "[INFO] syncer(%d): session '%llu' is in ProgrssCache.\n",
             static_cast<unsigned long long>(context.entry.sess_id));
        return false;
    }
    return !context.entry.pause;
}

int Syncer::PullEvent() {
    PObject reply;
    int rc = PullEventFromServer(reply);
    if (rc == 0 && !reply.hasMember("error")) rc = ProcessEvents(reply);
    return rc;
}

int Syncer::PullEventFromServer(PObject& reply) {
    const Registry::Entry& entry = context.entry;
    const unsigned long long id = entry.sess_id;
    unsigned long long base = 0;
    if (!entry.event_db || entry.event_db->getSyncId(base) != 0) {
        // Pulling from 0 would ask for the view's whole history: skip the session instead.
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] syncer(%d): Syncer: cannot read the sync id of session %llu, not pulled\n",
             id);
        return ERR_SYS;
    }
    context.sync_id = base;

    PObject request;
    BaseRequest(entry, base, request);
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] syncer(%d): Syncer: pull event by session %llu (%llu:%s) since %llu\n", id,
         static_cast<unsigned long long>(entry.view_id), entry.remote_path.c_str_utf8(), base);

    int rc = Pull(entry, request, reply);
    if (rc < 0) return rc;
    if (reply.hasMember("error")) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] syncer(%d): PullEvent: response: %s.\n",
             reply["error"].toMaskedString().c_str_utf8());
        return ReplyError(reply);
    }
    return 0;
}

int Syncer::ProcessEvents(const PObject& reply) {
    const unsigned long long id = context.entry.sess_id;
    if (!reply.hasMember("next_sync_id")) {
        // Storing 0 would pull the whole history again: keep the cursor and retry.
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] syncer(%d): ProcessEvents: reply without next_sync_id, sync id %llu of "
             "session %llu kept\n",
             static_cast<unsigned long long>(context.sync_id), id);
        return ERR_SERVER;
    }
    const uint64_t next = reply["next_sync_id"].asUInt64();
    if (next == context.sync_id) {
        uptodate_set.insert(context.entry.sess_id);
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] syncer(%d): session '%llu' is uptodate.\n", id);
        // Sessions removed since they counted as up to date do not count.
        Registry& reg = Registry::getInstance();
        const size_t n = reg.Size();
        Registry::Entry e;
        uint64_t at = 0;
        bool all = n > 0;
        for (size_t i = 0; i < n && all; ++i) {
            if (!reg.FindNext(at, e)) break;
            at = e.sess_id;
            if (uptodate_set.count(at) == 0) all = false;
        }
        if (all) {
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] syncer(%d): all session is uptodate, wait for 5 seconds.\n");
            uptodate_set.clear();
            WaitMs(waits.rest_ms);
        }
        return 0;
    }

    uptodate_set.erase(context.entry.sess_id);
    FileEventDB* db = context.entry.event_db.get();
    const int rc = WorkThrough(context.entry, context.sync_id,
                               [db](uint64_t cursor) { db->setSyncId(cursor); });
    if (rc == -2) return ERR_SYS;
    if (rc != 0) {
        VLOG(Logger::L_NOTICE, kComp,
             "[NOTE] syncer(%d): ProcessEvents: interrupted while waiting events being done ...\n");
        return ERR_INT;
    }
    // A failed write keeps the old id: the next pull repeats the batch.
    context.entry.event_db->setSyncId(next);
    return 0;
}

int Syncer::HandleError(int code) {
    if (code > 0 || code < ERR_VIEW_PATH) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] syncer(%d): Syncer: unknown error code [%d].\n", code);
        return -1;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] syncer(%d): Syncer: HandleError: %d.\n", code);
    const SyncerErrorRow& row = kSyncerErrors[-code];
    switch (row.err_type) {
    case ERR_SESSION:
        UI_IPC::ReportSessionErrorToUI(context.entry.sess_id, code);
        break;
    case ERR_CONNECTION:
        if (ConnectionPool* pool = g_pool.load(std::memory_order_acquire))
            UI_IPC::ReportConnectionErrorToUI(static_cast<int>(pool->getConnectionId()), code);
        break;
    default:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] syncer(%d): No type for error: %d\n", code);
        break;
    }
    if (row.action < 0)
        VLOG(Logger::L_CRIT, kComp, "[CRIT] syncer(%d): Syncer: unexpected error code [%d].\n",
             code);
    return row.action;
}
