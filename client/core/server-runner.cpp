/*
 * Carries one request and its reply over a pooled connection to the server. Transact borrows the
 * connection, has Greet bring it up unless it is still ready, runs the caller's exchange and then
 * renews or drops the connection by the result. The greeting's own requests and the callers' go
 * through the same Exchange, so timeouts, abort flag and logging are handled in one place. A
 * negative result means the transport or the greeting failed; an "error" inside a reply still
 * counts as a completed exchange, so callers must look for it.
 */
#include "client/core/server-runner.h"

#include "client/core/connection-pool.h"
#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/proto-common.h"
#include "protocol/stream.h"

// Stays 0 until a runner that reports the build gets a greeting reply without "error"; each later
// one overwrites it.
std::atomic<int> g_server_version{0};

std::atomic<unsigned> ServerRunner::reply_timeout{90};
std::atomic<unsigned> ServerRunner::channel_timeout{60};

void AppendAgent(PObject& request) {
    PObject& agent = request["_agent"];
    agent["platform"] = "Windows";
    agent["version"]["major"] = static_cast<uint64_t>(2);
    agent["version"]["minor"] = static_cast<uint64_t>(1);
    agent["version"]["build"] = static_cast<uint64_t>(2570);
}

// The root is special because plain joining would double the slash: "/" with "/a.txt" gives
// "/a.txt", while "/docs" with "/a.txt" gives "/docs/a.txt".
ustring ServerPath(const ustring& remote_path, const ustring& event_path) {
    if (remote_path == ustring("/")) return event_path;
    return remote_path + event_path;
}

ServerRunner::ServerRunner(std::atomic<int>* abort_flag, PStream* stream)
    : abort_flag(abort_flag), stream(stream) {}

ServerRunner::~ServerRunner() = default;

// A mapping that yields 0 is turned into ERR_SERVER, so a reply with "error" can never read as
// success.
int ServerRunner::ReplyError(const PObject& reply) {
    if (!reply.hasMember("error")) return 0;
    int r = MapServerError(reply["error"]["code"].asUInt32());
    return r != 0 ? r : ERR_SERVER;
}

int ServerRunner::Exchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) {
    if (!recv_folder.empty()) stream->SetDefaultRecvLocation(recv_folder);
    ch.SetFlag(abort_flag);
    const ustring action = request["_action"].asString();
    Log(Note::kRequest, {request.toMaskedString().c_str_utf8()});

    int result = 0;
    int r = ProtoWriteHeader(ch, 0, cmd);
    if (r < 0) {
        Log(Note::kHeaderFailed, {action.c_str_utf8(), r});
        result = ERR_IO;
    } else if ((r = stream->Send(ch, request)) < 0) {
        Log(Note::kSendFailed, {action.c_str_utf8(), r});
        result = StreamFailure(r);
    } else {
        ch.SetTimeout(reply_timeout.load());
        // By now the request has been sent in full; with the flag off, an abort no longer cuts
        // short the wait for the upload's reply.
        if (detach_for_upload && (action == ustring("upload") || action == ustring("resume_upload")))
            ch.SetFlag(nullptr);
        // Each keep-alive leads to another Recv, and their number has no limit here.
        for (;;) {
            r = stream->Recv(ch, response);
            if (r < 0) {
                Log(Note::kRecvFailed, {action.c_str_utf8(), r});
                result = StreamFailure(r);
                break;
            }
            // The const reference keeps the lookup from adding a "type" member to the caller's
            // reply.
            const PObject& view = response;
            if (view["type"].asString() != ustring("keep_alive")) break;
            Log(Note::kKeepAlive, {});
            // The next Recv gets the same object, and a leftover "type" would make a final reply
            // without one pass for another keep-alive.
            response.asMap().erase(ustring("type"));
        }
    }
    // Reached after failures too, so the longer reply timeout does not outlast the exchange.
    ch.SetTimeout(channel_timeout.load());
    if (!keep_flag_attached) ch.SetFlag(nullptr);
    Log(Note::kReply, {response.toMaskedString().c_str_utf8()});
    return result;
}

int ServerRunner::EstablishTcp(Connection* conn) {
    ConnectionPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        Log(Note::kNoPool, {});
        return ERR_INT;
    }
    const ustring ip = pool->getServerIp();
    const int port = pool->getServerPort();
    Log(Note::kTcpConnect, {ip.c_str_utf8(), port});
    Channel* ch = conn->GetChannel();
    ch->Close();
    ch->SetTimeout(channel_timeout.load());
    int r = ch->Open(ip.c_str_utf8(), port);
    if (r != 0) Log(Note::kTcpFailed, {ip.c_str_utf8(), r, port});
    return r;
}

int ServerRunner::Greet(Connection* conn, uint64_t view_id) {
    if (conn->Ready()) return 0;
    ConnectionPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        Log(Note::kNoPool, {});
        return ERR_INT;
    }
    Channel& ch = *conn->GetChannel();
    // The flag also ends a connect or a handshake that hangs.
    ch.SetFlag(abort_flag);
    int r = EstablishTcp(conn);
    if (r != 0) {
        Log(Note::kConnectFailed, {});
        return r;
    }

    // Encryption comes before "connect" because that request carries the session.
    if (pool->useSSL()) {
        Log(Note::kRequestSsl, {});
        PObject req, rep;
        req["_action"] = "encrypt_channel";
        AppendAgent(req);
        r = Exchange(ch, SCMD_REQUEST_SSL_2, req, rep);
        if (r < 0) return r;
        // A refusal ends the greeting; there is no fallback to an unencrypted "connect".
        if (rep.hasMember("error")) {
            Log(Note::kSslRefused, {rep.toMaskedString().c_str_utf8()});
            return ERR_IO;
        }
        Log(Note::kSslConvert, {});
        // Exchange may have detached the flag on its way out, so it is attached again for the
        // handshake.
        ch.SetFlag(abort_flag);
        r = ch.ConvertToSSLChannel(false);
        if (!keep_flag_attached) ch.SetFlag(nullptr);
        if (r < 0) {
            Log(Note::kSslFailed, {"", r});
            return ERR_IO;
        }
        Log(Note::kSslDone, {});
    }

    PObject req, rep;
    req["_action"] = "connect";
    req["session"] = pool->getSession();
    req["view_id"] = view_id;
    AppendAgent(req);
    r = Exchange(ch, SCMD_REQUEST_CONNECT, req, rep);
    if (r < 0) return r;
    if (rep.hasMember("error")) {
        Log(Note::kGreetingError, {rep["error"].toMaskedString().c_str_utf8()});
        return ReplyError(rep);
    }
    // A reply without "server" counts as kOldServerBuild. The build is stored before "alive" is
    // checked, so a refused connection updates it too.
    if (ReportsServerBuild()) {
        int build = kOldServerBuild;
        if (rep.hasMember("server")) build = static_cast<int>(rep["server"]["package_version"]["build"].asUInt32());
        g_server_version.store(build);
        Log(Note::kServerBuild, {"", build});
    }
    uint32_t alive = rep["alive"].asUInt32();
    if (alive == 0) {
        Log(Note::kRefused, {});
        return ERR_IO;
    }
    conn->Update(alive);
    return 0;
}

// `reply` must be the object that `exchange` fills, since its "alive" is read only after the
// exchange has returned.
int ServerRunner::Transact(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                           const PObject& reply) {
    BorrowedConnection conn;
    int r = conn.Acquire();
    if (r != 0) {
        Log(Note::kNoPool, {});
        return r;
    }
    r = Greet(conn.get(), view_id);
    if (r < 0) {
        conn->Drop();
    } else {
        r = exchange(*conn->GetChannel());
        if (r < 0) {
            conn->Drop();
        } else {
            conn->Update(reply["alive"].asUInt32());
        }
    }
    // The next borrower's connect must not run under this task's flag.
    if (!keep_flag_attached) conn->GetChannel()->SetFlag(nullptr);
    return r;
}
