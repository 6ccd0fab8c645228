// The checks and operations for paths from outside: nothing escapes the synchronised folder,
// no link is followed, a rename that must not replace never does, and a held session folder
// replaced at its path is never entered. Every operation runs twice: through openat2 and
// through the walk that stands in for it on older kernels.
#include "lib/safe-path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log.h"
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
    // Below a sub-folder: a link as the last component is reported, not refused; a name that
    // is missing behind a link is refused, never reported absent; the stat comes with it.
    ASSERT_EQ(StatBeneath(base, "/dir/up", info), 0);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.type, FT_SLINK);
    EXPECT_EQ(StatBeneath(base, "/abs/none", info), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(StatBeneath(base, "/rel/none", info), -1);
    EXPECT_EQ(errno, ELOOP);
    struct stat st {}, real {};
    ASSERT_EQ(StatBeneath(base, "/dir/f.txt", info, &st), 0);
    ASSERT_EQ(lstat((base + "/dir/f.txt").c_str(), &real), 0);
    EXPECT_EQ(st.st_ino, real.st_ino);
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

// A session folder held from its set-up: when a link to a canary folder takes its place, or
// the place of its working folder, nothing in the canary changes, whatever call is made by the
// session's path.
class HeldFolderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        safepath_detail::ForceWalk(GetParam());
        sync = t / "sync";
        canary = t / "canary";
        for (const std::string& root : {sync, canary}) {
            ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((root + kWork).c_str(), 0755), 0);
            ASSERT_EQ(mkdir((root + kWork + "/#VelmRecycle").c_str(), 0755), 0);
            WriteFile(root + "/file.txt", root == sync ? "mine" : "canary");
            WriteFile(root + kWork + "/part", root == sync ? "mine" : "canary");
        }
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (t / "log").c_str(), "", 50), 0);
        held = HeldFolder::Hold(sync, kWork);
        ASSERT_TRUE(held);
        before = Snapshot(canary);
        // Every call looks, unless a test asks for the window that spares repeated looks.
        safepath_detail::SetLookMs(0);
    }
    void TearDown() override {
        safepath_detail::SetLookMs(HeldFolder::kLookMs);
        safepath_detail::ForceWalk(false);
        Logger::Destroy();
    }

    // Every item below root: its kind, mode and content (or link target).
    static std::map<std::string, std::string> Snapshot(const std::string& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            struct stat st;
            EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
            std::string v = std::to_string(st.st_mode) + ":";
            if (S_ISREG(st.st_mode)) v += ReadFile(e.path());
            if (S_ISLNK(st.st_mode)) v += std::filesystem::read_symlink(e.path()).string();
            out[e.path().string().substr(root.size())] = v;
        }
        return out;
    }
    int ErrorLines(const std::string& text) const {
        std::string log = ReadFile(t / "log");
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // Every kind of call a session makes by path or beneath its folder; each must fail.
    void ExpectEveryCallRefused(int err) {
        ustring made;
        FILE_INFO info;
        const ustring work = sync + kWork;
        EXPECT_EQ(FSMktemp(work, made), -1);
        EXPECT_EQ(FSStat(work + "/part", info, false), -1);
        EXPECT_EQ(FSRemove(work + "/part", false), -1);
        EXPECT_EQ(FSUTime(work + "/part", 0, 1000000000), -1);
        EXPECT_EQ(OpenHeld((sync + kWork + "/new").c_str(), O_WRONLY | O_CREAT, 0600), -1);
        EXPECT_EQ(errno, err);
        EXPECT_EQ(RenameBeneath(sync, "/file.txt", ustring(kWork) + "/#VelmRecycle/x", false), -1);
        EXPECT_EQ(MkdirBeneath(sync, ustring(kWork) + "/#VelmRecycle/d", true), -1);
        EXPECT_EQ(RemoveBeneath(sync, ustring(kWork) + "/part"), -1);
    }

    static constexpr const char* kWork = "/.VellamorWorkingDirectory";
    TempDir t;
    std::string sync, canary;
    std::shared_ptr<HeldFolder> held;
    std::map<std::string, std::string> before;
};

TEST_P(HeldFolderTest, SessionFolderSwappedForALink) {
    ASSERT_EQ(held->Check(), 0);
    ASSERT_EQ(rename(sync.c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(symlink(canary.c_str(), sync.c_str()), 0);

    // Before anything has looked: a call by the path still lands in the held folder.
    ustring made;
    ASSERT_EQ(FSMktemp(sync + kWork, made), 0);
    EXPECT_TRUE(Exists(t / "moved" + kWork + made.substr(made.length() - 9).c_str_utf8()));
    FILE_INFO info;
    ASSERT_EQ(FSStat(sync + "/file.txt", info, false), 0);
    EXPECT_EQ(info.path, ustring(sync + "/file.txt"));
    EXPECT_EQ(ReadFile(t / "moved/file.txt"), "mine");

    // The first look marks it: one ERROR, and from then on every call is refused.
    EXPECT_EQ(RemoveBeneath(sync, "/file.txt"), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_TRUE(held->IsMarked());
    EXPECT_EQ(held->Check(), -1);
    ExpectEveryCallRefused(ESTALE);
    EXPECT_EQ(FSRename(sync + "/file.txt", sync + "/other.txt", false), -1);
    EXPECT_EQ(Snapshot(canary), before);
    EXPECT_EQ(ReadFile(t / "moved/file.txt"), "mine");
    EXPECT_EQ(ErrorLines("is no longer the folder its session was set up with"), 1);
    EXPECT_NE(ReadFile(t / "log").find("'" + sync + "'"), std::string::npos);
}

TEST_P(HeldFolderTest, WorkingFolderSwappedForALink) {
    ASSERT_EQ(rename((sync + kWork).c_str(), (t / "work.moved").c_str()), 0);
    ASSERT_EQ(symlink((canary + kWork).c_str(), (sync + kWork).c_str()), 0);
    // Paths in the working folder pass no link, before any look as after it.
    ExpectEveryCallRefused(ELOOP);
    EXPECT_EQ(held->Check(), -1);
    ExpectEveryCallRefused(ESTALE);
    EXPECT_EQ(Snapshot(canary), before);
    EXPECT_EQ(ErrorLines("is a link or no folder"), 1);
}

// A look that found the folder intact answers for the calls of the next few milliseconds:
// meanwhile they still work in the held folder, moved away or not, and never in another one
// put at its path; the first call after the window notices the swap.
TEST_P(HeldFolderTest, ARecentLookAnswersUntilItsWindowEnds) {
    safepath_detail::SetLookMs(60000);
    ASSERT_EQ(held->CheckRecent(), 0);
    ASSERT_EQ(rename(sync.c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(mkdir(sync.c_str(), 0755), 0);  // another folder at the path

    const int fd = OpenBeneath(sync, "/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE_INFO info;
    ASSERT_EQ(StatBeneath(sync, "/file.txt", info), 0);
    EXPECT_TRUE(info.isExist);
    ASSERT_EQ(RenameBeneath(sync, "/new.txt", "/renamed.txt", false), 0);
    EXPECT_TRUE(Exists(t / "moved/renamed.txt"));
    EXPECT_FALSE(Exists(sync + "/renamed.txt"));
    EXPECT_FALSE(Exists(sync + "/new.txt"));
    EXPECT_FALSE(held->IsMarked());

    safepath_detail::SetLookMs(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(StatBeneath(sync, "/file.txt", info), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_TRUE(held->IsMarked());
    ExpectEveryCallRefused(ESTALE);
    EXPECT_EQ(ErrorLines("is no longer the folder its session was set up with"), 1);
    EXPECT_EQ(Snapshot(canary), before);
}

// A file of the working folder opened without following links takes no link anywhere on the
// way: not as the file, not as a folder inside the working folder.
TEST_P(HeldFolderTest, WorkingFolderFilesOpenThroughNoLink) {
    const std::string work = sync + kWork;
    ASSERT_EQ(symlink((canary + "/file.txt").c_str(), (work + "/leaf").c_str()), 0);
    ASSERT_EQ(rename((work + "/#VelmRecycle").c_str(), (t / "recycle.moved").c_str()), 0);
    ASSERT_EQ(symlink((canary + kWork + "/#VelmRecycle").c_str(), (work + "/#VelmRecycle").c_str()), 0);
    const struct {
        std::string path;
        int flags;
    } cases[] = {
        {work + "/leaf", O_RDONLY},
        {work + "/leaf", O_WRONLY | O_TRUNC},
        {work + "/#VelmRecycle/x", O_WRONLY | O_CREAT | O_EXCL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(OpenHeld(c.path.c_str(), c.flags | O_NOFOLLOW | O_CLOEXEC, 0600), -1);
        EXPECT_EQ(errno, ELOOP);
    }
    const int fd = OpenHeld((work + "/part").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "mine");
    close(fd);
    EXPECT_EQ(Snapshot(canary), before);
}

TEST_P(HeldFolderTest, WhatCountsAsTheHeldFolder) {
    // A working folder deleted (the watcher makes it again) is no swap.
    ASSERT_EQ(RemoveBeneath(sync, kWork), 0);
    EXPECT_EQ(held->Check(), 0);
    ASSERT_EQ(MkdirBeneath(sync, kWork, false), 0);
    EXPECT_EQ(held->Check(), 0);
    // Paths elsewhere are not touched by the look-up.
    EXPECT_STREQ(HeldPath((canary + "/file.txt").c_str()).c_str(), (canary + "/file.txt").c_str());
    EXPECT_STREQ(HeldPath((sync + "x/file.txt").c_str()).c_str(), (sync + "x/file.txt").c_str());
    // Another folder of the same name in its place is a swap too.
    ASSERT_EQ(rename(sync.c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(mkdir(sync.c_str(), 0755), 0);
    EXPECT_EQ(held->Check(), -1);
    // Held anew (a new set-up), the folder at the path is the one that counts.
    std::shared_ptr<HeldFolder> again = HeldFolder::Hold(sync, kWork);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Check(), 0);
    EXPECT_EQ(MkdirBeneath(sync, "/fresh", false), 0);
    EXPECT_TRUE(Exists(sync + "/fresh"));
    // Without any holder left, a path is taken as it stands.
    held.reset();
    again.reset();
    EXPECT_STREQ(HeldPath((sync + "/fresh").c_str()).c_str(), (sync + "/fresh").c_str());
    // A link is never held.
    EXPECT_FALSE(HeldFolder::Hold(t / "link-to-sync", kWork));
    ASSERT_EQ(symlink(sync.c_str(), (t / "link-to-sync").c_str()), 0);
    EXPECT_FALSE(HeldFolder::Hold(t / "link-to-sync", kWork));
}

INSTANTIATE_TEST_SUITE_P(Resolution, HeldFolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });
