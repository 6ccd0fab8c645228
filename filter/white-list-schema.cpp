/*
 * Ties the names in a white-list file to WhiteList fields, each reached by adding its section's
 * offset to its key's. The literal counts bound the look-ups, so a new row needs its count raised.
 */
#include "filter/white-list-schema.h"

#include <cstddef>

#include "filter/white-list.h"

namespace {

const schema_key kVersionKeys[] = {
    {"major", integer32_type, offsetof(WhiteListVersionSection, major)},
    {"minor", integer32_type, offsetof(WhiteListVersionSection, minor)},
};

const schema_key kFileKeys[] = {
    {"white_ext", string_set_type, offsetof(WhiteListFileSection, white_ext)},
};

const schema_section kSections[] = {
    {"Version", offsetof(WhiteList, Version), 2, kVersionKeys},
    {"File", offsetof(WhiteList, File), 1, kFileKeys},
};

}  // namespace

const schema_parser white_list_schema = {1, 0, 2, kSections};
