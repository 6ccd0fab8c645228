// The relay-tunnel handshake: over a TLS session to the relay, an HTTP/1.1 upgrade request
// naming the target in headers and in an encrypted token, then the relay's reply header.
// The reply is taken with peeks so that not one byte after its empty line is read: once the
// relay reports 0 the caller drops TLS (without a close notification) and the same socket
// carries the target's protocol.
//
// The session must have finished its own TLS handshake over a non-blocking socket; it is
// used by one thread at a time. Waits use poll on the session's socket, each at most the
// per-wait time-out; a call gives up with -403 once an empty wait ends with `total` seconds
// gone since the call began (monotonic clock, so that a per-wait time-out below one second
// still ends).
#pragma once

#include <openssl/ssl.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>

// Status values that the relay reports in X-Target-Status.
enum {
    VELMTUNNEL_OK = 0,
    VELMTUNNEL_ERR_UNKNOWN = 400,
    VELMTUNNEL_ERR_BAD_TARGET = 401,
    VELMTUNNEL_ERR_CONN_FAILED = 402,
    VELMTUNNEL_ERR_CONN_TIMEOUT = 403,
};
// The client's own results.
enum {
    VELMTUNNEL_NO_STATUS = -1,       // the reply carried no parsable status
    VELMTUNNEL_ERR_IO = -402,        // socket or TLS failure, or a target too long to send
    VELMTUNNEL_ERR_TIMEOUT = -403,   // the total ran out
    VELMTUNNEL_ERR_ABORTED = -404,   // the caller's abort flag was set
};

// The bounds of one handshake: a deadline for all of it (the request and every reply line)
// and the caller's abort flag, looked at after every wait. time_point::max(): no deadline.
struct VELMTUNNEL_LIMITS {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<int>* abort_flag = nullptr;
};

// The longest reply line taken, its line feed included; a longer one fails the handshake.
constexpr size_t kVelmTunnelMaxReplyLine = 8192;

// The relay's status (0: connected to the target), VELMTUNNEL_NO_STATUS (no parsable status,
// a reply that broke off before its empty line, or a reply line longer than
// kVelmTunnelMaxReplyLine), or -402 / -403 from sending the request. Reply lines are read
// whole, however many reads they take. `total` bounds the whole handshake.
int VELMTunnelClientHandshake(SSL* session, const char* host, int port, timeval timeout,
                              unsigned total);
// The same within the given limits: -403 or -404 (abort flag) when sending the request
// stops; a reply that the deadline or the flag cuts short ends with the status read so far,
// which is never 0.
int VELMTunnelClientHandshake(SSL* session, const char* host, int port, timeval timeout,
                              const VELMTUNNEL_LIMITS& limits);

// Where the reply reader takes its bytes from: the TLS session, or plain bytes in the fuzz
// target and tests.
class VELMTunnelReplySource {
public:
    virtual ~VELMTunnelReplySource() = default;
    // Waits until bytes may be looked at: 0, or a negative result that ends the reply.
    virtual int Wait() = 0;
    // Copies up to len of the next bytes without taking them: a count, 0 when no more will
    // come, or -1 when nothing is there yet (wait again).
    virtual int Peek(char* buf, int len) = 0;
    // Takes exactly len bytes that Peek has shown: 0, or a negative result.
    virtual int Take(char* buf, int len) = 0;
};
// Reads the reply header up to its empty line, never a byte beyond, and gives the status as
// VELMTunnelClientHandshake does; a failed Wait ends the reply with the status so far.
int VELMTunnelReadReply(VELMTunnelReplySource& source);

// Sends all of data with one TLS write, waiting for the direction the session asks for;
// 0, -402 or -403.
int VELMTunnelNonBlockingWrite(SSL* session, const char* data, int length, timeval timeout,
                               unsigned total);

// Waits until the session has bytes to read (already decrypted, or on its socket); 0, -402
// or -403.
int SSL_read_timeout(SSL* session, timeval timeout, unsigned total);
