// ProgressSyncer, the resume puller: works off the queue of resume conditions (the history a
// relaxed selective-sync filter hid). Per condition it pulls "pull_event" with a "condition"
// map from the condition's sync id, hands the changes to the event builders, waits until the
// workers have carried them out, and then advances the condition's sync id, first in the
// filter database and then in the queue, so that a stop or a restart resumes from the last
// finished batch. When the server answers that nothing is left ("next_sync_id" equal to the
// condition's sync id) the condition's row is deleted and its entry leaves the queue.
//
// Taking a condition: the oldest queued condition whose session is registered, not paused
// and has no server event waiting or in work; a session's own conditions go strictly in
// queue order. A paused or busy session's condition does not hold up the others. The
// conditions of a session that is no longer registered leave the in-memory queue (their
// rows stay: adding the session again queues them anew). While a session has a queued
// condition the server-event puller leaves it alone.
//
// The loop, runner, worker wait and error handling are the Puller's (client/core/pull/syncer.h),
// with this puller's own error table, no notifications to the user interface, and no
// report of the server build.
//
// Threads: as for the server-event puller; the progress cache and the filter database lock
// themselves, and filter reconciliation may append to the queue at any time.
#pragma once

#include <cstdint>

#include "client/core/filter/progress-cache.h"
#include "client/core/pull/syncer.h"
#include "client/core/session/registry.h"

class ProgressSyncer : public Puller {
public:
    struct Context {
        uint64_t row_id = 0;  // the condition's row in filter_resume_table
        ProgressCache::Entry progress_entry;
        Registry::Entry reg_entry;  // the condition's session, copied at the pass's start
        void clear() { *this = Context(); }
    };

    explicit ProgressSyncer(TaskManager* owner = nullptr);
    ~ProgressSyncer() override;

protected:
    void LogStart() override;
    void LogStop() override;
    // Takes the oldest condition of a ready session: 0, or -1 when there is none.
    int UpdateContext() override;
    // Not while the session is paused or has server events waiting or in work.
    bool IsSessionReady() override;
    // Only while conditions are queued: the queue grows by reconciliation, never by events.
    bool WorkMayFollowEvents() override;
    // The request for the current condition, "condition" map included when its kind and
    // description allow one.
    void PrepareRequest(PObject& request);
    int PullEvent() override;
    // 0 (condition finished or advanced), ERR_INT (workers' wait given up, or the row could
    // not be advanced), ERR_SERVER (no "next_sync_id").
    int ProcessEvents(const PObject& reply);
    int HandleError(int code) override;
    bool ReportsServerBuild() const override { return false; }

    Context context;
};
