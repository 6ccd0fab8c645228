// An index over one black-list rule set, built once when the rules are loaded, that gives the
// same FilterResult as filter_test_path for every path without scanning the rule lists:
// names and extensions by a hash of their ASCII-folded bytes, prefixes by one pass over the
// name that looks up each length some prefix rule has, folder prefixes by one pass over the
// path that looks up the text before each '/', and forbidden bytes by a 256-bit table.
// A test allocates nothing. Build copies what it needs, so the Filter may change afterwards
// (the index is then stale until built again). Not thread-safe: the holder serialises it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/nv-filter-walk.h"

class FilterIndex {
public:
    FilterIndex() = default;

    // Replaces the index with one of the rule set; throws std::bad_alloc when memory runs out.
    void Build(const Filter& filter);
    void Clear();
    int TestPath(int is_dir, const char* path) const;

    // The rule interface of filter_walk::Walk.
    uint64_t MaxLength() const { return max_length_; }
    bool Chars(filter_walk::CharId id, const char* s, size_t n) const;
    bool Names(filter_walk::SetId id, const char* s, size_t n) const;
    bool Prefixes(filter_walk::SetId id, const char* s, size_t n) const;
    bool DirPrefix(filter_walk::SetId id, const char* path, size_t n) const;

private:
    // Folded texts in one pool, found by open addressing on their hash.
    class FoldedSet {
    public:
        void Build(const value_type_string_set& set);
        bool Contains(uint64_t hash, const char* s, size_t n) const;
        bool Empty() const { return slots_.empty(); }
        size_t MaxLength() const { return max_length_; }
        // Whether some entry's length is n (lengths of 63 and more share one bit).
        bool MayHaveLength(size_t n) const { return (length_bits_ >> (n < 63 ? n : 63)) & 1; }
        // The lengths that some entry has, ascending.
        const std::vector<uint32_t>& Lengths() const { return lengths_; }

    private:
        struct Slot {
            uint64_t hash;
            uint32_t offset;
            uint32_t length;  // kEmptySlot when unused
        };
        static constexpr uint32_t kEmptySlot = UINT32_MAX;
        std::string pool_;
        std::vector<Slot> slots_;  // a power of two, at most half full
        std::vector<uint32_t> lengths_;
        size_t max_length_ = 0;
        uint64_t length_bits_ = 0;
    };

    uint64_t max_length_ = 0;
    uint64_t chars_[filter_walk::kCharCount][4] = {};
    FoldedSet sets_[filter_walk::kSetCount];
};
