// Filter reconciliation: when a session is added or reloaded, the selective-sync keys of its
// "blacklist.filter" are compared with the filters stored in the filter database.
//
// - A filter that is new is stored. A newly excluded folder leaves the synchronised folder: it
//   moves, never replacing anything, into the recycle folder
//   ".VellamorWorkingDirectory/#VelmRecycle" under a fresh temporary name (the next session
//   set-up empties that folder). A folder (or file) that is, or holds, a file the session's
//   event database does not record as synced in its present size and time stays in place
//   with a WARNING: the server has not received it, and the filter keeps it out of the sync
//   until the rule is dropped. The text must be a session path other than "/"; the move
//   never follows a link and never crosses onto another file system. A folder that is not
//   there is no error; a refused text, a link or another device is logged as a WARNING and
//   nothing moves. A failed move never stops the reconciliation.
// - A filter that was dropped or relaxed becomes a resume condition: stored in the filter
//   database first, then queued in the ProgressCache, so the queue can always be rebuilt from
//   the database.
// The walk stops at the first database failure (-1) and keeps what it made so far.
//
// Runs on the control thread; takes the filter database's and the queue's locks one at a time
// through their calls, never both at once. Log lines go to "filter_utils_debug".
#pragma once

#include <cstdint>
#include <set>

#include "client/core/filter/filter-db.h"
#include "filter/nv-filter.h"
#include "ustring/ustring.h"

// The stored value of a size limit relaxed to none (10 GiB).
constexpr uint64_t kSizeFilterNone = 10737418240ULL;

// Adds the rule file's selective-sync keys to `out`, each stamped with sync_id: excluded
// folders, names and extensions to their sets (an entry already there is not added again),
// the size limit as decimal text ("0" for none). sess_id is not used. 0.
int ConvertFilterFileToSelectiveSyncInfo(uint64_t sess_id, uint64_t sync_id, const Filter& filter,
                                         SelectiveSyncInfo& out);

// The filter reload of one session: parses the rule file at filter_path, then reconciles its
// folder prefixes, names, extensions and size limit, in that order, with the stored ones.
// sync_id is the session's current sync id, local_root its synchronised folder. 0, or -1 when
// the file cannot be read or at the first failure (what was stored before it stays).
int ReloadFilter(uint64_t sess_id, uint64_t sync_id, const ustring& filter_path,
                 const ustring& local_root);

// Reconciles one kind (-13 folder prefix, -14 name, -12 extension) of one session, walking
// both sets in filter_desc order. local_root is the session's synchronised folder. 0, or -1 at
// the first failing database operation.
int CompareFilterList(uint64_t sess_id, int kind, const std::set<FilterInfo>& stored,
                      const std::set<FilterInfo>& wanted, const ustring& local_root);

// Reconciles the size limit (decimal texts; empty or unreadable counts as 0, no limit).
int CompareSizeFilter(uint64_t sess_id, const FilterInfo& stored, const FilterInfo& wanted);

// The range text of a size resume condition, "from=<smaller>,to=<larger>".
void EncodeResumeSizeFilterDesc(uint64_t a, uint64_t b, ustring& out);
// Reads both numbers of a range text: 0, or -1 when the text is empty or lacks one.
int DecodeResumeSizeFilterDesc(const ustring& text, uint64_t& from, uint64_t& to);
