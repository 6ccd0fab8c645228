/*
 * Each container owns heap copies of its text, so callers may pass a stack buffer, as the parser
 * does. Init must come first, since assign and destroy free whatever the pointers hold. Destroy
 * leaves nulls, so repeating it frees nothing.
 */
#include "filter/value-type.h"

#include <cstdlib>
#include <cstring>

namespace {

char* CopyText(const char* text) {
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy) memcpy(copy, text, n + 1);
    return copy;
}

}  // namespace

int vt_string_init(value_type_string* s) {
    s->str = nullptr;
    return 0;
}

int vt_string_assign(value_type_string* s, const char* text) {
    // Copied before the old string is freed, so a failed allocation keeps the previous value.
    char* copy = CopyText(text);
    if (!copy) return -1;
    free(s->str);
    s->str = copy;
    return 0;
}

void vt_string_destroy(value_type_string* s) {
    free(s->str);
    s->str = nullptr;
}

int vt_string_set_init(value_type_string_set* set, size_t capacity) {
    if (capacity == 0) capacity = 4;
    set->set = static_cast<char**>(calloc(capacity, sizeof(char*)));
    set->used = 0;
    set->capacity = set->set ? capacity : 0;
    return set->set ? 0 : -1;
}

int vt_string_set_insert(value_type_string_set* set, const char* text) {
    if (set->used == set->capacity) {
        // A destroyed set (capacity 0) grows again from the default size rather than staying 0.
        size_t grown = set->capacity ? set->capacity * 2 : 4;
        if (grown < set->capacity || grown > static_cast<size_t>(-1) / sizeof(char*)) return -1;
        // Held in a temporary because a failed realloc leaves the old array allocated, and the set
        // must still own it.
        char** bigger = static_cast<char**>(realloc(set->set, grown * sizeof(char*)));
        if (!bigger) return -1;
        set->set = bigger;
        set->capacity = grown;
    }
    char* copy = CopyText(text);
    if (!copy) return -1;
    set->set[set->used++] = copy;
    return 0;
}

int vt_string_set_remove(value_type_string_set* set, const char* text) {
    for (size_t i = 0; i < set->used; ++i) {
        if (strcmp(set->set[i], text) == 0) {
            free(set->set[i]);
            // Removing a from a, b, c leaves c, b; when the match is the last entry, this copies
            // it onto itself and the next line nulls it.
            set->set[i] = set->set[set->used - 1];
            set->set[--set->used] = nullptr;
            break;
        }
    }
    return 0;
}

void vt_string_set_destroy(value_type_string_set* set) {
    for (size_t i = 0; i < set->used; ++i) free(set->set[i]);
    free(set->set);
    set->set = nullptr;
    set->used = 0;
    set->capacity = 0;
}
