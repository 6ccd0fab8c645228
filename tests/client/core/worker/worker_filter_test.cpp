// The worker's filter tests as one table over the four kinds of work: the result, the report
// kind, and the withheld change the filter database holds afterwards (read back with the
// sqlite3 shell). Then the order of the path rules, the rescan's vanished items, the FAT size
// limit around 4 GiB, a failed look-up that must not let a remove through, a locked file, and
// the names moved aside before an upload.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filter/nv-filter.h"
#include "include/error-code.h"
#include "lib/conflict-rename.h"
#include "client/core/server/connection-pool.h"
#include "tests/client/core/worker_fixture.h"

namespace {

using wtest::MakeEvent;
using wtest::SessionFiles;
using wtest::WorkerProbe;

// The rules overlap on purpose, so that the stored number tells which one hit: -13 is the /sel
// prefix, -14 skipname, -12 the extension sx (or the white list), -15 the size of 50. The name
// "bad" and the size of 100 leave no row. An upload of 60 bytes lies between the two sizes and is
// stored as -15, while one of 200 breaks both limits and leaves no row, so the plain limit wins.
const char* const kRules =
    "[Common]\n"
    "black_name = \"bad\"\n"
    "black_path_prefix_selective_sync = \"/sel\"\n"
    "[File]\n"
    "black_name_selective_sync = \"skipname\"\n"
    "black_ext_selective_sync = \"sx\"\n"
    "max_size = 100\n"
    "max_size_selective_sync = 50\n";

// The first two kinds start from a local change and the last two from a server change; MatrixTable
// derives the F_SERVER flag from that split.
enum Kind { kUpload, kRemoveRemote, kDownload, kRemoveLocal };

struct Case {
    const char* name;
    Kind kind;
    const char* path;
    bool dir;
    int64_t size;          // upload: the local file's size (-1: no file); download: the event's
    uint64_t record_size;  // the record's size; with record_size 0 there is no record
    bool withheld;         // a withheld change of the path is stored before the test
    // The extension white list handed to SetRules; with "txt" alone even the folder /docs, which
    // has no extension, is withheld, so "*" is what lets such names pass.
    const char* white;
    // An empty string still installs a bare [Common] section, which replaces the list of the case
    // before.
    const char* system_rules;
    // 1 lets the work go on, 0 means a rule held it back.
    int result;
    bool filtered;     // notify_event_type NOTIFY_FILTERED, else NOTIFY_NONE
    const char* row;   // the path's row afterwards: "file_type|is_exist|filtered_type", "" none
};

// The middle number of a row tells the two local kinds apart: an upload is remembered with
// is_exist 1, a remove with 0. A remove that no rule hits is still held back when a withheld
// change of that path exists; the row then turns from the seeded is_exist 1 and type -14 into
// 0|0|0.
const Case kCases[] = {
    // Uploads: selective-sync rules are remembered, the others are not.
    {"upload under an excluded folder", kUpload, "/sel/a.txt", false, 5, 0, false, "*", "", 0, true, "0|1|-13"},
    {"upload of an excluded folder", kUpload, "/sel", true, -1, 0, false, "*", "", 0, true, "1|1|-13"},
    {"upload of an excluded name", kUpload, "/d/skipname", false, 5, 0, false, "*", "", 0, true, "0|1|-14"},
    {"upload of an excluded extension", kUpload, "/d/x.sx", false, 5, 0, false, "*", "", 0, true, "0|1|-12"},
    {"upload outside the white list", kUpload, "/b.bin", false, 5, 0, false, "txt", "", 0, true, "0|1|-12"},
    {"upload of a folder without extension, white list without *", kUpload, "/docs", true, -1, 0, false, "txt", "", 0, true, "1|1|-12"},
    {"upload of a forbidden name", kUpload, "/bad", false, 5, 0, false, "*", "", 0, true, ""},
    {"upload over the session size limit", kUpload, "/big.txt", false, 200, 0, false, "*", "", 0, true, ""},
    {"upload over the selective-sync size", kUpload, "/mid.txt", false, 60, 0, false, "*", "", 0, true, "0|1|-15"},
    {"upload over the system size limit", kUpload, "/sys.txt", false, 10, 0, false, "*", "[File]\nmax_size = 5\n", 0, true, ""},
    {"upload that passes", kUpload, "/ok.txt", false, 10, 0, false, "*", "", 1, false, ""},
    {"upload of a vanished file", kUpload, "/gone.txt", false, -1, 0, false, "*", "", 1, false, ""},
    // Removes sent to the server.
    {"remove under an excluded folder", kRemoveRemote, "/sel/a.txt", false, 0, 5, false, "*", "", 0, true, "0|0|-13"},
    {"remove of a withheld change", kRemoveRemote, "/w.txt", false, 0, 5, true, "*", "", 0, true, "0|0|0"},
    {"remove over the selective-sync size", kRemoveRemote, "/mid.txt", false, 0, 60, false, "*", "", 0, true, "0|0|-15"},
    {"remove over the session size limit", kRemoveRemote, "/big.txt", false, 0, 200, false, "*", "", 0, true, ""},
    {"remove with a system size limit only", kRemoveRemote, "/sys.txt", false, 0, 10, false, "*", "[File]\nmax_size = 5\n", 1, false, ""},
    {"remove of a file without record", kRemoveRemote, "/nr.txt", false, 0, 0, false, "*", "", 1, false, ""},
    {"remove of a folder", kRemoveRemote, "/d", true, 0, 5, false, "*", "", 1, false, ""},
    {"remove that passes", kRemoveRemote, "/ok.txt", false, 0, 10, false, "*", "", 1, false, ""},
    // Server changes are never remembered.
    {"download under an excluded folder", kDownload, "/sel/a.txt", false, 5, 0, false, "*", "", 0, true, ""},
    {"download over the selective-sync size", kDownload, "/mid.txt", false, 60, 0, false, "*", "", 0, true, ""},
    {"download that passes", kDownload, "/ok.txt", false, 10, 0, false, "*", "", 1, false, ""},
    {"server remove under an excluded folder", kRemoveLocal, "/sel/a.txt", false, 0, 0, false, "*", "", 0, true, ""},
    {"server remove that passes", kRemoveLocal, "/ok.txt", false, 0, 0, false, "*", "", 1, false, ""},
};

int RunTest(WorkerProbe& w, Kind kind) {
    switch (kind) {
    case kUpload:
        return w.TestUploadLocalFilter();
    case kRemoveRemote:
        return w.TestRemoveRemoteFilter();
    case kDownload:
        return w.TestDownloadRemoteFilter();
    case kRemoveLocal:
        return w.TestRemoveLocalFilter();
    }
    // No case expects this value, so a kind without a branch above fails its row instead of
    // passing by chance.
    return -100;
}

// The cases share one session, so each starts by putting back everything an earlier one may have
// changed: both rule lists, the stored rows and the worker itself. Only then are the event, the
// file and the record built from the row and the one filter run.
TEST(WorkerFilter, MatrixTable) {
    SessionFiles s(5, kRules);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s.SetRules(kRules, c.white);
        // This has to be set for every case: "upload that passes" has 10 bytes and would fail if
        // the max_size of 5 from the case before it were still in force.
        s.SetSystemRules(*c.system_rules ? c.system_rules : "[Common]\n");
        // Paths recur between kinds. The row that the upload of /sel/a.txt stores would otherwise
        // still be there when the download of the same path expects none.
        ASSERT_EQ(FilterDB::getInstance()->cleanLocalFilteredEventBySession(5), 0);
        // The seeded values differ from the expected 0|0|0 in both is_exist and type, so the check
        // shows that the row was rewritten and not just left in place.
        if (c.withheld) {
            FilterLocalEvent f;
            f.sess_id = 5;
            f.path = c.path;
            f.is_exist = 1;
            f.filtered_type = -14;
            ASSERT_EQ(FilterDB::getInstance()->setLocalFilteredEvent(f), 0);
        }
        const bool server = c.kind == kDownload || c.kind == kRemoveLocal;
        const bool remove = c.kind == kRemoveRemote || c.kind == kRemoveLocal;
        uint32_t mode = (c.dir ? 0u + Event::F_DIR : 0u) | (server ? 0u + Event::F_SERVER : 0u);
        // Only a download carries its size in the event. An upload's event says 0, so the -15
        // expected for the 60 bytes of /mid.txt can come only from the file on disk.
        Event ev = MakeEvent(5, c.path, remove ? Event::EV_REMOVE : Event::EV_MODIFY, mode,
                             c.kind == kDownload ? static_cast<uint64_t>(c.size) : 0);
        const std::string local = s.local + c.path;
        if (c.kind == kUpload && c.size >= 0) {
            if (c.dir) {
                mkdir(local.c_str(), 0700);
            } else {
                // The results are ignored because both folders already exist after the first
                // upload that writes a file.
                mkdir((s.local + "/d").c_str(), 0700);
                mkdir((s.local + "/sel").c_str(), 0700);
                testsupport::WriteFile(local, std::string(static_cast<size_t>(c.size), 'x'));
            }
        }
        WorkerProbe w;
        w.Prepare(s, ev);
        // A remove has no file left to measure, so the size rules work on the record. It is set in
        // the context directly, after Prepare, and a case with record_size 0 leaves it as Prepare
        // made it.
        if (c.record_size != 0) {
            w.context.database_record.syncID = 1;
            w.context.database_record.fileSize = c.record_size;
        }
        // The start value is neither of the two expected ones, so a filter that forgets to set the
        // field fails the check below.
        w.notify_event_type = Worker::NOTIFY_CLIENT_MODIFY;  // each test resets it
        EXPECT_EQ(RunTest(w, c.kind), c.result);
        EXPECT_EQ(w.notify_event_type, c.filtered ? Worker::NOTIFY_FILTERED : Worker::NOTIFY_NONE);
        const std::string row = s.FilterSql(
            std::string("SELECT file_type, is_exist, filtered_type FROM filtered_local_event_table "
                        "WHERE sess_id = 5 AND path = '") +
            c.path + "';");
        // The shell ends each row with a newline and prints nothing at all when there is no row.
        EXPECT_EQ(row, *c.row ? std::string(c.row) + "\n" : std::string());
        if (c.kind == kUpload && c.size >= 0 && !c.dir) unlink(local.c_str());
    }
}

// Each of the first three cases also breaks the rules that come later in the order, so the
// returned code names the rule that was tested first. "/sel/bad", for instance, is too long, has a
// forbidden name and lies under the excluded prefix, all at once.
TEST(WorkerFilter, PathRulesInOrder) {
    // The system list's path length goes before every path rule; the session's length only
    // after both system tests passed. Lengths count UTF-16 units of the full local path.
    SessionFiles s(5, kRules);
    WorkerProbe w;
    // The limits are this length plus a few units, and size() counts bytes, which equals UTF-16
    // units only while the folder's own path is ASCII. The path "/" with three two-byte characters
    // adds 4 units but 7 bytes, so a count in bytes would wrongly refuse it at a limit of 4.
    const std::string local = s.local;
    struct Case {
        const char* name;
        const char* path;
        std::string system;
        std::string session;
        int expected;
    } cases[] = {
        {"system length first", "/sel/bad",
         "[Common]\nblack_name = \"bad\"\nmax_path = " + std::to_string(local.size() + 4) + "\n", kRules,
         FILTER_PATH_SIZE},
        {"system path rule next", "/sel/bad", "[Common]\nblack_name = \"bad\"\n", kRules, FILTER_NAME},
        {"session length before the session's rules", "/sel/x",
         "[Common]\n", std::string(kRules) + "[Common]\nmax_path = " + std::to_string(local.size() + 2) + "\n",
         FILTER_PATH_SIZE},
        {"session rule last", "/sel/x", "[Common]\n", kRules, FILTER_PATH_PREFIX_SELECTIVE_SYNC},
        // Two-byte UTF-8 characters are one UTF-16 unit each: 4 units fit a limit of 4.
        {"UTF-16 length", "/\xc3\xa9\xc3\xa9\xc3\xa9",
         "[Common]\nmax_path = " + std::to_string(local.size() + 4) + "\n", "[Common]\n", 0},
        {"UTF-16 length, one over", "/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "[Common]\nmax_path = " + std::to_string(local.size() + 4) + "\n", "[Common]\n", FILTER_PATH_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.SetSystemRules(c.system);
        s.SetRules(c.session);
        w.Prepare(s, MakeEvent(5, c.path, Event::EV_MODIFY));
        EXPECT_EQ(w.TestCommonFilter(), c.expected);
    }
}

// A result of 1 means that the vanished item is held back and remembered with is_exist 0, so that
// no remove follows from it; 0 leaves the remove to go ahead and stores nothing.
TEST(WorkerFilter, VanishedItemsUnderExcludedFolders) {
    SessionFiles s(5, kRules);
    WorkerProbe w;
    w.Prepare(s, MakeEvent(5, "/", Event::EV_CREATE, Event::F_DIR | Event::F_RESCAN));
    EXPECT_EQ(w.TestFilteredDeleteEvent(5, "/sel/x.txt", false), 1);
    EXPECT_EQ(w.TestFilteredDeleteEvent(5, "/sel/sub", true), 1);
    EXPECT_EQ(w.TestFilteredDeleteEvent(5, "/bad", false), 0);  // another rule: not kept back
    EXPECT_EQ(w.TestFilteredDeleteEvent(5, "/plain.txt", false), 0);
    // The query reads the whole table, so it also proves that /bad and /plain.txt left no row. A
    // folder is stored with an empty base_name, a file with its last path part.
    EXPECT_EQ(s.FilterSql("SELECT path, base_name, file_type, is_exist, filtered_type FROM "
                          "filtered_local_event_table ORDER BY path;"),
              "/sel/sub||1|0|-13\n/sel/x.txt|x.txt|0|0|-13\n");
}

// The size comes from the event alone, so no file of 4 GiB is needed. The last two cases have the
// same size and differ only in the FAT flag, which shows that the refusal is due to the flag and
// not to a size rule.
TEST(WorkerFilter, FatSizeLimit) {
    SessionFiles s(5);
    struct Case {
        uint64_t size;
        bool fat;
        int expected;
    } cases[] = {
        {(1ULL << 32) - 2, true, 1},
        {(1ULL << 32) - 1, true, 1},  // the largest file FAT32 holds
        {1ULL << 32, true, 0},
        {1ULL << 32, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        WorkerProbe w;
        w.Prepare(s, MakeEvent(5, "/huge.iso", Event::EV_MODIFY, Event::F_SERVER, c.size));
        w.context.root_entry.isMSDOS = c.fat;
        EXPECT_EQ(w.TestDownloadRemoteFilter(), c.expected);
    }
}

// The event's own size of 1 is within every limit, so the refusal in the second call can come only
// from the record's 200 bytes, which exceed the session's 100.
TEST(WorkerFilter, ForcedDownloadSizeFromTheRecord) {
    SessionFiles s(5, kRules);
    WorkerProbe w;
    Event ev = MakeEvent(5, "/f.txt", Event::EV_MODIFY, Event::F_SERVER, 1);
    ev.m_sync_id = Event::FORCED_SYNC_ID;
    w.Prepare(s, ev);
    EXPECT_EQ(w.TestDownloadRemoteFilter(), 1);  // no record: no size test
    w.context.database_record.syncID = 3;
    w.context.database_record.fileSize = 200;
    EXPECT_EQ(w.TestDownloadRemoteFilter(), 0);
}

// The path and the size of 10 hit no rule, which leaves the look-up for a withheld change as the
// only thing that can stop the remove. With the database closed it must give an error, since a 1
// would send the remove to the server without knowing whether the change was withheld.
TEST(WorkerFilter, FailedLookupNeverLetsARemoveThrough) {
    SessionFiles s(5, kRules);
    WorkerProbe w;
    w.Prepare(s, MakeEvent(5, "/w.txt", Event::EV_REMOVE));
    w.context.database_record.syncID = 1;
    w.context.database_record.fileSize = 10;
    FilterDB::getInstance()->destroy();
    EXPECT_EQ(w.TestRemoveRemoteFilter(), ERR_INT);
}

TEST(WorkerFilter, LockedFileIsReported) {
    SessionFiles s(5);
    const std::string file = s.local + "/locked.txt";
    testsupport::WriteFile(file, "data");
    const std::string release = s.dir() + "/release";
    // Another process holds a write lock until the release file appears.
    const std::string cmd = testsupport::Python() +
                            " -c \"import fcntl, os, sys, time\n"
                            "f = open(sys.argv[1], 'r+'); fcntl.lockf(f, fcntl.LOCK_EX)\n"
                            "print('locked', flush=True)\n"
                            "deadline = time.time() + 20\n"
                            "while not os.path.exists(sys.argv[2]) and time.time() < deadline: "
                            "time.sleep(0.02)\n\" '" +
                            file + "' '" + release + "'";
    // The lock has to be held by another process, because POSIX record locks never conflict within
    // the process that owns them.
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[32] = {};
    // Blocks until the child reports that it has the lock, so the checks below can't run too
    // early; a null result means that the child ended without getting it. The child must flush its
    // line, as output to a pipe is buffered and would otherwise arrive only when it exits.
    ASSERT_NE(fgets(line, sizeof(line), child), nullptr);
    WorkerProbe w;
    w.Prepare(s, MakeEvent(5, "/locked.txt", Event::EV_MODIFY));
    // The filter passes it; the upload, which looks through the folder it reads from, stops.
    EXPECT_EQ(w.TestUploadLocalFilter(), 1);
    EXPECT_EQ(w.UploadLocal(), ERR_LOCKED_FILE);
    // The release file ends the child's loop, and pclose waits for its exit, so the lock is gone
    // before the last check.
    testsupport::WriteFile(release, "");
    pclose(child);
    EXPECT_EQ(w.TestUploadLocalFilter(), 1);
}

// Read as UTC, this time gives the "Dec-17-1604-2026" part of the expected name.
time_t FixedClock() { return 1797523440; }

TEST(WorkerFilter, BaseNameConflicts) {
    // The stamp in a conflict name depends on the time zone, and tzset makes the C library take up
    // the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    conflict_detail::SetClock(&FixedClock);
    SessionFiles s(5);
    // A result of 0 means that the file was moved to the name in `after`, 1 that its name was
    // fine. Blanks at either end are simply cut off, while a trailing dot brings the long suffix
    // with computer name and time.
    struct Case {
        const char* name;
        int expected;
        const char* after;  // "" for unchanged
    } cases[] = {
        {"name.", 0, "name._PC01_Dec-17-1604-2026_TailCharacterConflict"},
        {" lead.txt", 0, "lead.txt"},
        {"trail.txt ", 0, "trail.txt"},
        {"a.b", 1, ""},
    };
    {
        // The computer name in the suffix is taken from the global pool. That pool is a local
        // object of this block, so g_pool must be set back to null before the block ends, or it
        // would point to a destroyed pool.
        ConnectionInfo info;
        info.computer_name = "PC01";
        ConnectionPool pool(info, ProxyInfo{}, TunnelInfo{}, 1);
        g_pool.store(&pool);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            testsupport::WriteFile(s.local + "/" + c.name, "x");
            WorkerProbe w;
            w.Prepare(s, MakeEvent(5, std::string("/") + c.name, Event::EV_CREATE));
            EXPECT_EQ(w.TestBaseNameConflict(c.name), c.expected);
            EXPECT_TRUE(testsupport::PathExists(s.local + "/" + (*c.after ? c.after : c.name)));
        }
        // The session root is never moved aside.
        WorkerProbe w;
        w.Prepare(s, MakeEvent(5, "/", Event::EV_CREATE, Event::F_DIR));
        // The result 1 and the working folder still in its place together show that the root was
        // left alone.
        EXPECT_EQ(w.RenameAside("Conflict"), 1);
        EXPECT_TRUE(testsupport::PathExists(s.local + "/.VellamorWorkingDirectory"));
        g_pool.store(nullptr);
    }
    // The clock is shared by the whole process, so it is put back for the tests that run after
    // this one.
    conflict_detail::SetClock(nullptr);
}

}  // namespace
