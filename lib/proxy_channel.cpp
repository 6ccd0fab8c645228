#include "lib/proxy_channel.h"

#include <openssl/ssl.h>

#include "include/error-code.h"
#include "lib/log.h"
#include "platform/velmproxy.h"

namespace {

const ustring& Comp() {
    static const ustring comp("channel_debug");
    return comp;
}

}  // namespace

ProxyChannel::ProxyChannel(ProxyInfo info)
    : Channel(0x14000),
      proxy_address(std::move(info.proxy_ip)),
      proxy_port(info.proxy_port),
      user_name(std::move(info.user_name)),
      user_password(std::move(info.password)),
      user_domain(std::move(info.domain)),
      user_host(std::move(info.host)) {}

ProxyChannel::~ProxyChannel() {
    // Before Channel's destructor, which would close the socket past the library.
    ProxyChannel::Close();
}

int ProxyChannel::Open(const char* ip, int port) { return OpenThroughProxy(ip, port, OpenDeadline()); }

int ProxyChannel::OpenThroughProxy(const char* ip, int port,
                                   std::chrono::steady_clock::time_point deadline) {
    if (!IsClosed()) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] proxy_channel(%d): Open: Channel already opened [%d]\n", GetFd());
        return ERR_INVAL;
    }
    PROXY_SERVER_INFO server{proxy_address.c_str(), proxy_port};
    PROXY_TARGET_INFO target{ip, static_cast<uint16_t>(port)};
    PROXY_AUTH_INFO auth{user_name.c_str(), user_password.c_str(), user_domain.c_str(),
                         user_host.c_str(), PROXY_AUTO_AUTH};
    // A port outside 16 bits would be cut to some other port of the target.
    VELMPROXY_LIMITS limits;
    limits.deadline = deadline;
    limits.abort_flag = flag;
    limits.wait_step_ms = WaitStepMs();
    int fd = port >= 0 && port <= 0xFFFF ? VELMProxyTunnelOpen(&server, &target, &auth, limits)
                                         : VELMPROXY_ERR_ARGUMENT;
    ClearRead();
    ClearWrite();
    if (fd >= 0) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] proxy_channel(%d): ProxyChannel::Open: socket %d has been connect to "
             "proxy (%s:%d)\n",
             fd, proxy_address.c_str(), proxy_port);
        // The library's socket is already non-blocking.
        if (Channel::Open(fd, false) == 0) {
            // A later TLS conversion talks to the target: its certificate must name it.
            m_peer_name = ip;
            return 0;
        }
        VELMProxyTunnelClose(fd);
    } else {
        // The library's reason (refused credentials, a proxy that offers only NTLM, ...);
        // its texts never carry a credential.
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] proxy_channel(%d): ProxyChannel::Open: %s\n",
             VELMProxyStrError(fd));
    }
    VLOG(Logger::L_ERR, Comp(),
         "[ERROR] proxy_channel(%d): ProxyChannel::Open: fail to connect to proxy server "
         "(%s:%d)\n",
         proxy_address.c_str(), proxy_port);
    return ERR_IO;
}

void ProxyChannel::Close() {
    if (!IsClosed()) {
        // After a refused send nothing more of the failed message goes out.
        int r = SendsRefused() ? 0 : FlushWrite(0);
        if (SendsRefused()) {
            ClearRead();
            ClearWrite();
        }
        if (r < 0) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] proxy_channel(%d): FlushWrite: %s\n",
                 GetErrorString(r));
            ClearRead();
            ClearWrite();
        }
        int fd = GetFd();
        // Free what the channel holds over the socket without closing it, so that the
        // library closes it exactly once.
        if (m_isSSL) {
            SSL* ssl = static_cast<SSL*>(m_ops.context);
            // The channel holds the context's own reference through the session, as
            // Channel's TLS close expects: freeing both releases it.
            SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
            DeinitSSL(ssl, ctx, false);
        } else {
            delete static_cast<int*>(m_ops.context);
        }
        m_ops.context = nullptr;
        VELMProxyTunnelClose(fd);
    }
    m_isSSL = false;
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
}
