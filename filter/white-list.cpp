/*
 * Fills a WhiteList from its rule file and matches names against it. Init must precede read,
 * because parsing inserts into the existing set and a failed read destroys it. The test answers -1
 * for an emptied set, so a failed read refuses every name.
 */
#include "filter/white-list.h"

#include <cstring>

#include "filter/nv-filter-walk.h"
#include "filter/parser.h"
#include "filter/white-list-schema.h"

int white_list_init(WhiteList* list) {
    list->Version.major = 0;
    list->Version.minor = 0;
    return vt_string_set_init(&list->File.white_ext, 4);
}

void white_list_destroy(WhiteList* list) {
    vt_string_set_destroy(&list->File.white_ext);
    list->Version.major = 0;
    list->Version.minor = 0;
}

int white_list_read(WhiteList* list, const char* path) {
    parse_result r = parse(path, &white_list_schema, list);
    // Unknown keys are tolerated only when the file declares minor 1 or higher under major 1; a
    // 1.0 file holding one is refused.
    if (r == PARSE_DONE ||
        (r == PARSE_PARTIAL && list->Version.major == 1 && list->Version.minor > 0))
        return 0;
    white_list_destroy(list);
    return -1;
}

int white_list_test(const WhiteList* list, const char* name) {
    if (!name || !*name) return -1;
    const value_type_string_set* set = &list->File.white_ext;
    if (set->used == 0) return -1;
    size_t n = strlen(name);
    const char* ext = filter_walk::ExtensionOf(name, n);
    size_t ext_length = static_cast<size_t>(name + n - ext);
    for (size_t i = 0; i < set->used; ++i) {
        const char* entry = set->set[i];
        if (strcmp(entry, "*") == 0) return 0;
        if (strlen(entry) == ext_length && filter_walk::FoldedEqual(entry, ext, ext_length))
            return 0;
    }
    return -1;
}
