#include "filter/parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "filter/value-type.h"

namespace {

const char* const kErrorNames[] = {
    "NO_ERROR",
    "SECTION_MISSING_LEFT_BRACKET",
    "SECTION_MISSING_RIGHT_BRACKET",
    "SECTION_MISSING_SECTION",
    "SECTION_ILLEGAL_CHARACTER",
    "SECTION_TOO_LONG",
    "SECTION_UNDEFINED_SECTION",
    "KEY_MISSING_KEY",
    "KEY_ILLEGAL_CHARACTER",
    "KEY_TOO_LONG",
    "KEY_UNDEFINED_KEY",
    "VALUE_NUMERIC_MISSING_INTEGER_PART",
    "VALUE_NUMERIC_MISSING_FRACTIONAL_PART",
    "VALUE_NUMERIC_MISSING_VALUE",
    "VALUE_NUMERIC_ILLEGAL_SYNTAX",
    "VALUE_STRING_MISSING_LEFT_QUOTE",
    "VALUE_STRING_MISSING_RIGHT_QUOTE",
    "VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE",
    "VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE",
    "VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE",
    "VALUE_STRING_ILLEGAL_CHARACTER",
    "VALUE_STRING_EMPTY",
    "VALUE_SET_MISSING_SEPARATER",
    "VALUE_TOO_LONG",
    "LINE_NOT_ENDED",
    "LINE_NOT_EXPECTED",
    "INTERNAL_ERROR",
};

// Buffered byte reader over the rule file's descriptor.
struct FileBytes {
    int fd;
    unsigned char buf[16384];
    size_t pos = 0;
    size_t len = 0;
    bool failed = false;  // a read error: the rules are not known, never half a file

    // The next byte, or -1 at the end of the file or after a read error.
    int Peek() {
        if (pos == len && !Fill()) return -1;
        return buf[pos];
    }
    int Get() {
        int c = Peek();
        if (c >= 0) ++pos;
        return c;
    }
    bool Fill() {
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                pos = 0;
                len = static_cast<size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            return false;
        }
    }
};

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool IsNameChar(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the next piece of the file into p->line_buffer: the bytes up to the next LF, at most
// kParserMaxLine of them. An LF right after a full piece still ends that piece (a line of
// exactly 1,024 bytes is one line), and a CR before the LF ends the line like the LF alone.
// False at the end of the file.
bool ReadPiece(parser* p, FileBytes* in) {
    size_t n = 0;
    bool ended = false;
    bool any = false;
    while (n < kParserMaxLine) {
        int c = in->Get();
        if (c < 0) break;
        any = true;
        if (c == '\n') {
            ended = true;
            break;
        }
        p->line_buffer[n++] = static_cast<char>(c);
    }
    if (!ended && n == kParserMaxLine && in->Peek() == '\n') {
        in->Get();
        ended = true;
    }
    if (!any) return false;
    if (ended && n > 0 && p->line_buffer[n - 1] == '\r') --n;
    p->line_buffer[n] = '\0';
    p->line_length = n;
    p->line_ended = ended;
    p->line_pos = 0;
    ++p->line_count;
    return true;
}

// The byte at the read position as 0..255, or -1 at the end of the piece.
int Peek(const parser* p) {
    if (p->line_pos >= p->line_length) return -1;
    return static_cast<unsigned char>(p->line_buffer[p->line_pos]);
}

int PeekAt(const parser* p, size_t ahead) {
    if (p->line_pos + ahead >= p->line_length) return -1;
    return static_cast<unsigned char>(p->line_buffer[p->line_pos + ahead]);
}

void SkipBlanks(parser* p) {
    while (IsBlank(Peek(p))) ++p->line_pos;
}

bool AtLineEnd(const parser* p) {
    int c = Peek(p);
    return c < 0 || c == '#';
}

// Blanks, then the end of the line or a comment.
int ParseRestOfLine(parser* p) {
    SkipBlanks(p);
    return AtLineEnd(p) ? NO_ERROR : LINE_NOT_ENDED;
}

int ParseSectionHeader(parser* p) {
    ++p->line_pos;  // '['
    if (Peek(p) == ']') return SECTION_MISSING_SECTION;
    size_t n = 0;
    for (;;) {
        int c = Peek(p);
        if (c < 0 || c == '#') return SECTION_MISSING_RIGHT_BRACKET;
        if (c == ']') break;
        if (!IsNameChar(c)) return SECTION_ILLEGAL_CHARACTER;
        if (n == kParserMaxName) return SECTION_TOO_LONG;
        p->section_name[n++] = static_cast<char>(c);
        ++p->line_pos;
    }
    p->section_name[n] = '\0';
    ++p->line_pos;  // ']'
    if (int rc = ParseRestOfLine(p)) return rc;
    const schema_section* s = search_section_schema(p->section_name, p->parser_schema);
    if (!s) return SECTION_UNDEFINED_SECTION;
    p->section_schema = s;
    p->section = static_cast<char*>(p->result) + s->offset;
    p->key = nullptr;
    p->key_schema = nullptr;
    p->next_expect = EXPECT_SECTION | EXPECT_KEY;
    return NO_ERROR;
}

// A number: the signed integer part is stored, the fraction dropped. A value outside the
// field's signed range is refused rather than wrapped.
int ParseNumeric(parser* p) {
    size_t start = p->line_pos;
    int c = Peek(p);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++p->line_pos;
    } else if (!(c >= '0' && c <= '9') && c != '.') {
        return VALUE_NUMERIC_MISSING_VALUE;
    }
    c = Peek(p);
    if (!(c >= '0' && c <= '9')) return VALUE_NUMERIC_MISSING_INTEGER_PART;
    // Magnitude up to 2^63; anything larger is out of every field's range.
    const uint64_t kCap = static_cast<uint64_t>(INT64_MAX) + 1;
    uint64_t magnitude = 0;
    bool overflow = false;
    if (c == '0') {
        ++p->line_pos;
    } else {
        while ((c = Peek(p)) >= '0' && c <= '9') {
            uint64_t digit = static_cast<uint64_t>(c - '0');
            if (magnitude > (kCap - digit) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + digit;
            ++p->line_pos;
        }
    }
    bool missing_fraction = false;
    if (Peek(p) == '.') {
        ++p->line_pos;
        if (!((c = Peek(p)) >= '0' && c <= '9')) missing_fraction = true;
        while ((c = Peek(p)) >= '0' && c <= '9') ++p->line_pos;
    }
    if (p->line_pos - start >= kParserMaxValue) return VALUE_TOO_LONG;
    if (missing_fraction) return VALUE_NUMERIC_MISSING_FRACTIONAL_PART;
    c = Peek(p);
    if (c >= 0 && !IsBlank(c) && c != '#') return VALUE_NUMERIC_ILLEGAL_SYNTAX;
    if (p->key_schema->value_type == integer32_type) {
        uint64_t limit = negative ? static_cast<uint64_t>(INT32_MAX) + 1 : INT32_MAX;
        if (overflow || magnitude > limit) return VALUE_NUMERIC_ILLEGAL_SYNTAX;
        int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        *static_cast<int*>(p->key) = static_cast<int>(v);
    } else {
        uint64_t limit = negative ? kCap : kCap - 1;
        if (overflow || magnitude > limit) return VALUE_NUMERIC_ILLEGAL_SYNTAX;
        // Two's complement in the unsigned limit fields: "-1" stores the largest value.
        *static_cast<uint64_t*>(p->key) = negative ? 0 - magnitude : magnitude;
    }
    return ParseRestOfLine(p);
}

// One quoted string into out (room for kParserMaxValue bytes and a NUL). A decoded NUL ends
// the stored text; a string that stores nothing at all is refused.
int ParseStringText(parser* p, char* out) {
    if (Peek(p) != '"') return VALUE_STRING_MISSING_LEFT_QUOTE;
    ++p->line_pos;
    size_t n = 0;
    for (;;) {
        int c = Peek(p);
        if (c < 0) {
            if (p->line_ended) return VALUE_STRING_MISSING_RIGHT_QUOTE;
            break;  // the end of the file or of a piece closes the string, and its line
        }
        if (c == '"') {
            ++p->line_pos;
            break;
        }
        int byte;
        if (c == '\\') {
            int e = PeekAt(p, 1);
            switch (e) {
                case 'a': byte = 0x07; break;
                case 'b': byte = 0x08; break;
                case 'f': byte = 0x0C; break;
                case 'n': byte = 0x0A; break;
                case 'r': byte = 0x0D; break;
                case 't': byte = 0x09; break;
                case 'v': byte = 0x0B; break;
                case '\'': case '"': case '\\': case '?': byte = e; break;
                default: byte = -1; break;
            }
            if (byte >= 0) {
                p->line_pos += 2;
            } else if (e == 'x') {
                int h1 = HexValue(PeekAt(p, 2)), h2 = HexValue(PeekAt(p, 3));
                if (h1 < 0 || h2 < 0) return VALUE_STRING_ILLEGAL_CHARACTER;
                byte = h1 * 16 + h2;
                p->line_pos += 4;
            } else if (e >= '0' && e <= '3') {
                int o2 = PeekAt(p, 2), o3 = PeekAt(p, 3);
                if (!(o2 >= '0' && o2 <= '7') || !(o3 >= '0' && o3 <= '7'))
                    return VALUE_STRING_ILLEGAL_CHARACTER;
                byte = (e - '0') * 64 + (o2 - '0') * 8 + (o3 - '0');
                p->line_pos += 4;
            } else {
                return VALUE_STRING_ILLEGAL_CHARACTER;
            }
        } else if (c < 0x20 || c == 0x7F) {
            return VALUE_STRING_ILLEGAL_CHARACTER;  // a raw NUL too: it would hide the rest
        } else {
            byte = c;
            ++p->line_pos;
        }
        if (n == kParserMaxValue) return VALUE_TOO_LONG;
        out[n++] = static_cast<char>(byte);
    }
    out[n] = '\0';
    if (n == 0 || out[0] == '\0') return VALUE_STRING_EMPTY;
    return NO_ERROR;
}

int ParseString(parser* p) {
    char text[kParserMaxValue + 1];
    if (int rc = ParseStringText(p, text)) return rc;
    if (int rc = ParseRestOfLine(p)) return rc;
    if (vt_string_assign(static_cast<value_type_string*>(p->key), text) != 0)
        return INTERNAL_ERROR;
    p->next_expect = EXPECT_SECTION | EXPECT_KEY;
    return NO_ERROR;
}

// Strings separated by commas; a comma with only the rest of the line after it continues the
// set on the next line, which must then begin with a double quote.
int ParseStringSet(parser* p) {
    char text[kParserMaxValue + 1];
    for (;;) {
        if (int rc = ParseStringText(p, text)) return rc;
        if (vt_string_set_insert(static_cast<value_type_string_set*>(p->key), text) != 0)
            return INTERNAL_ERROR;
        SkipBlanks(p);
        if (Peek(p) == ',') {
            ++p->line_pos;
            SkipBlanks(p);
            if (AtLineEnd(p)) {
                p->next_expect = EXPECT_CONTINUATION;
                return NO_ERROR;
            }
            continue;
        }
        if (AtLineEnd(p)) {
            p->next_expect = EXPECT_SECTION | EXPECT_KEY;
            return NO_ERROR;
        }
        return VALUE_SET_MISSING_SEPARATER;
    }
}

int ParseKeyLine(parser* p) {
    size_t n = 0;
    while (IsNameChar(Peek(p))) {
        if (n == kParserMaxName) return KEY_TOO_LONG;
        p->key_name[n++] = p->line_buffer[p->line_pos++];
    }
    p->key_name[n] = '\0';
    if (n == 0) return KEY_MISSING_KEY;
    p->key_schema = search_key_schema(p->key_name, p->section_schema);
    if (!p->key_schema) {
        printf("warning: unknown key (%s)\n", p->key_name);
        ++p->unknown_key_count;
        p->key = nullptr;
        p->next_expect = EXPECT_SECTION | EXPECT_KEY;
        return NO_ERROR;
    }
    SkipBlanks(p);
    if (Peek(p) != '=') return KEY_ILLEGAL_CHARACTER;
    ++p->line_pos;
    SkipBlanks(p);
    p->key = static_cast<char*>(p->section) + p->key_schema->offset;
    switch (p->key_schema->value_type) {
        case integer32_type:
        case integer64_type:
            p->next_expect = EXPECT_SECTION | EXPECT_KEY;
            return ParseNumeric(p);
        case string_type:
            return ParseString(p);
        case string_set_type:
            if (AtLineEnd(p)) {  // the set's strings begin on the next line
                p->next_expect = EXPECT_CONTINUATION;
                return NO_ERROR;
            }
            return ParseStringSet(p);
        default:
            return INTERNAL_ERROR;
    }
}

int ParseLine(parser* p) {
    SkipBlanks(p);
    if (AtLineEnd(p)) return NO_ERROR;  // empty or comment
    int c = Peek(p);
    if ((p->next_expect & EXPECT_SECTION) && c == '[') return ParseSectionHeader(p);
    if ((p->next_expect & EXPECT_CONTINUATION) && c == '"') return ParseStringSet(p);
    if (p->next_expect & EXPECT_KEY) return ParseKeyLine(p);
    return LINE_NOT_EXPECTED;
}

}  // namespace

const char* parse_error_name(int code) {
    if (code > 0 || code < INTERNAL_ERROR) return "Unknown error";
    return kErrorNames[-code];
}

parse_result parse(const char* path, const schema_parser* schema, void* result) {
    if (!path || !schema || !result) return PARSE_ERROR;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return PARSE_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return PARSE_ERROR;
    }

    parser p;
    memset(&p, 0, sizeof(p));
    p.result = result;
    p.parser_schema = schema;
    p.next_expect = EXPECT_SECTION;

    FileBytes in;
    in.fd = fd;
    while (p.error_code == NO_ERROR && ReadPiece(&p, &in)) p.error_code = ParseLine(&p);
    close(fd);

    if (in.failed) return PARSE_ERROR;  // the rest of the rules could not be read
    if (p.error_code != NO_ERROR) {
        fprintf(stderr, "parser: %s at line %d\n", parse_error_name(p.error_code), p.line_count);
        return PARSE_ERROR;
    }
    return p.unknown_key_count > 0 ? PARSE_PARTIAL : PARSE_DONE;
}
