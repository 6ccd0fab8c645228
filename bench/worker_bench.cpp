// The worker's own cost, each side by side in every round with a bare loop of the same SQLite
// statements on the same schema:
//   - commits: CommitDatabaseUpload of 2,000 files in 20 folders, again and again (each commit
//     the row and its folder in one transaction, then the withheld change deleted), against
//     prepared statements doing the same: BEGIN IMMEDIATE, the row look-up, the row UPDATE, the
//     folder's maxSyncID, COMMIT, the filter-database DELETE;
// Counters: per round the ratio bare time / our time (1.0: as fast as the bare loop), as min,
// median and max over the rounds.
#include <sqlite3.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/core/filter-db.h"
#include "client/core/registry.h"
#include "client/core/worker.h"
#include "client/event-db.h"
#include "lib/black-list-v2.h"
#include "lib/white-list-cpp.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(benchmark::State& state, const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
}

// A worker whose context the benchmark prepares itself, as the intake would.
class BenchWorker : public Worker {
public:
    void Prepare(const Registry::Entry& entry, const ustring& path) {
        context.current_event.clear();
        context.current_event.m_type = Event::EV_MODIFY;
        context.current_event.m_sess_id = entry.sess_id;
        context.current_event.m_path = path;
        context.root_entry = entry;
        context.working_directory = entry.local_path + "/.VellamorWorkingDirectory";
        context.full_path = entry.local_path + path;
    }
};

constexpr int kFiles = 2000;

std::string FilePath(int i) {
    char p[64];
    std::snprintf(p, sizeof p, "/dir%02d/file-%04d.dat", i % 20, i);
    return p;
}

double CommitsOurs(BenchWorker& w, const Registry::Entry& entry, uint64_t& sync) {
    PObject q, p;
    q["file"]["size"] = 4096;
    q["file"]["hash"] = "0123456789abcdef0123456789abcdef";
    q["mtime"]["mtime"] = 1766000000;
    const ClientFileEventInfo base;
    auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
        w.Prepare(entry, FilePath(i).c_str());
        p["sync_id"] = sync;
        p["max_id"] = sync;
        ++sync;
        if (w.CommitDatabaseUpload(q, p, base, "") != 0) return 0;
    }
    return Seconds(start);
}

struct Bare {
    sqlite3* events = nullptr;
    sqlite3* filters = nullptr;
    sqlite3_stmt *begin = nullptr, *contains = nullptr, *update = nullptr, *raise = nullptr,
                 *commit = nullptr, *forget = nullptr;

    bool Open(const std::string& event_db, const std::string& filter_db) {
        if (sqlite3_open(event_db.c_str(), &events) != SQLITE_OK) return false;
        if (sqlite3_open(filter_db.c_str(), &filters) != SQLITE_OK) return false;
        const char* pragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
        sqlite3_exec(events, pragmas, nullptr, nullptr, nullptr);
        sqlite3_exec(filters, pragmas, nullptr, nullptr, nullptr);
        return sqlite3_prepare_v2(events, "BEGIN IMMEDIATE;", -1, &begin, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(events, "SELECT id, syncID FROM eventinfo WHERE path = ?;", -1,
                                  &contains, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(events,
                                  "UPDATE eventinfo SET fileType = ?1, syncID = ?2, maxSyncID = ?3, "
                                  "fileSize = ?4, fileModTime = ?5, fileCheckSum = ?6, path = ?7, "
                                  "macHash = ?8, execBit = ?9 WHERE path = ?7 AND +syncID <= ?2;",
                                  -1, &update, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(events,
                                  "UPDATE eventinfo SET maxSyncID = ?1 WHERE path = ?2 AND "
                                  "maxSyncID < ?1;",
                                  -1, &raise, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(events, "COMMIT;", -1, &commit, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(filters,
                                  "DELETE FROM filtered_local_event_table WHERE sess_id = ?1 AND "
                                  "(path = ?2 OR (path >= ?2 || '/' AND path < ?2 || '0'));",
                                  -1, &forget, nullptr) == SQLITE_OK;
    }
    ~Bare() {
        for (sqlite3_stmt* s : {begin, contains, update, raise, commit, forget}) sqlite3_finalize(s);
        sqlite3_close(events);
        sqlite3_close(filters);
    }
    static bool Step(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
};

// The statements of one commit of an existing row: the same work as CommitsOurs after its first
// pass, without the worker, the record or the object maps.
double CommitsBare(Bare& b, uint64_t& sync) {
    auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = FilePath(i);
        const std::string stored = path.substr(1);
        const std::string folder = stored.substr(0, stored.find('/'));
        if (!Bare::Step(b.begin)) return 0;
        sqlite3_bind_text(b.contains, 1, stored.c_str(), -1, SQLITE_TRANSIENT);
        if (!Bare::Step(b.contains)) return 0;
        sqlite3_bind_int(b.update, 1, 0);
        sqlite3_bind_int64(b.update, 2, static_cast<int64_t>(sync));
        sqlite3_bind_int64(b.update, 3, static_cast<int64_t>(sync));
        sqlite3_bind_int64(b.update, 4, 4096);
        sqlite3_bind_int64(b.update, 5, 1766000000);
        sqlite3_bind_text(b.update, 6, "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
        sqlite3_bind_text(b.update, 7, stored.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(b.update, 8, "", -1, SQLITE_STATIC);
        sqlite3_bind_int(b.update, 9, 0);
        if (!Bare::Step(b.update)) return 0;
        sqlite3_bind_int64(b.raise, 1, static_cast<int64_t>(sync));
        sqlite3_bind_text(b.raise, 2, folder.c_str(), -1, SQLITE_TRANSIENT);
        if (!Bare::Step(b.raise)) return 0;
        if (!Bare::Step(b.commit)) return 0;
        sqlite3_bind_int64(b.forget, 1, 1);
        sqlite3_bind_text(b.forget, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        if (!Bare::Step(b.forget)) return 0;
        ++sync;
    }
    return Seconds(start);
}

void BM_Commits(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string local = dir / "local";
    mkdir(local.c_str(), 0700);
    mkdir((local + "/.VellamorWorkingDirectory").c_str(), 0700);
    const std::string event_db = dir / "event-db.sqlite";
    const std::string filter_db = dir / "filter.db";
    FilterDB::getInstance()->initialize(filter_db.c_str());
    Registry::Entry entry;
    entry.sess_id = 1;
    entry.local_path = local.c_str();
    entry.event_db = std::make_shared<FileEventDB>();
    entry.event_db->initialize(event_db.c_str());
    BenchWorker w;
    uint64_t sync = 1;
    CommitsOurs(w, entry, sync);  // the rows exist from here on
    Bare bare;
    if (!bare.Open(event_db, filter_db)) {
        state.SkipWithError("bare statements");
        return;
    }
    std::vector<double> ratio;
    for (auto _ : state) {
        const double ours = CommitsOurs(w, entry, sync);
        const double plain = CommitsBare(bare, sync);
        if (ours <= 0 || plain <= 0) {
            state.SkipWithError("a commit failed");
            break;
        }
        ratio.push_back(plain / ours);
        state.counters["commits_per_s"] = kFiles / ours;
        state.counters["bare_per_s"] = kFiles / plain;
    }
    Report(state, "bare_over_ours", ratio);
    entry.event_db->destroy();
    FilterDB::getInstance()->destroy();
}
BENCHMARK(BM_Commits)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
