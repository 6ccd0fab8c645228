// Simulated workers that take every way an event leaves a worker, in a random order drawn from
// fixed seeds: done (with follow-ups), deferred, handed back, parked and then completed (taking
// the follow-up or leaving it to anyone), handed back from the park or held again, and walks
// completed, handed back or left part way with some room. Changes and walks are filed all the
// while. Once the filing stops the workers must drain the pool with nothing held or parked, the
// tree must be consistent, and (with one origin per path and no removals, so that every merge
// keeps the newer change) the last change filed for every path must be one a worker completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/core/event_manager_fixture.h"

namespace {

using emtest::Ev;
using emtest::FakeWorker;

uint64_t TagNumber(const ustring& tag) { return std::stoull(tag.c_str_utf8() + 1); }

struct SimWorker {
    FakeWorker task;
    bool holding = false;
    Event ev;
    struct Parked {
        uint64_t ticket;
        Event ev;
    };
    std::vector<Parked> parked;
};

class EventManagerModel : public emtest::EventManagerFixture {
protected:
    // One seeded run; `mixed`: both origins on every path and removals among the changes,
    // checked for the drain only.
    void Run(unsigned seed, bool mixed);
};

void EventManagerModel::Run(unsigned seed, bool mixed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (mixed ? ", mixed" : ""));
    Mgr().Clear();
    std::mt19937 rng(seed);
    struct Item {
        const char* path;
        bool dir;
    };
    // "/l" takes local changes only and "/s" server changes only, unless mixed.
    static const Item items[] = {
        {"/l", true},   {"/l/a", true},   {"/l/a/f1", false}, {"/l/a/f2", false},
        {"/l/b", true}, {"/l/b/c", true}, {"/l/b/c/f3", false}, {"/l/f4", false},
        {"/s", true},   {"/s/a", true},   {"/s/a/f1", false}, {"/s/a/f2", false},
        {"/s/b", true}, {"/s/b/c", true}, {"/s/b/c/f3", false}, {"/s/f4", false},
    };
    auto key = [](const Event& e) {
        return std::string(e.m_path.c_str_utf8()) + (e.isDir() ? " dir" : " file");
    };
    std::map<std::string, uint64_t> filed, completed;
    auto complete = [&](const Event& e) {
        if (e.isExpand()) return;
        uint64_t& c = completed[key(e)];
        c = std::max(c, TagNumber(e.m_data_hash));
    };
    std::vector<SimWorker> workers(3);
    uint64_t n = 0;

    auto file = [&] {
        const Item& it = items[rng() % std::size(items)];
        const bool server = mixed ? rng() % 2 == 0 : it.path[1] == 's';
        Event::Type type = rng() % 2 ? Event::EV_MODIFY : Event::EV_CREATE;
        if (mixed && rng() % 4 == 0) type = Event::EV_REMOVE;
        ++n;
        Event e = Ev(1, type, it.path, it.dir ? Event::F_DIR : 0u,
                     (server ? "S" : "L") + std::to_string(n));
        filed[key(e)] = n;
        if (server) {
            e.m_sync_id = n;  // a newer server change wins its merge
            Mgr().PushServerEvent(e);
        } else {
            Mgr().PushLocalEvent(e);
        }
    };
    auto walk = [&] {
        if (rng() % 2) {
            Mgr().IssueRescan(1, rng() % 2 ? "/" : "/l", rng() % 2 == 0);
        } else {
            Mgr().IssueExpand(1, rng() % 2 ? "/l/b" : "/s/a");
        }
    };
    auto step = [&](SimWorker& w) {
        if (!w.parked.empty() && rng() % 100 < 30) {
            const size_t i = rng() % w.parked.size();
            const SimWorker::Parked p = w.parked[i];
            w.parked.erase(w.parked.begin() + static_cast<std::ptrdiff_t>(i));
            const unsigned how = rng() % 10;
            if (how < 6) {
                complete(p.ev);
                const bool take = !w.holding && rng() % 2 == 0;
                Event next;
                if (Mgr().DoneParkedEvent(p.ticket, &w.task, take, next) < 0) {
                    ASSERT_TRUE(take);
                    w.holding = true;
                    w.ev = next;
                }
            } else if (how < 8 || w.holding) {
                EXPECT_EQ(Mgr().RedoParkedEvent(p.ticket, rng() % 3), 0);
            } else {
                ASSERT_EQ(Mgr().UnparkEvent(p.ticket, &w.task), 0);
                w.holding = true;
                w.ev = p.ev;
            }
            return;
        }
        if (!w.holding) {
            w.holding = Mgr().PullEvent(&w.task, w.ev) == 0;
            return;
        }
        const unsigned a = rng() % 100;
        Event next;
        if (w.ev.isExpand()) {
            if (a < 20 && w.ev.isRescan()) {
                EXPECT_EQ(Mgr().LeaveWalk(&w.task, w.ev, std::make_shared<EventManager::RetryState>(),
                                          rng() % 4),
                          0);
            } else if (a < 30) {
                EXPECT_EQ(Mgr().RedoEvent(&w.task, w.ev), 0);
            } else {
                EXPECT_EQ(Mgr().DoneEvent(&w.task, next), 0);
            }
            w.holding = false;
        } else if (a < 40) {
            complete(w.ev);
            w.holding = Mgr().DoneEvent(&w.task, next) < 0;
            if (w.holding) w.ev = next;
        } else if (a < 55) {
            EXPECT_EQ(Mgr().DeferEvent(&w.task, w.ev, rng() % 3, nullptr), 0);
            w.holding = false;
        } else if (a < 65) {
            EXPECT_EQ(Mgr().RedoEvent(&w.task, w.ev), 0);
            w.holding = false;
        } else {
            uint64_t ticket = 0;
            ASSERT_EQ(Mgr().ParkEvent(&w.task, 0, ticket), 0);
            w.parked.push_back({ticket, w.ev});
            w.holding = false;
        }
    };

    for (int i = 0; i < 10000; ++i) {
        const unsigned r = rng() % 100;
        if (r < 25) {
            file();
        } else if (r < 27) {
            walk();
        } else {
            step(workers[rng() % workers.size()]);
            if (HasFatalFailure()) return;
        }
    }
    auto drained = [&] {
        for (const SimWorker& w : workers) {
            if (w.holding || !w.parked.empty()) return false;
        }
        return Mgr().GetAllPendingEventCount(1) == 0 && EventManagerTestAccess::Workers() == 0;
    };
    // Deferred events wait a few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!drained() && std::chrono::steady_clock::now() < deadline) {
        step(workers[rng() % workers.size()]);
        if (HasFatalFailure()) return;
        if (rng() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(drained()) << "left in the pool: " << Mgr().GetAllPendingEventCount(1);
    EXPECT_EQ(EventManagerTestAccess::CheckTrees(), "");
    if (mixed) return;
    int missed = 0;
    for (const auto& [k, last] : filed) {
        if (completed[k] != last && ++missed <= 5)
            ADD_FAILURE() << k << ": last filed " << last << ", last completed " << completed[k];
    }
    EXPECT_EQ(missed, 0);
}

TEST_F(EventManagerModel, RandomWorkersDrainThePoolAndCompleteTheLastChanges) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
        for (bool mixed : {false, true}) {
            Run(seed, mixed);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
