// OpenSSL 3 marks the BF_* functions deprecated; they remain the simplest way to run Blowfish
// without loading the legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/blowfish.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>

void BlowfishCfb64(const unsigned char* key, int key_len, const unsigned char iv[8],
                   const unsigned char* in, unsigned char* out, size_t len, bool encrypt) {
    BF_KEY schedule;
    BF_set_key(&schedule, key_len, key);
    unsigned char ivec[8];
    memcpy(ivec, iv, sizeof ivec);
    int num = 0;
    BF_cfb64_encrypt(in, out, static_cast<long>(len), &schedule, ivec, &num,
                     encrypt ? BF_ENCRYPT : BF_DECRYPT);
    OPENSSL_cleanse(&schedule, sizeof schedule);
}
