#include "lib/safe-path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/file-op-internal.h"
#include "lib/log.h"

#define FILE_OP_COMP "file_op_debug"

using namespace fileop_detail;

namespace {

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};
std::atomic<unsigned> g_look_ms{HeldFolder::kLookMs};

int64_t SteadyNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A folder descriptor that is either borrowed (the held folder's own, or the caller's base)
// or owned and closed here: the common case, a path at the top of the held folder, opens and
// closes nothing.
class Dir {
public:
    static Dir Borrowed(int fd) { return Dir(fd, false); }
    static Dir Owned(int fd) { return Dir(fd, true); }
    Dir(Dir&& o) noexcept : m_fd(o.m_fd), m_own(o.m_own) { o.m_fd = -1; }
    ~Dir() {
        if (m_own && m_fd >= 0) close(m_fd);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    Dir& operator=(Dir&&) = delete;
    int get() const { return m_fd; }

private:
    Dir(int fd, bool own) : m_fd(fd), m_own(own) {}
    int m_fd;
    bool m_own;
};

// `rel` without its leading and trailing separators ("" for the base itself).
std::string Normalise(const ustring& rel) {
    std::string r = rel.c_str_utf8();
    size_t b = r.find_first_not_of('/');
    if (b == std::string::npos) return "";
    size_t e = r.find_last_not_of('/');
    return r.substr(b, e - b + 1);
}

std::vector<std::string> Components(const std::string& r) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= r.size()) {
        size_t next = r.find('/', pos);
        if (next == std::string::npos) next = r.size();
        if (next > pos) parts.push_back(r.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

std::string Joined(const ustring& base, const std::string& r) {
    std::string b = base.c_str_utf8();
    if (r.empty()) return b;
    if (!b.empty() && b.back() == '/') return b + r;
    return b + "/" + r;
}

void LogFailure(const char* op, const std::string& rel, int err) {
    if (err == ELOOP || err == EXDEV) {
        VLOG(Logger::L_WARNING, FILE_OP_COMP,
             "[WARNING] safe-path(%d): %s: '/%s' leaves the folder or passes a link\n", op,
             rel.c_str());
    } else if (err == ENOENT || err == EEXIST || err == ESTALE) {
        // ESTALE: a held folder found replaced; its own ERROR line has said so once.
        VLOG(Logger::L_DEBUG, FILE_OP_COMP, "[DEBUG] safe-path(%d): %s: '/%s' error code %d\n", op,
             rel.c_str(), err);
    } else {
        VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] safe-path(%d): %s: '/%s' error code %d\n", op,
             rel.c_str(), err);
    }
}

// Opens one existing folder `name` in `dirfd` as a path descriptor, refusing a link.
int OpenFolderStep(int dirfd, const std::string& name) {
    if (name == "..") {
        errno = EXDEV;
        return -1;
    }
    int fd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    return fd;
}

// The walk that stands in for openat2: every component opened with O_NOFOLLOW from the one
// before, ".." refused.
int WalkBeneath(int basefd, const std::string& r, int flags, mode_t mode) {
    std::vector<std::string> parts = Components(r);
    Fd cur(fcntl(basefd, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return -1;
    if (parts.empty()) return openat(cur.get(), ".", flags | O_CLOEXEC, mode);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".") continue;
        int next = OpenFolderStep(cur.get(), parts[i]);
        if (next < 0) return -1;
        cur.reset(next);
    }
    const std::string& leaf = parts.back();
    if (leaf == "..") {
        errno = EXDEV;
        return -1;
    }
    if ((flags & O_PATH) == 0) return openat(cur.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    // O_PATH with O_NOFOLLOW would open a link itself: look at what was opened.
    int fd = openat(cur.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISLNK(st.st_mode))
        err = ELOOP;
    else if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode))
        err = ENOTDIR;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int ResolveBeneath(int basefd, const std::string& r, int flags, mode_t mode) {
    if (!g_force_walk.load() && !g_no_openat2.load()) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        // RESOLVE_NO_SYMLINKS refuses a link in every component, the last one included, with
        // ELOOP; O_NOFOLLOW is left out because with O_PATH it would open the link itself.
        how.flags = static_cast<uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const char* p = r.empty() ? "." : r.c_str();
        long fd = syscall(SYS_openat2, basefd, p, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        g_no_openat2.store(true);  // an older kernel (or a filter): use the walk from now on
    }
    return WalkBeneath(basefd, r, flags, mode);
}

// ---- held folders ----

// Every live held folder, for the look-ups by path. Leaked on purpose, like the logger's state:
// tasks of static objects may still look paths up at exit.
struct HeldTable {
    std::mutex mutex;
    std::vector<std::weak_ptr<HeldFolder>> folders;  // guarded by mutex
};

HeldTable& Table() {
    static HeldTable* table = new HeldTable;
    return *table;
}

// The deepest held folder that `path` names or lies in, and the rest of `path` below it ("" or
// "/..."); null when there is none.
std::shared_ptr<HeldFolder> FindHeld(std::string_view path, std::string_view& rest) {
    HeldTable& t = Table();
    std::shared_ptr<HeldFolder> best;
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& weak : t.folders) {
        std::shared_ptr<HeldFolder> f = weak.lock();
        if (!f) continue;
        const std::string& p = f->path();
        if (path.size() < p.size() || path.compare(0, p.size(), p) != 0) continue;
        if (path.size() > p.size() && path[p.size()] != '/') continue;
        if (!best || p.size() > best->path().size()) best = f;
    }
    if (best) rest = path.substr(best->path().size());
    return best;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder `base` as a path descriptor (-1 with errno on failure). Inside a held folder it
// is reached from the held descriptor, through no link, and only while the folder is intact
// (ESTALE otherwise); the held folder itself is lent, not opened again. `held` keeps the
// lent descriptor open. Any other folder is opened by its path.
Dir OpenBase(const ustring& base, std::shared_ptr<HeldFolder>& held) {
    std::string_view rest;
    held = FindHeld(base.c_str_utf8(), rest);
    if (!held) return Dir::Owned(open(base.c_str_utf8(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (held->CheckRecent() != 0) {
        errno = ESTALE;
        return Dir::Owned(-1);
    }
    const size_t first = rest.find_first_not_of('/');
    if (first == std::string_view::npos) return Dir::Borrowed(held->fd());
    return Dir::Owned(
        ResolveBeneath(held->fd(), std::string(rest.substr(first)), O_PATH | O_DIRECTORY, 0));
}

// The folder that holds the last component of `r`, as a path descriptor (`basefd` itself,
// lent, for a name at the top), and that component.
Dir OpenParentBeneath(int basefd, const std::string& r, std::string& leaf) {
    size_t pos = r.rfind('/');
    leaf = pos == std::string::npos ? r : r.substr(pos + 1);
    if (leaf == "." || leaf == ".." || leaf.empty()) {
        errno = EXDEV;
        return Dir::Owned(-1);
    }
    if (pos == std::string::npos) return Dir::Borrowed(basefd);
    return Dir::Owned(ResolveBeneath(basefd, r.substr(0, pos), O_PATH | O_DIRECTORY, 0));
}

bool IsAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

namespace safepath_detail {
void ForceWalk(bool on) { g_force_walk.store(on); }
void SetLookMs(unsigned ms) { g_look_ms.store(ms); }
}  // namespace safepath_detail

std::shared_ptr<HeldFolder> HeldFolder::Hold(const ustring& path, const char* working) {
    std::string p = path.c_str_utf8();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // O_NOFOLLOW on the last component: a link at the path is refused here (ELOOP or ENOTDIR).
    const int fd = open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        errno = err;
        return nullptr;
    }
    std::shared_ptr<HeldFolder> held(new HeldFolder);
    held->m_path = p;
    held->m_working = working;
    held->m_fd = fd;
    held->m_dev = st.st_dev;
    held->m_ino = st.st_ino;
    // The folder's file system stays the same while it is held.
    const long name_max = fpathconf(fd, _PC_NAME_MAX);
    held->m_name_max = name_max > 0 ? name_max : NAME_MAX;

    HeldTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::weak_ptr<HeldFolder>> live;
    for (const auto& weak : t.folders) {
        std::shared_ptr<HeldFolder> f = weak.lock();
        if (f && f->path() != p) live.push_back(weak);
    }
    live.push_back(held);
    t.folders.swap(live);
    return held;
}

HeldFolder::~HeldFolder() {
    if (m_fd >= 0) close(m_fd);
}

int HeldFolder::CheckRecent() {
    if (m_marked.load()) return -1;
    const int64_t looked = m_looked.load();
    if (looked != 0 && SteadyNs() - looked < static_cast<int64_t>(g_look_ms.load()) * 1000000)
        return 0;
    return Check();
}

void HeldFolder::MarkLost() {
    if (Check() != 0) return;
    if (!m_marked.exchange(true)) {
        VLOG(Logger::L_ERR, FILE_OP_COMP,
             "[ERROR] safe-path(%d): '%s' is no longer watched for changes: nothing in it is "
             "touched until the session is set up again\n",
             m_path.c_str());
    }
}

int HeldFolder::Check() {
    if (m_marked.load()) return -1;
    const int64_t started = SteadyNs();
    struct stat st;
    const bool same = lstat(m_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      st.st_dev == m_dev && st.st_ino == m_ino;
    // A missing working folder is made again by the folder watcher; anything else in its place
    // is no folder of ours.
    const bool working_ok = !same || fstatat(m_fd, m_working.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                            S_ISDIR(st.st_mode);
    if (same && working_ok) {
        // Timed from the look's start, so that its answer never stands for longer than asked.
        m_looked.store(started);
        return 0;
    }
    if (!m_marked.exchange(true)) {
        if (!same) {
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] safe-path(%d): '%s' is no longer the folder its session was set up "
                 "with (replaced, moved away or made a link): nothing in it is touched until the "
                 "session is set up again\n",
                 m_path.c_str());
        } else {
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] safe-path(%d): '%s%s' is a link or no folder: nothing in '%s' is "
                 "touched through it\n",
                 m_path.c_str(), m_working.c_str(), m_path.c_str());
        }
    }
    return -1;
}

HeldPath::HeldPath(const char* path) : m_text(path) {
    std::string_view rest;
    m_folder = FindHeld(m_text, rest);
    if (!m_folder) return;
    if (m_folder->IsMarked()) {
        m_err = ESTALE;
        return;
    }
    const std::string& work = m_folder->working();
    std::string r(rest);
    if (r.size() > work.size() + 1 && r.compare(0, work.size(), work) == 0 && r[work.size()] == '/') {
        // Below the working folder: its folder is opened beneath the held one, no link followed.
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        const size_t slash = r.rfind('/');
        m_fd = ResolveBeneath(m_folder->fd(), r.substr(1, slash - 1), O_PATH | O_DIRECTORY, 0);
        if (m_fd < 0) {
            m_err = errno;
            return;
        }
        m_text = FdPath(m_fd) + r.substr(slash);
        return;
    }
    // "/." names the folder itself: the magic link alone would be looked at as a link.
    m_text = FdPath(m_folder->fd()) + (r.empty() ? std::string("/.") : r);
}

HeldPath::~HeldPath() {
    if (m_fd >= 0) close(m_fd);
}

int OpenHeld(const char* path, int flags, mode_t mode) {
    // A file of the working folder that must be no link itself (the flushes, the stream's and
    // the delta engine's files) is opened beneath the held folder in one step: no link on the
    // whole way, as HeldPath's two steps would have it.
    if ((flags & O_NOFOLLOW) != 0) {
        std::string_view rest;
        std::shared_ptr<HeldFolder> folder = FindHeld(path, rest);
        if (folder) {
            if (folder->IsMarked()) {
                errno = ESTALE;
                return -1;
            }
            const std::string& work = folder->working();
            if (rest.size() > work.size() + 1 && rest.compare(0, work.size(), work) == 0 &&
                rest[work.size()] == '/' && rest.back() != '/')
                return ResolveBeneath(folder->fd(), std::string(rest.substr(1)), flags, mode);
        }
    }
    HeldPath held(path);
    if (!held.ok()) {
        errno = held.error();
        return -1;
    }
    return open(held.c_str(), flags, mode);
}

bool IsValidSessionPath(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path == "/") return true;  // the session root
    size_t pos = 1;
    for (;;) {
        size_t next = path.find('/', pos);
        std::string_view comp =
            path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        if (comp.empty() || comp == "." || comp == "..") return false;
        if (next == std::string_view::npos) return true;
        pos = next + 1;
    }
}

bool IsValidSessionPath(const ustring& path) {
    return IsValidSessionPath(std::string_view(path.c_str_utf8(), path.length()));
}

int OpenBeneath(const ustring& base, const ustring& rel, int flags, mode_t mode) {
    const std::string r = Normalise(rel);
    std::shared_ptr<HeldFolder> held;
    const Dir basefd = OpenBase(base, held);
    int fd = basefd.get() < 0 ? -1 : ResolveBeneath(basefd.get(), r, flags, mode);
    if (fd < 0) {
        int err = errno;
        LogFailure("OpenBeneath", r, err);
        errno = err;
    }
    return fd;
}

int StatBeneath(const ustring& base, const ustring& rel, FILE_INFO& info, struct stat* st_out) {
    const std::string r = Normalise(rel);
    std::shared_ptr<HeldFolder> held;
    const Dir basefd = OpenBase(base, held);
    struct stat st;
    int rc = -1;
    // A path below a sub-folder is first looked at in one step, which refuses a link anywhere
    // on the way: an absent path (the common case of a new download) costs one call instead
    // of the parent's open, the look and the close. A link on the way, or at the path itself
    // (reported as FT_SLINK, not refused), is told apart by the two-step look below.
    bool looked = false;
    if (basefd.get() >= 0 && r.find('/') != std::string::npos) {
        const int fd = ResolveBeneath(basefd.get(), r, O_PATH, 0);
        if (fd >= 0) {
            rc = fstat(fd, &st);
            const int err = errno;
            close(fd);
            errno = err;
            looked = true;
        } else if (IsAbsent(errno)) {
            info.isExist = false;
            return 0;
        }
    }
    if (!looked && basefd.get() >= 0) {
        if (r.empty()) {
            rc = fstat(basefd.get(), &st);
        } else {
            std::string leaf;
            const Dir parent = OpenParentBeneath(basefd.get(), r, leaf);
            if (parent.get() >= 0) rc = fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (rc != 0) {
        int err = errno;
        if (IsAbsent(err)) {
            info.isExist = false;
            return 0;
        }
        LogFailure("StatBeneath", r, err);
        errno = err;
        return -1;
    }
    FillInfo(ustring(Joined(base, r)), st, info);
    if (st_out) *st_out = st;
    return 0;
}

int StatAt(int dirfd, const ustring& name, const ustring& shown, FILE_INFO& info,
           struct stat* st_out) {
    struct stat st;
    if (fstatat(dirfd, name.c_str_utf8(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (IsAbsent(err)) {
            info.isExist = false;
            return 0;
        }
        LogFailure("StatBeneath", name.c_str_utf8(), err);
        errno = err;
        return -1;
    }
    FillInfo(shown, st, info);
    if (st_out) *st_out = st;
    return 0;
}

int MkdirBeneath(const ustring& base, const ustring& rel, bool parents, mode_t mode) {
    const std::string r = Normalise(rel);
    std::vector<std::string> parts = Components(r);
    std::shared_ptr<HeldFolder> held;
    const Dir basefd = OpenBase(base, held);
    int err = 0;
    if (basefd.get() < 0) err = errno;
    // Each step's folder is opened from the one before; the base itself stays lent.
    Fd step;
    auto cur = [&] { return step.get() >= 0 ? step.get() : basefd.get(); };
    for (size_t i = 0; err == 0 && i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const bool last = i + 1 == parts.size();
        if (name == ".") continue;
        if (name == "..") {
            err = EXDEV;
            break;
        }
        if ((parents || last) && mkdirat(cur(), name.c_str(), mode) != 0 && errno != EEXIST) {
            err = errno;
            break;
        }
        int next = OpenFolderStep(cur(), name);
        if (next < 0) {
            err = errno;
            if (last && err == ENOTDIR) err = EEXIST;  // a file of that name stands there
            break;
        }
        step.reset(next);
    }
    if (err != 0) {
        LogFailure("MkdirBeneath", r, err);
        errno = err;
        return -1;
    }
    return 0;
}

int RemoveBeneath(const ustring& base, const ustring& rel) {
    const std::string r = Normalise(rel);
    if (r.empty()) {
        LogFailure("RemoveBeneath", r, EINVAL);
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<HeldFolder> held;
    const Dir basefd = OpenBase(base, held);
    std::string leaf;
    const Dir parent = basefd.get() < 0 ? Dir::Owned(-1) : OpenParentBeneath(basefd.get(), r, leaf);
    struct stat pst, st;
    if (parent.get() < 0 || fstat(parent.get(), &pst) != 0 ||
        fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (IsAbsent(err)) return 0;
        LogFailure("RemoveBeneath", r, err);
        errno = err;
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        if (unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
            int err = errno;
            VLOG(Logger::L_ERR, FILE_OP_COMP,
                 "[ERROR] safe-path(%d): RemoveBeneath: failed on '/%s'. error code %d\n",
                 r.c_str(), err);
            errno = err;
            return -1;
        }
        return 0;
    }
    if (!S_ISDIR(st.st_mode) || st.st_dev != pst.st_dev) {
        // A link, FIFO, socket or device stays; so does a mount point and what it holds.
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    Fd dir(openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dst;
    if (dir.get() < 0 || fstat(dir.get(), &dst) != 0 || dst.st_ino != st.st_ino ||
        dst.st_dev != st.st_dev) {
        int err = dir.get() < 0 ? errno : EXDEV;
        LogFailure("RemoveBeneath", r, err);
        errno = err;
        return -1;
    }
    int result = RemoveContentsAt(dir.get(), st.st_dev, Joined(base, r));
    dir.reset(-1);
    if (unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
        int err = errno;
        VLOG(Logger::L_ERR, FILE_OP_COMP, "[ERROR] safe-path(%d): RemoveDirectory: error code %d\n",
             err);
        errno = err;
        return -1;
    }
    return result;
}

int RenameBeneath(const ustring& base, const ustring& from, const ustring& to, bool replace,
                  bool flush_folder, const std::function<int(int dirfd, const char* name)>& check) {
    const std::string rf = Normalise(from);
    const std::string rt = Normalise(to);
    std::shared_ptr<HeldFolder> held;
    const Dir basefd = OpenBase(base, held);
    std::string lf, lt;
    const Dir pf = basefd.get() < 0 ? Dir::Owned(-1) : OpenParentBeneath(basefd.get(), rf, lf);
    if (pf.get() < 0) {
        int err = errno;
        LogFailure("RenameBeneath", rf, err);
        errno = err;
        return RenameResultOf(err);
    }
    const Dir pt = OpenParentBeneath(basefd.get(), rt, lt);
    if (pt.get() < 0) {
        int err = errno;
        LogFailure("RenameBeneath", rt, err);
        errno = err;
        return RenameResultOf(err);
    }
    if (check) {
        const int looked = check(pt.get(), lt.c_str());
        if (looked != 0) return looked;
    }
    // Only the rename itself is serialised with the daemon's other renames: finding the two
    // folders, and the flush of the target's, need no other rename to wait (FSRename).
    std::unique_lock<std::mutex> lock(RenameMutex());
    if (renameat2(pf.get(), lf.c_str(), pt.get(), lt.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
        int err = errno;
        lock.unlock();
        LogFailure("RenameBeneath", rt, err);
        errno = err;
        return RenameResultOf(err);
    }
    lock.unlock();
    if (!flush_folder) return 0;
    Fd target_dir(openat(pt.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target_dir.get() >= 0) SyncFolderFd(target_dir.get());
    return 0;
}
