// The black-list rule file's schema, version 1.0: sections Version, Common, File, Directory, EA.
#pragma once

#include "filter/schema.h"

extern const schema_parser nv_filter_schema;
