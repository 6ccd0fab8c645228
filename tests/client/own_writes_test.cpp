// The daemon's own changes as the watcher and the walks tell them from the user's: a note
// matches the very item the daemon put at a path and nothing the user made of it afterwards.
#include "client/own-writes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

struct OwnWritesTest : ::testing::Test {
    void SetUp() override { OwnWrites::getInstance().Clear(); }
    void TearDown() override { OwnWrites::getInstance().Clear(); }
    TempDir dir;
    std::string Full(const std::string& rel) { return dir / rel.substr(1); }
};

TEST_F(OwnWritesTest, ANoteMatchesOnlyTheItemTheDaemonMade) {
    struct Case {
        const char* what;
        std::function<void(OwnWritesTest&)> after;  // what happens once the note is taken
        bool own;
    };
    const std::vector<Case> cases = {
        {"left as it was", [](OwnWritesTest&) {}, true},
        {"written again by the user",
         [](OwnWritesTest& t) { WriteFile(t.Full("/f"), "user's own text"); }, false},
        {"the same size written again, a new time",
         [](OwnWritesTest& t) {
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             utimensat(AT_FDCWD, t.Full("/f").c_str(), times, 0);
         },
         false},
        {"replaced by another file of the same size and time",
         [](OwnWritesTest& t) {
             struct stat st;
             stat(t.Full("/f").c_str(), &st);
             WriteFile(t.Full("/g"), "daemon's text");
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, t.Full("/g").c_str(), times, 0);
             rename(t.Full("/g").c_str(), t.Full("/f").c_str());
         },
         false},
        {"removed", [](OwnWritesTest& t) { unlink(t.Full("/f").c_str()); }, false},
        {"replaced by a folder", [](OwnWritesTest& t) {
             unlink(t.Full("/f").c_str());
             mkdir(t.Full("/f").c_str(), 0700);
         },
         false},
    };
    OwnWrites& own = OwnWrites::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rmdir(Full("/f").c_str());
        WriteFile(Full("/f"), "daemon's text");
        own.Note(7, "/f", Full("/f"));
        c.after(*this);
        bool dir = true;
        EXPECT_EQ(own.IsOwn(7, "/f", Full("/f"), &dir), c.own);
        if (c.own) {
            EXPECT_FALSE(dir);  // the watcher takes the kind from the same look
        }
        EXPECT_FALSE(own.IsOwn(8, "/f", Full("/f")));  // another session's path
        own.Forget(7, "/f");
        EXPECT_FALSE(own.IsOwn(7, "/f", Full("/f")));
    }
}

// A folder counts as the daemon's from the moment it is about to be made (the watcher may see
// it first), whatever is put into it; once made, only that folder does.
TEST_F(OwnWritesTest, FoldersFromBeforeTheirCreation) {
    OwnWrites& own = OwnWrites::getInstance();
    own.NoteFolder(1, "/d");
    EXPECT_FALSE(own.IsOwn(1, "/d", Full("/d")));  // not there yet
    ASSERT_EQ(mkdir(Full("/d").c_str(), 0700), 0);
    bool dir = false;
    EXPECT_TRUE(own.IsOwn(1, "/d", Full("/d"), &dir));
    EXPECT_TRUE(dir);
    own.Note(1, "/d", Full("/d"));
    WriteFile(Full("/d/x"), "inside");
    dir = false;
    EXPECT_TRUE(own.IsOwn(1, "/d", Full("/d"), &dir));
    EXPECT_TRUE(dir);
    ASSERT_EQ(rename(Full("/d").c_str(), Full("/e").c_str()), 0);
    ASSERT_EQ(mkdir(Full("/d").c_str(), 0700), 0);
    EXPECT_FALSE(own.IsOwn(1, "/d", Full("/d")));  // another folder at the path
    EXPECT_FALSE(own.IsOwn(1, "/e", Full("/e")));  // the daemon's folder, moved by the user
}

// The notes are bounded: the oldest go first.
TEST_F(OwnWritesTest, TheOldestNotesGoFirst) {
    OwnWrites& own = OwnWrites::getInstance();
    WriteFile(Full("/f"), "x");
    for (size_t i = 0; i <= OwnWrites::kMaxNotes; ++i)
        own.Note(1, ustring(("/" + std::to_string(i)).c_str()), Full("/f"));
    EXPECT_FALSE(own.IsOwn(1, "/0", Full("/f")));
    EXPECT_TRUE(own.IsOwn(1, "/1", Full("/f")));
    EXPECT_TRUE(
        own.IsOwn(1, ustring(("/" + std::to_string(OwnWrites::kMaxNotes)).c_str()), Full("/f")));
}

}  // namespace
