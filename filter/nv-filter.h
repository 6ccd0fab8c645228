// The black-list rule set: one plain structure per section of the rule file, the matcher that
// decides for a session-relative path, name, size or path length whether it may take part, and
// the reader and writer of the text form.
// No global state and no lock: callers serialise every use of one Filter (lib/black-list-v2).
// A path test allocates nothing and scans each rule list in order; the first rule that hits
// decides, and its FilterResult (also the kind the filter database stores) is returned.
#pragma once

#include <cstdint>
#include <cstdio>

#include "filter/value-type.h"

enum FilterResult {
    FILTER_ERROR = -1,  // a path that cannot be examined
    FILTER_CHAR = -2,
    FILTER_PREFIX = -3,
    FILTER_NAME = -4,
    FILTER_EXT = -5,
    FILTER_LENGTH = -6,
    FILTER_PATH = -7,  // no rule of the matcher gives it
    FILTER_FILE_SIZE = -8,
    FILTER_PATH_SIZE = -9,
    FILTER_EA_NAME = -10,
    FILTER_DIR_PREFIX = -11,
    FILTER_EXT_SELECTIVE_SYNC = -12,
    FILTER_PATH_PREFIX_SELECTIVE_SYNC = -13,
    FILTER_NAME_SELECTIVE_SYNC = -14,
    FILTER_FILE_SIZE_SELECTIVE_SYNC = -15,
};

struct VersionSection {
    int major;
    int minor;
};

struct CommonSection {
    value_type_string black_char;
    value_type_string_set black_prefix;
    value_type_string_set black_dir_prefix;  // folder paths from the root: "/a/b"
    value_type_string_set black_name;
    value_type_string_set black_path_prefix_selective_sync;
    uint64_t max_length;  // of one name in bytes; 0 = no limit
    uint64_t max_path;    // of the full local path in UTF-16 units; 0 = no limit
};

struct FileSection {
    value_type_string black_char;
    value_type_string_set black_ext;  // without the dot
    value_type_string_set black_name;
    value_type_string_set black_prefix;
    value_type_string_set black_ext_selective_sync;
    value_type_string_set black_name_selective_sync;
    uint64_t max_size;  // bytes; 0 = no limit
    uint64_t max_size_selective_sync;
};

struct DirectorySection {
    value_type_string black_char;
    value_type_string_set black_name;
    value_type_string_set black_prefix;
};

struct EASection {
    value_type_string_set black_ea_name;
};

struct Filter {
    VersionSection Version;
    CommonSection Common;
    FileSection File;
    DirectorySection Directory;
    EASection EA;
};

// Limits of the matcher's view of a path (the buffers a path test works in).
constexpr size_t kFilterMaxFolderPart = 4095;  // bytes of a folder path, or of a file's folder part
constexpr size_t kFilterMaxName = 511;         // bytes of a file name; longer components are cut

int filter_init(Filter* filter);
// Parses the rule file at the UTF-8 path. 0 when the parse is clean, or skipped unknown keys
// under Version 1.x with x above 0; otherwise -1 with the filter destroyed.
int filter_read(Filter* filter, const char* path);
void filter_destroy(Filter* filter);

int filter_test_path(const Filter* filter, int is_dir, const char* path);
int filter_test_file_size(const Filter* filter, uint64_t size);
int filter_test_full_path_size(const Filter* filter, uint64_t length);
int filter_test_ea(const Filter* filter, const char* name);

// The text form, readable by filter_read; every line within the reader's 1,024 bytes.
int filter_write(const Filter* filter, const char* path);
int filter_print(const Filter* filter, FILE* stream);

// Name comparisons of the matcher: ASCII letters fold, other bytes compare exactly.
bool string_set_match(const value_type_string_set* set, const char* name, int prefix_mode);
// Byte-exact: the string is set and the name holds one of its bytes.
bool string_match(const value_type_string* string, const char* name);
// The path equals an entry, or begins with one and the path's next byte is '/'.
bool dir_prefix_string_set_match(const value_type_string_set* set, const char* path);
