// Fixtures of the puller tests: the reference storage server with a pool, sessions with
// event databases of their own registered in the session registry, the stored sync id as
// the sqlite3 tool reads it, and pullers whose protected members the tests reach.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/progress-cache.h"
#include "client/core/progress-syncer.h"
#include "client/core/registry.h"
#include "client/core/syncer.h"
#include "client/event-db.h"
#include "tests/client/core/server_fixture.h"

namespace pullfix {

using namespace std::chrono_literals;

// Short waits for every loop of the tests.
inline Puller::Waits FastWaits() {
    Puller::Waits w;
    w.action_ms[1] = 200;
    w.action_ms[2] = 400;
    w.idle_ms = 50;
    w.rest_ms = 300;
    w.poll_ms = 20;
    w.workers_ms = 5000;
    return w;
}

// What a test puller asks of the event side, with the event manager replaced by a counter
// the test drains: every queued change counts as one pending server event until `pending`
// is set back.
struct FakeEvents {
    std::atomic<int> pending{0};
    std::mutex mutex;
    std::vector<std::string> paths;  // queued changes' paths, in order

    int Queue(const PObject& change) {
        std::lock_guard<std::mutex> lock(mutex);
        paths.push_back(change["path"].asString().c_str_utf8());
        ++pending;
        return 1;
    }
    std::vector<std::string> Paths() {
        std::lock_guard<std::mutex> lock(mutex);
        return paths;
    }
};

class TestSyncer : public Syncer {
public:
    using Syncer::context;
    using Syncer::HandleError;
    using Syncer::IsSessionReady;
    using Syncer::PullEvent;
    using Syncer::UpdateContext;
    using Syncer::uptodate_set;
    using Task::SetState;

    FakeEvents* events = nullptr;  // null: the real event side

    int QueueChange(const Registry::Entry& e, const PObject& change) override {
        (void)e;
        return events->Queue(change);
    }
    int PendingServerEvents(uint64_t) override { return events->pending.load(); }
};

class TestProgressSyncer : public ProgressSyncer {
public:
    using ProgressSyncer::context;
    using ProgressSyncer::HandleError;
    using ProgressSyncer::IsSessionReady;
    using ProgressSyncer::PrepareRequest;
    using ProgressSyncer::PullEvent;
    using ProgressSyncer::UpdateContext;
    using Task::SetState;

    FakeEvents* events = nullptr;

    int QueueChange(const Registry::Entry& e, const PObject& change) override {
        (void)e;
        return events->Queue(change);
    }
    int PendingServerEvents(uint64_t) override { return events->pending.load(); }
};

// Empties the process-wide resume queue.
inline void DrainQueue() {
    ProgressCache* cache = ProgressCache::getInstance();
    ProgressCache::Entry e;
    while (cache->getProgressEntry(e)) cache->rmProgressEntry(e.row_id);
}

// Polls until `done` holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The server, a pool of it and sessions in the registry; the registry and the resume queue
// are emptied before and after every test.
class PullerTest : public ::testing::Test {
protected:
    PullerTest() : scope(server.port(), server.session()) {}
    void SetUp() override {
        Registry::getInstance().Clear();
        DrainQueue();
    }
    void TearDown() override {
        Registry::getInstance().Clear();
        DrainQueue();
    }

    // Registers session `id` on view `view` with a fresh event database.
    Registry::Entry Register(uint64_t id, uint64_t view = 1, bool pause = false,
                             const char* remote = "/") {
        auto& store = stores[id];
        store = std::make_unique<Store>();
        Registry::Entry e;
        e.sess_id = id;
        e.view_id = view;
        e.node_id = 100 + id;
        e.recursive = true;
        e.local_path = (store->dir / "sync").c_str();
        e.remote_path = remote;
        e.config_path = store->dir.path().c_str();
        e.pause = pause;
        e.event_db = std::make_shared<FileEventDB>();
        EXPECT_EQ(e.event_db->initialize(store->db_path.c_str()), 0);
        Registry::getInstance().Set(e);
        return e;
    }
    // The stored sync id as another program reads it from the file.
    std::string StoredSyncId(uint64_t id) {
        std::string out;
        testsupport::RunCommand("sqlite3 -readonly '" + stores[id]->db_path +
                                    "' \"SELECT value FROM config_table WHERE key = 'sync_id';\"",
                                &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Stores a file on the server's view: its change's sync id.
    int Put(const std::string& path, const std::string& hex = "61", uint64_t view = 1) {
        std::string answer = server.Command(R"({"op": "put", "view_id": )" + std::to_string(view) +
                                            R"(, "path": ")" + path + R"(", "hex": ")" + hex +
                                            R"(", "mtime": 1700000000})");
        return std::atoi(peerfix::JsonRaw(answer, "sync_id").c_str());
    }
    std::vector<std::string> Pulls() { return server.Requests("pull_event"); }
    static std::string Member(const std::string& record, const std::string& key) {
        return peerfix::JsonRaw(peerfix::JsonRaw(record, "request"), key);
    }

    struct Store {
        testsupport::TempDir dir;
        std::string db_path = dir / "event.db";
    };

    srvfix::LogFile log;
    srvfix::ReferenceServer server;
    srvfix::PoolScope scope;
    std::map<uint64_t, std::unique_ptr<Store>> stores;
};

}  // namespace pullfix
