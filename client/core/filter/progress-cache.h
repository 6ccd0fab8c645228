// ProgressCache: the in-memory queue of resume conditions waiting for the resume puller,
// oldest first. The filter database holds the durable copy of every queued condition; the
// queue starts empty and is filled by reconciliation and, when a session is added, from the
// database. It does not look for row ids already queued.
//
// Thread-safe: every operation holds m_mutex for its whole run and calls nothing under it but
// the logger. getProgressEntryIf runs the caller's test without the lock, so the test may take
// other locks (the session registry's, for one).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "client/core/filter/filter-db.h"

class ProgressCache {
public:
    struct Entry {
        uint64_t row_id = 0;  // the condition's id in filter_resume_table
        ResumeCondition condition;
    };

    // The daemon's one queue, built on first use.
    static ProgressCache* getInstance();

    // An empty queue. The daemon uses getInstance; tests may build their own.
    ProgressCache();
    ~ProgressCache();
    ProgressCache(const ProgressCache&) = delete;
    ProgressCache& operator=(const ProgressCache&) = delete;

    // Appends at the end.
    void addProgressEntry(uint64_t row_id, const ResumeCondition& cond);
    // Copies the first entry (it stays queued): 1, or 0 when the queue is empty.
    int getProgressEntry(Entry& entry);
    // Copies the oldest entry whose session passes `accept` (it stays queued): 1, or 0 when
    // none does. `accept` is asked once per queued session, without the queue's lock held, so
    // that a paused or removed session's condition does not hold up the others.
    int getProgressEntryIf(Entry& entry, const std::function<bool(uint64_t sess_id)>& accept);
    // Sets the condition's sync id in the first entry with that row id; nothing when none.
    void updateProgressSyncId(uint64_t row_id, uint64_t sync_id);
    // Removes the first entry with that row id, keeping the order of the others.
    void rmProgressEntry(uint64_t row_id);
    // Whether some queued condition belongs to the session.
    bool isInProgrssCache(uint64_t sess_id);

private:
    std::vector<Entry> cache_list;  // in the order of insertion; guarded by m_mutex
    std::mutex m_mutex;
};
