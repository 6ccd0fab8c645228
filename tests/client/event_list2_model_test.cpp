// Seeded model test of the event tree: random pushes, pops, completions (clean, or through the
// follow-up of a RETRY node) and redos over a small set of paths, against a flat map
// (kind, path) -> pending and held event whose merges come from the merge tables as data.
// After every step the tree must match the model node for node and keep its invariants, and
// every hand-out must be legal in the model; each run ends by draining both to empty.
//
// CI runs a few seeds of a few thousand steps; VELM_MODEL_SEEDS and VELM_MODEL_STEPS make a
// longer run by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/event_list2_fixture.h"
#include "tests/client/event_list2_tables.h"

using namespace evtest;
using Access = EventList2TestAccess;

namespace {

const uint32_t kStat = Event::F_LOCAL_SUBDIR_RESCAN_STAT | Event::F_SERVER_SUBDIR_RESCAN_STAT;
const size_t kWorkers = 8;

// The tree may mark a folder remove with a _STAT flag at any pop; the model does not.
bool Same(const Event& a, const Event& b) {
    return a.m_type == b.m_type && (a.m_mode & ~kStat) == (b.m_mode & ~kStat) &&
           a.m_sync_id == b.m_sync_id && S(a.m_path) == S(b.m_path) &&
           S(a.m_data_hash) == S(b.m_data_hash);
}

bool Same(const EventList2::Attribute& a, const Event& b) {
    return a.type == b.m_type && (a.mode & ~kStat) == (b.m_mode & ~kStat) &&
           a.syncID == b.m_sync_id && S(a.path) == S(b.m_path) && S(a.hash) == S(b.m_data_hash);
}

std::string Text(const Event& e) { return S(e.toString()); }

bool Below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

struct Entry {
    std::optional<Event> pending;  // the event merged into the node while a worker carries held
    std::optional<Event> held;     // the event a worker carries
    bool newer = false;  // a server version newer than held has won a merge since the hand-out
};

// The sync id rule: whether a server event of sync id `incoming` replaces one of `held`.
bool Replaces(uint64_t held, uint64_t incoming) {
    return held < incoming || held == Event::FORCED_SYNC_ID;
}
using Key = std::pair<bool, std::string>;  // (is folder, path)

class Model {
  public:
    // What the tree must hand back as the old event, and what the node holds afterwards.
    std::optional<Event> Push(const Event& e) {
        const Key key{e.isDir(), S(e.m_path)};
        Entry& entry = map[key];
        std::optional<Event> old = entry.pending ? entry.pending : entry.held;
        Event result = e;
        // While a worker carries a server version of a file and no newer server version has
        // won a merge since, a local change stands, and a server event that does not replace
        // the worker's version leaves a local change that stood in place.
        const bool guarded = old && !e.isDir() && entry.held && entry.held->isServerEvent() &&
                             !entry.newer;
        bool new_wins = true;
        if (guarded && !e.isServerEvent()) {
            // stands
        } else if (guarded && !old->isServerEvent() &&
                   !Replaces(entry.held->m_sync_id, e.m_sync_id)) {
            result = *old;
            new_wins = false;
        } else if (old) {
            const Expect x = FromTable(
                e.isDir() ? DIR_K : FILE_K, old->isServerEvent() ? SERVER : LOCAL, old->m_type,
                e.isServerEvent() ? SERVER : LOCAL, e.m_type, old->m_sync_id, e.m_sync_id);
            result = x.new_wins ? e : *old;
            result.m_mode |= x.flag;
            new_wins = x.new_wins;
        }
        if (!e.isDir() && entry.held && entry.held->isServerEvent() && e.isServerEvent() &&
            new_wins && Replaces(entry.held->m_sync_id, e.m_sync_id)) {
            entry.newer = true;
        }
        entry.pending = result;
        if (result.isDir() && result.m_type == Event::EV_REMOVE) {
            Purge(key.second, result.isServerEvent(), result.m_sync_id);
        }
        return old;
    }

    // "" when the tree may hand e out now, else why not.
    std::string Legal(const Event& e) const {
        const Key key{e.isDir(), S(e.m_path)};
        auto it = map.find(key);
        if (it == map.end() || !it->second.pending || it->second.held) return "no waiting event";
        if (!Same(e, *it->second.pending))
            return "not the pending event " + Text(*it->second.pending);
        for (const auto& [k, entry] : map) {
            if (k.first && Below(key.second, k.second) && (entry.pending || entry.held)) {
                return "below the folder event of " + k.second;
            }
            if (key.first && Below(k.second, key.second) && entry.held) {
                return "a folder while " + k.second + " is out";
            }
        }
        return "";
    }

    void HandOut(const Event& e) {
        Entry& entry = map[{e.isDir(), S(e.m_path)}];
        entry.held = e;
        entry.pending.reset();
        entry.newer = false;
    }

    std::vector<Key> Held() const {
        std::vector<Key> keys;
        for (const auto& [k, entry] : map) {
            if (entry.held) keys.push_back(k);
        }
        return keys;
    }

    std::map<Key, Entry> map;

  private:
    void Purge(const std::string& folder, bool server, uint64_t base) {
        for (auto it = map.begin(); it != map.end();) {
            const Entry& entry = it->second;
            const bool drop = Below(it->first.second, folder) && entry.pending && !entry.held &&
                              entry.pending->isServerEvent() == server &&
                              (!server || entry.pending->m_sync_id < base);
            it = drop ? map.erase(it) : std::next(it);
        }
    }
};

const char* const kPaths[] = {"/a", "/a/b", "/a/b/c", "/a/x", "/b", "/b/y", "/b/y/z", "/c"};
const Event::Type kTypes[] = {Event::EV_CREATE, Event::EV_MODIFY, Event::EV_REMOVE,
                              Event::EV_REMOVE, Event::EV_RENAME};
const uint64_t kSyncIds[] = {0,
                             1,
                             2,
                             3,
                             5,
                             8,
                             9,
                             10,
                             12,
                             Event::FORCED_SYNC_ID,
                             0x8000000000000000ull,
                             0xFFFFFFFFFFFFFFFFull};

class EventTreeModel : public TreeFixture {
  protected:
    void Run(uint32_t seed, int steps) {
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        int tag = 0;
        for (int step = 0; step < steps; ++step) {
            where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": ";
            const size_t r = pick(100);
            if (r < 45) {
                Event e = Ev(pick(2) ? DIR_K : FILE_K, pick(2) ? SERVER : LOCAL,
                             kTypes[pick(std::size(kTypes))], kPaths[pick(std::size(kPaths))],
                             kSyncIds[pick(std::size(kSyncIds))], "t" + std::to_string(++tag));
                DoPush(e);
            } else if (r < 72) {
                if (model.Held().size() < kWorkers) DoPop();
            } else if (r < 92) {
                DoComplete(pick);
            } else if (r < 98) {
                DoRedo(pick);
            } else {
                DoPopByPathOfProcessing(pick);
            }
            if (HasFatalFailure()) return;
            Compare();
            if (HasFatalFailure()) return;
        }
        Drain(seed);
    }

    void DoPush(const Event& e) {
        log = "push " + Text(e);
        Event old;
        ASSERT_EQ(tree.Push(e, old), 0) << where << log;
        const std::optional<Event> want = model.Push(e);
        if (want) {
            ASSERT_TRUE(Same(old, *want))
                << where << log << ": old " << Text(old) << " want " << Text(*want);
        } else {
            ASSERT_EQ(old.m_type, Event::EV_EMPTY) << where << log;
        }
    }

    // Returns whether something went out.
    bool DoPop() {
        Event e;
        if (tree.Pop(e) != 0) {
            log = "pop -1";
            // Nothing goes out only when nothing may: no folder keeps ready work behind it.
            for (const auto& [key, entry] : model.map) {
                if (entry.pending && !entry.held) {
                    EXPECT_NE(model.Legal(*entry.pending), "")
                        << where << log << ": " << Text(*entry.pending) << " could go out";
                }
            }
            return false;
        }
        log = "pop " + Text(e);
        const std::string why = model.Legal(e);
        EXPECT_EQ(why, "") << where << log;
        model.HandOut(e);
        return true;
    }

    void DoComplete(const std::function<size_t(size_t)>& pick) {
        const std::vector<Key> held = model.Held();
        if (held.empty()) return;
        Complete(held[pick(held.size())], pick(4) == 0);
    }

    // The worker reports its event done. When a newer event was merged in meanwhile, the event
    // manager takes that follow-up instead; a plain completion of that node must fail.
    void Complete(const Key& key, bool try_plain_first) {
        Entry& entry = model.map[key];
        const Event held = *entry.held;
        if (!entry.pending) {
            log = "done " + Text(held);
            ASSERT_EQ(tree.DoneEvent(held), 0) << where << log;
            model.map.erase(key);
            return;
        }
        if (try_plain_first) {
            log = "done of a RETRY node " + Text(held);
            ASSERT_EQ(tree.DoneEvent(held), -1) << where << log;
            Compare();
        }
        Event e = held;
        log = "pop by path " + Text(held);
        ASSERT_EQ(tree.Pop(held.m_path, e), 0) << where << log;
        ASSERT_TRUE(Same(e, *entry.pending))
            << where << log << ": got " << Text(e) << " want " << Text(*entry.pending);
        entry.held = e;
        entry.pending.reset();
        entry.newer = false;
    }

    void DoRedo(const std::function<size_t(size_t)>& pick) {
        const std::vector<Key> held = model.Held();
        if (held.empty()) return;
        const Key key = held[pick(held.size())];
        Entry& entry = model.map[key];
        log = "redo " + Text(*entry.held);
        ASSERT_EQ(tree.Redo(ustring(key.second.c_str()), key.first), 0) << where << log;
        if (!entry.pending) entry.pending = entry.held;
        entry.held.reset();
        entry.newer = false;
    }

    // A follow-up asked for a node whose event is out and unchanged: refused, nothing moves.
    void DoPopByPathOfProcessing(const std::function<size_t(size_t)>& pick) {
        for (const Key& key : model.Held()) {
            const Entry& entry = model.map[key];
            if (entry.pending || pick(2)) continue;
            Event e = *entry.held;
            log = "pop by path of a PROCESSING node " + Text(e);
            ASSERT_EQ(tree.Pop(e.m_path, e), -1) << where << log;
            return;
        }
    }

    // The tree holds exactly the model's events, in the states the model implies.
    void Compare() {
        const std::string err = Access::Check(tree);
        ASSERT_EQ(err, "") << where << log;
        size_t nodes = 0;
        Access::ForEachEvent(tree, [&](bool dir, int status, const EventList2::Attribute& attr) {
            ++nodes;
            const std::string path = S(attr.path);
            auto it = model.map.find({dir, path});
            ASSERT_NE(it, model.map.end()) << where << log << ": tree holds " << path;
            const Entry& entry = it->second;
            const int want = entry.held
                                 ? (entry.pending ? EventList2::RETRY : EventList2::PROCESSING)
                                 : EventList2::WAITING;
            ASSERT_EQ(status, want) << where << log << ": " << path;
            ASSERT_TRUE(Same(attr, entry.pending ? *entry.pending : *entry.held))
                << where << log << ": " << path << " holds " << S(attr.hash);
        });
        ASSERT_EQ(nodes, model.map.size()) << where << log;
    }

    void Drain(uint32_t seed) {
        where = "seed " + std::to_string(seed) + " drain: ";
        for (const Key& key : model.Held()) {
            // A RETRY node's follow-up first, then its completion.
            if (model.map[key].pending) Complete(key, false);
            if (HasFatalFailure()) return;
            Complete(key, false);
            if (HasFatalFailure()) return;
            Compare();
            if (HasFatalFailure()) return;
        }
        // With nothing out, a pop always finds the next event.
        while (!model.map.empty()) {
            ASSERT_TRUE(DoPop()) << where << "nothing handed out, " << model.map.size()
                                 << " events left";
            const std::vector<Key> held = model.Held();
            ASSERT_EQ(held.size(), 1u) << where;
            Complete(held[0], false);
            if (HasFatalFailure()) return;
            Compare();
            if (HasFatalFailure()) return;
        }
        EXPECT_TRUE(tree.IsEmpty()) << where;
        EXPECT_EQ(tree.GetLocalEventCount(), 0) << where;
        EXPECT_EQ(tree.GetServerEventCount(), 0) << where;
    }

    Model model;
    std::string where;
    std::string log;
};

// A download whose version the server announces again (or an older or a newer one) while the
// user deletes or edits the file, in both orders, step by step against the model; the
// follow-up is the user's change unless the newer version won.
TEST_F(EventTreeModel, DownloadAnnouncedAgainWhileTheUserChangesTheFile) {
    const Key key{false, "/d/e"};
    for (const uint64_t again : {5u, 4u, 6u}) {
        for (const Event::Type change : {Event::EV_REMOVE, Event::EV_MODIFY}) {
            for (const bool user_first : {false, true}) {
                where = "again " + std::to_string(again) +
                        (change == Event::EV_REMOVE ? " removed" : " edited") +
                        (user_first ? " first: " : " after: ");
                tree.Clear();
                model = Model();
                const Event server = Ev(FILE_K, SERVER, Event::EV_CREATE, "/d/e", again, "again");
                const Event user = Ev(FILE_K, LOCAL, change, "/d/e", 0, "user");
                DoPush(Ev(FILE_K, SERVER, Event::EV_CREATE, "/d/e", 5, "v5"));
                ASSERT_TRUE(DoPop()) << where;
                DoPush(user_first ? user : server);
                DoPush(user_first ? server : user);
                if (HasFatalFailure()) return;
                Compare();
                Complete(key, true);
                if (HasFatalFailure()) return;
                const Event follow = *model.map[key].held;
                EXPECT_EQ(S(follow.m_data_hash), again > 5 ? "again" : "user") << where;
                EXPECT_EQ(follow.isConflict(), again > 5 && change == Event::EV_MODIFY) << where;
                Complete(key, false);
                if (HasFatalFailure()) return;
                Compare();
                EXPECT_TRUE(tree.IsEmpty()) << where;
            }
        }
    }
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

TEST_F(EventTreeModel, RandomOperationsMatchTheModel) {
    const int seeds = EnvInt("VELM_MODEL_SEEDS", 8);
    const int steps = EnvInt("VELM_MODEL_STEPS", 4000);
    for (int seed = 1; seed <= seeds; ++seed) {
        tree.Clear();
        model = Model();
        Run(static_cast<uint32_t>(seed), steps);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
