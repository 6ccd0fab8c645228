// Registry: the one process-wide table of the sessions the daemon synchronises, keyed by
// session id. Nothing outside holds a reference into the table: every operation locks
// `mutex`, copies an entry in or out, and unlocks. A caller changes a session by reading a
// copy, changing it and writing it back with Set; a single flag changes with SetPause, so that
// a write-back never undoes a recycle time set meanwhile by another thread.
//
// Stores: an entry's black list, white list and event database are shared by every copy.
// The registry holds one share from registration to Clear; a copy taken before a Clear keeps
// its objects alive, so a puller's or cleaner's turn that began before a session was removed
// never touches freed memory. Clear closes the event database at once, so such a late copy
// gets failures from it (-1), never stale rows, and never keeps the file open.
//
// The registry's first use installs the event manager's session look-up, its pause test and
// its "syncing_file" report (client/ links below client/core/ and cannot call them directly),
// and the delta engine's file opens through lib/safe-path.h's OpenHeld.
//
// Folder: an entry holds its synchronised folder open (HeldFolder) from the set-up on, so that
// every path of the session resolves from the folder as it was then. FolderIntact is the check
// every task runs before it acts on a session: once the folder at the session's path is another
// one (or its working folder a link), the session is paused for good, its tasks touch nothing
// in it, and the user interface hears of it once, until the session is set up again.
//
// Thread-safety: any thread may call any operation. `mutex` is taken after the event
// manager's and the folder watcher's locks; under it only the stores' close and destructors
// run (in Clear), which take the event database's mutex and the logger's.
// Results: Find and FindNext give 1 with the entry filled, 0 otherwise; nothing else fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ustring/ustring.h"

class BlackList2;
class HeldFolder;
class WhiteListCpp;
class FileEventDB;

class Registry {
public:
    // One registered session.
    struct Entry {
        uint64_t sess_id = 0;
        uint64_t view_id = 0;
        uint64_t node_id = 0;
        uint32_t recycle_time = 0;  // oldest record left in the recycle folder; 0 = none
        bool recursive = false;
        ustring local_path;   // the synchronised folder
        ustring remote_path;  // the session's path on the server
        ustring config_path;  // holds the event database and the rule files
        bool isMSDOS = false;  // the folder's file system is of the FAT family
        bool pause = false;    // a session is registered paused
        std::shared_ptr<BlackList2> black_list;
        std::shared_ptr<WhiteListCpp> white_list;
        std::shared_ptr<FileEventDB> event_db;
        std::shared_ptr<HeldFolder> folder;  // null for an entry made without a set-up

        void clear() { *this = Entry(); }
    };

    static Registry& getInstance();

    // Inserts the entry under its sess_id, or overwrites every field of the stored one,
    // recycle_time and the three stores included. Replaced stores are not closed: the caller
    // that registers a session anew clears the old registration first.
    void Set(const Entry& entry);
    int Find(uint64_t sess_id, Entry& entry) const;
    // The session after sess_id in ascending id order, wrapping round from the last to the
    // first; the first session when sess_id is not registered. 0 only for an empty table.
    int FindNext(uint64_t sess_id, Entry& entry) const;
    size_t Size() const;
    // Whether the session is registered and paused.
    bool IsPaused(uint64_t sess_id) const;
    // Whether this registration of the entry's session is still in the table: the same id
    // with the same event database (a session removed, or removed and added again, is not).
    bool IsRegistered(const Entry& entry) const;
    // Whether the entry's folder is still the one held since its set-up (true without a held
    // folder; a look of the last few milliseconds answers, HeldFolder::CheckRecent). When it
    // is not, the session is paused (again on every call, so that a resume cannot bring it
    // back), and the first finding tells the user interface (a session error,
    // ERR_SYNCFOLDER_MISS); the ERROR line is the folder's own.
    bool FolderIntact(const Entry& entry);
    // The folder watcher lost the session's folder (deleted, moved away, unmounted): the
    // folder is marked for good (HeldFolder::MarkLost) and the session stopped as FolderIntact
    // stops it, the user interface told at once. Without a held folder the session is paused
    // and the user interface told.
    void FolderLost(const Entry& entry);
    // Whether the session is stopped for good: its folder is marked (see FolderIntact).
    static bool Stopped(const Entry& entry);
    // Sets the stored pause flag alone; nothing when the session is not registered.
    void SetPause(uint64_t sess_id, bool pause);
    // Stores the time whatever was there (0 included). Only entry.sess_id is read.
    void UpdateRecycleTime(const Entry& entry, uint32_t time);
    // Keeps the earliest pending time: a stored 0 or later time becomes `time`.
    void InitRecycleTime(const Entry& entry, uint32_t time);
    // Closes the session's event database, drops the registry's share of its three stores and
    // of its folder, and erases the entry; nothing when it is not registered.
    void Clear(unsigned long long sess_id);
    // The same for every session, in ascending id order.
    void Clear();
    // Erases the entry and leaves its stores open (the daemon does not call it).
    void Remove(uint64_t sess_id);

private:
    Registry();
    ~Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static void CloseStores(Entry& entry);
    // Pauses the session whose folder is marked; the first finding tells the user interface.
    void StopSession(const Entry& entry);

    std::map<uint64_t, Entry> index;  // guarded by mutex
    mutable std::mutex mutex;
};
