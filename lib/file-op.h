// The daemon's one layer over the local file system: stat a path, test whether it exists
// (optionally with its exact letter case), list a folder, rename, remove files and whole trees,
// create folders, set a modification time, test whether a file is in use, create temporary
// files and names, copy a file, walk a tree, resolve a real path and give a path to an owner.
// Every file the daemon touches goes through these functions.
//
// These path functions are for paths the daemon owns (its settings and database folders, its
// logs, a synchronised folder's own root): they take the path as it stands and follow a
// symbolic link in a parent folder. A path inside a session's synchronised folder, and every
// path that comes from outside the process, goes through the *Beneath calls of lib/safe-path.h
// instead, which stay beneath the folder and follow no link on the way: with FSRemove or
// FSMKDir, a working folder replaced by a link would let a removal or a new folder land
// outside the synchronised folder. A path that lies in a held session folder (HeldFolder of
// lib/safe-path.h) is taken from the held descriptor instead of its text, and inside the
// working folder through no link; once that folder is found replaced, calls for such paths fail
// (errno ESTALE; FSStat and the others report the failure as for any other error).
//
// Paths are ustrings handed to the system as UTF-8; '/' is the only separator ('\' is a legal
// byte of a Linux name). Paths built here join with '/'.
// Results: 0 (or a positive count, or true) on success, -1 on failure; FSRename gives -100 when
// the system rejects a name or path as too long or malformed, so callers can treat it as a
// permanent failure. A path that does not exist is no error for FSStat, IsFileExist and
// FSRemove. Failures are logged under "file_op_debug"; "error code %d" is the errno value.
// Thread-safe: every function may be called from any thread. Renames (FSRename and
// RenameBeneath) are serialised process-wide by one mutex; nothing else here is locked, so
// callers that need an atomic sequence (stat, then rename) hold their own lock.
//
// Types: a symbolic link is FT_SLINK and is never followed; a FIFO, socket or device is
// FT_ERR, never FT_FILE, so no caller ever opens one to read it as a file's content.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "ustring/ustring.h"

enum _FILE_TYPE_tag {
    FT_ERR = 0,
    FT_FILE = 1,
    FT_DIR = 2,
    FT_SLINK = 3,
    FT_HLINK = 4,
    FT_DEV = 5,
    FT_FIFO = 6,
    FT_SOCK = 7,
};
typedef enum _FILE_TYPE_tag FILE_TYPE;

// The stat of one local path. `name`, `uid` and `gid` are not filled by this layer.
struct _FILE_INFO_tag {
    ustring path;
    ustring name;
    FILE_TYPE type = FT_ERR;
    uint32_t mtime = 0;  // last write, Unix seconds cut to 32 bits
    uint64_t size = 0;   // bytes; 0 for anything but a regular file
    bool isExist = false;
    uint32_t uid = 0;
    uint32_t gid = 0;

    // uid and gid take no part in the comparison.
    bool operator==(const _FILE_INFO_tag& o) const {
        return isExist == o.isExist && size == o.size && mtime == o.mtime && type == o.type &&
               path == o.path && name == o.name;
    }
    bool operator!=(const _FILE_INFO_tag& o) const { return !(*this == o); }
};
typedef struct _FILE_INFO_tag FILE_INFO;

// The state of one folder listing. The folder is opened by the first FSReadDir and closed by
// FSCloseDir (or by the destructor, should a caller forget). Not copyable: the open listing
// belongs to one handle.
struct DIR_HANDLE {
    ustring path;
    int flag = 0;            // bit 0x1: FSReadDir fills mtime and size
    void* handle = nullptr;  // the open listing (a DIR*); null until the first FSReadDir

    DIR_HANDLE() = default;
    DIR_HANDLE(const DIR_HANDLE&) = delete;
    DIR_HANDLE& operator=(const DIR_HANDLE&) = delete;
    ~DIR_HANDLE();
};

struct DIR_ENTRY {
    ustring name;  // the entry's name without the folder
    FILE_TYPE type = FT_ERR;
    uint32_t mtime = 0;
    uint64_t size = 0;
};

// Windows file time (100 ns units since 1601-01-01) to and from Unix seconds. The seconds are
// cut to 32 bits, as every stored modification time is.
inline uint32_t file_time_to_utc_time(uint64_t ft) {
    return static_cast<uint32_t>(static_cast<int64_t>(ft - 116444736000000000ULL) / 10000000);
}
inline uint64_t utc_time_to_file_time(uint32_t t) {
    return static_cast<uint64_t>(t) * 10000000ULL + 116444736000000000ULL;
}

// 0 with `info` filled, or with info.isExist false when the path (or a folder on its way) does
// not exist, or when do_case_check is set and the name on disk differs in letter case.
// -1 after an ERROR line on any other failure (a folder on the way that cannot be searched, for
// one: such a path is not reported as absent). Links are not followed.
int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check);

// Whether the path exists (a link counts, whatever it points to). With do_case_check the last
// component must match the name on disk byte for byte; that only differs from a plain test on
// a case-insensitive folder (FAT family, casefolded ext4), where the parent is scanned.
bool IsFileExist(const ustring& path, bool do_case_check);

// Listing: FSOpenDir stores the folder and flag (no I/O, 0); FSReadDir gives 1 with an entry,
// 0 at the end, -1 when the listing cannot be started or continued; "." and ".." are returned
// like any other entry, in no particular order. FSCloseDir ends the listing.
int FSOpenDir(const ustring& path, int flag, DIR_HANDLE& dh);
int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry);
void FSCloseDir(DIR_HANDLE& dh);

// Moves `from` to `to`, replacing an existing target, and flushes the target's folder.
// 0; -100 when the system reports a name or path too long or malformed; -1 otherwise
// (crossing onto another file system included). do_case_check is not used.
int FSRename(const ustring& from, const ustring& to, bool do_case_check);

// Deletes a file, or a folder with everything in it, for good (there is no recycle bin here;
// allowundo is not used). 0 when removed or absent (absent in the exact letter case); -1 for an
// empty path, a link, a FIFO, socket or device at `path` (nothing is removed), or a failure.
int FSRemove(const ustring& path, bool allowundo);

// Removes a folder tree without following any link: links inside are removed as links, a
// folder on another file system (a mount) is neither entered nor removed, and a folder swapped
// for a link while the walk runs is not entered. Goes on past anything it cannot delete and
// then returns -1; 0 when everything is gone.
int RemoveDirectoryRecursive(const ustring& path);

// Creates a folder. With isCreateParent every missing folder along the path (FSMKDirP);
// without, one creation, where an existing folder (not a file, not a link) counts as success.
int FSMKDir(const ustring& path, bool isCreateParent);

// Creates every missing folder along the path, relative paths and a single component
// included ("/" alone creates nothing and gives 0). A folder on the way may be reached through
// a link, but the last component must itself be a folder. Something other than a folder in the
// way gives -1 and nothing below it is created, unless blForceCreate, which deletes that
// object (no caller asks for it). endptr, uid, gid and mode are not used.
int FSMKDirP(const ustring& path, char** endptr, bool blForceCreate, int uid, int gid,
             unsigned short mode);

// Sets only the last-write time (mtime, as unsigned Unix seconds) of the item itself; a link
// is not followed. atime is not used.
int FSUTime(const ustring& path, long atime, long mtime);
// FSUTime of the open file `fd`.
int FSUTimeFd(int fd, long mtime);

// Whether another process holds the file: the asked access (a Windows access mask:
// GENERIC_READ 0x80000000, GENERIC_WRITE 0x40000000) is refused (EACCES, EPERM, EROFS), or a
// conflicting POSIX or open-file-description lock is held on it. The access is checked with
// faccessat and the locks with F_OFD_GETLK on a read-only, no-follow, non-blocking descriptor:
// the file is never opened for writing, so a probe never shows to the folder watcher as a
// change. A missing path, a link, a FIFO, socket or device is not locked and never opened.
// `seen`: the path's lstat, when the caller has just taken it (it is not taken again). With
// `probe`, the probe's descriptor of a regular file (read-only, non-blocking, the file of the
// lstat) is handed over in *probe for the caller to close, else *probe is -1.
bool isFileLocked(const ustring& path, int flag, const struct stat* seen = nullptr,
                  int* probe = nullptr);

// Creates a new empty file named by the temporary-name generator in folder `prefix` (prefix +
// "/" + 8 characters): exclusive, not through a link, mode 0600; an existing file is never
// opened or truncated (a clash draws a new name). 0 with `path` set, or -1. With `fd`, the
// file's descriptor (write-only, at its start) is handed over in *fd for the caller to close.
int FSMktemp(const ustring& prefix, ustring& path, int* fd = nullptr);

// `path` := a fresh temporary name in `prefix`; no file is created. 0, or -1 for an empty name.
int FSCreateTempPath(const ustring& prefix, ustring& path);

// True when the path lies on a FAT-family volume (msdos/vfat, exfat): files of at most 4 GiB
// and a 2-second time grain. False for every other file system, and false after an ERROR line
// for a relative path or a failed volume query.
bool IsMSDOS(const ustring& path);

// The volume test of IsMSDOS for the process as a whole: sets the process-wide FAT flag to
// whether `path` lies on a FAT-family volume (a WARNING when it does). While the flag is set,
// FSUTime stores even seconds only and the two-argument FSTimeEqual allows the FAT grain.
// 0; -1 for a relative path or a failed volume query (the flag stays as it was).
int FSInit(const ustring& path);

// Whether two modification times (Unix seconds) are the same by the volume's rule: equal, or
// less than two seconds apart on a FAT-family volume (is_msdos; the process-wide FAT flag of
// FSInit for the two-argument form). Sessions pass their own volume's answer.
inline bool FSTimeEqual(uint32_t a, uint32_t b, bool is_msdos) {
    const uint32_t diff = a > b ? a - b : b - a;
    return is_msdos ? diff < 2 : diff == 0;
}
bool FSTimeEqual(uint32_t a, uint32_t b);

// Whether a look at the clock's second `seen` came after the second of `time` (Unix seconds)
// was over, by the volume's grain: every write after that look gets a time that FSTimeEqual
// tells from `time`. A record whose size and time match a file says it is unchanged only when
// its content was last seen so; a save within that second (an editor's new file renamed over
// the old, the size unchanged) keeps both, and its content decides.
inline bool FSSecondOver(int64_t seen, uint32_t time, bool is_msdos) {
    return seen > static_cast<int64_t>(time) + (is_msdos ? 1 : 0);
}

// Copies the regular file `from` to `to` through a 32 MiB buffer. The copy is written to a new
// temporary file in `to`'s folder, flushed and then renamed over `to`, so that `to` is either
// its old self or the whole copy and nobody sees a half-written file; the copy gets the
// source's permission bits. With isDelOrigin the source is deleted once the copy is in place.
// 0; -2 when the destination's file system is full; -1 for an unusable source (missing, or a
// folder, FIFO or device, also behind a link) or destination folder, a read or write error, or
// a failed deletion of the source (the copy then stays). Nothing of a failed copy is left.
int FSCopy(const ustring& from, const ustring& to, bool isDelOrigin);

// Walks a folder tree: fn(dir) first; a non-zero answer gives -2. When `dir` is an existing
// folder (exact letter case), fn is called for every entry that is not a folder and every
// subfolder is walked the same way, in listing order, "." and ".." skipped. Links are handed
// to fn as entries and never followed. The walk stops at the first non-zero answer (-2) or
// failed subfolder (a folder that cannot be listed: -1) and gives that result; 0 when it ran
// through, and 0 at once when `dir` is no folder. A `dir` that is a folder but cannot be opened,
// or whose type cannot be told, gives -1 as a subfolder would.
using TraverseFn = int (*)(const ustring& path, void* pPriv);
int TraverseDir(const ustring& dir, TraverseFn fn, void* pPriv);

// Replaces `path` by its canonical absolute form: every link, ".", ".." and doubled or
// trailing separator resolved (realpath). The path must exist. 0, or -1 with `path` unchanged.
int FSGetRealPath(ustring& path);

// The owner that FSChown gives to paths: FSInitialize records a user and group id (-1 keeps
// that part as it is); before any FSInitialize, FSChown changes nothing. 0.
int FSInitialize(int uid, int gid);
// Gives `path` itself (a link is not followed) to the owner recorded by FSInitialize.
// 0, also when no owner was recorded; -1 when the system refuses.
int FSChown(const ustring& path);

namespace fileop_detail {
// The file-system name for a FAT-family statfs type, or null for any other type.
const char* FatFamilyName(long f_type);

// Tests replace the temporary-name generator to plant files at the names FSMktemp will draw;
// null restores the generator.
using TempNameSource = ustring (*)(const ustring& prefix);
void SetTempNameSource(TempNameSource source);

// Tests set the process-wide FAT flag that FSInit takes from a FAT-family volume.
void SetProcessFat(bool fat);

// What an earlier look found of whether names in the folder of this stat are looked up
// without regard to letter case, while the folder is the one looked at and unchanged since
// (its change time, which the case-folding flag's ioctl sets too); nothing otherwise.
std::optional<bool> KnownCaseFolding(const struct stat& folder);
void NoteCaseFolding(const struct stat& folder, bool folded);
}  // namespace fileop_detail
