#include "rsapi-cpp/rsconstant.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // s1 = sum of the bytes, s2 = sum of the running values of s1, both modulo 2^32.
    uint32_t s1 = 0, s2 = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step: with s1 before the step, the step adds 16 * s1 plus its bytes
    // weighted 16 down to 1 to s2. Per-lane sums wrap like the scalar ones and are added up once.
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i w_front = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i w_back = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i v1 = zero, v2 = zero, before = zero;  // before: the sum of v1 at each step's start
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            before = _mm_add_epi32(before, v1);
            v1 = _mm_add_epi32(v1, _mm_sad_epu8(x, zero));
            v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w_front));
            v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w_back));
        }
        v2 = _mm_add_epi32(v2, _mm_slli_epi32(before, 4));
        auto lanes = [](__m128i v) {
            uint32_t l[4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(l), v);
            return l[0] + l[1] + l[2] + l[3];
        };
        s1 = lanes(v1);
        s2 = lanes(v2);
    }
#endif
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
