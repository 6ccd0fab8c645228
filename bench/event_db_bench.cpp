// The event database's three hot paths, each side by side in every round with bare SQLite on
// the same rows and the same schema:
//   - stores: 20,000 files two levels deep through setEventInfo (row and folders in one
//     transaction) against a loop of one prepared autocommit INSERT per file, and one prepared
//     INSERT loop inside one transaction;
//   - reads: getEventInfo of every row of a 100,000-row table in a shuffled order against a kept
//     prepared SELECT reading every column, and the same SELECT prepared per call;
//   - listings: getFileList of a folder of 100,000 files against a bare loop over the same
//     rows, and `sqlite3 -readonly` printing them; with the bytes a snapshot holds per entry
//     beyond its name (malloc's own overhead included).
// Counters: per round the ratio bare / ours of the times (ours at 1.0 = as fast as the bare
// loop; above 1 faster), as min, median and max; the listing as ours / bare (how many times
// slower).
#include <malloc.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "client/event-db.h"
#include "client/flist.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time as fractional seconds. The steady clock cannot jump backwards when the system
// time is changed during a run.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's vector in its original order. With
// five values the answer is v[2]; with an even count it is the upper of the two middle values, so
// 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Needs at least one value, since front() and back() are undefined on an empty vector. The
// benchmarks below return early on an error, before they reach this call.
void Report(benchmark::State& state, const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = Median(v);
    state.counters[name + "_max"] = v.back();
}

// A fresh file with the daemon's schema, closed again so that a bare connection can take it.
bool FreshDb(const std::string& path) {
    // The -wal and -shm files must go together with the database: SQLite could otherwise take a
    // log left by the earlier file for part of the new one. A file that does not exist yet is no
    // error here, as the results are ignored.
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    FileEventDB db;
    return db.initialize(path.c_str()) == 0;
}

// The caller owns the handle and must close it. With WAL and synchronous = NORMAL, a commit
// appends to the log without a sync of its own, so an autocommit insert does not pay for one per
// row.
sqlite3* OpenBare(const std::string& path) {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    sqlite3_exec(h, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr,
                 nullptr);
    return h;
}

// ?1 appears twice, so one bound number fills both syncID and maxSyncID, and six bindings complete
// a row.
const char kInsert[] =
    "INSERT INTO eventinfo (id, fileType, isExist, syncID, maxSyncID, pDirID, fileSize, "
    "fileModTime, fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, "
    "windowsHash, linuxHash, velmHash, execBit) VALUES (NULL, 0, 1, ?1, ?1, 0, ?2, ?3, ?4, ?5, "
    "?6, '', '', '', '', '', '', '', 0);";

struct FileRow {
    std::string path;  // without the leading '/'
    std::string name;
    std::string hash;
};

std::vector<FileRow> TwoLevelRows() {
    std::vector<FileRow> rows;
    for (int d = 0; d < 20; ++d) {
        for (int s = 0; s < 20; ++s) {
            for (int f = 0; f < 50; ++f) {
                char name[32], path[96], hash[40];
                std::snprintf(name, sizeof name, "file-%03d.dat", f);
                std::snprintf(path, sizeof path, "dir%02d/sub%02d/%s", d, s, name);
                // The checksum is the row's index in hex, read before the push, so each row gets a
                // different one. For d = 1, s = 2, f = 3 the index is 1 * 1000 + 2 * 50 + 3 =
                // 1103, which prints as 44f behind 29 zeros.
                std::snprintf(hash, sizeof hash, "%032x", static_cast<unsigned>(rows.size()));
                rows.push_back({path, name, hash});
            }
        }
    }
    return rows;
}

// Returns the seconds taken, or 0 for any failure. The clock starts after initialize and is read
// before db is destroyed, so neither opening nor closing counts.
double StoreOurs(const std::string& path, const std::vector<FileRow>& rows) {
    FileEventDB db;
    if (db.initialize(path.c_str()) != 0) return 0;
    auto start = Clock::now();
    uint64_t sync = 1;
    for (const FileRow& r : rows) {
        ClientFileEventInfo info;
        info.isExist = 1;
        info.syncID = info.maxSyncID = sync++;
        info.fileSize = 4096;
        info.fileModTime = 1766000000;
        info.fileCheckSum = r.hash.c_str();
        info.baseName = r.name.c_str();
        // This interface is given paths with a leading slash, while the bare statements bind them
        // without one.
        info.path = ("/" + r.path).c_str();
        if (db.setEventInfo(info) != 0) return 0;
    }
    return Seconds(start);
}

// Same contract as StoreOurs: seconds, or 0 on failure. Opening and preparing happen before the
// clock starts; without oneTransaction each step commits by itself.
double StoreBare(const std::string& path, const std::vector<FileRow>& rows, bool oneTransaction) {
    sqlite3* h = OpenBare(path);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, kInsert, -1, &st, nullptr) != SQLITE_OK) return 0;
    auto start = Clock::now();
    if (oneTransaction) sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr);
    int64_t sync = 1;
    bool ok = true;
    for (const FileRow& r : rows) {
        sqlite3_bind_int64(st, 1, sync++);
        sqlite3_bind_int64(st, 2, 4096);
        sqlite3_bind_int64(st, 3, 1766000000);
        sqlite3_bind_text(st, 4, r.hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, r.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, r.path.c_str(), -1, SQLITE_TRANSIENT);
        // After the first failed step the && skips the remaining steps, and the function ends up
        // returning 0.
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        // A stepped statement must be reset before new values can be bound to it. The old bindings
        // survive the reset, but the next pass overwrites all six.
        sqlite3_reset(st);
    }
    if (oneTransaction) sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    // Read after the COMMIT, so the single transaction's commit is part of its time.
    double t = ok ? Seconds(start) : 0;
    sqlite3_finalize(st);
    sqlite3_close(h);
    return t;
}

void BM_Store20000TwoLevels(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string ours = dir / "ours.sqlite", bare = dir / "bare.sqlite",
                      tx = dir / "tx.sqlite";
    const std::vector<FileRow> rows = TwoLevelRows();
    std::vector<double> vsAuto, vsTx, oursRate;
    for (auto _ : state) {
        // All three files start empty in each round; otherwise later rounds would insert into
        // tables already holding the same paths.
        if (!FreshDb(ours) || !FreshDb(bare) || !FreshDb(tx)) {
            state.SkipWithError("initialize failed");
            return;
        }
        const double a = StoreOurs(ours, rows), b = StoreBare(bare, rows, false),
                     c = StoreBare(tx, rows, true);
        // 0 marks a failure, and stopping here also keeps it from becoming a divisor below.
        if (a == 0 || b == 0 || c == 0) {
            state.SkipWithError("a store failed");
            return;
        }
        // With 3 s for the bare loop and 2 s for ours this is 1.5.
        vsAuto.push_back(b / a);
        vsTx.push_back(c / a);
        oursRate.push_back(rows.size() / a);
    }
    state.counters["ours_files_s"] = Median(oursRate);
    Report(state, "autocommit_insert_over_ours", vsAuto);
    Report(state, "one_tx_insert_over_ours", vsTx);
}
BENCHMARK(BM_Store20000TwoLevels)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One folder "big" of `count` file rows, made in one bare transaction.
bool FillFolder(const std::string& path, int count, std::vector<std::string>& paths) {
    if (!FreshDb(path)) return false;
    sqlite3* h = OpenBare(path);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, kInsert, -1, &st, nullptr);
    sqlite3_exec(h, "BEGIN;", nullptr, nullptr, nullptr);
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        char name[32], hash[40];
        std::snprintf(name, sizeof name, "report-%06d.txt", i);
        std::snprintf(hash, sizeof hash, "%032x", i);
        paths.push_back(std::string("big/") + name);
        sqlite3_bind_int64(st, 1, i + 1);
        sqlite3_bind_int64(st, 2, 1000 + i);
        sqlite3_bind_int64(st, 3, 1766000000);
        sqlite3_bind_text(st, 4, hash, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, paths.back().c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    // The folder's own row: fileType 1 where the files have 0, and the path without a trailing
    // slash.
    sqlite3_exec(h, "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, fileSize, "
                    "fileModTime, fileCheckSum, baseName, path, updateClient) VALUES "
                    "(1, 1, 1, 1, 0, 0, '', '', 'big', '');",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ok;
}

// What a caller of a bare SELECT reads of a row: every column.
size_t ReadRow(sqlite3_stmt* st) {
    // The sum gives every column read a visible use, so the reads cannot be dropped as dead work.
    // Column c of the SELECT * is matched to entry c of g_FEventInfoFields, so the two orders must
    // agree. A NULL text adds 0.
    size_t sum = 0;
    for (int c = 0; c < EVINFO_NUM_OF_TYPE; ++c) {
        if (g_FEventInfoFields[c].blIsNumber) {
            sum += static_cast<size_t>(sqlite3_column_int64(st, c));
        } else {
            const unsigned char* t = sqlite3_column_text(st, c);
            sum += t ? static_cast<size_t>(sqlite3_column_bytes(st, c)) : 0;
        }
    }
    return sum;
}

void BM_GetEventInfo100000(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string path = dir / "read.sqlite";
    std::vector<std::string> paths;
    if (!FillFolder(path, 100000, paths)) {
        state.SkipWithError("fill failed");
        return;
    }
    // The fixed seed repeats the same order on each run of the same build, so runs can be
    // compared.
    std::shuffle(paths.begin(), paths.end(), std::mt19937(7));
    std::vector<ustring> asked;
    // Built after the shuffle, so both sides ask in the same order, and built before any clock
    // starts, so the conversion is not charged to ours.
    for (const std::string& p : paths) asked.push_back(("/" + p).c_str());
    FileEventDB db;
    if (db.initialize(path.c_str()) != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    sqlite3* h = OpenBare(path);
    sqlite3_stmt* kept = nullptr;
    sqlite3_prepare_v2(h, "SELECT * FROM eventinfo WHERE path = ?;", -1, &kept, nullptr);
    std::vector<double> vsKept, vsPerCall, oursRate;
    size_t sink = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (const ustring& p : asked) {
            ClientFileEventInfo info;
            // Here 1 means the row was found, unlike initialize and setEventInfo, where 0 is
            // success.
            if (db.getEventInfo(p, info) != 1) {
                state.SkipWithError("a row is missing");
                return;
            }
            sink += info.fileSize;
        }
        const double a = Seconds(start);
        start = Clock::now();
        for (const std::string& p : paths) {
            sqlite3_bind_text(kept, 1, p.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(kept) == SQLITE_ROW) sink += ReadRow(kept);
            sqlite3_reset(kept);
        }
        const double b = Seconds(start);
        start = Clock::now();
        for (const std::string& p : paths) {
            sqlite3_stmt* st = nullptr;
            // Preparing and finalizing sit inside the timed loop, because their cost is what sets
            // this variant apart from the kept statement.
            sqlite3_prepare_v2(h, "SELECT * FROM eventinfo WHERE path = ?;", -1, &st, nullptr);
            sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) sink += ReadRow(st);
            sqlite3_finalize(st);
        }
        const double c = Seconds(start);
        vsKept.push_back(b / a);
        vsPerCall.push_back(c / a);
        oursRate.push_back(asked.size() / a);
    }
    benchmark::DoNotOptimize(sink);
    // Finalized before the close, since sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(kept);
    sqlite3_close(h);
    state.counters["ours_reads_s"] = Median(oursRate);
    Report(state, "kept_select_over_ours", vsKept);
    Report(state, "prepare_per_call_over_ours", vsPerCall);
}
BENCHMARK(BM_GetEventInfo100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetFileList100000(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string path = dir / "list.sqlite";
    std::vector<std::string> paths;
    if (!FillFolder(path, 100000, paths)) {
        state.SkipWithError("fill failed");
        return;
    }
    size_t nameBytes = 0;
    // Each name, such as report-000000.txt, is 17 bytes, so 100,000 of them make 1,700,000.
    for (const std::string& p : paths) nameBytes += p.size() - 4;  // without "big/"
    FileEventDB db;
    if (db.initialize(path.c_str()) != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    sqlite3* h = OpenBare(path);
    // The character after '/' is '0', so the range takes exactly the paths that begin with big/
    // and leaves out the folder's own row, big. The unary plus keeps SQLite from using an index on
    // isExist, leaving the path range to drive the search.
    const char* sql =
        "SELECT fileType, fileModTime, fileSize, path FROM eventinfo WHERE +isExist = 1 AND "
        "path >= 'big/' AND path < 'big0';";
    const std::string cli = "sqlite3 -readonly '" + path + "' \"" + sql + "\" > /dev/null";
    std::vector<double> oursOverBare, oursOverCli, perEntry;
    size_t sink = 0;
    {
        // One listing first, so that SQLite's page cache has grown before the heap is counted.
        StringBuffer pool;
        FileList list(pool);
        db.getFileList(&list, "/big");
    }
    for (auto _ : state) {
        // Taken before the pool and the list exist, so the later difference includes everything
        // they still hold.
        const size_t before = mallinfo2().uordblks;
        auto start = Clock::now();
        double a = 0;
        {
            // The inner block frees the snapshot before the other two variants run. The list is
            // declared after the pool it refers to, so it is destroyed first.
            StringBuffer pool;
            FileList list(pool);
            if (db.getFileList(&list, "/big") != 0) {
                state.SkipWithError("listing failed");
                return;
            }
            // The clock is read while the list is alive, so freeing it is not counted.
            a = Seconds(start);
            // If the heap grew by 4,900,000 bytes, the entry cost is (4,900,000 - 1,700,000) /
            // 100,000 = 32 bytes.
            perEntry.push_back((double(mallinfo2().uordblks - before) - nameBytes) / paths.size());
        }
        start = Clock::now();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            sink += static_cast<size_t>(sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1) +
                                        sqlite3_column_int64(st, 2));
            sink += static_cast<size_t>(sqlite3_column_bytes(st, 3));
        }
        sqlite3_finalize(st);
        const double b = Seconds(start);
        start = Clock::now();
        // This time includes starting the shell and sqlite3 and opening the database, as well as
        // the query and its printing.
        if (std::system(cli.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            return;
        }
        const double c = Seconds(start);
        // Ours is on top here, the reverse of the other two benchmarks: 30 ms against 20 ms gives
        // 1.5, and lower is better.
        oursOverBare.push_back(a / b);
        oursOverCli.push_back(a / c);
    }
    benchmark::DoNotOptimize(sink);
    sqlite3_close(h);
    Report(state, "ours_over_bare_loop", oursOverBare);
    Report(state, "ours_over_sqlite3_cli", oursOverCli);
    Report(state, "bytes_per_entry_beyond_name", perEntry);
}
BENCHMARK(BM_GetFileList100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
