// Removals: a local remove sent to the reference storage server (tests/peers) as one "remove"
// request, and the server delete expansion that narrows a remove to a folder's children. The
// session's event database is real and read back with the sqlite3 shell; queued events are
// taken from the real event manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "client/event-manager.h"
#include "include/error-code.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/core/server_fixture.h"
#include "tests/client/core/worker_fixture.h"

namespace {

using srvfix::PoolScope;
using srvfix::ReferenceServer;
using testsupport::WriteFile;
using wtest::MakeEvent;

constexpr uint32_t kDir = Event::F_DIR;

// Every event queued so far, one line each: type, flags, ids, path.
std::set<std::string> Queued() {
    // Draining is destructive: what this returns has left the queue, so a second call straight
    // after gives an empty set. Being a set, the result ignores the order of the events, and two
    // events with equal type, mode, ids and path collapse into one line.
    std::set<std::string> out;
    emtest::FakeWorker w;
    Event e;
    while (EventManager::getInstance().PullEvent(&w, e) == 0) {
        out.insert(std::to_string(e.m_type) + " mode=" + std::to_string(e.m_mode) + " " +
                   std::to_string(e.m_sync_id) + "/" + std::to_string(e.m_max_id) + " " +
                   e.m_path.c_str_utf8());
        EventManager::getInstance().DoneEvent(&w, e);
    }
    return out;
}

// Builds a record of an item that exists locally. A file gets size 1 and a fixed 32-digit
// checksum, a folder size 0 and no checksum. Tests that care about versions pass the ids the
// server gave, or shift them on purpose.
ClientFileEventInfo Row(const std::string& path, uint64_t sync, uint64_t max, bool dir = false) {
    ClientFileEventInfo r;
    r.path = path.c_str();
    r.fileType = dir ? 1 : 0;
    r.isExist = 1;
    r.syncID = sync;
    r.maxSyncID = max;
    r.fileSize = dir ? 0 : 1;
    r.fileModTime = 1700000000;
    r.fileCheckSum = dir ? "" : "0123456789abcdef0123456789abcdef";
    return r;
}

class RemoveRemoteTest : public ::testing::Test {
public:
    // The default argument lets the test framework construct the fixture without options. The
    // scope is built from the server's port and session, so `server` has to stay declared before
    // `scope`: members are initialised in declaration order.
    explicit RemoveRemoteTest(const srvfix::ServerOptions& opt = {})
        : server(opt), scope(server.port(), server.session()) {}
    void SetUp() override {
        s.Register();
        // The event manager is a singleton that outlives a test. Without this, events left by an
        // earlier test would show up in the next Queued().
        EventManager::getInstance().Clear();
    }
    // Stores the one-byte file "a" (hex 61) and returns the sync id the server gave it, so a case
    // can record the matching version without assuming a number.
    uint64_t Put(const std::string& path) {
        const std::string r = server.Command(R"({"op": "put", "view_id": 1, "path": ")" + path +
                                             R"(", "hex": "61"})");
        return std::stoull(peerfix::JsonRaw(r, "sync_id"));
    }
    uint64_t Mkdir(const std::string& path) {
        const std::string r =
            server.Command(R"({"op": "mkdir", "view_id": 1, "path": ")" + path + R"("})");
        return std::stoull(peerfix::JsonRaw(r, "sync_id"));
    }
    bool OnServer(const std::string& path) {
        return peerfix::JsonRaw(server.Command(R"({"op": "state", "view_id": 1, "path": ")" + path +
                                               R"("})"),
                                "exists") == "true";
    }
    void Store(const ClientFileEventInfo& r) { ASSERT_EQ(s.entry.event_db->setEventInfo(r), 0); }
    // The table holds paths without the leading slash, hence substr(1): "/a.txt" is looked up as
    // 'a.txt'. The shell ends its output with a line break, which the comparison includes. The
    // path is quoted but not escaped, so it must not hold a single quote.
    bool HasRow(const std::string& path) {
        return s.Sql("SELECT count(*) FROM eventinfo WHERE path = '" + path.substr(1) + "';") == "1\n";
    }
    // RemoveRemote of a local remove event of `path`, as the intake prepares it.
    int Run(const std::string& path, bool dir = false) {
        w.Prepare(s, MakeEvent(s.entry.sess_id, path, Event::EV_REMOVE, dir ? kDir : 0));
        return w.RemoveRemote();
    }

    ReferenceServer server;
    PoolScope scope;
    wtest::SessionFiles s;
    wtest::WorkerProbe w;
};

TEST_F(RemoveRemoteTest, RepliesDecideTheRecordAndWhatFollows) {
    // One row of the table: `setup` arranges the server, the record and the local disk, and the
    // other members state what must hold after a single RemoveRemote. The cases share one server
    // and one database, so the end of the loop undoes what each left behind.
    struct Case {
        const char* name;
        std::function<void(RemoveRemoteTest&)> setup;  // server, record and local item
        bool dir;
        int result;
        size_t requests;    // "remove" requests sent
        bool record_kept;
        bool on_server;     // the server still holds the path
        std::set<std::string> queued;
        bool fetched = false;  // the server's current version of the path is queued too
    } cases[] = {
        {"removed",
         [](RemoveRemoteTest& t) {
             const uint64_t id = t.Put("/a.txt");
             t.Store(Row("/a.txt", id, id));
         },
         false, 0, 1, false, false, {}},
        {"0xA001: the server has no such object",
         [](RemoveRemoteTest& t) { t.Store(Row("/a.txt", 5, 5)); }, false, 0, 1, false, false, {}},
        // Its announcement may have given way to the removal already: it is asked for now.
        {"0xA002 for a file: record dropped, the server's version fetched",
         [](RemoveRemoteTest& t) {
             // The record is 50 ahead of the id the server holds, so the two versions disagree and
             // the server refuses. The file stays there, and the event expected in the queue
             // carries the server's ids, not the recorded ones.
             const uint64_t id = t.Put("/a.txt");
             t.Store(Row("/a.txt", id + 50, id + 50));
         },
         false, 0, 1, false, true, {}, true},
        // A file put below the folder since its record was made.
        {"0xA002 for a folder: a rescan, record kept",
         [](RemoveRemoteTest& t) {
             // The id is taken before the child is put, so the record describes the folder as it
             // was without "new.txt". Taking it afterwards would make the record current and the
             // refusal would not come about.
             const uint64_t id = t.Mkdir("/d");
             t.Put("/d/new.txt");
             t.Store(Row("/d", id, id, true));
         },
         true, 0, 1, true, true,
         {"1 mode=" + std::to_string(Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN) + " 0/0 /d"}},
        {"a mapped code",
         [](RemoveRemoteTest& t) {
             const uint64_t id = t.Put("/a.txt");
             t.Store(Row("/a.txt", id, id));
             // The fault makes the server answer with an error instead of removing, so the path
             // stays on both sides. The record has to survive as well, since a later attempt takes
             // its ids from there.
             t.server.Fault(R"("action": "remove", "error": 12290)");  // 0x3002
         },
         false, ERR_PERMISS, 1, true, true, {}},
        {"an unhandled code is a retried server error",
         [](RemoveRemoteTest& t) {
             const uint64_t id = t.Put("/a.txt");
             t.Store(Row("/a.txt", id, id));
             t.server.Fault(R"("action": "remove", "error": 28673)");  // 0x7001
         },
         false, ERR_SERVER, 1, true, true, {}},
        {"made again locally: nothing sent",
         [](RemoveRemoteTest& t) {
             const uint64_t id = t.Put("/a.txt");
             t.Store(Row("/a.txt", id, id));
             WriteFile(t.s.local + "/a.txt", "new");
         },
         false, 0, 0, true, true, {}},
        {"a folder made again locally: nothing sent, its children compared",
         [](RemoveRemoteTest& t) {
             const uint64_t id = t.Mkdir("/d");
             t.Store(Row("/d", id, id, true));
             // The two children differ in opposite ways. "gone.txt" has a record but no file and
             // yields the type 2 event; "new.txt" has a file but no record and yields the type 3
             // event. Both carry 0/0 as ids.
             t.Store(Row("/d/gone.txt", id, id));
             mkdir((t.s.local + "/d").c_str(), 0700);
             WriteFile(t.s.local + "/d/new.txt", "new");
         },
         true, 0, 0, true, true, {"2 mode=0 0/0 /d/gone.txt", "3 mode=0 0/0 /d/new.txt"}},
        {"no record: nothing sent",
         [](RemoveRemoteTest& t) { t.Put("/a.txt"); }, false, 0, 0, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.dir ? "/d" : "/a.txt";
        // The server's list of requests grows over the whole loop, so a case is judged by the
        // difference, not by the total.
        const size_t before = server.Requests("remove").size();
        c.setup(*this);
        EXPECT_EQ(Run(path, c.dir), c.result);
        EXPECT_EQ(server.Requests("remove").size() - before, c.requests);
        EXPECT_EQ(HasRow(path), c.record_kept);
        EXPECT_EQ(OnServer(path), c.on_server);
        // A removal is announced when a request went out, succeeded and took the record with it.
        // The folder refused with 0xA002 returns 0 after one request but keeps its record, and the
        // case without a record sends nothing, so both expect NOTIFY_NONE.
        EXPECT_EQ(w.notify_event_type,
                  c.result == 0 && c.requests == 1 && !c.record_kept ? Worker::NOTIFY_CLIENT_REMOVE
                                                                      : Worker::NOTIFY_NONE);
        std::set<std::string> want = c.queued;
        // These ids are known only at run time, so the expected line cannot stand in the table. It
        // is built from the server's own state of the path, read after the remove was refused.
        if (c.fetched) {
            const std::string state = server.Command(R"({"op": "state", "view_id": 1, "path": ")" +
                                                     path + R"("})");
            want.insert("1 mode=" + std::to_string(Event::F_SERVER) + " " +
                        peerfix::JsonRaw(state, "sync_id") + "/" + peerfix::JsonRaw(state, "max_id") +
                        " " + path);
        }
        EXPECT_EQ(Queued(), want);
        // Clean slate for the next case.
        server.Command(R"({"op": "clear_faults"})");
        s.entry.event_db->rmEventInfoV3(path.c_str());
        unlink((s.local + "/a.txt").c_str());
        testsupport::RunCommand("rm -rf '" + s.local + "/d'");
        // Goes through the server's control command, not through the worker, and comes after the
        // faults are cleared. The path is removed only if the case left it there.
        if (OnServer(path)) server.Command(R"({"op": "remove", "view_id": 1, "path": ")" + path + R"("})");
    }
}

TEST(RemoveRemoteRequest, OldAndNewServerFormsAndRemotePaths) {
    // The expected values are compared as raw JSON text: strings carry their quotes, numbers do
    // not, and an absent member reads as "".
    struct Case {
        const char* build;
        const char* remote;
        const char* path;
        const char* sync_id;
        const char* max_id;  // "": not sent
    } cases[] = {
        {"2570", "/", "\"/a.txt\"", "3", "7"},
        {"2570", "/team", "\"/team/a.txt\"", "3", "7"},
        // The old server takes the record's max id as "sync_id" and no "max_id".
        {"none", "/", "\"/a.txt\"", "7", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " " + c.remote);
        srvfix::ServerOptions opt;
        opt.build = c.build;
        ReferenceServer server(opt);
        PoolScope scope(server.port(), server.session());
        wtest::SessionFiles s;
        // The remote path is put in place before the session is registered. With "/team" the local
        // "/a.txt" must go out as "/team/a.txt"; with "/" the path stays as it is, without a
        // doubled slash.
        s.entry.remote_path = c.remote;
        s.Register();
        // The two ids differ so that the request shows which one was used: the newer form sends 3
        // and 7 in their own members, the old form sends 7 as "sync_id".
        ASSERT_EQ(s.entry.event_db->setEventInfo(Row("/a.txt", 3, 7)), 0);
        wtest::WorkerProbe w;
        w.Prepare(s, MakeEvent(s.entry.sess_id, "/a.txt", Event::EV_REMOVE));
        EXPECT_EQ(w.RemoveRemote(), 0);  // 0xA001: nothing there
        auto sent = server.Requests("remove");
        ASSERT_EQ(sent.size(), 1u);
        const std::string req = peerfix::JsonRaw(sent[0], "request");
        EXPECT_EQ(peerfix::JsonRaw(req, "path"), c.path);
        EXPECT_EQ(peerfix::JsonRaw(req, "sync_id"), c.sync_id);
        EXPECT_EQ(peerfix::JsonRaw(req, "max_id"), c.max_id);
        EXPECT_EQ(peerfix::JsonRaw(req, "view_id"), "1");
        EXPECT_EQ(peerfix::JsonRaw(req, "session"), "\"" + server.session() + "\"");
        EventManager::getInstance().Clear();
    }
}

class ServerDeleteExpansion : public ::testing::Test {
protected:
    void SetUp() override {
        s.Register();
        EventManager::getInstance().Clear();
        // The ids sit on both sides of the limits used below. "/d" has sync id 90 but max id 120,
        // so a limit of 100 shows that the sync id decides: the folder is covered although
        // something below it is newer.
        for (const auto& r : {Row("/a", 100, 100), Row("/b", 101, 101), Row("/d", 90, 120, true),
                              Row("/d/x", 95, 95), Row("/d/y", 120, 120), Row("/d/e", 80, 80, true),
                              Row("/d/e/deep", 80, 80)})
            ASSERT_EQ(s.entry.event_db->setEventInfo(r), 0);
        // A row without a local item (isExist 0) is no child.
        fdbtest::Cli(s.event_db_path, "UPDATE eventinfo SET isExist = 0 WHERE path = 'd/y';", true);
        w.Prepare(s, MakeEvent(s.entry.sess_id, "/", Event::EV_REMOVE, kDir | Event::F_SERVER));
    }
    wtest::SessionFiles s;
    wtest::WorkerProbe w;
};

TEST_F(ServerDeleteExpansion, QueuesTheChildrenTheRemoveCovers) {
    // The queued events carry the limit of the expansion as both ids, not those of the row. "/d",
    // recorded as 90/120, is queued as 100/100 when the limit is 100.
    const std::string rm = "2 mode=" + std::to_string(Event::F_SERVER) + " ";
    const std::string rmdir = "2 mode=" + std::to_string(Event::F_SERVER | kDir) + " ";
    struct Case {
        // Only direct children are expected: "/" does not list "/d/x", and "/d" does not list
        // "/d/e/deep". The limit is inclusive, as "/a" with id 100 is taken at 100, and 79 lies
        // just below the lowest child id, 80.
        const char* folder;
        uint64_t sync_id;
        std::set<std::string> queued;
    } cases[] = {
        {"/", 100, {rm + "100/100 /a", rmdir + "100/100 /d"}},  // never "//a"
        {"/", 101, {rm + "101/101 /a", rm + "101/101 /b", rmdir + "101/101 /d"}},
        {"/d", 95, {rm + "95/95 /d/x", rmdir + "95/95 /d/e"}},
        {"/d", 79, {}},
        {"/d/e/deep", 200, {}},  // a file has no children
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.sync_id));
        EXPECT_EQ(w.ExpandServerDeleteEvent(c.folder, 0, c.sync_id), 0);
        // Reading the queue also empties it, so the next case starts from nothing.
        EXPECT_EQ(Queued(), c.queued);
    }
    // A limit of 200 would cover all the children of "/", so the empty queue shows that the flag
    // stops the expansion before it queues anything.
    w.abort_flag = 1;
    EXPECT_EQ(w.ExpandServerDeleteEvent("/", 0, 200), -1);
    EXPECT_EQ(Queued(), std::set<std::string>{});
}

}  // namespace
