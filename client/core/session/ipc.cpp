#include "client/core/session/ipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "include/error-code.h"
#include "lib/log.h"
#include "protocol/stream.h"

namespace {

const ustring& Comp() {
    static const ustring comp("ipc");
    return comp;
}

// ---- socket owners ----

using DiagVisit = std::function<void(const inet_diag_msg&)>;

// The socket-diagnostics socket of one thread, opened at its first query and kept: the owner
// check before every notification then costs one request and one answer, not a socket of its
// own. A query that fails closes it, so that nothing of an answer cut short is read as the
// next one's; the sequence number of each request is checked besides.
class DiagSocket {
public:
    DiagSocket() = default;
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    ~DiagSocket() { Close(); }

    int Fd() {
        if (fd < 0) {
            fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (fd >= 0) {
                timeval tv{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            }
        }
        return fd;
    }
    uint32_t NextSeq() { return ++seq; }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
    uint32_t seq = 0;
};

thread_local DiagSocket t_diag;

// One socket-diagnostics request for TCP sockets of the family: an exact look-up of id
// (dump false), or a dump of the sockets in the given states. 0 when the kernel answered
// (visit ran for every socket found, possibly none), -1 when the query itself failed.
int DiagQuery(int family, const inet_diag_sockid& id, uint32_t states, bool dump,
              const DiagVisit& visit) {
    const int nl = t_diag.Fd();
    if (nl < 0) return -1;
    const uint32_t seq = t_diag.NextSeq();

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req;
    memset(&req, 0, sizeof req);
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    req.nlh.nlmsg_seq = seq;
    req.r.sdiag_family = static_cast<uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = states;
    req.r.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        t_diag.Close();
        return -1;
    }

    alignas(nlmsghdr) char buf[16384];
    int rc = -1;
    bool done = false;
    while (!done) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq) continue;  // not an answer to this request
            if (h->nlmsg_type == NLMSG_DONE) {
                rc = 0;
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // An exact look-up of a socket that does not exist answers ENOENT: an answer.
                rc = (!dump && e->error == -ENOENT) ? 0 : -1;
                done = true;
                break;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
                if (!dump) {
                    rc = 0;
                    done = true;
                    break;
                }
            }
        }
    }
    if (rc != 0 || !done) t_diag.Close();
    return rc;
}

inet_diag_sockid NoCookieId() {
    inet_diag_sockid id;
    memset(&id, 0, sizeof id);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

// /proc/net/tcp, for kernels without the diagnostics module: each line gives the local and
// remote address as the raw 32-bit value in hex, the port in hex, the state and the uid.
struct ProcTcpLine {
    unsigned local_addr, local_port, remote_addr, remote_port, state;
    uid_t uid;
};

int ProcTcpScan(const std::function<void(const ProcTcpLine&)>& visit) {
    FILE* f = fopen("/proc/net/tcp", "re");
    if (!f) return -1;
    char line[512];
    if (!fgets(line, sizeof line, f)) {  // the heading
        fclose(f);
        return -1;
    }
    while (fgets(line, sizeof line, f)) {
        ProcTcpLine l;
        unsigned uid;
        if (sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %u", &l.local_addr,
                   &l.local_port, &l.remote_addr, &l.remote_port, &l.state, &uid) == 6) {
            l.uid = uid;
            visit(l);
        }
    }
    fclose(f);
    return 0;
}

// The listeners that a connect to 127.0.0.1:port can reach, best match first: the kernel
// prefers a socket bound to the address itself over a wildcard, and IPv4 over IPv6.
int ListenerRank(int family, const uint32_t* addr) {
    if (family == AF_INET) {
        if (addr[0] == htonl(INADDR_LOOPBACK)) return 0;
        if (addr[0] == htonl(INADDR_ANY)) return 1;
        return -1;
    }
    if (addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff) &&
        addr[3] == htonl(INADDR_LOOPBACK)) {
        return 2;
    }
    if (addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0) return 3;
    return -1;
}

// Collects the owners of the best-ranked listeners; a uid only when all of them agree.
struct ListenerOwners {
    int best_rank = 4;
    bool agree = true;
    uid_t uid = 0;

    void Add(int rank, uid_t owner) {
        if (rank < 0 || rank > best_rank) return;
        if (rank < best_rank) {
            best_rank = rank;
            agree = true;
            uid = owner;
        } else if (owner != uid) {
            agree = false;
        }
    }
    int Result(uid_t& out) const {
        if (best_rank == 4 || !agree) return -1;
        out = uid;
        return 0;
    }
};

}  // namespace

int PeerUid(int fd, uid_t& uid) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        return -1;
    }
    // The client's socket: its local end is our peer, its remote end is us.
    inet_diag_sockid id = NoCookieId();
    id.idiag_sport = peer.sin_port;
    id.idiag_dport = local.sin_port;
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dst[0] = local.sin_addr.s_addr;
    std::optional<uid_t> found;
    if (DiagQuery(AF_INET, id, ~0u, false, [&](const inet_diag_msg& m) { found = m.idiag_uid; }) ==
        0) {
        if (!found) return -1;
        uid = *found;
        return 0;
    }
    int rc = ProcTcpScan([&](const ProcTcpLine& l) {
        if (l.local_addr == peer.sin_addr.s_addr && l.local_port == ntohs(peer.sin_port) &&
            l.remote_addr == local.sin_addr.s_addr && l.remote_port == ntohs(local.sin_port)) {
            found = l.uid;
        }
    });
    if (rc != 0 || !found) return -1;
    uid = *found;
    return 0;
}

int ListenerUid(int port, uid_t& uid) {
    if (port < 1 || port > 65535) return -1;
    // The kernel's own look-up for a connection to 127.0.0.1:port from nowhere finds exactly
    // the listener a connect would reach (any address, IPv6 sockets that take IPv4 included).
    // Members of a SO_REUSEPORT group share one owner: the kernel allows no other.
    inet_diag_sockid exact = NoCookieId();
    exact.idiag_sport = htons(static_cast<uint16_t>(port));
    exact.idiag_src[0] = htonl(INADDR_LOOPBACK);
    std::optional<uid_t> found;
    bool listening = false;
    if (DiagQuery(AF_INET, exact, ~0u, false, [&](const inet_diag_msg& m) {
            found = m.idiag_uid;
            listening = m.idiag_state == TCP_LISTEN;
        }) == 0) {
        if (!found || !listening) return -1;
        uid = *found;
        return 0;
    }
    ListenerOwners owners;
    const inet_diag_sockid any = NoCookieId();
    bool answered = false;
    for (int family : {AF_INET, AF_INET6}) {
        if (DiagQuery(family, any, 1u << TCP_LISTEN, true, [&](const inet_diag_msg& m) {
                if (ntohs(m.id.idiag_sport) == port) {
                    owners.Add(ListenerRank(family, m.id.idiag_src), m.idiag_uid);
                }
            }) == 0) {
            answered = true;
        }
    }
    if (!answered) {
        const unsigned kListen = 0x0A;
        if (ProcTcpScan([&](const ProcTcpLine& l) {
                if (l.state == kListen && l.local_port == static_cast<unsigned>(port)) {
                    uint32_t addr[1] = {l.local_addr};
                    owners.Add(ListenerRank(AF_INET, addr), l.uid);
                }
            }) != 0) {
            return -1;
        }
    }
    return owners.Result(uid);
}

bool ListenerIsOurs(int port, const char* comp, const char* what) {
    uid_t owner = 0;
    if (ListenerUid(port, owner) != 0) {
        VLOG(Logger::L_WARNING, comp,
             "[WARNING] ipc(%d): no listener of a known owner at port %d, %s withheld\n", port,
             what);
        return false;
    }
    if (owner != getuid()) {
        VLOG(Logger::L_WARNING, comp,
             "[WARNING] ipc(%d): the listener at port %d belongs to uid %u, not %u; %s withheld\n",
             port, static_cast<unsigned>(owner), static_cast<unsigned>(getuid()), what);
        return false;
    }
    return true;
}

// ---- IPCListener ----

IPCListener::IPCListener() : timeout{3, 0}, fd(-1) {}

IPCListener::~IPCListener() { close(); }

int IPCListener::CloseSocket(int sock) {
    if (sock < 0) return -1;
    shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return 0;
}

void IPCListener::close() {
    if (fd >= 0) {
        CloseSocket(fd);
        fd = -1;
    }
}

int IPCListener::do_bind(int sock, int start) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int p = start;; ++p) {
        VLOG(Logger::L_INFO, Comp(), "[INFO] ipc(%d): Try to bind port: %d\n", p);
        if (p > 65535) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] ipc(%d): Port number exceeds 65536\n");
            return -1;
        }
        addr.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            VLOG(Logger::L_INFO, Comp(), "[INFO] ipc(%d): Bind port %d success\n", p);
            return p;
        }
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ipc(%d): bind error, %d\n", errno);
        VLOG(Logger::L_INFO, Comp(), "[INFO] ipc(%d): Bind port %d failed, try next one\n", p);
    }
}

int IPCListener::prepare(int port) {
    close();
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ipc(%d): sock error:\n");
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ipc(%d): sock create error, %d\n", errno);
        return -1;
    }
    // The order connections this port served before, closed by the daemon, linger in
    // TIME_WAIT for a minute. Without this a daemon started again within that minute finds its
    // port taken and moves on to the next one (Windows binds over them by itself). A port
    // another socket is bound to or listens on stays taken.
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = do_bind(sock, port);
    if (bound < 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ipc(%d): find available port failed.\n");
        CloseSocket(sock);
        return -1;
    }
    if (listen(sock, 8) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ipc(%d): listen error, %d\n", errno);
        CloseSocket(sock);
        return -1;
    }
    fd = sock;
    VLOG(Logger::L_INFO, Comp(), "[INFO] ipc(%d): listening on port %d\n", bound);
    return bound;
}

int IPCListener::OpenSocket(int port) {
    close();
    if (port < 1 || port > 65535) return -1;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 8) != 0) {
        CloseSocket(sock);
        return -1;
    }
    fd = sock;
    return 0;
}

bool IPCListener::isReady(std::initializer_list<int> beside) {
    if (fd < 0) return false;
    pollfd p[4] = {{fd, POLLIN, 0}};
    nfds_t n = 1;
    for (const int b : beside)
        if (b >= 0 && n < 4) p[n++] = pollfd{b, POLLIN, 0};
    const int ms = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    int r;
    do {
        r = poll(p, n, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p[0].revents & POLLIN);
}

int IPCListener::accept() {
    if (fd < 0) return -1;
    int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? -1 : s;
}

// ---- IPCSender ----

IPCSender::IPCSender() : c(0x14000) {}

IPCSender::~IPCSender() { c.Close(); }

int IPCSender::connect(int port) { return c.Open("127.0.0.1", port) < 0 ? -1 : 0; }

int IPCSender::send(const PObject& v) {
    PStream stream;
    return stream.Send(c, v) < 0 ? -1 : 0;
}

int IPCSender::recv(PObject& v) {
    PStream stream;
    return stream.Recv(c, v) < 0 ? -1 : 0;
}

void IPCSender::close() { c.Close(); }

// ---- OrderChannel ----

int OrderChannel::Read(char* buf, unsigned len, unsigned& total) {
    if (delivered + len > kMaxOrderBytes) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] ipc(%d): an order longer than %u bytes, cut off\n",
             kMaxOrderBytes);
        total = 0;
        return ERR_IO;
    }
    int r = Channel::Read(buf, len, total);
    delivered += (r == 0) ? len : total;
    return r;
}
