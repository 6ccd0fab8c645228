// Token and Base64 decoding on arbitrary bytes: never a read or write outside the buffers,
// and whatever decodes must re-encode to a token that decodes to the same plaintext.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libvelmtunnelclient/velmcrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    int n = static_cast<int>(size);
    std::vector<unsigned char> in(data, data + size);  // exact size, so overreads are caught

    std::vector<unsigned char> plain(size > 0 ? size : 1);
    int got = VELMCryptoDecrypt(plain.data(), static_cast<int>(plain.size()), in.data(), n);
    if (got > 0) {
        std::vector<unsigned char> token(static_cast<size_t>(VELMCryptoEncryptLength(got)));
        int len = VELMCryptoEncrypt(token.data(), static_cast<int>(token.size()), plain.data(), got);
        std::vector<unsigned char> again(static_cast<size_t>(got));
        if (len <= 0 || VELMCryptoDecrypt(again.data(), got, token.data(), len) != got ||
            memcmp(again.data(), plain.data(), static_cast<size_t>(got)) != 0)
            __builtin_trap();
    }

    std::vector<char> text(in.begin(), in.end());
    std::vector<unsigned char> bytes(size / 4 * 3 + 1);
    VELMCryptoBase64Decode(bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return 0;
}
