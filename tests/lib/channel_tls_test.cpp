// Channel TLS client sessions against `openssl s_server` and a Python ssl server, with a
// throw-away CA made by the test as the trust store.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "tests/lib/channel_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_ca.h"

using namespace channeltest;
using testsupport::TlsCa;
using testsupport::TlsCert;
using testsupport::TlsCertOptions;

namespace {

// Both bounds are offsets in days, negative for the past: (-30, -1) gives the expired case, (1,
// 30) the one that is not valid yet.
TlsCertOptions ValidFor(long from_days, long to_days) {
    TlsCertOptions opt;
    opt.not_before_days = from_days;
    opt.not_after_days = to_days;
    return opt;
}

TlsCertOptions Naming(const std::string& ip, const std::string& dns) {
    TlsCertOptions opt;
    opt.ip = ip;
    opt.dns = dns;
    return opt;
}

// Lower-case hex, two digits a byte, 64 characters for SHA-256. It has to match the peer's
// RECEIVED text exactly, so case and padding matter.
std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating NUL that snprintf writes.
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// Each test gets a fresh folder and CA, and Channel trusts that CA alone unless a test changes the
// store. The two Start helpers launch a server process, wait for the line that announces its port
// and hand back the owning Child, which the caller must keep for as long as it needs the server.
class ChannelTls : public testing::Test {
protected:
    // The store is set through a static call, not on one channel, so TearDown has to undo it or
    // the next test would inherit a path into a deleted folder.
    void SetUp() override { Channel::SetCAFile(ca.ca_cert()); }
    void TearDown() override { Channel::SetCAFile(""); }

    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The server takes
    // one connection and answers each line reversed. The version is an s_server option such as
    // "-tls1_3", not the bare "1.3" that StartPython takes.
    std::unique_ptr<Child> StartSServer(const TlsCert& cert, const std::string& version,
                                        int* port) {
        auto server = std::make_unique<Child>(std::vector<std::string>{
            "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert, "-key",
            cert.key, "-naccept", "1", "-rev", version});
        std::string addr = server->WaitFor("ACCEPT ");
        size_t colon = addr.rfind(':');
        *port = colon == std::string::npos ? 0 : atoi(addr.c_str() + colon + 1);
        return server;
    }

    std::unique_ptr<Child> StartPython(const TlsCert& cert, const std::string& version,
                                       const std::string& mode, int* port) {
        auto peer = std::make_unique<Child>(std::vector<std::string>{
            testsupport::Python(), testsupport::SourceDir() + "/tests/lib/channel_peer.py",
            "--cert", cert.cert, "--key", cert.key, "--tls", version, "--mode", mode});
        *port = atoi(peer->WaitFor("PORT ").c_str());
        return peer;
    }

    // Must stay declared before ca: members are built in order and ca's initialiser uses
    // dir.path(). Destruction runs in reverse, so the folder outlives the CA.
    testsupport::TempDir dir;
    TlsCa ca{dir.path()};
};

TEST_F(ChannelTls, ServerCertificateMustChainToTheStoreAndNameTheAddress) {
    struct Case {
        const char* name;
        TlsCert cert;
        const char* version;
        bool system_store;
        int rc;
    };
    const Case cases[] = {
        {"trusted, TLS 1.3", ca.Issue("good"), "-tls1_3", false, 0},
        {"trusted, TLS 1.2", ca.Issue("good"), "-tls1_2", false, 0},
        {"self-signed, not in the store", TlsCa::SelfSigned(dir.path(), "self"), "-tls1_3",
         false, ERR_IO},
        {"expired", ca.Issue("old", ValidFor(-30, -1)), "-tls1_3",
         false, ERR_IO},
        {"not yet valid", ca.Issue("early", ValidFor(1, 30)),
         "-tls1_2", false, ERR_IO},
        {"issued for another address", ca.Issue("other", Naming("127.0.0.2", "")), "-tls1_3", false,
         ERR_IO},
        {"issued for a host name only", ca.Issue("named", Naming("", "localhost")),
         "-tls1_3", false, ERR_IO},
        {"our CA is not in the system store", ca.Issue("good"), "-tls1_3", true, ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because SetUp runs once for the whole table and the previous
        // case's store would otherwise carry over.
        Channel::SetCAFile(c.system_store ? "" : ca.ca_cert());
        int port = 0;
        auto server = StartSServer(c.cert, c.version, &port);
        ASSERT_GT(port, 0);
        // Counted once the server is running, so what its Child holds is part of the baseline and
        // a difference after the inner scope comes from the channel.
        int fds = CountFds();
        {
            TestChannel ch(0x14000);
            ch.SetTimeout(10);
            ASSERT_EQ(ch.Open("127.0.0.1", port), 0);
            // The TCP connect succeeds in every row; a certificate that is refused shows up here,
            // as ERR_IO from the conversion.
            EXPECT_EQ(ch.ConvertToSSLChannel(false), c.rc);
            EXPECT_FALSE(ch.IsClosed()) << "a failed conversion stays open in plain mode";
            EXPECT_EQ(ch.ssl(), c.rc == 0);
            if (c.rc == 0) {
                EXPECT_EQ(ch.ConvertToSSLChannel(false), 0) << "converting twice changes nothing";
                // The newline is needed: the server reverses line by line and keeps the line end
                // last, so six bytes go out and six come back.
                ASSERT_EQ(ch.Write("hello\n", 6), 0);
                ASSERT_EQ(ch.FlushWrite(0), 0);
                char buf[6];
                ASSERT_EQ(ch.Read(buf, 6), 0);
                EXPECT_EQ(std::string(buf, 6), "olleh\n");
            }
            ch.Close();
            EXPECT_TRUE(ch.IsClosed());
            EXPECT_FALSE(ch.ssl());
        }
        EXPECT_EQ(CountFds(), fds);
    }
}

// The server sends a megabyte in full-size records while the channel reads through a
// 100-byte ring, so most bytes are already decrypted inside OpenSSL when asked for; then the
// channel sends a megabyte back and closes with a close notification.
TEST_F(ChannelTls, MegabyteBothWaysThroughASmallRing) {
    const TlsCert cert = ca.Issue("server");
    const size_t n = 1 << 20;
    for (const char* version : {"1.3", "1.2"}) {
        SCOPED_TRACE(version);
        int port = 0;
        auto peer = StartPython(cert, version, "swap", &port);
        ASSERT_GT(port, 0);
        Channel ch(100);
        ch.SetTimeout(10);
        ASSERT_EQ(ch.Open("127.0.0.1", port), 0);
        ASSERT_EQ(ch.ConvertToSSLChannel(false), 0);
        EXPECT_EQ(peer->WaitFor("VERSION "), std::string("TLSv") + version);
        // The count is only eight bytes and would stay in the write buffer without the flush,
        // leaving both sides waiting for each other.
        ASSERT_EQ(ch.WriteInt64(n), 0);
        ASSERT_EQ(ch.FlushWrite(0), 0);

        std::string got(n, '\0');
        // Each read asks for ten times the ring's size, so one call must refill it repeatedly.
        // 1048576 is not a multiple of 1000, and the last read takes 576 bytes.
        for (size_t off = 0; off < n; off += 1000) {
            unsigned len = static_cast<unsigned>(std::min<size_t>(1000, n - off));
            ASSERT_EQ(ch.Read(got.data() + off, len), 0) << "at " << off;
        }
        // Compared inside EXPECT_TRUE so that a mismatch does not print two megabyte strings.
        EXPECT_TRUE(got == Pattern(0, n, 1)) << "the received stream differs";

        const std::string out = Pattern(0, n, 2);
        // Blocks as large as the whole ring, with a last one of 1048576 - 1048500 = 76 bytes.
        for (size_t off = 0; off < n; off += 100) {
            ASSERT_EQ(ch.Write(out.data() + off, 100 < n - off ? 100 : static_cast<unsigned>(n - off)), 0);
        }
        ASSERT_EQ(ch.FlushWrite(0), 0);
        EXPECT_EQ(peer->WaitFor("RECEIVED "), Sha256Hex(out));
        // Close has to come before the wait, since the peer's CLOSE line reports how the session
        // ended.
        ch.Close();
        EXPECT_EQ(peer->WaitFor("CLOSE "), "clean") << "Close sends one close notification";
    }
}

TEST_F(ChannelTls, WriteToAClosedPeerFailsAndTheProcessLives) {
    const TlsCert cert = ca.Issue("server");
    struct Case {
        const char* name;
        bool tls;
        int rc;
    };
    // A failed system call inside OpenSSL's write is a system failure; a plain send that
    // fails is an I/O failure.
    const Case cases[] = {{"plain", false, ERR_IO}, {"TLS", true, ERR_SYS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        std::unique_ptr<Child> peer;
        int port = listener.port;
        // Replaces the listener's port with the Python peer's; the plain case keeps the listener.
        if (c.tls) peer = StartPython(cert, "1.3", "close", &port);
        Channel ch(0x14000);
        ch.SetTimeout(5);
        ASSERT_EQ(ch.Open("127.0.0.1", port), 0);
        if (c.tls) {
            ASSERT_EQ(ch.ConvertToSSLChannel(false), 0);
            // A VERSION line shows that the peer finished its handshake. Waiting for the process
            // to exit then ensures that its socket is closed before the first write.
            ASSERT_NE(peer->WaitFor("VERSION "), "");
            while (peer->Alive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            close(listener.Accept());
        }
        int r = 0;
        std::string block(4096, 'x');
        Clock::time_point start = Clock::now();
        // The first write after the peer has closed can still succeed, because the kernel only
        // learns of the close from the reply. Hence the loop, bounded at five seconds. Reaching
        // the check below also shows that no SIGPIPE ended the process.
        while (r == 0 && SecondsSince(start) < 5) {
            r = ch.Write(block.data(), static_cast<unsigned>(block.size()));
            if (r == 0) r = ch.FlushWrite(0);
        }
        EXPECT_EQ(r, c.rc);
        ch.Close();
    }
}

TEST_F(ChannelTls, ConversionIsRefusedWhereItCannotBeTrusted) {
    // Plain bytes already read past the last message would pass as decrypted data.
    Listener listener;
    {
        TestChannel ch(64);
        ASSERT_EQ(ch.Open("127.0.0.1", listener.port), 0);
        int server = listener.Accept();
        ASSERT_TRUE(SendAll(server, "ok+early"));
        char two[2];
        // Two of the eight bytes are asked for, but the channel takes in more from the socket, so
        // part of "+early" is already buffered when the conversion is tried.
        ASSERT_EQ(ch.Read(two, 2), 0);
        ASSERT_GT(ch.rs(), 0u);
        EXPECT_EQ(ch.ConvertToSSLChannel(false), ERR_IO);
        EXPECT_FALSE(ch.ssl());
        EXPECT_FALSE(ch.IsClosed());
        EXPECT_EQ(Available(server), 0u) << "no handshake was started";
        close(server);
    }
    {
        TestChannel ch(64);
        ASSERT_EQ(ch.Open("127.0.0.1", listener.port), 0);
        int server = listener.Accept();
        EXPECT_EQ(ch.ConvertToSSLChannel(true), ERR_IO) << "server mode is not built";
        EXPECT_FALSE(ch.IsClosed());
        close(server);
    }
    // An adopted socket carries no name to check the server's certificate against.
    {
        SocketPair sp;
        TestChannel ch(64);
        ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
        EXPECT_EQ(ch.ConvertToSSLChannel(false), ERR_IO);
        // Nothing reached the other end, so the refusal came before any handshake byte was sent.
        EXPECT_EQ(Available(sp.fd[1]), 0u);
    }
}

TEST_F(ChannelTls, MuteServerHandshakeGivesUp) {
    Listener mute;  // the TCP connect completes in its queue; no TLS byte ever comes back
    int fds = CountFds();
    {
        Channel ch(64);
        ch.SetTimeout(2);
        ASSERT_EQ(ch.Open("127.0.0.1", mute.port), 0);
        Clock::time_point start = Clock::now();
        // A handshake that runs out of time reports ERR_IO. The lower bound below shows that the
        // channel really waited its two seconds, the upper one that it did not start a second full
        // wait.
        EXPECT_EQ(ch.ConvertToSSLChannel(false), ERR_IO);
        double took = SecondsSince(start);
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 4.0);
    }
    // There is no Close call above, so the destructor alone must release the socket after the
    // failed handshake.
    EXPECT_EQ(CountFds(), fds);
}

}  // namespace
