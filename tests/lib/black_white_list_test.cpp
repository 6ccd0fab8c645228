// The black-list and white-list holders: loads that fail at first load and at reload, the
// section editors, and tests on many threads while the control thread reloads.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/black-list-v2.h"
#include "lib/white-list-cpp.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Carries a major version besides the name rule, so a test can tell from both that this file is
// still in force after a failed reload.
const char* const kBlack = "[Version]\nmajor = 1\nminor = 0\n[Common]\nblack_name = \"old\"\n";
const char* const kWhite = "[File]\nwhite_ext = \"txt\"\n";

// Every way a rule file can fail to load; a FIFO with no writer must not block the reader.
std::vector<std::string> FailingFiles(const TempDir& dir) {
    // The value's closing quote is missing, so the string is never ended.
    WriteFile(dir / "syntax", "[Common]\nblack_name = \"x\n");
    // Well-formed, but the key "later" is one the loaders do not know, and they must refuse the
    // file rather than skip the key.
    WriteFile(dir / "unknown", "[Version]\nmajor = 1\nminor = 0\n[Common]\nlater = 1\n[File]\nlater = 1\n");
    mkfifo((dir / "fifo").c_str(), 0600);
    mkdir((dir / "folder").c_str(), 0700);
    // Nothing creates "missing", so that path covers a file that does not exist; "folder" exists
    // but is a directory.
    return {dir / "missing", dir / "syntax", dir / "unknown", dir / "fifo", dir / "folder"};
}

TEST(BlackList2Load, FailureAtFirstLoadLeavesEveryPathPassing) {
    TempDir dir;
    for (const std::string& path : FailingFiles(dir)) {
        // A new list per file makes each failure a first load, with no earlier rules to fall back
        // on.
        BlackList2 list;
        // Keeps whatever a failing load prints out of the test log; the captured text is dropped.
        // Each capture must be ended before the next round, because gtest allows one capturer per
        // stream at a time.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, list.Load(path.c_str())) << path;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // A black list without rules blocks nothing: 0 means the path or size passes, even for the
        // largest size there is.
        EXPECT_EQ(0, list.TestFilePath("/old")) << path;
        EXPECT_EQ(0, list.TestFileSize(UINT64_MAX));
    }
}

// A failed reload keeps the rules in force: a half-written rule file must not open the list.
TEST(BlackList2Load, FailedReloadKeepsTheRulesInForce) {
    TempDir dir;
    WriteFile(dir / "good", kBlack);
    for (const std::string& path : FailingFiles(dir)) {
        BlackList2 list;
        // The good file is loaded anew for each broken one, so one failure cannot affect the next
        // round.
        ASSERT_EQ(0, list.Load((dir / "good").c_str()));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, list.Load(path.c_str())) << path;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // This is the check that tells the files apart: "unknown" also has major version 1, but
        // only the good file blocks "old".
        EXPECT_EQ(FILTER_NAME, list.TestFilePath("/old")) << path;
        EXPECT_EQ(1, list.GetMajorVersion());
    }
}

TEST(BlackList2Load, ReloadReplacesEveryRule) {
    TempDir dir;
    // The probes below lie one above each limit: 11 against max_path 10, and 6 against max_size 5.
    WriteFile(dir / "a", "[Common]\nblack_name = \"old\"\nmax_path = 10\n[File]\nmax_size = 5\n");
    WriteFile(dir / "b", "[Version]\nmajor = 1\nminor = 2\n[Directory]\nblack_name = \"new\"\n");
    BlackList2 list;
    ASSERT_EQ(0, list.Load((dir / "a").c_str()));
    EXPECT_EQ(FILTER_NAME, list.TestFilePath("/old"));
    EXPECT_EQ(FILTER_PATH_SIZE, list.TestFullPathSize(11));
    EXPECT_EQ(FILTER_FILE_SIZE, list.TestFileSize(6));
    ASSERT_EQ(0, list.Load((dir / "b").c_str()));
    // File "b" has no [Common] or [File] section, so these results show that a reload drops the
    // old rules instead of merging the new ones into them.
    EXPECT_EQ(0, list.TestFilePath("/old"));
    EXPECT_EQ(0, list.TestFullPathSize(11));
    EXPECT_EQ(0, list.TestFileSize(6));
    // Directory names match without regard to case: "NEW" hits the rule "new".
    EXPECT_EQ(FILTER_NAME, list.TestDirectoryPath("/x/NEW"));
    // Here "new" is the file itself, and a [Directory] name does not apply to it. Such a rule does
    // reach a file through a folder on its path, as "/build/out" shows in the next test.
    EXPECT_EQ(0, list.TestFilePath("/new"));
    EXPECT_EQ(1, list.GetMajorVersion());
    EXPECT_EQ(2, list.GetMinorVersion());
    list.Destroy();
    EXPECT_EQ(0, list.TestDirectoryPath("/x/new"));
    EXPECT_EQ(0, list.GetMinorVersion());
}

TEST(BlackList2Edit, InsertFoldsRemoveIsByteExactKindsRefused) {
    BlackList2 list;
    // The section editors work on the rule set that GetFilter hands out. Each GetFilter here is
    // paired with a ReturnFilter before the list is tested again.
    Filter* f = list.GetFilter();
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_PREFIX, ustring("Tmp")));
    // A duplicate that differs only in case still returns 0 but adds no entry, and the first
    // spelling is the one that stays.
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_PREFIX, ustring("tMP")));
    ASSERT_EQ(1u, f->Common.black_prefix.used);
    EXPECT_STREQ("Tmp", f->Common.black_prefix.set[0]);
    // Removal compares bytes, so "tmp" does not match the stored "Tmp". The result is 0 all the
    // same: it does not tell whether an entry was removed.
    EXPECT_EQ(0, BlackList2::RemoveFilter(&f->Common, FILTER_PREFIX, ustring("tmp")));
    EXPECT_EQ(1u, f->Common.black_prefix.used);
    // -1 means that removal does not take this kind for the section, although inserting a
    // FILTER_NAME into Common works further down.
    EXPECT_EQ(-1, BlackList2::RemoveFilter(&f->Common, FILTER_NAME, ustring("Tmp")));
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_PATH_PREFIX_SELECTIVE_SYNC, ustring("/s")));
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_PATH_PREFIX_SELECTIVE_SYNC, ustring("/S")));
    EXPECT_EQ(1u, f->Common.black_path_prefix_selective_sync.used);
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_CHAR, ustring("#")));
    // The character rule is a single string, so the second insert replaces "#" instead of adding
    // to it.
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_CHAR, ustring("%")));
    EXPECT_STREQ("%", f->Common.black_char.str);
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_LENGTH, uint64_t{100}));
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->File, FILTER_FILE_SIZE, uint64_t{1000}));
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->File, FILTER_EXT_SELECTIVE_SYNC, ustring("Mov")));
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Directory, FILTER_NAME, ustring("build")));
    // The version section takes its two numbers directly, major then minor, with no filter kind.
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Version, 1, 3));
    // Kinds a section does not take.
    EXPECT_EQ(-1, BlackList2::InsertFilter(&f->Common, FILTER_EXT, ustring("x")));
    EXPECT_EQ(-1, BlackList2::InsertFilter(&f->Common, FILTER_FILE_SIZE, uint64_t{1}));
    EXPECT_EQ(-1, BlackList2::InsertFilter(&f->File, FILTER_DIR_PREFIX, ustring("/x")));
    EXPECT_EQ(-1, BlackList2::InsertFilter(&f->File, FILTER_PATH_SIZE, uint64_t{1}));
    EXPECT_EQ(-1, BlackList2::InsertFilter(&f->Directory, FILTER_PREFIX, ustring("x")));
    EXPECT_EQ(-1, BlackList2::RemoveFilter(&f->File, FILTER_EXT, ustring("Mov")));
    list.ReturnFilter();

    // The edits are in force once the rule set is returned.
    EXPECT_EQ(FILTER_PREFIX, list.TestFilePath("/tmpfile"));
    // Stored as "/s" and matched as "/S/a": the path prefix ignores case here too, and so does the
    // extension "Mov" in the probe after next.
    EXPECT_EQ(FILTER_PATH_PREFIX_SELECTIVE_SYNC, list.TestFilePath("/S/a"));
    EXPECT_EQ(FILTER_CHAR, list.TestFilePath("/50%"));
    EXPECT_EQ(FILTER_EXT_SELECTIVE_SYNC, list.TestFilePath("/clip.mov"));
    EXPECT_EQ(FILTER_NAME, list.TestFilePath("/build/out"));
    EXPECT_EQ(FILTER_FILE_SIZE, list.TestFileSize(1001));
    EXPECT_EQ(1, list.GetMajorVersion());
    EXPECT_EQ(3, list.GetMinorVersion());

    f = list.GetFilter();
    // Both removals repeat the spelling used at insertion, as the byte-exact comparison demands.
    EXPECT_EQ(0, BlackList2::RemoveFilter(&f->File, FILTER_EXT_SELECTIVE_SYNC, ustring("Mov")));
    EXPECT_EQ(0, BlackList2::RemoveFilter(&f->Common, FILTER_PREFIX, ustring("Tmp")));
    EXPECT_FALSE(BlackList2::StringSetValueExist(&f->Common.black_prefix, "tmp"));
    list.ReturnFilter();
    EXPECT_EQ(0, list.TestFilePath("/clip.mov"));
    EXPECT_EQ(0, list.TestFilePath("/tmpfile"));

    // Clear drops the rules but leaves the list usable: the insert that follows takes effect
    // without a Load.
    list.Clear();
    EXPECT_EQ(0, list.TestFilePath("/build/out"));
    f = list.GetFilter();
    EXPECT_EQ(0, BlackList2::InsertFilter(&f->Common, FILTER_NAME, ustring("again")));
    list.ReturnFilter();
    EXPECT_EQ(FILTER_NAME, list.TestFilePath("/again"));
}

TEST(BlackList2Write, WrittenRulesLoadBack) {
    TempDir dir;
    WriteFile(dir / "a", "[Version]\nmajor = 1\nminor = 1\n[Common]\nblack_name = \"a$b\"\nmax_length = 9\n"
                         "[File]\nblack_ext = \"tmp\", \"bak\"\nmax_size = -1\n");
    // The rules go from file "a" through list to file "b" and into again. The probes ask only
    // again, so each rule must survive the writing as well as both loads.
    BlackList2 list, again;
    ASSERT_EQ(0, list.Load((dir / "a").c_str()));
    ASSERT_EQ(0, list.Write((dir / "b").c_str()));
    ASSERT_EQ(0, again.Load((dir / "b").c_str()));
    EXPECT_EQ(FILTER_NAME, again.TestFilePath("/A$B"));
    EXPECT_EQ(FILTER_EXT, again.TestFilePath("/x.bak"));
    // The name has ten characters against a max_length of 9.
    EXPECT_EQ(FILTER_LENGTH, again.TestFilePath("/0123456789"));
    // A max_size of -1 lets even the largest size through, and must still do so after being
    // written and read back.
    EXPECT_EQ(0, again.TestFileSize(UINT64_MAX));
    EXPECT_EQ(1, again.GetMinorVersion());
    // The parent folders do not exist, so the file cannot be created and Write has to report it.
    EXPECT_EQ(-1, list.Write((dir / "no/such/folder").c_str()));
}

TEST(BlackList2Instance, OneSystemList) {
    EXPECT_EQ(BlackList2::getInstance(), BlackList2::getInstance());
}

TEST(WhiteListCppLoad, FailureRefusesEveryNameAtFirstLoadAndReload) {
    TempDir dir;
    WriteFile(dir / "good", kWhite);
    for (const std::string& path : FailingFiles(dir)) {
        // The white list fails closed, unlike the black list: with no rules loaded, Test gives -1
        // and refuses the name.
        WhiteListCpp list;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, list.Load(path.c_str())) << path;
        EXPECT_EQ(-1, list.Test("a.txt"));
        ASSERT_EQ(0, list.Load((dir / "good").c_str()));
        // Extensions match without regard to case, so "TXT" passes under the rule "txt".
        EXPECT_EQ(0, list.Test("a.TXT"));
        EXPECT_EQ(-1, list.Test("a.doc"));
        EXPECT_EQ(-1, list.Load(path.c_str())) << path;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // The same name passed under the good file a moment ago. A failed reload drops those
        // rules, where BlackList2 would have kept them.
        EXPECT_EQ(-1, list.Test("a.txt")) << path;
    }
    WhiteListCpp list;
    // The star admits every name, including one with no extension at all.
    WriteFile(dir / "all", "[File]\nwhite_ext = \"*\"\n");
    ASSERT_EQ(0, list.Load((dir / "all").c_str()));
    EXPECT_EQ(0, list.Test("anything"));
    list.Clear();
    EXPECT_EQ(-1, list.Test("anything"));
}

// Eight threads test while the control thread reloads between two rule files that block the
// probe paths with different codes (and a broken file between them, which changes nothing):
// every answer is the one of one whole file, never a mix or an empty list.
TEST(BlackList2Threads, TestsSeeOneWholeRuleSetDuringReloads) {
    TempDir dir;
    WriteFile(dir / "a", "[Common]\nblack_prefix = \"pa\"\n[File]\nblack_ext = \"ea\"\n");
    WriteFile(dir / "b", "[Common]\nblack_name = \"nb\"\n[File]\nblack_ext_selective_sync = \"eb\"\n");
    WriteFile(dir / "broken", "[Common]\nblack_name = \"nb\",\n[File]\n");
    // The first probe has a different non-zero code under each file, so it also exposes an empty
    // list, which would answer 0. For the other two, 0 is a valid answer under one of the files.
    struct Probe {
        const char* path;
        int under_a, under_b;
    } probes[] = {
        {"/nb/pa.eb", FILTER_PREFIX, FILTER_EXT_SELECTIVE_SYNC},
        {"/pa/x.ea", FILTER_EXT, 0},
        {"/x/nb", 0, FILTER_NAME},
    };
    BlackList2 list;
    // The first rules are loaded before any thread starts, so no tester can rightly see an empty
    // list.
    ASSERT_EQ(0, list.Load((dir / "a").c_str()));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, seen_a{0}, seen_b{0};
    std::vector<std::thread> testers;
    for (int t = 0; t < 8; ++t) {
        testers.emplace_back([&] {
            while (!done.load()) {
                for (const Probe& p : probes) {
                    int rc = list.TestFilePath(p.path);
                    // A reload may fall between two calls, so each answer is judged alone against
                    // both files; consecutive answers need not come from the same one.
                    if (rc != p.under_a && rc != p.under_b) ++wrong;
                }
                int first = list.TestFilePath(probes[0].path);
                if (first == probes[0].under_a) ++seen_a;
                if (first == probes[0].under_b) ++seen_b;
                if (first != probes[0].under_a && first != probes[0].under_b) ++wrong;
                {
                }
            }
        });
    }
    testing::internal::CaptureStderr();
    int loads = 0, failed_loads = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs for at least 400 loads and until the testers have seen both files. The deadline ends
    // the loop if that never happens, and the counters checked below then report it.
    while ((loads < 400 || seen_a.load() == 0 || seen_b.load() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        // The cycle is a, broken, b, broken: even counts load a good file and odd counts the
        // broken one.
        const char* next = loads % 4 == 0 ? "a" : loads % 4 == 2 ? "b" : "broken";
        if (list.Load((dir / next).c_str()) != 0) ++failed_loads;
        ++loads;
    }
    testing::internal::GetCapturedStderr();
    // The testers loop until this flag is set, so it must come before the joins.
    done = true;
    for (std::thread& t : testers) t.join();
    // Exactly the odd-numbered loads fail, which is half rounded down: 400 loads give 200
    // failures, and so do 401.
    EXPECT_EQ(loads / 2, failed_loads);
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(seen_a.load(), 0);
    EXPECT_GT(seen_b.load(), 0);
}

}  // namespace
