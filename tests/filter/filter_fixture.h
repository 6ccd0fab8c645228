// Test helpers for the rule-file engine: a one-line dump of a parsed structure (by its schema,
// non-empty fields only, sets in their stored order) and a capture of standard output and
// standard error around a call.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter/nv-filter.h"
#include "filter/schema.h"
#include "tests/support/temp_dir.h"

namespace filtertest {

// The bytes are read as unsigned, so 0xFF prints as \xff and not as a sign-extended value. The
// quote and the backslash are escaped too, as \x22 and \x5c, so a dump can't be read two ways. s
// must be a non-null, NUL-terminated string.
inline std::string Quote(const char* s) {
    std::string out = "\"";
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(s); *c; ++c) {
        if (*c >= 0x20 && *c < 0x7F && *c != '"' && *c != '\\') {
            out += static_cast<char>(*c);
        } else {
            // The escape takes four characters and the closing NUL, which fits in 8.
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", *c);
            out += hex;
        }
    }
    return out + "\"";
}

// "Version=1.1;Common.black_name=[\"a\",\"b\"];File.max_size=100". With sorted_sets the entries
// of each set are sorted, for comparisons where the order is not kept.
inline std::string DumpFilter(const schema_parser* schema, const void* result,
                              bool sorted_sets = false) {
    std::vector<std::string> parts;
    // Offsets nest: a section's offset counts from the start of the structure and a key's from the
    // start of its section.
    const char* base = static_cast<const char*>(result);
    for (size_t s = 0; s < schema->section_count; ++s) {
        const schema_section& sec = schema->section_schema[s];
        const char* section = base + sec.offset;
        // The version is taken as two adjacent ints, without going through the section's keys. 0.0
        // counts as absent, but one non-zero half is enough: minor -2147483648 alone gives
        // "Version=0.-2147483648".
        if (strcmp(sec.name, "Version") == 0) {
            int major = *reinterpret_cast<const int*>(section);
            int minor = *reinterpret_cast<const int*>(section + sizeof(int));
            if (major || minor) parts.push_back("Version=" + std::to_string(major) + "." +
                                                std::to_string(minor));
            continue;
        }
        for (size_t k = 0; k < sec.key_count; ++k) {
            const schema_key& key = sec.key_schema[k];
            const char* field = section + key.offset;
            std::string name = std::string(sec.name) + "." + key.name + "=";
            switch (key.value_type) {
                case integer32_type: {
                    int v = *reinterpret_cast<const int*>(field);
                    if (v) parts.push_back(name + std::to_string(v));
                    break;
                }
                case integer64_type: {
                    // The field is unsigned, so a rule file's -1 shows here as
                    // 18446744073709551615.
                    uint64_t v = *reinterpret_cast<const uint64_t*>(field);
                    if (v) parts.push_back(name + std::to_string(v));
                    break;
                }
                case string_type: {
                    const value_type_string* v = reinterpret_cast<const value_type_string*>(field);
                    // Null means not set. A non-null empty string would still be listed, as "".
                    if (v->str) parts.push_back(name + Quote(v->str));
                    break;
                }
                case string_set_type: {
                    const value_type_string_set* v =
                        reinterpret_cast<const value_type_string_set*>(field);
                    if (v->used == 0) break;
                    std::vector<std::string> entries;
                    for (size_t i = 0; i < v->used; ++i) entries.push_back(Quote(v->set[i]));
                    if (sorted_sets) std::sort(entries.begin(), entries.end());
                    std::string joined;
                    // An entry has at least its two quotes, so joined is empty only before the
                    // first one and no comma is lost.
                    for (const std::string& e : entries) joined += (joined.empty() ? "" : ",") + e;
                    parts.push_back(name + "[" + joined + "]");
                    break;
                }
            }
        }
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ";") + p;
    return out;
}

struct Captured {
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs fn with standard output and standard error sent to files, and returns what each got.
inline Captured Capture(const std::function<void()>& fn) {
    testsupport::TempDir dir;
    std::string out_path = dir / "stdout", err_path = dir / "stderr";
    // Text still buffered from before the call would otherwise be written into the capture files.
    fflush(stdout);
    fflush(stderr);
    // These duplicates are the only way back to the real streams once descriptors 1 and 2 are
    // replaced.
    int saved_out = dup(1), saved_err = dup(2);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    fn();
    // What fn left in the stdio buffers must go out while 1 and 2 still point to the files; after
    // the dup2 calls below it would reach the real streams.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out_fd);
    close(err_fd);
    return {testsupport::ReadFile(out_path), testsupport::ReadFile(err_path)};
}

// A Filter that is destroyed with the test.
struct ScopedFilter {
    Filter f;
    ScopedFilter() { filter_init(&f); }
    ~ScopedFilter() { filter_destroy(&f); }
    // A copy would share the sets' memory with the original, and both destructors would then free
    // it.
    ScopedFilter(const ScopedFilter&) = delete;
    ScopedFilter& operator=(const ScopedFilter&) = delete;
};

}  // namespace filtertest
