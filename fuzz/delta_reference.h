// A second, deliberately plain reading of the delta format for the fuzz targets' oracles: the
// whole patch in memory, commands decoded straight from the format's table, no streaming, no
// buffers, no limits. It shares nothing with the engine's reader but MD4.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rsapi-cpp/md4.h"

namespace deltaref {

struct Command {
    bool literal;
    uint64_t start;  // literal: offset of its bytes in the patch; copy: basis offset
    uint64_t length;
};

// Decodes a whole delta file; false when it is not one (wrong magic, a reserved command byte,
// a command cut off, no end command).
inline bool Decode(const std::string& patch, std::vector<Command>* out) {
    const auto* p = reinterpret_cast<const uint8_t*>(patch.data());
    const size_t n = patch.size();
    if (n < 4 || p[0] != 0x72 || p[1] != 0x73 || p[2] != 0x02 || p[3] != 0x36) return false;
    size_t pos = 4;
    auto number = [&](unsigned width, uint64_t* v) {
        if (n - pos < width) return false;
        *v = 0;
        for (unsigned i = 0; i < width; ++i) *v = (*v << 8) | p[pos++];
        return true;
    };
    while (pos < n) {
        unsigned c = p[pos++];
        if (c == 0) return true;
        if (c <= 0x44) {
            uint64_t len = c;
            if (c > 0x40 && !number(1u << (c - 0x41), &len)) return false;
            if (len > n - pos) return false;
            out->push_back({true, pos, len});
            pos += size_t(len);
        } else if (c <= 0x54) {
            unsigned k = c - 0x45;
            uint64_t offset, len;
            if (!number(1u << (k / 4), &offset) || !number(1u << (k % 4), &len)) return false;
            out->push_back({false, offset, len});
        } else {
            return false;
        }
    }
    return false;  // no end command
}

// The new file a patch rebuilds from a basis; false when the patch is invalid or a copy reaches
// past the basis. A copy of no bytes copies nothing wherever it points; *empty_copy_past_end
// (when given) tells whether one pointed past the basis, where the engine's reader seeks first
// and so depends on how far the file system lets a position go.
inline bool Apply(const std::string& patch, const std::string& basis, std::string* out,
                  bool* empty_copy_past_end = nullptr) {
    std::vector<Command> commands;
    if (!Decode(patch, &commands)) return false;
    out->clear();
    if (empty_copy_past_end != nullptr) *empty_copy_past_end = false;
    for (const Command& c : commands) {
        if (c.literal) {
            out->append(patch, size_t(c.start), size_t(c.length));
        } else {
            if (c.length == 0) {
                if (c.start > basis.size() && empty_copy_past_end != nullptr) *empty_copy_past_end = true;
                continue;
            }
            if (c.start > basis.size() || c.length > basis.size() - c.start) return false;
            out->append(basis, size_t(c.start), size_t(c.length));
        }
    }
    return true;
}

// The weak checksum by its definition: a = sum of (x + 31), b = sum of (n - i) * (x_i + 31).
inline uint32_t Weak(const uint8_t* p, size_t n) {
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a += uint32_t(p[i]) + 31;
        b += uint32_t(n - i) * (uint32_t(p[i]) + 31);
    }
    return (a & 0xFFFF) | (b << 16);
}

inline std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A signature file of `data` block by block.
inline std::string Signature(const std::string& data, size_t block, size_t strong) {
    std::string sig = Be32(0x72730136) + Be32(uint32_t(block)) + Be32(uint32_t(strong));
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t at = 0; at < data.size(); at += block) {
        size_t len = std::min(block, data.size() - at);
        uint8_t digest[16];
        md4_digest(p + at, len, digest);
        sig += Be32(Weak(p + at, len));
        sig.append(reinterpret_cast<const char*>(digest), strong);
    }
    return sig;
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An oracle's verdict: a disagreement stops the fuzzer with its reason.
inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "oracle: %s\n", what);
        std::abort();
    }
}

}  // namespace deltaref
