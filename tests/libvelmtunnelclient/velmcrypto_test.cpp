// Token framing and Base64. That the relay can decrypt our tokens with the openssl tool is
// checked by the handshake tests through the relay peer.
#include "libvelmtunnelclient/velmcrypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libvelmtunnelclient/tunnel-constants.h"

namespace {

// The braces select the iterator-range constructor, so the copy runs to the string's size and an
// embedded or trailing NUL is kept.
std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Padding adds at least one byte, so the payload is the next multiple of 8 strictly above n: 7
// gives 8, but 8 gives 16. The token adds 26 bytes of framing, and its Base64 text takes 4
// characters per started group of 3 bytes: 8 + 26 = 34 bytes, 12 groups, 48 characters.
TEST(VelmCryptoToken, SizesFollowThePaddedPayload) {
    struct Case {
        int n, payload, token, text;
    } cases[] = {
        {1, 8, 34, 48}, {7, 8, 34, 48}, {8, 16, 42, 56},
        // "10.0.0.1:4433" and its NUL
        {14, 16, 42, 56}, {15, 16, 42, 56}, {16, 24, 50, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<unsigned char> in(static_cast<size_t>(c.n), 'x');
        unsigned char token[128];
        int len = VELMCryptoEncrypt(token, sizeof(token), in.data(), c.n);
        EXPECT_EQ(len, c.token);
        // The length function only has to be an upper bound for sizing a buffer, not the exact
        // token size.
        EXPECT_LE(len, VELMCryptoEncryptLength(c.n));
        // The payload length is stored big-endian in bytes 20 to 23 and counts the padding, not
        // just n.
        EXPECT_EQ((token[20] << 24) | (token[21] << 16) | (token[22] << 8) | token[23], c.payload);
        EXPECT_EQ((token[0] << 8) | token[1], velmtunnel::kTokenMarker);
        EXPECT_EQ((token[2] << 8) | token[3], velmtunnel::kTokenVersion);
        char text[128];
        EXPECT_EQ(VELMCryptoBase64Encode(text, sizeof(text), token, len), c.text);
    }
    EXPECT_EQ(VELMCryptoEncryptOverheadSize(), 26);
}

TEST(VelmCryptoToken, RoundTripsWithFreshRandomness) {
    // The NUL is appended as a char because a literal holding it would be cut there on conversion
    // to std::string. It makes 26 bytes, hence a payload of 32 and a token of 58.
    auto plain = Bytes(std::string("relay-target.example:4433") + '\0');
    unsigned char a[128], b[128], out[128];
    int la = VELMCryptoEncrypt(a, sizeof(a), plain.data(), static_cast<int>(plain.size()));
    int lb = VELMCryptoEncrypt(b, sizeof(b), plain.data(), static_cast<int>(plain.size()));
    // Stops here on failure, since la - 24 below would wrap to a huge size if la were 0.
    ASSERT_GT(la, 0);
    ASSERT_EQ(la, lb);
    EXPECT_NE(memcmp(a + 4, b + 4, 16), 0) << "random fields and seed must differ";
    // The same plaintext must also encrypt differently, not merely carry different header fields.
    EXPECT_NE(memcmp(a + 24, b + 24, static_cast<size_t>(la - 24)), 0);
    ASSERT_EQ(VELMCryptoDecrypt(out, sizeof(out), a, la), static_cast<int>(plain.size()));
    EXPECT_EQ(memcmp(out, plain.data(), plain.size()), 0);
}

TEST(VelmCryptoToken, EncryptNeverWritesBeyondItsCapacity) {
    auto plain = Bytes("10.0.0.1:4433");  // n = 13: token of 42 bytes
    unsigned char buf[64];
    memset(buf, 0xEE, sizeof(buf));
    // One byte short of the 42 needed: the call reports 0 instead of a truncated token. Only bytes
    // from 41 on are checked, so what lies below after a failure is left open.
    EXPECT_EQ(VELMCryptoEncrypt(buf, 41, plain.data(), 13), 0);
    for (size_t i = 41; i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(VELMCryptoEncrypt(buf, 42, plain.data(), 13), 42);
    EXPECT_EQ(buf[42], 0xEE);
}

TEST(VelmCryptoToken, DecryptAcceptsOnlyWellFramedTokens) {
    auto plain = Bytes("host:1");
    unsigned char good[64];
    int len = VELMCryptoEncrypt(good, sizeof(good), plain.data(), 6);
    // The offsets and shortened lengths in the table assume this size: 26 bytes of framing and a
    // payload of 8.
    ASSERT_EQ(len, 34);
    // Setting byte 23 to 0x10 claims a payload of 16, which would need 42 bytes. Setting byte 20
    // to 0xFF claims 0xFF000008, which is negative as a signed 32-bit value and would slip past a
    // signed upper-bound check. The last row offers 5 bytes for 6 of plaintext.
    struct Case {
        const char* name;
        int offset;         // byte to change, -1 for none
        unsigned char value;
        int length;         // token length handed over
        int capacity;
        int expected;
    } cases[] = {
        {"intact", -1, 0, len, 64, 6},
        {"older version", 3, 0x00, len, 64, 6},
        {"newer version", 3, velmtunnel::kTokenVersion + 1, len, 64, 0},
        {"wrong marker", 0, 0x00, len, 64, 0},
        {"framing only", -1, 0, 26, 64, 0},
        {"payload cut short", -1, 0, len - 3, 64, 0},
        {"payload length beyond the token", 23, 0x10, len, 64, 0},
        {"payload length near 2^32", 20, 0xFF, len, 64, 0},
        {"plaintext does not fit", -1, 0, len, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char t[64];
        // Each case starts from a fresh copy, so one row's change can't leak into the next.
        memcpy(t, good, sizeof(t));
        if (c.offset >= 0) t[c.offset] = c.value;
        unsigned char out[64];
        EXPECT_EQ(VELMCryptoDecrypt(out, c.capacity, t, c.length), c.expected);
    }
}

TEST(VelmCryptoBase64, MatchesTheStandardVectors) {
    // RFC 4648, section 10.
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        SCOPED_TRACE(v[0]);
        char text[16];
        int n = VELMCryptoBase64Encode(text, sizeof(text),
                                       reinterpret_cast<const unsigned char*>(v[0]),
                                       static_cast<int>(strlen(v[0])));
        // The encoder returns the length and writes no terminator, so the string is built from n;
        // empty input must give 0.
        EXPECT_EQ(std::string(text, static_cast<size_t>(n)), v[1]);
        unsigned char bytes[16];
        int m = VELMCryptoBase64Decode(bytes, sizeof(bytes), v[1], static_cast<int>(strlen(v[1])));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(m)), v[0]);
    }
}

TEST(VelmCryptoBase64, CapacityAndBadInput) {
    char text[5];
    memset(text, '#', sizeof(text));
    // Encoding all of "foobar" takes 8 characters. With room for 4, the encoder stops after one
    // whole group and returns what it wrote, rather than failing.
    EXPECT_EQ(VELMCryptoBase64Encode(text, 4, reinterpret_cast<const unsigned char*>("foobar"), 6), 4);
    EXPECT_EQ(std::string(text, 5), "Zm9v#");  // no NUL, nothing past the capacity
    unsigned char out[8];
    // Decoding rejects a length that isn't a multiple of 4, and below it a character outside the
    // alphabet.
    EXPECT_EQ(VELMCryptoBase64Decode(out, sizeof(out), "Zm9", 3), -1);
    EXPECT_EQ(VELMCryptoBase64Decode(out, sizeof(out), "Zm!v", 4), -1);
    // Unlike the encoder, the decoder doesn't truncate: 3 bytes into room for 2 is an error.
    EXPECT_EQ(VELMCryptoBase64Decode(out, 2, "Zm9v", 4), -1);
}

}  // namespace
