/*
 * Opens a channel in two stages over one socket: the proxy connects it to the relay, then a relay
 * session on the same socket names the final target. The TLS state of that session is released
 * before Open returns, so a successful channel carries on in plain. A failure in the relay stage
 * closes the socket through ProxyChannel's Close.
 */
#include "lib/proxy_tunnel_channel.h"

#include "include/error-code.h"
#include "lib/log.h"

namespace {

const ustring& Comp() {
    static const ustring comp("channel_debug");
    return comp;
}

}  // namespace

ProxyTunnelChannel::ProxyTunnelChannel(ProxyInfo proxy, TunnelInfo tunnel)
    : ProxyChannel(std::move(proxy)),
      tunnel_address(std::move(tunnel.tunnel_ip)),
      tunnel_port(tunnel.tunnel_port) {}

ProxyTunnelChannel::~ProxyTunnelChannel() = default;

int ProxyTunnelChannel::Open(const char* ip, int port) {
    // Stands for every failing relay step below, which only logs and breaks.
    int result = ERR_IO;
    // One deadline for the proxy's part and the relay's together.
    const auto deadline = OpenDeadline();
    // Checked before the proxy is contacted: 0 and 65535 pass, 65536 gives ERR_INVAL.
    if (ip == nullptr || port < 0 || port > 65535) {
        result = ERR_INVAL;
    } else if (!IsClosed()) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] proxy_tunnel_channel(%d): Open: Channel already opened [%d]\n", GetFd());
        result = ERR_INVAL;
    } else if (OpenThroughProxy(tunnel_address.c_str(), tunnel_port, deadline) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] proxy_tunnel_channel(%d): Open proxy failed\n");
    } else {
        SSL* ssl = nullptr;
        SSL_CTX* ctx = nullptr;
        int code = 0;
        // The deadline is a fixed point in time: with 10 seconds in all and 7 spent on the proxy,
        // 3 remain here.
        RelayStep step = RunRelaySession(GetFd(), ip, port, m_timeout, deadline, flag, ssl, ctx,
                                         &code);
        switch (step) {
        case RELAY_OK:
            result = 0;
            break;
        case RELAY_INIT_SSL:
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] proxy_tunnel_channel(%d): Open: init ssl failed\n");
            break;
        case RELAY_SET_FD:
            VLOG(Logger::L_ERR, Comp(), "[ERROR] proxy_tunnel_channel(%d): set fd failed\n");
            log_ssl();
            break;
        case RELAY_TLS_HANDSHAKE:
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] proxy_tunnel_channel(%d): Open to SSL connect to tunnel failed\n");
            break;
        case RELAY_HANDSHAKE:
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] proxy_tunnel_channel(%d): VELMTunnelClientHandshake: failed, code: %d\n",
                 code);
            break;
        }
        // No close notification either way: on success the socket goes on in plain.
        DeinitSSL(ssl, ctx, true);
        if (result == 0) {
            ClearRead();
            ClearWrite();
            // OpenThroughProxy left the relay's address here; a later TLS conversion must check
            // the certificate against the target instead.
            m_peer_name = ip;
        } else if (!IsClosed()) {
            ProxyTunnelChannel::Close();
        }
    }
    // The source line stands in both places: kept on the one line of the call.
    VLOG(Logger::L_ERR, Comp(), "[ERROR] proxy_tunnel_channel(%d): ProxyTunnelChannel[%d]: ret = %d\n", __LINE__, result);
    return result;
}

void ProxyTunnelChannel::Close() { ProxyChannel::Close(); }
