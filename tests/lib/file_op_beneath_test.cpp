// The checks and operations for paths from outside: nothing escapes the synchronised folder,
// no link is followed, a rename that must not replace never does. Every operation runs twice:
// through openat2 and through the walk that stands in for it on older kernels.
#include "lib/safe-path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(FileOpSessionPath, Table) {
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {"/", true},
        {"/a", true},
        {"/a/b.txt", true},
        {"/...", true},
        {"/a\\b", true},  // '\' is a byte of a name here
        {"/.hidden", true},
        {"", false},
        {"a", false},
        {"a/b", false},
        {"//a", false},
        {"/a/", false},
        {"/a//b", false},
        {"/./a", false},
        {"/a/.", false},
        {"/..", false},
        {"/a/..", false},
        {"/a/../b", false},
        {std::string("/a\0b", 4), false},
        {"/" + std::string(PATH_MAX - 2, 'x'), true},
        {"/" + std::string(PATH_MAX - 1, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsValidSessionPath(std::string_view(c.path)), c.valid);
    }
    EXPECT_TRUE(IsValidSessionPath(ustring("/a/b")));
    EXPECT_FALSE(IsValidSessionPath(ustring("/a/../../etc")));
}

class FileOpBeneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        safepath_detail::ForceWalk(GetParam());
        base = t / "base";
        outside = t / "outside";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        WriteFile(outside + "/secret.txt", "secret");
        ASSERT_EQ(mkdir((base + "/dir").c_str(), 0755), 0);
        WriteFile(base + "/dir/f.txt", "f");
        WriteFile(base + "/file.txt", "file");
        ASSERT_EQ(symlink(outside.c_str(), (base + "/abs").c_str()), 0);  // absolute, outside
        ASSERT_EQ(symlink("dir", (base + "/rel").c_str()), 0);            // relative, inside
        ASSERT_EQ(symlink("../outside/secret.txt", (base + "/dir/up").c_str()), 0);
    }
    void TearDown() override { safepath_detail::ForceWalk(false); }

    TempDir t;
    std::string base, outside;
};

TEST_P(FileOpBeneath, OpenStaysBeneathWithoutLinks) {
    struct Case {
        const char* rel;
        int err;  // 0: opens
    } cases[] = {
        {"/dir/f.txt", 0},
        {"dir/f.txt", 0},
        {"/../outside/secret.txt", EXDEV},
        {"/dir/../../outside/secret.txt", EXDEV},
        {"/abs/secret.txt", ELOOP},  // an absolute link in a parent
        {"/rel/f.txt", ELOOP},       // even a link that stays inside
        {"/abs", ELOOP},             // a link as the last component
        {"/dir/up", ELOOP},
        {"/missing", ENOENT},
        {"/file.txt/x", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        errno = 0;
        int fd = OpenBeneath(base, c.rel, O_RDONLY, 0);
        if (c.err == 0) {
            EXPECT_GE(fd, 0);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err);
        }
        if (fd >= 0) close(fd);
    }
    // Creating through a link plants nothing outside.
    EXPECT_EQ(OpenBeneath(base, "/abs/new.txt", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_FALSE(Exists(outside + "/new.txt"));
    int fd = OpenBeneath(base, "/dir/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(OpenBeneath(base, "/dir/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_P(FileOpBeneath, StatReportsLinksAndRefusesToPassThem) {
    FILE_INFO info;
    ASSERT_EQ(StatBeneath(base, "/abs", info), 0);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.type, FT_SLINK);
    ASSERT_EQ(StatBeneath(base, "/dir/f.txt", info), 0);
    EXPECT_EQ(info.type, FT_FILE);
    EXPECT_EQ(info.size, 1u);
    EXPECT_EQ(info.path, ustring(base + "/dir/f.txt"));
    ASSERT_EQ(StatBeneath(base, "/", info), 0);
    EXPECT_EQ(info.type, FT_DIR);
    EXPECT_EQ(StatBeneath(base, "/abs/secret.txt", info), -1);
    EXPECT_EQ(errno, ELOOP);
    info.isExist = true;
    ASSERT_EQ(StatBeneath(base, "/missing/x", info), 0);
    EXPECT_FALSE(info.isExist);
}

TEST_P(FileOpBeneath, MkdirCreatesInsideOnly) {
    EXPECT_EQ(MkdirBeneath(base, "/n1/n2/n3", true), 0);
    EXPECT_TRUE(Exists(base + "/n1/n2/n3"));
    EXPECT_EQ(MkdirBeneath(base, "/n1/n2/n3", true), 0);
    EXPECT_EQ(MkdirBeneath(base, "/m1/m2", false), -1);  // no parents asked for
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(MkdirBeneath(base, "/abs/sub", true), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(Exists(outside + "/sub"));
    EXPECT_EQ(MkdirBeneath(base, "/file.txt/x", true), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(MkdirBeneath(base, "/file.txt", false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(MkdirBeneath(base, "/../escaped", true), -1);
    EXPECT_FALSE(Exists(t / "escaped"));
}

TEST_P(FileOpBeneath, RemoveNeverReachesOutside) {
    EXPECT_EQ(RemoveBeneath(base, "/abs/secret.txt"), -1);
    EXPECT_EQ(RemoveBeneath(base, "/abs"), -1);  // a link stays, as with FSRemove
    EXPECT_TRUE(Exists(base + "/abs"));
    EXPECT_EQ(RemoveBeneath(base, "/../outside/secret.txt"), -1);
    EXPECT_EQ(RemoveBeneath(base, "/"), -1);
    EXPECT_EQ(RemoveBeneath(base, "/missing"), 0);
    EXPECT_EQ(RemoveBeneath(base, "/file.txt"), 0);
    EXPECT_FALSE(Exists(base + "/file.txt"));
    // The folder goes with the link inside it; the link's target stays.
    EXPECT_EQ(RemoveBeneath(base, "/dir"), 0);
    EXPECT_FALSE(Exists(base + "/dir"));
    EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret");
    EXPECT_TRUE(Exists(base));
}

TEST_P(FileOpBeneath, RenameNeverReplacesUnlessAsked) {
    WriteFile(base + "/a", "A");
    WriteFile(base + "/b", "B");
    EXPECT_EQ(RenameBeneath(base, "/a", "/b", false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(base + "/a"), "A");
    EXPECT_EQ(ReadFile(base + "/b"), "B");
    EXPECT_EQ(RenameBeneath(base, "/a", "/dir/a2", false), 0);
    EXPECT_EQ(ReadFile(base + "/dir/a2"), "A");
    EXPECT_EQ(RenameBeneath(base, "/dir/a2", "/b", true), 0);
    EXPECT_EQ(ReadFile(base + "/b"), "A");
    // Neither end may pass a link or leave the folder.
    EXPECT_EQ(RenameBeneath(base, "/b", "/abs/stolen", true), -1);
    EXPECT_FALSE(Exists(outside + "/stolen"));
    EXPECT_EQ(RenameBeneath(base, "/abs/secret.txt", "/got", true), -1);
    EXPECT_EQ(RenameBeneath(base, "/b", "/../b", true), -1);
    EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret");
    EXPECT_EQ(RenameBeneath(base, "/b", "/" + std::string(256, 'n'), false), -100);
    EXPECT_EQ(RenameBeneath(base, "/missing", "/x", false), -1);
}

// A folder swapped for a link to the outside between two calls: the next call refuses it.
TEST_P(FileOpBeneath, FolderSwappedForLink) {
    ASSERT_EQ(rename((base + "/dir").c_str(), (base + "/dir.old").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (base + "/dir").c_str()), 0);
    EXPECT_EQ(OpenBeneath(base, "/dir/secret.txt", O_RDONLY, 0), -1);
    EXPECT_EQ(RemoveBeneath(base, "/dir/secret.txt"), -1);
    EXPECT_EQ(RenameBeneath(base, "/dir/secret.txt", "/taken", true), -1);
    EXPECT_EQ(MkdirBeneath(base, "/dir/new", true), -1);
    EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret");
    EXPECT_FALSE(Exists(outside + "/new"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, FileOpBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });
