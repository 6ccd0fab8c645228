// Test helpers: bytes as lower-case hex digits and back, for golden byte tables.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

inline std::string Hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string Hex(const std::string& bytes) {
    return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Hex digits to bytes; blanks between them are ignored.
inline std::string Unhex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace testsupport
