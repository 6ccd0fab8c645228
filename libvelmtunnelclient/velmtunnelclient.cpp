// The relay handshake. Every buffer is a fixed 1,024 bytes; a target that does not fit in
// any of them is refused before a byte is sent, never cut short.
#include "libvelmtunnelclient/velmtunnelclient.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libvelmtunnelclient/tunnel-constants.h"
#include "libvelmtunnelclient/velmcrypto.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBufferSize = 1024;

VELMTUNNEL_LIMITS LimitsAfter(unsigned total) {
    VELMTUNNEL_LIMITS limits;
    limits.deadline = Clock::now() + std::chrono::seconds(total);
    return limits;
}

int WaitMs(const timeval& tv) {
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (ms < 0) ms = 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for the session's socket to be ready for events: 0 ready, -402 failure, -403 once an
// empty wait ends past the deadline. An error or hang-up counts as ready, so that the next
// TLS call reports it.
int WaitSocket(SSL* session, short events, const timeval& tv, const VELMTUNNEL_LIMITS& limits) {
    int fd = SSL_get_fd(session);
    if (fd < 0) return VELMTUNNEL_ERR_IO;
    const Clock::time_point deadline = limits.deadline;
    for (;;) {
        if (limits.abort_flag != nullptr && limits.abort_flag->load(std::memory_order_relaxed) != 0)
            return VELMTUNNEL_ERR_ABORTED;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, WaitMs(tv));
        if (n > 0) {
            if (p.revents & POLLNVAL) return VELMTUNNEL_ERR_IO;
            if (p.revents & (events | POLLERR | POLLHUP)) return 0;
            return VELMTUNNEL_ERR_IO;  // ready, yet not for what was asked
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return VELMTUNNEL_ERR_IO;
        }
        if (Clock::now() >= deadline) return VELMTUNNEL_ERR_TIMEOUT;
    }
}

bool WantsRetry(SSL* session, int rc) {
    int err = SSL_get_error(session, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// The status of one "X-Target-Status" line: the literal "X-Target-Status: " must match
// exactly, then a decimal int. false when the line does not parse.
bool ParseStatus(const char* line, int* status) {
    static const char kLiteral[] = "X-Target-Status: ";
    if (strncmp(line, kLiteral, sizeof(kLiteral) - 1) != 0) return false;
    const char* p = line + sizeof(kLiteral) - 1;
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *status = static_cast<int>(v);
    return true;
}

// Waits until the session has bytes to read (already decrypted, or on its socket).
int WaitReadable(SSL* session, const timeval& tv, const VELMTUNNEL_LIMITS& limits) {
    if (session == nullptr) return VELMTUNNEL_ERR_IO;
    // Only decrypted bytes count: a record that has only partly arrived is buffered too, yet
    // reading it wants more from the socket, and taking it for data would retry at once
    // without end.
    if (SSL_pending(session) > 0) return 0;
    return WaitSocket(session, POLLIN, tv, limits);
}

// The reply as the TLS session delivers it.
class SessionSource : public VELMTunnelReplySource {
public:
    SessionSource(SSL* session, const timeval& tv, const VELMTUNNEL_LIMITS& limits)
        : m_session(session), m_tv(tv), m_limits(limits) {}
    int Wait() override { return WaitReadable(m_session, m_tv, m_limits); }
    int Peek(char* buf, int len) override {
        int n = SSL_peek(m_session, buf, len);
        if (n > 0) return n;
        // Records without application data (a TLS 1.3 session ticket) make the peek report
        // "want read": that is no end of the reply, wait for the bytes after them.
        return WantsRetry(m_session, n) ? -1 : 0;
    }
    int Take(char* buf, int len) override {
        int got = 0;
        while (got < len) {
            int r = SSL_read(m_session, buf + got, len - got);
            if (r > 0) {
                got += r;
                continue;
            }
            if (!WantsRetry(m_session, r)) return VELMTUNNEL_ERR_IO;
            int w = Wait();
            if (w != 0) return w;
        }
        return 0;
    }

private:
    SSL* m_session;
    timeval m_tv;
    VELMTUNNEL_LIMITS m_limits;
};

// One whole reply line, its line feed included, taking only what a peek showed to belong to
// it. The line's length; 0 when nothing more came; -1 when a wait or read failed; -2 when
// the line grew beyond kVelmTunnelMaxReplyLine.
int ReadLine(VELMTunnelReplySource& source, std::string& line) {
    line.clear();
    char chunk[kBufferSize];
    for (;;) {
        if (source.Wait() != 0) return -1;
        int n = source.Peek(chunk, sizeof(chunk));
        if (n < 0) continue;
        if (n == 0) break;
        const char* lf = static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(n)));
        int take = lf != nullptr ? static_cast<int>(lf - chunk) + 1 : n;
        if (line.size() + static_cast<size_t>(take) > kVelmTunnelMaxReplyLine) return -2;
        if (source.Take(chunk, take) != 0) return -1;
        line.append(chunk, static_cast<size_t>(take));
        if (lf != nullptr) break;
    }
    return static_cast<int>(line.size());
}

int NonBlockingWrite(SSL* session, const char* data, int length, const timeval& timeout,
                     const VELMTUNNEL_LIMITS& limits) {
    if (session == nullptr || data == nullptr || length < 0) return VELMTUNNEL_ERR_IO;
    if (length == 0) return 0;
    short events = POLLOUT;
    for (;;) {
        int rc = WaitSocket(session, events, timeout, limits);
        if (rc != 0) return rc;
        int n = SSL_write(session, data, length);
        if (n > 0) return 0;
        // Wait for the direction the library needs; the time keeps counting, so a write that
        // keeps wanting a read cannot spin.
        int err = SSL_get_error(session, n);
        if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else
            return VELMTUNNEL_ERR_IO;
    }
}

}  // namespace

int SSL_read_timeout(SSL* session, timeval timeout, unsigned total) {
    return WaitReadable(session, timeout, LimitsAfter(total));
}

int VELMTunnelNonBlockingWrite(SSL* session, const char* data, int length, timeval timeout,
                               unsigned total) {
    return NonBlockingWrite(session, data, length, timeout, LimitsAfter(total));
}

int VELMTunnelClientHandshake(SSL* session, const char* host, int port, timeval timeout,
                              unsigned total) {
    return VELMTunnelClientHandshake(session, host, port, timeout, LimitsAfter(total));
}

int VELMTunnelReadReply(VELMTunnelReplySource& source) {
    int result = VELMTUNNEL_NO_STATUS;
    std::string line;
    for (;;) {
        int len = ReadLine(source, line);
        if (len == -2) return VELMTUNNEL_NO_STATUS;  // not a reply this client can read
        if (len <= 0) break;
        if (line[0] == '\r' || line[0] == '\n') return result;  // the empty line: complete
        if (len >= 15 && strncasecmp(line.c_str(), "X-Target-Status", 15) == 0) {
            int status;
            if (ParseStatus(line.c_str(), &status)) result = status;
        }
    }
    // The reply broke off before its empty line: whatever status came is not a connected
    // tunnel, since the relay is gone or the rest of its header would be read as target bytes.
    return result == VELMTUNNEL_OK ? VELMTUNNEL_NO_STATUS : result;
}

int VELMTunnelClientHandshake(SSL* session, const char* host, int port, timeval timeout,
                              const VELMTUNNEL_LIMITS& limits) {
    if (session == nullptr || host == nullptr) return VELMTUNNEL_ERR_IO;
    // A control byte in the name would end the header line and let it start another.
    for (const char* p = host; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return VELMTUNNEL_ERR_IO;

    char plain[kBufferSize];
    unsigned char token[kBufferSize];
    char text[kBufferSize + 1];
    char request[kBufferSize];
    int result = VELMTUNNEL_ERR_IO;
    int length = 0;

    int plain_len = snprintf(plain, sizeof(plain), "%s:%d", host, port);
    int token_len = 0;
    if (plain_len >= 0 && plain_len < kBufferSize)
        token_len = VELMCryptoEncrypt(token, sizeof(token), reinterpret_cast<unsigned char*>(plain),
                                      plain_len + 1);
    if (token_len > 0 && 4 * ((token_len + 2) / 3) <= kBufferSize) {
        int text_len = VELMCryptoBase64Encode(text, kBufferSize, token, token_len);
        text[text_len] = '\0';
        length = snprintf(request, sizeof(request),
                          "GET /velm-tunnel HTTP/1.1\r\n"
                          "Host: %s\r\n"
                          "Upgrade: VellamorTunnel\r\n"
                          "X-Target-Host: %s\r\n"
                          "X-Target-Port: %d\r\n"
                          "X-AuthToken: %s\r\n"
                          "\r\n",
                          velmtunnel::kRelayHostName, host, port, text);
        if (length > 0 && length < kBufferSize) result = 0;
    }
    if (result == 0) result = NonBlockingWrite(session, request, length, timeout, limits);
    OPENSSL_cleanse(plain, sizeof(plain));
    OPENSSL_cleanse(token, sizeof(token));
    OPENSSL_cleanse(text, sizeof(text));
    OPENSSL_cleanse(request, sizeof(request));
    if (result != 0) return result;

    SessionSource source(session, timeout, limits);
    return VELMTunnelReadReply(source);
}
