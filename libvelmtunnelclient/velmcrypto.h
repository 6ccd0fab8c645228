// The relay's authentication token: the target "host:port" (with its NUL) encrypted with
// three-key triple DES in CBC mode, framed as follows (integers big-endian, n the plaintext
// length, L = 8 * (n / 8 + 1) the padded payload length):
//   0  marker (2)     2  version (2)    4  random (4)     8  random (2)
//   10 seed (4)       14 random (2)     16 random (4)     20 L (4)
//   24 payload (L)    24+L random (2)
// so a token is L + 26 bytes, never more than n + 34. The key comes from the seed (see
// tunnel-constants.h); random bytes come from OpenSSL's generator.
//
// All functions are free of shared state and may be called from any thread.
// Buffers are the caller's; a function never writes beyond the capacity it is given.
#pragma once

#include <cstddef>

enum VELMCryptoDigest { VELM_DIGEST_SHA1 = 1, VELM_DIGEST_MD5 = 2 };

// Bytes of the framing around the payload (26).
int VELMCryptoEncryptOverheadSize();
// The largest token for n plaintext bytes: n + 34.
int VELMCryptoEncryptLength(int n);

// Writes the token of input[0..n) into output and returns its length, or 0 when the output
// cannot hold it (it needs L + 26 bytes) or the random generator fails.
int VELMCryptoEncrypt(unsigned char* output, int capacity, const unsigned char* input, int n);
// The plaintext of a token into output; its length, or 0 for a token that is not accepted or
// whose plaintext does not fit.
int VELMCryptoDecrypt(unsigned char* output, int capacity, const unsigned char* input, int length);
// True when the token's length, marker, version and payload length make it worth decrypting.
bool VELMCryptoValidateFormat(const unsigned char* token, int length);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks); at most capacity
// characters are copied and no NUL is added. Returns the count copied.
int VELMCryptoBase64Encode(char* output, int capacity, const unsigned char* input, int length);
// The bytes of a Base64 text (length a multiple of 4); the count decoded, -1 for a text that
// is not Base64 or whose bytes do not fit.
int VELMCryptoBase64Decode(unsigned char* output, int capacity, const char* input, int length);

// Internal steps, exposed for tests.
// Derives key_size (at most 24) bytes of key from the 4-byte seed; 0, or -1 on failure.
int VELMCryptoGenerateKey(unsigned char* key, int key_size, const unsigned char* seed);
// One digest of the input; its length, or -1 when the output is too small or the kind unknown.
int VELMCryptoDigestUpdate(VELMCryptoDigest kind, unsigned char* output, int output_size,
                           const unsigned char* input, int length);
// Triple DES CBC with the fixed initialisation vector and standard block padding, key of 24
// bytes. Encrypt returns the padded length (or -1 when it does not fit); decrypt returns the
// plaintext length, or -1 for a length that is not a whole number of blocks, bad padding or
// a plaintext that does not fit.
int VELMCrypto3DESEncryptUpdate(const unsigned char* key, unsigned char* output, int output_size,
                                const unsigned char* input, int length);
int VELMCrypto3DESDecryptUpdate(const unsigned char* key, unsigned char* output, int output_size,
                                const unsigned char* input, int length);
