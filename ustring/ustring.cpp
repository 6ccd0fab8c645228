#include "ustring/ustring.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace {

// The text of every string that has not allocated a buffer yet (capacity 0): an empty string
// costs no allocation, and a copy or a move allocates at most once. Never written: every write
// into a buffer of capacity 0 sizes the buffer first.
char g_no_text[1] = {'\0'};
char16_t g_no_units[1] = {0};

// The line numbers in the conversion warnings are fixed values, kept stable so that the lines
// can be matched in collected logs whatever this file looks like.
void Warn(const char* function, UErrorCode code, int line) {
    std::fprintf(stderr, "Warning: %s: error code %d at line %d\n", function,
                 static_cast<int>(code), line);
}

bool Failed(UErrorCode code) { return code > U_ZERO_ERROR; }

// A length query over a non-empty text reports U_BUFFER_OVERFLOW_ERROR; only other errors count.
bool PreflightFailed(UErrorCode code) {
    return code > U_ZERO_ERROR && code != U_BUFFER_OVERFLOW_ERROR;
}

int32_t Cap32(size_t cap) {
    return static_cast<int32_t>(std::min<size_t>(cap, INT32_MAX));
}

// New capacity for a request of n units: grow geometrically (a byte-by-byte build stays linear),
// shrink to exactly n when the request falls below half the capacity, else keep (0).
size_t NewCap(size_t cap, size_t n) {
    if (n > cap) {
        return std::max(n, cap > SIZE_MAX / 2 ? n : cap * 2);
    }
    if (n < cap / 2) {
        return n;
    }
    return 0;
}

inline unsigned char Fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A 256-entry membership table; building it allocates nothing.
struct ByteSet {
    bool has[256] = {};
    ByteSet(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) has[static_cast<unsigned char>(p[i])] = true;
    }
    bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
};

inline size_t CharLen(char c) { return c == '\0' ? 0 : 1; }
inline size_t StdLen(const std::string& s) { return std::strlen(s.c_str()); }

}  // namespace

// ---- construction, buffers ---------------------------------------------------------------

ustring::ustring()
    : data(g_no_text), data_len(0), data_cap(0), wdata(g_no_units), wdata_len(0), wdata_cap(0) {}

ustring::ustring(const char* s) : ustring() { append_bytes(s, std::strlen(s)); }

ustring::ustring(char c) : ustring() { append_bytes(&c, 1); }

ustring::ustring(const std::string& s) : ustring() { append_bytes(s.c_str(), StdLen(s)); }

ustring::ustring(const char16_t* s) : ustring() { append(s); }

ustring::ustring(const ustring& s) : ustring() { append_bytes(s.data, s.data_len); }

ustring::ustring(ustring&& s) noexcept
    : data(s.data),
      data_len(s.data_len),
      data_cap(s.data_cap),
      wdata(s.wdata),
      wdata_len(s.wdata_len),
      wdata_cap(s.wdata_cap) {
    s.reset_empty();
}

ustring& ustring::operator=(ustring&& s) noexcept {
    if (this != &s) {
        swap(s);
        s.free_buffers();
        s.reset_empty();
    }
    return *this;
}

ustring::~ustring() { free_buffers(); }

void ustring::free_buffers() {
    if (data_cap != 0) delete[] data;
    if (wdata_cap != 0) delete[] wdata;
}

void ustring::reset_empty() {
    data = g_no_text;
    data_len = 0;
    data_cap = 0;
    wdata = g_no_units;
    wdata_len = 0;
    wdata_cap = 0;
}

void ustring::size_data(size_t n) {
    size_t cap = NewCap(data_cap, n);
    if (cap == 0) return;
    char* p = new char[cap];  // throws std::bad_alloc; the old buffer stays
    size_t keep = std::min(data_len, cap - 1);
    std::memcpy(p, data, keep);
    p[keep] = '\0';
    if (data_cap != 0) delete[] data;
    data = p;
    data_cap = cap;
    data_len = keep;
}

void ustring::size_wdata(size_t n) const {
    size_t cap = NewCap(wdata_cap, n);
    if (cap == 0) return;
    char16_t* p = new char16_t[cap];
    size_t keep = std::min(wdata_len, cap - 1);
    std::memcpy(p, wdata, keep * sizeof(char16_t));
    p[keep] = 0;
    if (wdata_cap != 0) delete[] wdata;
    wdata = p;
    wdata_cap = cap;
    wdata_len = keep;
}

void ustring::drop_utf16() const {
    wdata_len = 0;
    if (wdata_cap != 0) wdata[0] = 0;
}

// Any pointer into the allocated buffer counts, not only its start: a request can reallocate
// the buffer before the argument has been read.
bool ustring::own_utf8(const char* p) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(data);
    return a >= b && a < b + data_cap;
}

bool ustring::own_utf16(const char16_t* p) const {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(wdata);
    return a >= b && a < b + wdata_cap * sizeof(char16_t);
}

// Bytes of the own text from p: up to a NUL, at most n, never past the text's end (bytes beyond
// the terminating NUL are not text).
size_t ustring::own_run(const char* p, size_t n) const {
    size_t off = static_cast<size_t>(p - data);
    if (off >= data_len) return 0;
    size_t room = std::min(n, data_len - off);
    const void* z = std::memchr(p, 0, room);
    return z ? static_cast<size_t>(static_cast<const char*>(z) - p) : room;
}

size_t ustring::text_len() const {
    const void* z = std::memchr(data, 0, data_len);
    return z ? static_cast<size_t>(static_cast<const char*>(z) - data) : data_len;
}

char& ustring::operator[](size_t pos) {
    drop_utf16();
    if (data_cap == 0) size_data(1);  // the reference may be written
    return data[pos];
}

// ---- changes of the UTF-8 text ------------------------------------------------------------

// p must not point into the own buffer.
ustring& ustring::append_bytes(const char* p, size_t n) {
    if (n == 0) return *this;
    if (n > SIZE_MAX - data_len - 1) throw std::bad_alloc();
    size_data(data_len + n + 1);
    std::memcpy(data + data_len, p, n);
    data_len += n;
    data[data_len] = '\0';
    drop_utf16();
    return *this;
}

// The text becomes n bytes from p; p may point into the own text.
ustring& ustring::set_bytes(const char* p, size_t n) {
    if (n == 0 && data_cap == 0) return *this;  // empty stays empty, unallocated
    if (own_utf8(p)) {
        std::memmove(data, p, n);
        data_len = n;
        data[n] = '\0';
        size_data(n + 1);
    } else {
        size_data(n + 1);
        std::memcpy(data, p, n);
        data_len = n;
        data[n] = '\0';
    }
    drop_utf16();
    return *this;
}

ustring& ustring::clear() {
    data_len = 0;
    if (data_cap != 0) data[0] = '\0';
    drop_utf16();
    return *this;
}

ustring& ustring::append(const char* s) { return append(s, npos); }

ustring& ustring::append(const char* s, size_t n) {
    if (own_utf8(s)) {
        size_t off = static_cast<size_t>(s - data);
        size_t len = own_run(s, n);
        size_data(data_len + len + 1);  // may move the buffer; the text keeps its offsets
        std::memmove(data + data_len, data + off, len);
        data_len += len;
        data[data_len] = '\0';
        drop_utf16();
        return *this;
    }
    return append_bytes(s, strnlen(s, n));
}

ustring& ustring::append(char c, size_t n) {
    // One byte into room that the sizing rule would keep as it is: the common path of building
    // a path byte by byte.
    if (n == 1 && data_len + 2 <= data_cap && data_len + 2 >= data_cap / 2) {
        data[data_len++] = c;
        data[data_len] = '\0';
        drop_utf16();
        return *this;
    }
    if (n > SIZE_MAX - data_len - 1) throw std::bad_alloc();
    size_data(data_len + n + 1);
    std::memset(data + data_len, c, n);
    data_len += n;
    data[data_len] = '\0';
    drop_utf16();
    return *this;
}

ustring& ustring::append(const std::string& s, size_t pos, size_t n) {
    std::string_view part = std::string_view(s).substr(pos, n);  // throws std::out_of_range
    return append_bytes(part.data(), strnlen(part.data(), part.size()));
}

ustring& ustring::append(const ustring& s, size_t pos, size_t n) {
    if (pos > s.data_len) throw std::out_of_range("substr");
    size_t len = std::min(n, s.data_len - pos);
    if (&s == this) {
        size_data(data_len + len + 1);
        std::memmove(data + data_len, data + pos, len);
        data_len += len;
        data[data_len] = '\0';
        drop_utf16();
        return *this;
    }
    return append_bytes(s.data + pos, len);
}

ustring& ustring::assign(const char* s) {
    if (s == data) return *this;
    if (own_utf8(s)) return set_bytes(s, own_run(s, npos));
    clear();
    return append_bytes(s, std::strlen(s));
}

ustring& ustring::assign(const char* s, size_t n) {
    if (s == data) {
        if (n < data_len) set_bytes(data, n);
        return *this;
    }
    if (own_utf8(s)) return set_bytes(s, own_run(s, n));
    clear();
    return append_bytes(s, strnlen(s, n));
}

ustring& ustring::assign(char c, size_t n) {
    clear();
    return append(c, n);
}

ustring& ustring::assign(const std::string& s, size_t pos, size_t n) {
    // Check before clearing, so that a throw leaves the string as it was.
    std::string_view part = std::string_view(s).substr(pos, n);
    return set_bytes(part.data(), strnlen(part.data(), part.size()));
}

ustring& ustring::assign(const ustring& s, size_t pos, size_t n) {
    if (pos > s.data_len) throw std::out_of_range("substr");
    return set_bytes(s.data + pos, std::min(n, s.data_len - pos));
}

ustring& ustring::strip(const char* set, size_t set_len, bool left, bool right) {
    if (set_len == 0) return *this;
    ByteSet in(set, set_len);
    size_t end = text_len();
    size_t begin = 0;
    if (left) {
        while (begin < end && in(data[begin])) ++begin;
    }
    size_t stop = end;
    if (right) {
        while (stop > begin && in(data[stop - 1])) --stop;
    }
    // Bytes after an inner NUL are not text; nothing is cut unless a set byte was removed.
    if (begin == 0 && stop == end) return *this;
    size_t tail = (stop == end) ? data_len - end : 0;
    return set_bytes(data + begin, stop - begin + tail);
}

ustring& ustring::ltrim(const char* set) { return strip(set, std::strlen(set), true, false); }
ustring& ustring::ltrim(const ustring& set) {
    return strip(set.data, set.text_len(), true, false);
}
ustring& ustring::rtrim(const char* set) { return strip(set, std::strlen(set), false, true); }
ustring& ustring::rtrim(const ustring& set) {
    return strip(set.data, set.text_len(), false, true);
}
ustring& ustring::trim(const char* set) { return strip(set, std::strlen(set), true, true); }
// strip reads the whole set before it changes anything, so the set may be the string itself.
ustring& ustring::trim(const ustring& set) { return strip(set.data, set.text_len(), true, true); }

ustring& ustring::replace(char from, char to) {
    for (size_t i = 0; i < data_len; ++i) {
        if (data[i] == from) data[i] = to;
    }
    drop_utf16();
    return *this;
}

void ustring::swap(ustring& other) {
    std::swap(data, other.data);
    std::swap(data_len, other.data_len);
    std::swap(data_cap, other.data_cap);
    std::swap(wdata, other.wdata);
    std::swap(wdata_len, other.wdata_len);
    std::swap(wdata_cap, other.wdata_cap);
}

// ---- UTF-16 copy and changes through UTF-16 -------------------------------------------------

const char16_t* ustring::c_str_utf16() const {
    if (wdata_len != 0 || data_len == 0) return wdata;
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, data, -1, &err);
    if (PreflightFailed(err)) {
        Warn("u_strFromUTF8", err, 900);
        drop_utf16();
        return wdata;
    }
    size_wdata(static_cast<size_t>(len) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8(wdata, Cap32(wdata_cap), &len, data, -1, &err);
    if (Failed(err)) {
        Warn("u_strFromUTF8", err, 900);
        drop_utf16();
        return wdata;
    }
    wdata_len = static_cast<size_t>(len);
    wdata[wdata_len] = 0;
    return wdata;
}

// After a change of the UTF-16 text: convert it into a fresh buffer and install that only on
// success, so that a text without a UTF-8 form (a lone surrogate) leaves the old UTF-8 text in
// place instead of emptying the string.
void ustring::rebuild_utf8() {
    // The conversion stops at a NUL unit; the copy must describe the same text.
    wdata_len = std::char_traits<char16_t>::length(wdata);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(nullptr, 0, &len, wdata, -1, &err);
    if (PreflightFailed(err)) {
        Warn("u_strToUTF8", err, 867);
        drop_utf16();
        return;
    }
    size_t n = static_cast<size_t>(len) + 1;
    size_t cap = NewCap(data_cap, n);
    if (cap == 0) cap = data_cap;
    char* p = new char[cap];
    err = U_ZERO_ERROR;
    u_strToUTF8(p, Cap32(cap), &len, wdata, -1, &err);
    if (Failed(err)) {
        delete[] p;
        Warn("u_strToUTF8", err, 867);
        drop_utf16();
        return;
    }
    p[len] = '\0';
    if (data_cap != 0) delete[] data;
    data = p;
    data_cap = cap;
    data_len = static_cast<size_t>(len);
}

// Appends n units from p, or n copies of fill when p is null.
ustring& ustring::append_units(const char16_t* p, size_t n, char16_t fill) {
    std::u16string alias;
    if (p != nullptr && own_utf16(p)) {  // the copy may be rebuilt or moved below
        alias = own_units(p, n);
        p = alias.data();
        n = alias.size();
    }
    c_str_utf16();
    if (wdata_len == 0 && data_len != 0 && data[0] != '\0') {
        // The current text has no UTF-16 form (the warning is written); extending an empty copy
        // would replace the text by the appended part alone.
        return *this;
    }
    if (n > SIZE_MAX / sizeof(char16_t) - wdata_len - 1) throw std::bad_alloc();
    size_wdata(wdata_len + n + 1);
    if (p != nullptr) {
        std::memcpy(wdata + wdata_len, p, n * sizeof(char16_t));
    } else {
        std::fill_n(wdata + wdata_len, n, fill);
    }
    wdata_len += n;
    wdata[wdata_len] = 0;
    rebuild_utf8();
    return *this;
}

// Units of the own UTF-16 copy from p: up to a NUL, at most n, never past the copy's end.
std::u16string ustring::own_units(const char16_t* p, size_t n) const {
    size_t off = static_cast<size_t>(p - wdata);
    size_t avail = off < wdata_len ? std::min(n, wdata_len - off) : 0;
    size_t len = 0;
    while (len < avail && p[len] != 0) ++len;
    return std::u16string(p, len);
}

ustring& ustring::append(const char16_t* s) { return append(s, npos); }

ustring& ustring::append(const char16_t* s, size_t n) {
    if (own_utf16(s)) return append_units(s, n, 0);  // measured there, within the copy
    size_t len = 0;
    while (len < n && s[len] != 0) ++len;
    return append_units(s, len, 0);
}

ustring& ustring::append(char16_t c, size_t n) { return append_units(nullptr, n, c); }

ustring& ustring::assign(const char16_t* s) {
    if (s == wdata && wdata_cap != 0) return *this;
    if (own_utf16(s)) {
        std::u16string copy = own_units(s, npos);
        clear();
        return append_units(copy.data(), copy.size(), 0);
    }
    clear();
    return append(s);
}

ustring& ustring::assign(const char16_t* s, size_t n) {
    if (s == wdata && wdata_cap != 0) {
        if (n < wdata_len) {
            wdata[n] = 0;
            wdata_len = n;
            rebuild_utf8();
        }
        return *this;
    }
    if (own_utf16(s)) {
        std::u16string copy = own_units(s, n);
        clear();
        return append_units(copy.data(), copy.size(), 0);
    }
    clear();
    return append(s, n);
}

ustring& ustring::assign(char16_t c, size_t n) {
    clear();
    return append(c, n);
}

// ---- concatenation ----------------------------------------------------------------------

ustring operator+(const ustring& a, const ustring& b) { return ustring(a).append(b); }
ustring operator+(const ustring& a, const char* b) { return ustring(a).append(b); }
ustring operator+(const ustring& a, char b) { return ustring(a).append(b, 1); }
ustring operator+(const ustring& a, const char16_t* b) { return ustring(a).append(b); }
ustring operator+(const ustring& a, char16_t b) { return ustring(a).append(b, 1); }

// ---- searches -----------------------------------------------------------------------------

size_t ustring::find_impl(const char* p, size_t n, size_t pos) const {
    if (pos >= data_len) return npos;
    if (n == 0) return pos;
    size_t end = text_len();
    if (end < n || pos > end - n) return npos;
    const char* cur = data + pos;
    const char* last = data + (end - n);  // last possible start
    while (cur <= last) {
        const void* hit = std::memchr(cur, p[0], static_cast<size_t>(last - cur) + 1);
        if (hit == nullptr) return npos;
        cur = static_cast<const char*>(hit);
        if (std::memcmp(cur, p, n) == 0) return static_cast<size_t>(cur - data);
        ++cur;
    }
    return npos;
}

size_t ustring::rfind_impl(const char* p, size_t n, size_t pos) const {
    if (data_len == 0) return npos;
    size_t start = pos < data_len ? pos : data_len - 1;
    if (n == 0) return start;
    size_t end = text_len();
    if (end < n) return npos;
    for (size_t i = std::min(start, end - n) + 1; i-- > 0;) {
        if (data[i] == p[0] && std::memcmp(data + i, p, n) == 0) return i;
    }
    return npos;
}

size_t ustring::first_of_impl(const char* p, size_t n, size_t pos, bool in) const {
    if (pos >= data_len) return npos;
    if (n == 0) return in ? npos : pos;
    ByteSet set(p, n);
    size_t end = text_len();
    for (size_t i = pos; i < end; ++i) {
        if (set(data[i]) == in) return i;
    }
    return npos;
}

size_t ustring::last_of_impl(const char* p, size_t n, size_t pos, bool in) const {
    if (data_len == 0) return npos;
    size_t start = pos < data_len ? pos : data_len - 1;
    if (n == 0) return in ? npos : start;
    ByteSet set(p, n);
    size_t end = text_len();
    if (end == 0) return npos;
    for (size_t i = std::min(start, end - 1) + 1; i-- > 0;) {
        if (set(data[i]) == in) return i;
    }
    return npos;
}

size_t ustring::find(const char* s, size_t pos) const { return find_impl(s, std::strlen(s), pos); }
size_t ustring::find(char c, size_t pos) const { return find_impl(&c, CharLen(c), pos); }
size_t ustring::find(const ustring& s, size_t pos) const { return find_impl(s.data, s.text_len(), pos); }
size_t ustring::find(const std::string& s, size_t pos) const { return find_impl(s.c_str(), StdLen(s), pos); }

size_t ustring::rfind(const char* s, size_t pos) const { return rfind_impl(s, std::strlen(s), pos); }
size_t ustring::rfind(char c, size_t pos) const { return rfind_impl(&c, CharLen(c), pos); }
size_t ustring::rfind(const ustring& s, size_t pos) const { return rfind_impl(s.data, s.text_len(), pos); }
size_t ustring::rfind(const std::string& s, size_t pos) const { return rfind_impl(s.c_str(), StdLen(s), pos); }

size_t ustring::find_first_of(const char* set, size_t pos) const {
    return first_of_impl(set, std::strlen(set), pos, true);
}
size_t ustring::find_first_of(char c, size_t pos) const { return first_of_impl(&c, CharLen(c), pos, true); }
size_t ustring::find_first_of(const ustring& set, size_t pos) const {
    return first_of_impl(set.data, set.text_len(), pos, true);
}
size_t ustring::find_first_of(const std::string& set, size_t pos) const {
    return first_of_impl(set.c_str(), StdLen(set), pos, true);
}

size_t ustring::find_first_not_of(const char* set, size_t pos) const {
    return first_of_impl(set, std::strlen(set), pos, false);
}
size_t ustring::find_first_not_of(char c, size_t pos) const {
    return first_of_impl(&c, CharLen(c), pos, false);
}
size_t ustring::find_first_not_of(const ustring& set, size_t pos) const {
    return first_of_impl(set.data, set.text_len(), pos, false);
}
size_t ustring::find_first_not_of(const std::string& set, size_t pos) const {
    return first_of_impl(set.c_str(), StdLen(set), pos, false);
}

size_t ustring::find_last_of(const char* set, size_t pos) const {
    return last_of_impl(set, std::strlen(set), pos, true);
}
size_t ustring::find_last_of(char c, size_t pos) const { return last_of_impl(&c, CharLen(c), pos, true); }
size_t ustring::find_last_of(const ustring& set, size_t pos) const {
    return last_of_impl(set.data, set.text_len(), pos, true);
}
size_t ustring::find_last_of(const std::string& set, size_t pos) const {
    return last_of_impl(set.c_str(), StdLen(set), pos, true);
}

size_t ustring::find_last_not_of(const char* set, size_t pos) const {
    return last_of_impl(set, std::strlen(set), pos, false);
}
size_t ustring::find_last_not_of(char c, size_t pos) const {
    return last_of_impl(&c, CharLen(c), pos, false);
}
size_t ustring::find_last_not_of(const ustring& set, size_t pos) const {
    return last_of_impl(set.data, set.text_len(), pos, false);
}
size_t ustring::find_last_not_of(const std::string& set, size_t pos) const {
    return last_of_impl(set.c_str(), StdLen(set), pos, false);
}

ustring ustring::substr(size_t pos, size_t n) const {
    if (pos > data_len) throw std::out_of_range("substr");
    ustring out;
    out.append_bytes(data + pos, std::min(n, data_len - pos));
    return out;
}

// ---- comparison, validity, normalisation ---------------------------------------------------

int ustring::compare(const ustring& a, const ustring& b, bool caseless) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data);
    for (size_t i = 0;; ++i) {
        unsigned char ca = caseless ? Fold(x[i]) : x[i];
        unsigned char cb = caseless ? Fold(y[i]) : y[i];
        if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
        if (ca == 0) return 0;
    }
}

int ustring::compare(const ustring& other, size_t n) const {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(other.data);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
        if (x[i] == 0) return 0;
    }
    return 0;
}

bool ustring::is_valid(const ustring& s) {
    if (s.data_len == 0) return true;
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, s.data, -1, &err);
    return err != U_INVALID_CHAR_FOUND;
}

ustring ustring::normalize(const ustring& s, normalization_form form) {
    ustring out;
    if (s.data_len == 0) return out;
    const char16_t* src = s.c_str_utf16();
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* norm =
        form == NFD ? unorm2_getNFDInstance(&err) : unorm2_getNFCInstance(&err);
    int32_t len = 0;
    if (!Failed(err)) {
        len = unorm2_normalize(norm, src, -1, nullptr, 0, &err);
    }
    if (PreflightFailed(err)) {
        Warn("unorm_normalize", err, 967);
        return out;
    }
    out.size_wdata(static_cast<size_t>(len) + 1);
    err = U_ZERO_ERROR;
    len = unorm2_normalize(norm, src, -1, out.wdata, Cap32(out.wdata_cap), &err);
    if (Failed(err)) {
        Warn("unorm_normalize", err, 967);
        out.drop_utf16();
        return out;
    }
    out.wdata_len = static_cast<size_t>(len);
    out.wdata[out.wdata_len] = 0;
    out.rebuild_utf8();
    return out;
}

// ---- streams ------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const ustring& s) {
    return os << s.c_str_utf8();
}

std::istream& operator>>(std::istream& is, ustring& s) {
    std::string word;
    if (is >> word) s.assign(word);
    return is;
}
