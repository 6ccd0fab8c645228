// Conflict names: where the suffix goes, the retry tags, the limit of 100 candidates, a name
// taken between the lookup and the move, and client names that must stay inside the folder.
// The clock is fixed; the expected stamp comes from Python's time.strftime for the same time.
#include "lib/conflict-rename.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr time_t kWhen = 1797523440;  // 17 Dec 2026 16:04 UTC
time_t FixedClock() { return kWhen; }

// SetUp pins everything the new names depend on: the time zone, the clock, and a stamp worked out
// by Python instead of by the code under test. The clock and the before-move hook are
// process-wide, so TearDown resets both, even for tests that set only one.
class ConflictRenameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Python child inherits TZ, so its localtime agrees with the one used here; tzset
        // makes the C library pick up the change in this process.
        setenv("TZ", "UTC", 1);
        tzset();
        conflict_detail::SetClock(&FixedClock);
        std::string out;
        ASSERT_EQ(testsupport::RunCommand(testsupport::Python() +
                                              " -c \"import time; print(time.strftime("
                                              "'%b-%d-%H%M-%Y', time.localtime(" +
                                              std::to_string(kWhen) + ")))\"",
                                          &out),
                  0);
        // Drops the newline that print adds, which would otherwise end up inside every expected
        // file name.
        stamp = out.substr(0, out.find('\n'));
        // Stops early if the zone or the month name is not as expected, instead of failing in
        // every table row.
        ASSERT_EQ(stamp, "Dec-17-1604-2026");
    }
    void TearDown() override {
        conflict_detail::SetClock(nullptr);
        conflict_detail::SetBeforeMove(nullptr);
    }
    std::string At(const std::string& rel) const { return dir / rel; }

    TempDir dir;
    std::string stamp;
};

// The suffix goes before the last dot of the final component, so "archive.tar.gz" splits into
// "archive.tar" and ".gz". A dot in a parent folder does not count, nor does a trailing dot, while
// ".profile" is all extension and gets a name starting with "_". The white-space rows carry no
// suffix because the trimmed name is free.
TEST_F(ConflictRenameTest, NamesTable) {
    struct Case {
        std::string item;  // relative to the folder; a trailing '/' makes a folder
        bool white_space;
        std::string reason;
        std::string expected;  // "%s" stands for the stamp
    } cases[] = {
        {"report.txt", false, "Conflict", "report_PC01_%s_Conflict.txt"},
        {"archive.tar.gz", false, "Conflict", "archive.tar_PC01_%s_Conflict.gz"},
        {"doc.d/README", false, "Conflict", "doc.d/README_PC01_%s_Conflict"},
        {"name.", false, "TailCharacterConflict", "name._PC01_%s_TailCharacterConflict"},
        {".profile", false, "Conflict", "_PC01_%s_Conflict.profile"},
        {"my.dir/", false, "Conflict", "my_PC01_%s_Conflict.dir"},
        {" notes.txt", true, "", "notes.txt"},
        {"notes2.txt  ", true, "", "notes2.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        std::string item = c.item;
        const bool is_dir = !item.empty() && item.back() == '/';
        // The slash only marks a folder in the table; ConflictRename refuses a path that ends in
        // one.
        if (is_dir) item.pop_back();
        if (item.find('/') != std::string::npos) mkdir(At(item.substr(0, item.find('/'))).c_str(), 0700);
        if (is_dir)
            ASSERT_EQ(mkdir(At(item).c_str(), 0700), 0);
        else
            WriteFile(At(item), "content of " + item);
        std::string expected = c.expected;
        if (expected.find("%s") != std::string::npos) expected.replace(expected.find("%s"), 2, stamp);

        // The last component: "doc.d/README" gives "README", and an item without a slash is taken
        // whole.
        const std::string name = item.substr(item.rfind('/') == std::string::npos ? 0 : item.rfind('/') + 1);
        int r = c.white_space ? WhiteSpaceConflictRename(At(item).c_str(), name.c_str(), "PC01")
                              : ConflictRename(At(item).c_str(), "PC01", c.reason.c_str());
        EXPECT_EQ(r, 0);
        EXPECT_FALSE(PathExists(At(item)));
        ASSERT_TRUE(PathExists(At(expected)));
        // The content shows that the file itself was moved, not an empty one created under the new
        // name.
        if (!is_dir) {
            EXPECT_EQ(ReadFile(At(expected)), "content of " + item);
        }
    }
}

TEST_F(ConflictRenameTest, TakenNamesGiveRetryTags) {
    // ConflictRename: the suffix alone, then _1, _2; a trailing dot never ends the new name.
    WriteFile(At("report.txt"), "x");
    WriteFile(At("report_PC01_" + stamp + "_Conflict.txt"), "first");
    WriteFile(At("report_PC01_" + stamp + "_Conflict_1.txt"), "second");
    // The plain suffix and _1 are taken, so the move lands on _2 and the files in the way keep
    // their content.
    EXPECT_EQ(ConflictRename(At("report.txt").c_str(), "PC01", "Conflict"), 0);
    EXPECT_EQ(ReadFile(At("report_PC01_" + stamp + "_Conflict_2.txt")), "x");
    EXPECT_EQ(ReadFile(At("report_PC01_" + stamp + "_Conflict.txt")), "first");

    WriteFile(At("name."), "y");
    WriteFile(At("name._PC01_" + stamp + "_TailCharacterConflict"), "z");
    EXPECT_EQ(ConflictRename(At("name.").c_str(), "PC01", "TailCharacterConflict"), 0);
    EXPECT_EQ(ReadFile(At("name._PC01_" + stamp + "_TailCharacterConflict_1")), "y");

    // WhiteSpaceConflictRename: the trimmed name, then the conflict name, then _0.
    WriteFile(At(" notes.txt"), "mine");
    WriteFile(At("notes.txt"), "other");
    WriteFile(At("notes_PC01_" + stamp + "_WhiteSpaceConflict.txt"), "other2");
    EXPECT_EQ(WhiteSpaceConflictRename(At(" notes.txt").c_str(), " notes.txt", "PC01"), 0);
    EXPECT_EQ(ReadFile(At("notes_PC01_" + stamp + "_WhiteSpaceConflict_0.txt")), "mine");
    EXPECT_EQ(ReadFile(At("notes.txt")), "other");
}

TEST_F(ConflictRenameTest, EveryCandidateTakenMovesNothing) {
    WriteFile(At("a.txt"), "keep");
    WriteFile(At("a_PC01_" + stamp + "_Conflict.txt"), "t");
    // The bare suffix and _1 to _99 make 100 names, so no candidate is left; one free name would
    // let the move succeed.
    for (int k = 1; k <= 99; ++k)
        WriteFile(At("a_PC01_" + stamp + "_Conflict_" + std::to_string(k) + ".txt"), "t");
    EXPECT_EQ(ConflictRename(At("a.txt").c_str(), "PC01", "Conflict"), -1);
    EXPECT_EQ(ReadFile(At("a.txt")), "keep");

    WriteFile(At(" b.txt"), "keep");
    WriteFile(At("b.txt"), "t");
    WriteFile(At("b_PC01_" + stamp + "_WhiteSpaceConflict.txt"), "t");
    // Tags start at _0 here, so 100 tagged names are taken besides the trimmed name and the plain
    // conflict name.
    for (int k = 0; k <= 99; ++k)
        WriteFile(At("b_PC01_" + stamp + "_WhiteSpaceConflict_" + std::to_string(k) + ".txt"), "t");
    EXPECT_EQ(WhiteSpaceConflictRename(At(" b.txt").c_str(), " b.txt", "PC01"), -1);
    EXPECT_EQ(ReadFile(At(" b.txt")), "keep");
}

// A global, because the hook is a plain function pointer and cannot capture. Empty means the racer
// has not struck yet, so a test must clear it before installing the hook.
std::string g_racer_target;
// Runs between the choice of a name and the move. It acts on the first candidate only; taking each
// one would use up all the candidates and make the rename fail.
void Racer(const ustring& target) {
    // Another program creates the chosen name after the lookup, once.
    if (!g_racer_target.empty()) return;
    g_racer_target = target.c_str_utf8();
    WriteFile(g_racer_target, "racer");
}

TEST_F(ConflictRenameTest, RacingCreatorSurvives) {
    WriteFile(At("r.txt"), "mine");
    g_racer_target.clear();
    conflict_detail::SetBeforeMove(&Racer);
    EXPECT_EQ(ConflictRename(At("r.txt").c_str(), "PC01", "Conflict"), 0);
    EXPECT_EQ(g_racer_target, At("r_PC01_" + stamp + "_Conflict.txt"));
    // A plain rename() would replace the racer's file without an error. Its content must survive,
    // and the source must move on to the next candidate, _1.
    EXPECT_EQ(ReadFile(g_racer_target), "racer");
    EXPECT_EQ(ReadFile(At("r_PC01_" + stamp + "_Conflict_1.txt")), "mine");
}

TEST_F(ConflictRenameTest, HostileClientNameStaysInFolder) {
    ASSERT_EQ(mkdir(At("sub").c_str(), 0700), 0);
    // Slashes, backslashes and control bytes each become "_", while dots stay: "../../evil" turns
    // into ".._.._evil", a single component. The literal is split after \x01 because the hex
    // escape would otherwise swallow the "c".
    struct Case {
        std::string client;
        std::string shown;
    } cases[] = {
        {"../../evil", ".._.._evil"},
        {"a\\b\x01" "c\x7f", "a_b_c_"},
        {std::string(300, 'L'), std::string(conflict_detail::kMaxClientNameBytes, 'L')},
        // A cut never splits a character: 63 bytes of 'x' and a 2-byte 'é' keep only the x's.
        {std::string(63, 'x') + "\xc3\xa9" + "tail", std::string(63, 'x')},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // A numbered source for each case, so no rename meets the result of an earlier one.
        const std::string item = "sub/f" + std::to_string(n++) + ".txt";
        WriteFile(At(item), "x");
        EXPECT_EQ(ConflictRename(At(item).c_str(), c.client.c_str(), "Conflict"), 0);
        // Cuts the four characters of ".txt", giving "sub/f0" for the first case. The expected
        // path then shows that the file stayed in sub.
        const std::string base = item.substr(0, item.size() - 4);
        EXPECT_TRUE(PathExists(At(base + "_" + c.shown + "_" + stamp + "_Conflict.txt")));
    }
    EXPECT_FALSE(PathExists(At("evil")));
    EXPECT_FALSE(PathExists(dir.path() + "/../evil_"));
}

// A path ending in a slash has an empty last component, so there is nothing to put a suffix on.
// The call must return -1 and leave the folder where it is, not rename the folder itself.
TEST_F(ConflictRenameTest, PathWithoutNameIsRefused) {
    EXPECT_EQ(ConflictRename("/", "PC01", "Conflict"), -1);
    EXPECT_EQ(ConflictRename((dir.path() + "/").c_str(), "PC01", "Conflict"), -1);
    EXPECT_TRUE(PathExists(dir.path()));
}

}  // namespace
