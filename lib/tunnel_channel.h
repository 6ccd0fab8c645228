// TunnelChannel: a channel that reaches the server through the relay service. Opening it
// connects to the relay, runs TLS to it (the relay's certificate is verified for its chain
// and for the relay service's host name, which is also sent as SNI), sends the relay
// handshake that names the target, and, once the relay reports that it has connected to the
// target, frees the TLS session without a close notification: from then on the same socket
// carries the server protocol in plain, relayed to the target. Everything but Open and Close
// is Channel's.
//
// Ownership and threads as for Channel: the channel owns its socket; one thread at a time.
// Results of Open: 0; ERR_INVAL (null address, port outside 0..65535, channel already open;
// nothing is done); ERR_IO for every failure on the way, after which the channel is closed.
#pragma once

#include <openssl/ssl.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/channel.h"

// The relay settings, copied by value into channels.
struct TunnelInfo {
    bool use_tunnel = false;
    std::string tunnel_ip;  // host name or address of the relay
    uint16_t tunnel_port = 0;
};

class TunnelChannel : public Channel {
public:
    explicit TunnelChannel(TunnelInfo info);
    ~TunnelChannel() override;

    using Channel::Open;
    // Opens the channel to the target ip:port through the relay (a relay given by name is
    // resolved to an IPv4 address first). The whole open (look-up, connect, TLS, the relay's
    // reply) ends once channel_timeout seconds have passed, and within one wait of the abort
    // flag being set.
    int Open(const char* ip, int port) override;
    // Channel's Close: the socket is plain again once the channel is open.
    void Close() override;

protected:
    std::string tunnel_address;
    uint16_t tunnel_port;
};

// The steps of the relay session over a connected socket, shared by the channels that
// reach the relay directly or through the proxy; each logs its own failure lines.
enum RelayStep {
    RELAY_OK = 0,
    RELAY_INIT_SSL,       // no TLS session could be made
    RELAY_SET_FD,         // the session did not take the socket or the relay's name
    RELAY_TLS_HANDSHAKE,  // TLS to the relay failed, was refused or gave up
    RELAY_HANDSHAKE,      // the relay handshake gave *code instead of 0
};

// Runs TLS to the relay over fd (verified for the relay service's host name) and the relay
// handshake for ip:port. The session and context are left in ssl and ctx (null when never
// made) so that the caller can log the library's errors first; the caller then frees them
// with Channel::DeinitSSL(ssl, ctx, true), which sends no close notification and leaves the
// socket open. *code is the relay handshake's result when that step was reached.
RelayStep RunRelaySession(int fd, const char* ip, int port, timeval per_wait, unsigned total,
                          const std::atomic<int>* flag, SSL*& ssl, SSL_CTX*& ctx, int* code);
// The same with one deadline for the TLS handshake and the relay handshake together
// (time_point::max(): none); the flag stops both within one wait.
RelayStep RunRelaySession(int fd, const char* ip, int port, timeval per_wait,
                          std::chrono::steady_clock::time_point deadline,
                          const std::atomic<int>* flag, SSL*& ssl, SSL_CTX*& ctx, int* code);
