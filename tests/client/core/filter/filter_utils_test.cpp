/*
 * Checks how stored filters are brought into line with wanted ones, by kind, for the size limit,
 * and for a whole rule file. The tests store filters in the process-wide FilterDB, read them back,
 * run the comparison, and then look at four places that must agree: the filter tables, the resume
 * rows, the ProgressCache queue and the folders on disk. Database and queue are singletons, so a
 * test has to open the first and empty the second, or its leftovers reach the next one. The later
 * tests stop the work halfway, by a full disk and by a kill, and check that a further run
 * completes it.
 */
#include "client/core/filter/filter-utils.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/core/filter/filter-db.h"
#include "client/core/filter/progress-cache.h"
#include "tests/client/core/filter_fixture.h"
#include "tests/support/killed_child.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using fdbtest::Cli;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Starts with a slash, so it is appended directly to the path of the synchronised folder.
const char kRecycle[] = "/.VellamorWorkingDirectory/#VelmRecycle";

// The pairs are written text first, while FilterInfo takes the sync id first; the swap happens
// here.
std::set<FilterInfo> Set(std::initializer_list<std::pair<const char*, uint64_t>> items) {
    std::set<FilterInfo> s;
    for (auto& [desc, sync] : items) s.insert(FilterInfo{sync, desc});
    return s;
}

// Every queued entry as "row|sess|sync|kind|desc", oldest first; the queue is emptied.
std::vector<std::string> DrainQueue() {
    std::vector<std::string> out;
    ProgressCache::Entry e;
    // A result of 1 means an entry was delivered. It is removed by its row id before the next
    // call, so the loop moves on to the following entry and ends with an empty queue.
    while (ProgressCache::getInstance()->getProgressEntry(e) == 1) {
        out.push_back(std::to_string(e.row_id) + "|" + std::to_string(e.condition.sess_id) + "|" +
                      std::to_string(e.condition.sync_id) + "|" + std::to_string(e.condition.filter_type) +
                      "|" + e.condition.filter_desc.c_str_utf8());
        ProgressCache::getInstance()->rmProgressEntry(e.row_id);
    }
    return out;
}

// Every resume row in the queue's form, by the sqlite3 shell.
std::vector<std::string> ResumeRows(const std::string& db) {
    // Builds the same "row|sess|sync|kind|desc" text inside SQL, so the result can be compared
    // directly with the drained queue. Ordering by id gives the order of the inserts.
    std::string text = Cli(db, "SELECT id || '|' || sess_id || '|' || sync_id || '|' || filter_type || '|' "
                               "|| filter_desc FROM filter_resume_table ORDER BY id;");
    std::vector<std::string> rows;
    size_t pos = 0;
    // Cuts the output at line feeds and relies on the shell ending each row with one; empty output
    // gives no rows.
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        rows.push_back(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return rows;
}

// Every path under `top` (links not followed) with its kind and, for files, its content.
std::map<std::string, std::string> Tree(const std::string& top) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked folders by default, so files outside top are not
    // listed as if they were inside.
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string rel = p.string().substr(top.size());
        // Must come before the folder check: is_directory follows links, so a link to a folder
        // would be recorded as "dir" and its target lost.
        if (it->is_symlink()) {
            out[rel] = "link:" + fs::read_symlink(p).string();
        } else if (it->is_directory()) {
            out[rel] = "dir";
        } else {
            out[rel] = "file:" + ReadFile(p.string());
        }
    }
    return out;
}

// A session's synchronised folder beside a sentinel file outside it, the filter database
// beside them, and the process-wide database and queue bound to them for the test.
class ReconcileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recycle folder is there from the start, so RecycleEntries can list it even when
        // nothing was moved.
        fs::create_directories(root + kRecycle);
        WriteFile(sentinel, "outside the synchronised folder");
        ASSERT_EQ(FilterDB::getInstance()->initialize(ustring(db)), 0);
    }
    void TearDown() override {
        FilterDB::getInstance()->destroy();
        // The queue outlives the fixture, and entries left in it would appear in the next test's
        // comparison.
        DrainQueue();
        // Repeated after each test of this fixture: whatever was moved or refused, the file beside
        // the root has to be unchanged.
        EXPECT_EQ(ReadFile(sentinel), "outside the synchronised folder");
    }
    // Returns the bare names in no particular order, as the directory lists them.
    std::vector<std::string> RecycleEntries() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(root + kRecycle)) names.push_back(e.path().filename());
        return names;
    }

    // Stays first, because the three paths below are built from it.
    TempDir dir;
    std::string root = dir / "root";
    std::string sentinel = dir / "sentinel";
    std::string db = dir / "filter.db";
    const uint64_t sess = 7;
};

// Compares a stored set with a wanted one: what is only stored is dropped and gets a resume
// condition, what is only wanted is added, and what is in both is left alone with its old sync id.
TEST_F(ReconcileTest, MergeOfStoredAndWantedFilters) {
    struct Case {
        const char* name;
        int kind;
        std::set<FilterInfo> stored;
        std::set<FilterInfo> wanted;
        const char* stored_after;  // "desc|sync" rows by desc
        std::vector<std::string> resumed;  // "sync|kind|desc", in order
    };
    const uint64_t big = (1ULL << 32) + 3;
    // In "names", "a" is dropped and resumes from its stored sync id 1, "b" is new and takes 9,
    // and "c" is in both and keeps 3. In "prefixes" the new "/c" is stored with sync id 0 although
    // 77 was passed, so folder prefixes differ from the other kinds here.
    const Case cases[] = {
        {"prefixes", -13, Set({{"/a", 0}, {"/b", 0}}), Set({{"/b", 77}, {"/c", 77}}), "/b|0\n/c|0\n",
         {"0|-13|/a"}},
        {"extension dropped", -12, Set({{"tmp", 500}}), Set({}), "", {"500|-12|tmp"}},
        {"name above 2^32", -14, Set({}), Set({{"Thumbs.db", big}}), "Thumbs.db|4294967299\n", {}},
        {"names", -14, Set({{"a", 1}, {"c", 3}}), Set({{"b", 9}, {"c", 9}}), "b|9\nc|3\n", {"1|-14|a"}},
        {"everything dropped", -13, Set({{"/x", 0}, {"/y", 0}}), Set({}), "", {"0|-13|/x", "0|-13|/y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cli(db, "DELETE FROM filter_table; DELETE FROM filter_resume_table;", true);
        for (const FilterInfo& f : c.stored) ASSERT_EQ(FilterDB::getInstance()->setFilter(sess, f.sync_id, c.kind, f.filter_desc), 0);
        // Made anew for each case, because the prefix case moves "/c" away.
        for (const char* d : {"a", "b", "c", "Thumbs.db"}) fs::create_directories(root + "/" + d);
        WriteFile(root + "/c/inside", "c's file");

        SelectiveSyncInfo stored;
        ASSERT_EQ(FilterDB::getInstance()->ConvertFilterDBToSelectiveSyncInfo(sess, stored), 0);
        // The same mapping from kind to set that the conversion uses: -13 prefixes, -14 names,
        // otherwise extensions.
        const std::set<FilterInfo>& from_db =
            c.kind == -13 ? stored.black_prefix : c.kind == -14 ? stored.black_name : stored.black_ext;
        ASSERT_EQ(CompareFilterList(sess, c.kind, from_db, c.wanted, ustring(root)), 0);

        EXPECT_EQ(Cli(db, "SELECT filter_desc, sync_id FROM filter_table WHERE sess_id = 7 AND "
                          "filter_type = " + std::to_string(c.kind) + " ORDER BY filter_desc;"),
                  c.stored_after);
        std::vector<std::string> rows = ResumeRows(db);
        std::vector<std::string> queued = DrainQueue();
        ASSERT_EQ(rows.size(), c.resumed.size());
        // Row ids are part of both texts, so this also shows that a queue entry carries the id of
        // its own row.
        ASSERT_EQ(queued, rows);  // each stored condition queued with its row id, in order
        for (size_t i = 0; i < rows.size(); ++i) {
            // The row id is cut off because ids go on growing from case to case; the rest is
            // compared from the session on.
            EXPECT_EQ(rows[i].substr(rows[i].find('|') + 1), "7|" + c.resumed[i]);
        }
        // Only a new folder prefix leaves the disk; every other entry stays.
        const bool c_moved = c.kind == -13 && c.wanted.count(FilterInfo{0, "/c"}) != 0;
        EXPECT_EQ(PathExists(root + "/c"), !c_moved);
        for (const char* d : {"a", "b", "Thumbs.db"}) EXPECT_TRUE(PathExists(root + "/" + d)) << d;
    }
}

// A changed limit keeps one row per session and leaves a resume condition when files that were too
// large may now be allowed.
TEST_F(ReconcileTest, SizeLimitChanges) {
    struct Case {
        const char* stored;  // "" no stored filter
        const char* wanted;  // "0" no limit in the file
        const char* stored_after;
        const char* resumed;  // the range text, "" none
    };
    // Raising 1048576 to 2097152 resumes the sizes between them, while lowering it resumes
    // nothing. A wanted "0" replaces a stored limit with 10737418240 but writes no row if none was
    // stored. That replacement also leaves a condition when the old limit was equal or higher: for
    // 21474836480 the range runs from the new limit to the old one, smaller end first.
    const Case cases[] = {
        {"", "0", "", ""},
        {"", "1048576", "1048576|90\n", ""},
        {"1048576", "2097152", "2097152|5\n", "from=1048576,to=2097152"},
        {"1048576", "0", "10737418240|5\n", "from=1048576,to=10737418240"},
        {"2097152", "1048576", "1048576|5\n", ""},
        {"1048576", "1048576", "1048576|5\n", ""},
        {"10737418240", "0", "10737418240|5\n", "from=10737418240,to=10737418240"},
        {"21474836480", "0", "10737418240|5\n", "from=10737418240,to=21474836480"},
        // A limit of -1 in the rule file and sizes from 2^63 on stay exact decimal text.
        {"", "18446744073709551615", "18446744073709551615|90\n", ""},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615|5\n", ""},
        {"1048576", "9223372036854775808", "9223372036854775808|5\n", "from=1048576,to=9223372036854775808"},
        {"9223372036854775808", "18446744073709551615", "18446744073709551615|5\n",
         "from=9223372036854775808,to=18446744073709551615"},
        {"18446744073709551615", "4096", "4096|5\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " -> " + c.wanted);
        Cli(db, "DELETE FROM filter_range_table; DELETE FROM filter_resume_table;", true);
        // Tests the first character, so the empty text means that nothing is stored before the
        // comparison.
        if (*c.stored) {
            ASSERT_EQ(FilterDB::getInstance()->setSizeFilter(sess, 5, std::stoull(c.stored)), 0);
        }
        SelectiveSyncInfo stored;
        ASSERT_EQ(FilterDB::getInstance()->ConvertFilterDBToSelectiveSyncInfo(sess, stored), 0);
        // Stored limits have sync id 5 and wanted ones 90, so the expected rows tell an updated
        // row, which keeps 5, from a new one with 90.
        ASSERT_EQ(CompareSizeFilter(sess, stored.black_size, FilterInfo{90, c.wanted}), 0);

        EXPECT_EQ(Cli(db, "SELECT filter_desc, sync_id FROM filter_range_table WHERE filter_type = -15;"),
                  c.stored_after);
        std::vector<std::string> rows = ResumeRows(db);
        EXPECT_EQ(DrainQueue(), rows);
        if (*c.resumed) {
            ASSERT_EQ(rows.size(), 1u);
            // The condition resumes from the stored sync id 5, not from the wanted 90.
            EXPECT_EQ(rows[0].substr(rows[0].find('|') + 1), std::string("7|5|-15|") + c.resumed);
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
}

// The range text is written from two limits in either order and read back into a pair with the
// smaller one first.
TEST(ResumeSizeRange, EncodeAndDecode) {
    const uint64_t max = UINT64_MAX;
    struct Case {
        uint64_t a, b;
        const char* text;
    };
    const Case cases[] = {
        {2097152, 1048576, "from=1048576,to=2097152"},
        {1048576, 10737418240ULL, "from=1048576,to=10737418240"},  // above 2^32
        {(1ULL << 32) + 1, 1ULL << 32, "from=4294967296,to=4294967297"},
        {max, 0, "from=0,to=18446744073709551615"},
        {max, max, "from=18446744073709551615,to=18446744073709551615"},
    };
    for (const Case& c : cases) {
        ustring text;
        EncodeResumeSizeFilterDesc(c.a, c.b, text);
        EXPECT_EQ(text, c.text);
        // Both start at 1, a value no case expects, so results that were not written would be
        // noticed.
        uint64_t from = 1, to = 1;
        ASSERT_EQ(DecodeResumeSizeFilterDesc(text, from, to), 0) << c.text;
        EXPECT_EQ(from, std::min(c.a, c.b));
        EXPECT_EQ(to, std::max(c.a, c.b));
    }
    // Each text breaks the form "from=N,to=M" in one way: nothing at all, no upper end, the two
    // parts swapped, a number left out, a wrong key. A refusal must leave both outputs as they
    // were.
    for (const char* bad : {"", "from=5", "to=5,from=1", "from=,to=3", "size=1,to=2"}) {
        uint64_t from = 11, to = 12;
        EXPECT_EQ(DecodeResumeSizeFilterDesc(bad, from, to), -1) << bad;
        EXPECT_EQ(from, 11u);
        EXPECT_EQ(to, 12u);
    }
}

// A tmpfs mounted at `at`, unmounted when the object dies; mounted() is false where the system
// refuses (not root, or no mount rights in this container).
class TmpfsMount {
public:
    TmpfsMount(const std::string& at, const char* size) : m_at(at) {
        fs::create_directories(at);
        // A refused mount leaves an ordinary folder behind, so a test has to ask mounted() before
        // it relies on a separate file system.
        m_mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~TmpfsMount() {
        // MNT_DETACH takes the mount out of the tree even while files on it are still open, so the
        // temporary directory around it can be removed afterwards.
        if (m_mounted) umount2(m_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    std::string m_at;
    bool m_mounted = false;
};

// A folder prefix is used to move a folder only if its text names a real folder inside the root.
// The texts here climb out, name the root itself, are not in plain form, or pass through a link;
// each must give one warning, move nothing and still be stored.
TEST_F(ReconcileTest, RefusedFolderTextsMoveNothing) {
    fs::create_directories(dir / "outside/x");
    WriteFile(dir / "outside/x/keep", "outside");
    fs::create_directories(root + "/a/b");
    WriteFile(root + "/a/b/f", "a/b's file");
    fs::create_directory_symlink(dir / "outside", root + "/link");
    // A second link, so that one text has the link as its last part ("/lnk") and another goes
    // through one on the way ("/link/x").
    fs::create_directory_symlink(dir / "outside", root + "/lnk");
    TmpfsMount tmpfs(root + "/mnt", "1m");
    if (tmpfs.mounted()) {
        // A folder on another file system than the recycle folder; a rename cannot cross that
        // border.
        fs::create_directories(root + "/mnt/sub");
        WriteFile(root + "/mnt/sub/f", "on the tmpfs");
    }

    std::vector<const char*> texts = {"/..", "/", "", "//", "/a/./b", "/a/../a", "/a/", "/link/x", "/lnk"};
    if (tmpfs.mounted()) {
        texts.push_back("/mnt");
        texts.push_back("/mnt/sub");
    } else {
        std::cout << "tmpfs rows skipped: mount refused\n";
    }
    // Taken over the whole temporary directory, so a change to the link's target outside the root
    // would show as well.
    const auto before = Tree(dir.path());
    fdbtest::LogCapture log("filter_utils_debug,filter_db_debug");
    size_t warnings = 0;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The stored set is empty, so each text counts as new. The refusal to move is no error for
        // the caller, which still gets 0.
        ASSERT_EQ(CompareFilterList(sess, -13, {}, Set({{text, 1}}), ustring(root)), 0);
        std::string t = log.Text();
        size_t now = 0;
        // The log grows over the whole loop, so all warnings are counted again each time and
        // compared with the last total plus one.
        for (size_t p = t.find("[WARNING] filter-utils("); p != std::string::npos;
             p = t.find("[WARNING] filter-utils(", p + 1))
            ++now;
        EXPECT_EQ(now, warnings + 1) << t;
        warnings = now;
    }
    auto after = Tree(dir.path());
    // Storing the filters rightly changes the database and its two companion files, so they are
    // left out on both sides.
    for (const char* f : {"/filter.db", "/filter.db-wal", "/filter.db-shm"}) {
        after.erase(f);
    }
    auto expected = before;
    for (const char* f : {"/filter.db", "/filter.db-wal", "/filter.db-shm"}) expected.erase(f);
    EXPECT_EQ(after, expected);
    // The filters are stored all the same: the rule file excludes them.
    EXPECT_EQ(Cli(db, "SELECT count(*) FROM filter_table;"), std::to_string(texts.size()) + "\n");
}

// A newly excluded path is moved as a whole into the recycle folder, under a new name, with its
// links kept as links.
TEST_F(ReconcileTest, ExcludedFolderMovesIntactIntoTheRecycleFolder) {
    fs::remove_all(root + "/.VellamorWorkingDirectory");  // created again for the move
    fs::create_directories(root + "/docs/sub/empty");
    WriteFile(root + "/docs/a.txt", "alpha");
    // The length is passed because the content starts with a zero byte, which would otherwise end
    // the string at once.
    WriteFile(root + "/docs/sub/b.bin", std::string("\0\1\2", 3));
    fs::create_symlink("../a.txt", root + "/docs/sub/to-a");
    fs::create_symlink(sentinel, root + "/docs/to-sentinel");
    WriteFile(root + "/solo", "a file excluded as a folder prefix");
    // Begins with the same letters as "/docs" but is another folder, so it has to stay.
    fs::create_directories(root + "/docsx");
    // Keeps a reference copy with the links as they are, to compare with the moved folder.
    ASSERT_EQ(testsupport::RunCommand("cp -a '" + root + "/docs' '" + dir / "copy" + "'"), 0);

    // "/absent" has nothing on disk: its filter is stored without an error and no entry appears
    // for it in the recycle folder.
    ASSERT_EQ(CompareFilterList(sess, -13, {}, Set({{"/absent", 1}, {"/docs", 1}, {"/solo", 1}}), ustring(root)), 0);
    EXPECT_FALSE(PathExists(root + "/docs"));
    EXPECT_FALSE(PathExists(root + "/solo"));
    EXPECT_TRUE(PathExists(root + "/docsx"));
    std::vector<std::string> names = RecycleEntries();
    ASSERT_EQ(names.size(), 2u);
    std::string moved_docs;
    for (const std::string& n : names) {
        EXPECT_TRUE(testsupport::HasTempNameShape(std::string(kRecycle) + "/" + n, kRecycle)) << n;
        // "/solo" was a plain file, so the one folder among the two entries is what used to be
        // "/docs".
        if (fs::is_directory(root + kRecycle + "/" + n)) moved_docs = root + kRecycle + "/" + n;
    }
    ASSERT_FALSE(moved_docs.empty());
    std::string out;
    // The links themselves are compared and not followed, so a link replaced by its target's
    // content would count as a difference.
    EXPECT_EQ(testsupport::RunCommand("diff -r --no-dereference '" + dir / "copy" + "' '" + moved_docs + "' 2>&1", &out), 0)
        << out;
    EXPECT_EQ(Cli(db, "SELECT filter_desc FROM filter_table ORDER BY filter_desc;"), "/absent\n/docs\n/solo\n");
}

}  // namespace

namespace {

// The filter database on a small tmpfs that fills up in the middle of a large reconciliation:
// the walk stops with -1, what it stored stays, every stored condition is queued and nothing
// unstored is; once room is made, a second run completes the change.
TEST(ReconcileDiskFull, StopsKeepsWhatItMadeAndCompletesOnARerun) {
    // Declared before the mount, so the mount is detached first and the directory is removed
    // afterwards.
    TempDir dir;
    // Larger than the write-ahead log grows before its automatic checkpoint (about 4 MB).
    TmpfsMount small(dir / "small", "16m");
    if (!small.mounted()) GTEST_SKIP() << "mount refused";
    const std::string db = dir / "small/filter.db";
    const uint64_t sess = 3;
    // No fixture here: the test opens the shared database itself and has to close it at the end.
    ASSERT_EQ(FilterDB::getInstance()->initialize(ustring(db)), 0);
    // 600 stored names, written in one transaction so that the log stays small.
    Cli(db,
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 599) "
        "INSERT INTO filter_table SELECT 3, 100, -14, printf('n%04d-a', i) FROM c; "
        "PRAGMA wal_checkpoint(TRUNCATE);",
        true);
    std::set<FilterInfo> wanted;
    for (int i = 0; i < 600; ++i) {
        char name[16];
        snprintf(name, sizeof name, "n%04d-b", i);
        // Wanted and stored names share no entry and interleave when sorted: n0000-a, n0000-b,
        // n0001-a and so on. In that order drops and additions alternate, so the disk can fill up
        // with both kinds of change already made.
        wanted.insert(FilterInfo{200, name});
    }
    // Leave about 1 MB: each change appends a few pages to the write-ahead log.
    struct statvfs vfs;
    ASSERT_EQ(statvfs((dir / "small").c_str(), &vfs), 0);
    const long long room = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
    // Makes sure that the filler below has a size well above zero after 1 MiB is held back.
    ASSERT_GT(room, 2 * 1024 * 1024);
    WriteFile(dir / "small/filler", std::string(static_cast<size_t>(room - 1024 * 1024), 'x'));

    SelectiveSyncInfo stored;
    ASSERT_EQ(FilterDB::getInstance()->ConvertFilterDBToSelectiveSyncInfo(sess, stored), 0);
    ASSERT_EQ(stored.black_name.size(), 600u);
    EXPECT_EQ(CompareFilterList(sess, -14, stored.black_name, wanted, ustring(dir / "root")), -1);
    std::vector<std::string> queued = DrainQueue();
    std::vector<std::string> rows = ResumeRows(db);
    // The queue must mirror the stored rows exactly even though the run failed: a condition whose
    // insert did not succeed may not have been queued.
    EXPECT_EQ(queued, rows);
    EXPECT_FALSE(rows.empty());
    // Fewer than 600 rows show that the disk really filled before the end; if it had not, the test
    // would prove nothing about a broken-off run.
    EXPECT_LT(rows.size(), 600u);

    fs::remove(dir / "small/filler");
    SelectiveSyncInfo left;
    // Read again, because the first run has already changed part of the table. The second
    // comparison has to start from what is stored now.
    ASSERT_EQ(FilterDB::getInstance()->ConvertFilterDBToSelectiveSyncInfo(sess, left), 0);
    ASSERT_EQ(CompareFilterList(sess, -14, left.black_name, wanted, ustring(dir / "root")), 0);
    std::vector<std::string> queued2 = DrainQueue();
    // The table holds the conditions of both runs, so the two drained queues are joined before
    // they are compared with it.
    queued.insert(queued.end(), queued2.begin(), queued2.end());
    rows = ResumeRows(db);
    EXPECT_EQ(queued, rows);

    SelectiveSyncInfo final_set;
    ASSERT_EQ(FilterDB::getInstance()->ConvertFilterDBToSelectiveSyncInfo(sess, final_set), 0);
    std::vector<std::string> names, expected;
    for (const FilterInfo& f : final_set.black_name) names.push_back(f.filter_desc.c_str_utf8());
    for (const FilterInfo& f : wanted) expected.push_back(f.filter_desc.c_str_utf8());
    EXPECT_EQ(names, expected);
    // Every dropped name has a resume row from its stored sync id (one dropped when the disk
    // filled may have two: its row was kept and dropped again).
    std::set<std::string> resumed;
    for (const std::string& r : rows) {
        // Session 3, stored sync id 100 and kind -14: resuming starts from where the filter was
        // stored, not from the wanted 200.
        EXPECT_NE(r.find("|3|100|-14|n"), std::string::npos) << r;
        // Takes the name after the last bar; the set folds a name that was dropped twice into one.
        resumed.insert(r.substr(r.rfind('|') + 1));
    }
    EXPECT_EQ(resumed.size(), 600u);
    EXPECT_EQ(Cli(db, "PRAGMA integrity_check;"), "ok\n");
    // Closes the shared connection while its file system is still mounted.
    FilterDB::getInstance()->destroy();
}

}  // namespace

namespace {

// A rule file with the given selective-sync keys (each list may be empty).
std::string RuleFile(const std::vector<std::string>& prefixes, const std::vector<std::string>& names,
                     const std::vector<std::string>& exts, uint64_t max_size) {
    // Writes one key with its quoted values, such as key = "/p1", "/p2". An empty list leaves the
    // key out altogether.
    auto list = [](const char* key, const std::vector<std::string>& v) {
        if (v.empty()) return std::string();
        std::string line = std::string(key) + " = ";
        for (size_t i = 0; i < v.size(); ++i) line += (i ? ", \"" : "\"") + v[i] + "\"";
        return line + "\n";
    };
    // The size key is written even for 0, which the reload treats as no limit.
    return "[Version]\nmajor = 1\nminor = 0\n[Common]\n" +
           list("black_path_prefix_selective_sync", prefixes) + "[File]\n" +
           list("black_name_selective_sync", names) + list("black_ext_selective_sync", exts) +
           "max_size_selective_sync = " + std::to_string(max_size) + "\n";
}

// The stored filters as "kind|desc" lines in the shell's order.
std::string StoredFilters(const std::string& db) {
    // Size limits live in a table of their own, so both are joined. The kind is an integer, so -15
    // sorts before -14.
    return Cli(db, "SELECT filter_type || '|' || filter_desc FROM (SELECT * FROM filter_table UNION ALL "
                   "SELECT * FROM filter_range_table) ORDER BY filter_type, filter_desc;");
}

// Loads two rule files one after the other, so the first run only adds and the second adds, keeps
// and drops in one go.
TEST_F(ReconcileTest, ReloadOfOneSessionFromItsRuleFile) {
    for (const char* d : {"Photos", "Music"}) {
        fs::create_directories(root + "/" + d);
        WriteFile(root + "/" + d + "/f", d);
    }
    // Both sync ids are above 2^32: 4294967305 and 50000000000.
    const uint64_t s1 = (1ULL << 32) + 9, s2 = 50000000000ULL;
    WriteFile(dir / "a.filter", RuleFile({"/Photos", "/Music"}, {"Thumbs.db"}, {"tmp"}, 1048576));
    WriteFile(dir / "b.filter", RuleFile({"/Music"}, {}, {"tmp", "log"}, 0));

    ASSERT_EQ(ReloadFilter(sess, s1, ustring(dir / "a.filter"), ustring(root)), 0);
    EXPECT_EQ(Cli(db, "SELECT filter_type, filter_desc, sync_id FROM filter_table ORDER BY filter_type, "
                      "filter_desc; SELECT filter_desc, sync_id FROM filter_range_table;"),
              "-14|Thumbs.db|4294967305\n-13|/Music|0\n-13|/Photos|0\n-12|tmp|4294967305\n"
              "1048576|4294967305\n");
    EXPECT_FALSE(PathExists(root + "/Photos"));
    EXPECT_FALSE(PathExists(root + "/Music"));
    EXPECT_EQ(RecycleEntries().size(), 2u);
    // Nothing was stored before the first load, so nothing was dropped and there is nothing to
    // resume.
    EXPECT_TRUE(ResumeRows(db).empty());

    // The second file drops "/Photos" and "Thumbs.db", keeps "/Music" and "tmp" with their old
    // sync ids, and adds "log" with the new one. Its size 0 turns the stored 1048576 into
    // 10737418240, still with the first sync id.
    ASSERT_EQ(ReloadFilter(sess, s2, ustring(dir / "b.filter"), ustring(root)), 0);
    EXPECT_EQ(Cli(db, "SELECT filter_type, filter_desc, sync_id FROM filter_table ORDER BY filter_type, "
                      "filter_desc; SELECT filter_desc, sync_id FROM filter_range_table;"),
              "-13|/Music|0\n-12|log|50000000000\n-12|tmp|4294967305\n10737418240|4294967305\n");
    std::vector<std::string> rows = ResumeRows(db);
    EXPECT_EQ(DrainQueue(), rows);
    ASSERT_EQ(rows.size(), 3u);
    // The conditions come in the order prefix, name, size. The prefix resumes from 0, since
    // prefixes are stored with that sync id.
    EXPECT_EQ(rows[0].substr(rows[0].find('|')), "|7|0|-13|/Photos");
    EXPECT_EQ(rows[1].substr(rows[1].find('|')), "|7|4294967305|-14|Thumbs.db");
    EXPECT_EQ(rows[2].substr(rows[2].find('|')), "|7|4294967305|-15|from=1048576,to=10737418240");

    // A rule file that cannot be read changes nothing.
    WriteFile(dir / "bad.filter", "[Common]\nblack_path_prefix_selective_sync = \"/Music\n");
    const std::string before = StoredFilters(db);
    fdbtest::LogCapture log("filter_utils_debug");
    // The quote in this file is not closed, and the next file does not exist; both must be noticed
    // before any filter is touched.
    EXPECT_EQ(ReloadFilter(sess, s2, ustring(dir / "bad.filter"), ustring(root)), -1);
    EXPECT_EQ(ReloadFilter(sess, s2, ustring(dir / "missing.filter"), ustring(root)), -1);
    EXPECT_TRUE(log.Has("[ERROR] app(")) << log.Text();
    EXPECT_TRUE(log.Has("): Failed to read filter [" + dir / "missing.filter" + "]\n")) << log.Text();
    EXPECT_EQ(StoredFilters(db), before);
    EXPECT_TRUE(ResumeRows(db).size() == 3u);
}

// A child process reloads the session between two rule files and reports each reload that
// finished; it is killed at seeded moments. Afterwards a clean reload leaves the stored filters
// equal to the file's keys, every filter that a finished reload dropped has its resume row, the
// file passes SQLite's integrity check, and nothing outside the synchronised folder changed.
TEST(ReconcileKilled, ReloadsKilledAtSeededMomentsLeaveASoundDatabase) {
    TempDir dir;
    const std::string root = dir / "root", db = dir / "filter.db", sentinel = dir / "sentinel";
    fs::create_directories(root + kRecycle);
    for (const char* d : {"p1", "p2", "p3"}) {
        fs::create_directories(root + "/" + d);
        WriteFile(root + "/" + d + "/f", d);
    }
    WriteFile(sentinel, "outside");
    const std::string files[2] = {dir / "a.filter", dir / "b.filter"};
    // The two files share "/p2" and "n2", so each switch between them keeps some filters, drops
    // some and adds others.
    WriteFile(files[0], RuleFile({"/p1", "/p2"}, {"n1", "n2"}, {"e1"}, 1048576));
    WriteFile(files[1], RuleFile({"/p2", "/p3"}, {"n2", "n3", "n4"}, {}, 0));
    // What a finished reload of one file drops when the other one was in force before it.
    const std::vector<std::string> drops[2] = {
        {"-13|/p3", "-14|n3", "-14|n4"},                              // b, then a
        {"-13|/p1", "-14|n1", "-12|e1", "-15|from=1048576,to=10737418240"},  // a, then b
    };
    const uint64_t sess = 21;

    // A fixed seed gives the same sequence of delays in each execution of the test.
    std::mt19937 rng(20261219);
    std::map<std::string, int> expected_drops;
    int finished_total = 0;
    // Eight runs killed at seeded moments, and a last one killed once two reloads are through,
    // so that finished reloads are checked however slow the machine is.
    for (int run = 0; run < 9; ++run) {
        // Runs in the child and does not end by itself unless something fails. The database is
        // opened there and not before the fork, because an SQLite connection must not be carried
        // into a child process.
        const auto reloads = [&](int report) {
            if (FilterDB::getInstance()->initialize(ustring(db)) != 0) _exit(2);
            // Starts at the run number, so the file loaded first alternates from run to run.
            for (unsigned i = static_cast<unsigned>(run);; ++i) {
                const int which = static_cast<int>(i % 2);
                if (ReloadFilter(sess, 100 + i, ustring(files[which]), ustring(root)) != 0) _exit(3);
                const char c = static_cast<char>('0' + which);
                // The byte is written only after the reload has returned, so each character
                // received stands for a finished reload. The differing exit codes tell which step
                // failed.
                if (write(report, &c, 1) != 1) _exit(4);
            }
        };
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng));
        testsupport::KilledChild child =
            run < 8 ? testsupport::RunAndKill(reloads, delay)
                    : testsupport::RunAndKillWhen(
                          reloads, [](const std::string& r) { return r.size() >= 2; },
                          std::chrono::seconds(30));
        // A child that ended by itself hit one of the exits above, so its reports would not
        // describe a kill.
        ASSERT_TRUE(child.killed) << "child ended by itself with " << child.status;
        const std::string& done = child.reported;
        finished_total += static_cast<int>(done.size());
        // After a finished reload the database holds exactly that file's keys, so the next
        // finished reload in the same run drops exactly the difference.
        for (size_t k = 1; k < done.size(); ++k) {
            for (const std::string& d : drops[done[k] - '0']) ++expected_drops[d];
        }
    }
    EXPECT_GT(finished_total, 0);
    std::cout << finished_total << " reloads finished, " << expected_drops.size()
              << " kinds of drop checked\n";

    ASSERT_EQ(FilterDB::getInstance()->initialize(ustring(db)), 0);
    // Opening and reloading after the last kill must work without any repair step, and must end
    // with exactly the first file's filters.
    ASSERT_EQ(ReloadFilter(sess, 5000, ustring(files[0]), ustring(root)), 0);
    FilterDB::getInstance()->destroy();
    DrainQueue();
    EXPECT_EQ(StoredFilters(db), "-15|1048576\n-14|n1\n-14|n2\n-13|/p1\n-13|/p2\n-12|e1\n");
    std::map<std::string, int> resumed;
    for (const std::string& r : ResumeRows(db)) {
        // Skips past the third bar: "12|21|0|-13|/p1" leaves "-13|/p1", the form used in the table
        // of drops.
        size_t kind = r.find('|', r.find('|', r.find('|') + 1) + 1) + 1;
        ++resumed[r.substr(kind)];
    }
    // At least as many, not exactly: a reload that was killed before it reported, or the first one
    // of a run, may have stored conditions that were not counted.
    for (const auto& [filter, count] : expected_drops) EXPECT_GE(resumed[filter], count) << filter;
    EXPECT_EQ(Cli(db, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(ReadFile(sentinel), "outside");
    for (const char* f : {"a.filter", "b.filter", "sentinel"}) EXPECT_TRUE(PathExists(dir / f));
}

}  // namespace
