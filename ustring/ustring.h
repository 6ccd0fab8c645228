// ustring: the daemon's one string type (paths, file names, SQL text, log components, map
// keys, settings values).
//
// The text is kept as UTF-8, the master copy. A UTF-16 copy (char16_t units) is built lazily the
// first time c_str() / c_str_utf16() asks for it, and dropped by every change of the UTF-8 text;
// the char16_t operations change the UTF-16 text and rebuild the UTF-8 text from it at once.
// Invariant: both buffers are always NUL-terminated (no accessor returns null); a buffer of
// capacity 0 is a shared empty text that is never written, so an empty string allocates nothing
// and a buffer is allocated when text first goes into it; when the UTF-16 copy is built
// (wdata_len != 0) it is exactly the UTF-16 form of the UTF-8 text.
// A copy of a ustring carries the UTF-8 text only, in one allocation of its size. A move takes
// both buffers and leaves the source empty.
//
// All lengths and positions are counts of UTF-8 bytes, never of characters. Searches, trims and
// comparisons are plain byte scans that stop at the first NUL byte; their edge cases differ from
// std::string on purpose (see the comments at each group). Comparison is by unsigned bytes, which
// for valid UTF-8 is code-point order: the order of every map and set keyed by ustring.
//
// Text that is not well-formed UTF-8 is accepted without a check; its UTF-16 copy is empty and a
// warning line goes to standard error each time the copy is asked for. Test is_valid() before
// letting outside text travel.
//
// Thread-safety: none. c_str() and c_str_utf16() build the copy inside a const call, so one
// object must not be used from two threads at once, reads included, unless its owner serialises
// the access. Distinct objects are independent.
//
// Failures: a failed allocation throws std::bad_alloc and leaves the string as it was; a start
// position beyond the text throws std::out_of_range. Malformed text never throws.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

class ustring {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);
    enum normalization_form { NFC = 0, NFD = 1 };

    // Construction. A const char* is taken as UTF-8 up to its NUL and must not be null; a
    // std::string is taken up to its first NUL byte; UTF-16 text is converted to UTF-8 at once.
    ustring();
    ustring(const char* s);
    ustring(char c);
    ustring(const std::string& s);
    ustring(const char16_t* s);
    ustring(const ustring& s);
    ustring(ustring&& s) noexcept;
    ~ustring();

    // Access. c_str() is the UTF-16 text (the same as c_str_utf16()); c_str_utf8() is what file
    // calls, SQLite and narrow log arguments take.
    const char* c_str_utf8() const { return data; }
    const char16_t* c_str_utf16() const;
    const char16_t* c_str() const { return c_str_utf16(); }
    size_t length() const { return data_len; }
    size_t size() const { return data_len; }
    bool empty() const { return data_len == 0; }
    // No bounds check: pos must not exceed length() (at length() it is the terminating NUL).
    // The non-const form drops the UTF-16 copy, so write through the reference before the next
    // c_str(); a write after that leaves the copy stale.
    const char& operator[](size_t pos) const { return data[pos]; }
    char& operator[](size_t pos);

    // Changes of the UTF-8 text; each drops the UTF-16 copy. A pointer argument that points
    // anywhere into this string's own buffer is read before the buffer changes, so
    // s.append(s.c_str_utf8() + k) and s.assign(s.c_str_utf8() + k) are safe.
    ustring& clear();
    ustring& append(const char* s);
    ustring& append(const char* s, size_t n);  // at most n bytes, stopping at a NUL
    ustring& append(char c, size_t n = 1);     // n copies of the byte
    // The substring of s from pos (at most n bytes), cut at its first NUL. pos beyond s.size()
    // throws the standard library's std::out_of_range.
    ustring& append(const std::string& s, size_t pos = 0, size_t n = npos);
    // The substring of s from pos (at most n bytes); s may be *this. pos beyond s.length()
    // throws std::out_of_range("substr").
    ustring& append(const ustring& s, size_t pos = 0, size_t n = npos);
    ustring& operator+=(const char* s) { return append(s); }
    ustring& operator+=(char c) { return append(c, 1); }
    ustring& operator+=(const std::string& s) { return append(s, 0, npos); }
    ustring& operator+=(const ustring& s) { return append(s, 0, npos); }

    ustring& assign(const char* s);            // own buffer's start: no change
    ustring& assign(const char* s, size_t n);  // own buffer's start: cut to n bytes if shorter
    ustring& assign(char c, size_t n = 1);
    ustring& assign(const std::string& s, size_t pos = 0, size_t n = npos);
    ustring& assign(const ustring& s, size_t pos = 0, size_t n = npos);
    ustring& operator=(const char* s) { return assign(s); }
    ustring& operator=(char c) { return assign(c, 1); }
    ustring& operator=(const std::string& s) { return assign(s, 0, npos); }
    ustring& operator=(const ustring& s) { return assign(s, 0, npos); }
    ustring& operator=(ustring&& s) noexcept;

    // Trims remove the leading / trailing bytes found in the set (the set's UTF-8 bytes); an
    // empty set removes nothing, and when nothing is removed the UTF-16 copy is kept.
    ustring& ltrim(const char* set);
    ustring& ltrim(const ustring& set);
    ustring& rtrim(const char* set);
    ustring& rtrim(const ustring& set);
    ustring& trim(const char* set);
    ustring& trim(const ustring& set);
    ustring& replace(char from, char to);  // every byte `from` becomes `to`, in place
    void swap(ustring& other);

    // Changes through UTF-16: the UTF-16 text (built first if needed) is extended or replaced,
    // then the UTF-8 text is rebuilt from it. A pointer into the own UTF-16 buffer is safe.
    // If the current text has no UTF-16 form, or the result has no UTF-8 form (a lone
    // surrogate), a warning goes to standard error and the UTF-8 text is left as it was.
    ustring& append(const char16_t* s);
    ustring& append(const char16_t* s, size_t n);  // at most n units, stopping at a NUL
    ustring& append(char16_t c, size_t n = 1);
    ustring& operator+=(const char16_t* s) { return append(s); }
    ustring& operator+=(char16_t c) { return append(c, 1); }
    ustring& assign(const char16_t* s);            // own UTF-16 buffer's start: no change
    ustring& assign(const char16_t* s, size_t n);  // own buffer's start: cut to n units
    ustring& assign(char16_t c, size_t n = 1);
    ustring& operator=(const char16_t* s) { return assign(s); }
    ustring& operator=(char16_t c) { return assign(c, 1); }

    // Searches: byte positions, npos when nothing is found. A char pattern or set is one byte;
    // the byte 0 gives the empty pattern or set. Backward searches start at pos when it is below
    // the length, else at the last byte. Edge cases (they differ from std::string):
    //   find:              npos when pos >= length; pos for an empty pattern.
    //   rfind:             npos on an empty string; the start for an empty pattern; a match
    //                      may begin at the start and run past it.
    //   find_first_of:     npos when pos >= length or the set is empty.
    //   find_first_not_of: npos when pos >= length; pos for an empty set.
    //   find_last_of:      npos on an empty string or for an empty set.
    //   find_last_not_of:  npos on an empty string; the start for an empty set.
    size_t find(const char* s, size_t pos = 0) const;
    size_t find(char c, size_t pos = 0) const;
    size_t find(const ustring& s, size_t pos = 0) const;
    size_t find(const std::string& s, size_t pos = 0) const;
    size_t rfind(const char* s, size_t pos = npos) const;
    size_t rfind(char c, size_t pos = npos) const;
    size_t rfind(const ustring& s, size_t pos = npos) const;
    size_t rfind(const std::string& s, size_t pos = npos) const;
    size_t find_first_of(const char* set, size_t pos = 0) const;
    size_t find_first_of(char c, size_t pos = 0) const;
    size_t find_first_of(const ustring& set, size_t pos = 0) const;
    size_t find_first_of(const std::string& set, size_t pos = 0) const;
    size_t find_first_not_of(const char* set, size_t pos = 0) const;
    size_t find_first_not_of(char c, size_t pos = 0) const;
    size_t find_first_not_of(const ustring& set, size_t pos = 0) const;
    size_t find_first_not_of(const std::string& set, size_t pos = 0) const;
    size_t find_last_of(const char* set, size_t pos = npos) const;
    size_t find_last_of(char c, size_t pos = npos) const;
    size_t find_last_of(const ustring& set, size_t pos = npos) const;
    size_t find_last_of(const std::string& set, size_t pos = npos) const;
    size_t find_last_not_of(const char* set, size_t pos = npos) const;
    size_t find_last_not_of(char c, size_t pos = npos) const;
    size_t find_last_not_of(const ustring& set, size_t pos = npos) const;
    size_t find_last_not_of(const std::string& set, size_t pos = npos) const;
    // pos beyond the length throws std::out_of_range("substr"); substr(length()) is empty.
    ustring substr(size_t pos = 0, size_t n = npos) const;

    // Byte difference (a's byte minus b's, as unsigned values) at the first position where the
    // texts differ, 0 when equal. caseless folds ASCII 'A'-'Z' only; bytes 0x80-0xFF never fold.
    static int compare(const ustring& a, const ustring& b, bool caseless);
    int compare(const ustring& other) const { return compare(*this, other, false); }
    int compare(const ustring& other, size_t n) const;  // first n bytes only; 0 when n is 0

    // True for the empty string and for well-formed UTF-8 (no overlongs, surrogates or values
    // above U+10FFFF, no truncated sequences).
    static bool is_valid(const ustring& s);
    static ustring normalize(const ustring& s, normalization_form form);
    ustring normalize(normalization_form form) const { return normalize(*this, form); }

protected:
    char* data;                  // UTF-8 master copy, NUL-terminated
    size_t data_len;             // bytes, without the NUL
    size_t data_cap;             // bytes allocated
    mutable char16_t* wdata;     // UTF-16 copy, NUL-terminated
    mutable size_t wdata_len;    // units without the NUL; 0 = not built
    mutable size_t wdata_cap;    // units allocated

private:
    void size_data(size_t n);         // room for n bytes (NUL included), text kept
    void size_wdata(size_t n) const;  // room for n units (NUL included), text kept
    void drop_utf16() const;
    void free_buffers();  // the buffers this string allocated
    void reset_empty();   // the shared empty texts, nothing allocated
    bool own_utf8(const char* p) const;
    bool own_utf16(const char16_t* p) const;
    size_t own_run(const char* p, size_t n) const;  // bytes from p up to NUL, n, or text end
    size_t text_len() const;                        // bytes before the first NUL
    ustring& append_bytes(const char* p, size_t n);
    ustring& set_bytes(const char* p, size_t n);
    std::u16string own_units(const char16_t* p, size_t n) const;
    ustring& append_units(const char16_t* p, size_t n, char16_t fill);
    void rebuild_utf8();
    ustring& strip(const char* set, size_t set_len, bool left, bool right);
    size_t find_impl(const char* p, size_t n, size_t pos) const;
    size_t rfind_impl(const char* p, size_t n, size_t pos) const;
    size_t first_of_impl(const char* p, size_t n, size_t pos, bool in) const;
    size_t last_of_impl(const char* p, size_t n, size_t pos, bool in) const;
};

ustring operator+(const ustring& a, const ustring& b);
ustring operator+(const ustring& a, const char* b);
ustring operator+(const ustring& a, char b);
ustring operator+(const ustring& a, const char16_t* b);
ustring operator+(const ustring& a, char16_t b);

inline bool operator<(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) < 0; }
inline bool operator>(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) > 0; }
inline bool operator<=(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) <= 0; }
inline bool operator>=(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) >= 0; }
inline bool operator==(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) == 0; }
inline bool operator!=(const ustring& a, const ustring& b) { return ustring::compare(a, b, false) != 0; }

inline void swap(ustring& a, ustring& b) { a.swap(b); }

// A second name of the string type, used by the protocol's records and the file-status row.
typedef ustring velmstring;

std::ostream& operator<<(std::ostream& os, const ustring& s);  // UTF-8 bytes up to the first NUL
std::istream& operator>>(std::istream& is, ustring& s);        // one whitespace-delimited word
