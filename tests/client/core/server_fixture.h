// Fixtures of the server-request tests: the Python reference storage server as a process
// (commands over its standard input, its request record as JSON lines), a pool published in
// g_pool for the length of a test, a worker whose protected members the tests reach, and a
// log file at DEBUG for the components of the sync engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/server/connection-pool.h"
#include "client/core/worker/worker.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_ca.h"

namespace srvfix {

struct ServerOptions {
    std::string session = "S3cr3t-session";
    int alive = 300;
    std::string build = "2570";  // "none": the old server
    std::string cert, key;       // TLS when given
};

// The reference server with its store, record and command channel.
class ReferenceServer {
public:
    explicit ReferenceServer(const ServerOptions& opt = {}) : m_opt(opt) {
        std::vector<std::string> args = {"--reference", m_dir / "store", "--record",
                                         m_dir / "record.jsonl", "--session", opt.session,
                                         "--alive", std::to_string(opt.alive), "--build",
                                         opt.build};
        if (!opt.cert.empty()) {
            args.insert(args.end(), {"--cert", opt.cert, "--key", opt.key});
        }
        m_peer = std::make_unique<peerfix::Peer>("storage_server", args);
    }
    int port() const { return m_peer->port(); }
    const std::string& session() const { return m_opt.session; }
    std::string dir() const { return m_dir.path(); }

    // One command line and its answer line.
    std::string Command(const std::string& json) {
        if (!m_peer->WriteLine(json)) ADD_FAILURE() << "command not written";
        return m_peer->ReadLine(15000);
    }
    void Fault(const std::string& fields) { Command(R"({"op": "fault", )" + fields + "}"); }

    // Every record line: requests and TLS events.
    std::vector<std::string> Records() const {
        std::vector<std::string> out;
        if (!testsupport::PathExists(m_dir / "record.jsonl")) return out;
        std::string text = testsupport::ReadFile(m_dir / "record.jsonl");
        size_t start = 0;
        for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
            out.push_back(text.substr(start, lf - start));
        return out;
    }
    // The record lines of requests with this action.
    std::vector<std::string> Requests(const std::string& action) const {
        std::vector<std::string> out;
        for (const std::string& r : Records())
            if (r.find("\"action\": \"" + action + "\"") != std::string::npos) out.push_back(r);
        return out;
    }
    int Stat(const std::string& name) {
        return std::atoi(peerfix::JsonRaw(Command(R"({"op": "stats"})"), name).c_str());
    }

private:
    ServerOptions m_opt;
    testsupport::TempDir m_dir;
    std::unique_ptr<peerfix::Peer> m_peer;
};


// A pool of n plain (or proxied) connections to 127.0.0.1:port, published in g_pool for the
// scope's life; the short time-outs of the tests are set here too.
class PoolScope {
public:
    PoolScope(int port, const std::string& session, bool use_ssl = false, unsigned n = 2,
              const ProxyInfo& proxy = {}) {
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = port;
        info.session = session;
        info.conn_id = 7;
        info.computer_name = "pc";
        info.use_ssl = use_ssl;
        m_pool = new ConnectionPool(info, proxy, TunnelInfo{}, n);
        g_pool.store(m_pool);
        ServerRunner::reply_timeout = 5;
        ServerRunner::channel_timeout = 5;
    }
    ~PoolScope() {
        g_pool.store(nullptr);
        delete m_pool;
        ServerRunner::reply_timeout = 90;
        ServerRunner::channel_timeout = 60;
    }
    ConnectionPool* pool() const { return m_pool; }

private:
    ConnectionPool* m_pool;
};

// A worker whose request members and state the tests reach.
class TestWorker : public Worker {
public:
    using ServerRunner::RequestChannel;
    using Task::SetState;
    using Worker::abort_flag;
    using Worker::context;
    ServerRunner& runner() { return *this; }

    // One request through a borrowed connection: greet, run, renew or drop, give back.
    int Request(uint8_t cmd, const PObject& request, PObject& reply, uint64_t view_id = 1) {
        return ServerRequest(
            view_id, [&](Channel& ch) { return RunProtocol(ch, cmd, request, reply); }, reply);
    }
};

// The log at DEBUG for the sync engine's components and the stream's trace.
class LogFile {
public:
    LogFile() {
        testsupport::WriteFile(m_dir / "levels",
                               "worker_debug = 7\nconnection_debug = 7\nstream = 7\n"
                               "channel_debug = 7\nsyncer_debug = 7\n"
                               "progress_syncer_debug = 7\nprogress_cache_debug = 7\n");
        if (Logger::Initialize(Logger::FILE_LOGGER, (m_dir / "log").c_str(),
                               (m_dir / "levels").c_str(), 2) != 0)
            ADD_FAILURE() << "logger";
    }
    ~LogFile() { Logger::Destroy(); }
    std::string Text() const {
        return testsupport::PathExists(m_dir / "log") ? testsupport::ReadFile(m_dir / "log") : "";
    }

private:
    testsupport::TempDir m_dir;
};

// A file of `size` bytes of varied content.
inline void MakeFile(const std::string& path, size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 23);
    }
    testsupport::WriteFile(path, data);
}

// MD4 of a file as 32 lower-case hex digits, by the openssl command.
inline std::string Md4(const std::string& path) {
    std::string out;
    testsupport::RunCommand(
        "openssl dgst -md4 -provider legacy -provider default -r '" + path + "'", &out);
    return out.substr(0, 32);
}

inline PObject::binary_type Region(const std::string& path, uint64_t offset, uint64_t length) {
    PObject::binary_type b;
    b.path = path.c_str();
    b.offset = offset;
    b.length = length;
    return b;
}

}  // namespace srvfix
