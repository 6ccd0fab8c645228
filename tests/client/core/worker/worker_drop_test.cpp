// The drop handshake between the control thread and the workers, with real threads: the
// control side chooses the workers busy with the session, hands them the record, sets their
// abort flags and waits until every one has confirmed. The worker is idle, sending a file to
// the reference storage server, awaiting the server's reply, holding an event for a retry,
// or rescanning; in every case the count reaches 0. Also: an abort that arrives just before
// the worker clears its flag for the next event, the status "get_status" reads during a
// transfer, and a session removed while one of its rescans runs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/black-list-v2.h"
#include "lib/white-list-cpp.h"
#include "tests/client/core/server_fixture.h"
#include "tests/client/core/worker_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wtest::MakeEvent;
using wtest::WaitUntil;
using wtest::SessionFiles;
using wtest::WorkerProbe;
using Op = WorkerProbe::Op;


// The control thread's side of a drop: the workers busy with the session (any for 0) get the
// record and an abort; the call returns the number chosen once all confirmed, or -1 when they
// did not within the limit.
int Drop(const std::vector<Worker*>& workers, uint64_t sess, std::chrono::seconds limit = 10s) {
    std::vector<Worker*> chosen;
    for (Worker* w : workers) {
        Worker::ProcessEvent_T e;
        w->GetCurrentProcessEventInfo(e);
        if (e.session_id != 0 && (sess == 0 || e.session_id == sess)) chosen.push_back(w);
    }
    if (chosen.empty()) return 0;
    Worker::PauseType_T record;
    std::unique_lock<std::mutex> lock(record.pause_mutex);
    record.count = static_cast<uint32_t>(chosen.size());
    for (Worker* w : chosen) {
        w->setPauseInstance(&record);
        w->SetAbort(true);
    }
    const bool done = record.pause_cond.wait_for(lock, limit, [&] { return record.count == 0; });
    lock.unlock();
    for (Worker* w : chosen) w->SetAbort(false);
    if (!done) {
        // The record dies here: make sure no worker can still reach it.
        for (Worker* w : chosen) w->setPauseInstance(nullptr);
        return -1;
    }
    return static_cast<int>(chosen.size());
}

class WorkerDropThread : public ::testing::Test {
protected:
    WorkerDropThread() : scope(server.port(), server.session()) {}
    void SetUp() override {
        EventManager::getInstance().Clear();
        Worker::kHandBackWaitSec = 0;
        Worker::kRetryFirstMs = 1000;
        s.Register(false);
        w.Script([this](Op op) {
            started = true;
            return answer ? answer(op) : 0;
        });
        ASSERT_EQ(w.Run(), 0);
    }
    void TearDown() override {
        w.Stop();
        w.Join();
        EventManager::getInstance().Clear();
        Worker::kHandBackWaitSec = 2;
        Worker::kRetryFirstMs = 1000;
    }
    // An upload request of `path`: a file region, or a folder.
    PObject Upload(const std::string& file, const std::string& path) {
        PObject req;
        req["_action"] = "upload";
        req["session"] = server.session();
        req["view_id"] = static_cast<uint64_t>(1);
        req["sync_id"] = static_cast<uint64_t>(0);
        req["max_id"] = static_cast<uint64_t>(0);
        req["path"] = path.c_str();
        req["is_dir"] = file.empty();
        if (!file.empty()) {
            struct stat st {};
            stat(file.c_str(), &st);
            req["file"]["size"] = static_cast<uint64_t>(st.st_size);
            req["file"]["hash"] = "0";
            req["file"]["refer"] = false;
            req["file"]["data"] = srvfix::Region(file, 0, static_cast<uint64_t>(st.st_size));
        }
        AppendAgent(req);
        return req;
    }
    int Send(const PObject& req) {
        PObject reply;
        w.SetCurrentProcessEventInfo(s.entry.sess_id, w.GetPath(), Worker::W_TYPE_UPLOAD);
        return w.ServerRequest(
            1, [&](Channel& ch) { return w.ProtoUploadObject(ch, req, reply); }, reply);
    }
    void Local(const std::string& path, uint32_t mode = 0) {
        EventManager::getInstance().PushLocalEvent(
            MakeEvent(s.entry.sess_id, path, Event::EV_MODIFY, mode));
    }

    srvfix::ReferenceServer server;
    srvfix::PoolScope scope;
    SessionFiles s;
    WorkerProbe w;
    // What the scripted operations share with the test body; members, so that they outlive
    // the body until the worker is stopped.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<int> result{1};
    std::function<int(Op)> answer;
};

TEST_F(WorkerDropThread, IdleWorkerIsNotWaitedFor) {
    auto t = Clock::now();
    EXPECT_EQ(Drop({&w}, s.entry.sess_id), 0);
    EXPECT_LT(Clock::now() - t, 100ms);
}

TEST_F(WorkerDropThread, SendingWorkerGivesUpWithinAboutASecond) {
    const std::string file = s.dir() + "/huge";
    testsupport::WriteFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), 48 << 20), 0);
    server.Fault(R"("action": "upload", "cut_in": 1000, "stall": 20)");
    answer = [this, file](Op) {
        if (runs++ > 0) return 0;
        result = Send(Upload(file, "/huge"));
        return result.load();
    };
    Local("/huge");
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    // What "get_status" sees: the file's bytes while its data moves.
    uint64_t sess = 0, sent = 0, total = 0;
    ustring path;
    Worker::WorkingType type = Worker::W_TYPE_NONE;
    ASSERT_TRUE(WaitUntil([&] {
        w.GetWorkingStatus(sess, path, type, sent, total);
        return sent > 0;
    }));
    EXPECT_EQ(sess, s.entry.sess_id);
    EXPECT_EQ(path, "/huge");
    EXPECT_EQ(type, Worker::W_TYPE_UPLOAD);
    EXPECT_EQ(total, 48u << 20);

    Registry::getInstance().SetPause(s.entry.sess_id, true);
    auto t = Clock::now();
    EXPECT_EQ(Drop({&w}, s.entry.sess_id), 1);
    EXPECT_LT(Clock::now() - t, 2500ms);
    // Aborted for its session's pause: what the transfer has stays with it for the resume.
    EXPECT_EQ(result.load(), ERR_CH_CONNECTION_ABORT);
    // Handed back: it waits in the paused session.
    EXPECT_TRUE(WaitUntil([&] {
        return EventManager::getInstance().GetAllPendingEventCount(s.entry.sess_id) == 1;
    }));
}

TEST_F(WorkerDropThread, WorkerAwaitingAnUploadReplyConfirmsAfterIt) {
    server.Fault(R"("action": "upload", "delay": 3)");
    answer = [this](Op) { return Send(Upload("", "/folder")); };
    Local("/folder", Event::F_DIR);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    // The drop starts once the server holds the request (its reply comes 3 s later), not after
    // a guess at how long a loaded machine takes to send it.
    ASSERT_TRUE(WaitUntil([&] { return !server.Requests("upload").empty(); }, 60000ms));
    // No file data is moving: the status shows the work but no bytes.
    uint64_t sess = 0, sent = 1, total = 1;
    ustring path;
    Worker::WorkingType type = Worker::W_TYPE_NONE;
    w.GetWorkingStatus(sess, path, type, sent, total);
    EXPECT_EQ(type, Worker::W_TYPE_UPLOAD);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(total, 0u);

    auto t = Clock::now();
    EXPECT_EQ(Drop({&w}, s.entry.sess_id), 1);
    const auto took = Clock::now() - t;
    EXPECT_GE(took, 1400ms);  // the reply is awaited whatever the flag says
    EXPECT_LT(took, 10000ms);
}

TEST_F(WorkerDropThread, WorkerHoldingARetryConfirms) {
    answer = [this](Op) {
        // A transfer that ends on the abort with an error the loop retries.
        ++runs;
        WaitUntil([&] { return w.abort_flag.load() != 0; }, 3000ms);
        return ERR_IO;
    };
    Local("/r.txt");
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    Registry::getInstance().SetPause(s.entry.sess_id, true);
    auto t = Clock::now();
    EXPECT_EQ(Drop({&w}, s.entry.sess_id), 1);
    EXPECT_LT(Clock::now() - t, 3000ms);
    // The retry finds the session paused and gives the event back.
    EXPECT_TRUE(WaitUntil([&] {
        return EventManager::getInstance().GetAllPendingEventCount(s.entry.sess_id) == 1;
    }));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(WorkerDropThread, RescanningWorkerIsNotChosen) {
    answer = [this](Op) {
        WaitUntil([&] { return release.load(); });
        return 0;
    };
    EventManager::getInstance().IssueRescan(s.entry.sess_id, "/", false);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    auto t = Clock::now();
    EXPECT_EQ(Drop({&w}, s.entry.sess_id), 0);
    EXPECT_LT(Clock::now() - t, 100ms);
    release = true;
}

TEST_F(WorkerDropThread, StoppedWorkerReportsNoTransfer) {
    w.Stop();
    w.Join();
    uint64_t sess = 1, sent = 1, total = 1;
    ustring path = "x";
    Worker::WorkingType type = Worker::W_TYPE_UPLOAD;
    w.SetCurrentProcessEventInfo(5, "/x", Worker::W_TYPE_DOWNLOAD);
    w.GetWorkingStatus(sess, path, type, sent, total);
    EXPECT_EQ(sess, 0u);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(type, Worker::W_TYPE_NONE);
    EXPECT_EQ(sent + total, 0u);
}

// A worker whose own clearing of the abort flag, before its next event, lets a drop start
// first: the drop sees the event as the worker's and sets its abort, which the clearing wipes.
class RacedWorker : public WorkerProbe {
public:
    std::function<void()> before_clear;
    int SetAbort(bool abort) override {
        if (!abort && before_clear) {
            auto f = std::move(before_clear);
            before_clear = nullptr;
            f();
        }
        return WorkerProbe::SetAbort(abort);
    }
};

TEST(WorkerDropRaceThread, AbortJustBeforeTheClearIsNotLost) {
    EventManager::getInstance().Clear();
    Worker::kHandBackWaitSec = 0;
    {
        SessionFiles s;
        s.Register(false);
        RacedWorker w;
        std::atomic<int> runs{0};
        w.Script([&](Op) {
            ++runs;
            // A transfer the abort would end; without it this one runs for 5 s.
            WaitUntil([&] { return w.abort_flag.load() != 0; }, 5000ms);
            return w.abort_flag.load() ? ERR_INT : 0;
        });
        std::atomic<int> dropped{-2};
        std::atomic<bool> go{false};
        std::thread control([&] {
            WaitUntil([&] { return go.load(); });
            dropped = Drop({&w}, s.entry.sess_id, 4s);
        });
        w.before_clear = [&] {
            Registry::getInstance().SetPause(s.entry.sess_id, true);
            go = true;
            // Let the drop hand over its record and set the abort before the clear.
            WaitUntil([&] { return w.abort_flag.load() != 0; }, 2000ms);
        };
        EventManager::getInstance().PushLocalEvent(MakeEvent(s.entry.sess_id, "/u.txt", Event::EV_MODIFY));
        auto t = Clock::now();
        ASSERT_EQ(w.Run(), 0);
        ASSERT_TRUE(WaitUntil([&] { return dropped.load() != -2; }, 6000ms));
        control.join();
        EXPECT_EQ(dropped.load(), 1);
        EXPECT_LT(Clock::now() - t, 2000ms);
        EXPECT_EQ(runs.load(), 0);  // handed back untouched
        w.Stop();
        w.Join();
    }
    EventManager::getInstance().Clear();
    Worker::kHandBackWaitSec = 2;
}

TEST(WorkerRemovalThread, SessionRemovedDuringItsRescan) {
    EventManager::getInstance().Clear();
    SessionFiles s;
    s.Register(true);  // paused, as a new session is
    WorkerProbe w;
    std::atomic<bool> started{false}, removed{false}, finished{false};
    std::atomic<int> db_result{2}, list_result{2};
    w.Script([&](Op) {
        started = true;
        WaitUntil([&] { return removed.load(); });
        // The removed session's stores are still this event's to use: the lists answer, the
        // closed event database fails.
        ClientFileEventInfo rec;
        db_result = w.GetEventDatabase()->getEventInfo("/x", rec);
        list_result = w.GetBlackList()->TestFilePath("/x") + w.GetWhiteList()->Test("x.txt");
        finished = true;
        return 0;
    });
    EventManager::getInstance().IssueRescan(s.entry.sess_id, "/", false);
    ASSERT_EQ(w.Run(), 0);
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    // "remove_session" of the paused session: the registry lets go of the stores.
    std::weak_ptr<FileEventDB> db = s.entry.event_db;
    s.entry.event_db.reset();
    s.entry.black_list.reset();
    s.entry.white_list.reset();
    Registry::getInstance().Clear(s.entry.sess_id);
    removed = true;
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
    EXPECT_EQ(db_result.load(), -1);
    EXPECT_EQ(list_result.load(), 0);
    ASSERT_TRUE(WaitUntil([&] { return db.expired(); }));  // freed once the event ended
    w.Stop();
    w.Join();
    EventManager::getInstance().Clear();
}

}  // namespace
