// The flusher's tickets: every ticket ends (done, or failed when a flush of its round failed)
// however many threads ask at once and however the requests fall between rounds; a path that is
// gone has nothing to flush; a handed descriptor is flushed through; a round of many paths
// ends as its paths would; after Stop a request starts the threads again.
#include "client/core/worker/flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/event-manager.h"
#include "tests/client/core/body_task.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

constexpr unsigned kDeadlineMs = 20000;

TEST(FlusherTickets, ConcurrentRequestersAllSeeTheirTicketsEnd) {
    TempDir dir;
    constexpr int kThreads = 8, kEach = 40;
    for (int t = 0; t < kThreads; ++t) WriteFile(dir / ("f" + std::to_string(t)), "x");
    Flusher& flusher = Flusher::getInstance();
    std::atomic<int> done{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const ustring file((dir / ("f" + std::to_string(t))).c_str());
            const ustring folder(dir.path().c_str());
            for (int i = 0; i < kEach; ++i) {
                // Some wait at once, some ask again before they wait: requests fall into rounds
                // in progress as well as between them.
                const uint64_t first = flusher.Request({file, folder});
                const uint64_t second = i % 2 ? flusher.Request({file}) : first;
                for (uint64_t ticket : {first, second}) {
                    if (flusher.Wait(ticket, kDeadlineMs) == Flusher::kDone)
                        ++done;
                    else
                        ++other;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), kThreads * kEach * 2);
    EXPECT_EQ(other.load(), 0);
}

TEST(FlusherTickets, OutcomeFollowsTheRoundsFlushes) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    Flusher& flusher = Flusher::getInstance();
    struct Case {
        const char* name;
        std::string path;
        Flusher::Result expected;
    };
    const Case cases[] = {
        {"a file", dir / "file", Flusher::kDone},
        {"a folder", dir.path(), Flusher::kDone},
        {"a path that is gone", dir / "gone", Flusher::kDone},
        {"a path that cannot be opened", dir / "file/below", Flusher::kFailed},
    };
    std::vector<uint64_t> tickets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tickets.push_back(flusher.Request({ustring(c.path.c_str())}));
        EXPECT_EQ(flusher.Wait(tickets.back(), kDeadlineMs), c.expected);
    }
    // A failed round fails only its own tickets, earlier and later ones stay done.
    const uint64_t after = flusher.Request({ustring((dir / "file").c_str())});
    EXPECT_EQ(flusher.Wait(after, kDeadlineMs), Flusher::kDone);
    for (size_t i = 0; i < tickets.size(); ++i)
        EXPECT_EQ(flusher.State(tickets[i]), cases[i].expected) << cases[i].name;
    EXPECT_EQ(flusher.State(0), Flusher::kFailed) << "no ticket was given";
}

// A handed descriptor is flushed through (its path is not opened) and closed; a path asked for
// again, with or without one, is flushed by its path, the descriptors closed.
TEST(FlusherTickets, HandedDescriptorsAreFlushedThroughAndClosed) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    Flusher& flusher = Flusher::getInstance();
    const ustring unopenable((dir / "file/below").c_str());
    auto file_fd = [&] { return ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC); };
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[1]);
    struct Case {
        const char* name;
        std::vector<ustring> paths;
        std::vector<int> fds;  // handed for `unopenable`
        Flusher::Result expected;
    } cases[] = {
        {"through its descriptor", {}, {file_fd()}, Flusher::kDone},
        {"a descriptor that cannot be flushed", {}, {pipe_fds[0]}, Flusher::kFailed},
        {"asked again by path", {unopenable}, {file_fd()}, Flusher::kFailed},
        {"handed twice", {}, {file_fd(), file_fd()}, Flusher::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Flusher::Handed> handed;
        for (int fd : c.fds) {
            ASSERT_GE(fd, 0);
            handed.push_back({unopenable, fd});
        }
        EXPECT_EQ(flusher.Wait(flusher.Request(c.paths, handed), kDeadlineMs), c.expected);
        for (int fd : c.fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "left open: " << fd;
    }
}

// A round of many paths, which the threads share: its outcome is that of its worst path, and
// every handed descriptor is closed.
TEST(FlusherTickets, ARoundOfManyPathsEndsAsItsPathsWould) {
    TempDir dir;
    Flusher& flusher = Flusher::getInstance();
    const size_t many = 2 * Flusher::kThreads + 8;
    auto fd_of = [&](const std::string& name) {
        WriteFile(dir / name, "x");
        return ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    };
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[1]);
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // beside `many` files and the folder
        bool hand_pipe;                  // a descriptor that cannot be flushed
        Flusher::Result expected;
    } cases[] = {
        {"files and their folder", {}, false, Flusher::kDone},
        {"with paths that are gone", {dir / "gone", dir / "gone/below"}, false, Flusher::kDone},
        {"with a path that cannot be opened", {dir / "f0/below"}, false, Flusher::kFailed},
        {"with a descriptor that cannot be flushed", {}, true, Flusher::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ustring> paths{ustring(dir.path().c_str())};
        std::vector<Flusher::Handed> handed;
        std::vector<int> fds;
        for (size_t i = 0; i < many; ++i) {
            const std::string name = "f" + std::to_string(i);
            // Half of them handed, the rest asked for by path.
            if (i % 2) {
                fds.push_back(fd_of(name));
                ASSERT_GE(fds.back(), 0);
                handed.push_back({ustring((dir / name).c_str()), fds.back()});
            } else {
                WriteFile(dir / name, "x");
                paths.emplace_back((dir / name).c_str());
            }
        }
        for (const std::string& p : c.extra) paths.emplace_back(p.c_str());
        if (c.hand_pipe) {
            handed.push_back({ustring((dir / "pipe").c_str()), pipe_fds[0]});
            fds.push_back(pipe_fds[0]);
        }
        EXPECT_EQ(flusher.Wait(flusher.Request(paths, handed), kDeadlineMs), c.expected);
        for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "left open: " << fd;
    }
}

TEST(FlusherTickets, StopFlushesWhatWasAskedAndARequestStartsAgain) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    Flusher& flusher = Flusher::getInstance();
    const uint64_t before = flusher.Request({ustring((dir / "file").c_str())});
    flusher.Stop();
    EXPECT_EQ(flusher.State(before), Flusher::kDone);
    const uint64_t after = flusher.Request({ustring((dir / "file").c_str())});
    EXPECT_EQ(flusher.Wait(after, kDeadlineMs), Flusher::kDone);
}

// Workers whose items wait for flushes count themselves as the daemon's task loop does, look
// at their tickets and then wait for work, longer than the test may take: the end of each round
// ends their wait, however it falls between the count, the look and the sleep.
TEST(FlusherTickets, RoundEndWakesTheWorkersThatWaitForTheirTickets) {
    TempDir dir;
    constexpr int kWorkers = 3, kRounds = 150;
    // Far beyond a round's time: a wait that lasts this long was not woken.
    constexpr unsigned kSleepMs = 5000;
    Flusher& flusher = Flusher::getInstance();
    EventManager& events = EventManager::getInstance();
    std::atomic<int> slow{0}, failed{0};
    std::vector<std::unique_ptr<testsupport::BodyTask>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        const std::string file = dir / ("f" + std::to_string(w));
        WriteFile(file, "x");
        workers.push_back(std::make_unique<testsupport::BodyTask>([&, file](Task& self) {
            for (int i = 0; i < kRounds; ++i) {
                const auto start = std::chrono::steady_clock::now();
                const uint64_t ticket = flusher.Request({ustring(file.c_str())});
                for (;;) {
                    Flusher::IdleWaiter waiter(true);
                    const uint64_t seen = events.WorkGeneration();
                    const Flusher::Result state = flusher.State(ticket);
                    if (state != Flusher::kPending) {
                        if (state != Flusher::kDone) ++failed;
                        break;
                    }
                    events.WaitForWork(self, seen, kSleepMs);
                }
                if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kSleepMs)) {
                    ++slow;
                    return;
                }
            }
        }));
    }
    for (auto& w : workers) ASSERT_EQ(w->Run(), 0);
    for (auto& w : workers) w->Join();
    // The flusher's threads end before the event manager they wake is destroyed at exit.
    flusher.Stop();
    EXPECT_EQ(slow.load(), 0) << "a round's end did not end a wait";
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
