// A server remove of a synchronised folder of 10,000 files of 4 KiB, and the cleaner's deletion
// of it from the recycle folder, each side by side in every round with the shell's own walk:
//   - remove / find: RemoveLocal of the folder (the subtree check, which stats every item and
//     hashes every file against its record, then one rename and one transaction) beside one
//     `find DIR -printf '%y %s %T@ %p\n'` walk of the same tree;
//   - clean / rm: the cleaner's turn that deletes the recycled folder and its records beside
//     `rm -rf` of a copy of the tree.
// Ratios per round, reported as min, median and max over the rounds. Run by hand from a
// Release build: ./bench/remove_bench [--benchmark_filter=...]
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/core/pull/recycle-cleaner.h"
#include "client/event-db.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 4096;
constexpr int kRounds = 5;

double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double TimeCommand(const std::string& cmd) {
    const auto start = std::chrono::steady_clock::now();
    if (testsupport::RunCommand(cmd) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
    return Seconds(start);
}

class CleanerAt : public RecycleCleaner {
public:
    int TurnAt(uint32_t t) {
        SetClock([t] { return t; });
        return UpdateContext() == 0 ? Rotate() : -1;
    }
};

// The folder /d of the session with every file on disk and a matching record (one sqlite3
// transaction; checksums by the openssl command).
void MakeSyncedFolder(wtest::SessionFiles& s) {
    const std::string d = s.local + "/d";
    mkdir(d.c_str(), 0700);
    std::string block(kFileSize, 'x');
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        std::snprintf(block.data(), 16, "%015d", i);  // contents differ
        testsupport::WriteFile(d + "/" + name, block);
    }
    std::string sums;
    testsupport::RunCommand("cd '" + d + "' && openssl dgst -md4 -provider legacy -provider default "
                            "-r * 2>/dev/null",
                            &sums);
    struct stat st;
    stat((d + "/f0").c_str(), &st);
    std::string sql = "BEGIN;\nINSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, fileSize, "
                      "fileModTime, fileCheckSum, baseName, path, updateClient) VALUES (1, 1, 10, 10, 0, 0, '', 'd', 'd', '');\n";
    size_t pos = 0;
    while (pos < sums.size()) {
        const size_t lf = sums.find('\n', pos);
        const std::string line = sums.substr(pos, lf - pos);
        pos = lf == std::string::npos ? sums.size() : lf + 1;
        if (line.size() < 35) continue;
        const std::string hash = line.substr(0, 32), name = line.substr(34);
        struct stat fst;
        stat((d + "/" + name).c_str(), &fst);
        sql += "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
               "fileCheckSum, baseName, path, updateClient) VALUES (0, 1, 10, 10, " + std::to_string(kFileSize) +
               ", " + std::to_string(fst.st_mtime) + ", '" + hash + "', '" + name + "', 'd/" + name +
               "', '');\n";
    }
    sql += "COMMIT;\n";
    fdbtest::Cli(s.event_db_path, sql, true);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_RemoveAndClean(benchmark::State& state) {
    std::vector<double> remove_ratio, clean_ratio;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            wtest::SessionFiles s;
            const std::string bin = s.local + "/.VellamorWorkingDirectory/#VelmRecycle";
            mkdir(bin.c_str(), 0700);
            s.Register();
            MakeSyncedFolder(s);
            const std::string copy = s.dir() + "/copy";
            testsupport::RunCommand("cp -a '" + s.local + "/d' '" + copy + "'");

            const double find = TimeCommand("find '" + s.local + "/d' -printf '%y %s %T@ %p\\n' >/dev/null");
            wtest::WorkerProbe w;
            Event ev = wtest::MakeEvent(s.entry.sess_id, "/d", Event::EV_REMOVE, Event::F_SERVER | Event::F_DIR);
            ev.m_sync_id = ev.m_max_id = 20;
            w.Prepare(s, ev);
            // The subtree check alone, by size and time and then with the content.
            auto start = std::chrono::steady_clock::now();
            w.MatchesRecords(ustring("/d"), false);
            const double check = Seconds(start);
            start = std::chrono::steady_clock::now();
            w.MatchesRecords(ustring("/d"), true);
            const double check_md4 = Seconds(start);
            start = std::chrono::steady_clock::now();
            const int r = w.RemoveLocal();
            const double remove = Seconds(start);
            if (r != 0 || testsupport::PathExists(s.local + "/d")) state.SkipWithError("remove failed");

            CleanerAt cleaner;
            start = std::chrono::steady_clock::now();
            const int c = cleaner.TurnAt(static_cast<uint32_t>(time(nullptr)) + RecycleCleaner::kRecycleAge);
            const double clean = Seconds(start);
            if (c != 0) state.SkipWithError("clean failed");
            const double rm = TimeCommand("rm -rf '" + copy + "'");

            remove_ratio.push_back(remove / find);
            clean_ratio.push_back(clean / rm);
            std::printf("round %d: remove %.1f ms, find %.1f ms (%.2fx); clean %.1f ms, rm -rf %.1f ms "
                        "(%.2fx); check alone %.1f ms by size and time, %.1f ms with MD4\n",
                        round, remove * 1e3, find * 1e3, remove / find, clean * 1e3, rm * 1e3, clean / rm,
                        check * 1e3, check_md4 * 1e3);
        }
    }
    state.counters["remove/find_min"] = *std::min_element(remove_ratio.begin(), remove_ratio.end());
    state.counters["remove/find_med"] = Median(remove_ratio);
    state.counters["remove/find_max"] = *std::max_element(remove_ratio.begin(), remove_ratio.end());
    state.counters["clean/rm_min"] = *std::min_element(clean_ratio.begin(), clean_ratio.end());
    state.counters["clean/rm_med"] = Median(clean_ratio);
    state.counters["clean/rm_max"] = *std::max_element(clean_ratio.begin(), clean_ratio.end());
}
BENCHMARK(BM_RemoveAndClean)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
