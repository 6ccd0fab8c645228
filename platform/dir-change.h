// Directory-change notifications for one folder tree, over inotify: what the folder watcher
// reads instead of a subtree-wide change read.
//
// What it offers: one DirChangeSource per watched tree, with its own non-blocking inotify
// instance (so a lost batch concerns that tree alone) and one watch per folder, never entered
// through a symbolic link. Drain reads everything queued and turns it into notices, each an
// action, a path relative to the root and the kernel's folder bit:
//   - a creation is ADDED, a deletion REMOVED; a write, a close after writing or an attribute
//     change is MODIFIED, held kHoldMs so that the writes of that time (a long copy writes
//     thousands of times a second) give one notice per path; the last one of a path always
//     goes out after its last write was read;
//   - a rename within the tree is RENAMED_OLD_NAME immediately followed by RENAMED_NEW_NAME,
//     paired by the kernel's cookie; a name moved in from outside is ADDED; a name moved out
//     is REMOVED once its pair has not come for kHoldMs (a pair split over two reads is held
//     that long);
//   - whatever follows a held notice is held with it, so the order of notices stays that of
//     the changes;
//   - a new or moved-in folder is watched, with every folder below it, before its notice is
//     handed out; folders already inside a new folder when its watch came (mkdir -p) are
//     ADDED after it, as a subtree-wide read would have reported them; a folder moved within
//     the tree keeps its watches (paths below follow it), a folder moved out or deleted loses
//     them;
//   - OVERFLOW: the kernel's queue overflowed. Everything of the batch is dropped, half pairs
//     included, and the tree is walked again so that folders created meanwhile are watched and
//     watches of folders gone meanwhile are dropped; the owner rescans the whole tree;
//   - WATCH_FAILED: a folder below the root could not be watched (`error` is the errno value,
//     ENOSPC when the user's watch limit is reached); its subtree stays unwatched;
//   - ROOT_LOST: the root was deleted, moved or unmounted; nothing more is read.
// Folders named in Options::shallow (relative paths) are watched without the folders below
// them, except those named there too: a private working folder and its recycle folder. They
// report names only (ADDED, REMOVED, the renames), never a MODIFIED of what is inside them.
//
// Paths are bytes as the file system has them ('/' separators, no leading '/', no check of
// their encoding); the root itself never appears in a change notice.
//
// Thread-safety: none inside; one thread at a time uses a source (the folder watcher's lock).
// Results: 0 or a count on success, a negative errno value (Open) or -1 with errno (Drain).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct DirChangeNotice {
    enum Action : int {
        ADDED = 1,
        REMOVED = 2,
        MODIFIED = 3,
        RENAMED_OLD_NAME = 4,
        RENAMED_NEW_NAME = 5,
        OVERFLOW = 6,      // changes were lost; path empty
        WATCH_FAILED = 7,  // `path` could not be watched; `error` says why
        ROOT_LOST = 8,     // the root went away; path empty; the source reads nothing more
    };

    int action = 0;
    std::string path;     // relative to the root, '/'-separated, no leading '/'
    bool is_dir = false;  // the kernel's folder bit (for REMOVED: what the item was)
    int error = 0;        // errno value of WATCH_FAILED
};

class DirChangeSource {
public:
    struct Options {
        std::vector<std::string> shallow;  // relative folder paths watched one level only
    };

    // How long a move-out waits for the rename's other half, and a modification for more
    // writes to the same path.
    static constexpr int kHoldMs = 20;
    // Bytes read from the instance at a time: room for many of the largest events.
    static constexpr size_t kReadBufferSize = 65536;

    DirChangeSource() = default;
    ~DirChangeSource();
    DirChangeSource(const DirChangeSource&) = delete;
    DirChangeSource& operator=(const DirChangeSource&) = delete;

    // Opens the instance and watches `root` and every folder below it (`root` itself may be
    // reached through a link; nothing below it is). 0, or a negative errno
    // value with nothing left open: -EMFILE when the user's instance limit is reached, -ENOSPC
    // when the root cannot get a watch, -ENOTDIR or -ENOENT when it is no folder. Folders below
    // the root that cannot be watched are WATCH_FAILED notices appended to `errors`. An open
    // source is closed first.
    int Open(const std::string& root, const Options& options,
             std::vector<DirChangeNotice>& errors);
    // Closes the instance (dropping every watch) and forgets everything held.
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    // Whether the source closed itself because its root went away (ROOT_LOST).
    bool IsLost() const { return m_lost; }
    // The instance's descriptor, readable when notices are queued; -1 when closed.
    int fd() const { return m_fd; }
    const std::string& root() const { return m_root; }

    // Reads until the instance has nothing more and appends the notices (see the file
    // comment); at most 64 reads, so that one busy tree cannot keep the others waiting (the
    // descriptor then stays readable). Also hands out what was held and whose time is up. The
    // number of notices appended, or -1 with errno when the instance cannot be read (what was
    // read before is appended) or the source is closed (EBADF).
    int Drain(std::vector<DirChangeNotice>& out);

    // Milliseconds until held notices must be handed out by another Drain (0: now), or -1 when
    // nothing is held.
    int HoldRemainingMs() const;

    // The number of folders watched (the root included).
    size_t WatchCount() const { return m_watches.size(); }

private:
    using Clock = std::chrono::steady_clock;

    // One watched folder: its parent's descriptor (-1 for the root) and its name there.
    struct Watch {
        int parent = -1;
        bool shallow = false;  // its subfolders are not watched unless named in the options
        std::string name;
    };
    // (parent descriptor, name) -> the child's descriptor; the name views the child's Watch.
    struct ChildKey {
        int parent;
        std::string_view name;
        bool operator==(const ChildKey& o) const { return parent == o.parent && name == o.name; }
    };
    struct ChildKeyHash {
        size_t operator()(const ChildKey& k) const;
    };
    // A move-out waiting for its pair: the placeholder's index in m_batch.
    struct PendingMove {
        size_t index;
        int moved_wd;  // the moved folder's own watch, or -1
        Clock::time_point deadline;
    };

    // Internal action of a placeholder (a move-out waiting for its pair) and of a dropped slot.
    static constexpr int kPendingFrom = -1;
    static constexpr int kDropped = -2;

    void HandleEvent(uint32_t mask, int wd, uint32_t cookie, std::string_view name);
    void FinishBatch(std::vector<DirChangeNotice>& out, bool overflowed);

    bool PathOf(int wd, std::string& rel) const;
    bool IsShallowPath(std::string_view rel) const;
    // Whether the folder `child_rel` below the watched folder `parent` gets a watch.
    bool Watchable(const Watch& parent, std::string_view child_rel) const;
    // Whether a rename at `rel` can change which folders are watched one level only.
    bool TouchesShallow(std::string_view rel) const;
    int ChildWatch(int parent, std::string_view name) const;

    // Watches the folder `rel` (named `name` in the watched folder `parent`; the root when
    // parent is -1) and every watchable folder below it. The root's own failure is returned
    // as a negative errno; failures below become WATCH_FAILED notices in `errors`. With
    // `found`, every folder below `rel` that the walk finds (made before its parent's watch
    // could see it) gets an ADDED notice there, a parent before its children.
    int AddTree(int parent, const std::string& rel, const std::string& name,
                std::vector<DirChangeNotice>& errors,
                std::vector<DirChangeNotice>* found = nullptr);
    // Records (or moves) the watch `wd` as child `name` of `parent`.
    void Link(int wd, int parent, const std::string& name, bool shallow);
    void Unlink(int wd);
    // Drops the watch `wd` and every watch below it, from the kernel and from the tables.
    void DropTree(int wd);
    // After an overflow: walks the tree again, watching what is missing, dropping what is gone.
    void Rewalk(std::vector<DirChangeNotice>& errors);

    int m_fd = -1;
    int m_root_wd = -1;
    bool m_lost = false;
    std::string m_root;
    std::vector<std::string> m_shallow;

    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<ChildKey, int, ChildKeyHash> m_children;

    // The batch being built: notices of this Drain after those held from the last one.
    std::vector<DirChangeNotice> m_batch;
    std::unordered_map<uint32_t, PendingMove> m_pending;  // by cookie
    // Held MODIFIED notices: the path's hold end, and the notice's index in m_batch.
    std::unordered_map<std::string, Clock::time_point> m_modified;
    std::vector<std::pair<size_t, Clock::time_point>> m_modify_holds;
    size_t m_dropped = 0;                                 // kDropped slots in m_batch
    std::vector<DirChangeNotice> m_errors;                // WATCH_FAILED of this Drain
};
