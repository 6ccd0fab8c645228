// The session registry: the round-robin walk, the recycle-time rules, and the lifetime of the
// stores that copies on other threads still use while a session is removed.
#include "client/core/session/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "client/event-db.h"
#include "tests/client/event_db_fixture.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { Registry::getInstance().Clear(); }
    void TearDown() override { Registry::getInstance().Clear(); }

    static Registry::Entry MakeEntry(uint64_t id) {
        Registry::Entry e;
        e.sess_id = id;
        e.view_id = id * 10;
        e.local_path = "/sync/" + std::to_string(id);
        return e;
    }
    static void Register(std::initializer_list<uint64_t> ids) {
        for (uint64_t id : ids) Registry::getInstance().Set(MakeEntry(id));
    }
};

TEST_F(RegistryTest, FindNextWalksRoundRobinAndRestartsAtTheSmallest) {
    struct Case {
        std::vector<uint64_t> table;
        uint64_t given;
        uint64_t expected;  // 0: FindNext gives 0
    };
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{}, 5, 0},
        {{5}, 5, 5},  // its own id wraps round to itself
        {{5}, 0, 5},
        {{5}, 9, 5},
        {{3, 7, 9}, 0, 3},   // a full walk starts at 0
        {{3, 7, 9}, 3, 7},
        {{3, 7, 9}, 7, 9},
        {{3, 7, 9}, 9, 3},   // the largest wraps round
        {{3, 7, 9}, 5, 3},   // unregistered between two: the smallest, not the next larger
        {{3, 7, 9}, 10, 3},
    };
    Registry& reg = Registry::getInstance();
    for (const Case& c : cases) {
        reg.Clear();
        for (uint64_t id : c.table) reg.Set(MakeEntry(id));
        Registry::Entry got = MakeEntry(777);
        int r = reg.FindNext(c.given, got);
        SCOPED_TRACE("table of " + std::to_string(c.table.size()) + ", given " + std::to_string(c.given));
        if (c.expected == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(got.sess_id, 777u);  // untouched
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(got.sess_id, c.expected);
            EXPECT_EQ(got.view_id, c.expected * 10);
            EXPECT_EQ(got.local_path, ustring("/sync/" + std::to_string(c.expected)));
        }
    }
}

TEST_F(RegistryTest, FindSetSizeAndClearOfOneSession) {
    Registry& reg = Registry::getInstance();
    Register({3, 7});
    Registry::Entry e = MakeEntry(1);
    EXPECT_EQ(reg.Find(5, e), 0);
    EXPECT_EQ(e.sess_id, 1u);  // untouched

    // Set of a registered id replaces every field.
    Registry::Entry changed = MakeEntry(7);
    changed.remote_path = "/view/x";
    changed.recursive = true;
    changed.pause = true;
    reg.Set(changed);
    ASSERT_EQ(reg.Find(7, e), 1);
    EXPECT_EQ(e.remote_path, ustring("/view/x"));
    EXPECT_TRUE(e.recursive);
    EXPECT_TRUE(e.pause);
    EXPECT_EQ(reg.Size(), 2u);

    reg.Clear(5);  // unregistered: nothing
    EXPECT_EQ(reg.Size(), 2u);
    reg.Clear(7);
    EXPECT_EQ(reg.Find(7, e), 0);
    EXPECT_EQ(reg.Size(), 1u);
    reg.Remove(3);
    EXPECT_EQ(reg.Size(), 0u);
    reg.Clear();  // an empty table
    EXPECT_EQ(reg.Size(), 0u);
}

TEST_F(RegistryTest, RecycleTimeRules) {
    struct Case {
        uint32_t stored;
        bool init;  // InitRecycleTime, else UpdateRecycleTime
        uint32_t given;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0, true, 200, 200},    // none pending: the new time
        {100, true, 200, 100},  // an earlier time stays
        {200, true, 200, 200},
        {300, true, 200, 200},  // a later time is lowered
        {0, false, 200, 200},
        {100, false, 200, 200},  // the cleaner's time replaces whatever was there
        {300, false, 0, 0},      // 0 included
    };
    Registry& reg = Registry::getInstance();
    for (const Case& c : cases) {
        Registry::Entry e = MakeEntry(4);
        e.recycle_time = c.stored;
        reg.Set(e);
        Registry::Entry key;
        key.sess_id = 4;  // only the id is read
        if (c.init) {
            reg.InitRecycleTime(key, c.given);
        } else {
            reg.UpdateRecycleTime(key, c.given);
        }
        ASSERT_EQ(reg.Find(4, e), 1);
        EXPECT_EQ(e.recycle_time, c.expected) << c.stored << (c.init ? " init " : " update ") << c.given;
    }
    // An unregistered id changes nothing and registers nothing.
    Registry::Entry other = MakeEntry(99);
    reg.InitRecycleTime(other, 5);
    reg.UpdateRecycleTime(other, 5);
    reg.SetPause(99, true);
    EXPECT_EQ(reg.Find(99, other), 0);
}

// A pause written back from a stale copy would undo a recycle time set meanwhile; SetPause
// changes the flag alone.
TEST_F(RegistryTest, SetPauseKeepsARecycleTimeSetMeanwhile) {
    Registry& reg = Registry::getInstance();
    Register({4});
    Registry::Entry copy;
    ASSERT_EQ(reg.Find(4, copy), 1);
    reg.InitRecycleTime(copy, 1000);
    reg.SetPause(4, true);
    Registry::Entry now;
    ASSERT_EQ(reg.Find(4, now), 1);
    EXPECT_TRUE(now.pause);
    EXPECT_EQ(now.recycle_time, 1000u);
}

// A copy taken before the session is removed keeps its event database object alive; the
// removal closes the database, so the copy's calls fail instead of touching freed memory.
TEST_F(RegistryTest, ConcurrentClearWhileACopyUsesTheEventDatabase) {
    eventdbtest::DbFolder folder;
    auto db = std::make_shared<FileEventDB>();
    ASSERT_EQ(db->initialize(folder.dbPath.c_str()), 0);
    ClientFileEventInfo row;
    row.path = "/a";
    row.isExist = 1;
    row.syncID = 3;
    ASSERT_EQ(db->setEventInfo(row), 0);

    Registry& reg = Registry::getInstance();
    Registry::Entry e = MakeEntry(6);
    e.event_db = db;
    reg.Set(e);
    db.reset();  // the registry and its copies hold the only shares

    std::atomic<bool> started{false};
    int found = 0, failed = 0;
    std::thread puller([&] {
        Registry::Entry copy;
        ASSERT_EQ(reg.Find(6, copy), 1);
        started = true;
        // Until the removal reaches the copy (bounded), then a few more calls.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (failed < 20 && std::chrono::steady_clock::now() < deadline) {
            ClientFileEventInfo info;
            int r = copy.event_db->getEventInfo("/a", info);
            if (r == 1) {
                EXPECT_EQ(failed, 0) << "a row read after the database was closed";
                EXPECT_EQ(info.syncID, 3u);
                ++found;
            } else {
                EXPECT_EQ(r, -1);
                ++failed;
            }
        }
    });
    while (!started) std::this_thread::yield();
    reg.Clear(6);
    puller.join();
    EXPECT_EQ(reg.Size(), 0u);
    EXPECT_EQ(failed, 20);
}

// SetPause and InitRecycleTime from two threads: neither change is lost.
TEST_F(RegistryTest, ConcurrentSetPauseBesideInitRecycleTime) {
    Registry& reg = Registry::getInstance();
    Register({8});
    constexpr int kRounds = 5000;
    std::thread pauser([&] {
        for (int i = 0; i < kRounds; ++i) reg.SetPause(8, i % 2 == 0);
    });
    std::thread worker([&] {
        Registry::Entry key;
        key.sess_id = 8;
        for (int i = 0; i < kRounds; ++i) reg.InitRecycleTime(key, static_cast<uint32_t>(kRounds + 10 - i));
    });
    pauser.join();
    worker.join();
    Registry::Entry e;
    ASSERT_EQ(reg.Find(8, e), 1);
    EXPECT_EQ(e.recycle_time, 11u);
    EXPECT_FALSE(e.pause);  // the last SetPause wrote false
}

}  // namespace
