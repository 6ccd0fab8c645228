/*
 * Holds pending sync events in a tree that mirrors folders and files, with at most one event per
 * node. Push files an event under its path or merges it with the one there; Pop hands out the
 * first node that may go and marks it PROCESSING; DoneEvent drops it, while Redo puts it back to
 * WAITING. Two sets of numbers must stay in step with the node states: the totals of held server
 * and local events, and the per-folder ref counts of nodes below that are with workers. One mutex
 * guards it all: entry points lock it and the helpers rely on it being held.
 */
#include "client/event-list2.h"

#include <cinttypes>
#include <iterator>

#include "lib/file-status-db.h"
#include "lib/log.h"

namespace {

// A function-local static is built on first use, so logging does not depend on the order in which
// globals are initialised.
const ustring& Comp() {
    static const ustring comp("event_list_debug");
    return comp;
}

#define ELOG(level, ...) VLOG(level, Comp(), __VA_ARGS__)

// Paths are at most 4,095 bytes, names at most 1,023 (longer components are cut).
constexpr size_t kMaxPath = 4095;
// One more than the name limit, because both BaseName and str_tok take at most kNameBuf - 1 bytes
// for a name.
constexpr size_t kNameBuf = EventList2::kMaxName + 1;
// A child list gets a name index once it holds this many nodes.
constexpr size_t kIndexFrom = 16;

// The view points into the string's own buffer. The child indexes use such views as keys, so a
// node's name must not change while the node is indexed.
std::string_view NameView(const ustring& s) { return {s.c_str_utf8(), s.length()}; }

ustring FromView(std::string_view v) {
    ustring s;
    s.assign(v.data(), v.size());
    return s;
}

// Both states mean that a node is counted in the ref counts of the folders above it. RETRY adds
// that another event was merged in while the worker was busy.
bool HasWorker(EventList2::Status status) {
    return status == EventList2::PROCESSING || status == EventList2::RETRY;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------

EventList2::DirNode* EventList2::NewDirNode(DirNode* parent, std::string_view name) {
    DirNode* node = new DirNode;
    node->name = FromView(name);
    node->parent = parent;
    // DONE on a folder means that it holds no event of its own. Folders made just to reach a
    // deeper path stay like this until an event is filed for them.
    node->status = DONE;
    return node;
}

void EventList2::ReleaseDirNode(DirNode* node) {
    // Frees the whole sub-tree but does not touch the parent's list or index. A node that is still
    // linked has to go through UnlinkDir first, or the parent would keep a dangling pointer.
    for (DirNode* child : node->dir) ReleaseDirNode(child);
    delete node;
}

// The root is the one node without a parent. The loops that climb the tree use that to stop, so it
// is not counted or removed like other folders.
EventList2::EventList2() : root(NewDirNode(nullptr, "/")) {}

EventList2::~EventList2() { ReleaseDirNode(root); }

void EventList2::SetWatchPath(const ustring& path) {
    std::lock_guard<std::mutex> guard(mutex);
    watch_path = path;
}

ustring EventList2::GetWatchPath() {
    std::lock_guard<std::mutex> guard(mutex);
    return watch_path;
}

void EventList2::Clear() {
    ELOG(Logger::L_INFO, "[INFO] event-list2(%d): ========Clear=========\n");
    std::lock_guard<std::mutex> guard(mutex);
    // Nodes that are with workers go as well. A worker that finishes later finds no node, and its
    // DoneEvent returns -1 unless the path has been filed again meanwhile.
    ReleaseDirNode(root);
    root = nullptr;
    server_event_count = 0;
    local_event_count = 0;
    // The lock is held from release to rebuild, so no other thread gets to see the null root in
    // between.
    root = NewDirNode(nullptr, "/");
}

bool EventList2::IsEmpty() {
    std::lock_guard<std::mutex> guard(mutex);
    return !HasNodes(root);
}

// ---- child lists and their indexes --------------------------------------------------------

EventList2::DirList::iterator EventList2::FindDir(DirNode* node, std::string_view name) {
    // Short lists are scanned and long ones looked up in the index. Either way end() means not
    // found. Folders and files are in separate lists, so a folder and a file of the same name can
    // be present together.
    if (node->dir_index) {
        auto hit = node->dir_index->find(name);
        return hit == node->dir_index->end() ? node->dir.end() : hit->second;
    }
    for (auto it = node->dir.begin(); it != node->dir.end(); ++it) {
        if (NameView((*it)->name) == name) return it;
    }
    return node->dir.end();
}

EventList2::FileList::iterator EventList2::FindFile(DirNode* node, std::string_view name) {
    if (node->file_index) {
        auto hit = node->file_index->find(name);
        return hit == node->file_index->end() ? node->file.end() : hit->second;
    }
    for (auto it = node->file.begin(); it != node->file.end(); ++it) {
        if (NameView(it->name) == name) return it;
    }
    return node->file.end();
}

EventList2::DirNode* EventList2::AppendDir(DirNode* node, std::string_view name) {
    // Callers look the name up first. A second child of the same name would sit in the list, but
    // emplace would leave the index pointing at the first.
    DirNode* child = NewDirNode(node, name);
    node->dir.push_back(child);
    // The node remembers its own list position, so unlinking and moving it need no search. List
    // iterators stay valid while other elements come and go.
    child->self = std::prev(node->dir.end());
    if (node->dir_index) {
        // The key must be a view of child->name, which lives as long as the node. The name
        // argument may point into a path that is gone after the call.
        node->dir_index->emplace(NameView(child->name), child->self);
    } else if (node->dir.size() >= kIndexFrom) {
        // With kIndexFrom at 16, the 15th child is still found by scanning; adding the 16th builds
        // an index of all 16, the new one included, and the 17th takes the branch above. The index
        // is kept when the list shrinks again.
        node->dir_index =
            std::make_unique<std::unordered_map<std::string_view, DirList::iterator>>();
        for (auto it = node->dir.begin(); it != node->dir.end(); ++it) {
            node->dir_index->emplace(NameView((*it)->name), it);
        }
    }
    return child;
}

EventList2::FileList::iterator EventList2::AppendFile(DirNode* node, std::string_view name) {
    // The element is placed in the list first and named there, so that the index key points at the
    // stored string and not at a temporary.
    node->file.emplace_back();
    auto f = std::prev(node->file.end());
    f->name = FromView(name);
    if (node->file_index) {
        node->file_index->emplace(NameView(f->name), f);
    } else if (node->file.size() >= kIndexFrom) {
        node->file_index =
            std::make_unique<std::unordered_map<std::string_view, FileList::iterator>>();
        for (auto it = node->file.begin(); it != node->file.end(); ++it) {
            node->file_index->emplace(NameView(it->name), it);
        }
    }
    return f;
}

void EventList2::UnlinkDir(DirNode* child) {
    DirNode* parent = child->parent;
    // The index entry goes while the name it points to still exists. The node itself is not freed:
    // the caller must release it, and can still read its parent pointer until then.
    if (parent->dir_index) parent->dir_index->erase(NameView(child->name));
    parent->dir.erase(child->self);
}

void EventList2::EraseFile(DirNode* node, FileList::iterator f) {
    // Order matters here: erasing the list element destroys the name that the index key points to,
    // and f along with it.
    if (node->file_index) node->file_index->erase(NameView(f->name));
    node->file.erase(f);
}

// splice keeps every iterator valid, so the indexes need no change.
void EventList2::MoveDirToEnd(DirNode* child) {
    // List order is hand-out order, so a node at the end gets its turn after its siblings.
    DirList& list = child->parent->dir;
    if (std::next(child->self) != list.end()) list.splice(list.end(), list, child->self);
}

void EventList2::MoveFileToEnd(DirNode* node, FileList::iterator f) {
    if (std::next(f) != node->file.end()) node->file.splice(node->file.end(), node->file, f);
}

// ---- attributes ---------------------------------------------------------------------------

void EventList2::ConvertEventToAttr(const Event& e, Attribute& attr) {
    attr.type = e.m_type;
    attr.mode = e.m_mode;
    attr.syncID = e.m_sync_id;
    attr.maxSyncID = e.m_max_id;
    attr.sessID = e.m_sess_id;
    attr.hash = e.m_data_hash;
    attr.path = e.m_path;
    attr.opt = e.m_opt;
    attr.mac_attr_hash = e.m_mac_attr_hash;
    attr.size = e.m_data_size;
    attr.mac_attr_size = e.m_mac_attr_size;
    // Stored signed and cast back to unsigned in ConvertAttrToEvent; a 32-bit value keeps its bits
    // on the round trip.
    attr.time = static_cast<int32_t>(e.m_time);
    attr.exec_bit = e.m_exec_bit;
}

void EventList2::ConvertAttrToEvent(const Attribute& attr, Event& e) {
    e.m_type = attr.type;
    e.m_mode = attr.mode;
    e.m_sync_id = attr.syncID;
    e.m_max_id = attr.maxSyncID;
    e.m_sess_id = attr.sessID;
    e.m_data_hash = attr.hash;
    e.m_path = attr.path;
    e.m_opt = attr.opt;
    e.m_mac_attr_hash = attr.mac_attr_hash;
    e.m_data_size = attr.size;
    e.m_mac_attr_size = attr.mac_attr_size;
    e.m_time = static_cast<uint32_t>(attr.time);
    e.m_exec_bit = attr.exec_bit;
}

void EventList2::ClearAttribute(Attribute& attr) {
    // Resets just these fields; sizes, session id and the rest keep old values. That is harmless
    // to a later merge, because a DONE node is overwritten with the whole new attribute.
    attr.type = Event::EV_EMPTY;
    attr.mode = 0;
    attr.syncID = 0;
    attr.hash.clear();
    attr.path.clear();
}

// ---- paths --------------------------------------------------------------------------------

int EventList2::BaseName(const ustring& path, std::string_view& dirname,
                         std::string_view& basename) {
    // Both results are views into path, so path must outlive them. "/a/b/c.txt" gives "/a/b" and
    // "c.txt"; "/c.txt" gives an empty dirname, which WalkDir resolves to the root. "/" itself is
    // refused because it ends in a slash.
    const std::string_view p = NameView(path);
    // The empty path would file a nameless node in the root, and a longer path would be cut.
    if (p.empty() || p.size() > kMaxPath || p.back() == '/') return -1;
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        dirname = {};
        basename = p.substr(0, kNameBuf - 1);
    } else {
        dirname = p.substr(0, slash);
        basename = p.substr(slash + 1, kNameBuf - 1);
    }
    return 0;
}

size_t EventList2::str_tok(std::string_view str, char delim, size_t& ctx, std::string_view& out,
                           size_t n) {
    while (ctx < str.size() && str[ctx] == delim) ++ctx;
    // Leading delimiters have been skipped by now, so "/a//b" yields "a" and then "b". At the end
    // of the string the token is empty, and the returned 0 ends the caller's loop.
    const size_t start = ctx;
    while (ctx < str.size() && str[ctx] != delim && ctx - start < n - 1) ++ctx;
    out = str.substr(start, ctx - start);
    return out.size();
}

EventList2::DirNode* EventList2::WalkDir(std::string_view dirname, bool create, bool move_to_end) {
    // An empty dirname returns the root. With create set, missing folders are added as DONE nodes
    // and the result is not null, which is why AddFile and AddDirectory use it unchecked.
    DirNode* node = root;
    size_t ctx = 0;
    std::string_view component;
    while (str_tok(dirname, '/', ctx, component, kNameBuf) != 0) {
        auto it = FindDir(node, component);
        DirNode* child;
        if (it != node->dir.end()) {
            child = *it;
        } else if (create) {
            child = AppendDir(node, component);
        } else {
            // Lookups without create leave no new nodes behind. With move_to_end, though, the
            // folders already passed have been moved by the time a missing one is met.
            return nullptr;
        }
        // The folder is moved at each level of the path. Moving just the last one would leave its
        // ancestors, and so the event, ahead of other branches.
        if (move_to_end) MoveDirToEnd(child);
        node = child;
    }
    return node;
}

// ---- ref counts ---------------------------------------------------------------------------

void EventList2::IncreaseRefCount(DirNode* node, bool isServerEvent) {
    // Called with the folder that contains the node, so a folder's counts cover what is below it
    // and not itself. Handing out the file /a/b/f adds one to b and one to a.
    for (; node != nullptr && node->parent != nullptr; node = node->parent) {
        ++(isServerEvent ? node->refServerCount : node->refLocalCount);
    }
}

void EventList2::DecreaseRefCount(DirNode* node, bool isServerEvent) {
    // Must be given the origin that was used for the increase. A merge can change the node's event
    // in the meantime, so callers pass the stored worker_server and not the origin of the current
    // attribute.
    for (; node != nullptr && node->parent != nullptr; node = node->parent) {
        --(isServerEvent ? node->refServerCount : node->refLocalCount);
    }
}

// ---- filing and merging -------------------------------------------------------------------

int EventList2::Push(const Event& e, PushEffects* effects) {
    // The level is checked first because building the event's text costs time even when the line
    // is not written.
    if (Logger::IsLogged(Logger::L_INFO, Comp())) {
        ELOG(Logger::L_INFO, "[INFO] event-list2(%d): [Push Event] = [%s]\n",
             e.toString().c_str_utf8());
    }
    Event old_event;
    return Push(e, old_event, effects);
}

int EventList2::Push(const Event& e, Event& old_event, PushEffects* report) {
    std::lock_guard<std::mutex> guard(mutex);
    Attribute attr;
    ConvertEventToAttr(e, attr);
    Attribute old_attr;
    // A member carries the report pointer so that the purge, several calls deeper, can add to it.
    // It points into the caller's memory and is therefore reset below before the lock is released.
    effects = report;
    // Emptied up front, so a call that fails on its path does not hand back the contents of an
    // earlier report.
    if (report != nullptr) *report = PushEffects();
    const int ret = attr.IsDir() ? AddDirectory(attr, old_attr) : AddFile(attr, old_attr);
    effects = nullptr;
    // old_event is the event held before the merge. For a path that was not yet in the tree, or
    // one that was refused, it is filled from a default attribute.
    ConvertAttrToEvent(old_attr, old_event);
    return ret;
}

int EventList2::AddFile(const Attribute& attr, Attribute& old_attr) {
    std::string_view dirname, basename;
    if (BaseName(attr.path, dirname, basename) != 0) return -1;
    return AddFileNode(WalkDir(dirname, true, false), basename, attr, old_attr);
}

int EventList2::AddDirectory(const Attribute& attr, Attribute& old_attr) {
    std::string_view dirname, basename;
    if (BaseName(attr.path, dirname, basename) != 0) return -1;
    return AddDirectoryNode(WalkDir(dirname, true, false), basename, attr, old_attr);
}

// The merge into a node that exists, for both kinds. A node with a worker keeps its place in
// the ref counts: the worker still carries its event, whatever was merged in.
bool EventList2::MergeIntoNode(Status& status, Attribute& node_attr, const Attribute& attr,
                               Pick pick) {
    bool new_won = true;
    // A DONE node holds no event, so there is nothing to compare with and nothing to take off the
    // totals.
    if (status == DONE) {
        node_attr = attr;
    } else {
        // The old event leaves its total before the choice and the winner is added after it, since
        // the two may differ in origin. If a server event replaces a local one, local goes from 1
        // to 0 and server from 0 to 1.
        --Counter(node_attr.IsServerEvent());
        if (pick == Pick::NEW) {
            node_attr = attr;
        } else if (pick == Pick::OLD) {
            new_won = false;
        } else {
            // The node's attribute is both input and output here; HandleConflict is written to
            // allow that.
            new_won = HandleConflict(node_attr, attr, node_attr);
        }
    }
    // PROCESSING becomes RETRY, so when the worker finishes, DoneEvent refuses to drop the node
    // and the merged event is not lost. The node then goes on through Pop by path or Redo. A
    // WAITING or DONE node ends up WAITING.
    status = HasWorker(status) ? RETRY : WAITING;
    ++Counter(node_attr.IsServerEvent());
    return new_won;
}

int EventList2::AddFileNode(DirNode* parent, std::string_view name, const Attribute& attr,
                            Attribute& old_attr) {
    auto f = FindFile(parent, name);
    if (f == parent->file.end()) {
        f = AppendFile(parent, name);
        f->attr = attr;
        f->status = WAITING;
        ++Counter(attr.IsServerEvent());
        if (effects != nullptr) effects->taken = true;
        return 0;
    }
    // Copied before the merge, because the merge overwrites the node's attribute in place.
    old_attr = f->attr;
    // A worker carries a server version of the file and no newer one has won since: a local
    // change seen now came after the worker took that version, the user editing or deleting
    // what the download places, so it stands. Merged by the rule for a waiting event it would
    // be taken for that version's conflict: the file fetched once more over the deletion, or
    // the edit left to the download's own check. For the same reason a server event that does
    // not replace the worker's version (sent again, or older) leaves such a change in place.
    // The echo of the download's own rename into place then finds the file as recorded, and a
    // removal of the file the download replaced finds the new one in place: neither sends
    // anything.
    const bool guarded = HasWorker(f->status) && f->worker_server && !f->newer_server;
    Pick pick = Pick::RULES;
    if (guarded && attr.IsLocalEvent()) {
        pick = Pick::NEW;
    } else if (guarded && f->attr.IsLocalEvent() &&
               !ReplacesSyncId(f->worker_sync_id, attr.syncID)) {
        pick = Pick::OLD;
    }
    // With Pick::OLD the event is not stored, yet a PROCESSING node still turns to RETRY, so the
    // local change it holds gets its own turn.
    const bool new_won = MergeIntoNode(f->status, f->attr, attr, pick);
    if (effects != nullptr) effects->taken = new_won;
    // From here until the next hand-out the guard above is off and events merge by the normal
    // rules. A server event that lost the merge must not switch it off, hence the test of new_won.
    if (HasWorker(f->status) && f->worker_server && attr.IsServerEvent() && new_won &&
        ReplacesSyncId(f->worker_sync_id, attr.syncID)) {
        f->newer_server = true;
    }
    // A new event ends the back-off of the earlier one, whichever of the two won. The epoch lies
    // before the current time, so the time check in GetFirstWaiting passes.
    f->not_before = Clock::time_point{};
    return 0;
}

int EventList2::AddDirectoryNode(DirNode* parent, std::string_view name, const Attribute& attr,
                                 Attribute& old_attr) {
    auto it = FindDir(parent, name);
    if (it == parent->dir.end()) {
        DirNode* node = AppendDir(parent, name);
        node->attr = attr;
        node->status = WAITING;
        ++Counter(attr.IsServerEvent());
        if (effects != nullptr) effects->taken = true;
        return 0;
    }
    // The folder may be a plain DONE one made on the way to a deeper path; the merge then simply
    // takes the new event.
    DirNode* node = *it;
    old_attr = node->attr;
    const bool new_won = MergeIntoNode(node->status, node->attr, attr);
    if (effects != nullptr) effects->taken = new_won;
    node->not_before = Clock::time_point{};
    // The test is on the event that won, not on the one pushed, so a remove that lost to a newer
    // event purges nothing. Origin and sync id of the winner also decide what may go.
    if (node->attr.type == Event::EV_REMOVE) {
        int kept = 0;
        RowList rows;
        RemoveSubNode(node, node->attr.IsServerEvent(), kept, node->attr.syncID, rows);
        // Rows are collected during the walk and deleted in one call after it.
        DeleteRows(rows);
    }
    return 0;
}

bool EventList2::HandleConflict(const Attribute& old_attr, const Attribute& new_attr,
                                Attribute& attr) {
    // attr may be old_attr itself (the node's own attribute): choose first, copy once.
    const Attribute* result;
    // An invalid attribute gives way to the other. For files, two local events leave the newer
    // arrival, two server events go by sync id, and a mixed pair goes to HandleTypeConflict. For
    // folders the newer arrival wins as soon as one side is local.
    uint32_t add_flag = 0;
    auto sync_id_rule = [&]() -> const Attribute* {
        return ReplacesSyncId(old_attr.syncID, new_attr.syncID) ? &new_attr : &old_attr;
    };
    if (!old_attr.IsValid()) {
        result = &new_attr;
    } else if (!new_attr.IsValid()) {
        result = &old_attr;
    } else if (new_attr.IsFile()) {
        if (old_attr.IsLocalEvent() && new_attr.IsLocalEvent()) {
            result = &new_attr;
        } else if (old_attr.IsLocalEvent()) {
            result = &HandleTypeConflict(new_attr, old_attr, add_flag);
        } else if (new_attr.IsLocalEvent()) {
            result = &HandleTypeConflict(old_attr, new_attr, add_flag);
        } else {
            result = sync_id_rule();
        }
    } else {
        if (old_attr.IsLocalEvent() || new_attr.IsLocalEvent()) {
            result = &new_attr;
        } else {
            result = sync_id_rule();
        }
        // A remove followed by something else on the same folder leaves its contents in doubt, so
        // the result is marked for a rescan. The flag follows the origin of the remove, not that
        // of the winner: a local create after a server remove gets F_SERVER_SUBDIR_RESCAN.
        if (old_attr.type == Event::EV_REMOVE && result->type != Event::EV_REMOVE) {
            if (old_attr.IsLocalEvent()) {
                add_flag = F_LOCAL_SUBDIR_RESCAN;
                ELOG(Logger::L_INFO,
                     "[INFO] event-list2(%d): Mark node to be LocalSubDirRescan(pre-event dir "
                     "delete) [%s].\n",
                     result->path.c_str_utf8());
            } else {
                add_flag = F_SERVER_SUBDIR_RESCAN;
                ELOG(Logger::L_INFO,
                     "[INFO] event-list2(%d): Mark node to be ServerSubDirRescan(pre-event dir "
                     "delete) [%s].\n",
                     result->path.c_str_utf8());
            }
        }
    }
    const bool new_won = result == &new_attr;
    // When the old event wins in place, result and attr are the same object and no copy is needed.
    if (&attr != result) attr = *result;
    // Flags are added to the result after the copy, so they do not touch new_attr.
    attr.mode |= add_flag;
    return new_won;
}

const EventList2::Attribute& EventList2::HandleTypeConflict(const Attribute& serv_attr,
                                                            const Attribute& local_attr,
                                                            uint32_t& add_flag) {
    // A change outlives a remove from either side. A local remove yields to whatever the server
    // sent, a server remove included; a server remove yields to a local change; two changes keep
    // the server's, marked as a conflict. The returned reference is one of the arguments.
    if (local_attr.type == Event::EV_REMOVE) return serv_attr;
    if (serv_attr.type != Event::EV_REMOVE) {
        add_flag = F_CONFLICT;
        return serv_attr;
    }
    return local_attr;
}

// ---- purge below a removed folder ---------------------------------------------------------

namespace {

bool Removable(EventList2::Status status, const EventList2::Attribute& attr, bool isServEvent,
               uint64_t base_sync_id) {
    // What is with a worker stays, and so does the other origin's event. A server remove takes
    // strictly older events: with base 50, one with sync id 49 goes and one with 50 stays. A local
    // remove has no such limit.
    return status == EventList2::WAITING && attr.IsServerEvent() == isServEvent &&
           (!isServEvent || attr.syncID < base_sync_id);
}

}  // namespace

void EventList2::RemoveSubNode(DirNode* node, bool isServEvent, int& refCount,
                               uint64_t base_sync_id, RowList& rows) {
    for (auto it = node->dir.begin(); it != node->dir.end();) {
        // The iterator steps on before the child is handled, because the child may be erased from
        // this list.
        DirNode* c = *it++;
        int kept = 0;
        // Children are purged first, since a folder can be deleted only if nothing below it
        // stayed.
        RemoveSubNode(c, isServEvent, kept, base_sync_id, rows);
        const bool removable = Removable(c->status, c->attr, isServEvent, base_sync_id);
        if (kept == 0 && (c->status == DONE || removable)) {
            ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): [Remove Dir Node] = [%s]\n",
                 c->name.c_str_utf8());
            // WAITING implies removable at this point: with nothing kept, the other way in is
            // DONE. Ref counts need no change because a waiting node is not in them.
            if (c->status == WAITING) --Counter(isServEvent);
            // A DONE folder holds no event and so has no row of its own.
            if (c->status != DONE) AddRow(c->attr, rows);
            // UnlinkDir reads the node's name and list position, so it has to come before the
            // release.
            UnlinkDir(c);
            ReleaseDirNode(c);
        } else {
            ELOG(Logger::L_DEBUG,
                 "[DEBUG] event-list2(%d): [Cannot Remove Dir Node] = [%s],refTemp = [%d],status "
                 "= [%d], event_mode_equal[%d]\n",
                 c->name.c_str_utf8(), kept, static_cast<int>(node->status),
                 c->attr.IsServerEvent() == isServEvent ? 1 : 0);
            // Something below must stay, so the folder survives as a plain container without its
            // event. A waiting folder with one file at a worker ends up DONE and adds 2 to
            // refCount: the file and itself.
            if (removable) {
                --Counter(isServEvent);
                c->status = DONE;
                // The row is built from the path, which the next line clears.
                AddRow(c->attr, rows);
                ClearAttribute(c->attr);
            }
            refCount += kept + 1;
        }
    }
    RemoveSubFileNode(node, isServEvent, refCount, base_sync_id, rows);
}

void EventList2::RemoveSubFileNode(DirNode* node, bool isServEvent, int& refCount,
                                   uint64_t base_sync_id, RowList& rows) {
    for (auto it = node->file.begin(); it != node->file.end();) {
        // Stepping on first keeps the loop valid when f is erased.
        auto f = it++;
        if (Removable(f->status, f->attr, isServEvent, base_sync_id)) {
            ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): [Remove File Node] = [%s]\n",
                 f->name.c_str_utf8());
            --Counter(isServEvent);
            // The attribute is read before EraseFile destroys it.
            AddRow(f->attr, rows);
            EraseFile(node, f);
        } else {
            ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): [Cannot Remove File Node] = [%s]\n",
                 f->name.c_str_utf8());
            ++refCount;
        }
    }
}

// The status database keeps the full native path, '/' separators and all.
// Called for every node the purge takes the event of.
void EventList2::AddRow(const Attribute& attr, RowList& rows) {
    // watch_path is read directly: the lock is already held here, and GetWatchPath would try to
    // take the same non-recursive mutex again.
    rows.push_back(watch_path + attr.path);
    if (effects != nullptr) effects->purged.emplace_back(attr.path, attr.IsDir());
}

// One transaction for the whole purge: it runs under the event manager's lock, and a folder
// may hold many thousands of waiting events. The batch is all or none, so a failure leaves
// every row of it.
void EventList2::DeleteRows(const RowList& rows) {
    // By now the nodes are gone from the tree. A database failure is logged row by row and neither
    // restores them nor changes the result of Push.
    if (rows.empty() || FileStatusDB::rmFileStatByPaths(rows) == 0) return;
    for (const ustring& row : rows) {
        ELOG(Logger::L_ERR,
             "[ERROR] event-list2(%d): Failed to rm synced event from FStatDB [%s].\n",
             row.c_str_utf8());
    }
}

// ---- hand-out -----------------------------------------------------------------------------

int EventList2::Pop(Event& e) {
    std::lock_guard<std::mutex> guard(mutex);
    Attribute attr;
    // The clock is read once, so the whole walk compares back-off times with the same instant.
    // When nothing can go out, e is left as it was.
    const int ret = GetFirstWaiting(root, attr, Clock::now());
    if (ret == 0) ConvertAttrToEvent(attr, e);
    return ret;
}

void EventList2::HandOutFile(DirNode* folder, FileNode& f) {
    f.status = PROCESSING;
    // Origin and sync id are stored apart from the attribute because a merge may replace the
    // attribute while the worker runs. The ref counts and the guard in AddFileNode need what the
    // worker really took.
    f.worker_server = f.attr.IsServerEvent();
    f.worker_sync_id = f.attr.syncID;
    f.newer_server = false;
    // Adds a count without taking one off, so a file that is already with a worker must be
    // discounted first, as PopByPath does.
    IncreaseRefCount(folder, f.worker_server);
}

int EventList2::GetFirstWaiting(DirNode* node, Attribute& attr, Clock::time_point now) {
    // Files of a folder go before its sub-folders, in list order, and the search then goes down
    // depth first.
    for (FileNode& f : node->file) {
        if (f.status != WAITING || f.not_before > now) continue;
        attr = f.attr;
        HandOutFile(node, f);
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): [Pop File Event] = [%s], server = [%d], type = [%d], path "
             "= [%s]\n",
             f.name.c_str_utf8(), f.worker_server ? 1 : 0, static_cast<int>(f.attr.type),
             f.attr.path.c_str_utf8());
        return 0;
    }
    for (DirNode* c : node->dir) {
        // A folder that is with a worker holds back its whole sub-tree until DoneEvent or Redo.
        if (HasWorker(c->status)) continue;
        // A folder without an event of its own passes on what lies below it; when nothing
        // there can go out (with workers, or backing off), the next folder is looked at.
        if (c->status == DONE) {
            if (GetFirstWaiting(c, attr, now) == 0) return 0;
            continue;
        }
        // A folder event backing off holds back what lies below it, as it does while waiting.
        if (c->not_before > now) continue;
        // A waiting folder event goes before what is filed below it. With /a newly created and
        // /a/f waiting, /a goes out first; f can follow once DoneEvent has set /a to DONE.
        const bool remove = c->attr.type == Event::EV_REMOVE;
        // The folder has to wait while workers are busy below it, or a remove could run alongside
        // a transfer inside the same folder.
        if (c->refServerCount == 0 && c->refLocalCount == 0) {
            // A folder remove that still has other kinds of events below is marked for a rescan.
            // The mark is set on the node before the copy, so the worker's event carries it too.
            if (remove && HasNodes(c) && !IsAllSubNodeAreDeleteEvent(c)) {
                if (c->attr.IsLocalEvent()) {
                    c->attr.SetLocalSubDirRescanWithStat();
                    ELOG(Logger::L_INFO,
                         "[INFO] event-list2(%d): Mark node to be SetLocalSubDirRescanWithStat"
                         "(sub-node not empty) [%s].\n",
                         c->attr.path.c_str_utf8());
                } else {
                    c->attr.SetServerSubDirRescanWithStat();
                    ELOG(Logger::L_INFO,
                         "[INFO] event-list2(%d): Mark node to be SetServerSubDirRescanWithStat"
                         "(sub-node not empty) [%s].\n",
                         c->attr.path.c_str_utf8());
                }
            }
            attr = c->attr;
            c->status = PROCESSING;
            c->worker_server = c->attr.IsServerEvent();
            // Counted from the parent, as the folder's own counts cover just what lies below it.
            IncreaseRefCount(node, c->worker_server);
            ELOG(Logger::L_INFO,
                 "[INFO] event-list2(%d): [Pop Dir Event] = [%s], server = [%d], type = [%d], "
                 "path = [%s]\n",
                 c->name.c_str_utf8(), c->worker_server ? 1 : 0, static_cast<int>(c->attr.type),
                 c->attr.path.c_str_utf8());
            return 0;
        }
        // Blocked by work below. A remove of one origin is marked when changes of the other
        // origin below it are with workers; the sub-tree is only walked when that can apply.
        if (!remove) continue;
        const bool local = c->attr.IsLocalEvent();
        const int other = local ? c->refServerCount : c->refLocalCount;
        // The event stays WAITING with its mark and is handed out with it later. The search goes
        // on with the next sibling, so a blocked folder does not hold up the rest of the tree.
        if (other == 0 || IsAllSubProcessingNodeAreDeleteEvent(c)) continue;
        if (local) {
            c->attr.SetLocalSubDirRescanWithStat();
            ELOG(Logger::L_INFO,
                 "[INFO] event-list2(%d): Mark node to be SetLocalSubDirRescanWithStat(sub-node "
                 "processing) [%s].\n",
                 c->attr.path.c_str_utf8());
        } else {
            c->attr.SetServerSubDirRescanWithStat();
            ELOG(Logger::L_INFO,
                 "[INFO] event-list2(%d): Mark node to be SetServerSubDirRescanWithStat(sub-node "
                 "processing) [%s].\n",
                 c->attr.path.c_str_utf8());
        }
    }
    // Not the same as an empty tree: events may still be waiting behind a worker or a back-off
    // time.
    return -1;
}

namespace {

// A node's own event, or the one its worker carries, is the server's.
bool ServerEventOf(EventList2::Status status, const EventList2::Attribute& attr,
                   bool worker_server, const ustring& except) {
    // After a merge, a node may hold a local event while its worker still carries the server's, so
    // both are checked. The event at the path given as except does not count, which lets a caller
    // leave out its own.
    if (status == EventList2::DONE || attr.path == except) return false;
    return attr.IsServerEvent() || (HasWorker(status) && worker_server);
}

}  // namespace

bool EventList2::HasServerEventAt(const ustring& folder, const ustring& except) {
    std::lock_guard<std::mutex> guard(mutex);
    DirNode* node = root;
    // The root has to be taken directly because BaseName refuses "/". For other paths the lookup
    // creates nothing, and an unknown folder holds no server event.
    if (folder != ustring("/")) {
        std::string_view dirname, basename;
        if (BaseName(folder, dirname, basename) != 0) return false;
        DirNode* parent = WalkDir(dirname, false, false);
        if (parent == nullptr) return false;
        auto it = FindDir(parent, basename);
        if (it == parent->dir.end()) return false;
        node = *it;
    }
    // No node holds a server event and no worker below carries one (the root keeps no
    // count): nothing to walk, the common case, while a folder may hold many local events.
    if (server_event_count == 0 && node != root && node->refServerCount == 0 &&
        !HasWorker(node->status)) {
        return false;
    }
    // The walk includes the folder's own event, not just those below it.
    return HoldsServerEvent(node, except);
}

bool EventList2::HoldsServerEvent(const DirNode* node, const ustring& except) {
    if (ServerEventOf(node->status, node->attr, node->worker_server, except)) return true;
    for (const FileNode& f : node->file) {
        if (ServerEventOf(f.status, f.attr, f.worker_server, except)) return true;
    }
    for (const DirNode* c : node->dir) {
        if (HoldsServerEvent(c, except)) return true;
    }
    return false;
}

bool EventList2::IsAllSubNodeAreDeleteEvent(const DirNode* node) {
    for (const FileNode& f : node->file) {
        if (f.attr.type != Event::EV_REMOVE) return false;
    }
    for (const DirNode* c : node->dir) {
        // A DONE folder has no event to judge, so its type is skipped and what lies below it
        // decides. File nodes need no such test: they are created with an event and erased when it
        // is done.
        if (c->status != DONE && c->attr.type != Event::EV_REMOVE) return false;
        if (!IsAllSubNodeAreDeleteEvent(c)) return false;
    }
    return true;
}

// A RETRY node is with a worker whose event is no longer known here, so it counts as a change
// other than a remove.
bool EventList2::IsAllSubProcessingNodeAreDeleteEvent(const DirNode* node) {
    // Judges just the nodes that are with workers; waiting ones are passed over, unlike in
    // IsAllSubNodeAreDeleteEvent.
    for (const FileNode& f : node->file) {
        if (f.status == RETRY || (f.status == PROCESSING && f.attr.type != Event::EV_REMOVE)) {
            ELOG(Logger::L_INFO,
                 "[INFO] event-list2(%d): file '%s' is processing with event type [%d]\n",
                 f.attr.path.c_str_utf8(), static_cast<int>(f.attr.type));
            return false;
        }
    }
    for (const DirNode* c : node->dir) {
        if (!IsAllSubProcessingNodeAreDeleteEvent(c)) {
            ELOG(Logger::L_INFO,
                 "[INFO] event-list2(%d): AllSubProcessingNode are not Delete Event '%s'.\n",
                 c->name.c_str_utf8());
            return false;
        }
        if (c->status == RETRY || (c->status == PROCESSING && c->attr.type != Event::EV_REMOVE)) {
            ELOG(Logger::L_INFO,
                 "[INFO] event-list2(%d): Dir '%s' is processing with event type [%d]\n",
                 c->name.c_str_utf8(), static_cast<int>(c->attr.type));
            return false;
        }
    }
    return true;
}

int EventList2::Pop(const ustring& path, Event& e) {
    std::lock_guard<std::mutex> guard(mutex);
    ELOG(Logger::L_DEBUG,
         "[DEBUG] event-list2(%d): Event tree current status local_evnet: %d, server_event:%d.\n",
         local_event_count, server_event_count);
    Attribute attr;
    // On entry, the F_DIR bit in e's mode says whether a folder or a file is meant. On success e
    // is overwritten with the merged event; on failure it stays as it was.
    const int ret = PopByPath(path, (e.m_mode & F_DIR) != 0, attr);
    if (ret == 0) {
        ConvertAttrToEvent(attr, e);
        if (Logger::IsLogged(Logger::L_INFO, Comp())) {
            ELOG(Logger::L_INFO, "[INFO] event-list2(%d): [Pop Event] = [%s]\n",
                 e.toString().c_str_utf8());
        }
    }
    return ret;
}

// Only a RETRY node of the held event's kind is taken: a node in any other state is either
// with a worker already (it would count twice) or not held at all.
int EventList2::PopByPath(const ustring& path, bool is_dir, Attribute& attr) {
    std::string_view dirname, basename;
    if (BaseName(path, dirname, basename) != 0) return -1;
    DirNode* folder = WalkDir(dirname, false, false);
    if (folder == nullptr) return -1;
    if (!is_dir) {
        auto f = FindFile(folder, basename);
        if (f == folder->file.end() || f->status != RETRY) return -1;
        // The count of the event the worker had is taken off before HandOutFile records the new
        // origin and counts again. If a local edit was merged over a download, the folder's server
        // count drops by one and its local count rises by one.
        DecreaseRefCount(folder, f->worker_server);
        HandOutFile(folder, *f);
        attr = f->attr;
        return 0;
    }
    auto it = FindDir(folder, basename);
    if (it == folder->dir.end()) return -1;
    DirNode* node = *it;
    if (node->status != RETRY) return -1;
    // The old origin must be used before the next line overwrites it.
    DecreaseRefCount(folder, node->worker_server);
    node->worker_server = node->attr.IsServerEvent();
    IncreaseRefCount(folder, node->worker_server);
    node->status = PROCESSING;
    attr = node->attr;
    return 0;
}

// ---- completion ---------------------------------------------------------------------------

int EventList2::DoneEvent(const Event& e) {
    std::lock_guard<std::mutex> guard(mutex);
    Attribute attr;
    // Mode and path are enough to find the node and to compare kind and origin; the rest of the
    // event is not matched.
    attr.mode = e.m_mode;
    attr.path = e.m_path;
    const int ret = attr.IsDir() ? UpdateDirDoneEvent(attr) : UpdateFileDoneEvent(attr);
    if (Logger::IsLogged(Logger::L_DEBUG, Comp())) {
        ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): DoneEvent ret = [%d], %s.\n", ret,
             e.toString().c_str_utf8());
    }
    ELOG(Logger::L_DEBUG,
         "[DEBUG] event-list2(%d): DoneEvent local event = [%d], server event = [%d]\n",
         local_event_count, server_event_count);
    return ret;
}

int EventList2::UpdateFileDoneEvent(const Attribute& attr) {
    std::string_view dirname, basename;
    if (BaseName(attr.path, dirname, basename) != 0) return -1;
    DirNode* folder = WalkDir(dirname, false, false);
    if (folder == nullptr) {
        ELOG(Logger::L_ERR,
             "[ERROR] event-list2(%d): Failed to UpdateFileDoneEvent(parent not found) [%s]\n",
             attr.path.c_str_utf8());
        return -1;
    }
    auto f = FindFile(folder, basename);
    if (f == folder->file.end()) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(FileNode not found) [%s].\n",
             attr.path.c_str_utf8());
        return -1;
    }
    // A different origin means that the node's event was replaced while the worker ran. The checks
    // here come before any change, so a return of -1 leaves the tree as it was.
    if (f->attr.IsServerEvent() != attr.IsServerEvent()) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(attr mode is diff) [%s].\n",
             attr.path.c_str_utf8());
        return -1;
    }
    // RETRY ends here as well: the merged event still has to be worked on, so the node must stay.
    if (f->status != PROCESSING) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(NOT PROCESSING) [%s] in "
             "status[%d].\n",
             f->name.c_str_utf8(), static_cast<int>(f->status));
        return -1;
    }
    // Both numbers are adjusted while f still exists. The ref count goes by what the worker took,
    // the total by what the node holds.
    DecreaseRefCount(folder, f->worker_server);
    --Counter(f->attr.IsServerEvent());
    EraseFile(folder, f);
    // A folder that existed just to hold this file is removed too. One with an event of its own
    // stays, and so does the root.
    if (!HasNodes(folder) && folder->status == DONE && folder->parent != nullptr) {
        UnlinkDir(folder);
        RemoveDoneEventDir(folder);
    }
    return 0;
}

int EventList2::UpdateDirDoneEvent(const Attribute& attr) {
    std::string_view dirname, basename;
    if (BaseName(attr.path, dirname, basename) != 0) return -1;
    DirNode* folder = WalkDir(dirname, false, false);
    if (folder == nullptr) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(parent not found) [%s].\n",
             attr.path.c_str_utf8());
        return -1;
    }
    auto it = FindDir(folder, basename);
    if (it == folder->dir.end()) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(DirNode not found) [%s].\n",
             attr.path.c_str_utf8());
        return -1;
    }
    DirNode* node = *it;
    if (node->attr.IsServerEvent() != attr.IsServerEvent()) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(attr mode is diff) [%s].\n",
             attr.path.c_str_utf8());
        return -1;
    }
    if (node->status != PROCESSING) {
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(NOT PROCESSING) [%s] in "
             "status[%d].\n",
             node->name.c_str_utf8(), static_cast<int>(node->status));
        return -1;
    }
    DecreaseRefCount(folder, node->worker_server);
    --Counter(node->attr.IsServerEvent());
    // With nodes still below, the folder remains as a DONE container. That also releases them:
    // GetFirstWaiting goes into DONE folders.
    if (!HasNodes(node)) {
        UnlinkDir(node);
        RemoveDoneEventDir(node);
    } else {
        node->status = DONE;
        ClearAttribute(node->attr);
    }
    return 0;
}

void EventList2::RemoveDoneEventDir(DirNode* node) {
    // The node must already be unlinked. After /a/b/c.txt is done, with a and b plain folders, b
    // is unlinked by the caller, then a is found empty and unlinked here; the climb stops at the
    // root. As b is out of a's list, releasing a does not free it twice.
    DirNode* parent = node->parent;
    if (!HasNodes(parent) && parent->status == DONE && parent->parent != nullptr) {
        UnlinkDir(parent);
        RemoveDoneEventDir(parent);
    }
    ReleaseDirNode(node);
}

// ---- redo ---------------------------------------------------------------------------------

int EventList2::Redo(const ustring& path) {
    std::lock_guard<std::mutex> guard(mutex);
    return SetWaitingStatusByPath(path, Kind::ANY);
}

int EventList2::Redo(const ustring& path, bool is_dir, Clock::time_point not_before) {
    std::lock_guard<std::mutex> guard(mutex);
    return SetWaitingStatusByPath(path, is_dir ? Kind::DIR : Kind::FILE, not_before);
}

int EventList2::SetWaitingStatusByPath(const ustring& path, Kind kind,
                                       Clock::time_point not_before) {
    std::string_view dirname, basename;
    if (BaseName(path, dirname, basename) != 0) return -1;
    // The folders on the way are moved to the end of their lists too, so the repeated event lines
    // up behind other work.
    DirNode* folder = WalkDir(dirname, false, true);
    if (folder == nullptr) return -1;

    DirNode* dir_node = nullptr;
    if (kind != Kind::FILE) {
        auto it = FindDir(folder, basename);
        // Without a kind, a folder that holds no event gives way to a file of the same name.
        if (it != folder->dir.end() && (kind == Kind::DIR || (*it)->status != DONE)) {
            dir_node = *it;
        }
    }
    if (dir_node != nullptr) {
        // A DONE folder holds no event: made WAITING it would go out empty, counted nowhere.
        if (dir_node->status == DONE) return -1;
        // Takes the worker off the folders above. The event totals stay as they are, because the
        // node still holds its event.
        if (HasWorker(dir_node->status)) DecreaseRefCount(folder, dir_node->worker_server);
        MoveDirToEnd(dir_node);
        // RETRY means that a newer event was merged in, and the delay meant for the failed one
        // does not apply to it. This reads the old status, so it must come before the status is
        // set.
        dir_node->not_before = dir_node->status == RETRY ? Clock::time_point{} : not_before;
        dir_node->status = WAITING;
        return 0;
    }
    // A caller that asked for a folder must not end up repeating a file of the same name.
    if (kind == Kind::DIR) return -1;
    auto f = FindFile(folder, basename);
    if (f == folder->file.end()) return -1;
    // A node that is already WAITING is accepted too: it has no worker to discount and just gets a
    // new place and time.
    if (HasWorker(f->status)) DecreaseRefCount(folder, f->worker_server);
    MoveFileToEnd(folder, f);
    f->not_before = f->status == RETRY ? Clock::time_point{} : not_before;
    f->status = WAITING;
    return 0;
}

// ---- debugging helpers --------------------------------------------------------------------

void EventList2::TraverseTree() {
    std::lock_guard<std::mutex> guard(mutex);
    ELOG(Logger::L_INFO,
         "[INFO] event-list2(%d): ========TraverseTree , server_event_count = [%d], "
         "local_event_count=[%d] =========\n",
         server_event_count, local_event_count);
    // The lock is held for the whole dump, so the totals and the tree in the log belong together.
    TraverseDir(root);
}

void EventList2::TraverseDir(const DirNode* node) {
    ELOG(Logger::L_INFO,
         "[INFO] event-list2(%d): [Dir] server=[%d],Conflict=[%d],SubDirRescan=[%d],name=[%s],"
         "status =[%d],type[%d],refSerCount=[%d],refLocCount=[%d],path=[%s]\n",
         node->attr.IsServerEvent() ? 1 : 0, node->attr.IsConflict() ? 1 : 0,
         node->attr.IsSubDirRescan() ? 1 : 0, node->name.c_str_utf8(),
         static_cast<int>(node->status), static_cast<int>(node->attr.type), node->refServerCount,
         node->refLocalCount, node->attr.path.c_str_utf8());
    // Files are listed before sub-folders, the same order in which GetFirstWaiting visits them.
    for (const FileNode& f : node->file) {
        ELOG(Logger::L_INFO,
             "[INFO] event-list2(%d): [File] server=[%d],Conflict=[%d],SubDirRescan=[%d],"
             "name=[%s],status=[%d],type=[%d],path=[%s]\n",
             f.attr.IsServerEvent() ? 1 : 0, f.attr.IsConflict() ? 1 : 0,
             f.attr.IsSubDirRescan() ? 1 : 0, f.name.c_str_utf8(), static_cast<int>(f.status),
             static_cast<int>(f.attr.type), f.attr.path.c_str_utf8());
    }
    for (const DirNode* c : node->dir) TraverseDir(c);
}

void EventList2::ClearLocalEvent() {
    ELOG(Logger::L_INFO, "[INFO] event-list2(%d): ========RemoveLocalEvent=========\n");
    std::lock_guard<std::mutex> guard(mutex);
    ClearLocalEventBelow(root);
    // Set in one go because ClearLocalEventBelow leaves the totals alone. Server events stay in
    // the tree, and their total with them.
    local_event_count = 0;
}

// Returns how many nodes stay below node. A dropped node that was with a worker leaves the ref
// counts, so the folders above it can go out again.
int EventList2::ClearLocalEventBelow(DirNode* node) {
    int stays = 0;
    for (auto it = node->dir.begin(); it != node->dir.end();) {
        DirNode* c = *it++;
        const int kept = ClearLocalEventBelow(c);
        // Plain folders without an event go too when nothing is left below them.
        const bool local_or_none = c->status == DONE || c->attr.IsLocalEvent();
        if (kept == 0 && local_or_none) {
            ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): [Remove Dir Node] = [%s]\n",
                 c->name.c_str_utf8());
            // Unlike the purge, this also drops nodes that are with workers. The worker may carry
            // a server event although the node now holds a local one, so the stored origin is the
            // one to discount.
            if (HasWorker(c->status)) DecreaseRefCount(node, c->worker_server);
            UnlinkDir(c);
            ReleaseDirNode(c);
            continue;
        }
        ELOG(Logger::L_DEBUG,
             "[DEBUG] event-list2(%d): [Cannot Remove Dir Node] = [%s],refTemp = [%d]\n",
             c->name.c_str_utf8(), kept);
        if (c->status != DONE && c->attr.IsLocalEvent()) {
            // The status is tested before it is set to DONE; afterwards the worker could no longer
            // be seen and the folders above would stay blocked.
            if (HasWorker(c->status)) DecreaseRefCount(node, c->worker_server);
            c->status = DONE;
            ClearAttribute(c->attr);
        }
        stays += kept + 1;
    }
    for (auto it = node->file.begin(); it != node->file.end();) {
        auto f = it++;
        if (f->attr.IsLocalEvent()) {
            ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): [Remove File Node] = [%s]\n",
                 f->name.c_str_utf8());
            // Must come before EraseFile, which destroys the node being read.
            if (HasWorker(f->status)) DecreaseRefCount(node, f->worker_server);
            EraseFile(node, f);
        } else {
            ELOG(Logger::L_DEBUG, "[DEBUG] event-list2(%d): [Cannot Remove File Node] = [%s]\n",
                 f->name.c_str_utf8());
            ++stays;
        }
    }
    return stays;
}
