// The event manager's idle waits on real threads: which news ends a wait for work (a worker's)
// and which a wait for the workers (a puller's, a walk's), and that workers that only ever
// sleep between events, beside such waits, take every event filed while they sleep, one
// event waking one worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/event-manager.h"
#include "tests/client/core/body_task.h"
#include "tests/client/core/event_manager_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using emtest::Ev;
using emtest::FakeWorker;
using testsupport::BodyTask;
using Wants = EventManager::Wants;

class EventManagerWakeConcurrency : public emtest::EventManagerFixture {};

// Each kind of news against one wait of each kind, both asleep when it comes: woken waits end
// at once, the others only at their time limit.
TEST_F(EventManagerWakeConcurrency, EachNewsWakesTheWaitsThatLookForIt) {
    constexpr auto kLimit = std::chrono::milliseconds(2000);
    constexpr auto kPrompt = std::chrono::milliseconds(1500);
    FakeWorker holder;
    uint64_t ticket = 0;
    struct Case {
        const char* name;
        std::function<void()> before;  // done before the waits start
        std::function<void()> news;
        bool wakes_work, wakes_done;
    };
    const Case cases[] = {
        {"local event filed", [] {},
         [] { Mgr().PushLocalEvent(Ev(1, Event::EV_MODIFY, "/a")); }, true, false},
        {"server event filed", [] {},
         [] { Mgr().PushServerEvent(Ev(1, Event::EV_CREATE, "/b")); }, true, false},
        {"walk filed", [] {}, [] { Mgr().IssueExpand(1, "/d"); }, true, false},
        {"event done",
         [&] {
             Mgr().PushServerEvent(Ev(1, Event::EV_CREATE, "/c"));
             Event ev;
             ASSERT_EQ(Mgr().PullEvent(&holder, ev), 0);
         },
         [&] {
             Event next;
             EXPECT_EQ(Mgr().DoneEvent(&holder, next), 0);
         },
         true, true},
        {"parked event done",
         [&] {
             Mgr().PushServerEvent(Ev(1, Event::EV_CREATE, "/p"));
             Event ev;
             ASSERT_EQ(Mgr().PullEvent(&holder, ev), 0);
             ASSERT_EQ(Mgr().ParkEvent(&holder, 7, ticket), 0);
         },
         [&] {
             Event next;
             EXPECT_EQ(Mgr().DoneParkedEvent(ticket, &holder, false, next), 0);
         },
         true, true},
        {"flush round ended", [] {}, [] { Mgr().WakeWorkers(); }, true, false},
        {"wake", [] {}, [] { Mgr().Wake(); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mgr().Clear();
        c.before();
        if (HasFatalFailure()) return;
        std::atomic<int> asleep{0};
        Clock::duration took[2];
        bool woken[2];
        std::vector<std::unique_ptr<BodyTask>> waits;
        for (int i = 0; i < 2; ++i) {
            waits.push_back(std::make_unique<BodyTask>([&, i](Task& self) {
                const uint64_t seen = Mgr().WorkGeneration();
                ++asleep;
                const Clock::time_point start = Clock::now();
                woken[i] = Mgr().WaitForWork(self, seen, kLimit.count(),
                                             i == 0 ? Wants::kWork : Wants::kDone);
                took[i] = Clock::now() - start;
            }));
            ASSERT_EQ(waits.back()->Run(), 0);
        }
        while (asleep.load() < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both in their wait
        c.news();
        for (auto& w : waits) w->Join();
        const bool expect[2] = {c.wakes_work, c.wakes_done};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "wait for work" : "wait for the workers");
            EXPECT_TRUE(woken[i]);  // the generation moved either way
            if (expect[i]) {
                EXPECT_LT(took[i], kPrompt);
            } else {
                EXPECT_GE(took[i], kLimit);
            }
        }
    }
}

// Workers that, as the daemon's do, sleep whenever nothing is ready (for longer than the whole
// test may take), beside a puller-like and a walk-like wait for the workers that must not take
// their wake-ups: bursts of pushes that come while all are asleep, merges into held events and
// events of folders in work are all carried out, and promptly.
TEST_F(EventManagerWakeConcurrency, SleepingWorkersTakeEveryEventFiledWhileTheySleep) {
    constexpr int kWorkers = 4, kEvents = 1500;
    constexpr unsigned kSleepMs = 60000;
    std::atomic<bool> working{true};
    std::atomic<long> completed{0};
    std::vector<std::unique_ptr<FakeWorker>> ids(kWorkers);
    std::vector<std::unique_ptr<BodyTask>> tasks;
    for (int i = 0; i < kWorkers; ++i) {
        ids[i] = std::make_unique<FakeWorker>();
        tasks.push_back(std::make_unique<BodyTask>([&, i](Task& self) {
            while (working) {
                const uint64_t seen = Mgr().WorkGeneration();
                Event ev;
                if (Mgr().PullEvent(ids[i].get(), ev) != 0) {
                    Mgr().WaitForWork(self, seen, kSleepMs);
                    continue;
                }
                Event next;
                while (Mgr().DoneEvent(ids[i].get(), next) == -1) {
                }
                ++completed;
            }
        }));
    }
    for (int i = 0; i < 2; ++i) {
        tasks.push_back(std::make_unique<BodyTask>([&](Task& self) {
            while (working) Mgr().WaitForWork(self, Mgr().WorkGeneration(), kSleepMs, Wants::kDone);
        }));
    }
    for (auto& t : tasks) ASSERT_EQ(t->Run(), 0);

    std::mt19937 rng(11);
    for (int n = 0; n < kEvents;) {
        // A burst, then a pause long enough for every worker to fall asleep.
        for (int burst = 1 + rng() % 6; burst > 0 && n < kEvents; --burst, ++n) {
            const uint64_t sess = 1 + rng() % 2;
            switch (rng() % 4) {
            case 0:  // a folder, and a file in it that waits for the folder's event
                Mgr().PushServerEvent(Ev(sess, Event::EV_CREATE, "/d" + std::to_string(n),
                                         Event::F_DIR));
                Mgr().PushServerEvent(
                    Ev(sess, Event::EV_CREATE, "/d" + std::to_string(n) + "/f"));
                break;
            case 1:  // a path that is often in work: merges into the held event
                Mgr().PushLocalEvent(Ev(sess, Event::EV_MODIFY, "/hot" + std::to_string(rng() % 3),
                                        0, "L" + std::to_string(n)));
                break;
            default:
                Mgr().PushLocalEvent(Ev(sess, Event::EV_MODIFY, "/f" + std::to_string(n)));
                break;
            }
        }
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    auto drained = [&] {
        return Mgr().GetAllPendingEventCount(1) == 0 && Mgr().GetAllPendingEventCount(2) == 0 &&
               EventManagerTestAccess::Workers() == 0;
    };
    while (!drained() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(drained()) << "session 1: " << Mgr().GetAllPendingEventCount(1)
                           << " pending, session 2: " << Mgr().GetAllPendingEventCount(2)
                           << ", held: " << EventManagerTestAccess::Workers();
    EXPECT_GT(completed.load(), kEvents / 2);
    working = false;
    for (auto& t : tasks) t->Stop();
    Mgr().Wake();
    for (auto& t : tasks) t->Join();
    EXPECT_EQ(EventManagerTestAccess::CheckTrees(), "");
}

}  // namespace
