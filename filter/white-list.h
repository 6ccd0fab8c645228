// The white list: the file extensions that may sync ("*" for all), read from its rule file.
// No lock: lib/white-list-cpp serialises every use.
#pragma once

#include "filter/value-type.h"

struct WhiteListVersionSection {
    int major;
    int minor;
};

struct WhiteListFileSection {
    value_type_string_set white_ext;
};

struct WhiteList {
    WhiteListVersionSection Version;
    WhiteListFileSection File;
};

int white_list_init(WhiteList* list);
// As filter_read, with the white-list schema; on failure the list is destroyed (refuses all).
int white_list_read(WhiteList* list, const char* path);
// 0 when the base name's extension is listed (ASCII case folded) or "*" is listed; else -1,
// also for an empty name or an empty list.
int white_list_test(const WhiteList* list, const char* name);
void white_list_destroy(WhiteList* list);
