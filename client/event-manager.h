// EventManager: the one dispatcher between what finds changes (the folder watcher, the event
// builders, the workers, the control actions' rescans) and the workers that carry them out.
//
// Per session it keeps an event_pool: the session's event tree and, apart from it, a first-in
// first-out list of expand (folder walk) events, served only when the tree has nothing it can
// hand out (a walk left part way, at the head of the list, only once the tree has room for
// it). Pools with work wait in ready_queue and are served one event per request, round
// robin: a pool whose events are all with workers or backing off gives its turn to the next,
// and the tree of a paused session is passed over until it is resumed. The manager
// remembers which event each worker holds (registry); an event filed for the same path and
// kind meanwhile becomes that worker's waiting event, and the worker gets the merged event
// straight back when it reports the held one done. A local remove of a path that a worker is
// uploading, and a walk of a folder that a worker is walking with the same flags, set
// that worker's abort flag. Every filed event but a local expand marks its path syncing in the
// file-status database and is reported to the user interface as "syncing_file".
//
// A worker whose attempt failed puts its event back with DeferEvent: the event waits in its
// place in the tree but goes out no sooner than the delay, and what the worker leaves with it
// (a RetryState: its count of attempts, a transfer to resume) is handed to the worker that
// takes the same event next. The state belongs to that one change: a newer event merged into
// the node (it goes out at once, fresh), the node's completion and its purge by a folder
// removal drop it. Local events carry no size, time or hash, so two edits of a path would
// otherwise look alike and the second inherit the first's failures.
//
// Link order: this library (client/) is linked by the daemon's core (client/core/), which
// holds the session registry and the user-interface notifier. The manager reaches both through
// the hooks of Hooks, which the registry installs when it is first used; until then (and with
// a null lookup) every session counts as not registered, and none as paused.
//
// Ownership: the manager owns its pools; a pool stays until Clear, also after its session has
// left the registry (ClearSession empties it in place). Registry keys are the workers' tasks,
// never dereferenced but for SetAbort while they hold an event.
// Thread-safety: every operation but the two file-status calls and SetHooks runs under m_lock.
// Lock order: the folder watcher's lock, then m_lock, then the session registry's mutex or a
// tree's mutex (and under that the file-status database's). Under m_lock the pushes report to
// the user interface (the daemon's reports only queue their maps for the notifier's own thread,
// client/core/session/ui-ipc.h) and queue the status row with the file-status database
// (FileStatusDB::QueueSyncStat, a leaf lock); they write it once m_lock is let go, so that
// neither the workers nor the next push wait for that write or for any other writer of that
// database, and no worker that completes the event meanwhile can remove the row before it is
// written (every writer there writes what is queued first).
// Results: 0 for success, -1 for nothing to give or a failure, unless said otherwise.
// Log lines go to "event_mgr_debug".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "client/event-list2.h"
#include "client/event.h"
#include "ustring/ustring.h"

class Task;

// What a worker leaves with an event it hands back, for the worker that takes it next
// (EventManager::RetryState).
struct EventRetryState {
    virtual ~EventRetryState() = default;
};

// One session's pending events. Used only under the event manager's lock.
struct event_pool {
    explicit event_pool(const ustring& watch_path);

    // Files e: a non-expand event in the tree, an expand with F_DIR in the expand list (a
    // rescan of "/" empties the list first, and a walk that a worker left part way goes when
    // a new walk of its path and flags comes: that walk starts over). true when it was filed;
    // an empty event, an expand without F_DIR and a path the tree refuses are not. What the
    // dropped walks left goes to *dropped when given, what the push did to the tree's events
    // to *effects.
    bool push(const Event& e, std::vector<std::shared_ptr<EventRetryState>>* dropped = nullptr,
              EventList2::PushEffects* effects = nullptr);
    // 1 with the tree's next ready event, else the oldest expand event when it is due (and in
    // *left, when given, what a worker left with it); 0 when neither. With walks_only (a
    // paused session), the expand list alone.
    int pop(Event& e, bool walks_only = false, std::shared_ptr<EventRetryState>* left = nullptr);
    // Events waiting or with workers in the tree, plus the expand events waiting.
    size_t size() const;
    // Events waiting or with workers in the tree.
    size_t tree_size() const;
    int get_server_event_count() const;
    bool is_empty();
    void clear();

    uint64_t sess_id = 0;
    EventList2 event_tree;
    // A walk waiting, and what the worker that left it part way left with it (else null).
    // A walk with room goes out only once the tree holds at most that many events; the
    // walks behind it wait for it (and so do not count).
    struct Walk {
        Event ev;
        std::shared_ptr<EventRetryState> left;
        size_t room = 0;
    };
    std::list<Walk> expand_events;
    bool in_queue = false;  // the pool is in ready_queue (at most once)
};

class EventManager {
public:
    // What a worker holds, and the latest event filed for its path and kind meanwhile.
    struct registry_entry_t {
        Event processing;
        Event waiting;  // EV_EMPTY when none
        bool is_dirty() const { return waiting.m_type != Event::EV_EMPTY; }
    };

    // What a worker leaves with an event it defers; dropped (and so destroyed) when the next
    // hand-out of that path is another event, or when the session's pool is cleared.
    using RetryState = EventRetryState;

    // The services of the daemon's core (see the file comment).
    struct Hooks {
        // 1 with the session's synchronised folder when it is registered, else 0.
        int (*find_session)(uint64_t sess_id, ustring& local_path) = nullptr;
        // The "syncing_file" report; its result is ignored.
        int (*report_syncing)(const Event& ev) = nullptr;
        // 1 when the session is registered and paused, else 0. Without it no session counts
        // as paused.
        int (*session_paused)(uint64_t sess_id) = nullptr;
    };

    static EventManager& getInstance();

    void SetHooks(const Hooks& hooks);
    Hooks GetHooks() const;

    void PushLocalEvent(const Event& ev);
    // Files ev with F_SERVER added.
    void PushServerEvent(const Event& ev);
    // A local walk of a new folder (EV_CREATE, F_DIR | F_EXPAND).
    void IssueExpand(uint64_t sess_id, const ustring& path);
    // A rescan of a folder (F_DIR | F_EXPAND | F_RESCAN, plus F_MERGE when merge is set).
    void IssueRescan(uint64_t sess_id, const ustring& path, bool merge);

    // The next event of the first pool in the ready queue that has one ready, each pool asked
    // at most once and sent to the end of the queue after its turn: 0 with ev filled, -1 when
    // none has (ask again later). A paused session's tree is passed over, its walks are not:
    // its events would only come back from the worker that took them. With `state`, it
    // receives what DeferEvent or LeaveWalk left with this very event (null when nothing was
    // left).
    int PullEvent(Task* worker, Event& ev, std::shared_ptr<RetryState>* state = nullptr);
    // Completes what the worker holds: 0; or -1 with the merged event of the same path in ev,
    // which the worker carries out next without asking PullEvent. ev is not read.
    int DoneEvent(Task* worker, Event& ev);
    // Hands the worker's event back: a tree event waits again behind its siblings, an expand
    // goes back to the end of the expand list. 0, or -1 when there is no such pool or node.
    int RedoEvent(Task* worker, const Event& ev);
    // Hands back a walk that stopped part way, its session's queue full, with what is left of
    // it: it waits at the head of the expand list, so it goes on once the tree has nothing
    // ready and holds at most `room` events, with `left` for the worker that takes it. 0, or
    // -1 when there is no such pool or ev is no walk (left is dropped then).
    int LeaveWalk(Task* worker, const Event& ev, std::shared_ptr<RetryState> left, size_t room);
    // Hands a tree event back after a failed attempt: it goes out again no sooner than
    // delay_ms from now, with `state` (may be null). When a newer event of the path was filed
    // while the worker held ev, that event goes out at once and state is dropped. 0, or -1
    // as for RedoEvent (state is dropped then too).
    int DeferEvent(Task* worker, const Event& ev, unsigned delay_ms,
                   std::shared_ptr<RetryState> state);

    // A worker whose event only waits for its record to be committed (once its content is
    // on disk) lets go of it without completing it: the tree keeps the path in work, events
    // for it merge as they do for a worker, and the worker may take other events meanwhile.
    // `ticket` receives the key it is completed or handed back with; sync_id is the version
    // its record will hold (0: none). 0, or -1 when the worker holds no event.
    int ParkEvent(Task* worker, uint64_t sync_id, uint64_t& ticket);
    // Whether an event of the session's path and kind is parked, with the version its record
    // will hold: until the record is committed, that is what the event builders compare a
    // server change with.
    bool ParkedSyncId(uint64_t sess_id, const ustring& path, bool is_dir, uint64_t& sync_id);
    // Completes a parked event: 0; or, when an event of its path came meanwhile, -1 with the
    // merged event in ev, which the worker then holds and carries out next (with take). Without
    // take, the merged event waits in the tree again for any worker, and the result is 0.
    int DoneParkedEvent(uint64_t ticket, Task* worker, bool take, Event& ev);
    // Hands a parked event back: its node waits again behind its siblings, not before
    // delay_ms from now. 0, or -1.
    int RedoParkedEvent(uint64_t ticket, unsigned delay_ms);
    // The worker holds the parked event again as its event in work (it holds none), as it
    // was when it parked it, events merged meanwhile included. 0, or -1 when it is gone.
    int UnparkEvent(uint64_t ticket, Task* worker);

    // Whether a worker carries an event of the session's path (an upload or a download whose
    // record may not be written yet, a parked one included), with its kind.
    bool EventInFlight(uint64_t sess_id, const ustring& path, bool& is_dir);
    // Server events waiting or in flight in the session's tree; 0 without a pool.
    int GetPendingServerEvent(uint64_t sess_id);
    // Whether a server event of the session waits or is in work (parked included) at the
    // folder `folder` or below it, other than at the path `except`; false without a pool.
    bool HasServerEventAt(uint64_t sess_id, const ustring& folder, const ustring& except);
    // The size of the session's pool, and the walks of the session that workers carry out;
    // 0 (and an ERROR line) without a pool.
    int GetAllPendingEventCount(uint64_t sess_id);

    // Idle workers and pullers sleep until work may be there: WorkGeneration changes whenever
    // an event is filed or one completes (which may release the events behind it). A task
    // reads it before looking for work; WaitForWork(waiter, seen, ms, wants) then returns at
    // once, true when it differs from seen already, false when the waiter is not running (its
    // Pause and Stop call Wake, so a state change during the wait ends it too). Else it sleeps
    // until news that it wants comes (true) or ms pass (true when news that it does not want
    // came meanwhile, else false). What wakes a wait depends on what it is for:
    //   kWork  a worker that looks for an event: a filed event wakes one such wait (one event
    //          needs one worker; a woken worker that finds nothing waits again), a completion,
    //          the end of a flush round (WakeWorkers) and Wake wake them all;
    //   kDone  a task that waits for the workers to get through events (a puller, a walk that
    //          waits for room): completions and Wake, not the filed events.
    // Hand-backs do not count: they would wake the workers for the very event that was just
    // refused.
    enum class Wants { kWork, kDone };
    uint64_t WorkGeneration() const { return m_generation.load(); }
    bool WaitForWork(Task& waiter, uint64_t seen, unsigned ms, Wants wants = Wants::kWork);
    // A new generation without a new event, for every wait: a worker or puller that pauses or
    // stops wakes itself, and a resumed session's held events and pulls may go ahead.
    void Wake();
    // A new generation for the kWork waits alone: a flush round has ended, so the parked
    // items of a worker that waits for work may be ready for their commit.
    void WakeWorkers();

    // Releases every pool and forgets every worker's event.
    void Clear();
    // Empties the session's pool in place and forgets what workers hold of it: for a session
    // that is removed or registered anew, whose old events must not run against the new one.
    void ClearSession(uint64_t sess_id);

    // Marks the full local path syncing in the file-status database ('/' separators, as on
    // this system): 0 or -1 (logged).
    static int SyncingEvent2FStatDB(const ustring& path, bool is_dir);
    // The same, with the file-status database's writers' lock held (FileStatusDB::HoldWriters).
    static int SyncingEvent2FStatDB(const ustring& path, bool is_dir,
                                    const std::unique_lock<std::mutex>& held);
    // Removes the path's row: 0 or -1 (logged). No caller in the daemon.
    static int SyncedEvent2FStatDB(const ustring& path);

private:
    friend struct EventManagerTestAccess;

    EventManager();
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    void Push(const Event& e, bool server);  // m_lock not held
    void Enqueue(event_pool* pool);           // m_lock held
    // m_lock held: queues the path's syncing row (FileStatusDB::QueueSyncStat).
    static void QueueSyncing(const ustring& path, bool is_dir);
    event_pool* FindPool(uint64_t sess_id);   // m_lock held; null when none
    // m_lock held: the tree node of ev waits again (not before not_before) and the worker
    // holds nothing; false (logged) when the tree has no such node.
    bool PutBack(event_pool* pool, Task* worker, const Event& ev,
                 EventList2::Clock::time_point not_before);

    // The state a deferred event left, by session, path and kind, with the event it belongs to.
    struct Deferred {
        Event ev;
        std::shared_ptr<RetryState> state;
    };
    using DeferredKey = std::tuple<uint64_t, std::string, bool>;
    static DeferredKey KeyOf(const Event& e);
    // m_lock held: forgets what was deferred for the key; the state goes to `stale`, to be
    // destroyed once m_lock is released.
    void DropDeferred(const DeferredKey& key, std::vector<std::shared_ptr<RetryState>>& stale);

    std::map<Task*, registry_entry_t> registry;                  // guarded by m_lock
    struct parked_entry_t {
        registry_entry_t entry;
        uint64_t sync_id = 0;
    };
    std::map<uint64_t, parked_entry_t> parked;                   // guarded by m_lock
    // The parked events by session, path and kind (one at most each: the tree hands a path
    // out once at a time).
    std::unordered_map<std::string, uint64_t> parked_index;      // guarded by m_lock
    static std::string ParkKey(const Event& e);
    void Unpark(std::map<uint64_t, parked_entry_t>::iterator it);  // m_lock held
    uint64_t m_parked_seq = 0;                                   // guarded by m_lock
    std::map<DeferredKey, Deferred> deferred;                    // guarded by m_lock
    std::map<uint64_t, std::unique_ptr<event_pool>> pool_index;  // guarded by m_lock
    std::deque<event_pool*> ready_queue;                         // guarded by m_lock
    std::mutex m_lock;

    bool Paused(uint64_t sess_id) const;  // the session_paused hook

    // A new generation, and whom it wakes: one kWork wait (an event filed), every kWork wait
    // (a flush round ended), or every wait (a completion, Wake).
    enum class News { kFiled, kRound, kAll };
    void Announce(News news);  // m_lock not held

    std::atomic<uint64_t> m_generation{0};  // written under m_wake_lock
    std::mutex m_wake_lock;                 // a leaf lock, also taken under m_lock
    std::condition_variable m_wake;       // the kWork waits
    std::condition_variable m_wake_done;  // the kDone waits

    std::atomic<int (*)(uint64_t, ustring&)> m_find_session{nullptr};
    std::atomic<int (*)(const Event&)> m_report_syncing{nullptr};
    std::atomic<int (*)(uint64_t)> m_session_paused{nullptr};
};
