// The file-system layer on a real file system, checked against coreutils and Python.
#include "lib/file-op.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {


void MkDir(const std::string& p, mode_t mode = 0755) { ASSERT_EQ(mkdir(p.c_str(), mode), 0) << p; }
void SymLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// Binds a Unix socket at `path`; the descriptor stays open for the test's life.
int MakeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// Runs `fn` in a child process without root rights (as nobody when the test runs as root, so
// that permission failures happen at all) and gives its exit status, 77 when it could not drop.
int RunUnprivileged(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

void GiveToNobody(const std::string& path) {
    if (geteuid() == 0) {
        ASSERT_EQ(RunCommand("chown -R 65534:65534 '" + path + "'"), 0);
    }
}

// What coreutils says about a path: {type text, size, mtime}, or empty when stat fails.
struct CoreStat {
    std::string type;
    uint64_t size = 0;
    uint32_t mtime = 0;
};
bool Coreutils(const std::string& path, CoreStat& cs) {
    std::string out;
    if (RunCommand("stat -c '%F|%s|%Y' -- '" + path + "' 2>/dev/null", &out) != 0) return false;
    size_t a = out.find('|'), b = out.find('|', a + 1);
    cs.type = out.substr(0, a);
    cs.size = std::stoull(out.substr(a + 1, b - a - 1));
    cs.mtime = static_cast<uint32_t>(std::stoul(out.substr(b + 1)));
    return true;
}

FILE_TYPE ExpectedType(const std::string& coreutils_type) {
    if (coreutils_type == "regular file" || coreutils_type == "regular empty file") return FT_FILE;
    if (coreutils_type == "directory") return FT_DIR;
    if (coreutils_type == "symbolic link") return FT_SLINK;
    return FT_ERR;  // fifo, socket, character special file: never a file
}

}  // namespace

TEST(FileOpTime, ConversionsMatchTheWindowsEpoch) {
    struct Case {
        uint64_t file_time;
        uint32_t unix_time;
    } cases[] = {
        {116444736000000000ULL, 0},
        {116444736000000000ULL + 10000000ULL * 1000000001ULL, 1000000001},
        {133485408000000000ULL, 1704067200},  // 2024-01-01 00:00:00 UTC
        {116444736000000000ULL + 10000000ULL * 0xFFFFFFFFULL, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_time_to_utc_time(c.file_time), c.unix_time);
        EXPECT_EQ(utc_time_to_file_time(c.unix_time), c.file_time);
    }
    // Sub-second parts are cut, not rounded.
    EXPECT_EQ(file_time_to_utc_time(116444736000000000ULL + 19999999ULL), 1u);
}

// FSStat and a listing with times and sizes against `stat` for every kind of object.
TEST(FileOpStat, AgreesWithCoreutilsForEveryKind) {
    TempDir t;
    const std::string d = t / "d";
    MkDir(d);
    WriteFile(d + "/file", "hello");
    MkDir(d + "/folder");
    WriteFile(d + "/folder/inner", "12345678");
    SymLink(d + "/file", d + "/link_file");
    SymLink(d + "/folder", d + "/link_folder");
    SymLink(d + "/nothing", d + "/link_dangling");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    int sock = MakeSocket(d + "/sock");
    ASSERT_GE(sock, 0);
    // Links get a time of their own, so a followed link would show.
    ASSERT_EQ(RunCommand("touch -h -d @1000000001 '" + d + "/link_file' '" + d + "/link_folder'"), 0);
    ASSERT_EQ(RunCommand("touch -d @1500000000 '" + d + "/file'"), 0);

    const char* names[] = {"file", "folder", "link_file", "link_folder", "link_dangling", "fifo",
                           "sock"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        CoreStat cs;
        ASSERT_TRUE(Coreutils(d + "/" + name, cs));
        const FILE_TYPE type = ExpectedType(cs.type);
        const uint64_t size = type == FT_FILE ? cs.size : 0;
        FILE_INFO info;
        ASSERT_EQ(FSStat(d + "/" + name, info, true), 0);
        EXPECT_TRUE(info.isExist);
        EXPECT_EQ(info.type, type);
        EXPECT_EQ(info.size, size);
        EXPECT_EQ(info.mtime, cs.mtime);
        EXPECT_EQ(info.path, ustring(d + "/" + name));
        EXPECT_TRUE(IsFileExist(d + "/" + name, true));
    }

    // /dev/null is a device: never a file.
    FILE_INFO dev;
    ASSERT_EQ(FSStat("/dev/null", dev, false), 0);
    EXPECT_TRUE(dev.isExist);
    EXPECT_EQ(dev.type, FT_ERR);

    // The listing gives the same answers, plus "." and "..".
    DIR_HANDLE dh;
    ASSERT_EQ(FSOpenDir(d, 0x1, dh), 0);
    DIR_ENTRY e;
    std::set<std::string> seen;
    int rc;
    while ((rc = FSReadDir(dh, e)) == 1) {
        seen.insert(e.name.c_str_utf8());
        if (e.name == ustring(".") || e.name == ustring("..")) continue;
        SCOPED_TRACE(e.name.c_str_utf8());
        CoreStat cs;
        ASSERT_TRUE(Coreutils(d + "/" + e.name.c_str_utf8(), cs));
        EXPECT_EQ(e.type, ExpectedType(cs.type));
        EXPECT_EQ(e.size, e.type == FT_FILE ? cs.size : 0);
        EXPECT_EQ(e.mtime, cs.mtime);
    }
    EXPECT_EQ(rc, 0);
    FSCloseDir(dh);
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "file", "folder", "link_file", "link_folder",
                                           "link_dangling", "fifo", "sock"}));

    // Without bit 0x1 the types are still there, times and sizes are 0.
    ASSERT_EQ(FSOpenDir(d + "/folder", 0, dh), 0);
    while ((rc = FSReadDir(dh, e)) == 1) {
        if (e.name == ustring("inner")) {
            EXPECT_EQ(e.type, FT_FILE);
            EXPECT_EQ(e.size, 0u);
            EXPECT_EQ(e.mtime, 0u);
        }
    }
    EXPECT_EQ(rc, 0);
    FSCloseDir(dh);
    close(sock);
}

TEST(FileOpStat, AbsentPathsAreNoError) {
    TempDir t;
    WriteFile(t / "report.txt", "x");
    struct Case {
        std::string path;
        bool case_check;
    } cases[] = {
        {t / "missing", false},
        {t / "missing/below", false},
        {t / "report.txt/below", false},  // through a file
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FILE_INFO info;
        info.isExist = true;
        EXPECT_EQ(FSStat(c.path, info, c.case_check), 0);
        EXPECT_FALSE(info.isExist);
        EXPECT_FALSE(IsFileExist(c.path, c.case_check));
        EXPECT_EQ(FSRemove(c.path, false), c.path.empty() ? -1 : 0);
    }
    // Another letter case names nothing on a case-sensitive folder, and removes nothing.
    FILE_INFO info;
    EXPECT_EQ(FSStat(t / "Report.TXT", info, true), 0);
    EXPECT_FALSE(info.isExist);
    EXPECT_EQ(FSRemove(t / "Report.TXT", false), 0);
    EXPECT_TRUE(testsupport::PathExists(t / "report.txt"));
}

TEST(FileOpStat, UnsearchableFolderIsAnErrorNotAbsence) {
    TempDir t;
    MkDir(t / "closed");
    WriteFile(t / "closed/f", "x");
    ASSERT_EQ(chmod((t / "closed").c_str(), 0), 0);
    GiveToNobody(t.path());
    const std::string path = t / "closed/f";
    int rc = RunUnprivileged([&] {
        FILE_INFO info;
        // -1 rather than "absent": FSRemove must not report such a path as already gone.
        return FSStat(path, info, false) == -1 && FSRemove(path, false) == -1 ? 0 : 1;
    });
    if (rc == 77) GTEST_SKIP() << "cannot drop root rights";
    EXPECT_EQ(rc, 0);
    chmod((t / "closed").c_str(), 0755);
}

TEST(FileOpStat, ListingOfMissingFolderFails) {
    DIR_HANDLE dh;
    ASSERT_EQ(FSOpenDir("/nonexistent-folder-for-listing", 0, dh), 0);
    DIR_ENTRY e;
    EXPECT_EQ(FSReadDir(dh, e), -1);
    FSCloseDir(dh);
    DIR_HANDLE empty;
    ASSERT_EQ(FSOpenDir("", 0, empty), 0);
    EXPECT_EQ(FSReadDir(empty, e), -1);
}

// The removal fixture: links out of the tree, a dangling link, a FIFO and a folder whose file
// cannot be deleted. Run without root rights so the read-only folder really refuses.
TEST(FileOpRemove, TreeWithLinksAndReadOnlyFolder) {
    TempDir t;
    const std::string tree = t / "tree", outside = t / "outside";
    MkDir(outside);
    MkDir(outside + "/dir");
    WriteFile(outside + "/dir/keep.txt", "keep");
    WriteFile(outside + "/file.txt", "keep too");
    MkDir(tree);
    WriteFile(tree + "/a.txt", "a");
    MkDir(tree + "/deep");
    MkDir(tree + "/deep/x");
    WriteFile(tree + "/deep/x/y.txt", "y");
    SymLink(outside + "/dir", tree + "/link_dir");
    SymLink(outside + "/file.txt", tree + "/deep/link_file");
    SymLink(t / "nowhere", tree + "/dangling");
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0644), 0);
    MkDir(tree + "/ro");
    WriteFile(tree + "/ro/stuck.txt", "stuck");
    WriteFile(tree + "/z.txt", "after the read-only folder in any order");
    GiveToNobody(t.path());
    ASSERT_EQ(chmod((tree + "/ro").c_str(), 0555), 0);

    int rc = RunUnprivileged([&] { return FSRemove(tree, false) == -1 ? 0 : 1; });
    if (rc == 77) GTEST_SKIP() << "cannot drop root rights";
    EXPECT_EQ(rc, 0) << "a file that could not be deleted must give -1";

    // Only the undeletable file and the folders holding it remain.
    std::string out;
    RunCommand("cd '" + tree + "' && find . | sort", &out);
    EXPECT_EQ(out, ".\n./ro\n./ro/stuck.txt\n");
    EXPECT_EQ(ReadFile(outside + "/dir/keep.txt"), "keep");
    EXPECT_EQ(ReadFile(outside + "/file.txt"), "keep too");

    // Once it can be deleted, the rest goes and the result is 0.
    ASSERT_EQ(chmod((tree + "/ro").c_str(), 0755), 0);
    EXPECT_EQ(FSRemove(tree, false), 0);
    EXPECT_FALSE(testsupport::PathExists(tree));
    EXPECT_EQ(ReadFile(outside + "/dir/keep.txt"), "keep");
}

TEST(FileOpRemove, LinksAndSpecialFilesAtTheTopStay) {
    TempDir t;
    MkDir(t / "target");
    WriteFile(t / "target/f", "f");
    SymLink(t / "target", t / "link");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(FSRemove(t / "link", false), -1);
    EXPECT_TRUE(testsupport::PathExists(t / "link"));
    EXPECT_EQ(FSRemove(t / "fifo", false), -1);
    EXPECT_TRUE(testsupport::PathExists(t / "fifo"));
    EXPECT_TRUE(testsupport::PathExists(t / "target/f"));
    // RemoveDirectoryRecursive itself refuses to start at a link.
    EXPECT_EQ(RemoveDirectoryRecursive(t / "link"), -1);
    EXPECT_TRUE(testsupport::PathExists(t / "target/f"));
    // A trailing '/' makes the system resolve the last component even with O_NOFOLLOW: the
    // link must still be refused, its target's content left alone.
    for (const std::string& p : {t / "link/", t / "link//"}) {
        EXPECT_EQ(FSRemove(p, false), -1) << p;
        EXPECT_EQ(RemoveDirectoryRecursive(p), -1) << p;
        EXPECT_TRUE(testsupport::PathExists(t / "link")) << p;
        EXPECT_EQ(ReadFile(t / "target/f"), "f") << p;
    }
    // A real folder named with a trailing '/' is removed as before.
    MkDir(t / "plain");
    WriteFile(t / "plain/g", "g");
    EXPECT_EQ(FSRemove(t / "plain/", false), 0);
    EXPECT_FALSE(testsupport::PathExists(t / "plain"));
}

// A file system mounted inside the tree is neither entered nor removed.
TEST(FileOpRemove, NeverCrossesIntoAMount) {
    TempDir t;
    const std::string tree = t / "tree";
    MkDir(tree);
    MkDir(tree + "/mnt");
    WriteFile(tree + "/f.txt", "f");
    pid_t pid = fork();
    if (pid == 0) {
        // A private mount namespace: the mount disappears with this process.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (tree + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        int fd = open((tree + "/mnt/on_mount.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
        int result = FSRemove(tree, false);
        bool kept = testsupport::PathExists(tree + "/mnt/on_mount.txt");
        bool gone = !testsupport::PathExists(tree + "/f.txt");
        // The mount point itself stays too, so does the tree's root.
        _exit(result == -1 && kept && gone ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileOpMkdir, CreatesParentsAndRefusesNonFolders) {
    TempDir t;
    WriteFile(t / "file", "x");
    MkDir(t / "real");
    SymLink(t / "real", t / "lnk");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    struct Case {
        std::string path;
        int result;
        std::string must_exist;      // a folder that exists afterwards
        std::string must_not_exist;  // nothing of that name afterwards
    } cases[] = {
        {t / "a/b/c", 0, t / "a/b/c", ""},
        {t / "a/b/c", 0, t / "a/b/c", ""},  // all there already
        {t / "t1/t2/", 0, t / "t1/t2", ""},
        {t / "d1//d2", 0, t / "d1/d2", ""},
        {"/", 0, "/", ""},
        {"db", 0, t / "db", ""},  // a single relative component is created, not skipped
        {"r1/r2", 0, t / "r1/r2", ""},
        {t / "file/x/y", -1, "", t / "file/x"},  // a file in the way: nothing below it
        {t / "file", -1, "", ""},
        {t / "lnk/sub", 0, t / "real/sub", ""},  // a linked folder on the way is a folder
        {t / "lnk", -1, "", ""},                 // but the last component must be one
        {t / "lnk/", -1, "", ""},                // a trailing '/' does not make it one
        {"", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FSMKDir(c.path, true), c.result);
        if (!c.must_exist.empty()) {
            struct stat st;
            EXPECT_TRUE(lstat(c.must_exist.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        }
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(testsupport::PathExists(c.must_not_exist));
        }
    }
    ASSERT_EQ(chdir(cwd), 0);

    // Without parents: one creation, and only an existing folder counts as done.
    struct Single {
        std::string path;
        int result;
    } singles[] = {
        {t / "new", 0},
        {t / "new", 0},
        {t / "file", -1},
        {t / "lnk", -1},
        {t / "lnk/", -1},  // the trailing '/' would resolve the link
        {t / "new/", 0},
        {t / "fresh/", 0},
        {t / "missing/child", -1},
    };
    for (const Single& s : singles) {
        SCOPED_TRACE(s.path);
        EXPECT_EQ(FSMKDir(s.path, false), s.result);
    }
    EXPECT_EQ(ReadFile(t / "file"), "x");
}

TEST(FileOpRename, ReplacesRefusesLongNamesAndOtherDevices) {
    TempDir t;
    WriteFile(t / "src", "new");
    WriteFile(t / "dst", "old");
    EXPECT_EQ(FSRename(t / "src", t / "dst", false), 0);
    EXPECT_EQ(ReadFile(t / "dst"), "new");
    EXPECT_FALSE(testsupport::PathExists(t / "src"));

    // A folder moves with its tree.
    MkDir(t / "f1");
    WriteFile(t / "f1/in", "in");
    EXPECT_EQ(FSRename(t / "f1", t / "f2", false), 0);
    EXPECT_EQ(ReadFile(t / "f2/in"), "in");

    // A 256-byte name is refused as too long: a permanent failure.
    EXPECT_EQ(FSRename(t / "dst", t / std::string(256, 'n'), false), -100);
    EXPECT_TRUE(testsupport::PathExists(t / "dst"));
    EXPECT_EQ(FSRename(t / "dst", t / std::string(255, 'n'), false), 0);

    EXPECT_EQ(FSRename(t / "missing", t / "other", false), -1);

    // Across file systems there is no rename: -1, and the source stays.
    struct stat shm;
    if (stat("/dev/shm", &shm) == 0) {
        std::string src = "/dev/shm/velm-rename-" + std::to_string(getpid());
        WriteFile(src, "shm");
        EXPECT_EQ(FSRename(src, t / "from_shm", false), -1);
        EXPECT_EQ(ReadFile(src), "shm");
        unlink(src.c_str());
    }
}

TEST(FileOpRenameConcurrency, ParallelRenamesLoseNothing) {
    TempDir t;
    const int kThreads = 4, kFiles = 50;
    for (int i = 0; i < kThreads; ++i)
        for (int j = 0; j < kFiles; ++j)
            WriteFile(t / ("s" + std::to_string(i) + "_" + std::to_string(j)), "x");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < kFiles; ++j) {
                std::string n = std::to_string(i) + "_" + std::to_string(j);
                if (FSRename(t / ("s" + n), t / ("d" + n), false) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i)
        for (int j = 0; j < kFiles; ++j)
            EXPECT_TRUE(testsupport::PathExists(t / ("d" + std::to_string(i) + "_" + std::to_string(j))));
}

TEST(FileOpUTime, SetsTheItemsOwnLastWriteTime) {
    TempDir t;
    WriteFile(t / "f", "x");
    SymLink(t / "f", t / "l");
    ASSERT_EQ(RunCommand("touch -d @1500000000 '" + (t / "f") + "'"), 0);
    EXPECT_EQ(FSUTime(t / "f", 0, 1000000001), 0);
    std::string out;
    RunCommand("stat -c %Y '" + (t / "f") + "'", &out);
    EXPECT_EQ(out, "1000000001\n");
    // A link gets its own time; its target keeps the one it had.
    EXPECT_EQ(FSUTime(t / "l", 0, 1234567890), 0);
    out.clear();
    RunCommand("stat -c %Y '" + (t / "l") + "' '" + (t / "f") + "'", &out);
    EXPECT_EQ(out, "1234567890\n1000000001\n");
    EXPECT_EQ(FSUTime(t / "missing", 0, 1), -1);
}

namespace {
// A Python process that holds a lockf lock on `path` until `release` appears.
class LockHolder {
public:
    LockHolder(const std::string& path, bool exclusive, const std::string& ready,
               const std::string& release) {
        std::string cmd = testsupport::Python() +
                          " -c \"import fcntl,os,sys,time\n"
                          "f=open(sys.argv[1],'r+')\n"
                          "fcntl.lockf(f, fcntl.LOCK_EX if sys.argv[2]=='1' else fcntl.LOCK_SH)\n"
                          "open(sys.argv[3],'w').close()\n"
                          "end=time.time()+20\n"
                          "while not os.path.exists(sys.argv[4]) and time.time()<end: time.sleep(0.01)\n"
                          "\" '" + path + "' " + (exclusive ? "1" : "0") + " '" + ready + "' '" +
                          release + "'";
        m_pipe = popen(cmd.c_str(), "r");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!testsupport::PathExists(ready) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_release = release;
    }
    ~LockHolder() {
        WriteFile(m_release, "");
        if (m_pipe != nullptr) pclose(m_pipe);
    }

private:
    FILE* m_pipe = nullptr;
    std::string m_release;
};
}  // namespace

TEST(FileOpLocked, ProbesWithoutOpeningSpecialFiles) {
    TempDir t;
    const int kUpload = static_cast<int>(0x80000000u);
    const int kDownload = static_cast<int>(0xC0010000u);
    WriteFile(t / "free", "x");
    MkDir(t / "folder");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    SymLink(t / "free", t / "link");
    struct Case {
        std::string path;
        int mask;
        bool locked;
    } cases[] = {
        {t / "free", kUpload, false},  {t / "free", kDownload, false},
        {t / "folder", kDownload, false},  // a folder opens read-only, never as "free" by EISDIR
        {t / "fifo", kDownload, false},    // never opened: an open would wait for a writer
        {t / "link", kDownload, false},    {t / "missing", kUpload, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isFileLocked(c.path, c.mask), c.locked);
    }

    // Another process's lock: a shared lock blocks a download only, an exclusive one both.
    {
        LockHolder shared(t / "free", false, t / "ready1", t / "release1");
        ASSERT_TRUE(testsupport::PathExists(t / "ready1"));
        EXPECT_FALSE(isFileLocked(t / "free", kUpload));
        EXPECT_TRUE(isFileLocked(t / "free", kDownload));
    }
    {
        LockHolder exclusive(t / "free", true, t / "ready2", t / "release2");
        ASSERT_TRUE(testsupport::PathExists(t / "ready2"));
        EXPECT_TRUE(isFileLocked(t / "free", kUpload));
        EXPECT_TRUE(isFileLocked(t / "free", kDownload));
    }

    // A file this user may not open counts as locked.
    WriteFile(t / "private", "x");
    ASSERT_EQ(chmod((t / "private").c_str(), 0600), 0);
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    const std::string priv = t / "private";
    int rc = RunUnprivileged([&] { return isFileLocked(priv, kUpload) ? 0 : 1; });
    if (rc != 77) {
        EXPECT_EQ(rc, 0);
    }
}

// A lock probe writes nothing: with every access mask, a watch on the file and its folder
// sees no close-after-write (which the folder watcher would read as a change), and the
// answers still follow another process's locks.
TEST(FileOpLocked, ProbeNeverOpensForWriting) {
    TempDir t;
    WriteFile(t / "watched", "content");
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, (t / "watched").c_str(), IN_ALL_EVENTS), 0);
    ASSERT_GE(inotify_add_watch(in, t.path().c_str(), IN_ALL_EVENTS), 0);
    const unsigned masks[] = {0u, 0x80000000u, 0x40000000u, 0xC0000000u, 0x00010000u,
                              0xC0010000u, 0x10000000u, 0xFFFFFFFFu};
    {
        LockHolder shared(t / "watched", false, t / "ready", t / "release");
        ASSERT_TRUE(testsupport::PathExists(t / "ready"));
        // Drop the holder's own events (its read-write open of the file).
        char drain[4096];
        while (read(in, drain, sizeof drain) > 0) {
        }
        for (unsigned m : masks) {
            SCOPED_TRACE(m);
            const bool writes = (m & 0x40000000u) != 0;
            EXPECT_EQ(isFileLocked(t / "watched", static_cast<int>(m)), writes);
        }
        // Folders and a free file, probed with every mask, under the same watch.
        for (unsigned m : masks) {
            EXPECT_FALSE(isFileLocked(t.path(), static_cast<int>(m)));
            EXPECT_FALSE(isFileLocked(t / "ready", static_cast<int>(m)));
        }
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                EXPECT_EQ(e->mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0u)
                    << "event " << std::hex << e->mask << " on " << (e->len ? e->name : "watched");
                p += sizeof(inotify_event) + e->len;
            }
        }
    }
    close(in);
}

namespace {
std::vector<std::string> g_planted;  // names handed out first by the test's name source
size_t g_next = 0;
ustring PlantedNames(const ustring& prefix) {
    if (g_next < g_planted.size()) return ustring(g_planted[g_next++]);
    return prefix + ustring("/freshnam");
}
}  // namespace

TEST(FileOpTemp, NamesModeAndNoTruncation) {
    TempDir t;
    mode_t old = umask(0);
    ustring path;
    ASSERT_EQ(FSMktemp(t.path(), path), 0);
    umask(old);
    EXPECT_TRUE(testsupport::HasTempNameShape(path.c_str_utf8(), t.path())) << path.c_str_utf8();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str_utf8(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    ustring name;
    EXPECT_EQ(FSCreateTempPath(t.path(), name), 0);
    EXPECT_TRUE(testsupport::HasTempNameShape(name.c_str_utf8(), t.path()));
    EXPECT_FALSE(testsupport::PathExists(name.c_str_utf8()));
    EXPECT_EQ(FSCreateTempPath("", name), 0);
    EXPECT_TRUE(testsupport::HasTempNameShape(name.c_str_utf8(), ""));

    EXPECT_EQ(FSMktemp(t / "missing-folder", path), -1);

    // Names that are taken: by a file with content, by a link to a file outside. Neither is
    // opened; a fresh name is drawn instead.
    WriteFile(t / "outside", "precious");
    WriteFile(t / "taken", "mine");
    SymLink(t / "outside", t / "planted");
    g_planted = {t / "taken", t / "planted"};
    g_next = 0;
    fileop_detail::SetTempNameSource(PlantedNames);
    ustring made;
    int rc = FSMktemp(t.path(), made);
    fileop_detail::SetTempNameSource(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(made, ustring(t / "freshnam"));
    EXPECT_EQ(ReadFile(t / "taken"), "mine");
    EXPECT_EQ(ReadFile(t / "outside"), "precious");
    ASSERT_EQ(lstat((t / "planted").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A letter-case answer noted for a folder holds only while the folder at the path is that
// folder, unchanged: a change of its own (the case-folding flag's ioctl moves the change time
// as a mode change does), another folder moved into its place, or one made anew.
TEST(FileOpVolume, CaseFoldingNotedPerFolderUntilItChanges) {
    TempDir t;
    MkDir(t / "d");
    MkDir(t / "other");
    auto look = [&](const std::string& p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st;
    };
    struct stat first = look(t / "d");
    EXPECT_FALSE(fileop_detail::KnownCaseFolding(first).has_value());
    fileop_detail::NoteCaseFolding(first, true);
    ASSERT_EQ(fileop_detail::KnownCaseFolding(look(t / "d")), std::optional<bool>(true));

    const std::function<void()> changes[] = {
        [&] { ASSERT_EQ(chmod((t / "d").c_str(), 0700), 0); },
        [&] { ASSERT_EQ(rename((t / "other").c_str(), (t / "d").c_str()), 0); },
        [&] {
            ASSERT_EQ(RunCommand("rm -rf '" + (t / "d") + "'"), 0);
            MkDir(t / "d");
        },
    };
    for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
        SCOPED_TRACE(i);
        fileop_detail::NoteCaseFolding(look(t / "d"), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a coarse clock moves on
        changes[i]();
        EXPECT_FALSE(fileop_detail::KnownCaseFolding(look(t / "d")).has_value());
    }
    // On this file system names keep their case, whatever an earlier look of another folder found.
    WriteFile(t / "d/Name", "x");
    FILE_INFO info;
    ASSERT_EQ(FSStat(t / "d/Name", info, true), 0);
    EXPECT_TRUE(info.isExist);
    ASSERT_EQ(FSStat(t / "d/Name", info, true), 0);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(fileop_detail::KnownCaseFolding(look(t / "d")), std::optional<bool>(false));
}

TEST(FileOpVolume, FatFamilyAndRelativePaths) {
    struct Case {
        long type;
        const char* name;
    } cases[] = {
        {0x4d44, "vfat"}, {0x2011BAB0, "exfat"}, {0xEF53, nullptr}, {0x01021994, nullptr},
        {0x9123683E, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = fileop_detail::FatFamilyName(c.type);
        if (c.name == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_STREQ(got, c.name);
        }
    }
    TempDir t;
    EXPECT_FALSE(IsMSDOS(t.path()));  // ext4 or tmpfs here
    EXPECT_FALSE(IsMSDOS("/dev/shm"));
    EXPECT_FALSE(IsMSDOS("relative/path"));
    EXPECT_FALSE(IsMSDOS(""));
    EXPECT_FALSE(IsMSDOS(t / "missing"));
}

namespace {
std::string Mode(const std::string& path) {
    std::string out;
    RunCommand("stat -c %a '" + path + "'", &out);
    return out;
}
}  // namespace

// A copy is the source's bytes and permission bits, replaces what stood at the destination
// (a link there is replaced, its target untouched) and, as a move, removes the source.
TEST(FileOpCopy, CopiesWholeReplacesAndMoves) {
    TempDir t;
    // Larger than the copy buffer, so the copy takes more than one read.
    ASSERT_EQ(RunCommand("head -c 34000000 /dev/urandom > '" + (t / "big") + "'"), 0);
    ASSERT_EQ(chmod((t / "big").c_str(), 0640), 0);
    WriteFile(t / "old", "the old destination");
    EXPECT_EQ(FSCopy(t / "big", t / "old", false), 0);
    EXPECT_EQ(RunCommand("cmp -s '" + (t / "big") + "' '" + (t / "old") + "'"), 0);
    EXPECT_EQ(Mode(t / "old"), "640\n");

    WriteFile(t / "target", "outside");
    SymLink(t / "target", t / "link");
    WriteFile(t / "small", "small");
    EXPECT_EQ(FSCopy(t / "small", t / "link", false), 0);
    struct stat st;
    ASSERT_EQ(lstat((t / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(t / "link"), "small");
    EXPECT_EQ(ReadFile(t / "target"), "outside");

    EXPECT_EQ(FSCopy(t / "small", t / "moved", true), 0);
    EXPECT_EQ(ReadFile(t / "moved"), "small");
    EXPECT_FALSE(testsupport::PathExists(t / "small"));

    // A file copied onto itself, even as a move, stays as it is.
    EXPECT_EQ(FSCopy(t / "moved", t / "moved", true), 0);
    EXPECT_EQ(ReadFile(t / "moved"), "small");

    std::string out;
    RunCommand("ls -A '" + t.path() + "'", &out);
    EXPECT_EQ(out, "big\nlink\nmoved\nold\ntarget\n") << "no temporary file is left behind";
}

TEST(FileOpCopy, RefusedSourcesAndDestinationsLeaveNothing) {
    TempDir t;
    MkDir(t / "d");
    MkDir(t / "d/folder");
    WriteFile(t / "src", "content");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    struct Case {
        std::string from, to;
    } cases[] = {
        {t / "missing", t / "d/copy"},
        {t / "d/folder", t / "d/copy"},
        {t / "fifo", t / "d/copy"},  // never waits for a writer
        {t / "src", t / "no-such-folder/copy"},
        {t / "src", t / "d/folder"},  // a folder is not replaced by a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_EQ(FSCopy(c.from, c.to, true), -1);
        std::string out;
        RunCommand("ls -A '" + (t / "d") + "'", &out);
        EXPECT_EQ(out, "folder\n");
        EXPECT_EQ(ReadFile(t / "src"), "content") << "a failed move keeps its source";
    }
}

// A full file system gives -2 and keeps neither a partial copy nor the old destination's loss.
TEST(FileOpCopy, FullFileSystemGivesMinusTwo) {
    TempDir t;
    MkDir(t / "mnt");
    ASSERT_EQ(RunCommand("head -c 300000 /dev/urandom > '" + (t / "src") + "'"), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (t / "mnt").c_str(), "tmpfs", 0, "size=128k") != 0)
            _exit(77);
        WriteFile(t / "mnt/dest", "kept");
        const int rc = FSCopy(t / "src", t / "mnt/dest", true);
        std::string out;
        RunCommand("ls -A '" + (t / "mnt") + "'", &out);
        const bool intact = ReadFile(t / "mnt/dest") == "kept" && out == "dest\n" &&
                            testsupport::PathExists(t / "src");
        _exit(rc == -2 && intact ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {
struct Walk {
    std::vector<std::string> seen;
    std::string stop_at;  // the answer for this path is 1
};
int Record(const ustring& path, void* priv) {
    Walk* w = static_cast<Walk*>(priv);
    w->seen.push_back(path.c_str_utf8());
    return w->seen.back() == w->stop_at ? 1 : 0;
}
}  // namespace

// Every entry once, as `find -P` lists them; links handed over but never followed; the first
// non-zero answer ends the walk with -2.
TEST(FileOpTraverse, WalksEveryEntryOnceAndNeverFollowsLinks) {
    TempDir t;
    const std::string d = t / "d";
    MkDir(d);
    MkDir(d + "/sub");
    MkDir(d + "/sub/deeper");
    MkDir(t / "outside");
    WriteFile(d + "/a.txt", "a");
    WriteFile(d + "/sub/b.txt", "b");
    WriteFile(d + "/sub/deeper/c.txt", "c");
    WriteFile(t / "outside/secret.txt", "s");
    SymLink(t / "outside", d + "/sub/link_out");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);

    Walk all;
    EXPECT_EQ(TraverseDir(d, Record, &all), 0);
    std::string listed;
    RunCommand("find -P '" + d + "' | sort", &listed);
    std::multiset<std::string> seen(all.seen.begin(), all.seen.end());
    std::string got;
    for (const std::string& p : seen) got += p + "\n";
    EXPECT_EQ(got, listed);
    EXPECT_EQ(all.seen.front(), d);

    Walk stop;
    stop.stop_at = d + "/sub/deeper/c.txt";
    EXPECT_EQ(TraverseDir(d, Record, &stop), -2);
    EXPECT_EQ(stop.seen.back(), stop.stop_at) << "nothing is visited after the stop";

    struct Case {
        std::string dir, stop_at;
        int result;
    } cases[] = {
        {d, d, -2},                    // the folder's own answer
        {d + "/a.txt", "", 0},         // not a folder: only itself
        {d + "/sub/link_out", "", 0},  // a link to a folder is not entered
        {t / "missing", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        Walk w;
        w.stop_at = c.stop_at;
        EXPECT_EQ(TraverseDir(c.dir, Record, &w), c.result);
        EXPECT_EQ(w.seen, std::vector<std::string>{c.dir});
    }
}

// A folder that is there but cannot be opened fails the walk (-1) wherever it lies, the walked
// folder itself included: only a missing path or one that is no folder has nothing to walk.
TEST(FileOpTraverse, FolderThatCannotBeOpenedFailsAtAnyDepth) {
    TempDir t;
    MkDir(t / "top");
    MkDir(t / "top/closed");
    WriteFile(t / "top/closed/f", "x");
    MkDir(t / "sealed");
    MkDir(t / "sealed/inner");
    MkDir(t / "open");
    MkDir(t / "open/closed");
    ASSERT_EQ(chmod((t / "top/closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((t / "sealed").c_str(), 0), 0);
    ASSERT_EQ(chmod((t / "open/closed").c_str(), 0), 0);
    GiveToNobody(t.path());
    struct Case {
        std::string dir;
        int result;
    } cases[] = {
        {t / "top/closed", -1},    // the walked folder itself cannot be opened
        {t / "top", -1},           // one level down
        {t / "sealed/inner", -1},  // below a folder that cannot be searched: what is it?
        {t / "open/missing", 0},   // missing: nothing to walk
        {t / "open", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const int rc = RunUnprivileged([&] {
            Walk w;
            const int r = TraverseDir(c.dir, Record, &w);
            return r == c.result && !w.seen.empty() && w.seen.front() == c.dir ? 0 : 10 - r;
        });
        if (rc == 77) GTEST_SKIP() << "cannot drop root rights";
        EXPECT_EQ(rc, 0) << "TraverseDir gave " << 10 - rc;
    }
    chmod((t / "top/closed").c_str(), 0755);
    chmod((t / "sealed").c_str(), 0755);
    chmod((t / "open/closed").c_str(), 0755);
}

TEST(FileOpRealPath, ResolvesAsRealpathDoes) {
    TempDir t;
    MkDir(t / "a");
    MkDir(t / "a/b");
    SymLink(t / "a/b", t / "to_b");
    WriteFile(t / "a/b/f", "f");
    const std::string given[] = {t / "a/./b/../b//", t / "to_b/f", t / "a//b/", t.path() + "/"};
    for (const std::string& g : given) {
        SCOPED_TRACE(g);
        std::string expected;
        ASSERT_EQ(RunCommand("realpath -e '" + g + "'", &expected), 0);
        expected.pop_back();
        ustring path(g);
        EXPECT_EQ(FSGetRealPath(path), 0);
        EXPECT_EQ(path, ustring(expected));
    }
    for (const std::string& bad : {t / "missing", t / "a/b/f/below", std::string()}) {
        ustring path(bad);
        EXPECT_EQ(FSGetRealPath(path), -1);
        EXPECT_EQ(path, ustring(bad)) << "a failure leaves the path as it was";
    }
}

// The owner recorded by FSInitialize, given to a real second user's ids and read back by stat.
TEST(FileOpChown, GivesThePathItselfToTheRecordedOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir t;
    WriteFile(t / "f", "f");
    WriteFile(t / "target", "t");
    SymLink(t / "target", t / "link");
    auto owner = [&](const std::string& p) {
        std::string out;
        RunCommand("stat -c %u:%g '" + p + "'", &out);
        return out;
    };
    EXPECT_EQ(FSChown(t / "f"), 0);  // no owner recorded: nothing changes
    EXPECT_EQ(owner(t / "f"), "0:0\n");

    const uid_t nobody = 65534;
    ASSERT_EQ(FSInitialize(nobody, nobody), 0);
    EXPECT_EQ(FSChown(t / "f"), 0);
    EXPECT_EQ(owner(t / "f"), "65534:65534\n");
    EXPECT_EQ(FSChown(t / "link"), 0);
    EXPECT_EQ(owner(t / "link"), "65534:65534\n");
    EXPECT_EQ(owner(t / "target"), "0:0\n") << "a link's target keeps its owner";
    EXPECT_EQ(FSChown(t / "missing"), -1);

    // -1 keeps that part: the group alone goes back to root's.
    ASSERT_EQ(FSInitialize(-1, 0), 0);
    EXPECT_EQ(FSChown(t / "f"), 0);
    EXPECT_EQ(owner(t / "f"), "65534:0\n");
    FSInitialize(-1, -1);
}

TEST(FileOpTime, EqualTimesByTheVolumesRule) {
    struct Case {
        uint32_t a, b;
        bool fat, equal;
    } cases[] = {
        {10, 10, false, true},  {10, 11, false, false},         {10, 11, true, true},
        {11, 10, true, true},   {10, 12, true, false},          {0, 0xFFFFFFFFu, true, false},
        {0xFFFFFFFFu, 0xFFFFFFFEu, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FSTimeEqual(c.a, c.b, c.fat), c.equal) << c.a << " " << c.b << " " << c.fat;
        fileop_detail::SetProcessFat(c.fat);
        EXPECT_EQ(FSTimeEqual(c.a, c.b), c.equal) << c.a << " " << c.b << " " << c.fat;
    }

    // FSInit takes the flag from the volume: not FAT here.
    TempDir t;
    fileop_detail::SetProcessFat(true);
    EXPECT_EQ(FSInit(t.path()), 0);
    EXPECT_FALSE(FSTimeEqual(10, 11));
    EXPECT_EQ(FSInit("relative/path"), -1);
    EXPECT_EQ(FSInit(t / "missing"), -1);

    // With the FAT flag set an odd second is stored as the even one before it.
    WriteFile(t / "f", "x");
    for (bool fat : {true, false}) {
        fileop_detail::SetProcessFat(fat);
        EXPECT_EQ(FSUTime(t / "f", 0, 1000000001), 0);
        std::string out;
        RunCommand("stat -c %Y '" + (t / "f") + "'", &out);
        EXPECT_EQ(out, fat ? "1000000000\n" : "1000000001\n");
    }
}
