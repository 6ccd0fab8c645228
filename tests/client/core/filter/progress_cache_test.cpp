#include "client/core/filter/progress-cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

ResumeCondition Cond(uint64_t sess, uint64_t sync, const char* desc = "/a") {
    return ResumeCondition{sess, sync, -13, desc};
}

TEST(ProgressCache, PeekRemoveAndDuplicateRowIds) {
    ProgressCache q;
    ProgressCache::Entry e;
    e.row_id = 99;
    EXPECT_EQ(q.getProgressEntry(e), 0);
    EXPECT_EQ(e.row_id, 99u);  // untouched
    EXPECT_FALSE(q.isInProgrssCache(1));

    q.addProgressEntry(5, Cond(1, 10, "/first"));
    q.addProgressEntry(6, Cond(2, 20));
    q.addProgressEntry(5, Cond(3, 30, "/again"));  // the same row queued twice
    q.addProgressEntry(7, Cond(1, 40));

    // A peek leaves the entry in place.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(q.getProgressEntry(e), 1);
        EXPECT_EQ(e.row_id, 5u);
        EXPECT_EQ(e.condition.sess_id, 1u);
        EXPECT_EQ(e.condition.filter_desc, "/first");
    }

    // Updates and removals act on the first entry of the row only.
    q.updateProgressSyncId(5, 1ULL << 40);
    q.updateProgressSyncId(1234, 1);  // no such row: nothing
    ASSERT_EQ(q.getProgressEntry(e), 1);
    EXPECT_EQ(e.condition.sync_id, 1ULL << 40);
    q.rmProgressEntry(5);
    q.rmProgressEntry(1234);
    std::vector<std::pair<uint64_t, uint64_t>> order;  // (row id, sync id) as served
    while (q.getProgressEntry(e) == 1) {
        order.emplace_back(e.row_id, e.condition.sync_id);
        if (order.size() == 2) {
            EXPECT_TRUE(q.isInProgrssCache(1));
        }
        q.rmProgressEntry(e.row_id);
    }
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint64_t>>{{6, 20}, {5, 30}, {7, 40}}));
    EXPECT_FALSE(q.isInProgrssCache(1));
    EXPECT_FALSE(q.isInProgrssCache(3));
}

TEST(ProgressCache, OldestEntryOfAnAcceptedSession) {
    ProgressCache q;
    q.addProgressEntry(1, Cond(10, 0));  // a paused session's condition at the head
    q.addProgressEntry(2, Cond(10, 0));
    q.addProgressEntry(3, Cond(20, 0));
    q.addProgressEntry(4, Cond(30, 0));
    q.addProgressEntry(5, Cond(20, 0));

    std::map<uint64_t, int> asked;
    ProgressCache::Entry e;
    // The test runs without the queue's lock: it may call the queue itself.
    auto accept = [&](uint64_t sess) {
        ++asked[sess];
        EXPECT_TRUE(q.isInProgrssCache(sess));
        return sess != 10;
    };
    ASSERT_EQ(q.getProgressEntryIf(e, accept), 1);
    EXPECT_EQ(e.row_id, 3u);
    EXPECT_EQ(asked, (std::map<uint64_t, int>{{10, 1}, {20, 1}, {30, 1}}));  // once per session

    q.rmProgressEntry(3);
    ASSERT_EQ(q.getProgressEntryIf(e, accept), 1);
    EXPECT_EQ(e.row_id, 4u);
    EXPECT_EQ(q.getProgressEntryIf(e, [](uint64_t) { return false; }), 0);
    EXPECT_EQ(e.row_id, 4u);
    ASSERT_EQ(q.getProgressEntry(e), 1);  // the plain look-up still serves the head
    EXPECT_EQ(e.row_id, 1u);

    // An entry removed while the test runs is not handed out.
    EXPECT_EQ(q.getProgressEntryIf(e,
                                   [&](uint64_t sess) {
                                       if (sess == 20) q.rmProgressEntry(5);
                                       return sess == 20;
                                   }),
              0);
}

// The control thread queues conditions, the resume puller serves them oldest first, the
// server-event puller asks whether a session has any; every condition is served once, in
// order within its session, and its sync id advances as the puller goes.
TEST(ProgressCache, ControlResumeAndServerPullerThreadsAtOnce) {
    ProgressCache q;
    const int kPerSession = 300;
    const uint64_t kSessions = 3;
    std::atomic<bool> done_adding{false};
    std::atomic<bool> stop{false};

    std::thread control([&] {
        uint64_t row = 0;
        for (int i = 0; i < kPerSession; ++i) {
            for (uint64_t s = 1; s <= kSessions; ++s) q.addProgressEntry(++row, Cond(s, 0));
        }
        done_adding = true;
    });
    std::map<uint64_t, std::vector<uint64_t>> served;
    std::thread resume([&] {
        ProgressCache::Entry e;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Read before the look-up: once every add has been made, an empty queue is the end.
            const bool finished = done_adding;
            int got = q.getProgressEntryIf(e, [](uint64_t s) { return s != 0; });
            if (got == 0) {
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            for (uint64_t next = 1; next <= 3; ++next) q.updateProgressSyncId(e.row_id, next);
            ProgressCache::Entry again;
            ASSERT_EQ(q.getProgressEntry(again), 1);
            EXPECT_EQ(again.row_id, e.row_id);  // still the oldest, nobody else removes
            EXPECT_EQ(again.condition.sync_id, 3u);
            served[e.condition.sess_id].push_back(e.row_id);
            q.rmProgressEntry(e.row_id);
        }
    });
    std::atomic<long> seen{0};
    std::thread puller([&] {
        while (!stop) {
            for (uint64_t s = 1; s <= kSessions; ++s) seen += q.isInProgrssCache(s) ? 1 : 0;
        }
    });
    control.join();
    resume.join();
    stop = true;
    puller.join();

    size_t total = 0;
    for (auto& [sess, rows] : served) {
        total += rows.size();
        for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1], rows[i]) << sess;
    }
    EXPECT_EQ(total, static_cast<size_t>(kPerSession * kSessions));
    ProgressCache::Entry e;
    EXPECT_EQ(q.getProgressEntry(e), 0);
    for (uint64_t s = 1; s <= kSessions; ++s) EXPECT_FALSE(q.isInProgrssCache(s));
}

}  // namespace
