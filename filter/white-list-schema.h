// The white-list file's schema, version 1.0: sections Version and File.
#pragma once

#include "filter/schema.h"

extern const schema_parser white_list_schema;
