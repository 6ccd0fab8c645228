// MD4 (RFC 1320) for the delta engine's strong checksums and content hashes. OpenSSL 3 keeps
// MD4 only behind its deprecated low-level functions (EVP would need the legacy provider), so
// they are called from md4.cpp alone. A context is a plain value used by one thread at a time.
// Many short buffers of one length (a signature's blocks) are also digested side by side by
// code of our own, in the vector lanes, which OpenSSL does not offer.
#pragma once

#include <openssl/md4.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct MD4Context {
    MD4_CTX ctx;
};

void md4_init(MD4Context* c);
void md4_update(MD4Context* c, const void* bytes, size_t n);
void md4_final(MD4Context* c, uint8_t digest[16]);
// One-shot digest.
void md4_digest(const void* bytes, size_t n, uint8_t digest[16]);
// The digests of `count` buffers of n bytes each, the i-th at first + i * stride, into
// digests + 16 * i: a signature's blocks. Eight at a time in the lanes of the processor's
// vector unit where it has AVX2 (the same digests as md4_digest, in about a fifth of its time
// per byte), else one by one.
void md4_digest_many(const uint8_t* first, size_t stride, size_t count, size_t n, uint8_t* digests);
// How many buffers md4_digest_many digests at once: 8, or 1 without the vector unit.
size_t md4_side_by_side();
// The content hash form: 32 lower-case hexadecimal digits, high nibble first.
std::string md4_hex(const uint8_t digest[16]);
