#include "platform/dir-change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

namespace {

// Every folder: names created, deleted, moved in and out; content written or closed after
// writing; attributes. Events of names already unlinked are not wanted (IN_EXCL_UNLINK), and a
// watch is only ever put on a folder reached without following a link.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_EXCL_UNLINK |
                                 IN_ONLYDIR | IN_DONT_FOLLOW;
// A folder watched one level only (the daemon's private working folder and its recycle folder)
// reports its names alone: what is created, deleted and moved in or out. The writes and
// attribute changes in it are the daemon's own, and each of them would otherwise be queued,
// read and dropped again.
constexpr uint32_t kShallowMask = kFolderMask & ~(IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
// The root also reports its own deletion and move (an unmount is reported to every watch). The
// root may be reached through a link (a synchronised folder under a linked home, say).
constexpr uint32_t kRootMask = (kFolderMask & ~IN_DONT_FOLLOW) | IN_DELETE_SELF | IN_MOVE_SELF;

// A bound on one Drain, so that one busy tree cannot keep the others waiting.
constexpr int kMaxReadsPerDrain = 64;

// Depth bound of a parent walk: no real tree is this deep; a cycle would be a fault here.
constexpr int kMaxDepth = 4096;

std::string Join(const std::string& rel, std::string_view name) {
    std::string out;
    out.reserve(rel.size() + 1 + name.size());
    out = rel;
    if (!out.empty()) out += '/';
    out.append(name);
    return out;
}

bool IsDirEntry(int dir_fd, const dirent* de) {
    if (de->d_type == DT_DIR) return true;
    if (de->d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

size_t DirChangeSource::ChildKeyHash::operator()(const ChildKey& k) const {
    return std::hash<std::string_view>()(k.name) * 31u + static_cast<size_t>(k.parent);
}

DirChangeSource::~DirChangeSource() { Close(); }

int DirChangeSource::Open(const std::string& root, const Options& options,
                          std::vector<DirChangeNotice>& errors) {
    Close();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -errno;
    m_fd = fd;
    m_root = root;
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
    m_shallow = options.shallow;
    int rc = AddTree(-1, std::string(), std::string(), errors);
    if (rc < 0) {
        Close();
        return rc;
    }
    return 0;
}

void DirChangeSource::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_root_wd = -1;
    m_lost = false;
    m_children.clear();
    m_watches.clear();
    m_batch.clear();
    m_pending.clear();
    m_modified.clear();
    m_modify_holds.clear();
    m_dropped = 0;
    m_errors.clear();
}

bool DirChangeSource::PathOf(int wd, std::string& rel) const {
    std::string_view parts[64];
    std::vector<std::string_view> more;
    int n = 0;
    for (int depth = 0; wd != m_root_wd; ++depth) {
        auto it = m_watches.find(wd);
        if (it == m_watches.end() || depth > kMaxDepth) return false;  // an orphan: dropped
        if (n < 64) {
            parts[n++] = it->second.name;
        } else {
            more.push_back(it->second.name);
        }
        wd = it->second.parent;
    }
    rel.clear();
    for (size_t i = more.size(); i-- > 0;) {
        if (!rel.empty()) rel += '/';
        rel.append(more[i]);
    }
    for (int i = n; i-- > 0;) {
        if (!rel.empty()) rel += '/';
        rel.append(parts[i]);
    }
    return true;
}

bool DirChangeSource::IsShallowPath(std::string_view rel) const {
    return std::find(m_shallow.begin(), m_shallow.end(), rel) != m_shallow.end();
}

bool DirChangeSource::Watchable(const Watch& parent, std::string_view child_rel) const {
    return !parent.shallow || IsShallowPath(child_rel);
}

bool DirChangeSource::TouchesShallow(std::string_view rel) const {
    for (const std::string& s : m_shallow) {
        std::string_view sv(s);
        if (sv == rel) return true;
        if (sv.size() > rel.size() && sv.substr(0, rel.size()) == rel && sv[rel.size()] == '/')
            return true;
        if (rel.size() > sv.size() && rel.substr(0, sv.size()) == sv && rel[sv.size()] == '/')
            return true;
    }
    return false;
}

int DirChangeSource::ChildWatch(int parent, std::string_view name) const {
    auto it = m_children.find(ChildKey{parent, name});
    return it == m_children.end() ? -1 : it->second;
}

void DirChangeSource::Link(int wd, int parent, const std::string& name, bool shallow) {
    auto it = m_watches.find(wd);
    if (it != m_watches.end()) {
        Watch& w = it->second;
        w.shallow = shallow;
        if (w.parent == parent && w.name == name) return;
        auto child = m_children.find(ChildKey{w.parent, w.name});
        if (child != m_children.end() && child->second == wd) m_children.erase(child);
        w.parent = parent;
        w.name = name;
    } else {
        it = m_watches.emplace(wd, Watch{parent, shallow, name}).first;
    }
    if (parent < 0) return;
    // The key views the name held by this watch: replace, never reuse, an older entry, whose
    // key views the name of another (possibly dying) watch.
    ChildKey key{parent, it->second.name};
    m_children.erase(key);
    m_children.emplace(key, wd);
}

void DirChangeSource::Unlink(int wd) {
    auto it = m_watches.find(wd);
    if (it == m_watches.end()) return;
    auto child = m_children.find(ChildKey{it->second.parent, it->second.name});
    if (child != m_children.end() && child->second == wd) m_children.erase(child);
    m_watches.erase(it);
}

void DirChangeSource::DropTree(int top) {
    if (m_watches.find(top) == m_watches.end()) return;
    std::vector<int> doomed;
    for (const auto& [wd, w] : m_watches) {
        int cur = wd;
        for (int depth = 0; cur >= 0 && cur != top && depth <= kMaxDepth; ++depth) {
            auto p = m_watches.find(cur);
            cur = p == m_watches.end() ? -1 : p->second.parent;
        }
        if (cur == top) doomed.push_back(wd);
    }
    for (int wd : doomed) {
        inotify_rm_watch(m_fd, wd);  // its IN_IGNORED then names a watch no longer known
        Unlink(wd);
    }
}

int DirChangeSource::AddTree(int parent, const std::string& rel, const std::string& name,
                             std::vector<DirChangeNotice>& errors,
                             std::vector<DirChangeNotice>* found) {
    struct Item {
        int parent;
        std::string rel;
        std::string name;
    };
    std::vector<Item> stack;
    stack.push_back(Item{parent, rel, name});
    std::string full;
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        const bool is_root = item.parent < 0;
        full = m_root;
        if (!is_root) {
            full += '/';
            full += item.rel;
        }
        const bool shallow = !is_root && IsShallowPath(item.rel);
        // The watch comes before the listing, so nothing created in between goes unseen.
        int wd = inotify_add_watch(m_fd, full.c_str(),
                                   is_root ? kRootMask : shallow ? kShallowMask : kFolderMask);
        if (wd < 0) {
            int err = errno;
            if (is_root) return -err;
            // Gone or replaced by something that is not a folder (a link included): nothing to
            // watch. Anything else (the watch limit, no access) is the owner's to report.
            if (err != ENOENT && err != ENOTDIR) {
                errors.push_back(DirChangeNotice{DirChangeNotice::WATCH_FAILED, item.rel, true, err});
            }
            continue;
        }
        if (is_root) m_root_wd = wd;
        Link(wd, item.parent, item.name, shallow);

        int dir_fd =
            ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
        if (dir_fd < 0) continue;  // vanished meanwhile; its IN_IGNORED follows
        DIR* dir = fdopendir(dir_fd);
        if (dir == nullptr) {
            ::close(dir_fd);
            continue;
        }
        while (const dirent* de = readdir(dir)) {
            if (de->d_name[0] == '.' &&
                (de->d_name[1] == '\0' || (de->d_name[1] == '.' && de->d_name[2] == '\0')))
                continue;
            if (!IsDirEntry(dir_fd, de)) continue;
            std::string child_rel = Join(item.rel, de->d_name);
            if (shallow && !IsShallowPath(child_rel)) continue;
            if (found) {
                found->push_back(DirChangeNotice{DirChangeNotice::ADDED, child_rel, true, 0});
            }
            stack.push_back(Item{wd, std::move(child_rel), de->d_name});
        }
        closedir(dir);
    }
    return 0;
}

void DirChangeSource::Rewalk(std::vector<DirChangeNotice>& errors) {
    // Every folder found gets (or keeps: the kernel hands back the same descriptor for a
    // folder already watched) its watch at its current place; what was not found is gone.
    std::unordered_map<int, Watch> before;
    before.swap(m_watches);
    m_children.clear();
    int rc = AddTree(-1, std::string(), std::string(), errors);
    for (const auto& [wd, w] : before) {
        if (m_watches.find(wd) == m_watches.end()) inotify_rm_watch(m_fd, wd);
    }
    if (rc < 0) {
        m_lost = true;
        m_batch.push_back(DirChangeNotice{DirChangeNotice::ROOT_LOST, std::string(), true, -rc});
    }
}

void DirChangeSource::HandleEvent(uint32_t mask, int wd, uint32_t cookie, std::string_view name) {
    if (wd == m_root_wd && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
        m_lost = true;
        m_batch.push_back(DirChangeNotice{DirChangeNotice::ROOT_LOST, std::string(), true, 0});
        return;
    }
    if (mask & IN_IGNORED) {  // the folder was deleted or unmounted
        Unlink(wd);
        return;
    }
    auto w = m_watches.find(wd);
    if (w == m_watches.end() || name.empty()) return;  // dropped meanwhile, or about itself
    std::string rel;
    if (!PathOf(wd, rel)) return;
    rel = Join(rel, name);
    const bool is_dir = (mask & IN_ISDIR) != 0;

    if (mask & IN_CREATE) {
        // Folders made inside a new folder before its watch was in place (mkdir -p, an
        // unpacked archive) have no event of their own: the walk reports them after it.
        std::vector<DirChangeNotice> inside;
        if (is_dir && Watchable(w->second, rel))
            AddTree(wd, rel, std::string(name), m_errors, &inside);
        m_batch.push_back(DirChangeNotice{DirChangeNotice::ADDED, std::move(rel), is_dir, 0});
        for (DirChangeNotice& n : inside) m_batch.push_back(std::move(n));
    } else if (mask & IN_DELETE) {
        m_batch.push_back(DirChangeNotice{DirChangeNotice::REMOVED, std::move(rel), is_dir, 0});
    } else if (mask & IN_MOVED_FROM) {
        auto older = m_pending.find(cookie);
        PendingMove move{m_batch.size(), is_dir ? ChildWatch(wd, name) : -1,
                         Clock::now() + std::chrono::milliseconds(kHoldMs)};
        m_batch.push_back(DirChangeNotice{kPendingFrom, std::move(rel), is_dir, 0});
        if (older != m_pending.end()) {
            // Cookies are unique per rename; should one come twice, the older half is a move
            // out of its own.
            DirChangeNotice& o = m_batch[older->second.index];
            o.action = DirChangeNotice::REMOVED;
            if (older->second.moved_wd >= 0) DropTree(older->second.moved_wd);
            older->second = move;
        } else {
            m_pending.emplace(cookie, move);
        }
    } else if (mask & IN_MOVED_TO) {
        auto p = m_pending.find(cookie);
        if (p == m_pending.end()) {  // moved in from outside the tree
            if (is_dir && Watchable(w->second, rel)) AddTree(wd, rel, std::string(name), m_errors);
            m_batch.push_back(DirChangeNotice{DirChangeNotice::ADDED, std::move(rel), is_dir, 0});
            return;
        }
        // The pair goes out together, in the place of its second half, so that no other
        // rename's half can come between them.
        DirChangeNotice& from = m_batch[p->second.index];
        std::string old = std::move(from.path);
        from.action = kDropped;
        ++m_dropped;
        const int moved = p->second.moved_wd;
        m_pending.erase(p);
        if (is_dir) {
            const bool watch_new = Watchable(w->second, rel);
            if (moved >= 0 && m_watches.count(moved)) {
                if (!watch_new) {
                    DropTree(moved);
                } else if (TouchesShallow(old) || TouchesShallow(rel)) {
                    // Which folders below are watched one level changes: start afresh.
                    DropTree(moved);
                    AddTree(wd, rel, std::string(name), m_errors);
                } else {
                    Link(moved, wd, std::string(name), false);  // everything below follows
                }
            } else if (watch_new) {
                AddTree(wd, rel, std::string(name), m_errors);
            }
        }
        m_batch.push_back(
            DirChangeNotice{DirChangeNotice::RENAMED_OLD_NAME, std::move(old), is_dir, 0});
        m_batch.push_back(
            DirChangeNotice{DirChangeNotice::RENAMED_NEW_NAME, std::move(rel), is_dir, 0});
    } else if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
        // One notice stands for every write to the path until its hold ends.
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kHoldMs);
        auto held = m_modified.find(rel);
        if (held != m_modified.end() && held->second > Clock::now()) return;
        m_modify_holds.emplace_back(m_batch.size(), end);
        if (held != m_modified.end()) {
            held->second = end;
        } else {
            m_modified.emplace(rel, end);
        }
        m_batch.push_back(DirChangeNotice{DirChangeNotice::MODIFIED, std::move(rel), is_dir, 0});
    }
}

void DirChangeSource::FinishBatch(std::vector<DirChangeNotice>& out, bool overflowed) {
    if (overflowed && !m_lost) {
        m_batch.clear();
        m_pending.clear();
        m_modified.clear();
        m_modify_holds.clear();
        m_dropped = 0;
        Rewalk(m_errors);
        if (!m_lost) m_batch.push_back(DirChangeNotice{DirChangeNotice::OVERFLOW, {}, true, 0});
    }

    // Half pairs whose time is up (all of them once the root is gone) are moves out.
    const Clock::time_point now = Clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (m_lost || it->second.deadline <= now) {
            m_batch[it->second.index].action = DirChangeNotice::REMOVED;
            if (it->second.moved_wd >= 0) DropTree(it->second.moved_wd);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }

    // Modifications whose hold is over (all of them once the root is gone) go out.
    m_modify_holds.erase(std::remove_if(m_modify_holds.begin(), m_modify_holds.end(),
                                        [&](const auto& h) { return m_lost || h.second <= now; }),
                         m_modify_holds.end());
    for (auto it = m_modified.begin(); it != m_modified.end();) {
        it = (m_lost || it->second <= now) ? m_modified.erase(it) : std::next(it);
    }

    // Hand out everything before the first notice still held; hold the rest.
    size_t cut = m_batch.size();
    for (const auto& [cookie, move] : m_pending) cut = std::min(cut, move.index);
    for (const auto& [index, end] : m_modify_holds) cut = std::min(cut, index);
    out.reserve(out.size() + cut - std::min(cut, m_dropped) + m_errors.size());
    for (size_t i = 0; i < cut; ++i) {
        if (m_batch[i].action != kDropped) out.push_back(std::move(m_batch[i]));
    }
    for (DirChangeNotice& e : m_errors) out.push_back(std::move(e));
    m_errors.clear();
    m_batch.erase(m_batch.begin(), m_batch.begin() + static_cast<std::ptrdiff_t>(cut));
    m_dropped = static_cast<size_t>(std::count_if(
        m_batch.begin(), m_batch.end(), [](const DirChangeNotice& n) { return n.action == kDropped; }));
    for (auto& [cookie, move] : m_pending) move.index -= cut;
    for (auto& [index, end] : m_modify_holds) index -= cut;

    if (m_lost) {
        // Nothing more will be read: release the instance and every watch now.
        Close();
        m_lost = true;
    }
}

int DirChangeSource::Drain(std::vector<DirChangeNotice>& out) {
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const size_t before = out.size();
    alignas(inotify_event) char buf[kReadBufferSize];
    bool overflowed = false;
    int read_errno = 0;
    for (int reads = 0; reads < kMaxReadsPerDrain && !m_lost; ++reads) {
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) read_errno = errno;
            break;
        }
        if (n == 0) break;
        // A read with room left for the longest event took every event queued: the next one
        // shows in poll, and a read now would only find the queue empty.
        const bool emptied =
            static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
        for (ssize_t off = 0; off < n && !m_lost;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) overflowed = true;
            if (overflowed) continue;  // the whole batch is dropped; the rewalk mends the rest
            std::string_view name(ev->name, ev->len ? strnlen(ev->name, ev->len) : 0);
            HandleEvent(ev->mask, ev->wd, ev->cookie, name);
        }
        if (emptied) break;
    }
    FinishBatch(out, overflowed);
    if (read_errno != 0) {
        errno = read_errno;
        return -1;
    }
    return static_cast<int>(out.size() - before);
}

int DirChangeSource::HoldRemainingMs() const {
    if (m_pending.empty() && m_modify_holds.empty()) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [cookie, move] : m_pending) first = std::min(first, move.deadline);
    for (const auto& [index, end] : m_modify_holds) first = std::min(first, end);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
