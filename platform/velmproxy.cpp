// HTTP/1.1 CONNECT through a proxy. One dialogue is: connect to the proxy, send the CONNECT
// request, read the reply header byte by byte. A 407 that offers Basic is answered on a new
// connection (proxies may close after a 407, and its body need not be read then), with the
// credentials sent at most once per call.
#include "platform/velmproxy.h"

#include "platform/resolve.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<unsigned> g_timeout_seconds{kVelmProxyDefaultTimeout};

// A reply header longer than this is not a proxy's answer to CONNECT.
constexpr size_t kMaxReplyHeader = 16384;

using Clock = std::chrono::steady_clock;

// Waits for the events on fd until the deadline, in steps of at most the wait step, looking
// at the abort flag after each: 1 ready, 0 deadline passed, -1 failed, -2 aborted.
int WaitFor(int fd, short events, const VELMPROXY_LIMITS& limits) {
    const auto step = std::chrono::milliseconds(std::max(1u, limits.wait_step_ms));
    for (;;) {
        if (limits.abort_flag != nullptr && limits.abort_flag->load(std::memory_order_relaxed) != 0)
            return -2;
        Clock::time_point now = Clock::now();
        if (now >= limits.deadline) return 0;
        auto left = limits.deadline - now;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            left < step ? left + std::chrono::milliseconds(1) : step);
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(wait.count()));
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
}

// The VELMPROXY_ERR_* of a WaitFor that did not see the socket ready.
int WaitFailure(int ready) {
    return ready == 0 ? VELMPROXY_ERR_TIMEOUT : ready == -2 ? VELMPROXY_ERR_ABORTED : VELMPROXY_ERR_IO;
}

void CloseFd(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Connects a non-blocking socket to one of the proxy's addresses; the socket or an error.
int ConnectToProxy(const char* host, uint16_t port, const VELMPROXY_LIMITS& limits) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    switch (velmresolve::ResolveBounded(host, service.c_str(), hints, limits.deadline,
                                        limits.abort_flag, limits.wait_step_ms, &list)) {
    case velmresolve::RESOLVE_OK: break;
    case velmresolve::RESOLVE_TIMEOUT: return VELMPROXY_ERR_TIMEOUT;
    case velmresolve::RESOLVE_ABORTED: return VELMPROXY_ERR_ABORTED;
    default: return VELMPROXY_ERR_RESOLVE;
    }
    int result = VELMPROXY_ERR_CONNECT;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            result = fd;
            break;
        }
        if (errno == EINPROGRESS) {
            int ready = WaitFor(fd, POLLOUT, limits);
            int so_error = 0;
            socklen_t len = sizeof(so_error);
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
                so_error == 0) {
                result = fd;
                break;
            }
            if (ready == 0 || ready == -2) {
                CloseFd(fd);
                result = WaitFailure(ready);
                break;
            }
        }
        CloseFd(fd);
    }
    freeaddrinfo(list);
    return result;
}

int SendAll(int fd, const std::string& data, const VELMPROXY_LIMITS& limits) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = WaitFor(fd, POLLOUT, limits);
            if (ready != 1) return WaitFailure(ready);
            continue;
        }
        return VELMPROXY_ERR_IO;
    }
    return 0;
}

// Reads the reply header up to and including its empty line, one byte per receive, so that
// the first byte of the tunnel stays in the socket.
int ReadReplyHeader(int fd, std::string& header, const VELMPROXY_LIMITS& limits) {
    header.clear();
    for (;;) {
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n == 1) {
            header.push_back(c);
            size_t len = header.size();
            if ((len >= 4 && header.compare(len - 4, 4, "\r\n\r\n") == 0) ||
                (len >= 2 && header.compare(len - 2, 2, "\n\n") == 0))
                return 0;
            if (len >= kMaxReplyHeader) return VELMPROXY_ERR_PROTOCOL;
            continue;
        }
        if (n == 0) return VELMPROXY_ERR_IO;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int ready = WaitFor(fd, POLLIN, limits);
            if (ready != 1) return WaitFailure(ready);
            continue;
        }
        return VELMPROXY_ERR_IO;
    }
}

bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

using Reply = VELMProxyReply;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the status line and the authentication schemes offered by Proxy-Authenticate. The
// status line is "HTTP/1." and one digit, a blank, exactly three digits, then a blank, CR or
// the line's end: "HTTP/1.1 2000" or "HTTP/1.1 200x" is no status 200.
int ParseReply(const std::string& header, Reply& reply) {
    size_t eol = header.find('\n');
    const std::string line = header.substr(0, eol);
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !IsDigit(line[7]) ||
        line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]))
        return VELMPROXY_ERR_PROTOCOL;
    if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return VELMPROXY_ERR_PROTOCOL;
    reply.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (eol == std::string::npos) return 0;

    size_t pos = eol + 1;
    while (pos < header.size()) {
        size_t end = header.find('\n', pos);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (!EqualsNoCase(Trim(line.substr(0, colon)), "Proxy-Authenticate")) continue;
        // One header may hold several challenges separated by commas; a piece whose first
        // word holds no '=' names a scheme, the others are parameters.
        std::string value = line.substr(colon + 1);
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            std::string piece = Trim(value.substr(start, comma - start));
            start = comma + 1;
            std::string word = piece.substr(0, piece.find_first_of(" \t"));
            if (word.empty() || word.find('=') != std::string::npos) continue;
            if (EqualsNoCase(word, "Basic"))
                reply.offers_basic = true;
            else
                reply.offers_other = true;
        }
    }
    return 0;
}

std::string Base64(const std::string& in) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The authority of the CONNECT line; empty when the host cannot be sent as it is.
std::string TargetAuthority(const char* host, uint16_t port) {
    size_t len = strlen(host);
    if (len == 0 || len > kVelmProxyMaxTargetLength) return "";
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        // A blank or control byte would end the request line or start a new header.
        if (c <= 0x20 || c == 0x7f) return "";
    }
    std::string authority = host;
    if (authority.find(':') != std::string::npos && authority.front() != '[')
        authority = "[" + authority + "]";  // an IPv6 literal
    return authority + ":" + std::to_string(port);
}

// One CONNECT attempt; on success the socket, with *reply filled in either case when a reply
// arrived.
int Attempt(const PROXY_SERVER_INFO* server, const std::string& authority,
            const std::string* credentials, const VELMPROXY_LIMITS& limits, Reply& reply) {
    int fd = ConnectToProxy(server->szProxyAddress, server->ProxyPort, limits);
    if (fd < 0) return fd;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (credentials != nullptr) request += "Proxy-Authorization: Basic " + Base64(*credentials) + "\r\n";
    request += "\r\n";
    int rc = SendAll(fd, request, limits);
    // The request held the password; do not leave it in freed memory.
    std::fill(request.begin(), request.end(), '\0');
    if (rc == 0) rc = VELMProxyReadReply(fd, limits, reply);
    if (rc == 0 && reply.status >= 200 && reply.status < 300) return fd;
    CloseFd(fd);
    return rc != 0 ? rc : 1;  // 1: a reply other than success, look at *reply
}

}  // namespace

int VELMProxyReadReply(int fd, const VELMPROXY_LIMITS& limits, VELMProxyReply& reply) {
    reply = VELMProxyReply{};
    std::string header;
    int rc = ReadReplyHeader(fd, header, limits);
    return rc != 0 ? rc : ParseReply(header, reply);
}

int VELMProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth) {
    VELMPROXY_LIMITS limits;
    limits.deadline = Clock::now() + std::chrono::seconds(g_timeout_seconds.load());
    return VELMProxyTunnelOpen(server, target, auth, limits);
}

int VELMProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth, const VELMPROXY_LIMITS& limits) {
    if (server == nullptr || target == nullptr || server->szProxyAddress == nullptr ||
        server->szProxyAddress[0] == '\0' || target->szTargetAddress == nullptr)
        return VELMPROXY_ERR_ARGUMENT;
    std::string authority = TargetAuthority(target->szTargetAddress, target->TargetPort);
    if (authority.empty()) return VELMPROXY_ERR_ARGUMENT;

    Reply reply;
    int rc = Attempt(server, authority, nullptr, limits, reply);
    if (rc != 1) return rc;
    if (reply.status != 407) return VELMPROXY_ERR_REFUSED;

    bool may_use_basic = auth != nullptr &&
                         (auth->AuthType == PROXY_AUTO_AUTH || auth->AuthType == PROXY_BASIC_AUTH);
    if (!reply.offers_basic)
        return reply.offers_other ? VELMPROXY_ERR_AUTH_UNSUPPORTED : VELMPROXY_ERR_AUTH_REQUIRED;
    if (!may_use_basic) {
        // A caller that asked for NTLM gets told that the proxy speaks something else.
        return auth != nullptr && auth->AuthType != PROXY_NO_AUTH ? VELMPROXY_ERR_AUTH_UNSUPPORTED
                                                                  : VELMPROXY_ERR_AUTH_REQUIRED;
    }
    if (auth->szUserName == nullptr || auth->szUserName[0] == '\0')
        return VELMPROXY_ERR_AUTH_REQUIRED;

    std::string credentials = std::string(auth->szUserName) + ":" +
                              (auth->szUserPasswd != nullptr ? auth->szUserPasswd : "");
    Reply second;
    rc = Attempt(server, authority, &credentials, limits, second);
    std::fill(credentials.begin(), credentials.end(), '\0');
    if (rc != 1) return rc;
    // Some proxies answer refused credentials with 401 rather than a second 407.
    return second.status == 407 || second.status == 401 ? VELMPROXY_ERR_AUTH_REQUIRED
                                                        : VELMPROXY_ERR_REFUSED;
}

void VELMProxyTunnelClose(int socket) { CloseFd(socket); }

const char* VELMProxyStrError(int err) {
    switch (err) {
        case VELMPROXY_ERR_ARGUMENT: return "invalid proxy or target";
        case VELMPROXY_ERR_RESOLVE: return "proxy host name does not resolve";
        case VELMPROXY_ERR_CONNECT: return "cannot connect to the proxy";
        case VELMPROXY_ERR_IO: return "proxy connection failed or closed";
        case VELMPROXY_ERR_TIMEOUT: return "proxy did not answer in time";
        case VELMPROXY_ERR_PROTOCOL: return "malformed proxy reply";
        case VELMPROXY_ERR_AUTH_REQUIRED: return "proxy authentication failed";
        case VELMPROXY_ERR_AUTH_UNSUPPORTED:
            return "proxy asks for an authentication scheme other than Basic (NTLM is not supported)";
        case VELMPROXY_ERR_REFUSED: return "proxy refused the connection to the target";
        case VELMPROXY_ERR_ABORTED: return "stopped while connecting through the proxy";
        default: return err >= 0 ? "no error" : "unknown proxy error";
    }
}

void VELMProxySetTimeout(unsigned seconds) { g_timeout_seconds.store(seconds == 0 ? 1 : seconds); }
