// The recycle-folder cleaner against a real session folder and event database (records seeded
// and read back with the sqlite3 shell): the age boundary on an injected clock, what is kept
// when an item cannot go, the task loop, a restore racing a deletion, and once end to end with
// the process clock faked by libfaketime.
#include "client/core/pull/recycle-cleaner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "client/event-db.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/platform/peer_fixtures.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr uint32_t T = 1800000000;  // a recycle time of the tests
const std::string kBin = "/.VellamorWorkingDirectory/#VelmRecycle";

class CleanerProbe : public RecycleCleaner {
public:
    using RecycleCleaner::context;
    void At(uint32_t t) {
        SetClock([t] { return t; });
    }
};

class RecycleCleanerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = s.local + kBin;
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        s.Register();
    }
    // A record as a worker writes it.
    void Record(const std::string& path, uint32_t time, const std::string& hash = "") {
        fdbtest::Cli(s.event_db_path,
                     "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
                     "VALUES ('" + path + "', 1, '" + hash + "', '', " + std::to_string(time) + ");",
                     true);
    }
    std::string Records() {
        return fdbtest::Cli(s.event_db_path, "SELECT path, time FROM recycle_bin_table ORDER BY path;");
    }
    void SetRecycleTime(uint32_t t) { Registry::getInstance().UpdateRecycleTime(s.entry, t); }
    uint32_t RecycleTime() {
        Registry::Entry e;
        EXPECT_EQ(Registry::getInstance().Find(s.entry.sess_id, e), 1);
        return e.recycle_time;
    }
    // One turn on the cleaner's clock t.
    int Turn(uint32_t t) {
        c.At(t);
        EXPECT_EQ(c.UpdateContext(), 0);
        return c.Rotate();
    }

    wtest::SessionFiles s;
    std::string bin;
    CleanerProbe c;
    testsupport::TempDir outside;  // link targets, beyond the synchronised folder
};

TEST_F(RecycleCleanerTest, DeletesWhatIsDueAtTheAgeAndMovesTheRecycleTimeOn) {
    WriteFile(bin + "/AAAAAAAA", "a");
    ASSERT_EQ(mkdir((bin + "/BBBBBBBB").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((bin + "/BBBBBBBB/sub").c_str(), 0700), 0);
    WriteFile(bin + "/BBBBBBBB/sub/f.txt", "f");
    // Links inside a recycled folder go as links: what they point at stays.
    WriteFile(outside / "target.txt", "keep");
    mkdir((outside / "tdir").c_str(), 0700);
    WriteFile(outside / "tdir/inner", "keep");
    ASSERT_EQ(symlink((outside / "target.txt").c_str(), (bin + "/BBBBBBBB/sub/lf").c_str()), 0);
    ASSERT_EQ(symlink((outside / "tdir").c_str(), (bin + "/BBBBBBBB/ld").c_str()), 0);
    WriteFile(bin + "/CCCCCCCC", "c");
    Record("/AAAAAAAA", T);
    Record("/BBBBBBBB", T);
    Record("/BBBBBBBB/sub/f.txt", T);
    Record("/CCCCCCCC", T + 600);
    SetRecycleTime(T);

    struct Step {
        uint32_t clock;
        bool a, b, c;           // items still in the recycle folder
        std::string records;    // rows left
        uint32_t recycle_time;  // the session's, afterwards
    } steps[] = {
        {T + 1799, true, true, true,
         "/AAAAAAAA|1800000000\n/BBBBBBBB|1800000000\n/BBBBBBBB/sub/f.txt|1800000000\n"
         "/CCCCCCCC|1800000600\n",
         T},
        {T + 1800, false, false, true, "/CCCCCCCC|1800000600\n", T + 600},
        {T + 600 + 1799, false, false, true, "/CCCCCCCC|1800000600\n", T + 600},
        {T + 600 + 1800, false, false, false, "", 0},
        {T + 99999, false, false, false, "", 0},  // nothing pending: skipped
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.clock - T);
        EXPECT_EQ(Turn(st.clock), 0);
        EXPECT_EQ(PathExists(bin + "/AAAAAAAA"), st.a);
        EXPECT_EQ(PathExists(bin + "/BBBBBBBB"), st.b);
        EXPECT_EQ(PathExists(bin + "/CCCCCCCC"), st.c);
        EXPECT_EQ(Records(), st.records);
        EXPECT_EQ(RecycleTime(), st.recycle_time);
    }
    EXPECT_EQ(ReadFile(outside / "target.txt"), "keep");
    EXPECT_EQ(ReadFile(outside / "tdir/inner"), "keep");
}

TEST_F(RecycleCleanerTest, KeepsAnItemItCannotDeleteAndCleansTheRest) {
    // Sorted before and after the one that stays: a link (never removed through its name).
    WriteFile(outside / "target.txt", "keep");
    ASSERT_EQ(symlink((outside / "target.txt").c_str(), (bin + "/MMMMMMMM").c_str()), 0);
    WriteFile(bin + "/AAAAAAAA", "a");
    ASSERT_EQ(mkdir((bin + "/ZZZZZZZZ").c_str(), 0700), 0);
    WriteFile(bin + "/ZZZZZZZZ/z", "z");
    Record("/AAAAAAAA", T);
    Record("/MMMMMMMM", T);
    Record("/MMMMMMMM/x", T);
    Record("/ZZZZZZZZ", T);
    Record("/ZZZZZZZZ/z", T);
    // A record that names no recycle item: dropped, and nothing it points at is deleted.
    WriteFile(s.local + "/.VellamorWorkingDirectory/abcde", "work");
    Record("/../abcde", T);
    // Already deleted by hand: counts as done.
    Record("/GGGGGGGG", T);
    SetRecycleTime(T);

    EXPECT_EQ(Turn(T + 1800), -1);
    EXPECT_FALSE(PathExists(bin + "/AAAAAAAA"));
    EXPECT_FALSE(PathExists(bin + "/ZZZZZZZZ"));
    EXPECT_EQ(ReadFile(bin + "/MMMMMMMM"), "keep");
    EXPECT_EQ(ReadFile(outside / "target.txt"), "keep");
    EXPECT_EQ(ReadFile(s.local + "/.VellamorWorkingDirectory/abcde"), "work");
    EXPECT_EQ(Records(), "/MMMMMMMM|1800000000\n/MMMMMMMM/x|1800000000\n");
    EXPECT_EQ(RecycleTime(), T);  // the kept record holds it back
}

TEST_F(RecycleCleanerTest, RowsAddedDuringATurnStay) {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    WriteFile(bin + "/AAAAAAAA", "a");
    Record("/AAAAAAAA", now - 4000);
    SetRecycleTime(now - 4000);
    // A worker recycles while the turn runs: its record carries the current time.
    c.SetClock([&] {
        WriteFile(bin + "/NNNNNNNN", "n");
        EXPECT_EQ(s.entry.event_db->addFileToRecycleBin("/NNNNNNNN", 1, "h", ""), 0);
        Registry::getInstance().InitRecycleTime(s.entry, now);
        return static_cast<uint32_t>(time(nullptr));
    });
    ASSERT_EQ(c.UpdateContext(), 0);
    EXPECT_EQ(c.Rotate(), 0);
    EXPECT_FALSE(PathExists(bin + "/AAAAAAAA"));
    EXPECT_EQ(ReadFile(bin + "/NNNNNNNN"), "n");
    const std::string left = Records();
    EXPECT_EQ(left.rfind("/NNNNNNNN|", 0), 0u) << left;
    EXPECT_GE(RecycleTime(), now);
}

TEST_F(RecycleCleanerTest, VisitsSessionsInTurnAndWaitsWithoutAny) {
    Registry::Entry other = s.entry;
    for (uint64_t id : {9u, 3u}) {
        other.sess_id = id;
        Registry::getInstance().Set(other);
    }
    const uint64_t order[] = {3, 5, 9, 3, 5};
    for (uint64_t id : order) {
        ASSERT_EQ(c.UpdateContext(), 0);
        EXPECT_EQ(c.context.entry.sess_id, id);
    }
    Registry::getInstance().Remove(3);  // its stores are the test session's own
    ASSERT_EQ(c.UpdateContext(), 0);
    EXPECT_EQ(c.context.entry.sess_id, 9u);
    Registry::getInstance().Remove(9);
    Registry::getInstance().Remove(5);
    EXPECT_EQ(c.UpdateContext(), -1);
    EXPECT_EQ(c.context.entry.sess_id, 0u);
    EXPECT_FALSE(c.context.entry.event_db);
    EXPECT_EQ(c.GetRecycleBinDir(), ustring(kBin.c_str()));
}

TEST_F(RecycleCleanerTest, TaskThreadCleansPausedSessionsAndStopsPromptly) {
    s.Register(true);  // a paused session is cleaned all the same
    WriteFile(bin + "/AAAAAAAA", "a");
    Record("/AAAAAAAA", T);
    SetRecycleTime(T);
    c.At(T + 1800);
    RecycleCleaner::kTurnWaitSec = 0;
    ASSERT_EQ(c.Run(), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (PathExists(bin + "/AAAAAAAA") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(PathExists(bin + "/AAAAAAAA"));
    EXPECT_EQ(c.Pause(), 0);
    EXPECT_EQ(c.Resume(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Stop(), 0);
    EXPECT_EQ(c.Join(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    RecycleCleaner::kTurnWaitSec = 1;
    EXPECT_EQ(Records(), "");
    EXPECT_EQ(RecycleTime(), 0u);
}

// A download taking a file out of a recycled folder while the cleaner deletes that folder:
// the file is either restored whole or gone (the download then asks the server), never half.
TEST_F(RecycleCleanerTest, ConcurrentRestoreAndDeletionNeverLeaveHalfAFile) {
    const std::string content(256 * 1024, 'r');
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mkdir((bin + "/EEEEEEEE").c_str(), 0700), 0);
        for (int i = 0; i < 30; ++i) WriteFile(bin + "/EEEEEEEE/n" + std::to_string(i), "x");
        WriteFile(bin + "/EEEEEEEE/f", content);
        Record("/EEEEEEEE", T);
        Record("/EEEEEEEE/f", T, "hash");
        SetRecycleTime(T);
        c.At(T + 1800);
        ASSERT_EQ(c.UpdateContext(), 0);
        const std::string target = s.local + "/restored";
        std::thread restore([&] {
            RenameBeneath(ustring(s.local.c_str()), ustring((kBin + "/EEEEEEEE/f").c_str()),
                          ustring("/restored"), false);
        });
        EXPECT_EQ(c.Rotate(), 0);
        restore.join();
        EXPECT_FALSE(PathExists(bin + "/EEEEEEEE"));
        if (PathExists(target)) {
            EXPECT_EQ(ReadFile(target), content);
            unlink(target.c_str());
        }
        EXPECT_EQ(Records(), "");
    }
}

// The child half of the end-to-end test below: a cleaner task in its own process, whose
// clock libfaketime sets. Runs only when the parent starts it.
TEST(RecycleCleanerChild, DISABLED_RunsUntilStopped) {
    const char* dir_env = getenv("VELM_CLEANER_DIR");
    ASSERT_NE(dir_env, nullptr);
    const std::string dir = dir_env;
    WriteFile(dir + "/levels", "recycle_cleaner_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (dir + "/log").c_str(),
                                 (dir + "/levels").c_str(), 2),
              0);
    Registry::Entry e;
    e.sess_id = 1;
    e.local_path = (dir + "/local").c_str();
    e.event_db = std::make_shared<FileEventDB>();
    ASSERT_EQ(e.event_db->initialize((dir + "/event-db.sqlite").c_str()), 0);
    unsigned int oldest = 0;
    ASSERT_EQ(e.event_db->getOldestRecyleTime(oldest), 0);
    e.recycle_time = oldest;
    Registry::getInstance().Set(e);
    RecycleCleaner cleaner;
    ASSERT_EQ(cleaner.Run(), 0);
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!PathExists(dir + "/stop") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    cleaner.Stop();
    cleaner.Join();
    Registry::Entry after;
    Registry::getInstance().Find(1, after);
    WriteFile(dir + "/recycle_time", std::to_string(after.recycle_time));
    Registry::getInstance().Clear();
    Logger::Destroy();
}

TEST(RecycleCleanerFakedClock, ItemGoesAtTheAgeOnTheProcessClock) {
    const char* preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!PathExists(preload)) GTEST_SKIP() << "libfaketime is not installed";
    testsupport::TempDir dir;
    const std::string local = dir / "local";
    const std::string bin = local + kBin;
    ASSERT_EQ(testsupport::RunCommand("mkdir -p '" + bin + "'"), 0);
    {
        FileEventDB db;  // the schema
        ASSERT_EQ(db.initialize((dir / "event-db.sqlite").c_str()), 0);
        db.destroy();
    }
    // Recycled at T; another item at T + 600, not yet due at T + 1800.
    WriteFile(bin + "/AAAAAAAA", "a");
    WriteFile(bin + "/CCCCCCCC", "c");
    fdbtest::Cli(dir / "event-db.sqlite",
                 "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
                 "VALUES ('/AAAAAAAA', 1, 'h', '', " + std::to_string(T) + "), ('/CCCCCCCC', 1, "
                 "'h', '', " + std::to_string(T + 600) + ");",
                 true);
    const std::string clock_file = dir / "faketime.rc";
    auto set_clock = [&](uint32_t t) {
        const time_t tt = t;
        struct tm tm;
        gmtime_r(&tt, &tm);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        WriteFile(clock_file + ".new", std::string(text) + "\n");
        rename((clock_file + ".new").c_str(), clock_file.c_str());
    };
    set_clock(T + 1799);

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The faked clock stands still; monotonic waits stay real.
    peerfix::Process child({"env", std::string("LD_PRELOAD=") + preload,
                            "FAKETIME_TIMESTAMP_FILE=" + clock_file, "FAKETIME_NO_CACHE=1",
                            "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC",
                            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                            "VELM_CLEANER_DIR=" + dir.path(), self,
                            "--gtest_filter=RecycleCleanerChild.DISABLED_RunsUntilStopped",
                            "--gtest_also_run_disabled_tests"},
                           dir / "child.err");
    auto wait_for = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return done();
    };
    auto log_has = [&](const std::string& piece) {
        return PathExists(dir / "log") && ReadFile(dir / "log").find(piece) != std::string::npos;
    };
    ASSERT_TRUE(wait_for([&] { return log_has("RecycleCleaner START."); }, 60000ms))
        << (PathExists(dir / "child.err") ? ReadFile(dir / "child.err") : "");
    // The first turn follows at once, the next ones every second: two have passed at T+1799.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(PathExists(bin + "/AAAAAAAA"));
    EXPECT_FALSE(log_has("Need rotate"));

    set_clock(T + 1800);
    EXPECT_TRUE(wait_for([&] { return !PathExists(bin + "/AAAAAAAA"); }, 60000ms));
    EXPECT_TRUE(PathExists(bin + "/CCCCCCCC"));
    WriteFile(dir / "stop", "");
    ASSERT_TRUE(wait_for([&] { return PathExists(dir / "recycle_time"); }, 60000ms))
        << (PathExists(dir / "child.err") ? ReadFile(dir / "child.err") : "");
    EXPECT_EQ(ReadFile(dir / "recycle_time"), std::to_string(T + 600));
    // The child still closes its database after writing the recycle time (the last close
    // checkpoints the journal under an exclusive lock): read the records once it is gone.
    const int status = child.WaitExit(60000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n" << ReadFile(dir / "child.err");
    EXPECT_EQ(fdbtest::Cli(dir / "event-db.sqlite", "SELECT path FROM recycle_bin_table;"),
              "/CCCCCCCC\n");
}

}  // namespace
