#include "rsapi-cpp/rsconstant.h"

#include <array>

namespace {

constexpr std::array<RSConstant::CmdInfo, 256> BuildTable() {
    std::array<RSConstant::CmdInfo, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        RSConstant::CmdInfo row{RSConstant::KIND_RESERVED, 0, 0, 0};
        if (c == 0) {
            row = {RSConstant::KIND_END, 0, 0, 0};
        } else if (c <= 0x40) {
            row = {RSConstant::KIND_LITERAL, uint8_t(c), 0, 0};
        } else if (c <= 0x44) {
            row = {RSConstant::KIND_LITERAL, 0, uint8_t(1u << (c - 0x41)), 0};
        } else if (c <= 0x54) {
            unsigned k = c - 0x45;
            row = {RSConstant::KIND_COPY, 0, uint8_t(1u << (k / 4)), uint8_t(1u << (k % 4))};
        }
        t[c] = row;
    }
    return t;
}

// log2 of the narrowest of the widths 1, 2, 4, 8 that holds v.
unsigned WidthLog(uint64_t v) {
    if (v < (1ull << 8)) return 0;
    if (v < (1ull << 16)) return 1;
    if (v < (1ull << 32)) return 2;
    return 3;
}

size_t PutBE(uint8_t* out, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out[i] = uint8_t(v >> (8 * (width - 1 - i)));
    return width;
}

}  // namespace

const RSConstant::CmdInfo& RSConstant::getInfo(uint8_t command) {
    static constexpr std::array<CmdInfo, 256> info = BuildTable();
    return info[command];
}

size_t RSConstant::encodeLiteral(uint64_t length, uint8_t out[9]) {
    if (length <= 64) {
        out[0] = uint8_t(length);
        return 1;
    }
    unsigned lw = WidthLog(length);
    out[0] = uint8_t(OP_LITERAL_N1 + lw);
    return 1 + PutBE(out + 1, length, 1u << lw);
}

size_t RSConstant::encodeCopy(uint64_t offset, uint64_t length, uint8_t out[17]) {
    unsigned ow = WidthLog(offset), lw = WidthLog(length);
    out[0] = uint8_t(OP_COPY_N1_N1 + 4 * ow + lw);
    size_t n = 1 + PutBE(out + 1, offset, 1u << ow);
    return n + PutBE(out + n, length, 1u << lw);
}

void RSRollingChecksum::update(const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // s1 = sum of the bytes, s2 = sum of the running values of s1; four bytes a step keeps the
    // dependency chain short.
    uint32_t s1 = 0, s2 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t x0 = p[i], x1 = p[i + 1], x2 = p[i + 2], x3 = p[i + 3];
        s2 += 4 * s1 + 4 * x0 + 3 * x1 + 2 * x2 + x3;
        s1 += x0 + x1 + x2 + x3;
    }
    for (; i < n; ++i) {
        s1 += p[i];
        s2 += s1;
    }
    // n(n+1)/2 modulo 2^32 without overflowing the intermediate product.
    uint64_t tri = (n % 2 == 0) ? uint64_t(n / 2) * uint64_t(n + 1) : uint64_t(n) * uint64_t((n + 1) / 2);
    uint32_t n32 = uint32_t(n);
    b += n32 * a + s2 + CHAR_OFFSET * uint32_t(tri);
    a += s1 + CHAR_OFFSET * n32;
    count += n;
}
