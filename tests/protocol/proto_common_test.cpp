// Request header: bytes per command, written only with the request's one flush, the reader's
// magic check and time-out, and the name and version tables.
#include "protocol/proto-common.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "include/error-code.h"
#include "lib/channel.h"
#include "protocol/object.h"
#include "protocol/stream.h"
#include "tests/support/hex.h"

namespace {

// A channel that shows its give-up time-out.
class PeekChannel : public Channel {
public:
    PeekChannel() : Channel(0x14000) {}
    unsigned Timeout() const { return channel_timeout; }
};

// A connected socket pair: the channel adopts one end and closes it, while raw belongs to the test
// and is closed by the destructor. The time-out of 5 seconds is the starting value against which
// the tests detect a change.
struct Pair {
    PeekChannel ch;
    int raw = -1;
    Pair() {
        int sv[2];
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        EXPECT_EQ(ch.Open(sv[0], true), 0);
        raw = sv[1];
        ch.SetTimeout(5);
    }
    ~Pair() {
        ch.Close();
        close(raw);
    }
    // Collects bytes until none arrive for 50 ms or the other end closes. An empty result
    // therefore means silence for that long, and a caller expecting nothing pays the full wait.
    std::string Available() {
        std::string out;
        pollfd p{raw, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(raw, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

using testsupport::Hex;

TEST(ProtoHeader, WrittenWithTheRequestInOneFlush) {
    // The eight header bytes are the magic 5ea107c3, the version 3c (60), the command and a
    // two-byte length, here 0. Command 0x0e, for example, is 14.
    struct Case {
        uint8_t cmd;
        const char* hex;
    } cases[] = {
        {SCMD_REQUEST_CONNECT, "5ea107c33c0e0000"},
        {SCMD_EVT_RECV_4, "5ea107c33c170000"},
        {SCMD_RESUME_TRANSFER, "5ea107c33c1b0000"},
        {SCMD_EVT_PULL, "5ea107c33c060000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Pair p;
        ASSERT_EQ(ProtoWriteHeader(p.ch, 0, c.cmd), 0);
        EXPECT_EQ(p.Available(), "");  // nothing leaves before the map's flush
        PObject request;
        request["_action"] = "connect";
        PStream s;
        ASSERT_EQ(s.Send(p.ch, request), 0);
        // The map opens with 42 and closes with 40; each string is 10, a two-byte length and its
        // characters. The key set as "_action" travels as "action", six bytes without the
        // underscore.
        EXPECT_EQ(Hex(p.Available()),
                  std::string(c.hex) + "42" "100006616374696f6e" "100007636f6e6e656374" "40");
    }
}

TEST(ProtoHeader, ReaderChecksMagicAfterWholeHeader) {
    // The byte strings carry an explicit length of 9, since they contain zero bytes. The length
    // field is big-endian: 00 07 is 7 and 01 00 is 256. A version other than 60 is reported, not
    // refused, and the bad-magic row still delivers command 14 and version 60 along with its
    // error.
    struct Case {
        const char* name;
        std::string bytes;
        int rc;
        uint8_t cmd, version;
        uint16_t len;
    } cases[] = {
        {"good", std::string("\x5e\xa1\x07\xc3\x3c\x0e\x00\x07X", 9), 0, 14, 60, 7},
        {"other version passes", std::string("\x5e\xa1\x07\xc3\x3d\x02\x01\x00X", 9), 0, 2, 61, 256},
        {"bad magic", std::string("\x00\x00\x00\x01\x3c\x0e\x00\x00X", 9), ERR_PROTO, 14, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_EQ(write(p.raw, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // Starts at a value that no row expects, so even the expected length 0 proves that the
        // reader stored something.
        uint16_t len = 0xFFFF;
        uint8_t cmd = 0, version = 0;
        EXPECT_EQ(ProtoReadHeader(p.ch, len, cmd, version), c.rc);
        EXPECT_EQ(cmd, c.cmd);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(len, c.len);
        // Raised from the 5 seconds set by Pair, even when the magic turns out wrong.
        EXPECT_EQ(p.ch.Timeout(), 10u);
        unsigned char next = 0;
        ASSERT_EQ(p.ch.ReadByte(&next), 0);  // all 8 header bytes were consumed
        EXPECT_EQ(next, 'X');
    }
    Pair closed;
    // Ends only the sending direction, so the reader meets the end of the stream at once and does
    // not wait for its time-out.
    shutdown(closed.raw, SHUT_WR);
    uint16_t len;
    uint8_t cmd, version;
    EXPECT_EQ(ProtoReadHeader(closed.ch, len, cmd, version), ERR_IO);
    EXPECT_EQ(closed.ch.Timeout(), 5u);  // the time-out changes only once the magic arrived
}

TEST(ProtoTables, NamesVersionsAndResults) {
    EXPECT_STREQ(ProtoCmd2String(0), "Unknown command");
    EXPECT_STREQ(ProtoCmd2String(SCMD_REQUEST_CONNECT), "SCMD_REQUEST_CONNECT");
    EXPECT_STREQ(ProtoCmd2String(22), "SCMD_REQUEST_SSL_2");
    EXPECT_STREQ(ProtoCmd2String(23), "SCMD_PKG_VER_QUERY");
    EXPECT_STREQ(ProtoCmd2String(24), "SCMD_GET_FOLDER_LIST");
    EXPECT_STREQ(ProtoCmd2String(27), "Unknown command");
    EXPECT_STREQ(ProtoCmd2String(255), "Unknown command");

    // Both sides of each limit are tried: below 60 the server is too old, 60 matches, 61 to 69
    // differ but are supported, and from 70 on the client is too old.
    const std::pair<int, int> checks[] = {{59, PV_UNSUPPORT_OLD_SERVER}, {0, PV_UNSUPPORT_OLD_SERVER},
                                          {60, PV_MATCH_SUPPORT},        {61, PV_UNMATCH_SUPPORT},
                                          {69, PV_UNMATCH_SUPPORT},      {70, PV_UNSUPPORT_OLD_CLIENT},
                                          {75, PV_UNSUPPORT_OLD_CLIENT}};
    for (auto [version, code] : checks) EXPECT_EQ(ProtoCheck(version), code) << version;

    EXPECT_STREQ(ProtoGetErroString(0), "Protocol finished successfully");
    EXPECT_STREQ(ProtoGetErroString(4), "Protocol aborted due to invalid argument");
    EXPECT_STREQ(ProtoGetErroString(5), "Unknown protocol error");
    EXPECT_STREQ(ProtoGetErroString(-1), "Unknown protocol error");

    // Literal numbers pin the values, because a shifted constant would still compile and would
    // only show up as a disagreement with the peer.
    EXPECT_EQ(SPROTO_ERR_ACCESS_DENY, 12290u);
    EXPECT_EQ(SPROTO_ERR_RESUME_NOTOKEN, 45057u);
    EXPECT_EQ(SPROTO_ERR_USER_PASSWD, 4100u);
    EXPECT_EQ(SprotoErrFamily(SPROTO_ERR_ACCESS_DENY), SprotoErrFamily(SPROTO_ERR_VIEW));
    EXPECT_EQ(SprotoErrFamily(SPROTO_ERR_UPGRADE), 0u);
    EXPECT_EQ(PROTO_VERSION, 60);
}

}  // namespace
