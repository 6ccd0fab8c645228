// ProxyTunnelChannel: a channel that reaches the relay through the HTTP proxy and then runs
// the relay session over that socket (TLS to the relay, verified for the relay service's
// host name; the relay handshake naming the target; TLS dropped without a close
// notification), so that the server is reached through both. Closing is ProxyChannel's: the
// socket goes back to the proxy library.
//
// Ownership and threads as for ProxyChannel. Results of Open: 0; ERR_INVAL (null address,
// port outside 0..65535, channel already open; nothing is done); ERR_IO for every failure on
// the way, after which the channel is closed.
#pragma once

#include <cstdint>
#include <string>

#include "lib/proxy_channel.h"
#include "lib/tunnel_channel.h"

class ProxyTunnelChannel : public ProxyChannel {
public:
    ProxyTunnelChannel(ProxyInfo proxy, TunnelInfo tunnel);
    ~ProxyTunnelChannel() override;

    using Channel::Open;
    // Opens the channel to the target ip:port: the proxy connects to the relay (given by
    // address or name, resolved by the proxy), then the relay to the target. One deadline,
    // channel_timeout seconds, bounds both parts; the abort flag stops either within a wait.
    int Open(const char* ip, int port) override;
    void Close() override;

protected:
    std::string tunnel_address;
    uint16_t tunnel_port;
};
