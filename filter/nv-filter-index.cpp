/*
 * Answers the questions filter_walk::Walk asks about a rule list from tables prepared in advance.
 * Build turns each list of a Filter into a FoldedSet and the forbidden bytes into bit tables;
 * TestPath then runs the shared walk with this object as its rules, and the walk calls back into
 * Chars, Names, Prefixes and DirPrefix. Entries and queried texts must pass through the same
 * HashStep, since a lookup compares hashes before text.
 */
#include "filter/nv-filter-index.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kHashSeed = 14695981039346656037ull;  // FNV-1a, over folded bytes
constexpr uint64_t kHashPrime = 1099511628211ull;

// Folding before mixing gives "Tmp" and "tmp" one hash, as FoldedEqual requires. Working a byte at
// a time lets the prefix tests extend a hash instead of starting again.
inline uint64_t HashStep(uint64_t h, char c) {
    return (h ^ filter_walk::FoldByte(static_cast<unsigned char>(c))) * kHashPrime;
}

uint64_t Hash(const char* s, size_t n) {
    uint64_t h = kHashSeed;
    for (size_t i = 0; i < n; ++i) h = HashStep(h, s[i]);
    return h;
}

// The mask must be a power of two minus one. It keeps only low bits, so higher bits are mixed in
// first.
inline size_t SlotOf(uint64_t hash, size_t mask) {
    return static_cast<size_t>(hash ^ (hash >> 29)) & mask;
}

// The default case serves kDirPrefix, the one list id without a case of its own.
const value_type_string_set& SetOf(const Filter& f, filter_walk::SetId id) {
    switch (id) {
        case filter_walk::kCommonPrefix: return f.Common.black_prefix;
        case filter_walk::kCommonDirPrefix: return f.Common.black_dir_prefix;
        case filter_walk::kCommonName: return f.Common.black_name;
        case filter_walk::kCommonSelectivePrefix: return f.Common.black_path_prefix_selective_sync;
        case filter_walk::kFileExt: return f.File.black_ext;
        case filter_walk::kFileName: return f.File.black_name;
        case filter_walk::kFilePrefix: return f.File.black_prefix;
        case filter_walk::kFileSelectiveName: return f.File.black_name_selective_sync;
        case filter_walk::kFileSelectiveExt: return f.File.black_ext_selective_sync;
        case filter_walk::kDirName: return f.Directory.black_name;
        default: return f.Directory.black_prefix;
    }
}

}  // namespace

void FilterIndex::FoldedSet::Build(const value_type_string_set& set) {
    pool_.clear();
    slots_.clear();
    lengths_.clear();
    max_length_ = 0;
    length_bits_ = 0;
    // An empty list leaves slots_ empty, which Empty and Contains take as "no entries".
    if (set.used == 0) return;
    // Five entries need at least 10 slots, so the size goes 4, 8, 16. At least half the slots stay
    // free, and the probe loops rely on meeting a free one to stop.
    size_t size = 4;
    while (size < set.used * 2) size *= 2;
    slots_.assign(size, Slot{0, 0, kEmptySlot});
    for (size_t i = 0; i < set.used; ++i) {
        const char* entry = set.set[i];
        size_t n = strlen(entry);
        uint64_t h = Hash(entry, n);
        if (Contains(h, entry, n)) continue;  // a duplicate adds nothing
        size_t slot = SlotOf(h, size - 1);
        while (slots_[slot].length != kEmptySlot) slot = (slot + 1) & (size - 1);
        // The offset is the pool's size before this entry's bytes are appended, so the slot has to
        // be filled first.
        slots_[slot] = Slot{h, static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(n)};
        for (size_t k = 0; k < n; ++k)
            pool_.push_back(static_cast<char>(filter_walk::FoldByte(static_cast<unsigned char>(entry[k]))));
        lengths_.push_back(static_cast<uint32_t>(n));
        max_length_ = std::max(max_length_, n);
        // The cap at 63 also keeps the shift within the 64-bit word.
        length_bits_ |= uint64_t{1} << (n < 63 ? n : 63);
    }
    // Prefixes needs the lengths ascending and distinct: it only ever extends its hash and stops
    // at the first length that is too long.
    std::sort(lengths_.begin(), lengths_.end());
    lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
}

// The hash must be that of s[0, n). A collision moves on to the next slot, wrapping at the end,
// until the text or a free slot is found.
bool FilterIndex::FoldedSet::Contains(uint64_t hash, const char* s, size_t n) const {
    if (slots_.empty()) return false;
    size_t mask = slots_.size() - 1;
    for (size_t slot = SlotOf(hash, mask);; slot = (slot + 1) & mask) {
        const Slot& e = slots_[slot];
        if (e.length == kEmptySlot) return false;
        // Different texts can share a hash, so the bytes decide; equal lengths keep the comparison
        // inside both texts.
        if (e.hash == hash && e.length == n && filter_walk::FoldedEqual(pool_.data() + e.offset, s, n))
            return true;
    }
}

// Everything is built in a local object and moved in at the end, so an exception on the way leaves
// the previous index as it was.
void FilterIndex::Build(const Filter& f) {
    FilterIndex fresh;
    fresh.max_length_ = f.Common.max_length;
    const value_type_string* chars[filter_walk::kCharCount] = {
        &f.Common.black_char, &f.File.black_char, &f.Directory.black_char};
    for (int id = 0; id < filter_walk::kCharCount; ++id) {
        if (!chars[id]->str) continue;
        // The top two bits of a byte choose the word and the low six the bit: 'a' is 97, so word
        // 1, bit 33.
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(chars[id]->str); *c; ++c)
            fresh.chars_[id][*c >> 6] |= uint64_t{1} << (*c & 63);
    }
    for (int id = 0; id < filter_walk::kSetCount; ++id)
        fresh.sets_[id].Build(SetOf(f, static_cast<filter_walk::SetId>(id)));
    *this = std::move(fresh);
}

void FilterIndex::Clear() { *this = FilterIndex(); }

int FilterIndex::TestPath(int is_dir, const char* path) const {
    return filter_walk::TestPath(*this, is_dir, path);
}

bool FilterIndex::Chars(filter_walk::CharId id, const char* s, size_t n) const {
    const uint64_t* table = chars_[id];
    if ((table[0] | table[1] | table[2] | table[3]) == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (table[c >> 6] & (uint64_t{1} << (c & 63))) return true;
    }
    return false;
}

// The length checks reject most impossible names before any hashing is done. An empty extension
// can match only if the list holds an empty entry.
bool FilterIndex::Names(filter_walk::SetId id, const char* s, size_t n) const {
    const FoldedSet& set = sets_[id];
    if (set.Empty() || n > set.MaxLength() || !set.MayHaveLength(n)) return false;
    return set.Contains(Hash(s, n), s, n);
}

// With rule lengths 2 and 5, "abcdef" is hashed for two bytes and "ab" looked up, then for three
// more and "abcde" looked up. No byte is hashed twice.
bool FilterIndex::Prefixes(filter_walk::SetId id, const char* s, size_t n) const {
    const FoldedSet& set = sets_[id];
    if (set.Empty()) return false;
    uint64_t h = kHashSeed;
    size_t done = 0;  // bytes hashed so far
    for (uint32_t length : set.Lengths()) {
        if (length > n) break;
        for (; done < length; ++done) h = HashStep(h, s[done]);
        if (set.Contains(h, s, length)) return true;
    }
    return false;
}

// For "/a/b/c" and the entry "/a/b", the candidates are "", "/a" and "/a/b", the last being a hit
// at i = 4. Nothing longer than the longest entry is tried.
bool FilterIndex::DirPrefix(filter_walk::SetId id, const char* path, size_t n) const {
    const FoldedSet& set = sets_[id];
    if (set.Empty()) return false;
    size_t end = std::min(n, set.MaxLength());
    uint64_t h = kHashSeed;
    for (size_t i = 0; i <= end; ++i) {
        // The text before a '/' or the whole path is a candidate folder.
        if ((i == n || path[i] == '/') && set.MayHaveLength(i) && set.Contains(h, path, i))
            return true;
        // The hash advances after the test, so at each candidate it covers exactly path[0, i).
        if (i < n) h = HashStep(h, path[i]);
    }
    return false;
}
