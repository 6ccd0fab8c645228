// TmpNameGen: the process-wide generator of temporary names, prefix + "/" + 8 characters of
// the alphabet 0-9 a-z A-Z '-' '_' (48 random bits per name).
//
// The names are neither secret nor checked for existence: whoever creates a file under one
// creates it exclusively and handles a clash itself.
//
// Thread-safe: the generator's state is used only under m_lock; the one instance is created
// on first use under the guard of function-local statics.
#pragma once

#include <mutex>

#include "ustring/ustring.h"

class TmpNameGen {
public:
    static TmpNameGen* getInstance();

    // prefix + "/" + 8 name characters ("/" and 8 characters for an empty prefix).
    ustring getTmpName(const ustring& prefix);

    TmpNameGen(const TmpNameGen&) = delete;
    TmpNameGen& operator=(const TmpNameGen&) = delete;

private:
    TmpNameGen();
    void get_key();   // m_key := decimal text of the monotonic clock in nanoseconds
    void rc4_init();  // key schedule of m_s_box over all 256 bytes of m_key
    static void rc4_randomize(unsigned char* s_box, unsigned char* out, size_t n);

    unsigned char m_s_box[256];
    unsigned char m_key[256];
    unsigned char m_buffer[6];
    static std::mutex m_lock;
};
