/*
 * Resolves section and key names for the parser by scanning a table in order, so the first of two
 * equal names wins and null means the name is undefined.
 */
#include "filter/schema.h"

#include <cstring>

const schema_section* search_section_schema(const char* name, const schema_parser* schema) {
    for (size_t i = 0; i < schema->section_count; ++i)
        if (strcmp(schema->section_schema[i].name, name) == 0) return &schema->section_schema[i];
    return nullptr;
}

const schema_key* search_key_schema(const char* name, const schema_section* section_schema) {
    for (size_t i = 0; i < section_schema->key_count; ++i)
        if (strcmp(section_schema->key_schema[i].name, name) == 0)
            return &section_schema->key_schema[i];
    return nullptr;
}
