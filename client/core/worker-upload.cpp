// The upload of a local change to the server.
//
// STUB: the operation is not built yet. Each stub logs once per call and hands the event back
// (ERR_INT), so no event is lost or counted as done; the source that builds the operation
// replaces this file.
#include "client/core/worker.h"
#include "include/error-code.h"
#include "lib/log.h"

int Worker::UploadLocal() {
    VLOG(Logger::L_ERR, "worker_debug", "[ERROR] worker(%d): UploadLocal: not built\n");
    return ERR_INT;
}
