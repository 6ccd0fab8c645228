// Conflict renaming: a local file or folder that must give up its name is moved aside, within
// its own folder, to a name that tells which computer made the change, when, and why. The
// folder watcher sees the move as a remove and a create, so the item reaches the server under
// its new name by ordinary events.
//
// Names: the suffix "_<client>_<stamp>_<reason>" (or "_<client>_<stamp>_WhiteSpaceConflict")
// goes before the item's last extension, or after the name when it has none; a name that
// begins with its only dot (".profile") is all extension. The stamp is the local time as
// "%b-%d-%H%M-%Y" (month name of the process locale: Dec-17-1604-2026). Retries add "_<k>"
// directly after the suffix.
//
// The client name comes from the server connection settings: '/', '\', control bytes and
// DEL become '_', and it is cut to kMaxClientNameBytes (on a character boundary), so it can
// neither move the item into another folder nor make every candidate name too long.
//
// No existing item is ever replaced: a candidate must be free by a lookup, and the move
// itself refuses to replace (a name taken between the lookup and the move costs one
// candidate, never the other item). The item is moved without following a link in its name.
//
// Results: 0 moved; -1 every candidate taken, a path without a name, or a failed move;
// -100 when the system refuses the new name as too long. Nothing is moved on failure.
// Logged under "conflict_rename_debug". Thread-safe: no state is kept between calls; the
// moves share the file-system layer's rename mutex.
#pragma once

#include <ctime>

#include "ustring/ustring.h"

// Moves `path` aside for `reason` ("Conflict", "TailCharacterConflict"). A name ending in a
// dot keeps the dot before the suffix.
int ConflictRename(const ustring& path, const ustring& client_name, const ustring& reason);

// Moves `path`, whose last component `name` begins or ends with a space, to the name without
// those spaces when that is free, else to a WhiteSpaceConflict name built from it.
int WhiteSpaceConflictRename(const ustring& path, const ustring& name, const ustring& client_name);

namespace conflict_detail {

constexpr size_t kMaxClientNameBytes = 64;
constexpr int kMaxCandidates = 100;  // suffix alone, then _1 .. _99

// The client name as it may stand in a file name (see the file comment).
ustring SafeClientName(const ustring& client_name);
// The time stamp of `when` in local time.
ustring Stamp(time_t when);
// `path` with `suffix` placed before its last extension; keep_tail_dot appends it to a name
// that ends in a dot.
ustring PlaceSuffix(const ustring& path, const ustring& suffix, bool keep_tail_dot);

// Tests fix the clock (null: time()) and run a hook just before each move (null: none).
using Clock = time_t (*)();
using BeforeMove = void (*)(const ustring& target);
void SetClock(Clock clock);
void SetBeforeMove(BeforeMove hook);

}  // namespace conflict_detail
