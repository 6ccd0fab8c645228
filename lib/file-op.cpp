#include "lib/file-op.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/file-op-internal.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/tmp_name_gen.h"

#define FILE_OP_COMP "file_op_debug"

#ifndef EXFAT_SUPER_MAGIC
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace fileop_detail {

const char* FatFamilyName(long f_type) {
    switch (static_cast<unsigned long>(f_type) & 0xFFFFFFFFUL) {
        case MSDOS_SUPER_MAGIC:
            return "vfat";
        case EXFAT_SUPER_MAGIC:
            return "exfat";
        default:
            return nullptr;
    }
}

namespace {
std::atomic<TempNameSource> g_temp_name_source{nullptr};
}  // namespace

void SetTempNameSource(TempNameSource source) { g_temp_name_source.store(source); }

// The process-wide FAT flag, set by FSInit.
std::atomic<bool> is_fat{false};

void SetProcessFat(bool fat) { is_fat.store(fat); }

ustring DrawTempName(const ustring& prefix) {
    TempNameSource source = g_temp_name_source.load();
    return source != nullptr ? source(prefix) : TmpNameGen::getInstance()->getTmpName(prefix);
}

std::mutex& RenameMutex() {
    static std::mutex rename_mutex;
    return rename_mutex;
}

FILE_TYPE TypeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FT_FILE;
    if (S_ISDIR(mode)) return FT_DIR;
    if (S_ISLNK(mode)) return FT_SLINK;
    return FT_ERR;  // FIFO, socket, device: never read as a file
}

uint32_t MtimeOf(const struct stat& st) {
    return static_cast<uint32_t>(st.st_mtim.tv_sec);
}

void FillInfo(const ustring& path, const struct stat& st, FILE_INFO& info) {
    info.isExist = true;
    info.path = path;
    info.type = TypeOfMode(st.st_mode);
    info.size = info.type == FT_FILE ? static_cast<uint64_t>(st.st_size) : 0;
    info.mtime = MtimeOf(st);
}

void SplitPath(const std::string& p, std::string& parent, std::string& leaf) {
    size_t end = p.size();
    while (end > 1 && p[end - 1] == '/') --end;
    const std::string_view s(p.data(), end);
    const size_t pos = s.rfind('/');
    if (pos == std::string_view::npos) {
        parent.assign(".");
        leaf.assign(s);
    } else {
        parent.assign(pos == 0 ? std::string_view("/") : s.substr(0, pos));
        leaf.assign(s.substr(pos + 1));
    }
}

int RenameResultOf(int err) {
    // Too long, or a name the file system refuses: permanent, the caller must not retry.
    return err == ENAMETOOLONG || err == EILSEQ ? -100 : -1;
}

void SyncParentOf(const std::string& path) {
    std::string parent, leaf;
    SplitPath(path, parent, leaf);
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    SyncFolderFd(fd);
    close(fd);
}

void SyncFolderFd(int dirfd) {
    (void)fsync(dirfd);  // the rename itself has happened; a failed flush changes nothing
}

// Each level of the walk holds one descriptor.
int RemoveContentsAt(int dirfd, dev_t dev, const std::string& shown) {
    int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", errno);
        return -1;
    }
    DIR* dir = fdopendir(dup_fd);
    if (dir == nullptr) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", errno);
        close(dup_fd);
        return -1;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        struct dirent* de = readdir(dir);
        if (de == nullptr) {
            if (errno != 0) {
                VLOG(Logger::L_ERR, FILE_OP_COMP,
                     "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", errno);
                result = -1;
            }
            break;
        }
        const char* name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string child = shown + "/" + name;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] file-op-win(%d): DeleteFile: error code %d\n", errno);
            result = -1;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Files, links (removed as links), FIFOs, sockets, device nodes.
            if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
                VLOG(Logger::L_ERR, FILE_OP_COMP,
                     "[ERROR] file-op-win(%d): DeleteFile: error code %d\n", errno);
                result = -1;
            }
            continue;
        }
        if (st.st_dev != dev) {
            // A mount inside the tree: neither entered nor removed.
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n", EXDEV);
            result = -1;
            continue;
        }
        // O_NOFOLLOW: a folder swapped for a link since the fstatat is not entered.
        int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", errno);
            result = -1;
            continue;
        }
        struct stat sst;
        if (fstat(sub, &sst) != 0 || sst.st_dev != st.st_dev || sst.st_ino != st.st_ino) {
            // Replaced by another folder (or a mount) between the two looks: leave it.
            close(sub);
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n", EXDEV);
            result = -1;
            continue;
        }
        if (RemoveContentsAt(sub, dev, child) != 0) result = -1;
        close(sub);
        if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n", errno);
            result = -1;
        }
    }
    closedir(dir);
    return result;
}

namespace {

// What the probes found by folder (device and inode), with the folder's change time then.
// Bounded: a full table starts again.
struct FoldingKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FoldingKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct FoldingKeyHash {
    size_t operator()(const FoldingKey& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 31u +
                                     static_cast<uint64_t>(k.dev));
    }
};
struct Folding {
    struct timespec ctime;
    bool folded;
};
constexpr size_t kFoldingEntries = 4096;

std::mutex& FoldingMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<FoldingKey, Folding, FoldingKeyHash>& FoldingTable() {
    static auto* table = new std::unordered_map<FoldingKey, Folding, FoldingKeyHash>();
    return *table;
}

}  // namespace

std::optional<bool> KnownCaseFolding(const struct stat& folder) {
    std::lock_guard<std::mutex> lock(FoldingMutex());
    const auto& table = FoldingTable();
    const auto it = table.find(FoldingKey{folder.st_dev, folder.st_ino});
    if (it == table.end() || it->second.ctime.tv_sec != folder.st_ctim.tv_sec ||
        it->second.ctime.tv_nsec != folder.st_ctim.tv_nsec)
        return std::nullopt;
    return it->second.folded;
}

void NoteCaseFolding(const struct stat& folder, bool folded) {
    std::lock_guard<std::mutex> lock(FoldingMutex());
    auto& table = FoldingTable();
    if (table.size() >= kFoldingEntries) table.clear();
    table[FoldingKey{folder.st_dev, folder.st_ino}] = Folding{folder.st_ctim, folded};
}

}  // namespace fileop_detail

using namespace fileop_detail;

namespace {

bool IsNotFound(int err) { return err == ENOENT || err == ENOTDIR; }

// Whether names in `folder` are looked up without regard to letter case: a FAT-family file
// system, or the folder's own case-folding flag. A stat answers for a folder probed before and
// unchanged since. A folder that was replaced between the stat and the probe leaves a note that
// nothing finds again: the old folder's change time moved when it lost its name.
bool IsCaseInsensitiveFolder(const std::string& folder) {
    struct stat st;
    const bool seen = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (seen) {
        if (const std::optional<bool> known = KnownCaseFolding(st)) return *known;
    }
    struct statfs sfs;
    bool folded = statfs(folder.c_str(), &sfs) == 0 && FatFamilyName(sfs.f_type) != nullptr;
    if (!folded) {
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        folded = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
        close(fd);
    }
    if (seen) NoteCaseFolding(st, folded);
    return folded;
}

// Whether `folder` holds an entry named exactly `leaf`.
bool FolderHasExactName(const std::string& folder, const std::string& leaf) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (struct dirent* de = readdir(dir)) {
        if (leaf == de->d_name) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool ExactCaseMatches(const std::string& path) {
    std::string parent, leaf;
    SplitPath(path, parent, leaf);
    if (leaf.empty() || leaf == "/" || !IsCaseInsensitiveFolder(parent)) return true;
    return FolderHasExactName(parent, leaf);
}

}  // namespace

DIR_HANDLE::~DIR_HANDLE() {
    if (handle != nullptr) closedir(static_cast<DIR*>(handle));
}

bool IsFileExist(const ustring& path, bool do_case_check) {
    if (path.empty()) return false;
    const HeldPath held(path);
    struct stat st;
    if (!held.ok() || lstat(held.c_str(), &st) != 0) {
        const int err = held.ok() ? errno : held.error();
        if (!IsNotFound(err))
            VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FindFirstFile: %d\n", err);
        return false;
    }
    if (!do_case_check) return true;
    return ExactCaseMatches(held.c_str());
}

int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check) {
    const HeldPath held(path);
    struct stat st;
    if (path.empty() || !held.ok() || lstat(held.c_str(), &st) != 0) {
        int err = path.empty() ? ENOENT : !held.ok() ? held.error() : errno;
        if (IsNotFound(err)) {
            info.isExist = false;
            return 0;
        }
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSStat: Failed on %s. Error code %d\n", path.c_str_utf8(),
             err);
        return -1;
    }
    if (do_case_check && !ExactCaseMatches(held.c_str())) {
        info.isExist = false;
        return 0;
    }
    FillInfo(path, st, info);
    return 0;
}

int FSOpenDir(const ustring& path, int flag, DIR_HANDLE& dh) {
    if (dh.handle != nullptr) {
        closedir(static_cast<DIR*>(dh.handle));
        dh.handle = nullptr;
    }
    dh.path = path;
    dh.flag = flag;
    return 0;
}

int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry) {
    if (dh.handle == nullptr) {
        if (dh.path.empty()) return -1;
        const HeldPath held(dh.path);
        DIR* dir = held.ok() ? opendir(held.c_str()) : nullptr;
        if (dir == nullptr) return -1;
        dh.handle = dir;
    }
    DIR* dir = static_cast<DIR*>(dh.handle);
    for (;;) {
        errno = 0;
        struct dirent* de = readdir(dir);
        if (de == nullptr) return errno == 0 ? 0 : -1;
        FILE_TYPE type;
        switch (de->d_type) {
            case DT_REG: type = FT_FILE; break;
            case DT_DIR: type = FT_DIR; break;
            case DT_LNK: type = FT_SLINK; break;
            case DT_UNKNOWN: type = FT_ERR; break;
            default: type = FT_ERR; break;  // FIFO, socket, device
        }
        uint32_t mtime = 0;
        uint64_t size = 0;
        if ((dh.flag & 0x1) != 0 || de->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed since it was listed
                return -1;
            }
            type = TypeOfMode(st.st_mode);
            if ((dh.flag & 0x1) != 0) {
                mtime = MtimeOf(st);
                size = type == FT_FILE ? static_cast<uint64_t>(st.st_size) : 0;
            }
        }
        entry.name = de->d_name;
        entry.type = type;
        entry.mtime = mtime;
        entry.size = size;
        return 1;
    }
}

void FSCloseDir(DIR_HANDLE& dh) {
    if (dh.handle != nullptr) closedir(static_cast<DIR*>(dh.handle));
    dh.handle = nullptr;
    dh.path.clear();
}

int FSRename(const ustring& from, const ustring& to, bool /*do_case_check*/) {
    const HeldPath held_from(from), held_to(to);
    {
        std::lock_guard<std::mutex> lock(RenameMutex());
        if (!held_from.ok() || !held_to.ok() || rename(held_from.c_str(), held_to.c_str()) != 0) {
            int err = !held_from.ok() ? held_from.error() : !held_to.ok() ? held_to.error() : errno;
            VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FSRename: error code %d\n",
                 err);
            return RenameResultOf(err);
        }
    }
    // The folder's flush needs no other rename to wait: every worker's renames would queue
    // behind it.
    SyncParentOf(held_to.c_str());
    return 0;
}

int RemoveDirectoryRecursive(const ustring& given) {
    // "dir/" would resolve a link named dir, O_NOFOLLOW or not: work on the name itself.
    std::string shown = given.c_str_utf8();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    const HeldPath held(shown.c_str());
    const std::string path = held.c_str();
    int fd = held.ok() ? open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): RemoveDirectoryRecursive: error code %d\n",
             held.ok() ? errno : held.error());
        if (fd >= 0) close(fd);
        return -1;
    }
    // A mount point is not a folder of the tree it stands in: leave it and what it holds.
    std::string parent, leaf;
    SplitPath(path, parent, leaf);
    struct stat pst;
    if (stat(parent.c_str(), &pst) == 0 && pst.st_dev != st.st_dev) {
        close(fd);
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n", EXDEV);
        return -1;
    }
    int result = RemoveContentsAt(fd, st.st_dev, shown);
    close(fd);
    if (rmdir(path.c_str()) != 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): RemoveDirectory: error code %d\n", errno);
        return -1;
    }
    return result;
}

int FSRemove(const ustring& path, bool /*allowundo*/) {
    if (path.empty()) return -1;
    FILE_INFO info;
    if (FSStat(path, info, true) != 0) return -1;
    if (!info.isExist) return 0;
    if (info.type == FT_DIR) return RemoveDirectoryRecursive(path);
    if (info.type != FT_FILE) return -1;  // a link, FIFO, socket or device stays
    const HeldPath held(path);
    if (!held.ok()) return -1;
    if (unlink(held.c_str()) != 0) {
        if (errno == ENOENT) return 0;
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSRemove: failed on %s. error code %d\n", path.c_str_utf8(),
             errno);
        return -1;
    }
    return 0;
}

int FSMKDir(const ustring& path, bool isCreateParent) {
    if (isCreateParent) return FSMKDirP(path, nullptr, false, 0, 0, 0);
    if (mkdir(path.c_str_utf8(), 0777) == 0) return 0;
    int err = errno;
    if (err == EEXIST) {
        // Only a folder already there counts: a file of that name is no folder, nor is a link
        // (looked at without trailing separators, which would resolve it).
        std::string name = path.c_str_utf8();
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        struct stat st;
        if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    }
    VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FSMKDirP: error code %d\n", err);
    return -1;
}

int FSMKDirP(const ustring& path, char** /*endptr*/, bool blForceCreate, int /*uid*/,
             int /*gid*/, unsigned short /*mode*/) {
    if (path.empty()) return -1;
    const std::string full = path.c_str_utf8();
    {
        // Mostly the folder is there already: then every folder on the way is, and one look at
        // the last component (itself no link) answers.
        std::string whole = full;
        while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
        struct stat st;
        if (lstat(whole.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    }
    int result = 0;
    size_t pos = 0;
    while (pos < full.size()) {
        size_t next = full.find('/', pos);
        bool last = next == std::string::npos || full.find_first_not_of('/', next) == std::string::npos;
        size_t end = next == std::string::npos ? full.size() : next;
        if (end == pos) {  // the root's '/' or a doubled separator: nothing to create
            pos = end + 1;
            continue;
        }
        const std::string prefix = full.substr(0, end);
        struct stat st;
        // Folders on the way may be reached through a link; the last one must be a folder.
        int rc = last ? lstat(prefix.c_str(), &st) : stat(prefix.c_str(), &st);
        if (rc == 0 && S_ISDIR(st.st_mode)) {
            result = 0;
        } else if (rc == 0 || (errno != ENOENT && lstat(prefix.c_str(), &st) == 0)) {
            if (!blForceCreate) {
                errno = last ? EEXIST : ENOTDIR;
                VLOG(Logger::L_DEBUG, FILE_OP_COMP, "[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                     prefix.c_str());
                return -1;  // nothing below a non-folder can be created
            }
            if (unlink(prefix.c_str()) != 0 || mkdir(prefix.c_str(), 0777) != 0) {
                VLOG(Logger::L_DEBUG, FILE_OP_COMP, "[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                     prefix.c_str());
                result = -1;
            } else {
                VLOG(Logger::L_DEBUG, FILE_OP_COMP, "[DEBUG] file-op-win(%d): FSMKDirP: %s\n",
                     prefix.c_str());
                result = 0;
            }
        } else if (mkdir(prefix.c_str(), 0777) == 0 ||
                   (errno == EEXIST && lstat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            VLOG(Logger::L_DEBUG, FILE_OP_COMP, "[DEBUG] file-op-win(%d): FSMKDirP: %s\n",
                 prefix.c_str());
            result = 0;
        } else {
            VLOG(Logger::L_DEBUG, FILE_OP_COMP, "[DEBUG] file-op-win(%d): FSMKDirP fail: %s\n",
                 prefix.c_str());
            result = -1;  // the walk goes on; deeper folders fail too
        }
        if (last) break;
        pos = end + 1;
    }
    return result;
}

namespace {

// The times FSUTime sets: the last-write time alone.
void MtimeOnly(long mtime, struct timespec times[2]) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    uint32_t seconds = static_cast<uint32_t>(mtime);
    if (is_fat.load()) seconds &= ~1u;  // FAT keeps even seconds only
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
}

}  // namespace

int FSUTimeFd(int fd, long mtime) {
    struct timespec times[2];
    MtimeOnly(mtime, times);
    if (futimens(fd, times) != 0) {
        const int err = errno;
        VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FSUTime: error code %d\n", err);
        errno = err;
        return -1;
    }
    return 0;
}

int FSUTime(const ustring& path, long /*atime*/, long mtime) {
    struct timespec times[2];
    MtimeOnly(mtime, times);
    const HeldPath held(path);
    if (!held.ok() || utimensat(AT_FDCWD, held.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FSUTime: error code %d\n",
             held.ok() ? errno : held.error());
        return -1;
    }
    return 0;
}

bool isFileLocked(const ustring& path, int flag, const struct stat* seen, int* probe) {
    if (probe) *probe = -1;
    const HeldPath held(path);
    if (!held.ok()) return false;
    const char* p = held.c_str();
    struct stat st;
    if (seen) {
        st = *seen;
    } else if (lstat(p, &st) != 0) {
        return false;
    }
    // Only files and folders are looked at: opening a FIFO or a device has effects of its own.
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
    const unsigned int mask = static_cast<unsigned int>(flag);
    const bool want_read = (mask & 0x80000000u) != 0;
    const bool want_write = (mask & 0x40000000u) != 0;
    // The access the asked open would need, checked without opening: a write open of the
    // user's file would show as a change to the folder watcher when it closes. A folder is
    // only ever opened for reading, and any open needs read access unless only writing is asked.
    int amode = R_OK;
    if (S_ISREG(st.st_mode) && want_write) amode = want_read ? (R_OK | W_OK) : W_OK;
    // Read access alone to a file is tested by the read-only open below, which refuses it
    // with the same EACCES or EPERM; the answer is the same either way.
    const bool open_tests = S_ISREG(st.st_mode) && amode == R_OK;
    if (!open_tests && faccessat(AT_FDCWD, p, amode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return err == EACCES || err == EPERM || err == EROFS;
    }
    if (!S_ISREG(st.st_mode)) return false;
    // Conflicting locks, probed on a read-only descriptor.
    int fd = open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        // EAGAIN: a lease of another process refuses the non-blocking open. A file that may
        // be written but not read cannot be probed for locks; its access answer stands.
        if (err == EAGAIN || err == EBUSY) return true;
        return (err == EACCES || err == EPERM) && amode != W_OK;
    }
    bool locked = false;
    struct stat now;
    // The path may have been replaced since the lstat: only the same regular file is probed.
    if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev) {
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = want_write ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) locked = true;
        if (probe) {
            *probe = fd;
            return locked;
        }
    }
    close(fd);
    return locked;
}

int FSMktemp(const ustring& prefix, ustring& path, int* fd_out) {
    VLOG(Logger::L_DEBUG, FILE_OP_COMP,
         "[DEBUG] file-op-win(%d): FSMktemp: prefix [%s], path[%s]\n", prefix.c_str_utf8(),
         path.c_str_utf8());
    // A name clash (48 random bits) draws a new name; an existing file is never opened.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ustring name = DrawTempName(prefix);
        if (name.empty()) {
            VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FSMktemp failed.\n");
            return -1;
        }
        int fd = OpenHeld(name.c_str_utf8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        if (fd >= 0) {
            if (fd_out) {
                *fd_out = fd;
            } else {
                close(fd);
            }
            path = name;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int FSCreateTempPath(const ustring& prefix, ustring& path) {
    path = DrawTempName(prefix);
    return path.empty() ? -1 : 0;
}

namespace {

// The FAT-family name of the volume holding `path` (null for any other file system) in `fat`;
// 0, or -1 after an ERROR line when the volume cannot be asked.
int FatFamilyOf(const ustring& path, const char*& fat) {
    const HeldPath held(path);
    struct statfs sfs;
    if (!held.ok() || statfs(held.c_str(), &sfs) != 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): GetVolumeInformation: Error code %d\n",
             held.ok() ? errno : held.error());
        return -1;
    }
    fat = FatFamilyName(sfs.f_type);
    return 0;
}

bool IsAbsolute(const ustring& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

bool IsMSDOS(const ustring& path) {
    if (!IsAbsolute(path)) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): IsSupportLargeFile: Invalid path (%s)\n", path.c_str_utf8());
        return false;
    }
    const char* fat = nullptr;
    if (FatFamilyOf(path, fat) != 0 || fat == nullptr) return false;
    VLOG(Logger::L_WARNING, FILE_OP_COMP,
         "[WARNING] file-op-win(%d): Detect a non-NTFS platform (%s) for path '%s'.\n", fat,
         path.c_str_utf8());
    return true;
}

int FSInit(const ustring& path) {
    if (!IsAbsolute(path)) {
        VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] file-op-win(%d): FSInit: Invalid path (%s)\n",
             path.c_str_utf8());
        return -1;
    }
    const char* fat = nullptr;
    if (FatFamilyOf(path, fat) != 0) return -1;
    if (fat != nullptr)
        VLOG(Logger::L_WARNING, FILE_OP_COMP,
             "[WARNING] file-op-win(%d): Detect a non-NTFS platform (%s)\n", fat);
    is_fat.store(fat != nullptr);
    return 0;
}

bool FSTimeEqual(uint32_t a, uint32_t b) { return FSTimeEqual(a, b, is_fat.load()); }

namespace {

constexpr size_t kCopyBufferSize = 32u << 20;

// unlink(2) of `path` through HeldPath: 0, or -1 with errno.
int UnlinkHeld(const ustring& path) {
    const HeldPath held(path);
    if (!held.ok()) {
        errno = held.error();
        return -1;
    }
    return unlink(held.c_str());
}

bool IsDiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// Copies everything from `in` to `out`: 0, -2 when the disk is full, -1 on another error.
int CopyContent(int in, int out, char* buf) {
    for (;;) {
        ssize_t n = read(in, buf, kCopyBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] file-op-win(%d): FSCopy: ReadFile: error code %d\n", errno);
            return -1;
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                const int err = errno;
                VLOG(Logger::L_ERR, FILE_OP_COMP,
                     "[ERROR] file-op-win(%d): FSCopy: WriteFile: error code %d\n", err);
                return IsDiskFull(err) ? -2 : -1;
            }
            done += w;
        }
    }
}

}  // namespace

int FSCopy(const ustring& from, const ustring& to, bool isDelOrigin) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    int in = OpenHeld(from.c_str_utf8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    struct stat st;
    if (in >= 0 && fstat(in, &st) == 0 && !S_ISREG(st.st_mode)) {
        close(in);
        in = -1;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (in < 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSCopy: Invalid source (%s). Error code %d\n",
             from.c_str_utf8(), errno);
        return -1;
    }
    (void)fcntl(in, F_SETFL, 0);
    (void)posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat dst;
    const HeldPath held_to(to);
    if (held_to.ok() && lstat(held_to.c_str(), &dst) == 0 && dst.st_dev == st.st_dev &&
        dst.st_ino == st.st_ino) {
        close(in);  // the same file: already a copy of itself, and never deleted as the origin
        return 0;
    }
    std::string folder, leaf;
    SplitPath(to.c_str_utf8(), folder, leaf);
    ustring temp;
    int out = -1;
    if (!leaf.empty() && FSMktemp(ustring(folder), temp) == 0)
        out = OpenHeld(temp.c_str_utf8(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (out < 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSCopy: Invalid destination. Error code %d\n", errno);
        if (!temp.empty()) UnlinkHeld(temp);
        close(in);
        return -1;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBufferSize]);
    int result;
    if (buf == nullptr) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSCopy: Buffer allocated failed\n");
        result = -1;
    } else {
        result = CopyContent(in, out, buf.get());
    }
    close(in);
    if (result == 0 && (fchmod(out, st.st_mode & 0777) != 0 || fsync(out) != 0)) {
        const int err = errno;
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSCopy: WriteFile: error code %d\n", err);
        result = IsDiskFull(err) ? -2 : -1;
    }
    close(out);
    if (result == 0) result = FSRename(temp, to, false) == 0 ? 0 : -1;
    if (result != 0) {
        UnlinkHeld(temp);
        return result;
    }
    if (isDelOrigin && UnlinkHeld(from) != 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSCopy: DeleteFile failed with error code %d\n", errno);
        return -1;
    }
    return 0;
}

namespace {

// Walks the entries of the open folder `fd` (named `path` towards fn); see TraverseDir.
int TraverseEntries(int fd, const std::string& path, TraverseFn fn, void* priv) {
    int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
    if (dir == nullptr) {
        if (dup_fd >= 0) close(dup_fd);
        return -1;
    }
    int result = 0;
    while (result == 0) {
        errno = 0;
        struct dirent* de = readdir(dir);
        if (de == nullptr) {
            if (errno != 0) result = -1;
            break;
        }
        const char* name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string child = path + "/" + name;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            result = -1;
        } else if (fn(ustring(child), priv) != 0) {
            result = -2;
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link since the fstatat is not entered.
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            result = sub < 0 ? -1 : TraverseEntries(sub, child, fn, priv);
            if (sub >= 0) close(sub);
        }
        if (result != 0)
            VLOG(Logger::L_NOTICE, FILE_OP_COMP,
                 "[NOTE] file-op-win(%d): TraverseDir: stopped at '%s'\n", child.c_str());
    }
    closedir(dir);
    return result;
}

}  // namespace

int TraverseDir(const ustring& dir, TraverseFn fn, void* pPriv) {
    if (fn(dir, pPriv) != 0) return -2;
    FILE_INFO info;
    int fd = -1;
    bool folder = false;
    if (FSStat(dir, info, true) != 0) {
        folder = true;  // what is there cannot be told: no walk, and no "nothing to walk"
    } else if (info.isExist && info.type == FT_DIR) {
        folder = true;
        fd = OpenHeld(dir.c_str_utf8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        // Gone or replaced by something else since the look: no folder any more.
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) folder = false;
    }
    if (fd < 0 && folder) {
        VLOG(Logger::L_NOTICE, FILE_OP_COMP,
             "[NOTE] file-op-win(%d): TraverseDir: cannot open folder '%s', stop here\n",
             dir.c_str_utf8());
        return -1;
    }
    if (fd < 0) {
        VLOG(Logger::L_DEBUG, FILE_OP_COMP,
             "[DEBUG] file-op-win(%d): TraverseDir: '%s' is not directory, stop here\n",
             dir.c_str_utf8());
        return 0;
    }
    std::string shown = dir.c_str_utf8();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    const int result = TraverseEntries(fd, shown == "/" ? "" : shown, fn, pPriv);
    close(fd);
    return result;
}

int FSGetRealPath(ustring& path) {
    const HeldPath held(path);
    char* real = path.empty() || !held.ok() ? nullptr : realpath(held.c_str(), nullptr);
    if (real == nullptr) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): Cannot Get Short Path name for [%s].\n", path.c_str_utf8());
        return -1;
    }
    path = real;
    free(real);
    return 0;
}

namespace {
std::atomic<int> chown_uid{-1};
std::atomic<int> chown_gid{-1};
}  // namespace

int FSInitialize(int uid, int gid) {
    chown_uid.store(uid);
    chown_gid.store(gid);
    return 0;
}

int FSChown(const ustring& path) {
    const int uid = chown_uid.load();
    const int gid = chown_gid.load();
    if (uid == -1 && gid == -1) return 0;
    const HeldPath held(path);
    if (!held.ok() || fchownat(AT_FDCWD, held.c_str(), static_cast<uid_t>(uid),
                               static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] file-op-win(%d): FSChown: failed on %s. error code %d\n", path.c_str_utf8(),
             held.ok() ? errno : held.error());
        return -1;
    }
    return 0;
}
