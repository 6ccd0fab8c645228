// The only place that calls OpenSSL's deprecated MD4 functions.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "rsapi-cpp/md4.h"

void md4_init(MD4Context* c) { MD4_Init(&c->ctx); }

void md4_update(MD4Context* c, const void* bytes, size_t n) {
    if (n != 0) MD4_Update(&c->ctx, bytes, n);
}

void md4_final(MD4Context* c, uint8_t digest[16]) { MD4_Final(digest, &c->ctx); }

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
        s[2 * i] = digits[digest[i] >> 4];
        s[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return s;
}
