// The schema-driven reader shared by the black-list and white-list rule files.
//
// A rule file is sectioned text written by other programs:
//     # comment
//     [Section]
//     key = 12                      # numbers: [+-] (0 | 1-9 digits) [. digits], fraction dropped
//     key = "text"                  # strings with C escapes, 1 to 512 decoded bytes
//     key = "a", "b",               # string sets; a trailing comma continues on the next line,
//           "c"                     # which then must begin with a double quote
// Lines are cut into pieces of at most 1,024 bytes; each piece is read as a line of its own. The
// first error stops the read with "parser: NAME at line N" on standard error; an unknown key is
// skipped with "warning: unknown key (KEY)" on standard output.
// The file is opened close-on-exec and non-blocking and must be a regular file, so a FIFO or a
// device in its place fails at once instead of blocking the caller.
#pragma once

#include <cstddef>

#include "filter/schema.h"

enum parse_result {
    PARSE_DONE = 0,     // read without error and without unknown keys
    PARSE_PARTIAL = 1,  // read without error, unknown keys skipped
    PARSE_ERROR = 2,
};

// Parse errors; parse_error_name gives each one's text, "Unknown error" outside the table.
enum parse_error {
    NO_ERROR = 0,
    SECTION_MISSING_LEFT_BRACKET = -1,
    SECTION_MISSING_RIGHT_BRACKET = -2,
    SECTION_MISSING_SECTION = -3,
    SECTION_ILLEGAL_CHARACTER = -4,
    SECTION_TOO_LONG = -5,
    SECTION_UNDEFINED_SECTION = -6,
    KEY_MISSING_KEY = -7,
    KEY_ILLEGAL_CHARACTER = -8,
    KEY_TOO_LONG = -9,
    KEY_UNDEFINED_KEY = -10,
    VALUE_NUMERIC_MISSING_INTEGER_PART = -11,
    VALUE_NUMERIC_MISSING_FRACTIONAL_PART = -12,
    VALUE_NUMERIC_MISSING_VALUE = -13,
    VALUE_NUMERIC_ILLEGAL_SYNTAX = -14,
    VALUE_STRING_MISSING_LEFT_QUOTE = -15,
    VALUE_STRING_MISSING_RIGHT_QUOTE = -16,
    VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE = -17,
    VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE = -18,
    VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE = -19,
    VALUE_STRING_ILLEGAL_CHARACTER = -20,
    VALUE_STRING_EMPTY = -21,
    VALUE_SET_MISSING_SEPARATER = -22,
    VALUE_TOO_LONG = -23,
    LINE_NOT_ENDED = -24,
    LINE_NOT_EXPECTED = -25,
    INTERNAL_ERROR = -26,
};

const char* parse_error_name(int code);

// What the next line that is not a comment may be (bits of next_expect).
enum parse_expect {
    EXPECT_SECTION = 1,
    EXPECT_KEY = 2,
    EXPECT_CONTINUATION = 4,
};

constexpr size_t kParserMaxLine = 1024;  // bytes of one piece before its LF
constexpr size_t kParserMaxName = 32;    // characters of a section or key name
constexpr size_t kParserMaxValue = 512;  // decoded bytes of a string; a number is shorter

// The state of one parse call.
struct parser {
    void* result;
    const schema_parser* parser_schema;
    void* section;  // inside result
    const schema_section* section_schema;
    char section_name[kParserMaxName + 1];
    void* key;  // the current key's field; null for an unknown key
    const schema_key* key_schema;
    char key_name[kParserMaxName + 1];
    int line_count;
    size_t line_pos;
    char line_buffer[kParserMaxLine + 1];
    size_t line_length;  // bytes in line_buffer (a raw NUL among them is refused, not an end)
    bool line_ended;     // the piece ended with its LF, not at the end of the file or of a piece
    int unknown_key_count;
    int next_expect;
    int error_code;
};

// Parses the file at the UTF-8 path into result, an initialised structure of the layout that
// the schema describes. Values stored before an error stay for the caller to destroy.
parse_result parse(const char* path, const schema_parser* schema, void* result);
