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
};

// The relay's status (0: connected to the target), VELMTUNNEL_NO_STATUS, or -402 / -403
// from sending the request.
int VELMTunnelClientHandshake(SSL* session, const char* host, int port, timeval timeout,
                              unsigned total);

// Sends all of data with one TLS write, waiting for the direction the session asks for;
// 0, -402 or -403.
int VELMTunnelNonBlockingWrite(SSL* session, const char* data, int length, timeval timeout,
                               unsigned total);

// Waits until the session has bytes to read (already decrypted, or on its socket); 0, -402
// or -403.
int SSL_read_timeout(SSL* session, timeval timeout, unsigned total);
