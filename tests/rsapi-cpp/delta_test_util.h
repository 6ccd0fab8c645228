// Helpers shared by the delta engine's tests: seeded content, outside tools, descriptor counts.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"

namespace deltatest {

inline std::string RandomBytes(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(rng() & 0xFF);
    return s;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// MD4 of a file by the openssl tool, which shares nothing with our code but the library.
inline std::string OpensslMd4(const std::string& path) {
    std::string out;
    testsupport::RunCommand("openssl dgst -md4 -provider legacy -provider default -r " + Quote(path), &out);
    return out.substr(0, 32);
}

inline std::string RdiffSignature(const std::string& in, const std::string& sig, int block = 2048, int strong = 8) {
    return "rdiff -f -H md4 -R rollsum -b " + std::to_string(block) + " -S " + std::to_string(strong) +
           " signature " + Quote(in) + " " + Quote(sig) + " 2>/dev/null";
}

// Compares byte strings without printing megabytes: sizes and the first differing offset.
inline testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
}

}  // namespace deltatest
