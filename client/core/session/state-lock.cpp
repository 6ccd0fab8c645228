/*
 * Guards a folder or lock file against a second daemon by holding an exclusive flock on an open
 * descriptor, and tells who holds one. LockFile and LockFolder open the path and pass the
 * descriptor to Take, which locks it and records the device and inode that SameAs and Holds
 * compare later. When the lock is refused, Take has FlockHolder look up the owner's pid in the
 * kernel's lock table. FolderHeld asks the same question through a brief shared lock, and
 * HeldWorkingFolderBelow repeats it across a directory tree.
 */
#include "client/core/session/state-lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

StateLock::~StateLock() { Release(); }

StateLock::StateLock(StateLock&& other) noexcept : fd(other.fd), dev(other.dev), ino(other.ino) {
    // Otherwise the source's destructor would close the descriptor and drop the lock now owned
    // here.
    other.fd = -1;
}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
    // On a self-move, Release would close the very descriptor about to be copied.
    if (this != &other) {
        Release();
        fd = other.fd;
        dev = other.dev;
        ino = other.ino;
        other.fd = -1;
    }
    return *this;
}

void StateLock::Release() {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Release leaves dev and ino as they were, so the numbers count only while both sides are held.
bool StateLock::SameAs(const StateLock& other) const {
    return Held() && other.Held() && dev == other.dev && ino == other.ino;
}

// Looks at the path as it is now: once the file there is replaced, the inode differs and the
// answer is false, though the old file is still locked.
bool StateLock::Holds(const std::string& path) const {
    struct stat st;
    return Held() && stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Owns opened from the call on: closed on HELD and FAILED, kept on LOCKED. Release comes only
// after the new lock is gained, so a refusal leaves an earlier hold intact. Locking again the file
// this object already holds gives HELD, as the two descriptions conflict.
StateLock::Result StateLock::Take(int opened, pid_t& holder, std::string& why) {
    struct stat st;
    if (fstat(opened, &st) != 0) {
        const int e = errno;
        why = strerror(e);
        close(opened);
        errno = e;
        return FAILED;
    }
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(opened);
        if (e == EWOULDBLOCK) {
            holder = FlockHolder(st.st_dev, st.st_ino);
            return HELD;
        }
        why = strerror(e);
        errno = e;
        return FAILED;
    }
    Release();
    fd = opened;
    dev = st.st_dev;
    ino = st.st_ino;
    return LOCKED;
}

StateLock::Result StateLock::LockFile(const std::string& path, pid_t& holder, std::string& why) {
    // Non-blocking: a FIFO planted at the path must not hang the start.
    const int f = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (f < 0) {
        const int e = errno;
        why = e == ELOOP ? "it is a link" : strerror(e);
        errno = e;
        return FAILED;
    }
    struct stat st;
    // Examines the descriptor, not the path, so the file checked is the file locked. If this fstat
    // fails, Take's own fstat reports it.
    if (fstat(f, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        why = !S_ISREG(st.st_mode)
                  ? "it is not a regular file"
                  : "it belongs to uid " + std::to_string(static_cast<unsigned>(st.st_uid));
        close(f);
        errno = EPERM;
        return FAILED;
    }
    return Take(f, holder, why);
}

StateLock::Result StateLock::LockFolder(const std::string& path, pid_t& holder, std::string& why) {
    // Without O_CLOEXEC a program started by the daemon would inherit the description and keep the
    // folder locked after Release.
    const int f = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0) {
        const int e = errno;
        why = strerror(e);
        errno = e;
        return FAILED;
    }
    return Take(f, holder, why);
}

namespace {

std::string ReadLockTable() {
    std::string table;
    const int f = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (f < 0) return table;
    char chunk[1 << 16];
    ssize_t n;
    while ((n = read(f, chunk, sizeof chunk)) > 0) table.append(chunk, static_cast<size_t>(n));
    close(f);
    return table;
}

}  // namespace

pid_t FlockHolder(dev_t dev, ino_t ino) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; waiters begin with "->" and hold
    // nothing. The kernel lists the table a page at a time, each page from a walk of its own:
    // while other processes take and drop locks, a line can fall between two pages, so the
    // table is read a few times before the holder counts as unknown.
    for (int look = 0; look < 5; ++look) {
        if (look > 0) usleep(2000);
        const std::string table = ReadLockTable();
        size_t at = 0;
        while (at < table.size()) {
            size_t end = table.find('\n', at);
            if (end == std::string::npos) end = table.size();
            const std::string line = table.substr(at, end - at);
            at = end + 1;
            char kind[16];
            long pid;
            unsigned maj, mnr;
            unsigned long long inode;
            // The sample line yields FLOCK, 1234, 8, 2 (both hexadecimal) and 131090: five values.
            // In a waiter's line "->" lands in kind and the words shift by one, so %ld meets WRITE
            // and the line is skipped.
            if (sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &maj, &mnr,
                       &inode) != 5)
                continue;
            if (strcmp(kind, "FLOCK") != 0 || pid <= 0) continue;
            if (maj == major(dev) && mnr == minor(dev) &&
                inode == static_cast<unsigned long long>(ino))
                return static_cast<pid_t>(pid);
        }
    }
    return -1;
}

bool FolderHeld(const std::string& path, pid_t& holder) {
    const int f = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return false;
    bool held = false;
    // A shared lock conflicts with a StateLock's exclusive one but not with another look going on
    // at the same time.
    if (flock(f, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        struct stat st;
        holder = fstat(f, &st) == 0 ? FlockHolder(st.st_dev, st.st_ino) : -1;
        held = true;
    }
    close(f);  // lets go of the shared lock, if it was taken
    return held;
}

std::string HeldWorkingFolderBelow(const std::string& root, pid_t& holder) {
    static const char kWorking[] = ".VellamorWorkingDirectory";
    std::vector<std::string> folders = {root};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        const int f = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = f < 0 ? nullptr : fdopendir(f);
        if (!dir) {
            // fdopendir takes over f only when it succeeds; after that closedir closes it.
            if (f >= 0) close(f);
            continue;
        }
        while (const struct dirent* de = readdir(dir)) {
            const char* name = de->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            bool is_dir = de->d_type == DT_DIR;
            if (de->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
            }
            if (!is_dir) continue;
            const std::string child = (folder == "/" ? "" : folder) + "/" + name;
            // The lock sits on the folder that contains the working folder, so the parent is
            // tested while the child's path is returned.
            if (strcmp(name, kWorking) != 0) {
                folders.push_back(child);
            } else if (folder != root && FolderHeld(folder, holder)) {
                closedir(dir);
                return child;
            }
        }
        closedir(dir);
    }
    return "";
}
