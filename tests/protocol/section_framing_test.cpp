// Section framing and values: the byte forms both ways, refusals, broken input, strings,
// obfuscated strings, and the Python section peer as the other side.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "include/error-code.h"
#include "lib/log.h"
#include "protocol/proto-common-message.h"
#include "protocol/proto-common-section.h"
#include "protocol/proto-common.h"
#include "tests/protocol/section_fixture.h"

using sectiontest::Bytes;
using sectiontest::ChannelPair;
using sectiontest::Hex;
using sectiontest::SectionPeer;

namespace {

// One row drives both directions: the output of write must equal bytes, and the same bytes are
// then fed back to read. The two sides are checked against fixed data, so an error made alike in
// writer and reader cannot cancel out.
struct GoldenCase {
    const char* name;
    std::function<int(Channel&)> write;
    // Hex digits, with blanks only to set the fields apart; Bytes() ignores them.
    const char* bytes;
    // Reads the bytes back and checks the value; returns the reader's result.
    std::function<int(Channel&)> read;
    // The section readers return the bytes they consumed, id and length field included: 1 + 8 = 9
    // for a 64-bit value, 1 + 2 + 3 = 6 for "abc". Readers of a composite value return 0 on
    // success.
    int read_rc;
};

// A fixed-width section is the id byte and a big-endian value. A variable one is the id byte, a
// two-byte big-endian length and the data.
const GoldenCase kGolden[] = {
    {"u64 section 9", [](Channel& c) { return ProtoWriteSection(c, 9, uint64_t{0x0102030405060708}); },
     "09 0102030405060708",
     [](Channel& c) {
         uint64_t v = 0;
         int rc = ProtoReadSection(c, 9, v);
         EXPECT_EQ(v, 0x0102030405060708u);
         return rc;
     },
     9},
    {"u32 section 12", [](Channel& c) { return ProtoWriteSection(c, 12, uint32_t{0xDEADBEEF}); },
     "0c deadbeef",
     [](Channel& c) {
         uint32_t v = 0;
         int rc = ProtoReadSection(c, 12, v);
         EXPECT_EQ(v, 0xDEADBEEFu);
         return rc;
     },
     5},
    {"u16 section 47", [](Channel& c) { return ProtoWriteSection(c, 47, uint16_t{0xBEEF}); }, "2f beef",
     [](Channel& c) {
         uint16_t v = 0;
         int rc = ProtoReadSection(c, 47, v);
         EXPECT_EQ(v, 0xBEEF);
         return rc;
     },
     3},
    {"u8 section 1", [](Channel& c) { return ProtoWriteSection(c, 1, uint8_t{10}); }, "01 0a",
     [](Channel& c) {
         uint8_t v = 0;
         int rc = ProtoReadSection(c, 1, v);
         EXPECT_EQ(v, 10);
         return rc;
     },
     2},
    {"string section 7", [](Channel& c) { return ProtoWriteSection(c, 7, ustring("abc")); },
     "07 0003 616263",
     [](Channel& c) {
         ustring v;
         int rc = ProtoReadSection(c, 7, v);
         EXPECT_STREQ(v.c_str_utf8(), "abc");
         return rc;
     },
     6},
    {"empty string section 37", [](Channel& c) { return ProtoWriteSection(c, 37, ustring("")); },
     "25 0000",
     [](Channel& c) {
         // Starts non-empty, so the check shows that a zero-length section overwrites the old
         // text.
         ustring v("x");
         int rc = ProtoReadSection(c, 37, v);
         EXPECT_TRUE(v.empty());
         return rc;
     },
     3},
    {"data section 22", [](Channel& c) { return ProtoWriteSection(c, 22, "\x00\xff", 2); },
     "16 0002 00ff",
     [](Channel& c) {
         // Larger than the two bytes sent: the reader reports the real size through n, and the
         // rest of the buffer carries no meaning.
         char buf[4];
         unsigned n = 0;
         int rc = ProtoReadSection(c, 22, buf, sizeof(buf), n);
         EXPECT_EQ(std::string(buf, n), std::string("\x00\xff", 2));
         return rc;
     },
     5},
    {"common attribute block",
     [](Channel& c) { return ProtoWriteCommonAttributeBlock(c, CommonAttributeBlock{0x01020304}); },
     "11 01020304",
     [](Channel& c) {
         // A single section, id 0x11, but read through a composite reader, hence the result 0
         // where the plain section reader would return 5.
         CommonAttributeBlock b;
         int rc = ProtoReadCommonAttributeBlock(c, b);
         EXPECT_EQ(b.mtime, 0x01020304u);
         return rc;
     },
     0},
    {"view", [](Channel& c) { return ProtoWriteView(c, View{5, ustring("v")}); },
     "24 0000000000000005 25 0001 76",
     [](Channel& c) {
         // Two sections in fixed order, id 0x24 for the number and 0x25 for the name. A reader
         // that meets another id refuses it, so the writer must keep this order.
         View v;
         int rc = ProtoReadView(c, v);
         EXPECT_EQ(v.view_id, 5u);
         EXPECT_STREQ(v.name.c_str_utf8(), "v");
         return rc;
     },
     0},
    {"object id", [](Channel& c) { return ProtoWriteObjectId(c, ObjectID{9, ustring("/a")}); },
     "09 0000000000000009 07 0002 2f61",
     [](Channel& c) {
         ObjectID id;
         int rc = ProtoReadObjectId(c, id);
         EXPECT_EQ(id.sync_id, 9u);
         EXPECT_STREQ(id.path.c_str_utf8(), "/a");
         return rc;
     },
     0},
    {"object metadata",
     [](Channel& c) { return ProtoWriteObjectMetadata(c, ObjectMetadata{1, 2, ustring("h")}); },
     "12 0000000000000002 11 00000001 10 0001 68",
     [](Channel& c) {
         // The order on the wire is not that of the initialiser: {1, 2, "h"} gives mtime 1 and
         // size 2, but size (0x12) is sent first, then mtime (0x11), then the hash (0x10).
         ObjectMetadata m;
         int rc = ProtoReadObjectMetadata(c, m);
         EXPECT_EQ(m.mtime, 1u);
         EXPECT_EQ(m.size, 2u);
         EXPECT_STREQ(m.hash.c_str_utf8(), "h");
         return rc;
     },
     0},
    {"protocol version 60.0.1",
     [](Channel& c) { return ProtoWriteProtocolVersion(c, ProtocolVersion{60, 0, 1}); },
     "29 0006 36302e302e31",
     [](Channel& c) {
         // Versions travel as dotted text, here the six characters "60.0.1", and the reader parses
         // the three numbers back out.
         ProtocolVersion v;
         int rc = ProtoReadProtocolVersion(c, v);
         EXPECT_EQ(v.major, 60u);
         EXPECT_EQ(v.minor, 0u);
         EXPECT_EQ(v.build, 1u);
         return rc;
     },
     0},
    {"filter version 1.2.3", [](Channel& c) { return ProtoWriteFilterVersion(c, FilterVersion{1, 2, 3}); },
     "28 0005 312e322e33",
     [](Channel& c) {
         // The same text form as the protocol version under another id, 0x28 in place of 0x29.
         FilterVersion v;
         int rc = ProtoReadFilterVersion(c, v);
         EXPECT_EQ(v.build, 3u);
         return rc;
     },
     0},
    // The messages below end with a flush of their own; they have no reader here.
    {"keep-alive 30", [](Channel& c) { return ProtoWriteKeepAliveControl(c, 30); },
     "5ea107c3 3c 02 0000  2a 00000000  2b 00000001  1e 0000001e", nullptr, 0},
    {"TLS request, first form", [](Channel& c) { return ProtoWriteSSLServiceRequest(c); },
     "5ea107c3 3c 14 0000", nullptr, 0},
};

TEST(SectionGolden, WritesAndReadsTheFixedBytes) {
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(c.name);
        // A new connection for each row, so that bytes left over by a failing row cannot disturb
        // the next.
        ChannelPair p;
        ASSERT_EQ(c.write(p.ch), 0);
        // sent() flushes the channel itself, so writers that only fill the buffer and writers that
        // flush on their own are compared alike.
        EXPECT_EQ(Hex(p.sent()), Hex(Bytes(c.bytes)));
        // Rows with a nullptr reader check the written bytes only; calling an empty std::function
        // would throw.
        if (!c.read) continue;
        // The extra 7f marks the end of the section. A reader that stops early leaves a section
        // byte in front of it, and one that reads too far swallows it.
        p.feed(Bytes(c.bytes) + "\x7f");
        EXPECT_EQ(c.read(p.ch), c.read_rc);
        unsigned char next = 0;
        ASSERT_EQ(p.ch.ReadByte(&next), 0);
        EXPECT_EQ(next, 0x7f) << "the reader consumed more or less than its section";
    }
}

// Valid ids run from 1 to 53; on both sides of that range the lookup returns null, which callers
// must check before they use the row.
TEST(SectionGolden, AttributeTableRows) {
    EXPECT_EQ(ProtoGetSecAttr(0), nullptr);
    EXPECT_EQ(ProtoGetSecAttr(54), nullptr);
    EXPECT_EQ(ProtoGetSecAttr(255), nullptr);
    // headLen counts what precedes the value: 1 for the id byte alone, 3 when a two-byte length
    // follows it. len is the width of a fixed value and is 0 for variable data.
    struct Row {
        uint8_t id;
        bool hasLen;
        uint16_t headLen, len;
        const char* name;
    } rows[] = {{1, false, 1, 1, "SPROTO_ID_RES"},
                {9, false, 1, 8, "SPROTO_ID_SID"},
                {22, true, 3, 0, "SPROTO_ID_DELTADATA"},
                {47, false, 1, 2, "SPROTO_ID_PKG_MAJOR_VERSION"},
                {53, true, 3, 0, "SPROTO_ID_PATCH_TOKEN"}};
    for (const Row& r : rows) {
        const SYNC_SECTION_ATTR* a = ProtoGetSecAttr(r.id);
        ASSERT_NE(a, nullptr) << int(r.id);
        EXPECT_EQ(a->id, r.id);
        EXPECT_EQ(a->hasLen, r.hasLen);
        EXPECT_EQ(a->headLen, r.headLen);
        EXPECT_EQ(a->len, r.len);
        EXPECT_STREQ(a->name, r.name);
    }
    // Holds the whole table to its rules: no gap between 1 and 53, each row found under its own
    // id, a head of 3 exactly when there is a length field, and a fixed width exactly when there
    // is none. A row added in the wrong place fails here.
    for (int id = 1; id <= 53; ++id) {
        const SYNC_SECTION_ATTR* a = ProtoGetSecAttr(static_cast<uint8_t>(id));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->id, id);
        EXPECT_EQ(a->headLen, a->hasLen ? 3 : 1);
        EXPECT_EQ(a->hasLen, a->len == 0);
    }
}

// A refused write leaves nothing in the channel: not even the id byte.
TEST(SectionWrite, RefusalsWriteNothing) {
    // One byte more than a 16-bit length field can express.
    const std::string big(65536, 'x');
    struct Case {
        const char* name;
        // std::function and not a plain function pointer, because two of the lambdas capture big
        // by reference.
        std::function<int(Channel&)> write;
        // ERR_PROTO stands for an id that is unknown or does not fit the type written, ERR_INVAL
        // for a bad length or a null pointer, ERR_SYS for UTF-16 text that cannot be converted.
        // The limit there counts UTF-8 bytes: 8,191 letters and one two-byte character are 8,192
        // units but 8,193 bytes.
        int rc;
    } cases[] = {
        {"id 0", [](Channel& c) { return ProtoWriteSection(c, 0, uint8_t{1}); }, ERR_PROTO},
        {"id 54", [](Channel& c) { return ProtoWriteSection(c, 54, uint32_t{1}); }, ERR_PROTO},
        {"8-byte id 9 with 32 bits", [](Channel& c) { return ProtoWriteSection(c, 9, uint32_t{1}); },
         ERR_PROTO},
        {"4-byte id 12 with 64 bits", [](Channel& c) { return ProtoWriteSection(c, 12, uint64_t{1}); },
         ERR_PROTO},
        {"fixed id 9 as data", [](Channel& c) { return ProtoWriteSection(c, 9, "ab", 2); }, ERR_PROTO},
        {"data id 7 as a byte", [](Channel& c) { return ProtoWriteSection(c, 7, uint8_t{1}); }, ERR_PROTO},
        {"fixed id 1 as a string", [](Channel& c) { return ProtoWriteSection(c, 1, ustring("a")); },
         ERR_PROTO},
        {"fixed id 1 obfuscated", [](Channel& c) { return ProtoWriteEncSection(c, 1, ustring("a")); },
         ERR_PROTO},
        {"65,536 bytes of data",
         [&](Channel& c) { return ProtoWriteSection(c, 22, big.data(), static_cast<unsigned>(big.size())); },
         ERR_INVAL},
        {"65,536-byte string", [&](Channel& c) { return ProtoWriteSection(c, 7, ustring(big)); }, ERR_INVAL},
        {"negative length", [](Channel& c) { return ProtoWriteVarData(c, "a", -1); }, ERR_INVAL},
        {"null data", [](Channel& c) { return ProtoWriteVarData(c, nullptr, 0); }, ERR_INVAL},
        {"unpaired UTF-16",
         [](Channel& c) { return ProtoWriteString(c, std::u16string(1, char16_t{0xD800})); }, ERR_SYS},
        // No receiver could take more than its 8,192-byte string buffer.
        {"UTF-16 text of 8,193 UTF-8 bytes",
         [](Channel& c) { return ProtoWriteString(c, std::u16string(8191, u'a') + u"\u00e9"); }, ERR_SYS},
        {"obfuscated UTF-16 of 8,193 UTF-8 bytes",
         [](Channel& c) { return ProtoWriteEncString(c, std::u16string(8193, u'a')); }, ERR_SYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        EXPECT_EQ(c.write(p.ch), c.rc);
        // sent() puts its marker behind whatever the channel still buffers, so an id byte written
        // before the refusal would appear here.
        EXPECT_EQ(Hex(p.sent()), "");
    }
    // 65,535 bytes is the largest data that can be framed.
    ChannelPair p;
    // The same buffer as in the refused row, one byte shorter.
    ASSERT_EQ(ProtoWriteSection(p.ch, 22, big.data(), 65535), 0);
    std::string out = p.sent();
    EXPECT_EQ(out.size(), 3u + 65535u);
    // Id 22 is 0x16, and the length 65,535 fills both bytes of its field.
    EXPECT_EQ(Hex(out.substr(0, 3)), "16ffff");
}

// Broken input fails cleanly, and consumes exactly what the rules say.
TEST(SectionRead, TruncatedAndCorruptedSections) {
    // The rows separate three stages. An unknown id or a wrong width is refused before the channel
    // is touched, an unexpected id costs the one byte that had to be read, and a length above the
    // capacity is consumed while its data stays. The string row announces 0x2001 (8,193) bytes and
    // sends none, so a reader that went on to fetch them would fail with a different result.
    struct Case {
        const char* name;
        const char* bytes;
        // With the stream ended, a truncated section fails at once with ERR_IO; on an open
        // connection the reader would wait for more.
        bool end;  // the peer closes after the bytes
        std::function<int(Channel&)> read;
        int rc;
        const char* left;  // what the next read finds (hex), "" for the end
    } cases[] = {
        {"unexpected id consumes one byte", "0a 0102", false,
         [](Channel& c) { uint64_t v; return ProtoReadSection(c, 9, v); }, ERR_PROTO, "0102"},
        {"unknown id reads nothing", "00 01", false,
         [](Channel& c) { uint8_t v; return ProtoReadSection(c, 0, v); }, ERR_PROTO, "0001"},
        {"wrong width reads nothing", "09 01", false,
         [](Channel& c) { uint32_t v; return ProtoReadSection(c, 9, v); }, ERR_PROTO, "0901"},
        {"missing id", "", true, [](Channel& c) { uint8_t v; return ProtoReadSection(c, 1, v); }, ERR_IO,
         ""},
        {"truncated fixed value", "09 0102", true,
         [](Channel& c) { uint64_t v; return ProtoReadSection(c, 9, v); }, ERR_IO, ""},
        {"truncated length", "07 00", true, [](Channel& c) { ustring s; return ProtoReadSection(c, 7, s); },
         ERR_IO, ""},
        {"truncated data", "07 0005 616263", true,
         [](Channel& c) { ustring s; return ProtoReadSection(c, 7, s); }, ERR_IO, ""},
        {"length above capacity leaves the data", "0021 41", false,
         [](Channel& c) { char b[32]; return ProtoReadVarData(c, b, 32); }, ERR_PROTO, "41"},
        {"string longer than its buffer", "07 2001", false,
         [](Channel& c) { ustring s; return ProtoReadSection(c, 7, s); }, ERR_PROTO, ""},
        {"invalid UTF-8 for UTF-16", "0002 c328", false,
         [](Channel& c) { std::u16string s; return ProtoReadString(c, s); }, ERR_SYS, ""},
        {"obfuscated text that is not Base64", "04 0003 2a2a2a", false,
         [](Channel& c) { ustring s; return ProtoReadDecSection(c, 4, s); }, ERR_PROTO, ""},
        {"obfuscated text of a wrong length", "0003 414243", false,
         [](Channel& c) { std::string s; return ProtoReadDecString(c, s) < 0 ? ERR_PROTO : 0; },
         ERR_PROTO, ""},
        {"version with two numbers", "29 0003 312e32", false,
         [](Channel& c) { ProtocolVersion v; return ProtoReadProtocolVersion(c, v); }, ERR_PROTO, ""},
        {"version with a tail", "29 0006 312e322e3378", false,
         [](Channel& c) { ProtocolVersion v; return ProtoReadProtocolVersion(c, v); }, ERR_PROTO, ""},
        {"version number over 32 bits", "28 000e 343239343936373239362e302e30", false,
         [](Channel& c) { FilterVersion v; return ProtoReadFilterVersion(c, v); }, ERR_PROTO, ""},
        {"version over its 32-byte buffer", "28 0021", false,
         [](Channel& c) { FilterVersion v; return ProtoReadFilterVersion(c, v); }, ERR_PROTO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelPair p;
        p.feed(Bytes(c.bytes));
        if (c.end) p.end();
        EXPECT_EQ(c.read(p.ch), c.rc);
        // Where nothing is expected to remain there is nothing to compare, and a further read on
        // an open connection would only wait.
        if (c.end || *c.left == '\0') continue;
        // Reads exactly as many bytes as should be left, so one byte too many consumed shifts the
        // result or makes the read fail.
        std::string want = Bytes(c.left);
        std::string got(want.size(), '\0');
        ASSERT_EQ(p.ch.Read(got.data(), static_cast<unsigned>(got.size())), 0);
        EXPECT_EQ(Hex(got), Hex(want));
    }
}

TEST(SectionRead, ZeroLengthAndEmbeddedNul) {
    ChannelPair p;
    // Three items in a row: a bare length of 0, section 7 with the five bytes a, NUL, b, c, d, and
    // a bare four-byte string of ffff0000.
    p.feed(Bytes("0000  07 0005 6100626364  0004 ffff0000"));
    char buf[32];
    // Zero-length data is a valid result of 0, distinct from the negative error codes.
    EXPECT_EQ(ProtoReadVarData(p.ch, buf, sizeof(buf)), 0);
    ustring s("old");
    // 1 id byte + 2 length bytes + 5 data bytes. The text itself ends at the first NUL, so the
    // result must not be used as its length.
    EXPECT_EQ(ProtoReadSection(p.ch, 7, s), 8);  // the received length, not the text's
    EXPECT_STREQ(s.c_str_utf8(), "a");
    std::string raw;
    // Again the received length, 4, although two bytes remain after the cut at the NUL. The bytes
    // ff ff are not valid UTF-8 and pass unchanged: the narrow form does no conversion.
    EXPECT_EQ(ProtoReadString(p.ch, raw), 4);
    EXPECT_EQ(Hex(raw), "ffff");
    // A null buffer and a capacity of 0 are refused up front: the channel holds no more data by
    // now, yet the answer is ERR_INVAL and not a failed read.
    EXPECT_EQ(ProtoReadVarData(p.ch, nullptr, 4), ERR_INVAL);
    EXPECT_EQ(ProtoReadVarData(p.ch, buf, 0), ERR_INVAL);
}

TEST(SectionStrings, BufferLimitAndUtf16) {
    // The whole 8,192-byte buffer is usable, by the narrow and the UTF-16 forms alike; one byte
    // more is refused before it is read.
    ChannelPair p;
    std::string full(8192, 'a');
    ASSERT_EQ(ProtoWriteString(p.ch, full), 0);
    ASSERT_EQ(ProtoWriteString(p.ch, std::u16string(8192, u'a')), 0);
    // The narrow writer accepts 8,193 bytes, since it is bound only by the length field; it is the
    // reader that refuses them below.
    ASSERT_EQ(ProtoWriteString(p.ch, full + "b"), 0);
    // Loops the output back: sent() takes what the channel wrote and feed() returns it as input to
    // the same channel.
    p.feed(p.sent());
    std::string got;
    EXPECT_EQ(ProtoReadString(p.ch, got), 8192);
    EXPECT_EQ(got, full);
    std::u16string wide_full;
    EXPECT_EQ(ProtoReadString(p.ch, wide_full), 8192);
    EXPECT_EQ(wide_full, std::u16string(8192, u'a'));
    EXPECT_EQ(ProtoReadString(p.ch, got), ERR_PROTO);

    // UTF-16 text travels as UTF-8, a surrogate pair as one four-byte sequence.
    ChannelPair q;
    // One, two and four UTF-8 bytes, 7 in all, from four UTF-16 units. The read below returns the
    // 7 bytes, not the number of units.
    const std::u16string wide = u"v\u00e9\U0001F600";
    ASSERT_EQ(ProtoWriteString(q.ch, wide), 0);
    std::string bytes = q.sent();
    EXPECT_EQ(Hex(bytes), "0007" "76" "c3a9" "f09f9880");
    q.feed(bytes);
    std::u16string back;
    EXPECT_EQ(ProtoReadString(q.ch, back), 7);
    EXPECT_EQ(back, wide);
}

TEST(SectionObfuscated, RoundTripsWithoutTheClearText) {
    const char* texts[] = {"", "p", "secret password", "p\u00e4ss"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        ChannelPair p;
        ASSERT_EQ(ProtoWriteEncSection(p.ch, SPROTO_ID_PASSWD, ustring(t)), 0);
        std::string bytes = p.sent();
        // Even the empty text has an id and a length field; the check also guards the access to
        // bytes[0].
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(bytes[0], SPROTO_ID_PASSWD);
        // find() locates an empty string at position 0 of any text, so the empty case has to be
        // left out.
        if (*t != '\0') {
            EXPECT_EQ(bytes.find(t), std::string::npos);
        }
        p.feed(bytes);
        ustring back;
        // The result covers the whole section as it travelled, with the encoded text and not the
        // clear one.
        EXPECT_EQ(ProtoReadDecSection(p.ch, SPROTO_ID_PASSWD, back), static_cast<int>(bytes.size()));
        EXPECT_STREQ(back.c_str_utf8(), t);
    }
    // The string form has no id byte in front and takes UTF-16 as well; the accented letter shows
    // that the conversion to UTF-8 and back surrounds the encoding.
    ChannelPair q;
    ASSERT_EQ(ProtoWriteEncString(q.ch, std::u16string(u"w\u00e9")), 0);
    q.feed(q.sent());
    std::u16string wide;
    EXPECT_GT(ProtoReadDecString(q.ch, wide), 0);
    EXPECT_EQ(wide, u"w\u00e9");
}

// The obfuscated form of a long text goes out whole, or, when its Base64 form would not fit
// a length field, not at all; never cut.
TEST(SectionObfuscated, LongTextIsSentWholeOrRefused) {
    {
        // Base64 turns each 3 bytes into 4 characters, so 3,000 bytes become 4,000, plus 3 bytes
        // of id and length: 4,003 in all.
        const std::string text(3000, 'k');
        ChannelPair p;
        ASSERT_EQ(ProtoWriteEncSection(p.ch, SPROTO_ID_PASSWD, ustring(text)), 0);
        std::string bytes = p.sent();
        EXPECT_EQ(bytes.size(), 3u + 4000u);
        p.feed(bytes);
        ustring back;
        EXPECT_EQ(ProtoReadDecSection(p.ch, SPROTO_ID_PASSWD, back), 4003);
        // Built from pointer and length, so that the comparison covers the full decoded size.
        EXPECT_EQ(std::string(back.c_str_utf8(), back.length()), text);
    }
    // 49,152 bytes give 65,536 Base64 characters, one more than a length field holds.
    for (bool section : {true, false}) {
        SCOPED_TRACE(section ? "section" : "string");
        ChannelPair p;
        const std::string text(49152, 'k');
        EXPECT_EQ(section ? ProtoWriteEncSection(p.ch, SPROTO_ID_PASSWD, ustring(text))
                          : ProtoWriteEncString(p.ch, text),
                  ERR_INVAL);
        EXPECT_EQ(Hex(p.sent()), "");
    }
}

// Password and session values never reach the log, in either form.
TEST(SectionSecrets, ValuesAreNotLogged) {
    testsupport::TempDir dir;
    // Raises the level for this module. Without it the ordinary values would not be logged either,
    // and the search for secrets would prove nothing.
    testsupport::WriteFile(dir / "levels", "proto_common_debug = 7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring((dir / "log").c_str()),
                                 ustring((dir / "levels").c_str()), 2),
              0);
    {
        // The inner scope closes the channel before the logger is destroyed.
        ChannelPair p;
        ASSERT_EQ(ProtoWriteSection(p.ch, SPROTO_ID_PASSWD, ustring("hunter2-plain")), 0);
        ASSERT_EQ(ProtoWriteSection(p.ch, SPROTO_ID_SESSION, ustring("sess-token-9")), 0);
        ASSERT_EQ(ProtoWriteEncSection(p.ch, SPROTO_ID_PASSWD, ustring("hunter2-obf")), 0);
        ASSERT_EQ(ProtoWriteSection(p.ch, SPROTO_ID_USER, ustring("alice")), 0);
        // Feeding the output back makes the readers handle the same values, so the log covers both
        // directions.
        p.feed(p.sent());
        ustring v;
        EXPECT_GT(ProtoReadSection(p.ch, SPROTO_ID_PASSWD, v), 0);
        EXPECT_GT(ProtoReadSection(p.ch, SPROTO_ID_SESSION, v), 0);
        EXPECT_GT(ProtoReadDecSection(p.ch, SPROTO_ID_PASSWD, v), 0);
        EXPECT_GT(ProtoReadSection(p.ch, SPROTO_ID_USER, v), 0);
    }
    // Shut down before the file is read, so that the log is complete and no longer in use.
    Logger::Destroy();
    std::string log = testsupport::ReadFile(dir / "log");
    // Shows that the password section was logged by name, so the missing value below is due to
    // hiding and not to a silent log.
    EXPECT_NE(log.find("SPROTO_ID_PASSWD"), std::string::npos);
    EXPECT_NE(log.find("alice"), std::string::npos) << "ordinary values are logged";
    for (const char* secret : {"hunter2", "sess-token-9"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Our writer against the independent reader, and the other way round.
TEST(SectionPeerInterop, CppWritesPythonReads) {
    // The steps must follow the order of the writes below. The keep-alive message accounts for the
    // header and ids 42, 43 and 30, the view for 36 and 37, the metadata for 18, 17 and 16, and
    // the filter version for 40.
    SectionPeer peer(R"([["header"], ["u", 42], ["u", 43], ["u", 30], ["u", 9], ["u", 47],
        ["str", 7], ["data", 22], ["enc", 4], ["u", 36], ["str", 37], ["u", 18], ["u", 17],
        ["str", 16], ["str", 40], ["eof"]])");
    Channel ch(0x14000);
    ch.SetTimeout(10);
    // The peer is already listening: the SectionPeer constructor returns only after it has read
    // the port line.
    ASSERT_EQ(ch.Open("127.0.0.1", peer.port), 0);
    ASSERT_EQ(ProtoWriteKeepAliveControl(ch, 30), 0);
    ASSERT_EQ(ProtoWriteSection(ch, 9, uint64_t{0x1122334455667788}), 0);
    ASSERT_EQ(ProtoWriteSection(ch, 47, uint16_t{65535}), 0);
    ASSERT_EQ(ProtoWriteSection(ch, 7, ustring("/dir/\u00e9t\u00e9")), 0);
    ASSERT_EQ(ProtoWriteSection(ch, 22, "\x00\x01\x02", 3), 0);
    ASSERT_EQ(ProtoWriteEncSection(ch, 4, ustring("secret")), 0);
    ASSERT_EQ(ProtoWriteView(ch, View{7, ustring("Team")}), 0);
    ASSERT_EQ(ProtoWriteObjectMetadata(ch, ObjectMetadata{1700000000, 12345, ustring("abc")}), 0);
    ASSERT_EQ(ProtoWriteFilterVersion(ch, FilterVersion{1, 2, 3}), 0);
    // The keep-alive message flushed itself; the sections after it may still sit in the buffer
    // until this call.
    ASSERT_EQ(ch.FlushWrite(0), 0);
    // Closing lets the final "eof" step of the peer complete, which reports true.
    ch.Close();
    EXPECT_EQ(peer.result(),
              R"([{"magic": 1587611587, "version": 60, "cmd": 2, "len": 0}, 0, 1, 30, )"
              R"(1234605616436508552, 65535, "/dir/\u00e9t\u00e9", "000102", 6, 7, "Team", )"
              R"(12345, 1700000000, "abc", "1.2.3", true])");
}

TEST(SectionPeerInterop, PythonWritesCppReads) {
    SectionPeer peer(R"([["send_header", 22], ["send_u", 1, 2], ["send_u", 46, 77],
        ["send_u", 9, 18446744073709551615], ["send_u", 47, 513], ["send_str", 7, "/p\u00e9"],
        ["send_data", 22, "00ff"], ["send_str", 41, "60.0.1"], ["send_u", 36, 3],
        ["send_str", 37, "V"], ["send_u", 9, 4], ["send_str", 7, "/x"], ["close"]])");
    Channel ch(0x14000);
    ch.SetTimeout(10);
    ASSERT_EQ(ch.Open("127.0.0.1", peer.port), 0);
    // Starts at 1 because 0 is the expected value.
    uint16_t len = 1;
    uint8_t cmd = 0, version = 0;
    ASSERT_EQ(ProtoReadHeader(ch, len, cmd, version), 0);
    EXPECT_EQ(cmd, 22);
    EXPECT_EQ(version, 60);
    EXPECT_EQ(len, 0);
    uint8_t res = 0;
    // As in the table above, the result counts the id byte: 2, 5, 9 and 3 for the four integer
    // widths.
    EXPECT_EQ(ProtoReadSection(ch, 1, res), 2);
    EXPECT_EQ(res, 2);
    uint32_t opt = 0;
    EXPECT_EQ(ProtoReadSection(ch, 46, opt), 5);
    EXPECT_EQ(opt, 77u);
    uint64_t sid = 0;
    EXPECT_EQ(ProtoReadSection(ch, 9, sid), 9);
    EXPECT_EQ(sid, UINT64_MAX);
    uint16_t major = 0;
    EXPECT_EQ(ProtoReadSection(ch, 47, major), 3);
    // 513 is 0x0201, two different bytes, so a swapped byte order would show up as 258.
    EXPECT_EQ(major, 513);
    ustring path;
    EXPECT_EQ(ProtoReadSection(ch, 7, path), 7);
    EXPECT_STREQ(path.c_str_utf8(), "/p\u00e9");
    char buf[8];
    unsigned n = 0;
    EXPECT_EQ(ProtoReadSection(ch, 22, buf, sizeof(buf), n), 5);
    EXPECT_EQ(Hex(std::string(buf, n)), "00ff");
    ProtocolVersion pv;
    EXPECT_EQ(ProtoReadProtocolVersion(ch, pv), 0);
    EXPECT_EQ(pv.major, 60u);
    EXPECT_EQ(pv.build, 1u);
    View view;
    // Takes two of the peer's sections, 36 and 37; the object id below takes 9 and 7. The script
    // sends them in the order these readers require.
    EXPECT_EQ(ProtoReadView(ch, view), 0);
    EXPECT_EQ(view.view_id, 3u);
    EXPECT_STREQ(view.name.c_str_utf8(), "V");
    ObjectID id;
    EXPECT_EQ(ProtoReadObjectId(ch, id), 0);
    EXPECT_EQ(id.sync_id, 4u);
    EXPECT_STREQ(id.path.c_str_utf8(), "/x");
    uint8_t more = 0;
    EXPECT_EQ(ProtoReadSection(ch, 1, more), ERR_IO) << "the peer closed after its last section";
    // The script has sending steps only, so the list of results is empty; an "ERROR ..." line from
    // the peer would fail the comparison.
    EXPECT_EQ(peer.result(), "[]");
}

}  // namespace
