// Blowfish in 64-bit cipher-feedback mode through OpenSSL's low-level functions, which need no
// provider. Kept in its own source, the one place that uses the deprecated interface.
#pragma once

#include <cstddef>

// Enciphers (or deciphers) `len` bytes of `in` into `out` (which may be `in`) under a key of
// key_len bytes, starting from the 8-byte `iv`.
void BlowfishCfb64(const unsigned char* key, int key_len, const unsigned char iv[8],
                   const unsigned char* in, unsigned char* out, size_t len, bool encrypt);
