// Expansion, rescan and delete expansion against real folders (made with touch, truncate,
// mkfifo, ln), an event database seeded with the sqlite3 shell and the real event manager,
// from which the tests take every event that was queued.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "client/event-manager.h"
#include "client/flist.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/core/worker_fixture.h"

namespace {

using wtest::MakeEvent;
using wtest::SessionFiles;
using wtest::WorkerProbe;

constexpr uint64_t kSess = 5;
constexpr long kT = 1700000000;  // the base modification time of the fixtures

const char* const kSelectiveRules =
    "[Common]\n"
    "black_path_prefix_selective_sync = \"/sel\"\n";

// Every queued event of the session, each as "<kind> <path>" with kind one of upload, upload-dir,
// remove, remove-dir (a local remove: the server's copy goes), download, download-dir (forced),
// server-remove, server-remove-dir; sorted, one per line.
std::string Drain() {
    emtest::FakeWorker w;
    std::vector<std::string> out;
    Event e;
    while (EventManager::getInstance().PullEvent(&w, e) == 0) {
        std::string kind;
        if (e.isLocalEvent()) {
            kind = e.m_type == Event::EV_REMOVE ? "remove" : "upload";
        } else if (e.m_type == Event::EV_REMOVE) {
            kind = "server-remove@" + std::to_string(e.m_sync_id);
        } else {
            kind = e.m_sync_id == Event::FORCED_SYNC_ID ? "download" : "server-modify";
        }
        if (e.isDir()) kind += "-dir";
        out.push_back(kind + " " + e.m_path.c_str_utf8());
        EventManager::getInstance().DoneEvent(&w, e);
    }
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const std::string& s : out) joined += s + "\n";
    return joined;
}

// The lines of `lines` in sorted order, as Drain gives them.
std::string Sorted(const std::string& lines) {
    std::multiset<std::string> m;
    size_t p = 0, q;
    while ((q = lines.find('\n', p)) != std::string::npos) {
        m.insert(lines.substr(p, q - p));
        p = q + 1;
    }
    std::string joined;
    for (const std::string& l : m) joined += l + "\n";
    return joined;
}

class ExpandTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.SetRules(kSelectiveRules);
        s.Register();
        EventManager::getInstance().Clear();
    }
    void TearDown() override { EventManager::getInstance().Clear(); }

    // Runs a shell command inside the synchronised folder.
    void Sh(const std::string& cmd) {
        std::string out;
        ASSERT_EQ(testsupport::RunCommand("cd '" + s.local + "' && " + cmd + " 2>&1", &out), 0)
            << cmd << ": " << out;
    }
    // A row as the event database holds it (stored without the leading '/').
    void Row(const std::string& path, int type, uint64_t size, long mtime, uint64_t sync = 10) {
        const std::string out = fdbtest::Cli(s.event_db_path,
            "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
            "fileCheckSum, baseName, path, updateClient) VALUES (" +
            std::to_string(type) + ", 1, " + std::to_string(sync) + ", " + std::to_string(sync) +
            ", " + std::to_string(size) + ", " + std::to_string(mtime) + ", 'h', 'b', '" +
            path.substr(1) + "', 'c');",
            true);
        EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    }
    // The signature file of the row at `path`, with the time its content was last seen: a
    // file of the row's size and time is taken as unchanged only when that time lies past the
    // file's second.
    void Seen(const std::string& path, long when) {
        const std::string id = s.Sql("SELECT id FROM eventinfo WHERE path = '" + path.substr(1) + "';");
        char name[32];
        path_convert(std::stoull(id), name);
        const std::string file = s.config + "/db/sign/" + name;
        Sh("mkdir -p \"$(dirname '" + file + "')\" && touch -d @" + std::to_string(when) + " '" +
           file + "'");
    }
    void Prepare(const std::string& path, uint32_t mode) {
        w.Prepare(s, MakeEvent(kSess, path, Event::EV_CREATE, mode));
    }
    int RescanRoot(bool merge) {
        Prepare("/", Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN | (merge ? uint32_t{Event::F_MERGE} : 0u));
        return w.Rescan();
    }

    SessionFiles s{kSess};
    WorkerProbe w;
};

// ---- the comparison's table ----

// One tree and one database hold every row of the comparison's summary; each configuration
// (merge or not, FAT or not) rescans it once and must queue exactly the events of its column.
TEST_F(ExpandTest, RescanQueuesTheSummaryTableForEveryConfiguration) {
    Sh("truncate -s 5 new same t1 t2 racy grain unseen && truncate -s 6 size && touch empty && "
       "touch -d @" + std::to_string(kT) +
       " new same size racy grain unseen empty && touch -d @" + std::to_string(kT + 1) +
       " t1 && touch -d @" + std::to_string(kT + 2) +
       " t2 && mkdir dirs newdir d2f && touch newdir/c f2d");
    Row("/gone", 0, 3, kT);
    Row("/sel", 1, 0, 0);
    Row("/sel/held", 0, 3, kT);  // only in the database, withheld by the selective-sync rule
    Row("/same", 0, 5, kT);
    Row("/size", 0, 5, kT);
    Row("/t1", 0, 5, kT);
    Row("/t2", 0, 5, kT);
    for (const char* p : {"/same", "/t1", "/t2"}) Seen(p, kT + 5);
    // Size and time as recorded, but the content was last seen within the file's second (a
    // same-size save in that second is not told apart), within the FAT grain, or at a time
    // unknown (no signature file); an empty file has one content.
    Row("/racy", 0, 5, kT);
    Seen("/racy", kT);
    Row("/grain", 0, 5, kT);
    Seen("/grain", kT + 1);
    Row("/unseen", 0, 5, kT);
    Row("/empty", 0, 0, kT);
    Row("/dirs", 1, 0, 0);
    Row("/f2d", 1, 0, 0);  // a folder in the database, a file on disk
    Row("/d2f", 0, 5, kT);  // a file in the database, a folder on disk
    Row("/gonedir", 1, 0, 0);
    Row("/gonedir/x", 0, 1, kT);

    struct Case {
        bool merge, fat;
        const char* events;
    };
    const std::string common =
        "upload /f2d\nupload /new\nupload /size\nupload /t2\n"
        "upload-dir /d2f\nupload-dir /newdir\nupload /newdir/c\nupload /racy\nupload /unseen\n";
    const Case cases[] = {
        // The event tree folds the remove of /gonedir/x into that of its folder.
        {false, false, "remove /gone\nremove-dir /gonedir\nupload /t1\n"},
        {false, true, "remove /gone\nremove-dir /gonedir\nupload /grain\n"},
        {true, false,
         "download /gone\ndownload-dir /gonedir\ndownload /gonedir/x\ndownload /d2f\n"
         "download-dir /f2d\nupload /t1\n"},
        {true, true,
         "download /gone\ndownload-dir /gonedir\ndownload /gonedir/x\ndownload /d2f\n"
         "download-dir /f2d\nupload /grain\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.merge ? "merge" : "plain") + (c.fat ? ", FAT" : ", not FAT"));
        s.entry.isMSDOS = c.fat;
        ASSERT_EQ(RescanRoot(c.merge), 0);
        EXPECT_EQ(Drain(), Sorted(common + c.events));
    }
}

// ---- walk order against byte order ----

// Names with bytes below '/' beside a folder of the same stem: the walk's order and the byte
// order of whole paths disagree for them, and the comparison must still pair them up.
TEST_F(ExpandTest, NamesBelowSlashBesideAFolderPairUp) {
    const std::vector<std::string> files = {"/doc.txt", "/doc-a", "/doc x", "/doc/x", "/doc.d/x"};
    Sh("mkdir doc doc.d && touch -d @" + std::to_string(kT) +
       " doc.txt doc-a 'doc x' doc/x doc.d/x");
    for (const char* dir : {"/doc", "/doc.d"}) Row(dir, 1, 0, 0);
    for (const std::string& f : files) Row(f, 0, 0, kT);

    // The oracle: the byte order of the whole paths, as Python sorts them, is not the walk's
    // (descending) order, so a comparison by whole paths would pair the wrong entries.
    std::string oracle;
    ASSERT_EQ(testsupport::RunCommand(
                  "python3 -c \"import sys; p=sys.argv[1:]; "
                  "print(' '.join(x.decode() for x in sorted((a.encode() for a in p), reverse=True)))\" "
                  "/doc.txt /doc-a '/doc x' /doc/x /doc.d/x /doc /doc.d",
                  &oracle),
              0);
    StringBuffer pool;
    FileList walk(pool);
    ASSERT_EQ(s.entry.event_db->getFileList(&walk, "/"), 0);
    std::string walked;
    for (auto it = walk.rbegin(); it != walk.rend(); ++it)
        walked += std::string(walked.empty() ? "" : " ") + it->path.c_str_utf8();
    EXPECT_NE(walked + "\n", oracle) << "the fixture no longer shows the two orders apart";

    for (bool merge : {false, true}) {
        ASSERT_EQ(RescanRoot(merge), 0);
        EXPECT_EQ(Drain(), "");
    }
    // "doc x" walks right before /doc/x but is smaller by bytes. On one side only it must give
    // that one difference and nothing for /doc/x.
    Sh("rm 'doc x'");
    ASSERT_EQ(RescanRoot(false), 0);
    EXPECT_EQ(Drain(), "remove /doc x\n");
    Sh("touch -d @" + std::to_string(kT) + " 'doc x'");
    ASSERT_EQ(s.entry.event_db->rmEventInfo("/doc x"), 0);
    ASSERT_EQ(RescanRoot(true), 0);
    EXPECT_EQ(Drain(), "upload /doc x\n");
}

// ---- what the walks leave out ----

// Links (to a folder outside), FIFOs and sockets are neither followed nor queued; the working
// folder at the session root is left out, and so is one of that name deeper down (another
// session's), with everything in it.
TEST_F(ExpandTest, WalksSkipSpecialFilesLinksAndEveryWorkingFolder) {
    testsupport::TempDir outside;
    testsupport::WriteFile(outside / "secret", "x");
    Sh("mkdir -p top/sub/.VellamorWorkingDirectory .VellamorWorkingDirectory/#VelmRecycle && "
       "touch top/f top/sub/.VellamorWorkingDirectory/y .VellamorWorkingDirectory/#VelmRecycle/r && "
       "ln -s '" + outside.path() + "' top/link && ln -s f top/flink && mkfifo top/fifo");
    {
        const std::string sock = s.local + "/top/sock";
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        std::copy(sock.begin(), sock.end(), addr.sun_path);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    const std::string expected = "upload /top/f\nupload-dir /top/sub\n";

    Prepare("/", Event::F_DIR | Event::F_EXPAND);
    ASSERT_EQ(w.Expand(), 0);
    EXPECT_EQ(Drain(), Sorted(expected + "upload-dir /top\n"));

    Prepare("/top", Event::F_DIR | Event::F_EXPAND);
    ASSERT_EQ(w.Expand(), 0);
    EXPECT_EQ(Drain(), Sorted(expected));

    // Rows of a working folder stay out of the comparison too: no remove for them.
    Row("/.VellamorWorkingDirectory", 1, 0, 0);
    Row("/.VellamorWorkingDirectory/old", 0, 1, kT);
    ASSERT_EQ(RescanRoot(false), 0);
    EXPECT_EQ(Drain(), Sorted(expected + "upload-dir /top\n"));

    // The one-level listing of a deeper folder leaves its working folder out as well, and a
    // row a former run left for it gives no remove.
    Row("/top", 1, 0, 0);
    Row("/top/sub", 1, 0, 0);
    Row("/top/sub/.VellamorWorkingDirectory", 1, 0, 0);
    Prepare("/top/sub", Event::F_DIR | Event::F_LOCAL_SUBDIR_RESCAN);
    ASSERT_EQ(w.ExpandDeleteEvent(), 0);
    EXPECT_EQ(Drain(), "");
}

// ---- the abort flag ----

// Sets the worker's abort flag once the event manager has taken `g_abort_after` events.
WorkerProbe* g_aborted = nullptr;
int g_abort_after = 0;
int g_pushed = 0;
int AbortAfterPushes(const Event&) {
    if (++g_pushed == g_abort_after && g_aborted) g_aborted->abort_flag.store(1);
    return 0;
}

class AbortTest : public ExpandTest {
protected:
    void SetUp() override {
        ExpandTest::SetUp();
        saved = EventManager::getInstance().GetHooks();
        EventManager::Hooks h = saved;
        h.report_syncing = &AbortAfterPushes;
        EventManager::getInstance().SetHooks(h);
        g_aborted = &w;
        g_pushed = 0;
    }
    void TearDown() override {
        EventManager::getInstance().SetHooks(saved);
        g_aborted = nullptr;
        ExpandTest::TearDown();
    }
    static size_t Lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }
    EventManager::Hooks saved;
};

// The flag is looked at before every item: the walk or comparison stops right after the item
// that saw it set, and what was queued until then stays queued.
TEST_F(AbortTest, WalksAndComparisonStopWithinOneItemKeepingWhatWasQueued) {
    Sh("mkdir -p big/inner && touch big/f0 big/f1 big/f2 big/f3 big/f4 big/inner/g0 big/inner/g1");

    g_abort_after = 3;
    Prepare("/big", Event::F_DIR | Event::F_EXPAND);
    EXPECT_EQ(w.Expand(), -1);
    EXPECT_EQ(Lines(Drain()), 3u);

    // The snapshot walk: nothing is queued while it lists; a set flag ends it at once.
    w.abort_flag.store(1);
    EXPECT_EQ(RescanRoot(false), -1);
    EXPECT_EQ(Drain(), "");

    // The comparison: 9 uploads would follow; it stops after the fourth.
    w.abort_flag.store(0);
    g_pushed = 0;
    g_abort_after = 4;
    EXPECT_EQ(RescanRoot(false), -1);
    EXPECT_EQ(Lines(Drain()), 4u);

    // Removes (the comparison's last loop) stop the same way.
    w.abort_flag.store(0);
    Sh("rm -r big");
    for (const char* p : {"/r1", "/r2", "/r3", "/r4"}) Row(p, 0, 1, kT);
    g_pushed = 0;
    g_abort_after = 2;
    EXPECT_EQ(RescanRoot(false), -1);
    EXPECT_EQ(Drain(), std::string("remove /r3\nremove /r4\n"));  // walked in descending order
}

// ---- a folder that cannot be listed ----

// Run by an unprivileged process, a folder without permissions cannot be listed: its rows
// count as present, so nothing below it is removed on the server (a sibling that is really
// gone still is).
TEST_F(ExpandTest, UnlistableFolderIsLeftOutOfTheComparison) {
    Sh("mkdir -p locked/in && touch locked/a locked/in/b && chmod -R a+rwX '" + s.dir() + "'");
    Row("/locked", 1, 0, 0);
    Row("/locked/a", 0, 0, kT);
    Row("/locked/in", 1, 0, 0);
    Row("/locked/in/b", 0, 0, kT);
    Row("/gone", 0, 0, kT);
    Sh("chmod 000 locked");

    auto run = [&]() {
        std::string out;
        if (RescanRoot(false) != 0) return std::string("rescan failed");
        out = Drain();
        Prepare("/locked", Event::F_DIR | Event::F_LOCAL_SUBDIR_RESCAN);
        if (w.ExpandDeleteEvent() != 0) return std::string("delete expansion failed");
        return out + "--\n" + Drain();
    };
    std::string got;
    if (geteuid() != 0) {
        got = run();
    } else {
        // Root lists everything: the check runs in a child that has dropped to "nobody".
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            const std::string r = run();
            if (write(fds[1], r.data(), r.size()) < 0) _exit(4);
            _exit(0);
        }
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop to an unprivileged user";
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    Sh("chmod 755 locked");
    EXPECT_EQ(got, "remove /gone\n--\n");
}

// ---- delete expansions and the folder's own event ----

// A local delete expansion looks one level deep: removes for children gone from disk, uploads
// for new or changed ones, nothing below a folder present on both sides.
TEST_F(ExpandTest, LocalDeleteExpansionComparesTheDirectChildren) {
    Sh("mkdir -p dd/sub && truncate -s 2 dd/keep dd/changed dd/new && truncate -s 3 dd/changed && "
       "touch -d @" + std::to_string(kT) + " dd/keep dd/changed dd/new");
    Row("/dd", 1, 0, 0);
    Row("/dd/keep", 0, 2, kT);
    Row("/dd/changed", 0, 2, kT);
    Row("/dd/gone", 0, 2, kT);
    Row("/dd/sub", 1, 0, 0);
    Row("/dd/sub/deep", 0, 2, kT);  // gone from disk, but one level too deep
    Row("/sel", 1, 0, 0);
    Row("/sel/held", 0, 2, kT);
    Seen("/dd/keep", kT + 5);

    for (uint32_t flag : {Event::F_LOCAL_SUBDIR_RESCAN, Event::F_LOCAL_SUBDIR_RESCAN_STAT}) {
        SCOPED_TRACE(flag);
        Prepare("/dd", Event::F_DIR | flag);
        ASSERT_EQ(w.ExpandDeleteEvent(), 0);
        EXPECT_EQ(Drain(), "remove /dd/gone\nupload /dd/changed\nupload /dd/new\n");
    }
    // At the session root: "/name", and what a filter holds back stays.
    Sh("mkdir sel");
    Prepare("/", Event::F_DIR | Event::F_LOCAL_SUBDIR_RESCAN);
    ASSERT_EQ(w.ExpandDeleteEvent(), 0);
    EXPECT_EQ(Drain(), "");
    Sh("rmdir sel");
    ASSERT_EQ(w.ExpandDeleteEvent(), 0);
    EXPECT_EQ(Drain(), "");  // /sel is withheld by the selective-sync rule
    Sh("mv dd ee");
    ASSERT_EQ(w.ExpandDeleteEvent(), 0);
    EXPECT_EQ(Drain(), "remove-dir /dd\nupload-dir /ee\n");
}

// After a delete expansion the folder's own event is queued again. Without a _STAT flag it is
// a copy of the event as a local folder event, whatever its origin and the disk; with one the
// disk decides: an upload when the folder is there, a forced download when it is gone, and a
// file that took the folder's place goes up as a file.
TEST_F(ExpandTest, SelfEventByItsFlags) {
    struct Case {
        uint32_t flag;
        bool server;
        const char* disk;  // "dir", "file" or "" (gone)
        const char* events;
    };
    const Case cases[] = {
        {Event::F_LOCAL_SUBDIR_RESCAN, false, "dir", "upload-dir /f\n"},
        {Event::F_LOCAL_SUBDIR_RESCAN, false, "", "upload-dir /f\n"},
        {Event::F_SERVER_SUBDIR_RESCAN, true, "", "upload-dir /f\n"},
        {Event::F_SERVER_SUBDIR_RESCAN, true, "dir", "upload-dir /f\n"},
        {Event::F_LOCAL_SUBDIR_RESCAN_STAT, false, "dir", "upload-dir /f\n"},
        {Event::F_LOCAL_SUBDIR_RESCAN_STAT, false, "file", "upload /f\n"},
        {Event::F_SERVER_SUBDIR_RESCAN_STAT, true, "", "download-dir /f\n"},
        {Event::F_SERVER_SUBDIR_RESCAN_STAT, true, "dir", "upload-dir /f\n"},
    };
    Row("/f", 1, 0, kT);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + (c.server ? " server " : " local ") + c.disk);
        Sh("rm -rf f");
        if (std::string(c.disk) == "dir") Sh("mkdir f");
        if (std::string(c.disk) == "file") Sh("touch f");
        Event ev = MakeEvent(kSess, "/f", Event::EV_CREATE,
                             Event::F_DIR | c.flag | (c.server ? Event::F_SERVER : 0u), 0);
        ev.m_sync_id = 42;
        ev.m_data_hash = "kept";
        w.Prepare(s, ev);
        w.CreateDirSelfEvent();
        if (!(c.flag & (Event::F_LOCAL_SUBDIR_RESCAN_STAT | Event::F_SERVER_SUBDIR_RESCAN_STAT))) {
            // The copy: type, ids and hashes as they were, F_DIR its only flag.
            emtest::FakeWorker fw;
            Event copy;
            ASSERT_EQ(EventManager::getInstance().PullEvent(&fw, copy), 0);
            EXPECT_EQ(copy.m_type, Event::EV_CREATE);
            EXPECT_EQ(copy.m_mode, static_cast<uint32_t>(Event::F_DIR));
            EXPECT_EQ(copy.m_sync_id, 42u);
            EXPECT_EQ(std::string(copy.m_data_hash.c_str_utf8()), "kept");
            EventManager::getInstance().RedoEvent(&fw, copy);
        }
        EXPECT_EQ(Drain(), c.events);
    }
}

}  // namespace
