#include "client/core/session/registry.h"

#include "client/core/session/ui-ipc.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/safe-path.h"
#include "rsapi-cpp/xio.h"

namespace {

int FindLocalPath(uint64_t sess_id, ustring& local_path) {
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) != 1) return 0;
    local_path = entry.local_path;
    return 1;
}

int SessionPaused(uint64_t sess_id) { return Registry::getInstance().IsPaused(sess_id) ? 1 : 0; }

}  // namespace

// The event manager lives in the library below this one and reaches the registry and the
// notifier only through its hooks: the registry plugs them in when it comes into being, before
// any session can be registered.
Registry::Registry() {
    EventManager::Hooks hooks;
    hooks.find_session = &FindLocalPath;
    hooks.report_syncing = &UI_IPC::ReportFileSyncingEventToUI;
    hooks.session_paused = &SessionPaused;
    EventManager::getInstance().SetHooks(hooks);
    xio_set_open(&OpenHeld);
}

Registry& Registry::getInstance() {
    static Registry instance;
    return instance;
}

void Registry::Set(const Entry& entry) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.lower_bound(entry.sess_id);
    if (it == index.end() || it->first != entry.sess_id) {
        it = index.emplace_hint(it, entry.sess_id, Entry());
    }
    it->second = entry;
}

int Registry::Find(uint64_t sess_id, Entry& entry) const {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(sess_id);
    if (it == index.end()) return 0;
    entry = it->second;
    return 1;
}

bool Registry::IsPaused(uint64_t sess_id) const {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(sess_id);
    return it != index.end() && it->second.pause;
}

int Registry::FindNext(uint64_t sess_id, Entry& entry) const {
    std::lock_guard<std::mutex> guard(mutex);
    if (index.empty()) return 0;
    auto it = index.lower_bound(sess_id);
    if (it != index.end() && it->first == sess_id) {
        ++it;
        if (it == index.end()) it = index.begin();
    } else {
        // An id that is not registered (0, or a session removed meanwhile) starts the walk
        // again at the smallest id.
        it = index.begin();
    }
    entry = it->second;
    return 1;
}

size_t Registry::Size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return index.size();
}

bool Registry::IsRegistered(const Entry& entry) const {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(entry.sess_id);
    return it != index.end() && it->second.event_db == entry.event_db;
}

bool Registry::FolderIntact(const Entry& entry) {
    if (!entry.folder || entry.folder->CheckRecent() == 0) return true;
    StopSession(entry);
    return false;
}

void Registry::FolderLost(const Entry& entry) {
    if (!entry.folder) {
        SetPause(entry.sess_id, true);
        UI_IPC::ReportSessionErrorToUI(entry.sess_id, ERR_SYNCFOLDER_MISS);
        return;
    }
    entry.folder->MarkLost();
    StopSession(entry);
}

bool Registry::Stopped(const Entry& entry) { return entry.folder && entry.folder->IsMarked(); }

void Registry::StopSession(const Entry& entry) {
    // Paused again each time: a "resume" cannot bring such a session back.
    SetPause(entry.sess_id, true);
    if (entry.folder->TakeStop()) UI_IPC::ReportSessionErrorToUI(entry.sess_id, ERR_SYNCFOLDER_MISS);
}

void Registry::SetPause(uint64_t sess_id, bool pause) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(sess_id);
    if (it != index.end()) it->second.pause = pause;
}

void Registry::UpdateRecycleTime(const Entry& entry, uint32_t time) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(entry.sess_id);
    if (it != index.end()) it->second.recycle_time = time;
}

void Registry::InitRecycleTime(const Entry& entry, uint32_t time) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(entry.sess_id);
    if (it == index.end()) return;
    uint32_t& stored = it->second.recycle_time;
    if (stored == 0 || stored > time) stored = time;
}

void Registry::CloseStores(Entry& entry) {
    // Copies on other threads may still hold the database: closing it makes their calls fail
    // instead of reading a session that is gone; the object itself goes with the last share.
    if (entry.event_db) entry.event_db->destroy();
    entry.event_db.reset();
    entry.white_list.reset();
    entry.black_list.reset();
    entry.folder.reset();
}

void Registry::Clear(unsigned long long sess_id) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = index.find(sess_id);
    if (it == index.end()) return;
    CloseStores(it->second);
    index.erase(it);
}

void Registry::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [id, entry] : index) CloseStores(entry);
    index.clear();
}

void Registry::Remove(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(mutex);
    index.erase(sess_id);
}
