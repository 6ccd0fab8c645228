/*
 * Pins the byte-level formats of the delta engine: the 256-entry command table, the encoded
 * literal and copy commands, the rolling checksum and MD4. Expected values come either from
 * constants written out here or from a slower route to the same answer, such as a fresh checksum
 * at each offset or one MD4 call per buffer. Random content comes from fixed seeds, so a failure
 * repeats on the next run. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rsapi-cpp/md4.h"
#include "rsapi-cpp/rsconstant.h"
#include "tests/rsapi-cpp/delta_test_util.h"

namespace {

// Spot-checks rows at the edges of each kind, then counts the kinds over all 256 bytes, so a
// shifted boundary shows even where no row is listed.
TEST(CommandTable, TellingRowsAndKinds) {
    struct Row {
        int byte, type, immediate, len_1, len_2;
    } rows[] = {
        {0x00, 0, 0, 0, 0}, {0x01, 1, 1, 0, 0}, {0x40, 1, 64, 0, 0}, {0x41, 1, 0, 1, 0},
        {0x42, 1, 0, 2, 0}, {0x43, 1, 0, 4, 0}, {0x44, 1, 0, 8, 0},  {0x45, 2, 0, 1, 1},
        {0x46, 2, 0, 1, 2}, {0x48, 2, 0, 1, 8}, {0x49, 2, 0, 2, 1},  {0x4A, 2, 0, 2, 2},
        {0x4D, 2, 0, 4, 1}, {0x4F, 2, 0, 4, 4}, {0x51, 2, 0, 8, 1},  {0x54, 2, 0, 8, 8},
        {0x55, 3, 0, 0, 0}, {0xFF, 3, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const RSConstant::CmdInfo& i = RSConstant::getInfo(uint8_t(r.byte));
        EXPECT_EQ(i.type, r.type) << std::hex << r.byte;
        EXPECT_EQ(i.immediate, r.immediate) << std::hex << r.byte;
        EXPECT_EQ(i.len_1, r.len_1) << std::hex << r.byte;
        EXPECT_EQ(i.len_2, r.len_2) << std::hex << r.byte;
    }
    int counts[4] = {};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
    // type indexes counts, so it has to stay within 0 to 3.
    for (int c = 0; c < 256; ++c) counts[RSConstant::getInfo(uint8_t(c)).type]++;
    EXPECT_EQ(counts[0], 1);
    // Bytes 0x01 to 0x44 make 68 literals, 0x45 to 0x54 make 16 copies, and 0x55 to 0xFF leave 171
    // of type 3; with the single 0x00 that adds up to 256.
    EXPECT_EQ(counts[1], 68);
    EXPECT_EQ(counts[2], 16);
    EXPECT_EQ(counts[3], 171);
}

// The buffer fits the longest literal command, one command byte and an 8-byte length; the
// encoder's return value sets how much of it is kept.
std::string Lit(uint64_t n) {
    uint8_t out[9];
    return std::string(reinterpret_cast<char*>(out), RSConstant::encodeLiteral(n, out));
}
// Room for one command byte plus an 8-byte offset and an 8-byte length.
std::string Copy(uint64_t o, uint64_t n) {
    uint8_t out[17];
    return std::string(reinterpret_cast<char*>(out), RSConstant::encodeCopy(o, n, out));
}

// Values sit on both sides of each width change, and parameters are big-endian. Lit(64) fits in
// the command byte, while Lit(65) needs 0x41 and a length byte. For copies the offset width moves
// the command by four and the length width by one: Copy(4096, 2048) takes two bytes for each, so
// 0x45 + 4 + 1 = 0x4A.
TEST(CommandEncoding, ShortestForms) {
    using deltatest::Bytes;
    struct Case {
        std::string got, want;
    } cases[] = {
        {Lit(1), Bytes({0x01})},
        {Lit(64), Bytes({0x40})},
        {Lit(65), Bytes({0x41, 0x41})},
        {Lit(255), Bytes({0x41, 0xFF})},
        {Lit(256), Bytes({0x42, 0x01, 0x00})},
        {Lit(65535), Bytes({0x42, 0xFF, 0xFF})},
        {Lit(65536), Bytes({0x43, 0x00, 0x01, 0x00, 0x00})},
        {Lit(1ull << 32), Bytes({0x44, 0, 0, 0, 1, 0, 0, 0, 0})},
        {Copy(0, 2048), Bytes({0x46, 0x00, 0x08, 0x00})},
        {Copy(4096, 2048), Bytes({0x4A, 0x10, 0x00, 0x08, 0x00})},
        {Copy(1ull << 32, 2048), Bytes({0x52, 0, 0, 0, 1, 0, 0, 0, 0, 0x08, 0x00})},
        {Copy(255, 1), Bytes({0x45, 0xFF, 0x01})},
        {Copy(256, 255), Bytes({0x49, 0x01, 0x00, 0xFF})},
        {Copy(65536, 65536), Bytes({0x4F, 0, 1, 0, 0, 0, 1, 0, 0})},
        {Copy(0xFFFFFFFFull, 1ull << 32), Bytes({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0})},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(RollingChecksum, GoldenAndAlgebra) {
    RSRollingChecksum abc;
    abc.update("abc", 3);
    // Each byte counts as its value plus 31: 97 + 98 + 99 + 3 * 31 = 387 = 0x183. The second sum
    // weights earlier bytes more: 3 * 128 + 2 * 129 + 130 = 772 = 0x304, and it forms the upper
    // half of the digest.
    EXPECT_EQ(abc.a, 0x183u);
    EXPECT_EQ(abc.b, 0x304u);
    EXPECT_EQ(abc.digest(), 0x03040183u);
    EXPECT_EQ(abc.size(), 3u);

    // Split updates equal one update, and equal byte-by-byte roll_in, for every split point;
    // 6,000 bytes of 0xFF make b wrap past 2^32.
    for (const std::string& data : {deltatest::RandomBytes(1, 3001), std::string(6000, '\xFF')}) {
        RSRollingChecksum whole, bytes;
        whole.update(data.data(), data.size());
        for (unsigned char c : data) bytes.roll_in(c);
        EXPECT_EQ(whole.a, bytes.a);
        EXPECT_EQ(whole.b, bytes.b);
        // Cut 0 makes the first update empty, and the last cut leaves a single byte for the
        // second.
        for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(5), size_t(2047), data.size() - 1}) {
            RSRollingChecksum split;
            split.update(data.data(), cut);
            split.update(data.data() + cut, data.size() - cut);
            EXPECT_EQ(split.a, whole.a) << cut;
            EXPECT_EQ(split.b, whole.b) << cut;
            EXPECT_EQ(split.count, data.size());
        }
    }
    // Rotating a window along a stream equals recomputing it at every offset.
    std::string s = deltatest::RandomBytes(2, 700) + std::string(300, '\xFF');
    const size_t w = 257;
    RSRollingChecksum win;
    win.update(s.data(), w);
    for (size_t i = 1; i + w <= s.size(); ++i) {
        // The byte leaving is the one just before the new window, the byte entering is its last.
        // At i = 1 these are s[0] and s[257].
        win.rotate(uint8_t(s[i - 1]), uint8_t(s[i + w - 1]));
        RSRollingChecksum fresh;
        fresh.update(s.data() + i, w);
        // Each rotation builds on the one before, so an error would carry into later offsets;
        // ASSERT stops at the first.
        ASSERT_EQ(win.digest(), fresh.digest()) << i;
        ASSERT_EQ(win.b, fresh.b) << i;
    }
    win.clear();
    EXPECT_TRUE(win.empty());
    EXPECT_EQ(win.digest(), 0u);
}

TEST(ContentHash, Md4HexDigits) {
    struct Case {
        std::string input, hex;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
    };
    for (const Case& c : cases) {
        uint8_t d[16];
        md4_digest(c.input.data(), c.input.size(), d);
        EXPECT_EQ(md4_hex(d), c.hex);
        MD4Context ctx;  // streamed in two pieces
        md4_init(&ctx);
        md4_update(&ctx, c.input.data(), c.input.size() / 2);
        // The second piece takes the remainder, so odd lengths lose nothing: "abc" goes in as 1
        // and 2 bytes.
        md4_update(&ctx, c.input.data() + c.input.size() / 2, c.input.size() - c.input.size() / 2);
        md4_final(&ctx, d);
        EXPECT_EQ(md4_hex(d), c.hex);
    }
}

// Buffers digested side by side give each the digest of its own: every length that puts the
// padding in the last block, in a block of its own or across the block edge, in groups that
// fill the lanes, leave some empty or spill into a next group; with a stride that makes the
// buffers overlap and one that leaves gaps between them.
TEST(ContentHash, ManyBuffersSideBySide) {
    // The furthest read is 23 * 2062 + 2049 = 49,475 bytes, well inside these 84,000; larger
    // lengths, counts or strides must still fit.
    const std::string data = deltatest::RandomBytes(21, 40 * 2100);
    const auto* base = reinterpret_cast<const uint8_t*>(data.data());
    // MD4 padding needs at least 9 bytes, so 55 still fits one 64-byte block and 56 needs a
    // second; 119 and 120 repeat that edge one block later.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 2047, 2048, 2049}) {
        for (size_t count : {1, 7, 8, 9, 17, 24}) {
            for (size_t stride : {n, n / 2 + 1, n + 13}) {
                // Digests are packed 16 bytes apart in buffer order, whatever the input stride.
                std::vector<uint8_t> many(16 * count);
                md4_digest_many(base, stride, count, n, many.data());
                for (size_t i = 0; i < count; ++i) {
                    uint8_t one[16];
                    md4_digest(base + i * stride, n, one);
                    ASSERT_EQ(md4_hex(many.data() + 16 * i), md4_hex(one))
                        << "n " << n << ", count " << count << ", stride " << stride << ", buffer " << i;
                }
            }
        }
    }
}

}  // namespace
