// The order in which a path meets the rules of a black list, shared by the linear matcher of
// nv-filter and the index of nv-filter-index so that both give the same code for every path:
// they differ only in how one rule list answers "does any entry match".
//
// A file: its name against, in turn, max_length, Common black_char, black_prefix,
// black_dir_prefix (whole path), black_name, black_path_prefix_selective_sync (whole path),
// File black_char, black_ext, black_name, black_prefix, black_name_selective_sync,
// black_ext_selective_sync; then its folder part is walked as a folder.
// A folder: each component from the root down (empty ones skipped, a component over 511 bytes
// taken in pieces of 511) against Common black_char, black_prefix, black_dir_prefix (whole
// path), black_name, max_length, black_path_prefix_selective_sync (whole path), Directory
// black_char, black_name, black_prefix. The first hit decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/nv-filter.h"

namespace filter_walk {

enum SetId {
    kCommonPrefix,
    kCommonDirPrefix,
    kCommonName,
    kCommonSelectivePrefix,
    kFileExt,
    kFileName,
    kFilePrefix,
    kFileSelectiveName,
    kFileSelectiveExt,
    kDirName,
    kDirPrefix,
    kSetCount,
};

enum CharId { kCommonChar, kFileChar, kDirChar, kCharCount };

// The extension of a name: the text after its last '.', unless that '.' is the first byte;
// a name without one has the empty extension (its end).
inline const char* ExtensionOf(const char* name, size_t n) {
    for (size_t i = n; i > 1; --i)
        if (name[i - 1] == '.') return name + i;
    return name + n;
}

// Rules provides:
//   uint64_t MaxLength() const;
//   bool Chars(CharId, const char* s, size_t n) const;         byte-exact, any byte of the rule
//   bool Names(SetId, const char* s, size_t n) const;          equal to an entry, ASCII folded
//   bool Prefixes(SetId, const char* s, size_t n) const;       begins with an entry
//   bool DirPrefix(SetId, const char* path, size_t n) const;   the folder-prefix rule
template <class Rules>
class Walk {
public:
    Walk(const Rules& rules, const char* path, size_t length)
        : r_(rules), path_(path), length_(length) {}

    int File() {
        if (length_ == 0 || path_[0] != '/') return FILTER_ERROR;
        size_t slash = length_ - 1;
        while (path_[slash] != '/') --slash;
        size_t folder_length = slash + 1;
        const char* name = path_ + folder_length;
        size_t name_length = length_ - folder_length;
        if (folder_length > kFilterMaxFolderPart || name_length > kFilterMaxName)
            return FILTER_ERROR;
        const char* ext = ExtensionOf(name, name_length);
        size_t ext_length = static_cast<size_t>(name + name_length - ext);

        uint64_t max_length = r_.MaxLength();
        if (max_length != 0 && name_length > max_length) return FILTER_LENGTH;
        if (r_.Chars(kCommonChar, name, name_length)) return FILTER_CHAR;
        if (r_.Prefixes(kCommonPrefix, name, name_length)) return FILTER_PREFIX;
        if (DirPrefix()) return FILTER_DIR_PREFIX;
        if (r_.Names(kCommonName, name, name_length)) return FILTER_NAME;
        if (SelectivePrefix()) return FILTER_PATH_PREFIX_SELECTIVE_SYNC;
        if (r_.Chars(kFileChar, name, name_length)) return FILTER_CHAR;
        if (r_.Names(kFileExt, ext, ext_length)) return FILTER_EXT;
        if (r_.Names(kFileName, name, name_length)) return FILTER_NAME;
        if (r_.Prefixes(kFilePrefix, name, name_length)) return FILTER_PREFIX;
        if (r_.Names(kFileSelectiveName, name, name_length)) return FILTER_NAME_SELECTIVE_SYNC;
        if (r_.Names(kFileSelectiveExt, ext, ext_length)) return FILTER_EXT_SELECTIVE_SYNC;
        return Folders(folder_length);
    }

    int Folder() {
        if (length_ > kFilterMaxFolderPart) return FILTER_ERROR;
        return Folders(length_);
    }

private:
    int Folders(size_t end) {
        size_t i = 0;
        while (i < end) {
            if (path_[i] == '/') {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < end && path_[j] != '/') ++j;
            for (size_t k = i; k < j; k += kFilterMaxName) {
                size_t n = j - k < kFilterMaxName ? j - k : kFilterMaxName;
                if (int rc = Component(path_ + k, n)) return rc;
            }
            i = j;
        }
        return 0;
    }

    int Component(const char* s, size_t n) {
        if (r_.Chars(kCommonChar, s, n)) return FILTER_CHAR;
        if (r_.Prefixes(kCommonPrefix, s, n)) return FILTER_PREFIX;
        if (DirPrefix()) return FILTER_DIR_PREFIX;
        if (r_.Names(kCommonName, s, n)) return FILTER_NAME;
        uint64_t max_length = r_.MaxLength();
        if (max_length != 0 && n > max_length) return FILTER_LENGTH;
        if (SelectivePrefix()) return FILTER_PATH_PREFIX_SELECTIVE_SYNC;
        if (r_.Chars(kDirChar, s, n)) return FILTER_CHAR;
        if (r_.Names(kDirName, s, n)) return FILTER_NAME;
        if (r_.Prefixes(kDirPrefix, s, n)) return FILTER_PREFIX;
        return 0;
    }

    // The two path-prefix rules look at the whole path given, so one answer serves every
    // component.
    bool DirPrefix() {
        if (dir_prefix_ < 0) dir_prefix_ = r_.DirPrefix(kCommonDirPrefix, path_, length_);
        return dir_prefix_ != 0;
    }
    bool SelectivePrefix() {
        if (selective_prefix_ < 0)
            selective_prefix_ = r_.DirPrefix(kCommonSelectivePrefix, path_, length_);
        return selective_prefix_ != 0;
    }

    const Rules& r_;
    const char* path_;
    size_t length_;
    int dir_prefix_ = -1;
    int selective_prefix_ = -1;
};

template <class Rules>
int TestPath(const Rules& rules, int is_dir, const char* path) {
    if (!path) return FILTER_ERROR;
    Walk<Rules> walk(rules, path, strlen(path));
    return is_dir ? walk.Folder() : walk.File();
}

// ASCII letters folded to lower case, every other byte as it is.
inline unsigned char FoldByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool FoldedEqual(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace filter_walk
