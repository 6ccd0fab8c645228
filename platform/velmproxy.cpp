// HTTP/1.1 CONNECT through a proxy. One dialogue is: connect to the proxy, send the CONNECT
// request, read the reply header byte by byte. A 407 that offers Basic is answered on a new
// connection (proxies may close after a 407, and its body need not be read then), with the
// credentials sent at most once per call.
#include "platform/velmproxy.h"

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

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the events on fd until the deadline: 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void CloseFd(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Connects a non-blocking socket to one of the proxy's addresses; the socket or an error.
int ConnectToProxy(const char* host, uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0 || list == nullptr)
        return VELMPROXY_ERR_RESOLVE;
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
            int ready = WaitFor(fd, POLLOUT, deadline);
            int so_error = 0;
            socklen_t len = sizeof(so_error);
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
                so_error == 0) {
                result = fd;
                break;
            }
            if (ready == 0) {
                CloseFd(fd);
                result = VELMPROXY_ERR_TIMEOUT;
                break;
            }
        }
        CloseFd(fd);
    }
    freeaddrinfo(list);
    return result;
}

int SendAll(int fd, const std::string& data, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = WaitFor(fd, POLLOUT, deadline);
            if (ready == 0) return VELMPROXY_ERR_TIMEOUT;
            if (ready < 0) return VELMPROXY_ERR_IO;
            continue;
        }
        return VELMPROXY_ERR_IO;
    }
    return 0;
}

// Reads the reply header up to and including its empty line, one byte per receive, so that
// the first byte of the tunnel stays in the socket.
int ReadReplyHeader(int fd, std::string& header, Clock::time_point deadline) {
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
            int ready = WaitFor(fd, POLLIN, deadline);
            if (ready == 0) return VELMPROXY_ERR_TIMEOUT;
            if (ready < 0) return VELMPROXY_ERR_IO;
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

struct Reply {
    int status = 0;
    bool offers_basic = false;
    bool offers_other = false;
};

// Parses the status line and the authentication schemes offered by Proxy-Authenticate.
int ParseReply(const std::string& header, Reply& reply) {
    size_t eol = header.find('\n');
    std::string status_line = Trim(header.substr(0, eol));
    if (status_line.compare(0, 5, "HTTP/") != 0) return VELMPROXY_ERR_PROTOCOL;
    size_t sp = status_line.find(' ');
    if (sp == std::string::npos || status_line.size() < sp + 4) return VELMPROXY_ERR_PROTOCOL;
    int status = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') return VELMPROXY_ERR_PROTOCOL;
        status = status * 10 + (c - '0');
    }
    reply.status = status;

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
            const std::string* credentials, Reply& reply) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(g_timeout_seconds.load());
    int fd = ConnectToProxy(server->szProxyAddress, server->ProxyPort, deadline);
    if (fd < 0) return fd;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (credentials != nullptr) request += "Proxy-Authorization: Basic " + Base64(*credentials) + "\r\n";
    request += "\r\n";
    int rc = SendAll(fd, request, deadline);
    // The request held the password; do not leave it in freed memory.
    std::fill(request.begin(), request.end(), '\0');
    std::string header;
    if (rc == 0) rc = ReadReplyHeader(fd, header, deadline);
    if (rc == 0) rc = ParseReply(header, reply);
    if (rc == 0 && reply.status >= 200 && reply.status < 300) return fd;
    CloseFd(fd);
    return rc != 0 ? rc : 1;  // 1: a reply other than success, look at *reply
}

}  // namespace

int VELMProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth) {
    if (server == nullptr || target == nullptr || server->szProxyAddress == nullptr ||
        server->szProxyAddress[0] == '\0' || target->szTargetAddress == nullptr)
        return VELMPROXY_ERR_ARGUMENT;
    std::string authority = TargetAuthority(target->szTargetAddress, target->TargetPort);
    if (authority.empty()) return VELMPROXY_ERR_ARGUMENT;

    Reply reply;
    int rc = Attempt(server, authority, nullptr, reply);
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
    rc = Attempt(server, authority, &credentials, second);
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
        default: return err >= 0 ? "no error" : "unknown proxy error";
    }
}

void VELMProxySetTimeout(unsigned seconds) { g_timeout_seconds.store(seconds == 0 ? 1 : seconds); }
