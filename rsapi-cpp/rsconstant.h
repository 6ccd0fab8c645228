// The delta engine's two file formats and their weak checksum.
//
// Signature file: magic 72 73 01 36, block size, strong length S (big-endian u32 each), then one
// record per block: the block's weak checksum (u32) and the first S bytes of its MD4 digest.
// Delta file: magic 72 73 02 36, then commands, the last being 0x00. A command byte selects a
// row of the command table: a literal (length immediate or in parameter 1, bytes follow), a copy
// of parameter 2 bytes from basis offset parameter 1, the end, or a reserved byte (invalid).
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class RSConstant {
public:
    static constexpr uint32_t MAGIC_SIGNATURE = 0x72730136;
    static constexpr uint32_t MAGIC_DELTA = 0x72730236;

    static constexpr uint8_t OP_END = 0x00;
    static constexpr uint8_t OP_LITERAL_N1 = 0x41;
    static constexpr uint8_t OP_LITERAL_N2 = 0x42;
    static constexpr uint8_t OP_LITERAL_N4 = 0x43;
    static constexpr uint8_t OP_LITERAL_N8 = 0x44;
    static constexpr uint8_t OP_COPY_N1_N1 = 0x45;
    static constexpr uint8_t OP_COPY_N2_N1 = 0x49;
    static constexpr uint8_t OP_COPY_N4_N1 = 0x4D;
    static constexpr uint8_t OP_COPY_N8_N1 = 0x51;

    enum Kind : uint8_t { KIND_END = 0, KIND_LITERAL = 1, KIND_COPY = 2, KIND_RESERVED = 3 };

    struct CmdInfo {
        uint8_t type;       // Kind
        uint8_t immediate;  // literal length carried by the command byte itself, else 0
        uint8_t len_1;      // width of parameter 1 in bytes, 0 = none
        uint8_t len_2;      // width of parameter 2 in bytes, 0 = none
    };

    // The command table's row for one command byte.
    static const CmdInfo& getInfo(uint8_t command);

    // Shortest encodings the writer uses. Each fills `out` and returns the bytes used.
    // A literal header for `length` (at least 1) bytes: at most 9 bytes.
    static size_t encodeLiteral(uint64_t length, uint8_t out[9]);
    // A copy of `length` (at least 1) bytes from basis `offset`: at most 17 bytes.
    static size_t encodeCopy(uint64_t offset, uint64_t length, uint8_t out[17]);
};

// Big-endian helpers shared by the writers and readers.
inline void rs_put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t rs_get_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The weak checksum of a window of bytes: a = sum of (x + 31), b = sum of the running values
// of a, both modulo 2^32; the digest keeps the low 16 bits of each.
struct RSRollingChecksum {
    static constexpr uint32_t CHAR_OFFSET = 31;

    size_t count = 0;
    uint32_t a = 0;
    uint32_t b = 0;

    void clear() {
        count = 0;
        a = 0;
        b = 0;
    }
    // Appends n bytes to the window, in closed form over the bytes.
    void update(const void* bytes, size_t n);
    // Removes the window's first byte x.
    void roll_out(uint8_t x) {
        a -= x + CHAR_OFFSET;
        b -= uint32_t(count) * (x + CHAR_OFFSET);
        --count;
    }
    // Appends the byte x.
    void roll_in(uint8_t x) {
        a += x + CHAR_OFFSET;
        b += a;
        ++count;
    }
    // Slides a full window by one byte.
    void rotate(uint8_t out, uint8_t in) {
        roll_out(out);
        roll_in(in);
    }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    uint32_t digest() const { return (a & 0xFFFF) | (b << 16); }
};
