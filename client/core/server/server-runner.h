// ServerRunner: the one request runner of every task that talks to the storage server (the
// workers, the server-event puller, the resume puller). It owns no connection; a task
// derives from it, sets the options below and supplies its log lines and error mappings
// through the hooks, and then uses:
//
//   Transact(view_id, exchange, reply)  borrow a connection of g_pool, make it usable
//                                       (RequestChannel), run `exchange` on its channel,
//                                       renew or drop it by the outcome, give it back on
//                                       every path.
//   RequestChannel(conn, view_id)       reuse within the keep-alive unless the server has
//                                       closed it meanwhile, else TCP connect
//                                       (EstablishConnection), TLS when the pool asks for
//                                       it, then "connect".
//   EstablishConnection(conn)           close and reopen the channel to the pool's server.
//   Exchange(ch, cmd, request, reply)   one framed request and its reply.
//   ChannelFailed()                     whether the last Transact failed before its
//                                       exchange: the connection's failure, not the request's.
//
// Wire contract:
// - A request is the 8-byte header (ProtoWriteHeader, payload length 0) and one PStream map.
//   The reply is the first map whose "type" is not "keep_alive"; interim keep-alive maps are
//   skipped. Only "type" is erased between them: the reply object keeps what the caller put
//   there before (a partly received download names its file), and the merge of PStream::Recv
//   would otherwise keep "type" and wait for yet another map.
// - A reply with "error" is a successful exchange (result 0); the caller maps it with
//   ReplyError, which also turns an unmapped number into ERR_SERVER: a server failure never
//   reads as success.
// - Greeting (RequestChannel): with the pool's use_ssl, "encrypt_channel" (command 22) and the switch to TLS
//   come first, so the login session never crosses in clear; then "connect" (command 14)
//   without "do_ssl". Any "error" in either reply fails the greeting, as does "alive" 0 or a
//   failed TLS switch (ERR_IO). The greeting's caller drops the connection on failure.
// - "connect" reports the server build into g_server_version (2402 when absent: the old
//   server), unless the task says otherwise (ReportsServerBuild).
// - Time-outs: while a reply is awaited the channel gives up after reply_timeout seconds
//   without progress (90), otherwise after channel_timeout (60). Tests shorten both.
// - The abort flag is attached to the channel for the whole exchange and the greeting, so
//   an abort ends any wait within about a second. With detach_for_upload set, it is removed
//   while the reply to an "upload" or "resume_upload" is awaited: that wait ends only with
//   the reply or its time-out. With keep_flag_attached set, the flag stays on the channel
//   after the exchange (the pullers' form); otherwise it is removed again.
// - Every request and reply is logged through the task's hook with PObject::toMaskedString,
//   so no session, password or transfer token reaches the log.
//
// Results: 0 or a negative ErrorCode. Stream failures go through StreamFailure, server
// error numbers through MapServerError (both the task's own).
//
// Threads: a runner runs on its task's thread only, on a connection the task borrowed
// exclusively; g_server_version is the only shared state it writes (atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "protocol/object.h"
#include "ustring/ustring.h"

class Channel;
class Connection;
class PStream;

// The server build of the last "connect" reply (2402 = the old server, which takes
// "sync_id" = the record's maxSyncID and no "max_id"); 0 before any greeting.
extern std::atomic<int> g_server_version;

// The build an old server's "connect" reply stands for (it sends no "server").
constexpr int kOldServerBuild = 2402;

// Adds the client description "_agent" to a request.
void AppendAgent(PObject& request);

// The server path of an event path: the event path alone under the remote path "/", else
// the remote path followed directly by the event path.
ustring ServerPath(const ustring& remote_path, const ustring& event_path);

class ServerRunner {
public:
    static std::atomic<unsigned> reply_timeout;    // seconds; 90
    static std::atomic<unsigned> channel_timeout;  // seconds; 60

    // What a runner reports through its task's Log hook.
    enum class Note {
        kRequest,          // request: the masked request text (only while TracesExchanges)
        kReply,            // reply: the masked reply text (likewise)
        kKeepAlive,        // a keep-alive map was skipped
        kHeaderFailed,     // text: action, code: the channel's code
        kSendFailed,       // text: action, code: the stream's code
        kRecvFailed,       // text: action, code: the stream's code
        kTcpConnect,       // text: server address, code: port
        kTcpFailed,        // text: server address, code: the channel's result, port: port
        kConnectFailed,    // the greeting's TCP connect failed
        kRequestSsl,       // "encrypt_channel" is sent
        kSslRefused,       // text: the masked reply
        kSslConvert,       // the TLS handshake starts
        kSslFailed,        // code: ConvertToSSLChannel's result
        kSslDone,          // the channel is encrypted
        kGreetingError,    // text: the masked "error" map
        kServerBuild,      // code: the build (2402 when the reply had none)
        kRefused,          // "alive" 0
        kNoPool,           // g_pool is null
    };
    struct NoteArgs {
        const char* text = "";
        int code = 0;
        int port = 0;
    };

    ServerRunner(std::atomic<int>* abort_flag, PStream* stream);
    virtual ~ServerRunner();
    ServerRunner(const ServerRunner&) = delete;
    ServerRunner& operator=(const ServerRunner&) = delete;

    // Borrows a connection of g_pool (ERR_INT without one), greets it for view_id, and runs
    // `exchange` on its channel; `exchange` fills `reply` (through Exchange) and returns 0 or
    // a negative code. A negative result drops the connection, a zero one renews it with the
    // reply's "alive" (absent: closed). The connection goes back in every case, without the
    // abort flag unless keep_flag_attached is set.
    int Transact(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                 const PObject& reply);
    // True when the last Transact failed before `exchange` ran: no pool, or a connection that
    // could not be opened or greeted (for whatever reason: nothing listening, a port the
    // channel refuses, a refused greeting). Such a failure says nothing of the request.
    bool ChannelFailed() const { return channel_failed; }

    // Makes a borrowed connection usable: 0 within its keep-alive while the server has not
    // closed it, else a fresh connect (EstablishConnection) and greeting. On failure the
    // caller drops the connection.
    int RequestChannel(Connection* conn, uint64_t view_id);
    // Closes the connection's channel and opens it to the pool's server address and port:
    // 0, or the channel's code.
    int EstablishConnection(Connection* conn);
    int Exchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response);
    // Two requests in one round trip: `second` goes out behind `first` before the first's
    // reply is read, and its reply is read after it. The result is the first exchange's; the
    // second's goes to second_result (its reply is not waited for when the first's closes the
    // connection, "alive" 0 or absent). A second that fails once the first went through leaves
    // the stream out of step: the caller must not keep the connection then.
    int Exchange(Channel& ch, uint8_t cmd, const PObject& first, PObject& first_reply,
                 uint8_t second_cmd, const PObject& second, PObject& second_reply,
                 int& second_result);

    // 0 when the reply has no "error"; else MapServerError of its "code", ERR_SERVER when
    // that gives 0.
    int ReplyError(const PObject& reply);

protected:
    virtual void Log(Note note, const NoteArgs& args) = 0;
    // Whether the texts of kRequest and kReply would be logged now: they are not built when
    // not (every exchange would format its request and reply only to drop them).
    virtual bool TracesExchanges() const { return true; }
    // A negative PStream code of Send or Recv as the daemon's ErrorCode.
    virtual int StreamFailure(int stream_code) = 0;
    // A server error number as the daemon's ErrorCode; 0 for numbers it does not know.
    virtual int MapServerError(uint32_t code) = 0;
    virtual bool ReportsServerBuild() const { return true; }
    // Both forms of Exchange; without `second` (null) the one request alone.
    int RunExchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response,
                    uint8_t second_cmd, const PObject* second, PObject* second_reply,
                    int& second_result);

    std::atomic<int>* abort_flag;  // the task's, outlives the runner
    PStream* stream;               // the task's, outlives the runner
    // Where binary values of a reply that name no file of their own are received; empty:
    // replies carry none.
    ustring recv_folder;
    bool detach_for_upload = false;
    bool keep_flag_attached = false;
    // See ChannelFailed; a task clears it before work whose failure it judges by it.
    bool channel_failed = false;
};
