// Removals: a local remove sent to the server as one "remove" request, and a server remove
// carried out locally. Nothing the server removes is deleted here: an item unchanged since
// its last synchronisation goes whole into the recycle folder, by one rename, under a fresh
// name that never replaces another item, recorded so that a later download can take it back
// and the cleaner deletes it after 30 minutes; anything else is renamed aside as a conflict
// copy, or, for a folder holding something its records do not know, left in place while its
// known children are removed one by one. The session root is never moved. A server removal
// carried out here raises the records of the folders above it, as its echo does for a
// removal of this client's own (CoverServerRemoval): a folder the user removes later names
// the version that removal gave it on the server.
#include <cerrno>
#include <cinttypes>
#include <ctime>

#include "client/core/events/event-generator.h"
#include "client/core/filter/filter-db.h"
#include "client/core/server/connection-pool.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "protocol/proto-common.h"

namespace {

constexpr const char* kComp = "worker_debug";
constexpr int kReadAccess = static_cast<int>(0x80000000u);  // GENERIC_READ
// GENERIC_WRITE | DELETE: the item must be ours to move.
constexpr int kWriteDeleteAccess = static_cast<int>(0x40000000u | 0x00010000u);
// Recycle names drawn before a move gives up; a name that is taken is never replaced.
constexpr int kNameAttempts = 8;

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
        if (info.type == FT_DIR) {
            // What is gone from the folder is removed on the server, what is new uploaded.
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Worker (%d) RemoveRemote: Need ExpandLocalDeleteEvent at '%s'.\n",
                 id, full.c_str_utf8());
            ExpandLocalDeleteEvent(GetPath());
        }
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
    if (r < 0 && ChannelFailed()) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): RemoveRemote: Failed to establish communication "
             "channel. %s\n",
             id, GetErrorString(r));
        return r;
    }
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
                // The folder changed on the server: compare it again, record kept. The user's
                // removal is not given up: once the server announces what changed below the
                // folder, a download brings it back here, or a removal (the echoes of what
                // this compare sends up among them) raises the folder's record, and the
                // removal goes again naming that version (CoverServerRemoval).
                VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): RemoveRemote: rescan directory '%s'\n",
                     full.c_str_utf8());
                EventManager::getInstance().IssueRescan(context.current_event.m_sess_id, GetPath(), false);
                return 0;
            }
            // The server's newer version may have been announced already and given way to
            // this removal in the event tree: it is asked for now, so that it comes back.
            Event version;
            const int got = FileServerVersion(version);
            if (got < 0) {
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] worker(%d): RemoveRemote: Failed to get the server's version of "
                     "'%s'. %s\n",
                     full.c_str_utf8(), GetErrorString(got));
                return got;
            }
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
    const int id = GetId();
    const ustring full = GetFullPath();
    const Event& ev = context.current_event;
    int r = TestRemoveLocalFilter();
    if (r != 1) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): RemoveLocal: File '%s' cannot pass filter testing '%d'.\n",
             full.c_str_utf8(), r);
        return r;
    }
    if (GetPath() == "/" || GetPath().empty()) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): RemoveLocal: the session root '%s' is never recycled nor "
             "renamed aside; event dropped.\n",
             full.c_str_utf8());
        return 0;
    }
    if (isFileLocked(full, kWriteDeleteAccess)) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n",
             id, full.c_str_utf8());
        return ERR_LOCKED_FILE;
    }
    FILE_INFO info;
    if (StatLocal(info) != 0) {
        if (errno == ELOOP || errno == EXDEV) {
            // A link (or a way out of the folder) in the path: what it reaches is not the
            // session's, and no later attempt can pass it.
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] worker(%d): RemoveLocal: '%s' passes a link; event dropped.\n",
                 GetPath().c_str_utf8());
            RemoveDatabaseInfo();
            return 0;
        }
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): RemoveLocal: File '%s' cannot be removed\n",
             full.c_str_utf8());
        return ERR_SYS;
    }
    if (!info.isExist) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): RemoveLocal: '%s' has already been removed\n",
             full.c_str_utf8());
        RemoveDatabaseInfo();
        CoverServerRemoval(context.root_entry, GetPath(), ev.m_sync_id);
        return 0;
    }
    const ClientFileEventInfo record = context.database_record;
    if (record.maxSyncID > ev.m_max_id) {
        // The database knows a newer state than the one the server removed.
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): RemoveLocal: Based sync id is change, can not remove local [%s]. "
             "db max_id = '%" PRIu64 "', event max_id = '%" PRIu64 "'\n",
             GetPath().c_str_utf8(), record.maxSyncID, ev.m_max_id);
        if (info.type == FT_DIR) ExpandServerDeleteEvent(GetPath(), ev.m_sess_id, ev.m_sync_id);
        return 0;
    }

    if (info.type != FT_FILE && info.type != FT_DIR) {
        // Links and special files are never synchronised: the item stays as it is.
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): RemoveLocal: '%s' is neither a file nor a folder; left in place\n",
             full.c_str_utf8());
        RemoveDatabaseInfo();
        return 0;
    }

    // Unchanged: a file of its recorded size, time and content; a folder with a folder record
    // whose whole subtree its records know, content included.
    bool unchanged = record.syncID != 0 && !LocallyModified(info, record, ustring(""));
    if (unchanged && info.type == FT_FILE) {
        ustring hash;
        if (CalculateMD4(full, hash) != 0) return abort_flag.load() != 0 ? ERR_INT : ERR_SYS;
        unchanged = !LocallyModified(info, record, hash);
    } else if (unchanged) {
        const int same = MatchesRecords(GetPath(), true);
        if (same < 0) return abort_flag.load() != 0 ? ERR_INT : ERR_SYS;
        if (same == 0) {
            // Something inside is unknown, changed or withheld: the folder stays with it, and
            // each known child the remove covers meets these checks on its own.
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): RemoveLocal: '%s' holds items its records do not know; "
                 "removing its known children one by one\n",
                 full.c_str_utf8());
            if (ExpandServerDeleteEvent(GetPath(), ev.m_sess_id, ev.m_sync_id) < 0)
                return abort_flag.load() != 0 ? ERR_INT : ERR_SYS;
            // What stays may have no event left to send it up (an upload handed back while
            // the removal came in): a walk of the folder, once its removals are through,
            // files what the records lack.
            EventManager::getInstance().IssueRescan(ev.m_sess_id, GetPath(), false);
            return 0;
        }
    }
    if (unchanged) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Removing local '%s'\n", full.c_str_utf8());
        if (ProcessRenameRemoveLocal(info) < 0) return ERR_SYS;
        CoverServerRemoval(context.root_entry, GetPath(), ev.m_sync_id);
        notify_event_type = NOTIFY_SERVER_REMOVE;
        return 0;
    }

    VLOG(Logger::L_INFO, kComp,
         "[INFO] worker(%d): RemoveLocal: Detect local modification to '%s', resolve conflict\n",
         full.c_str_utf8());
    if (RenameAside(ustring("Conflict")) != 0) return ERR_SYS;
    if (RemoveDatabaseInfo() != 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): RemoveLocal: Failed to remove database record for '%" PRIu64 ":%s'\n",
             GetViewId(), GetPath().c_str_utf8());
        return ERR_SYS;
    }
    CoverServerRemoval(context.root_entry, GetPath(), ev.m_sync_id);
    notify_event_type = NOTIFY_SERVER_REMOVE;
    return 0;
}

int Worker::ProcessRenameRemoveLocal(const FILE_INFO& info) {
    const uint32_t t = static_cast<uint32_t>(time(nullptr));  // before anything moves
    const int r = info.type == FT_DIR ? RenameRemoveDirectory() : RenameRemoveFile();
    if (r != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): ProcessRenameRemoveLocal: Failed to remove '%s'\n",
             GetFullPath().c_str_utf8());
        return ERR_SYS;
    }
    Registry::getInstance().InitRecycleTime(context.root_entry, t);
    return 0;
}

int Worker::RenameRemoveDirectory() { return RecycleEventItem(true); }

int Worker::RenameRemoveFile() { return RecycleEventItem(false); }

int Worker::RecycleEventItem(bool folder) {
    const char* what = folder ? "RenameRemoveDirectory" : "RenameRemoveFile";
    const ustring& local = context.root_entry.local_path;
    const ustring full = GetFullPath();
    const ustring bin = SessionRelative(GetRecycleBinDir());
    if (bin.empty()) return -1;
    // The watcher makes the recycle folder again when it goes; this covers the moment between.
    MkdirBeneath(local, bin, true, 0700);
    ustring name, target;
    int moved = -1;
    for (int i = 0; i < kNameAttempts && moved != 0; ++i) {
        if (FSCreateTempPath(ustring(""), name) != 0 || name.empty()) break;
        target = GetRecycleBinDir() + name;
        moved = RenameBeneath(local, GetPath(), bin + name, false);
        if (moved != 0 && errno != EEXIST) break;
    }
    if (moved != 0) {
        if (folder)
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): RenameRemoveDirectory: failed remove directory from '%s' to '%s'.\n",
                 full.c_str_utf8(), target.c_str_utf8());
        else
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): RenameRemoveFile: failed to move file from '%s' to '%s'.\n",
                 full.c_str_utf8(), target.c_str_utf8());
        return -1;
    }
    FileEventDB* db = GetEventDatabase();
    if (!db) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): %s: missing databasehandle\n", what);
        return -1;
    }
    const int dumped = folder ? db->dumpDirToRecycleBin(name, GetPath())
                              : db->dumpFileToRecycleBin(name, GetPath());
    if (dumped < 0) {
        if (folder)
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): RenameRemoveDirectory: failed to dumpDirToRecycleBin '%s'.\n",
                 full.c_str_utf8());
        else
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): RenameRemoveFile: failed to dumpFileToRecycleBin '%s'.\n",
                 full.c_str_utf8());
        return -1;
    }
    context.database_record = ClientFileEventInfo();
    const uint64_t sess = context.current_event.m_sess_id;
    if (FilterDB::getInstance()->rmLocalFilteredEventByPath(sess, GetPath()) < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): %s : failed to rmLocalFilteredEventByPath for session '%" PRIu64
             "', path '%s' .\n",
             what, sess, GetPath().c_str_utf8());
        return -1;
    }
    return 0;
}
