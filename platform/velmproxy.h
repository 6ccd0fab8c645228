// The proxy-tunnel library: a TCP connection to a target reached through an HTTP/1.1 proxy
// with CONNECT. Basic authentication is answered when the proxy asks for it (a 407 whose
// Proxy-Authenticate offers Basic); the password is never sent before such a challenge and
// never sent for any other scheme. A proxy that only offers NTLM, Negotiate or another
// scheme fails with VELMPROXY_ERR_AUTH_UNSUPPORTED.
//
// The proxy and the target may be host names or numeric addresses; the proxy is resolved
// here, the target by the proxy. The proxy's reply is read byte by byte up to its empty line,
// so no byte of the tunnel is taken from the socket.
//
// Ownership: every pointer in the records is only read during the call. A socket returned by
// VELMProxyTunnelOpen is the caller's, connected, non-blocking and close-on-exec; it is
// released with VELMProxyTunnelClose exactly once.
// Thread-safe: the calls share no state except the dialogue time-out (atomic).
#pragma once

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
};

// Longest target host name accepted (a DNS name has at most 253 bytes).
constexpr unsigned kVelmProxyMaxTargetLength = 255;
// Time allowed for connecting to the proxy and for each of its replies, in seconds.
constexpr unsigned kVelmProxyDefaultTimeout = 60;

// Connects through the proxy to the target; the socket (0 or above) or a VELMPROXY_ERR_*.
int VELMProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth);

// Closes a socket that VELMProxyTunnelOpen returned; a negative socket is ignored.
void VELMProxyTunnelClose(int socket);

// A static text for a VELMPROXY_ERR_* value.
const char* VELMProxyStrError(int err);

// Replaces the dialogue time-out (seconds, at least 1); tests shorten it.
void VELMProxySetTimeout(unsigned seconds);
