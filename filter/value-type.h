// Value containers of the rule-file engine: one owned string, and an unordered growable set of
// owned strings. Plain structures handled by free functions; all text is UTF-8 bytes.
// Not thread-safe: the holders in lib/ serialise every use of a parsed rule set.
#pragma once

#include <cstddef>

struct value_type_string {
    char* str;  // null while the key was never given
};

struct value_type_string_set {
    char** set;       // owned entries; order not kept by removal
    size_t used;      // entries in use
    size_t capacity;  // slots allocated
};

// Sets the string to null; 0.
int vt_string_init(value_type_string* s);
// Stores a copy of text, releasing the previous one; -1 when the copy cannot be allocated.
int vt_string_assign(value_type_string* s, const char* text);
// Releases the copy and nulls it.
void vt_string_destroy(value_type_string* s);

// Allocates `capacity` slots (4 when 0 is given); -1 when the allocation fails.
int vt_string_set_init(value_type_string_set* set, size_t capacity);
// Appends a copy of text, doubling the array when full; duplicates are kept. -1 on allocation
// failure, the set then unchanged.
int vt_string_set_insert(value_type_string_set* set, const char* text);
// Removes the first entry equal to text byte for byte (the last entry takes its slot); 0 whether
// or not it was there.
int vt_string_set_remove(value_type_string_set* set, const char* text);
// Releases every entry and the array; the set is left null with used and capacity 0.
void vt_string_set_destroy(value_type_string_set* set);
