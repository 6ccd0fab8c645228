// Server requests against the reference storage server (tests/peers/storage_server.py):
// - exchanges per second on a kept-alive pooled connection, beside a new TCP connect and
//   greeting for each exchange, plain and TLS;
// - the reference server's rates for 1 GiB each way (the worker uploads a file to it, and
//   downloads one from it), to put beside BM_BinaryThroughStream of
//   stream_bench: later benchmarks should measure the daemon, not the peer. The bytes per
//   second are the whole exchange (an upload includes the server's MD4 check and storing);
//   transfer_bytes_per_second is the server's own timing of the binary transfer alone.
// bench/server_ratios.py runs both programs and prints the ratios. Run by hand, Release build,
// from the source tree: VELM_SOURCE_DIR=. build-release/bench/server_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/core/server/connection-pool.h"
#include "client/core/worker/worker.h"
#include "lib/channel.h"
#include "protocol/proto-common.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_ca.h"

namespace {

constexpr const char* kSession = "bench-session";
constexpr uint64_t kBinaryBytes = 1ull << 30;

// One reference server (plain or TLS) and one pool of one connection to it.
struct Server {
    explicit Server(bool tls) {
        std::vector<std::string> args = {"--reference", dir / "store", "--session", kSession};
        if (tls) {
            ca = std::make_unique<testsupport::TlsCa>(dir.path());
            testsupport::TlsCert cert = ca->Issue("server");
            args.insert(args.end(), {"--cert", cert.cert, "--key", cert.key});
            Channel::SetCAFile(ca->ca_cert());
        }
        peer = std::make_unique<peerfix::Peer>("storage_server", args);
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = peer->port();
        info.session = kSession;
        info.use_ssl = tls;
        pool = std::make_unique<ConnectionPool>(info, ProxyInfo{}, TunnelInfo{}, 1);
        g_pool.store(pool.get());
    }
    ~Server() {
        g_pool.store(nullptr);
        peer->Stop();
    }
    std::string Command(const std::string& json) {
        peer->WriteLine(json);
        return peer->ReadLine(600000);
    }
    // Bytes per second of the server's own binary transfers ("recv" or "send"), as it timed
    // them: receiving a request or sending a reply, without the work around them.
    double TransferRate(const std::string& way) {
        std::string stats = Command(R"({"op": "stats"})");
        double bytes = std::atof(peerfix::JsonRaw(stats, way + "_bytes").c_str());
        double seconds = std::atof(peerfix::JsonRaw(stats, way + "_seconds").c_str());
        return seconds > 0 ? bytes / seconds : 0;
    }
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::TlsCa> ca;
    std::unique_ptr<peerfix::Peer> peer;
    std::unique_ptr<ConnectionPool> pool;
};

PObject Request(const char* action) {
    PObject req;
    req["_action"] = action;
    req["session"] = kSession;
    req["view_id"] = static_cast<uint64_t>(1);
    AppendAgent(req);
    return req;
}

// Exchanges of a "remove" of an absent path (a small request and reply); range(0): TLS,
// range(1): a new connect and greeting for every exchange.
void BM_Exchange(benchmark::State& state) {
    const bool tls = state.range(0) != 0, fresh = state.range(1) != 0;
    Server server(tls);
    Worker w;
    PObject req = Request("remove");
    req["path"] = "/absent";
    for (auto _ : state) {
        PObject reply;
        int r = w.ServerRequest(
            1, [&](Channel& ch) { return w.RunProtocol(ch, SCMD_EVT_REMOVE, req, reply); },
            reply);
        if (r != 0) state.SkipWithError("exchange failed");
        if (fresh) {
            Connection* conn = server.pool->pop();
            conn->Drop();
            server.pool->push(conn);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(tls ? "TLS" : "plain") + (fresh ? ", connect each" : ", kept alive"));
}
BENCHMARK(BM_Exchange)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"tls", "connect_each"})
    ->MinTime(1.0)
    ->UseRealTime();

std::string SparseGiB(const testsupport::TempDir& dir) {
    std::string path = dir / "gib";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBinaryBytes)) != 0) abort();
    close(fd);
    return path;
}

// The worker uploads 1 GiB; the server receives it, checks its MD4 and stores it.
void BM_ServerReceivesGiB(benchmark::State& state) {
    Server server(false);
    Worker w;
    std::string src = SparseGiB(server.dir);
    std::string md4;
    testsupport::RunCommand("openssl dgst -md4 -provider legacy -provider default -r " + src,
                            &md4);
    uint64_t version = 0;
    for (auto _ : state) {
        PObject req = Request("upload");
        req["path"] = "/gib";
        req["sync_id"] = version;
        req["is_dir"] = false;
        PObject::binary_type b;
        b.path = src.c_str();
        b.length = kBinaryBytes;
        req["file"]["data"] = b;
        req["file"]["size"] = kBinaryBytes;
        req["file"]["hash"] = md4.substr(0, 32).c_str();
        PObject reply;
        int r = w.ServerRequest(
            1, [&](Channel& ch) { return w.RunProtocol(ch, SCMD_EVT_RECV_4, req, reply); },
            reply);
        if (r != 0 || reply.hasMember("error")) state.SkipWithError("upload failed");
        version = reply["sync_id"].asUInt64();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBinaryBytes));
    state.counters["transfer_bytes_per_second"] = server.TransferRate("recv");
}
BENCHMARK(BM_ServerReceivesGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The worker downloads 1 GiB whole into a file in /dev/shm (as BM_BinaryThroughStream
// receives); the server streams it with sendfile.
void BM_ServerSendsGiB(benchmark::State& state) {
    Server server(false);
    Worker w;
    std::string src = SparseGiB(server.dir);
    server.Command(R"({"op": "put", "view_id": 1, "path": "/gib", "file": ")" + src + "\"}");
    const std::string sink_path = "/dev/shm/velm-server-bench-sink." + std::to_string(getpid());
    for (auto _ : state) {
        PObject token_req = Request("resume_get_token");
        PObject req = Request("resume_download");
        req["path"] = "/gib";
        req["target_sync_id"] = static_cast<uint64_t>(1);
        req["file"]["offset"] = static_cast<uint64_t>(0);
        PObject reply;
        PObject::binary_type sink;
        sink.path = sink_path.c_str();  // rewritten from its start by every run
        reply["file"]["data"] = sink;
        int r = w.ServerRequest(
            1, [&](Channel& ch) { return w.ProtoResumeDownloadObject(ch, req, reply); }, reply);
        if (r != 0 || reply.hasMember("error")) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBinaryBytes));
    state.counters["transfer_bytes_per_second"] = server.TransferRate("send");
    unlink(sink_path.c_str());
}
BENCHMARK(BM_ServerSendsGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
