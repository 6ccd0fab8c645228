/*
 * Keeps one set of black-list rules in two forms behind m_mutex: filter, the parsed rules that the
 * size tests, the version getters and Write read, and index, built from filter, which answers the
 * path tests. Load replaces both together, Clear and Destroy empty both. An edit runs GetFilter,
 * then the static InsertFilter and RemoveFilter on sections of the returned rule set, then
 * ReturnFilter, which rebuilds the index, so path tests see an edit only after that last step.
 */
#include "lib/black-list-v2.h"

#include <utility>

namespace {

// An entry that is already present counts as success: 0 comes back and the set stays as it was, so
// adding a text twice leaves one entry.
int AddUnique(value_type_string_set* set, const ustring& text) {
    if (BlackList2::StringSetValueExist(set, text.c_str_utf8())) return 0;
    return vt_string_set_insert(set, text.c_str_utf8());
}

}  // namespace

BlackList2::BlackList2() {
    std::lock_guard<std::mutex> guard(m_mutex);
    filter_init(&filter);
}

BlackList2::~BlackList2() { Destroy(); }

// The static local is built on the first call, and the language makes that construction happen
// once even when several threads call at the same time.
BlackList2* BlackList2::getInstance() {
    static BlackList2 instance;
    return &instance;
}

int BlackList2::Load(const ustring& path) {
    // Parsed and indexed outside the lock; the tests keep the old rules until the swap.
    Filter fresh;
    filter_init(&fresh);
    // Returning here leaves both members untouched, because only the local copy has been written
    // so far.
    if (filter_read(&fresh, path.c_str_utf8()) != 0) return -1;
    FilterIndex fresh_index;
    try {
        fresh_index.Build(fresh);
    } catch (const std::bad_alloc&) {
        filter_destroy(&fresh);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Both swaps happen under one lock, so no test can pair the new rules with the old index.
        // Afterwards the locals hold the previous pair, which is released after the lock is
        // dropped.
        std::swap(filter, fresh);
        std::swap(index, fresh_index);
    }
    filter_destroy(&fresh);  // the previous rules
    return 0;
}

int BlackList2::TestFilePath(const ustring& path) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return index.TestPath(0, path.c_str_utf8());
}

int BlackList2::TestDirectoryPath(const ustring& path) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return index.TestPath(1, path.c_str_utf8());
}

int BlackList2::TestFileSize(uint64_t size) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return filter_test_file_size(&filter, size);
}

int BlackList2::TestFullPathSize(uint64_t length) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return filter_test_full_path_size(&filter, length);
}

void BlackList2::Destroy() {
    std::lock_guard<std::mutex> guard(m_mutex);
    filter_destroy(&filter);
    index.Clear();
}

void BlackList2::Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    filter_destroy(&filter);
    // Destroying alone would leave no initialised rule set; the fresh one lets later edits and
    // size tests work on an empty list.
    filter_init(&filter);
    index.Clear();
}

int BlackList2::Write(const ustring& path) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return filter_write(&filter, path.c_str_utf8());
}

// Between this call and ReturnFilter the thread must not call a locking method of the same object,
// since std::mutex is not recursive and the call would block on itself.
Filter* BlackList2::GetFilter() {
    m_mutex.lock();
    return &filter;
}

void BlackList2::ReturnFilter() {
    try {
        // The rebuild runs while the lock from GetFilter is still held. The exception is caught so
        // that the unlock below is reached in that case too.
        index.Build(filter);
    } catch (const std::bad_alloc&) {
        // Without memory for a new index the rules in force before the edit stay in force.
    }
    m_mutex.unlock();
}

int BlackList2::GetMajorVersion() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return filter.Version.major;
}

int BlackList2::GetMinorVersion() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return filter.Version.minor;
}

int BlackList2::InsertFilter(VersionSection* section, int major, int minor) {
    section->major = major;
    section->minor = minor;
    return 0;
}

int BlackList2::InsertFilter(CommonSection* section, int kind, uint64_t value) {
    switch (kind) {
        case FILTER_PATH_SIZE: section->max_path = value; return 0;
        case FILTER_LENGTH: section->max_length = value; return 0;
        default: return -1;
    }
}

int BlackList2::InsertFilter(FileSection* section, int kind, uint64_t value) {
    switch (kind) {
        case FILTER_FILE_SIZE_SELECTIVE_SYNC: section->max_size_selective_sync = value; return 0;
        case FILTER_FILE_SIZE: section->max_size = value; return 0;
        default: return -1;
    }
}

int BlackList2::InsertFilter(CommonSection* section, int kind, const ustring& text) {
    switch (kind) {
        case FILTER_PATH_PREFIX_SELECTIVE_SYNC:
            return AddUnique(&section->black_path_prefix_selective_sync, text);
        case FILTER_DIR_PREFIX: return AddUnique(&section->black_dir_prefix, text);
        case FILTER_NAME: return AddUnique(&section->black_name, text);
        case FILTER_PREFIX: return AddUnique(&section->black_prefix, text);
        // This kind is a single string, not a set: a new text replaces the previous one.
        case FILTER_CHAR: return vt_string_assign(&section->black_char, text.c_str_utf8());
        default: return -1;
    }
}

// The section's type picks the overload, so FILTER_NAME adds to the file names here and to the
// common or directory names in the other two.
int BlackList2::InsertFilter(FileSection* section, int kind, const ustring& text) {
    switch (kind) {
        case FILTER_NAME_SELECTIVE_SYNC: return AddUnique(&section->black_name_selective_sync, text);
        case FILTER_EXT_SELECTIVE_SYNC: return AddUnique(&section->black_ext_selective_sync, text);
        case FILTER_EXT: return AddUnique(&section->black_ext, text);
        case FILTER_NAME: return AddUnique(&section->black_name, text);
        case FILTER_PREFIX: return AddUnique(&section->black_prefix, text);
        default: return -1;
    }
}

int BlackList2::InsertFilter(DirectorySection* section, int kind, const ustring& text) {
    return kind == FILTER_NAME ? AddUnique(&section->black_name, text) : -1;
}

int BlackList2::RemoveFilter(CommonSection* section, int kind, const ustring& text) {
    switch (kind) {
        case FILTER_DIR_PREFIX: return vt_string_set_remove(&section->black_dir_prefix, text.c_str_utf8());
        case FILTER_PREFIX: return vt_string_set_remove(&section->black_prefix, text.c_str_utf8());
        default: return -1;
    }
}

int BlackList2::RemoveFilter(FileSection* section, int kind, const ustring& text) {
    if (kind != FILTER_EXT_SELECTIVE_SYNC) return -1;
    return vt_string_set_remove(&section->black_ext_selective_sync, text.c_str_utf8());
}

bool BlackList2::StringSetValueExist(const value_type_string_set* set, const char* text) {
    // A missing or empty set holds nothing, so the matcher is not called for it.
    if (!set || !set->set || set->used == 0) return false;
    return string_set_match(set, text, 0);
}
