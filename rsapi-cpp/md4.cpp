// The only place that calls OpenSSL's deprecated MD4 functions.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "rsapi-cpp/md4.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The streaming calls go init, any number of updates, then final; another digest on the same
// context starts with md4_init again.
void md4_init(MD4Context* c) { MD4_Init(&c->ctx); }

void md4_update(MD4Context* c, const void* bytes, size_t n) {
    // An empty piece leaves the state as it is, so bytes may be null when n is 0.
    if (n != 0) MD4_Update(&c->ctx, bytes, n);
}

void md4_final(MD4Context* c, uint8_t digest[16]) { MD4_Final(digest, &c->ctx); }

// Gives the same digest as the streaming calls over the same bytes, with a context that lives on
// the stack.
void md4_digest(const void* bytes, size_t n, uint8_t digest[16]) {
    MD4_CTX ctx;
    MD4_Init(&ctx);
    if (n != 0) MD4_Update(&ctx, bytes, n);
    MD4_Final(digest, &ctx);
}

std::string md4_hex(const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
        // The byte 0xA7 gives 'a' from its high four bits, then '7' from its low four.
        s[2 * i] = digits[digest[i] >> 4];
        s[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return s;
}

// ---- many buffers side by side

namespace {

#if defined(__x86_64__)

// Lets single functions use AVX2 while the rest of the file is built for the baseline processor.
// Functions marked so may run only after HaveAvx2() returned true.
#define MD4_AVX2 __attribute__((target("avx2")))

// S is a template argument because the shift intrinsics take their counts as immediates; the
// rounds use 3 to 19.
template <int S>
MD4_AVX2 inline __m256i Rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

// x, y, z -> (x & y) | (~x & z)
MD4_AVX2 inline __m256i F(__m256i x, __m256i y, __m256i z) {
    // andnot complements its first operand, so x has to stay in front.
    return _mm256_or_si256(_mm256_and_si256(x, y), _mm256_andnot_si256(x, z));
}
// majority
MD4_AVX2 inline __m256i G(__m256i x, __m256i y, __m256i z) {
    return _mm256_or_si256(_mm256_and_si256(x, y), _mm256_and_si256(z, _mm256_or_si256(x, y)));
}
MD4_AVX2 inline __m256i H(__m256i x, __m256i y, __m256i z) {
    return _mm256_xor_si256(_mm256_xor_si256(x, y), z);
}

// The 16 message words of one 64-byte block of each lane, word k of every lane in x[k].
MD4_AVX2 inline void LoadBlocks(const uint8_t* const p[8], size_t at, __m256i x[16]) {
    // The first pass turns bytes 0 to 31 of the block into x[0..7], the second bytes 32 to 63 into
    // x[8..15]. MD4 words are little-endian like x86, so no byte swap is needed.
    for (int half = 0; half < 2; ++half) {
        __m256i r[8];
        for (int i = 0; i < 8; ++i)
            r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + at + 32 * half));
        // An 8 x 8 transpose of 32-bit words.
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
        // The unpacks work within 128-bit halves: u0 ends up with word 0 of lanes 0 to 3 in its
        // low half and word 4 of the same lanes in its high half; u4 holds the same for lanes 4 to
        // 7.
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
        const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
        __m256i* w = x + 8 * half;
        // 0x20 joins the two low halves (words 0 to 3), 0x31 the two high halves (words 4 to 7),
        // which puts lane i at element i.
        w[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
        w[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
        w[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
        w[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
        w[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
        w[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
        w[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
        w[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    }
}

// One MD4 compression of a block per lane (RFC 1320, section 3.4).
MD4_AVX2 inline void Compress(__m256i st[4], const __m256i x[16]) {
    // The rounds change copies, since the chaining value in st is added back at the end.
    __m256i a = st[0], b = st[1], c = st[2], d = st[3];
    const __m256i k2 = _mm256_set1_epi32(0x5A827999), k3 = _mm256_set1_epi32(0x6ED9EBA1);
#define R1(a, b, c, d, k, s) a = Rotl<s>(_mm256_add_epi32(_mm256_add_epi32(a, F(b, c, d)), x[k]))
#define R2(a, b, c, d, k, s) \
    a = Rotl<s>(_mm256_add_epi32(_mm256_add_epi32(a, G(b, c, d)), _mm256_add_epi32(x[k], k2)))
#define R3(a, b, c, d, k, s) \
    a = Rotl<s>(_mm256_add_epi32(_mm256_add_epi32(a, H(b, c, d)), _mm256_add_epi32(x[k], k3)))
    // Round 1 takes the message words in order. The roles of a, b, c and d rotate by one at each
    // step and are back in place after four.
    for (int k = 0; k < 16; k += 4) {
        R1(a, b, c, d, k, 3);
        R1(d, a, b, c, k + 1, 7);
        R1(c, d, a, b, k + 2, 11);
        R1(b, c, d, a, k + 3, 19);
    }
    // Round 2 takes the words with a stride of four: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
    for (int k = 0; k < 4; ++k) {
        R2(a, b, c, d, k, 3);
        R2(d, a, b, c, k + 4, 5);
        R2(c, d, a, b, k + 8, 9);
        R2(b, c, d, a, k + 12, 13);
    }
    // With the offsets 0, 8, 4, 12 below, this gives round 3 the order 0, 8, 4, 12, 2, 10, 6, 14,
    // 1, 9, 5, 13, 3, 11, 7, 15.
    static constexpr int kOrder3[4] = {0, 2, 1, 3};
    for (int k : kOrder3) {
        R3(a, b, c, d, k, 3);
        R3(d, a, b, c, k + 8, 9);
        R3(c, d, a, b, k + 4, 11);
        R3(b, c, d, a, k + 12, 15);
    }
#undef R1
#undef R2
#undef R3
    st[0] = _mm256_add_epi32(st[0], a);
    st[1] = _mm256_add_epi32(st[1], b);
    st[2] = _mm256_add_epi32(st[2], c);
    st[3] = _mm256_add_epi32(st[3], d);
}

// The digests of eight buffers of n bytes each.
MD4_AVX2 void Digest8(const uint8_t* const p[8], size_t n, uint8_t* out[8]) {
    __m256i st[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(int(0xEFCDAB89u)),
                     _mm256_set1_epi32(int(0x98BADCFEu)), _mm256_set1_epi32(0x10325476)};
    __m256i x[16];
    // For n = 100, whole is 64, rest 36 and one tail block is enough. For n = 120, rest is 56, and
    // 56 + 1 + 8 bytes no longer fit in 64, so tail is 128.
    const size_t whole = n / 64 * 64;
    for (size_t at = 0; at < whole; at += 64) {
        LoadBlocks(p, at, x);
        Compress(st, x);
    }
    // The rest of each buffer, the 0x80 byte, zeros and the length in bits (little-endian)
    // make one or two more blocks, laid out alike in every lane.
    const size_t rest = n - whole, tail = rest < 56 ? 64 : 128;
    alignas(32) uint8_t pad[8][128];
    const uint8_t* q[8];
    const uint64_t bits = uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i) {
        // Only the first tail bytes are set, and only those are read by the loop below.
        std::memset(pad[i], 0, tail);
        std::memcpy(pad[i], p[i] + whole, rest);
        pad[i][rest] = 0x80;
        // For n = 100, bits is 800 = 0x320, so the length field starts 0x20, 0x03.
        for (int j = 0; j < 8; ++j) pad[i][tail - 8 + j] = uint8_t(bits >> (8 * j));
        q[i] = pad[i];
    }
    for (size_t at = 0; at < tail; at += 64) {
        LoadBlocks(q, at, x);
        Compress(st, x);
    }
    alignas(32) uint32_t words[4][8];
    // words[w][i] is state word w of lane i; the digest is written from it low byte first.
    for (int w = 0; w < 4; ++w) _mm256_store_si256(reinterpret_cast<__m256i*>(words[w]), st[w]);
    for (int i = 0; i < 8; ++i)
        for (int w = 0; w < 4; ++w)
            for (int j = 0; j < 4; ++j) out[i][4 * w + j] = uint8_t(words[w][i] >> (8 * j));
}

bool HaveAvx2() {
    // The processor is asked once; later calls read the stored answer.
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

}  // namespace

size_t md4_side_by_side() {
#if defined(__x86_64__)
    if (HaveAvx2()) return 8;
#endif
    return 1;
}

void md4_digest_many(const uint8_t* first, size_t stride, size_t count, size_t n, uint8_t* digests) {
    size_t i = 0;
#if defined(__x86_64__)
    if (HaveAvx2()) {
        // With count = 19, two rounds cover buffers 0 to 15 and the loop at the end digests 16 to
        // 18. Without AVX2 that loop starts from 0 and does them all.
        for (; i + 8 <= count; i += 8) {
            const uint8_t* p[8];
            uint8_t* out[8];
            for (int k = 0; k < 8; ++k) {
                p[k] = first + (i + k) * stride;
                out[k] = digests + 16 * (i + k);
            }
            Digest8(p, n, out);
        }
    }
#endif
    for (; i < count; ++i) md4_digest(first + i * stride, n, digests + 16 * i);
}
