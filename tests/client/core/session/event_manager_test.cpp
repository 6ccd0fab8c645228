// The event manager with the real session registry, event trees, file-status database (read
// back with the sqlite3 shell) and notifier (judged by the Python listener): what a push does
// to the worker that holds the same path, the ready queue's round robin, completion with a
// follow-up, hand-back, and the reports and status rows of filed events.
#include "client/event-manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lib/file-status-db.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/core/ui_listener_fixture.h"

namespace {

using emtest::Ev;
using emtest::FakeWorker;

class EventManagerTest : public emtest::EventManagerFixture {
protected:
    // Reports until the marker (a push in session 2 that every row ends with) has arrived.
    std::vector<std::string> ReportsBeforeMarker(uitest::UIListener& ui, int n) {
        std::string marker = "/zz-marker-" + std::to_string(n);
        Mgr().PushLocalEvent(Ev(2, Event::EV_MODIFY, marker));
        std::vector<std::string> lines;
        for (;;) {
            std::string line = ui.Next();
            if (line.empty()) {
                ADD_FAILURE() << "the marker report never came";
                return lines;
            }
            if (line.find("\"path\": \"" + marker + "\"") != std::string::npos) return lines;
            lines.push_back(line);
        }
    }
};

// A push for a path and kind a worker holds: whether it becomes the worker's waiting event,
// aborts the worker, is filed, marks the path syncing and is reported.
TEST_F(EventManagerTest, PushOverAHeldEvent) {
    constexpr uint32_t D = Event::F_DIR, X = Event::F_EXPAND, S = Event::F_SERVER;
    struct Row {
        const char* name;
        Event held;                  // pushed locally and handed to the worker first
        std::function<void()> push;  // the new event
        bool waiting;                // the worker's DoneEvent hands back a follow-up...
        Event::Type follow_type;     // ...of this type and origin
        bool follow_server;
        bool abort;
        int count_delta;  // change of the session's pending count
        std::string row;  // the status row the new push leaves ("" none), folder-relative
        bool report;
        std::string log;  // a line the push must log ("" none)
    };
    auto local = [](Event e) { return [e] { EventManager::getInstance().PushLocalEvent(e); }; };
    auto server = [](Event e) { return [e] { EventManager::getInstance().PushServerEvent(e); }; };
    const std::vector<Row> rows = {
        {"local remove over a local modify", Ev(1, Event::EV_MODIFY, "/a.txt"),
         local(Ev(1, Event::EV_REMOVE, "/a.txt")), true, Event::EV_REMOVE, false, true, 0,
         "/a.txt|0|2", true, "abort UploadLocal progress '/a.txt'"},
        {"server remove over a local modify", Ev(1, Event::EV_MODIFY, "/a.txt"),
         server(Ev(1, Event::EV_REMOVE, "/a.txt", 0)), true, Event::EV_MODIFY, false, false, 0,
         "/a.txt|0|2", true, ""},
        {"expand over an expand with the same flags", Ev(1, Event::EV_CREATE, "/d", D | X),
         [] { EventManager::getInstance().IssueExpand(1, "/d"); }, false, Event::EV_EMPTY, false,
         true, 1, "", false, "interrupt previous expander"},
        {"rescan over an expand", Ev(1, Event::EV_CREATE, "/d", D | X),
         [] { EventManager::getInstance().IssueRescan(1, "/d", false); }, false, Event::EV_EMPTY,
         false, false, 1, "", false, ""},
        {"server folder event over an expand", Ev(1, Event::EV_CREATE, "/d", D | X),
         server(Ev(1, Event::EV_CREATE, "/d", D | S)), false, Event::EV_EMPTY, false, false, 1,
         "/d|1|2", true, ""},
        {"file over a folder of the same path", Ev(1, Event::EV_CREATE, "/p", D),
         local(Ev(1, Event::EV_MODIFY, "/p")), false, Event::EV_EMPTY, false, false, 1, "/p|0|2",
         true, ""},
        {"local remove of a folder over a local file", Ev(1, Event::EV_MODIFY, "/p"),
         local(Ev(1, Event::EV_REMOVE, "/p", D)), false, Event::EV_EMPTY, false, false, 1,
         "/p|1|2", true, ""},
        {"invalid UTF-8", Ev(1, Event::EV_MODIFY, "/a.txt"),
         local(Ev(1, Event::EV_REMOVE, "/a.txt\xff")), false, Event::EV_EMPTY, false, false, 0, "",
         false, "[WARNING] event-manager("},
        {"a path ending in '/'", Ev(1, Event::EV_MODIFY, "/q"), local(Ev(1, Event::EV_REMOVE, "/q/")),
         false, Event::EV_EMPTY, false, false, 0, "", false, "The event tree refused"},
    };

    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Mgr().Clear();
        ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
        FakeWorker w;
        Mgr().PushLocalEvent(r.held);
        Event got;
        ASSERT_EQ(Mgr().PullEvent(&w, got), 0);
        ASSERT_EQ(got.m_path, r.held.m_path);
        ReportsBeforeMarker(ui, ++n);  // the held event's own report
        ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
        size_t log_before = Log().size();
        int before = Mgr().GetAllPendingEventCount(1);

        r.push();

        EXPECT_EQ(Mgr().GetAllPendingEventCount(1) - before, r.count_delta);
        EXPECT_EQ(w.aborts.load(), r.abort ? 1 : 0);
        std::string rows_now = Rows();
        EXPECT_EQ(rows_now, r.row.empty() ? "" : Folder(1) + r.row + "\n");
        std::vector<std::string> reports = ReportsBeforeMarker(ui, ++n);
        EXPECT_EQ(reports.size(), r.report ? 1u : 0u);
        std::string log = Log().substr(log_before);
        if (!r.log.empty()) {
            EXPECT_NE(log.find(r.log), std::string::npos) << log;
        }

        Event follow;
        int done = Mgr().DoneEvent(&w, follow);
        if (r.waiting) {
            EXPECT_EQ(done, -1);
            EXPECT_EQ(follow.m_path, r.held.m_path);
            EXPECT_EQ(follow.m_type, r.follow_type);
            EXPECT_EQ(follow.isServerEvent(), r.follow_server);
            EXPECT_EQ(Mgr().DoneEvent(&w, follow), 0);
        } else {
            EXPECT_EQ(done, 0);
        }
        EXPECT_EQ(EventManagerTestAccess::Workers(), 0u);
        EXPECT_EQ(EventManagerTestAccess::CheckTrees(), "");
    }
}

// A session that left the registry: the push is dropped with its line, and a worker that
// holds the same path is neither given it nor aborted.
TEST_F(EventManagerTest, PushForAnUnregisteredSessionTouchesNothing) {
    FakeWorker w;
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/u.txt"));
    Event got;
    ASSERT_EQ(Mgr().PullEvent(&w, got), 0);
    ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
    Registry::getInstance().Clear(1);

    Mgr().PushLocalEvent(Ev(1, Event::EV_REMOVE, "/u.txt"));
    Mgr().PushServerEvent(Ev(77, Event::EV_CREATE, "/v.txt"));
    EXPECT_NE(Log().find("[ERROR] event-manager("), std::string::npos);
    EXPECT_NE(Log().find("): Can not find registry by session 1.\n"), std::string::npos);
    EXPECT_NE(Log().find("): Can not find registry by session 77.\n"), std::string::npos);
    EXPECT_EQ(w.aborts.load(), 0);
    EXPECT_EQ(Rows(), "");
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);  // only the held one
    EXPECT_EQ(Mgr().DoneEvent(&w, got), 0);         // no follow-up
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 0);
}

// Every filed event but a local walk is reported as "syncing_file" and leaves a syncing row
// with the full local path ('/' separators).
TEST_F(EventManagerTest, FiledEventsAreReportedAndMarkedSyncing) {
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    Mgr().PushLocalEvent(Ev(1, Event::EV_CREATE, "/c.txt"));
    Mgr().PushLocalEvent(Ev(1, Event::EV_REMOVE, "/r.txt"));
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/m.txt"));
    Mgr().PushLocalEvent(Ev(1, Event::EV_CREATE, "/f", Event::F_DIR));
    Mgr().IssueExpand(1, "/f");
    Mgr().IssueRescan(1, "/", true);
    Mgr().PushServerEvent(Ev(2, Event::EV_CREATE, "/s/x.bin", 0));
    const std::string s1 = Folder(1), s2 = Folder(2);
    std::vector<std::string> expected = uitest::ExpectedLines({
        R"({"notify": "syncing_file", "session_id": 1, "path": "/c.txt", "is_dir": 0, "event_type": 1})",
        R"({"notify": "syncing_file", "session_id": 1, "path": "/r.txt", "is_dir": 0, "event_type": 2})",
        R"({"notify": "syncing_file", "session_id": 1, "path": "/m.txt", "is_dir": 0, "event_type": 3})",
        R"({"notify": "syncing_file", "session_id": 1, "path": "/f", "is_dir": 1, "event_type": 1})",
        R"({"notify": "syncing_file", "session_id": 2, "path": "/s/x.bin", "is_dir": 0, "event_type": 1})",
    });
    for (const std::string& line : expected) EXPECT_EQ(ui.Next(), line);
    EXPECT_EQ(ui.Next(300), "");  // nothing for the two walks
    EXPECT_EQ(Rows(), s1 + "/c.txt|0|2\n" + s1 + "/f|1|2\n" + s1 + "/m.txt|0|2\n" + s1 +
                          "/r.txt|0|2\n" + s2 + "/s/x.bin|0|2\n");
    // Four tree events and the rescan of "/", which replaced the walk of /f.
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 5);
    EXPECT_EQ(Mgr().GetPendingServerEvent(1), 0);
    EXPECT_EQ(Mgr().GetPendingServerEvent(2), 1);
}

TEST_F(EventManagerTest, ReadyQueueServesSessionsInTurn) {
    FakeWorker w;
    for (const char* p : {"/a1", "/a2"}) Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, p));
    for (const char* p : {"/b1", "/b2"}) Mgr().PushLocalEvent(Ev(2, Event::EV_MODIFY, p));
    std::vector<uint64_t> served;
    Event e;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
        served.push_back(e.m_sess_id);
        ASSERT_EQ(Mgr().DoneEvent(&w, e), 0);
    }
    EXPECT_EQ(served, (std::vector<uint64_t>{1, 2, 1, 2}));
    // Both pools were queued again while their last events were out; each leaves at its
    // first turn with nothing pending.
    EXPECT_EQ(Mgr().PullEvent(&w, e), -1);
    EXPECT_EQ(Mgr().PullEvent(&w, e), -1);
    EXPECT_EQ(EventManagerTestAccess::Queued(), 0u);
}

// Pushes that merge into a pool's only node while a worker holds it leave the pool queued
// once; a request passes it over to the next pool, and it leaves the queue at its first turn
// with nothing pending.
TEST_F(EventManagerTest, InFlightPoolStaysQueuedOnceAndLeavesWhenDrained) {
    FakeWorker w1, w2;
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/big.iso", 0, "v0"));
    Event held, e;
    ASSERT_EQ(Mgr().PullEvent(&w1, held), 0);
    for (int i = 1; i <= 5; ++i) {
        Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/big.iso", 0, "v" + std::to_string(i)));
    }
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);
    EXPECT_EQ(EventManagerTestAccess::Queued(), 1u);
    Mgr().PushLocalEvent(Ev(2, Event::EV_MODIFY, "/other"));
    ASSERT_EQ(Mgr().PullEvent(&w2, e), 0);  // session 1 all in flight: session 2 in its turn
    EXPECT_EQ(e.m_sess_id, 2u);
    EXPECT_EQ(Mgr().DoneEvent(&w2, e), 0);

    // The dirty completion hands back the latest merged event, then completes it.
    Event follow;
    ASSERT_EQ(Mgr().DoneEvent(&w1, follow), -1);
    EXPECT_EQ(follow.m_data_hash, ustring("v5"));
    EXPECT_EQ(Mgr().DoneEvent(&w1, follow), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(2), 0);
    for (int i = 0; i < 3 && EventManagerTestAccess::Queued() > 0; ++i) Mgr().PullEvent(&w2, e);
    EXPECT_EQ(EventManagerTestAccess::Queued(), 0u);
    Mgr().PushLocalEvent(Ev(2, Event::EV_MODIFY, "/later"));
    ASSERT_EQ(Mgr().PullEvent(&w2, e), 0);  // no stale turn of session 1 in the way
    EXPECT_EQ(e.m_path, ustring("/later"));
}

// A paused session's tree events stay where they are, without a worker taking and giving them
// back; its walks still run, and the resumed session is served again.
TEST_F(EventManagerTest, PausedSessionKeepsItsTreeEventsButNotItsWalks) {
    FakeWorker w;
    Registry::getInstance().SetPause(1, true);
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/held.txt"));
    Mgr().IssueRescan(1, "/d", false);
    Mgr().PushLocalEvent(Ev(2, Event::EV_MODIFY, "/b.txt"));
    Event e;
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(e.m_path, ustring("/d"));
    EXPECT_TRUE(e.isRescan());
    ASSERT_EQ(Mgr().DoneEvent(&w, e), 0);
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(e.m_path, ustring("/b.txt"));
    ASSERT_EQ(Mgr().DoneEvent(&w, e), 0);
    EXPECT_EQ(Mgr().PullEvent(&w, e), -1);
    EXPECT_EQ(EventManagerTestAccess::Workers(), 0u);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);
    Registry::getInstance().SetPause(1, false);
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(e.m_path, ustring("/held.txt"));
}

TEST_F(EventManagerTest, WalksWaitForTheTreeAndRedoPutsEventsBack) {
    FakeWorker w;
    Mgr().IssueExpand(1, "/d");
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/d/x"));
    Event e;
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(e.m_path, ustring("/d/x"));  // the tree first
    // Handed back: waiting again, and the next turn gives it again before the walk.
    EXPECT_EQ(Mgr().RedoEvent(&w, e), 0);
    EXPECT_EQ(EventManagerTestAccess::Workers(), 0u);
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(e.m_path, ustring("/d/x"));
    FakeWorker walker;
    Event walk;
    ASSERT_EQ(Mgr().PullEvent(&walker, walk), 0);  // the tree has nothing ready: the walk
    EXPECT_TRUE(walk.isExpand());
    EXPECT_EQ(walk.m_path, ustring("/d"));
    // A walk handed back waits in the expand list again, not in the tree.
    EXPECT_EQ(Mgr().RedoEvent(&walker, walk), 0);
    EXPECT_EQ(Mgr().DoneEvent(&w, e), 0);
    ASSERT_EQ(Mgr().PullEvent(&walker, walk), 0);
    EXPECT_TRUE(walk.isExpand());
    EXPECT_EQ(Mgr().DoneEvent(&walker, walk), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 0);
    EXPECT_EQ(EventManagerTestAccess::CheckTrees(), "");

    // Nothing to put back: no pool, or no such node.
    EXPECT_EQ(Mgr().RedoEvent(&w, Ev(9, Event::EV_MODIFY, "/x")), -1);
    EXPECT_NE(Log().find("): Can not find event pool\n"), std::string::npos);
    EXPECT_EQ(Mgr().RedoEvent(&w, Ev(1, Event::EV_MODIFY, "/nothing")), -1);
    EXPECT_NE(Log().find("): Failed to Reset event status to watting in event tree '/nothing'.\n"),
              std::string::npos);
}

TEST_F(EventManagerTest, RescanOfTheRootReplacesQueuedWalks) {
    Mgr().IssueExpand(1, "/a");
    Mgr().IssueExpand(1, "/b");
    Mgr().IssueExpand(1, "/");  // a plain walk of "/" keeps the others
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 3);
    Mgr().IssueRescan(1, "/", false);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);
    FakeWorker w;
    Event e;
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_TRUE(e.isRescan());
    EXPECT_EQ(e.m_mode, Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN);
}

// A walk left part way waits at the head of the walks, behind the tree and until its session
// has room, and reaches its next taker with what was left; a new walk of its path and flags, or a rescan of the root, starts
// over without it.
TEST_F(EventManagerTest, WalkLeftPartWayGoesOnUnlessANewWalkReplacesIt) {
    struct Left : EventManager::RetryState {
        explicit Left(int* gone) : gone(gone) {}
        ~Left() override { ++*gone; }
        int* gone;
    };
    int gone = 0;
    FakeWorker w;
    Event walk, e;
    std::shared_ptr<EventManager::RetryState> state;
    Mgr().IssueRescan(1, "/a", false);
    ASSERT_EQ(Mgr().PullEvent(&w, walk, &state), 0);
    EXPECT_EQ(state, nullptr);
    Mgr().IssueExpand(1, "/b");
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/a/x"));
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/a/y"));
    ASSERT_EQ(Mgr().LeaveWalk(&w, walk, std::make_shared<Left>(&gone), 1), 0);
    EXPECT_EQ(EventManagerTestAccess::Workers(), 0u);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 4);
    FakeWorker other, third;
    Event e2;
    ASSERT_EQ(Mgr().PullEvent(&other, e, &state), 0);
    EXPECT_EQ(e.m_path, ustring("/a/x"));  // the tree first
    EXPECT_EQ(state, nullptr);
    ASSERT_EQ(Mgr().PullEvent(&third, e2, &state), 0);
    EXPECT_EQ(e2.m_path, ustring("/a/y"));
    // Two events in the tree: the walk waits for room, and the walk behind it waits too.
    EXPECT_EQ(Mgr().PullEvent(&w, walk, &state), -1);
    EXPECT_EQ(Mgr().DoneEvent(&other, e), 0);
    ASSERT_EQ(Mgr().PullEvent(&w, walk, &state), 0);
    EXPECT_TRUE(walk.isRescan());
    EXPECT_EQ(walk.m_path, ustring("/a"));  // ahead of the walk filed after it began
    EXPECT_NE(state, nullptr);
    state.reset();
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(Mgr().DoneEvent(&third, e2), 0);

    struct Case {
        const char* name;
        std::function<void()> push;
        int waiting;  // walks waiting after the push
    } cases[] = {
        {"a rescan of the same folder",
         [] { EventManager::getInstance().IssueRescan(1, "/a", false); }, 2},
        {"a rescan of the root", [] { EventManager::getInstance().IssueRescan(1, "/", false); },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Mgr().LeaveWalk(&w, walk, std::make_shared<Left>(&gone), 0), 0);
        const int before = gone;
        c.push();
        EXPECT_EQ(gone, before + 1);
        EXPECT_EQ(Mgr().GetAllPendingEventCount(1), c.waiting);
        ASSERT_EQ(Mgr().PullEvent(&w, walk, &state), 0);
        EXPECT_EQ(state, nullptr);
    }
    // A merging rescan of "/a" is another walk: the one left goes on.
    ASSERT_EQ(Mgr().LeaveWalk(&w, walk, std::make_shared<Left>(&gone), 0), 0);
    const int before = gone;
    Mgr().IssueRescan(1, "/a", true);
    EXPECT_EQ(gone, before);
    EXPECT_EQ(Mgr().LeaveWalk(&w, Ev(1, Event::EV_MODIFY, "/a/y"), nullptr, 0), -1);
    EXPECT_EQ(Mgr().LeaveWalk(&w, Ev(9, Event::EV_CREATE, "/", Event::F_DIR | Event::F_EXPAND),
                              nullptr, 0),
              -1);
}

// The walks filed behind a walk left part way wait for it, so they do not count toward its
// room: more of them than its room (new folders found meanwhile) must not keep it, and with
// it themselves, waiting for good.
TEST_F(EventManagerTest, WalksBehindAWalkLeftPartWayDoNotHoldItUp) {
    FakeWorker w;
    Event walk;
    Mgr().IssueRescan(1, "/", false);
    ASSERT_EQ(Mgr().PullEvent(&w, walk), 0);
    const std::vector<std::string> behind = {"/a", "/b", "/c", "/d"};
    for (const std::string& d : behind) Mgr().IssueExpand(1, d.c_str());
    ASSERT_EQ(Mgr().LeaveWalk(&w, walk, std::make_shared<EventManager::RetryState>(), 2), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 5);
    ASSERT_EQ(Mgr().PullEvent(&w, walk), 0);
    EXPECT_TRUE(walk.isRescan());
    EXPECT_EQ(Mgr().DoneEvent(&w, walk), 0);
    for (const std::string& d : behind) {
        ASSERT_EQ(Mgr().PullEvent(&w, walk), 0);
        EXPECT_EQ(walk.m_path, ustring(d.c_str()));
        EXPECT_EQ(Mgr().DoneEvent(&w, walk), 0);
    }
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 0);
}

// A failed attempt's event waits out its delay in place while the rest goes out, and what
// the worker left with it reaches the worker that takes that very event next, or no one.
TEST_F(EventManagerTest, DeferredEventWaitsAndCarriesItsStateToTheNextTaker) {
    struct Left : EventManager::RetryState {
        explicit Left(int* gone) : gone(gone) {}
        ~Left() override { ++*gone; }
        int* gone;
    };
    FakeWorker w1, w2;
    int gone = 0;
    Event e, other;
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/poison", 0, "v1"));
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/good", 0, "g"));
    ASSERT_EQ(Mgr().PullEvent(&w1, e), 0);
    ASSERT_EQ(e.m_path, ustring("/poison"));
    ASSERT_EQ(Mgr().DeferEvent(&w1, e, 3600 * 1000, std::make_shared<Left>(&gone)), 0);
    EXPECT_EQ(EventManagerTestAccess::Workers(), 0u);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 2);  // still counted while it waits
    ASSERT_EQ(Mgr().PullEvent(&w2, other), 0);
    EXPECT_EQ(other.m_path, ustring("/good"));
    EXPECT_EQ(Mgr().PullEvent(&w1, e), -1);
    EXPECT_EQ(Mgr().DoneEvent(&w2, other), 0);

    // Due at once: the same event, with its state.
    Mgr().ClearSession(1);
    EXPECT_EQ(gone, 1);  // a cleared pool drops what was left
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/poison", 0, "v1"));
    ASSERT_EQ(Mgr().PullEvent(&w1, e), 0);
    ASSERT_EQ(Mgr().DeferEvent(&w1, e, 0, std::make_shared<Left>(&gone)), 0);
    std::shared_ptr<EventManager::RetryState> state;
    ASSERT_EQ(Mgr().PullEvent(&w2, e, &state), 0);
    EXPECT_NE(state, nullptr);
    state.reset();
    EXPECT_EQ(gone, 2);

    // A newer change filed while the worker held it goes out at once, without the state.
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/poison", 0, "v2"));
    ASSERT_EQ(Mgr().DeferEvent(&w2, e, 3600 * 1000, std::make_shared<Left>(&gone)), 0);
    EXPECT_EQ(gone, 3);
    ASSERT_EQ(Mgr().PullEvent(&w1, e, &state), 0);
    EXPECT_EQ(e.m_data_hash, ustring("v2"));
    EXPECT_EQ(state, nullptr);

    // A newer change filed after the deferral takes the node's place: the state is stale.
    ASSERT_EQ(Mgr().DeferEvent(&w1, e, 3600 * 1000, std::make_shared<Left>(&gone)), 0);
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/poison", 0, "v3"));
    ASSERT_EQ(Mgr().PullEvent(&w2, e, &state), 0);
    EXPECT_EQ(e.m_data_hash, ustring("v3"));
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(gone, 4);
    EXPECT_EQ(Mgr().DoneEvent(&w2, e), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 0);
}

// A retry state belongs to the one change it was left with. Local events carry no size, time
// or hash, so a user's next edit of the path looks like the change that failed: it must not
// inherit that change's failures (it would be set aside at its first attempt). What happens
// to the path while the deferred event waits decides whether the next taker gets the state.
TEST_F(EventManagerTest, ARetryStateLastsAsLongAsItsChange) {
    struct Left : EventManager::RetryState {
        explicit Left(int* gone) : gone(gone) {}
        ~Left() override { ++*gone; }
        int* gone;
    };
    constexpr uint32_t D = Event::F_DIR, S = Event::F_SERVER;
    auto server = [](Event::Type type, const std::string& path, uint64_t sync_id,
                     uint32_t mode = 0) {
        Event e = Ev(1, type, path, mode);
        e.m_sync_id = e.m_max_id = sync_id;
        return e;
    };
    struct Case {
        const char* what;
        Event failing;                  // the event whose attempt failed
        std::vector<Event> meanwhile;   // pushed while it waits (server events get F_SERVER)
        bool state_kept;
    } cases[] = {
        {"nothing happens", Ev(1, Event::EV_MODIFY, "/d/f"), {}, true},
        {"the user edits the file again", Ev(1, Event::EV_MODIFY, "/d/f"),
         {Ev(1, Event::EV_MODIFY, "/d/f")}, false},
        {"a new file of the name", Ev(1, Event::EV_CREATE, "/d/f"),
         {Ev(1, Event::EV_CREATE, "/d/f")}, false},
        {"a folder's own change, again", Ev(1, Event::EV_MODIFY, "/d/e", D),
         {Ev(1, Event::EV_MODIFY, "/d/e", D)}, false},
        // The change list pulled again: the merge keeps the waiting version, and its state.
        {"the same server change again", server(Event::EV_MODIFY, "/d/f", 9),
         {server(Event::EV_MODIFY, "/d/f", 9)}, true},
        {"a newer server change", server(Event::EV_MODIFY, "/d/f", 9),
         {server(Event::EV_MODIFY, "/d/f", 10)}, false},
        // The folder's removal purges the waiting event; the same change filed afterwards is
        // a change of its own.
        {"the folder is removed, the file made again", Ev(1, Event::EV_MODIFY, "/d/f"),
         {Ev(1, Event::EV_REMOVE, "/d", D), Ev(1, Event::EV_MODIFY, "/d/f")}, false},
        {"another file of the folder changes", Ev(1, Event::EV_MODIFY, "/d/f"),
         {Ev(1, Event::EV_MODIFY, "/d/g")}, true},
        // A server removal of the folder purges only server events below it.
        {"the server removes the folder of a local change", Ev(1, Event::EV_MODIFY, "/d/f"),
         {server(Event::EV_REMOVE, "/d", 20, D)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mgr().ClearSession(1);
        FakeWorker w1, w2;
        int gone = 0;
        auto push = [&](const Event& e) {
            if (e.m_mode & S || e.m_sync_id != 0) {
                Mgr().PushServerEvent(e);
            } else {
                Mgr().PushLocalEvent(e);
            }
        };
        push(c.failing);
        Event e;
        ASSERT_EQ(Mgr().PullEvent(&w1, e), 0);
        // Due at once: whatever comes out next for the path shows what it carries.
        ASSERT_EQ(Mgr().DeferEvent(&w1, e, 0, std::make_shared<Left>(&gone)), 0);
        for (const Event& m : c.meanwhile) push(m);
        // A state that no longer belongs is dropped at once, not at the next hand-out.
        EXPECT_EQ(gone, c.state_kept ? 0 : 1);
        std::shared_ptr<EventManager::RetryState> state;
        Event next;
        bool found = false;
        for (int i = 0; i < 8 && !found; ++i) {
            ASSERT_EQ(Mgr().PullEvent(&w2, next, &state), 0);
            found = next.m_path == c.failing.m_path && next.isDir() == c.failing.isDir();
            if (!found) {
                EXPECT_EQ(Mgr().DoneEvent(&w2, next), 0);  // what blocks it, or a sibling
            }
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(state != nullptr, c.state_kept);
        state.reset();
        EXPECT_EQ(Mgr().DoneEvent(&w2, next), 0);
        EXPECT_EQ(gone, 1);
    }
    Mgr().ClearSession(1);
}

// A session removed and added again with another folder: its old events are gone, and new
// status rows name the new folder.
TEST_F(EventManagerTest, ClearSessionEmptiesThePoolInPlace) {
    FakeWorker w;
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/old1"));
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/old2"));
    Event e;
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    Mgr().ClearSession(1);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 0);
    EXPECT_EQ(EventManagerTestAccess::Workers(), 0u);
    EXPECT_EQ(Mgr().DoneEvent(&w, e), 0);

    Registry::Entry moved;
    moved.sess_id = 1;
    moved.local_path = Folder(3).c_str();
    Registry::getInstance().Set(moved);
    ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/new"));
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(e.m_path, ustring("/new"));
    EXPECT_EQ(Rows(), Folder(3) + "/new|0|2\n");
}

// A walk counts as the session's work until it ends, also while a worker carries it out and
// before it has filed what it found.
TEST_F(EventManagerTest, WalkInWorkCountsAsPending) {
    FakeWorker w;
    Mgr().IssueRescan(1, "/", false);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);
    Event e;
    ASSERT_EQ(Mgr().PullEvent(&w, e), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(2), 0);
    Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/found.txt"));  // what the walk finds
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 2);
    ASSERT_EQ(Mgr().DoneEvent(&w, e), 0);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(1), 1);
}

TEST_F(EventManagerTest, CountsAndCompletionWithoutAPool) {
    FakeWorker w;
    Event e;
    EXPECT_EQ(Mgr().DoneEvent(&w, e), 0);  // holds nothing
    EXPECT_EQ(Mgr().GetPendingServerEvent(5), 0);
    EXPECT_EQ(Log().find("no id found"), std::string::npos);
    EXPECT_EQ(Mgr().GetAllPendingEventCount(5), 0);
    EXPECT_NE(Log().find("): ========= no id found <5>====================\n"), std::string::npos);
    EXPECT_EQ(Mgr().PullEvent(&w, e), -1);
}

// A push writes its status row after it has let go of the manager's lock: while another writer
// of the file-status database holds it up (a worker's removals, a commit), a worker still takes
// the pushed event and hands the next one in; the row is written once the writer is done, and a
// removal of the path that comes after the push removes it.
TEST_F(EventManagerTest, APushWaitsForTheStatusFileOutsideTheManagersLock) {
    const std::string p = Folder(1) + "/held.txt";
    std::unique_lock<std::mutex> writer = FileStatusDB::HoldWriters();
    auto push = std::async(std::launch::async,
                           [] { Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/held.txt")); });
    FakeWorker w;
    auto pull = std::async(std::launch::async, [&w] {
        for (;;) {
            Event e;
            if (Mgr().PullEvent(&w, e) == 0) return e.m_path;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool pulled = pull.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(pulled) << "the worker waited for the status file's writer";
    EXPECT_EQ(push.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the row was written while its writers' lock was held";
    writer.unlock();
    push.get();
    EXPECT_EQ(pull.get(), ustring("/held.txt"));
    EXPECT_EQ(Rows(), p + "|0|2\n");
    // Queued behind a writer and removed after it: the removal has the last word.
    writer.lock();
    auto again = std::async(std::launch::async,
                            [] { Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/again.txt")); });
    // Filed (and so its row queued) once the manager counts it beside the held event.
    for (int i = 0; i < 500 && Mgr().GetAllPendingEventCount(1) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writer.unlock();
    EXPECT_EQ(FileStatusDB::rmFileStatByPath((Folder(1) + "/again.txt").c_str()), 0);
    again.get();
    EXPECT_EQ(Rows(), p + "|0|2\n");
    Event e;
    ASSERT_EQ(Mgr().DoneEvent(&w, e), 0);
}

TEST_F(EventManagerTest, StatusRowCalls) {
    const std::string p = Folder(1) + "/x y/it's.txt";
    EXPECT_EQ(EventManager::SyncingEvent2FStatDB(p.c_str(), false), 0);
    EXPECT_EQ(EventManager::SyncingEvent2FStatDB((Folder(1) + "/dir").c_str(), true), 0);
    EXPECT_EQ(Rows(), Folder(1) + "/dir|1|2\n" + p + "|0|2\n");
    EXPECT_EQ(EventManager::SyncedEvent2FStatDB(p.c_str()), 0);
    EXPECT_EQ(Rows(), Folder(1) + "/dir|1|2\n");
    FileStatusDB::destroy();
    EXPECT_EQ(EventManager::SyncingEvent2FStatDB(p.c_str(), false), -1);
    EXPECT_NE(Log().find("): Failed to set syncing event into FStatDB at path ["), std::string::npos);
    EXPECT_EQ(EventManager::SyncedEvent2FStatDB(p.c_str()), -1);
    EXPECT_NE(Log().find("): Failed to rm synced event from FStatDB by path ["), std::string::npos);
}

}  // namespace
