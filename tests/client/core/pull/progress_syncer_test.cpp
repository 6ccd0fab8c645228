// The resume puller against the reference storage server: the "condition" map by filter
// kind, the condition's row advanced per batch and deleted at the end (as the sqlite3 tool
// reads the filter database), a restart resuming from the row, and which condition is taken
// when sessions ahead of it are paused, busy or gone.
#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "client/core/filter/filter-db.h"
#include "client/event-manager.h"
#include "filter/nv-filter.h"
#include "include/error-code.h"
#include "tests/client/core/pull/puller_fixture.h"

namespace {

using namespace std::chrono_literals;
using pullfix::Eventually;
using pullfix::FakeEvents;
using pullfix::FastWaits;
using pullfix::TestProgressSyncer;

class ProgressSyncerTest : public pullfix::PullerTest {
protected:
    ProgressSyncerTest() {
        p.events = &ev;
        p.waits = FastWaits();
    }
    void SetUp() override {
        PullerTest::SetUp();
        ASSERT_EQ(FilterDB::getInstance()->initialize(db_path.c_str()), 0);
    }
    void TearDown() override {
        FilterDB::getInstance()->destroy();
        PullerTest::TearDown();
    }
    // Stores the condition and queues it, as reconciliation does: its row id.
    uint64_t Queue(uint64_t sess, uint64_t sync_id, int type, const char* desc) {
        ResumeCondition c;
        c.sess_id = sess;
        c.sync_id = sync_id;
        c.filter_type = type;
        c.filter_desc = desc;
        uint64_t id = 0;
        EXPECT_EQ(FilterDB::getInstance()->setResumeCondition(c, id), 0);
        ProgressCache::getInstance()->addProgressEntry(id, c);
        return id;
    }
    // "id|sync_id" per row, as another program reads the file.
    std::string Rows() {
        std::string out;
        testsupport::RunCommand("sqlite3 -readonly '" + db_path +
                                    "' 'SELECT id, sync_id FROM filter_resume_table ORDER BY id;'",
                                &out);
        return out;
    }
    int Pass(TestProgressSyncer& t) {
        t.SetState(Task::RUN);
        if (t.UpdateContext() != 0) return 1;
        if (!t.IsSessionReady()) return 2;
        return t.PullEvent();
    }

    testsupport::TempDir filter_dir;
    std::string db_path = filter_dir / "filter.db";
    FakeEvents ev;
    TestProgressSyncer p;
};

// The map the server receives for each kind; without a usable one the pull goes without
// "condition". Nothing new on the server: every condition ends at once, row and entry gone.
TEST_F(ProgressSyncerTest, ConditionMapByFilterKind) {
    Register(5, 2);
    struct Case {
        int type;
        const char* desc;
        std::string condition;  // "" for none
    } cases[] = {
        {FILTER_EXT_SELECTIVE_SYNC, "txt", R"({"extension": "txt"})"},
        {FILTER_PATH_PREFIX_SELECTIVE_SYNC, "/photos", R"({"prefix": "/photos"})"},
        {FILTER_NAME_SELECTIVE_SYNC, "a.doc", R"({"name": "a.doc"})"},
        {FILTER_FILE_SIZE_SELECTIVE_SYNC, "from=100,to=200", R"({"max_size": 200, "min_size": 100})"},
        {FILTER_FILE_SIZE_SELECTIVE_SYNC, "from=100", ""},
        {FILTER_FILE_SIZE_SELECTIVE_SYNC, "", ""},
        {FILTER_PATH, "/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        const uint64_t row = Queue(5, 7, c.type, c.desc);
        ASSERT_EQ(Pass(p), 0);
        const std::string r = Pulls().back();
        EXPECT_EQ(Member(r, "condition"), c.condition);
        EXPECT_EQ(Member(r, "sync_id"), "7");
        EXPECT_EQ(Member(r, "view_id"), "2");
        EXPECT_EQ(Member(r, "node_id"), "105");
        EXPECT_EQ(Rows(), "");
        EXPECT_FALSE(ProgressCache::getInstance()->isInProgrssCache(5)) << row;
    }
    EXPECT_TRUE(ev.Paths().empty());
    const std::string text = log.Text();
    EXPECT_NE(text.find("Failed to decode resume size filter 'from=100'"), std::string::npos);
    EXPECT_NE(text.find("Unknow filter type '-7'."), std::string::npos);
    EXPECT_NE(text.find("already uptodate for current event pull condition."), std::string::npos);
}

// Batches: the matching changes are queued, the row keeps its id while the workers run, then
// holds "next_sync_id"; a restart resumes from the row, and the closing reply deletes it.
TEST_F(ProgressSyncerTest, RowAdvancesPerBatchAndGoesAtTheEnd) {
    Register(5);
    Put("/a.txt");
    Put("/b.bin");
    Put("/c.txt");
    const uint64_t row = Queue(5, 0, FILTER_EXT_SELECTIVE_SYNC, "txt");
    const std::string at = std::to_string(row) + "|0\n";
    EXPECT_EQ(Rows(), at);

    int rc = 99;
    std::thread pass([&] { rc = Pass(p); });
    ASSERT_TRUE(Eventually([&] { return ev.Paths().size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Rows(), at);
    ev.pending = 0;
    pass.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ev.Paths(), (std::vector<std::string>{"/a.txt", "/c.txt"}));
    EXPECT_EQ(Rows(), std::to_string(row) + "|3\n");
    ProgressCache::Entry e;
    ASSERT_EQ(ProgressCache::getInstance()->getProgressEntry(e), 1);
    EXPECT_EQ(e.condition.sync_id, 3u);

    // A restart: the queue is gone, the session's add queues its stored rows again.
    pullfix::DrainQueue();
    ResumeConditionList stored;
    ASSERT_EQ(FilterDB::getInstance()->getResumeConditionsBySession(5, stored), 0);
    for (const auto& [id, cond] : stored) ProgressCache::getInstance()->addProgressEntry(id, cond);
    TestProgressSyncer again;
    again.events = &ev;
    EXPECT_EQ(Pass(again), 0);
    EXPECT_EQ(Member(Pulls().back(), "sync_id"), "3");
    EXPECT_EQ(Rows(), "");
    EXPECT_FALSE(ProgressCache::getInstance()->isInProgrssCache(5));
    EXPECT_EQ(ev.Paths().size(), 2u);
}

// A long list goes batch_limit changes at a time: between two batches the row and the queue
// entry move to the last change done.
TEST_F(ProgressSyncerTest, RowFollowsTheBatchesOfALongList) {
    Register(5);
    Put("/a.txt");
    Put("/b.bin");
    Put("/c.txt");
    const uint64_t row = Queue(5, 0, FILTER_EXT_SELECTIVE_SYNC, "txt");
    p.batch_limit = 1;
    std::atomic<int> rc{99};
    std::thread pass([&] { rc = Pass(p); });
    ASSERT_TRUE(Eventually([&] { return ev.Paths().size() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ev.Paths().size(), 1u);  // the next batch waits for the workers
    EXPECT_EQ(Rows(), std::to_string(row) + "|0\n");
    ev.pending = 0;
    ASSERT_TRUE(Eventually([&] { return ev.Paths().size() == 2; }));
    EXPECT_EQ(Rows(), std::to_string(row) + "|1\n");
    ProgressCache::Entry e;
    ASSERT_EQ(ProgressCache::getInstance()->getProgressEntry(e), 1);
    EXPECT_EQ(e.condition.sync_id, 1u);
    ev.pending = 0;
    pass.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Rows(), std::to_string(row) + "|3\n");
}

// The oldest condition of a ready session is taken: a paused or busy session ahead does not
// hold up the others, and a session that is gone leaves the queue but keeps its rows.
TEST_F(ProgressSyncerTest, OldestConditionOfAReadySessionIsTaken) {
    Register(1, 1, true);  // paused
    Register(2, 2);
    const uint64_t gone = Queue(3, 0, FILTER_NAME_SELECTIVE_SYNC, "x");  // never registered
    const uint64_t paused = Queue(1, 0, FILTER_NAME_SELECTIVE_SYNC, "a");
    const uint64_t first_b = Queue(2, 0, FILTER_NAME_SELECTIVE_SYNC, "b1");
    const uint64_t second_b = Queue(2, 0, FILTER_NAME_SELECTIVE_SYNC, "b2");

    p.SetState(Task::RUN);
    ASSERT_EQ(p.UpdateContext(), 0);
    EXPECT_EQ(p.context.row_id, first_b);
    EXPECT_FALSE(ProgressCache::getInstance()->isInProgrssCache(3));
    EXPECT_NE(Rows().find(std::to_string(gone) + "|0"), std::string::npos);
    EXPECT_NE(log.Text().find("Cannot find corresponding registry entry for sess_id '3'."),
              std::string::npos);

    // A session with server events pending starts no condition; none other is ready.
    ev.pending = 1;
    EXPECT_EQ(p.UpdateContext(), -1);
    ev.pending = 0;

    ASSERT_EQ(Pass(p), 0);  // b1 done
    ASSERT_EQ(Pass(p), 0);  // then b2, in queue order
    EXPECT_EQ(Member(Pulls()[0], "condition"), R"({"name": "b1"})");
    EXPECT_EQ(Member(Pulls()[1], "condition"), R"({"name": "b2"})");
    EXPECT_EQ(p.UpdateContext(), -1);  // only the paused session's condition is left
    EXPECT_TRUE(ProgressCache::getInstance()->isInProgrssCache(1));
    Registry::getInstance().SetPause(1, false);
    ASSERT_EQ(Pass(p), 0);
    EXPECT_EQ(p.context.row_id, paused);
    EXPECT_EQ(Rows(), std::to_string(gone) + "|0\n");
    (void)second_b;
}

// A batch whose workers' wait is given up leaves the row and the entry as they were.
TEST_F(ProgressSyncerTest, InterruptedBatchKeepsTheConditionThread) {
    Register(5);
    Put("/a.txt");
    const uint64_t row = Queue(5, 0, FILTER_EXT_SELECTIVE_SYNC, "txt");
    int rc = 99;
    std::thread pass([&] { rc = Pass(p); });
    ASSERT_TRUE(Eventually([&] { return ev.Paths().size() == 1; }));
    Registry::getInstance().SetPause(5, true);
    pass.join();
    EXPECT_EQ(rc, ERR_INT);
    EXPECT_EQ(p.HandleError(rc), Puller::ACTION_RETRY_LONG_WAIT);
    EXPECT_EQ(Rows(), std::to_string(row) + "|0\n");
    ProgressCache::Entry e;
    ASSERT_EQ(ProgressCache::getInstance()->getProgressEntry(e), 1);
    EXPECT_EQ(e.condition.sync_id, 0u);
    EXPECT_NE(log.Text().find("PullEvent: fail to process event."), std::string::npos);
}

// The loop: START line, conditions worked off one after another, stop line.
TEST_F(ProgressSyncerTest, LoopWorksOffTheQueueThread) {
    Register(5);
    Put("/a.txt");
    Queue(5, 0, FILTER_EXT_SELECTIVE_SYNC, "txt");
    Queue(5, 0, FILTER_NAME_SELECTIVE_SYNC, "a.txt");
    std::atomic<bool> stop{false};
    std::thread workers([&] {
        while (!stop) {
            ev.pending = 0;
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_EQ(p.Run(), 0);
    EXPECT_TRUE(Eventually([&] { return !ProgressCache::getInstance()->isInProgrssCache(5); }));
    p.Stop();
    p.Join();
    stop = true;
    workers.join();
    EXPECT_EQ(Rows(), "");
    EXPECT_EQ(Pulls().size(), 4u);  // per condition: one batch, one closing pull
    const std::string text = log.Text();
    EXPECT_NE(text.find("ProgressSyncer START."), std::string::npos);
    EXPECT_NE(text.find("ProgressSyncer : stop working, now on sess_id = "), std::string::npos);
}

// Idle with a condition whose session is busy, the loop takes the condition as soon as an event
// of the session is done, long before its idle wait is over.
TEST_F(ProgressSyncerTest, BusySessionsConditionIsTakenOnceItsEventsAreDoneThread) {
    p.waits.idle_ms = 20000;
    Register(5);
    Put("/a.txt");
    Queue(5, 0, FILTER_EXT_SELECTIVE_SYNC, "txt");
    ev.pending = 1;  // the session is busy: the loop goes idle
    EventManager& events = EventManager::getInstance();
    Event held;
    held.m_sess_id = 5;
    held.m_type = Event::EV_CREATE;
    held.m_path = "/held";
    events.PushServerEvent(held);
    Task worker(nullptr, nullptr);
    ASSERT_EQ(events.PullEvent(&worker, held), 0);
    ASSERT_EQ(p.Run(), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Pulls().empty());
    ev.pending = 0;
    Event next;
    EXPECT_EQ(events.DoneEvent(&worker, next), 0);
    EXPECT_TRUE(Eventually([&] { return !Pulls().empty(); }, 5s));
    p.Stop();
    p.Join();
    events.Clear();
}

}  // namespace
