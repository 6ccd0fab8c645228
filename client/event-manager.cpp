/*
 * Queues local and server change events per session and hands them to worker tasks. A pushed event
 * lands in its session's pool, in the event tree or, for a folder walk, in a separate expand list;
 * the pool then joins a ready queue from which PullEvent takes turns. A pulled event stays
 * registered under its worker until the worker completes it, puts it back, defers it or parks it
 * under a ticket. That bookkeeping is guarded by m_lock, while m_wake_lock and a generation
 * counter let idle workers sleep without missing news. A pushed change is also recorded as syncing
 * in the file status database, written after m_lock is released.
 */
#include "client/event-manager.h"

#include "client/task.h"
#include "lib/file-status-db.h"
#include "lib/log.h"

namespace {

// A function-local static is built on first use, so logging works whatever the order in which
// global objects start up.
const ustring& Comp() {
    static const ustring comp("event_mgr_debug");
    return comp;
}

// Asked before the debug lines so that their toString() text is not built when that level is off.
bool Debug() { return Logger::IsLogged(Logger::L_DEBUG, Comp()); }

// Only the folder bit counts: a walk and a plain folder change are the same kind, while a file and
// a folder at one path are not.
bool SameKind(const Event& a, const Event& b) {
    return (a.m_mode & Event::F_DIR) == (b.m_mode & Event::F_DIR);
}

// Whether two hand-outs of a path carry the same change. The tree may mark a folder remove
// for a rescan of what lies below it at any hand-out, so those marks do not count.
bool SameChange(const Event& a, const Event& b) {
    constexpr uint32_t kMarks = Event::F_LOCAL_SUBDIR_RESCAN_STAT | Event::F_SERVER_SUBDIR_RESCAN_STAT;
    // Session and path are not compared here, because PullEvent has already found the stored event
    // under a key made of them and the kind.
    return a.m_type == b.m_type && (a.m_mode & ~kMarks) == (b.m_mode & ~kMarks) &&
           a.m_sync_id == b.m_sync_id && a.m_max_id == b.m_max_id &&
           a.m_data_size == b.m_data_size && a.m_time == b.m_time &&
           a.m_data_hash == b.m_data_hash && a.m_opt == b.m_opt;
}

}  // namespace

// ---- event_pool ----

event_pool::event_pool(const ustring& watch_path) {
    event_tree.Clear();
    event_tree.SetWatchPath(watch_path);
}

// Returns true only if the event was filed; an empty event, one the tree refuses and a walk of
// something that is not a folder all give false. Changes go to the tree, which fills effects, and
// walks go to expand_events, where dropped collects the saved state of the walks they replace.
bool event_pool::push(const Event& e, std::vector<std::shared_ptr<EventRetryState>>* dropped,
                      EventList2::PushEffects* effects) {
    if (e.m_type == Event::EV_EMPTY) return false;
    if (!e.isExpand()) {
        if (event_tree.Push(e, effects) == 0) return true;
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] event-manager(%d): The event tree refused [%s], dropped.\n",
             e.toString().c_str_utf8());
        return false;
    }
    if (!e.isDir()) return false;
    // A rescan of the root covers every other walk, so it empties the list first: with walks of /a
    // and /b queued, pushing a rescan of "/" leaves just that one.
    const bool all = e.isRescan() && e.m_path == ustring("/");
    if (all) VLOG(Logger::L_INFO, Comp(), "[INFO] event-manager(%d): Merging expand event.\n");
    for (auto it = expand_events.begin(); it != expand_events.end();) {
        // Only a walk that was left part way, and so has saved state, is replaced by a new one of
        // the same path and exact mode. A queued walk that has not started stays, and the new one
        // is filed behind it.
        const bool restarted =
            it->left && it->ev.m_path == e.m_path && it->ev.m_mode == e.m_mode;
        if (!all && !restarted) {
            ++it;
            continue;
        }
        // Moved out rather than destroyed here, since the caller holds m_lock and frees these
        // states later.
        if (dropped != nullptr && it->left) dropped->push_back(std::move(it->left));
        it = expand_events.erase(it);
    }
    // A room of 0 means the walk need not wait for the tree to drain.
    expand_events.push_back({e, nullptr, 0});
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] event-manager(%d): Push expand event [%s].\n",
             e.toString().c_str_utf8());
    }
    return true;
}

// Tree events go first, and a walk goes out only when the tree gives nothing or walks_only is set,
// which PullEvent does for a paused session so that its changes stay put. Returns 1 with e filled,
// or 0 when nothing can go out now.
int event_pool::pop(Event& e, bool walks_only, std::shared_ptr<EventRetryState>* left) {
    if (!walks_only && !event_tree.IsEmpty() && event_tree.Pop(e) == 0) {
        if (Debug()) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] event-manager(%d): event_pool: Pop an event [%s]\n",
                 e.toString().c_str_utf8());
        }
        return 1;
    }
    // The room of a walk left part way is counted in the tree's events only: the walks filed
    // behind it wait for it, and counting them would keep it, and them, waiting for good.
    if (!expand_events.empty() &&
        (expand_events.front().room == 0 || tree_size() <= expand_events.front().room)) {
        // A front walk with room 100 is held back while the tree counts 150 events and gets here
        // once the count is 100 or lower. Its event and state must be taken before pop_front
        // destroys the entry.
        e = expand_events.front().ev;
        if (left != nullptr) *left = std::move(expand_events.front().left);
        expand_events.pop_front();
        if (Debug()) {
            VLOG(Logger::L_DEBUG, Comp(),
                 "[DEBUG] event-manager(%d): event_pool: Pop an expand event [%s]\n",
                 e.toString().c_str_utf8());
        }
        return 1;
    }
    // This does not mean the pool is empty: the tree may still count events that are with workers
    // or backing off.
    return 0;
}

size_t event_pool::tree_size() const {
    return static_cast<size_t>(event_tree.GetLocalEventCount() + event_tree.GetServerEventCount());
}

size_t event_pool::size() const { return tree_size() + expand_events.size(); }

int event_pool::get_server_event_count() const { return event_tree.GetServerEventCount(); }

bool event_pool::is_empty() { return event_tree.IsEmpty() && expand_events.empty(); }

void event_pool::clear() {
    event_tree.Clear();
    expand_events.clear();
}

// ---- EventManager ----

EventManager::EventManager() = default;

EventManager::~EventManager() { Clear(); }

EventManager& EventManager::getInstance() {
    static EventManager instance;
    return instance;
}

// The hooks are stored one at a time, so a call running meanwhile may read some old and some new
// ones. Each may be null, and every use checks for that: without find_session pushes are refused,
// without session_paused no session counts as paused.
void EventManager::SetHooks(const Hooks& hooks) {
    m_find_session.store(hooks.find_session);
    m_report_syncing.store(hooks.report_syncing);
    m_session_paused.store(hooks.session_paused);
}

EventManager::Hooks EventManager::GetHooks() const {
    Hooks h;
    h.find_session = m_find_session.load();
    h.report_syncing = m_report_syncing.load();
    h.session_paused = m_session_paused.load();
    return h;
}

// Only a hook result of exactly 1 means paused.
bool EventManager::Paused(uint64_t sess_id) const {
    auto paused = m_session_paused.load();
    return paused != nullptr && paused(sess_id) == 1;
}

void EventManager::PushLocalEvent(const Event& ev) { Push(ev, false); }

void EventManager::PushServerEvent(const Event& ev) { Push(ev, true); }

// Does the work for both sources: checks the path, finds the session's folder, files the event in
// the pool, tells whoever holds the same path, queues the pool and records the syncing row.
// Failing any of the first three ends the push before the later steps, so no worker is disturbed
// and no row is written for an event that was not filed.
void EventManager::Push(const Event& ev, bool server) {
    Event e = ev;
    if (server) e.setServerEvent();
    if (!ustring::is_valid(e.m_path)) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] event-manager(%d): File path is not valid, drop it.\n");
        return;
    }
    std::unique_lock<std::mutex> guard(m_lock);

    ustring local_path;
    // The hook runs with m_lock held, and m_lock is not recursive, so it must not call back into a
    // method here that takes the lock. The same goes for the report and pause hooks.
    auto find = m_find_session.load();
    if (find == nullptr || find(e.m_sess_id, local_path) != 1) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-manager(%d): Can not find registry by session %llu.\n",
             static_cast<unsigned long long>(e.m_sess_id));
        return;
    }

    // The pool keeps the folder of the registration that uses it now: a session removed and
    // added again may come back with another folder.
    auto it = pool_index.find(e.m_sess_id);
    if (it == pool_index.end()) {
        // The first event of a session creates its pool, which then lives until Clear;
        // ClearSession only empties it.
        it = pool_index.emplace(e.m_sess_id, std::make_unique<event_pool>(local_path)).first;
        it->second->sess_id = e.m_sess_id;
    } else {
        it->second->event_tree.SetWatchPath(local_path);
    }
    event_pool* pool = it->second.get();

    // What dropped walks left, and the retry states of the changes the push replaced or
    // purged, are destroyed after the lock is released.
    std::vector<std::shared_ptr<RetryState>> dropped;
    EventList2::PushEffects effects;
    // Walks never have a deferred state, as DeferEvent refuses them, and with nothing deferred
    // there is nothing to match, so the tree is asked for its effects only when they can matter.
    const bool deferring = !e.isExpand() && !deferred.empty();
    if (!pool->push(e, &dropped, deferring ? &effects : nullptr)) return;
    if (deferring) {
        // A retry state belongs to the change it was saved for, so it goes when the push replaces
        // that change, and likewise below for each path the push purged.
        if (effects.taken) DropDeferred(KeyOf(e), dropped);
        for (const auto& [path, is_dir] : effects.purged) {
            DropDeferred({e.m_sess_id, std::string(path.c_str_utf8(), path.length()), is_dir},
                         dropped);
        }
    }
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             server ? "[DEBUG] event-manager(%d): EventManager::PushServerEvent = [%s].\n"
                    : "[DEBUG] event-manager(%d): EventManager::PushLocalEvent = [%s].\n",
             e.toString().c_str_utf8());
    }

    // Workers holding this path and kind. Nothing becomes the waiting event of a walk: the
    // walk is no tree event, and the new event is filed and goes out in its own turn. A parked
    // event has nothing left to abort: it only waits for its commit.
    if (!e.isExpand()) {
        auto at = parked_index.find(ParkKey(e));
        if (at != parked_index.end()) {
            registry_entry_t& held = parked[at->second].entry;
            // This marks the parked entry dirty, which makes DoneParkedEvent look in the tree for
            // a follow-up before it closes the event.
            if (!held.processing.isExpand()) held.waiting = e;
        }
    }
    for (auto& [worker, entry] : registry) {
        const Event& held = entry.processing;
        if (held.m_sess_id != e.m_sess_id || held.m_path != e.m_path || !SameKind(held, e)) continue;
        // The holder is now dirty: when it reports back, DoneEvent asks the tree for the merged
        // event instead of closing the path straight away.
        if (!e.isExpand() && !held.isExpand()) entry.waiting = e;
        // Server events stop here, so only a local push can abort a running worker.
        if (server) continue;
        // The local item being uploaded is gone, so going on is pointless. A held server event is
        // not aborted by this, even for the same path.
        if (held.isLocalEvent() &&
            (held.m_type == Event::EV_CREATE || held.m_type == Event::EV_MODIFY) &&
            e.m_type == Event::EV_REMOVE) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] event-manager(%d): old event is UploadLocal but new event is "
                 "RemoveRemote, abort UploadLocal progress '%s'.\n",
                 e.m_path.c_str_utf8());
            // This only raises the flag. The registry entry stays until the worker itself
            // completes or hands back the event.
            worker->SetAbort(true);
        }
        // The new walk is already filed and will cover the same folder again. The modes must match
        // exactly, so a plain expand does not interrupt a rescan, which carries F_RESCAN as well.
        if (e.isExpand() && held.m_mode == e.m_mode) {
            VLOG(Logger::L_INFO, Comp(), "[INFO] event-manager(%d): interrupt previous expander\n");
            worker->SetAbort(true);
        }
    }

    Enqueue(pool);

    // A local walk is not itself a change, so it gets neither a syncing report nor a row.
    if (!server && e.isExpand()) {
        guard.unlock();
        Announce(News::kFiled);
        return;
    }
    if (auto report = m_report_syncing.load()) report(e);
    // Event paths start with a slash and are relative to the session folder: "/home/u/drive" and
    // "/a.txt" give "/home/u/drive/a.txt".
    ustring full = local_path;
    full += e.m_path;
    // The row is queued under m_lock, ahead of any worker's removal of it (see the header),
    // and written once m_lock is let go: no other call waits here for a write of the file.
    QueueSyncing(full, e.isDir());
    guard.unlock();
    Announce(News::kFiled);
    // A failed write is only logged, since the event is already filed and will be handed out
    // regardless.
    if (FileStatusDB::WriteQueued() != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-manager(%d): Failed to set syncing event into FStatDB at path [%s].\n",
             full.c_str_utf8());
    }
}

void EventManager::QueueSyncing(const ustring& path, bool is_dir) {
    FileStatusInfo info;
    info.path = path;
    info.fileType = is_dir ? SFT_DIR1 : SFT_FILE1;
    info.syncStatus = FSTAT_SYNCING;
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] event-manager(%d): Syncing event to fstatdb at path [%s].\n",
             path.c_str_utf8());
    }
    FileStatusDB::QueueSyncStat(std::move(info));
}

// Call with m_lock held. The in_queue flag keeps a pool in the queue at most once, however many
// events it is given, and an empty pool is not queued at all.
void EventManager::Enqueue(event_pool* pool) {
    if (!pool->in_queue && pool->size() > 0) {
        ready_queue.push_back(pool);
        pool->in_queue = true;
    }
}

// Gives null for a session that has no pool. The pointer is good only while m_lock is held,
// because Clear destroys the pools.
event_pool* EventManager::FindPool(uint64_t sess_id) {
    auto it = pool_index.find(sess_id);
    return it == pool_index.end() ? nullptr : it->second.get();
}

// Goes through the normal push, so it takes m_lock itself and must not be called with it held.
void EventManager::IssueExpand(uint64_t sess_id, const ustring& path) {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    e.m_sess_id = sess_id;
    e.m_mode = Event::F_DIR | Event::F_EXPAND;
    PushLocalEvent(e);
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] event-manager(%d): EventManager::IssueExpand at [%llu], ev=[%s]\n",
             static_cast<unsigned long long>(sess_id), e.toString().c_str_utf8());
    }
}

// Differs from IssueExpand by F_RESCAN, which is what lets a walk of "/" replace the other queued
// walks. The merge mark has to be set before the push, which files a copy.
void EventManager::IssueRescan(uint64_t sess_id, const ustring& path, bool merge) {
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    e.m_sess_id = sess_id;
    e.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
    if (merge) e.setMerge();
    PushLocalEvent(e);
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] event-manager(%d): EventManager::IssueRescan at [%llu], ev=[%s]\n",
             static_cast<unsigned long long>(sess_id), e.toString().c_str_utf8());
    }
}

// The kind is part of the key, so a file and a folder at the same path keep separate retry states.
EventManager::DeferredKey EventManager::KeyOf(const Event& e) {
    return {e.m_sess_id, std::string(e.m_path.c_str_utf8(), e.m_path.length()), e.isDir()};
}

// Moves the state into the caller's list instead of destroying it, because this runs under m_lock.
// Does nothing if the key has no state.
void EventManager::DropDeferred(const DeferredKey& key,
                                std::vector<std::shared_ptr<RetryState>>& stale) {
    auto it = deferred.find(key);
    if (it == deferred.end()) return;
    stale.push_back(std::move(it->second.state));
    deferred.erase(it);
}

// Returns 0 with ev filled and registered under the worker, or -1 when no pool has anything to
// give. If state is wanted, it receives what an interrupted walk left or what DeferEvent saved for
// this same change, and is otherwise null.
int EventManager::PullEvent(Task* worker, Event& ev, std::shared_ptr<RetryState>* state) {
    // It must stay declared before the guard: locals are destroyed in reverse order, so the lock
    // goes first.
    std::shared_ptr<RetryState> stale;  // destroyed after the lock is released
    std::lock_guard<std::mutex> guard(m_lock);
    if (state != nullptr) state->reset();
    // Each pool in the queue gets one turn at most: one whose events are all with workers or
    // backing off, or a paused session's, must not keep the worker from the next.
    for (size_t turns = ready_queue.size(); turns > 0; --turns) {
        // The number of turns was fixed before the loop, so a pool put back at the end is not
        // visited twice in one call.
        event_pool* pool = ready_queue.front();
        ready_queue.pop_front();
        // Must be cleared before Enqueue below, which would otherwise take the pool for queued and
        // leave it out.
        pool->in_queue = false;
        Event e;
        std::shared_ptr<RetryState> left;
        const bool got = pool->pop(e, Paused(pool->sess_id), &left) == 1;
        // Back to the end while it has events waiting or with workers.
        Enqueue(pool);
        if (!got) continue;
        // A worker holds one event at a time: an entry it still had would be overwritten here.
        registry_entry_t& entry = registry[worker];
        entry.processing = e;
        entry.waiting.clear();
        ev = e;
        if (left && state != nullptr) {
            *state = std::move(left);
        } else {
            stale = std::move(left);
        }
        // Most hand-outs find nothing deferred: no key is built for them.
        if (!e.isExpand() && !deferred.empty()) {
            auto it = deferred.find(KeyOf(e));
            if (it != deferred.end()) {
                // Progress saved for one version must not be applied to another: if the event was
                // deferred with size 10 and now goes out with size 12, the state is dropped and
                // the worker starts afresh.
                if (state != nullptr && SameChange(it->second.ev, e)) {
                    *state = std::move(it->second.state);
                } else {
                    stale = std::move(it->second.state);
                }
                // Erased in both cases, so a state is handed out at most once.
                deferred.erase(it);
            }
        }
        if (Debug()) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] event-manager(%d): EventManager::PullEvent [%s]\n",
                 e.toString().c_str_utf8());
        }
        return 0;
    }
    return -1;
}

// Returns 0 when the event is closed, or -1 with ev replaced by a newer merged event that the
// worker now holds and must carry out and report in turn. A worker with no entry, for instance
// after ClearSession, also gets 0 and nothing changes.
int EventManager::DoneEvent(Task* worker, Event& ev) {
    std::vector<std::shared_ptr<RetryState>> stale;  // destroyed after the lock is released
    std::unique_lock<std::mutex> guard(m_lock);
    auto it = registry.find(worker);
    if (it == registry.end()) return 0;
    registry_entry_t& entry = it->second;
    event_pool* pool = FindPool(entry.processing.m_sess_id);

    if (entry.is_dirty() && pool != nullptr) {
        if (Debug()) {
            VLOG(Logger::L_DEBUG, Comp(),
                 "[DEBUG] event-manager(%d): EventManager::DoneEvent is dirty, waiting for [%s]\n",
                 entry.waiting.toString().c_str_utf8());
        }
        // The node took the newer event while the worker held the old one (RETRY): hand the
        // merged event straight back. A node that is not RETRY has nothing to follow up.
        Event next = entry.processing;
        // Asks for this path alone. If the tree has nothing to follow up, control falls through
        // and the event is closed as usual.
        if (pool->event_tree.Pop(entry.processing.m_path, next) == 0) {
            entry.processing = next;
            entry.waiting.clear();
            ev = next;
            return -1;
        }
    }

    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] event-manager(%d): EventManager::DoneEvent unregistry for [%s]\n",
             entry.processing.m_path.c_str_utf8());
    }
    // Expand events never enter the tree. A completed change leaves no retry state behind.
    if (pool != nullptr && !entry.processing.isExpand()) {
        pool->event_tree.DoneEvent(entry.processing);
        if (!deferred.empty()) DropDeferred(KeyOf(entry.processing), stale);
    }
    // Comes last because entry refers into this map element and is used until here.
    registry.erase(it);
    // The woken workers take m_lock first thing: they are woken once it is free.
    guard.unlock();
    Wake();
    return 0;
}

void EventManager::Wake() { Announce(News::kAll); }

// Wakes the waiters for work but not those sleeping on m_wake_done.
void EventManager::WakeWorkers() { Announce(News::kRound); }

// Moves the generation on, then wakes as many sleepers as the news concerns: one worker for a
// newly filed event, all workers for a round, and those waiting on m_wake_done too for kAll.
void EventManager::Announce(News news) {
    {
        std::lock_guard<std::mutex> guard(m_wake_lock);
        // Done under m_wake_lock so that the change cannot fall between a waiter's check of the
        // generation and its going to sleep, where the notify would be lost.
        m_generation.fetch_add(1);
    }
    // A wait that is not woken still sees the new generation when it next looks: every wait
    // reads it under m_wake_lock before it sleeps.
    if (news == News::kFiled) {
        m_wake.notify_one();
        return;
    }
    m_wake.notify_all();
    if (news == News::kAll) m_wake_done.notify_all();
}

// The caller reads the generation before it looks for work and passes it as seen. If seen is 7,
// the pull finds nothing and a push then makes it 8, the wait returns true at once. Returns false
// when ms run out without news or the waiter is not running.
bool EventManager::WaitForWork(Task& waiter, uint64_t seen, unsigned ms, Wants wants) {
    // Checked only before sleeping, so a task stopped later notices when it is woken or its time
    // is up.
    if (waiter.GetState() != Task::RUN) return false;
    std::condition_variable& cv = wants == Wants::kWork ? m_wake : m_wake_done;
    std::unique_lock<std::mutex> lock(m_wake_lock);
    return cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return m_generation.load() != seen; });
}

// Hands an event back to be given out again without delay: the zero time point passed to PutBack
// already lies in the past. On -1 the worker's registry entry is left as it was.
int EventManager::RedoEvent(Task* worker, const Event& ev) {
    int ret = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        event_pool* pool = FindPool(ev.m_sess_id);
        if (pool == nullptr) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] event-manager(%d): Can not find event pool\n");
        } else if (ev.isExpand()) {
            // A walk handed back waits again at the end of the expand list.
            pool->expand_events.push_back({ev, nullptr, 0});
            registry.erase(worker);
            Enqueue(pool);
            ret = 0;
        } else if (PutBack(pool, worker, ev, EventList2::Clock::time_point{})) {
            ret = 0;
        }
    }
    VLOG(Logger::L_INFO, Comp(), "[INFO] event-manager(%d): EventManager::RedoEvent = [%s], ret= [%d]\n",
         ev.toString().c_str_utf8(), ret);
    return ret;
}

// Moves the worker's entry under a new ticket, which frees the worker to pull another event while
// this one awaits its commit. The ticket is the only handle for finishing, retrying or taking it
// back. Returns -1 if the worker holds nothing.
int EventManager::ParkEvent(Task* worker, uint64_t sync_id, uint64_t& ticket) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = registry.find(worker);
    if (it == registry.end()) return -1;
    ticket = ++m_parked_seq;
    // The key has to be built before the next line moves the entry away. If the path is already
    // parked, the index now points to the newer ticket.
    parked_index[ParkKey(it->second.processing)] = ticket;
    parked.emplace(ticket, parked_entry_t{std::move(it->second), sync_id});
    registry.erase(it);
    return 0;
}

// The fixed-width session bytes and the one-letter kind come first, so different events cannot run
// together into one key: folder "/a" gives the session's bytes followed by "d/a".
std::string EventManager::ParkKey(const Event& e) {
    std::string key(reinterpret_cast<const char*>(&e.m_sess_id), sizeof e.m_sess_id);
    key += e.isDir() ? 'd' : 'f';
    key += e.m_path.c_str_utf8();
    return key;
}

// Removes a ticket from both maps and invalidates the iterator, so callers copy what they need
// first.
void EventManager::Unpark(std::map<uint64_t, parked_entry_t>::iterator it) {
    auto at = parked_index.find(ParkKey(it->second.entry.processing));
    // The index may already name a later ticket for the same path: with 3 and 4 both parked,
    // removing 3 must leave the entry for 4.
    if (at != parked_index.end() && at->second == it->first) parked_index.erase(at);
    parked.erase(it);
}

bool EventManager::ParkedSyncId(uint64_t sess_id, const ustring& path, bool is_dir,
                                uint64_t& sync_id) {
    Event probe;
    probe.m_sess_id = sess_id;
    probe.m_path = path;
    if (is_dir) probe.setDir();
    std::lock_guard<std::mutex> guard(m_lock);
    auto at = parked_index.find(ParkKey(probe));
    if (at == parked_index.end()) return false;
    // The index only names live tickets, as Unpark and Clear keep both maps in step, so this
    // lookup never inserts an entry.
    const uint64_t held = parked[at->second].sync_id;
    // Zero means no sync id was known when the event was parked, and sync_id is left untouched.
    if (held == 0) return false;
    sync_id = held;
    return true;
}

// The counterpart of DoneEvent for a ticket. If a newer change came in, take decides who carries
// it: with true it is registered under worker and returned in ev with -1, with false it goes back
// to waiting in the tree. An unknown ticket gives 0.
int EventManager::DoneParkedEvent(uint64_t ticket, Task* worker, bool take, Event& ev) {
    std::vector<std::shared_ptr<RetryState>> stale;  // destroyed after the lock is released
    std::unique_lock<std::mutex> guard(m_lock);
    auto it = parked.find(ticket);
    if (it == parked.end()) return 0;
    // Copied because Unpark destroys the parked entry.
    registry_entry_t entry = it->second.entry;
    Unpark(it);
    event_pool* pool = FindPool(entry.processing.m_sess_id);
    if (entry.is_dirty() && pool != nullptr) {
        Event next = entry.processing;
        if (pool->event_tree.Pop(entry.processing.m_path, next) == 0) {
            if (take) {
                // This overwrites whatever the worker holds, so pass take only for a worker with
                // no event of its own.
                registry_entry_t& held = registry[worker];
                held.processing = next;
                held.waiting.clear();
                ev = next;
                return -1;
            }
            // Nobody carries it now: the merged event waits for the next worker.
            pool->event_tree.Redo(next.m_path, next.isDir());
            Enqueue(pool);
            guard.unlock();
            Wake();
            return 0;
        }
    }
    if (pool != nullptr && !entry.processing.isExpand()) {
        pool->event_tree.DoneEvent(entry.processing);
        if (!deferred.empty()) DropDeferred(KeyOf(entry.processing), stale);
    }
    guard.unlock();
    Wake();
    return 0;
}

// Gives a parked event back to a worker together with its waiting mark, so a change that arrived
// meanwhile is still seen by DoneEvent. The worker must not hold another event, as its entry is
// replaced.
int EventManager::UnparkEvent(uint64_t ticket, Task* worker) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = parked.find(ticket);
    if (it == parked.end()) return -1;
    registry[worker] = it->second.entry;
    Unpark(it);
    return 0;
}

// Puts a parked event back in the tree, to go out no sooner than delay_ms from now. The ticket is
// used up even if the pool is gone or the tree refuses, which gives -1.
int EventManager::RedoParkedEvent(uint64_t ticket, unsigned delay_ms) {
    int ret = -1;
    Event ev;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = parked.find(ticket);
        if (it == parked.end()) return -1;
        ev = it->second.entry.processing;
        Unpark(it);
        event_pool* pool = FindPool(ev.m_sess_id);
        const auto not_before = EventList2::Clock::now() + std::chrono::milliseconds(delay_ms);
        if (pool != nullptr && pool->event_tree.Redo(ev.m_path, ev.isDir(), not_before) == 0) {
            Enqueue(pool);
            ret = 0;
        }
    }
    if (ret == 0) Wake();
    VLOG(Logger::L_INFO, Comp(),
         "[INFO] event-manager(%d): EventManager::RedoEvent = [%s], ret= [%d]\n",
         ev.toString().c_str_utf8(), ret);
    return ret;
}

// Call with m_lock held. The registry entry is erased only after the tree has accepted the event,
// so on failure the worker still holds it.
bool EventManager::PutBack(event_pool* pool, Task* worker, const Event& ev,
                           EventList2::Clock::time_point not_before) {
    if (pool->event_tree.Redo(ev.m_path, ev.isDir(), not_before) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-manager(%d): Failed to Reset event status to watting in event tree "
             "'%s'.\n",
             ev.m_path.c_str_utf8());
        return false;
    }
    registry.erase(worker);
    Enqueue(pool);
    return true;
}

// Saves an unfinished walk with its state so that a later PullEvent can resume it. The walk waits
// until the tree counts no more than room events, and a room of 0 lets it go on at the next turn
// that reaches it.
int EventManager::LeaveWalk(Task* worker, const Event& ev, std::shared_ptr<RetryState> left,
                            size_t room) {
    int ret = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        event_pool* pool = FindPool(ev.m_sess_id);
        if (pool == nullptr || !ev.isExpand() || !ev.isDir()) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] event-manager(%d): Can not find event pool\n");
        } else {
            // At the head: the walks filed after it began still wait for it.
            pool->expand_events.push_front({ev, std::move(left), room});
            registry.erase(worker);
            Enqueue(pool);
            ret = 0;
        }
    }
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] event-manager(%d): EventManager::LeaveWalk = [%s], ret= [%d]\n",
             ev.toString().c_str_utf8(), ret);
    }
    return ret;
}

// Puts an event back for a later try and keeps state for the PullEvent that hands the same change
// out again. Walks and workers that hold nothing are refused with -1.
int EventManager::DeferEvent(Task* worker, const Event& ev, unsigned delay_ms,
                             std::shared_ptr<RetryState> state) {
    std::shared_ptr<RetryState> replaced;  // destroyed after the lock is released
    int ret = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        event_pool* pool = FindPool(ev.m_sess_id);
        auto it = registry.find(worker);
        if (pool == nullptr || ev.isExpand() || it == registry.end()) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] event-manager(%d): Can not find event pool\n");
        } else {
            // The event as it was handed out: a worker may have rewritten its copy.
            const Event held = it->second.processing;
            // Read before PutBack, which erases the entry. A newer change should not wait out the
            // old one's delay: with delay_ms 5000 and a dirty entry the delay is 0, and the old
            // state is not kept.
            const bool newer = it->second.is_dirty();
            const auto not_before =
                EventList2::Clock::now() + std::chrono::milliseconds(newer ? 0 : delay_ms);
            if (PutBack(pool, worker, held, not_before)) {
                if (!newer && state) {
                    Deferred& d = deferred[KeyOf(held)];
                    // An earlier state under this key is moved out first, so that the assignment
                    // below does not destroy it under the lock.
                    replaced = std::move(d.state);
                    d.ev = held;
                    d.state = std::move(state);
                }
                ret = 0;
            }
        }
    }
    VLOG(Logger::L_INFO, Comp(),
         "[INFO] event-manager(%d): EventManager::DeferEvent = [%s], %u ms, ret= [%d]\n",
         ev.toString().c_str_utf8(), delay_ms, ret);
    return ret;
}

// Tells whether a worker or a ticket holds a change at this path; walks and events still waiting
// in the tree do not count. The is_dir result is set only when the answer is true.
bool EventManager::EventInFlight(uint64_t sess_id, const ustring& path, bool& is_dir) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto held = [&](const registry_entry_t& entry) {
        const Event& e = entry.processing;
        if (e.m_sess_id != sess_id || e.isExpand() || e.m_path != path) return false;
        is_dir = e.isDir();
        return true;
    };
    for (const auto& [worker, entry] : registry) {
        if (held(entry)) return true;
    }
    // The kind is part of the parked key and the caller does not know it, so both are tried.
    for (bool dir : {false, true}) {
        Event probe;
        probe.m_sess_id = sess_id;
        probe.m_path = path;
        if (dir) probe.setDir();
        auto at = parked_index.find(ParkKey(probe));
        if (at != parked_index.end() && held(parked[at->second].entry)) return true;
    }
    return false;
}

int EventManager::GetPendingServerEvent(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(m_lock);
    event_pool* pool = FindPool(sess_id);
    return pool == nullptr ? 0 : pool->get_server_event_count();
}

bool EventManager::HasServerEventAt(uint64_t sess_id, const ustring& folder,
                                    const ustring& except) {
    std::lock_guard<std::mutex> guard(m_lock);
    event_pool* pool = FindPool(sess_id);
    return pool != nullptr && pool->event_tree.HasServerEventAt(folder, except);
}

int EventManager::GetAllPendingEventCount(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(m_lock);
    event_pool* pool = FindPool(sess_id);
    if (pool == nullptr) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-manager(%d): ========= no id found <%llu>====================\n",
             static_cast<unsigned long long>(sess_id));
        return 0;
    }
    // A walk leaves the expand list when a worker takes it, but what it finds is not filed
    // until it gets there: until it ends it is work of the session all the same (a restart's
    // rescan, which finds what changed while the daemon was down).
    size_t walks = 0;
    for (const auto& [worker, entry] : registry) {
        if (entry.processing.m_sess_id == sess_id && entry.processing.isExpand()) ++walks;
    }
    // The pool's size already includes tree events that are with workers, so only walks are added:
    // three tree events, one queued walk and one running walk make 5.
    return static_cast<int>(pool->size() + walks);
}

// The ready queue holds plain pointers into pool_index, so both are emptied under the same hold of
// the lock.
void EventManager::Clear() {
    std::map<DeferredKey, Deferred> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> guard(m_lock);
    ready_queue.clear();
    pool_index.clear();
    registry.clear();
    parked.clear();
    parked_index.clear();
    dropped.swap(deferred);
}

// Forgets a session's events wherever they are. Workers are not stopped: one that reports later
// finds no entry, and its DoneEvent does nothing.
void EventManager::ClearSession(uint64_t sess_id) {
    std::vector<std::shared_ptr<RetryState>> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = deferred.begin(); it != deferred.end();) {
        if (std::get<0>(it->first) == sess_id) {
            dropped.push_back(std::move(it->second.state));
            it = deferred.erase(it);
        } else {
            ++it;
        }
    }
    event_pool* pool = FindPool(sess_id);
    // The pool object itself must survive, because the ready queue may still point to it.
    if (pool != nullptr) pool->clear();  // stays queued until a turn finds it empty
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.processing.m_sess_id == sess_id) {
            it = registry.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = parked.begin(); it != parked.end();) {
        // Taken before Unpark, which erases the current element.
        auto next = std::next(it);
        if (it->second.entry.processing.m_sess_id == sess_id) Unpark(it);
        it = next;
    }
}

int EventManager::SyncingEvent2FStatDB(const ustring& path, bool is_dir) {
    return SyncingEvent2FStatDB(path, is_dir, FileStatusDB::HoldWriters());
}

// For a caller that already holds the writers' lock, as the overload above does by taking it
// first. Unlike QueueSyncing it sets the status directly and returns -1 if that fails.
int EventManager::SyncingEvent2FStatDB(const ustring& path, bool is_dir,
                                       const std::unique_lock<std::mutex>& held) {
    FileStatusInfo info;
    info.path = path;
    info.fileType = is_dir ? SFT_DIR1 : SFT_FILE1;
    info.syncStatus = FSTAT_SYNCING;
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] event-manager(%d): Syncing event to fstatdb at path [%s].\n",
             path.c_str_utf8());
    }
    if (FileStatusDB::setFileSyncStat(info, held) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-manager(%d): Failed to set syncing event into FStatDB at path [%s].\n",
             path.c_str_utf8());
        return -1;
    }
    return 0;
}

// A finished sync is recorded by removing the path's row, not by storing another status.
int EventManager::SyncedEvent2FStatDB(const ustring& path) {
    if (Debug()) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] event-manager(%d): Synced event to fstatdb at path [%s].\n",
             path.c_str_utf8());
    }
    if (FileStatusDB::rmFileStatByPath(path) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-manager(%d): Failed to rm synced event from FStatDB by path [%s].\n",
             path.c_str_utf8());
        return -1;
    }
    return 0;
}
