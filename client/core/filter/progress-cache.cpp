/*
 * Keeps queued conditions in one vector behind one mutex, so insertion order is the serving order
 * and each operation sees a consistent list. Getters hand out copies and leave the entry queued; a
 * consumer works on its copy and later reports back by row id through the update and remove calls.
 * Those calls search the list again, so they tolerate an entry that has vanished in the meantime.
 * Nothing here writes to the filter database.
 */
#include "client/core/filter/progress-cache.h"

#include <algorithm>
#include <set>

#include "lib/log.h"

#define PROGRESS_CACHE_COMP "progress_cache_debug"

// C++11 serializes the initialization of a function-local static, so threads racing on the first
// call get the same object.
ProgressCache* ProgressCache::getInstance() {
    static ProgressCache instance;
    return &instance;
}

ProgressCache::ProgressCache() {
    VLOG(Logger::L_DEBUG, PROGRESS_CACHE_COMP, "[DEBUG] progress-cache(%d): ProgressCache constructed.\n");
}

ProgressCache::~ProgressCache() {
    VLOG(Logger::L_DEBUG, PROGRESS_CACHE_COMP,
         "[DEBUG] progress-cache(%d): ProgressCache deconstructed.\n");
}

void ProgressCache::addProgressEntry(uint64_t row_id, const ResumeCondition& cond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A row queued twice makes two entries, and it takes two removals to forget it.
    cache_list.push_back(Entry{row_id, cond});
    VLOG(Logger::L_DEBUG, PROGRESS_CACHE_COMP,
         "[DEBUG] progress-cache(%d): addProgressEntry row_id = '%llu', sess_id = '%llu', sync_id = "
         "'%llu', type = '%d', desc= '%s'.\n",
         static_cast<unsigned long long>(row_id), static_cast<unsigned long long>(cond.sess_id),
         static_cast<unsigned long long>(cond.sync_id), cond.filter_type,
         cond.filter_desc.c_str_utf8());
}

int ProgressCache::getProgressEntry(Entry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cache_list.empty()) {
        VLOG(Logger::L_DEBUG, PROGRESS_CACHE_COMP, "[DEBUG] progress-cache(%d): cache_list is empty. \n");
        // The caller's entry is left as it was when 0 is returned.
        return 0;
    }
    entry = cache_list.front();
    return 1;
}

int ProgressCache::getProgressEntryIf(Entry& entry,
                                      const std::function<bool(uint64_t sess_id)>& accept) {
    // Session ids are copied out first, in queue order and without repeats, because accept must
    // run unlocked. With rows 5 (session 1), 6 (session 2) and 7 (session 1), accept is asked
    // about 1 and then 2.
    std::vector<uint64_t> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<uint64_t> seen;
        for (const Entry& e : cache_list) {
            if (seen.insert(e.condition.sess_id).second) sessions.push_back(e.condition.sess_id);
        }
    }
    std::set<uint64_t> accepted;
    for (uint64_t s : sessions) {
        if (accept(s)) accepted.insert(s);
    }
    // The queue may have changed meanwhile: take the oldest entry now queued of a session that
    // passed.
    std::lock_guard<std::mutex> lock(m_mutex);
    // If only session 2 passed, row 6 is returned although row 5 is older. A session first queued
    // while accept ran was never asked about, so it waits for the next call.
    for (const Entry& e : cache_list) {
        if (accepted.count(e.condition.sess_id) != 0) {
            entry = e;
            return 1;
        }
    }
    VLOG(Logger::L_DEBUG, PROGRESS_CACHE_COMP,
         "[DEBUG] progress-cache(%d): no queued condition of an accepted session. \n");
    return 0;
}

void ProgressCache::updateProgressSyncId(uint64_t row_id, uint64_t sync_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Entry& e : cache_list) {
        if (e.row_id != row_id) continue;
        e.condition.sync_id = sync_id;
        VLOG(Logger::L_DEBUG, PROGRESS_CACHE_COMP,
             "[DEBUG] progress-cache(%d): updateProgressSyncId to %llu for row_id = %llu.\n",
             static_cast<unsigned long long>(sync_id), static_cast<unsigned long long>(row_id));
        return;
    }
}

void ProgressCache::rmProgressEntry(uint64_t row_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(cache_list.begin(), cache_list.end(),
                           [row_id](const Entry& e) { return e.row_id == row_id; });
    // Erasing end() is undefined behaviour, so an unknown row id must be skipped here.
    if (it != cache_list.end()) cache_list.erase(it);
}

bool ProgressCache::isInProgrssCache(uint64_t sess_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(cache_list.begin(), cache_list.end(),
                       [sess_id](const Entry& e) { return e.condition.sess_id == sess_id; });
}
