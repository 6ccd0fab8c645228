// Triple DES through OpenSSL's low-level DES functions, which OpenSSL 3 marks deprecated but
// which need no provider; the deprecation warning is silenced here and nowhere else.
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

#include "libvelmtunnelclient/tunnel-constants.h"
#include "libvelmtunnelclient/velmcrypto.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The three expanded DES keys, taken from bytes 0..7, 8..15 and 16..23 of a 24-byte key. The
// unchecked setter suits keys cut from digests, whose parity bits are arbitrary. The stack copy of
// each key part and the schedules are wiped after use.
struct Schedule {
    DES_key_schedule k1, k2, k3;
    explicit Schedule(const unsigned char* key) {
        DES_cblock block;
        memcpy(block, key, 8);
        DES_set_key_unchecked(&block, &k1);
        memcpy(block, key + 8, 8);
        DES_set_key_unchecked(&block, &k2);
        memcpy(block, key + 16, 8);
        DES_set_key_unchecked(&block, &k3);
        OPENSSL_cleanse(block, sizeof(block));
    }
    ~Schedule() {
        OPENSSL_cleanse(&k1, sizeof(k1));
        OPENSSL_cleanse(&k2, sizeof(k2));
        OPENSSL_cleanse(&k3, sizeof(k3));
    }
};

}  // namespace

int VELMCrypto3DESEncryptUpdate(const unsigned char* key, unsigned char* output, int output_size,
                                const unsigned char* input, int length) {
    if (key == nullptr || output == nullptr || length < 0 || (length > 0 && input == nullptr))
        return -1;
    // Rounds up to the next whole block and adds a full block when the length is already a
    // multiple of 8: 13 gives 16, 16 gives 24.
    int padded = 8 * (length / 8 + 1);
    if (padded > output_size) return -1;
    // Pad in the output itself: the cipher runs in place block by block.
    if (length > 0) memmove(output, input, static_cast<size_t>(length));
    // Each padding byte holds the padding count, so 13 input bytes are followed by three bytes of
    // value 3.
    memset(output + length, padded - length, static_cast<size_t>(padded - length));
    Schedule s(key);
    DES_cblock iv;
    // The cipher call takes a writable vector, so it gets a local copy and the shared constant
    // stays intact.
    memcpy(iv, velmtunnel::kTokenIV, sizeof(iv));
    DES_ede3_cbc_encrypt(output, output, padded, &s.k1, &s.k2, &s.k3, &iv, DES_ENCRYPT);
    return padded;
}

int VELMCrypto3DESDecryptUpdate(const unsigned char* key, unsigned char* output, int output_size,
                                const unsigned char* input, int length) {
    if (key == nullptr || output == nullptr || input == nullptr || length <= 0 || length % 8 != 0)
        return -1;
    // Decrypts into a scratch buffer, so that output receives nothing until the padding and the
    // size have been checked.
    unsigned char* plain = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(length)));
    if (plain == nullptr) return -1;
    Schedule s(key);
    DES_cblock iv;
    memcpy(iv, velmtunnel::kTokenIV, sizeof(iv));
    DES_ede3_cbc_encrypt(input, plain, length, &s.k1, &s.k2, &s.k3, &iv, DES_DECRYPT);
    int pad = plain[length - 1];
    bool good = pad >= 1 && pad <= 8;
    // The count must be 1 to 8 before any byte is compared; a larger one could put i below zero,
    // but good is then already false and the loop never starts.
    for (int i = length - pad; good && i < length; ++i) good = plain[i] == pad;
    int n = good ? length - pad : -1;
    if (n > output_size) n = -1;
    if (n > 0) memcpy(output, plain, static_cast<size_t>(n));
    OPENSSL_clear_free(plain, static_cast<size_t>(length));
    return n;
}

#pragma GCC diagnostic pop
