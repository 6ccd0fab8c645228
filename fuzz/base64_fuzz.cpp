// Base64 decoding and the password de-obfuscation read text that arrives from peers.
// Checks: no out-of-bounds access for any room, the reported length never exceeds the room,
// and a successful decode re-encodes to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned int room = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned int len = static_cast<unsigned int>(size - 1);

    std::vector<char> out(room + 1);  // one spare byte so that data() is never null
    unsigned int outlen = room;
    bool ok = EncBase64Dec(text, len, out.data(), &outlen);
    if (outlen > room) __builtin_trap();
    if (ok) {
        char* again = SzBase64EncBuffer(reinterpret_cast<unsigned char*>(out.data()),
                                        static_cast<int>(outlen));
        std::vector<char> back(outlen + 1);
        unsigned int backlen = outlen + 1;
        if (!EncBase64Dec(again, static_cast<unsigned int>(strlen(again)), back.data(), &backlen) ||
            backlen != outlen || memcmp(back.data(), out.data(), outlen) != 0)
            __builtin_trap();
        delete[] again;
    }

    std::string plain;
    SyncPassDec(std::string(text, len), plain);
    return 0;
}
