// Folder walks: expansion of new folders, rescans, and the sub-folder rescans of merged folder events.
//
// STUB: the operation is not built yet. Each stub logs once per call and hands the event back
// (ERR_INT), so no event is lost or counted as done; the source that builds the operation
// replaces this file.
#include "client/core/event-generator.h"
#include "client/core/worker.h"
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

void Worker::PushRemoveEvent(const ustring& path, bool is_dir) {
    VLOG(Logger::L_DEBUG, "worker_debug", "[DEBUG] worker(%d): PushRemoveEvent: %s\n", path.c_str_utf8());
    PushLocalRemoveEvent(context.root_entry, path, is_dir);
}
