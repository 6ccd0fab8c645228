// The worker's task loop with real threads, the event manager and the registry, the
// operations scripted: which operation each event reaches, what intake does with removed,
// paused and non-recursive sessions, follow-up events, what the loop does with each kind of
// result, the file-status row and the "recent_file" report of a finished event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/server/connection-pool.h"
#include "client/core/session/ui-ipc.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "tests/client/core/filter_fixture.h"
#include "tests/client/core/ui_listener_fixture.h"
#include "tests/client/core/worker_fixture.h"

namespace {

using namespace std::chrono_literals;
using wtest::MakeEvent;
using wtest::WaitUntil;
using wtest::SessionFiles;
using wtest::WorkerProbe;
using Op = WorkerProbe::Op;

const char* OpName(Op op) {
    switch (op) {
    case Op::kUploadLocal: return "upload";
    case Op::kDownloadRemote: return "download";
    case Op::kRemoveRemote: return "remove-remote";
    case Op::kRemoveLocal: return "remove-local";
    case Op::kExpandDeleteEvent: return "expand-delete";
    case Op::kExpand: return "expand";
    case Op::kRescan: return "rescan";
    }
    return "?";
}


// One session registered, the event manager empty, short waits, and a worker whose
// operations record "<op> <path>" and answer by `answer`.
class WorkerLoopThread : public ::testing::Test {
protected:
    void SetUp() override {
        EventManager::getInstance().Clear();
        Worker::kHandBackWaitSec = 0;
        Worker::kRetryFirstMs = 0;
        Worker::ForgetSetAside();  // the same session and sync ids come back in every test
        s.Register(false);
        w.Script([this](Op op) {
            std::string path = w.context.current_event.m_path.c_str_utf8();
            int r;
            {
                std::lock_guard<std::mutex> lock(m);
                calls.push_back(std::string(OpName(op)) + " " + path);
            }
            r = answer ? answer(op, path) : 0;
            return r;
        });
    }
    void TearDown() override {
        Stop();
        EventManager::getInstance().Clear();
        Worker::kHandBackWaitSec = 2;
        Worker::kRetryFirstMs = 1000;
    }
    void Start() { ASSERT_EQ(w.Run(), 0); }
    void Stop() {
        w.Stop();
        w.Join();
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
    size_t CallCount() { return Calls().size(); }
    int Pending() { return EventManager::getInstance().GetAllPendingEventCount(s.entry.sess_id); }
    void Local(const std::string& path, Event::Type type, uint32_t mode = 0) {
        EventManager::getInstance().PushLocalEvent(MakeEvent(s.entry.sess_id, path, type, mode));
    }
    void Server(const std::string& path, Event::Type type, uint32_t mode = 0) {
        Event ev = MakeEvent(s.entry.sess_id, path, type, mode);
        ev.m_sync_id = ev.m_max_id = 9;
        EventManager::getInstance().PushServerEvent(ev);
    }

    SessionFiles s;
    WorkerProbe w;
    std::mutex m;
    std::vector<std::string> calls;
    std::function<int(Op, const std::string&)> answer;
};

TEST_F(WorkerLoopThread, DispatchByOriginTypeAndFlags) {
    Local("/up.txt", Event::EV_CREATE);
    Local("/gone.txt", Event::EV_REMOVE);
    Server("/down.txt", Event::EV_CREATE);
    Server("/srv-gone.txt", Event::EV_REMOVE);
    Server("/srv-dir", Event::EV_MODIFY, Event::F_DIR);
    EventManager::getInstance().IssueExpand(s.entry.sess_id, "/newdir");
    EventManager::getInstance().IssueRescan(s.entry.sess_id, "/old", false);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 7 && Pending() == 0; })) << testing::PrintToString(Calls()) << " pending " << Pending();
    std::vector<std::string> got = Calls();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"download /down.txt", "download /srv-dir",
                                             "expand /newdir", "remove-local /srv-gone.txt",
                                             "remove-remote /gone.txt", "rescan /old",
                                             "upload /up.txt"}));
}

TEST_F(WorkerLoopThread, SubFolderRescanFlagsGoToTheDeleteExpansion) {
    // A folder event merged onto a pending remove carries a sub-folder rescan flag.
    WorkerProbe probe;
    for (uint32_t flag : {Event::F_LOCAL_SUBDIR_RESCAN, Event::F_SERVER_SUBDIR_RESCAN,
                          Event::F_LOCAL_SUBDIR_RESCAN_STAT, Event::F_SERVER_SUBDIR_RESCAN_STAT}) {
        std::vector<Op> ran;
        probe.Script([&](Op op) {
            ran.push_back(op);
            return 0;
        });
        probe.Prepare(s, MakeEvent(s.entry.sess_id, "/d", Event::EV_CREATE, Event::F_DIR | flag |
                                                                                Event::F_SERVER));
        EXPECT_EQ(probe.ProcessEvent(), 0);
        EXPECT_EQ(ran, std::vector<Op>{Op::kExpandDeleteEvent}) << flag;
    }
}

TEST_F(WorkerLoopThread, RemovedSessionCompletesWithoutWork) {
    Local("/a.txt", Event::EV_MODIFY);
    Registry::getInstance().Clear(s.entry.sess_id);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WorkerLoopThread, PausedSessionWaitsButWalksRun) {
    Registry::getInstance().SetPause(s.entry.sess_id, true);
    EventManager::getInstance().IssueRescan(s.entry.sess_id, "/sub", false);
    EventManager::getInstance().IssueExpand(s.entry.sess_id, "/d");
    Start();
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 2; }));
    Local("/a.txt", Event::EV_MODIFY);
    Server("/b.txt", Event::EV_MODIFY);
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> got = Calls();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"expand /d", "rescan /sub"}));
    EXPECT_EQ(Pending(), 2);  // handed back, waiting for "resume"
    Registry::getInstance().SetPause(s.entry.sess_id, false);
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 4 && Pending() == 0; }));
}

// An idle worker does not sleep out its wait when work is filed: it takes a new event, and
// the one a completion releases (a file behind its new folder), at once.
TEST_F(WorkerLoopThread, IdleWorkerIsWokenByFiledAndReleasedWork) {
    Worker::kIdleWaitSec = 30;
    Start();
    std::this_thread::sleep_for(300ms);  // asked, found nothing, now idle
    const auto start = std::chrono::steady_clock::now();
    Local("/d", Event::EV_CREATE, Event::F_DIR);
    Local("/d/f.txt", Event::EV_CREATE);
    const bool both = WaitUntil([&] { return CallCount() >= 2 && Pending() == 0; });
    const auto took = std::chrono::steady_clock::now() - start;
    // A stop still ends the long idle wait promptly.
    const auto stop = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    Worker::kIdleWaitSec = 1;
    ASSERT_TRUE(both);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"upload /d", "upload /d/f.txt"}));
    EXPECT_LT(took, 10s);
}

// A worker with nothing to do but a parked record commits it once its flush ends: the end of
// the flusher's round wakes its idle wait (30 s here).
TEST_F(WorkerLoopThread, IdleWorkerCommitsItsParkedRecordWhenItsFlushEnds) {
    Worker::kIdleWaitSec = 30;
    answer = [&](Op op, const std::string& path) {
        if (op != Op::kUploadLocal) return 0;
        ClientFileEventInfo r;
        r.path = path.c_str();
        r.syncID = 3;
        r.isExist = 1;
        return w.Submit(w.PendingFor(r, false));
    };
    Start();
    Local("/f.txt", Event::EV_CREATE);
    const bool committed =
        WaitUntil([&] { return s.Sql("SELECT syncID FROM eventinfo;") == "3\n"; }, 10s);
    Stop();
    Worker::kIdleWaitSec = 1;
    EXPECT_TRUE(committed);
}

// The records of a busy worker's finished files wait a moment to share one commit; none is
// left waiting when the worker runs out of events (the idle wait is 30 s here) or is stopped
// while it carries the last one: every record arrives and every event completes.
TEST_F(WorkerLoopThread, GatheredRecordsAllCommitWhenTheWorkerIdlesOrStops) {
    constexpr int kFiles = 40;
    Worker::kIdleWaitSec = 30;
    struct Case {
        const char* name;
        uint64_t base;  // the records' sync ids
        bool stop_in_last;
    } cases[] = {{"runs out of events", 100, false}, {"stopped in the last event", 200, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        std::atomic<bool> release{false};
        std::atomic<int> done{0};
        w.Script([&](Op) {
            const std::string path = w.context.current_event.m_path.c_str_utf8();
            {
                std::lock_guard<std::mutex> lock(m);
                calls.push_back(path);
            }
            const int n = std::stoi(path.substr(2));
            if (c.stop_in_last && n == kFiles - 1) {
                while (!release.load()) std::this_thread::sleep_for(1ms);
            }
            ClientFileEventInfo rec;
            rec.path = path.c_str();
            rec.isExist = 1;
            rec.syncID = rec.maxSyncID = c.base + static_cast<uint64_t>(n);
            rec.fileSize = static_cast<uint64_t>(n);
            ++done;
            return w.Submit(w.PendingFor(rec, false));
        });
        for (int i = 0; i < kFiles; ++i) Local("/f" + std::to_string(i), Event::EV_MODIFY);
        Start();
        if (c.stop_in_last) {
            ASSERT_TRUE(WaitUntil([&] { return CallCount() == kFiles; }, 10s));
            w.Stop();
            release = true;
            w.Join();
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Pending() == 0; }, 10s));
        }
        EXPECT_EQ(done.load(), kFiles);
        for (int i = 0; i < kFiles; ++i) {
            ClientFileEventInfo rec;
            ASSERT_EQ(s.entry.event_db->getEventInfo(("/f" + std::to_string(i)).c_str(), rec), 1)
                << i;
            EXPECT_EQ(rec.syncID, c.base + static_cast<uint64_t>(i));
        }
        EXPECT_EQ(Pending(), 0);
        Stop();
    }
    Worker::kIdleWaitSec = 1;
}

// A resume sets a paused session's events going at once: the event manager held them back, so
// no worker took one and sleeps out kHandBackWaitSec (30 s here) after giving it back, and a
// worker whose transfer the pause's drop stopped takes its event again at once. A stop ends the
// wait at once too.
TEST_F(WorkerLoopThread, ResumeEndsTheHandBackWait) {
    Worker::kHandBackWaitSec = 30;
    Worker::kIdleWaitSec = 30;
    struct Case {
        const char* name;
        bool paused_first;  // the session is paused before the event is filed
    } cases[] = {
        {"event of a paused session", true},
        {"transfer stopped by the pause's drop", false},
    };
    const uint64_t id = s.entry.sess_id;
    // The operation pauses the session and stops itself as the drop would, the first time.
    auto dropped_once = [&](Op, const std::string&) {
        if (CallCount() > 1) return 0;
        Registry::getInstance().SetPause(id, true);
        w.SetAbort(true);
        return static_cast<int>(ERR_INT);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        Registry::getInstance().SetPause(id, c.paused_first);
        if (c.paused_first) {
            answer = nullptr;
        } else {
            answer = dropped_once;
        }
        Start();
        Local("/f.txt", Event::EV_MODIFY);
        std::this_thread::sleep_for(300ms);  // held back, or taken and given back, by now
        EXPECT_EQ(CallCount(), c.paused_first ? 0u : 1u);
        const auto resumed = std::chrono::steady_clock::now();
        Registry::getInstance().SetPause(id, false);
        EventManager::getInstance().Wake();  // what "resume" does
        EXPECT_TRUE(WaitUntil([&] { return Pending() == 0; }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - resumed, 10s);
        EXPECT_EQ(CallCount(), c.paused_first ? 1u : 2u);
        Stop();
    }
    // Given back and waiting in the paused session, then stopped: the stop is not held up.
    calls.clear();
    answer = dropped_once;
    Start();
    Local("/g.txt", Event::EV_MODIFY);
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 1; }));
    std::this_thread::sleep_for(300ms);
    const auto stop = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    EXPECT_EQ(CallCount(), 1u);
    Registry::getInstance().SetPause(id, false);
    Worker::kIdleWaitSec = 1;
}

// A rescan of a large folder stops once the session has kWalkQueueBound events queued, so the
// tree never holds the folder whole: it leaves the rest for later rather than hold its worker,
// so that its worker (even a lone one) takes the events too, and goes on from where it stood,
// each file uploaded once. A paused session's walk (a new session's first rescan) stops at the bound until the
// resume, and then every file still goes through.
TEST_F(WorkerLoopThread, LargeWalkWaitsForRoomWhereSomeoneTakesTheEvents) {
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) testsupport::WriteFile(s.local + "/f" + std::to_string(i), "x");
    const size_t bound = Worker::kWalkQueueBound;
    Worker::kWalkQueueBound = 20;
    struct Case {
        const char* name;
        int workers;
        bool paused;
        bool bounded;  // the queue stays near the bound
    } cases[] = {
        {"two workers", 2, false, true},
        {"one worker", 1, false, true},
        {"paused session", 2, true, true},
    };
    const uint64_t id = s.entry.sess_id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventManager::getInstance().Clear();
        Registry::getInstance().SetPause(id, c.paused);
        std::atomic<int> uploads{0};
        std::mutex uploaded_lock;
        std::multiset<std::string> uploaded;
        std::map<WorkerProbe*, int> by_worker;
        std::vector<std::unique_ptr<WorkerProbe>> workers;
        for (int i = 0; i < c.workers; ++i) {
            workers.push_back(std::make_unique<WorkerProbe>());
            WorkerProbe* p = workers.back().get();
            p->Script([&, p](Op op) {
                if (op == Op::kRescan) return p->Rescan();
                std::this_thread::sleep_for(1ms);
                {
                    std::lock_guard<std::mutex> lock(uploaded_lock);
                    uploaded.insert(p->context.current_event.m_path.c_str_utf8());
                    ++by_worker[p];
                }
                ++uploads;
                return 0;
            });
        }
        // Every loop runs before the walk starts: a walk alone in its process does not wait.
        for (auto& p : workers) ASSERT_EQ(p->Run(), 0);
        ASSERT_TRUE(WaitUntil([&] { return WorkerProbe::running_workers.load() == c.workers; },
                              10s));
        EventManager::getInstance().IssueRescan(id, "/", false);
        int most = 0;
        if (c.paused) {
            EXPECT_TRUE(WaitUntil([&] { return Pending() > 20; }, 30s));
            std::this_thread::sleep_for(300ms);
            most = Pending();
            EXPECT_EQ(uploads.load(), 0);
            Registry::getInstance().SetPause(id, false);
            EventManager::getInstance().Wake();
        }
        const bool walked = WaitUntil([&] {
            most = std::max(most, Pending());
            return uploads.load() == kFiles && Pending() == 0;
        }, 30s);
        for (auto& p : workers) p->Stop();
        for (auto& p : workers) p->Join();
        EXPECT_TRUE(walked) << "pending " << Pending() << ", uploads " << uploads.load();
        std::multiset<std::string> expected;
        for (int i = 0; i < kFiles; ++i) expected.insert("/f" + std::to_string(i));
        EXPECT_TRUE(uploaded == expected) << uploaded.size() << " uploads";
        // The worker that walks takes its share too, also once a paused session is resumed
        // (a walk that held its worker would leave it the last few at most).
        for (auto& p : workers) EXPECT_GE(by_worker[p.get()], kFiles / 10);
        if (c.bounded) {
            EXPECT_LE(most, 20 + 8);
        } else {
            EXPECT_GT(most, 100);
        }
    }
    Worker::kWalkQueueBound = bound;
}

// A paused session's walk that waits for room ends when the session is removed: nothing would
// ever take its events, and the worker must not wait for a resume that cannot come.
TEST_F(WorkerLoopThread, WaitingWalkOfARemovedSessionEnds) {
    for (int i = 0; i < 100; ++i) testsupport::WriteFile(s.local + "/f" + std::to_string(i), "x");
    const size_t bound = Worker::kWalkQueueBound;
    Worker::kWalkQueueBound = 20;
    Registry::getInstance().SetPause(s.entry.sess_id, true);
    std::atomic<bool> walked{false};
    WorkerProbe other;
    // Either worker may take the rescan.
    for (WorkerProbe* p : {&w, &other}) {
        p->Script([p, &walked](Op op) {
            int r = 0;
            if (op == Op::kRescan) {
                r = p->Rescan();
                if (r != Worker::kWalkLeft) walked = true;
            }
            return r;
        });
    }
    Start();
    ASSERT_EQ(other.Run(), 0);
    ASSERT_TRUE(WaitUntil([] { return WorkerProbe::running_workers.load() == 2; }, 10s));
    EventManager::getInstance().IssueRescan(s.entry.sess_id, "/", false);
    EXPECT_TRUE(WaitUntil([&] { return Pending() > 20; }, 30s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(walked.load());
    Registry::getInstance().Clear(s.entry.sess_id);
    EXPECT_TRUE(WaitUntil([&] { return walked.load(); }, 10s));
    EXPECT_LE(Pending(), 20 + 8);
    other.Stop();
    other.Join();
    Worker::kWalkQueueBound = bound;
}

// A folder event that replaced a local remove expands into the events of the folder's
// children, filed below the folder while its worker holds the folder's event: none of them can
// go out before that event is done, so many of them must not make the worker wait for the
// others to take them.
TEST_F(WorkerLoopThread, DeleteExpansionDoesNotWaitForTheChildrenItFiles) {
    constexpr int kFiles = 100;
    std::filesystem::create_directory(s.local + "/d");
    for (int i = 0; i < kFiles; ++i) testsupport::WriteFile(s.local + "/d/f" + std::to_string(i), "x");
    const size_t bound = Worker::kWalkQueueBound;
    Worker::kWalkQueueBound = 20;
    std::atomic<int> uploads{0};
    WorkerProbe other;
    for (WorkerProbe* p : {&w, &other}) {
        p->Script([p, &uploads](Op op) {
            if (op == Op::kExpandDeleteEvent) return p->ExpandDeleteEvent();
            ++uploads;
            return 0;
        });
    }
    Start();
    ASSERT_EQ(other.Run(), 0);
    ASSERT_TRUE(WaitUntil([] { return WorkerProbe::running_workers.load() == 2; }, 10s));
    Local("/d", Event::EV_CREATE, Event::F_DIR | Event::F_LOCAL_SUBDIR_RESCAN);
    const bool drained =
        WaitUntil([&] { return uploads.load() >= kFiles + 1 && Pending() == 0; }, 20s);
    other.Stop();
    other.Join();
    Worker::kWalkQueueBound = bound;
    // Each child, then the folder itself once more (its own event after the expansion).
    EXPECT_TRUE(drained) << "pending " << Pending() << ", uploads " << uploads.load();
    EXPECT_EQ(uploads.load(), kFiles + 1);
}

TEST_F(WorkerLoopThread, NonRecursiveSessionKeepsTheTopLevel) {
    s.entry.recursive = false;
    s.Register(false);
    Local("/top.txt", Event::EV_MODIFY);
    Local("/d/below.txt", Event::EV_MODIFY);
    Local("/d", Event::EV_CREATE, Event::F_DIR);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0 && CallCount() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"upload /top.txt"}));
    Stop();
    // A folder event of the root itself is carried out.
    WorkerProbe probe;
    probe.context.current_event = MakeEvent(s.entry.sess_id, "/", Event::EV_MODIFY, Event::F_DIR | Event::F_SERVER);
    EXPECT_EQ(probe.UpdateContext(), 0);
    EXPECT_EQ(probe.GetFullPath(), s.entry.local_path);
}

TEST_F(WorkerLoopThread, FollowUpRunsNextWithoutAskingAgain) {
    Local("/f.txt", Event::EV_MODIFY);
    Local("/g.txt", Event::EV_MODIFY);
    std::atomic<int> f_runs{0};
    answer = [&](Op, const std::string& path) {
        // A newer change of the same path arrives while the first is in work.
        if (path == "/f.txt" && f_runs++ == 0) Local("/f.txt", Event::EV_MODIFY);
        return 0;
    };
    Start();
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 3 && Pending() == 0; }));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"upload /f.txt", "upload /f.txt", "upload /g.txt"}));
    Stop();
}

TEST_F(WorkerLoopThread, RepeatedExpandRunsOnce) {
    EventManager::getInstance().IssueExpand(s.entry.sess_id, "/d");
    std::atomic<int> runs{0};
    answer = [&](Op, const std::string&) {
        if (runs++ == 0) EventManager::getInstance().IssueExpand(s.entry.sess_id, "/d");
        return 0;
    };
    Start();
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 2 && Pending() == 0; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"expand /d", "expand /d"}));
    Stop();
}

TEST_F(WorkerLoopThread, ResultsKeepRetryOrGiveBack) {
    // Per path the answers of successive runs; every path ends done.
    struct Case {
        const char* path;
        std::vector<int> answers;
    } cases[] = {
        {"/retry.txt", {ERR_IO, ERR_TIMEOUT, 0}},
        {"/back.txt", {ERR_INT, 0}},
        {"/no-action.txt", {ERR_VIEW_PATH, 0}},  // retried as a retry is
        {"/unknown.txt", {1, 0}},
        {"/sys.txt", {ERR_SYS, ERR_SYS, ERR_SYS, ERR_SYS, 0}},
        // Failures that are no fault of the item are not bounded.
        {"/offline.txt", {ERR_IO, ERR_IO, ERR_QUOTA, ERR_IO, ERR_TIMEOUT, ERR_IO, ERR_IO, 0}},
    };
    std::map<std::string, size_t> runs;
    std::map<std::string, bool> cache_seen;
    answer = [&](Op, const std::string& path) {
        for (const Case& c : cases) {
            if (path != c.path) continue;
            const size_t k = runs[path]++;
            // A retry keeps the request cache; a hand-back clears it.
            if (k > 0) cache_seen[path] = w.cached_request.hasMember("_resume_token");
            w.cached_request["_resume_token"] = "t";
            return k < c.answers.size() ? c.answers[k] : 0;
        }
        return 0;
    };
    for (const Case& c : cases) Local(c.path, Event::EV_MODIFY);
    Start();
    ASSERT_TRUE(WaitUntil([&] {
        return Pending() == 0 && CallCount() >= 20;
    }));
    Stop();
    for (const Case& c : cases) EXPECT_EQ(runs[c.path], c.answers.size()) << c.path;
    EXPECT_TRUE(cache_seen["/retry.txt"]);
    EXPECT_FALSE(cache_seen["/back.txt"]);
    EXPECT_TRUE(cache_seen["/no-action.txt"]);
}

// An item that always fails: it is tried kItemAttempts times, never holds the worker while it
// waits, is set aside with one ERROR naming it, and everything else goes on meanwhile.
TEST_F(WorkerLoopThread, AFailingItemIsSetAsideWithoutHoldingTheRest) {
    fdbtest::LogCapture log("worker_debug");
    Worker::kRetryFirstMs = 100;
    Worker::kRetryLongestMs = 400;
    std::atomic<int> poison_runs{0};
    std::atomic<bool> good_while_waiting{false};
    answer = [&](Op, const std::string& path) -> int {
        if (path == "/poison.bin") {
            ++poison_runs;
            return ERR_SERVER;
        }
        if (poison_runs.load() > 0 && poison_runs.load() < 5) good_while_waiting = true;
        return 0;
    };
    Server("/poison.bin", Event::EV_MODIFY);
    for (int i = 0; i < 20; ++i) Local("/good" + std::to_string(i), Event::EV_MODIFY);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }, std::chrono::seconds(20)));
    Stop();
    Worker::kRetryLongestMs = 16000;
    EXPECT_EQ(poison_runs.load(), static_cast<int>(Worker::kItemAttempts));
    EXPECT_EQ(CallCount(), 20u + Worker::kItemAttempts);
    EXPECT_TRUE(good_while_waiting.load());
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find("is set aside"); at != std::string::npos;
         at = text.find("is set aside", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(log.Has("/poison.bin' is set aside after 5 failed attempts (Server error)"))
        << text;
}

// Failures that say nothing of the item are never counted against it: an attempt whose
// transfer was aborted (the runner resets the flag before the loop looks), a request that
// found no pool or could not open its connection, and the server's "access denied" (a
// session error). Each row fails twice the bound of the item's own failures, then passes:
// the item is never set aside.
TEST_F(WorkerLoopThread, FailuresThatAreNotTheItemsNeverSetItAside) {
    fdbtest::LogCapture log("worker_debug");
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto pool_at = [](int port) {
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = port;
        info.use_ssl = false;
        return std::make_unique<ConnectionPool>(info, ProxyInfo{}, TunnelInfo{}, 1);
    };
    auto request = [&] {
        PObject reply;
        return w.ServerRequest(1, [](Channel&) { return 0; }, reply);
    };
    struct Case {
        const char* what;
        int port;  // of the pool; 0: none
        std::function<int()> fail;
    } cases[] = {
        {"an aborted transfer", 0,
         [&] {
             w.SetAbort(true);
             return w.streamErr2DaemonErr(static_cast<int>(PStream::StreamError::ERR_IO));
         }},
        {"no pool yet", 0, request},
        {"nothing listening", ntohs(addr.sin_port), request},
        {"a port no connection can have", 70000, request},
        {"access denied by the server", 0, [] { return ERR_PERMISS; }},
    };
    const int fails = 2 * static_cast<int>(Worker::kItemAttempts);
    const Case* now = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> last{0};
    answer = [&](Op, const std::string&) -> int {
        if (runs++ >= fails) return 0;
        const int r = now->fail();
        last = r;
        return r;
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ConnectionPool> pool = c.port ? pool_at(c.port) : nullptr;
        g_pool.store(pool.get());
        now = &c;
        runs = 0;
        last = 0;
        Local("/" + std::to_string(&c - cases) + ".txt", Event::EV_MODIFY);
        // Done once the operation has returned: the pool is no longer borrowed.
        EXPECT_TRUE(WaitUntil([&] { return Pending() == 0; }, std::chrono::seconds(20)));
        g_pool.store(nullptr);
        EXPECT_EQ(runs.load(), fails + 1);
        EXPECT_NE(last.load(), 0);
        EXPECT_FALSE(log.Has("is set aside")) << log.Text();
    }
    Stop();
    close(held);
}

// Each operation says that it could not get its channel in its own words, with no pool and
// with a pool whose port nothing listens on; a failure of the request itself does not.
TEST_F(WorkerLoopThread, EachOperationNamesAChannelItCouldNotEstablish) {
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = ntohs(addr.sin_port);
    info.use_ssl = false;
    ConnectionPool nowhere(info, ProxyInfo{}, TunnelInfo{}, 1);
    testsupport::WriteFile(s.local + "/up.txt", "up");
    ClientFileEventInfo gone;
    gone.path = "/gone.txt";
    gone.syncID = gone.maxSyncID = 3;
    gone.isExist = 1;
    ASSERT_EQ(s.entry.event_db->setEventInfo(gone), 0);
    Event down = MakeEvent(s.entry.sess_id, "/down.txt", Event::EV_CREATE, Event::F_SERVER);
    down.m_sync_id = down.m_max_id = 4;
    down.m_data_size = 4;
    down.m_data_hash = "0123456789abcdef0123456789abcdef";
    struct Case {
        Event ev;
        std::function<int()> run;
        const char* line;
    } cases[] = {
        {MakeEvent(s.entry.sess_id, "/up.txt", Event::EV_CREATE), [&] { return w.UploadLocal(); },
         "UploadFile: Failed to establish communication channel.\n"},
        {down, [&] { return w.DownloadRemote(); },
         "DownloadRemote: Failed to establish communication channel "},
        {MakeEvent(s.entry.sess_id, "/gone.txt", Event::EV_REMOVE),
         [&] { return w.RemoveRemote(); },
         "): RemoveRemote: Failed to establish communication channel. "},
    };
    for (ConnectionPool* pool : {static_cast<ConnectionPool*>(nullptr), &nowhere}) {
        g_pool.store(pool);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.line) + (pool ? " (nothing listening)" : " (no pool)"));
            fdbtest::LogCapture log("worker_debug");
            w.Prepare(s, c.ev);
            EXPECT_LT(c.run(), 0);
            EXPECT_TRUE(log.Has(c.line)) << log.Text();
            EXPECT_TRUE(w.ChannelFailed());
            w.ClearCache();
            w.context.clear();
        }
    }
    g_pool.store(nullptr);
    close(held);
}

// A retry waits in the tree, not in the worker: with one worker and a long delay, later
// events are carried out while the failed one waits, and it is still pending.
TEST_F(WorkerLoopThread, ARetryWaitHoldsNoWorker) {
    Worker::kRetryFirstMs = 60000;
    std::atomic<int> first_runs{0};
    answer = [&](Op, const std::string& path) -> int {
        if (path == "/first.txt") return ++first_runs == 1 ? ERR_IO : 0;
        return 0;
    };
    Local("/first.txt", Event::EV_MODIFY);
    Local("/second.txt", Event::EV_MODIFY);
    Local("/third.txt", Event::EV_MODIFY);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"upload /first.txt", "upload /second.txt",
                                                 "upload /third.txt"}));
    EXPECT_EQ(Pending(), 1);
    // A newer change of the waiting path is carried out at once.
    Local("/first.txt", Event::EV_MODIFY, 0);
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }));
    EXPECT_EQ(first_runs.load(), 2);
    Stop();
}

// A name no file system here can hold never reaches an operation.
TEST_F(WorkerLoopThread, OverLongNameIsSetAsideAtOnce) {
    fdbtest::LogCapture log("worker_debug");
    const std::string longname = "/d/" + std::string(300, 'n') + ".txt";
    Server(longname, Event::EV_MODIFY);
    Local("/fine.txt", Event::EV_MODIFY);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0 && CallCount() >= 1; }));
    Stop();
    EXPECT_EQ(Calls(), std::vector<std::string>{"upload /fine.txt"});
    EXPECT_TRUE(log.Has("is set aside at once (a name longer than the file system allows)"))
        << log.Text();
}

// A batch pulled again brings its set-aside changes back unchanged: they are not tried again
// (one ERROR each in all), while the path's next change is.
TEST_F(WorkerLoopThread, ASetAsideServerChangeWaitsForThePathsNextChange) {
    fdbtest::LogCapture log("worker_debug");
    Worker::kRetryFirstMs = 50;
    Worker::kRetryLongestMs = 100;
    std::atomic<int> poison_runs{0};
    answer = [&](Op, const std::string& path) -> int {
        if (path != "/poison.bin") return 0;
        ++poison_runs;
        return ERR_SERVER;
    };
    const std::string longname = "/" + std::string(300, 'n');
    auto count = [&](const char* what) {
        const std::string text = log.Text();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    Start();
    for (int pull = 0; pull < 2; ++pull) {
        Server("/poison.bin", Event::EV_MODIFY);
        Server(longname, Event::EV_MODIFY);
        ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(poison_runs.load(), static_cast<int>(Worker::kItemAttempts));
    EXPECT_EQ(count("is set aside"), 2u) << log.Text();
    EXPECT_EQ(count("was set aside and has not changed since"), 2u) << log.Text();

    Event next = MakeEvent(s.entry.sess_id, "/poison.bin", Event::EV_MODIFY, 0);
    next.m_sync_id = next.m_max_id = 10;
    EventManager::getInstance().PushServerEvent(next);
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }, std::chrono::seconds(20)));
    Stop();
    Worker::kRetryLongestMs = 16000;
    EXPECT_EQ(poison_runs.load(), 2 * static_cast<int>(Worker::kItemAttempts));
    EXPECT_EQ(count("is set aside"), 3u) << log.Text();
}

TEST_F(WorkerLoopThread, FinishedEventClearsItsStatusRowAndReports) {
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    answer = [&](Op, const std::string& path) {
        w.notify_event_type = path == "/sent.txt" ? Worker::NOTIFY_CLIENT_MODIFY : Worker::NOTIFY_FILTERED;
        return 0;
    };
    Local("/sent.txt", Event::EV_MODIFY);
    // The event manager marks the path syncing and reports it.
    ASSERT_NE(ui.Next(), "");
    EXPECT_EQ(s.FstatSql("SELECT count(*) FROM fstatinfo;"), "1\n");
    Start();
    const std::vector<std::string> expected = uitest::ExpectedLines(
        {R"({"notify": "recent_file", "session_id": 5, "path": "/sent.txt", "is_dir": 0, "event_type": 3})"});
    EXPECT_EQ(ui.Next(), expected[0]);
    ASSERT_TRUE(WaitUntil([&] { return Pending() == 0; }));
    EXPECT_EQ(s.FstatSql("SELECT count(*) FROM fstatinfo;"), "0\n");

    // A filtered event sends nothing but still clears the row.
    Local("/filtered.txt", Event::EV_MODIFY);
    ASSERT_NE(ui.Next(), "");  // its "syncing_file"
    ASSERT_TRUE(WaitUntil([&] { return CallCount() >= 2 && Pending() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return s.FstatSql("SELECT count(*) FROM fstatinfo;") == "0\n"; }));
    EXPECT_EQ(ui.Next(500), "");
    Stop();
    UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
}

}  // namespace
