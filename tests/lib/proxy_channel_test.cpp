// ProxyChannel through a real tinyproxy with Basic authentication: framed requests to the
// storage-server peer, TLS to a server behind the proxy, the failures with their log lines,
// and the descriptor count after each of them.
#include "lib/proxy_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "include/error-code.h"
#include "platform/velmproxy.h"
#include "protocol/object.h"
#include "protocol/proto-common.h"
#include "protocol/stream.h"
#include "tests/lib/channel_fixtures.h"
#include "tests/lib/tunnel_fixtures.h"
#include "tests/platform/peer_fixtures.h"

namespace {

using tunnelfix::Exposed;
using tunnelfix::LogCapture;
using Messages = std::vector<std::string>;

const char kPassword[] = "s3cret-pw";
// Base64 of "alice:s3cret-pw", as a Basic answer carries it.
const char kBasicCredentials[] = "YWxpY2U6czNjcmV0LXB3";

ProxyInfo Proxy(const std::string& address, int port, const std::string& password = kPassword) {
    ProxyInfo p;
    p.use_proxy = true;
    p.proxy_ip = address;
    p.proxy_port = static_cast<uint16_t>(port);
    p.user_name = "alice";
    p.password = password;
    p.domain = "CORP";
    p.host = "workstation";
    return p;
}

void ExpectNoSecret(const std::string& log) {
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(kBasicCredentials), std::string::npos) << log;
}

TEST(ProxyChannel, ReachesTheStorageServerThroughTinyproxy) {
    peerfix::Tinyproxy proxy("alice", kPassword);
    peerfix::Peer server("storage_server", {});
    // The proxy given by address and by name (resolved by the proxy library).
    for (const char* address : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(address);
        LogCapture log;
        int before = peerfix::OpenFdCount();
        {
            Exposed<ProxyChannel> ch(Proxy(address, proxy.port()));
            ch.SetTimeout(10);
            ASSERT_EQ(ch.Open("127.0.0.1", server.port()), 0) << log.Text() << proxy.Log();
            EXPECT_EQ(log.Messages(),
                      Messages{"[WARNING] proxy_channel(N): ProxyChannel::Open: socket S has been "
                               "connect to proxy (" + std::string(address) + ":" +
                               std::to_string(proxy.port()) + ")\n"});
            EXPECT_NE(log.Text().find("socket " + std::to_string(ch.fd()) + " has been"),
                      std::string::npos);
            // Two framed requests, each answered, over the one proxied connection.
            PStream stream;
            for (const char* value : {"first", "second"}) {
                PObject request;
                request["action"] = "echo";
                request["value"] = value;
                ASSERT_EQ(ProtoWriteHeader(ch, 0, SCMD_REQUEST), 0);
                ASSERT_EQ(stream.Send(ch, request), 0);
                PObject reply;
                ASSERT_EQ(stream.Recv(ch, reply), 0);
                const PObject& r = reply;
                EXPECT_EQ(r["value"].asString(), ustring(value));
            }
            ch.Close();
            EXPECT_TRUE(ch.IsClosed());
            EXPECT_EQ(peerfix::OpenFdCount(), before);
            ch.Close();  // a closed channel: nothing happens
        }
        ExpectNoSecret(log.Text());
    }
}

// A proxy that answers every CONNECT with a challenge for NTLM only.
class NtlmOnlyProxy {
public:
    NtlmOnlyProxy() {
        m_thread = std::thread([this] {
            int c = m_listener.Accept(10000);
            if (c < 0) return;
            std::string request;
            char b;
            while (request.find("\r\n\r\n") == std::string::npos && recv(c, &b, 1, 0) == 1)
                request += b;
            channeltest::SendAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                    "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
            close(c);
        });
    }
    ~NtlmOnlyProxy() { WaitDone(); }
    int port() const { return m_listener.port; }
    // Waits until the proxy has answered and closed its side, so that a descriptor count
    // taken afterwards does not see the proxy's own accepted socket.
    void WaitDone() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    channeltest::Listener m_listener;
    std::thread m_thread;
};

TEST(ProxyChannel, FailuresLogTheReasonAndTheProxyAndLeakNoDescriptor) {
    peerfix::Tinyproxy proxy("alice", kPassword);
    peerfix::Peer server("storage_server", {});
    VELMProxySetTimeout(5);
    struct Case {
        const char* name;
        bool ntlm;       // the proxy is the NTLM-only one
        int proxy_port;  // 0: tinyproxy (or the NTLM-only proxy)
        std::string password;
        const char* target;
        int target_port;  // 0: the storage server
        const char* reason;
    } cases[] = {
        {"wrong password", false, 0, "wrong", "127.0.0.1", 0, "proxy authentication failed"},
        {"proxy down", false, peerfix::FreeLoopbackPort(), kPassword, "127.0.0.1", 0,
         "cannot connect to the proxy"},
        {"proxy offers NTLM only", true, 0, kPassword, "127.0.0.1", 0,
         "proxy asks for an authentication scheme other than Basic (NTLM is not supported)"},
        {"no target address", false, 0, kPassword, nullptr, 0, "invalid proxy or target"},
        {"port beyond 16 bits", false, 0, kPassword, "127.0.0.1", 65536 + 80,
         "invalid proxy or target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<NtlmOnlyProxy> ntlm;
        if (c.ntlm) ntlm = std::make_unique<NtlmOnlyProxy>();
        int proxy_port = c.proxy_port ? c.proxy_port : ntlm ? ntlm->port() : proxy.port();
        LogCapture log;
        int before = peerfix::OpenFdCount();
        {
            Exposed<ProxyChannel> ch(Proxy("127.0.0.1", proxy_port, c.password));
            EXPECT_EQ(ch.Open(c.target, c.target_port ? c.target_port : server.port()), ERR_IO);
            EXPECT_TRUE(ch.IsClosed());
            if (ntlm) ntlm->WaitDone();
            EXPECT_EQ(peerfix::OpenFdCount(), before);
        }
        EXPECT_EQ(log.Messages(),
                  (Messages{"[WARNING] proxy_channel(N): ProxyChannel::Open: " +
                                std::string(c.reason) + "\n",
                            "[ERROR] proxy_channel(N): ProxyChannel::Open: fail to connect to "
                            "proxy server (127.0.0.1:" + std::to_string(proxy_port) + ")\n"}));
        ExpectNoSecret(log.Text());
    }
    VELMProxySetTimeout(kVelmProxyDefaultTimeout);
}

// TLS put over the proxied socket by the channel: the server's certificate is checked for
// the target's address, and Close ends TLS with one close notification and releases the
// socket through the library without leaving a descriptor behind.
TEST(ProxyChannel, TlsOverTheProxyEndsWithOneCloseNotificationAndOneClose) {
    peerfix::Tinyproxy proxy("alice", kPassword);
    testsupport::TempDir dir;
    testsupport::TlsCa ca(dir.path());
    const testsupport::TlsCert cert = ca.Issue("server");  // IP SAN 127.0.0.1
    Channel::SetCAFile(ca.ca_cert());
    channeltest::Child peer({testsupport::Python(),
                             testsupport::SourceDir() + "/tests/lib/channel_peer.py", "--cert",
                             cert.cert, "--key", cert.key, "--tls", "1.3", "--mode", "swap"});
    int port = atoi(peer.WaitFor("PORT ").c_str());
    ASSERT_GT(port, 0);
    int before = peerfix::OpenFdCount();
    {
        Exposed<ProxyChannel> ch(Proxy("127.0.0.1", proxy.port()));
        ch.SetTimeout(10);
        ASSERT_EQ(ch.Open("127.0.0.1", port), 0) << proxy.Log();
        ASSERT_EQ(ch.ConvertToSSLChannel(false), 0);
        EXPECT_TRUE(ch.ssl());
        EXPECT_EQ(peer.WaitFor("VERSION "), "TLSv1.3");
        const unsigned n = 3000;
        ASSERT_EQ(ch.WriteInt64(n), 0);
        ASSERT_EQ(ch.FlushWrite(0), 0);
        std::string got(n, '\0');
        ASSERT_EQ(ch.Read(got.data(), n), 0);
        EXPECT_EQ(got, channeltest::Pattern(0, n, 1));
        ASSERT_EQ(ch.Write(got.data(), n), 0);
        ch.Close();
        EXPECT_TRUE(ch.IsClosed());
        EXPECT_FALSE(ch.ssl());
        EXPECT_EQ(peerfix::OpenFdCount(), before);
        EXPECT_FALSE(peer.WaitFor("RECEIVED ").empty());
        EXPECT_EQ(peer.WaitFor("CLOSE "), "clean");
    }
    Channel::SetCAFile("");
}

TEST(ProxyChannel, DestructorReleasesAnOpenChannelAndASecondOpenIsRefused) {
    peerfix::Tinyproxy proxy("alice", kPassword);
    peerfix::Peer server("storage_server", {});
    int before = peerfix::OpenFdCount();
    {
        Exposed<ProxyChannel> never_opened(Proxy("127.0.0.1", proxy.port()));
        never_opened.Close();
        Exposed<ProxyChannel> ch(Proxy("127.0.0.1", proxy.port()));
        ASSERT_EQ(ch.Open("127.0.0.1", server.port()), 0);
        int fd = ch.fd();
        // A second Open neither connects again nor drops the open connection.
        EXPECT_EQ(ch.Open("127.0.0.1", server.port()), ERR_INVAL);
        EXPECT_EQ(ch.fd(), fd);
        EXPECT_EQ(peerfix::OpenFdCount(), before + 1);
    }
    EXPECT_EQ(peerfix::OpenFdCount(), before);
}

}  // namespace
