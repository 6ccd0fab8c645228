// The event database under faults from outside: the process killed at any moment, and a full
// file system.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "client/event-db.h"
#include "tests/client/event_db_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using eventdbtest::DbFolder;
using eventdbtest::Record;

// What the test writes as the signature of a path's version: a killed store can then be judged
// by comparing a signature file with its row.
std::string SignatureBytes(const std::string& path, uint64_t syncID) {
    return "sig " + path + "@" + std::to_string(syncID);
}

// The child's work until it is killed: stores (some of them older than the row), removals of
// files and folders, moves into the recycle records, over a small tree so that they collide.
[[noreturn]] void StoreUntilKilled(const DbFolder& f, unsigned seed, uint64_t syncBase, int ready) {
    FileEventDB db;
    if (db.initialize(f.dbPath.c_str()) != 0) _exit(2);
    if (write(ready, "r", 1) != 1) _exit(3);
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < 1000000; ++i) {
        const std::string dir = "/d" + std::to_string(rng() % 3) + "/e" + std::to_string(rng() % 2);
        const std::string path = rng() % 4 ? dir + "/f" + std::to_string(rng() % 3)
                                           : "/t" + std::to_string(rng() % 3);
        const unsigned op = rng() % 10;
        if (op < 6) {
            // One store in six is older than anything stored: it must not take its signature.
            const uint64_t sync = op == 0 ? syncBase - 1 - i : syncBase + i;
            const std::string temp = f.tmpDir + "/" + std::to_string(seed) + "-" + std::to_string(i);
            testsupport::WriteFile(temp, SignatureBytes(path, sync));
            db.setEventInfo(Record(path, sync, 0, i, temp));
            unlink(temp.c_str());  // not taken: it stays with its owner, who drops it
        } else if (op < 8) {
            db.rmEventInfoV3(op == 6 ? path : dir);
        } else if (op == 8) {
            db.dumpFileToRecycleBin(("/r" + std::to_string(seed) + "-" + std::to_string(i)).c_str(),
                                    path.c_str());
        } else {
            db.dumpDirToRecycleBin(("/r" + std::to_string(seed) + "-" + std::to_string(i)).c_str(),
                                   dir.c_str());
        }
    }
    _exit(0);
}

// The file after a kill, read by a connection of the test's own.
void CheckAfterKill(const DbFolder& f, int kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(f.dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);

    struct Row {
        int type;
        uint64_t sync;
        std::string path;
    };
    std::map<std::string, Row> bySign;  // signature name -> file row
    std::set<std::string> paths;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, fileType, syncID, path FROM eventinfo;", -1, &st,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row r{sqlite3_column_int(st, 1), static_cast<uint64_t>(sqlite3_column_int64(st, 2)),
              reinterpret_cast<const char*>(sqlite3_column_text(st, 3))};
        paths.insert(r.path);
        char name[32];
        path_convert(static_cast<uint64_t>(sqlite3_column_int64(st, 0)), name);
        if (r.type == 0) bySign[name] = r;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);

    EXPECT_EQ(f.RowsWithoutParent(), std::set<std::string>{});
    // A signature file belongs to a file row and holds that row's version, or is absent.
    for (const std::string& name : f.SignFiles()) {
        auto it = bySign.find(name);
        if (it == bySign.end()) {
            ADD_FAILURE() << "signature " << name << " has no file row";
            continue;
        }
        EXPECT_EQ(testsupport::ReadFile(f.signDir + "/" + name),
                  SignatureBytes("/" + it->second.path, it->second.sync))
            << name;
    }
}

bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

TEST(EventDbFaults, KilledAtSeededMomentsKeepsRowsAndSignaturesTrue) {
    DbFolder f;
    std::mt19937 rng(20261219);
    const int kKills = 12;
    for (int k = 0; k < kKills; ++k) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // Each run's ids lie above the last's, and its "older" stores below every id seen.
            StoreUntilKilled(f, 100 + k, 1000000000ULL * (k + 1), fds[1]);
        }
        close(fds[1]);
        const bool started = WaitReadable(fds[0], 10000);
        close(fds[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "the child did not open the database";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        CheckAfterKill(f, k);
        if (HasFatalFailure()) return;
    }
    // And the object still opens and stores on what the kills left.
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/after/kill", 1ULL << 50, 0, 1, f.WriteTemp("x"))), 0);
    ClientFileEventInfo info;
    EXPECT_EQ(db.getEventInfo("/after/kill", info), 1);
}

// In a child with a mount namespace of its own: a 2 MiB tmpfs, filled to the last page.
// Exit codes: 0 passed, 77 mounting refused here, anything else the failed step.
int FullTmpfsScenario(const std::string& mnt) {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) return 77;
    const std::string dbDir = mnt + "/db", sign = dbDir + "/sign", tmp = mnt + "/tmp";
    mkdir(dbDir.c_str(), 0700);
    mkdir(tmp.c_str(), 0700);
    FileEventDB db;
    if (db.initialize((dbDir + "/event-db.sqlite").c_str()) != 0) return 10;
    testsupport::WriteFile(tmp + "/s1", "one");
    if (db.setEventInfo(Record("/a/one", 1, 0, 1, tmp + "/s1")) != 0) return 11;
    testsupport::WriteFile(tmp + "/s2", "two");

    const std::string filler = mnt + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 12;
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);

    // A record large enough that its pages cannot go anywhere.
    ClientFileEventInfo big = Record("/a/b/two", 2, 0, 2, tmp + "/s2");
    big.fileCheckSum = std::string(300000, 'h').c_str();
    if (db.setEventInfo(big) != -1) return 20;
    ClientFileEventInfo info;
    if (db.getEventInfo("/a/b/two", info) != 0) return 21;
    if (db.getEventInfo("/a/b", info) != 0) return 22;  // nor its folder
    if (db.getEventInfo("/a", info) != 1 || info.maxSyncID != 1) return 23;
    if (!testsupport::PathExists(tmp + "/s2")) return 24;  // the signature stays with its owner
    if (testsupport::ReadFile(sign + "/.01") != "one") return 25;
    if (testsupport::PathExists(sign + "/.02") || testsupport::PathExists(sign + "/.03")) return 26;

    unlink(filler.c_str());
    if (db.setEventInfo(big) != 0) return 30;
    if (db.getEventInfo("/a/b/two", info) != 1 || info.fileCheckSum.length() != 300000) return 31;
    if (testsupport::ReadFile(info.signaturePath.c_str_utf8()) != "two") return 32;
    if (testsupport::PathExists(tmp + "/s2")) return 33;
    if (db.getEventInfo("/a", info) != 1 || info.maxSyncID != 2) return 34;
    return 0;
}

TEST(EventDbFaults, FullFileSystemFailsStoreChangesNothingAndRecovers) {
    testsupport::TempDir dir;
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(FullTmpfsScenario(mnt));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a tmpfs is refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see the scenario's return codes)";
}

}  // namespace
