// The filter database beside bare prepared statements on the same rows, each pair side by side
// in every round, on files of the same schema (WAL, synchronous NORMAL):
//   - 100,000 setLocalFilteredEvent calls against a kept prepared autocommit INSERT OR REPLACE;
//   - 100,000 getLocalFilteredEventByPath look-ups (seeded random order) against a kept
//     prepared SELECT reading the same columns into the same record;
//   - dumpLocalFilteredEvent of the 100,000 rows against a bare loop stepping the same SELECT
//     into a vector, with the bytes one event takes in the set;
//   - reconciling 1,000 stored against 1,000 wanted names, half of them changed (500 new, 500
//     dropped), against one prepared autocommit statement per change.
// The writes and look-ups take turns in blocks of 1,000 calls, so that both sides meet the
// same machine load. Counters: rates of each side (medians over the rounds) and, per round,
// ours / bare as min, median and max (1 = as fast as the bare statements).
#include <malloc.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/core/filter/filter-db.h"
#include "client/core/filter/filter-utils.h"
#include "client/core/filter/progress-cache.h"
#include "tests/support/temp_dir.h"

namespace {

// Has to stay a multiple of kBlock: the block loops run kEvents / kBlock times, here 100, and the
// rates divide by kEvents as if no remainder were left over.
constexpr int kEvents = 100000;
constexpr int kNames = 1000;
constexpr int kBlock = 1000;  // calls per turn when two sides take turns
constexpr uint64_t kSess = 11;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same i gives the same event, and different i differ in path, sync id and inode. The zero
// padding (42 gives report-000042.txt) keeps text order equal to number order.
FilterLocalEvent EventOf(int i) {
    FilterLocalEvent ev;
    char name[32];
    snprintf(name, sizeof name, "report-%06d.txt", i);
    ev.base_name = name;
    ev.path = ustring("/projects/2024/quarterly/") + ev.base_name;
    ev.file_checksum = "0123456789abcdef0123456789abcdef";
    ev.sess_id = kSess;
    ev.sync_id = 1000000 + static_cast<uint64_t>(i);
    ev.file_size = 4096 + static_cast<uint64_t>(i);
    ev.file_mod_time = 1766000000u + static_cast<uint32_t>(i);
    ev.inode = 77000 + static_cast<uint64_t>(i);
    ev.filtered_type = -12;
    ev.is_exist = 1;
    return ev;
}

// A file with the filter database's schema, then a bare connection to it.
sqlite3* OpenBare(const std::string& path) {
    // FilterDB creates the tables, so the bare side has the same schema without a copy of it here.
    // Fill also calls this on a file that already has rows and relies on them staying.
    FilterDB schema;
    if (schema.initialize(ustring(path)) != 0) return nullptr;
    schema.destroy();
    sqlite3* h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) return nullptr;
    // The WAL mode is stored in the file, but synchronous belongs to the connection and has to be
    // set on each open. In WAL mode NORMAL does not sync at every commit, so the autocommit writes
    // are not dominated by disk syncs.
    sqlite3_exec(h, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(h, 300000);
    return h;
}

// Null if the SQL does not compile. The caller owns the statement and must finalize it before
// closing the connection.
sqlite3_stmt* Prepare(sqlite3* h, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &s, nullptr);
    return s;
}

// The numbers ?1 to ?15 are bound by position in BareInsert, so the column order here and the bind
// calls there must change together.
const char kInsert[] =
    "INSERT OR REPLACE INTO filtered_local_event_table (sess_id, file_type, is_exist, sync_id, path, "
    "file_size, file_mod_time, file_checksum, base_name, win_hash, mac_hash, linux_hash, velm_hash, "
    "inode, filtered_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
// BareRead reads these 13 columns by offset in this order. Session and path are left out: a
// look-up knows both already, and the dump selects the path in front of them.
const char kColumns[] =
    "file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, win_hash, mac_hash, "
    "linux_hash, velm_hash, inode, filtered_type, is_exist";

// Outside a transaction each call is a commit of its own; between BEGIN and COMMIT, as in Fill, it
// only adds a row.
bool BareInsert(sqlite3_stmt* s, const FilterLocalEvent& ev) {
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(ev.sess_id));
    sqlite3_bind_int(s, 2, ev.file_type);
    sqlite3_bind_int(s, 3, ev.is_exist);
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(ev.sync_id));
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the event's
    // strings must stay unchanged until the step is done.
    sqlite3_bind_text(s, 5, ev.path.c_str_utf8(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(ev.file_size));
    sqlite3_bind_int64(s, 7, ev.file_mod_time);
    sqlite3_bind_text(s, 8, ev.file_checksum.c_str_utf8(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 9, ev.base_name.c_str_utf8(), -1, SQLITE_STATIC);
    // Parameters 10 to 13 are the four hash columns, stored as text of length zero and not as
    // NULL.
    for (int i = 10; i <= 13; ++i) sqlite3_bind_text(s, i, "", 0, SQLITE_STATIC);
    sqlite3_bind_int64(s, 14, static_cast<sqlite3_int64>(ev.inode));
    sqlite3_bind_int(s, 15, ev.filtered_type);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    // The reset makes the statement ready for the next call. It keeps the old bindings, but each
    // call binds all 15 again before it steps.
    sqlite3_reset(s);
    return ok;
}

// A NULL column becomes an empty string. SQLite's pointer is good only until the next step or
// reset, so the text has to be taken over here.
ustring Text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? ustring(reinterpret_cast<const char*>(t)) : ustring();
}

// c is where the kColumns block starts in the row: 0 for the look-up, 1 for the dump, whose column
// 0 is the path. The caller sets sess_id and path itself.
void BareRead(sqlite3_stmt* s, int c, FilterLocalEvent& ev) {
    ev.file_type = sqlite3_column_int(s, c);
    ev.sync_id = static_cast<uint64_t>(sqlite3_column_int64(s, c + 1));
    ev.file_size = static_cast<uint64_t>(sqlite3_column_int64(s, c + 2));
    ev.file_mod_time = static_cast<uint32_t>(sqlite3_column_int64(s, c + 3));
    ev.file_checksum = Text(s, c + 4);
    ev.base_name = Text(s, c + 5);
    ev.win_hash = Text(s, c + 6);
    ev.mac_hash = Text(s, c + 7);
    ev.linux_hash = Text(s, c + 8);
    ev.velm_hash = Text(s, c + 9);
    ev.inode = static_cast<uint64_t>(sqlite3_column_int64(s, c + 10));
    ev.filtered_type = sqlite3_column_int(s, c + 11);
    ev.is_exist = sqlite3_column_int(s, c + 12);
}

void Report(benchmark::State& state, const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Without samples, as after a failure in the first round, no counters are set, and front() and
    // back() are never called on an empty vector.
    if (v.empty()) return;
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Gives 0 without samples. Five rounds give the third smallest value, an even count the upper
    // of the two middle ones.
    return v.empty() ? 0 : v[v.size() / 2];
}

// Built before any timing, so neither side pays for formatting names. The index in the vector is
// the i of EventOf.
std::vector<FilterLocalEvent> AllEvents() {
    std::vector<FilterLocalEvent> evs;
    evs.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) evs.push_back(EventOf(i));
    return evs;
}

void BM_SetLocalFilteredEvent(benchmark::State& state) {
    const std::vector<FilterLocalEvent> evs = AllEvents();
    std::vector<double> ours_rate, bare_rate, ratio;
    int round = 0;
    for (auto _ : state) {
        // New files in each round, so both sides insert into empty tables every time and never
        // replace rows of an earlier round.
        testsupport::TempDir dir;
        FilterDB db;
        sqlite3* h = OpenBare(dir / "bare.db");
        sqlite3_stmt* ins = h ? Prepare(h, kInsert) : nullptr;
        if (!ins || db.initialize(ustring(dir / "ours.db")) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        // Blocks of 1,000 calls, taking turns, so that both sides meet the same load.
        double ta = 0, tb = 0;
        bool ok = true;
        for (int block = 0; ok && block < kEvents / kBlock; ++block) {
            // The side that goes first changes with each block, and adding the round flips the
            // whole pattern: block 0 starts with ours in round 0 and with the bare side in round
            // 1. Neither side keeps the benefit of going second.
            const bool ours_first = (block + round) % 2 == 0;
            for (int side = 0; ok && side < 2; ++side) {
                // True for side 0 when ours goes first and for side 1 when it does not, so each
                // side runs exactly once per block.
                const bool run_ours = (side == 0) == ours_first;
                auto t = std::chrono::steady_clock::now();
                // Both sides write the same events in a block, 3000 to 3999 in block 3. The first
                // failed write clears ok, which ends all three loops.
                for (int i = block * kBlock; ok && i < (block + 1) * kBlock; ++i) {
                    ok = run_ours ? db.setLocalFilteredEvent(evs[i]) == 0 : BareInsert(ins, evs[i]);
                }
                (run_ours ? ta : tb) += Seconds(t);
            }
        }
        ++round;
        const double a = kEvents / ta, b = kEvents / tb;
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has unfinalized statements.
        sqlite3_finalize(ins);
        sqlite3_close(h);
        db.destroy();
        // Checked only after the handles are released, and before the rates are stored, so a round
        // cut short never counts.
        if (!ok) {
            state.SkipWithError("a write failed");
            return;
        }
        ours_rate.push_back(a);
        bare_rate.push_back(b);
        ratio.push_back(a / b);
    }
    state.counters["ours_per_s"] = Median(ours_rate);
    state.counters["bare_per_s"] = Median(bare_rate);
    Report(state, "ours_over_bare", ratio);
}
// Five rounds of the loop above. The framework's own time per iteration also covers creating and
// closing the files, so the comparison is to be read from the counters.
BENCHMARK(BM_SetLocalFilteredEvent)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// Both files filled with the same 100,000 rows, in one transaction each.
bool Fill(FilterDB& db, const std::string& ours, sqlite3*& h, const std::string& bare,
          const std::vector<FilterLocalEvent>& evs) {
    h = OpenBare(bare);
    if (!h) return false;
    // One transaction for the whole fill; otherwise each of the 100,000 rows would be a commit of
    // its own.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = Prepare(h, kInsert);
    for (const FilterLocalEvent& ev : evs) {
        if (!BareInsert(ins, ev)) return false;
    }
    sqlite3_finalize(ins);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    // Closing the last connection moves the WAL content into the main file. The copy below takes
    // that one file only, so with the connection still open it could miss rows.
    sqlite3_close(h);
    // The same rows for ours: a copy of the finished file.
    if (std::system(("cp '" + bare + "' '" + ours + "'").c_str()) != 0) return false;
    // Reopened for the caller, who then owns h and the opened db and must close both.
    h = OpenBare(bare);
    return h && db.initialize(ustring(ours)) == 0;
}

void BM_GetLocalFilteredEventByPath(benchmark::State& state) {
    const std::vector<FilterLocalEvent> evs = AllEvents();
    testsupport::TempDir dir;
    FilterDB db;
    sqlite3* h = nullptr;
    if (!Fill(db, dir / "ours.db", h, dir / "bare.db", evs)) {
        state.SkipWithError("fill failed");
        return;
    }
    sqlite3_stmt* sel = Prepare(
        h, (std::string("SELECT ") + kColumns + " FROM filtered_local_event_table WHERE sess_id = ?1 AND path = ?2;").c_str());
    // A permutation of all indexes, shuffled with a fixed seed: each path is looked up once per
    // side and round, in the same order in every run.
    std::vector<int> order(kEvents);
    for (int i = 0; i < kEvents; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(17));
    std::vector<double> ours_rate, bare_rate, ratio;
    int round = 0;
    for (auto _ : state) {
        double ta = 0, tb = 0;
        bool ok = true;
        for (int block = 0; ok && block < kEvents / kBlock; ++block) {
            const bool ours_first = (block + round) % 2 == 0;
            for (int side = 0; ok && side < 2; ++side) {
                const bool run_ours = (side == 0) == ours_first;
                auto t = std::chrono::steady_clock::now();
                for (int k = block * kBlock; ok && k < (block + 1) * kBlock; ++k) {
                    // k is a position in the shuffled order, so both sides look up the same 1,000
                    // paths within a block.
                    const FilterLocalEvent& want = evs[order[k]];
                    FilterLocalEvent ev;
                    if (run_ours) {
                        ok = db.getLocalFilteredEventByPath(kSess, want.path, ev) == 1;
                    } else {
                        sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(kSess));
                        sqlite3_bind_text(sel, 2, want.path.c_str_utf8(), -1, SQLITE_STATIC);
                        ok = sqlite3_step(sel) == SQLITE_ROW;
                        if (ok) BareRead(sel, 0, ev);
                        // The SELECT does not return these two fields. Filling them in gives the
                        // bare side the same complete record to produce.
                        ev.sess_id = kSess;
                        ev.path = want.path;
                        // Without the reset, binding the next path would fail, since SQLite
                        // refuses new bindings while a statement is in the middle of its rows.
                        sqlite3_reset(sel);
                    }
                    // Makes the compiler treat the record as used, so filling it cannot be
                    // optimized away.
                    benchmark::DoNotOptimize(ev);
                }
                (run_ours ? ta : tb) += Seconds(t);
            }
        }
        ++round;
        if (!ok) {
            state.SkipWithError("a look-up failed");
            // Leaves the loop and does not return, because the statement and both databases were
            // opened before it and are released below. The look-ups change nothing, so one fill
            // serves all rounds.
            break;
        }
        const double a = kEvents / ta, b = kEvents / tb;
        ours_rate.push_back(a);
        bare_rate.push_back(b);
        ratio.push_back(a / b);
    }
    sqlite3_finalize(sel);
    sqlite3_close(h);
    db.destroy();
    state.counters["ours_per_s"] = Median(ours_rate);
    state.counters["bare_per_s"] = Median(bare_rate);
    Report(state, "ours_over_bare", ratio);
}
BENCHMARK(BM_GetLocalFilteredEventByPath)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DumpLocalFilteredEvent(benchmark::State& state) {
    const std::vector<FilterLocalEvent> evs = AllEvents();
    testsupport::TempDir dir;
    FilterDB db;
    sqlite3* h = nullptr;
    if (!Fill(db, dir / "ours.db", h, dir / "bare.db", evs)) {
        state.SkipWithError("fill failed");
        return;
    }
    // The path comes first, which shifts the kColumns block by one; BareRead is therefore called
    // with 1.
    sqlite3_stmt* sel = Prepare(
        h, (std::string("SELECT path, ") + kColumns + " FROM filtered_local_event_table WHERE sess_id = ?1;").c_str());
    std::vector<double> ours_s, bare_s, ratio;
    double bytes_per_event = 0;
    int round = 0;
    for (auto _ : state) {
        double a = 0, b = 0;
        auto ours = [&] {
            // On the heap so that the set can be deleted after its time and memory are read;
            // freeing 100,000 events is not part of the measured dump.
            auto* out = new std::set<FilterLocalEvent>();
            const size_t before = mallinfo2().uordblks;
            auto t = std::chrono::steady_clock::now();
            // The size check also shows that no two events compared equal, since the set would
            // have merged them.
            bool ok = db.dumpLocalFilteredEvent(kSess, *out) == 0 && out->size() == kEvents;
            a = Seconds(t);
            // Covers whatever the dump left allocated, tree nodes and strings included, averaged
            // over the events. Each round overwrites it, so the last round is reported.
            bytes_per_event = double(mallinfo2().uordblks - before) / kEvents;
            delete out;
            return ok;
        };
        auto bare = [&] {
            std::vector<FilterLocalEvent> out;
            auto t = std::chrono::steady_clock::now();
            sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(kSess));
            // The loop ends on an error as well as at the end of the rows; the size comparison
            // below tells the two apart.
            while (sqlite3_step(sel) == SQLITE_ROW) {
                FilterLocalEvent ev;
                ev.path = Text(sel, 0);
                BareRead(sel, 1, ev);
                ev.sess_id = kSess;
                out.push_back(std::move(ev));
            }
            sqlite3_reset(sel);
            b = Seconds(t);
            return out.size() == kEvents;
        };
        // The sides swap order each round. If the first one fails, && skips the second and the
        // round yields no sample.
        if (!((round++ % 2 == 0) ? (ours() && bare()) : (bare() && ours()))) {
            state.SkipWithError("a dump failed");
            break;
        }
        ours_s.push_back(a);
        bare_s.push_back(b);
        ratio.push_back(a / b);  // time over time: at most 3 wanted
    }
    sqlite3_finalize(sel);
    sqlite3_close(h);
    db.destroy();
    state.counters["ours_s"] = Median(ours_s);
    state.counters["bare_s"] = Median(bare_s);
    state.counters["bytes_per_event_in_set"] = bytes_per_event;
    Report(state, "ours_time_over_bare", ratio);
}
BENCHMARK(BM_DumpLocalFilteredEvent)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// 7 gives "name-0007", or "name-0007-new" when changed, so a changed name never equals one of the
// stored names.
std::string NameOf(int i, bool changed) {
    char buf[32];
    snprintf(buf, sizeof buf, "name-%04d%s", i, changed ? "-new" : "");
    return buf;
}

void BM_ReconcileNames(benchmark::State& state) {
    std::vector<double> ours_s, bare_s, ratio;
    int round = 0;
    for (auto _ : state) {
        testsupport::TempDir dir;
        // CompareFilterList is given no database, so the shared instance is opened on this round's
        // file in place of a local FilterDB.
        FilterDB* db = FilterDB::getInstance();
        sqlite3* h = OpenBare(dir / "bare.db");
        if (!h || db->initialize(ustring(dir / "ours.db")) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        // 1,000 stored names; the wanted set keeps the even ones and renames the odd ones.
        std::set<FilterInfo> stored, wanted;
        // Seeding the bare file runs in one transaction and outside the timed parts, like the
        // setFilter calls for ours.
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* seed = Prepare(h, "INSERT INTO filter_table VALUES (?1, 5, -14, ?2)");
        for (int i = 0; i < kNames; ++i) {
            const std::string n = NameOf(i, false);
            stored.insert(FilterInfo{5, n.c_str()});
            // For i = 4 both sets hold "name-0004"; for i = 5 stored has "name-0005" and wanted
            // has "name-0005-new". That leaves 500 names to add and 500 to drop.
            wanted.insert(FilterInfo{9, NameOf(i, i % 2 == 1).c_str()});
            db->setFilter(kSess, 5, -14, n.c_str());
            sqlite3_bind_int64(seed, 1, static_cast<sqlite3_int64>(kSess));
            sqlite3_bind_text(seed, 2, n.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(seed);
            sqlite3_reset(seed);
        }
        sqlite3_finalize(seed);
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        // Both statements are prepared before the clock starts, so the bare side is timed on
        // binding, stepping and resetting alone.
        sqlite3_stmt* add = Prepare(h, "INSERT INTO filter_table VALUES (?1, 9, -14, ?2)");
        sqlite3_stmt* drop = Prepare(h, "DELETE FROM filter_table WHERE sess_id = ?1 AND filter_type = -14 AND filter_desc = ?2");

        double a = 0, b = 0;
        auto ours = [&] {
            auto t = std::chrono::steady_clock::now();
            bool ok = CompareFilterList(kSess, -14, stored, wanted, ustring(dir.path())) == 0;
            a = Seconds(t);
            return ok;
        };
        auto bare = [&] {
            auto t = std::chrono::steady_clock::now();
            bool ok = true;
            // Visits the odd numbers 1 to 999: 500 passes with one insert and one delete each, so
            // 1,000 commits. The bare side is handed the difference and does not have to compute
            // it.
            for (int i = 1; i < kNames; i += 2) {
                sqlite3_bind_int64(add, 1, static_cast<sqlite3_int64>(kSess));
                // NameOf returns a temporary that is gone once this line ends, so SQLite must copy
                // the text, which SQLITE_TRANSIENT asks for.
                sqlite3_bind_text(add, 2, NameOf(i, true).c_str(), -1, SQLITE_TRANSIENT);
                ok = ok && sqlite3_step(add) == SQLITE_DONE;
                sqlite3_reset(add);
                sqlite3_bind_int64(drop, 1, static_cast<sqlite3_int64>(kSess));
                sqlite3_bind_text(drop, 2, NameOf(i, false).c_str(), -1, SQLITE_TRANSIENT);
                ok = ok && sqlite3_step(drop) == SQLITE_DONE;
                sqlite3_reset(drop);
            }
            b = Seconds(t);
            return ok;
        };
        bool ok = (round++ % 2 == 0) ? (ours() && bare()) : (bare() && ours());
        sqlite3_finalize(add);
        sqlite3_finalize(drop);
        sqlite3_close(h);
        // The instance outlives the round, so it has to be closed here before the next round
        // initializes it on a new file.
        db->destroy();
        ProgressCache::Entry e;
        // Empties the shared progress cache so that no entry carries over into the next round.
        // Each pass removes the entry it was given, and the loop ends once none is returned.
        while (ProgressCache::getInstance()->getProgressEntry(e) == 1)
            ProgressCache::getInstance()->rmProgressEntry(e.row_id);
        if (!ok) {
            state.SkipWithError("a change failed");
            return;
        }
        ours_s.push_back(a);
        bare_s.push_back(b);
        ratio.push_back(a / b);  // time over time: at most 2 wanted
    }
    state.counters["ours_s"] = Median(ours_s);
    state.counters["bare_s"] = Median(bare_s);
    Report(state, "ours_time_over_bare", ratio);
}
// An odd number of rounds gives a true middle value, the fourth of seven. Ours goes first in four
// of them.
BENCHMARK(BM_ReconcileNames)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
