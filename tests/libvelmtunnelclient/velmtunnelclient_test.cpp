// The relay handshake over a verified TLS session to the relay peer, which checks the
// request, decrypts the token with the openssl tool and scripts the reply.
#include "libvelmtunnelclient/velmtunnelclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "libvelmtunnelclient/tunnel-constants.h"
#include "tests/platform/peer_fixtures.h"

namespace {

const timeval kOneSecond{1, 0};

// CPU time the calling thread has used so far.
std::chrono::microseconds ThreadCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

peerfix::RelayPki& Pki() {
    static peerfix::RelayPki pki(velmtunnel::kRelayHostName);
    return pki;
}

// A TLS client session to the relay peer over a non-blocking socket, verified against the
// throw-away CA for the relay's name.
class Session {
public:
    explicit Session(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(m_ctx, Pki().ca().c_str(), nullptr);
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set1_host(m_ssl, velmtunnel::kRelayHostName);
        SSL_set_tlsext_host_name(m_ssl, velmtunnel::kRelayHostName);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int rc = SSL_connect(m_ssl);
            if (rc == 1) {
                m_ready = true;
                return;
            }
            int err = SSL_get_error(m_ssl, rc);
            if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
                std::chrono::steady_clock::now() > deadline)
                return;
            pollfd p{m_fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 1000);
        }
    }
    ~Session() { Close(); }
    void Close() {
        DropTls();
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    bool ready() const { return m_ready; }
    SSL* ssl() const { return m_ssl; }
    int fd() const { return m_fd; }

    // Frees the session without a close notification; the socket stays open.
    void DropTls() {
        if (m_ssl != nullptr) {
            SSL_set_quiet_shutdown(m_ssl, 1);
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        ERR_clear_error();
    }

    // After the tunnel opened: one plain request header out, the target's 8 bytes back.
    std::string PlainExchange() {
        const char header[8] = {'\x5e', '\xa1', '\x07', '\xc3', '\x3c', '\x06', 0, 0};
        if (send(m_fd, header, 8, MSG_NOSIGNAL) != 8) return "";
        std::string got;
        while (got.size() < 8) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buf[8];
            ssize_t n = recv(m_fd, buf, 8 - got.size(), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    bool m_ready = false;
};


TEST(TunnelHandshake, SendsExactlyTheUpgradeRequestWithADecryptableToken) {
    peerfix::Peer relay("relay", {"--cert", Pki().cert(), "--key", Pki().key(), "--mode", "ok"});
    Session s(relay.port());
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(VELMTunnelClientHandshake(s.ssl(), "10.0.0.1", 4433, kOneSecond, 10), 0);
    s.DropTls();
    EXPECT_EQ(s.PlainExchange(), "PLAIN-OK");
    s.Close();
    std::string r = relay.Report();
    const std::string request = peerfix::JsonRaw(r, "request_lines");
    EXPECT_EQ(request.substr(0, request.find("\"X-AuthToken: ")),
              "[\"GET /velm-tunnel HTTP/1.1\", \"Host: relay.vellamor.net\", "
              "\"Upgrade: VellamorTunnel\", \"X-Target-Host: 10.0.0.1\", "
              "\"X-Target-Port: 4433\", ")
        << r;
    EXPECT_EQ(peerfix::JsonRaw(r, "extra_after_request"), "\"\"");
    EXPECT_EQ(peerfix::JsonRaw(r, "sni"), "\"relay.vellamor.net\"");
    EXPECT_EQ(peerfix::JsonRaw(r, "plaintext"), "\"10.0.0.1:4433\\u0000\"");
    EXPECT_EQ(peerfix::JsonRaw(r, "token_matches_headers"), "true");
    EXPECT_EQ(peerfix::JsonRaw(r, "payload_len"), "16");
    EXPECT_EQ(peerfix::JsonRaw(r, "token_len"), "42");
    EXPECT_EQ(peerfix::JsonRaw(r, "token_text_len"), "56");
    // Nothing of TLS after the reply: no close notification, no byte read past the reply.
    EXPECT_EQ(peerfix::JsonRaw(r, "tls_record"), "false");
    EXPECT_EQ(peerfix::JsonRaw(r, "header_ok"), "true");
    EXPECT_EQ(peerfix::JsonRaw(r, "after_close"), "\"\"");
}

TEST(TunnelHandshake, ReplyTable) {
    struct Case {
        const char* mode;
        int expected;
    } cases[] = {
        {"ok", 0},
        {"tls12", 0},
        {"split", 0},          // the status header cut across two records
        {"late", 0},           // TLS 1.3 session tickets, then the reply 300 ms later
        {"override", 0},       // 402, then 0: the later header holds
        {"status401", 401},
        {"missing", -1},
        {"lower", -1},         // recognised, but its literal part does not match
        {"nospace", -1},       // "X-Target-Status:0": the literal part is exact
        {"noend", -1},         // 0, then the relay closes before the empty line
        {"closed", -1},
        {"silent", -1},
        {"partial", -1},       // half a record that never completes: waits, then gives up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        peerfix::Peer relay("relay", {"--cert", Pki().cert(), "--key", Pki().key(), "--mode", c.mode});
        Session s(relay.port());
        ASSERT_TRUE(s.ready());
        auto start = std::chrono::steady_clock::now();
        auto cpu = ThreadCpu();
        EXPECT_EQ(VELMTunnelClientHandshake(s.ssl(), "127.0.0.1", 9000, kOneSecond, 2), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // Waiting for the relay is spent in poll, never in a retry loop.
        EXPECT_LT(ThreadCpu() - cpu, std::chrono::milliseconds(500));
        if (c.expected == 0) {
            s.DropTls();
            EXPECT_EQ(s.PlainExchange(), "PLAIN-OK");
        }
        s.Close();
        std::string r = relay.Report();
        if (c.expected == 0) {
            EXPECT_EQ(peerfix::JsonRaw(r, "header_ok"), "true") << r;
        }
    }
}

// A header line longer than one read is still one line: only status 0 opens, whatever the
// length of the line before it, and a line beyond the reader's cap fails.
TEST(TunnelHandshake, LongHeaderLinesAreReadWhole) {
    struct Case {
        const char* mode;
        int expected;
    } cases[] = {
        {"long1022_0", 0},     {"long1022_401", 401}, {"long1022_402", 402},
        {"long1023_0", 0},     {"long1023_401", 401}, {"long1023_402", 402},
        {"long5000_0", 0},     {"long5000_401", 401}, {"long5000_402", 402},
        {"toolong", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        peerfix::Peer relay("relay", {"--cert", Pki().cert(), "--key", Pki().key(), "--mode", c.mode});
        Session s(relay.port());
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(VELMTunnelClientHandshake(s.ssl(), "127.0.0.1", 9000, kOneSecond, 5), c.expected);
        if (c.expected == 0) {
            s.DropTls();
            EXPECT_EQ(s.PlainExchange(), "PLAIN-OK");
        }
        s.Close();
        relay.Report();
    }
}

TEST(TunnelHandshake, TargetsThatDoNotFitAreRefusedBeforeSending) {
    peerfix::Peer relay("relay", {"--cert", Pki().cert(), "--key", Pki().key(), "--mode", "ok"});
    std::string longest_dns(255, 'h');
    {
        Session s(relay.port());
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(VELMTunnelClientHandshake(s.ssl(), longest_dns.c_str(), 65535, kOneSecond, 5), 0);
        s.Close();
        relay.Report();
    }
    const std::string bad[] = {std::string(600, 'h'), std::string(2000, 'h'), "host\r\nX-Evil: 1"};
    for (const std::string& host : bad) {
        Session s(relay.port());
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(VELMTunnelClientHandshake(s.ssl(), host.c_str(), 80, kOneSecond, 5), -402);
        s.Close();
        std::string r = relay.Report();
        EXPECT_EQ(peerfix::JsonRaw(r, "request_lines"), "") << "a request was sent: " << r;
    }
}

}  // namespace
