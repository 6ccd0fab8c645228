/*
 * Ties the keys of the rule file to the fields of Filter as constant tables, which filter_read
 * hands to the parser. A key's offset counts from its section's structure and a section's offset
 * from Filter, so a field lies at the sum of the two.
 */
#include "filter/nv-filter-schema.h"

#include <cstddef>

#include "filter/nv-filter.h"

namespace {

// The field's own name becomes the key's text, so renaming a field changes the file format, and
// the names spelled out in filter_print must follow. An offset carries no type, so the type given
// here must agree with the field's declaration.
#define VL_KEY(section, field, type) {#field, type, offsetof(section, field)}

const schema_key kVersionKeys[] = {
    VL_KEY(VersionSection, major, integer32_type),
    VL_KEY(VersionSection, minor, integer32_type),
};

const schema_key kCommonKeys[] = {
    VL_KEY(CommonSection, black_char, string_type),
    VL_KEY(CommonSection, black_prefix, string_set_type),
    VL_KEY(CommonSection, black_dir_prefix, string_set_type),
    VL_KEY(CommonSection, black_name, string_set_type),
    VL_KEY(CommonSection, black_path_prefix_selective_sync, string_set_type),
    VL_KEY(CommonSection, max_length, integer64_type),
    VL_KEY(CommonSection, max_path, integer64_type),
};

const schema_key kFileKeys[] = {
    VL_KEY(FileSection, black_char, string_type),
    VL_KEY(FileSection, black_ext, string_set_type),
    VL_KEY(FileSection, black_name, string_set_type),
    VL_KEY(FileSection, black_prefix, string_set_type),
    VL_KEY(FileSection, black_ext_selective_sync, string_set_type),
    VL_KEY(FileSection, black_name_selective_sync, string_set_type),
    VL_KEY(FileSection, max_size, integer64_type),
    VL_KEY(FileSection, max_size_selective_sync, integer64_type),
};

const schema_key kDirectoryKeys[] = {
    VL_KEY(DirectorySection, black_char, string_type),
    VL_KEY(DirectorySection, black_name, string_set_type),
    VL_KEY(DirectorySection, black_prefix, string_set_type),
};

const schema_key kEAKeys[] = {
    VL_KEY(EASection, black_ea_name, string_set_type),
};

#undef VL_KEY

// The key count is deduced from the array and cannot drift from it; a table above kSchemaMaxKeys
// stops the build.
template <size_t N>
constexpr schema_section Section(const char* name, size_t offset, const schema_key (&keys)[N]) {
    static_assert(N <= kSchemaMaxKeys);
    return {name, offset, N, keys};
}

const schema_section kSections[] = {
    Section("Version", offsetof(Filter, Version), kVersionKeys),
    Section("Common", offsetof(Filter, Common), kCommonKeys),
    Section("File", offsetof(Filter, File), kFileKeys),
    Section("Directory", offsetof(Filter, Directory), kDirectoryKeys),
    Section("EA", offsetof(Filter, EA), kEAKeys),
};
static_assert(sizeof(kSections) / sizeof(kSections[0]) <= kSchemaMaxSections);

}  // namespace

// A namespace-scope const is local to its source file by default; the extern declaration in the
// included header makes this one visible to nv-filter.cpp.
const schema_parser nv_filter_schema = {1, 0, sizeof(kSections) / sizeof(kSections[0]), kSections};
