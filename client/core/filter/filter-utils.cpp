/*
 * Turns the difference between a session's rule file and the filters stored in FilterDB into
 * database writes, queued resume conditions and folder moves. ReloadFilter reads both sides into
 * SelectiveSyncInfo values before it changes anything, then hands prefixes, names and extensions
 * to CompareFilterList and the size limit to CompareSizeFilter. A text found on the wanted side
 * alone goes through AddFilter, which for a folder prefix also tries to move the item away; one
 * found on the stored side alone goes through DropFilter. The functions keep no state of their
 * own: FilterDB, ProgressCache and Registry are process-wide instances. The order of writes
 * matters throughout, because a reload that stops halfway is picked up by the next one from what
 * the database then holds.
 */
#include "client/core/filter/filter-utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/core/filter/progress-cache.h"
#include "client/core/session/registry.h"
#include "client/event-db.h"
#include "lib/file-op.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/tmp_name_gen.h"

#define FILTER_UTILS_COMP "filter_utils_debug"

namespace {

// Relative to the session root with a leading slash, because the calls that use it get local_root
// as a separate argument.
const char kRecycleDir[] = "/.VellamorWorkingDirectory/#VelmRecycle";

// Makes the argument match %llu: uint64_t is unsigned long on some platforms, and a variadic call
// does not convert it.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Whether the regular file with status st at session path rel differs from what the event
// database records as synced (no row, a folder row, another size or time).
bool Unsent(const ustring& rel, const struct stat& st, FileEventDB& db, bool msdos) {
    ClientFileEventInfo info;
    // A look-up that fails counts like a missing row, so a database error leaves the file where it
    // is instead of letting it be moved.
    if (db.getEventInfo(rel, info) != 1 || info.fileType != 0) return true;
    return info.fileSize != static_cast<uint64_t>(st.st_size) ||
           !FSTimeEqual(static_cast<uint32_t>(st.st_mtime), info.fileModTime, msdos);
}

// Whether the folder open at fd (session path rel; the descriptor is taken over) holds, at any
// depth, a regular file that the server has not received. Links are not followed; a folder
// that cannot be read, or a tree deeper than any real one, counts as holding such a file.
bool HoldsUnsent(int fd, const ustring& rel, FileEventDB& db, bool msdos, int depth) {
    // From a successful fdopendir on, the stream owns fd and closedir closes it; only the failure
    // branch has to close it by hand.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return true;
    }
    // Each level keeps a directory stream open and uses a stack frame, so the depth is bounded.
    // The top folder is depth 0; depth 512 is still read, while 513 answers true without reading
    // an entry.
    bool unsent = depth > 512;
    while (!unsent) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because the calls made for the previous entry may have
        // left a value in it.
        errno = 0;
        const struct dirent* e = readdir(dir);
        if (e == nullptr) {
            unsent = errno != 0;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const ustring path = rel + "/" + e->d_name;
        struct stat st;
        // The look-up goes through the open directory, so renaming a parent meanwhile cannot lead
        // it elsewhere. An entry that vanished since readdir also fails here and counts as unsent.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            unsent = true;
        } else if (S_ISREG(st.st_mode)) {
            // Links, sockets, pipes and devices match neither branch: they do not hold the folder
            // back and move along with it.
            unsent = Unsent(path, st, db, msdos);
        } else if (S_ISDIR(st.st_mode)) {
            // If the entry became a link or a file after the status was read, O_NOFOLLOW or
            // O_DIRECTORY makes the open fail, and the folder counts as holding an unsent file. On
            // success the recursive call takes over sub and closes it.
            int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            unsent = sub < 0 || HoldsUnsent(sub, path, db, msdos, depth + 1);
        }
    }
    closedir(dir);
    return unsent;
}

// Whether the excluded item (status st) at session path text is, or holds, a file that the
// session's event database does not record as synced. Without a registered session there is
// nothing to compare with, and the answer is no.
bool HoldsUnsentChanges(uint64_t sess_id, const ustring& local_root, const ustring& text,
                        const struct stat& st) {
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) != 1 || !entry.event_db) return false;
    if (S_ISREG(st.st_mode)) return Unsent(text, st, *entry.event_db, entry.isMSDOS);
    // The item is opened again for reading, because an O_PATH descriptor such as the caller's
    // cannot list a directory. A failed open answers yes, which keeps the item in place.
    int fd = OpenBeneath(local_root, text, O_RDONLY | O_DIRECTORY, 0);
    return fd < 0 || HoldsUnsent(fd, text, *entry.event_db, entry.isMSDOS, 0);
}

// Moves local_root + text into the recycle folder; see the header for what is refused.
void MoveExcludedFolder(uint64_t sess_id, const ustring& local_root, const ustring& text) {
    // "/" would name the synchronised folder itself, which also contains the recycle folder, so it
    // is refused before any path is built.
    if (text == "/" || !IsValidSessionPath(text)) {
        VLOG(Logger::L_WARNING, FILTER_UTILS_COMP,
             "[WARNING] filter-utils(%d): Folder filter (%llu)[%s] is not a folder of the session, "
             "nothing removed\n",
             U(sess_id), text.c_str_utf8());
        return;
    }
    const ustring full = local_root + text;
    VLOG(Logger::L_INFO, FILTER_UTILS_COMP, "[INFO] filter-utils(%d): Remove dir (%llu)[%s].\n",
         U(sess_id), full.c_str_utf8());

    // O_PATH is enough for fstat; it needs no read permission on the item and does not block on a
    // pipe.
    int fd = OpenBeneath(local_root, text, O_PATH, 0);
    if (fd < 0) {
        int err = errno;
        // ENOTDIR means that a parent in the path is a file, so the excluded folder cannot exist
        // either.
        if (err == ENOENT || err == ENOTDIR) return;  // nothing there to move
        if (err == ELOOP || err == EXDEV) {
            VLOG(Logger::L_WARNING, FILTER_UTILS_COMP,
                 "[WARNING] filter-utils(%d): '%s' passes a link, nothing removed\n", full.c_str_utf8());
        } else {
            VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to remove path '%s'\n",
                 full.c_str_utf8());
        }
        return;
    }
    struct stat st, root;
    int rc = fstat(fd, &st);
    close(fd);
    // stat follows links, so when the session root is itself a link, the device compared below is
    // that of the folder it leads to.
    if (rc != 0 || stat(local_root.c_str_utf8(), &root) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to remove path '%s'\n",
             full.c_str_utf8());
        return;
    }
    // A rename cannot cross file systems. Finding a mounted one here avoids walking its whole tree
    // and creating the recycle folder for nothing.
    if (st.st_dev != root.st_dev) {
        VLOG(Logger::L_WARNING, FILTER_UTILS_COMP,
             "[WARNING] filter-utils(%d): '%s' lies on another file system, nothing removed\n",
             full.c_str_utf8());
        return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        VLOG(Logger::L_WARNING, FILTER_UTILS_COMP,
             "[WARNING] filter-utils(%d): '%s' is neither a folder nor a file, nothing removed\n",
             full.c_str_utf8());
        return;
    }

    // The recycle folder is emptied at the next session set-up: what the server has not
    // received would be gone for good. It stays, kept out of the sync by the filter.
    if (HoldsUnsentChanges(sess_id, local_root, text, st)) {
        VLOG(Logger::L_WARNING, FILTER_UTILS_COMP,
             "[WARNING] filter-utils(%d): '%s' holds changes the server has not received; it "
             "stays in place\n",
             full.c_str_utf8());
        return;
    }

    // Comes after every refusal above, so an item that has to stay does not cause a recycle folder
    // to be made.
    if (MkdirBeneath(local_root, kRecycleDir, true, 0777) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to remove path '%s'\n",
             full.c_str_utf8());
        return;
    }
    // A clash with an existing recycle entry draws another name.
    int err = 0;
    // Only EEXIST leads to another try. After eight clashes err still holds EEXIST, and the
    // function ends in the error log at the bottom.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ustring target = TmpNameGen::getInstance()->getTmpName(kRecycleDir);
        rc = RenameBeneath(local_root, text, target, false);
        // Copied at once, since the logger and later calls may overwrite errno.
        err = errno;
        if (rc == 0) {
            VLOG(Logger::L_INFO, FILTER_UTILS_COMP,
                 "[INFO] filter-utils(%d): moved '%s' to the recycle folder as '%s'\n", full.c_str_utf8(),
                 target.c_str_utf8());
            return;
        }
        if (err != EEXIST) break;
    }
    // The device check above does not catch a bind mount of the same file system, as both sides
    // report the same st_dev. The rename then fails with EXDEV for something inside the mount or
    // EBUSY for the mount point itself.
    if (err == EXDEV || err == ELOOP || err == EBUSY) {
        VLOG(Logger::L_WARNING, FILTER_UTILS_COMP,
             "[WARNING] filter-utils(%d): '%s' cannot move within its file system, nothing removed\n",
             full.c_str_utf8());
        return;
    }
    VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to remove path '%s'\n",
         full.c_str_utf8());
}

// A stored or wanted filter is new: store it (folder prefixes with sync id 0: the folder is
// removed locally now, so relaxing the filter later pulls its whole history again).
int AddFilter(uint64_t sess_id, int kind, const FilterInfo& wanted, const ustring& local_root) {
    // For example, at sync id 500 a new name filter is stored with 500 and a new folder prefix
    // with 0; when dropped, the first resumes from 500 and the second from 0.
    const uint64_t sync_id = kind == FILTER_PATH_PREFIX_SELECTIVE_SYNC ? 0 : wanted.sync_id;
    if (FilterDB::getInstance()->setFilter(sess_id, sync_id, kind, wanted.filter_desc) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to setFilter (%llu)[%s].\n",
             U(sess_id), wanted.filter_desc.c_str_utf8());
        return -1;
    }
    // The move follows a successful store, so no folder leaves without its filter on record. Its
    // outcome is not passed back: if the folder stays, the filter is stored all the same, and the
    // next reload finds the text unchanged and does not try the move again.
    if (kind == FILTER_PATH_PREFIX_SELECTIVE_SYNC) MoveExcludedFolder(sess_id, local_root, wanted.filter_desc);
    VLOG(Logger::L_INFO, FILTER_UTILS_COMP, "[INFO] filter-utils(%d): NEW filter: (%llu)[%s].\n",
         U(sess_id), wanted.filter_desc.c_str_utf8());
    return 0;
}

// A stored filter was dropped: its hidden history becomes a resume condition.
int DropFilter(uint64_t sess_id, int kind, const FilterInfo& stored) {
    ResumeCondition cond{sess_id, stored.sync_id, kind, stored.filter_desc};
    uint64_t id = 0;
    // Written before the filter row is removed. A stop between the two leaves the filter stored,
    // so the next reload drops it again; in the opposite order the sync id to resume from would be
    // lost.
    if (FilterDB::getInstance()->setResumeCondition(cond, id) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
             "[ERROR] filter-utils(%d): Failed to setResumeCondition (%llu)[%s].\n", U(sess_id),
             stored.filter_desc.c_str_utf8());
        return -1;
    }
    // Needs the row id that setResumeCondition has just filled in, so it cannot come earlier. If
    // rmFilter then fails, the condition stays both stored and queued.
    ProgressCache::getInstance()->addProgressEntry(id, cond);
    if (FilterDB::getInstance()->rmFilter(sess_id, kind, stored.filter_desc) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to rmFilter (%llu)[%s].\n",
             U(sess_id), stored.filter_desc.c_str_utf8());
        return -1;
    }
    VLOG(Logger::L_INFO, FILTER_UTILS_COMP, "[INFO] filter-utils(%d): RESUME filter: (%llu)[%s].\n",
         U(sess_id), stored.filter_desc.c_str_utf8());
    return 0;
}

// An unsigned decimal text; empty or unreadable gives 0.
uint64_t SizeOf(const ustring& text) {
    const char* s = text.c_str_utf8();
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit
    // number, so the first character must be a digit.
    if (*s < '0' || *s > '9') return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    // Rejects overflow, which sets errno, and trailing text: "1000" gives 1000, while "1000k"
    // gives 0 and so reads as no limit.
    if (errno != 0 || *end != '\0') return 0;
    return static_cast<uint64_t>(v);
}

// FilterInfo is ordered by text alone, so inserting a text that is already present changes nothing
// and the earlier entry keeps its sync id. Null entries are skipped.
void AddAll(std::set<FilterInfo>& to, const value_type_string_set& from, uint64_t sync_id) {
    for (size_t i = 0; i < from.used; ++i) {
        if (from.set[i]) to.insert(FilterInfo{sync_id, from.set[i]});
    }
}

}  // namespace

int ConvertFilterFileToSelectiveSyncInfo(uint64_t /*sess_id*/, uint64_t sync_id, const Filter& filter,
                                         SelectiveSyncInfo& out) {
    AddAll(out.black_prefix, filter.Common.black_path_prefix_selective_sync, sync_id);
    AddAll(out.black_name, filter.File.black_name_selective_sync, sync_id);
    AddAll(out.black_ext, filter.File.black_ext_selective_sync, sync_id);
    // Set even when the rule file has no limit: the text is then "0", which CompareSizeFilter
    // reads as no size filter.
    out.black_size = FilterInfo{sync_id, std::to_string(filter.File.max_size_selective_sync)};
    return 0;
}

int ReloadFilter(uint64_t sess_id, uint64_t sync_id, const ustring& filter_path,
                 const ustring& local_root) {
    SelectiveSyncInfo wanted, stored;
    {
        Filter filter;
        // An unreadable rule file must end the reload. Taken as an empty one, it would look as if
        // every rule had been dropped and turn the stored filters into resume conditions.
        if (filter_init(&filter) != 0 || filter_read(&filter, filter_path.c_str_utf8()) != 0) {
            filter_destroy(&filter);
            VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] app(%d): Failed to read filter [%s]\n",
                 filter_path.c_str_utf8());
            return -1;
        }
        ConvertFilterFileToSelectiveSyncInfo(sess_id, sync_id, filter, wanted);
        filter_destroy(&filter);
    }
    // The last step that can fail before anything is changed; from here on a failure leaves the
    // kinds already handled updated and the later ones as they were.
    if (FilterDB::getInstance()->ConvertFilterDBToSelectiveSyncInfo(sess_id, stored) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to convert from filter DB.\n");
        return -1;
    }
    if (CompareFilterList(sess_id, FILTER_PATH_PREFIX_SELECTIVE_SYNC, stored.black_prefix,
                          wanted.black_prefix, local_root) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
             "[ERROR] filter-utils(%d): Failed to CompareFilterList for PATH_PREFIX.\n");
        return -1;
    }
    if (CompareFilterList(sess_id, FILTER_NAME_SELECTIVE_SYNC, stored.black_name, wanted.black_name,
                          local_root) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
             "[ERROR] filter-utils(%d): Failed to CompareFilterList for BLACK_NAME.\n");
        return -1;
    }
    if (CompareFilterList(sess_id, FILTER_EXT_SELECTIVE_SYNC, stored.black_ext, wanted.black_ext,
                          local_root) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
             "[ERROR] filter-utils(%d): Failed to CompareFilterList for BLACK_EXTENSION.\n");
        return -1;
    }
    if (CompareSizeFilter(sess_id, stored.black_size, wanted.black_size) != 0) {
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to CompareSizeFilter.\n");
        return -1;
    }
    return 0;
}

// A single merge pass that relies on both sets having the same order. With stored {a, c} and
// wanted {b, c}, a is dropped, b is added and c is skipped.
int CompareFilterList(uint64_t sess_id, int kind, const std::set<FilterInfo>& stored,
                      const std::set<FilterInfo>& wanted, const ustring& local_root) {
    auto s = stored.begin();
    auto w = wanted.begin();
    while (s != stored.end() || w != wanted.end()) {
        // Only the texts are compared. The wanted entry carries the current sync id, but the
        // stored row keeps its older one, from which a later drop has to resume.
        if (s != stored.end() && w != wanted.end() && s->filter_desc == w->filter_desc) {
            VLOG(Logger::L_INFO, FILTER_UTILS_COMP,
                 "[INFO] filter-utils(%d): filter: (%llu)[%s] didn't change, skipping...\n", U(sess_id),
                 s->filter_desc.c_str_utf8());
            ++s;
            ++w;
        } else if (w != wanted.end() && (s == stored.end() || w->filter_desc < s->filter_desc)) {
            if (AddFilter(sess_id, kind, *w, local_root) != 0) return -1;
            ++w;
        } else {
            // Reached when the stored text sorts first or the wanted set is used up; s is valid
            // here, because with s at its end the branch above is taken.
            if (DropFilter(sess_id, kind, *s) != 0) return -1;
            ++s;
        }
    }
    return 0;
}

int CompareSizeFilter(uint64_t sess_id, const FilterInfo& stored, const FilterInfo& wanted) {
    const uint64_t old_size = SizeOf(stored.filter_desc);
    uint64_t new_size = SizeOf(wanted.filter_desc);
    FilterDB* db = FilterDB::getInstance();

    // A FilterInfo that no row has filled has an empty text and sync id 0. A limit stored at sync
    // id 0 is still recognised by its non-zero size.
    if (old_size == 0 && stored.sync_id == 0) {  // no stored size filter
        // A wanted size of 0 writes no row.
        if (new_size != 0 && db->setSizeFilter(sess_id, wanted.sync_id, new_size) != 0) {
            VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
                 "[ERROR] filter-utils(%d): Failed to setSizeFilter (%llu)[%llu]\n", U(sess_id),
                 U(new_size));
            return -1;
        }
        VLOG(Logger::L_INFO, FILTER_UTILS_COMP, "[INFO] filter-utils(%d): NEW filter (%llu)[%s]\n",
             U(sess_id), wanted.filter_desc.c_str_utf8());
        return 0;
    }
    if (new_size == old_size) {
        VLOG(Logger::L_INFO, FILTER_UTILS_COMP,
             "[INFO] filter-utils(%d): size filter (%llu)[%s] didn't change, skipping...\n", U(sess_id),
             wanted.filter_desc.c_str_utf8());
        return 0;
    }
    // Raising 1000 to 5000 gives the condition "from=1000,to=5000", the sizes that the old limit
    // kept out. Lifting a limit of 1000 altogether gives "from=1000,to=10737418240".
    if (new_size > old_size || new_size == 0) {  // looser
        // Replaced before the range is encoded, so that the condition and the updated row carry
        // the same upper number.
        if (new_size == 0) new_size = kSizeFilterNone;
        ResumeCondition cond{sess_id, stored.sync_id, FILTER_FILE_SIZE_SELECTIVE_SYNC, ustring()};
        EncodeResumeSizeFilterDesc(old_size, new_size, cond.filter_desc);
        uint64_t id = 0;
        if (db->setResumeCondition(cond, id) != 0) {
            VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
                 "[ERROR] filter-utils(%d): Failed to setResumeCondition (%llu)[%s]\n", U(sess_id),
                 cond.filter_desc.c_str_utf8());
            return -1;
        }
        ProgressCache::getInstance()->addProgressEntry(id, cond);
        // Comes after the condition is stored, as in DropFilter: until this succeeds the old size
        // stays on record, and the next reload still sees the limit as relaxed.
        if (db->updateSizeFilter(sess_id, old_size, new_size) != 0) {
            VLOG(Logger::L_ERR, FILTER_UTILS_COMP,
                 "[ERROR] filter-utils(%d): Failed to updateSizeFilter (%llu)from [%llu] to [%llu].\n",
                 U(sess_id), U(old_size), U(new_size));
            return -1;
        }
        VLOG(Logger::L_INFO, FILTER_UTILS_COMP,
             "[INFO] filter-utils(%d): size filter is more loosely, update DB and resume (%llu)[%s].\n",
             U(sess_id), cond.filter_desc.c_str_utf8());
        return 0;
    }
    // Lowering 5000 to 1000 only changes the number: there is no history to pull, so no condition
    // is made, and local files above the new limit are not touched here.
    if (db->updateSizeFilter(sess_id, old_size, new_size) != 0) {  // stricter
        VLOG(Logger::L_ERR, FILTER_UTILS_COMP, "[ERROR] filter-utils(%d): Failed to updateSizeFilter (%llu)[%s]\n",
             U(sess_id), wanted.filter_desc.c_str_utf8());
        return -1;
    }
    VLOG(Logger::L_INFO, FILTER_UTILS_COMP,
         "[INFO] filter-utils(%d): size filter is more stringent, just update DB (%llu)from %llu to %llu. \n",
         U(sess_id), U(old_size), U(new_size));
    return 0;
}

void EncodeResumeSizeFilterDesc(uint64_t a, uint64_t b, ustring& out) {
    char buf[64];
    // The smaller number goes first whatever the argument order: (5000, 1000) gives
    // "from=1000,to=5000". Two 20-digit numbers with the fixed text and the terminator take 50
    // bytes, so the buffer cannot overflow. DecodeResumeSizeFilterDesc reads this exact layout.
    snprintf(buf, sizeof buf, "from=%" PRIu64 ",to=%" PRIu64, a < b ? a : b, a < b ? b : a);
    out = buf;
}

int DecodeResumeSizeFilterDesc(const ustring& text, uint64_t& from, uint64_t& to) {
    if (text.empty()) return -1;
    uint64_t f = 0, t = 0;
    // sscanf returns how many numbers it read, so "from=5" gives 1 and fails. Text after the
    // second number is ignored, and the order of the two is not checked.
    if (sscanf(text.c_str_utf8(), "from=%" SCNu64 ",to=%" SCNu64, &f, &t) != 2) return -1;
    // The results are assigned only once both numbers are read, so on failure the caller's values
    // stay as they were.
    from = f;
    to = t;
    return 0;
}
