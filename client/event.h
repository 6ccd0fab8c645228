// Event: one change to one path of one session, the value that the folder watcher, the event
// builders, the event tree, the event manager, the workers and the filter database's replay hand
// to each other.
//
// A plain value: it owns nothing but its strings and is copied whole between threads, each copy
// made under the lock of the component that hands it over. No member is shared, so there is no
// locking here.
//
// Its text form (toString) stands in every log line about an event and is fixed to the byte:
//     Event<EV_ADD>: [0] /a/b.txt (local,file) size = 12, hash = abc
//     Event<EV_REMOVE>: [42] /x (server,dir)
//     Event<EV_RENAME>: from '/a', to '/b' size = 0, hash =
#pragma once

#include <cstdint>

#include "ustring/ustring.h"

class Event {
public:
    enum Type : uint32_t {
        EV_EMPTY = 0,   // no event held (a default or cleared event)
        EV_CREATE = 1,  // the path was created (printed as "EV_ADD")
        EV_REMOVE = 2,
        EV_MODIFY = 3,
        EV_RENAME = 4,  // m_path became m_opt
    };

    // The bits of m_mode.
    enum Flag : uint32_t {
        F_DIR = 1,                            // a folder; without it, a file
        F_SERVER = 2,                         // from the server; without it, local
        F_EXPAND = 4,                         // a folder walk, kept apart from the tree
        F_RESCAN = 8,                         // the walk is a rescan (with F_DIR and F_EXPAND)
        F_MERGE = 16,                         // asked of a rescan; passed on to the worker
        F_EXCEP = 32,                         // nothing sets or tests it
        F_LOCAL_SUBDIR_RESCAN = 64,           // a folder event replaced a pending local remove
        F_SERVER_SUBDIR_RESCAN = 128,         // ... a pending server remove
        F_LOCAL_SUBDIR_RESCAN_STAT = 256,     // local folder remove with other changes below
        F_SERVER_SUBDIR_RESCAN_STAT = 512,    // ... a server folder remove
        F_CONFLICT = 1024,                    // the server change that won over a local one
        F_FORCE = 2048,                       // the event tree's own bit; nothing sets or tests it
    };

    // The sync id that marks a forced download.
    static constexpr uint64_t FORCED_SYNC_ID = 0x7FFFFFFFFFFFFFFFULL;

    Event() = default;
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;

    // Every number 0 (type EV_EMPTY, no flag), every string empty.
    void clear();

    bool isValid() const { return m_type != EV_EMPTY; }

    bool isDir() const { return has(F_DIR); }
    bool isFile() const { return !has(F_DIR); }
    bool isServerEvent() const { return has(F_SERVER); }
    bool isLocalEvent() const { return !has(F_SERVER); }
    bool isExpand() const { return has(F_EXPAND); }
    bool isRescan() const { return has(F_RESCAN); }
    bool isMerge() const { return has(F_MERGE); }
    bool isConflict() const { return has(F_CONFLICT); }
    bool isLocalSubDirRescan() const { return has(F_LOCAL_SUBDIR_RESCAN); }
    bool isServerSubDirRescan() const { return has(F_SERVER_SUBDIR_RESCAN); }
    bool isLocalSubDirRescanWithStat() const { return has(F_LOCAL_SUBDIR_RESCAN_STAT); }
    bool isServerSubDirRescanWithStat() const { return has(F_SERVER_SUBDIR_RESCAN_STAT); }
    bool isSubDirRescan() const {
        return (m_mode & (F_LOCAL_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN |
                          F_LOCAL_SUBDIR_RESCAN_STAT | F_SERVER_SUBDIR_RESCAN_STAT)) != 0;
    }

    void setDir() { m_mode |= F_DIR; }
    void setServerEvent() { m_mode |= F_SERVER; }
    void setExpand() { m_mode |= F_EXPAND; }
    void setRescan() { m_mode |= F_RESCAN; }
    void setMerge() { m_mode |= F_MERGE; }
    void setConflict() { m_mode |= F_CONFLICT; }
    void setLocalSubDirRescan() { m_mode |= F_LOCAL_SUBDIR_RESCAN; }
    void setServerSubDirRescan() { m_mode |= F_SERVER_SUBDIR_RESCAN; }
    void setLocalSubDirRescanWithStat() { m_mode |= F_LOCAL_SUBDIR_RESCAN_STAT; }
    void setServerSubDirRescanWithStat() { m_mode |= F_SERVER_SUBDIR_RESCAN_STAT; }

    // The fixed text form of the log lines (see the file comment). A type outside the table
    // prints as "EV_UNKNOWN".
    ustring toString() const;

    Type m_type = EV_EMPTY;
    uint32_t m_mode = 0;          // Flag bits
    uint64_t m_sync_id = 0;       // server sync id; FORCED_SYNC_ID for a forced download
    uint64_t m_max_id = 0;        // the server's max id that came with the change
    uint64_t m_data_size = 0;     // file size in bytes
    uint32_t m_time = 0;          // modification time, seconds since 1970
    ustring m_data_hash;          // content hash
    ustring m_path;               // session-relative, '/'-separated, beginning with '/'
    ustring m_opt;                // the new path of a rename
    ustring m_mac_attr_hash;      // hash of the extended attributes
    uint64_t m_mac_attr_size = 0; // their size
    uint64_t m_sess_id = 0;       // the session the path belongs to
    uint32_t m_exec_bit = 0;      // executable bit of the file

private:
    bool has(uint32_t flag) const { return (m_mode & flag) != 0; }
};
