// TunnelChannel and ProxyTunnelChannel against the relay peer (TLS over memory BIOs, the
// request and token checked and decrypted independently, a plain request header expected
// after the reply), the latter through a real tinyproxy with Basic authentication.
#include "lib/tunnel_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "include/error-code.h"
#include "lib/proxy_tunnel_channel.h"
#include "libvelmtunnelclient/tunnel-constants.h"
#include "tests/lib/tunnel_fixtures.h"
#include "tests/platform/peer_fixtures.h"

namespace {

using peerfix::JsonRaw;
using tunnelfix::Exposed;
using tunnelfix::LogCapture;
using tunnelfix::PlainExchange;
using tunnelfix::TrustedRelay;
using Messages = std::vector<std::string>;

// The name that the relay's certificate is issued for and that the request must show as Host and
// SNI. The tests connect to loopback addresses, so a channel that took the name from the address
// it dials would fail them.
const char kRelayName[] = "relay.vellamor.net";

// The request lines the relay must see for the target 10.0.0.1:4433, up to the token.
const char kRequestHead[] =
    "[\"GET /velm-tunnel HTTP/1.1\", \"Host: relay.vellamor.net\", "
    "\"Upgrade: VellamorTunnel\", \"X-Target-Host: 10.0.0.1\", \"X-Target-Port: 4433\", ";

// What the relay peer reports about an opened tunnel and the channel's use of it.
void ExpectPlainTunnel(const std::string& report) {
    // JsonRaw gives the value as JSON text, so the expected strings here keep their quotes and
    // escapes. If the token line were missing, the cut below would return the whole list up to its
    // closing bracket, which cannot equal kRequestHead.
    const std::string lines = JsonRaw(report, "request_lines");
    EXPECT_EQ(lines.substr(0, lines.find("\"X-AuthToken: ")), kRequestHead) << report;
    EXPECT_EQ(JsonRaw(report, "sni"), "\"relay.vellamor.net\"");
    EXPECT_EQ(JsonRaw(report, "plaintext"), "\"10.0.0.1:4433\\u0000\"");
    EXPECT_EQ(JsonRaw(report, "token_matches_headers"), "true");
    // The first bytes after the reply are the request header in plain, not a TLS record
    // (no close notification when TLS was dropped), and Close sent nothing either.
    EXPECT_EQ(JsonRaw(report, "tls_record"), "false");
    // Sixteen hex digits are the eight bytes of the header that PlainExchange writes, so a caller
    // must have run PlainExchange on the channel before it takes the report.
    EXPECT_EQ(JsonRaw(report, "raw"), "\"5ea107c33c0e0000\"");
    EXPECT_EQ(JsonRaw(report, "after_close"), "\"\"");
}

// The token text as sent, which must never reach the log.
std::string TokenText(const std::string& report) {
    std::string lines = JsonRaw(report, "request_lines");
    // The 13 added below is the length of this search text: 11 characters of header name, then a
    // colon and a space.
    size_t p = lines.find("X-AuthToken: ");
    if (p == std::string::npos) return "";
    p += 13;
    // The token runs up to the first character outside the Base64 alphabet, normally the closing
    // quote of the JSON string.
    size_t e = lines.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", p);
    return lines.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Runs once with a numeric address and once with a host name, so that the name lookup in Open is
// covered too. The certificate check must pass both times, although neither address is the name in
// the certificate.
TEST(TunnelChannel, OpensThroughTheRelayAndCarriesPlainRequests) {
    TrustedRelay pki(kRelayName);
    for (const char* relay_address : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(relay_address);
        peerfix::Peer relay("relay", pki.PeerArgs("ok"));
        LogCapture log;
        // Counted once the relay and the log are set up, so that a later difference comes from the
        // channel.
        int before = peerfix::OpenFdCount();
        {
            Exposed<TunnelChannel> ch(TunnelInfo{true, relay_address,
                                                 static_cast<uint16_t>(relay.port())});
            ASSERT_EQ(ch.Open("10.0.0.1", 4433), 0) << log.Text();
            EXPECT_FALSE(ch.IsClosed());
            // TLS serves only for the handshake with the relay: an open channel is back in plain
            // mode, and the exchange below travels unencrypted.
            EXPECT_FALSE(ch.ssl());
            EXPECT_EQ(PlainExchange(ch), "PLAIN-OK");
            ch.Close();
            EXPECT_TRUE(ch.IsClosed());
            // Checked while the object still exists, so it is Close and not the destructor that
            // has to give the descriptor back.
            EXPECT_EQ(peerfix::OpenFdCount(), before);
        }
        std::string report = relay.Report();
        ExpectPlainTunnel(report);
        EXPECT_EQ(log.Messages(), Messages{});
        std::string token = TokenText(report);
        // An empty token must stop the test here: searching for an empty string succeeds at
        // position 0, and the next check would then fail with a misleading result.
        ASSERT_FALSE(token.empty()) << report;
        // Searches the whole log text rather than Messages(), which drops the lines of other
        // sources.
        EXPECT_EQ(log.Text().find(token), std::string::npos);
    }
}

TEST(TunnelChannel, EveryFailingStepLogsItsLineClosesAndLeaksNoDescriptor) {
    TrustedRelay pki(kRelayName);
    testsupport::TlsCa other_ca(pki.dir(), "other");
    testsupport::TlsCertOptions relay_name;
    relay_name.ip = "";
    relay_name.dns = kRelayName;
    testsupport::TlsCertOptions wrong_name = relay_name;
    wrong_name.dns = "elsewhere.example";
    // Each bad certificate is wrong in one respect: this one has the right name but an issuer that
    // is not trusted, the next one a trusted issuer but another DNS name. Issuer and name checks
    // are thus tested apart.
    const testsupport::TlsCert foreign = other_ca.Issue("foreign", relay_name);
    const testsupport::TlsCert misnamed = pki.ca().Issue("misnamed", wrong_name);
    const std::string trusted = pki.ca().ca_cert();

    struct Case {
        const char* name;
        const char* mode;  // relay peer mode; null: no relay listening
        const char* relay_address;
        const testsupport::TlsCert* cert;
        std::string ca_file;
        // The silent relay gets 2 instead of 5, since that case has to wait until the time runs
        // out.
        unsigned timeout;
        // Compared exactly, line feed included: the two "Connect failed" messages are expected
        // without one, the others with one.
        std::string line;
        bool reached_reply;  // the relay answered, so it reports what came after
    } cases[] = {
        {"relay down", nullptr, "127.0.0.1", nullptr, trusted, 5,
         "[ERROR] tunnel_channel(N): Connect failed", false},
        {"relay name unknown", nullptr, "relay.invalid", nullptr, trusted, 5,
         "[ERROR] tunnel_channel(N): Connect failed", false},
        {"trust store unreadable", "ok", "127.0.0.1", nullptr, pki.dir() + "/missing.crt", 5,
         "[ERROR] tunnel_channel(N): Open: init ssl failed\n", false},
        {"certificate of another CA", "ok", "127.0.0.1", &foreign, trusted, 5,
         "[ERROR] tunnel_channel(N): Open to SSL connect to tunnel failed\n", false},
        {"certificate for another name", "ok", "127.0.0.1", &misnamed, trusted, 5,
         "[ERROR] tunnel_channel(N): Open to SSL connect to tunnel failed\n", false},
        {"status 401", "status401", "127.0.0.1", nullptr, trusted, 5,
         "[ERROR] tunnel_channel(N): VELMTunnelClientHandshake: failed, code: 401\n", true},
        {"lower-case status name", "lower", "127.0.0.1", nullptr, trusted, 5,
         "[ERROR] tunnel_channel(N): VELMTunnelClientHandshake: failed, code: -1\n", true},
        {"relay closes after the request", "closed", "127.0.0.1", nullptr, trusted, 5,
         "[ERROR] tunnel_channel(N): VELMTunnelClientHandshake: failed, code: -1\n", false},
        {"relay silent", "silent", "127.0.0.1", nullptr, trusted, 2,
         "[ERROR] tunnel_channel(N): VELMTunnelClientHandshake: failed, code: -1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<peerfix::Peer> relay;
        if (c.mode) relay = std::make_unique<peerfix::Peer>("relay", pki.PeerArgs(c.mode, c.cert));
        // Without a peer the channel is given a port on which nothing should be listening, so that
        // connecting fails.
        int port = relay ? relay->port() : peerfix::FreeLoopbackPort();
        // The trust store setting belongs to the Channel class, not to one object. It has to be in
        // place before Open, and it is set back below so that the unreadable path does not outlast
        // its case.
        Channel::SetCAFile(c.ca_file);
        LogCapture log;
        int before = peerfix::OpenFdCount();
        {
            Exposed<TunnelChannel> ch(TunnelInfo{true, c.relay_address,
                                                 static_cast<uint16_t>(port)});
            ch.SetTimeout(c.timeout);
            // The result is the same ERR_IO whichever step fails; only the log line tells the
            // steps apart.
            EXPECT_EQ(ch.Open("10.0.0.1", 4433), ERR_IO);
            EXPECT_TRUE(ch.IsClosed());
            EXPECT_FALSE(ch.ssl());
            // Nobody has called Close and the object is still alive, so the failing Open itself
            // must have released its socket.
            EXPECT_EQ(peerfix::OpenFdCount(), before);
        }
        // The list has one element, so a second message from any of the channel sources fails the
        // case as well.
        EXPECT_EQ(log.Messages(), Messages{c.line}) << log.Text();
        Channel::SetCAFile(trusted);
        if (c.reached_reply) {
            // TLS is left without a close notification on failure too.
            std::string report = relay->Report();
            EXPECT_EQ(JsonRaw(report, "after_close"), "\"\"") << report;
        }
    }
}

TEST(TunnelChannel, RefusesBadArgumentsAndASecondOpenWithoutConnecting) {
    TrustedRelay pki(kRelayName);
    peerfix::Peer relay("relay", pki.PeerArgs("ok"));
    LogCapture log;
    Exposed<TunnelChannel> ch(TunnelInfo{true, "127.0.0.1", static_cast<uint16_t>(relay.port())});
    // A null address is refused as a bad argument (ERR_INVAL) by Open's first step, like a bad
    // port and as a plain Channel refuses it, never answered 0 with the channel left closed: a
    // caller that looks at the result alone would take such a channel for a connected one.
    EXPECT_EQ(ch.Open(nullptr, 4433), ERR_INVAL);
    EXPECT_EQ(ch.Open("10.0.0.1", -1), ERR_INVAL);
    // 65536 is one past the largest port and would become 0 if it were narrowed to 16 bits before
    // the range check.
    EXPECT_EQ(ch.Open("10.0.0.1", 65536), ERR_INVAL);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(relay.Report(300), "") << "the relay was reached";
    // A refused argument leaves no message here, unlike in ProxyTunnelChannel, which logs its
    // result line for that too.
    EXPECT_EQ(log.Messages(), Messages{});

    ASSERT_EQ(ch.Open("10.0.0.1", 4433), 0);
    int fd = ch.fd();
    // The refused second Open must leave the first connection alone: the descriptor stays the same
    // and the exchange after it still gets its answer.
    EXPECT_EQ(ch.Open("10.0.0.1", 4433), ERR_INVAL);
    EXPECT_EQ(ch.fd(), fd);
    EXPECT_EQ(PlainExchange(ch), "PLAIN-OK");
    ch.Close();
    // Closing a closed channel must do no harm.
    ch.Close();
    EXPECT_EQ(JsonRaw(relay.Report(), "header_ok"), "true");
}

// ---- through the proxy, then the relay ----

struct ProxyTunnelFixture {
    TrustedRelay pki{kRelayName};
    peerfix::Tinyproxy proxy{"alice", "s3cret-pw"};

    // Port 0 stands for the running tinyproxy; any other value replaces its port, which is how a
    // proxy that is down is simulated. The default password matches the one the proxy is started
    // with.
    ProxyInfo Proxy(const std::string& password = "s3cret-pw", int port = 0) const {
        ProxyInfo p;
        p.use_proxy = true;
        p.proxy_ip = "127.0.0.1";
        p.proxy_port = static_cast<uint16_t>(port ? port : proxy.port());
        p.user_name = "alice";
        p.password = password;
        return p;
    }
    // Expected whenever the proxy has reached the relay, even if TLS or the handshake fails
    // afterwards. It is logged as a warning although it reports success.
    std::string ProxyWarning() const {
        return "[WARNING] proxy_channel(N): ProxyChannel::Open: socket S has been connect to "
               "proxy (127.0.0.1:" + std::to_string(proxy.port()) + ")\n";
    }
};

TEST(ProxyTunnelChannel, ReachesTheRelayThroughTinyproxyAndCarriesPlainRequests) {
    ProxyTunnelFixture f;
    peerfix::Peer relay("relay", f.pki.PeerArgs("ok"));
    LogCapture log;
    int before = peerfix::OpenFdCount();
    {
        Exposed<ProxyTunnelChannel> ch(f.Proxy(),
                                       TunnelInfo{true, "127.0.0.1",
                                                  static_cast<uint16_t>(relay.port())});
        ASSERT_EQ(ch.Open("10.0.0.1", 4433), 0) << log.Text() << f.proxy.Log();
        EXPECT_FALSE(ch.ssl());
        EXPECT_EQ(PlainExchange(ch), "PLAIN-OK");
        ch.Close();
        EXPECT_TRUE(ch.IsClosed());
        EXPECT_EQ(peerfix::OpenFdCount(), before);
    }
    std::string report = relay.Report();
    ExpectPlainTunnel(report);
    // The order counts: first the proxy leg, then the result line, which is written at ERROR level
    // even when the result is 0.
    EXPECT_EQ(log.Messages(),
              (Messages{f.ProxyWarning(),
                        "[ERROR] proxy_tunnel_channel(N): ProxyTunnelChannel[N]: ret = 0\n"}));
    // The source line stands in both places.
    std::string text = log.Text();
    // Messages() blanks the numbers, so the raw text is needed. NumberAfter looks only at the
    // first place where its prefix occurs, which works because a successful Open writes just one
    // line from this source.
    std::string line = LogCapture::NumberAfter(text, "proxy_tunnel_channel(", "): Proxy");
    ASSERT_FALSE(line.empty()) << text;
    EXPECT_EQ(LogCapture::NumberAfter(text, "ProxyTunnelChannel[", "]"), line);
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    // A missing token fails here too, because an empty string is found at position 0.
    EXPECT_EQ(text.find(TokenText(report)), std::string::npos);
}

TEST(ProxyTunnelChannel, EveryFailingStepLogsItsLineAndTheResult) {
    ProxyTunnelFixture f;
    testsupport::TlsCa other_ca(f.pki.dir(), "other");
    testsupport::TlsCertOptions relay_name;
    relay_name.ip = "";
    relay_name.dns = kRelayName;
    const testsupport::TlsCert foreign = other_ca.Issue("foreign", relay_name);
    const std::string failed = "[ERROR] proxy_channel(N): ProxyChannel::Open: fail to connect "
                               "to proxy server (127.0.0.1:" + std::to_string(f.proxy.port()) + ")\n";
    // The -2 goes with the ERR_IO that Open returns in these cases, just as -4 goes with ERR_INVAL
    // at the end of this test.
    const std::string ret = "[ERROR] proxy_tunnel_channel(N): ProxyTunnelChannel[N]: ret = -2\n";
    const std::string open_failed = "[ERROR] proxy_tunnel_channel(N): Open proxy failed\n";
    // Chosen before the table because the same port is needed twice: for the channel to dial and
    // inside the expected message.
    int dead_port = peerfix::FreeLoopbackPort();

    struct Case {
        const char* name;
        const char* mode;  // relay peer mode; null: no relay listening
        const testsupport::TlsCert* cert;
        std::string password;
        int proxy_port;  // 0: tinyproxy
        // A failure in the proxy leg gives the reason, the proxy address, open_failed and ret.
        // Once the proxy is through, ProxyWarning comes first, then the failing step and ret,
        // without open_failed.
        Messages lines;
        bool reached_reply;
    } cases[] = {
        {"proxy down", nullptr, nullptr, "s3cret-pw", dead_port,
         {"[WARNING] proxy_channel(N): ProxyChannel::Open: cannot connect to the proxy\n",
          "[ERROR] proxy_channel(N): ProxyChannel::Open: fail to connect to proxy server "
          "(127.0.0.1:" + std::to_string(dead_port) + ")\n",
          open_failed, ret},
         false},
        {"wrong proxy password", "ok", nullptr, "wrong", 0,
         {"[WARNING] proxy_channel(N): ProxyChannel::Open: proxy authentication failed\n", failed,
          open_failed, ret},
         false},
        {"relay down behind the proxy", nullptr, nullptr, "s3cret-pw", 0,
         {"[WARNING] proxy_channel(N): ProxyChannel::Open: proxy refused the connection to the "
          "target\n",
          failed, open_failed, ret},
         false},
        {"relay certificate of another CA", "ok", &foreign, "s3cret-pw", 0,
         {f.ProxyWarning(),
          "[ERROR] proxy_tunnel_channel(N): Open to SSL connect to tunnel failed\n", ret},
         false},
        {"status 401", "status401", nullptr, "s3cret-pw", 0,
         {f.ProxyWarning(),
          "[ERROR] proxy_tunnel_channel(N): VELMTunnelClientHandshake: failed, code: 401\n", ret},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<peerfix::Peer> relay;
        if (c.mode) relay = std::make_unique<peerfix::Peer>("relay", f.pki.PeerArgs(c.mode, c.cert));
        // With no relay running, the proxy itself is reachable but cannot connect to this port, so
        // the refusal comes from the proxy.
        int relay_port = relay ? relay->port() : peerfix::FreeLoopbackPort();
        LogCapture log;
        int before = peerfix::OpenFdCount();
        {
            Exposed<ProxyTunnelChannel> ch(f.Proxy(c.password, c.proxy_port),
                                           TunnelInfo{true, "127.0.0.1",
                                                      static_cast<uint16_t>(relay_port)});
            ch.SetTimeout(5);
            EXPECT_EQ(ch.Open("10.0.0.1", 4433), ERR_IO);
            EXPECT_TRUE(ch.IsClosed());
            EXPECT_EQ(peerfix::OpenFdCount(), before);
        }
        EXPECT_EQ(log.Messages(), c.lines) << log.Text();
        // Covers the rejected password as well. As this is a plain substring search, a log message
        // containing the word "wrong" would also fail that case.
        EXPECT_EQ(log.Text().find(c.password), std::string::npos);
        if (c.reached_reply) {
            std::string report = relay->Report();
            EXPECT_EQ(JsonRaw(report, "after_close"), "\"\"") << report;
        }
    }

    // Arguments are refused before the proxy is asked; the result line still says so.
    LogCapture log;
    // No relay is started for this port; the null address has to be refused before anything is
    // dialled.
    ProxyTunnelChannel ch(f.Proxy(), TunnelInfo{true, "127.0.0.1", 9});
    EXPECT_EQ(ch.Open(nullptr, 4433), ERR_INVAL);
    EXPECT_EQ(log.Messages(),
              Messages{"[ERROR] proxy_tunnel_channel(N): ProxyTunnelChannel[N]: ret = -4\n"});
}

}  // namespace
