// The download's view of the local item: is it still the basis the event database recorded,
// was it changed, is it gone, or does it already hold the server's new version? The conflict
// test answers; the two handlers rename a changed item aside, remove an unchanged item of the
// other type, or count a bad patch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/core/worker/worker.h"
#include "include/error-code.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "rsapi-cpp/api.h"

namespace {

constexpr const char* kComp = "worker_debug";

const PObject& View(const PObject& p) { return p; }

// The first stage of the conflict test: the local item against its record.
enum class Rec { kNone, kFile, kDir };
enum class Loc { kAbsent, kRegular, kFolder, kOther, kNonFolder /* rows only: kRegular or kOther */ };
enum class Sizes { kAny, kEqual, kDiffer };
enum class Next {
    kNone,        // CONFLICT_NONE
    kRemoved,     // CONFLICT_REMOVED
    kDiffers,     // the item differs from its record: compare it with the server's version
    kRecordHash,  // hash the file: equal to the record is CONFLICT_NONE, else compare it
};

struct Stage {
    Rec rec;
    Loc loc;
    Sizes sizes;  // the local size against the record's
    Next next;
    const char* note;
};

// Rows are tried in order; the first that fits decides.
constexpr Stage kStages[] = {
    {Rec::kNone, Loc::kAbsent, Sizes::kAny, Next::kNone, "Basis is not changed (vanish)."},
    {Rec::kNone, Loc::kFolder, Sizes::kAny, Next::kDiffers, "Basis does not appear in database."},
    {Rec::kNone, Loc::kNonFolder, Sizes::kAny, Next::kDiffers, "Basis does not appear in database."},
    {Rec::kFile, Loc::kAbsent, Sizes::kAny, Next::kRemoved, "Basis file vanished."},
    {Rec::kDir, Loc::kAbsent, Sizes::kAny, Next::kRemoved, "Basis file vanished."},
    {Rec::kDir, Loc::kFolder, Sizes::kAny, Next::kNone, "Basis file is unchanged (dir)"},
    {Rec::kFile, Loc::kFolder, Sizes::kAny, Next::kDiffers,
     "Basis file appears as FILE in database, but now it is a directory"},
    {Rec::kDir, Loc::kNonFolder, Sizes::kAny, Next::kDiffers,
     "Basis appears as DIR in database, but now it is a file"},
    {Rec::kFile, Loc::kNonFolder, Sizes::kDiffer, Next::kDiffers,
     "Basis file is modified (size not match) "},
    {Rec::kFile, Loc::kOther, Sizes::kEqual, Next::kNone, nullptr},
    {Rec::kFile, Loc::kRegular, Sizes::kEqual, Next::kRecordHash, nullptr},
};

bool Fits(const Stage& s, Rec rec, Loc loc, bool sizes_equal) {
    if (s.rec != rec) return false;
    if (s.loc != loc && !(s.loc == Loc::kNonFolder && (loc == Loc::kRegular || loc == Loc::kOther)))
        return false;
    return s.sizes == Sizes::kAny || (s.sizes == Sizes::kEqual) == sizes_equal;
}

}  // namespace

int Worker::CalculateMD4(const ustring& full_path, ustring& hash) {
    SimpleFileReader reader;
    reader.setFile(full_path);
    reader.setHashString(hash);
    reader.setAbortFlag(&abort_flag);
    if (reader.readFile() < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): CaculateMD4: Failed to calculate checksum for '%s'\n",
             GetId(), full_path.c_str_utf8());
        return ERR_INT;
    }
    return 0;
}

int Worker::TestDownloadConflict(const FILE_INFO& local_info, const ClientFileEventInfo& db_info,
                                 const PObject& response) {
    const Rec rec = db_info.syncID == 0 ? Rec::kNone : db_info.fileType == 1 ? Rec::kDir : Rec::kFile;
    const Loc loc = !local_info.isExist          ? Loc::kAbsent
                    : local_info.type == FT_DIR  ? Loc::kFolder
                    : local_info.type == FT_FILE ? Loc::kRegular
                                                 : Loc::kOther;
    const bool server_dir = View(response)["is_dir"].asBool();
    const PObject& sfile = View(response)["file"];
    ustring local_hash;
    auto hash_local = [&]() -> int {
        // The patch pass hashed this very file (the same inode, size and times) as it read it.
        if (basis_usable) {
            local_hash = basis_seen.md4;
            return 0;
        }
        if (CalculateMD4(GetFullPath(), local_hash) == 0) return 0;
        if (abort_flag.load() != 0) return ERR_INT;
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): CheckBasisFile: Failed to calculate checksum for basis file\n");
        return ERR_SYS;
    };

    const Stage* stage = nullptr;
    for (const Stage& s : kStages)
        if (Fits(s, rec, loc, local_info.size == db_info.fileSize)) {
            stage = &s;
            break;
        }
    if (!stage) return ERR_SYS;  // every combination has a row
    if (stage->note) VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): CheckBasisFile: %s\n", stage->note);

    bool hashed = false;
    switch (stage->next) {
    case Next::kNone:
        return CONFLICT_NONE;
    case Next::kRemoved:
        return CONFLICT_REMOVED;
    case Next::kRecordHash: {
        const int r = hash_local();
        if (r < 0) return r;
        if (local_hash == db_info.fileCheckSum) return CONFLICT_NONE;
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): CheckBasisFile: Basis file is locally modified\n");
        hashed = true;
        break;
    }
    case Next::kDiffers:
        if (loc == Loc::kFolder) return server_dir ? CONFLICT_IGNORE : CONFLICT_RETRY;
        if (server_dir || sfile["size"].asUInt64() != local_info.size || loc != Loc::kRegular)
            return CONFLICT_RETRY;
        break;
    }
    if (!hashed) {
        const int r = hash_local();
        if (r < 0) return r;
        if (rec != Rec::kNone && local_hash != db_info.fileCheckSum)
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): CheckBasisFile: Basis file is locally modified\n");
    }
    // A local regular file whose content is known.
    if (server_dir) return CONFLICT_RETRY;
    if (local_hash == sfile["hash"].asString()) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): CheckBasisFile: Basis file is the same as the remote file, we are done.\n");
        return CONFLICT_IGNORE;
    }
    return CONFLICT_RETRY;
}

int Worker::SnapshotAt(int dir, const char* name, LocalSnapshot& snap) {
    snap = LocalSnapshot();
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    snap = SnapshotOf(st);
    return 0;
}

int Worker::SnapshotLocal(LocalSnapshot& snap) const {
    // An upload attempt looks through the item's folder as it opened it, the one its content
    // is read from.
    if (upload_item.dir_fd >= 0)
        return SnapshotAt(upload_item.dir_fd, upload_item.name.c_str_utf8(), snap);
    snap = LocalSnapshot();
    const int fd = OpenBeneath(context.root_entry.local_path, GetPath(), O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        return -1;
    }
    struct stat st;
    const int r = fstat(fd, &st);
    close(fd);
    if (r != 0) return -1;
    snap = SnapshotOf(st);
    return 0;
}

Worker::LocalSnapshot Worker::SnapshotOf(const struct stat& st) {
    LocalSnapshot snap;
    snap.exists = true;
    snap.dev = st.st_dev;
    snap.ino = st.st_ino;
    snap.size = static_cast<uint64_t>(st.st_size);
    snap.mode = st.st_mode;
    snap.mtime_sec = st.st_mtim.tv_sec;
    snap.mtime_nsec = st.st_mtim.tv_nsec;
    snap.ctime_sec = st.st_ctim.tv_sec;
    snap.ctime_nsec = st.st_ctim.tv_nsec;
    return snap;
}

int Worker::StatLocal(FILE_INFO& info, struct stat* st) const {
    return StatBeneath(context.root_entry.local_path, GetPath(), info, st) != 0 ? -1 : 0;
}

int Worker::HandleDownloadConflict(const PObject& response) {
    const int id = GetId();
    FILE_INFO info;
    struct stat st;
    // The state is taken before the test, so a change while the file is hashed shows; the
    // test's look and the state are one stat. A link at the path is refused as the rename's
    // check would refuse it.
    if (StatLocal(info, &st) != 0) return ERR_SYS;
    if (info.isExist && S_ISLNK(st.st_mode)) return ERR_SYS;
    download_expected = info.isExist ? SnapshotOf(st) : LocalSnapshot();
    if (!info.isExist) return 0;
    const ClientFileEventInfo record = context.database_record;
    basis_usable = !basis_seen.md4.empty() && basis_seen.opened == download_expected;
    const int answer = TestDownloadConflict(info, record, response);
    basis_usable = false;
    if (answer < 0) return answer;
    if (answer == CONFLICT_RETRY) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: conflict occurs, resolve conflict first\n", id);
        if (RenameAside(ustring("Conflict")) != 0) return ERR_SYS;
        download_expected = LocalSnapshot();
        return 0;
    }
    if (answer == CONFLICT_IGNORE || answer == CONFLICT_REMOVED) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: no conflict, keep going\n",
             id);
        return 0;
    }
    const bool server_dir = View(response)["is_dir"].asBool();
    if (!server_dir && info.type == FT_DIR) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: no conflict with type jump\n",
             id);
        // A folder that holds anything its records do not know is kept as a conflict copy:
        // its unsynchronised content exists nowhere else.
        const int same = MatchesRecords(GetPath());
        if (same < 0) return abort_flag.load() != 0 ? ERR_INT : ERR_SYS;
        if (same == 0) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Worker (%d): HandleDownloadConflict: '%s' holds unsynchronised items, "
                 "resolve conflict\n",
                 id, GetFullPath().c_str_utf8());
            if (RenameAside(ustring("Conflict")) != 0) return ERR_SYS;
        } else if (RemoveDirectoryW(GetFullPath()) != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): RemoveDirectory: Failed to remove '%s'\n",
                 GetFullPath().c_str_utf8());
            return ERR_SYS;
        }
        download_expected = LocalSnapshot();
    } else if (server_dir && info.type == FT_FILE) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: no conflict with type jump\n",
             id);
        if (GetPath() == "/" || RemoveBeneath(context.root_entry.local_path, GetPath()) != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): DownloadRemote: type jump, but can not remove basis.\n");
            return ERR_SYS;
        }
        download_expected = LocalSnapshot();
    }
    return 0;
}

int Worker::HandleDownloadPatchError(const PObject& response) {
    const int id = GetId();
    FILE_INFO info;
    if (StatLocal(info) != 0) return ERR_SYS;
    if (!info.isExist) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file "
             "(basis removed)\n",
             id);
        failure_reason = "the content received does not match its MD4";
        return ERR_INT;
    }
    const ClientFileEventInfo record = context.database_record;
    const int answer = TestDownloadConflict(info, record, response);
    if (answer < 0) return answer;
    if (answer == CONFLICT_NONE) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker(%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file "
             "(incorrect patch file)\n",
             id);
        ++patch_err_count;
        return ERR_SYS;
    }
    if (answer != CONFLICT_RETRY) return 0;
    VLOG(Logger::L_INFO, kComp,
         "[INFO] worker(%d): Worker (%d): HandleDownloadPatchError: Basis changed, try to resolve conflict\n", id);
    return RenameAside(ustring("Conflict")) == 0 ? ERR_INT : ERR_SYS;
}
