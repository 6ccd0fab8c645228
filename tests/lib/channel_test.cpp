// Channel over plain sockets: ring arithmetic, big-endian integers, adoption and closing,
// connect outcomes, and descriptors after failures.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/lib/channel_fixtures.h"

using namespace channeltest;

namespace {

// Marks a field that a step does not check. Heads, sizes and totals are never negative, so it
// cannot clash with an expected value.
constexpr long kAny = -1;

// One step of a ring scenario. The channel writes and the peer sends running patterns, so
// every received byte is checked for its place in the stream.
struct Step {
    char op;  // L limit sends, W write, F flush, P peer receives, N peer has nothing,
              // S peer sends, R read, M ReadMore, C peer closes
    long n = 0;
    // The code expected from W, F, R and M; the other steps ignore it.
    int rc = 0;
    // The expected state after the step: head index and fill of the write ring, the same for the
    // read ring, and for R the number of bytes delivered.
    long wh = kAny, ws = kAny, rh = kAny, rs = kAny, total = kAny;
};

struct RingCase {
    const char* name;
    unsigned capacity;
    std::vector<Step> steps;
};

// Plays the steps on a fresh socket pair and channel. Four running positions, two per direction,
// tell where in its pattern each block must start, so a lost, repeated or reordered byte shows up
// as a mismatch.
void RunRingCase(const RingCase& c) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    TestChannel ch(c.capacity);
    ch.SetTimeout(5);
    // TakeChannelEnd clears the pair's own copy of the descriptor, so only the channel closes it.
    ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
    size_t written = 0, peer_got = 0, peer_sent = 0, read = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " " << s.op << s.n);
        size_t n = static_cast<size_t>(s.n);
        // A value no step expects, so a Read that fails to set its count is caught.
        unsigned total = 12345;
        switch (s.op) {
        case 'L':
            // The limit caps each single send, not the sum: under L 4, one flush can still empty
            // the ring in several sends. L 0 lifts it.
            ch.LimitSends(static_cast<unsigned>(s.n));
            break;
        case 'W': {
            std::string data = Pattern(written, n);
            ASSERT_EQ(ch.Write(data.data(), static_cast<unsigned>(n)), s.rc);
            // A refused write must leave nothing in the stream, so the position moves only on
            // success and the next block repeats the same pattern bytes.
            if (s.rc == 0) written += n;
            break;
        }
        case 'F':
            // The argument is a minimum, so more may go out when one send covers it; 0 asks for
            // everything pending.
            ASSERT_EQ(ch.FlushWrite(static_cast<int>(s.n)), s.rc);
            break;
        case 'P': {
            std::string got;
            ASSERT_TRUE(RecvAll(sp.fd[1], &got, n));
            ASSERT_EQ(got, Pattern(peer_got, n));
            peer_got += n;
            break;
        }
        case 'N':
            // Available only peeks, so the bytes it might see stay in place for a later P step.
            ASSERT_EQ(Available(sp.fd[1]), 0u) << "the channel sent bytes it should have kept";
            break;
        case 'S':
            // Seed 1 makes the peer's stream differ from the channel's at every position, so bytes
            // from the wrong direction cannot pass unnoticed.
            ASSERT_TRUE(SendAll(sp.fd[1], Pattern(peer_sent, n, 1)));
            peer_sent += n;
            break;
        case 'R': {
            std::string buf(n + 1, '\0');
            ASSERT_EQ(ch.Read(buf.data(), static_cast<unsigned>(n), total), s.rc);
            // Checked for failing reads too: when the peer closes early, the bytes that did arrive
            // must be counted and in order.
            ASSERT_EQ(buf.substr(0, total), Pattern(read, total, 1));
            read += total;
            if (s.total != kAny) {
                EXPECT_EQ(static_cast<long>(total), s.total);
            }
            break;
        }
        case 'M':
            // Like the flush, this asks for a minimum: M 4 with 20 bytes waiting fills the whole
            // 16-byte ring.
            ASSERT_EQ(ch.ReadMore(static_cast<int>(s.n)), s.rc);
            break;
        case 'C':
            sp.ClosePeer();
            break;
        default:
            FAIL() << "unknown step";
        }
        // The ring fields are compared after every step, including those that only move the peer.
        const std::pair<long, size_t> fields[] = {
            {s.wh, ch.wh()}, {s.ws, ch.ws()}, {s.rh, ch.rh()}, {s.rs, ch.rs()}};
        const char* names[] = {"w_head", "w_size", "r_head", "r_size"};
        for (int f = 0; f < 4; ++f) {
            if (fields[f].first != kAny) {
                EXPECT_EQ(static_cast<long>(fields[f].second), fields[f].first) << names[f];
            }
        }
    }
}

TEST(ChannelRing, Scenarios) {
    // The wrapped case in numbers: 10 bytes are written and 3 sent, leaving head 3 and size 7.
    // Writing 9 more fills the ring exactly, 6 bytes at indexes 10 to 15 and 3 from index 0. F 1
    // then sends the piece from 3 to 15, 13 bytes, which leaves head 0 and size 3. An emptied ring
    // goes back to head 0: reading 14 bytes from head 8 ends at 0, not at 6.
    const RingCase cases[] = {
        {"a block of exactly the capacity is buffered without a send; one byte more is refused",
         16,
         {{'W', 16, 0, 0, 16},
          {'N'},
          {'W', 17, ERR_INVAL, 0, 16},
          {'F', 0, 0, 0, 0},
          {'P', 16}}},
        {"a block that does not fit first sends only what makes room",
         16,
         {{'L', 4},
          {'W', 12, 0, 0, 12},
          {'W', 8, 0, 4, 16},  // one 4-byte send, then 4 bytes to the end and 4 from index 0
          {'P', 4},
          {'N'},
          {'F', 0, 0, 0, 0},
          {'P', 16}}},
        {"wrapped pending bytes go out in two pieces, the part up to the end first",
         16,
         {{'L', 3},
          {'W', 10, 0, 0, 10},
          {'F', 3, 0, 3, 7},
          {'W', 9, 0, 3, 16},
          {'L', 0},
          {'F', 1, 0, 0, 3},  // the first piece runs to the ring's end
          {'F', 0, 0, 0, 0},
          {'P', 19}}},
        {"1,840 bytes into 81,000 pending flush at least 920 first",
         81920,
         {{'L', 1000},
          {'W', 81000, 0, 0, 81000},
          {'W', 1840, 0, 1000, 81840},
          {'P', 1000},
          {'N'},
          {'L', 0},
          {'F', 0, 0, 0, 0},
          {'P', 81840}}},
        {"a flush asking for more than is pending sends what there is",
         16,
         {{'W', 5}, {'F', 10, 0, 0, 0}, {'P', 5}, {'F', 0, 0, 0, 0}}},
        {"a read larger than the ring goes to the caller's buffer alone; a smaller one keeps "
         "its read-ahead",
         16,
         {{'R', 0, 0, kAny, kAny, 0, 0, 0},
          {'S', 50},
          {'R', 40, 0, kAny, kAny, 0, 0, 40},
          {'R', 5, 0, kAny, kAny, 5, 5, 5},
          {'R', 5, 0, kAny, kAny, 0, 0, 5}}},
        {"the read ring wraps and reads back in order",
         16,
         {{'S', 12},
          {'M', 12, 0, kAny, kAny, 0, 12},
          {'R', 8, 0, kAny, kAny, 8, 4},
          {'S', 10},
          {'M', 10, 0, kAny, kAny, 8, 14},
          {'R', 14, 0, kAny, kAny, 0, 0, 14}}},
        {"a peer closing mid-read gives ERR_IO with the bytes delivered counted",
         16,
         {{'S', 5}, {'C'}, {'R', 10, ERR_IO, kAny, kAny, 0, 0, 5}}},
        {"a close after more than one round still counts every delivered byte",
         16,
         {{'S', 20}, {'C'}, {'R', 40, ERR_IO, kAny, kAny, 0, 0, 20}}},
        // Plain transfers larger than the ring: a block that does not fit goes out with the
        // pending bytes straight from the caller's buffer, and reads receive into the
        // caller's buffer, with read-ahead behind them in the ring once less than the ring's
        // size is left to receive.
        {"a block that does not fit leaves the ring empty once all of it went out",
         16,
         {{'W', 12, 0, 0, 12},
          {'N'},
          {'W', 8, 0, 0, 0},
          {'P', 20},
          {'W', 16, 0, 0, 16},
          {'W', 16, 0, 0, 0},
          {'P', 32},
          {'W', 5, 0, 0, 5},
          {'N'},
          {'F', 0, 0, 0, 0},
          {'P', 5}}},
        {"reads split between the ring and the caller's buffer keep order and read-ahead",
         16,
         {{'S', 50},
          {'R', 3, 0, kAny, kAny, 3, 13, 3},
          {'R', 40, 0, kAny, kAny, 0, 0, 40},
          {'R', 7, 0, kAny, kAny, 0, 0, 7},
          {'S', 20},
          {'M', 4, 0, kAny, kAny, 0, 16},
          {'R', 18, 0, kAny, kAny, 2, 2, 18},
          {'R', 2, 0, kAny, kAny, 0, 0, 2}}},
        {"81,920-byte rings: blocks beside pending bytes, reads of several rounds",
         81920,
         {{'W', 81000, 0, 0, 81000},
          {'W', 1840, 0, 0, 0},
          {'P', 82840},
          {'W', 81920, 0, 0, 81920},
          {'N'},
          {'W', 81920, 0, 0, 0},
          {'W', 100, 0, 0, 100},
          {'F', 0, 0, 0, 0},
          {'P', 163940},
          {'S', 150000},
          {'R', 100, 0, kAny, kAny, 100, 81820, 100},
          {'R', 149000, 0, kAny, kAny, 67180, 900, 149000},
          {'R', 900, 0, kAny, kAny, 0, 0, 900},
          {'S', 150000},
          {'R', 150000, 0, kAny, kAny, 0, 0, 150000},
          {'C'},
          {'R', 1, ERR_IO, kAny, kAny, 0, 0, 0}}},
    };
    // A failed assertion leaves only RunRingCase, so the remaining cases still run, each with its
    // own sockets.
    for (const RingCase& c : cases) RunRingCase(c);
}

// An empty read touches neither the caller's buffer nor the socket, whatever the ring holds.
TEST(ChannelRing, EmptyReadTouchesNothing) {
    SocketPair sp;
    TestChannel ch(16);
    ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
    ASSERT_TRUE(SendAll(sp.fd[1], "abcde"));
    // A non-zero start shows that an empty read sets the count to 0 rather than leaving it alone.
    unsigned total = 99;
    EXPECT_EQ(ch.Read(nullptr, 0, total), 0);
    EXPECT_EQ(total, 0u);
    // Five bytes are waiting in the socket, so an empty ring proves that nothing was received.
    EXPECT_EQ(ch.rs(), 0u);
    ASSERT_EQ(ch.ReadMore(5), 0);
    // Now the ring does hold data, and the empty read must leave all five bytes there.
    EXPECT_EQ(ch.Read(nullptr, 0), 0);
    EXPECT_EQ(ch.rs(), 5u);
    ch.Close();
    // A closed channel is reported even when no bytes are asked for.
    EXPECT_EQ(ch.Read(nullptr, 0, total), ERR_IO);
}

TEST(ChannelRing, IntegersTravelBigEndian) {
    struct Case {
        int width;
        unsigned long long value;
        std::string bytes;
    };
    // Each value has its last byte at 0x80 or above, except the two-byte one, so a sign extension
    // while the bytes are put together would change the result.
    const Case cases[] = {
        {1, 0xAB, "\xAB"},
        {2, 0x1234, "\x12\x34"},
        {4, 0x01020384, std::string("\x01\x02\x03\x84", 4)},
        {8, 0x0102030405060780ULL, std::string("\x01\x02\x03\x04\x05\x06\x07\x80", 8)},
    };
    SocketPair sp;
    Channel ch(0x14000);
    ASSERT_EQ(ch.Open(sp.TakeChannelEnd(), true), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        switch (c.width) {
        case 1: ASSERT_EQ(ch.WriteByte(static_cast<unsigned char>(c.value)), 0); break;
        case 2: ASSERT_EQ(ch.WriteInt16(static_cast<unsigned short>(c.value)), 0); break;
        case 4: ASSERT_EQ(ch.WriteInt32(static_cast<unsigned>(c.value)), 0); break;
        case 8: ASSERT_EQ(ch.WriteInt64(c.value), 0); break;
        }
        // The integers wait in the ring until flushed; without this the peer would run into its
        // receive time-out.
        ASSERT_EQ(ch.FlushWrite(0), 0);
        std::string got;
        ASSERT_TRUE(RecvAll(sp.fd[1], &got, c.bytes.size()));
        EXPECT_EQ(got, c.bytes);

        // Reading is checked against the same literal bytes and not against the channel's own
        // output, so matching mistakes in both directions cannot cancel out.
        ASSERT_TRUE(SendAll(sp.fd[1], c.bytes));
        unsigned long long v = 0;
        unsigned char b;
        unsigned short s;
        unsigned u;
        switch (c.width) {
        case 1: ASSERT_EQ(ch.ReadByte(&b), 0); v = b; break;
        case 2: ASSERT_EQ(ch.ReadInt16(&s), 0); v = s; break;
        case 4: ASSERT_EQ(ch.ReadInt32(&u), 0); v = u; break;
        case 8: ASSERT_EQ(ch.ReadInt64(&v), 0); break;
        }
        EXPECT_EQ(v, c.value);
    }
    // The argument's type selects the overload, hence the suffixes and the cast: 0x0102 as a short
    // becomes 0x0201.
    EXPECT_EQ(ch.Convert(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(ch.Convert(0x01020304u), 0x04030201u);
    EXPECT_EQ(ch.Convert(static_cast<unsigned short>(0x0102)), 0x0201);

    // A short integer leaves its target alone.
    ASSERT_TRUE(SendAll(sp.fd[1], "\x01\x02"));
    sp.ClosePeer();
    unsigned target = 0xdeadbeef;
    // Two of the four bytes arrive before the peer closes, so the read starts but cannot finish.
    EXPECT_EQ(ch.ReadInt32(&target), ERR_IO);
    EXPECT_EQ(target, 0xdeadbeefu);
}

TEST(ChannelLifecycle, ClosedChannelRefusesTransfers) {
    Channel ch(64);
    char buf[4];
    unsigned total = 0;
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(ch.Read(buf, 4, total), ERR_IO);
    EXPECT_EQ(ch.Write("abc", 3), ERR_IO);
    EXPECT_EQ(ch.ReadMore(1), ERR_IO);
    EXPECT_EQ(ch.FlushWrite(0), 0);  // nothing pending: nothing to refuse
    EXPECT_EQ(ch.ConvertToSSLChannel(false), ERR_IO);
    std::string addr;
    int port;
    EXPECT_EQ(ch.GetPeerInfo(addr, port), ERR_SYS);
    // This overload returns 0 yet leaves the channel closed, so its result alone does not mean
    // that a transfer can start.
    EXPECT_EQ(ch.Open("/some/socket"), 0);
    EXPECT_TRUE(ch.IsClosed());
    ch.Close();
    EXPECT_TRUE(ch.IsClosed());
}

TEST(ChannelLifecycle, AdoptionKeepsTheFirstSocketAndLeavesFailuresToTheCaller) {
    SocketPair a, b;
    TestChannel ch(64);
    ASSERT_EQ(ch.Open(a.TakeChannelEnd(), true), 0);
    int first = ch.fd();
    int second = b.fd[0];
    // An open channel refuses a second socket. The descriptor stays with pair b, whose destructor
    // closes it.
    EXPECT_EQ(ch.Open(second, true), ERR_INVAL);
    EXPECT_EQ(ch.fd(), first);
    // The byte reaching the peer of pair a shows that the refused call did not disturb the first
    // connection.
    ASSERT_EQ(ch.Write("x", 1), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    std::string got;
    ASSERT_TRUE(RecvAll(a.fd[1], &got, 1));
    // The pair was created close-on-exec, so an open descriptor gives exactly FD_CLOEXEC, while a
    // closed one would give -1.
    EXPECT_EQ(fcntl(second, F_GETFD), FD_CLOEXEC) << "a refused socket stays open for its owner";
    ch.Close();

    TestChannel fresh(64);
    EXPECT_EQ(fresh.Open(-1, true), ERR_INVAL);
    EXPECT_EQ(fresh.Open(-1, false), ERR_INVAL);
    // A descriptor that is no socket cannot take the options: the caller keeps it.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(fresh.Open(p[0], true), ERR_SYS);
    EXPECT_TRUE(fresh.IsClosed());
    // Ownership passes only when Open succeeds, so the test has to close both pipe ends itself.
    EXPECT_NE(fcntl(p[0], F_GETFD), -1);
    close(p[0]);
    close(p[1]);
}

TEST(ChannelLifecycle, CloseSendsPendingBytesOnceAndReopensEmpty) {
    SocketPair a, b;
    TestChannel ch(64);
    ASSERT_EQ(ch.Open(a.TakeChannelEnd(), true), 0);
    ASSERT_EQ(ch.Write("hello", 5), 0);
    ch.Close();
    EXPECT_TRUE(ch.IsClosed());
    // A second Close must do nothing: the peer gets "hello" once and then the end of the stream.
    ch.Close();
    std::string got;
    ASSERT_TRUE(RecvAll(a.fd[1], &got, 5));
    EXPECT_EQ(got, "hello");
    char c;
    // recv gives 0 only at the end of the stream; a socket left open would run into the time-out
    // and give -1.
    EXPECT_EQ(recv(a.fd[1], &c, 1, 0), 0) << "the socket is closed after the flush";

    // The object opens again with empty rings.
    ASSERT_TRUE(SendAll(b.fd[1], "zz"));
    // The peer's "zz" is already waiting, but Open does not read ahead, so the read ring starts
    // empty.
    ASSERT_EQ(ch.Open(b.TakeChannelEnd(), true), 0);
    EXPECT_EQ(ch.rs(), 0u);
    EXPECT_EQ(ch.ws(), 0u);
    {
        // The destructor flushes and closes as well.
        SocketPair d;
        // Allocated on the heap so that the destructor runs at a chosen point, before the peer
        // reads. No flush or Close is called, so "bye" can only have been sent by the destructor.
        auto* owned = new TestChannel(64);
        ASSERT_EQ(owned->Open(d.TakeChannelEnd(), true), 0);
        ASSERT_EQ(owned->Write("bye", 3), 0);
        delete owned;
        ASSERT_TRUE(RecvAll(d.fd[1], &got, 3));
        EXPECT_EQ(got, "bye");
        EXPECT_EQ(recv(d.fd[1], &c, 1, 0), 0);
    }
}

// Connects that fail must fail with a code, close their socket and leave the channel closed.
TEST(ChannelConnect, Outcomes) {
    int refused_port;
    {
        // The listener closes at the end of this block, which leaves a port number with nobody
        // listening on it.
        Listener gone;
        refused_port = gone.port;
    }
    Listener live;
    struct Case {
        const char* name;
        const char* ip;
        int port;
        int rc;
    };
    // Arguments that are plainly out of range give ERR_INVAL, while text that is not a numeric
    // address gives ERR_IO; "localhost" is not resolved. The port 65536 + live.port would become
    // live.port if cut to 16 bits, and would then reach the live listener.
    const Case cases[] = {
        {"refused", "127.0.0.1", refused_port, ERR_IO},
        {"null address", nullptr, 80, ERR_INVAL},
        {"negative port", "127.0.0.1", -1, ERR_INVAL},
        {"port beyond 65535", "127.0.0.1", 65536 + live.port, ERR_INVAL},
        {"host name", "localhost", live.port, ERR_IO},
        {"malformed address", "127.0.0.1.5", live.port, ERR_IO},
        {"empty address", "", live.port, ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the channel exists and again after the failed connect, so a socket left
        // open by any failure path shows up.
        int fds = CountFds();
        Channel ch(64);
        EXPECT_EQ(ch.Open(c.ip, c.port), c.rc);
        EXPECT_TRUE(ch.IsClosed());
        EXPECT_EQ(CountFds(), fds);
    }
    // Nothing of the failures above reached the live listener.
    EXPECT_EQ(live.Accept(0), -1);

    Channel ch(64);
    // The kernel completes the connection from the listen backlog, so Open can return before this
    // same thread calls Accept.
    ASSERT_EQ(ch.Open("127.0.0.1", live.port), 0);
    int server = live.Accept();
    ASSERT_GE(server, 0);
    // Taken after the accept, so the count covers only the second, refused Open.
    int fds = CountFds();
    EXPECT_EQ(ch.Open("127.0.0.1", live.port), ERR_INVAL) << "an open channel is not replaced";
    EXPECT_EQ(CountFds(), fds);
    // 0x4142 is "AB" in ASCII with the high byte first, which also shows the byte order over TCP.
    ASSERT_EQ(ch.WriteInt16(0x4142), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    std::string got;
    ASSERT_TRUE(RecvAll(server, &got, 2));
    EXPECT_EQ(got, "AB");
    close(server);
}

}  // namespace
