// One parsed black-list rule file: the process's system filter (getInstance) or one session's
// "blacklist.filter". Worker threads test paths while the control thread reloads it.
// Thread-safe: every operation takes m_mutex for its whole run and takes no other lock under
// it; the section editors take none and work on the rule set held through GetFilter.
// A failed Load keeps the rules in force and returns -1: a half-written rule file never
// empties the list. Tests go through an index built with the rules (same codes as the linear
// matcher of filter/nv-filter); results are 0 or a FilterResult.
#pragma once

#include <cstdint>
#include <mutex>

#include "filter/nv-filter-index.h"
#include "filter/nv-filter.h"
#include "ustring/ustring.h"

class BlackList2 {
public:
    BlackList2();
    ~BlackList2();
    BlackList2(const BlackList2&) = delete;
    BlackList2& operator=(const BlackList2&) = delete;

    static BlackList2* getInstance();

    int Load(const ustring& path);
    int TestFilePath(const ustring& path) const;
    int TestDirectoryPath(const ustring& path) const;
    int TestFileSize(uint64_t size) const;
    int TestFullPathSize(uint64_t length) const;  // the full local path in UTF-16 units
    void Destroy();
    void Clear();
    int Write(const ustring& path) const;

    // Holds m_mutex until ReturnFilter on the same thread, which brings the index up to date
    // with whatever the section editors changed.
    Filter* GetFilter();
    void ReturnFilter();

    int GetMajorVersion() const;
    int GetMinorVersion() const;

    // Section editors: a kind is a FilterResult; -1 for a kind the section does not take or
    // when memory runs out. A text is added only when no entry equals it under ASCII folding.
    static int InsertFilter(VersionSection* section, int major, int minor);
    static int InsertFilter(CommonSection* section, int kind, uint64_t value);
    static int InsertFilter(FileSection* section, int kind, uint64_t value);
    static int InsertFilter(CommonSection* section, int kind, const ustring& text);
    static int InsertFilter(FileSection* section, int kind, const ustring& text);
    static int InsertFilter(DirectorySection* section, int kind, const ustring& text);
    // Removal matches byte for byte; 0 also when the text was not there.
    static int RemoveFilter(CommonSection* section, int kind, const ustring& text);
    static int RemoveFilter(FileSection* section, int kind, const ustring& text);
    static bool StringSetValueExist(const value_type_string_set* set, const char* text);

private:
    mutable std::mutex m_mutex;
    Filter filter;      // guarded by m_mutex
    FilterIndex index;  // guarded by m_mutex; built from filter
};
