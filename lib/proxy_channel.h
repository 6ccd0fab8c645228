// ProxyChannel: a channel that reaches the server through an HTTP proxy. The proxy-tunnel
// library (platform/velmproxy) hands back a socket connected to the target through the
// proxy, with the user's proxy credentials; the channel uses it like any socket of Channel
// and releases it through the library again. Everything but Open and Close is Channel's.
//
// Ownership and threads as for Channel: the channel owns the socket from a successful Open
// until Close; one thread at a time. The credentials are kept for reopening, handed only to
// the proxy library and never logged.
// Results of Open: 0; ERR_INVAL when the channel is already open (nothing is done); ERR_IO
// for every other failure, after which the channel has no transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/channel.h"

// The proxy settings, copied by value into channels.
struct ProxyInfo {
    bool use_proxy = false;
    bool use_sys_proxy = false;  // carried; no channel looks at it
    std::string proxy_ip;        // host name or address of the proxy
    uint16_t proxy_port = 0;
    std::string user_name;
    std::string password;
    std::string domain;
    std::string host;  // handed to the proxy with the credentials
};

class ProxyChannel : public Channel {
public:
    explicit ProxyChannel(ProxyInfo info);
    // Closes through ProxyChannel::Close, so that the socket goes back to the library.
    ~ProxyChannel() override;

    using Channel::Open;
    // Opens the channel to ip:port (address or host name, resolved by the proxy) through
    // the proxy. The whole open (resolving and connecting to the proxy, its replies, the
    // second request after a 407) ends once channel_timeout seconds have passed, and within
    // one wait of the abort flag being set; either gives ERR_IO with nothing left open.
    int Open(const char* ip, int port) override;
    // When open: flushes as Channel::Close does, frees a TLS session over the socket (one
    // close notification, the socket untouched), then closes the socket exactly once
    // through the library. The channel is closed and plain afterwards; closing a closed
    // channel does nothing.
    void Close() override;

protected:
    // Open within a deadline that the caller chose (the proxy-then-relay open shares one).
    int OpenThroughProxy(const char* ip, int port, std::chrono::steady_clock::time_point deadline);

    std::string proxy_address;
    uint16_t proxy_port;
    std::string user_name;
    std::string user_password;
    std::string user_domain;
    std::string user_host;
};
