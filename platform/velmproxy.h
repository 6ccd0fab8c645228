// The proxy-tunnel library: a TCP connection to a target reached through an HTTP/1.1 proxy
// with CONNECT. Basic authentication is answered when the proxy asks for it (a 407 whose
// Proxy-Authenticate offers Basic); the password is never sent before such a challenge and
// never sent for any other scheme. A proxy that only offers NTLM, Negotiate or another
// scheme fails with VELMPROXY_ERR_AUTH_UNSUPPORTED.
//
// The proxy and the target may be host names or numeric addresses; the proxy is resolved
// here (within the open's deadline, see platform/resolve.h), the target by the proxy. The proxy's reply is read byte by byte up to its empty line,
// so no byte of the tunnel is taken from the socket.
//
// Ownership: every pointer in the records is only read during the call. A socket returned by
// VELMProxyTunnelOpen is the caller's, connected, non-blocking and close-on-exec; it is
// released with VELMProxyTunnelClose exactly once.
// Thread-safe: the calls share no state except that time-out (atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

typedef enum {
    PROXY_NO_AUTH = 0,
    PROXY_BASIC_AUTH = 1,
    PROXY_NTLM_AUTH = 2,
    PROXY_NTLMv2_AUTH = 3,
    PROXY_AUTO_AUTH = 4,
} PROXY_AUTH_TYPE;

struct PROXY_SERVER_INFO {
    const char* szProxyAddress;
    uint16_t ProxyPort;
};

struct PROXY_TARGET_INFO {
    const char* szTargetAddress;
    uint16_t TargetPort;
};

struct PROXY_AUTH_INFO {
    const char* szUserName;
    const char* szUserPasswd;
    const char* szUserDomain;  // not used by Basic
    const char* szUserHost;    // not used by Basic
    PROXY_AUTH_TYPE AuthType;
};

// Failures of VELMProxyTunnelOpen; VELMProxyStrError gives a text for each.
enum {
    VELMPROXY_ERR_ARGUMENT = -1,           // missing record or address, target not usable
    VELMPROXY_ERR_RESOLVE = -2,            // the proxy's name does not resolve
    VELMPROXY_ERR_CONNECT = -3,            // no address of the proxy accepts a connection
    VELMPROXY_ERR_IO = -4,                 // send or receive failed, or the proxy closed
    VELMPROXY_ERR_TIMEOUT = -5,            // the proxy did not answer in time
    VELMPROXY_ERR_PROTOCOL = -6,           // the reply is not a readable HTTP response
    VELMPROXY_ERR_AUTH_REQUIRED = -7,      // 407 without credentials, or credentials refused
    VELMPROXY_ERR_AUTH_UNSUPPORTED = -8,   // 407 offering no scheme this library speaks
    VELMPROXY_ERR_REFUSED = -9,            // any other status than 2xx
    VELMPROXY_ERR_ABORTED = -10,           // the caller's abort flag was set
};

// The bounds of one open: a deadline for all of it (the name look-up, every connect, request
// and reply, the second dialogue after a 407 included) and the caller's abort flag, looked at
// after every wait of at most wait_step_ms. A deadline of time_point::max() never passes.
struct VELMPROXY_LIMITS {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<int>* abort_flag = nullptr;
    unsigned wait_step_ms = 1000;
};

// Longest target host name accepted (a DNS name has at most 253 bytes).
constexpr unsigned kVelmProxyMaxTargetLength = 255;
// Time allowed for a whole open of the three-argument VELMProxyTunnelOpen, in seconds.
constexpr unsigned kVelmProxyDefaultTimeout = 60;

// Connects through the proxy to the target; the socket (0 or above) or a VELMPROXY_ERR_*.
// The whole open ends by the dialogue time-out (VELMProxySetTimeout) from the call.
int VELMProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth);
// The same within the given limits: VELMPROXY_ERR_TIMEOUT once the deadline passed,
// VELMPROXY_ERR_ABORTED within one wait step of the flag being set; nothing is left open.
int VELMProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth, const VELMPROXY_LIMITS& limits);

// The parts of a proxy's reply that the open looks at.
struct VELMProxyReply {
    int status = 0;
    bool offers_basic = false;  // a Proxy-Authenticate challenge for Basic
    bool offers_other = false;  // a challenge for any other scheme
};
// Reads a reply header from the non-blocking socket fd up to and including its empty line
// (never a byte of what follows) and parses it. The status line must be "HTTP/1.x", a blank,
// exactly three digits, then a blank or the line's end. 0, or VELMPROXY_ERR_IO, _TIMEOUT,
// _ABORTED, or _PROTOCOL for a reply that is not such a header or is longer than 16 KiB.
int VELMProxyReadReply(int fd, const VELMPROXY_LIMITS& limits, VELMProxyReply& reply);

// Closes a socket that VELMProxyTunnelOpen returned; a negative socket is ignored.
void VELMProxyTunnelClose(int socket);

// A static text for a VELMPROXY_ERR_* value.
const char* VELMProxyStrError(int err);

// Replaces the time-out of the three-argument open (seconds, at least 1); tests shorten it.
void VELMProxySetTimeout(unsigned seconds);
