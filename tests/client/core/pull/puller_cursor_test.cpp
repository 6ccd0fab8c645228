// The pullers with the real event builders and event manager, and a stand-in for the
// workers (tests/client/core/pull/puller_fixture.h): the cursor across a kill and a pause in the
// middle of a batch, hostile paths in a change list, and both pullers with two workers.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <set>
#include <thread>

#include "client/core/filter/filter-db.h"
#include "filter/nv-filter.h"
#include "include/error-code.h"
#include "tests/client/core/pull/puller_fixture.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/support/killed_child.h"

namespace {

using namespace std::chrono_literals;
using pullfix::Eventually;
using pullfix::FastWaits;
using pullfix::StandInWorkers;
using pullfix::TestProgressSyncer;
using pullfix::TestSyncer;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

std::string Hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class PullerCursor : public pullfix::PullerTest {
protected:
    // `diff -r` of the view's server tree and the session's folder: "" when they are equal.
    std::string Diff(uint64_t id, uint64_t view = 1) {
        std::string out;
        testsupport::RunCommand("diff -r '" + Tree(view) + "' '" + stores[id]->dir / "sync" + "' 2>&1",
                                &out);
        return out;
    }
    int Pass(TestSyncer& s) {
        s.SetState(Task::RUN);
        if (s.UpdateContext() != 0) return 1;
        return s.PullEvent();
    }
    // Session 5 pulled by a syncer (batch_limit 0: its default) and one stand-in worker that
    // takes 300 ms an event, in a child that is killed once `applied` changes are applied.
    testsupport::KilledChild KillSyncerAfter(size_t applied, size_t batch_limit = 0) {
        stores[5] = std::make_unique<Store>();  // the database is opened by the child first
        const std::string store = ServerStore();
        return testsupport::RunAndKillWhen(
            [&](int fd) {
                Register(5);
                StandInWorkers workers(store, 1, 300ms, fd);
                pullfix::TestSyncer s;
                s.waits = FastWaits();
                if (batch_limit != 0) s.batch_limit = batch_limit;
                s.Run();
                std::this_thread::sleep_for(60s);
            },
            [applied](const std::string& reported) { return Count(reported, "\n") >= applied; },
            20s);
    }
};

// Killed mid-batch (pullers and workers together): the cursor stays, the next pull asks
// from it, the changes applied before the kill drop as echoes and the folder ends equal to
// the server's tree.
TEST_F(PullerCursor, KillMidBatchKeepsTheCursorAndTheBatchIsPulledAgain) {
    int last = 0;  // the folder /d comes first, made for its first file
    for (int i = 1; i <= 6; ++i)
        last = Put("/d/f" + std::to_string(i), Hex("content " + std::to_string(i)));
    const std::string store = ServerStore();
    // Killed once two changes are applied, while the worker is busy with the third.
    testsupport::KilledChild child = KillSyncerAfter(2);
    ASSERT_TRUE(child.killed);
    const size_t applied = Count(child.reported, "\n");
    ASSERT_GE(applied, 1u) << child.reported;
    ASSERT_LT(applied, 6u) << child.reported;
    EXPECT_EQ(StoredSyncId(5), "0");

    Register(5);
    const size_t pulls = Pulls().size();
    const size_t log_at = log.Text().size();
    {
        StandInWorkers workers(store);
        TestSyncer s;
        s.waits = FastWaits();
        EXPECT_EQ(Pass(s), 0);
    }
    ASSERT_GT(Pulls().size(), pulls);
    EXPECT_EQ(Member(Pulls()[pulls], "sync_id"), "0");
    EXPECT_EQ(StoredSyncId(5), std::to_string(last));
    const size_t echoes = Count(log.Text().substr(log_at), "is already up-to-date (server echo)");
    EXPECT_GE(echoes, applied);
    EXPECT_LE(echoes, applied + 1);  // one applied just before the kill, not yet reported
    EXPECT_EQ(Diff(5), "");
}

// A long list is worked through batch_limit changes at a time: never more are filed at
// once, and between batches the stored cursor moves, only ever past changes that are done.
TEST_F(PullerCursor, LongListGoesInBoundedBatchesAndTheCursorFollowsThem) {
    std::vector<int> ids;
    for (int i = 1; i <= 10; ++i) ids.push_back(Put("/f" + std::to_string(i), Hex("c" + std::to_string(i))));
    const Registry::Entry e = Register(5);
    StandInWorkers workers(ServerStore(), 2, 20ms);
    TestSyncer s;
    s.waits = FastWaits();
    s.batch_limit = 3;
    std::atomic<int> rc{99};
    std::thread pass([&] { rc = Pass(s); });
    int most = 0;
    std::set<uint64_t> cursors;
    std::string wrong;
    for (bool running = true; running;) {
        running = rc == 99;
        most = std::max(most, EventManager::getInstance().GetPendingServerEvent(5));
        unsigned long long cursor = 0;
        e.event_db->getSyncId(cursor);
        cursors.insert(cursor);
        // Every change at or below the cursor is in the folder.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (static_cast<unsigned long long>(ids[i]) > cursor) continue;
            if (access((stores[5]->dir / ("sync/f" + std::to_string(i + 1))).c_str(), F_OK) != 0)
                wrong += "cursor " + std::to_string(cursor) + " before f" + std::to_string(i + 1) + "\n";
        }
        std::this_thread::sleep_for(1ms);
    }
    pass.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(wrong, "");
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 3);
    // Moved after the first three batches, at their last changes, then to the end.
    EXPECT_EQ(cursors, (std::set<uint64_t>{0, static_cast<uint64_t>(ids[2]), static_cast<uint64_t>(ids[5]),
                                           static_cast<uint64_t>(ids[8]), static_cast<uint64_t>(ids[9])}));
    EXPECT_EQ(Diff(5), "");
}

// Killed in the middle of a long list: the cursor stands past the batches that were done, the
// next pull asks from there, and nothing of the list is skipped.
TEST_F(PullerCursor, KillInALongListResumesAfterTheDoneBatches) {
    std::vector<int> ids;
    for (int i = 1; i <= 6; ++i) ids.push_back(Put("/d/f" + std::to_string(i), Hex("c" + std::to_string(i))));
    const std::string store = ServerStore();
    // Killed while the third batch is in work: two batches of two are done (the folder /d,
    // made for its first file, and f1; f2 and f3), and one more.
    testsupport::KilledChild child = KillSyncerAfter(5, 2);
    ASSERT_TRUE(child.killed);
    ASSERT_LT(Count(child.reported, "\n"), 7u) << child.reported;
    const std::string cursor = StoredSyncId(5);
    EXPECT_EQ(cursor, std::to_string(ids[2])) << child.reported;

    Register(5);
    const size_t pulls = Pulls().size();
    {
        StandInWorkers workers(store);
        TestSyncer s;
        s.waits = FastWaits();
        EXPECT_EQ(Pass(s), 0);
    }
    ASSERT_GT(Pulls().size(), pulls);
    EXPECT_EQ(Member(Pulls()[pulls], "sync_id"), cursor);
    EXPECT_EQ(StoredSyncId(5), std::to_string(ids[5]));
    EXPECT_EQ(Diff(5), "");
}

// A pause in the middle of a batch stores nothing; after resume the same batch comes again
// and completes.
TEST_F(PullerCursor, PauseMidBatchStoresNothingAndTheBatchReturnsThread) {
    Put("/a", Hex("a"));
    Put("/b", Hex("b"));
    Put("/c", Hex("c"));
    Register(5);
    TestSyncer s;
    s.waits = FastWaits();
    int rc = 99;
    std::thread pass([&] { rc = Pass(s); });
    ASSERT_TRUE(Eventually([&] { return EventManager::getInstance().GetPendingServerEvent(5) == 3; }));
    Registry::getInstance().SetPause(5, true);
    pass.join();
    EXPECT_EQ(rc, ERR_INT);
    EXPECT_EQ(StoredSyncId(5), "0");

    Registry::getInstance().SetPause(5, false);
    StandInWorkers workers(ServerStore(), 2);
    EXPECT_EQ(Pass(s), 0);
    EXPECT_EQ(Member(Pulls().back(), "sync_id"), "0");
    EXPECT_EQ(StoredSyncId(5), "3");
    EXPECT_EQ(Diff(5), "");
}

// Change-list paths that name no place inside the folder are dropped by the builders, one
// WARNING each; the batch still completes and nothing outside the folder changes.
TEST_F(PullerCursor, HostilePathsAreDroppedAndTheBatchCompletes) {
    Register(5);
    const std::string outside = stores[5]->dir.path();
    testsupport::WriteFile(outside + "/evil", "keep");
    std::string list;
    const char* paths[] = {"/../evil", "", "//evil", "/a/./evil", "evil", "/sub/../../evil",
                           "/evil/"};
    for (const char* p : paths) {
        if (!list.empty()) list += ", ";
        list += R"({"path": ")" + std::string(p) +
                R"(", "sync_id": 8, "is_dir": 0, "is_removed": 1})";
    }
    list += R"(, {"path": "/", "sync_id": 8, "is_dir": 0, "is_removed": 1})";
    server.Fault(R"("action": "pull_event", "reply": {"alive": 300, "next_sync_id": 9, )"
                 R"("event_list": [)" + list + "]}");
    std::string listing_before, listing_after;
    testsupport::RunCommand("cd '" + outside + "' && find . -printf '%p %s %T@\\n' | sort", &listing_before);
    StandInWorkers workers(ServerStore());
    TestSyncer s;
    s.waits = FastWaits();
    EXPECT_EQ(Pass(s), 0);
    EXPECT_EQ(StoredSyncId(5), "9");
    testsupport::RunCommand("cd '" + outside + "' && find . -printf '%p %s %T@\\n' | sort", &listing_after);
    // The database changed (the new sync id), and with its journal the folder holding it;
    // nothing else did.
    auto without_db = [](const std::string& listing) {
        std::string out;
        size_t start = 0;
        for (size_t lf; (lf = listing.find('\n', start)) != std::string::npos; start = lf + 1) {
            const std::string line = listing.substr(start, lf - start);
            if (line.find("event.db") == std::string::npos && line.rfind(". ", 0) != 0)
                out += line + "\n";
        }
        return out;
    };
    EXPECT_EQ(without_db(listing_after), without_db(listing_before));
    EXPECT_EQ(testsupport::ReadFile(outside + "/evil"), "keep");
    // The removal of the session root is refused like the rest.
    EXPECT_EQ(Count(log.Text(), "has an invalid path, dropped."), 8u);
}

// Both pullers and two workers on two sessions at once; one session has a resume condition
// queued, so only the resume puller pulls it until the condition is done.
TEST_F(PullerCursor, BothPullersAndTwoWorkersConcurrently) {
    testsupport::TempDir filter_dir;
    ASSERT_EQ(FilterDB::getInstance()->initialize((filter_dir / "filter.db").c_str()), 0);
    int last1 = 0, last2 = 0;
    for (int i = 0; i < 8; ++i) last1 = Put("/v1/f" + std::to_string(i), Hex("one" + std::to_string(i)), 1);
    for (int i = 0; i < 6; ++i) {
        last2 = Put("/v2/f" + std::to_string(i) + (i % 2 ? ".txt" : ".bin"),
                    Hex("two" + std::to_string(i)), 2);
    }
    Register(5, 1);
    const Registry::Entry six = Register(6, 2);
    ASSERT_EQ(six.event_db->setSyncId(static_cast<uint64_t>(last2)), 0);  // history hidden so far
    ResumeCondition c;
    c.sess_id = 6;
    c.filter_type = FILTER_EXT_SELECTIVE_SYNC;
    c.filter_desc = "txt";
    uint64_t row = 0;
    ASSERT_EQ(FilterDB::getInstance()->setResumeCondition(c, row), 0);
    ProgressCache::getInstance()->addProgressEntry(row, c);

    StandInWorkers workers(ServerStore(), 2);
    TestSyncer s;
    TestProgressSyncer p;
    s.waits = FastWaits();
    p.waits = FastWaits();
    ASSERT_EQ(s.Run(), 0);
    ASSERT_EQ(p.Run(), 0);
    EXPECT_TRUE(Eventually([&] {
        return StoredSyncId(5) == std::to_string(last1) &&
               !ProgressCache::getInstance()->isInProgrssCache(6);
    }));
    s.Stop();
    p.Stop();
    s.Join();
    p.Join();
    FilterDB::getInstance()->destroy();
    EXPECT_EQ(Diff(5, 1), "");
    // Session 6 got exactly the files the condition let through.
    std::string got;
    testsupport::RunCommand("cd '" + stores[6]->dir / "sync" + "' && find . -type f | sort", &got);
    EXPECT_EQ(got, "./v2/f1.txt\n./v2/f3.txt\n./v2/f5.txt\n");
    // No plain pull of session 6 before its condition's last one.
    const std::vector<std::string> pulls = Pulls();
    size_t last_condition = 0;
    for (size_t i = 0; i < pulls.size(); ++i)
        if (!Member(pulls[i], "condition").empty()) last_condition = i;
    ASSERT_GT(last_condition, 0u);
    for (size_t i = 0; i < last_condition; ++i) {
        if (Member(pulls[i], "view_id") == "2") {
            EXPECT_NE(Member(pulls[i], "condition"), "") << pulls[i];
        }
    }
}

}  // namespace

namespace {

// With the real workers: the session's folders and stores as the worker tests set them up,
// the reference server, a pool, the server-event puller and two workers.
class PullerWithWorkers : public ::testing::Test {
protected:
    PullerWithWorkers() : scope(server.port(), server.session(), false, 3) {
        Registry::getInstance().Clear();
        EventManager::getInstance().Clear();
        pullfix::DrainQueue();
        mkdir(root.c_str(), 0700);
    }
    ~PullerWithWorkers() override {
        Registry::getInstance().Clear();
        EventManager::getInstance().Clear();
    }
    std::string Tree() const { return server.dir() + "/store/view-1/tree"; }
    std::string Diff(const std::string& local) const {
        std::string out;
        testsupport::RunCommand("diff -r -x .VellamorWorkingDirectory '" + Tree() + "' '" + local +
                                    "' 2>&1",
                                &out);
        return out;
    }
    size_t FilesIn(const std::string& dir) const {
        std::string out;
        testsupport::RunCommand("find '" + dir + "' -path '*/.VellamorWorkingDirectory' -prune -o "
                                "-type f -print | wc -l",
                                &out);
        return static_cast<size_t>(std::atol(out.c_str()));
    }
    // Runs the puller and two workers until `done` holds (or the deadline), then stops them.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 60s) {
        Syncer s;
        s.waits = FastWaits();
        Worker w1, w2;
        w1.Run();
        w2.Run();
        s.Run();
        const bool ok = Eventually(done, deadline);
        s.Stop();
        w1.Stop();
        w2.Stop();
        s.Join();
        w1.Join();
        w2.Join();
        return ok;
    }

    // The builders' echo lines (INFO) without the traces, so the log does not rotate.
    struct QuietLog {
        QuietLog() {
            testsupport::WriteFile(dir / "levels", "worker_debug = 6\nsyncer_debug = 6\n");
            Logger::Initialize(Logger::FILE_LOGGER, (dir / "log").c_str(), (dir / "levels").c_str(),
                               2);
        }
        ~QuietLog() { Logger::Destroy(); }
        std::string Text() const { return testsupport::ReadFile(dir / "log"); }
        testsupport::TempDir dir;
    } log;
    srvfix::ReferenceServer server;
    srvfix::PoolScope scope;
    testsupport::TempDir top;
    std::string root = top / "s5";
};

// Killed mid-batch with the real workers downloading: the cursor stays, the next pull asks
// from it, what was downloaded drops as echoes, and the folder ends equal to the server's.
TEST_F(PullerWithWorkers, KillWhileWorkersDownloadKeepsTheCursor) {
    constexpr int kFiles = 150;
    std::string last;  // the last change's sync id (each folder /d<n> is one more change)
    for (int i = 0; i < kFiles; ++i) {
        std::string content(4096, static_cast<char>('a' + i % 26));
        content += std::to_string(i);
        testsupport::WriteFile(top / "put", content);
        last = peerfix::JsonRaw(
            server.Command(R"({"op": "put", "view_id": 1, "path": "/d)" + std::to_string(i % 5) +
                           "/f" + std::to_string(i) + R"(", "file": ")" + (top / "put") +
                           R"(", "mtime": 1700000000})"),
            "sync_id");
    }
    const std::string local = root + "/local";
    testsupport::KilledChild child = testsupport::RunAndKillWhen(
        [&](int fd) {
            wtest::SessionFiles files(5, "", "*", root);
            files.Register();
            std::thread beat([fd] {
                for (;;) {
                    if (write(fd, ".", 1) < 0) return;
                    std::this_thread::sleep_for(10ms);
                }
            });
            RunUntil([] { return false; }, 120s);
        },
        [&](const std::string&) { return FilesIn(local) >= 20; }, 60s);
    ASSERT_TRUE(child.killed);
    const size_t before = FilesIn(local);
    ASSERT_GE(before, 20u);
    ASSERT_LT(before, static_cast<size_t>(kFiles)) << "the batch ended before the kill";

    wtest::SessionFiles files(5, "", "*", root);
    EXPECT_EQ(files.Sql("SELECT value FROM config_table WHERE key = 'sync_id';"), "0\n");
    files.Register();
    const size_t pulls = server.Requests("pull_event").size();
    const size_t log_at = log.Text().size();
    EXPECT_TRUE(RunUntil([&] {
        return files.Sql("SELECT value FROM config_table WHERE key = 'sync_id';") == last + "\n";
    }));
    const auto requests = server.Requests("pull_event");
    ASSERT_GT(requests.size(), pulls);
    EXPECT_EQ(peerfix::JsonRaw(peerfix::JsonRaw(requests[pulls], "request"), "sync_id"), "0");
    EXPECT_GE(Count(log.Text().substr(log_at), "(server echo)"), before / 2);
    EXPECT_EQ(Diff(local), "");
}

}  // namespace
