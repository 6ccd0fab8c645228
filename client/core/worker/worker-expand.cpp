// Folder walks: expansion of new folders, rescans, and the sub-folder rescans of merged folder
// events. Nothing here transfers data or changes the disk or the event database: the walks
// list folders, compare, and queue per-item events back into the event manager.
//
// A rescan compares two snapshots in one pass. Both are walked in the snapshot's own order
// (folder by folder, names in descending byte order, a folder's contents before the folder),
// and the two current entries are ordered by that same walk order: component by component,
// the greater name first, a descendant before its ancestor. Plain byte order of whole paths
// would disagree with the walk where a name holds a byte below '/' (a folder "doc" beside
// "doc.txt" walks /doc.txt, /doc/x, /doc) and turn items present on both sides into a remove
// and an upload.
//
// Every walk and every comparison step looks at abort_flag, and whether the session is still
// registered, before the next item and stops with -1; what was queued until then stays queued,
// and the next rescan finds the rest. A session removed while its walk runs (a first rescan
// of a big tree) ends the walk at once, with one line: its events would find no session.
// A walk that has left many events of its session waiting waits for the workers to take them
// (WaitForRoom), so that a large tree is never held as events all at once, also while its
// session is paused (a new session's first rescan runs before its resume). A rescan's
// comparison need not hold its worker meanwhile: its snapshots are kept with its event, which
// waits at the head of the walks until the workers have taken half of its events and the tree
// has nothing ready, and the comparison goes on from where it stood; so a tree far larger than
// the bound is uploaded by every worker, not by all but the one that walks.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/events/event-generator.h"
#include "client/core/session/registry.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "client/event-db.h"
#include "client/flist.h"
#include "client/own-writes.h"
#include "include/error-code.h"
#include "lib/file-op.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "lib/policy.h"

namespace {

const ustring& Comp() {
    static const ustring comp("worker_debug");
    return comp;
}

#define XLOG(level, fmt, ...) VLOG(level, Comp(), fmt __VA_OPT__(, ) __VA_ARGS__)

// The session's working folder, at the root of the synchronised folder. One of that name
// further down is another session's (its folder is that session's synchronised folder): it and
// what it holds are left out of every walk and comparison too.
const char* const kWorkingFolderName = ".VellamorWorkingDirectory";

bool DebugOn() { return Logger::IsLogged(Logger::L_DEBUG, Comp()); }

bool IsDotOrDotDot(const ustring& name) { return name == "." || name == ".."; }

// Whether a walk leaves the listed entry of folder `path` out: a working folder, the session's
// own at the root or another session's below it (an INFO line where a walk meets one).
bool IsWorkingFolder(const DIR_ENTRY& ent, const ustring& path, bool at_root) {
    if (ent.name != kWorkingFolderName) return false;
    if (!at_root) {
        XLOG(Logger::L_INFO,
             "[INFO] worker(%d): '%s/%s' is another session's working folder: left out\n",
             path.c_str_utf8(), kWorkingFolderName);
    }
    return true;
}

// A listing that ended in -1 for a folder that is still there could not be read (no
// permission, an I/O error); one whose folder has gone simply has nothing in it.
bool ListingFailed(const ustring& path) {
    FILE_INFO info;
    if (FSStat(path, info, false) != 0) return true;
    return info.isExist;
}

// The expansion's handler: the session the uploads are queued for, and how many leading bytes
// of a full path make the session folder.
struct ExpandHandler {
    Registry::Entry reg;
    size_t root_len = 0;
    bool debug = false;
    Worker* worker = nullptr;  // paces the walk (WaitForRoom)
};

// The snapshot walk's handler, passed by value: each level gets a copy whose dir_id is the
// folder it fills. `unlisted` collects the folders (relative to the walked root, "/" for the
// root itself) whose listing failed although they exist: their contents are unknown.
struct FileListBuilder {
    FileList* list = nullptr;
    int dir_id = 0;
    size_t root_len = 0;
    int worker_id = 0;
    bool session_root = false;  // the walked root is the session folder
    bool debug = false;
    std::vector<ustring>* unlisted = nullptr;
};

// Keeps a listed file for the snapshot's AddFiles: a folder's files are added once it is read,
// sorted, since a listing comes in no order and each added alone would move the later names.
void KeepFile(FileList& list, const DIR_ENTRY& ent, std::vector<FileList::FileNode>& files) {
    FileList::FileNode f;
    if (list.Name(ent.name.c_str_utf8(), f.name) != 0) return;
    f.mtime = ent.mtime;
    f.size = ent.size;
    files.push_back(f);
}

// A walk's test before each item: true stops it.
using StopTest = std::function<bool()>;

template <class Handler>
int Walk(const ustring& path, Handler handler, const StopTest& stop);

// Queues an upload for every folder and file below `path`, a folder before its contents.
template <>
int Walk<ExpandHandler&>(const ustring& path, ExpandHandler& handler, const StopTest& stop) {
    DIR_HANDLE dh;
    FSOpenDir(path, 0, dh);
    DIR_ENTRY ent;
    const bool at_root = path.length() == handler.root_len;
    while (FSReadDir(dh, ent) == 1) {
        if (IsDotOrDotDot(ent.name)) continue;
        if (stop()) {
            XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): Traversing '%s' ... abort\n", path.c_str_utf8());
            FSCloseDir(dh);
            return -1;
        }
        if (IsWorkingFolder(ent, path, at_root)) continue;
        if (ent.type != FT_DIR && ent.type != FT_FILE) continue;  // links and special files
        ustring child = path;
        child += "/";
        child += ent.name;
        const ustring rel(child.c_str_utf8() + handler.root_len);
        if (handler.debug) {
            XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): ExpandHandler push local event: %s\n",
                 child.c_str_utf8());
        }
        // What a worker has just put here itself is no upload (a folder of its own is still
        // walked: the user may have put something into it).
        const bool own = OwnWrites::getInstance().IsOwn(handler.reg.sess_id, rel, child);
        if (ent.type == FT_DIR) {
            if (!own) {
                PushUploadEvent(handler.reg, rel, true);
                handler.worker->WaitForRoom();
            }
            if (Walk<ExpandHandler&>(child, handler, stop) < 0) {
                XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): Traversing '%s' ... abort\n",
                     path.c_str_utf8());
                FSCloseDir(dh);
                return -1;
            }
        } else if (!own) {
            PushUploadEvent(handler.reg, rel, false);
            handler.worker->WaitForRoom();
        }
    }
    FSCloseDir(dh);
    return 0;
}

// Adds every folder and file below `path` to the builder's snapshot, with the times and sizes
// the listing gives.
template <>
int Walk<FileListBuilder>(const ustring& path, FileListBuilder builder, const StopTest& stop) {
    DIR_HANDLE dh;
    FSOpenDir(path, 1, dh);
    DIR_ENTRY ent;
    const bool at_root = builder.session_root && path.length() == builder.root_len;
    const char* rel_dir = path.c_str_utf8() + builder.root_len;
    std::vector<FileList::FileNode> files;  // KeepFile
    int r;
    while ((r = FSReadDir(dh, ent)) == 1) {
        if (IsDotOrDotDot(ent.name)) continue;
        if (stop()) {
            XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): Traversing '%s' ... abort\n", path.c_str_utf8());
            FSCloseDir(dh);
            return -1;
        }
        if (IsWorkingFolder(ent, path, at_root)) continue;
        if (ent.type == FT_DIR) {
            const int id = builder.list->AddDirectory(builder.dir_id, ent.name.c_str_utf8(), ent.mtime);
            ustring child = path;
            child += "/";
            child += ent.name;
            if (id < 0) {
                if (builder.debug) {
                    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): Worker (%d): local list: add dir '%s'\n",
                         builder.worker_id, child.c_str_utf8() + builder.root_len);
                }
                continue;
            }
            if (builder.debug) {
                XLOG(Logger::L_DEBUG,
                     "[DEBUG] worker(%d): Worker (%d): local list: add directory '%s'\n",
                     builder.worker_id, child.c_str_utf8() + builder.root_len);
            }
            FileListBuilder sub = builder;
            sub.dir_id = id;
            if (Walk<FileListBuilder>(child, sub, stop) < 0) {
                XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): Traversing '%s' ... abort\n",
                     path.c_str_utf8());
                FSCloseDir(dh);
                return -1;
            }
        } else if (ent.type == FT_FILE) {
            KeepFile(*builder.list, ent, files);
            if (builder.debug) {
                XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): Worker (%d): local list: add file '%s/%s'\n",
                     builder.worker_id, rel_dir, ent.name.c_str_utf8());
            }
        }
    }
    FSCloseDir(dh);
    builder.list->AddFiles(builder.dir_id, files);
    if (r < 0 && builder.unlisted && ListingFailed(path)) {
        const ustring rel = *rel_dir ? ustring(rel_dir) : ustring("/");
        XLOG(Logger::L_WARNING,
             "[WARNING] worker(%d): Worker (%d): cannot list '%s': its contents are left out of "
             "the comparison\n",
             builder.worker_id, path.c_str_utf8());
        builder.unlisted->push_back(rel);
    }
    return 0;
}

// The snapshots' walk order of two entry paths: positive when `a` comes first, negative when
// `b` does, 0 for the same path. Names compare by bytes, greater first; a name that ends
// where the other goes on is smaller, and a path that ends where the other continues below
// it (its ancestor) comes after it.
int WalkOrder(const char* a, const char* b) {
    size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i]) ++i;
    auto key = [](char c) {
        return c == '\0' ? -1 : c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
    };
    return key(a[i]) - key(b[i]);
}

// Whether `path` lies strictly below one of the folders in `folders` ("/" holds everything).
bool BelowAny(const char* path, const std::vector<ustring>* folders) {
    if (!folders) return false;
    for (const ustring& f : *folders) {
        if (f == "/") return true;
        const size_t n = f.length();
        if (std::strncmp(path, f.c_str_utf8(), n) == 0 && path[n] == '/') return true;
    }
    return false;
}

}  // namespace

bool Worker::WalkStopped() {
    if (abort_flag.load() != 0) return true;
    if (Registry::getInstance().IsRegistered(context.root_entry)) return false;
    XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): Worker (%d): session %" PRIu64
         " is removed, stop working on '%s'\n",
         GetId(), context.current_event.m_sess_id, context.current_event.m_path.c_str_utf8());
    abort_flag.store(1);
    return true;
}

void Worker::PushUploadEvent(const ustring& path, bool is_dir) {
    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): PushUploadEvent: %s\n", path.c_str_utf8());
    ::PushUploadEvent(context.root_entry, path, is_dir);
}

void Worker::WaitForRoom() {
    // The delete expansions file the children of the folder whose event this worker holds:
    // none of them goes out before that event is done, so a wait for the workers to take them
    // would never end. They are one folder's direct children, listed in memory already.
    if (!context.current_event.isExpand()) return;
    // Counting takes the event manager's lock: look only every so many events.
    const size_t every = std::clamp<size_t>(kWalkQueueBound / 8, 1, 64);
    if (++walk_pushes % every != 0) return;
    EventManager& events = EventManager::getInstance();
    const uint64_t sess = context.current_event.m_sess_id;
    if (static_cast<size_t>(events.GetAllPendingEventCount(sess)) <= kWalkQueueBound) return;
    // A rescan leaves the rest for later, unless its session is paused: then nobody takes its
    // events until the resume, which ends the wait below.
    auto leaves = [&] {
        Registry::Entry entry;
        if (!walk_may_leave || Registry::getInstance().Find(sess, entry) != 1 || entry.pause)
            return false;
        walk_leave = true;
        return true;
    };
    if (leaves()) return;
    // At least one worker must be left to take the events (of the other sessions while this
    // one is paused).
    int waiting = waiting_walkers.load();
    do {
        if (waiting + 1 >= running_workers.load()) return;
    } while (!waiting_walkers.compare_exchange_weak(waiting, waiting + 1));
    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): Worker (%d): %zu events queued, the walk waits\n",
         GetId(), kWalkQueueBound);
    // Its own records waiting for their flushes commit first: their events stay queued until
    // they do, and would hold the count up. The walk's file states show before it waits.
    FinishPending();
    FileStatusDB::CommitBatch();
    for (;;) {
        const uint64_t seen = events.WorkGeneration();
        // A paused session goes on waiting: its resume wakes the wait, and its removal ends it
        // (the walk then stops at its next item).
        if (abort_flag.load() != 0 || GetState() != RUN ||
            !Registry::getInstance().IsRegistered(context.root_entry) ||
            static_cast<size_t>(events.GetAllPendingEventCount(sess)) <= kWalkQueueBound / 2 ||
            leaves())
            break;
        // Every completion is a new generation; 1 s bounds the wait for a look at the flags.
        events.WaitForWork(*this, seen, 1000, EventManager::Wants::kDone);
    }
    --waiting_walkers;
}

int Worker::Expand() {
    const ustring& full = context.full_path;
    const ustring& path = context.current_event.m_path;
    XLOG(Logger::L_INFO, "[INFO] worker(%d): Worker (%d): expanding directory '%s'\n", GetId(),
         full.c_str_utf8());
    ExpandHandler handler;
    handler.reg = context.root_entry;
    // The session root's full path is the local folder itself, without the "/".
    handler.root_len = full.length() - (path == "/" ? 0 : path.length());
    handler.debug = DebugOn();
    handler.worker = this;
    FileStatusDB::Batch states;  // the walk's events' file states commit together
    if (Walk<ExpandHandler&>(full, handler, [this] { return WalkStopped(); }) < 0) {
        XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): interrupted while expanding '%s'\n",
             full.c_str_utf8());
        return -1;
    }
    return 0;
}

struct Worker::ListWalk {
    ListWalk(const FileList& local, const FileList& db)
        : l(local.rbegin()), l_end(local.rend()), d(db.rbegin()), d_end(db.rend()) {}
    FileList::reverse_iterator l, l_end, d, d_end;
};

// The snapshots stay where the iterators point: the lists are never changed once read.
struct Worker::RescanLeft : EventManager::RetryState {
    StringBuffer pool;
    FileList local{pool};
    FileList db{pool};
    std::vector<ustring> unlisted;
    std::optional<ListWalk> at;
};

int Worker::Rescan() {
    const ustring& full = context.full_path;
    const Event& ev = context.current_event;
    std::shared_ptr<RescanLeft> left = std::dynamic_pointer_cast<RescanLeft>(walk_left);
    walk_left.reset();
    if (left && left->at) {
        XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): Worker (%d): rescan of '%s' goes on\n", GetId(),
             full.c_str_utf8());
        // Half the events the walk queued before it left are done by now, and what they held
        // is free in the heap of the thread that queued them (notifications included), which
        // this thread does not reuse when it is another worker's: give it back, so that a walk
        // going on from worker to worker does not keep one queue's worth in each one's heap.
        malloc_trim(0);
    } else {
        XLOG(Logger::L_INFO, "[INFO] worker(%d): Worker (%d): rescaning directory '%s'\n", GetId(),
             full.c_str_utf8());
        left = std::make_shared<RescanLeft>();
        FileListBuilder builder;
        builder.list = &left->local;
        builder.dir_id = 0;
        builder.root_len = full.length();
        builder.worker_id = GetId();
        builder.session_root = ev.m_path == "/";
        builder.debug = DebugOn();
        builder.unlisted = &left->unlisted;
        if (Walk<FileListBuilder>(full, builder, [this] { return WalkStopped(); }) < 0) {
            XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): interrupted while rescaning '%s'\n",
                 full.c_str_utf8());
            return -1;
        }
        if (FileEventDB* edb = GetEventDatabase()) edb->getFileList(&left->db, ev.m_path);
        left->at.emplace(left->local, left->db);
    }
    EventManager& events = EventManager::getInstance();
    walk_may_leave = true;
    walk_leave = false;
    int r;
    {
        FileStatusDB::Batch states;  // the comparison's events' file states commit together
        r = CompareFrom(ev.m_path, *left->at, ev.isMerge(), &left->unlisted);
    }
    walk_may_leave = false;
    walk_leave = false;
    if (r < 0) {
        XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): interrupted while rescaning '%s'\n",
             full.c_str_utf8());
        return -1;
    }
    if (r == kWalkLeft) {
        XLOG(Logger::L_DEBUG,
             "[DEBUG] worker(%d): Worker (%d): %zu events queued, the rescan of '%s' leaves the "
             "rest for later\n",
             GetId(), kWalkQueueBound, full.c_str_utf8());
        // It goes on once the workers have taken half of what it left queued: the tree may
        // have nothing ready long before that (every folder's event with a worker, its files
        // waiting behind it), and the walk must not come back only to wait.
        return events.LeaveWalk(this, ev, std::move(left), kWalkQueueBound / 2) == 0 ? kWalkLeft
                                                                                    : -1;
    }
    return 0;
}

// A file of its record's size and time, whose record's content was last seen within that
// second: whether it holds another content. A file that cannot be read, or whose record is
// gone meanwhile, counts as changed: its upload looks again.
bool Worker::ChangedWithinSecond(const ustring& path, uint32_t mtime) {
    FileEventDB* db = GetEventDatabase();
    ClientFileEventInfo record;
    if (!db || db->getEventInfo(path, record) != 1) return true;
    return MatchesRecordContent(context.root_entry.local_path + path, record, mtime) != 1;
}

int Worker::CompareFileList(const ustring& base, const FileList& local, const FileList& db,
                            bool merge, const std::vector<ustring>* unlisted) {
    ListWalk at(local, db);
    return CompareFrom(base, at, merge, unlisted);
}

int Worker::CompareFrom(const ustring& base, ListWalk& at, bool merge,
                        const std::vector<ustring>* unlisted) {
    const ustring prefix = base == "/" ? ustring("") : base;
    const bool debug = DebugOn();
    const uint32_t tolerance = context.root_entry.isMSDOS ? 1u : 0u;
    const uint64_t sess = context.current_event.m_sess_id;

    // Entries the comparison leaves alone: a working folder and what it holds (the session's
    // own at the root, another session's below; rows a former run left for one send nothing
    // either way), and what lies below a folder whose listing failed (its rows count as
    // present).
    auto skipped = [&](const FileList::Entry& e) {
        const char* p = e.path.c_str_utf8();
        return InAnyWorkingFolder(p) || BelowAny(p, unlisted);
    };
    // An item a worker has just put in place may not have its record yet: it is no upload.
    auto own = [&](const ustring& path) {
        return OwnWrites::getInstance().IsOwn(sess, path, context.root_entry.local_path + path);
    };
    auto only_on_disk = [&](const FileList::Entry& e) {
        const ustring path = prefix + e.path;
        if (own(path)) return;
        PushUploadEvent(path, e.is_dir());
        WaitForRoom();
    };
    auto only_in_db = [&](const FileList::Entry& e) {
        const ustring path = prefix + e.path;
        if (TestFilteredDeleteEvent(sess, path, e.is_dir()) == 1) return;
        if (merge) {
            PushDownloadEvent(context.root_entry, path, e.is_dir());
        } else {
            PushRemoveEvent(path, e.is_dir());
        }
        WaitForRoom();
    };
    auto stopped = [&]() {
        if (!WalkStopped()) return false;
        XLOG(Logger::L_INFO, "[INFO] worker(%d): CompareFileList: user stopped\n");
        return true;
    };

    FileList::reverse_iterator &l = at.l, &d = at.d;
    const FileList::reverse_iterator &l_end = at.l_end, &d_end = at.d_end;
    while (l != l_end && d != d_end) {
        if (stopped()) return -1;
        if (walk_leave) return kWalkLeft;
        if (skipped(*l)) {
            ++l;
            continue;
        }
        if (skipped(*d)) {
            ++d;
            continue;
        }
        const int order = WalkOrder(l->path.c_str_utf8(), d->path.c_str_utf8());
        if (order > 0) {
            only_on_disk(*l);
            ++l;
            continue;
        }
        if (order < 0) {
            only_in_db(*d);
            ++d;
            continue;
        }
        if (l->is_dir() && d->is_dir()) {
            if (debug) {
                XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): CompareFileList: skipping: %s\n",
                     l->path.c_str_utf8());
            }
        } else if (l->is_file() && d->is_file()) {
            const uint32_t a = l->mtime, b = d->mtime;
            const uint32_t apart = a > b ? a - b : b - a;
            if (l->size != d->size || apart > tolerance) {
                if (debug) {
                    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): CompareFileList: '%s' is locally modified ...\n",
                         l->path.c_str_utf8());
                }
                if (!own(prefix + l->path)) {
                    PushUploadEvent(prefix + l->path, false);
                    WaitForRoom();
                }
            } else if (l->size != 0 && !FSSecondOver(d->seen, std::max(a, b), tolerance != 0) &&
                       !own(prefix + l->path) && ChangedWithinSecond(prefix + l->path, a)) {
                // The record's content was last seen within the file's second, and a save in
                // that second kept size and time.
                if (debug) {
                    XLOG(Logger::L_DEBUG,
                         "[DEBUG] worker(%d): CompareFileList: '%s' has its record's size and "
                         "time but not its content\n",
                         l->path.c_str_utf8());
                }
                PushUploadEvent(prefix + l->path, false);
                WaitForRoom();
            } else if (debug) {
                XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): CompareFileList: skipping: %s\n",
                     l->path.c_str_utf8());
            }
        } else {
            PushUploadEvent(prefix + l->path, l->is_dir());
            if (merge) PushDownloadEvent(context.root_entry, prefix + d->path, d->is_dir());
            WaitForRoom();
        }
        ++l;
        ++d;
    }
    for (; l != l_end; ++l) {
        if (stopped()) return -1;
        if (walk_leave) return kWalkLeft;
        if (skipped(*l)) continue;
        if (debug) XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): fs_iter: %s\n", l->path.c_str_utf8());
        only_on_disk(*l);
    }
    for (; d != d_end; ++d) {
        if (stopped()) return -1;
        if (walk_leave) return kWalkLeft;
        if (skipped(*d)) continue;
        if (debug) XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): db_iter: %s\n", d->path.c_str_utf8());
        only_in_db(*d);
    }
    return 0;
}

int Worker::ExpandDeleteEvent() {
    const Event& ev = context.current_event;
    if (ev.isLocalSubDirRescan() || ev.isLocalSubDirRescanWithStat()) {
        XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): ExpandLocalDeleteEvent event: %s\n",
             ev.toString().c_str_utf8());
        if (ExpandLocalDeleteEvent(ev.m_path) < 0) return ERR_INT;
    }
    if (ev.isServerSubDirRescan() || ev.isServerSubDirRescanWithStat()) {
        XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): ExpandServerDeleteEvent event: %s\n",
             ev.toString().c_str_utf8());
        if (ExpandServerDeleteEvent(ev.m_path, ev.m_sess_id, ev.m_sync_id) < 0) return ERR_INT;
    }
    return 0;
}

int Worker::ExpandLocalDeleteEvent(const ustring& path) {
    ustring dir = context.root_entry.local_path;
    if (path != "/") dir += path;
    StringBuffer pool;
    FileList local(pool);
    FileList db(pool);
    if (FileEventDB* edb = GetEventDatabase()) edb->getFileListWithoutRecursive(&db, path);
    bool unlisted = false;
    if (BuildLocalFileListWithoutResursive(dir, local, &unlisted) < 0) {
        XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): interrupted while expanding local delete event (%s)\n",
             path.c_str_utf8());
        return -1;
    }
    if (unlisted) return 0;  // nothing is known of the children: nothing is removed for them
    if (CompareFileList(path, local, db, false) < 0) {
        XLOG(Logger::L_NOTICE, "[NOTE] worker(%d): interrupted while expanding local delete event (%s)\n",
             path.c_str_utf8());
        return -1;
    }
    return 0;
}

int Worker::BuildLocalFileListWithoutResursive(const ustring& dir, FileList& list, bool* unlisted) {
    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileListWithoutResursive: path '%s'\n",
         dir.c_str_utf8());
    const bool debug = DebugOn();
    const bool at_root = dir == context.root_entry.local_path;
    DIR_HANDLE dh;
    FSOpenDir(dir, 1, dh);
    DIR_ENTRY ent;
    std::vector<FileList::FileNode> files;  // KeepFile
    int r;
    while ((r = FSReadDir(dh, ent)) == 1) {
        if (IsDotOrDotDot(ent.name)) continue;
        if (IsWorkingFolder(ent, dir, at_root)) continue;
        if (WalkStopped()) {
            XLOG(Logger::L_INFO, "[INFO] worker(%d): BuildLocalFileListWithoutResursive: user stopped\n");
            FSCloseDir(dh);
            return -1;
        }
        if (ent.type == FT_FILE) {
            if (debug) {
                XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileList: add file '%s' (%u, %llu)\n",
                     ent.name.c_str_utf8(), ent.mtime, static_cast<unsigned long long>(ent.size));
            }
            KeepFile(list, ent, files);
        } else if (ent.type == FT_DIR) {
            if (debug) {
                XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileList: add dir '%s' (%u)\n",
                     ent.name.c_str_utf8(), ent.mtime);
            }
            list.AddDirectory(0, ent.name.c_str_utf8(), ent.mtime);
        }
    }
    FSCloseDir(dh);
    list.AddFiles(0, files);
    if (r < 0 && ListingFailed(dir)) {
        XLOG(Logger::L_WARNING,
             "[WARNING] worker(%d): BuildLocalFileListWithoutResursive: cannot list '%s': its "
             "children are left as they are\n",
             dir.c_str_utf8());
        if (unlisted) *unlisted = true;
    }
    return 0;
}

void Worker::CreateDirSelfEvent() {
    const Event& ev = context.current_event;
    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): CreateDirSelfEvent event: %s\n", ev.toString().c_str_utf8());
    if (!ev.isLocalSubDirRescanWithStat() && !ev.isServerSubDirRescanWithStat()) {
        // The folder was removed and made again with nothing below it in work: its own event
        // is queued once more, as a local folder event.
        Event self = ev;
        self.m_mode = Event::F_DIR;
        EventManager::getInstance().PushLocalEvent(self);
        XLOG(Logger::L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: create self event [%s].\n",
             self.toString().c_str_utf8());
        return;
    }
    // Events below the folder were waiting or in work: the disk decides. A folder that is
    // there is uploaded; one that is gone is fetched again from the server. An item that is no
    // longer a folder goes up as the file it is, so that its event is filed with the path's
    // file events and never runs beside them.
    FILE_INFO info;
    if (StatLocal(info) != 0) {
        XLOG(Logger::L_ERR, "[ERROR] worker(%d): CreateDirSelfEvent: failed to get local file system info of '%s'\n",
             context.full_path.c_str_utf8());
        return;
    }
    if (!info.isExist) {
        PushDownloadEvent(context.root_entry, ev.m_path, true);
        XLOG(Logger::L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: download [%s].\n", ev.m_path.c_str_utf8());
        return;
    }
    PushUploadEvent(ev.m_path, info.type == FT_DIR);
    XLOG(Logger::L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: upload [%s].\n", ev.m_path.c_str_utf8());
}

void Worker::PushRemoveEvent(const ustring& path, bool is_dir) {
    XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): PushRemoveEvent: %s\n", path.c_str_utf8());
    PushLocalRemoveEvent(context.root_entry, path, is_dir);
}

// The part of a server remove of folder `path` that the database agrees with: one server
// remove for each existing direct child whose sync id is not above `sync_id`; children that
// changed after the remove keep their place. Each child's remove is checked again on its own.
int Worker::ExpandServerDeleteEvent(const ustring& path, uint64_t /*sess_id*/, uint64_t sync_id) {
    FileEventDB* db = GetEventDatabase();
    if (!db) return -1;
    StringBuffer pool;
    FileList children(pool);
    if (db->getFileListWithoutRecursive(&children, path, sync_id) != 0) return -1;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (WalkStopped()) {
            XLOG(Logger::L_NOTICE,
                 "[NOTE] worker(%d): interrupted while expanding server delete event (%s)\n",
                 path.c_str_utf8());
            return -1;
        }
        XLOG(Logger::L_DEBUG, "[DEBUG] worker(%d): ExpandServerDeleteEvent: %s.\n",
             path.c_str_utf8());
        // Entry paths begin with "/": below the root they are the child's path as they stand.
        const ustring child = path == "/" ? it->path : path + it->path;
        PushServerRemoveEvent(context.root_entry, child, it->is_dir(), sync_id, sync_id);
        WaitForRoom();
    }
    return 0;
}
