// The upload against the reference storage server (tests/peers/storage_server.py), beside the
// delta engine's hash-and-signature pass over the same file, to put beside
// BM_BinaryThroughStream of stream_bench (bench/upload_ratios.py runs them side by side):
// - BM_HashAndSignaturePass: the one reading pass of an upload (MD4 and the new signature);
// - BM_UploadNewGiB: a new 1 GiB file, whole, resumable, after its dry run;
//   transfer_bytes_per_second is the server's own timing of the data's receipt;
// - BM_UploadGiBEdit1MiB: the same file with 1 MiB changed in the middle, sent as a delta;
//   sent_bytes is what the server received, rdiff_delta_bytes the size of `rdiff delta` of the
//   same files against rdiff's signature of the old one;
// - BM_UploadSmallFiles: 10,000 files of 4 KiB, distinct contents, by two workers;
// - maxrss_mib: the process's peak resident memory after the run (run one benchmark per
//   process for it: the script does).
// Run by hand, Release build, from the source tree:
//   VELM_SOURCE_DIR=. build-release/bench/upload_bench --benchmark_filter=...
// The files live under $VELM_BENCH_DIR (default: $TMPDIR or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/core/filter/filter-db.h"
#include "client/core/server/connection-pool.h"
#include "client/core/session/registry.h"
#include "client/core/worker/worker.h"
#include "client/event-db.h"
#include "lib/black-list-v2.h"
#include "lib/file-status-db.h"
#include "lib/white-list-cpp.h"
#include "rsapi-cpp/api.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kSession = "bench-session";
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// Writes `size` bytes of pseudo-random content.
void WriteRandom(const std::string& path, uint64_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(kMiB / 8);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    for (uint64_t done = 0; done < size;) {
        for (uint64_t& w : block) w = gen();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, size - done));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) abort();
        done += n;
    }
    close(fd);
}

void Overwrite(const std::string& path, uint64_t at, uint64_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(size / 8);
    for (uint64_t& w : block) w = gen();
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, block.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

double MaxRssMiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One session on disk, the reference server and a pool to it.
struct Bench {
    Bench() {
        local = dir / "local";
        config = dir / "config";
        for (const std::string& d : {local, local + "/.VellamorWorkingDirectory", config,
                                     config + "/db", config + "/db/sign"})
            mkdir(d.c_str(), 0700);
        FilterDB::getInstance()->initialize((dir / "filter.db").c_str());
        FileStatusDB::initialize((dir / "fstat.db").c_str());
        entry.sess_id = 5;
        entry.view_id = 1;
        entry.recursive = true;
        entry.local_path = local.c_str();
        entry.remote_path = "/";
        entry.config_path = config.c_str();
        entry.event_db = std::make_shared<FileEventDB>();
        entry.event_db->initialize((config + "/db/event-db.sqlite").c_str());
        entry.black_list = std::make_shared<BlackList2>();
        entry.white_list = std::make_shared<WhiteListCpp>();
        testsupport::WriteFile(dir / "black.filter", "[Common]\n");
        entry.black_list->Load((dir / "black.filter").c_str());
        testsupport::WriteFile(dir / "white.filter", "[File]\nwhite_ext = \"*\"\n");
        entry.white_list->Load((dir / "white.filter").c_str());

        peer = std::make_unique<peerfix::Peer>(
            "storage_server", std::vector<std::string>{"--reference", dir / "store", "--session", kSession});
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = peer->port();
        info.session = kSession;
        info.computer_name = "bench";
        info.use_ssl = false;
        pool = std::make_unique<ConnectionPool>(info, ProxyInfo{}, TunnelInfo{}, 3);
        g_pool.store(pool.get());
    }
    ~Bench() {
        g_pool.store(nullptr);
        peer->Stop();
        entry.event_db->destroy();
        FilterDB::getInstance()->destroy();
        FileStatusDB::destroy();
    }
    std::string Stat(const std::string& name) {
        peer->WriteLine(R"({"op": "stats"})");
        return peerfix::JsonRaw(peer->ReadLine(600000), name);
    }

    testsupport::TempDir dir;
    std::string local, config;
    Registry::Entry entry;
    std::unique_ptr<peerfix::Peer> peer;
    std::unique_ptr<ConnectionPool> pool;
};

class BenchWorker : public Worker {
public:
    // One upload event of `path`, as the worker's intake prepares it.
    int Upload(Bench& b, const std::string& path) {
        ClearCache();
        context.current_event = Event();
        context.current_event.m_type = Event::EV_MODIFY;
        context.current_event.m_sess_id = b.entry.sess_id;
        context.current_event.m_path = path.c_str();
        context.root_entry = b.entry;
        context.working_directory = (b.local + "/.VellamorWorkingDirectory").c_str();
        context.sign_directory = (b.config + "/db/sign").c_str();
        context.full_path = (b.local + path).c_str();
        context.database_record = ClientFileEventInfo();
        ClientFileEventInfo rec;
        if (b.entry.event_db->getEventInfo(path.c_str(), rec) == 1) context.database_record = rec;
        return UploadLocal();
    }
};

void BM_HashAndSignaturePass(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string src = dir / "gib";
    WriteRandom(src, kGiB, 1);
    for (auto _ : state) {
        ustring hash;
        SimpleFileReader reader;
        reader.setFile(src.c_str());
        reader.setHashString(hash);
        reader.setSignature((dir / "sig").c_str(), 2048, 8);
        if (reader.readFile() != 0) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kGiB));
}
BENCHMARK(BM_HashAndSignaturePass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UploadNewGiB(benchmark::State& state) {
    Bench b;
    BenchWorker w;
    WriteRandom(b.local + "/base", kGiB, 2);
    const double idle = MaxRssMiB();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new path with content of its own, so the dry run never finds it.
        const std::string path = "/new" + std::to_string(n++);
        if (link((b.local + "/base").c_str(), (b.local + path).c_str()) != 0) abort();
        Overwrite(b.local + path, 0, 4096, 100 + n);
        state.ResumeTiming();
        if (w.Upload(b, path) != 0) {
            state.SkipWithError("upload failed");
            break;
        }
        state.PauseTiming();
        unlink((b.local + path).c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kGiB));
    const double bytes = std::atof(b.Stat("recv_bytes").c_str());
    const double seconds = std::atof(b.Stat("recv_seconds").c_str());
    state.counters["transfer_bytes_per_second"] = seconds > 0 ? bytes / seconds : 0;
    state.counters["maxrss_above_idle_mib"] = MaxRssMiB() - idle;
}
BENCHMARK(BM_UploadNewGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// range(0): the file's size in MiB (256 or 1024).
void BM_UploadGiBEdit1MiB(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
    Bench b;
    BenchWorker w;
    const std::string file = b.local + "/f";
    WriteRandom(file, size, 3);
    if (w.Upload(b, "/f") != 0) state.SkipWithError("first upload failed");
    const double idle = MaxRssMiB();
    double sent = 0, rdiff = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A copy of the old version for rdiff, then the edit.
        testsupport::RunCommand("cp --reflink=auto '" + file + "' '" + (b.dir / "old.copy") + "'");
        Overwrite(file, size / 2, kMiB, 200 + n++);
        struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000 + n, 0}};
        utimensat(AT_FDCWD, file.c_str(), t, 0);
        const double before = std::atof(b.Stat("recv_bytes").c_str());
        state.ResumeTiming();
        if (w.Upload(b, "/f") != 0) {
            state.SkipWithError("delta upload failed");
            break;
        }
        state.PauseTiming();
        sent = std::atof(b.Stat("recv_bytes").c_str()) - before;
        const std::string sig = b.dir / "old.sig", delta = b.dir / "rdiff.delta";
        testsupport::RunCommand("rdiff -H md4 -R rollsum -b 2048 -S 8 signature '" + (b.dir / "old.copy") +
                                "' '" + sig + "' && rdiff delta '" + sig + "' '" + file + "' '" + delta + "'");
        struct stat st {};
        stat(delta.c_str(), &st);
        rdiff = static_cast<double>(st.st_size);
        unlink(sig.c_str());
        unlink(delta.c_str());
        unlink((b.dir / "old.copy").c_str());
        state.ResumeTiming();
    }
    state.counters["sent_bytes"] = sent;
    state.counters["rdiff_delta_bytes"] = rdiff;
    state.counters["sent_over_rdiff"] = rdiff > 0 ? sent / rdiff : 0;
    state.counters["maxrss_above_idle_mib"] = MaxRssMiB() - idle;
    state.counters["old_blocks"] = static_cast<double>(size / 2048);
}
BENCHMARK(BM_UploadGiBEdit1MiB)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_UploadSmallFiles(benchmark::State& state) {
    constexpr int kFiles = 10000;
    Bench b;
    mkdir((b.local + "/tree").c_str(), 0700);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = "/tree/r" + std::to_string(round++);
        mkdir((b.local + folder).c_str(), 0700);
        for (int i = 0; i < kFiles; ++i)
            WriteRandom(b.local + folder + "/f" + std::to_string(i), 4096, 1000 * round + i);
        state.ResumeTiming();
        // Two workers, each taking every other file as an upload event of its own.
        std::vector<std::thread> workers;
        for (int k = 0; k < 2; ++k)
            workers.emplace_back([&, k] {
                BenchWorker w;
                for (int i = k; i < kFiles; i += 2)
                    if (w.Upload(b, folder + "/f" + std::to_string(i)) != 0) abort();
            });
        for (std::thread& t : workers) t.join();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.SetBytesProcessed(state.iterations() * kFiles * 4096);
}
BENCHMARK(BM_UploadSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
