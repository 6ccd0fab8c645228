// The UTF-16 copy: correct after every kind of change, lazy, and in agreement with Python's
// codecs over a corpus of malformed UTF-8; and the byte order of comparisons against a C-locale
// sort.
#include "ustring/ustring.h"

#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::u16string U16(const ustring& s) { return std::u16string(s.c_str()); }

// Reads the lazy copy's state; the type keeps it protected.
struct Peek : ustring {
    static size_t Built(const ustring& s) { return s.*(&Peek::wdata_len); }
};

struct ChangeCase {
    const char* name;
    std::function<void(ustring&)> change;
    std::u16string want;
};

// Every case starts from "a/b\u00E9" with its copy built, so a change that fails to drop or
// rebuild the copy shows the old text.
TEST(UstringUtf16, CopyFollowsEveryChange) {
    const ChangeCase cases[] = {
        {"clear", [](ustring& s) { s.clear(); }, u""},
        {"append char*", [](ustring& s) { s.append("x"); }, u"a/b\u00E9x"},
        {"append char*, n", [](ustring& s) { s.append("xyz", 2); }, u"a/b\u00E9xy"},
        {"append char, n", [](ustring& s) { s.append('z', 2); }, u"a/b\u00E9zz"},
        {"append std::string", [](ustring& s) { s.append(std::string("0123"), 2); }, u"a/b\u00E923"},
        {"append ustring", [](ustring& s) { s.append(ustring("\xC3\xA0")); }, u"a/b\u00E9\u00E0"},
        {"+= char", [](ustring& s) { s += '!'; }, u"a/b\u00E9!"},
        {"+= self", [](ustring& s) { s += s; }, u"a/b\u00E9a/b\u00E9"},
        {"assign char*", [](ustring& s) { s = "new"; }, u"new"},
        {"assign char*, n", [](ustring& s) { s.assign("new", 1); }, u"n"},
        {"assign own buffer, n", [](ustring& s) { s.assign(s.c_str_utf8(), 2); }, u"a/"},
        {"assign char", [](ustring& s) { s = 'c'; }, u"c"},
        {"assign std::string", [](ustring& s) { s = std::string("std"); }, u"std"},
        {"assign ustring", [](ustring& s) { s = ustring("u"); }, u"u"},
        {"assign self substring", [](ustring& s) { s.assign(s, 2); }, u"b\u00E9"},
        {"ltrim", [](ustring& s) { s.ltrim("a"); }, u"/b\u00E9"},
        {"rtrim", [](ustring& s) { s.rtrim("\xA9\xC3"); }, u"a/b"},
        {"trim ustring set", [](ustring& s) { s.trim(ustring("a\xC3\xA9")); }, u"/b"},
        {"no-op trim", [](ustring& s) { s.trim("xyz"); }, u"a/b\u00E9"},
        {"replace", [](ustring& s) { s.replace('/', '\\'); }, u"a\\b\u00E9"},
        {"index write", [](ustring& s) { s[0] = 'A'; }, u"A/b\u00E9"},
        {"swap", [](ustring& s) {
             ustring other("other");
             (void)other.c_str();
             s.swap(other);
         },
         u"other"},
        {"append UTF-16", [](ustring& s) { s += u"\u4E2D"; }, u"a/b\u00E9\u4E2D"},
        {"append UTF-16, n", [](ustring& s) { s.append(u"xyz", 1); }, u"a/b\u00E9x"},
        {"append UTF-16 unit, n", [](ustring& s) { s.append(u'-', 3); }, u"a/b\u00E9---"},
        {"assign UTF-16", [](ustring& s) { s = u"\U0001F600"; }, u"\U0001F600"},
        {"assign UTF-16 unit", [](ustring& s) { s = u'w'; }, u"w"},
        {"assign own UTF-16, n", [](ustring& s) { s.assign(s.c_str(), 3); }, u"a/b"},
        {"stream extract", [](ustring& s) {
             std::istringstream in("word rest");
             in >> s;
         },
         u"word"},
    };
    for (const ChangeCase& c : cases) {
        ustring s("a/b\xC3\xA9");
        ASSERT_EQ(U16(s), u"a/b\u00E9");
        c.change(s);
        EXPECT_EQ(U16(s), c.want) << c.name;
        // The UTF-8 side must say the same text.
        EXPECT_EQ(ustring(c.want.c_str()), s) << c.name << ": UTF-8 text";
    }
}

TEST(UstringUtf16, CopyIsLazyAndNotCopied) {
    ustring s("abc");
    EXPECT_EQ(Peek::Built(s), 0u);
    (void)s.c_str();
    EXPECT_EQ(Peek::Built(s), 3u);
    EXPECT_EQ(Peek::Built(ustring(s)), 0u);
    EXPECT_EQ(Peek::Built(s.substr(1)), 0u);
    ustring t;
    t = s;
    EXPECT_EQ(Peek::Built(t), 0u);
    s.trim("xyz");  // removes nothing: the copy stays
    EXPECT_EQ(Peek::Built(s), 3u);
    s += "d";
    EXPECT_EQ(Peek::Built(s), 0u);
    EXPECT_EQ(Peek::Built(ustring(u"wide")), 4u);  // built from UTF-16, so already valid
}

// Conversions that cannot be done: the warning on standard error, and the text the string keeps.
TEST(UstringUtf16, FailedConversionsKeepText) {
    struct Case {
        const char* name;
        std::string start;
        std::function<void(ustring&)> change;
        std::string want_utf8;
        std::string want_err;
    };
    const std::string from = "Warning: u_strFromUTF8: error code 10 at line 900\n";
    const std::string to = "Warning: u_strToUTF8: error code 10 at line 867\n";
    const Case cases[] = {
        // Appending to text that has no UTF-16 form would rebuild it from the appended part
        // alone; the text is kept instead.
        {"UTF-16 append to malformed", "\xC3\x28", [](ustring& s) { s += u"def"; }, "\xC3\x28", from},
        // A lone surrogate has no UTF-8 form; the old text stays rather than becoming "".
        {"lone surrogate append", "dir", [](ustring& s) { s += u"\xD800"; }, "dir", to},
        {"lone surrogate unit", "dir", [](ustring& s) { s.append(u'\xDC00'); }, "dir", to},
        {"cut inside a pair", "\xF0\x9F\x98\x80",
         [](ustring& s) { s.assign(s.c_str(), 1); }, "\xF0\x9F\x98\x80", to},
        // assign clears first, so nothing of the old text is left to keep.
        {"lone surrogate assign", "dir", [](ustring& s) { s = u"x\xD800"; }, "", to},
        {"construct from lone surrogate", "", [](ustring& s) { s = ustring(u"\xDBFF"); }, "", to},
    };
    for (const Case& c : cases) {
        ustring s(c.start);
        testing::internal::CaptureStderr();
        c.change(s);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(s.c_str_utf8()), c.want_utf8) << c.name;
        EXPECT_EQ(err, c.want_err) << c.name;
        if (ustring::is_valid(s)) {
            EXPECT_EQ(ustring(std::u16string(s.c_str()).c_str()), s) << c.name << ": copy rebuilt";
        }
    }
}

TEST(UstringNormalize, StableCharacters) {
    struct Case {
        const char* in;
        const char* nfc;
        const char* nfd;
    };
    const Case cases[] = {
        {"\xC3\xA9", "\xC3\xA9", "e\xCC\x81"},                      // é
        {"A\xCC\x8A", "\xC3\x85", "A\xCC\x8A"},                    // Å
        {"\xEA\xB0\x80", "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},  // Hangul GA
        {"\xEF\xAC\x81", "\xEF\xAC\x81", "\xEF\xAC\x81"},          // the fi ligature stays
        {"plain", "plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(ustring(c.in).normalize(ustring::NFC).c_str_utf8(), c.nfc) << c.in;
        EXPECT_STREQ(ustring(c.in).normalize(ustring::NFD).c_str_utf8(), c.nfd) << c.in;
    }
}

// ---- corpus against outside tools ---------------------------------------------------------

using testsupport::Hex;

std::string Utf16LeHex(const char16_t* w) {
    std::string bytes;
    for (; *w; ++w) {
        bytes += static_cast<char>(*w & 0xFF);
        bytes += static_cast<char>(*w >> 8);
    }
    return Hex(bytes);
}

// Hand-picked malformed and boundary sequences, then seeded random short runs of the bytes where
// UTF-8 decoders tend to differ. No NUL (it ends the text) and no newline (it ends a line).
std::vector<std::string> Corpus() {
    std::vector<std::string> corpus = {
        "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80",
        "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80",
        "\xFE", "\xFF", "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28",
        "\xE2\x28\xA1", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "a\xC3", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "plain ascii", "\x7F", "\xC2\x80", "\xDF\xBF", "\xEF\xBB\xBF" "bom",
    };
    const unsigned char pool[] = {0x01, 'a', 'z', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                  0xC0, 0xC1, 0xC2, 0xC3, 0xDF, 0xE0, 0xE1, 0xED, 0xEE,
                                  0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<size_t> pick(0, sizeof pool - 1), len(1, 6);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s += static_cast<char>(pool[pick(rng)]);
        corpus.push_back(s);
    }
    return corpus;
}

TEST(UstringCorpus, ValidityAndUtf16AgreeWithPython) {
    const std::vector<std::string> corpus = Corpus();
    testsupport::TempDir dir;
    std::string input;
    for (const std::string& s : corpus) input += Hex(s) + "\n";
    testsupport::WriteFile(dir / "corpus.hex", input);
    std::string answers;
    ASSERT_EQ(testsupport::RunCommand(testsupport::Python() + " " + testsupport::SourceDir() +
                                          "/tests/ustring/utf8_oracle.py < " + (dir / "corpus.hex"),
                                      &answers),
              0);
    std::istringstream lines(answers);
    size_t invalid = 0, valid = 0;
    testing::internal::CaptureStderr();
    for (const std::string& s : corpus) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "too few answers";
        const bool py_valid = line[0] == '1';
        const ustring u(s);
        EXPECT_EQ(ustring::is_valid(u), py_valid) << "bytes " << Hex(s);
        if (py_valid) {
            ++valid;
            EXPECT_EQ(Utf16LeHex(u.c_str()), line.substr(2)) << "bytes " << Hex(s);
        } else {
            ++invalid;
            EXPECT_EQ(u.c_str()[0], 0) << "bytes " << Hex(s);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // One warning per malformed text asked for its copy, none for the others.
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), invalid);
    EXPECT_GT(valid, 100u);  // the corpus must exercise both sides
    EXPECT_GT(invalid, 100u);
}

TEST(UstringCorpus, OrderAgreesWithByteSort) {
    std::vector<std::string> corpus = Corpus();
    corpus.resize(5000);
    for (const char* extra : {"a", "ab", "abc", "B", "b", "\xC3\xA9", "z", "~", "\x01"}) {
        corpus.push_back(extra);
    }
    testsupport::TempDir dir;
    std::string input;
    for (const std::string& s : corpus) input += s + "\n";
    testsupport::WriteFile(dir / "lines", input);
    std::string sorted;
    ASSERT_EQ(testsupport::RunCommand("LC_ALL=C sort " + (dir / "lines"), &sorted), 0);

    std::vector<ustring> ours(corpus.begin(), corpus.end());
    std::sort(ours.begin(), ours.end());
    std::string mine;
    for (const ustring& s : ours) mine += std::string(s.c_str_utf8()) + "\n";
    EXPECT_TRUE(mine == sorted) << "ustring order differs from LC_ALL=C sort";
}

}  // namespace
