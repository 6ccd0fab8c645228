// The server-event puller against the reference storage server (tests/peers/storage_server.py):
// BM_PullAndFile pulls a 10,000-entry change list with "pull_event" and files every change
// through the event builders into the event manager's tree (entries per second), the whole
// pass but the wait for the workers. Counter peak_bytes_per_entry: the growth of the
// process's peak memory over one such pull and filing, per entry (the spooled change list,
// the events in the tree and everything on the way), every change filed at once.
// bench/syncer_ratios.py runs it beside BM_DecodeChangeList of stream_bench and prints the
// ratio's min, median and max. Run by hand, Release build, from the source tree:
//   VELM_SOURCE_DIR=. build-release/bench/syncer_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "client/core/pull/syncer.h"
#include "client/core/server/connection-pool.h"
#include "client/core/session/registry.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kSession = "bench-session";
constexpr int kEntries = 10000;

class BenchSyncer : public Syncer {
public:
    using Syncer::context;
    using Syncer::changes;
    using Syncer::PullEventFromServer;
    using Syncer::QueueChange;
    using Syncer::UpdateContext;
};

// The reference server with a change list of kEntries new files, one pool, one session.
struct Fixture {
    Fixture() {
        Logger::Initialize(Logger::FILE_LOGGER, (dir / "log").c_str(), "", 2);
        FileStatusDB::initialize((dir / "fstat.sqlite").c_str());
        peer = std::make_unique<peerfix::Peer>(
            "storage_server",
            std::vector<std::string>{"--reference", dir / "store", "--session", kSession});
        for (int i = 0; i < kEntries; ++i) {
            const std::string path = "/Documents/projects/folder-" + std::to_string(i % 97) +
                                     "/file-" + std::to_string(i) + ".txt";
            peer->WriteLine(R"({"op": "change", "view_id": 1, "event": {"path": ")" + path +
                            R"(", "sync_id": )" + std::to_string(1000000 + i) +
                            R"(, "is_dir": 0, "is_removed": 0, "exec_bit": 0, "file": {"hash": )"
                            R"("0123456789abcdef0123456789abcdef", "size": 4096}, )"
                            R"("common_attribute": {"mtime": 1700000000}}})");
            peer->ReadLine(60000);
        }
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = peer->port();
        info.session = kSession;
        info.use_ssl = false;
        pool = std::make_unique<ConnectionPool>(info, ProxyInfo{}, TunnelInfo{}, 1);
        g_pool.store(pool.get());

        Registry::Entry e;
        e.sess_id = 1;
        e.view_id = 1;
        e.remote_path = "/";
        e.local_path = (dir / "sync").c_str();
        e.event_db = std::make_shared<FileEventDB>();
        e.event_db->initialize((dir / "event.db").c_str());
        Registry::getInstance().Set(e);
    }
    ~Fixture() {
        Registry::getInstance().Clear();
        EventManager::getInstance().Clear();
        g_pool.store(nullptr);
        peer->Stop();
        FileStatusDB::destroy();
        Logger::Destroy();
    }
    testsupport::TempDir dir;
    std::unique_ptr<peerfix::Peer> peer;
    std::unique_ptr<ConnectionPool> pool;
};

// One pull and filing: the number of changes in the reply, -1 on failure.
long PullAndFile(BenchSyncer& s) {
    s.context.clear();
    if (s.UpdateContext() != 0) return -1;
    PObject reply;
    if (s.PullEventFromServer(reply) != 0) return -1;
    // Every change at once, as one batch without a bound.
    PObject change;
    if (s.changes.Rewind() != 0) return -1;
    while (s.changes.Next(change) == 1) s.QueueChange(s.context.entry, change);
    return static_cast<long>(s.changes.Count());
}

long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, k.size(), k) == 0) return std::atol(line.c_str() + k.size());
    return -1;
}

void BM_PullAndFile(benchmark::State& state) {
    Fixture f;
    BenchSyncer s;
    // Peak memory of one pull: the high-water mark is reset to the present size first.
    EventManager::getInstance().Clear();
    FileStatusDB::removeAllEntry();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = StatusKiB("VmRSS");
    if (PullAndFile(s) != kEntries) state.SkipWithError("pull failed");
    const long peak = StatusKiB("VmHWM");
    for (auto _ : state) {
        state.PauseTiming();
        EventManager::getInstance().Clear();
        FileStatusDB::removeAllEntry();
        state.ResumeTiming();
        if (PullAndFile(s) != kEntries) state.SkipWithError("pull failed");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["peak_bytes_per_entry"] = static_cast<double>(peak - base) * 1024 / kEntries;
}
BENCHMARK(BM_PullAndFile)->Unit(benchmark::kMillisecond);

// The pull alone: request, the server's answer and its decoding, nothing filed.
void BM_PullOnly(benchmark::State& state) {
    Fixture f;
    BenchSyncer s;
    for (auto _ : state) {
        s.context.clear();
        PObject reply;
        if (s.UpdateContext() != 0 || s.PullEventFromServer(reply) != 0 ||
            s.changes.Count() != static_cast<size_t>(kEntries))
            state.SkipWithError("pull failed");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PullOnly)->Unit(benchmark::kMillisecond);

}  // namespace
