/*
 * Carries a Filter through its life: setting it up, filling it from a rule file, testing paths,
 * sizes and attribute names against it, writing it back as text and releasing it. A path test
 * wraps the Filter in LinearRules and lets filter_walk decide the order of the rules, while
 * SetMatch and CharMatch answer for one list at a time. The printer has to keep to the reader's
 * line limit and number range so that its output can be parsed again.
 */
#include "filter/nv-filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "filter/nv-filter-schema.h"
#include "filter/nv-filter-walk.h"
#include "filter/parser.h"

namespace {

using filter_walk::FoldedEqual;

enum class Match { kEqual, kPrefix, kDirPrefix };

// Whether an entry of the set matches s[0, n): equal to it, s beginning with it, or (a folder
// rule) s equal to it or beginning with it followed by '/'. Entries are scanned in order.
bool SetMatch(const value_type_string_set* set, const char* s, size_t n, Match mode) {
    for (size_t i = 0; i < set->used; ++i) {
        size_t m = strlen(set->set[i]);
        // Lengths are settled first because the comparison below reads m bytes of s, which must
        // not run past n.
        if (mode == Match::kEqual ? m != n : m > n) continue;
        if (!FoldedEqual(set->set[i], s, m)) continue;
        // The folder entry "/a" matches "/a" and "/a/b" but not "/ab", whose next byte is 'b'.
        // Testing m == n first means s[m] is read only inside the text.
        if (mode != Match::kDirPrefix || m == n || s[m] == '/') return true;
    }
    return false;
}

// Bytes compare exactly here, without folding. An unset string forbids nothing.
bool CharMatch(const value_type_string* rule, const char* s, size_t n) {
    if (!rule->str) return false;
    size_t m = strlen(rule->str);
    for (size_t i = 0; i < n; ++i)
        if (memchr(rule->str, s[i], m)) return true;
    return false;
}

// The rule lists of one Filter, each scanned from its first entry to its last.
class LinearRules {
public:
    // Only the pointer is kept, so the Filter must outlive this object.
    explicit LinearRules(const Filter* f) : f_(f) {}

    uint64_t MaxLength() const { return f_->Common.max_length; }

    bool Chars(filter_walk::CharId id, const char* s, size_t n) const {
        return CharMatch(id == filter_walk::kCommonChar ? &f_->Common.black_char
                         : id == filter_walk::kFileChar ? &f_->File.black_char
                                                        : &f_->Directory.black_char,
                         s, n);
    }
    bool Names(filter_walk::SetId id, const char* s, size_t n) const {
        return SetMatch(Set(id), s, n, Match::kEqual);
    }
    bool Prefixes(filter_walk::SetId id, const char* s, size_t n) const {
        return SetMatch(Set(id), s, n, Match::kPrefix);
    }
    bool DirPrefix(filter_walk::SetId id, const char* path, size_t n) const {
        return SetMatch(Set(id), path, n, Match::kDirPrefix);
    }

private:
    // This mapping must agree with SetOf in nv-filter-index.cpp, or the index and the linear scan
    // would give different results for one path.
    const value_type_string_set* Set(filter_walk::SetId id) const {
        switch (id) {
            case filter_walk::kCommonPrefix: return &f_->Common.black_prefix;
            case filter_walk::kCommonDirPrefix: return &f_->Common.black_dir_prefix;
            case filter_walk::kCommonName: return &f_->Common.black_name;
            case filter_walk::kCommonSelectivePrefix:
                return &f_->Common.black_path_prefix_selective_sync;
            case filter_walk::kFileExt: return &f_->File.black_ext;
            case filter_walk::kFileName: return &f_->File.black_name;
            case filter_walk::kFilePrefix: return &f_->File.black_prefix;
            case filter_walk::kFileSelectiveName: return &f_->File.black_name_selective_sync;
            case filter_walk::kFileSelectiveExt: return &f_->File.black_ext_selective_sync;
            case filter_walk::kDirName: return &f_->Directory.black_name;
            case filter_walk::kDirPrefix: return &f_->Directory.black_prefix;
            default: break;
        }
        return &f_->Directory.black_prefix;
    }

    const Filter* f_;
};

// Writes a quoted, escaped text of at most `room` escaped bytes (never half an escape);
// returns the escaped bytes written.
size_t PrintQuoted(FILE* out, const char* text, size_t room) {
    char buf[1024];
    size_t n = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        char esc[5];
        size_t len;
        if (*c == '\\' || *c == '"') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(*c);
            len = 2;
        } else if (*c >= 0x20 && *c <= 0x7E && *c != '$' && *c != '@' && *c != '`') {
            esc[0] = static_cast<char>(*c);
            len = 1;
        } else if (*c == '\t' || *c == '\n' || *c == '\v' || *c == '\f') {
            esc[0] = '\\';
            esc[1] = *c == '\t' ? 't' : *c == '\n' ? 'n' : *c == '\v' ? 'v' : 'f';
            len = 2;
        } else {
            // Four characters and the terminating zero fill esc exactly.
            snprintf(esc, sizeof(esc), "\\x%02x", *c);
            len = 4;
        }
        // The whole escape is checked before any of it is copied. With room for 5 and four bytes
        // written, a newline needs 2, so the text ends at 4 and the rest is dropped.
        if (n + len > room || n + len > sizeof(buf)) break;
        memcpy(buf + n, esc, len);
        n += len;
    }
    fputc('"', out);
    fwrite(buf, 1, n, out);
    fputc('"', out);
    return n;
}

// The longest text the printer writes for one string.
constexpr size_t kMaxEscaped = 1023;

// Measures what PrintQuoted would write, so its byte classes must stay the same as there;
// otherwise PrintSet would break lines in the wrong places. It stops at the same cap, so a very
// long entry counts for no more than can be printed.
size_t EscapedLength(const char* text) {
    size_t n = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        size_t len = (*c == '\\' || *c == '"') ? 2
                     : (*c >= 0x20 && *c <= 0x7E && *c != '$' && *c != '@' && *c != '`') ? 1
                     : (*c == '\t' || *c == '\n' || *c == '\v' || *c == '\f')              ? 2
                                                                                           : 4;
        if (n + len > kMaxEscaped) break;
        n += len;
    }
    return n;
}

void PrintString(FILE* out, const char* key, const value_type_string* s) {
    if (!s->str) return;
    // The 3 stands for " = ", and the 2 taken off below for the quotes. With a 1,024-byte line,
    // "black_char" gives a head of 13 and leaves 1,009 bytes for the text.
    size_t head = strlen(key) + 3;
    fprintf(out, "%s = ", key);
    // The reader takes at most kParserMaxLine bytes per line: cut the text to fit.
    size_t room = kParserMaxLine > head + 2 ? kParserMaxLine - head - 2 : 0;
    PrintQuoted(out, s->str, room < kMaxEscaped ? room : kMaxEscaped);
    fputc('\n', out);
}

// Five entries to a line, as continuation lines; an entry that would take its line past the
// reader's 1,024 bytes starts a line of its own, and one that cannot fit even there is cut.
void PrintSet(FILE* out, const char* key, const value_type_string_set* set) {
    // An empty set writes no key at all.
    if (set->used == 0) return;
    fprintf(out, "%s = ", key);
    size_t line = strlen(key) + 3;
    size_t on_line = 0;
    for (size_t i = 0; i < set->used; ++i) {
        bool last = i + 1 == set->used;
        size_t sep = last ? 0 : 2;
        // Quotes, escaped text and the ", " that follows every entry but the last. After
        // "black_name = " (13 bytes), plain 500-byte entries need 504 each: the line grows to 517,
        // then 1,021, and a third would reach 1,525, so it moves to a new line.
        size_t need = 2 + EscapedLength(set->set[i]) + sep;
        if (on_line > 0 && line + need > kParserMaxLine) {
            fputc('\n', out);
            line = 0;
            on_line = 0;
        }
        size_t room = kParserMaxLine > line + 2 + sep ? kParserMaxLine - line - 2 - sep : 0;
        // The count comes from what was really written, which is less than the estimate when the
        // entry was cut.
        line += 2 + PrintQuoted(out, set->set[i], room < kMaxEscaped ? room : kMaxEscaped) + sep;
        if (!last) fputs(", ", out);
        ++on_line;
        // The counter runs over the whole set, not the current line, so an early break for length
        // does not shift the points at which these breaks fall.
        if ((i + 1) % 5 == 0) {
            fputc('\n', out);
            line = 0;
            on_line = 0;
        }
    }
    fputc('\n', out);
}

// A limit as an unsigned decimal. The reader takes only the signed range, so a limit above it
// (written "-1" for the largest) is printed in the signed form that reads back to it.
void PrintLimit(FILE* out, const char* key, uint64_t value) {
    // Subtracting from zero wraps in unsigned arithmetic and yields the magnitude: the largest
    // value gives 1 and prints as "-1", and 2^63 gives itself and prints as the smallest signed
    // number.
    if (value <= static_cast<uint64_t>(INT64_MAX))
        fprintf(out, "%s = %" PRIu64 "\n", key, value);
    else
        fprintf(out, "%s = -%" PRIu64 "\n", key, 0 - value);
}

}  // namespace

// Clearing first leaves the three character rules unset and every limit at 0, which the tests take
// as "no limit". The results are combined rather than returned early, so each set is attempted
// even after one fails; nothing is released here on failure.
int filter_init(Filter* f) {
    memset(f, 0, sizeof(*f));
    int rc = 0;
    for (value_type_string_set* s :
         {&f->Common.black_prefix, &f->Common.black_dir_prefix, &f->Common.black_name,
          &f->Common.black_path_prefix_selective_sync, &f->File.black_ext, &f->File.black_name,
          &f->File.black_prefix, &f->File.black_ext_selective_sync,
          &f->File.black_name_selective_sync})
        rc |= vt_string_set_init(s, 4);
    for (value_type_string_set* s :
         {&f->Directory.black_name, &f->Directory.black_prefix, &f->EA.black_ea_name})
        rc |= vt_string_set_init(s, 2);
    return rc ? -1 : 0;
}

// Must name each string and set that Filter owns. A new list therefore needs an entry here, in
// filter_init, in the schema, in filter_print and in both id mappings if paths are tested against
// it.
void filter_destroy(Filter* f) {
    f->Version.major = 0;
    f->Version.minor = 0;
    vt_string_destroy(&f->Common.black_char);
    vt_string_destroy(&f->File.black_char);
    vt_string_destroy(&f->Directory.black_char);
    for (value_type_string_set* s :
         {&f->Common.black_prefix, &f->Common.black_dir_prefix, &f->Common.black_name,
          &f->Common.black_path_prefix_selective_sync, &f->File.black_ext, &f->File.black_name,
          &f->File.black_prefix, &f->File.black_ext_selective_sync,
          &f->File.black_name_selective_sync, &f->Directory.black_name,
          &f->Directory.black_prefix, &f->EA.black_ea_name})
        vt_string_set_destroy(s);
    f->Common.max_length = 0;
    f->Common.max_path = 0;
    f->File.max_size = 0;
    f->File.max_size_selective_sync = 0;
}

int filter_read(Filter* f, const char* path) {
    parse_result r = parse(path, &nv_filter_schema, f);
    // The version comes from the file just parsed, so it has to be examined before filter_destroy
    // resets it. A 1.1 file with keys this schema lacks is accepted, while a 1.0 file with the
    // same keys is refused.
    if (r == PARSE_DONE || (r == PARSE_PARTIAL && f->Version.major == 1 && f->Version.minor > 0))
        return 0;
    filter_destroy(f);
    return -1;
}

// The walk holds only a reference to the temporary LinearRules, which lives until the full return
// expression has been evaluated.
int filter_test_path(const Filter* f, int is_dir, const char* path) {
    return filter_walk::TestPath(LinearRules(f), is_dir, path);
}

// The general limit is asked first, so a file over both reports FILTER_FILE_SIZE. A size equal to
// the limit passes: with a limit of 100, only 101 and up are hits.
int filter_test_file_size(const Filter* f, uint64_t size) {
    if (f->File.max_size != 0 && size > f->File.max_size) return FILTER_FILE_SIZE;
    if (f->File.max_size_selective_sync != 0 && size > f->File.max_size_selective_sync)
        return FILTER_FILE_SIZE_SELECTIVE_SYNC;
    return 0;
}

int filter_test_full_path_size(const Filter* f, uint64_t length) {
    return f->Common.max_path != 0 && length > f->Common.max_path ? FILTER_PATH_SIZE : 0;
}

// A null name counts as no match. Mode 0 compares the whole name, so an entry that is merely its
// beginning does not hit.
int filter_test_ea(const Filter* f, const char* name) {
    return name && string_set_match(&f->EA.black_ea_name, name, 0) ? FILTER_EA_NAME : 0;
}

// The name must not be null, as its length is taken at once; the same holds for the two functions
// that follow.
bool string_set_match(const value_type_string_set* set, const char* name, int prefix_mode) {
    return SetMatch(set, name, strlen(name), prefix_mode ? Match::kPrefix : Match::kEqual);
}

bool string_match(const value_type_string* string, const char* name) {
    return CharMatch(string, name, strlen(name));
}

bool dir_prefix_string_set_match(const value_type_string_set* set, const char* path) {
    return SetMatch(set, path, strlen(path), Match::kDirPrefix);
}

// Section and key names must be spelled as in the schema, or the reader would not find them.
// Limits are written even when 0, unlike unset strings and empty sets. The result is always 0: a
// failed write shows only in the stream's error state, which the caller has to check.
int filter_print(const Filter* f, FILE* out) {
    fprintf(out, "[Version]\nmajor = %d\nminor = %d\n\n", f->Version.major, f->Version.minor);

    fputs("[Common]\n", out);
    PrintString(out, "black_char", &f->Common.black_char);
    PrintSet(out, "black_prefix", &f->Common.black_prefix);
    PrintSet(out, "black_dir_prefix", &f->Common.black_dir_prefix);
    PrintSet(out, "black_name", &f->Common.black_name);
    PrintSet(out, "black_path_prefix_selective_sync", &f->Common.black_path_prefix_selective_sync);
    PrintLimit(out, "max_length", f->Common.max_length);
    PrintLimit(out, "max_path", f->Common.max_path);
    fputc('\n', out);

    fputs("[File]\n", out);
    PrintString(out, "black_char", &f->File.black_char);
    PrintSet(out, "black_ext", &f->File.black_ext);
    PrintSet(out, "black_ext_selective_sync", &f->File.black_ext_selective_sync);
    PrintSet(out, "black_name_selective_sync", &f->File.black_name_selective_sync);
    PrintSet(out, "black_name", &f->File.black_name);
    PrintSet(out, "black_prefix", &f->File.black_prefix);
    PrintLimit(out, "max_size", f->File.max_size);
    PrintLimit(out, "max_size_selective_sync", f->File.max_size_selective_sync);
    fputc('\n', out);

    fputs("[Directory]\n", out);
    PrintString(out, "black_char", &f->Directory.black_char);
    PrintSet(out, "black_name", &f->Directory.black_name);
    PrintSet(out, "black_prefix", &f->Directory.black_prefix);
    fputs("\n[EA]\n", out);
    PrintSet(out, "black_ea_name", &f->EA.black_ea_name);
    fputs("\n", out);
    return 0;
}

int filter_write(const Filter* f, const char* path) {
    // Truncation happens on opening, so the old contents are gone even if a later write fails.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Once this succeeds the stream owns the descriptor and fclose closes it; only the failure
    // branch may close fd itself.
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return -1;
    }
    filter_print(f, out);
    // The error state has to be read while the stream still exists. fclose flushes what is still
    // buffered, so a full disk may show up only there, and its result counts as well.
    bool failed = ferror(out) != 0;
    if (fclose(out) != 0) failed = true;
    return failed ? -1 : 0;
}
