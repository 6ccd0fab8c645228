// Event tree, filing and merging: the merge tables as data, the sync id rule, the state
// transitions of a merge, and the purge below a removed folder with its file-status rows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/log.h"
#include "tests/client/event_list2_fixture.h"
#include "tests/client/event_list2_tables.h"

using namespace evtest;
using Access = EventList2TestAccess;

namespace {

std::string TypeName(Event::Type t) {
    switch (t) {
        case Event::EV_CREATE:
            return "create";
        case Event::EV_REMOVE:
            return "remove";
        case Event::EV_MODIFY:
            return "modify";
        case Event::EV_RENAME:
            return "rename";
        default:
            return "empty";
    }
}

class EventTreeMerge : public TreeFixture {
  protected:
    // Files old then new on one node of a fresh tree and checks the node against the table.
    void RunCase(Kind kind, Origin oo, Event::Type ot, uint64_t s1, Origin no, Event::Type nt,
                 uint64_t s2) {
        const std::string what = std::string(kind == FILE_K ? "file " : "folder ") +
                                 (oo == LOCAL ? "L " : "S ") + TypeName(ot) + "(" +
                                 std::to_string(s1) + ") <- " + (no == LOCAL ? "L " : "S ") +
                                 TypeName(nt) + "(" + std::to_string(s2) + ")";
        SCOPED_TRACE(what);
        EventList2 t;
        const Event old_ev = Ev(kind, oo, ot, "/p/x", s1, "old");
        const Event new_ev = Ev(kind, no, nt, "/p/x", s2, "new");
        Event prev;
        ASSERT_EQ(t.Push(old_ev, prev), 0);
        ASSERT_EQ(prev.m_type, Event::EV_EMPTY);
        ASSERT_EQ(t.Push(new_ev, prev), 0);
        EXPECT_EQ(S(prev.m_data_hash), "old");

        const Expect x = FromTable(kind, oo, ot, no, nt, s1, s2);
        const Event& winner = x.new_wins ? new_ev : old_ev;
        const EventList2::Attribute* attr;
        int status;
        if (kind == FILE_K) {
            const auto* f = Access::FindFile(t, "/p/x");
            ASSERT_NE(f, nullptr);
            attr = &f->attr;
            status = f->status;
        } else {
            const auto* d = Access::FindDir(t, "/p/x");
            ASSERT_NE(d, nullptr);
            attr = &d->attr;
            status = d->status;
        }
        EXPECT_EQ(S(attr->hash), x.new_wins ? "new" : "old");
        EXPECT_EQ(attr->mode, winner.m_mode | x.flag);
        EXPECT_EQ(attr->type, winner.m_type);
        EXPECT_EQ(attr->syncID, winner.m_sync_id);
        EXPECT_EQ(status, EventList2::WAITING);
        const bool server = winner.isServerEvent();
        EXPECT_EQ(t.GetServerEventCount(), server ? 1 : 0);
        EXPECT_EQ(t.GetLocalEventCount(), server ? 0 : 1);
        EXPECT_EQ(Access::Check(t), "");
    }
};

TEST_F(EventTreeMerge, TablesExpandedOverEveryType) {
    for (Kind kind : {FILE_K, DIR_K}) {
        for (Origin oo : {LOCAL, SERVER}) {
            for (Origin no : {LOCAL, SERVER}) {
                for (Event::Type ot : kAll) {
                    for (Event::Type nt : kAll) RunCase(kind, oo, ot, 5, no, nt, 5);
                }
            }
        }
    }
}

// Unsigned 64-bit comparison, the forced-download marker on either side.
TEST_F(EventTreeMerge, SyncIdRule) {
    const uint64_t F = Event::FORCED_SYNC_ID;
    const struct {
        uint64_t old_id, new_id;
    } kCases[] = {
        {5, 6},
        {5, 5},
        {6, 5},
        {0, 0},
        {F, 1},
        {1, F},
        {F, F},
        {0xFFFFFFFFFFFFFFFFull, 1},
        {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull},
    };
    for (const auto& c : kCases) {
        for (Kind kind : {FILE_K, DIR_K}) {
            RunCase(kind, SERVER, Event::EV_MODIFY, c.old_id, SERVER, Event::EV_CREATE, c.new_id);
        }
    }
    // A server remove is not undone by a create of the same sync id, and gets no flag.
    RunCase(DIR_K, SERVER, Event::EV_REMOVE, 5, SERVER, Event::EV_CREATE, 5);
}

// The state of a node before the merge, and what the merge leaves: status, counters, the ref
// counts of the folders above, the old event handed back. A node with a worker keeps its place
// in the ref counts until the worker's follow-up is taken.
TEST_F(EventTreeMerge, TransitionsOfAMerge) {
    enum Pre { ABSENT, WAITING_, PROCESSING_, RETRY_, DONE_ };
    const char* kPreName[] = {"absent", "WAITING", "PROCESSING", "RETRY", "DONE"};
    const struct { Origin oo, no; } kMerges[] = {{LOCAL, LOCAL}, {LOCAL, SERVER}, {SERVER, LOCAL}};
    const std::string path = "/p/q/x";

    for (Kind kind : {FILE_K, DIR_K}) {
        for (Pre pre : {ABSENT, WAITING_, PROCESSING_, RETRY_, DONE_}) {
            if (pre == DONE_ && kind == FILE_K) continue;
            for (const auto& m : kMerges) {
                SCOPED_TRACE(std::string(kind == FILE_K ? "file " : "folder ") + kPreName[pre] +
                             (m.oo == LOCAL ? " L" : " S") + (m.no == LOCAL ? "->L" : "->S"));
                EventList2 t;
                t.SetWatchPath(watch.c_str());
                const Event::Type type = kind == FILE_K ? Event::EV_MODIFY : Event::EV_CREATE;
                Event got, prev;
                int children = 0;
                if (pre != ABSENT) {
                    ASSERT_EQ(t.Push(Ev(kind, m.oo, type, path, 5, pre == RETRY_ ? "old0" : "old")),
                              0);
                }
                if (pre == DONE_) {
                    ASSERT_EQ(t.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, path + "/c", 0, "child")),
                              0);
                    children = 1;
                }
                if (pre == PROCESSING_ || pre == RETRY_ || pre == DONE_) {
                    ASSERT_EQ(t.Pop(got), 0);
                    ASSERT_EQ(S(got.m_path), path);
                }
                if (pre == RETRY_) {
                    ASSERT_EQ(t.Push(Ev(kind, m.oo, type, path, 6, "old")), 0);
                }
                if (pre == DONE_) {
                    ASSERT_EQ(t.DoneEvent(got), 0);
                }
                ASSERT_EQ(Access::Check(t), "");

                const uint64_t s1 = pre == RETRY_ ? 6 : 5;
                ASSERT_EQ(t.Push(Ev(kind, m.no, type, path, 7, "new"), prev), 0);
                ASSERT_EQ(Access::Check(t), "");

                // The old event handed back: none for a new node, the cleared attribute of a DONE
                // folder, else the whole previous event.
                if (pre == ABSENT || pre == DONE_) {
                    EXPECT_EQ(prev.m_type, Event::EV_EMPTY);
                    EXPECT_EQ(S(prev.m_path), "");
                } else {
                    EXPECT_EQ(S(prev.m_data_hash), "old");
                    EXPECT_EQ(S(prev.m_path), path);
                }
                const bool fresh = pre == ABSENT || pre == DONE_;
                // A local change of a file whose server version a worker carries stands.
                const bool stands =
                    pre == PROCESSING_ && kind == FILE_K && m.oo == SERVER && m.no == LOCAL;
                const Expect x = fresh || stands
                                     ? Expect{true, 0}
                                     : FromTable(kind, m.oo, type, m.no, type, s1, 7);
                const Origin win = x.new_wins ? m.no : m.oo;
                const bool held = pre == PROCESSING_ || pre == RETRY_;

                int status;
                std::string hash;
                if (kind == FILE_K) {
                    status = Access::FindFile(t, path)->status;
                    hash = S(Access::FindFile(t, path)->attr.hash);
                } else {
                    status = Access::FindDir(t, path)->status;
                    hash = S(Access::FindDir(t, path)->attr.hash);
                }
                EXPECT_EQ(status, held ? EventList2::RETRY : EventList2::WAITING);
                EXPECT_EQ(hash, x.new_wins ? "new" : "old");
                EXPECT_EQ(t.GetServerEventCount(), win == SERVER ? 1 : 0);
                EXPECT_EQ(t.GetLocalEventCount(), (win == LOCAL ? 1 : 0) + children);
                for (const char* above : {"/p", "/p/q"}) {
                    const auto* d = Access::FindDir(t, above);
                    ASSERT_NE(d, nullptr);
                    EXPECT_EQ(d->refServerCount, held && m.oo == SERVER ? 1 : 0) << above;
                    EXPECT_EQ(d->refLocalCount, held && m.oo == LOCAL ? 1 : 0) << above;
                }
                if (!held) continue;

                // The worker's follow-up moves the count to the merged event's origin; its
                // completion leaves nothing behind.
                Event follow = Ev(kind, m.oo, type, path);
                ASSERT_EQ(t.Pop(ustring(path.c_str()), follow), 0);
                EXPECT_EQ(S(follow.m_data_hash), x.new_wins ? "new" : "old");
                const auto* q = Access::FindDir(t, "/p/q");
                EXPECT_EQ(q->refServerCount, win == SERVER ? 1 : 0);
                EXPECT_EQ(q->refLocalCount, win == LOCAL ? 1 : 0);
                ASSERT_EQ(Access::Check(t), "");
                ASSERT_EQ(t.DoneEvent(follow), 0);
                EXPECT_TRUE(t.IsEmpty());
                ASSERT_EQ(Access::Check(t), "");
            }
        }
    }
}

// A local change of a file seen while a worker carries the server's version (a download) is
// the user's edit or deletion of what the download places: it is the follow-up, neither the
// server's version fetched once more nor an echo. The echo of the download's own rename into
// place is followed by the same. A server event no newer than the worker's version (the same
// change list sent again, a pull fetched again) changes nothing of that, whether it comes
// before the local change (the node is then RETRY) or after it. A change seen before the worker
// took the server's event, or once a newer server version has won a merge, still meets the
// conflict rule.
TEST_F(EventTreeMerge, LocalChangeWhileADownloadRunsIsTheFollowUp) {
    const std::string path = "/p/x";
    const uint64_t kHeld = 7;  // the sync id of the version the worker downloads
    const uint64_t kNone = 0;
    const struct {
        const char* name;
        bool taken;       // the server's event is with a worker when the local change comes
        uint64_t before;  // a server create of this sync id merged in before the local change
        bool echo;        // the download's own rename into place was seen first
        Event::Type local;
        uint64_t after;  // a server create of this sync id merged in after the local change
        Origin follow_origin;
        Event::Type follow_type;
        const char* follow_tag;
        bool conflict;  // the follow-up carries F_CONFLICT
    } kCases[] = {
        {"removed with the worker", true, kNone, false, Event::EV_REMOVE, kNone, LOCAL,
         Event::EV_REMOVE, "local", false},
        {"removed after the echo", true, kNone, true, Event::EV_REMOVE, kNone, LOCAL,
         Event::EV_REMOVE, "local", false},
        {"edited with the worker", true, kNone, false, Event::EV_MODIFY, kNone, LOCAL,
         Event::EV_MODIFY, "local", false},
        {"edited after the echo", true, kNone, true, Event::EV_MODIFY, kNone, LOCAL,
         Event::EV_MODIFY, "local", false},
        {"removed after the version was announced again", true, kHeld, false, Event::EV_REMOVE,
         kNone, LOCAL, Event::EV_REMOVE, "local", false},
        {"removed after an older version was announced", true, kHeld - 2, false, Event::EV_REMOVE,
         kNone, LOCAL, Event::EV_REMOVE, "local", false},
        {"edited after the version was announced again", true, kHeld, false, Event::EV_MODIFY,
         kNone, LOCAL, Event::EV_MODIFY, "local", false},
        {"edited after an older version was announced", true, kHeld - 2, false, Event::EV_MODIFY,
         kNone, LOCAL, Event::EV_MODIFY, "local", false},
        {"removed, then the version announced again", true, kNone, false, Event::EV_REMOVE, kHeld,
         LOCAL, Event::EV_REMOVE, "local", false},
        {"edited after the echo, then an older version announced", true, kNone, true,
         Event::EV_MODIFY, kHeld - 2, LOCAL, Event::EV_MODIFY, "local", false},
        {"removed while still waiting", false, kNone, false, Event::EV_REMOVE, kNone, SERVER,
         Event::EV_CREATE, "server", false},
        {"removed with a newer version waiting", true, kHeld + 2, false, Event::EV_REMOVE, kNone,
         SERVER, Event::EV_CREATE, "newer", false},
        {"edited with a newer version waiting", true, kHeld + 2, false, Event::EV_MODIFY, kNone,
         SERVER, Event::EV_CREATE, "newer", true},
        {"removed, then a newer version announced", true, kNone, false, Event::EV_REMOVE,
         kHeld + 2, SERVER, Event::EV_CREATE, "newer", false},
        {"edited, then a newer version announced", true, kNone, false, Event::EV_MODIFY, kHeld + 2,
         SERVER, Event::EV_CREATE, "newer", true},
    };
    auto server = [&](uint64_t sync) {
        return Ev(FILE_K, SERVER, Event::EV_CREATE, path, sync, sync > kHeld ? "newer" : "again");
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EventList2 t;
        t.SetWatchPath(watch.c_str());
        ASSERT_EQ(t.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, path, kHeld, "server")), 0);
        Event got;
        if (c.taken) {
            ASSERT_EQ(t.Pop(got), 0);
            ASSERT_EQ(S(got.m_path), path);
        }
        if (c.before != kNone) {
            ASSERT_EQ(t.Push(server(c.before)), 0);
        }
        if (c.echo) {
            ASSERT_EQ(t.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, path, 0, "echo")), 0);
        }
        ASSERT_EQ(t.Push(Ev(FILE_K, LOCAL, c.local, path, 0, "local")), 0);
        if (c.after != kNone) {
            ASSERT_EQ(t.Push(server(c.after)), 0);
        }
        ASSERT_EQ(Access::Check(t), "");
        EXPECT_EQ(t.GetServerEventCount(), c.follow_origin == SERVER ? 1 : 0);
        EXPECT_EQ(t.GetLocalEventCount(), c.follow_origin == LOCAL ? 1 : 0);

        Event next = got;
        if (c.taken) {
            ASSERT_EQ(t.DoneEvent(got), -1);  // RETRY: only the follow-up completes it
            ASSERT_EQ(t.Pop(ustring(path.c_str()), next), 0);
        } else {
            ASSERT_EQ(t.Pop(next), 0);
        }
        EXPECT_EQ(next.m_type, c.follow_type);
        EXPECT_EQ(next.isServerEvent(), c.follow_origin == SERVER);
        EXPECT_EQ(S(next.m_data_hash), c.follow_tag);
        EXPECT_EQ(next.isConflict(), c.conflict);
        ASSERT_EQ(t.DoneEvent(next), 0);
        EXPECT_TRUE(t.IsEmpty());
        ASSERT_EQ(Access::Check(t), "");
    }
}

// The rule holds for each version the worker carries: a follow-up download is judged against
// its own sync id, and a node handed back and out again starts afresh.
TEST_F(EventTreeMerge, LocalChangeStandsAgainstTheVersionTheWorkerHoldsNow) {
    const std::string path = "/p/x";
    const ustring upath(path.c_str());
    Event held;
    // The worker downloads 5; 9 wins its merge and becomes the follow-up download.
    ASSERT_EQ(tree.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, path, 5, "v5")), 0);
    ASSERT_EQ(tree.Pop(held), 0);
    ASSERT_EQ(tree.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, path, 9, "v9")), 0);
    ASSERT_EQ(tree.Pop(upath, held), 0);
    ASSERT_EQ(S(held.m_data_hash), "v9");
    // 9 is announced again, then the user deletes the file: the deletion is the follow-up.
    ASSERT_EQ(tree.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, path, 9, "v9 again")), 0);
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_REMOVE, path, 0, "deleted")), 0);
    Event next = held;
    ASSERT_EQ(tree.Pop(upath, next), 0);
    EXPECT_EQ(S(next.m_data_hash), "deleted");
    ASSERT_EQ(tree.DoneEvent(next), 0);
    Check("after the deletion");

    // A download handed back after a newer version won goes out again as the newer version;
    // a local edit seen during that new hand-out stands.
    ASSERT_EQ(tree.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, path, 11, "v11")), 0);
    ASSERT_EQ(tree.Pop(held), 0);
    ASSERT_EQ(tree.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, path, 12, "v12")), 0);
    ASSERT_EQ(tree.Redo(upath, false), 0);
    ASSERT_EQ(tree.Pop(held), 0);
    ASSERT_EQ(S(held.m_data_hash), "v12");
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_MODIFY, path, 0, "edited")), 0);
    next = held;
    ASSERT_EQ(tree.Pop(upath, next), 0);
    EXPECT_EQ(S(next.m_data_hash), "edited");
    EXPECT_FALSE(next.isConflict());
    ASSERT_EQ(tree.DoneEvent(next), 0);
    EXPECT_TRUE(tree.IsEmpty());
    Check("at the end");
}

// The tree below /d that a folder remove purges; pops give the nodes with a worker their state.
class EventTreePurge : public TreeFixture {
  protected:
    void Build() {
        std::string got;
        auto push = [&](Kind k, Origin o, Event::Type ty, const std::string& p, uint64_t s) {
            ASSERT_EQ(tree.Push(Ev(k, o, ty, p, s)), 0) << p;
        };
        auto pop = [&](const std::string& want) {
            ASSERT_EQ(PopPath(&got), 0);
            ASSERT_EQ(got, want);
        };
        push(FILE_K, LOCAL, Event::EV_MODIFY, "/d/lp", 0);  // PROCESSING, local
        pop("f:/d/lp");
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/sr", 8);  // RETRY, server
        pop("f:/d/sr");
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/sr", 9);
        push(FILE_K, LOCAL, Event::EV_MODIFY, "/d/w/p", 0);  // PROCESSING below a folder event
        pop("f:/d/w/p");
        push(DIR_K, LOCAL, Event::EV_CREATE, "/d/w", 0);
        push(FILE_K, LOCAL, Event::EV_MODIFY, "/d/lw", 0);
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/s9", 9);
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/s10", 10);
        push(FILE_K, LOCAL, Event::EV_CREATE, "/d/el/x", 0);   // DONE folder, local inside
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/es/y", 9);  // DONE folder, server inside
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/n/m/so", 3);
        push(FILE_K, LOCAL, Event::EV_CREATE, "/d/n/m/lo", 0);
        push(DIR_K, SERVER, Event::EV_CREATE, "/d/sf", 9);  // server folder with content
        push(FILE_K, SERVER, Event::EV_CREATE, "/d/sf/z", 9);
        Check("built");
    }

    const std::vector<std::string> kEventPaths = {
        "/d/lp",   "/d/sr",   "/d/w/p",    "/d/w",      "/d/lw", "/d/s9",  "/d/s10",
        "/d/el/x", "/d/es/y", "/d/n/m/so", "/d/n/m/lo", "/d/sf", "/d/sf/z"};
    // Rows no purge may touch: the folder itself, a DONE folder that holds no event, the watch
    // folder, a path outside /d, and one that only shares its first letters.
    const std::vector<std::string> kOtherRows = {"/d", "/d/el", "", "/other", "/dx/lw"};
};

const struct PurgeCase {
    const char* name;
    Origin origin;
    uint64_t sync;
    std::vector<std::string> nodes;    // nodes holding an event afterwards, in walk order
    std::vector<std::string> dropped;  // rows deleted
} kPurgeCases[] = {
    {"local remove",
     LOCAL,
     0,
     {"f:/d/lp PROCESSING", "f:/d/sr RETRY", "f:/d/s9 WAITING", "f:/d/s10 WAITING",
      "f:/d/w/p PROCESSING", "f:/d/es/y WAITING", "f:/d/n/m/so WAITING", "d:/d/sf WAITING",
      "f:/d/sf/z WAITING"},
     {"/d/w", "/d/lw", "/d/el/x", "/d/n/m/lo"}},
    {"server remove at 10",
     SERVER,
     10,
     {"f:/d/lp PROCESSING", "f:/d/sr RETRY", "f:/d/lw WAITING", "f:/d/s10 WAITING",
      "d:/d/w WAITING", "f:/d/w/p PROCESSING", "f:/d/el/x WAITING", "f:/d/n/m/lo WAITING"},
     {"/d/s9", "/d/es/y", "/d/n/m/so", "/d/sf", "/d/sf/z"}},
};

TEST_F(EventTreePurge, FolderRemoveDropsWaitingEventsOfItsOriginWithTheirRows) {
    for (const PurgeCase& c : kPurgeCases) {
        SCOPED_TRACE(c.name);
        tree.Clear();
        Sql("DELETE FROM fstatinfo;");
        Build();
        SeedRows(kEventPaths);
        SeedRows(kOtherRows);
        const int server_before = tree.GetServerEventCount();
        const int local_before = tree.GetLocalEventCount();

        ASSERT_EQ(tree.Push(Ev(DIR_K, c.origin, Event::EV_REMOVE, "/d", c.sync)), 0);
        Check("after the purge");

        std::vector<std::string> want = {std::string("d:/d WAITING")};
        std::vector<std::string> nodes = Access::Nodes(tree);
        std::vector<std::string> expect_nodes = c.nodes;
        expect_nodes.insert(expect_nodes.begin(), want.begin(), want.end());
        EXPECT_EQ(nodes, expect_nodes);

        std::set<std::string> rows(kEventPaths.begin(), kEventPaths.end());
        rows.insert(kOtherRows.begin(), kOtherRows.end());
        for (const std::string& p : c.dropped) rows.erase(p);
        EXPECT_EQ(Rows(), rows);

        // Each dropped row was one waiting event of the remove's origin; the remove counts once.
        const int dropped = static_cast<int>(c.dropped.size());
        EXPECT_EQ(tree.GetServerEventCount(), server_before - (c.origin == SERVER ? dropped : 0) +
                                                  (c.origin == SERVER ? 1 : 0));
        EXPECT_EQ(tree.GetLocalEventCount(),
                  local_before - (c.origin == LOCAL ? dropped : 0) + (c.origin == LOCAL ? 1 : 0));
        // A WAITING folder that keeps work below becomes a container without an event.
        if (c.origin == LOCAL) {
            const auto* w = Access::FindDir(tree, "/d/w");
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->status, EventList2::DONE);
            EXPECT_EQ(w->attr.type, Event::EV_EMPTY);
            EXPECT_EQ(S(w->attr.path), "");
        }
    }
}

// Deletes that the database refuses are logged one by one; the tree is purged all the same.
TEST_F(EventTreePurge, FailingStatusDatabaseLogsEachRowAndPurgesTheTree) {
    const std::string log = dir / "daemon.log";
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log.c_str(), "", 50), 0);
    Build();
    SeedRows(kEventPaths);
    Sql("CREATE TRIGGER refuse BEFORE DELETE ON fstatinfo BEGIN SELECT RAISE(ABORT, 'no'); END;");

    ASSERT_EQ(tree.Push(Ev(DIR_K, LOCAL, Event::EV_REMOVE, "/d", 0)), 0);
    Logger::Destroy();
    Check("after the failed deletes");

    std::vector<std::string> expect_nodes = {"d:/d WAITING"};
    expect_nodes.insert(expect_nodes.end(), kPurgeCases[0].nodes.begin(),
                        kPurgeCases[0].nodes.end());
    EXPECT_EQ(Access::Nodes(tree), expect_nodes);
    EXPECT_EQ(Rows(), std::set<std::string>(kEventPaths.begin(), kEventPaths.end()));
    const std::string text = testsupport::ReadFile(log);
    for (const std::string& p : kPurgeCases[0].dropped) {
        EXPECT_NE(text.find("[ERROR] event-list2("), std::string::npos);
        EXPECT_NE(text.find("): Failed to rm synced event from FStatDB [" + watch + p + "].\n"),
                  std::string::npos)
            << p;
    }
}

}  // namespace
