// Downloads of 256 MiB and 1 GiB files from the reference storage server, beside their parts:
// - the transfer phase alone (one "resume_download" received into the working folder), and the
//   transfer followed by the verify pass (MD4 and signature) back to back, beside a whole
//   download by DownloadRemote;
// - a patched download after a 1 MiB edit in the middle of the file, with the bytes the server
//   sent beside the size of rdiff's delta, and the engine's rebuild pass beside `rdiff patch`;
// - a restore from the recycle folder (no connection) beside one hash-and-signature pass;
// - the peak resident memory of the process above its level before a download.
// bench/download_ratios.py runs this program and stream_bench's BM_BinaryThroughStream side
// by side and prints the ratios. Run by hand, Release build, from the source tree:
//   VELM_SOURCE_DIR=. build-release/bench/download_bench
// Every file lives in /dev/shm (as the stream benchmark's sink), so disks take no part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "client/core/filter/filter-db.h"
#include "client/core/server/connection-pool.h"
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
constexpr uint64_t kMiB = 1ull << 20;

// A file of `size` bytes of varied content; `edit` rewrites the MiB at its middle.
void MakeContent(const std::string& path, uint64_t size, bool edit) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    std::unique_ptr<uint64_t[]> buf(new uint64_t[kMiB / 8]);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < size; done += kMiB) {
        const bool edited = edit && done == (size / 2 / kMiB) * kMiB;
        for (size_t i = 0; i < kMiB / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            buf[i] = edited ? ~x : x;
        }
        if (fwrite(buf.get(), 1, kMiB, f) != kMiB) abort();
    }
    fclose(f);
}

std::string Run(const std::string& command) {
    std::string out;
    testsupport::RunCommand(command, &out);
    return out;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// "VmRSS" or "VmHWM" of this process, in bytes.
uint64_t Memory(const char* key) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kib = 0;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, key, strlen(key)) == 0)
            kib = strtoull(line + strlen(key) + 1, nullptr, 10);
    if (f) fclose(f);
    return kib * 1024;
}

class BenchWorker : public Worker {
  public:
    using Worker::abort_flag;
    using Worker::context;
};

// One session, one reference server holding two versions of /f (the second with a 1 MiB
// edit), one pool, per file size; kept for the whole run.
struct Env {
    explicit Env(uint64_t size) : size(size) {
        local = dir / "local";
        config = dir / "config";
        for (const std::string& d : {local, local + "/.VellamorWorkingDirectory",
                                     local + "/.VellamorWorkingDirectory/#VelmRecycle", config,
                                     config + "/db", config + "/db/sign"})
            mkdir(d.c_str(), 0700);
        if (FilterDB::getInstance()->initialize((dir / "filter.db").c_str()) != 0) abort();
        if (FileStatusDB::initialize((dir / "fstat.db").c_str()) != 0) abort();
        entry.sess_id = 5;
        entry.view_id = 1;
        entry.recursive = true;
        entry.local_path = local.c_str();
        entry.remote_path = "/";
        entry.config_path = config.c_str();
        // Rules that let every file through, as a new session's.
        testsupport::WriteFile(dir / "black.filter", "[Common]\n");
        testsupport::WriteFile(dir / "white.filter", "[File]\nwhite_ext = \"*\"\n");
        entry.black_list = std::make_shared<BlackList2>();
        entry.white_list = std::make_shared<WhiteListCpp>();
        if (entry.black_list->Load((dir / "black.filter").c_str()) != 0 ||
            entry.white_list->Load((dir / "white.filter").c_str()) != 0)
            abort();
        entry.event_db = std::make_shared<FileEventDB>();
        if (entry.event_db->initialize((config + "/db/event-db.sqlite").c_str()) != 0) abort();

        peer = std::make_unique<peerfix::Peer>(
            "storage_server",
            std::vector<std::string>{"--reference", dir / "store", "--session", kSession});
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = peer->port();
        info.session = kSession;
        info.use_ssl = false;
        pool = std::make_unique<ConnectionPool>(info, ProxyInfo{}, TunnelInfo{}, 1);
        g_pool.store(pool.get());

        v1 = dir / "v1";
        v2 = dir / "v2";
        MakeContent(v1, size, false);
        MakeContent(v2, size, true);
        h1 = Put(v1);
        h2 = Put(v2);
        // rdiff's own delta from the first version to the second, for the comparisons.
        Run("rdiff -H md4 -R rollsum -b 2048 -S 8 signature '" + v1 + "' '" + (dir / "v1.sig") +
            "'");
        Run("rdiff delta '" + (dir / "v1.sig") + "' '" + v2 + "' '" + (dir / "delta") + "'");
    }
    ~Env() {
        g_pool.store(nullptr);
        peer->Stop();
        entry.event_db->destroy();
        FilterDB::getInstance()->destroy();
        FileStatusDB::destroy();
    }
    std::string Put(const std::string& file) {
        const std::string answer =
            Command(R"({"op": "put", "view_id": 1, "path": "/f", "file": ")" + file +
                    R"(", "mtime": 1700000000})");
        const std::string h = peerfix::JsonRaw(answer, "hash");
        return h.size() > 2 ? h.substr(1, h.size() - 2) : h;
    }
    std::string Command(const std::string& json) {
        peer->WriteLine(json);
        return peer->ReadLine(600000);
    }
    double Stat(const std::string& key) {
        return std::atof(peerfix::JsonRaw(Command(R"({"op": "stats"})"), key).c_str());
    }

    Event Ev(uint64_t sync_id, const std::string& hash) const {
        Event ev;
        ev.m_type = Event::EV_MODIFY;
        ev.m_mode = Event::F_SERVER;
        ev.m_sess_id = 5;
        ev.m_path = "/f";
        ev.m_sync_id = sync_id;
        ev.m_max_id = sync_id;
        ev.m_data_size = size;
        ev.m_data_hash = hash.c_str();
        ev.m_time = 1700000000;
        return ev;
    }
    void Prepare(BenchWorker& w, const Event& ev) {
        w.ClearCache();
        auto& c = w.context;
        c.current_event = ev;
        c.root_entry = entry;
        c.working_directory = (local + "/.VellamorWorkingDirectory").c_str();
        c.sign_directory = (config + "/db/sign").c_str();
        c.full_path = (local + "/f").c_str();
        c.database_record = ClientFileEventInfo();
        ClientFileEventInfo rec;
        if (entry.event_db->getEventInfo("/f", rec) == 1) c.database_record = rec;
    }
    // Back to no local file and no record.
    void Forget() {
        unlink((local + "/f").c_str());
        entry.event_db->rmEventInfoV3("/f");
    }

    uint64_t size;
    testsupport::TempDir dir;
    std::string local, config, v1, v2, h1, h2;
    Registry::Entry entry;
    std::unique_ptr<peerfix::Peer> peer;
    std::unique_ptr<ConnectionPool> pool;
};

Env& EnvFor(uint64_t mib) {
    // One size's files at a time: a new size replaces the environment of the last.
    static std::unique_ptr<Env> env;
    setenv("TMPDIR", "/dev/shm", 1);
    if (!env || env->size != mib * kMiB) {
        env.reset();
        env = std::make_unique<Env>(mib * kMiB);
        // Gone before the process-wide stores it uses (made after this static) are.
        static const bool hooked = (std::atexit([] { env.reset(); }), true);
        (void)hooked;
    }
    return *env;
}

// One hash-and-signature pass of the engine over `file`.
int HashPass(const std::string& file, const std::string& sig, const std::atomic<int>* abort_flag) {
    ustring md4;
    SimpleFileReader reader;
    reader.setAbortFlag(abort_flag);
    reader.setFile(file.c_str());
    reader.setHashString(md4);
    reader.setSignature(sig.c_str(), 2048, 8);
    return reader.readFile();
}

// The transfer phase: one "resume_download" of the whole first version into the working
// folder; with range(1) the verify pass follows.
void BM_Transfer(benchmark::State& state) {
    Env& env = EnvFor(static_cast<uint64_t>(state.range(0)));
    const bool verify = state.range(1) != 0;
    BenchWorker w;
    for (auto _ : state) {
        env.Prepare(w, env.Ev(1, env.h1));
        PObject req, reply;
        req["_action"] = "resume_download";
        req["session"] = kSession;
        req["view_id"] = static_cast<uint64_t>(1);
        req["sync_id"] = static_cast<uint64_t>(0);
        req["target_sync_id"] = static_cast<uint64_t>(1);
        req["path"] = "/f";
        req["file"]["offset"] = static_cast<uint64_t>(0);
        AppendAgent(req);
        const int r = w.ServerRequest(
            1, [&](Channel& ch) { return w.ProtoResumeDownloadObject(ch, req, reply); }, reply);
        if (r != 0 || reply.hasMember("error")) {
            state.SkipWithError("download failed");
            break;
        }
        const std::string got =
            static_cast<const PObject&>(reply)["file"]["data"].asBinary().path.c_str_utf8();
        if (verify && HashPass(got, env.dir / "verify.sig", &w.abort_flag) != 0) {
            state.SkipWithError("verify failed");
            break;
        }
        state.PauseTiming();
        w.ClearPObject(reply);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env.size));
    state.SetLabel(verify ? "transfer+verify" : "transfer");
}
BENCHMARK(BM_Transfer)
    ->ArgsProduct({{256, 1024}, {0, 1}})
    ->ArgNames({"mib", "verify"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// DownloadRemote of a new file end to end; the peak resident memory above the level before
// each download is reported as peak_rss_above_idle.
void BM_DownloadWhole(benchmark::State& state) {
    Env& env = EnvFor(static_cast<uint64_t>(state.range(0)));
    BenchWorker w;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        env.Forget();
        env.Prepare(w, env.Ev(1, env.h1));
        FILE* clear = fopen("/proc/self/clear_refs", "w");
        if (clear) {
            fputs("5", clear);
            fclose(clear);
        }
        const uint64_t idle = Memory("VmRSS:");
        state.ResumeTiming();
        if (w.DownloadRemote() != 0) {
            state.SkipWithError("download failed");
            break;
        }
        state.PauseTiming();
        peak = std::max(peak, static_cast<double>(Memory("VmHWM:")) - static_cast<double>(idle));
        state.counters["idle_rss"] = static_cast<double>(idle);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env.size));
    state.counters["peak_rss_above_idle"] = peak;
}
BENCHMARK(BM_DownloadWhole)
    ->Arg(256)
    ->Arg(1024)
    ->ArgName("mib")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// DownloadRemote of the second version over the first: a patch, rebuilt and verified. The
// bytes the server sent and the size of rdiff's delta are reported beside each other.
void BM_DownloadPatch(benchmark::State& state) {
    Env& env = EnvFor(static_cast<uint64_t>(state.range(0)));
    BenchWorker w;
    double sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        env.Forget();
        env.Prepare(w, env.Ev(1, env.h1));
        if (w.DownloadRemote() != 0) {
            state.SkipWithError("first version failed");
            break;
        }
        env.Prepare(w, env.Ev(2, env.h2));
        const double before = env.Stat("send_bytes");
        state.ResumeTiming();
        if (w.DownloadRemote() != 0) {
            state.SkipWithError("patch failed");
            break;
        }
        state.PauseTiming();
        sent = env.Stat("send_bytes") - before;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env.size));
    state.counters["bytes_received"] = sent;
    state.counters["rdiff_delta_bytes"] = static_cast<double>(FileSize(env.dir / "delta"));
}
BENCHMARK(BM_DownloadPatch)
    ->Arg(256)
    ->Arg(1024)
    ->ArgName("mib")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The engine's rebuild of a download (patch + basis into a new file), beside `rdiff patch` of
// the same delta. range(1): 0 the download's pass (rebuild with MD4 and signature), 1 `rdiff
// patch`, 2 the engine's rebuild alone (what `rdiff patch` does).
void BM_Rebuild(benchmark::State& state) {
    Env& env = EnvFor(static_cast<uint64_t>(state.range(0)));
    const int64_t form = state.range(1);
    const std::string out = env.dir / "rebuilt";
    for (auto _ : state) {
        if (form == 1) {
            if (testsupport::RunCommand("rdiff patch '" + env.v1 + "' '" + (env.dir / "delta") +
                                        "' '" + out + "'") != 0) {
                state.SkipWithError("rdiff patch failed");
                break;
            }
        } else {
            ustring md4;
            DeltaFileReader reader;
            reader.setFile((env.dir / "delta").c_str(), env.v1.c_str());
            reader.setNewFile(out.c_str());
            if (form == 0) {
                reader.setHashString(md4);
                reader.setSignature((env.dir / "rebuilt.sig").c_str(), 2048, 8);
            }
            if (reader.readFile() != 0 || (form == 0 && md4 != ustring(env.h2.c_str()))) {
                state.SkipWithError("rebuild failed");
                break;
            }
        }
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env.size));
    state.SetLabel(form == 1   ? "rdiff patch"
                   : form == 0 ? "engine, MD4 and signature"
                               : "engine, rebuild alone");
}
BENCHMARK(BM_Rebuild)
    ->ArgsProduct({{256, 1024}, {0, 1, 2}})
    ->ArgNames({"mib", "rdiff"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A restore of the first version from the recycle folder by DownloadRemote (requests_sent
// must stay 0), beside one hash-and-signature pass over the same file (range(1) = 1).
void BM_RecycleRestore(benchmark::State& state) {
    Env& env = EnvFor(static_cast<uint64_t>(state.range(0)));
    const bool hash_only = state.range(1) != 0;
    BenchWorker w;
    double requests = 0;
    const std::string parked = env.local + "/.VellamorWorkingDirectory/#VelmRecycle/BenchOne";
    for (auto _ : state) {
        state.PauseTiming();
        env.Forget();
        Run("cp '" + env.v1 + "' '" + parked + "'");
        env.entry.event_db->rmRecycleByPath("/BenchOne");
        env.entry.event_db->addFileToRecycleBin("/BenchOne", env.size, env.h1.c_str(), "");
        env.Prepare(w, env.Ev(1, env.h1));
        const double before = env.Stat("requests");
        state.ResumeTiming();
        if (hash_only) {
            if (HashPass(parked, env.dir / "pass.sig", &w.abort_flag) != 0) {
                state.SkipWithError("hash failed");
                break;
            }
        } else if (w.DownloadRemote() != 0) {
            {
                state.SkipWithError("restore failed");
                break;
            }
        }
        state.PauseTiming();
        requests += env.Stat("requests") - before;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env.size));
    state.counters["requests_sent"] = requests;
    state.SetLabel(hash_only ? "hash pass" : "restore");
}
BENCHMARK(BM_RecycleRestore)
    ->ArgsProduct({{256, 1024}, {0, 1}})
    ->ArgNames({"mib", "hash_pass"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
