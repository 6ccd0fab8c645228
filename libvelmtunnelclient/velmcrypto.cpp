// Token framing, key derivation and Base64 (the cipher itself is in velmcrypto-des.cpp).
#include "libvelmtunnelclient/velmcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libvelmtunnelclient/tunnel-constants.h"

namespace {

constexpr int kHeaderSize = 24;   // marker .. L
constexpr int kTrailerSize = 2;   // the random bytes after the payload
constexpr int kKeySize = 24;
constexpr int kSeedOffset = 10;
constexpr int kLengthOffset = 20;

// The shifts fix the byte order as big-endian on any host: 0x5654 is stored as 0x56, 0x54.
void Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void Put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

int VELMCryptoEncryptOverheadSize() { return kHeaderSize + kTrailerSize; }

// An upper bound, since padding adds 1 to 8 bytes. For n = 24 the token takes all 58 bytes; for n
// = 20 it takes 50 of the 54.
int VELMCryptoEncryptLength(int n) { return n + kHeaderSize + kTrailerSize + 8; }

int VELMCryptoDigestUpdate(VELMCryptoDigest kind, unsigned char* output, int output_size,
                           const unsigned char* input, int length) {
    const EVP_MD* md = kind == VELM_DIGEST_SHA1 ? EVP_sha1() : kind == VELM_DIGEST_MD5 ? EVP_md5()
                                                                                       : nullptr;
    // The null check comes first, so an unknown kind never reaches the size query.
    if (md == nullptr || output == nullptr || length < 0 || output_size < EVP_MD_get_size(md))
        return -1;
    unsigned int out_len = 0;
    if (EVP_Digest(input, static_cast<size_t>(length), output, &out_len, md, nullptr) != 1)
        return -1;
    return static_cast<int>(out_len);
}

// Both sides run this same derivation: the encrypting side on the seed it has just drawn, the
// decrypting side on the seed read from the token. A key_size below 24 yields a prefix of the full
// key.
int VELMCryptoGenerateKey(unsigned char* key, int key_size, const unsigned char* seed) {
    if (key == nullptr || seed == nullptr || key_size < 0 || key_size > kKeySize) return -1;
    constexpr size_t a_len = sizeof(velmtunnel::kKeyConstantSha1) - 1;
    constexpr size_t b_len = sizeof(velmtunnel::kKeyConstantMd5) - 1;
    unsigned char in_a[a_len + 4];
    memcpy(in_a, velmtunnel::kKeyConstantSha1, a_len);
    memcpy(in_a + a_len, seed, 4);
    unsigned char in_b[4 + b_len];
    memcpy(in_b, seed, 4);
    memcpy(in_b + 4, velmtunnel::kKeyConstantMd5, b_len);

    // Room for both digests whole, SHA-1 in bytes 0..19 and MD5 in 20..35. A 24-byte key therefore
    // ends with the first four MD5 bytes, and the other twelve are dropped.
    unsigned char material[20 + 16];
    int rc = -1;
    if (VELMCryptoDigestUpdate(VELM_DIGEST_SHA1, material, 20, in_a, sizeof(in_a)) == 20 &&
        VELMCryptoDigestUpdate(VELM_DIGEST_MD5, material + 20, 16, in_b, sizeof(in_b)) == 16) {
        memcpy(key, material, static_cast<size_t>(key_size));
        rc = 0;
    }
    OPENSSL_cleanse(material, sizeof(material));
    return rc;
}

// Fills the token front to back, but the seed has to be in place before the key can be derived
// from it. A failure after the size check returns 0 with output partly written, so the caller must
// go by the return value.
int VELMCryptoEncrypt(unsigned char* output, int capacity, const unsigned char* input, int n) {
    if (output == nullptr || n < 0 || (n > 0 && input == nullptr)) return 0;
    // 64-bit so that a huge n cannot wrap into a small size.
    long long payload = 8LL * (n / 8 + 1);
    // Checked before anything is written. For n = 20 the payload is 24 and the capacity must be at
    // least 50.
    if (payload + kHeaderSize + kTrailerSize > capacity) return 0;
    int L = static_cast<int>(payload);

    Put16(output, velmtunnel::kTokenMarker);
    Put16(output + 2, velmtunnel::kTokenVersion);
    // One draw covers bytes 4 to 19, which include the seed at 10..13; the length field at 20 is
    // written afterwards.
    if (RAND_bytes(output + 4, kLengthOffset - 4) != 1) return 0;  // random fields and seed
    Put32(output + kLengthOffset, static_cast<uint32_t>(L));

    unsigned char key[kKeySize];
    int rc = VELMCryptoGenerateKey(key, kKeySize, output + kSeedOffset);
    if (rc == 0)
        rc = VELMCrypto3DESEncryptUpdate(key, output + kHeaderSize, L, input, n) == L ? 0 : -1;
    // The key is wiped before the result is looked at, so the failure path clears it too.
    OPENSSL_cleanse(key, sizeof(key));
    if (rc != 0) return 0;
    if (RAND_bytes(output + kHeaderSize + L, kTrailerSize) != 1) return 0;
    return L + kHeaderSize + kTrailerSize;
}

bool VELMCryptoValidateFormat(const unsigned char* token, int length) {
    if (token == nullptr || length <= kHeaderSize + kTrailerSize) return false;
    if (Get16(token) != velmtunnel::kTokenMarker) return false;
    // Older version numbers pass, newer ones are refused.
    if (Get16(token + 2) > velmtunnel::kTokenVersion) return false;
    // Held in 64 bits because the field comes from the token: 0xFFFFFFFF plus 26 would wrap to 25
    // in 32 bits and pass the test below. Bytes beyond the framed size are tolerated.
    uint64_t L = Get32(token + kLengthOffset);
    return L + kHeaderSize + kTrailerSize <= static_cast<uint64_t>(length);
}

int VELMCryptoDecrypt(unsigned char* output, int capacity, const unsigned char* input, int length) {
    if (output == nullptr || !VELMCryptoValidateFormat(input, length)) return 0;
    // Fits an int, because validation has bounded it by length. Whether it is a whole number of
    // blocks is left to the cipher step, which returns -1 if not.
    int L = static_cast<int>(Get32(input + kLengthOffset));
    unsigned char key[kKeySize];
    int n = -1;
    if (VELMCryptoGenerateKey(key, kKeySize, input + kSeedOffset) == 0)
        n = VELMCrypto3DESDecryptUpdate(key, output, capacity, input + kHeaderSize, L);
    OPENSSL_cleanse(key, sizeof(key));
    // An empty plaintext also gives 0, so the caller cannot tell it from a refused token.
    return n > 0 ? n : 0;
}

int VELMCryptoBase64Encode(char* output, int capacity, const unsigned char* input, int length) {
    if (output == nullptr || capacity <= 0 || length < 0 || (length > 0 && input == nullptr))
        return 0;
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 10 bytes need 17.
    std::vector<unsigned char> text(4 * ((static_cast<size_t>(length) + 2) / 3) + 1);
    int produced = EVP_EncodeBlock(text.data(), input, length);
    // A text longer than capacity is cut short without an error, so the caller must provide the
    // full encoded size to get a decodable result.
    int copied = produced < capacity ? produced : capacity;
    memcpy(output, text.data(), static_cast<size_t>(copied));
    return copied;
}

int VELMCryptoBase64Decode(unsigned char* output, int capacity, const char* input, int length) {
    if (output == nullptr || input == nullptr || length < 0 || length % 4 != 0) return -1;
    // Past this point length is at least 4, which makes the look at the last two characters valid.
    if (length == 0) return 0;
    std::vector<unsigned char> bytes(static_cast<size_t>(length) / 4 * 3 + 1);
    int produced = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(input),
                                   length);
    if (produced < 0) return -1;
    // EVP_DecodeBlock counts the padding as zero bytes.
    int padding = (input[length - 1] == '=') + (input[length - 2] == '=');
    // For "QQ==" the decoder reports 3 bytes and two padding characters leave 1. The capacity is
    // compared with this true count, so a buffer of exactly the decoded size is enough.
    produced -= padding;
    if (produced > capacity) return -1;
    memcpy(output, bytes.data(), static_cast<size_t>(produced));
    return produced;
}
