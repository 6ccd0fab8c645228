// FilterDB: the process-wide store of what selective sync must remember across restarts, in
// one SQLite file: each session's selective-sync filters as they stood at the last
// reconciliation (folder prefixes, names, extensions in filter_table, the size limit in
// filter_range_table), the resume conditions (server history to pull again because a filter
// was relaxed, filter_resume_table) and the local changes a filter kept from the server
// (filtered_local_event_table).
//
// Every value reaches SQL as a bound parameter. 64-bit numbers are stored bit for bit as
// SQLite integers (a value of 2^63 or more reads as negative in the sqlite3 shell and comes
// back unchanged here); a size limit is stored in filter_desc as decimal text.
//
// Thread-safe: every operation but initialize and destroy holds m_db_mutex for its whole
// statement, result rows included; nothing else is locked under it except the logger.
// initialize and destroy run while no other thread uses the database (link, unlink, stop).
// Results: 0 success, -1 failure (logged under "filter_db_debug"); the look-ups that say so
// give 1 found and 0 none. Every operation on a closed database gives -1.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "client/event.h"
#include "ustring/ustring.h"

struct sqlite3;
struct sqlite3_stmt;

// One selective-sync filter: the sync id at which it took effect and its text (a folder path
// from the session root, a name, an extension, or a size limit in bytes as decimal text).
struct FilterInfo {
    uint64_t sync_id = 0;
    ustring filter_desc;

    // Sets hold each filter_desc once, in ustring (byte) order.
    bool operator<(const FilterInfo& o) const { return filter_desc < o.filter_desc; }
};

// A session's selective-sync filters by kind; black_size.filter_desc is empty when there is
// no size filter.
struct SelectiveSyncInfo {
    std::set<FilterInfo> black_prefix;
    std::set<FilterInfo> black_name;
    std::set<FilterInfo> black_ext;
    FilterInfo black_size;
};

// Part of a session's server history still to be pulled, from sync_id on, restricted to one
// relaxed filter: its kind (-12 to -15) and text (for the size kind "from=A,to=B").
struct ResumeCondition {
    uint64_t sess_id = 0;
    uint64_t sync_id = 0;
    int filter_type = 0;
    ustring filter_desc;
};

// (row id, condition) pairs in row order.
typedef std::vector<std::pair<uint64_t, ResumeCondition>> ResumeConditionList;

// A local change that a filter kept from the server, one per session and path.
struct FilterLocalEvent {
    ustring path;           // from the session root, "/" first
    ustring file_checksum;  // content checksum
    ustring base_name;      // last component of a file's path; empty for a folder
    ustring win_hash;
    ustring mac_hash;
    ustring linux_hash;
    ustring velm_hash;
    uint64_t sess_id = 0;
    uint64_t sync_id = 0;
    uint64_t file_size = 0;
    uint32_t event_type = Event::EV_EMPTY;  // the change's Event::Type; not stored, reads back
                                            // as EV_EMPTY
    uint32_t file_mod_time = 0;
    uint64_t inode = 0;
    int file_type = 0;      // 1 a folder, 0 a file
    int filtered_type = 0;  // the FilterResult kind that withheld the change
    int is_exist = 0;       // 0 when the change was a removal

    // Sets of withheld changes are ordered by path.
    bool operator<(const FilterLocalEvent& o) const { return path < o.path; }
};

class FilterDB {
public:
    // The daemon's one instance, built on first use.
    static FilterDB* getInstance();

    // A closed database. The daemon uses getInstance; tests and benchmarks may build their own.
    FilterDB();
    // Does not close an open connection: call destroy first.
    ~FilterDB();
    FilterDB(const FilterDB&) = delete;
    FilterDB& operator=(const FilterDB&) = delete;

    // Opens (or creates) the file and runs the schema script; 0 also when already open.
    int initialize(const ustring& path);
    void destroy();

    // Folder-prefix, name and extension filters. An existing (sess_id, type, desc) keeps its row.
    int setFilter(uint64_t sess_id, uint64_t sync_id, int type, const ustring& desc);
    int rmFilter(uint64_t sess_id, int type, const ustring& desc);

    // The size filter (kind -15); the size is kept as decimal text.
    int setSizeFilter(uint64_t sess_id, uint64_t sync_id, uint64_t size);
    // Changes the size only; the row keeps its sync id. An old size without a row is no error.
    int updateSizeFilter(uint64_t sess_id, uint64_t old_size, uint64_t new_size);
    int rmSizeFilter(uint64_t sess_id, uint64_t size);
    // Fills `info` from the first row; 0 whether or not there is one.
    int getSizeFilter(uint64_t sess_id, FilterInfo& info);

    // Adds the session's stored filters to `out` (what it holds already stays).
    int ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& out);

    // Resume conditions; ids grow and are never reused.
    int setResumeCondition(const ResumeCondition& cond, uint64_t& id);
    int updateResumeSyncId(uint64_t id, uint64_t sync_id);
    int rmResumeCondition(uint64_t id);
    // Appends the session's conditions to `out`, oldest first.
    int getResumeConditionsBySession(uint64_t sess_id, ResumeConditionList& out);
    // The oldest condition of any session: 1 found, 0 none, -1.
    int getResumeCondition(uint64_t& id, ResumeCondition& cond);

    // Withheld local changes. A newer change of a path replaces the older one.
    int setLocalFilteredEvent(const FilterLocalEvent& ev);
    // 1 with `ev` filled, 0 (ev untouched) when the path has no row, -1.
    int getLocalFilteredEventByPath(uint64_t sess_id, const ustring& path, FilterLocalEvent& ev);
    int dumpLocalFilteredEvent(uint64_t sess_id, std::set<FilterLocalEvent>& out);
    // Removes the path's row and every row below it (a literal prefix); an empty path removes
    // nothing.
    int rmLocalFilteredEventByPath(uint64_t sess_id, const ustring& path);
    // rmLocalFilteredEventByPath for each (session, path), in one transaction: all or none.
    int rmLocalFilteredEventsByPaths(const std::vector<std::pair<uint64_t, ustring>>& rows);
    int cleanLocalFilteredEventBySession(uint64_t sess_id);

    int setConfigItem(const ustring& key, const ustring& value);
    // The "event_overflow" setting as an int, 1 when it is not set.
    int checkEventOverflow(int& value);

    // One prepared statement per operation, kept for the connection's life.
    enum Op {
        OP_SET_FILTER,
        OP_RM_FILTER,
        OP_SET_SIZE_FILTER,
        OP_UPDATE_SIZE_FILTER,
        OP_RM_SIZE_FILTER,
        OP_GET_SIZE_FILTER,
        OP_CONVERT,
        OP_SET_RESUME,
        OP_UPDATE_RESUME,
        OP_RM_RESUME,
        OP_GET_RESUME_BY_SESSION,
        OP_GET_RESUME,
        OP_SET_LOCAL_EVENT,
        OP_GET_LOCAL_EVENT,
        OP_DUMP_LOCAL_EVENTS,
        OP_RM_LOCAL_EVENT,
        OP_CLEAN_LOCAL_EVENTS,
        OP_SET_CONFIG,
        OP_CHECK_OVERFLOW,
        OP_COUNT
    };

private:
    // The helpers below are called with m_db_mutex held.
    // The operation's statement, prepared on first use; null (logged) when closed or refused.
    sqlite3_stmt* Acquire(Op op);
    // Logs the bound statement, runs it to the end and resets it; 0 or -1 (logged).
    int RunChange(Op op, sqlite3_stmt* stmt);
    void LogQuery(Op op, sqlite3_stmt* stmt);
    void LogStepFailure(Op op);
    void LogBuildFailure(Op op);
    // Whether the file is known to hold no withheld local change, so that a removal has
    // nothing to do; asks the file once, then follows this object's own writes.
    bool NoLocalEvents();

    ustring m_filter_db_path;  // empty while closed
    std::mutex m_db_mutex;     // held around every statement; a leaf lock but for the logger
    sqlite3* m_db = nullptr;   // null while closed
    sqlite3_stmt* m_stmts[OP_COUNT] = {};  // guarded by m_db_mutex
    // Guarded by m_db_mutex: withheld local changes in the file: -1 not known, 0 none, 1 some
    // may be there. The file is this process's own: only this object writes it.
    int m_local_events = -1;
    sqlite3_stmt* m_any_local_event = nullptr;  // guarded by m_db_mutex
};
