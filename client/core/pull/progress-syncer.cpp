// The resume puller: condition choice, the "condition" map, batch bookkeeping in the filter
// database and the queue.
#include "client/core/pull/progress-syncer.h"

#include <set>

#include "client/core/filter/filter-db.h"
#include "client/core/filter/filter-utils.h"
#include "filter/nv-filter.h"
#include "include/error-code.h"
#include "lib/log.h"

namespace {

constexpr const char* kComp = "progress_syncer_debug";

// Indexed by the negated daemon code, 0 to -20.
constexpr int kProgressErrors[] = {
    Puller::ACTION_DONE,             // ERR_OK
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_INT
    Puller::ACTION_RETRY,            // ERR_IO
    Puller::ACTION_RETRY,            // ERR_SYS
    -1,                              // ERR_INVAL
    -1,                              // ERR_PROTO
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_AUTH
    Puller::ACTION_RETRY,            // ERR_SERVER
    -1,                              // ERR_CONFLICT
    Puller::ACTION_RETRY,            // ERR_TIMEOUT
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_VERSION
    -1,                              // ERR_NOENT
    -1,                              // ERR_USER
    -1,                              // ERR_PASSWORD
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_NAXDISABLE
    -1,                              // ERR_QUOTA
    -1,                              // ERR_DISKFULL
    -1,                              // ERR_SYNCFOLDER_MISS
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_VIEW
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_PERMISS
    Puller::ACTION_RETRY_LONG_WAIT,  // ERR_VIEW_PATH
};
// HandleError indexes the table after checking only the code's range, so a missing row would mean
// a read past the end. The check covers the length alone: rows in the wrong order still compile.
static_assert(sizeof(kProgressErrors) / sizeof(kProgressErrors[0]) == 21, "rows 0 to -20");

}  // namespace

ProgressSyncer::ProgressSyncer(TaskManager* owner) : Puller(owner, kComp) {
    log_invalid_path = false;
    removed_is_echo = false;
}

ProgressSyncer::~ProgressSyncer() = default;

void ProgressSyncer::LogStart() {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] progress-syncer(%d): ProgressSyncer START.\n");
}

void ProgressSyncer::LogStop() {
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] progress-syncer(%d): ProgressSyncer : stop working, now on sess_id = %llu, "
         "sync_id = %llu.\n",
         static_cast<unsigned long long>(context.progress_entry.condition.sess_id),
         static_cast<unsigned long long>(context.progress_entry.condition.sync_id));
}

// Chooses the next condition and fills context with copies of it and of its session's registry
// entry; PrepareRequest, PullEvent and ProcessEvents all work from those copies. Returns 0 when
// context is filled, or -1 with context cleared when no condition can be worked on now.
int ProgressSyncer::UpdateContext() {
    ProgressCache* cache = ProgressCache::getInstance();
    Registry& reg = Registry::getInstance();
    std::set<uint64_t> gone;
    ProgressCache::Entry head;
    // A session qualifies when it is registered, not paused and has no pending server events.
    // Skipping the others lets a later session's condition overtake theirs, while the order within
    // one session is kept. Unregistered sessions are only noted here and purged after the scan.
    const int found = cache->getProgressEntryIf(head, [&](uint64_t sess_id) {
        Registry::Entry e;
        if (!reg.Find(sess_id, e)) {
            gone.insert(sess_id);
            return false;
        }
        return !e.pause && PendingServerEvents(sess_id) == 0;
    });
    for (uint64_t sess_id : gone) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] progress-syncer(%d): Cannot find corresponding registry entry for sess_id "
             "'%llu'.\n",
             static_cast<unsigned long long>(sess_id));
        // Only the queue forgets them; the rows come back when the session is added again.
        ProgressCache::Entry e;
        // Each turn fetches the session's oldest remaining entry and removes it by row id, until
        // the session has none left. The copy in head belongs to a session that passed the test,
        // so this purge is not aimed at it.
        while (cache->getProgressEntryIf(e, [sess_id](uint64_t s) { return s == sess_id; }))
            cache->rmProgressEntry(e.row_id);
    }
    if (!found) {
        context.clear();
        return -1;
    }
    context.progress_entry = head;
    context.row_id = head.row_id;
    const ResumeCondition& c = head.condition;
    // The registry is asked again because the session may have been removed since the test above,
    // and because context needs its own copy of the entry. On failure the condition stays queued,
    // and the next call finds the session gone and purges it.
    if (!reg.Find(c.sess_id, context.reg_entry)) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] progress-syncer(%d): Cannot find corresponding registry entry for sess_id "
             "'%llu'.\n",
             static_cast<unsigned long long>(c.sess_id));
        context.clear();
        return -1;
    }
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] progress-syncer(%d): Find an resume_condition (%llu): sess_id (%llu), sync_id "
         "(%llu), type (%d), desc [%s].\n",
         static_cast<unsigned long long>(head.row_id), static_cast<unsigned long long>(c.sess_id),
         static_cast<unsigned long long>(c.sync_id), c.filter_type, c.filter_desc.c_str_utf8());
    return 0;
}

// Repeats the two tests of UpdateContext for the chosen session. The pause flag comes from the
// copy in context, so a pause set after that copy goes unseen here, whereas the pending events are
// counted afresh.
bool ProgressSyncer::IsSessionReady() {
    const unsigned long long id = context.reg_entry.sess_id;
    if (context.reg_entry.pause) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] progress-syncer(%d): session (%llu) is under pause status.\n", id);
        return false;
    }
    const int n = PendingServerEvents(context.reg_entry.sess_id);
    if (n != 0) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] progress-syncer(%d): session (%llu) still has '%d' pending server events.\n",
             id, n);
        return false;
    }
    return true;
}

// True as soon as anything is queued, even if its session is paused or still busy; the stricter
// choice is left to UpdateContext.
bool ProgressSyncer::WorkMayFollowEvents() {
    ProgressCache::Entry head;
    return ProgressCache::getInstance()->getProgressEntry(head) == 1;
}

void ProgressSyncer::PrepareRequest(PObject& request) {
    const ResumeCondition& c = context.progress_entry.condition;
    // The request starts from the condition's own sync id, which advances separately for each
    // queued condition.
    BaseRequest(context.reg_entry, c.sync_id, request);
    // A condition carries one filter, and its type decides which key of the "condition" map is
    // filled. A name filter with the description "a.txt" gives {"name": "a.txt"}; only the size
    // filter packs two values into its description and has to be decoded first.
    switch (c.filter_type) {
    case FILTER_NAME_SELECTIVE_SYNC:
        request["condition"]["name"] = c.filter_desc;
        break;
    case FILTER_PATH_PREFIX_SELECTIVE_SYNC:
        request["condition"]["prefix"] = c.filter_desc;
        break;
    case FILTER_EXT_SELECTIVE_SYNC:
        request["condition"]["extension"] = c.filter_desc;
        break;
    case FILTER_FILE_SIZE_SELECTIVE_SYNC: {
        uint64_t from = 0, to = 0;
        if (DecodeResumeSizeFilterDesc(c.filter_desc, from, to) == 0) {
            request["condition"]["min_size"] = from;
            request["condition"]["max_size"] = to;
        } else {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] progress-syncer(%d): Failed to decode resume size filter '%s'\n",
                 c.filter_desc.c_str_utf8());
        }
        break;
    }
    default:
        VLOG(Logger::L_WARNING, kComp, "[WARNING] progress-syncer(%d): Unknow filter type '%d'.\n",
             c.filter_type);
        break;
    }
}

// Runs one request and reply for the condition in context, so UpdateContext must have succeeded
// before. Negative results from the transfer, from an "error" reply and from the processing all
// come back as daemon codes, the form HandleError takes.
int ProgressSyncer::PullEvent() {
    PObject request, reply;
    PrepareRequest(request);
    int rc = Pull(context.reg_entry, request, reply);
    if (rc < 0) return rc;
    // An error reply returns before ProcessEvents, so it neither advances nor removes the
    // condition.
    if (reply.hasMember("error")) {
        rc = ReplyError(reply);
        VLOG(Logger::L_ERR, kComp, "[ERROR] progress-syncer(%d): PullEvent: response: %s.\n",
             reply["error"].toMaskedString().c_str_utf8());
        return rc;
    }
    rc = ProcessEvents(reply);
    if (rc < 0)
        VLOG(Logger::L_ERR, kComp, "[ERROR] progress-syncer(%d): PullEvent: fail to process event.\n");
    return rc;
}

// Finishes or advances the condition. Take one at sync id 100: a reply with next_sync_id 140 has
// its events worked through and 140 stored, so the next pull asks from 140. If that reply names
// 140 again, nothing is left to fetch and the condition is deleted.
int ProgressSyncer::ProcessEvents(const PObject& reply) {
    const unsigned long long row = context.row_id;
    const ResumeCondition& c = context.progress_entry.condition;
    if (!reply.hasMember("next_sync_id")) {
        // Advancing to 0 would pull the whole history again: keep the condition.
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] progress-syncer(%d): ProcessEvents: reply without next_sync_id, condition "
             "row_id(%llu) kept at %llu\n",
             row, static_cast<unsigned long long>(c.sync_id));
        return ERR_SERVER;
    }
    const uint64_t next = reply["next_sync_id"].asUInt64();
    if (next == c.sync_id) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] progress-syncer(%d): already uptodate for current event pull condition.\n");
        if (FilterDB::getInstance()->rmResumeCondition(context.row_id) != 0)
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] progress-syncer(%d): ProcessEvents: fail to remove resume condition "
                 "for row_id(%llu)\n",
                 row);
        // The queue entry goes even when the row could not be deleted; otherwise the finished
        // condition would keep its place and be pulled again.
        ProgressCache::getInstance()->rmProgressEntry(context.row_id);
        return 0;
    }
    // The callback stores progress part way through a batch, so an interruption at 120 between 100
    // and 140 resumes from 120. The database is written first and the queue follows only on
    // success, which keeps the queue from running ahead of the durable id.
    const uint64_t row_id = context.row_id;
    const int rc = WorkThrough(context.reg_entry, c.sync_id, [row_id](uint64_t cursor) {
        // A row that cannot be advanced keeps the condition's older id: the batches since
        // are pulled again and drop as echoes.
        if (FilterDB::getInstance()->updateResumeSyncId(row_id, cursor) == 0)
            ProgressCache::getInstance()->updateProgressSyncId(row_id, cursor);
    });
    // Both failures return before next is stored, so the condition stays at the last cursor saved.
    // They differ in the later action: ERR_SYS maps to a plain retry, ERR_INT to a retry after a
    // long wait.
    if (rc == -2) return ERR_SYS;
    if (rc != 0) {
        VLOG(Logger::L_NOTICE, kComp,
             "[NOTE] progress-syncer(%d): ProcessEvents: interrupted while waiting events being "
             "done ...\n");
        return ERR_INT;
    }
    // Only now, with the whole batch worked through, may next be stored; storing it earlier would
    // skip the unfinished events after an interruption.
    if (FilterDB::getInstance()->updateResumeSyncId(context.row_id, next) != 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] progress-syncer(%d): ProcessEvents: faile to update sync_id (%llu) to "
             "filter_resume_table for row_id(%llu)\n",
             static_cast<unsigned long long>(next), row);
        return ERR_INT;
    }
    ProgressCache::getInstance()->updateProgressSyncId(context.row_id, next);
    return 0;
}

int ProgressSyncer::HandleError(int code) {
    // Valid codes run from 0 down to ERR_VIEW_PATH, the table's last row. Anything outside must be
    // turned away before the negated code is used as an index.
    if (code > 0 || code < ERR_VIEW_PATH) {
        VLOG(Logger::L_CRIT, kComp,
             "[CRIT] progress-syncer(%d): ProgressSyncer: unknown error code [%d].\n", code);
        return -1;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] progress-syncer(%d): ProgressSyncer: HandleError: %d.\n",
         code);
    const int action = kProgressErrors[-code];
    if (action < 0)
        VLOG(Logger::L_CRIT, kComp,
             "[CRIT] progress-syncer(%d): ProgressSyncer: unexpected error code [%d].\n", code);
    return action;
}
