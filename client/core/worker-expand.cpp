// Folder walks: expansion of new folders, rescans, and the sub-folder rescans of merged folder events.
//
// STUB: ExpandDeleteEvent, Expand, Rescan and CreateDirSelfEvent are not built yet. Each stub
// logs once per call and hands the event back (ERR_INT), so no event is lost or counted as
// done; the source that builds them replaces the stubs. ExpandServerDeleteEvent is built.
#include "client/core/event-generator.h"
#include "client/core/worker.h"
#include "client/event-db.h"
#include "client/flist.h"
#include "include/error-code.h"
#include "lib/log.h"

int Worker::ExpandDeleteEvent() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): ExpandDeleteEvent: not built\n");
    return ERR_INT;
}

int Worker::Expand() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): Expand: not built\n");
    return ERR_INT;
}

int Worker::Rescan() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): Rescan: not built\n");
    return ERR_INT;
}

void Worker::CreateDirSelfEvent() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): CreateDirSelfEvent: not built\n");
}

// The part of a server remove of folder `path` that the database agrees with: one server
// remove for each existing direct child whose sync id is not above `sync_id`; children that
// changed after the remove keep their place. Each child's remove is checked again on its own.
int Worker::ExpandServerDeleteEvent(const ustring& path, uint64_t /*sess_id*/, uint64_t sync_id) {
    FileEventDB* db = GetEventDatabase();
    if (!db) return -1;
    StringBuffer pool;
    FileList children(pool);
    if (db->getFileListWithoutRecursive(&children, path, sync_id) != 0) return -1;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (abort_flag.load() != 0) {
            VLOG(Logger::L_NOTICE, "worker_debug",
                 "[NOTE] worker(%d): interrupted while expanding server delete event (%s)\n",
                 path.c_str_utf8());
            return -1;
        }
        VLOG(Logger::L_DEBUG, "worker_debug", "[DEBUG] worker(%d): ExpandServerDeleteEvent: %s.\n",
             path.c_str_utf8());
        // Entry paths begin with "/": below the root they are the child's path as they stand.
        const ustring child = path == "/" ? it->path : path + it->path;
        PushServerRemoveEvent(context.root_entry, child, it->is_dir(), sync_id, sync_id);
    }
    return 0;
}
