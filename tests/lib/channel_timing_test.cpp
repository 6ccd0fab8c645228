// Channel time-outs and the abort flag: a dripping peer keeps a transfer alive, a silent one
// makes it give up after channel_timeout, and an abort set by another thread ends a blocked
// read, flush, connect or handshake within about a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "tests/lib/channel_fixtures.h"

using namespace channeltest;

namespace {

// A listener whose accept queue is full: further connects get no answer at all.
struct BlackHole {
    Listener listener{0};
    std::vector<int> queued;
    BlackHole() {
        for (int i = 0; i < 8; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(listener.port));
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            queued.push_back(s);
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) return;  // this one hangs: the queue is full
        }
        ADD_FAILURE() << "the listener kept accepting connections into its queue";
    }
    ~BlackHole() {
        for (int s : queued) close(s);
    }
};

TEST(ChannelTimeouts, DrippingPeerNeverTimesOut) {
    SocketPair sp;
    Channel ch(64);
    ch.SetTimeout(1);
    ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
    std::thread peer([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            SendAll(sp.fd[1], std::string(1, static_cast<char>('a' + i)));
        }
    });
    char buf[8];
    EXPECT_EQ(ch.Read(buf, 8), 0);
    peer.join();
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
}

TEST(ChannelTimeouts, SilentPeerGivesUpAfterTheGiveUpTime) {
    struct Case {
        const char* name;
        std::function<int(Channel&)> op;
    };
    const Case cases[] = {
        {"read",
         [](Channel& ch) {
             char buf[4];
             return ch.Read(buf, 4);
         }},
        {"flush to a peer that never reads",
         [](Channel& ch) {
             // Fill the socket buffers until a flush cannot complete.
             std::string block(0x14000, 'x');
             for (int i = 0; i < 1000; ++i) {
                 int r = ch.Write(block.data(), static_cast<unsigned>(block.size()));
                 if (r == 0) r = ch.FlushWrite(0);
                 if (r != 0) return r;
             }
             return 0;
         }},
        {"blocks sent beside pending bytes to a peer that never reads",
         [](Channel& ch) {
             std::string block(0x14000, 'x');
             for (int i = 0; i < 1000; ++i) {
                 int r = ch.Write(block.data(), static_cast<unsigned>(block.size()));
                 if (r != 0) return r;
             }
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        Channel ch(0x14000);
        ch.SetTimeout(2);
        ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(c.op(ch), ERR_TIMEOUT);
        double took = SecondsSince(start);
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 4.0);
        EXPECT_FALSE(ch.IsClosed()) << "a failed transfer leaves the channel to its owner";
        ch.ClearWrite();  // nothing more to flush into the stalled peer on close
    }
}

// A socket adopted as it is (blocking) is asked without blocking too: a silent peer still
// makes a read give up, and bytes already queued are taken without a wait.
TEST(ChannelTimeouts, BlockingSocketReadsWithoutBlocking) {
    SocketPair sp;
    Channel ch(64);
    ch.SetTimeout(1);
    ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), false), 0);
    SendAll(sp.fd[1], "abcd");
    char buf[4];
    ASSERT_EQ(ch.Read(buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ch.Read(buf, 4), ERR_TIMEOUT);
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

TEST(ChannelTimeouts, UnansweredConnectGivesUpWithErrIo) {
    BlackHole hole;
    int fds = CountFds();
    Channel ch(64);
    ch.SetTimeout(2);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ch.Open("127.0.0.1", hole.listener.port), ERR_IO);
    double took = SecondsSince(start);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(CountFds(), fds);
}

// The connect time-out in milliseconds ends an unanswered connect well before a whole wait
// round, and leaves a connect that is answered alone.
TEST(ChannelTimeouts, ConnectTimeoutInMillisecondsCutsTheWaitShort) {
    BlackHole hole;
    int fds = CountFds();
    Channel ch(64);
    ch.SetConnectTimeoutMs(150);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ch.Open("127.0.0.1", hole.listener.port), ERR_IO);
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.14);
    EXPECT_LT(took, 0.6);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(CountFds(), fds);

    Listener open;
    EXPECT_EQ(ch.Open("127.0.0.1", open.port), 0);
    ch.Close();
}

TEST(ChannelAbort, FlagSetBeforehandStopsAtOnce) {
    SocketPair sp;
    Channel ch(64);
    ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
    std::atomic<int> abort{0};
    ch.SetFlag(&abort);
    ASSERT_EQ(ch.Write("abc", 3), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0) << "a zero flag changes nothing";
    ASSERT_TRUE(SendAll(sp.fd[1], "xyz"));
    ASSERT_EQ(ch.ReadMore(3), 0);

    abort = 1;
    ASSERT_EQ(ch.Write("def", 3), 0);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ch.FlushWrite(0), ERR_INT);
    EXPECT_EQ(ch.ReadMore(1), ERR_INT);
    EXPECT_LT(SecondsSince(start), 0.5);
    char buf[3];
    EXPECT_EQ(ch.Read(buf, 3), 0) << "buffered bytes are delivered without a wait";

    ch.SetFlag(nullptr);
    EXPECT_EQ(ch.FlushWrite(0), 0);
    std::string got;
    ASSERT_TRUE(RecvAll(sp.fd[1], &got, 6));
    EXPECT_EQ(got, "abcdef");
}

// Each blocked operation waits with no give-up time; only the flag can end it, at the next of
// the channel's one-second wait rounds. How late that is also depends on when a loaded
// machine runs the thread again, so a case is timed up to three times and its quickest run
// counts: an operation that does not heed the flag is late every time.
TEST(ChannelConcurrency, AbortFromAnotherThreadEndsBlockedOperations) {
    struct Case {
        const char* name;
        std::function<int(Channel&)> op;
    };
    BlackHole hole;
    Listener mute_server;  // completes the TCP connect, never says a TLS word
    const Case cases[] = {
        {"read",
         [&](Channel& ch) {
             SocketPair silent;
             int r = ch.Open(silent.TakeChannelEnd(), true);
             char buf[4];
             return r ? r : ch.Read(buf, 4);
         }},
        {"flush",
         [&](Channel& ch) {
             SocketPair silent;
             int r = ch.Open(silent.TakeChannelEnd(), true);
             std::string block(64, 'x');
             while (r == 0) {
                 r = ch.Write(block.data(), static_cast<unsigned>(block.size()));
                 if (r == 0) r = ch.FlushWrite(0);
             }
             ch.ClearWrite();
             return r;
         }},
        {"blocks sent beside pending bytes",
         [&](Channel& ch) {
             SocketPair silent;
             int r = ch.Open(silent.TakeChannelEnd(), true);
             std::string block(64, 'x');
             while (r == 0) r = ch.Write(block.data(), static_cast<unsigned>(block.size()));
             ch.ClearWrite();
             return r;
         }},
        {"connect", [&](Channel& ch) { return ch.Open("127.0.0.1", hole.listener.port); }},
        {"handshake",
         [&](Channel& ch) {
             int r = ch.Open("127.0.0.1", mute_server.port);
             return r ? r : ch.ConvertToSSLChannel(false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double best = 1e9;
        for (int attempt = 0; attempt < 3 && best >= 1.5; ++attempt) {
            int fds = CountFds();
            std::atomic<int> abort{0};
            std::atomic<long long> set_at{0};
            {
                Channel ch(64);
                ch.SetTimeout(0);
                ch.SetFlag(&abort);
                std::thread setter([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    set_at = Clock::now().time_since_epoch().count();
                    abort = 1;
                });
                int r = c.op(ch);
                long long ended = Clock::now().time_since_epoch().count();
                setter.join();
                EXPECT_EQ(r, ERR_INT);
                best = std::min(best, std::chrono::duration<double>(
                                          Clock::duration(ended - set_at)).count());
                ch.SetFlag(nullptr);
            }
            EXPECT_LE(CountFds(), fds) << "descriptors left behind";
        }
        EXPECT_LT(best, 1.5) << "the abort took " << best << " s at best";
    }
}

}  // namespace
