// The server-event puller against the reference storage server: the error tables of both
// pullers, the request, the cursor that moves only after the workers, the waits the workers
// are given up on, hostile replies, the sessions it leaves alone, fairness, and stop.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <set>
#include <thread>

#include "client/core/session/ui-ipc.h"
#include "include/error-code.h"
#include "lib/channel.h"
#include "tests/client/core/pull/puller_fixture.h"
#include "tests/client/core/ui_listener_fixture.h"

namespace {

using namespace std::chrono_literals;
using pullfix::Eventually;
using pullfix::FakeEvents;
using pullfix::FastWaits;
using pullfix::TestProgressSyncer;
using pullfix::TestSyncer;

// A daemon code as the notification carries it (sign-extended to 64 bits).
std::string Wire(int code) { return std::to_string(static_cast<uint64_t>(static_cast<int64_t>(code))); }

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

class SyncerTest : public pullfix::PullerTest {
protected:
    SyncerTest() {
        s.events = &ev;
        s.waits = FastWaits();
    }
    ~SyncerTest() override {
        if (running) {
            s.Stop();
            s.Join();
        }
    }
    void Start() {
        s.Resume();  // clears the abort flag a previous Stop left set
        ASSERT_EQ(s.Run(), 0);
        running = true;
    }
    void StopThread() {
        s.Stop();
        s.Join();
        running = false;
    }
    // One pass for the session after the current one, as the loop runs it.
    int Pass() {
        s.SetState(Task::RUN);
        if (s.UpdateContext() != 0) return 1;
        return s.PullEvent();
    }
    size_t PullsOfView(uint64_t view) {
        size_t n = 0;
        for (const std::string& r : Pulls())
            if (Member(r, "view_id") == std::to_string(view)) ++n;
        return n;
    }

    FakeEvents ev;
    TestSyncer s;
    bool running = false;
};

// Every row of both tables: the action, the wait it leads to, and who hears of it.
TEST_F(SyncerTest, HandleErrorRowsOfBothPullersWithTheirWaitsAndNotifications) {
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    Register(5);
    ASSERT_EQ(s.UpdateContext(), 0);
    TestProgressSyncer p;

    enum Who { kNobody, kSession, kConnection };
    struct Row {
        int code;
        int syncer_action;
        Who who;
        int progress_action;
    } rows[] = {
        {ERR_OK, 0, kNobody, 0},
        {ERR_INT, 1, kNobody, 2},
        {ERR_IO, 1, kNobody, 1},
        {ERR_SYS, 1, kNobody, 1},
        {ERR_INVAL, -1, kNobody, -1},
        {ERR_PROTO, -1, kNobody, -1},
        {ERR_AUTH, 1, kConnection, 2},
        {ERR_SERVER, 1, kNobody, 1},
        {ERR_CONFLICT, -1, kNobody, -1},
        {ERR_TIMEOUT, 1, kNobody, 1},
        {ERR_VERSION, 1, kConnection, 2},
        {ERR_NOENT, -1, kNobody, -1},
        {ERR_USER, -1, kNobody, -1},
        {ERR_PASSWORD, -1, kNobody, -1},
        {ERR_NAXDISABLE, 1, kSession, 2},
        {ERR_QUOTA, -1, kNobody, -1},
        {ERR_DISKFULL, -1, kNobody, -1},
        {ERR_SYNCFOLDER_MISS, -1, kNobody, -1},
        {ERR_VIEW, 1, kSession, 2},
        {ERR_PERMISS, 1, kSession, 2},
        {ERR_VIEW_PATH, 1, kNobody, 2},
        {ERR_CH_CONNECTION_ABORT, -1, kNobody, -1},  // outside the tables
        {ERR_LOCKED_FILE, -1, kNobody, -1},
        {1, -1, kNobody, -1},
    };
    const Puller::Waits defaults;
    auto wait_of = [&](int action) { return defaults.action_ms[action < 0 ? 1 : action] / 1000; };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(s.HandleError(r.code), r.syncer_action);
        EXPECT_EQ(p.HandleError(r.code), r.progress_action);
        EXPECT_EQ(wait_of(r.syncer_action), r.syncer_action == 0 ? 0u : 3u);
        EXPECT_EQ(wait_of(r.progress_action),
                  r.progress_action == 0 ? 0u : r.progress_action == 2 ? 120u : 3u);
        const std::string line = ui.Next(r.who == kNobody ? 100 : 5000);
        switch (r.who) {
        case kNobody:
            EXPECT_EQ(line, "");
            break;
        case kSession:
            EXPECT_NE(line.find(R"("notify": "error")"), std::string::npos) << line;
            EXPECT_NE(line.find(R"("session_id": 5)"), std::string::npos) << line;
            EXPECT_NE(line.find(R"("error_type": )" + Wire(r.code)), std::string::npos) << line;
            break;
        case kConnection:
            EXPECT_NE(line.find(R"("connection_id": 7)"), std::string::npos) << line;
            EXPECT_NE(line.find(R"("error_type": )" + Wire(r.code)), std::string::npos) << line;
            break;
        }
    }
    EXPECT_NE(log.Text().find("Syncer: unexpected error code [-15]."), std::string::npos);
    EXPECT_NE(log.Text().find("ProgressSyncer: unknown error code [-21]."), std::string::npos);
}

// Server error numbers reach the daemon's codes; an "error" reply is never processed, even
// when it also carries changes and a new sync id.
TEST_F(SyncerTest, ErrorRepliesMapAndAreNeverProcessed) {
    Register(5);
    Put("/a");
    struct Case {
        uint32_t number;
        int code;
    } cases[] = {
        {0x3002, ERR_PERMISS}, {0x4001, ERR_QUOTA},   {0x4002, ERR_DISKFULL},
        {0x3003, ERR_VIEW_PATH}, {0x1001, ERR_AUTH},  {0x2003, ERR_AUTH},
        {0x3001, ERR_VIEW},    {0x5001, ERR_VERSION}, {0x7001, ERR_SERVER},  // internal
        {0x9001, ERR_SERVER},  {0x0005, ERR_SERVER},  {0xF000, ERR_SERVER},  // unhandled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        server.Command(R"({"op": "clear_faults"})");
        server.Fault(R"("action": "pull_event", "reply": {"error": {"code": )" +
                     std::to_string(c.number) +
                     R"(}, "alive": 300, "next_sync_id": 9, "event_list": [{"path": "/a", )"
                     R"("sync_id": 9, "is_dir": 0, "is_removed": 0}]})");
        EXPECT_EQ(Pass(), c.code);
        EXPECT_TRUE(ev.Paths().empty());
        EXPECT_EQ(StoredSyncId(5), "0");
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("Server error(invalid path in view): 12291"), std::string::npos);
    EXPECT_NE(text.find("server error: 28673"), std::string::npos);
    EXPECT_NE(text.find("PullEvent: response: "), std::string::npos);
}

// The loop after an internal server error: a 3 s class wait, never an instant re-pull.
TEST_F(SyncerTest, InternalServerErrorIsRetriedAfterAWaitThread) {
    Register(5);
    server.Fault(R"("action": "pull_event", "error": 28673)");
    Start();
    std::this_thread::sleep_for(1s);
    StopThread();
    // 1 s with a retry wait of 200 ms: about five pulls, not hundreds.
    EXPECT_GE(Pulls().size(), 2u);
    EXPECT_LE(Pulls().size(), 7u);
}

// One session, nothing new: the request as the server decodes it, the up-to-date rest, and
// an event database that nobody writes.
TEST_F(SyncerTest, RequestAndTheRestWhenEverySessionIsUpToDateThread) {
    Register(5, 3, false, "/docs");
    Start();
    ASSERT_TRUE(Eventually([&] { return Pulls().size() >= 1; }));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return Pulls().size() >= 2; }));
    const auto gap = std::chrono::steady_clock::now() - first;
    StopThread();
    EXPECT_GE(gap, 250ms);  // the rest (300 ms here), not the idle wait
    const std::string r = Pulls()[0];
    EXPECT_EQ(peerfix::JsonRaw(r, "header_hex"), "\"5ea107c33c060000\"");
    EXPECT_EQ(peerfix::JsonRaw(r, "request"),
              R"({"action": "pull_event", "agent": {"platform": "Windows", "version": )"
              R"({"build": 2570, "major": 2, "minor": 1}}, "node_id": 105, "path": "/docs", )"
              R"("recursive": 1, "session": "S3cr3t-session", "sync_id": 0, "view_id": 3})");
    EXPECT_EQ(StoredSyncId(5), "0");
    const std::string text = log.Text();
    EXPECT_NE(text.find("session '5' is uptodate."), std::string::npos);
    EXPECT_NE(text.find("all session is uptodate, wait for 5 seconds."), std::string::npos);
    EXPECT_EQ(text.find("S3cr3t"), std::string::npos);  // the session is masked
}

// Changes go to the builders in array order; the cursor moves only once no server event of
// the session is pending, and the next pull asks from there.
TEST_F(SyncerTest, CursorIsStoredOnlyAfterTheWorkersAreDone) {
    Register(5);
    Put("/a");
    Put("/b");
    Put("/c");
    int rc = 99;
    std::thread pass([&] { rc = Pass(); });
    ASSERT_TRUE(Eventually([&] { return ev.Paths().size() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(StoredSyncId(5), "0");
    ev.pending = 0;
    pass.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ev.Paths(), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(StoredSyncId(5), "3");

    EXPECT_EQ(Pass(), 0);
    EXPECT_EQ(Member(Pulls().back(), "sync_id"), "3");
    EXPECT_EQ(ev.Paths().size(), 3u);
    EXPECT_NE(log.Text().find("session '5' is uptodate."), std::string::npos);
}

// A version that a later element of the same list removes is not queued: the path's state is
// the removal; nor is a file's version that a later one replaces (/g). Removals, and versions
// after a removal, are queued as they come.
TEST_F(SyncerTest, VersionRemovedLaterInTheSameListIsSkipped) {
    Register(5);
    server.Fault(R"("action": "pull_event", "reply": {"alive": 300, "next_sync_id": 9, )"
                 R"("event_list": [)"
                 R"({"path": "/f", "sync_id": 1, "is_dir": 0, "is_removed": 0}, )"
                 R"({"path": "/g", "sync_id": 2, "is_dir": 0, "is_removed": 0}, )"
                 R"({"path": "/h", "sync_id": 3, "is_dir": 1, "is_removed": 1}, )"
                 R"({"path": "/f", "sync_id": 4, "is_dir": 0, "is_removed": 1}, )"
                 R"({"path": "/h", "sync_id": 5, "is_dir": 1, "is_removed": 0}, )"
                 R"({"path": "/g", "sync_id": 6, "is_dir": 0, "is_removed": 0}]})");
    int rc = 99;
    std::thread pass([&] { rc = Pass(); });
    ASSERT_TRUE(Eventually([&] { return ev.Paths().size() >= 4; }));
    ev.pending = 0;
    pass.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ev.Paths(), (std::vector<std::string>{"/h", "/f", "/h", "/g"}));
    EXPECT_EQ(StoredSyncId(5), "9");
}

// Each way the wait for the workers is given up keeps the cursor where it was.
TEST_F(SyncerTest, WorkersWaitGivenUpKeepsTheCursorThread) {
    struct Case {
        const char* name;
        std::function<void(TestSyncer&)> act;
        const char* line;
    } cases[] = {
        {"paused", [](TestSyncer&) { Registry::getInstance().SetPause(5, true); },
         "session 5 is paused while there are events"},
        {"removed", [](TestSyncer&) { Registry::getInstance().Clear(5); },
         "session 5 is removed while there are events"},
        {"bound", [](TestSyncer&) {}, "pending server events after"},
        {"stopped", [](TestSyncer& t) { t.Stop(); }, "Program stopped while syncing files ..."},
    };
    size_t listed = 0;  // the server's changes so far: each pass pulls them all (cursor 0)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry::getInstance().Clear();
        Register(5);
        server.Command(R"({"op": "clear_faults"})");
        const int id = Put(std::string("/") + c.name);
        ++listed;
        s.context.clear();
        s.waits.workers_ms = std::string(c.name) == "bound" ? 300 : 5000;
        ev.pending = 0;
        const size_t queued = ev.Paths().size();
        int rc = 99;
        std::thread pass([&] { rc = Pass(); });
        // The whole batch is queued, so the puller is in its wait (a removal seen while it
        // still queues ends the batch another way).
        ASSERT_TRUE(Eventually([&] { return ev.Paths().size() >= queued + listed; }));
        c.act(s);
        const auto t0 = std::chrono::steady_clock::now();
        pass.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_EQ(rc, ERR_INT);
        EXPECT_EQ(StoredSyncId(5), "0") << "batch up to " << id;
        EXPECT_NE(log.Text().find(c.line), std::string::npos);
    }
    EXPECT_NE(log.Text().find("ProcessEvents: interrupted while waiting events being done ..."),
              std::string::npos);
}

// Replies a server must not send: the cursor keeps its place, nothing is queued, and nothing
// is written outside the database.
TEST_F(SyncerTest, HostileRepliesMoveNoCursorAndWriteNothing) {
    struct Case {
        const char* name;
        std::string reply;
        int rc;
        const char* stored;
        size_t queued;
    } cases[] = {
        {"no next_sync_id", R"({"alive": 300, "event_list": [{"path": "/x", "sync_id": 9}]})",
         ERR_SERVER, "4", 0},
        {"binary member", R"({"alive": 300, "next_sync_id": 9, "blob": {"$hex": "00ff00ff"}})",
         ERR_IO, "4", 0},
        {"binary in a change",
         R"({"alive": 300, "next_sync_id": 9, "event_list": [{"path": "/x", "sync_id": 9, )"
         R"("file": {"data": {"$hex": "6162"}}}]})",
         ERR_IO, "4", 0},
        // Any id other than the base is news, a smaller one too.
        {"smaller next id", R"({"alive": 300, "next_sync_id": 2, "event_list": []})", 0, "2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry::getInstance().Clear();
        const Registry::Entry e = Register(5);
        ASSERT_EQ(e.event_db->setSyncId(4), 0);
        const std::set<std::string> before_store = Names(stores[5]->dir.path());
        const std::set<std::string> before_root = Names("/");
        server.Command(R"({"op": "clear_faults"})");
        server.Fault(R"("action": "pull_event", "reply": )" + c.reply);
        s.context.clear();
        EXPECT_EQ(Pass(), c.rc);
        EXPECT_EQ(StoredSyncId(5), c.stored);
        EXPECT_EQ(ev.Paths().size(), c.queued);
        EXPECT_EQ(Names(stores[5]->dir.path()), before_store);
        EXPECT_EQ(Names("/"), before_root);
    }
}

// Sessions the puller must not pull, and passes that must not be sent.
TEST_F(SyncerTest, SessionsAndPassesThatSendNothingThread) {
    struct Case {
        const char* name;
        std::function<void()> set_up;
        const char* line;  // "" for none
    } cases[] = {
        {"queued resume condition",
         [this] {
             Register(5);
             ResumeCondition c;
             c.sess_id = 5;
             ProgressCache::getInstance()->addProgressEntry(77, c);
         },
         "session '5' is in ProgrssCache."},
        {"paused", [this] { Register(5, 1, true); }, ""},
        {"unreadable sync id",
         [this] { Register(5).event_db->destroy(); },
         "cannot read the sync id of session 5, not pulled"},
        {"no pool", [this] { Register(5); g_pool.store(nullptr); }, ""},
        {"nothing registered", [] {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry::getInstance().Clear();
        pullfix::DrainQueue();
        const size_t pulls = Pulls().size();
        const int accepts = server.Stat("accepts");
        c.set_up();
        Start();
        std::this_thread::sleep_for(400ms);
        StopThread();
        g_pool.store(scope.pool());
        EXPECT_EQ(Pulls().size(), pulls);
        EXPECT_EQ(server.Stat("accepts"), accepts);
        if (*c.line) {
            EXPECT_NE(log.Text().find(c.line), std::string::npos);
        }
    }
    // Once the condition is done the session is pulled again.
    Registry::getInstance().Clear();
    Register(5);
    ResumeCondition c;
    c.sess_id = 5;
    ProgressCache::getInstance()->addProgressEntry(77, c);
    Start();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(PullsOfView(1), 0u);
    ProgressCache::getInstance()->rmProgressEntry(77);
    EXPECT_TRUE(Eventually([&] { return PullsOfView(1) >= 1; }));
}

// An idle puller (nothing it may pull) sleeps through its whole wait unless the event manager
// has news: a resumed session is pulled at once; a stop ends the wait at once too.
TEST_F(SyncerTest, IdleWaitEndsOnNewsAndOnStopThread) {
    s.waits.idle_ms = 20000;
    Register(5, 1, true);  // paused: the puller goes idle
    Start();
    std::this_thread::sleep_for(300ms);
    Registry::getInstance().SetPause(5, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(PullsOfView(1), 0u);  // the flag alone does not end the wait
    EventManager::getInstance().Wake();
    EXPECT_TRUE(Eventually([&] { return PullsOfView(1) >= 1; }, 2s));

    Registry::getInstance().SetPause(5, true);
    std::this_thread::sleep_for(s.waits.rest_ms * 1ms + 300ms);  // idle again
    const auto t0 = std::chrono::steady_clock::now();
    StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A paused session is skipped on every turn and keeps off the rest; the others are pulled.
TEST_F(SyncerTest, PausedSessionIsSkippedAndHoldsOffTheRestThread) {
    Register(1, 1);
    Register(2, 2, true);
    Start();
    ASSERT_TRUE(Eventually([&] { return PullsOfView(1) >= 4; }));
    StopThread();
    EXPECT_EQ(PullsOfView(2), 0u);
    EXPECT_EQ(log.Text().find("all session is uptodate"), std::string::npos);
}

// A session removed after it counted as up to date no longer counts, in either direction: a
// newcomer must be pulled before the rest, and the rest comes once it has been.
TEST_F(SyncerTest, RemovedSessionNoLongerCountsAsUpToDate) {
    Register(1, 1);
    Register(3, 3);
    s.SetState(Task::RUN);
    ASSERT_EQ(Pass(), 0);  // session 1
    ASSERT_EQ(Pass(), 0);  // session 3: the rest
    ASSERT_EQ(s.uptodate_set.size(), 0u);
    const size_t rests = 1;
    auto rest_lines = [&] {
        size_t n = 0;
        const std::string text = log.Text();
        for (size_t at = 0; (at = text.find("all session is uptodate", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    ASSERT_EQ(rest_lines(), rests);

    ASSERT_EQ(Pass(), 0);  // session 1 counts
    Registry::getInstance().Clear(1);
    Register(4, 4);
    ASSERT_EQ(Pass(), 0);  // session 3 counts; 4 has not been pulled
    EXPECT_EQ(rest_lines(), rests);
    ASSERT_EQ(Pass(), 0);  // session 4: now every registered session is up to date
    EXPECT_EQ(rest_lines(), rests + 1);
    EXPECT_EQ(PullsOfView(4), 1u);
}

// A stop ends the thread within about a second whether it waits for a reply or for the
// workers.
TEST_F(SyncerTest, StopEndsTheThreadWithinASecond) {
    struct Case {
        const char* name;
        bool slow_reply;
    } cases[] = {{"reply wait", true}, {"workers wait", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry::getInstance().Clear();
        Register(5);
        server.Command(R"({"op": "clear_faults"})");
        if (c.slow_reply) server.Fault(R"("action": "pull_event", "delay": 8)");
        else Put(std::string("/") + c.name);
        const size_t pulls = Pulls().size();
        ev.pending = 0;
        const size_t queued = ev.Paths().size();
        s.context.clear();
        Start();
        if (c.slow_reply) {
            ASSERT_TRUE(Eventually([&] { return Pulls().size() > pulls; }));
        } else {
            ASSERT_TRUE(Eventually([&] { return ev.Paths().size() > queued; }));
        }
        std::this_thread::sleep_for(100ms);
        const auto t0 = std::chrono::steady_clock::now();
        StopThread();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        EXPECT_EQ(StoredSyncId(5), "0");
    }
    EXPECT_NE(log.Text().find("Syncer: stop working, now on view_id 1, sync_id 0."),
              std::string::npos);
}

// With TLS the puller's new connection asks for encryption before "connect" and reports the
// server's build; the resume puller leaves the build alone.
TEST(SyncerTls, EncryptsBeforeConnectAndOnlyTheSyncerReportsTheBuild) {
    testsupport::TempDir pki;
    testsupport::TlsCa ca(pki.path());
    testsupport::TlsCert cert = ca.Issue("server");
    srvfix::ServerOptions opt;
    opt.cert = cert.cert;
    opt.key = cert.key;
    opt.build = "2601";
    srvfix::ReferenceServer server(opt);
    srvfix::PoolScope scope(server.port(), server.session(), true, 1);
    Channel::SetCAFile(ca.ca_cert());
    Registry::getInstance().Clear();
    pullfix::DrainQueue();
    testsupport::TempDir dir;
    Registry::Entry e;
    e.sess_id = 5;
    e.view_id = 1;
    e.remote_path = "/";
    e.event_db = std::make_shared<FileEventDB>();
    ASSERT_EQ(e.event_db->initialize((dir / "event.db").c_str()), 0);
    Registry::getInstance().Set(e);

    FakeEvents ev;
    TestProgressSyncer p;
    p.events = &ev;
    ResumeCondition c;
    c.sess_id = 5;
    c.filter_type = -12;
    c.filter_desc = "txt";
    ProgressCache::getInstance()->addProgressEntry(1, c);
    g_server_version = 0;
    p.SetState(Task::RUN);
    ASSERT_EQ(p.UpdateContext(), 0);
    EXPECT_EQ(p.PullEvent(), 0);
    EXPECT_EQ(g_server_version.load(), 0);

    Connection::AdvanceClockForTest(1000);  // the kept connection has expired
    TestSyncer s;
    s.events = &ev;
    s.SetState(Task::RUN);
    ASSERT_EQ(s.UpdateContext(), 0);
    EXPECT_EQ(s.PullEvent(), 0);
    EXPECT_EQ(g_server_version.load(), 2601);

    std::vector<std::string> order;
    for (const std::string& r : server.Records()) {
        const std::string action = peerfix::JsonRaw(peerfix::JsonRaw(r, "request"), "action");
        if (!action.empty()) order.push_back(action + (peerfix::JsonRaw(r, "tls") == "true" ? "+tls" : ""));
    }
    const std::vector<std::string> greeting = {"\"encrypt_channel\"", "\"connect\"+tls",
                                               "\"pull_event\"+tls"};
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), greeting);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), greeting);
    Registry::getInstance().Clear();
    pullfix::DrainQueue();
}

}  // namespace
