/*
 * Checks which text Config::read accepts, what it keeps or reports, and how get_int turns a stored
 * value into a number. The read tests write a small file to a temporary folder, read it and
 * compare the public members: store for the entries, line_of for their lines, error_line and
 * error_reason for a failure. Reads into one Config build on each other, so the table tests make a
 * new one for each case.
 */
#include "include/config.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

using Store = std::map<std::string, std::string>;

// Turns the ustring entries into std::string ones, so that they compare with maps written as plain
// literals; as both maps are sorted, the order of lines in the file plays no part.
Store AsStrings(const Config& c) {
    Store out;
    for (const auto& [k, v] : c.store) out[k.c_str_utf8()] = v.c_str_utf8();
    return out;
}

TEST(Config, LineSyntax) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, so that the NUL case can carry its byte: the
        // explicit length 6 counts a, =, x, NUL, y and the line feed.
        std::string text;
        int rc;
        Store store;  // after a read into an empty Config
    };
    // A key without '=' is an error when a line feed or blank follows it, but is skipped with
    // result 0 when '#' or the end of the file comes directly after. The cases that fail expect an
    // empty store even where good lines came first.
    const Case cases[] = {
        {"plain pairs, blanks around '='", "a=1\n  b \t=\t 2  \n", 0, {{"a", "1"}, {"b", "2"}}},
        {"blank and comment lines", "\n   \n# note\n  # indented = x\na=1\n", 0, {{"a", "1"}}},
        {"CRLF line ends", "a=1\r\nb='x y'\r\n", 0, {{"a", "1"}, {"b", "x y"}}},
        {"later line replaces earlier", "a=1\na=2\n", 0, {{"a", "2"}}},
        {"keys are case-sensitive", "a=1\nA=2\n", 0, {{"A", "2"}, {"a", "1"}}},
        {"key characters", "Ab-9_z=v\n", 0, {{"Ab-9_z", "v"}}},
        {"bare value keeps '#', '=' and quotes", "a=x#y=z\"'\n", 0, {{"a", "x#y=z\"'"}}},
        {"comment after a bare value", "a=x   # note\n", 0, {{"a", "x"}}},
        {"'#' right after '=' starts a value", "a= #x\n", 0, {{"a", "#x"}}},
        {"UTF-8 in a bare value", "a=d\xc3\xa9j\xc3\xa0\n", 0, {{"a", "d\xc3\xa9j\xc3\xa0"}}},
        {"double quotes keep a space", "a=\"x y\"\n", 0, {{"a", "x y"}}},
        {"apostrophes keep a space and '#'", "a='x # \"y'\n", 0, {{"a", "x # \"y"}}},
        {"empty quoted value", "a=\"\"\n", 0, {{"a", ""}}},
        {"quoted value then comment", "a='v' # c\n", 0, {{"a", "v"}}},
        {"line starting with '=' uses the empty key", "=v\n", 0, {{"", "v"}}},
        {"key directly followed by '#'", "a#x\nb=1\n", 0, {{"b", "1"}}},
        {"lone key on the last line without a line feed", "b=1\na", 0, {{"b", "1"}}},
        {"value on the last line without a line feed", "a=1", 0, {{"a", "1"}}},
        {"empty file", "", 0, {}},
        {"lone key ended by a line feed", "b=1\na\n", -1, {}},
        {"lone key and blank at the end of the file", "b=1\na ", -1, {}},
        {"bare value with an inner space", "a=x y\n", -1, {}},
        {"nothing after '='", "a=\n", -1, {}},
        {"only blanks after '='", "a=   ", -1, {}},
        {"text after a closing quote", "a='x'y\n", -1, {}},
        {"unclosed quote", "a=\"x\n", -1, {}},
        {"unclosed quote at the end of the file", "a='x", -1, {}},
        {"control byte inside quotes", "a='x\ty'\n", -1, {}},
        {"DEL inside quotes", "a='x\x7fy'\n", -1, {}},
        {"NUL after a value", std::string("a=x\0y\n", 6), -1, {}},
        {"byte-order mark before the key", "\xef\xbb\xbf" "a=1\n", -1, {}},
        {"other byte in a key", "a.b=1\n", -1, {}},
        {"invalid line after good ones", "a=1\nb=2\n!\n", -1, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "conf", c.text);
        Config config;
        EXPECT_EQ(config.read((dir / "conf").c_str()), c.rc);
        EXPECT_EQ(AsStrings(config), c.store);
    }
}

// Lines are read whole: a value far beyond any buffer size stays one value, and its tail
// cannot turn into a key of its own.
TEST(Config, LongLinesAreParsedWhole) {
    TempDir dir;
    // With 8189 bytes before it, "x=evil" would start exactly at byte 8191 of the line, the
    // first byte past an 8,191-byte piece.
    for (size_t prefix : {8188u, 8189u, 8190u, 20000u}) {
        SCOPED_TRACE(prefix);
        std::string value(prefix, 'v');
        value += "x=evil";
        // The second line shows that the reader finds the true end of the long one and goes on
        // from there.
        WriteFile(dir / "conf", "k=" + value + "\nafter=1\n");
        Config config;
        ASSERT_EQ(config.read((dir / "conf").c_str()), 0);
        // Comparing the whole map also catches a stray key x. The parentheses keep the commas in
        // the braces from splitting the macro's arguments.
        EXPECT_EQ(AsStrings(config), (Store{{"k", value}, {"after", "1"}}));
    }
}

TEST(Config, WhatReadKeepsAndEmpties) {
    TempDir dir;
    WriteFile(dir / "one", "a=1\nb=2\n");
    WriteFile(dir / "two", "b=3\nc=4\n");
    // The valid d=5 stands before the bad line, so the final check shows that entries from the
    // failing file go too.
    WriteFile(dir / "bad", "d=5\nbroken\n");

    Config config;
    ASSERT_EQ(config.read((dir / "one").c_str()), 0);
    ASSERT_EQ(config.read((dir / "two").c_str()), 0);
    EXPECT_EQ(AsStrings(config), (Store{{"a", "1"}, {"b", "3"}, {"c", "4"}}));

    // Files that cannot be read leave the entries alone.
    EXPECT_EQ(config.read((dir / "missing").c_str()), -1);
    EXPECT_EQ(config.read(""), -1);
    // On Linux a folder can be opened for reading and fails only when read, so this is a different
    // failure from a missing path.
    EXPECT_EQ(config.read(dir.path().c_str()), -1);  // a folder
    EXPECT_EQ(AsStrings(config), (Store{{"a", "1"}, {"b", "3"}, {"c", "4"}}));

    // A syntax error drops everything, earlier reads included.
    EXPECT_EQ(config.read((dir / "bad").c_str()), -1);
    EXPECT_TRUE(config.store.empty());
}

// A failed read says where and why, so that the user can mend the line; a good read tells
// the line each key came from.
TEST(Config, FailuresNameTheLineAndTheReason) {
    struct Case {
        const char* name;
        std::string text;
        // Lines count from 1, with blank and comment lines included; an unclosed quote is reported
        // on the line where it opens.
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {"lone key", "a=1\nb\n", 2, "no '=' after the key"},
        {"no key at all", "a=1\n\n!\n", 3, "not a key = value line"},
        {"nothing after '='", "# c\na=\n", 2, "no value after '='"},
        {"unquoted value with a space", "log = /my logs/d.log\n", 1, "text after the value"},
        {"text after a closing quote", "a='x'y\n", 1, "text after the value"},
        {"unclosed quote", "a=1\nb=\"x\nc=2\n", 2, "the quote is not closed"},
        {"control byte inside quotes", "a='x\ty'\n", 1, "a control character inside the quotes"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "conf", c.text);
        Config config;
        ASSERT_EQ(config.read((dir / "conf").c_str()), -1);
        EXPECT_EQ(config.error_line, c.line);
        EXPECT_NE(config.error_reason.find(c.reason), std::string::npos) << config.error_reason;
        // Holds even where the first line, a=1, was good.
        EXPECT_TRUE(config.line_of.empty());
    }

    Config missing;
    EXPECT_EQ(missing.read((dir / "missing").c_str()), -1);
    EXPECT_EQ(missing.error_line, 0);
    EXPECT_EQ(missing.error_reason, "No such file or directory");

    WriteFile(dir / "good", "# c\na=1\n\nb=2\na=3\n");
    Config good;
    ASSERT_EQ(good.read((dir / "good").c_str()), 0);
    EXPECT_EQ(good.error_line, 0);
    EXPECT_TRUE(good.error_reason.empty());
    // The repeated key a has the line of its last setting, 5 and not 2, in step with the value
    // that stays in the store.
    EXPECT_EQ(good.line_of, (std::map<ustring, int>{{"a", 5}, {"b", 4}}));
}

TEST(Config, GetInt) {
    struct Case {
        const char* value;  // nullptr: the key is absent
        int expected;
    };
    // Reading is decimal and stops at the first character that does not fit, so 0x10 gives 0 and
    // 007 gives 7. Values out of range are clamped: merely cutting 99999999999 to 32 bits would
    // give 1215752191 instead of INT_MAX.
    const Case cases[] = {
        {"42", 42},      {"12abc", 12},   {"abc", 0},          {"", 0},
        {" 42", 42},     {"-7", -7},      {"+5", 5},           {"0x10", 0},
        {"007", 7},      {nullptr, 0},    {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        Config config;
        if (c.value) config.store["k"] = c.value;
        EXPECT_EQ(config.get_int("k"), c.expected);
        // Asking adds an absent key with an empty value.
        ASSERT_EQ(config.store.count("k"), 1u);
        // The count has to be checked before this, because store["k"] would itself add a key that
        // get_int had left out.
        if (!c.value) {
            EXPECT_TRUE(config.store["k"].empty());
        }
    }
}

}  // namespace
