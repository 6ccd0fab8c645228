// The worker's filter tests: whether the path of the event in work takes part in
// synchronisation (white list, system and session black lists, selective sync, the FAT size
// limit), which withheld local changes are remembered in the filter database, and the names
// that must be moved aside before they can go to the server.
#include <unicode/ustring.h>

#include <cinttypes>

#include "client/core/filter/filter-db.h"
#include "client/core/server/connection-pool.h"
#include "client/core/worker/worker.h"
#include "filter/nv-filter.h"
#include "include/error-code.h"
#include "lib/black-list-v2.h"
#include "lib/conflict-rename.h"
#include "lib/log.h"
#include "lib/white-list-cpp.h"

namespace {

constexpr const char* kComp = "worker_debug";
// A FAT-family volume cannot hold a file of 4 GiB or more.
constexpr uint64_t kFatFileLimit = 1ULL << 32;

// The length of a UTF-8 text in UTF-16 code units (ill-formed text counts by its bytes).
uint64_t Utf16Length(const ustring& s) {
    // With no buffer and a capacity of 0, ICU only counts the units and reports
    // U_BUFFER_OVERFLOW_ERROR, so that status is the normal outcome and must not be taken for a
    // failure. A character outside the basic plane, 4 bytes in UTF-8, counts as 2 units.
    int32_t units = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, &units, s.c_str_utf8(), static_cast<int32_t>(s.length()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return s.length();
    return static_cast<uint64_t>(units);
}

// Takes what follows the last slash: "/a/b.txt" gives "b.txt", a path without a slash comes back
// whole, and one that ends in a slash gives an empty name.
ustring BaseName(const ustring& path) {
    const size_t slash = path.find_last_of('/');
    return slash == ustring::npos ? path : path.substr(slash + 1);
}

// Tells the refusals that the upload and remote-removal tests remember in the filter database from
// those they merely report. FILTER_FILE_SIZE_SELECTIVE_SYNC is not among them; the callers that
// test sizes compare for it themselves.
bool IsSelectiveSyncRule(int r) {
    return r == FILTER_EXT_SELECTIVE_SYNC || r == FILTER_PATH_PREFIX_SELECTIVE_SYNC ||
           r == FILTER_NAME_SELECTIVE_SYNC;
}

}  // namespace

// The path rules of the system list, then of the session's: each list's full-path length
// first, then its rules for the kind of item.
int Worker::TestPathRules(const ustring& path, const ustring& full_path, bool is_dir) {
    const uint64_t n = Utf16Length(full_path);
    // The first non-zero code wins and goes back to the caller, so the order matters: a path
    // refused by both lists carries the system list's code, and that code decides whether the
    // change is recorded.
    for (BlackList2* bl : {BlackList2::getInstance(), GetBlackList()}) {
        if (!bl) continue;
        int r = bl->TestFullPathSize(n);
        if (r != 0) return r;
        r = is_dir ? bl->TestDirectoryPath(path) : bl->TestFilePath(path);
        if (r != 0) return r;
    }
    return 0;
}

int Worker::TestDirectory(const ustring& path, const ustring& full_path) {
    return TestPathRules(path, full_path, true);
}

int Worker::TestFilePath(const ustring& path, const ustring& full_path) {
    return TestPathRules(path, full_path, false);
}

int Worker::TestBlackListPath() {
    const ustring p = GetPath();
    const ustring f = GetFullPath();
    int r;
    if (context.current_event.isDir()) {
        r = TestDirectory(p, f);
        if (r != 0)
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] worker(%d): TestBlackListPath: Directory '%s' (blocked: %d)\n",
                 p.c_str_utf8(), r);
    } else {
        r = TestFilePath(p, f);
        if (r != 0)
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] worker(%d): TestBlackListPath: File '%s' (blocked: %d)\n", p.c_str_utf8(),
                 r);
    }
    return r;
}

// Returns 0 for a listed path and -1 for an unlisted one. Only the last component is tested, so
// the names of parent folders play no part here.
int Worker::TestWhiteList() {
    const ustring p = GetPath();
    // The session root has no base name to look up, so it passes before the list is even fetched,
    // and passes without a list too.
    if (p.empty() || p == "/") return 0;
    WhiteListCpp* wl = GetWhiteList();
    if (!wl) return -1;  // no list: nothing is listed
    return wl->Test(BaseName(p)) == 0 ? 0 : -1;
}

// Returns 0 when the path takes part, otherwise the code of the rule that refused it. A white list
// miss is reported as a selective sync rule, so IsSelectiveSyncRule accepts it and callers that
// record withheld changes record this one as well.
int Worker::TestCommonFilter() {
    if (TestWhiteList() != 0) return FILTER_EXT_SELECTIVE_SYNC;
    return TestBlackListPath();
}

// Returns 1 to go ahead and 0 when filtered, the reverse of the rule codes, where 0 means no
// refusal. The notification type is reset first so that a value left from earlier work cannot
// survive a pass. A refusal here writes nothing to the filter database.
int Worker::TestRemoveLocalFilter() {
    notify_event_type = NOTIFY_NONE;
    const int r = TestCommonFilter();
    if (r == 0) return 1;
    VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n",
         GetPath().c_str_utf8(), r);
    notify_event_type = NOTIFY_FILTERED;
    return 0;
}

// Returns 1 to download and 0 when filtered. The path rules come first, then the size limits of
// both lists, then the FAT limit; refusals are only notified, not recorded.
int Worker::TestDownloadRemoteFilter() {
    const Event& ev = context.current_event;
    uint64_t size = ev.m_data_size;
    notify_event_type = NOTIFY_NONE;
    int r = TestCommonFilter();
    if (r != 0) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n",
             GetPath().c_str_utf8(), r);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    // For a forced sync the size to test comes from the database record instead of the event.
    // Without a record (sync id 0) there is no size to judge by, so the download goes ahead and
    // the checks below are skipped.
    if (ev.m_sync_id == Event::FORCED_SYNC_ID) {
        if (context.database_record.syncID == 0) {
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] worker(%d): Force download '%s' but cannot find any record in event "
                 "DB. file size filter will NOT work.\n",
                 GetFullPath().c_str_utf8());
            return 1;
        }
        size = context.database_record.fileSize;
    }
    BlackList2* lists[] = {BlackList2::getInstance(), GetBlackList()};
    for (BlackList2* bl : lists) {
        if (!bl) continue;
        r = bl->TestFileSize(size);
        if (r != 0) {
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n",
                 GetPath().c_str_utf8(), r);
            notify_event_type = NOTIFY_FILTERED;
            return 0;
        }
    }
    // The limit itself is refused: 4294967295 bytes still pass, 4294967296 do not.
    if (ev.m_data_size >= kFatFileLimit && context.root_entry.isMSDOS) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): Filtered Event: '%s' (file system is not support large file)\n",
             GetPath().c_str_utf8());
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    return 1;
}

// Returns 1 to upload, 0 when filtered and ERR_SYS when the file's status cannot be read, so
// callers must tell three outcomes apart. The size tested is the one on disk now, not the one in
// the event.
int Worker::TestUploadLocalFilter() {
    notify_event_type = NOTIFY_NONE;
    int r = TestCommonFilter();
    if (r != 0) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n",
             GetPath().c_str_utf8(), r);
        if (IsSelectiveSyncRule(r)) AddFilteredEventToDB(context.current_event, r);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    // A locked file is found by the upload itself, through the folder it reads the file from.
    // So is a file gone or unreadable: without a size limit (a size above every limit is
    // refused by any limit there is) the file is not looked at here.
    BlackList2* own = GetBlackList();
    if (BlackList2::getInstance()->TestFileSize(UINT64_MAX) == 0 &&
        (!own || own->TestFileSize(UINT64_MAX) == 0))
        return 1;
    FILE_INFO info;
    if (GetFilesystemInfo(info) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Failed to get file status for '%s'.\n",
             GetPath().c_str_utf8());
        return ERR_SYS;
    }
    // A missing file is no error here: it has no size to test, so the upload goes on and meets the
    // absence itself.
    if (!info.isExist) return 1;
    r = BlackList2::getInstance()->TestFileSize(info.size);
    if (r != 0) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n",
             GetPath().c_str_utf8(), r);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    r = own ? own->TestFileSize(info.size) : 0;
    if (r != 0) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n",
             GetPath().c_str_utf8(), r);
        // Only the session list's selective sync size rule leaves a record. A refusal by the
        // system list's size limit, just above, is notified and then forgotten.
        if (r == FILTER_FILE_SIZE_SELECTIVE_SYNC) AddFilteredEventToDB(context.current_event, r);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    return 1;
}

// Decides whether a removal may reach the server: 1 to go ahead, 0 when filtered, ERR_INT when the
// filter database fails. After the path rules it asks whether an earlier change to the same file
// was withheld, and last whether the recorded size is over the session's limit.
int Worker::TestRemoveRemoteFilter() {
    const Event& ev = context.current_event;
    notify_event_type = NOTIFY_NONE;
    int r = TestCommonFilter();
    if (r != 0) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n",
             GetPath().c_str_utf8(), r);
        if (IsSelectiveSyncRule(r)) AddFilteredEventToDB(ev, r);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    // Directories have no size to test, and without a database record there is no known size
    // either, so both skip the withheld-change lookup as well.
    if (ev.isDir()) return 1;
    if (context.database_record.syncID == 0) return 1;

    FilterLocalEvent withheld;
    const int found = FilterDB::getInstance()->getLocalFilteredEventByPath(ev.m_sess_id, ev.m_path,
                                                                           withheld);
    if (found < 0) {
        // Not knowing whether the change was withheld must not delete the server's copy.
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Failed to look up a withheld change for session '%" PRIu64
             "', path '%s' .\n",
             ev.m_sess_id, ev.m_path.c_str_utf8());
        return ERR_INT;
    }
    // The file has a withheld change, so its removal is withheld too and stored with rule code 0,
    // since no rule refused it in this call. Here a failed write stops the event with ERR_INT,
    // whereas AddFilteredEventToDB only logs one.
    if (found == 1) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n",
             GetPath().c_str_utf8(), 0);
        FilterLocalEvent rec;
        ConvertToFilteredEvent(ev, 0, rec);
        if (FilterDB::getInstance()->setLocalFilteredEvent(rec) != 0) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): Failed to setLocalFilteredEvent for session '%" PRIu64
                 "', path '%s' .\n",
                 ev.m_sess_id, ev.m_path.c_str_utf8());
            return ERR_INT;
        }
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    BlackList2* own = GetBlackList();
    // The size comes from the database record, not the event or the disk.
    r = own ? own->TestFileSize(context.database_record.fileSize) : 0;
    if (r == 0) return 1;
    VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n",
         GetPath().c_str_utf8(), r);
    if (r == FILTER_FILE_SIZE_SELECTIVE_SYNC) AddFilteredEventToDB(ev, r);
    notify_event_type = NOTIFY_FILTERED;
    return 0;
}

int Worker::TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool is_dir) {
    BlackList2* own = GetBlackList();
    if (!own) return 0;
    const int r = is_dir ? own->TestDirectoryPath(path) : own->TestFilePath(path);
    if (r != FILTER_PATH_PREFIX_SELECTIVE_SYNC) return 0;
    FilterLocalEvent rec;
    rec.path = path;
    rec.sess_id = sess_id;
    rec.event_type = Event::EV_REMOVE;
    rec.is_exist = 0;
    rec.file_type = is_dir ? 1 : 0;
    rec.filtered_type = FILTER_PATH_PREFIX_SELECTIVE_SYNC;
    if (!is_dir) rec.base_name = BaseName(path);
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] worker(%d): TestFilteredDeleteEvent: filter '%s' (blocked: %d)\n",
         path.c_str_utf8(), r);
    // A failed write is only logged; the removal still counts as filtered.
    if (FilterDB::getInstance()->setLocalFilteredEvent(rec) != 0)
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Failed to set LocalFilteredEvent for session '%" PRIu64
             "', path '%s' .\n",
             sess_id, path.c_str_utf8());
    return 1;
}

// Server events are skipped, since the table holds withheld local changes. The result is 0 even
// when the write fails, so callers cannot learn of a lost record from it.
int Worker::AddFilteredEventToDB(const Event& ev, int filter_result) {
    if (ev.isServerEvent()) return 0;
    FilterLocalEvent rec;
    ConvertToFilteredEvent(ev, filter_result, rec);
    if (FilterDB::getInstance()->setLocalFilteredEvent(rec) != 0)
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Failed to setLocalFilteredEvent for session '%" PRIu64
             "', path '%s' .\n",
             ev.m_sess_id, ev.m_path.c_str_utf8());
    return 0;
}

int Worker::ConvertToFilteredEvent(const Event& ev, int filter_result, FilterLocalEvent& out) {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): ConvertToFilteredEvent: event = %s\n",
         ev.toString().c_str_utf8());
    // Starting from a fresh record keeps values of an earlier use out of it; a directory, for one,
    // gets no base name below.
    out = FilterLocalEvent();
    out.path = ev.m_path;
    out.file_checksum = ev.m_data_hash;
    if (!ev.isDir()) out.base_name = BaseName(ev.m_path);
    out.sess_id = ev.m_sess_id;
    out.sync_id = 0;
    out.file_size = ev.m_data_size;
    out.event_type = ev.m_type;
    out.file_mod_time = ev.m_time;
    out.inode = 0;
    out.file_type = ev.isDir() ? 1 : 0;
    out.filtered_type = filter_result;
    // A removal is stored as an item that no longer exists, any other event type as one that does.
    out.is_exist = ev.m_type == Event::EV_REMOVE ? 0 : 1;
    return 0;
}

// Returns 1 when the name can stay, 0 once the item has been renamed and ERR_SYS when the rename
// failed. The empty test also guards the first and last character lookups below.
int Worker::TestBaseNameConflict(const ustring& name) {
    if (name.empty()) return 1;
    ConnectionPool* pool = g_pool.load();
    const ustring client = pool ? pool->getClientName() : ustring("");
    int r;
    // Spaces are tested before the dot and one call makes one rename at most: " a." is handled as
    // a space conflict, "a." as a tail conflict. A dot at the start, as in ".a", is no conflict.
    if (name[0] == ' ' || name[name.length() - 1] == ' ') {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): TestBaseNameConflict : WhiteSpaceConflict '%s'.\n",
             GetFullPath().c_str_utf8());
        r = WhiteSpaceConflictRename(GetFullPath(), name, client);
    } else if (name[name.length() - 1] == '.') {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): TestBaseNameConflict : TailCharacterConflict '%s'.\n",
             GetFullPath().c_str_utf8());
        r = ConflictRename(GetFullPath(), client, "TailCharacterConflict");
    } else {
        return 1;
    }
    return r < 0 ? ERR_SYS : 0;
}

// The session root is left in place and answered with 1; otherwise the result is that of
// ConflictRename, passed on unchanged, so a negative value is not turned into ERR_SYS as in
// TestBaseNameConflict.
int Worker::RenameAside(const ustring& reason) {
    if (GetPath() == "/" || GetPath().empty()) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): Worker (%d): the session root '%s' is never renamed; event "
             "dropped.\n",
             GetId(), GetFullPath().c_str_utf8());
        return 1;
    }
    // The pool pointer is loaded once, so the null test and the call use the same value. Without a
    // pool the client name is empty and the rename still takes place.
    ConnectionPool* pool = g_pool.load();
    return ConflictRename(GetFullPath(), pool ? pool->getClientName() : ustring(""), reason);
}
