// Three producers (local changes, server changes, walks and rescans) and four workers (pull,
// done with follow-ups, sometimes hand back) on three sessions for several seconds, with the
// real registry, trees and file-status database. Afterwards every pool is drained, no worker
// holds anything, the trees are consistent, and the last change pushed for every path is the
// last one a worker completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/core/event_manager_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using emtest::Ev;
using emtest::FakeWorker;

std::atomic<long> g_reports{0};
int CountReport(const Event&) {
    ++g_reports;
    return 0;
}

// Tags carry an increasing number per path: "L<n>" local, "S<n>" server.
uint64_t TagNumber(const ustring& tag) { return std::stoull(tag.c_str_utf8() + 1); }

class EventManagerConcurrency : public emtest::EventManagerFixture {};

TEST_F(EventManagerConcurrency, ProducersAndWorkersDrainEveryPool) {
    Register(3);
    EventManager::Hooks saved = Mgr().GetHooks();
    EventManager::Hooks hooks = saved;
    hooks.report_syncing = &CountReport;
    Mgr().SetHooks(hooks);

    constexpr auto kRunFor = std::chrono::seconds(8);
    constexpr int kPaths = 12;
    std::mutex books;                        // guards the two maps
    std::map<std::string, uint64_t> pushed;  // "sess:path" -> last tag number pushed
    std::map<std::string, uint64_t> done;    // "sess:path" -> highest tag number completed
    auto key = [](uint64_t sess, const ustring& path) {
        return std::to_string(sess) + ":" + path.c_str_utf8();
    };
    std::atomic<bool> producing{true}, working{true};
    std::atomic<long> pulls{0}, redos{0}, follow_ups{0};

    auto producer = [&](bool server, unsigned seed) {
        std::mt19937 rng(seed);
        uint64_t n = 0;
        while (producing) {
            uint64_t sess = 1 + rng() % 3;
            std::string path = std::string(server ? "/s/" : "/l/") + std::to_string(rng() % kPaths);
            ++n;
            {
                std::lock_guard<std::mutex> g(books);
                pushed[key(sess, path.c_str())] = n;
            }
            if (server) {
                Event e = Ev(sess, Event::EV_CREATE, path, 0, "S" + std::to_string(n));
                e.m_sync_id = n;  // newer server changes win their merges
                Mgr().PushServerEvent(e);
            } else {
                Mgr().PushLocalEvent(Ev(sess, Event::EV_MODIFY, path, 0, "L" + std::to_string(n)));
            }
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(producer, false, 1u);
    threads.emplace_back(producer, true, 2u);
    threads.emplace_back([&] {
        std::mt19937 rng(3);
        while (producing) {
            uint64_t sess = 1 + rng() % 3;
            if (rng() % 4 == 0) {
                Mgr().IssueRescan(sess, "/", rng() % 2 == 0);
            } else {
                Mgr().IssueExpand(sess, ("/e" + std::to_string(rng() % 3)).c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<std::unique_ptr<FakeWorker>> workers;
    for (int i = 0; i < 4; ++i) workers.push_back(std::make_unique<FakeWorker>());
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            FakeWorker* w = workers[i].get();
            std::mt19937 rng(100 + i);
            while (working) {
                Event ev;
                if (Mgr().PullEvent(w, ev) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                ++pulls;
                if (rng() % 8 == 0) {
                    EXPECT_EQ(Mgr().RedoEvent(w, ev), 0) << ev.toString().c_str_utf8();
                    ++redos;
                    continue;
                }
                Event next;
                while (Mgr().DoneEvent(w, next) == -1) {
                    EXPECT_EQ(next.m_path, ev.m_path);
                    ev = next;  // the merged event of the same path, carried out next
                    ++follow_ups;
                }
                if (!ev.isExpand()) {
                    std::lock_guard<std::mutex> g(books);
                    uint64_t& d = done[key(ev.m_sess_id, ev.m_path)];
                    d = std::max(d, TagNumber(ev.m_data_hash));
                }
            }
        });
    }

    std::this_thread::sleep_for(kRunFor);
    producing = false;
    for (int i = 0; i < 3; ++i) threads[i].join();

    // The workers drain what is left.
    auto drained = [&] {
        for (uint64_t s = 1; s <= 3; ++s) {
            if (Mgr().GetAllPendingEventCount(s) != 0) return false;
        }
        return EventManagerTestAccess::Workers() == 0;
    };
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (!drained() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    working = false;
    for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
    Mgr().SetHooks(saved);

    ASSERT_TRUE(drained());
    for (uint64_t s = 1; s <= 3; ++s) EXPECT_EQ(Mgr().GetPendingServerEvent(s), 0) << s;
    EXPECT_EQ(EventManagerTestAccess::CheckTrees(), "");
    EXPECT_GT(pulls.load(), 100);
    EXPECT_GT(redos.load(), 0);
    EXPECT_GT(g_reports.load(), 0);
    int missed = 0;
    for (const auto& [k, n] : pushed) {
        if (done[k] != n && ++missed <= 5) ADD_FAILURE() << k << ": last pushed " << n << ", last done " << done[k];
    }
    EXPECT_EQ(missed, 0);
    RecordProperty("pulls", static_cast<int>(pulls.load()));
    RecordProperty("follow_ups", static_cast<int>(follow_ups.load()));
}

// A push writes its status row after it has let go of the manager's lock; two workers that
// take each event at once, complete it and remove its row as the daemon's workers do must
// never find the row written after their removal: once all is done no row is left.
TEST_F(EventManagerConcurrency, StatusRowOfAPushNeverOutlivesItsCompletion) {
    constexpr int kEvents = 3000;
    std::atomic<bool> working{true};
    std::atomic<int> completed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&] {
            FakeWorker w;
            Event ev;
            while (working) {
                if (Mgr().PullEvent(&w, ev) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                Event next;
                while (Mgr().DoneEvent(&w, next) == -1) {
                }
                const std::string full = Folder(ev.m_sess_id) + ev.m_path.c_str_utf8();
                FileStatusDB::rmFileStatByPath(full.c_str());
                ++completed;
            }
        });
    }
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i)
            Mgr().PushServerEvent(Ev(1 + i % 2, Event::EV_MODIFY, "/f" + std::to_string(i), 0));
    });
    producer.join();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (completed.load() < kEvents && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    working = false;
    for (auto& w : workers) w.join();
    ASSERT_EQ(completed.load(), kEvents);
    const std::string rows = Rows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 0) << rows.substr(0, rows.find('\n'));
}

}  // namespace
