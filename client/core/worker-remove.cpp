// Removals: a server remove applied locally, a local remove sent to the server.
//
// STUB: the operation is not built yet. Each stub logs once per call and hands the event back
// (ERR_INT), so no event is lost or counted as done; the source that builds the operation
// replaces this file.
#include "client/core/worker.h"
#include "include/error-code.h"
#include "lib/log.h"

int Worker::RemoveRemote() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): RemoveRemote: not built\n");
    return ERR_INT;
}

int Worker::RemoveLocal() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): RemoveLocal: not built\n");
    return ERR_INT;
}
