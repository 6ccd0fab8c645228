// EventList2: one session's tree of pending events, one node per path component.
//
// A new event is merged into the pending event of its path, so each node holds at most one
// event; a folder remove purges the waiting events below it, with their file-status rows. Events
// are handed out so that a folder's event never runs beside an event below it: a folder goes out
// only when nothing below it is with a worker, and while a folder holds an event (waiting or
// with a worker) nothing below it goes out. Child lists keep arrival order, which is hand-out
// order; only Redo moves a node, to the end of its list. A folder with many children also keeps
// a name index beside each list, so that filing, completion and redo stay O(depth).
//
// Back-off: a node put back after a failed attempt may carry a time before which it is not
// handed out; it waits in its place meanwhile (counted, blocking what a waiting event of its
// own blocks), and a newer event merged into it clears the time.
//
// Ref counts: every node with a worker (PROCESSING, or RETRY: a newer event was merged in while
// the worker still carries the old one) counts in each folder above it, the root excepted, under
// the origin of the event the worker carries. That origin is kept in the node from hand-out to
// completion or redo, so a merge never changes a ref count.
//
// A file whose server version is with a worker (a download, a local removal): a local change
// seen meanwhile came after that version and stands as the follow-up, and a server event that
// the sync id rule would not let replace the worker's version (the same change list sent again,
// a pull fetched again) leaves such a change in place, whatever the node's state. Only once a
// newer server version has won a merge since the hand-out do the merge rules apply again.
//
// Ownership: each session's event pool owns one tree; the tree owns its nodes.
// Thread-safety: every public operation takes `mutex`, the counters excepted. All callers hold
// the event manager's lock, and the counters change only under it. Lock order: event manager
// lock, then `mutex`, then the file-status database (the purge deletes rows under `mutex`).
// Results: 0 on success, -1 on failure; nothing throws but memory exhaustion.
// Log lines go to the component "event_list_debug".
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/event.h"
#include "ustring/ustring.h"

struct EventList2TestAccess;

class EventList2 {
  public:
    enum Status { WAITING = 0, PROCESSING = 1, DONE = 2, RETRY = 3 };
    using Clock = std::chrono::steady_clock;

    // The longest name a node keeps whole: a longer component is cut, so two paths alike up
    // to there share nodes. Paths from outside with a longer name are refused before filing.
    static constexpr size_t kMaxName = 1023;

    // The event flags, declared once more for the tree's own use.
    enum Flag : uint32_t {
        F_DIR = Event::F_DIR,
        F_SERVER = Event::F_SERVER,
        F_EXPAND = Event::F_EXPAND,
        F_RESCAN = Event::F_RESCAN,
        F_MERGE = Event::F_MERGE,
        F_EXCEP = Event::F_EXCEP,
        F_LOCAL_SUBDIR_RESCAN = Event::F_LOCAL_SUBDIR_RESCAN,
        F_SERVER_SUBDIR_RESCAN = Event::F_SERVER_SUBDIR_RESCAN,
        F_LOCAL_SUBDIR_RESCAN_STAT = Event::F_LOCAL_SUBDIR_RESCAN_STAT,
        F_SERVER_SUBDIR_RESCAN_STAT = Event::F_SERVER_SUBDIR_RESCAN_STAT,
        F_CONFLICT = Event::F_CONFLICT,
        F_FORCE = Event::F_FORCE,
    };

    // The event a node holds.
    struct Attribute {
        Event::Type type = Event::EV_EMPTY;
        uint32_t mode = 0;
        uint64_t syncID = 0;
        uint64_t maxSyncID = 0;
        uint64_t sessID = 0;
        ustring hash;
        ustring path;
        ustring opt;
        ustring mac_attr_hash;
        uint64_t size = 0;
        uint64_t mac_attr_size = 0;
        int32_t time = 0;     // the event's unsigned seconds, bit for bit
        uint64_t nodeID = 0;  // never set from an event
        uint32_t exec_bit = 0;

        bool IsValid() const { return type != Event::EV_EMPTY; }
        bool IsServerEvent() const { return (mode & F_SERVER) != 0; }
        bool IsLocalEvent() const { return (mode & F_SERVER) == 0; }
        bool IsDir() const { return (mode & F_DIR) != 0; }
        bool IsFile() const { return (mode & F_DIR) == 0; }
        bool IsSubDirRescan() const {
            return (mode & (F_LOCAL_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN |
                            F_LOCAL_SUBDIR_RESCAN_STAT | F_SERVER_SUBDIR_RESCAN_STAT)) != 0;
        }
        bool IsLocalSubDirRescan() const { return (mode & F_LOCAL_SUBDIR_RESCAN) != 0; }
        bool IsServerSubDirRescan() const { return (mode & F_SERVER_SUBDIR_RESCAN) != 0; }
        bool IsLocalSubDirRescanWithStat() const {
            return (mode & F_LOCAL_SUBDIR_RESCAN_STAT) != 0;
        }
        bool IsServerSubDirRescanWithStat() const {
            return (mode & F_SERVER_SUBDIR_RESCAN_STAT) != 0;
        }
        bool IsConflict() const { return (mode & F_CONFLICT) != 0; }
        void SetLocalSubDirRescan() { mode |= F_LOCAL_SUBDIR_RESCAN; }
        void SetServerSubDirRescan() { mode |= F_SERVER_SUBDIR_RESCAN; }
        void SetLocalSubDirRescanWithStat() { mode |= F_LOCAL_SUBDIR_RESCAN_STAT; }
        void SetServerSubDirRescanWithStat() { mode |= F_SERVER_SUBDIR_RESCAN_STAT; }
        void SetConflict() { mode |= F_CONFLICT; }
    };

    struct FileNode {
        ustring name;
        Status status = WAITING;
        Attribute attr;
        // While PROCESSING or RETRY: whether the worker's event, under which the node counts in
        // the ref counts above it, came from the server.
        bool worker_server = false;
        // While a worker carries a server event: its sync id, and whether a server event that
        // replaces it by the sync id rule has won a merge since the hand-out.
        uint64_t worker_sync_id = 0;
        bool newer_server = false;
        Clock::time_point not_before{};  // while WAITING: not handed out before this
    };

    struct DirNode;
    using DirList = std::list<DirNode*>;
    using FileList = std::list<FileNode>;

    struct DirNode {
        ustring name;
        DirNode* parent = nullptr;  // null only for the root
        Status status = DONE;
        Attribute attr;
        DirList dir;    // child folders, owned, in arrival order
        FileList file;  // files, in arrival order
        int refServerCount = 0;
        int refLocalCount = 0;
        bool worker_server = false;  // as for FileNode
        Clock::time_point not_before{};  // as for FileNode
        DirList::iterator self;      // this node's place in parent->dir
        // Name indexes beside the lists, built once a list grows long; keys view the names.
        std::unique_ptr<std::unordered_map<std::string_view, DirList::iterator>> dir_index;
        std::unique_ptr<std::unordered_map<std::string_view, FileList::iterator>> file_index;
    };

    EventList2();
    ~EventList2();
    EventList2(const EventList2&) = delete;
    EventList2& operator=(const EventList2&) = delete;

    // The session's local folder: the start of every full path given to the file-status
    // database. Set by the event manager when it creates or uses the session's pool.
    void SetWatchPath(const ustring& path);
    ustring GetWatchPath();

    // What a push did to the nodes' events: whether the node of its path now holds the new
    // event (a new node, or a merge the new event won), and the path and kind (folder or not)
    // of every node whose event a folder removal purged. Whatever was kept for those events
    // (a retry's state) belongs to a change that is gone.
    struct PushEffects {
        bool taken = false;
        std::vector<std::pair<ustring, bool>> purged;
    };

    // Files e (logged at INFO first). 0, or -1 when the path is empty, longer than 4,095 bytes
    // or ends with '/' (nothing filed). effects, when given, receives what the push did.
    int Push(const Event& e, PushEffects* effects = nullptr);
    // The same without the log line; old_event receives the node's previous event, or an
    // EV_EMPTY event when the node is new or the push is refused.
    int Push(const Event& e, Event& old_event, PushEffects* effects = nullptr);

    void Clear();
    bool IsEmpty();
    // Nodes holding a server (local) event: WAITING, PROCESSING or RETRY. Read without the
    // mutex: callers hold the event manager's lock.
    int GetServerEventCount() const { return server_event_count; }
    int GetLocalEventCount() const { return local_event_count; }

    // The next event that can go out now: 0 with e filled, or -1.
    int Pop(Event& e);
    // The follow-up of a path whose event a worker holds and into which a newer event was
    // merged (RETRY): e names the held event on entry (its F_DIR bit picks the node's kind) and
    // receives the merged event. 0, or -1 when there is no such node or it is not RETRY.
    int Pop(const ustring& path, Event& e);
    // Completes the event that e names (path, kind and origin); the node must be PROCESSING.
    int DoneEvent(const Event& e);
    // Puts the node of path back as WAITING, behind its siblings at every level of the path.
    // The folder node of that name is taken first, else the file node; a node without an event
    // (DONE) is refused. The second form takes only the node of the given kind: the event
    // manager passes the kind of the event the worker hands back. For a failed attempt it
    // gives not_before: the node is not handed out before then, unless a newer event was
    // merged into it while the worker held it (RETRY), which goes out as soon as it can.
    int Redo(const ustring& path);
    int Redo(const ustring& path, bool is_dir, Clock::time_point not_before = {});

    // Whether a server event waits or is with a worker (a parked one included) at the folder
    // `folder` ("/" the whole tree) or below it, other than at the path `except`.
    bool HasServerEventAt(const ustring& folder, const ustring& except);

    // Debugging helpers without a caller in the daemon: the whole tree at INFO, and dropping
    // every local event.
    void TraverseTree();
    void ClearLocalEvent();

  private:
    friend struct EventList2TestAccess;

    // Rows of one purge, deleted together after the tree has changed.
    using RowList = std::vector<ustring>;

    static DirNode* NewDirNode(DirNode* parent, std::string_view name);
    static void ReleaseDirNode(DirNode* node);
    static DirList::iterator FindDir(DirNode* node, std::string_view name);
    static FileList::iterator FindFile(DirNode* node, std::string_view name);
    static DirNode* AppendDir(DirNode* node, std::string_view name);
    static FileList::iterator AppendFile(DirNode* node, std::string_view name);
    static void UnlinkDir(DirNode* child);  // out of its parent's list; not released
    static void EraseFile(DirNode* node, FileList::iterator f);
    static void MoveDirToEnd(DirNode* child);
    static void MoveFileToEnd(DirNode* node, FileList::iterator f);
    static bool HasNodes(const DirNode* node) { return !node->dir.empty() || !node->file.empty(); }

    static void ConvertEventToAttr(const Event& e, Attribute& attr);
    static void ConvertAttrToEvent(const Attribute& attr, Event& e);
    static void ClearAttribute(Attribute& attr);

    static int BaseName(const ustring& path, std::string_view& dirname, std::string_view& basename);
    static size_t str_tok(std::string_view str, char delim, size_t& ctx, std::string_view& out,
                          size_t n);
    // Walks the folder part from the root; creates missing folders when create is set.
    DirNode* WalkDir(std::string_view dirname, bool create, bool move_to_end);

    int& Counter(bool server) { return server ? server_event_count : local_event_count; }
    static void IncreaseRefCount(DirNode* node, bool isServerEvent);
    static void DecreaseRefCount(DirNode* node, bool isServerEvent);

    int AddFile(const Attribute& attr, Attribute& old_attr);
    int AddDirectory(const Attribute& attr, Attribute& old_attr);
    // How a merge picks the node's event: by the merge rules, or one side as it stands.
    enum class Pick { RULES, NEW, OLD };
    // Returns whether the node now holds the new event.
    bool MergeIntoNode(Status& status, Attribute& node_attr, const Attribute& attr,
                       Pick pick = Pick::RULES);
    // Hands a file node out to a worker.
    static void HandOutFile(DirNode* folder, FileNode& f);
    int AddFileNode(DirNode* parent, std::string_view name, const Attribute& attr,
                    Attribute& old_attr);
    int AddDirectoryNode(DirNode* parent, std::string_view name, const Attribute& attr,
                         Attribute& old_attr);
    // Returns whether the result is the new event.
    static bool HandleConflict(const Attribute& old_attr, const Attribute& new_attr,
                               Attribute& attr);
    // The sync id rule: whether a server event of sync id `incoming` replaces one of `held`.
    static bool ReplacesSyncId(uint64_t held, uint64_t incoming) {
        return held < incoming || held == Event::FORCED_SYNC_ID;
    }
    static const Attribute& HandleTypeConflict(const Attribute& serv_attr,
                                               const Attribute& local_attr, uint32_t& add_flag);

    void RemoveSubNode(DirNode* node, bool isServEvent, int& refCount, uint64_t base_sync_id,
                       RowList& rows);
    void RemoveSubFileNode(DirNode* node, bool isServEvent, int& refCount, uint64_t base_sync_id,
                           RowList& rows);
    void AddRow(const Attribute& attr, RowList& rows);
    void DeleteRows(const RowList& rows);

    // Hands out the first WAITING node due by `now` that nothing blocks.
    int GetFirstWaiting(DirNode* node, Attribute& attr, Clock::time_point now);
    static bool IsAllSubNodeAreDeleteEvent(const DirNode* node);
    static bool HoldsServerEvent(const DirNode* node, const ustring& except);
    static bool IsAllSubProcessingNodeAreDeleteEvent(const DirNode* node);
    int PopByPath(const ustring& path, bool is_dir, Attribute& attr);
    int UpdateFileDoneEvent(const Attribute& attr);
    int UpdateDirDoneEvent(const Attribute& attr);
    static void RemoveDoneEventDir(DirNode* node);
    enum class Kind { ANY, FILE, DIR };
    int SetWaitingStatusByPath(const ustring& path, Kind kind,
                               Clock::time_point not_before = Clock::time_point{});

    void TraverseDir(const DirNode* node);
    int ClearLocalEventBelow(DirNode* node);

    std::mutex mutex;
    DirNode* root;               // guarded by mutex
    PushEffects* effects = nullptr;  // guarded by mutex: the push in progress reports here
    int server_event_count = 0;  // changed under mutex, read under the event manager's lock
    int local_event_count = 0;
    ustring watch_path;  // guarded by mutex
};
