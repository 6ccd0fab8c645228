// A server remove carried out locally: what is recycled, what is renamed aside, what stays,
// against a real session folder and event database (rows read back with the sqlite3 shell),
// the real event manager (the children a narrowed remove queues are carried out in turn) and
// the real cleaner, after whose age nothing the user had not synchronised may be gone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/pull/recycle-cleaner.h"
#include "client/event-manager.h"
#include "client/linux/detector-win2.h"
#include "include/error-code.h"
#include "lib/file-op.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/core/server_fixture.h"
#include "tests/client/core/worker_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr uint32_t kMtime = 1700000000;
const std::string kBin = "/.VellamorWorkingDirectory/#VelmRecycle";

class CleanerAt : public RecycleCleaner {
public:
    int TurnAt(uint32_t t) {
        SetClock([t] { return t; });
        return UpdateContext() == 0 ? Rotate() : -1;
    }
};

class RemoveLocalTest : public ::testing::Test {
public:
    void SetUp() override {
        bin = s.local + kBin;
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        s.Register();
        EventManager::getInstance().Clear();
    }

    // A file as the last synchronisation left it: content, time and a matching record.
    void Synced(const std::string& path, const std::string& content, uint64_t sync = 10) {
        const std::string full = s.local + path;
        WriteFile(full, content);
        ASSERT_EQ(FSUTime(full.c_str(), 0, kMtime), 0);
        ClientFileEventInfo r;
        r.path = path.c_str();
        r.isExist = 1;
        r.syncID = r.maxSyncID = sync;
        r.fileSize = content.size();
        r.fileModTime = kMtime;
        r.fileCheckSum = srvfix::Md4(full).c_str();
        r.macHash = "mac";
        ASSERT_EQ(s.entry.event_db->setEventInfo(r), 0);
    }
    void SyncedDir(const std::string& path, uint64_t sync = 10) {
        mkdir((s.local + path).c_str(), 0700);
        ClientFileEventInfo r;
        r.path = path.c_str();
        r.fileType = 1;
        r.isExist = 1;
        r.syncID = r.maxSyncID = sync;
        ASSERT_EQ(s.entry.event_db->setEventInfo(r), 0);
    }
    // RemoveLocal of a server remove of `path` with the given ids, as the intake prepares it.
    int Remove(const std::string& path, bool dir, uint64_t sync = 20, uint64_t max = 20) {
        Event ev = wtest::MakeEvent(s.entry.sess_id, path, Event::EV_REMOVE,
                                    Event::F_SERVER | (dir ? Event::F_DIR : 0u));
        ev.m_sync_id = sync;
        ev.m_max_id = max;
        w.Prepare(s, ev);
        return w.RemoveLocal();
    }
    // Carries out every queued event as a worker would: the paths, in the order taken.
    std::vector<std::string> Drain() {
        std::vector<std::string> done;
        emtest::FakeWorker fw;
        Event e;
        while (EventManager::getInstance().PullEvent(&fw, e) == 0) {
            EventManager::getInstance().DoneEvent(&fw, e);
            if (e.isExpand()) {
                // The walk of a folder that stays, for what its records lack.
                EXPECT_NE(e.m_mode & Event::F_RESCAN, 0u) << e.m_path.c_str_utf8();
                rescans.push_back(e.m_path.c_str_utf8());
                continue;
            }
            EXPECT_EQ(e.m_type, Event::EV_REMOVE);
            wtest::WorkerProbe child;
            child.Prepare(s, e);
            EXPECT_EQ(child.RemoveLocal(), 0) << e.m_path.c_str_utf8();
            done.push_back(e.m_path.c_str_utf8());
        }
        return done;
    }
    std::vector<std::string> rescans;  // folders Drain met a walk of, in order
    // Top-level names in the recycle folder.
    std::vector<std::string> Recycled() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(bin)) out.push_back(e.path().filename());
        return out;
    }
    // Whether some file of the synchronised folder (the working folder left out) holds exactly
    // `content`: the user's data survived, in place or as a conflict copy.
    bool Kept(const std::string& content) {
        for (auto it = fs::recursive_directory_iterator(s.local); it != fs::end(it); ++it) {
            if (it->path().filename() == ".VellamorWorkingDirectory") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && ReadFile(it->path()) == content) return true;
        }
        return false;
    }
    std::string Sql(const std::string& q) { return s.Sql(q); }

    wtest::SessionFiles s;
    wtest::WorkerProbe w;
    std::string bin;
};

bool IsRecycleName(const std::string& n) {
    return testsupport::HasTempNameShape("/" + n, "");
}

TEST_F(RemoveLocalTest, FileOutcomes) {
    struct Case {
        const char* name;
        std::function<void(RemoveLocalTest&)> setup;  // leaves the item at /f
        uint64_t event_max;
        bool recycled;     // the item is in the recycle folder
        bool conflict;     // renamed aside beside itself
        bool in_place;     // still at /f
        bool record_kept;
        Worker::NotifyEventType notify;
    } cases[] = {
        {"unchanged", [](RemoveLocalTest& t) { t.Synced("/f", "same"); }, 20, true, false, false,
         false, Worker::NOTIFY_SERVER_REMOVE},
        {"no record", [](RemoveLocalTest& t) { WriteFile(t.s.local + "/f", "unknown"); }, 20, false, true, false, false,
         Worker::NOTIFY_SERVER_REMOVE},
        {"edited, new size",
         [](RemoveLocalTest& t) {
             t.Synced("/f", "same");
             WriteFile(t.s.local + "/f", "longer now");
         },
         20, false, true, false, false, Worker::NOTIFY_SERVER_REMOVE},
        {"edited, same size and time",
         [](RemoveLocalTest& t) {
             t.Synced("/f", "same");
             WriteFile(t.s.local + "/f", "SAME");
             FSUTime((t.s.local + "/f").c_str(), 0, kMtime);
         },
         20, false, true, false, false, Worker::NOTIFY_SERVER_REMOVE},
        {"a folder where the record has a file",
         [](RemoveLocalTest& t) {
             t.Synced("/f", "same");
             unlink((t.s.local + "/f").c_str());
             mkdir((t.s.local + "/f").c_str(), 0700);
         },
         20, false, true, false, false, Worker::NOTIFY_SERVER_REMOVE},
        {"a link where the record has a file: never moved",
         [](RemoveLocalTest& t) {
             t.Synced("/f", "same");
             unlink((t.s.local + "/f").c_str());
             WriteFile(t.s.dir() + "/target", "outside");
             symlink((t.s.dir() + "/target").c_str(), (t.s.local + "/f").c_str());
         },
         20, false, false, true, false, Worker::NOTIFY_NONE},
        {"record newer than the remove",
         [](RemoveLocalTest& t) { t.Synced("/f", "same", 21); }, 20, false, false, true, true,
         Worker::NOTIFY_NONE},
        {"record as new as the remove",
         [](RemoveLocalTest& t) { t.Synced("/f", "same", 20); }, 20, true, false, false, false,
         Worker::NOTIFY_SERVER_REMOVE},
        {"already gone", [](RemoveLocalTest& t) {
             t.Synced("/f", "same");
             unlink((t.s.local + "/f").c_str());
         }, 20, false, false, false, false, Worker::NOTIFY_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        const uint32_t before = static_cast<uint32_t>(time(nullptr));
        EXPECT_EQ(Remove("/f", false, 20, c.event_max), 0);
        const std::vector<std::string> items = Recycled();
        EXPECT_EQ(items.size(), c.recycled ? 1u : 0u);
        for (const std::string& n : items) EXPECT_TRUE(IsRecycleName(n)) << n;
        int aside = 0;
        for (const auto& e : fs::directory_iterator(s.local))
            if (e.path().filename().string().rfind("f_", 0) == 0) ++aside;
        EXPECT_EQ(aside, c.conflict ? 1 : 0);
        EXPECT_EQ(PathExists(s.local + "/f") || fs::is_symlink(s.local + "/f"), c.in_place);
        EXPECT_EQ(Sql("SELECT count(*) FROM eventinfo WHERE path = 'f';"), c.record_kept ? "1\n" : "0\n");
        EXPECT_EQ(w.notify_event_type, c.notify);
        Registry::Entry e;
        ASSERT_EQ(Registry::getInstance().Find(s.entry.sess_id, e), 1);
        if (c.recycled) {
            // The time the removal began, or an earlier one already stored.
            EXPECT_GE(e.recycle_time, before - 1);
            EXPECT_LE(e.recycle_time, static_cast<uint32_t>(time(nullptr)));
        }
        if (std::string(c.name).find("link") != std::string::npos) {
            EXPECT_EQ(ReadFile(s.dir() + "/target"), "outside");
        }
        // Clean slate.
        std::error_code ec;
        for (const auto& e2 : fs::directory_iterator(s.local))
            if (e2.path().filename() != ".VellamorWorkingDirectory") fs::remove_all(e2.path(), ec);
        for (const auto& e2 : fs::directory_iterator(bin)) fs::remove_all(e2.path(), ec);
        s.entry.event_db->rmEventInfoV3("/f");
        fdbtest::Cli(s.event_db_path, "DELETE FROM recycle_bin_table;", true);
        Registry::getInstance().UpdateRecycleTime(s.entry, 0);
    }
}

TEST_F(RemoveLocalTest, RecordsOfARecycledFileAndFolder) {
    Synced("/a.txt", "alpha");
    SyncedDir("/d");
    SyncedDir("/d/sub");
    Synced("/d/x.txt", "ex");
    Synced("/d/sub/deep.txt", "deep content");
    Synced("/dz", "a sibling that shares the prefix");  // not below /d
    const std::string md4_a = srvfix::Md4(s.local + "/a.txt");
    const std::string md4_deep = srvfix::Md4(s.local + "/d/sub/deep.txt");

    ASSERT_EQ(Remove("/a.txt", false), 0);
    std::vector<std::string> items = Recycled();
    ASSERT_EQ(items.size(), 1u);
    const std::string file_name = items[0];
    EXPECT_EQ(ReadFile(bin + "/" + file_name), "alpha");
    EXPECT_EQ(Sql("SELECT path, fileSize, fileCheckSum, macHash FROM recycle_bin_table;"),
              "/" + file_name + "|5|" + md4_a + "|mac\n");

    ASSERT_EQ(Remove("/d", true), 0);
    EXPECT_FALSE(PathExists(s.local + "/d"));
    items = Recycled();
    ASSERT_EQ(items.size(), 2u);
    const std::string dir_name = items[0] == file_name ? items[1] : items[0];
    EXPECT_TRUE(IsRecycleName(dir_name));
    EXPECT_EQ(ReadFile(bin + "/" + dir_name + "/sub/deep.txt"), "deep content");
    // The folder's own row (size 0, no checksum) and one per file at any depth; none for the
    // sub-folder.
    EXPECT_EQ(Sql("SELECT path, fileSize, fileCheckSum FROM recycle_bin_table WHERE path != '/" +
                  file_name + "' ORDER BY path;"),
              "/" + dir_name + "|0|\n/" + dir_name + "/sub/deep.txt|12|" + md4_deep + "\n/" +
                  dir_name + "/x.txt|2|" + srvfix::Md4(bin + "/" + dir_name + "/x.txt") + "\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM eventinfo WHERE path = 'd' OR (path >= 'd/' AND path < 'd0');"),
              "0\n");
    EXPECT_EQ(Sql("SELECT path FROM eventinfo ORDER BY path;"), "dz\n");
    // All rows of one move carry one time.
    EXPECT_EQ(Sql("SELECT count(DISTINCT time) FROM recycle_bin_table WHERE path LIKE '/" +
                  dir_name + "%';"),
              "1\n");
}

// A folder whose subtree holds something its records do not know is narrowed to its
// children; nothing the user had not synchronised is gone once the cleaner's age has passed.
TEST_F(RemoveLocalTest, FolderRemovalKeepsWhatWasNotSynchronised) {
    const std::string kRules = "[File]\nblack_ext_selective_sync = \"sx\"\n";
    struct Case {
        const char* name;
        std::function<void(RemoveLocalTest&)> child;  // the one child that differs
        std::string keep;  // content that must survive ("" : nothing to keep)
        bool whole;        // the folder went by one rename
    } cases[] = {
        {"unknown to the database", [](RemoveLocalTest& t) { WriteFile(t.s.local + "/d/new.txt", "fresh"); },
         "fresh", false},
        {"withheld by selective sync",
         [](RemoveLocalTest& t) {
             WriteFile(t.s.local + "/d/held.sx", "withheld");
             FilterLocalEvent fe;
             fe.sess_id = t.s.entry.sess_id;
             fe.path = "/d/held.sx";
             fe.is_exist = 1;
             fe.filtered_type = -12;
             ASSERT_EQ(FilterDB::getInstance()->setLocalFilteredEvent(fe), 0);
         },
         "withheld", false},
        {"edited, new size", [](RemoveLocalTest& t) { WriteFile(t.s.local + "/d/sub/deep.txt", "edited, longer"); },
         "edited, longer", false},
        {"edited, same size and time",
         [](RemoveLocalTest& t) {
             WriteFile(t.s.local + "/d/sub/deep.txt", "DEEP");
             FSUTime((t.s.local + "/d/sub/deep.txt").c_str(), 0, kMtime);
         },
         "DEEP", false},
        {"all synchronised", [](RemoveLocalTest&) {}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.SetRules(kRules);
        SyncedDir("/d");
        SyncedDir("/d/sub");
        Synced("/d/a.txt", "aaaa");
        Synced("/d/sub/deep.txt", "deep");
        c.child(*this);

        ASSERT_EQ(Remove("/d", true), 0);
        EXPECT_EQ(!PathExists(s.local + "/d"), c.whole);
        rescans.clear();
        const std::vector<std::string> children = Drain();
        EXPECT_EQ(children.empty(), c.whole);
        // Each folder that stays is walked again, so what it keeps goes up: /d first, then
        // /d/sub where the change lies in there.
        EXPECT_EQ(rescans.empty(), c.whole);
        if (!c.whole) {
            EXPECT_EQ(rescans.front(), "/d");
        }
        // The known, unchanged file went to the recycle folder either way.
        EXPECT_FALSE(PathExists(s.local + "/d/a.txt"));

        CleanerAt cleaner;
        EXPECT_EQ(cleaner.TurnAt(static_cast<uint32_t>(time(nullptr)) + RecycleCleaner::kRecycleAge), 0);
        EXPECT_TRUE(Recycled().empty());
        if (!c.keep.empty()) {
            EXPECT_TRUE(Kept(c.keep)) << c.keep;
        }
        EXPECT_EQ(Sql("SELECT count(*) FROM recycle_bin_table;"), "0\n");

        std::error_code ec;
        fs::remove_all(s.local + "/d", ec);
        for (const auto& e : fs::directory_iterator(s.local))
            if (e.path().filename() != ".VellamorWorkingDirectory") fs::remove_all(e.path(), ec);
        s.entry.event_db->rmEventInfoV3("/d");
        fdbtest::Cli(s.filter_db_path, "DELETE FROM filtered_local_event_table;", true);
    }
}

TEST_F(RemoveLocalTest, NewerFolderRecordNarrowsToTheChildrenTheRemoveCovers) {
    SyncedDir("/d", 10);
    Synced("/d/old.txt", "old", 15);
    Synced("/d/new.txt", "new", 30);  // changed after the remove: raises /d's max id to 30
    ASSERT_EQ(Remove("/d", true, 20, 20), 0);
    EXPECT_TRUE(PathExists(s.local + "/d"));
    EXPECT_EQ(Drain(), std::vector<std::string>{"/d/old.txt"});
    EXPECT_FALSE(PathExists(s.local + "/d/old.txt"));
    EXPECT_EQ(ReadFile(s.local + "/d/new.txt"), "new");
    EXPECT_EQ(Sql("SELECT path FROM eventinfo ORDER BY path;"), "d\nd/new.txt\n");
}

TEST_F(RemoveLocalTest, TheSessionRootIsNeverMoved) {
    SyncedDir("/d");
    ASSERT_EQ(Remove("/", true, 20, 20), 0);
    EXPECT_TRUE(PathExists(s.local + "/d"));
    EXPECT_TRUE(Recycled().empty());
    EXPECT_EQ(w.notify_event_type, Worker::NOTIFY_NONE);
}

// The records fail after the rename: -3; the retry finds the item gone and forgets the rows;
// the item itself lies unrecorded in the recycle folder, where the cleaner never deletes it.
TEST_F(RemoveLocalTest, FailureBetweenTheRenameAndItsRecords) {
    Synced("/f", "content");
    fdbtest::Cli(s.event_db_path,
                 "CREATE TRIGGER fail_recycle BEFORE INSERT ON recycle_bin_table "
                 "BEGIN SELECT RAISE(ABORT, 'injected'); END;",
                 true);
    EXPECT_EQ(Remove("/f", false), ERR_SYS);
    std::vector<std::string> items = Recycled();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Sql("SELECT count(*) FROM eventinfo WHERE path = 'f';"), "1\n");
    fdbtest::Cli(s.event_db_path, "DROP TRIGGER fail_recycle;", true);

    EXPECT_EQ(Remove("/f", false), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM eventinfo;"), "0\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM recycle_bin_table;"), "0\n");
    CleanerAt cleaner;
    cleaner.TurnAt(static_cast<uint32_t>(time(nullptr)) + 100000);
    EXPECT_EQ(ReadFile(bin + "/" + items[0]), "content");
}

// A read-only file is locked for a remove; only an unprivileged process sees that (root
// ignores modes), so the check runs in a child that gives up root first.
TEST_F(RemoveLocalTest, ReadOnlyFileIsLockedForAnUnprivilegedProcess) {
    Synced("/ro.txt", "mine");
    ASSERT_EQ(chmod((s.local + "/ro.txt").c_str(), 0444), 0);
    if (geteuid() == 0) {
        // The child works on the session as "nobody": the tree and the databases become its.
        const std::string chown = "chown -R 65534:65534 '" + s.dir() + "'";
        ASSERT_EQ(testsupport::RunCommand(chown), 0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        if (geteuid() == 0) _exit(77);
        const int r = Remove("/ro.txt", false);
        const bool ok = r == ERR_LOCKED_FILE && w.HandleError(r) == ACTION_RETURN_EVENT &&
                        ReadFile(s.local + "/ro.txt") == "mine" && Recycled().empty();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run unprivileged here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM eventinfo WHERE path = 'ro.txt';"), "1\n");
}

// Names drawn by the test: first one that a third item holds, then one both workers draw.
std::atomic<int> g_draws{0};
ustring ClashingNames(const ustring& prefix) {
    static const char* const kNames[] = {"/TAKEN000", "/TAKEN000", "/SAME0000", "/SAME0000",
                                         "/other001", "/other002"};
    const int i = g_draws.fetch_add(1);
    return prefix + (i < 6 ? kNames[i] : "/other099");
}

TEST_F(RemoveLocalTest, ConcurrentRecyclingKeepsTheEarliestTimeAndNeverReplaces) {
    WriteFile(bin + "/TAKEN000", "someone else's");
    Synced("/one", "first file");
    Synced("/two", "second file");
    Registry::getInstance().UpdateRecycleTime(s.entry, 0);
    fileop_detail::SetTempNameSource(ClashingNames);
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    int results[2] = {-99, -99};
    std::thread a([&] {
        wtest::WorkerProbe wa;
        Event ev = wtest::MakeEvent(s.entry.sess_id, "/one", Event::EV_REMOVE, Event::F_SERVER);
        ev.m_sync_id = ev.m_max_id = 20;
        wa.Prepare(s, ev);
        results[0] = wa.RemoveLocal();
    });
    std::thread b([&] {
        wtest::WorkerProbe wb;
        Event ev = wtest::MakeEvent(s.entry.sess_id, "/two", Event::EV_REMOVE, Event::F_SERVER);
        ev.m_sync_id = ev.m_max_id = 20;
        wb.Prepare(s, ev);
        results[1] = wb.RemoveLocal();
    });
    a.join();
    b.join();
    fileop_detail::SetTempNameSource(nullptr);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(ReadFile(bin + "/TAKEN000"), "someone else's");
    std::multiset<std::string> contents;
    for (const std::string& n : Recycled()) contents.insert(ReadFile(bin + "/" + n));
    EXPECT_EQ(contents, (std::multiset<std::string>{"first file", "second file", "someone else's"}));
    EXPECT_EQ(Sql("SELECT count(*) FROM recycle_bin_table;"), "2\n");
    Registry::Entry e;
    ASSERT_EQ(Registry::getInstance().Find(s.entry.sess_id, e), 1);
    EXPECT_GE(e.recycle_time, before - 1);
    // A later removal offers a later time: the earliest stays.
    Registry::getInstance().InitRecycleTime(s.entry, e.recycle_time + 100);
    Registry::Entry after;
    Registry::getInstance().Find(s.entry.sess_id, after);
    EXPECT_EQ(after.recycle_time, e.recycle_time);
}

}  // namespace

namespace {

// The recycle rename, seen by the folder watcher: it leaves the synchronised tree for the
// working folder, so at most a local remove of the path comes back; the path's record is
// already gone, so nothing is sent to the server either way, and nothing of the recycle
// folder becomes an event.
TEST_F(RemoveLocalTest, WatcherSeesTheRecycleRenameAndNothingIsSent) {
    srvfix::ReferenceServer server;
    srvfix::PoolScope pool(server.port(), server.session());
    Synced("/w.txt", "watched");
    fdbtest::LogCapture log("detector_debug");
    Detector detector(nullptr);
    ASSERT_EQ(detector.AddWatch(s.local.c_str(), s.entry.sess_id), 0);
    ASSERT_EQ(detector.Run(), 0);
    ASSERT_EQ(Remove("/w.txt", false), 0);
    ASSERT_EQ(Recycled().size(), 1u);
    // The watcher reads its notices within a second of the rename.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (log.Text().find("w.txt") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    detector.Stop();
    detector.Join();
    EXPECT_NE(log.Text().find("w.txt"), std::string::npos) << "the watcher saw no rename";

    emtest::FakeWorker fw;
    Event e;
    while (EventManager::getInstance().PullEvent(&fw, e) == 0) {
        EventManager::getInstance().DoneEvent(&fw, e);
        EXPECT_EQ(e.m_path, ustring("/w.txt"));
        EXPECT_EQ(e.m_type, Event::EV_REMOVE);
        EXPECT_FALSE(e.isServerEvent());
        wtest::WorkerProbe local_remove;
        local_remove.Prepare(s, e);
        EXPECT_EQ(local_remove.RemoveRemote(), 0);
    }
    EXPECT_TRUE(server.Requests("remove").empty());
}

}  // namespace
