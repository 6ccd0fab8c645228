/*
 * Checks FileStatusDB, a static interface over one SQLite table of paths with a type and a sync
 * status, mostly from outside: the sqlite3 tool reads the same file through its own connection, so
 * a row counts once that tool sees it. The fixture gives a test its own database path and captured
 * log and closes the process-wide database afterwards, so no state reaches the next test. A
 * database test calls initialize before its writes, except where the lack of an open database is
 * the subject. Commit failures come from a SQLite VFS registered as the default before initialize
 * opens the file. The closing tests cover the SQL placeholder builder and its buffer growth, which
 * need no database.
 */
#include "lib/file-status-db.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::Hex;
using testsupport::TempDir;

// The sqlite3 command-line tool, the other program that reads the table: runs `sql` (fed on
// standard input, so no quoting) on `db` and returns what it printed.
std::string Cli(const std::string& db, const std::string& sql, bool readonly = true,
                int* status = nullptr) {
    TempDir dir;
    testsupport::WriteFile(dir / "in.sql", sql + "\n");
    std::string out;
    // Standard error is merged into the output, so a complaint from the tool lands in the string a
    // test compares and makes it fail there. The database path goes into the shell command without
    // quotes, so it must hold no spaces or shell characters.
    int rc = testsupport::RunCommand(
        std::string("sqlite3 -batch ") + (readonly ? "-readonly " : "") + db + " < " +
            (dir / "in.sql") + " 2>&1",
        &out);
    if (status) *status = rc;
    return out;
}

// The hex(path) of every row, as the other program sees them.
std::set<std::string> RowsHex(const std::string& db) {
    std::set<std::string> rows;
    // Hex keeps a path that contains a line feed or bytes that are not UTF-8 on one output line,
    // so cutting at '\n' gives one entry for each row. Text after the last line feed is dropped.
    std::string out = Cli(db, "select lower(hex(path)) from fstatinfo;");
    size_t start = 0;
    for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
        rows.insert(out.substr(start, lf - start));
    return rows;
}

// The defaults describe a file that is still syncing, so a test that gives only a path gets a row
// the tool prints with type 0 and status 2.
FileStatusInfo Info(const std::string& path, int type = SFT_FILE1, int status = FSTAT_SYNCING) {
    FileStatusInfo info;
    info.fileType = type;
    info.syncStatus = status;
    info.path = path;
    return info;
}

// A fresh database file in a temporary folder and the log captured in a file.
class FileStatusDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is chosen here. The tests open the database themselves, because some need
        // the file filled with other bytes first, or opened in a child process.
        db = m_dir / "file-status.sqlite";
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (m_dir / "log").c_str(), "", 2), 0);
    }
    // The database, the batch age and the logger belong to the whole process, so all three are put
    // back here. The database closes first, while the logger can still take its lines and before
    // the folder goes away with the fixture.
    void TearDown() override {
        FileStatusDB::destroy();
        FileStatusDB::SetBatchAgeForTest(std::chrono::milliseconds(50));
        Logger::Destroy();
    }
    // Reads the whole file anew on each call. A test that wants the lines of one step takes the
    // size before it and cuts the text there.
    std::string Log() const { return testsupport::ReadFile(m_dir / "log"); }
    std::string Path(const std::string& name) const { return m_dir / name; }

    std::string db;

private:
    // Holds both the database and the log, so it has to outlive TearDown, which closes them. As a
    // member of the fixture it does.
    TempDir m_dir;
};

TEST_F(FileStatusDBTest, OtherProgramSeesSchemaJournalAndRows) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    // The schema is compared as text, so a change in spacing or column order fails as surely as a
    // missing column. SQLite adds sqlite_sequence by itself because of AUTOINCREMENT.
    EXPECT_EQ(Cli(db, ".schema"),
              "CREATE TABLE fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, path text unique NOT "
              "NULL, fileType integer NOT NULL, syncStatus integer NOT NULL);\n"
              "CREATE TABLE sqlite_sequence(name,seq);\n"
              "CREATE INDEX fstatinfo_path_idx on fstatinfo(path);\n");
    // WAL mode is stored in the database file, so a new connection reports it too. It lets the
    // tool read while this process keeps its own connection open.
    EXPECT_EQ(Cli(db, "pragma journal_mode;"), "wal\n");

    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/home/u/sync/a.txt")), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/home/u/sync/d", SFT_DIR1)), 0);
    // Written while the daemon's connection stays open: visible to the other program now.
    EXPECT_EQ(Cli(db, "select path, fileType, syncStatus from fstatinfo order by path;"),
              "/home/u/sync/a.txt|0|2\n/home/u/sync/d|1|2\n");

    // Both rows had status 2, so a single distinct value of 1 shows that each of them was changed.
    EXPECT_EQ(FileStatusDB::updateAllSyncingEntry(), 0);
    EXPECT_EQ(Cli(db, "select distinct syncStatus from fstatinfo;"), "1\n");

    EXPECT_EQ(FileStatusDB::removeAllEntry(), 0);
    EXPECT_EQ(Cli(db, "select count(*) from fstatinfo;"), "0\n");

    // A second initialize of the same file (the next link) keeps the schema and works on.
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/x")), 0);
    EXPECT_EQ(Cli(db, "select path from fstatinfo;"), "/x\n");
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
}

// Every byte of a path is its own: nothing acts as a wildcard, an escape or a separator
// other than '/', and letter case counts.
TEST_F(FileStatusDBTest, PathsAreStoredAndRemovedLiterally) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    const std::vector<std::string> paths = {
        "/s/it's",    "/s/it''s",   "/s/100%",   "/s/1000",     "/s/a_b",      "/s/axb",
        "/s/*",       "/s/star",    "/s/?",      "/s/q",        "/s/[a]",      "/s/a",
        "/s/back\\x", "/s/back/x",  "/s/line\nfeed", "/s/\xff\xfe\x80", "/s/" + std::string(3997, 'n'),
        "/A/b",       "/a/b",       "/AB",       "/A",
    };
    // These two checks guard the list itself: '/A' must stay last, and entry 16 must be the long
    // path of 3 + 3997 = 4000 bytes. An entry inserted before it shifts that index.
    ASSERT_EQ(paths.back().size(), 2u);
    ASSERT_EQ(paths[16].size(), 4000u);
    std::set<std::string> want;
    for (const auto& p : paths) {
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(p)), 0) << p;
        want.insert(Hex(p));
    }
    ASSERT_EQ(RowsHex(db), want);

    for (const auto& p : paths) {
        FileStatusInfo got;
        // A result of 1 means a row was found. An absent path gives 0 and a database that is not
        // open gives -1, as later tests check.
        ASSERT_EQ(FileStatusDB::getFileSyncStat(p.c_str(), &got), 1) << p;
        EXPECT_EQ(Hex(got.path.c_str_utf8()), Hex(p));
        EXPECT_EQ(got.syncStatus, FSTAT_SYNCING);
    }
    // One path at a time goes; every other row stays.
    for (const auto& p : paths) {
        // The expected set shrinks in step with the table, so a removal that takes too much, or
        // nothing, fails at the very path that caused it.
        ASSERT_EQ(FileStatusDB::rmFileStatByPath(p.c_str()), 0) << p;
        want.erase(Hex(p));
        ASSERT_EQ(RowsHex(db), want) << "removing " << p;
    }
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
}

TEST_F(FileStatusDBTest, SetTwiceKeepsOneRowAndAbsentRemovesAreSuccess) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/p", SFT_FILE1, FSTAT_SYNCING)), 0);
    // The path is the unique key, so the second call replaces the type and status of the row
    // instead of failing or adding another: type 0, status 2 becomes 1, 1.
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/p", SFT_DIR1, FSTAT_SYNCED)), 0);
    EXPECT_EQ(Cli(db, "select path, fileType, syncStatus from fstatinfo;"), "/p|1|1\n");

    EXPECT_EQ(FileStatusDB::rmFileStatByPath("/absent"), 0);
    EXPECT_EQ(FileStatusDB::rmFileStatByPath("/P"), 0);
    EXPECT_EQ(FileStatusDB::rmFileStatByPaths({}), 0);
    // '/p/' and '/P' are different keys from '/p', so the row written above survives this call and
    // the count stays 1.
    EXPECT_EQ(FileStatusDB::rmFileStatByPaths({"/absent", "/p/", "/P"}), 0);
    EXPECT_EQ(Cli(db, "select count(*) from fstatinfo;"), "1\n");
    // The structure starts with values in all three fields, so the checks below can only pass if a
    // miss clears what the caller passed in.
    FileStatusInfo got = Info("/stale", SFT_DIR1, FSTAT_SYNCED);
    EXPECT_EQ(FileStatusDB::getFileSyncStat("/absent", &got), 0);
    EXPECT_EQ(got.path.size(), 0u);
    EXPECT_EQ(got.fileType, 0);
    EXPECT_EQ(got.syncStatus, 0);
}

TEST_F(FileStatusDBTest, BatchRemoveTakesExactlyItsPaths) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    std::vector<ustring> gone;
    for (int i = 0; i < 500; ++i) {
        std::string p = "/w/d/f" + std::to_string(i);
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(p)), 0);
        if (i % 2 == 0) gone.push_back(p.c_str());
    }
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/w/d", SFT_DIR1)), 0);
    gone.push_back("/w/d/f1*");  // no row, and no wildcard
    ASSERT_EQ(FileStatusDB::rmFileStatByPaths(gone), 0);
    // Of 500 files the 250 even ones go, and the '/w/d' row brings the rest to 251. The sum counts
    // the odd files that are left: '/w/d/f' has six characters, so substr from position 7 turns
    // '/w/d/f13' into 13.
    EXPECT_EQ(Cli(db, "select count(*), sum(path like '/w/d/f%' and "
                      "cast(substr(path, 7) as integer) % 2 = 1) from fstatinfo;"),
              "251|250\n");
}

// While a batch is alive the writes gather in one transaction: the other program sees them
// once the last batch ends, once it is due (row count, or age with or without another write),
// at CommitBatch, or before an all-or-none removal; every write arrives, in order, and no
// write outside a batch waits.
TEST_F(FileStatusDBTest, BatchWritesCommitTogetherAndAllArrive) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    // Counts through the tool's connection, which sees committed rows only. A set that returned 0
    // while this still gives the old number is a write waiting in the batch.
    auto count = [&] { return Cli(db, "select count(*) from fstatinfo;"); };
    // No clock commits the first part: the batch is as old as it likes.
    FileStatusDB::SetBatchAgeForTest(std::chrono::hours(1));
    {
        FileStatusDB::Batch outer;
        {
            FileStatusDB::Batch inner;  // a second holder, as the puller beside a walk
            // One write only: no clock looks at the batch before the checks below.
            ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/b/2")), 0);
            EXPECT_EQ(count(), "0\n");
        }
        EXPECT_EQ(count(), "0\n");  // the outer one still gathers
        // Commits what has gathered although the outer holder is still alive. The batch goes on
        // afterwards, so the next set waits again.
        FileStatusDB::CommitBatch();
        EXPECT_EQ(Cli(db, "select path from fstatinfo;"), "/b/2\n");
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/b/3")), 0);
        // This removal cannot leave earlier writes waiting: '/b/3' is committed before it runs,
        // and the removal of '/b/2' shows at once as well, with the batch still alive. The absent
        // path does not turn it into a failure.
        ASSERT_EQ(FileStatusDB::rmFileStatByPaths({"/b/2", "/absent"}), 0);
        EXPECT_EQ(Cli(db, "select path from fstatinfo;"), "/b/3\n");
        // Due by its age (50 ms here): committed with no other write and the batch alive.
        FileStatusDB::SetBatchAgeForTest(std::chrono::milliseconds(50));
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/b/4")), 0);
        const auto written = std::chrono::steady_clock::now();
        // Polling keeps the check independent of how late the commit by age arrives, and ten
        // seconds is only the limit before it fails. The two rows are '/b/3' and '/b/4'.
        while (count() != "2\n" &&
               std::chrono::steady_clock::now() - written < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(count(), "2\n");
        FileStatusDB::SetBatchAgeForTest(std::chrono::hours(1));
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/n/" + std::to_string(i))), 0);
        // Due by its row count whatever the clock says: at most 255 writes ever wait.
        EXPECT_GE(std::stoi(count()), 258 - 255);
        ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/last")), 0);
    }
    // The end of the outer holder commits the rest: 258 rows and '/last' make 259. With no batch
    // alive, '/alone' is visible as soon as its call returns.
    EXPECT_EQ(count(), "259\n");
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/alone")), 0);
    EXPECT_EQ(count(), "260\n");
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
}

// rmFileSyncStat and the readers work on a path and what lies below it, literally.
TEST_F(FileStatusDBTest, SubtreeOperationsStopAtTheFolder) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    // The neighbours of '/A' sit close to it in byte order: '.' comes just before '/' and '0' just
    // after, so '/A.txt' and '/A0' catch a range that is one byte too wide. '/AB' catches a prefix
    // test without the slash, and the names with brackets, '*', '%' and '_' catch pattern
    // matching.
    const std::vector<std::string> rows = {"/A",     "/A/b",  "/A/b/c", "/AB",   "/A0",
                                           "/A.txt", "/a/b",  "/[A]/x", "/A]/x", "/d*/x",
                                           "/dd/x",  "/d%/x", "/d_/x",  "/dX/x"};
    struct Case {
        const char* removed;
        std::vector<std::string> left_out;  // rows the call removes
    };
    // A trailing slash spares the folder's own row: '/A/' removes '/A/b' and '/A/b/c' but keeps
    // '/A'. A folder without a row still loses what lies below it, as '/a' does, and a path that
    // matches nothing is a success.
    const std::vector<Case> cases = {
        {"/A", {"/A", "/A/b", "/A/b/c"}},
        {"/A/", {"/A/b", "/A/b/c"}},
        {"/A/b", {"/A/b", "/A/b/c"}},
        {"/[A]", {"/[A]/x"}},
        {"/d*", {"/d*/x"}},
        {"/d%", {"/d%/x"}},
        {"/d_", {"/d_/x"}},
        {"/a", {"/a/b"}},
        {"/none", {}},
    };
    for (const auto& c : cases) {
        // Each case starts from the full set of rows, so its result does not depend on the cases
        // before it.
        ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
        std::set<std::string> want;
        for (const auto& r : rows) {
            ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(r)), 0);
            want.insert(Hex(r));
        }
        for (const auto& r : c.left_out) want.erase(Hex(r));
        ASSERT_EQ(FileStatusDB::rmFileSyncStat(Info(c.removed)), 0) << c.removed;
        EXPECT_EQ(RowsHex(db), want) << c.removed;
    }

    ASSERT_EQ(FileStatusDB::removeAllEntry(), 0);
    // Type 0 and status 1 make each row a synced file, so only the sets that follow can turn the
    // answers to true.
    for (const auto& r : rows) ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(r, 0, 1)), 0);
    EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/AB")), 0);  // syncing now, beside /A
    EXPECT_TRUE(FileStatusDB::isAnyFileSyncing());
    EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing("/A"));
    ASSERT_EQ(FileStatusDB::setFileSyncStat(Info("/A/b/c")), 0);
    EXPECT_TRUE(FileStatusDB::isAnySubFileDirSyncing("/A"));
    EXPECT_TRUE(FileStatusDB::isAnySubFileDirSyncing("/A/b"));
    EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing("/A/b/c"));  // the folder itself: no
    EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing("/a"));
    // The root already ends in its separator. A prefix built by adding another slash would be '//'
    // and match no row, so '/' needs its own check.
    EXPECT_TRUE(FileStatusDB::isAnySubFileDirSyncing("/"));

    // One level deep, in path order, paged.
    int count = -1;
    // The arguments are the folder, the rows to skip and the most to return, and count comes back
    // as the length of the array. '/A/b/c' is left out because it lies two levels down. The caller
    // owns the array and frees it with delete[].
    FileStatusInfo* list = FileStatusDB::getFileSyncStats("/A", 0, 10, count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].path.c_str_utf8(), "/A/b");
    delete[] list;
    // Four rows lie directly below '/': '/A', '/A.txt', '/A0' and '/AB'. Skipping one leaves
    // exactly a page of three.
    list = FileStatusDB::getFileSyncStats("/", 1, 3, count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 3);
    // Byte order: '.' < '0' < 'B'; "/A" itself is the first row at "/".
    EXPECT_STREQ(list[0].path.c_str_utf8(), "/A.txt");
    EXPECT_STREQ(list[1].path.c_str_utf8(), "/A0");
    EXPECT_STREQ(list[2].path.c_str_utf8(), "/AB");
    delete[] list;
    // An empty page is a null pointer with count 0, so there is no array to free. It is the same
    // for a path with nothing below it and for an offset past the end.
    EXPECT_EQ(FileStatusDB::getFileSyncStats("/A/b/c", 0, 10, count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FileStatusDB::getFileSyncStats("/", 100, 10, count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(FileStatusDBTest, HeldWriteLockMakesWritesWaitThenSucceed) {
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    // The other program takes the write lock and holds it for two seconds.
    std::thread holder([&] {
        // The subshell keeps the tool's standard input open during the sleep, so the transaction
        // stays open until COMMIT arrives. BEGIN IMMEDIATE takes the write lock without writing a
        // row.
        testsupport::RunCommand("(echo 'BEGIN IMMEDIATE;'; sleep 2; echo 'COMMIT;') | sqlite3 " +
                                db);
    });
    // Wait (bounded) until the lock is held, seen from a connection that does not wait.
    sqlite3* probe = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &probe), SQLITE_OK);
    bool held = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !held && std::chrono::steady_clock::now() < until;) {
        // The probe has no busy timeout, so a held lock comes back as SQLITE_BUSY at once. If the
        // call succeeds, the holder has not started yet, and the ROLLBACK gives the lock straight
        // back so that the probe does not keep the holder out.
        int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            sqlite3_exec(probe, "ROLLBACK;", nullptr, nullptr, nullptr);
        else
            held = rc == SQLITE_BUSY;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closed before the timed part, so the holder's lock is the one the two writes wait for.
    sqlite3_close(probe);
    ASSERT_TRUE(held);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileStatusDB::setFileSyncStat(Info("/waited")), 0);
    EXPECT_EQ(FileStatusDB::rmFileStatByPaths({"/waited", "/other"}), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    // Some of the two seconds passes before the probe notices the lock, so the test asks for just
    // one. The empty table below then shows that the removal took the row the first write had
    // added.
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(Cli(db, "select count(*) from fstatinfo;"), "0\n");
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
}

// Before initialize, after a failed one and after destroy every call fails with its ERROR
// line; nothing is written anywhere.
TEST_F(FileStatusDBTest, CallsWithoutAnOpenDatabaseFail) {
    struct Call {
        const char* name;
        // Tells whether the call failed in its own way: a nonzero code, exactly -1, a null list
        // with its count reset, or false from the two yes/no readers. It is a plain function
        // pointer, so the lambdas below can capture nothing.
        bool (*fails)();
        // A part of the expected log line, compared with letter case: some calls write 'open db
        // failed' and others 'Open db failed'.
        const char* line;
    };
    const std::vector<Call> calls = {
        {"setFileSyncStat", [] { return FileStatusDB::setFileSyncStat(Info("/x")) != 0; },
         "open db failed. db-path:[] errCode:[14]"},
        {"rmFileStatByPath", [] { return FileStatusDB::rmFileStatByPath("/x") != 0; },
         "Open db failed. db-path:[] errCode:[14]"},
        {"rmFileStatByPaths", [] { return FileStatusDB::rmFileStatByPaths({"/x"}) != 0; },
         "Open db failed. db-path:[] errCode:[14]"},
        {"rmFileSyncStat", [] { return FileStatusDB::rmFileSyncStat(Info("/x")) != 0; },
         "open db failed. db-path:[] errCode:[14]"},
        {"removeAllEntry", [] { return FileStatusDB::removeAllEntry() == -1; },
         "FileStatusDB: failed to open database ()"},
        {"updateAllSyncingEntry", [] { return FileStatusDB::updateAllSyncingEntry() == -1; },
         "FileStatusDB: failed to open database ()"},
        {"getFileSyncStat",
         [] {
             FileStatusInfo info;
             return FileStatusDB::getFileSyncStat("/x", &info) == -1;
         },
         "open db failed. db-path:[] errCode:[14]"},
        {"getFileSyncStats",
         [] {
             // Starting at 7 means that a count of 0 can only come from the call.
             int count = 7;
             return FileStatusDB::getFileSyncStats("/x", 0, 1, count) == nullptr && count == 0;
         },
         "open db failed. db-path:[] errCode:[14]"},
        {"isAnyFileSyncing", [] { return !FileStatusDB::isAnyFileSyncing(); },
         "open db failed. db-path:[] errCode:[14]"},
        {"isAnySubFileDirSyncing", [] { return !FileStatusDB::isAnySubFileDirSyncing("/x"); },
         "open db failed. db-path:[] errCode:[14]"},
    };
    const char* phases[] = {"before initialize", "after a failed initialize", "after destroy"};
    for (const char* phase : phases) {
        if (std::string(phase) == "after a failed initialize") {
            // A good initialize comes first, so the failed one has an open database to give up. If
            // it kept the old connection, the calls below would succeed on the earlier file.
            ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
            EXPECT_EQ(FileStatusDB::initialize(""), -1);
        } else if (std::string(phase) == "after destroy") {
            ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
            FileStatusDB::destroy();
        }
        for (const auto& c : calls) {
            // The log keeps growing through all phases. Cutting it at its earlier size stops a
            // line from a previous call from satisfying the check for this one.
            size_t before = Log().size();
            EXPECT_TRUE(c.fails()) << c.name << " " << phase;
            std::string added = Log().substr(before);
            EXPECT_NE(added.find(std::string("[ERROR] file-status-db(")), std::string::npos)
                << c.name << " " << phase;
            EXPECT_NE(added.find(c.line), std::string::npos) << c.name << " " << phase << added;
        }
    }
    EXPECT_NE(Log().find("fstat-db path is empty."), std::string::npos);
    // Only the real file was ever touched, and it holds no row.
    EXPECT_EQ(Cli(db, "select count(*) from fstatinfo;"), "0\n");
}

TEST_F(FileStatusDBTest, GarbageFileIsRefusedAndLeftAsItWas) {
    std::string garbage;
    // The bytes follow a fixed formula, so each run uses the same file. The first is 7, which
    // cannot begin a SQLite header, since that starts with the letter 'S'.
    for (int i = 0; i < 8192; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xFF);
    testsupport::WriteFile(db, garbage);
    EXPECT_EQ(FileStatusDB::initialize(db.c_str()), -1);
    EXPECT_NE(Log().find("sqlite3_exec error. cmd:(PRAGMA journal_mode = WAL;"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("file is not a database"), std::string::npos) << Log();
    EXPECT_NE(FileStatusDB::setFileSyncStat(Info("/x")), 0);
    // Compared byte for byte after both the failed initialize and the failed set, so neither may
    // have written a header or a row into a file that is not a database.
    EXPECT_EQ(testsupport::ReadFile(db), garbage);
}

TEST_F(FileStatusDBTest, FullFileSystemFailsWithAnErrorLine) {
    std::string mnt = Path("tmpfs");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // Mounting needs privileges that a test run may lack. In that case the test is skipped and
    // does not count as a failure.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Closes the database before unmounting, because open files would keep the file system busy.
    // As a destructor it also runs when an ASSERT leaves the test early.
    struct Unmount {
        std::string at;
        ~Unmount() {
            FileStatusDB::destroy();
            umount(at.c_str());
        }
    } unmount{mnt};
    const std::string small_db = mnt + "/fs.sqlite";
    ASSERT_EQ(FileStatusDB::initialize(small_db.c_str()), 0);
    int rc = 0;
    int written = 0;
    // 2000 paths of over 1000 bytes come to about 2 MB before any index is counted, far beyond 256
    // KiB, so the loop ends by an error and not by its limit. The counter includes the write that
    // failed.
    for (; written < 2000 && rc == 0; ++written)
        rc = FileStatusDB::setFileSyncStat(
            Info("/f" + std::to_string(written) + std::string(1000, 'p')));
    // The set returns SQLite's own result code, 13 here, and the log line must carry the same
    // number.
    EXPECT_EQ(rc, SQLITE_FULL) << "after " << written << " rows";
    EXPECT_NE(Log().find("sqlite3_exec error. errCode:(13) error:[database or disk is full]"),
              std::string::npos)
        << Log();
    // The file the failed writes leave behind is still sound.
    FileStatusDB::destroy();
    // The tool may write this time, so it can also work through a write-ahead log left next to the
    // database.
    EXPECT_EQ(Cli(small_db, "pragma integrity_check;", false), "ok\n");
}

// A full disk at the moment a batch commits, made by a VFS over the default one: its writes to
// a write-ahead log fail with SQLITE_FULL while `failing` is above 0 (each failed write counts
// it down) or at -1 (until it is set to 0). No small file system needs mounting.
class FullWalVfs {
public:
    // Static because SQLite reaches the write hook through a plain function with no object. Atomic
    // so that the test can set it while a write on another thread reads it.
    static std::atomic<int> failing;

    // Copies the default VFS and replaces only its name, file size and open method, so the rest
    // still works as on the platform. A connection keeps the VFS it was opened with, so this
    // object must exist before FileStatusDB opens a file and must outlive that connection.
    FullWalVfs() {
        real = sqlite3_vfs_find(nullptr);
        vfs = *real;
        vfs.zName = "full-wal";
        // SQLite allocates this many bytes for each file it opens. The sum leaves room for the
        // wrapper and, directly behind it, the real VFS's own file object.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.xOpen = Open;
        vfs.pNext = nullptr;
        sqlite3_vfs_register(&vfs, 1);  // the default: FileStatusDB opens through it
    }
    // Takes the copy out of SQLite's list before its memory goes, then makes the former VFS the
    // default again, so that later tests open their files as before.
    ~FullWalVfs() {
        failing = 0;
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(real, 1);
    }

private:
    // base must stay the first member: SQLite passes a pointer to a sqlite3_file, and the casts
    // read it as a pointer to this struct.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        // Taken from the open flags once. It limits the failures to the write-ahead log, so writes
        // to the database file itself go through.
        bool wal;
    };
    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
        File* f = reinterpret_cast<File*>(file);
        // The real file object lies in the same allocation, right behind the wrapper. SQLite owns
        // that memory, so neither this method nor xClose frees it.
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->wal = (flags & SQLITE_OPEN_WAL) != 0;
        const int rc = real->xOpen(real, name, f->real, flags, out);
        if (rc != SQLITE_OK) {
            // A null pMethods tells SQLite that the file never opened and that xClose must not be
            // called for it.
            f->base.pMethods = nullptr;
            return rc;
        }
        // Built once, from the method table of the first file opened, and shared by the files
        // after it. The wrappers look up the real methods through each file at the time of the
        // call.
        static sqlite3_io_methods methods = Methods(f->real->pMethods);
        f->base.pMethods = &methods;
        return rc;
    }
    // Starts from a copy so that the version number carries over, then replaces each method with
    // one that swaps the wrapper for the real file and passes the call on. A method left as copied
    // would get a wrapper where it expects its own file type. Only xWrite adds behaviour, so a
    // method added to this table needs a wrapper too.
    static sqlite3_io_methods Methods(const sqlite3_io_methods* r) {
        sqlite3_io_methods m = *r;
        m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
        m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
            return Real(f)->pMethods->xRead(Real(f), p, n, at);
        };
        m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
            if (reinterpret_cast<File*>(f)->wal) {
                // Takes one failure off the counter. If another thread changes it in between, the
                // exchange reloads left and the loop tries again, so no count is lost. From 3, the
                // next three log writes fail and leave 2, 1 and 0. From -1 it stays at -1, and at
                // 0 the loop does not run.
                int left = failing.load();
                while (left != 0 && !failing.compare_exchange_weak(left, left > 0 ? left - 1 : -1)) {
                }
                // left still holds the value from before the countdown, so a 1 fails this write
                // although the counter is now 0.
                if (left != 0) return SQLITE_FULL;
            }
            return Real(f)->pMethods->xWrite(Real(f), p, n, at);
        };
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return Real(f)->pMethods->xTruncate(Real(f), n);
        };
        m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return Real(f)->pMethods->xFileSize(Real(f), n);
        };
        m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
        };
        m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return Real(f)->pMethods->xFileControl(Real(f), op, arg);
        };
        m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) {
            return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
        };
        // WAL mode shares its index between connections through the four xShm methods. The tool,
        // which does not use this VFS, can only work beside it if they reach the real file.
        m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
        };
        m.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
            return Real(f)->pMethods->xShmLock(Real(f), at, n, flags);
        };
        m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int del) {
            return Real(f)->pMethods->xShmUnmap(Real(f), del);
        };
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return Real(f)->pMethods->xFetch(Real(f), at, n, out);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return Real(f)->pMethods->xUnfetch(Real(f), at, p);
        };
        return m;
    }

    // Static so that Open, a callback that gets no object of this class, can reach it. The
    // constructor sets it, so only one instance may exist at a time.
    static sqlite3_vfs* real;
    sqlite3_vfs vfs;
};
std::atomic<int> FullWalVfs::failing{0};
sqlite3_vfs* FullWalVfs::real = nullptr;

// Every write of a batch was reported done before its commit. When the commit fails, the
// batch's writes are written again one by one: those that land leave their rows as they said
// (removed rows gone, new rows there), and each one that fails again is an ERROR line naming
// it; a removed row never comes back unannounced.
TEST_F(FileStatusDBTest, FailedBatchCommitIsWrittenAgainOrEachWriteLogged) {
    struct Write {
        char kind;  // 's' set, 'r' remove, 't' remove the tree
        std::string path;
        int status;
        std::string lost;  // how its ERROR line names it
    };
    // This is also the order in which the writes are tried again, so a case that loses two loses
    // these first two: '/old/1' stays, '/old/2' keeps status 2, and the tree is still removed.
    std::vector<Write> writes = {
        {'r', "/old/1", 0, "the removal of '/old/1'"},
        {'s', "/old/2", FSTAT_SYNCED, "the row of '/old/2' (status 1)"},
        {'t', "/old/tree", 0, "the removal of the tree at '/old/tree'"},
    };
    // With these 40 the batch comes to 45 writes, well under the number at which it would commit
    // by row count, so nothing is committed before the batch ends.
    for (int i = 0; i < 40; ++i) {
        const std::string p = "/new/" + std::to_string(i);
        writes.push_back({'s', p, FSTAT_SYNCING, "the row of '" + p + "' (status 2)"});
    }
    writes.push_back({'s', "/new/gone", FSTAT_SYNCING, "the row of '/new/gone' (status 2)"});
    // Alone after its row was lost, this removal has nothing to do: it succeeds, unlogged.
    writes.push_back({'r', "/new/gone", 0, ""});
    // '/kept' is touched by no write and must survive each case. '/old/tree' has no row of its
    // own, so its removal shows in the two rows below it.
    const std::vector<std::string> before = {"/kept", "/old/1", "/old/2", "/old/tree/a",
                                             "/old/tree/b"};
    // The commit uses up the first failure. With 3, the other two fall on the repeated writes, one
    // each, and from the third write on they land. With -1 nothing lands, and the starting rows
    // stay as they were.
    struct Case {
        const char* what;
        int failing;  // WAL writes that fail from the batch's commit on (-1: all of them)
        size_t lost;  // the first writes of the batch that its second try loses too
    } cases[] = {
        {"the commit fails, every write then lands", 1, 0},
        {"the commit and the first two writes again fail", 3, 2},
        {"every write fails until the fault is cleared", -1, writes.size()},
    };
    FullWalVfs vfs;
    FileStatusDB::SetBatchAgeForTest(std::chrono::hours(1));  // the batch ends, then commits
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Path("fault" + std::to_string(c.failing) + ".sqlite");
        ASSERT_EQ(FileStatusDB::initialize(file.c_str()), 0);
        for (const std::string& p : before) ASSERT_EQ(FileStatusDB::setFileSyncStat(Info(p)), 0);
        const size_t log_before = Log().size();
        // Set after the starting rows are committed, so the first log write to fail belongs to the
        // batch. Inside the batch the calls still return 0, because nothing goes to the log before
        // the commit.
        FullWalVfs::failing = c.failing;
        {
            FileStatusDB::Batch batch;
            for (const Write& w : writes) {
                int rc = -1;
                if (w.kind == 's') {
                    rc = FileStatusDB::setFileSyncStat(Info(w.path, SFT_FILE1, w.status));
                } else if (w.kind == 'r') {
                    rc = FileStatusDB::rmFileStatByPath(w.path);
                } else {
                    rc = FileStatusDB::rmFileSyncStat(Info(w.path));
                }
                ASSERT_EQ(rc, 0) << w.path << ": reported done, not yet committed";
            }
        }  // the batch commits here
        // The repeated writes are part of ending the batch, so they are over by now. Clearing the
        // counter keeps the failure away from closing the database, as -1 would never run out by
        // itself.
        FullWalVfs::failing = 0;
        FileStatusDB::destroy();

        // The rows as the writes that landed leave them, in order.
        std::map<std::string, int> want;
        for (const std::string& p : before) want[p] = FSTAT_SYNCING;
        // The lost writes are the first ones, so replaying from c.lost gives the rows that should
        // remain. When all are lost the loop does not run and the starting rows are expected.
        for (size_t i = c.lost; i < writes.size(); ++i) {
            const Write& w = writes[i];
            if (w.kind == 's') want[w.path] = w.status;
            if (w.kind == 'r') want.erase(w.path);
            // rfind at position 0 is a prefix test. The slash belongs to the prefix, so
            // '/old/tree/a' goes while a name such as '/old/trees' would stay. erase returns the
            // next element, which keeps the walk valid.
            if (w.kind == 't')
                for (auto it = want.begin(); it != want.end();)
                    it = it->first == w.path || it->first.rfind(w.path + "/", 0) == 0
                             ? want.erase(it)
                             : std::next(it);
        }
        std::string rows;
        // A std::map walks its keys in byte order, which is also how SQLite sorts text by default,
        // so both lists can be compared as one string.
        for (const auto& [p, status] : want) rows += p + " " + std::to_string(status) + "\n";
        EXPECT_EQ(Cli(file, "select path || ' ' || syncStatus from fstatinfo order by path;"),
                  rows);
        const std::string log = Log().substr(log_before);
        EXPECT_NE(log.find("a batch of " + std::to_string(writes.size()) +
                           " writes did not commit; each is written again on its own"),
                  std::string::npos)
            << log;
        size_t lines = 0;
        for (size_t at = 0; (at = log.find("lost write: ", at)) != std::string::npos; ++at)
            ++lines;
        // Counted apart from the lines so that an extra line fails as well as a missing one. When
        // every write is lost, 45 give 44 lines, because the last removal has nothing to report.
        size_t named = 0;
        for (size_t i = 0; i < c.lost; ++i) {
            if (writes[i].lost.empty()) continue;
            ++named;
            EXPECT_NE(log.find("lost write: " + writes[i].lost + ". errCode:(13)"),
                      std::string::npos)
                << writes[i].lost << "\n" << log;
        }
        EXPECT_EQ(lines, named) << log;
        EXPECT_EQ(Cli(file, "pragma integrity_check;", false), "ok\n");
    }
}

TEST_F(FileStatusDBTest, WriterKilledMidWriteLeavesASoundFile) {
    // The child opens the database after the fork, since a SQLite connection must not be carried
    // across one. It never returns into the test framework: it is killed, or leaves through _exit
    // with 2, 3 or 4, which tells the call that failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (FileStatusDB::initialize(db.c_str()) != 0) _exit(2);
        for (unsigned i = 0;; ++i) {
            // The paths repeat after 5000, which bounds the table and lets later sets meet rows
            // that exist. With a removal at every third step, the kill can land in a set or in a
            // removal.
            const std::string p = "/k/" + std::to_string(i % 5000);
            if (FileStatusDB::setFileSyncStat(Info(p)) != 0) _exit(3);
            if (i % 3 == 0 && FileStatusDB::rmFileStatByPaths({p.c_str()}) != 0) _exit(4);
        }
    }
    // Let it write for a while (bounded: until rows show or two seconds pass).
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The first query comes after twelve sleeps, about 240 ms, and an error text from a file
        // that is not ready yet is not '1', so the loop just goes on. The kill follows even if the
        // rows never show.
        if (i > 10 && Cli(db, "select count(*) > 100 from fstatinfo;") == "1\n") break;
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    // The killed writer had no chance to close its connection, so its write-ahead log can still be
    // there. Recovering it may need to write, hence the call without read-only access.
    EXPECT_EQ(Cli(db, "pragma integrity_check;", false), "ok\n");
    // The next link opens it and empties it.
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    EXPECT_EQ(FileStatusDB::removeAllEntry(), 0);
    EXPECT_EQ(Cli(db, "select count(*) from fstatinfo;"), "0\n");
}

// Works without the fixture, so it makes its own folder and closes the database by hand. Eight
// writers on separate paths, a reader inside this process and the tool as another process all use
// the file at the same time.
TEST(FileStatusDBThreads, EightWritersWhileTheOtherProgramReads) {
    TempDir dir;
    const std::string db = dir / "fs.sqlite";
    ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::thread cli([&] {
        while (writing.load()) {
            Cli(db, "select count(*) from fstatinfo;");
            reads.fetch_add(1);
        }
    });
    std::thread reader([&] {
        while (writing.load()) {
            FileStatusInfo info;
            // The results are ignored on purpose, since this row comes and goes with the first
            // writer. The calls are there to compete with the writes.
            FileStatusDB::getFileSyncStat("/t/0/0", &info);
            FileStatusDB::isAnyFileSyncing();
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        writers.emplace_back([&, t] {
            std::vector<ustring> batch;
            for (int i = 0; i < 150; ++i) {
                const std::string p = "/t/" + std::to_string(t) + "/" + std::to_string(i);
                if (FileStatusDB::setFileSyncStat(Info(p)) != 0) failures.fetch_add(1);
                if (t % 2 == 0) {
                    if (FileStatusDB::rmFileStatByPath(p.c_str()) != 0) failures.fetch_add(1);
                } else {
                    batch.push_back(p.c_str());
                    // 150 paths in lists of ten leave no remainder, so nothing stays behind in the
                    // list when the thread ends. Even threads remove one path at a time instead,
                    // and both ways must leave the table empty.
                    if (batch.size() == 10) {
                        if (FileStatusDB::rmFileStatByPaths(batch) != 0) failures.fetch_add(1);
                        batch.clear();
                    }
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    // Let the other program read at least once beside the writers, whatever the timing.
    while (reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writing.store(false);
    cli.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // Closed only after all threads are joined, so that none can still be inside a call. The count
    // that follows is then made on a file this process has let go of.
    FileStatusDB::destroy();
    EXPECT_EQ(Cli(db, "select count(*) from fstatinfo;"), "0\n");
}

// The placeholder builder, with what each format and its arguments give.
TEST(FileStatusDBBuilder, PlaceholderTable) {
    struct Case {
        const char* name;
        // Returns a string the caller must release with free.
        char* (*build)();
        const char* want;
    };
    // Static so that a lambda without captures, which the function pointer requires, can use it.
    static const std::string long_value(10000, 'v');
    // An LVAR value gets a backslash before '_', '%' and a backslash, and its quotes are doubled.
    // The escape clause goes behind the quote that closes the pattern, not behind the value, so
    // text after the placeholder stays inside the pattern. Unknown placeholders and lone '@' signs
    // are copied as they are.
    const std::vector<Case> cases = {
        {"LVAR escapes and arms the escape clause",
         [] { return VELMDBEscapeStringEX3("p like '@VELM:LVAR'", "a_b%c'd"); },
         "p like 'a\\_b\\%c''d' escape '\\'"},
        {"LVAR doubles a backslash",
         [] { return VELMDBEscapeStringEX3("p like '@VELM:LVAR'", "a\\b"); },
         "p like 'a\\\\b' escape '\\'"},
        {"INT", [] { return VELMDBEscapeStringEX3("n = @VELM:INT", -5); }, "n = -5"},
        {"LLINT beyond 32 bits",
         [] { return VELMDBEscapeStringEX3("@VELM:LLINT", -9223372036854775807LL - 1); },
         "-9223372036854775808"},
        {"VAR null inserts nothing",
         [] { return VELMDBEscapeStringEX3("x'@VELM:VAR'y", static_cast<const char*>(nullptr)); },
         "x''y"},
        {"VAR doubles quotes only", [] { return VELMDBEscapeStringEX3("'@VELM:VAR'", "a'_%\\"); },
         "'a''_%\\'"},
        {"NEVAR unchanged", [] { return VELMDBEscapeStringEX3("@VELM:NEVAR", "a'b%"); }, "a'b%"},
        {"stray '@' copied", [] { return VELMDBEscapeStringEX3("a@b @VELM:X @VELM: @@"); },
         "a@b @VELM:X @VELM: @@"},
        {"two LVARs, each pattern closed with the clause",
         [] {
             // Arguments are used up in the order of the placeholders. '%%' is not reduced to one
             // sign as printf would do it: both remain in the result.
             return VELMDBEscapeStringEX3(
                 "select * from fstatinfo where path like '@VELM:LVAR/%%' and path not like "
                 "'@VELM:LVAR/%%/%%' limit @VELM:INT, @VELM:INT ",
                 "/d_1", "/d_1", 0, 10);
         },
         "select * from fstatinfo where path like '/d\\_1/%%' escape '\\' and path not like "
         "'/d\\_1/%%/%%' escape '\\' limit 0, 10 "},
        {"a quote before the first LVAR",
         [] { return VELMDBEscapeStringEX3("select 'x' where p like '@VELM:LVAR'", "%"); },
         "select 'x' where p like '\\%' escape '\\'"},
        {"quotes inside a value do not count",
         [] { return VELMDBEscapeStringEX3("'@VELM:VAR' like '@VELM:LVAR'", "it's", "q'"); },
         "'it''s' like 'q''' escape '\\'"},
        {"a value past the first buffer",
         [] { return VELMDBEscapeStringEX3("<@VELM:VAR>", long_value.c_str()); },
         nullptr},
    };
    for (const auto& c : cases) {
        char* got = c.build();
        ASSERT_NE(got, nullptr) << c.name;
        // A null want marks the case whose result is put together here: 10000 letters between
        // angle brackets, 10002 bytes.
        const std::string want = c.want ? c.want : "<" + long_value + ">";
        EXPECT_EQ(std::string(got), want) << c.name;
        std::free(got);
    }
    EXPECT_EQ(VELMDBEscapeStringEX3(nullptr), nullptr);
}

TEST(FileStatusDBBuilder, BufferGrowth) {
    EXPECT_EQ(ExpendBufSize(nullptr, 0, 10, true), -1);
    char* buf = static_cast<char*>(std::malloc(8));
    std::memcpy(buf, "abcdefg", 8);
    // The arguments are the buffer's address, its current size, the size needed and whether to
    // keep the content.
    EXPECT_EQ(ExpendBufSize(&buf, 8, 8, true), 8);  // fits: unchanged
    // Growth goes to twice the size needed, so 100 gives 200 and 1000 gives 2000, and the new size
    // is returned. With true the old bytes come along, as the next check shows; after the call
    // with false only the size is checked. The pointer is passed by address because the buffer may
    // move.
    EXPECT_EQ(ExpendBufSize(&buf, 8, 100, true), 200);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(ExpendBufSize(&buf, 200, 1000, false), 2000);
    std::free(buf);
}

}  // namespace
