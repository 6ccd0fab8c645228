// The two pullers of server changes and what they share.
//
// Syncer, the server-event puller, takes the registered sessions in turn and asks the server
// with "pull_event" for every change of the session's view after its stored sync id. The
// changes go to the event builders, which drop server echoes and queue the rest; the puller
// then waits until the workers have carried out every server event of the session, and only
// then stores the reply's "next_sync_id" in the session's event database. A crash, a stop or
// a session paused in the middle of a batch therefore never moves the cursor past a change
// that was not applied: the next pull asks for the batch again and the builders drop what is
// already done.
//
// ProgressSyncer (client/core/pull/progress-syncer.h), the resume puller, pulls the same way with
// a "condition" map for the history that a relaxed selective-sync filter hid.
//
// Puller, the base of both, holds what they share:
// - the task loop: state check, UpdateContext, IsSessionReady, PullEvent, HandleError, then a
//   wait by the action (Waits::action_ms, {0, 3, 120} s; a negative action waits as a retry);
//   no session, a session not ready, or no connection pool waits Waits::idle_ms (over early
//   when the event manager has news: a session resumed, an event done; a filed event cannot
//   make a session ready, and wakes none of these waits; a puller for which no event can
//   make work, WorkMayFollowEvents, waits for its own state changes alone);
// - the request runner (client/core/server/server-runner.h) with the pullers' log lines, their
//   server-error mapping and no receive folder: a reply that carries a binary value is
//   refused by the stream and the pass ends with ERR_IO, nothing written;
// - WaitForWorkers: looks at the session's pending server events every Waits::poll_ms, and
//   again whenever an event is done, and gives up (-1) when the session is removed
//   or paused, the task stops, or Waits::workers_ms passes, so one file that keeps coming
//   back cannot hold up every other session.
// - Bounded batches: the change list of a reply is not kept in memory. The stream hands each
//   element to the puller's spool (client/core/pull/pull-spool.h) as it is decoded, and
//   WorkThrough queues the changes batch_limit at a time, waiting for the workers after each
//   batch, so that neither the decoded list nor the queued events grow with the list's
//   length. Between two batches of a list whose sync ids never go down, the cursor moves to
//   the highest sync id done below the next change's: a restart pulls from there, and never
//   past a change that was not applied.
// The abort flag is attached to the borrowed channel only while the puller uses it; the
// connection goes back to the pool without it.
//
// Error handling:
// - A reply with "error" is never processed: nothing is queued, no cursor moves. Its number
//   maps to the daemon's code; internal and unknown numbers become ERR_SERVER (a 3 s wait),
//   never an instant re-pull.
// - A reply without "next_sync_id" keeps the cursor (ERR_SERVER).
// - A stored sync id that cannot be read ends the pass with ERR_SYS before anything is sent.
//
// Stores: a pass works on a copy of the session's registry entry, which shares the
// session's event database; a session removed mid-pass leaves that copy with a closed
// database (failures, never freed memory).
//
// Threads: DoTask runs on the task's thread, which alone touches the context and
// uptodate_set. Stop, Pause and Resume come from the control thread: they write the atomic
// abort flag and the task state. Waits is set before Run and read-only afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>

#include "client/core/pull/pull-spool.h"
#include "client/core/server/server-runner.h"
#include "client/core/session/registry.h"
#include "client/task.h"
#include "include/error-code.h"
#include "protocol/object.h"
#include "protocol/stream.h"

class Channel;
class Connection;

class Puller : public Task, protected ServerRunner {
public:
    // The pullers' error actions (not the worker's of the same names).
    enum { ACTION_DONE = 0, ACTION_RETRY = 1, ACTION_RETRY_LONG_WAIT = 2 };

    // Every wait of the loops, in milliseconds. Tests shorten them before Run.
    struct Waits {
        unsigned action_ms[3] = {0, 3000, 120000};  // by action
        unsigned idle_ms = 1000;      // no session, not ready, no pool, task paused
        unsigned rest_ms = 5000;      // every session up to date
        unsigned poll_ms = 1000;      // between two looks at the workers
        unsigned workers_ms = 600000;  // the longest wait for one batch's workers
    };
    Waits waits;
    // The most changes of one reply queued at once. Tests lower it before Run.
    size_t batch_limit = 1000;

    ~Puller() override;

    int Pause() override;   // abort flag set, state PAUSE
    int Resume() override;  // abort flag cleared, state RUN
    int Stop() override;    // abort flag set, state STOP
    void DoTask() override;

protected:
    // comp: the log component of every line the puller writes.
    Puller(TaskManager* owner, const char* comp);

    // ---- one turn of the loop, the derived puller's ----
    virtual void LogStart() {}
    virtual void LogStop() = 0;
    virtual int UpdateContext() = 0;
    virtual bool IsSessionReady() = 0;
    // Whether an idle puller may have work once the workers get through events (true): else
    // its idle wait ends with its own state changes and its time alone.
    virtual bool WorkMayFollowEvents() { return true; }
    virtual int PullEvent() = 0;
    virtual int HandleError(int code) = 0;

    // ---- what the pullers ask of the event side ----
    // Hands one element of "event_list" to the event builders: 1 queued, 0 dropped (an
    // echo, or a path that fails the builders' check).
    virtual int QueueChange(Registry::Entry& entry, const PObject& change);
    // The session's server events waiting or in work (the event manager's count).
    virtual int PendingServerEvents(uint64_t sess_id);

    // Every change of the last pull's list, in list order, to QueueChange, at most
    // batch_limit before each WaitForWorkers; a change that a later one of the list removes
    // again is skipped (DEBUG). After every batch but the last, `advance` gets the new cursor
    // when there is one above `base` (see the file comment). 0 when all are done; -1 when a
    // wait was given up (logged by it); -2 when the list cannot be read back (logged).
    int WorkThrough(Registry::Entry& entry, uint64_t base,
                    const std::function<void(uint64_t)>& advance);
    // 0 when the session's server events are all done and it is still registered; -1 when
    // the wait was given up (logged).
    int WaitForWorkers(uint64_t sess_id);

    // ---- the request runner ----
    // Borrows a connection, greets it for the entry's view, sends `request` as "pull_event"
    // and receives `reply` (its "event_list" into the spool, the member left empty), renews
    // or drops the connection and gives it back: 0 (the reply may hold "error") or a
    // negative code, both failure lines logged.
    int Pull(const Registry::Entry& entry, const PObject& request, PObject& reply);
    int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& reply) {
        return Exchange(ch, cmd, request, reply);
    }
    int ProtoPullEvent(Channel& ch, const PObject& request, PObject& reply);
    // The request members both pullers send: "_action", "session", "sync_id", the session's
    // "path", "view_id", "node_id", "recursive", and "_agent".
    static void BaseRequest(const Registry::Entry& entry, uint64_t sync_id, PObject& request);

    void Log(Note note, const NoteArgs& args) override;
    // Every stream failure of a pull, an abort included, is an I/O error.
    int StreamFailure(int) override { return ERR_IO; }
    int MapServerError(uint32_t code) override;

    // The action's wait, 3 s for a negative one, after the CRIT "abort()" line.
    void WaitAfter(int action);

    const char* comp;  // log component
    // Whether 0x3003 (invalid path in the view) is logged at CRIT when mapped.
    bool log_invalid_path = true;
    // Whether a change at a version the record holds is an echo also when the item has been
    // removed locally since (PushEvent). The resume puller fetches such items again: they are
    // what a relaxed selective-sync rule hid.
    bool removed_is_echo = true;
    std::atomic<int> abort_flag{0};
    PStream trans_stream;
    PullSpool changes;  // the change list of the last pull
};

class Syncer : public Puller {
public:
    struct Context {
        Registry::Entry entry;  // the current session, copied at the start of the pass
        uint64_t sync_id = 0;   // the base of the current pull; 0 outside one
        void clear() { *this = Context(); }
    };

    explicit Syncer(TaskManager* owner = nullptr);
    ~Syncer() override;

protected:
    void LogStop() override;
    // Moves to the next registered session: 0, or -1 when none is registered.
    int UpdateContext() override;
    // Not while the session has queued resume conditions or is paused.
    bool IsSessionReady() override;
    // One pass: pull, then process the reply unless it carries "error".
    int PullEvent() override;
    // Builds and sends the request into `reply`: 0 or a daemon code (the mapped "error").
    int PullEventFromServer(PObject& reply);
    // Queues the changes, waits for the workers, stores the new sync id: 0, ERR_INT when
    // the wait was given up, ERR_SERVER when the reply has no "next_sync_id".
    int ProcessEvents(const PObject& reply);
    // The error table's action (negative for codes it does not expect), after the
    // notification its row asks for.
    int HandleError(int code) override;

    Context context;
    // The sessions whose last pull found nothing new since the previous rest.
    std::set<uint64_t> uptodate_set;
};
