// The text form: what filter_print writes, filter_read reads back to the same rule set (set
// order aside), and no printed line is longer than the 1,024 bytes the reader takes per line.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "filter/nv-filter-schema.h"
#include "filter/nv-filter.h"
#include "tests/filter/filter_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using filtertest::DumpFilter;
using filtertest::ScopedFilter;

size_t LongestLine(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    size_t longest = 0;
    while (std::getline(in, line)) longest = std::max(longest, line.size());
    return longest;
}

// Writes the rule set, reads it back, and returns the dump of what was read.
std::string RoundTrip(const Filter& f, std::string* text = nullptr) {
    testsupport::TempDir dir;
    EXPECT_EQ(0, filter_write(&f, (dir / "out").c_str()));
    std::string written = testsupport::ReadFile(dir / "out");
    EXPECT_LE(LongestLine(written), 1024u);
    if (text) *text = written;
    ScopedFilter back;
    std::string dump;
    filtertest::Captured streams = filtertest::Capture([&] {
        EXPECT_EQ(0, filter_read(&back.f, (dir / "out").c_str()));
    });
    EXPECT_EQ("", streams.err);
    EXPECT_EQ("", streams.out);
    return DumpFilter(&nv_filter_schema, &back.f, true);
}

TEST(FilterPrint, SeededRuleSetsReadBackTheSame) {
    std::mt19937 rng(1606);
    auto text = [&] {
        std::string s;
        size_t n = 1 + rng() % 60;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(1 + rng() % 255);  // no NUL
        return s;
    };
    for (int round = 0; round < 100; ++round) {
        ScopedFilter f;
        f.f.Version.major = static_cast<int>(rng()) % 5 - 2;
        f.f.Version.minor = static_cast<int>(rng() % 3);
        value_type_string_set* sets[] = {
            &f.f.Common.black_prefix, &f.f.Common.black_dir_prefix, &f.f.Common.black_name,
            &f.f.Common.black_path_prefix_selective_sync, &f.f.File.black_ext, &f.f.File.black_name,
            &f.f.File.black_prefix, &f.f.File.black_ext_selective_sync,
            &f.f.File.black_name_selective_sync, &f.f.Directory.black_name,
            &f.f.Directory.black_prefix, &f.f.EA.black_ea_name};
        for (value_type_string_set* s : sets)
            for (size_t i = 0, n = rng() % 5; i < n; ++i) vt_string_set_insert(s, text().c_str());
        for (value_type_string* s : {&f.f.Common.black_char, &f.f.File.black_char, &f.f.Directory.black_char})
            if (rng() % 2) vt_string_assign(s, text().c_str());
        uint64_t* limits[] = {&f.f.Common.max_length, &f.f.Common.max_path, &f.f.File.max_size,
                              &f.f.File.max_size_selective_sync};
        for (uint64_t* l : limits) *l = rng() % 3 == 0 ? UINT64_MAX - rng() % 2 : rng();
        EXPECT_EQ(DumpFilter(&nv_filter_schema, &f.f, true), RoundTrip(f.f)) << "round " << round;
    }
}

// Five long entries, one line in the plain form, would pass the reader's line limit: the
// printer starts a continuation line before the entry that would cross it.
TEST(FilterPrint, LineOverTheLimitIsBrokenBeforeAnEntry) {
    ScopedFilter f;
    for (char c : std::string("vwxyz")) vt_string_set_insert(&f.f.Common.black_name, std::string(300, c).c_str());
    std::string text;
    EXPECT_EQ(DumpFilter(&nv_filter_schema, &f.f, true), RoundTrip(f.f, &text));
    EXPECT_NE(std::string::npos, text.find("\"" + std::string(300, 'x') + "\", \n\"" + std::string(300, 'y')));
}

// A text whose escaped form cannot fit its line is cut before the first escape that would
// not fit: 512 control bytes (2,048 escaped) keep what fits after their key.
TEST(FilterPrint, TextTooLongForItsLineIsCut) {
    ScopedFilter f;
    std::string controls(512, '\x01');
    vt_string_assign(&f.f.Common.black_char, controls.c_str());
    vt_string_set_insert(&f.f.Common.black_path_prefix_selective_sync, controls.c_str());
    ScopedFilter want;
    // "black_char = " and two quotes leave 1,009 bytes: 252 escapes of four bytes.
    vt_string_assign(&want.f.Common.black_char, controls.substr(0, 252).c_str());
    // "black_path_prefix_selective_sync = " and two quotes leave 987 bytes: 246 escapes.
    vt_string_set_insert(&want.f.Common.black_path_prefix_selective_sync, controls.substr(0, 246).c_str());
    EXPECT_EQ(DumpFilter(&nv_filter_schema, &want.f, true), RoundTrip(f.f));
}

TEST(FilterPrint, TextFormAsWritten) {
    ScopedFilter f;
    f.f.Version.major = 1;
    vt_string_assign(&f.f.File.black_char, "a\"b\\c$@`\t\n\x7f\xc3\xa9");
    for (const char* e : {"1", "2", "3", "4", "5"}) vt_string_set_insert(&f.f.File.black_ext, e);
    f.f.File.max_size = UINT64_MAX;
    testsupport::TempDir dir;
    ASSERT_EQ(0, filter_write(&f.f, (dir / "out").c_str()));
    EXPECT_EQ(
        "[Version]\nmajor = 1\nminor = 0\n\n"
        "[Common]\nmax_length = 0\nmax_path = 0\n\n"
        "[File]\nblack_char = \"a\\\"b\\\\c\\x24\\x40\\x60\\t\\n\\x7f\\xc3\\xa9\"\n"
        "black_ext = \"1\", \"2\", \"3\", \"4\", \"5\"\n\n"
        "max_size = -1\nmax_size_selective_sync = 0\n\n"
        "[Directory]\n\n[EA]\n\n",
        testsupport::ReadFile(dir / "out"));
    EXPECT_EQ(-1, filter_write(&f.f, (dir / "none/out").c_str()));
}

}  // namespace
