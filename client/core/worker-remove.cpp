// Removals: a local remove sent to the server as one "remove" request, and a server remove
// carried out locally.
//
// STUB: RemoveLocal is not built yet; it logs once per call and hands the event back
// (ERR_INT), so no event is lost or counted as done.
#include <cinttypes>

#include "client/core/connection-pool.h"
#include "client/core/worker.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "lib/proto-common.h"

namespace {

constexpr const char* kComp = "worker_debug";
constexpr int kReadAccess = static_cast<int>(0x80000000u);  // GENERIC_READ

}  // namespace

int Worker::RemoveRemote() {
    const int id = GetId();
    const ustring full = GetFullPath();
    int r = TestRemoveRemoteFilter();
    if (r != 1) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): RemoveRemote: File '%s' cannot pass filter testing '%d'.\n",
             full.c_str_utf8(), r);
        return r;
    }
    if (isFileLocked(full, kReadAccess)) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n",
             id, full.c_str_utf8());
        return ERR_LOCKED_FILE;
    }
    FILE_INFO info;
    if (GetFilesystemInfo(info) != 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): RemoveRemote: Failed to get filesystem into for %s\n",
             id, full.c_str_utf8());
        return ERR_SYS;
    }
    if (info.isExist) {
        // Deleted and made again before the event was taken: the server keeps its copy.
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Worker (%d): RemoveRemote: Path '%s' exists\n",
             id, full.c_str_utf8());
        if (info.type == FT_DIR)
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Worker (%d) RemoveRemote: Need ExpandLocalDeleteEvent at '%s'.\n",
                 id, full.c_str_utf8());
        return 0;
    }
    const ClientFileEventInfo record = context.database_record;
    if (record.syncID == 0) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): RemoveRemote: '%" PRIu64 ":%s' cannot be removed (no record).\n",
             id, GetViewId(), GetPath().c_str_utf8());
        return 0;
    }

    PObject request, reply;
    request["_action"] = "remove";
    ConnectionPool* pool = g_pool.load();
    request["session"] = pool ? pool->getSession() : ustring("");
    request["view_id"] = GetViewId();
    request["path"] = ServerPath(GetRemoteWatch(), GetPath());
    AppendAgent(request);
    r = ServerRequest(
        GetViewId(),
        [&](Channel& ch) {
            // The greeting has just told which form the server takes.
            if (g_server_version.load() == kOldServerBuild) {
                request["sync_id"] = record.maxSyncID;
            } else {
                request["sync_id"] = record.syncID;
                request["max_id"] = record.maxSyncID;
            }
            return ProtoRemoveObject(ch, request, reply);
        },
        reply);
    if (r < 0) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Worker (%d): RemoveRemote: failed to remove object (%s). %s.\n",
             id, full.c_str_utf8(), GetErrorString(r));
        return r;
    }

    if (reply.hasMember("error")) {
        const uint32_t code = reply["error"]["code"].asUInt32();
        if (code == SPROTO_ERR_REMOVE_NOFILE) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): RemoveRemote: Fake event on '%s' ... how did you do that? remove "
                 "local entry anyway.\n",
                 full.c_str_utf8());
        } else if (code == SPROTO_ERR_REMOVE_MODIFIED) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): RemoveRemote: Object '%s' on the server is modified, abort anyway\n",
                 full.c_str_utf8());
            if (record.fileType == 1) {
                // The folder changed on the server: compare it again, record kept.
                VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): RemoveRemote: rescan directory '%s'\n",
                     full.c_str_utf8());
                EventManager::getInstance().IssueRescan(context.current_event.m_sess_id, GetPath(), false);
                return 0;
            }
            // A file's newer version comes back later as an ordinary server change.
        } else {
            // Unhandled numbers are a server error, retried with the record kept.
            const int e = ReplyError(reply);
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): RemoveRemote: Failed to remove '%s'. %s\n",
                 full.c_str_utf8(), GetErrorString(e));
            return e;
        }
    }

    const int x = RemoveDatabaseInfo();
    if (x != 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): RemoveRemote: Failed to update local event database. Error code = %d\n",
             x);
        return ERR_SYS;
    }
    notify_event_type = NOTIFY_CLIENT_REMOVE;
    return 0;
}

int Worker::RemoveLocal() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): RemoveLocal: not built\n");
    return ERR_INT;
}
