// The opens through a proxy, a relay or both end by the channel's give-up time-out and by its
// abort flag, whatever the other side does: a proxy that accepts and never answers, one that
// answers 407 and then stalls, a relay that never answers its request, and names whose
// look-up never returns. Each open must come back within one wait step (1 s) of the time-out
// or of the flag, leaving no descriptor behind.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/error-code.h"
#include "lib/proxy_channel.h"
#include "lib/proxy_tunnel_channel.h"
#include "lib/tunnel_channel.h"
#include "platform/resolve.h"
#include "tests/lib/channel_fixtures.h"
#include "tests/lib/tunnel_fixtures.h"
#include "tests/platform/peer_fixtures.h"

namespace {

using channeltest::Clock;
using channeltest::SecondsSince;

const char kRelayName[] = "relay.vellamor.net";

// A proxy that reads each CONNECT and then answers nothing; with `challenge` set it first
// answers one request with a Basic challenge and stalls on the next. Connections stay open
// until the client closes them or the proxy is destroyed.
class StallingProxy {
public:
    explicit StallingProxy(bool challenge) : m_challenge(challenge) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~StallingProxy() {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return static_cast<uint16_t>(m_listener.port); }

private:
    void Serve() {
        std::vector<int> held;
        bool challenged = false;
        while (!m_stop) {
            // A held connection the client has closed is closed here too.
            for (size_t i = 0; i < held.size();) {
                char b;
                if (recv(held[i], &b, 1, MSG_DONTWAIT) == 0) {
                    close(held[i]);
                    held.erase(held.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            int c = m_listener.Accept(20);
            if (c >= 0) {
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos && !m_stop) {
                    pollfd p{c, POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0) continue;
                    char b;
                    if (recv(c, &b, 1, 0) != 1) break;
                    request += b;
                }
                if (m_challenge && !challenged) {
                    challenged = true;
                    const std::string reply =
                        "HTTP/1.1 407 Proxy Authentication Required\r\n"
                        "Proxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
                    (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    close(c);
                } else {
                    held.push_back(c);
                }
            }
        }
        for (int fd : held) close(fd);
    }

    bool m_challenge;
    channeltest::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A name service that never answers until the test ends.
std::atomic<bool> g_release{false};
std::atomic<int> g_lookups{0};
int NeverAnswers(const char*, const char*, const addrinfo*, addrinfo** result) {
    ++g_lookups;
    auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!g_release && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *result = nullptr;
    --g_lookups;
    return EAI_AGAIN;
}

class SlowNames {
public:
    SlowNames() {
        g_release = false;
        velmresolve::SetResolverForTest(NeverAnswers);
    }
    ~SlowNames() {
        velmresolve::SetResolverForTest(nullptr);
        g_release = true;
        // The abandoned look-ups end on their own threads; wait for them before going on.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (g_lookups > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

ProxyInfo Proxy(const std::string& address, int port) {
    ProxyInfo p;
    p.use_proxy = true;
    p.proxy_ip = address;
    p.proxy_port = static_cast<uint16_t>(port);
    p.user_name = "alice";
    p.password = "s3cret-pw";
    return p;
}

// The descriptor count of this process once it has settled (the in-process proxy closes its
// end of a connection shortly after the client): `expected` as soon as it gets there.
int SettledFdCount(int expected) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    int n = peerfix::OpenFdCount();
    while (n != expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = peerfix::OpenFdCount();
    }
    return n;
}

// Opens a fresh channel from `make` twice: with a 1 s give-up time-out, and with a long one
// and the abort flag set after 300 ms. Each must fail within one wait step of its end.
void ExpectBounded(const std::function<std::unique_ptr<Channel>()>& make) {
    int before = peerfix::OpenFdCount();
    {
        std::unique_ptr<Channel> ch = make();
        ch->SetTimeout(1);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(ch->Open("10.0.0.1", 4433), ERR_IO);
        double took = SecondsSince(start);
        EXPECT_GE(took, 0.9) << "gave up before the time-out";
        EXPECT_LT(took, 2.3) << "time-out 1 s, open took " << took << " s";
        EXPECT_TRUE(ch->IsClosed());
    }
    EXPECT_EQ(SettledFdCount(before), before) << "after the time-out";
    {
        std::atomic<int> abort{0};
        std::unique_ptr<Channel> ch = make();
        ch->SetTimeout(30);
        ch->SetFlag(&abort);
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abort = 1;
        });
        Clock::time_point start = Clock::now();
        EXPECT_EQ(ch->Open("10.0.0.1", 4433), ERR_IO);
        double took = SecondsSince(start);
        setter.join();
        EXPECT_LT(took, 1.6) << "abort at 0.3 s, open took " << took << " s";
        EXPECT_TRUE(ch->IsClosed());
        ch->SetFlag(nullptr);
    }
    EXPECT_EQ(SettledFdCount(before), before) << "after the abort";
}

TEST(OpenBoundsThreads, ProxyThatAcceptsAndNeverAnswers) {
    int before = peerfix::OpenFdCount();
    {
        StallingProxy proxy(false);
        ExpectBounded([&] { return std::make_unique<ProxyChannel>(Proxy("127.0.0.1", proxy.port())); });
        ExpectBounded([&] {
            return std::make_unique<ProxyTunnelChannel>(Proxy("127.0.0.1", proxy.port()),
                                                        TunnelInfo{true, "127.0.0.1", 9});
        });
    }
    EXPECT_EQ(peerfix::OpenFdCount(), before);
}

// The second request after the 407 shares the first one's deadline.
TEST(OpenBoundsThreads, ProxyThatStallsAfterAChallenge) {
    int before = peerfix::OpenFdCount();
    {
        StallingProxy proxy(true);
        ExpectBounded([&] { return std::make_unique<ProxyChannel>(Proxy("127.0.0.1", proxy.port())); });
    }
    {
        StallingProxy proxy(true);
        ExpectBounded([&] {
            return std::make_unique<ProxyTunnelChannel>(Proxy("127.0.0.1", proxy.port()),
                                                        TunnelInfo{true, "127.0.0.1", 9});
        });
    }
    EXPECT_EQ(peerfix::OpenFdCount(), before);
}

TEST(OpenBoundsThreads, RelayThatNeverAnswersTheRequest) {
    tunnelfix::TrustedRelay pki(kRelayName);
    peerfix::Peer relay("relay", pki.PeerArgs("silent"));
    ExpectBounded([&] {
        return std::make_unique<TunnelChannel>(
            TunnelInfo{true, "127.0.0.1", static_cast<uint16_t>(relay.port())});
    });
    relay.Report();
}

// Proxy then relay: the proxy answers at once, the relay behind it never does.
TEST(OpenBoundsThreads, RelayBehindTheProxyThatNeverAnswers) {
    tunnelfix::TrustedRelay pki(kRelayName);
    peerfix::Tinyproxy tinyproxy("alice", "s3cret-pw");
    peerfix::Peer relay("relay", pki.PeerArgs("silent"));
    ExpectBounded([&] {
        return std::make_unique<ProxyTunnelChannel>(
            Proxy("127.0.0.1", tinyproxy.port()),
            TunnelInfo{true, "127.0.0.1", static_cast<uint16_t>(relay.port())});
    });
    relay.Report();
}

TEST(OpenBoundsThreads, NamesThatNeverResolve) {
    SlowNames names;
    ExpectBounded([] { return std::make_unique<ProxyChannel>(Proxy("slow-proxy.test", 3128)); });
    ExpectBounded([] {
        return std::make_unique<TunnelChannel>(TunnelInfo{true, "slow-relay.test", 443});
    });
    ExpectBounded([] {
        return std::make_unique<ProxyTunnelChannel>(Proxy("slow-proxy.test", 3128),
                                                    TunnelInfo{true, "127.0.0.1", 9});
    });
    EXPECT_GT(g_lookups.load(), 0) << "the look-ups were not made through the resolver";
}

}  // namespace
