/*
 * Makes short names for temporary entries from a byte stream that one shared instance carries on
 * from call to call. The constructor fills the key from the clock and then builds the permutation
 * from it, so the two steps must run in that order. Each name then draws six bytes under the lock
 * and spells them as eight characters.
 */
#include "lib/tmp_name_gen.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
// The 65 counts the closing NUL; a 6-bit index, 0 to 63, thus stays within the characters.
static_assert(sizeof(kAlphabet) == 65, "64 name characters");
}  // namespace

std::mutex TmpNameGen::m_lock;

TmpNameGen* TmpNameGen::getInstance() {
    static TmpNameGen instance;
    return &instance;
}

TmpNameGen::TmpNameGen() {
    memset(m_s_box, 0, sizeof m_s_box);
    memset(m_buffer, 0, sizeof m_buffer);
    get_key();
    rc4_init();
}

void TmpNameGen::get_key() {
    memset(m_key, 0, sizeof m_key);
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return;  // empty key: see rc4_init
    uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    snprintf(reinterpret_cast<char*>(m_key), sizeof m_key, "%" PRIu64, ns);
}

void TmpNameGen::rc4_init() {
    for (int i = 0; i < 256; ++i) m_s_box[i] = static_cast<unsigned char>(i);
    // A first byte of 0 means that the clock gave no key, since decimal text begins with a digit
    // character, even for the value 0.
    if (m_key[0] == 0) {
        srand(static_cast<unsigned>(time(nullptr)));
        for (unsigned char& k : m_key) k = static_cast<unsigned char>(rand());
    }
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + m_s_box[i] + m_key[i]) & 0xff;
        std::swap(m_s_box[i], m_s_box[j]);
    }
}

void TmpNameGen::rc4_randomize(unsigned char* s, unsigned char* out, size_t n) {
    // i and j start afresh on every call; only the permutation carries over.
    unsigned j = 0;
    for (size_t k = 0; k < n; ++k) {
        unsigned i = (k + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        out[k] = s[(s[i] + s[j]) & 0xff];
    }
}

ustring TmpNameGen::getTmpName(const ustring& prefix) {
    char name[9];
    {
        // The characters are made under the lock too: m_buffer is shared.
        std::lock_guard<std::mutex> guard(m_lock);
        rc4_randomize(m_s_box, m_buffer, sizeof m_buffer);
        // Three bytes make 24 bits, read as four 6-bit indexes from the top: 00 10 83 gives 0, 1,
        // 2, 3, hence "0123".
        for (int group = 0; group < 2; ++group) {
            const unsigned char* b = m_buffer + 3 * group;
            uint32_t bits = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
            for (int c = 0; c < 4; ++c) name[4 * group + c] = kAlphabet[(bits >> (18 - 6 * c)) & 0x3f];
        }
    }
    name[8] = '\0';
    ustring result(prefix);
    result += "/";
    result += name;
    return result;
}
