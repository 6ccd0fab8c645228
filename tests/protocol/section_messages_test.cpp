// Section protocol messages against the Python section peer: the TLS requests and their
// replies, and file transfer in both block sizes, whole and resumed.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "include/error-code.h"
#include "protocol/proto-common-message.h"
#include "protocol/proto-common-section.h"
#include "tests/protocol/section_fixture.h"

using sectiontest::Bytes;
using sectiontest::ChannelPair;
using sectiontest::Hex;
using sectiontest::SectionPeer;

namespace {

// The bytes depend on position alone, so a shorter pattern is a prefix of a longer one. The i *
// 131 term repeats every 256 bytes and would make all blocks alike, because both block sizes are
// multiples of 256; i / 251 adds a slow drift. Byte 0 is 0, while byte 8192 is 0 + 32 = 32, so a
// repeated or swapped block shows up in a comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// Large contents are compared without printing them.
::testing::AssertionResult SameContent(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // When one string is a prefix of the other, the scan stops at the shorter length, and that is
    // the position reported.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size()
                                         << " expected, first difference at " << i;
}

// Returns an empty string on success, so that ASSERT_EQ against "" stops the calling test with a
// readable message when the connection fails.
std::string Connect(Channel& ch, const SectionPeer& peer) {
    ch.SetTimeout(10);
    return ch.Open("127.0.0.1", peer.port) == 0 ? "" : "connect failed";
}

TEST(SectionTlsRequest, SectionFormReplyCodes) {
    // Section 1 of the reply holds the result: 1 succeeds, 2 and 10 have their own codes, and
    // other values such as 5 or 200 give ERR_SYS. A reply with another command, magic or first
    // section is ERR_PROTO, and one cut off before section 46 is ERR_IO. The raw case is a header
    // with magic 1, version 60 (3c), command 22 (16) and length 0, so only its magic is wrong.
    struct Case {
        const char* reply;  // the peer's steps after reading the request
        int rc;
    } cases[] = {
        {R"(["send_header", 22], ["send_u", 1, 1], ["send_u", 46, 5])", 0},
        {R"(["send_header", 22], ["send_u", 1, 2], ["send_u", 46, 5])", ERR_SERVER},
        {R"(["send_header", 22], ["send_u", 1, 5], ["send_u", 46, 5])", ERR_SYS},
        // An upgrade reply carries no option section: the reader must not wait for one.
        {R"(["send_header", 22], ["send_u", 1, 10])", ERR_VERSION},
        {R"(["send_header", 22], ["send_u", 1, 200], ["send_u", 46, 5])", ERR_SYS},
        {R"(["send_header", 21], ["send_u", 1, 1], ["send_u", 46, 5])", ERR_PROTO},
        {R"(["send_raw", "000000013c160000"])", ERR_PROTO},
        {R"(["send_header", 22], ["send_u", 46, 1])", ERR_PROTO},
        {R"(["send_header", 22], ["send_u", 1, 1], ["close"])", ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // The reply is a bare list of steps without outer brackets, so it can be spliced in after
        // the three steps that read the request.
        SectionPeer peer(std::string(R"([["header"], ["str", 41], ["u", 45], )") + c.reply + "]");
        Channel ch(0x14000);
        ASSERT_EQ(Connect(ch, peer), "");
        EXPECT_EQ(ProtoWriteSSLServiceRequest2OLD(ch, SSLServiceReq{ProtocolVersion{60, 0, 1}, 3}), c.rc);
        ch.Close();
        // Only the reading steps add to the result, so the expected request is the same whatever
        // the reply: {60, 0, 1} travels as the string "60.0.1" in section 41 and the option 3 in
        // section 45.
        EXPECT_EQ(peer.result(),
                  R"([{"magic": 1587611587, "version": 60, "cmd": 22, "len": 0}, "60.0.1", 3])");
    }
}

TEST(SectionTlsRequest, MapFormReadsTheWholeCode) {
    // Unlike the section form, code 1 is an error here, since success is told by "type". The wide
    // codes are 12290 = 0x3002 and 2570 = 0x0A0A, which would pass for 2 and 10 if cut to one
    // byte. An error without a code still fails, with ERR_SYS.
    struct Case {
        const char* reply;
        int rc;
    } cases[] = {
        {R"({"type": "ok"})", 0},
        {R"({"error": {"code": 2}})", ERR_SERVER},
        {R"({"error": {"code": 10}})", ERR_VERSION},
        {R"({"error": {"code": 1}})", ERR_SYS},
        {R"({"error": {"code": 7}})", ERR_SYS},
        // Wide server numbers whose low byte is 2 or 10 are not those codes.
        {R"({"error": {"code": 12290}})", ERR_SYS},
        {R"({"error": {"code": 2570}})", ERR_SYS},
        {R"({"error": {}})", ERR_SYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        SectionPeer peer(std::string(R"([["header"], ["map"], ["send_map", )") + c.reply + "]]");
        Channel ch(0x14000);
        ASSERT_EQ(Connect(ch, peer), "");
        EXPECT_EQ(ProtoWriteSSLServiceRequest2(ch, SSLServiceReq{ProtocolVersion{60, 1, 2}, 4}), c.rc);
        ch.Close();
        // {60, 1, 2} becomes major 60, minor 1, build 2, and the option 4 becomes ssl_option. The
        // agent entry does not come from the arguments.
        EXPECT_EQ(peer.result(),
                  R"([{"magic": 1587611587, "version": 60, "cmd": 22, "len": 0}, )"
                  R"({"action": "encrypt_channel", "agent": {"platform": "Windows", "version": )"
                  R"({"build": 2570, "major": 2, "minor": 1}}, "proto_ver": {"build": 2, "major": 60, )"
                  R"("minor": 1}, "ssl_option": 4}])");
    }
}

TEST(SectionFile, SendersAgainstThePeer) {
    // These sizes lie on and next to the block limits: nothing, one byte, one under, exactly one
    // block, and one over.
    const size_t sizes[] = {0, 1, 8191, 8192, 8193, 57344, 57345};
    for (size_t size : sizes) {
        for (int form = 1; form <= 2; ++form) {
            SCOPED_TRACE(std::to_string(size) + (form == 1 ? " ProtoWriteFile" : " ProtoWriteFile2"));
            unsigned block = form == 1 ? kProtoFileBlock : kProtoFileBlock2;
            // The "eof" step yields the final true in the result, which shows that nothing follows
            // the last block.
            SectionPeer peer(R"([["file", )" + std::to_string(block) + R"(, "out"], ["eof"]])");
            std::string in = peer.dir / "in";
            const std::string content = Pattern(size);
            testsupport::WriteFile(in, content);
            Channel ch(0x14000);
            ASSERT_EQ(Connect(ch, peer), "");
            int rc = form == 1 ? ProtoWriteFile(ch, 9, ustring(in.c_str()))
                               : ProtoWriteFile2(ch, 9, ustring(in.c_str()), 0);
            EXPECT_EQ(rc, 0);
            // The channel must be closed before the result is read, because the script ends by
            // waiting for the end of the stream.
            ch.Close();
            std::string lens, ids;
            // Builds the block numbers and lengths the peer should see. With 8192-byte blocks,
            // 8193 bytes give ids 0, 1 and lens 8192, 1; an empty file leaves both lists empty.
            for (size_t done = 0, k = 0; done < size; done += block, ++k) {
                lens += (lens.empty() ? "" : ", ") + std::to_string(std::min<size_t>(block, size - done));
                ids += (ids.empty() ? "" : ", ") + std::to_string(k);
            }
            EXPECT_EQ(peer.result(), R"([{"kind": 9, "size": )" + std::to_string(size) + R"(, "ids": [)" +
                                         ids + R"(], "lens": [)" + lens + R"(]}, true])");
            EXPECT_TRUE(SameContent(testsupport::ReadFile(peer.dir / "out"), content));
        }
    }
}

TEST(SectionFile, ReceiversAgainstThePeer) {
    // The block size is the sender's choice, so a receiver with the larger buffer must also accept
    // 8192-byte blocks; the last case is the reverse and fails.
    struct Case {
        size_t size;
        unsigned block;  // the peer's block size
        bool second;     // ProtoReadFile2 (57,344-byte blocks) rather than ProtoReadFile
        int rc;
    } cases[] = {
        {0, 8192, false, 0},      {8193, 8192, false, 0},   {57345, 8192, false, 0},
        {0, 57344, true, 0},      {57345, 57344, true, 0},  {8193, 8192, true, 0},
        // Blocks larger than the receiver's buffer are refused before they are read.
        {8193, 57344, false, ERR_PROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in blocks of " + std::to_string(c.block) +
                     (c.second ? " by ProtoReadFile2" : " by ProtoReadFile"));
        SectionPeer peer(R"([["send_file", 4, "in", )" + std::to_string(c.block) + "]]");
        const std::string content = Pattern(c.size);
        testsupport::WriteFile(peer.dir / "in", content);
        std::string out = peer.dir / "out";
        // The old content must not survive an offset of 0. The empty transfers depend on this
        // most, as no block arrives to overwrite it.
        testsupport::WriteFile(out, "stale content to be replaced");
        Channel ch(0x14000);
        ASSERT_EQ(Connect(ch, peer), "");
        uint8_t kind = 0;
        int rc = c.second ? ProtoReadFile2(ch, kind, ustring(out.c_str()), 0)
                          : ProtoReadFile(ch, kind, ustring(out.c_str()));
        EXPECT_EQ(rc, c.rc);
        ch.Close();
        EXPECT_EQ(peer.result(), "[]");
        // After a refused transfer neither the kind nor the file's content is checked.
        if (c.rc == 0) {
            EXPECT_EQ(kind, 4);
            EXPECT_TRUE(SameContent(testsupport::ReadFile(out), content));
        }
    }
}

TEST(SectionFile, ResumeFromAnOffset) {
    const std::string content = Pattern(70000);

    // The sender starts at the offset; the size announced is the whole file's.
    {
        // The peer already holds the first 60000 bytes, so 70000 - 60000 = 10000 remain. They fit
        // in one block, and its number starts again at 0 rather than following from the offset.
        SectionPeer peer(R"([["file", 57344, "out", 60000], ["eof"]])");
        testsupport::WriteFile(peer.dir / "in", content);
        testsupport::WriteFile(peer.dir / "out", content.substr(0, 60000));
        Channel ch(0x14000);
        ASSERT_EQ(Connect(ch, peer), "");
        EXPECT_EQ(ProtoWriteFile2(ch, 1, ustring((peer.dir / "in").c_str()), 60000), 0);
        ch.Close();
        EXPECT_EQ(peer.result(), R"([{"kind": 1, "size": 70000, "ids": [0], "lens": [10000]}, true])");
        EXPECT_TRUE(SameContent(testsupport::ReadFile(peer.dir / "out"), content));
    }
    // The receiver appends after the bytes it has.
    {
        // The 69000 bytes after offset 1000 exceed one block, so they arrive as 57344 and 11656
        // and the append is tested across a block boundary.
        SectionPeer peer(R"([["send_file", 2, "in", 57344, 1000]])");
        testsupport::WriteFile(peer.dir / "in", content);
        std::string out = peer.dir / "out";
        testsupport::WriteFile(out, content.substr(0, 1000));
        Channel ch(0x14000);
        ASSERT_EQ(Connect(ch, peer), "");
        uint8_t kind = 0;
        EXPECT_EQ(ProtoReadFile2(ch, kind, ustring(out.c_str()), 1000), 0);
        ch.Close();
        EXPECT_EQ(peer.result(), "[]");
        EXPECT_TRUE(SameContent(testsupport::ReadFile(out), content));
    }
}

TEST(SectionFile, OffsetEdges) {
    testsupport::TempDir dir;
    const std::string content = Pattern(100);
    testsupport::WriteFile(dir / "f", content);
    const ustring path((dir / "f").c_str());

    // An offset at the size sends the two head sections and no block.
    {
        ChannelPair p;
        EXPECT_EQ(ProtoWriteFile2(p.ch, 3, path, 100), 0);
        // 19 is section 25 with the kind 3; 15 is section 21 with the size in eight bytes, 0x64 =
        // 100. The full size is announced although nothing is left to send.
        EXPECT_EQ(Hex(p.sent()), "1903" "150000000000000064");
    }
    // One beyond it fails after the head sections.
    {
        ChannelPair p;
        EXPECT_EQ(ProtoWriteFile2(p.ch, 3, path, 101), ERR_SYS);
    }
    // An empty file: the head sections only.
    {
        testsupport::WriteFile(dir / "empty", "");
        ChannelPair p;
        EXPECT_EQ(ProtoWriteFile(p.ch, 3, ustring((dir / "empty").c_str())), 0);
        EXPECT_EQ(Hex(p.sent()), "1903" "150000000000000000");
    }
    // A missing file.
    {
        ChannelPair p;
        EXPECT_EQ(ProtoWriteFile(p.ch, 3, ustring((dir / "missing").c_str())), ERR_SYS);
        // No head section goes out for a file that cannot be opened, so the receiver never sees
        // the start of a transfer.
        EXPECT_EQ(Hex(p.sent()), "");
    }
    // A receiver whose file does not have the offset's length fails before reading anything.
    {
        testsupport::WriteFile(dir / "partial", content.substr(0, 99));
        ChannelPair p;
        // Only the kind is fed, so that the read of section 25 below can find it still waiting in
        // the channel.
        p.feed(Bytes("19 03"));
        uint8_t kind = 0;
        EXPECT_EQ(ProtoReadFile2(p.ch, kind, ustring((dir / "partial").c_str()), 100), ERR_SYS);
        uint8_t next = 0;
        EXPECT_EQ(ProtoReadSection(p.ch, 25, next), 2) << "the channel was not read";
        EXPECT_TRUE(SameContent(testsupport::ReadFile(dir / "partial"), content.substr(0, 99)));
    }
    // A local part longer than the announced file is not taken for a finished transfer.
    {
        testsupport::WriteFile(dir / "longer", content);
        ChannelPair p;
        // The announced size is 0x32 = 50, less than the 100 bytes already held.
        p.feed(Bytes("19 03 15 0000000000000032"));
        uint8_t kind = 0;
        EXPECT_EQ(ProtoReadFile2(p.ch, kind, ustring((dir / "longer").c_str()), 100), ERR_PROTO);
        EXPECT_TRUE(SameContent(testsupport::ReadFile(dir / "longer"), content));
    }
    // An empty file received: sections 25 and 21 with size 0 create it.
    {
        ChannelPair p;
        p.feed(Bytes("19 05 15 0000000000000000"));
        uint8_t kind = 0;
        EXPECT_EQ(ProtoReadFile(p.ch, kind, ustring((dir / "new").c_str())), 0);
        EXPECT_EQ(kind, 5);
        EXPECT_EQ(testsupport::ReadFile(dir / "new"), "");
    }
}

TEST(SectionFile, BrokenTransfers) {
    testsupport::TempDir dir;
    const ustring out((dir / "out").c_str());
    // Section 24 (18) carries the block number and section 22 (16) a two-byte length and the data.
    // In the first case three bytes exceed the size of 2, and none of them is written. In the
    // second, "ab" is complete and stays, while the next block promises two bytes and has one. The
    // cases share one output file, so the empty result of the third also shows that the "ab" left
    // by the second was cleared.
    struct Case {
        const char* name;
        const char* bytes;
        int rc;
        const char* kept;  // what the file holds afterwards (hex)
    } cases[] = {
        // A block that would take the file past its announced size.
        {"block beyond the size", "19 01 15 0000000000000002 18 00000000 16 0003 616263", ERR_PROTO, ""},
        {"truncated block", "19 01 15 0000000000000004 18 00000000 16 0002 6162 18 00000001 16 0002 63",
         ERR_IO, "6162"},
        {"wrong section for the block number", "19 01 15 0000000000000001 16 0001 61", ERR_PROTO, ""},
        {"no size", "19 01", ERR_IO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        p.feed(Bytes(c.bytes));
        // Ends the input, so that a case which runs out of bytes gets ERR_IO instead of waiting
        // for more.
        p.end();
        uint8_t kind = 0;
        EXPECT_EQ(ProtoReadFile(p.ch, kind, out), c.rc);
        EXPECT_EQ(Hex(testsupport::ReadFile(dir / "out")), c.kept) << "a failed transfer keeps what it wrote";
    }
}

}  // namespace
