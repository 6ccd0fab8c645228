/*
 * Carries a task's requests to the server over a borrowed connection and turns each outcome into a
 * result code and a decision to keep or close that connection. Transact borrows, RequestChannel
 * opens and greets when the connection is not usable, and the caller's function then sends its own
 * requests through Exchange. Both forms of Exchange end in RunExchange, which the greeting uses as
 * well. The abort flag and time-outs sit on the channel rather than on the runner, so these steps
 * set them and take them back as they go.
 */
#include "client/core/server/server-runner.h"

#include <cstring>

#include "client/core/server/connection-pool.h"
#include "include/error-code.h"
#include "lib/channel.h"
#include "protocol/proto-common.h"
#include "protocol/stream.h"

std::atomic<int> g_server_version{0};

std::atomic<unsigned> ServerRunner::reply_timeout{90};
std::atomic<unsigned> ServerRunner::channel_timeout{60};

// The casts give PObject unsigned 64-bit numbers instead of plain int literals.
void AppendAgent(PObject& request) {
    PObject& agent = request["_agent"];
    agent["platform"] = "Windows";
    agent["version"]["major"] = static_cast<uint64_t>(2);
    agent["version"]["minor"] = static_cast<uint64_t>(1);
    agent["version"]["build"] = static_cast<uint64_t>(2570);
}

// No separator is added, so event_path has to bring its own slash: "/docs" and "/a.txt" give
// "/docs/a.txt". Without the special case, "/" and "/a.txt" would give "//a.txt".
ustring ServerPath(const ustring& remote_path, const ustring& event_path) {
    if (remote_path == ustring("/")) return event_path;
    return remote_path + event_path;
}

ServerRunner::ServerRunner(std::atomic<int>* abort_flag, PStream* stream)
    : abort_flag(abort_flag), stream(stream) {}

ServerRunner::~ServerRunner() = default;

int ServerRunner::ReplyError(const PObject& reply) {
    if (!reply.hasMember("error")) return 0;
    int r = MapServerError(reply["error"]["code"].asUInt32());
    return r != 0 ? r : ERR_SERVER;
}

namespace {

// What one request of an exchange needs between its send and its reply.
struct Leg {
    uint8_t cmd;
    const PObject& request;
    PObject& reply;
    ustring action;
    // Stays 0 until a step fails, so after the sends a 0 means that a reply is still to be read.
    int result = 0;
};

}  // namespace

int ServerRunner::Exchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) {
    // RunExchange writes the second result even when there is no second request, so it needs
    // somewhere to put it.
    int unused = 0;
    return RunExchange(ch, cmd, request, response, 0, nullptr, nullptr, unused);
}

int ServerRunner::Exchange(Channel& ch, uint8_t cmd, const PObject& first, PObject& first_reply,
                           uint8_t second_cmd, const PObject& second, PObject& second_reply,
                           int& second_result) {
    return RunExchange(ch, cmd, first, first_reply, second_cmd, &second, &second_reply,
                       second_result);
}

// Sends one or two requests, then reads the replies in the same order, since the replies carry
// nothing here that would match them to a request. The two results are kept apart.
int ServerRunner::RunExchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response,
                      uint8_t second_cmd, const PObject* second, PObject* second_reply,
                      int& second_result) {
    if (!recv_folder.empty()) stream->SetDefaultRecvLocation(recv_folder);
    ch.SetFlag(abort_flag);
    // References cannot be null, so without a second request the second entry is bound to the
    // first one's objects; a count of 1 keeps it from being sent or read.
    Leg legs[2] = {{cmd, request, response, request["_action"].asString()},
                   {second_cmd, second ? *second : request, second ? *second_reply : response,
                    second ? (*second)["_action"].asString() : ustring()}};
    const int count = second ? 2 : 1;
    // The task's mapping (which may drop its resume cache) is for the request it runs; the one
    // behind it only fails.
    auto Failure = [&](const Leg& leg, int r) {
        return &leg == &legs[0] ? StreamFailure(r) : ERR_IO;
    };
    const bool trace = TracesExchanges();
    auto send = [&](Leg& leg) {
        if (trace) Log(Note::kRequest, {leg.request.toMaskedString().c_str_utf8()});
        int r = ProtoWriteHeader(ch, 0, leg.cmd);
        if (r < 0) {
            Log(Note::kHeaderFailed, {leg.action.c_str_utf8(), r});
            leg.result = ERR_IO;
        } else if ((r = stream->Send(ch, leg.request)) < 0) {
            Log(Note::kSendFailed, {leg.action.c_str_utf8(), r});
            leg.result = Failure(leg, r);
        }
    };
    auto receive = [&](Leg& leg) {
        ch.SetTimeout(reply_timeout.load());
        // The flag comes off only now, after the send, so an abort can still interrupt the sending
        // of an upload request but not the wait for its answer.
        if (detach_for_upload &&
            (std::strcmp(leg.action.c_str_utf8(), "upload") == 0 ||
             std::strcmp(leg.action.c_str_utf8(), "resume_upload") == 0))
            ch.SetFlag(nullptr);
        for (;;) {
            const int r = stream->Recv(ch, leg.reply);
            if (r < 0) {
                Log(Note::kRecvFailed, {leg.action.c_str_utf8(), r});
                leg.result = Failure(leg, r);
                break;
            }
            // Reading through a const reference selects the const lookup, so testing for "type"
            // does not add that member to a reply that lacks it.
            const PObject& view = leg.reply;
            const PObject& type = view["type"];
            if (!type.isString() || std::strcmp(type.asString().c_str_utf8(), "keep_alive") != 0)
                break;
            Log(Note::kKeepAlive, {});
            leg.reply.asMap().erase(ustring("type"));
        }
        // Puts back the flag that an upload may have removed, so that a second reply can be
        // aborted again.
        ch.SetFlag(abort_flag);
    };
    send(legs[0]);
    if (count == 2) {
        if (legs[0].result == 0) {
            send(legs[1]);
        } else {
            // After a failed first send the second request is not sent at all and takes over the
            // same result.
            legs[1].result = legs[0].result;
        }
    }
    // This reply is read even when the second send failed: the first request did go out, and its
    // result stands on its own.
    if (legs[0].result == 0) receive(legs[0]);
    if (count == 2 && legs[1].result == 0) {
        // The server closes after a reply that keeps no connection: nothing more comes.
        const PObject& view = legs[0].reply;
        if (legs[0].result != 0 || view["alive"].asUInt32() == 0) {
            legs[1].result = ERR_IO;
        } else {
            receive(legs[1]);
        }
    }
    // The longer or shorter wait for a reply must not carry over to later sends on this channel.
    ch.SetTimeout(channel_timeout.load());
    if (!keep_flag_attached) ch.SetFlag(nullptr);
    // Replies are logged after a failure too, with whatever the reply objects hold by then.
    for (int i = 0; trace && i < count; ++i)
        Log(Note::kReply, {legs[i].reply.toMaskedString().c_str_utf8()});
    second_result = legs[1].result;
    return legs[0].result;
}

int ServerRunner::EstablishConnection(Connection* conn) {
    ConnectionPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        Log(Note::kNoPool, {});
        return ERR_INT;
    }
    // Address and port are read under two separate locks, yet they belong together: the caller's
    // connection is still lent, so a reload cannot get past its wait and change them in between.
    const ustring ip = pool->getServerIp();
    const int port = pool->getServerPort();
    Log(Note::kTcpConnect, {ip.c_str_utf8(), port});
    Channel* ch = conn->GetChannel();
    // A connection can arrive here with its old channel still open, for instance when the server
    // ended it within the keep-alive, so it is closed before it is opened again.
    ch->Close();
    ch->SetTimeout(channel_timeout.load());
    int r = ch->Open(ip.c_str_utf8(), port);
    if (r != 0) Log(Note::kTcpFailed, {ip.c_str_utf8(), r, port});
    return r;
}

int ServerRunner::RequestChannel(Connection* conn, uint64_t view_id) {
    // A server closes a connection that lay idle for long before the keep-alive it announced
    // runs out: a request sent on it would only read the end of the stream. Such a one is
    // opened and greeted again.
    if (conn->Ready() && !conn->GetChannel()->EndedByPeer()) return 0;
    ConnectionPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        Log(Note::kNoPool, {});
        return ERR_INT;
    }
    Channel& ch = *conn->GetChannel();
    // The flag also ends a connect or a handshake that hangs.
    ch.SetFlag(abort_flag);
    int r = EstablishConnection(conn);
    // This return leaves the abort flag on the channel; Transact removes it before the connection
    // goes back, unless keep_flag_attached is set.
    if (r != 0) {
        Log(Note::kConnectFailed, {});
        return r;
    }

    if (pool->useSSL()) {
        Log(Note::kRequestSsl, {});
        PObject req, rep;
        req["_action"] = "encrypt_channel";
        AppendAgent(req);
        r = Exchange(ch, SCMD_REQUEST_SSL_2, req, rep);
        if (r < 0) return r;
        if (rep.hasMember("error")) {
            Log(Note::kSslRefused, {rep.toMaskedString().c_str_utf8()});
            return ERR_IO;
        }
        Log(Note::kSslConvert, {});
        // The exchange just before removed the flag unless keep_flag_attached is set, so it is
        // attached again to let an abort end the handshake.
        ch.SetFlag(abort_flag);
        r = ch.ConvertToSSLChannel(false);
        if (!keep_flag_attached) ch.SetFlag(nullptr);
        if (r < 0) {
            Log(Note::kSslFailed, {"", r});
            return ERR_IO;
        }
        Log(Note::kSslDone, {});
    }

    // These are new objects, separate from those of the TLS step, so nothing from the earlier
    // reply can be mistaken for part of this one.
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
    // The build is stored before "alive" is checked, so a greeting refused with "alive" 0 still
    // updates g_server_version.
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
    // Only here does a newly opened connection become Ready: with "alive" 60, RequestChannel can
    // skip the greeting for the next 60 seconds unless the server ends the stream.
    conn->Update(alive);
    return 0;
}

int ServerRunner::Transact(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                           const PObject& reply) {
    channel_failed = false;
    // The destructor pushes the connection on return, after the Drop or Update below and after the
    // flag is removed. Nothing may touch the connection later, since another task can then hold
    // it.
    BorrowedConnection conn;
    int r = conn.Acquire();
    if (r != 0) {
        Log(Note::kNoPool, {});
        channel_failed = true;
        return r;
    }
    r = RequestChannel(conn.get(), view_id);
    if (r < 0) {
        conn->Drop();
        channel_failed = true;
    } else {
        r = exchange(*conn->GetChannel());
        // channel_failed stays false here, which tells the task that the connection was usable and
        // the failure came from its own exchange.
        if (r < 0) {
            conn->Drop();
        } else {
            // The reply is a reference read only after the exchange has run, so it must be the
            // same object that the exchange fills; otherwise the keep-alive would come from stale
            // content.
            conn->Update(reply["alive"].asUInt32());
        }
    }
    // The next borrower's connect must not run under this task's flag.
    if (!keep_flag_attached) conn->GetChannel()->SetFlag(nullptr);
    return r;
}
