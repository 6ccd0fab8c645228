/*
 * Checks the public behaviour of ustring, a string that holds UTF-8 bytes and offers a UTF-16 copy
 * through c_str(). Searches, trims and comparisons are run against tables or short lists of
 * expected results, with positions and lengths counted in bytes. The building tests chain changes
 * on one string, so each expectation there depends on the steps before it. The UTF-16 tests often
 * call c_str() before a change, since only a copy that already exists can go stale.
 */
#include "ustring/ustring.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t npos = ustring::npos;

// Copies the text out, so the result outlives later changes to the string. The call also makes the
// string build its UTF-16 copy, which several tests need before they change it.
std::u16string U16(const ustring& s) { return std::u16string(s.c_str()); }

// ---- searches and substrings: the edge cases that differ from std::string -------------------

struct SearchCase {
    const char* text;
    const char* op;
    const char* arg;
    // Handed to the method in every row, so default start positions are not exercised by the
    // table.
    size_t pos;
    size_t want;
};

size_t RunSearch(const ustring& s, const SearchCase& c) {
    const std::string op = c.op;
    if (op == "find") return s.find(c.arg, c.pos);
    if (op == "rfind") return s.rfind(c.arg, c.pos);
    if (op == "first_of") return s.find_first_of(c.arg, c.pos);
    if (op == "first_not_of") return s.find_first_not_of(c.arg, c.pos);
    if (op == "last_of") return s.find_last_of(c.arg, c.pos);
    if (op == "last_not_of") return s.find_last_not_of(c.arg, c.pos);
    // ADD_FAILURE records the failure and carries on, so a mistyped op is reported even in a row
    // that wants 0.
    ADD_FAILURE() << "unknown op " << op;
    return 0;
}

// Where std::string differs: it finds "" in "" at 0 and in "abc" at 3, and its rfind of "" in
// "abc" gives 3; here the results are npos, npos and 2, because a match position must be that of
// an existing byte. When adding rows, remember that a hex escape takes in all hex digits after it,
// so "\xA9" followed by a 'b' needs a split literal.
TEST(UstringSearch, EdgeTable) {
    const SearchCase cases[] = {
        // empty string
        {"", "find", "", 0, npos},
        {"", "find", "a", 0, npos},
        {"", "rfind", "", npos, npos},
        {"", "rfind", "a", npos, npos},
        {"", "last_of", "a", npos, npos},
        {"", "last_not_of", "", npos, npos},
        {"", "first_not_of", "", 0, npos},
        // empty pattern: pos itself while below the length, else npos
        {"abc", "find", "", 0, 0},
        {"abc", "find", "", 2, 2},
        {"abc", "find", "", 3, npos},
        // backward starts clamp to the last byte, not to the length
        {"abc", "rfind", "", npos, 2},
        {"abc", "rfind", "", 1, 1},
        {"abc", "rfind", "", 7, 2},
        {"abcb", "rfind", "b", npos, 3},
        {"abcb", "rfind", "bc", 1, 1},  // the match runs past the start
        {"abcb", "rfind", "bc", 0, npos},
        {"abcb", "rfind", "abcbx", npos, npos},
        // plain finds
        {"abcabc", "find", "bc", 0, 1},
        {"abcabc", "find", "bc", 2, 4},
        {"abcabc", "find", "bc", 5, npos},
        {"abcabc", "find", "abcabc", 0, 0},
        {"abcabc", "find", "abcabcd", 0, npos},
        {"aab", "find", "ab", 0, 1},
        // sets
        {"abc", "first_of", "", 0, npos},
        {"abc", "first_of", "cb", 0, 1},
        {"abc", "first_of", "a", 1, npos},
        {"abc", "first_of", "c", 3, npos},
        {"abc", "first_not_of", "", 1, 1},
        {"abc", "first_not_of", "", 3, npos},
        {"abc", "first_not_of", "ab", 0, 2},
        {"abc", "first_not_of", "abc", 0, npos},
        {"abc", "last_of", "", npos, npos},
        {"abc", "last_of", "ab", npos, 1},
        {"abc", "last_of", "c", 1, npos},
        {"abc", "last_of", "c", 99, 2},
        {"abc", "last_not_of", "", npos, 2},
        {"abc", "last_not_of", "", 1, 1},
        {"abc", "last_not_of", "c", npos, 1},
        {"abc", "last_not_of", "abc", npos, npos},
        // bytes above 0x7F are plain bytes
        {"a\xC3\xA9z", "find", "\xA9", 0, 2},
        {"a\xC3\xA9z", "last_of", "\xC3", npos, 1},
    };
    for (const SearchCase& c : cases) {
        EXPECT_EQ(RunSearch(ustring(c.text), c), c.want)
            << c.op << "(\"" << c.arg << "\", " << c.pos << ") on \"" << c.text << "\"";
    }
}

// The four argument forms must agree; the char form's byte 0 is the empty pattern or set.
TEST(UstringSearch, ArgumentFormsAgree) {
    // Offsets: 'a' 0, '/' 1, 'b' 2, '/' 3, 'c' 4. The NUL rows follow from the empty pattern: find
    // from 2 gives 2, and rfind gives the last byte, 4.
    const ustring s("a/b/c");
    EXPECT_EQ(s.find('/'), 1u);
    EXPECT_EQ(s.find(ustring("/")), 1u);
    EXPECT_EQ(s.find(std::string("/")), 1u);
    EXPECT_EQ(s.rfind('/'), 3u);
    EXPECT_EQ(s.rfind(ustring("/")), 3u);
    // The explicit 3 is what gets the NUL and the 'x' into the std::string; without it the
    // constructor would stop at the NUL.
    EXPECT_EQ(s.rfind(std::string("/\0x", 3)), 3u);  // cut at its NUL
    EXPECT_EQ(s.find('\0', 2), 2u);
    EXPECT_EQ(s.rfind('\0'), 4u);
    EXPECT_EQ(s.find_first_of('\0'), npos);
    EXPECT_EQ(s.find_first_not_of('\0', 2), 2u);
    EXPECT_EQ(s.find_last_of('\0'), npos);
    EXPECT_EQ(s.find_last_not_of('\0'), 4u);
    EXPECT_EQ(s.find_first_of(std::string("cb")), 2u);
    EXPECT_EQ(s.find_last_of(ustring("ab")), 2u);
    EXPECT_EQ(s.find_first_not_of(ustring("a/")), 2u);
    EXPECT_EQ(s.find_last_not_of(std::string("c/")), 2u);
}

// A start equal to the length is allowed and gives an empty string; only one beyond it throws. A
// count that is too large is cut to what is left.
TEST(UstringSubstr, EdgesAndThrow) {
    const ustring abc("abc");
    EXPECT_EQ(abc.substr(1, npos), ustring("bc"));
    EXPECT_EQ(abc.substr(1, 1), ustring("b"));
    EXPECT_EQ(abc.substr(1, 99), ustring("bc"));
    EXPECT_EQ(abc.substr(0, 0), ustring(""));
    EXPECT_TRUE(abc.substr(3).empty());
    EXPECT_TRUE(ustring().substr(0).empty());
    // The list's element type is deduced from the first entry, which is why only that one spells
    // out its pair type.
    for (auto [text, pos] : {std::pair<const char*, size_t>{"abc", 4}, {"", 1}, {"abc", npos}}) {
        try {
            (void)ustring(text).substr(pos);
            ADD_FAILURE() << "substr(" << pos << ") on \"" << text << "\" did not throw";
        } catch (const std::out_of_range& e) {
            // The message is part of what is tested, which EXPECT_THROW alone would not check.
            EXPECT_STREQ(e.what(), "substr");
        }
    }
}

// ---- comparison and order ---------------------------------------------------------------------

TEST(UstringCompare, BytesUnsignedAndAsciiFoldOnly) {
    EXPECT_LT(ustring::compare("B", "a", false), 0);
    // Folded, the letters are one apart, so the result is 1; unfolded, 'B' (66) sorts before 'a'
    // (97), as the line above expects.
    EXPECT_EQ(ustring::compare("B", "a", true), 1);
    EXPECT_EQ(ustring::compare("ABC", "abc", true), 0);
    // The two bytes differ by 0x20, just as ASCII upper and lower case do, so a fold that ignored
    // the letter range would call them equal. The expected result is -32.
    EXPECT_EQ(ustring::compare("\xC3", "\xE3", true), 0xC3 - 0xE3);  // never folded together
    EXPECT_GT(ustring::compare("\xC3\xA9", "z", false), 0);         // unsigned bytes
    EXPECT_LT(ustring::compare("ab", "abc", false), 0);             // a prefix sorts first
    EXPECT_GT(ustring::compare("abc", "ab", false), 0);
    // The last argument limits how many leading bytes are compared: "abc" and "abd" agree in the
    // first 2 and differ at the third.
    EXPECT_EQ(ustring("abc").compare(ustring("abd"), 2), 0);  // prefix test
    EXPECT_LT(ustring("abc").compare(ustring("abd"), 3), 0);
    EXPECT_EQ(ustring("a").compare(ustring("b"), 0), 0);
    // With a limit of 5 the left side ends after 4 bytes and so sorts first; with a limit of 4,
    // below, both sides give "/dir".
    EXPECT_LT(ustring("/dir").compare(ustring("/dir/x"), 5), 0);
    EXPECT_EQ(ustring("/dir/x").compare(ustring("/dir"), 4), 0);

    EXPECT_TRUE(ustring("a") < ustring("b"));
    EXPECT_TRUE(ustring("z") < ustring("\xC3\xA9"));
    EXPECT_TRUE(ustring("ab") == ustring(std::string("ab")));
    EXPECT_TRUE(ustring("ab") != ustring("aB"));
    EXPECT_TRUE(ustring("b") >= ustring("b") && ustring("b") <= ustring("b"));
    EXPECT_TRUE(ustring("c") > ustring("b"));
}

// ---- trims --------------------------------------------------------------------------------

TEST(UstringTrim, Table) {
    // `set` is a set of bytes, not a prefix or suffix, and the three fields after it are the
    // results of the three trims on the same text.
    struct Case {
        const char* text;
        const char* set;
        const char* ltrim;
        const char* rtrim;
        const char* trim;
    };
    const Case cases[] = {
        {" \t x \t", " \t", "x \t", " \t x", "x"},
        {" \t \t", " \t", "", "", ""},
        {"abc", "", "abc", "abc", "abc"},
        {"", " ", "", "", ""},
        {"xaxbx", "x", "axbx", "xaxb", "axb"},
        {"abc", "xyz", "abc", "abc", "abc"},
    };
    // Each call gets a fresh string because a trim changes the string it is called on. In "xaxbx"
    // the inner 'x' stays, since trimming stops at the first byte outside the set.
    for (const Case& c : cases) {
        EXPECT_EQ(ustring(c.text).ltrim(c.set), ustring(c.ltrim)) << c.text;
        EXPECT_EQ(ustring(c.text).rtrim(c.set), ustring(c.rtrim)) << c.text;
        EXPECT_EQ(ustring(c.text).trim(c.set), ustring(c.trim)) << c.text;
        EXPECT_EQ(ustring(c.text).trim(ustring(c.set)), ustring(c.trim)) << c.text;
        EXPECT_EQ(ustring(c.text).ltrim(ustring(c.set)), ustring(c.ltrim)) << c.text;
        EXPECT_EQ(ustring(c.text).rtrim(ustring(c.set)), ustring(c.rtrim)) << c.text;
    }
}

// ---- construction, append, assign --------------------------------------------------------

TEST(UstringBuild, ConstructorsAndAppends) {
    // Text ends at the first NUL even when the std::string goes on, so 5 bytes become 2.
    EXPECT_EQ(ustring(std::string("ab\0cd", 5)).length(), 2u);
    EXPECT_EQ(ustring('x').length(), 1u);
    EXPECT_STREQ(ustring(u"h\u00E9").c_str_utf8(), "h\xC3\xA9");
    EXPECT_EQ(ustring(u"h\u00E9").length(), 3u);

    ustring s;
    // The number means something different in each form: "cdef", 2 takes the first two bytes, 'x',
    // 3 repeats the character, and "0123", 1, 2 takes two bytes from offset 1. Together that is
    // "ab" + "cd" + "xxx" + "12".
    s.append("ab").append("cdef", 2).append('x', 3).append(std::string("0123"), 1, 2);
    EXPECT_STREQ(s.c_str_utf8(), "abcdxxx12");
    s.append(ustring("hello"), 1, 3);
    EXPECT_STREQ(s.c_str_utf8(), "abcdxxx12ell");
    s.append("q\0r", 3);  // stops at the NUL
    EXPECT_STREQ(s.c_str_utf8(), "abcdxxx12ellq");
    EXPECT_THROW(s.append(std::string("ab"), 3), std::out_of_range);
    try {
        s.append(ustring("ab"), 3);
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "substr");
    }
    EXPECT_STREQ(s.c_str_utf8(), "abcdxxx12ellq");  // unchanged by the throws

    s.assign("xyz");
    EXPECT_STREQ(s.c_str_utf8(), "xyz");
    s.assign("hello", 2);
    EXPECT_STREQ(s.c_str_utf8(), "he");
    s.assign('z', 3);
    EXPECT_STREQ(s.c_str_utf8(), "zzz");
    // For a string object a lone number is the start, so 2 gives "23"; for the char pointer above
    // it is a count, so "hello", 2 gives "he".
    s.assign(std::string("0123"), 2);
    EXPECT_STREQ(s.c_str_utf8(), "23");
    s.assign(ustring("hello"), 1, 2);
    EXPECT_STREQ(s.c_str_utf8(), "el");
    s = 'q';
    EXPECT_STREQ(s.c_str_utf8(), "q");
    // The start must be checked before the old text is cleared, or the "q" expected next would be
    // gone.
    EXPECT_THROW(s.assign(std::string("ab"), 3), std::out_of_range);
    EXPECT_STREQ(s.c_str_utf8(), "q");

    EXPECT_EQ(ustring("ab") + u'c', ustring("abc"));
    EXPECT_EQ(ustring("ab") + 'c', ustring("abc"));
    EXPECT_EQ(ustring("ab") + "cd", ustring("abcd"));
    EXPECT_EQ(ustring("ab") + ustring("cd"), ustring("abcd"));
    EXPECT_EQ(ustring("ab") + u"\u00E9", ustring("ab\xC3\xA9"));
}

TEST(UstringBuild, ReplaceAndSwap) {
    ustring a("a/b/c");
    a.replace('/', '\\');
    EXPECT_STREQ(a.c_str_utf8(), "a\\b\\c");
    ustring b("other");
    (void)b.c_str();
    // Only b has its UTF-16 copy built at this point. The copy must travel with its text, or one
    // of the strings would show the other's wide text.
    swap(a, b);
    EXPECT_STREQ(a.c_str_utf8(), "other");
    EXPECT_EQ(U16(a), u"other");
    EXPECT_EQ(U16(b), u"a\\b\\c");
}

// A move hands both buffers over and leaves an empty string that works as any other; empty
// strings share one text that nothing may change through another string.
TEST(UstringBuild, MovesAndEmptyStrings) {
    ustring a("hello");
    (void)a.c_str();
    ustring b(std::move(a));
    EXPECT_STREQ(b.c_str_utf8(), "hello");
    EXPECT_EQ(U16(b), u"hello");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(U16(a), u"");
    a.append("x");
    EXPECT_STREQ(a.c_str_utf8(), "x");

    ustring c("zz");
    c = std::move(b);
    EXPECT_STREQ(c.c_str_utf8(), "hello");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    // A self-move through a reference: taking over the source's buffers and then emptying the
    // source would lose the text, so the assignment has to cope with both sides being the same
    // object.
    ustring& alias = c;
    c = std::move(alias);
    EXPECT_STREQ(c.c_str_utf8(), "hello");

    // Assigning another empty string's text, in either form, empties the target.
    const ustring none;
    ustring t("text"), w("wide");
    t.assign(none.c_str_utf8());
    w.assign(none.c_str());
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(w.empty());
    w = u"wide";
    // The count goes past the end of an empty text, so reading must stop at the terminator.
    w.assign(none.c_str(), 2);
    EXPECT_TRUE(w.empty());
    // Both start from or become an empty string, and `copy` is then appended to; the checks on
    // `none` show that the write did not reach it.
    ustring copy(none), assigned("x");
    assigned = none;
    copy.append('y').append(u"\u00E9");
    EXPECT_STREQ(copy.c_str_utf8(), "y\xC3\xA9");
    EXPECT_TRUE(assigned.empty());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(U16(none), u"");

    ustring indexed;
    indexed[0] = '\0';  // a write through the index allocates first
    EXPECT_TRUE(indexed.empty());
    EXPECT_TRUE(ustring().empty());
}

// Empty strings of many threads at once: nothing shared is written (ThreadSanitizer's check).
TEST(UstringThreads, EmptyStringsOfManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures nothing and every string is local, so data the threads could race on
        // would have to come from inside ustring.
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                ustring s, moved;
                s.clear();
                (void)s.c_str();
                // `s` is used again after being moved from, which works because a moved-from
                // string is an ordinary empty one.
                moved = std::move(s);
                moved.replace('a', 'b');
                s.assign(moved);
                s.append("");
                if (!s.empty() || !moved.empty()) ADD_FAILURE() << "not empty";
            }
        });
    }
    // Every thread must be joined before the vector goes away: destroying a joinable std::thread
    // ends the program.
    for (std::thread& t : threads) t.join();
}

// ---- the UTF-16 copy ---------------------------------------------------------------------

TEST(UstringUtf16, WideAppendsRebuildUtf8) {
    ustring s("abc");
    s += u"def";
    EXPECT_STREQ(s.c_str_utf8(), "abcdef");
    EXPECT_EQ(U16(s), u"abcdef");
    // The count is in UTF-16 units, so 2 takes the whole character and nothing of "xyz", yet it
    // adds four bytes to the UTF-8 text.
    s.append(u"\U0001F600xyz", 2);  // a surrogate pair is two units
    EXPECT_STREQ(s.c_str_utf8(), "abcdef\xF0\x9F\x98\x80");
    s.append(u'!', 2);
    EXPECT_EQ(U16(s), u"abcdef\U0001F600!!");
    s.assign(u"\u00E9t\u00E9");
    EXPECT_STREQ(s.c_str_utf8(), "\xC3\xA9t\xC3\xA9");
    s.assign(u"hello", 3);
    EXPECT_STREQ(s.c_str_utf8(), "hel");
    s = u'w';
    EXPECT_STREQ(s.c_str_utf8(), "w");
    s.assign(u'v', 3);
    EXPECT_STREQ(s.c_str_utf8(), "vvv");
    // Even a string without text must give a readable, terminated buffer, since U16 builds a
    // std::u16string straight from the pointer.
    EXPECT_NE(ustring().c_str(), nullptr);
    EXPECT_EQ(U16(ustring()), u"");
}

// The replacement keeps the length, so a stale copy could not be told by its size; replace itself
// has to see to it.
TEST(UstringUtf16, ReplaceAfterCStrIsSeen) {
    ustring s("a/b");
    EXPECT_EQ(U16(s), u"a/b");
    s.replace('/', '\\');
    EXPECT_EQ(U16(s), u"a\\b");
}

TEST(UstringUtf16, IndexWriteDropsCopy) {
    ustring s("abc");
    EXPECT_EQ(U16(s), u"abc");
    s[1] = 'X';
    EXPECT_EQ(U16(s), u"aXc");
}

// 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The second round shows that a
// failed conversion is not remembered: the empty copy is given again, with a new warning.
TEST(UstringUtf16, MalformedGivesEmptyCopyAndWarnsEveryTime) {
    ustring bad("\xC3\x28");
    EXPECT_FALSE(ustring::is_valid(bad));
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStderr();
        const char16_t* w = bad.c_str();
        // The capture ends before the ASSERT, so leaving the test early cannot leave standard
        // error redirected.
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w[0], 0);
        // The whole warning is compared, numbers and newline included, so a change to its text
        // fails here.
        EXPECT_EQ(err, "Warning: u_strFromUTF8: error code 10 at line 900\n") << "round " << round;
    }
    EXPECT_TRUE(ustring::is_valid(ustring()));
    EXPECT_TRUE(ustring::is_valid(ustring("h\xC3\xA9")));
}

// ---- own-buffer arguments ------------------------------------------------------------------

TEST(UstringAlias, OwnBufferBasics) {
    ustring s("ab");
    // The source lies in the very buffer being extended, so its bytes must be copied before that
    // buffer is released or its terminator overwritten.
    s.append(s.c_str_utf8());
    EXPECT_STREQ(s.c_str_utf8(), "abab");
    ustring t("ab");
    t += t;
    EXPECT_STREQ(t.c_str_utf8(), "abab");
    ustring u("abc");
    u.assign(u.c_str_utf8(), 1);
    EXPECT_STREQ(u.c_str_utf8(), "a");
    ustring v("abc");
    v.assign(v.c_str_utf8() + 1);
    EXPECT_STREQ(v.c_str_utf8(), "bc");
}

TEST(UstringStream, InsertAndExtract) {
    std::ostringstream out;
    out << ustring("h\xC3\xA9") << '|';
    EXPECT_EQ(out.str(), "h\xC3\xA9|");
    // Extraction skips leading blanks and stops at the next one, as it does for std::string.
    std::istringstream in("  first second");
    ustring w;
    in >> w;
    EXPECT_STREQ(w.c_str_utf8(), "first");
}

// Composed, the character is one code point in two bytes; decomposed, it is 'e' plus the accent in
// three. Both the static and the member form are called.
TEST(UstringNormalize, NfcAndNfd) {
    const ustring decomposed("e\xCC\x81");  // e + combining acute
    EXPECT_STREQ(ustring::normalize(decomposed, ustring::NFC).c_str_utf8(), "\xC3\xA9");
    EXPECT_STREQ(ustring("\xC3\xA9").normalize(ustring::NFD).c_str_utf8(), "e\xCC\x81");
    EXPECT_TRUE(ustring::normalize(ustring(), ustring::NFC).empty());
}

// Byte order puts 'B' (0x42) before 'a' (0x61), 'b' (0x62) and 0xC3, so the values come out as 4,
// 3, 1, 2.
TEST(UstringOrder, MapKeysByBytes) {
    std::map<ustring, int> m{{"b", 1}, {"\xC3\xA9", 2}, {"a", 3}, {"B", 4}};
    std::string order;
    for (const auto& [k, v] : m) order += std::to_string(v);
    EXPECT_EQ(order, "4312");
}

}  // namespace
