#include "client/core/events/event-generator.h"

#include <string_view>
#include <vector>

#include "client/event-db.h"
#include "client/event-list2.h"
#include "client/event-manager.h"
#include "lib/file-op.h"
#include "lib/log.h"
#include "lib/policy.h"
#include "lib/safe-path.h"

namespace {

const ustring& Comp() {
    static const ustring comp("worker_debug");
    return comp;
}

Event NewEvent(const Registry::Entry& entry, Event::Type type, uint32_t mode, const ustring& path) {
    Event e;
    e.m_sess_id = entry.sess_id;
    e.m_type = type;
    e.m_mode = mode;
    e.m_path = path;
    return e;
}

// 1 with the row, 0 without one, negative on failure; a session without a database fails.
int LookUp(Registry::Entry& entry, const ustring& path, ClientFileEventInfo& info) {
    if (!entry.event_db) return -1;
    return entry.event_db->getEventInfo(path, info);
}

// Whether a component of the path is longer than the event tree keeps whole.
bool HasLongName(std::string_view path) {
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end - start > EventList2::kMaxName) return true;
        start = end + 1;
    }
    return false;
}

enum class Local { kExists, kAbsent, kOther };

// Whether the item of a session path is on disk under exactly that name (kExists), plainly not
// there (kAbsent), or neither: a look that failed, a link on the way, or the name in another
// letter case. The walk stays beneath the folder and follows no link; the second look compares
// the letter case where the folder's file system ignores it (on others it asks the same
// question again).
Local LocalItem(const Registry::Entry& entry, const ustring& path) {
    const bool root = path == ustring("/");
    FILE_INFO info;
    if (StatBeneath(entry.local_path, root ? ustring("") : path, info) != 0) return Local::kOther;
    if (!info.isExist) return Local::kAbsent;
    if (root) return Local::kExists;
    ustring full = entry.local_path;
    full += path;
    FILE_INFO exact;
    return FSStat(full, exact, true) == 0 && exact.isExist ? Local::kExists : Local::kOther;
}

// A working folder and what it holds (the session's own at the root, another session's below
// it) are that session's state: no event of them is ever filed, whichever side found it.
bool LeftOut(const ustring& path, const char* side) {
    if (!InAnyWorkingFolder(path.c_str_utf8())) return false;
    VLOG(Logger::L_INFO, Comp(),
         "[INFO] event-generator(%d): %s event of '%s' dropped: it lies in a working folder\n",
         side, path.c_str_utf8());
    return true;
}

}  // namespace

int PushEvent(Registry::Entry& entry, const PObject& item, bool removed_is_echo) {
    Event e = NewEvent(entry, item["is_removed"].asBool() ? Event::EV_REMOVE : Event::EV_CREATE,
                       Event::F_SERVER | (item["is_dir"].asBool() ? Event::F_DIR : 0u),
                       item["path"].asString());
    e.m_sync_id = item["sync_id"].asUInt64();
    e.m_max_id = item.hasMember("max_id") ? item["max_id"].asUInt64() : e.m_sync_id;
    if (item.hasMember("file")) {
        e.m_data_hash = item["file"]["hash"].asString();
        e.m_data_size = item["file"]["size"].asUInt64();
    }
    if (item.hasMember("common_attribute")) e.m_time = item["common_attribute"]["mtime"].asUInt32();
    if (item.hasMember("mtime")) e.m_time = item["mtime"]["mtime"].asUInt32();
    if (item.hasMember("mac_attribute")) {
        e.m_mac_attr_hash = item["mac_attribute"]["hash"].asString();
        e.m_mac_attr_size = item["mac_attribute"]["size"].asUInt64();
    }
    if (item.hasMember("exec_bit")) e.m_exec_bit = item["exec_bit"].asUInt32();

    // The server names the path; downloads, renames and removals would follow it. The session
    // root itself is only ever a folder that stays.
    const bool root = e.m_path == ustring("/");
    if (!IsValidSessionPath(e.m_path) || (root && (e.m_type == Event::EV_REMOVE || !e.isDir()))) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] event-generator(%d): Server event [%s] has an invalid path, dropped.\n",
             e.toString().c_str_utf8());
        return 0;
    }
    if (HasLongName(std::string_view(e.m_path.c_str_utf8(), e.m_path.length()))) {
        ustring full = entry.local_path;
        full += e.m_path;
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] event-generator(%d): '%s' is set aside (a name longer than %zu bytes): "
             "%s\n",
             full.c_str_utf8(), EventList2::kMaxName, e.toString().c_str_utf8());
        return 0;
    }
    if (LeftOut(e.m_path, "Server")) return 0;

    // A record a worker is about to commit counts as the record (the echo of its own upload
    // comes back while the record waits for its content to be on disk). It is asked for first:
    // it is committed before it stops being parked.
    ClientFileEventInfo row;
    uint64_t parked = 0;
    const int found =
        EventManager::getInstance().ParkedSyncId(e.m_sess_id, e.m_path, e.isDir(), parked)
            ? (row.syncID = parked, 1)
            : LookUp(entry, e.m_path, row);
    if (found == 0 && e.m_type == Event::EV_REMOVE) {
        VLOG(Logger::L_INFO, Comp(),
             "[INFO] event-generator(%d): Server delete event [%s] and cannot find db record "
             "(server echo).\n",
             e.m_path.c_str_utf8());
        CoverServerRemoval(entry, e.m_path, e.m_sync_id);
        return 0;
    }
    if (found == 1 && e.m_sync_id <= row.syncID) {
        const Local local = LocalItem(entry, e.m_path);
        if (local == Local::kExists) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] event-generator(%d): File [%s] is already up-to-date (server echo).\n",
                 e.m_path.c_str_utf8());
            return 0;
        }
        // The version the record holds, gone from the folder since: a local removal, which
        // its own event sends to the server. Fetching the version again would undo it.
        if (removed_is_echo && local == Local::kAbsent && e.m_type != Event::EV_REMOVE) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] event-generator(%d): File [%s] was removed locally after it synced "
                 "(server echo).\n",
                 e.m_path.c_str_utf8());
            return 0;
        }
    }
    EventManager::getInstance().PushServerEvent(e);
    return 1;
}

int PushUploadEvent(Registry::Entry& entry, const ustring& path, bool is_dir) {
    if (LeftOut(path, "Local")) return 0;
    EventManager::getInstance().PushLocalEvent(
        NewEvent(entry, Event::EV_MODIFY, is_dir ? Event::F_DIR : 0u, path));
    return 1;
}

int PushLocalRemoveEvent(Registry::Entry& entry, const ustring& path, bool is_dir) {
    if (LeftOut(path, "Local")) return 0;
    EventManager::getInstance().PushLocalEvent(
        NewEvent(entry, Event::EV_REMOVE, is_dir ? Event::F_DIR : 0u, path));
    return 1;
}

int PushServerRemoveEvent(Registry::Entry& entry, const ustring& path, bool is_dir,
                          uint64_t sync_id, uint64_t max_id) {
    if (LeftOut(path, "Server")) return 0;
    Event e = NewEvent(entry, Event::EV_REMOVE, Event::F_SERVER | (is_dir ? Event::F_DIR : 0u), path);
    e.m_sync_id = sync_id;
    e.m_max_id = max_id;
    EventManager::getInstance().PushServerEvent(e);
    return 1;
}

int PushDownloadEvent(Registry::Entry& entry, const ustring& path, bool is_dir) {
    if (LeftOut(path, "Server")) return 0;
    Event e = NewEvent(entry, Event::EV_MODIFY, Event::F_SERVER | (is_dir ? Event::F_DIR : 0u), path);
    e.m_sync_id = Event::FORCED_SYNC_ID;
    e.m_max_id = Event::FORCED_SYNC_ID;
    ClientFileEventInfo row;
    if (LookUp(entry, path, row) == 1) {
        e.m_time = row.fileModTime;
        e.m_data_size = row.fileSize;
        e.m_data_hash = row.fileCheckSum;
        e.m_mac_attr_hash = row.macHash;
        e.m_exec_bit = row.execBit;
    } else {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] event-generator(%d): force download event (%s) missing required info\n",
             path.c_str_utf8());
    }
    EventManager::getInstance().PushServerEvent(e);
    return 1;
}

int CoverServerRemoval(Registry::Entry& entry, const ustring& path, uint64_t sync_id) {
    if (!entry.event_db || sync_id == 0 || sync_id == Event::FORCED_SYNC_ID ||
        !IsValidSessionPath(path)) {
        return 0;
    }
    // The folders above the path, innermost first, as far out as none of them holds a
    // server change still to be carried out: a version the server announced before this
    // removal and not yet in place here is not covered (a folder's removal naming it would
    // take it along on the server). Whatever holds such a change holds it for every folder
    // further out too.
    std::vector<ustring> folders;
    const std::string p(path.c_str_utf8(), path.length());
    for (size_t slash = p.rfind('/'); slash != 0 && slash != std::string::npos;
         slash = p.rfind('/', slash - 1)) {
        const ustring folder(p.substr(0, slash));
        if (EventManager::getInstance().HasServerEventAt(entry.sess_id, folder, path)) break;
        folders.insert(folders.begin(), folder);
    }
    std::vector<ustring> raised;
    if (entry.event_db->raiseFolders(folders, sync_id, &raised) != 0) return 0;
    for (const ustring& folder : raised) {
        if (LocalItem(entry, folder) != Local::kAbsent) continue;
        VLOG(Logger::L_INFO, Comp(),
             "[INFO] event-generator(%d): Folder [%s] is gone here and its record now holds "
             "version %llu: its removal is sent again.\n",
             folder.c_str_utf8(), static_cast<unsigned long long>(sync_id));
        return PushLocalRemoveEvent(entry, folder, true);
    }
    return 0;
}

int PushEvent(Registry::Entry& entry, const FilterLocalEvent& ev) {
    if (ev.is_exist == 0) return PushDownloadEvent(entry, ev.path, ev.file_type != 0);
    return PushUploadEvent(entry, ev.path, ev.file_type != 0);
}
