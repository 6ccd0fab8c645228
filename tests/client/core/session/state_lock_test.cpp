// The holds on the databases and session folders, and the look-up of the process that holds
// one, while other processes take and drop locks at a high rate (as the SQLite stores of a
// loaded machine do): the holder is named every time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/session/state-lock.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(StateLock, SecondTakerIsRefusedAndNamesTheHolderWhileLocksChurn) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/db.lock";
    StateLock first;
    pid_t holder = 0;
    std::string why;
    ASSERT_EQ(first.LockFile(path, holder, why), StateLock::LOCKED) << why;
    EXPECT_TRUE(first.Holds(path));

    // Children that take and drop POSIX locks on files of their own as fast as they can, so
    // that the kernel's lock table changes while it is read.
    std::vector<pid_t> churn;
    for (int c = 0; c < 4; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<int> fds;
            for (int k = 0; k < 40; ++k) {
                const std::string f = dir.path() + "/churn-" + std::to_string(c) + "-" +
                                      std::to_string(k);
                fds.push_back(open(f.c_str(), O_RDWR | O_CREAT, 0600));
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < end) {
                for (int fd : fds) lockf(fd, F_LOCK, 0);
                for (int fd : fds) lockf(fd, F_ULOCK, 0);
            }
            _exit(0);
        }
        churn.push_back(pid);
    }
    usleep(100000);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    int named = 0;
    const int looks = 200;
    for (int i = 0; i < looks; ++i) named += FlockHolder(st.st_dev, st.st_ino) == getpid();
    StateLock second;
    holder = 0;
    EXPECT_EQ(second.LockFile(path, holder, why), StateLock::HELD);
    EXPECT_EQ(holder, getpid());
    for (pid_t pid : churn) waitpid(pid, nullptr, 0);
    EXPECT_EQ(named, looks);

    first.Release();
    EXPECT_EQ(second.LockFile(path, holder, why), StateLock::LOCKED) << why;
}

}  // namespace
