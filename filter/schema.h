// Schema tables that drive the rule-file parser: which sections a file may hold, which keys each
// section takes, of what type, and where each value lies in the structure being filled.
// The tables are constant data; the look-ups compare names exactly (case-sensitive).
#pragma once

#include <cstddef>

enum value_type {
    integer32_type = 0,   // a 32-bit signed int field
    integer64_type = 1,   // a 64-bit field (the unsigned limits store two's complement)
    string_type = 2,      // value_type_string
    string_set_type = 3,  // value_type_string_set
};

struct schema_key {
    const char* name;
    int value_type;  // a value_type
    size_t offset;   // of the key's field inside its section structure
};

struct schema_section {
    const char* name;
    size_t offset;  // of the section inside the result structure
    size_t key_count;
    const schema_key* key_schema;
};

struct schema_parser {
    int major;
    int minor;
    size_t section_count;
    const schema_section* section_schema;
};

constexpr size_t kSchemaMaxKeys = 64;
constexpr size_t kSchemaMaxSections = 32;

const schema_section* search_section_schema(const char* name, const schema_parser* schema);
const schema_key* search_key_schema(const char* name, const schema_section* section_schema);
