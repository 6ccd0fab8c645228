/*
 * Opens a connection to a target by way of a relay. The relay's name is turned into an IPv4
 * address, the socket is connected, and RunRelaySession does TLS and the relay handshake on it;
 * the TLS session is then dropped and the bare socket kept. One deadline, fixed at the start of
 * Open, is handed to each of these stages, so a slow one leaves less time for the next.
 * RunRelaySession only reports the step it ended at, and its caller logs and cleans up.
 */
#include "lib/tunnel_channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "include/error-code.h"
#include "lib/log.h"
#include "libvelmtunnelclient/tunnel-constants.h"
#include "libvelmtunnelclient/velmtunnelclient.h"
#include "platform/resolve.h"

namespace {

const ustring& Comp() {
    static const ustring comp("channel_debug");
    return comp;
}

// Channel::Open takes a dotted IPv4 address only; a relay configured by name is resolved
// here, within the open's deadline. Empty when the name does not resolve in time.
std::string RelayAddress(const std::string& name, std::chrono::steady_clock::time_point deadline,
                         const std::atomic<int>* flag, unsigned wait_step_ms) {
    if (name.empty()) return "";
    in_addr a;
    // A dotted address is returned unchanged and costs no look-up.
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) return name;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (velmresolve::ResolveBounded(name.c_str(), nullptr, hints, deadline, flag, wait_step_ms,
                                    &list) != velmresolve::RESOLVE_OK)
        return "";
    // Starts empty, so a failed inet_ntop reads like a name that did not resolve. The hints ask
    // for AF_INET alone, which is why the first entry can be read as a sockaddr_in.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text,
              sizeof(text));
    freeaddrinfo(list);
    return text;
}

}  // namespace

RelayStep RunRelaySession(int fd, const char* ip, int port, timeval per_wait, unsigned total,
                          const std::atomic<int>* flag, SSL*& ssl, SSL_CTX*& ctx, int* code) {
    // A total of 0 means no time limit; 30 gives a deadline 30 seconds from now, shared by both
    // handshakes.
    const auto deadline = total == 0 ? std::chrono::steady_clock::time_point::max()
                                     : std::chrono::steady_clock::now() + std::chrono::seconds(total);
    return RunRelaySession(fd, ip, port, per_wait, deadline, flag, ssl, ctx, code);
}

RelayStep RunRelaySession(int fd, const char* ip, int port, timeval per_wait,
                          std::chrono::steady_clock::time_point deadline,
                          const std::atomic<int>* flag, SSL*& ssl, SSL_CTX*& ctx, int* code) {
    if (Channel::InitSSL(ssl, ctx, false) != 0) return RELAY_INIT_SSL;
    // The relay is known by its service name, not by the address it was reached at.
    if (Channel::SetSSLPeerName(ssl, velmtunnel::kRelayHostName) != 0 || SSL_set_fd(ssl, fd) != 1)
        return RELAY_SET_FD;
    // The peer name and the socket have to be set before this: the name goes out in the first TLS
    // message and is what the certificate is checked against.
    if (Channel::SSLHandshake(ssl, per_wait, 0, flag, deadline) != 0) return RELAY_TLS_HANDSHAKE;
    // The relay handshake gets the same absolute deadline, so it has only the time that TLS left
    // over.
    VELMTUNNEL_LIMITS limits;
    limits.deadline = deadline;
    limits.abort_flag = flag;
    *code = VELMTunnelClientHandshake(ssl, ip, port, per_wait, limits);
    return *code == VELMTUNNEL_OK ? RELAY_OK : RELAY_HANDSHAKE;
}

TunnelChannel::TunnelChannel(TunnelInfo info)
    : Channel(0x14000), tunnel_address(std::move(info.tunnel_ip)), tunnel_port(info.tunnel_port) {}

TunnelChannel::~TunnelChannel() = default;

int TunnelChannel::Open(const char* ip, int port) {
    if (ip == nullptr || port < 0 || port > 65535) return ERR_INVAL;
    if (!IsClosed()) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] tunnel_channel(%d): Open: Channel already opened [%d]\n", GetFd());
        return ERR_INVAL;
    }
    const auto deadline = OpenDeadline();
    std::string relay = RelayAddress(tunnel_address, deadline, flag, WaitStepMs());
    // Set only around the connect, so that it falls under this open's deadline, and put back to
    // "none" whether it succeeds or not.
    m_open_deadline = deadline;
    const int connected = relay.empty() ? ERR_IO : Channel::Open(relay.c_str(), tunnel_port);
    m_open_deadline = std::chrono::steady_clock::time_point::max();
    if (connected != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] tunnel_channel(%d): Connect failed");
        return ERR_IO;
    }

    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    int code = 0;
    // The socket already leads to the relay; ip and port here name the target that the relay is
    // asked to reach.
    RelayStep step = RunRelaySession(GetFd(), ip, port, m_timeout, deadline, flag, ssl, ctx, &code);
    switch (step) {
    case RELAY_OK:
        break;
    case RELAY_INIT_SSL:
        VLOG(Logger::L_ERR, Comp(), "[ERROR] tunnel_channel(%d): Open: init ssl failed\n");
        break;
    case RELAY_SET_FD:
        VLOG(Logger::L_ERR, Comp(), "[ERROR] tunnel_channel(%d): set fd failed\n");
        log_ssl();
        break;
    case RELAY_TLS_HANDSHAKE:
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] tunnel_channel(%d): Open to SSL connect to tunnel failed\n");
        break;
    case RELAY_HANDSHAKE:
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] tunnel_channel(%d): VELMTunnelClientHandshake: failed, code: %d\n", code);
        break;
    }
    // No close notification either way: on success the socket goes on in plain.
    DeinitSSL(ssl, ctx, true);
    // After a failed step the socket may be in the middle of a TLS or relay exchange and cannot
    // carry the plain protocol, so it is not kept.
    if (step != RELAY_OK) {
        if (!IsClosed()) Close();
        return ERR_IO;
    }
    ClearRead();
    ClearWrite();
    // A later TLS conversion talks to the target through the relay: its certificate must
    // name the target.
    m_peer_name = ip;
    return 0;
}

void TunnelChannel::Close() { Channel::Close(); }
