// 10,000 new files of 4 KiB (distinct contents) on the reference storage server, pulled by the
// server-event puller and downloaded by two workers into an empty folder, beside `rsync -r`
// of the same tree from an rsync daemon on 127.0.0.1, round by round (VELM_ROUNDS, default
// 1). Counters: daemon_s and rsync_s of the last round, and the min, median and max of the
// time ratio daemon / rsync over the rounds. The tree is stored on the server once (about a
// minute: the server hashes every file); each round starts from an empty folder and a new
// session database. Run by hand, Release build, from the source tree:
//   VELM_SOURCE_DIR=. build-release/bench/pull_download_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/pull/syncer.h"
#include "client/core/server/connection-pool.h"
#include "client/core/session/registry.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "lib/log.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kSession = "bench-session";
constexpr int kFiles = 10000;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string SyncId(const std::string& db) {
    std::string out;
    testsupport::RunCommand("sqlite3 -readonly '" + db +
                                "' \"SELECT value FROM config_table WHERE key = 'sync_id';\"",
                            &out);
    return out;
}

// One round of the daemon's side: a fresh session below root, the puller and two workers
// until the stored sync id is the server's last; the seconds it took, < 0 on failure.
double DaemonRound(const std::string& root, const std::string& last) {
    mkdir(root.c_str(), 0700);
    wtest::SessionFiles files(1, "", "*", root);
    files.Register();
    Syncer s;
    Worker w1, w2;
    const Clock::time_point start = Clock::now();
    w1.Run();
    w2.Run();
    s.Run();
    bool done = false;
    const Clock::time_point give_up = start + std::chrono::minutes(30);
    while (!(done = SyncId(files.event_db_path) == last + "\n") && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double took = Seconds(Clock::now() - start);
    s.Stop();
    w1.Stop();
    w2.Stop();
    s.Join();
    w1.Join();
    w2.Join();
    Registry::getInstance().Clear();
    EventManager::getInstance().Clear();
    return done ? took : -1;
}

void BM_PullAndDownloadBesideRsync(benchmark::State& state) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "levels", "");
    Logger::Initialize(Logger::FILE_LOGGER, (dir / "log").c_str(), (dir / "levels").c_str(), 2);
    peerfix::Peer peer("storage_server", {"--reference", dir / "store", "--session", kSession});
    std::string last;
    for (int i = 0; i < kFiles; ++i) {
        std::string content(4096, '\0');
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
        for (char& c : content) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 23);
        }
        testsupport::WriteFile(dir / "put", content);
        peer.WriteLine(R"({"op": "put", "view_id": 1, "path": "/d)" + std::to_string(i % 100) +
                       "/f" + std::to_string(i) + R"(", "file": ")" + (dir / "put") +
                       R"(", "mtime": 1700000000})");
        last = peerfix::JsonRaw(peer.ReadLine(60000), "sync_id");
    }
    const std::string tree = dir / "store/view-1/tree";

    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = peer.port();
    info.session = kSession;
    info.computer_name = "bench";
    info.use_ssl = false;
    ConnectionPool pool(info, ProxyInfo{}, TunnelInfo{}, 3);
    g_pool.store(&pool);

    // The rsync daemon serves the same tree.
    const int rsync_port = 20000 + static_cast<int>(getpid() % 20000);
    testsupport::WriteFile(dir / "rsyncd.conf", "use chroot = no\npid file = " +
                                                    (dir / "rsyncd.pid") + "\n[tree]\npath = " +
                                                    tree + "\nread only = yes\n");
    testsupport::RunCommand("rsync --daemon --config='" + (dir / "rsyncd.conf") + "' --port=" +
                            std::to_string(rsync_port) + " --address=127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const char* env = std::getenv("VELM_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 1;
    std::vector<double> ratios;
    double daemon_s = 0, rsync_s = 0;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            const std::string dest = dir / ("rsync-" + std::to_string(r));
            const Clock::time_point t0 = Clock::now();
            testsupport::RunCommand("rsync -r rsync://127.0.0.1:" + std::to_string(rsync_port) +
                                    "/tree/ '" + dest + "/'");
            rsync_s = Seconds(Clock::now() - t0);
            daemon_s = DaemonRound(dir / ("s" + std::to_string(r)), last);
            if (daemon_s < 0) {
                state.SkipWithError("the daemon did not finish");
                break;
            }
            std::string diff;
            if (testsupport::RunCommand("diff -r -x .VellamorWorkingDirectory '" + tree + "' '" +
                                            (dir / ("s" + std::to_string(r))) + "/local'",
                                        &diff) != 0) {
                state.SkipWithError("the folder differs from the server's tree");
                break;
            }
            ratios.push_back(daemon_s / rsync_s);
        }
    }
    // The daemon this benchmark started, by the id it wrote.
    testsupport::RunCommand("kill \"$(cat '" + (dir / "rsyncd.pid") + "')\"");
    g_pool.store(nullptr);
    peer.Stop();
    Logger::Destroy();
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) {
        state.counters["daemon_s"] = daemon_s;
        state.counters["rsync_s"] = rsync_s;
        state.counters["ratio_min"] = ratios.front();
        state.counters["ratio_median"] = ratios[ratios.size() / 2];
        state.counters["ratio_max"] = ratios.back();
    }
}
BENCHMARK(BM_PullAndDownloadBesideRsync)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
