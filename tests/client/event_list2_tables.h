// The merge tables of the event tree in their wildcard form, as data: the expectations of the
// merge tests and the model of the model test come from here, never from the tree's own code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "client/event.h"
#include "tests/client/event_list2_fixture.h"

namespace evtest {

inline const std::vector<Event::Type> kAll = {Event::EV_CREATE, Event::EV_REMOVE, Event::EV_MODIFY,
                                              Event::EV_RENAME};
inline const std::vector<Event::Type> kRemove = {Event::EV_REMOVE};
inline const std::vector<Event::Type> kCMR = {Event::EV_CREATE, Event::EV_MODIFY, Event::EV_RENAME};

enum Winner { OLD, NEW, SYNC };

// One row of a merge table in its wildcard form: every old type of the set against every new
// type of the set.
struct MergeRow {
    Origin old_origin;
    const std::vector<Event::Type>* old_types;
    Origin new_origin;
    const std::vector<Event::Type>* new_types;
    Winner winner;
    uint32_t flag;  // added to the winner
};

// File nodes. SYNC: the sync id rule decides.
inline const MergeRow kFileTable[] = {
    {LOCAL, &kAll, LOCAL, &kAll, NEW, 0},     {LOCAL, &kRemove, SERVER, &kAll, NEW, 0},
    {LOCAL, &kCMR, SERVER, &kRemove, OLD, 0}, {LOCAL, &kCMR, SERVER, &kCMR, NEW, Event::F_CONFLICT},
    {SERVER, &kAll, LOCAL, &kRemove, OLD, 0}, {SERVER, &kCMR, LOCAL, &kCMR, OLD, Event::F_CONFLICT},
    {SERVER, &kRemove, LOCAL, &kCMR, NEW, 0}, {SERVER, &kAll, SERVER, &kAll, SYNC, 0},
};

// Folder nodes; then the winner gets F_LOCAL_SUBDIR_RESCAN (F_SERVER_SUBDIR_RESCAN) when the old
// event was a local (server) remove and the winner is not a remove.
inline const MergeRow kDirTable[] = {
    {LOCAL, &kAll, LOCAL, &kAll, NEW, 0},
    {SERVER, &kAll, LOCAL, &kAll, NEW, 0},
    {LOCAL, &kAll, SERVER, &kAll, NEW, 0},
    {SERVER, &kAll, SERVER, &kAll, SYNC, 0},
};

// The table's answer for one expanded case: which event wins and the flag it gets.
struct Expect {
    bool new_wins;
    uint32_t flag;
};

inline Expect FromTable(Kind kind, Origin oo, Event::Type ot, Origin no, Event::Type nt,
                        uint64_t s1, uint64_t s2) {
    const MergeRow* begin = kind == FILE_K ? std::begin(kFileTable) : std::begin(kDirTable);
    const MergeRow* end = kind == FILE_K ? std::end(kFileTable) : std::end(kDirTable);
    for (const MergeRow* r = begin; r != end; ++r) {
        auto has = [](const std::vector<Event::Type>* set, Event::Type t) {
            return std::find(set->begin(), set->end(), t) != set->end();
        };
        if (r->old_origin != oo || r->new_origin != no || !has(r->old_types, ot) ||
            !has(r->new_types, nt)) {
            continue;
        }
        Expect x{
            r->winner == NEW || (r->winner == SYNC && (s1 < s2 || s1 == Event::FORCED_SYNC_ID)),
            r->flag};
        const Event::Type result = x.new_wins ? nt : ot;
        if (kind == DIR_K && ot == Event::EV_REMOVE && result != Event::EV_REMOVE) {
            x.flag |= oo == LOCAL ? Event::F_LOCAL_SUBDIR_RESCAN : Event::F_SERVER_SUBDIR_RESCAN;
        }
        return x;
    }
    ADD_FAILURE() << "no table row";
    return {};
}

}  // namespace evtest
