// The recycle folder of a session and the removal of local folders: content parked for a later
// download, folders taken out of the synchronised tree by one rename, and the subtree check
// that tells whether a folder holds anything its records do not know.
//
// Every path handled here lies inside the session's synchronised folder (the working and
// recycle folders included) and is moved with RenameBeneath, so no link on the way is followed
// and nothing outside the folder is touched.
#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <vector>

#include "client/core/worker/worker.h"
#include "include/error-code.h"
#include "lib/log.h"
#include "lib/safe-path.h"

namespace {

constexpr const char* kComp = "worker_debug";
// Names drawn before a move into the recycle or working folder gives up; a name that is
// taken is never replaced.
constexpr int kNameAttempts = 8;

}  // namespace

ustring Worker::SessionRelative(const ustring& path) const {
    const ustring& local = context.root_entry.local_path;
    if (local.empty() || path.length() < local.length() || path.compare(local, local.length()) != 0)
        return ustring("");
    if (path.length() == local.length()) return ustring("/");
    if (path[local.length()] != '/') return ustring("");
    return path.substr(local.length());
}

ustring Worker::GetRecycleBinDir() const { return context.working_directory + "/#VelmRecycle"; }

int Worker::moveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                                 const ustring& mac_hash) {
    const ustring& local = context.root_entry.local_path;
    const ustring from = SessionRelative(path);
    FileEventDB* db = GetEventDatabase();
    ustring name, target;
    int moved = -1;
    if (!db) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): moveFileToRecycleBin: missing databasehandle\n");
    } else if (!from.empty() && from != "/") {
        MkdirBeneath(local, SessionRelative(GetRecycleBinDir()), true, 0700);
        for (int i = 0; i < kNameAttempts && moved != 0; ++i) {
            if (FSCreateTempPath(ustring(""), name) != 0 || name.empty()) break;
            target = GetRecycleBinDir() + name;
            moved = RenameBeneath(local, from, SessionRelative(target), false);
            if (moved != 0 && errno != EEXIST) break;
        }
        if (moved != 0)
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): moveFileToRecycleBin: failed to move from '%s' to '%s'.\n",
                 path.c_str_utf8(), target.c_str_utf8());
    }
    if (moved != 0) {
        // Only content of the working folder is ever parked, so only that is deleted here.
        const ustring inside = context.working_directory + "/";
        if (!context.working_directory.empty() && path.compare(inside, inside.length()) == 0)
            FSRemove(path, false);
        return -1;
    }
    if (db->addFileToRecycleBin(name, size, hash, mac_hash) < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): moveFileToRecycleBin: failed to addFileToRecycleBin '%s'.\n",
             name.c_str_utf8());
        return -1;
    }
    // Parked content is cleaned like removed items, never left for good.
    Registry::getInstance().InitRecycleTime(context.root_entry, static_cast<uint32_t>(time(nullptr)));
    return 0;
}

int Worker::RemoveDirectoryW(const ustring& path) {
    const ustring& local = context.root_entry.local_path;
    const ustring from = SessionRelative(path);
    int moved = -1;
    ustring tmp;
    if (!from.empty() && from != "/") {
        for (int i = 0; i < kNameAttempts && moved != 0; ++i) {
            if (FSCreateTempPath(context.working_directory, tmp) != 0) break;
            moved = RenameBeneath(local, from, SessionRelative(tmp), false);
            if (moved != 0 && errno != EEXIST) break;
        }
    }
    if (moved != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): RemoveDirectory: failed to remove directory '%s'.\n",
             path.c_str_utf8());
        return -1;
    }
    RemoveBeneath(local, SessionRelative(tmp));
    return 0;
}

int Worker::MatchesRecords(const ustring& path, bool by_content) {
    FileEventDB* db = GetEventDatabase();
    if (!db) return -1;
    const ustring& local = context.root_entry.local_path;
    // Depth-first over folders still to list, by session path.
    std::vector<ustring> pending{path};
    while (!pending.empty()) {
        const ustring folder = pending.back();
        pending.pop_back();
        FILE_INFO self;
        if (StatBeneath(local, folder, self) != 0 || !self.isExist || self.type != FT_DIR) return -1;
        DIR_HANDLE dh;
        FSOpenDir(self.path, 0, dh);
        DIR_ENTRY ent;
        int r;
        while ((r = FSReadDir(dh, ent)) == 1) {
            if (abort_flag.load() != 0) return -1;
            if (ent.name == "." || ent.name == "..") continue;
            const ustring child = folder == "/" ? "/" + ent.name : folder + "/" + ent.name;
            FILE_INFO info;
            if (StatBeneath(local, child, info) != 0) return -1;
            if (!info.isExist) continue;  // gone meanwhile
            ClientFileEventInfo rec;
            const int found = db->getEventInfo(child, rec);
            if (found < 0) return -1;
            if (found == 0) return 0;
            if (info.type == FT_DIR) {
                if (rec.fileType != 1) return 0;
                pending.push_back(child);
                continue;
            }
            if (info.type != FT_FILE || rec.fileType != 0 || info.size != rec.fileSize) return 0;
            const uint32_t a = info.mtime, b = rec.fileModTime;
            const uint32_t diff = a > b ? a - b : b - a;
            if (diff > (context.root_entry.isMSDOS ? 1u : 0u)) return 0;
            if (by_content) {
                ustring hash;
                if (CalculateMD4(info.path, hash) != 0) return -1;
                if (hash != rec.fileCheckSum) return 0;
            }
        }
        if (r < 0) return -1;
    }
    return 1;
}
