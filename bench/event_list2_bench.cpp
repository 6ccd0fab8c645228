// The event tree beside a std::unordered_map<std::string, Event> that does the same inserts,
// finds and erases, side by side in each round:
//   - DeepTree: 1,000,000 events over 100,000 folders (paths of 60 bytes, five components):
//     filing, then merging a second event into each path; handing out and completing them all;
//     the heap per pending path (mallinfo2). Counters: the ratios tree / map per round as min,
//     median and max, and the tree's own rates.
//   - FlatFolder: 100,000 files in one folder against 100,000 events of the deep layout, per
//     event (filing + hand-out + completion): ratio flat / deep.
//   - Purge: a folder remove above 100,000 waiting events with their file-status rows, against
//     the sqlite3 CLI deleting the same rows in one transaction.
//   - HeadOfLine: one file per folder, eight events in flight: the share of Pop answers -1
//     while a later folder still holds ready work.
//   - BehindInFlight: the sync rows' layout (100 files a folder), 10,000 or 50,000 events
//     waiting, 2 or 512 in flight (workers' events waiting for their flush), the oldest
//     completed before each ask: the cost of one hand-out and completion.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/event-list2.h"
#include "client/event.h"
#include "lib/file-status-db.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Heap() { return mallinfo2().uordblks; }

// Path i of the deep layout: four folder levels of fan-out 10, 10, 10 and 100 (100,000 leaf
// folders), ten files in each; every path is 60 bytes.
std::string DeepPath(int i) {
    const int file = i % 10, leaf = i / 10;
    char buf[64];
    std::snprintf(buf, sizeof buf, "/a%07d/b%07d/c%07d/d%07d/file-%018d", leaf / 10000,
                  leaf / 1000 % 10, leaf / 100 % 10, leaf % 100, file);
    return buf;
}

std::string FlatPath(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/flat/file-%049d", i);
    return buf;
}

Event Sample(Event::Type type, const char* tag) {
    Event e;
    e.m_type = type;
    e.m_data_size = 4096;
    e.m_time = 1766000000;
    e.m_data_hash = tag;
    e.m_sess_id = 7;
    return e;
}

struct Stats {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    void Report(benchmark::State& state, const std::string& name) {
        std::sort(values.begin(), values.end());
        if (values.empty()) return;
        state.counters[name + "_min"] = values.front();
        state.counters[name + "_med"] = values[values.size() / 2];
        state.counters[name + "_max"] = values.back();
    }
};

struct Times {
    double file = 0, merge = 0, out = 0;
    double bytes_per_path = 0;
};

Times RunTree(const std::vector<std::string>& paths) {
    Times t;
    Event ev = Sample(Event::EV_CREATE, "0123456789abcdef0123456789abcdef");
    Event ev2 = Sample(Event::EV_MODIFY, "fedcba9876543210fedcba9876543210");
    const size_t before = Heap();
    auto* tree = new EventList2;
    auto start = Clock::now();
    for (const std::string& p : paths) {
        ev.m_path = p.c_str();
        tree->Push(ev);
    }
    t.file = Seconds(start);
    t.bytes_per_path = double(Heap() - before) / paths.size();
    start = Clock::now();
    for (const std::string& p : paths) {
        ev2.m_path = p.c_str();
        tree->Push(ev2);
    }
    t.merge = Seconds(start);
    start = Clock::now();
    Event e;
    size_t n = 0;
    while (tree->Pop(e) == 0) {
        tree->DoneEvent(e);
        ++n;
    }
    t.out = Seconds(start);
    if (n != paths.size() || !tree->IsEmpty()) std::fprintf(stderr, "tree did not drain\n");
    delete tree;
    return t;
}

Times RunMap(const std::vector<std::string>& paths) {
    Times t;
    Event ev = Sample(Event::EV_CREATE, "0123456789abcdef0123456789abcdef");
    Event ev2 = Sample(Event::EV_MODIFY, "fedcba9876543210fedcba9876543210");
    const size_t before = Heap();
    auto* map = new std::unordered_map<std::string, Event>;
    auto start = Clock::now();
    for (const std::string& p : paths) {
        ev.m_path = p.c_str();
        map->emplace(p, ev);
    }
    t.file = Seconds(start);
    t.bytes_per_path = double(Heap() - before) / paths.size();
    start = Clock::now();
    for (const std::string& p : paths) {
        ev2.m_path = p.c_str();
        auto it = map->find(p);
        if (it != map->end()) it->second = ev2;
    }
    t.merge = Seconds(start);
    start = Clock::now();
    Event e;
    for (const std::string& p : paths) {
        auto it = map->find(p);
        e = it->second;
        map->erase(it);
        benchmark::DoNotOptimize(e);
    }
    t.out = Seconds(start);
    delete map;
    return t;
}

void BM_DeepTree(benchmark::State& state) {
    std::vector<std::string> paths;
    for (int i = 0; i < 1000000; ++i) paths.push_back(DeepPath(i));
    Stats file_merge, out, memory;
    double tree_file_rate = 0, tree_out_rate = 0, tree_bytes = 0, map_bytes = 0;
    for (auto _ : state) {
        const Times tree = RunTree(paths);
        const Times map = RunMap(paths);
        file_merge.Add((tree.file + tree.merge) / (map.file + map.merge));
        out.Add(tree.out / map.out);
        memory.Add(tree.bytes_per_path / map.bytes_per_path);
        tree_file_rate = paths.size() / tree.file;
        tree_out_rate = paths.size() / tree.out;
        tree_bytes = tree.bytes_per_path;
        map_bytes = map.bytes_per_path;
    }
    file_merge.Report(state, "file_merge_x");
    out.Report(state, "handout_done_x");
    memory.Report(state, "bytes_x");
    state.counters["tree_push_per_s"] = tree_file_rate;
    state.counters["tree_pop_done_per_s"] = tree_out_rate;
    state.counters["tree_bytes_per_path"] = tree_bytes;
    state.counters["map_bytes_per_path"] = map_bytes;
}
BENCHMARK(BM_DeepTree)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FlatFolder(benchmark::State& state) {
    std::vector<std::string> deep, flat;
    for (int i = 0; i < 100000; ++i) {
        deep.push_back(DeepPath(i));
        flat.push_back(FlatPath(i));
    }
    Stats ratio;
    double flat_total = 0;
    for (auto _ : state) {
        const Times d = RunTree(deep);
        const Times f = RunTree(flat);
        ratio.Add((f.file + f.merge + f.out) / (d.file + d.merge + d.out));
        flat_total = f.file + f.out;
    }
    ratio.Report(state, "flat_over_deep_x");
    state.counters["flat_file_handout_s"] = flat_total;
}
BENCHMARK(BM_FlatFolder)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows for every path, written through a connection of its own in one transaction.
void SeedRows(const std::string& db, const std::string& watch,
              const std::vector<std::string>& paths) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_busy_timeout(h, 300000);
    sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        h, "INSERT OR REPLACE INTO fstatinfo(path, fileType, syncStatus) VALUES(?, 0, 2);", -1, &st,
        nullptr);
    for (const std::string& p : paths) {
        const std::string full = watch + p;
        sqlite3_bind_text(st, 1, full.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
}

int CountRows(const std::string& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT count(*) FROM fstatinfo;", -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

void BM_Purge(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string db = dir / "fstat.sqlite";
    const std::string watch = dir / "sync";
    const std::string script = dir / "delete.sql";
    std::vector<std::string> paths;
    for (int i = 0; i < 100000; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "/d/x%04d/file-%06d", i / 100, i);
        paths.push_back(buf);
    }
    {
        std::string sql = "BEGIN;\n";
        for (const std::string& p : paths)
            sql += "DELETE FROM fstatinfo WHERE path = '" + watch + p + "';\n";
        testsupport::WriteFile(script, sql + "COMMIT;\n");
    }
    FileStatusDB::initialize(db.c_str());
    Stats ratio;
    double tree_s = 0, cli_s = 0;
    for (auto _ : state) {
        EventList2 tree;
        tree.SetWatchPath(watch.c_str());
        Event ev = Sample(Event::EV_MODIFY, "0123456789abcdef0123456789abcdef");
        for (const std::string& p : paths) {
            ev.m_path = p.c_str();
            tree.Push(ev);
        }
        SeedRows(db, watch, paths);
        Event remove = Sample(Event::EV_REMOVE, "");
        remove.m_mode = Event::F_DIR;
        remove.m_path = "/d";
        auto start = Clock::now();
        tree.Push(remove);
        tree_s = Seconds(start);
        if (CountRows(db) != 0 || tree.GetLocalEventCount() != 1) {
            std::fprintf(stderr, "purge left rows or events\n");
        }

        SeedRows(db, watch, paths);
        start = Clock::now();
        const std::string cmd = "sqlite3 " + db + " < " + script;
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
        cli_s = Seconds(start);
        if (CountRows(db) != 0) std::fprintf(stderr, "the CLI left rows\n");
        ratio.Add(tree_s / cli_s);
    }
    FileStatusDB::destroy();
    ratio.Report(state, "tree_over_cli_x");
    state.counters["tree_purge_s"] = tree_s;
    state.counters["cli_delete_s"] = cli_s;
}
BENCHMARK(BM_Purge)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight workers over 10,000 folders of one file each; a worker completes the oldest event in
// flight before it asks again.
void BM_HeadOfLine(benchmark::State& state) {
    const int kFolders = 10000;
    const size_t kInFlight = 8;
    double share = 0, mean_in_flight = 0;
    for (auto _ : state) {
        EventList2 tree;
        Event ev = Sample(Event::EV_MODIFY, "h");
        for (int i = 0; i < kFolders; ++i) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "/folder-%05d/file", i);
            ev.m_path = buf;
            tree.Push(ev);
        }
        std::deque<Event> flight;
        long asks = 0, refused = 0, in_flight_sum = 0, done = 0;
        while (done < kFolders) {
            while (flight.size() < kInFlight) {
                Event e;
                ++asks;
                if (tree.Pop(e) != 0) {
                    // Ready work left beyond what is in flight: a later folder holds it.
                    if (kFolders - done - static_cast<long>(flight.size()) > 0) ++refused;
                    break;
                }
                flight.push_back(e);
            }
            in_flight_sum += static_cast<long>(flight.size());
            tree.DoneEvent(flight.front());
            flight.pop_front();
            ++done;
        }
        share = double(refused) / asks;
        mean_in_flight = double(in_flight_sum) / done;
    }
    state.counters["minus_one_share"] = share;
    state.counters["mean_in_flight"] = mean_in_flight;
}
BENCHMARK(BM_HeadOfLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BehindInFlight(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    const size_t in_flight = static_cast<size_t>(state.range(1));
    double ns = 0;
    for (auto _ : state) {
        EventList2 tree;
        Event ev = Sample(Event::EV_CREATE, "0123456789abcdef0123456789abcdef");
        ev.setServerEvent();
        for (int i = 0; i < waiting; ++i) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "/d%03d/f%05d.bin", i / 100, i);
            ev.m_path = buf;
            tree.Push(ev);
        }
        std::deque<Event> flight;
        Event e;
        while (flight.size() < in_flight && tree.Pop(e) == 0) flight.push_back(e);
        long done = 0;
        const auto start = Clock::now();
        while (!flight.empty()) {
            tree.DoneEvent(flight.front());
            flight.pop_front();
            ++done;
            if (tree.Pop(e) == 0) flight.push_back(e);
        }
        ns = Seconds(start) * 1e9 / done;
    }
    state.counters["ns_per_event"] = ns;
}
BENCHMARK(BM_BehindInFlight)
    ->Args({10000, 2})
    ->Args({10000, 512})
    ->Args({50000, 2})
    ->Args({50000, 512})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
