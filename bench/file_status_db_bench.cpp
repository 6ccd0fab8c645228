// The file-status database's writes as the event manager and the tree make them: pairs of
// setFileSyncStat + rmFileStatByPath, side by side in each round with
//   - a bare loop that opens, sets the pragmas, runs one formatted statement and closes, once
//     per call (a connection per call), on a file no other connection holds open, and
//   - prepared statements on one open connection (the floor for one SQLite write per call).
// Counters: pairs per second of each (medians over the rounds) and, per round, the ratios
// FileStatusDB / per-call loop and prepared / FileStatusDB, as min, median and max.
// Then Event copies and toString per second, and the bytes one event with a 60-byte path holds.
#include <malloc.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/event.h"
#include "lib/file-status-db.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kPairs = 10000;
const char kPragmas[] = "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;";

std::string PathOf(int i) {
    return "/home/user/Sync Folder/projects/report-" + std::to_string(i) + ".txt";
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RateFileStatusDB(const std::string& db) {
    if (FileStatusDB::initialize(db.c_str()) != 0) return 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
        FileStatusInfo info;
        info.syncStatus = FSTAT_SYNCING;
        info.path = PathOf(i);
        if (FileStatusDB::setFileSyncStat(info) != 0 || FileStatusDB::rmFileStatByPath(info.path))
            return 0;
    }
    double rate = kPairs / Seconds(start);
    FileStatusDB::destroy();
    return rate;
}

bool OneCall(const std::string& db, char* sql) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
    if (ok) {
        sqlite3_exec(h, kPragmas, nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(h, 300000);
        ok = sqlite3_exec(h, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_free(sql);
    sqlite3_close(h);
    return ok;
}

double RatePerCall(const std::string& db) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
        const std::string p = PathOf(i);
        if (!OneCall(db, sqlite3_mprintf("insert or replace into fstatinfo  (id, path, fileType, "
                                         "syncStatus)  values(NULL, '%q', %d, %d);",
                                         p.c_str(), 0, 2)) ||
            !OneCall(db, sqlite3_mprintf("delete from fstatinfo where path = %Q;", p.c_str())))
            return 0;
    }
    return kPairs / Seconds(start);
}

double RatePrepared(const std::string& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, kPragmas, nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(h,
                       "insert or replace into fstatinfo (id, path, fileType, syncStatus) "
                       "values(NULL, ?1, ?2, ?3);",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(h, "delete from fstatinfo where path = ?1;", -1, &del, nullptr);
    bool ok = ins && del;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < kPairs; ++i) {
        const std::string p = PathOf(i);
        sqlite3_bind_text(ins, 1, p.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 2, 0);
        sqlite3_bind_int(ins, 3, 2);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
        sqlite3_bind_text(del, 1, p.c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(del) == SQLITE_DONE;
        sqlite3_reset(del);
    }
    double rate = ok ? kPairs / Seconds(start) : 0;
    sqlite3_finalize(ins);
    sqlite3_finalize(del);
    sqlite3_close(h);
    return rate;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Report(benchmark::State& state, const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_min"] = v.front();
    state.counters[std::string(name) + "_med"] = Median(v);
    state.counters[std::string(name) + "_max"] = v.back();
}

void BM_FileStatusPairs(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string ours = dir / "ours.sqlite", per_call = dir / "per-call.sqlite",
                      prepared = dir / "prepared.sqlite";
    // Each file gets the table once; the per-call loop then finds it closed by everyone.
    for (const auto* db : {&ours, &per_call, &prepared}) {
        if (FileStatusDB::initialize(db->c_str()) != 0) {
            state.SkipWithError("initialize failed");
            return;
        }
        FileStatusDB::destroy();
    }
    std::vector<double> r_ours, r_call, r_prep, x_call, x_prep;
    for (auto _ : state) {
        const double a = RateFileStatusDB(ours), b = RatePerCall(per_call),
                     c = RatePrepared(prepared);
        if (a == 0 || b == 0 || c == 0) {
            state.SkipWithError("a write failed");
            return;
        }
        r_ours.push_back(a);
        r_call.push_back(b);
        r_prep.push_back(c);
        x_call.push_back(a / b);
        x_prep.push_back(c / a);
    }
    state.counters["ours_pairs_s"] = Median(r_ours);
    state.counters["per_call_pairs_s"] = Median(r_call);
    state.counters["prepared_pairs_s"] = Median(r_prep);
    Report(state, "ours_over_per_call", x_call);
    Report(state, "prepared_over_ours", x_prep);
}
BENCHMARK(BM_FileStatusPairs)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

Event SampleEvent() {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_mode = Event::F_SERVER;
    e.m_sync_id = 123456789;
    e.m_max_id = 123456790;
    e.m_data_size = 4096;
    e.m_time = 1766000000;
    e.m_data_hash = "0123456789abcdef0123456789abcdef";
    e.m_path = ("/" + std::string(59, 'p')).c_str();  // 60 bytes
    e.m_sess_id = 7;
    return e;
}

void BM_EventCopy(benchmark::State& state) {
    const Event e = SampleEvent();
    for (auto _ : state) {
        Event copy(e);
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventCopy);

void BM_EventToString(benchmark::State& state) {
    const Event e = SampleEvent();
    for (auto _ : state) benchmark::DoNotOptimize(e.toString());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventToString);

// The bytes one event holds: its size plus the heap its strings take, malloc's own overhead
// included, averaged over many copies. Budget of a tree node: about 400 bytes.
void BM_EventFootprint(benchmark::State& state) {
    const Event e = SampleEvent();
    constexpr int kCount = 10000;
    double heap_per_event = 0;
    for (auto _ : state) {
        std::vector<Event>* events = new std::vector<Event>();
        events->reserve(kCount);
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kCount; ++i) events->push_back(e);
        heap_per_event = double(mallinfo2().uordblks - before) / kCount;
        delete events;
    }
    state.counters["sizeof_Event"] = sizeof(Event);
    state.counters["heap_per_event"] = heap_per_event;
    state.counters["bytes_per_event"] = sizeof(Event) + heap_per_event;
}
BENCHMARK(BM_EventFootprint)->Iterations(3);

}  // namespace
