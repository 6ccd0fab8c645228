#include "client/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A task whose body the test chooses; it exposes the protected operations.
class TestTask : public Task {
public:
    explicit TestTask(std::function<void(TestTask&)> body = {})
        : Task(nullptr, nullptr), m_body(std::move(body)) {}
    using Task::SetState;
    using Task::Wait;
    using Task::WaitWhilePaused;
    void DoTask() override {
        seen_id.store(GetId());
        if (m_body) m_body(*this);
    }
    std::atomic<int> seen_id{-2};

private:
    std::function<void(TestTask&)> m_body;
};

// The loop every real task has: work, then an interruptible pause, until stopped. Wait
// returns at once while paused, so a paused turn sleeps briefly instead of spinning.
void LoopUntilStopped(TestTask& t) {
    while (t.GetState() != Task::STOP) {
        if (t.Wait(1) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Wait lasts while the state is RUN, WaitWhilePaused while it is PAUSE; another thread's
// state change ends either at once (the waits block on the state, they do not poll it).
TEST(TaskThreads, WaitEndsOnStateChange) {
    enum Action { NONE, STOP_IT, PAUSE_IT, RESUME_IT };
    enum Which { WAIT, WAIT_WHILE_PAUSED };
    struct Case {
        const char* name;
        Which which;
        Task::State state;  // when the wait begins
        unsigned int sec;
        Action action;      // done by another thread after delay_ms
        long delay_ms;
        int rc;             // Wait's result; WaitWhilePaused has none
        long min_ms, max_ms;
    };
    const Case cases[] = {
        {"0 s while running", WAIT, Task::RUN, 0, NONE, 0, 0, 0, 50},
        {"0 s while paused", WAIT, Task::PAUSE, 0, NONE, 0, 0, 0, 50},
        {"0 s while stopped", WAIT, Task::STOP, 0, NONE, 0, 0, 0, 50},
        {"paused: at once", WAIT, Task::PAUSE, 2, NONE, 0, -1, 0, 50},
        {"stopped: at once", WAIT, Task::STOP, 2, NONE, 0, -1, 0, 50},
        {"full time while running", WAIT, Task::RUN, 1, NONE, 0, 0, 1000, 1400},
        {"stop during the wait", WAIT, Task::RUN, 2, STOP_IT, 300, -1, 300, 300 + 150},
        {"pause during the wait", WAIT, Task::RUN, 2, PAUSE_IT, 300, -1, 300, 300 + 150},
        {"paused wait while running: at once", WAIT_WHILE_PAUSED, Task::RUN, 2, NONE, 0, 0, 0,
         50},
        {"paused wait, full time", WAIT_WHILE_PAUSED, Task::PAUSE, 1, NONE, 0, 0, 1000, 1400},
        {"resume during the paused wait", WAIT_WHILE_PAUSED, Task::PAUSE, 2, RESUME_IT, 300, 0,
         300, 300 + 150},
        {"stop during the paused wait", WAIT_WHILE_PAUSED, Task::PAUSE, 2, STOP_IT, 300, 0, 300,
         300 + 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestTask task;
        task.SetState(c.state);
        // Taken before the other thread starts its delay, so that took >= delay_ms holds.
        Clock::time_point start = Clock::now();
        std::thread other;
        if (c.action != NONE) {
            other = std::thread([&task, &c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
                if (c.action == STOP_IT) task.Stop();
                else if (c.action == PAUSE_IT) task.Pause();
                else task.Resume();
            });
        }
        int rc = 0;
        if (c.which == WAIT) rc = task.Wait(c.sec);
        else task.WaitWhilePaused(c.sec * 1000ull);
        long took = MillisSince(start);
        if (other.joinable()) other.join();
        EXPECT_EQ(rc, c.rc);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
    }
}

TEST(TaskThreads, Lifecycle) {
    TestTask never;
    EXPECT_EQ(never.Join(), -1);  // no thread was started
    EXPECT_EQ(never.GetState(), Task::STOP);
    EXPECT_EQ(never.GetId(), -1);

    TestTask task(LoopUntilStopped);
    ASSERT_EQ(task.Run(), 0);
    int first = task.GetId();
    EXPECT_GE(first, 0);
    EXPECT_EQ(task.GetState(), Task::RUN);
    EXPECT_EQ(task.Run(), -1);  // already running: refused, nothing changes
    EXPECT_EQ(task.GetId(), first);

    EXPECT_EQ(task.Pause(), 0);
    EXPECT_EQ(task.GetState(), Task::PAUSE);
    EXPECT_EQ(task.Resume(), 0);
    EXPECT_EQ(task.Stop(), 0);
    EXPECT_EQ(task.Join(), 0);
    EXPECT_EQ(task.GetId(), -1);
    EXPECT_EQ(task.seen_id.load(), first);  // the thread saw its own number, never -1

    // A joined task runs again, with a new number.
    ASSERT_EQ(task.Run(), 0);
    int second = task.GetId();
    EXPECT_GT(second, first);
    task.Stop();
    EXPECT_EQ(task.Join(), 0);
    EXPECT_EQ(task.seen_id.load(), second);

    // A body that ends on its own leaves the task stopped.
    TestTask once([](TestTask&) {});
    ASSERT_EQ(once.Run(), 0);
    EXPECT_EQ(once.Join(), 0);
    EXPECT_EQ(once.GetState(), Task::STOP);
}

TEST(TaskThreads, IdsAreUniqueAcrossStartingThreads) {
    const int starters = 8, per_starter = 8;
    std::vector<std::unique_ptr<TestTask>> tasks;
    for (int i = 0; i < starters * per_starter; ++i) {
        tasks.push_back(std::make_unique<TestTask>(LoopUntilStopped));
    }
    std::vector<std::thread> pool;
    for (int s = 0; s < starters; ++s) {
        pool.emplace_back([&tasks, s] {
            for (int i = 0; i < per_starter; ++i) {
                TestTask& t = *tasks[s * per_starter + i];
                EXPECT_EQ(t.Run(), 0);
                (void)t.GetState();
                (void)t.GetId();
                t.Pause();
            }
        });
    }
    for (auto& th : pool) th.join();

    std::set<int> ids;
    for (auto& t : tasks) {
        ids.insert(t->GetId());
        t->Stop();
    }
    for (auto& t : tasks) {
        EXPECT_EQ(t->Join(), 0);
        EXPECT_GE(t->seen_id.load(), 0);
    }
    EXPECT_EQ(ids.size(), tasks.size());

    // Started one after the other, tasks get consecutive numbers.
    TestTask a, b, c;
    ASSERT_EQ(a.Run(), 0);
    ASSERT_EQ(b.Run(), 0);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_EQ(b.GetId(), a.GetId() + 1);
    EXPECT_EQ(c.GetId(), b.GetId() + 1);
    a.Join();
    b.Join();
    c.Join();
}

TEST(TaskThreads, EscapingExceptionIsLoggedAndStopsTheTask) {
    testsupport::TempDir dir;
    const std::string log = dir / "log";
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log.c_str(), "", 50), 0);
    TestTask thrower([](TestTask&) { throw std::runtime_error("bad state"); });
    TestTask other([](TestTask&) { throw 42; });
    ASSERT_EQ(thrower.Run(), 0);
    ASSERT_EQ(other.Run(), 0);
    EXPECT_EQ(thrower.Join(), 0);
    EXPECT_EQ(other.Join(), 0);
    Logger::Destroy();

    EXPECT_EQ(thrower.GetState(), Task::STOP);
    EXPECT_EQ(other.GetState(), Task::STOP);
    std::string text = testsupport::ReadFile(log);
    EXPECT_NE(text.find("[CRIT] task("), std::string::npos) << text;
    EXPECT_NE(text.find("stopped: bad state\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped: unknown exception\n"), std::string::npos) << text;
}

TEST(TaskDeathTest, DestroyingATaskBeforeItsJoinAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* task = new TestTask(LoopUntilStopped);
            task->Run();
            delete task;
        },
        "destroyed before its thread was joined");
}

}  // namespace
