// Arguments that point into the string's own buffers, and buffers that grow and shrink under
// them. Run under ASan, a read of a freed buffer fails the test even when the text happens to
// come out right.
#include "ustring/ustring.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// One row: `change` runs on a string made from `start`, and the result must be `want`. It gets the
// string by reference, so each pointer it passes is taken from the live buffer at that moment.
struct AliasCase {
    const char* name;
    std::string start;
    std::function<void(ustring&)> change;
    std::string want;
};

const std::string kLong(64, 'a');                   // well above the starting capacity
// 68 bytes: offset 64 is the 'w', 66 leaves "yz", and 63 is the last 'a', which gives "awxyz".
const std::string kLongTail = kLong + "wxyz";

// Source and destination overlap in these rows, or the source's buffer may be replaced halfway. A
// count past the end stops at the terminator: "ab" appended to itself with n = 9 gives "abab".
TEST(UstringAlias, OwnBufferTable) {
    const AliasCase cases[] = {
        {"append own start", "ab", [](ustring& s) { s.append(s.c_str_utf8()); }, "abab"},
        {"append own start, grows", "abc", [](ustring& s) { s.append(s.c_str_utf8()); }, "abcabc"},
        {"append interior, grows", "abc", [](ustring& s) { s.append(s.c_str_utf8() + 1); }, "abcbc"},
        {"append interior, n", "abc", [](ustring& s) { s.append(s.c_str_utf8() + 1, 1); }, "abcb"},
        {"append own start, n beyond", "ab", [](ustring& s) { s.append(s.c_str_utf8(), 9); }, "abab"},
        {"append at terminator", "abc", [](ustring& s) { s.append(s.c_str_utf8() + 3); }, "abc"},
        {"+= own interior", "xyz", [](ustring& s) { s += s.c_str_utf8() + 2; }, "xyzz"},
        {"+= self", "ab", [](ustring& s) { s += s; }, "abab"},
        {"append self substring", "abcd", [](ustring& s) { s.append(s, 1, 2); }, "abcdbc"},
        {"append self, long", kLong, [](ustring& s) { s.append(s); }, kLong + kLong},
        {"assign own start", "abc", [](ustring& s) { s.assign(s.c_str_utf8()); }, "abc"},
        {"assign own start, n cuts", "abc", [](ustring& s) { s.assign(s.c_str_utf8(), 1); }, "a"},
        {"assign own start, n beyond", "abc", [](ustring& s) { s.assign(s.c_str_utf8(), 7); }, "abc"},
        {"assign interior", "abc", [](ustring& s) { s.assign(s.c_str_utf8() + 1); }, "bc"},
        {"assign interior, n", "abcde", [](ustring& s) { s.assign(s.c_str_utf8() + 1, 2); }, "bc"},
        {"assign interior, shrinks", kLongTail, [](ustring& s) { s.assign(s.c_str_utf8() + 64); }, "wxyz"},
        {"= own interior, shrinks", kLongTail, [](ustring& s) { s = s.c_str_utf8() + 66; }, "yz"},
        {"assign own start, n shrinks", kLongTail, [](ustring& s) { s.assign(s.c_str_utf8(), 2); }, "aa"},
        {"self-assignment", "abc", [](ustring& s) { s = s; }, "abc"},
        {"assign self substring", "abcd", [](ustring& s) { s.assign(s, 1, 2); }, "bc"},
        {"assign self tail, shrinks", kLongTail, [](ustring& s) { s.assign(s, 63); }, "awxyz"},
        {"trim by own bytes", "abc", [](ustring& s) { s.trim(s.c_str_utf8()); }, ""},
        {"trim by self", "aba", [](ustring& s) { s.trim(s); }, ""},
        {"rtrim by own interior", "aab", [](ustring& s) { s.rtrim(s.c_str_utf8() + 2); }, "aa"},
        {"grow then shrink", "x",
         [](ustring& s) {
             // The length goes from 1 to 201, back to 1, then to 301; offset 299 leaves the last
             // two bytes.
             for (int i = 0; i < 200; ++i) s += 'y';
             s = "z";
             s.append(std::string(300, 'q'));
             s.assign(s.c_str_utf8() + 299);  // "z" and 300 'q' before
         },
         "qq"},
        {"clear then bytes, shrinks", kLong,
         [](ustring& s) {
             s.clear();
             // Looping over a std::string leaves out the literal's terminating NUL, which a loop
             // over the array itself would append as well.
             for (char c : std::string("xyz")) s += c;
         },
         "xyz"},
        {"index into grown text", "a",
         [](ustring& s) {
             // The character comes first and the count second, the reverse of std::string. The
             // text is now 101 bytes, so index 100 is the last one and offset 99 leaves "bc".
             s.append('b', 100);
             s[100] = 'c';
             s.assign(s.c_str_utf8() + 99);
         },
         "bc"},
    };
    for (const AliasCase& c : cases) {
        ustring s(c.start);
        c.change(s);
        EXPECT_EQ(std::string(s.c_str_utf8()), c.want) << c.name;
        // The text check stops at the first NUL, so only this one notices a stored length that
        // disagrees with the text.
        EXPECT_EQ(s.length(), c.want.size()) << c.name;
    }
}

// The same kind of row for pointers into the UTF-16 copy; offsets and counts are in 16-bit units.
struct Alias16Case {
    const char* name;
    std::u16string start;
    std::function<void(ustring&)> change;
    std::u16string want;
};

const std::u16string kLong16(64, u'a');

TEST(UstringAlias, OwnUtf16BufferTable) {
    const Alias16Case cases[] = {
        {"append own start", u"ab", [](ustring& s) { s.append(s.c_str()); }, u"abab"},
        {"+= own start, long", kLong16, [](ustring& s) { s += s.c_str(); }, kLong16 + kLong16},
        {"append interior", u"abc", [](ustring& s) { s.append(s.c_str() + 1); }, u"abcbc"},
        {"append interior, n", u"abc", [](ustring& s) { s.append(s.c_str() + 1, 1); }, u"abcb"},
        {"append own start, unbuilt copy", u"ab",
         [](ustring& s) {
             s += "c";  // drops the copy; c_str() below rebuilds it first
             s.append(s.c_str());
         },
         u"abcabc"},
        {"assign own start", u"abc", [](ustring& s) { s.assign(s.c_str()); }, u"abc"},
        {"assign own start, n cuts", u"abc", [](ustring& s) { s.assign(s.c_str(), 1); }, u"a"},
        {"assign own start, n beyond", u"abc", [](ustring& s) { s.assign(s.c_str(), 5); }, u"abc"},
        {"assign interior", u"abc", [](ustring& s) { s.assign(s.c_str() + 1); }, u"bc"},
        {"assign interior, n", u"abcd", [](ustring& s) { s.assign(s.c_str() + 1, 2); }, u"bc"},
        {"= own interior, long", kLong16 + u"wx", [](ustring& s) { s = s.c_str() + 64; }, u"wx"},
        {"append own, non-ASCII", u"\u00E9\U0001F600", [](ustring& s) { s.append(s.c_str() + 1); },
         u"\u00E9\U0001F600\U0001F600"},
    };
    for (const Alias16Case& c : cases) {
        // The c_str() call that follows makes sure the copy exists before the change, so the row
        // works on a built buffer.
        ustring s(c.start.c_str());
        (void)s.c_str();
        c.change(s);
        EXPECT_EQ(std::u16string(s.c_str()), c.want) << c.name;
        // Converts the UTF-16 result back and compares it with the string, so a right copy beside
        // wrong UTF-8 text still fails.
        EXPECT_EQ(ustring(std::u16string(s.c_str()).c_str()), s) << c.name << ": UTF-8 text";
    }
}

}  // namespace
