// Fixtures of the puller tests: the reference storage server with a pool, sessions with
// event databases of their own registered in the session registry, the stored sync id as
// the sqlite3 tool reads it, and pullers whose protected members the tests reach.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/filter/progress-cache.h"
#include "client/core/pull/progress-syncer.h"
#include "client/core/pull/syncer.h"
#include "client/core/session/registry.h"
#include "client/event-db.h"
#include "client/event-manager.h"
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

// The event side replaced by a counter the test drains, for the pullers' own decisions:
// every queued change counts as one pending server event until `pending` is set back. A
// puller without one uses the real builders and event manager.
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

    int QueueChange(Registry::Entry& e, const PObject& change) override {
        return events != nullptr ? events->Queue(change) : Syncer::QueueChange(e, change);
    }
    int PendingServerEvents(uint64_t sess_id) override {
        return events != nullptr ? events->pending.load() : Syncer::PendingServerEvents(sess_id);
    }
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

    int QueueChange(Registry::Entry& e, const PObject& change) override {
        return events != nullptr ? events->Queue(change) : ProgressSyncer::QueueChange(e, change);
    }
    int PendingServerEvents(uint64_t sess_id) override {
        return events != nullptr ? events->pending.load() : ProgressSyncer::PendingServerEvents(sess_id);
    }
};

// A test stand-in for the workers: takes every event the event manager hands out and
// completes it. A server change of a file is applied as a download would leave it: the file
// of the view's tree in the reference server's store (store/view-<id>/tree) copied into the
// session's folder and its record written with the change's sync id, so that a later pull
// of the same change drops it as an echo. Folders are made; removals are only completed.
// Each applied path is written to report_fd as a line once its record is written.
class StandInWorkers {
public:
    StandInWorkers(std::string server_store, int count = 1,
                   std::chrono::milliseconds per_event = 0ms, int report_fd = -1)
        : m_store(std::move(server_store)), m_per_event(per_event), m_report_fd(report_fd) {
        for (int i = 0; i < count; ++i) m_threads.emplace_back([this] { Loop(); });
    }
    ~StandInWorkers() {
        m_stop = true;
        for (std::thread& t : m_threads) t.join();
    }
    std::atomic<int> applied{0};

private:
    void Loop() {
        Task key(nullptr, nullptr);  // the manager's key for this worker
        EventManager& em = EventManager::getInstance();
        while (!m_stop) {
            Event ev;
            if (em.PullEvent(&key, ev) != 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            for (;;) {
                Apply(ev);
                Event next;
                if (em.DoneEvent(&key, next) == 0) break;
                ev = next;
            }
        }
    }
    void Apply(const Event& ev) {
        Registry::Entry e;
        if (!Registry::getInstance().Find(ev.m_sess_id, e) || !(ev.m_mode & Event::F_SERVER)) return;
        const std::string rel = ev.m_path.c_str_utf8();
        const std::string local = std::string(e.local_path.c_str_utf8()) + rel;
        if (ev.m_type == Event::EV_CREATE || ev.m_type == Event::EV_MODIFY) {
            if (ev.m_mode & Event::F_DIR) {
                mkdir(local.c_str(), 0700);
            } else {
                const std::string tree =
                    m_store + "/view-" + std::to_string(e.view_id) + "/tree";
                testsupport::RunCommand("mkdir -p \"$(dirname '" + local + "')\" && cp '" + tree +
                                        rel + "' '" + local + "' 2>/dev/null");
            }
            ClientFileEventInfo info;
            info.fileType = (ev.m_mode & Event::F_DIR) ? 1 : 0;
            info.isExist = 1;
            info.syncID = ev.m_sync_id;
            info.maxSyncID = ev.m_max_id;
            info.fileSize = ev.m_data_size;
            info.fileCheckSum = ev.m_data_hash;
            info.fileModTime = ev.m_time;
            info.path = ev.m_path;
            info.baseName = rel.substr(rel.rfind('/') + 1).c_str();
            if (e.event_db) e.event_db->setEventInfo(info);
        }
        ++applied;
        if (m_report_fd >= 0) {
            const std::string line = rel + "\n";
            if (write(m_report_fd, line.data(), line.size()) < 0) return;
        }
        std::this_thread::sleep_for(m_per_event);
    }

    std::string m_store;
    std::chrono::milliseconds m_per_event;
    int m_report_fd;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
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
        EventManager::getInstance().Clear();
        DrainQueue();
    }
    void TearDown() override {
        Registry::getInstance().Clear();
        EventManager::getInstance().Clear();
        DrainQueue();
    }

    // Registers session `id` on view `view`, opening its event database (made at the first
    // registration of the id in the test, kept across later ones).
    Registry::Entry Register(uint64_t id, uint64_t view = 1, bool pause = false,
                             const char* remote = "/") {
        auto& store = stores[id];
        if (!store) store = std::make_unique<Store>();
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
        Store() { mkdir((dir / "sync").c_str(), 0700); }
        testsupport::TempDir dir;
        std::string db_path = dir / "event.db";
    };
    // The reference server's store and the tree of a view in it.
    std::string ServerStore() { return server.dir() + "/store"; }
    std::string Tree(uint64_t view = 1) { return ServerStore() + "/view-" + std::to_string(view) + "/tree"; }

    srvfix::LogFile log;
    srvfix::ReferenceServer server;
    srvfix::PoolScope scope;
    std::map<uint64_t, std::unique_ptr<Store>> stores;
};

}  // namespace pullfix
