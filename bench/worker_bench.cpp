// The worker's own cost, each side by side in every round with a bare loop of the same SQLite
// statements on the same schema:
//   - commits: CommitDatabaseUpload of 2,000 files in 20 folders, again and again (each commit
//     the row and its folder in one transaction, then the withheld change deleted), against
//     prepared statements doing the same: BEGIN IMMEDIATE, the row look-up, the row UPDATE, the
//     folder's maxSyncID, COMMIT, the filter-database DELETE;
//   - events: 100,000 local changes (1,000 folders of 100 files) filed with the event manager
//     and carried out by two workers whose operation returns at once, against one loop of the
//     SQLite statements each event costs: the file-status INSERT when it is filed, the event
//     database's row look-up when the worker prepares it, the file-status DELETE when it is
//     done. Once with the "syncing_file" report to a port where nothing listens (as with no
//     user interface), once with that report switched off.
// Counters: per round the ratio bare time / our time for the commits (1.0: as fast as the bare
// loop; higher is better), our time / bare time for the events (lower is better), as min,
// median and max over the rounds.
#include <sqlite3.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/filter/filter-db.h"
#include "client/core/session/ui-ipc.h"
#include "client/event-manager.h"
#include "lib/file-status-db.h"
#include "client/core/session/registry.h"
#include "client/core/worker/worker.h"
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
    // An operation that returns at once.
    void Immediate() {
        ScriptOperations([](Operation) { return 0; });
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

constexpr int kEvents = 100000;

std::string EventPath(int i) {
    char p[64];
    std::snprintf(p, sizeof p, "/d%03d/f%06d.dat", i % 1000, i);
    return p;
}

double EventsOurs(uint64_t sess) {
    EventManager& em = EventManager::getInstance();
    auto start = Clock::now();
    Event ev;
    ev.m_type = Event::EV_MODIFY;
    ev.m_sess_id = sess;
    for (int i = 0; i < kEvents; ++i) {
        ev.m_path = EventPath(i).c_str();
        em.PushLocalEvent(ev);
    }
    BenchWorker a, b;
    a.Immediate();
    b.Immediate();
    a.Run();
    b.Run();
    while (em.GetAllPendingEventCount(sess) > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double t = Seconds(start);
    a.Stop();
    b.Stop();
    a.Join();
    b.Join();
    return t;
}

double EventsBare(const std::string& fstat_db, const std::string& event_db, const std::string& local) {
    sqlite3 *fs = nullptr, *evdb = nullptr;
    sqlite3_open(fstat_db.c_str(), &fs);
    sqlite3_open(event_db.c_str(), &evdb);
    sqlite3_exec(fs, "PRAGMA journal_mode = WAL;PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(evdb, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *sel = nullptr, *del = nullptr;
    sqlite3_prepare_v2(fs, "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, ?1, ?2, ?3);", -1, &ins, nullptr);
    sqlite3_prepare_v2(fs, "delete from fstatinfo where path = ?1;", -1, &del, nullptr);
    sqlite3_prepare_v2(evdb, "SELECT * FROM eventinfo WHERE path = ?;", -1, &sel, nullptr);
    auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        const std::string path = EventPath(i);
        const std::string full = local + path;
        sqlite3_bind_text(ins, 1, full.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 2, 0);
        sqlite3_bind_int(ins, 3, 2);
        Bare::Step(ins);
    }
    for (int i = 0; i < kEvents; ++i) {
        const std::string path = EventPath(i);
        const std::string full = local + path;
        sqlite3_bind_text(sel, 1, path.c_str() + 1, -1, SQLITE_TRANSIENT);
        Bare::Step(sel);
        sqlite3_bind_text(del, 1, full.c_str(), -1, SQLITE_TRANSIENT);
        Bare::Step(del);
    }
    const double t = Seconds(start);
    for (sqlite3_stmt* st : {ins, sel, del}) sqlite3_finalize(st);
    sqlite3_close(fs);
    sqlite3_close(evdb);
    return t;
}

void BM_Events(benchmark::State& state) {
    const bool report = state.range(0) != 0;
    testsupport::TempDir dir;
    const std::string local = dir / "local";
    const std::string config = dir / "config";
    mkdir(local.c_str(), 0700);
    mkdir((local + "/.VellamorWorkingDirectory").c_str(), 0700);
    const std::string event_db = dir / "event-db.sqlite";
    const std::string fstat_db = dir / "fstat.db";
    const std::string bare_fstat_db = dir / "fstat-bare.db";
    FileStatusDB::initialize(fstat_db.c_str());
    FileStatusDB::initialize(bare_fstat_db.c_str());  // the same schema for the bare loop
    FileStatusDB::initialize(fstat_db.c_str());
    Registry::Entry entry;
    entry.sess_id = 1;
    entry.recursive = true;
    entry.local_path = local.c_str();
    entry.config_path = config.c_str();
    entry.event_db = std::make_shared<FileEventDB>();
    entry.event_db->initialize(event_db.c_str());
    entry.black_list = std::make_shared<BlackList2>();
    entry.white_list = std::make_shared<WhiteListCpp>();
    Registry::getInstance().Set(entry);
    UI_IPC::SetUIPort(1);  // nothing listens there: each report is refused at once
    EventManager::Hooks hooks = EventManager::getInstance().GetHooks();
    EventManager::Hooks quiet = hooks;
    if (!report) quiet.report_syncing = nullptr;
    EventManager::getInstance().SetHooks(quiet);
    Worker::kIdleWaitSec = 0;
    std::vector<double> ratio;
    for (auto _ : state) {
        const double ours = EventsOurs(entry.sess_id);
        const double plain = EventsBare(bare_fstat_db, event_db, local);
        ratio.push_back(ours / plain);
        state.counters["ours_us_per_event"] = ours * 1e6 / kEvents;
        state.counters["bare_us_per_event"] = plain * 1e6 / kEvents;
    }
    Report(state, "ours_over_bare", ratio);
    EventManager::getInstance().SetHooks(hooks);
    EventManager::getInstance().Clear();
    Worker::kIdleWaitSec = 1;
    Registry::getInstance().Clear(entry.sess_id);
    FileStatusDB::destroy();
}
BENCHMARK(BM_Events)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
